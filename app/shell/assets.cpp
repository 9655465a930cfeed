/*
 * Serves the page files compiled into the program. lookup finds a path in the table by exact match
 * and decodes its Brotli bytes into a new vector on each call. policy_hashes gathers the hash
 * sources that compose_csp merges into the document's policy. compose_csp parses the policy into
 * directives, appends script hashes to script-src and style hashes to style-src, then joins the
 * directives again with "; ".
 */
#include "app/shell/assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace ondrel::app::shell {

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  // The owner destroys the decoder on every return path, after a success or a failure.
  struct Owner {
    BrotliDecoderState* state;
    ~Owner() { BrotliDecoderDestroyInstance(state); }
  } owner{BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)};
  if (owner.state == nullptr) return std::nullopt;

  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16384> chunk{};
  std::size_t in_left = stream.size();
  const std::uint8_t* in = stream.data();
  for (;;) {
    // Each pass refills the 16 KiB chunk from its start, and whatever the decoder wrote up to
    // next_out is appended before the result is judged.
    std::size_t out_left = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const auto result = BrotliDecoderDecompressStream(owner.state, &in_left, &in, &out_left, &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream are not part of one standard stream.
      if (in_left != 0) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or input that ends before the stream does
  }
}

std::optional<std::vector<std::uint8_t>> PageAssets::lookup(std::string_view key) const {
  // Keys match exactly, leading slash included, so "app.js" finds nothing.
  const auto it = std::ranges::find(files, key, &PathEntry::path);
  if (it == files.end()) return std::nullopt;
  return brotli_decode(it->bytes);
}

std::vector<PolicyHash> PageAssets::policy_hashes(std::string_view key) const {
  // The shared script hashes come first, so an unknown key still yields every script hash.
  std::vector<PolicyHash> out(script_hashes.begin(), script_hashes.end());
  const auto doc = std::ranges::find(document_hashes, key, &DocumentHashes::path);
  if (doc != document_hashes.end()) out.insert(out.end(), doc->hashes.begin(), doc->hashes.end());
  return out;
}

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at each ';', trims each part and skips empty ones; within a part only spaces separate
// tokens, and the first token is the name. Example: " default-src  'self' ;; img-src data:" gives
// default-src ['self'] and img-src [data:], and the double space yields no empty token.
std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    const auto semi = policy.find(';');
    std::string_view part = trim(policy.substr(0, semi));
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    if (part.empty()) continue;
    Directive d;
    std::size_t pos = 0;
    while (pos < part.size()) {
      const auto end = std::min(part.find(' ', pos), part.size());
      if (end > pos) {
        std::string token(part.substr(pos, end - pos));
        if (d.name.empty()) d.name = std::move(token);
        else d.sources.push_back(std::move(token));
      }
      pos = end + 1;
    }
    out.push_back(std::move(d));
  }
  return out;
}

void add_sources(std::vector<Directive>& directives, std::string_view name, const std::vector<std::string>& sources) {
  if (sources.empty()) return;  // a directive that receives nothing stays as configured
  auto it = std::ranges::find(directives, name, &Directive::name);
  // A missing directive is added at the end of the policy.
  if (it == directives.end()) it = directives.insert(directives.end(), Directive{std::string(name), {}});
  // 'self' is appended only when absent, ahead of the new hashes.
  if (std::ranges::find(it->sources, "'self'") == it->sources.end()) it->sources.emplace_back("'self'");
  it->sources.insert(it->sources.end(), sources.begin(), sources.end());
}

}  // namespace

std::string compose_csp(std::string_view policy, std::span<const PolicyHash> hashes) {
  auto directives = split_policy(policy);
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
  for (const auto& h : hashes) (h.kind == HashKind::script ? scripts : styles).emplace_back(h.source);
  // Example: the policy "default-src 'self'" with one script hash 'sha256-X' gives "default-src
  // 'self'; script-src 'self' 'sha256-X'"; style-src is not created when there are no style
  // hashes.
  add_sources(directives, "script-src", scripts);
  add_sources(directives, "style-src", styles);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += ' ' + s;
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  // Matching is by suffix and is case-sensitive, so "/INDEX.HTML" is served as
  // application/octet-stream.
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

}  // namespace ondrel::app::shell
