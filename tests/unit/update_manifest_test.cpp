// The update manifest: every manifest fault with its text.

#include "app/update/manifest.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/update_fixture.hpp"

namespace ondrel::app::update {
namespace {

/// The Base64 of a well-formed signature file (its bytes are not a valid signature of anything).
std::string signature_text() {
  const std::string sig = "ED" + std::string(8, '\x01') + std::string(64, '\x02');
  return test::base64("untrusted comment: u\n" + test::base64(sig) + "\ntrusted comment: t\n" +
                      test::base64(std::string(64, '\x03')) + "\n");
}

std::string manifest(const std::string& version_member, const std::string& packages,
                     const std::string& key = "packages") {
  // fmt turns {{ and }} into literal braces. version_member is inserted with its own trailing
  // comma, and key names the packages object so that a test can rename it.
  return fmt::format(R"({{{}"pub_date":"2026-12-01T12:00:00Z","{}":{{{}}}}})", version_member, key, packages);
}

std::string linux_entry(const std::string& url = "https://u.example/p.tar.gz") {
  return fmt::format(R"("linux-x86_64":{{"url":"{}","signature":"{}"}})", url, signature_text());
}

TEST(Manifest, ReadsEveryMember) {
  const std::string text = fmt::format(
      R"({{"version":"0.2.0","notes":"Correções","pub_date":"2026-12-01T12:00:00+01:00","future":[1,{{}}],)"
      R"("packages":{{{},"windows-x86_64":{{"url":"https://u.example/w.msi","signature":"{}"}},"macos":7}}}})",
      linux_entry(), signature_text());
  // The unknown member future and the platform entry of another type ("macos": 7) are ignored
  // rather than refused, and pub_date keeps its offset as written.
  auto m = read_manifest(text);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "0.2.0");
  EXPECT_EQ(m->notes, "Correções");
  EXPECT_EQ(m->pub_date, "2026-12-01T12:00:00+01:00");
  ASSERT_TRUE(m->package_for("linux-x86_64"));
  EXPECT_EQ(m->package_for("linux-x86_64")->url, "https://u.example/p.tar.gz");
  EXPECT_TRUE(m->package_for("linux-x86_64")->signature.prehashed);
  EXPECT_EQ(m->package_for("linux-x86_64")->signature.trusted_comment, "t");
  EXPECT_EQ(m->package_for("windows-x86_64")->url, "https://u.example/w.msi");
  EXPECT_FALSE(m->package_for("linux-aarch64"));
}

TEST(Manifest, NotesMayBeNullOrAbsent) {
  // An absent notes member and a null one both read as nullopt.
  for (const std::string member : {"", R"("notes":null,)"}) {
    auto m = read_manifest(manifest(R"("version":"0.2.0",)" + member, linux_entry()));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->notes, std::nullopt);
  }
}

struct FaultCase {
  std::string name;
  std::string text;
  std::string expected;
};
// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ManifestFault : public testing::TestWithParam<FaultCase> {};

TEST_P(ManifestFault, IsRefusedWithItsText) {
  auto m = read_manifest(GetParam().text);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), GetParam().expected);
}

const std::string kV = R"("version":"0.2.0",)";

/// The fault text placed just after the first `token` of `text`.
FaultCase after(std::string name, std::string text, std::string_view token, std::string_view description) {
  // The expected column is the position just past the token. For "2" in {"version":2, the find
  // gives 11, so the column is 12, the 1-based column of the token's last character.
  const auto pos = text.find(token);
  // A token that is not found would give npos and a meaningless column, so the helper flags it
  // here.
  EXPECT_NE(pos, std::string::npos) << token;
  std::string expected = fmt::format("manifesto inválido: {} at line 1 column {}", description, pos + token.size());
  return FaultCase{std::move(name), std::move(text), std::move(expected)};
}

// These constants use kV, which is defined above them; namespace-scope objects in one file are
// initialised in order of definition.
const std::string kHttp = manifest(kV, linux_entry("http://u.example/p.tar.gz"));
const std::string kNoSignature = manifest(kV, R"("linux-x86_64":{"url":"https://u.example/p"})");
const std::string kBadSignature = manifest(kV, R"("linux-x86_64":{"url":"https://u.example/p","signature":"aGVsbG8="})");
const std::string kPackagesArray = R"({"version":"0.2.0","pub_date":"2026-12-01T12:00:00Z","packages":[1]})";

// Empty text reports column 0, and trailing text the column one past the manifest's length. "}}}"
// closes the whole text, so missing-field faults point at its final brace, while value faults
// point at the end of the offending value.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestFault,
    testing::Values(
        FaultCase{"not_json", "<html>", "manifesto inválido: expected value at line 1 column 1"},
        FaultCase{"empty", "", "manifesto inválido: EOF while parsing a value at line 1 column 0"},
        FaultCase{"trailing", manifest(kV, linux_entry()) + "x",
                  fmt::format("manifesto inválido: trailing characters at line 1 column {}",
                              manifest(kV, linux_entry()).size() + 1)},
        after("no_version", manifest("", linux_entry()), "}}}", "missing field `version`"),
        after("bad_version", manifest(R"("version":"v0.2",)", linux_entry()), R"("v0.2")",
              R"(invalid semantic version string "v0.2")"),
        after("numeric_version", manifest(R"("version":2,)", linux_entry()), "2",
              "invalid type: integer `2`, expected a string"),
        after("bad_date", R"({"version":"0.2.0","pub_date":"1 Dez 2026","packages":{}})", R"("1 Dez 2026")",
              R"(invalid date string "1 Dez 2026")"),
        after("http_package", kHttp, R"("http://u.example/p.tar.gz")",
              R"(url is not https: string "http://u.example/p.tar.gz")"),
        after("missing_signature", kNoSignature, R"(/p"})", "missing field `signature`"),
        after("signature_not_minisign", kBadSignature, R"(aGVsbG8="})", "signature: assinatura minisign malformada"),
        after("packages_array", kPackagesArray, "[1", "invalid type: integer `1`, expected struct PlatformPackage"),
        // The earlier agents' key only: what they read is not what this agent reads.
        after("platforms_instead_of_packages", manifest(kV, linux_entry(), "platforms"), "}}}",
              "missing field `packages`")));

}  // namespace
}  // namespace ondrel::app::update
