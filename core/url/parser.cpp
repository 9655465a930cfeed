// The URL Standard's basic URL parser, state by state, without state override (we never edit a
// parsed URL through setters). Comments name the Standard's states so the two can be read side by
// side: https://url.spec.whatwg.org/#concept-basic-url-parser

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/url/url.hpp"
#include "core/url/host.hpp"
#include "core/url/percent.hpp"

namespace ondrel::core::url {
namespace {

using detail::append_percent_encoded;
using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

// Lies above every Unicode code point, so the end of input can be tested like any code point; at()
// also returns it for index -1 after a restart.
constexpr char32_t kEof = 0xFFFFFFFF;

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// The URL while it is being built: the path as a list of segments, as the Standard keeps it.
struct Record {
  std::string scheme, username, password;
  // An empty optional means the URL has no host; an empty string is a host that is present but
  // empty, as file URLs get.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  // Holds the percent-encoded path text only while opaque_path is set; path is used otherwise.
  std::string opaque;
  bool opaque_path = false;
  std::optional<std::string> query, fragment;
};

// Reverses finish's joining: "/a/b" gives ["a","b"], "/" gives one empty segment, and an empty or
// opaque path gives none, so a relative URL can copy and edit the base's segments.
std::vector<std::string> split_path(const Url& url) {
  std::vector<std::string> segments;
  if (url.opaque_path || url.path.empty()) return segments;
  std::size_t start = 1;  // skip the leading "/"
  for (;;) {
    const std::size_t slash = url.path.find('/', start);
    segments.push_back(
        url.path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return segments;
    start = slash + 1;
  }
}

// Each segment gets a leading slash, so ["a",""] becomes "/a/" and no segments give an empty path.
Url finish(Record&& r) {
  Url url;
  url.scheme = std::move(r.scheme);
  url.username = std::move(r.username);
  url.password = std::move(r.password);
  url.host = std::move(r.host);
  url.port = r.port;
  url.opaque_path = r.opaque_path;
  if (r.opaque_path) {
    url.path = std::move(r.opaque);
  } else {
    for (const auto& segment : r.path) {
      url.path += '/';
      url.path += segment;
    }
  }
  url.query = std::move(r.query);
  url.fragment = std::move(r.fragment);
  return url;
}

bool is_c0_or_space(char32_t c) { return c <= 0x20; }

// The second character may be "|" here, whereas is_normalized_windows_drive_letter accepts only
// ":", the form stored in path segments.
bool is_windows_drive_letter(std::u32string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// A drive letter counts only when it is the whole rest or is followed by a path, query or fragment
// delimiter, so "c:x" does not start with one.
bool starts_with_windows_drive_letter(std::u32string_view s) {
  return s.size() >= 2 && is_windows_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (detail::ascii_lower(static_cast<unsigned char>(a[i])) !=
        detail::ascii_lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}
// Segments are compared after percent-encoding, so a dot written as %2e or %2E counts too.
bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}

void shorten_path(Record& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Code points up to U+0020 are dropped from both ends, and tabs and line breaks are removed
// everywhere, so a newline inside the scheme is ignored.
std::u32string prepare_input(std::string_view input) {
  std::u32string in = detail::decode_utf8(input);
  std::size_t begin = 0, end = in.size();
  while (begin < end && is_c0_or_space(in[begin])) ++begin;
  while (end > begin && is_c0_or_space(in[end - 1])) --end;
  std::u32string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (in[i] != '\t' && in[i] != '\n' && in[i] != '\r') out.push_back(in[i]);
  }
  return out;
}

class Parser {
 public:
  // The base's path is split once here; the relative states copy these segments into the record.
  Parser(std::u32string in, const Url* base) : in_(std::move(in)), base_(base) {
    if (base_) base_path_ = split_path(*base_);
  }

  std::expected<Url, ParseError> run();

 private:
  [[nodiscard]] char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < in_.size() ? in_[static_cast<std::size_t>(i)] : kEof;
  }
  // The code points after the current one.
  [[nodiscard]] std::u32string_view remaining() const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < in_.size() ? std::u32string_view(in_).substr(next) : std::u32string_view();
  }
  [[nodiscard]] std::u32string_view rest_from_here() const {
    const auto here = static_cast<std::size_t>(p_);
    return here < in_.size() ? std::u32string_view(in_).substr(here) : std::u32string_view();
  }
  [[nodiscard]] bool special() const { return is_special(url_.scheme); }
  void copy_base_authority() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  std::u32string in_;
  const Url* base_;
  std::vector<std::string> base_path_;
  Record url_;
  std::ptrdiff_t p_ = 0;
};

std::expected<Url, ParseError> Parser::run() {
  State state = State::kSchemeStart;
  std::u32string buffer;  // scheme, authority, host and port text, still raw
  std::string segment;    // the path segment being built, already percent-encoded
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::uint32_t port_value = 0;
  bool port_digits = false;

  // Each pass handles one code point. A state that decrements p_ hands the same code point to the
  // next state, and an extra increment skips one. The end of input is dispatched in the same way
  // until some state consumes it without stepping back.
  for (;; ++p_) {
    const char32_t c = at(p_);
    switch (state) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(detail::ascii_lower(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p_;
        }
        break;

      case State::kScheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(detail::ascii_lower(c));
        } else if (c == ':') {
          url_.scheme = detail::encode_utf8(buffer);
          buffer.clear();
          if (url_.scheme == "file") {
            state = State::kFile;
          } else if (special() && base_ && base_->scheme == url_.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (at(p_ + 1) == '/') {
            state = State::kPathOrAuthority;
            ++p_;
          } else {
            url_.opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          // Set to -1 so the loop's increment restarts at index 0 with no scheme; the end of input
          // also lands here, so input without a colon is relative.
          p_ = -1;  // start over from the first code point
        }
        break;

      case State::kNoScheme:
        if (!base_) return std::unexpected(ParseError{"relative URL without a base"});
        // A base with an opaque path accepts only a fragment, as "#x" against "mailto:a", and the
        // result keeps the base's path and query.
        if (base_->opaque_path && c != '#') {
          return std::unexpected(ParseError{"relative URL with a base that cannot have one"});
        }
        if (base_->opaque_path) {
          url_.scheme = base_->scheme;
          url_.opaque_path = true;
          url_.opaque = base_->path;
          url_.query = base_->query;
          url_.fragment = "";
          state = State::kFragment;
        } else if (base_->scheme != "file") {
          state = State::kRelative;
          --p_;
        } else {
          state = State::kFile;
          --p_;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && at(p_ + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::kRelative;
          --p_;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p_;
        }
        break;

      case State::kRelative:
        url_.scheme = base_->scheme;
        // A slash starts an authority or an absolute path; anything else inherits the base's
        // authority, path and query before the code point is examined.
        if (c == '/' || (special() && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_base_authority();
          url_.path = base_path_;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url_.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url_.query.reset();
            shorten_path(url_);
            state = State::kPath;
            --p_;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          copy_base_authority();
          state = State::kPath;
          --p_;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        if (c == '/' && at(p_ + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state = State::kSpecialAuthorityIgnoreSlashes;
          --p_;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p_;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // A later '@' means the earlier one belonged to the userinfo, so it is put back as
          // "%40". For "a:b@c@h" the first '@' gives username a and password b, and the second
          // appends the encoded '@' and c to the password.
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (const char32_t cp : buffer) {
            // Only the first colon separates username from password; later colons are encoded into
            // the password.
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url_.password : url_.username, cp,
                                   EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(ParseError{"empty host"});
          p_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::kHost:
        // Colons inside brackets belong to an IPv6 address, not a port separator.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(ParseError{"empty host"});
          auto host = detail::parse_host(buffer, !special());
          if (!host) return std::unexpected(host.error());
          url_.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p_;
          if (special() && buffer.empty()) return std::unexpected(ParseError{"empty host"});
          auto host = detail::parse_host(buffer, !special());
          if (!host) return std::unexpected(host.error());
          url_.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::kPort:
        if (is_ascii_digit(c)) {
          // Leading zeros are allowed, so the digits are counted as a value that saturates.
          port_value = std::min<std::uint32_t>(port_value * 10 + (c - '0'), 65536);
          port_digits = true;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (port_digits) {
            // Saturating at 65536 keeps every longer digit run above 65535: "99999" fails, while
            // "00080" is 80.
            if (port_value > 65535) return std::unexpected(ParseError{"invalid port number"});
            if (default_port(url_.scheme) == port_value) {
              url_.port.reset();
            } else {
              url_.port = static_cast<std::uint16_t>(port_value);
            }
          }
          state = State::kPathStart;
          --p_;
        } else {
          return std::unexpected(ParseError{"invalid port number"});
        }
        break;

      case State::kFile:
        url_.scheme = "file";
        // Starts as an empty host; the branches below may take the base's host instead.
        url_.host = "";
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base_ && base_->scheme == "file") {
          url_.host = base_->host;
          url_.path = base_path_;
          url_.query = base_->query;
          if (c == '?') {
            url_.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url_.fragment = "";
            state = State::kFragment;
          } else if (c != kEof) {
            url_.query.reset();
            if (!starts_with_windows_drive_letter(rest_from_here())) {
              shorten_path(url_);
            } else {
              url_.path.clear();
            }
            state = State::kPath;
            --p_;
          }
        } else {
          state = State::kPath;
          --p_;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host = base_->host;
            if (!starts_with_windows_drive_letter(rest_from_here()) && !base_path_.empty() &&
                is_normalized_windows_drive_letter(base_path_[0])) {
              url_.path.push_back(base_path_[0]);
            }
          }
          state = State::kPath;
          --p_;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter is the path's first segment, not a host.
            segment = detail::encode_utf8(buffer);
            buffer.clear();
            state = State::kPath;
          } else if (buffer.empty()) {
            url_.host = "";
            state = State::kPathStart;
          } else {
            auto host = detail::parse_host(buffer, !special());
            if (!host) return std::unexpected(host.error());
            if (*host == "localhost") host->clear();
            url_.host = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::kPathStart:
        // For special schemes a leading slash or backslash is consumed; any other code point is
        // re-read as the start of the first segment.
        if (special()) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          url_.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url_.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p_;
        }
        break;

      case State::kPath: {
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // When a segment ends, ".." pops the previous one and, at the end of the path, also adds
          // an empty segment so the result ends in a slash; "." adds one only at the end.
          // "/a/./b/../c" gives "/a/c", and "/a/b/.." gives "/a/".
          if (is_double_dot(segment)) {
            shorten_path(url_);
            if (!slash) url_.path.emplace_back();
          } else if (is_single_dot(segment) && !slash) {
            url_.path.emplace_back();
          } else if (!is_single_dot(segment)) {
            // The first segment of a file path has a drive letter's "|" normalised to ":".
            if (url_.scheme == "file" && url_.path.empty() && segment.size() == 2 &&
                is_windows_drive_letter(detail::decode_utf8(segment))) {
              segment[1] = ':';
            }
            url_.path.push_back(segment);
          }
          segment.clear();
          if (c == '?') {
            url_.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url_.fragment = "";
            state = State::kFragment;
          }
        } else {
          // Code points are percent-encoded into the segment as they arrive, which is why the dot
          // checks above compare encoded text.
          append_percent_encoded(segment, c, EncodeSet::kPath);
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          url_.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url_.fragment = "";
          state = State::kFragment;
        } else if (c == ' ' && (at(p_ + 1) == '?' || at(p_ + 1) == '#')) {
          // A blank right before the query or fragment would be lost if those were removed later.
          url_.opaque += "%20";
        } else if (c != kEof) {
          append_percent_encoded(url_.opaque, c, EncodeSet::kC0Control);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          url_.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          // Every state that enters this one first sets the query to an empty string, so the
          // dereference has a value to append to; special schemes encode with their own set.
          append_percent_encoded(*url_.query, c, special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
        }
        break;

      case State::kFragment:
        // As with the query, whichever state entered here first set the fragment to empty.
        if (c != kEof) append_percent_encoded(*url_.fragment, c, EncodeSet::kFragment);
        break;
    }
    // The loop ends after a pass at or past the end that did not step back, so the state reached
    // last has seen kEof.
    if (p_ >= static_cast<std::ptrdiff_t>(in_.size())) break;
  }
  return finish(std::move(url_));
}

}  // namespace

// The input is trimmed and stripped of tabs and line breaks first; a non-null base lets relative
// references resolve against it.
std::expected<Url, ParseError> parse(std::string_view input, const Url* base) {
  return Parser(prepare_input(input), base).run();
}

}  // namespace ondrel::core::url
