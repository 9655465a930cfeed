#pragma once
// The page's three files, compressed into the program when it is built, and how they are served:
// lookup by path, content types and the document's security policy.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondrel::app::shell {

/// One entry of a path table: the path with its leading "/", and the stored (Brotli) bytes.
struct PathEntry {
  std::string_view path;
  std::span<const std::uint8_t> bytes;
};

enum class HashKind { script, style };

/// A policy hash source: "'sha256-" + Base64 of the digest + "'".
struct PolicyHash {
  HashKind kind;
  std::string_view source;
};

struct DocumentHashes {
  std::string_view path;
  std::span<const PolicyHash> hashes;
};

/// The read-only table of page files. Its members refer to constant data of the program; copying
/// the record copies three views.
struct PageAssets {
  std::span<const PathEntry> files;
  std::span<const PolicyHash> script_hashes;
  std::span<const DocumentHashes> document_hashes;

  void prepare() const {}
  /// The decoded bytes of `key` ("/app.js"), decoded afresh on every call; nothing when the key is
  /// not in the table or its stream does not decode.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;
  /// Every entry in table order, still compressed.
  [[nodiscard]] std::span<const PathEntry> list_files() const { return files; }
  /// The hash sources of the HTML document `key`: the script hashes first, then its own.
  [[nodiscard]] std::vector<PolicyHash> policy_hashes(std::string_view key) const;
};

/// The record filled from the tables generated at build time from ui/.
[[nodiscard]] PageAssets embedded_page_assets();

/// Decodes one whole Brotli stream; nothing when it is damaged or truncated.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

/// The policy with the hash sources added: script ones to "script-src", style ones to "style-src",
/// each directive created when missing and given "'self'" when it lacks it.
[[nodiscard]] std::string compose_csp(std::string_view policy, std::span<const PolicyHash> hashes);

/// "text/html", "text/javascript" or "text/css" by extension; "application/octet-stream" otherwise.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

}  // namespace ondrel::app::shell
