#pragma once
// URLs as browsers read them: the WHATWG URL Standard (https://url.spec.whatwg.org), with
// international domain names mapped by UTS #46 (Unicode tables generated at build time), and the
// application/x-www-form-urlencoded format of that Standard.
//
// Web applications hand us origins and links that browsers produced, so we must read them exactly
// as a browser would; an approximation here would let two spellings of one origin compare unequal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrel::core::url {

/// A parsed URL, each part already in the form the serialiser writes.
struct Url {
  std::string scheme;                 ///< lower-case, without ":"
  std::string username;               ///< percent-encoded as serialised
  std::string password;               ///< percent-encoded as serialised
  std::optional<std::string> host;    ///< domain (ASCII after IDNA), "1.2.3.4", "[v6]", opaque, or ""
                                      ///< (empty host); none = no host at all
  std::optional<std::uint16_t> port;  ///< none when absent or equal to the scheme's default
  std::string path;                   ///< "/a/b", or the opaque path ("mailto:x" gives "x")
  bool opaque_path = false;
  std::optional<std::string> query;     ///< without "?"; "" = present but empty
  std::optional<std::string> fragment;  ///< without "#"; "" = present but empty

  /// The Standard's URL serialiser.
  [[nodiscard]] std::string href() const;
  /// `href()` without the fragment (the Standard's "exclude fragment" serialisation).
  [[nodiscard]] std::string href_without_fragment() const;

  // Getters of the Standard's URL API (the JavaScript `URL` object), same texts.
  [[nodiscard]] std::string protocol() const { return scheme + ":"; }
  [[nodiscard]] std::string hostname() const { return host.value_or(""); }
  /// Host, then ":" and the port when there is one ("host" of the URL API).
  [[nodiscard]] std::string host_and_port() const;
  /// The port in decimal, or "" ("port" of the URL API).
  [[nodiscard]] std::string port_text() const;
  [[nodiscard]] std::string pathname() const { return path; }
  /// "?" and the query, or "" when the query is absent or empty ("search" of the URL API).
  [[nodiscard]] std::string search() const;
  /// "#" and the fragment, or "" when the fragment is absent or empty ("hash" of the URL API).
  [[nodiscard]] std::string hash() const;
  [[nodiscard]] bool has_credentials() const { return !username.empty() || !password.empty(); }

  friend bool operator==(const Url&, const Url&) = default;
};

/// Why a text is not a URL: a short English description, for example "relative URL without a base",
/// "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
/// "invalid domain character", "invalid international domain name".
struct ParseError {
  std::string text;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

/// The Standard's basic URL parser (without state override), relative to `base` when given.
/// Leading and trailing C0 controls and blanks are removed, tabs and line breaks dropped; bytes of
/// `input` that are not valid UTF-8 are read as U+FFFD.
[[nodiscard]] std::expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

/// ftp, file, http, https, ws, wss: the schemes with hierarchical hosts and the special parsing rules.
[[nodiscard]] bool is_special(std::string_view scheme);

/// 21 for ftp, 80 for http and ws, 443 for https and wss; none for every other scheme.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

/// The Standard's "domain to ASCII": UTS #46 processing (nontransitional, CheckHyphens off,
/// CheckBidi and CheckJoiners on, STD3 rules and DNS length checks only when `be_strict`).
/// `domain` is UTF-8 and already percent-decoded. The result is lower-case ASCII. An ASCII domain
/// is only lower-cased unless a label of it begins with "xn--" (in any case) or `be_strict` is set.
[[nodiscard]] std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain,
                                                                     bool be_strict = false);

/// The application/x-www-form-urlencoded parser: pairs split at "&", name and value at the first
/// "=", "+" read as a blank, percent escapes decoded, invalid UTF-8 replaced by U+FFFD. Empty
/// sequences between "&" are skipped; the order of the pairs is kept.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

/// The application/x-www-form-urlencoded byte serialiser: A-Z a-z 0-9 "*" "-" "." "_" kept,
/// blank written as "+", every other byte as "%XX" in upper-case hexadecimal.
[[nodiscard]] std::string form_urlencode_bytes(std::string_view bytes);

}  // namespace ondrel::core::url
