/*
 * Parses the update manifest's JSON into a `Manifest`, checking every value as it is read. Each
 * `FieldSpec` binds a member name and a required flag to a lambda that reads that member's value
 * into the `Manifest` or package being built, and `Reader::read_struct` drives these lambdas. The
 * "packages" member is a nested struct whose two optional entries are each read by `read_package`.
 * After the outer struct, `reader.end()` must also succeed, so any text after the manifest fails
 * the whole read.
 */
#include "app/update/manifest.hpp"

#include <array>
#include <regex>

#include <fmt/format.h>

#include "core/server/json_reader.hpp"
#include "core/url/url.hpp"

namespace ondrel::app::update {
namespace {

using core::json::FieldSpec;
using core::json::ReadError;
using core::json::Reader;
using core::json::ReadResult;
using core::json::StructSpec;

bool is_rfc3339(const std::string& text) {
  // Built once, on the first call. It checks form and field ranges, not the calendar: month 01–12,
  // day 01–31, hour 00–23, seconds up to 60, an optional fraction, then Z or a ±hh:mm offset.
  // "2026-12-01T12:00:00Z" and "2026-12-01 12:00:00.5+03:00" both match.
  static const std::regex pattern(
      R"(^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])[Tt ]([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?([Zz]|[+-]([01]\d|2[0-3]):[0-5]\d)$)");
  return std::regex_match(text, pattern);
}

ReadResult<std::string> read_text(Reader& r) { return r.read_string(); }

ReadResult<void> read_package(Reader& r, std::optional<PlatformPackage>& out) {
  // Filled by the field lambdas below; read_struct requires both fields before this function goes
  // on.
  std::string url, signature;
  const std::array fields{
      FieldSpec{"url", true, [&](Reader& rr) -> ReadResult<void> {
                  auto v = rr.read_string();
                  if (!v) return std::unexpected(v.error());
                  if (!is_https_url(*v)) return std::unexpected(ReadError{fmt::format("url is not https: {}", core::json::describe_string(*v))});
                  url = std::move(*v);
                  return {};
                }},
      FieldSpec{"signature", true, [&](Reader& rr) -> ReadResult<void> {
                  auto v = rr.read_string();
                  if (!v) return std::unexpected(v.error());
                  signature = std::move(*v);
                  return {};
                }},
  };
  if (auto ok = r.read_struct(StructSpec{"struct PlatformPackage", "struct PlatformPackage with 2 elements", fields}); !ok) {
    return ok;
  }
  // The Base64 is decoded only after the whole struct has been read, so a bad signature is
  // reported with a "signature:" prefix through `r.fix_position`.
  auto sig = read_signature_base64(signature);
  if (!sig) return std::unexpected(r.fix_position(ReadError{fmt::format("signature: {}", sig.error())}));
  out = PlatformPackage{std::move(url), std::move(*sig)};
  return {};
}

}  // namespace

const std::optional<PlatformPackage>& Manifest::package_for(std::string_view platform) const {
  // Static, so the reference returned for an unknown platform stays valid after the call.
  static const std::optional<PlatformPackage> none;
  if (platform == "linux-x86_64") return linux_x86_64;
  if (platform == "windows-x86_64") return windows_x86_64;
  return none;
}

bool is_https_url(std::string_view text) {
  auto url = core::url::parse(text);
  return url && url->scheme == "https" && url->host && !url->host->empty();
}

std::expected<Manifest, std::string> read_manifest(std::string_view text) {
  // Captured by reference in every lambda below, and returned only when the whole read and `end()`
  // succeed.
  Manifest m;
  const std::array packages{
      FieldSpec{"linux-x86_64", false, [&](Reader& r) { return read_package(r, m.linux_x86_64); }},
      FieldSpec{"windows-x86_64", false, [&](Reader& r) { return read_package(r, m.windows_x86_64); }},
  };
  const std::array fields{
      FieldSpec{"version", true, [&](Reader& r) -> ReadResult<void> {
                  auto v = r.read_string();
                  if (!v) return std::unexpected(v.error());
                  // The text and its parsed form are both kept: the text for display, `semver` for
                  // comparisons.
                  auto parsed = core::parse_semver(*v);
                  if (!parsed) return std::unexpected(ReadError{fmt::format("invalid semantic version {}", core::json::describe_string(*v))});
                  m.version = std::move(*v);
                  m.semver = std::move(*parsed);
                  return {};
                }},
      FieldSpec{"notes", false, [&](Reader& r) -> ReadResult<void> {
                  // `read_optional` lets the value be JSON null; a missing "notes" leaves
                  // `m.notes` empty as well.
                  auto v = r.read_optional<std::string>(read_text);
                  if (!v) return std::unexpected(v.error());
                  m.notes = std::move(*v);
                  return {};
                }},
      FieldSpec{"pub_date", true, [&](Reader& r) -> ReadResult<void> {
                  auto v = r.read_string();
                  if (!v) return std::unexpected(v.error());
                  if (!is_rfc3339(*v)) return std::unexpected(ReadError{fmt::format("invalid date {}", core::json::describe_string(*v))});
                  m.pub_date = std::move(*v);
                  return {};
                }},
      FieldSpec{"packages", true, [&](Reader& r) {
                  return r.read_struct(StructSpec{"struct Packages", "", packages});
                }},
  };
  Reader reader(text);
  auto ok = reader.read_struct(StructSpec{"struct Manifest", "struct Manifest with 4 elements", fields});
  if (ok) ok = reader.end();
  if (!ok) return std::unexpected(fmt::format("manifesto inválido: {}", ok.error().text()));
  return m;
}

}  // namespace ondrel::app::update
