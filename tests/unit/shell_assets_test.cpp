// The embedded page-file table: what each path decodes to, the script hash source, the composed
// security policy and the content types.

#include "app/shell/assets.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/config.hpp"
#include "app/shell/script_hash.hpp"

namespace ondrel::app::shell {
namespace {

std::string ui_file(const std::string& name) {
  // ONDREL_SOURCE_DIR comes from the build. Reading in binary keeps the file's bytes, line ends
  // included, for an exact comparison.
  std::ifstream in(std::string(ONDREL_SOURCE_DIR) + "/ui/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(PageAssets, EveryFileDecodesToTheFileOfUi) {
  const auto assets = embedded_page_assets();
  std::vector<std::string> paths;
  for (const auto& e : assets.list_files()) paths.emplace_back(e.path);
  // The table holds exactly these three paths, listed in this order.
  EXPECT_EQ(paths, (std::vector<std::string>{"/app.js", "/index.html", "/style.css"}));
  for (const auto& name : {"app.js", "index.html", "style.css"}) {
    const auto decoded = assets.lookup(std::string("/") + name);
    ASSERT_TRUE(decoded) << name;
    EXPECT_EQ(as_text(*decoded), ui_file(name)) << name;
  }
  // Stored compressed: the table holds less than the texts.
  for (const auto& e : assets.list_files()) EXPECT_LT(e.bytes.size(), assets.lookup(e.path)->size()) << e.path;
}

TEST(PageAssets, OnlyExactKeysAreFound) {
  const auto assets = embedded_page_assets();
  // Keys must match exactly, with the leading slash and the same case; there is no trimming or
  // prefix matching.
  for (const auto* key : {"app.js", "/app.js/", "/APP.JS", "", "/", "/other.html", "/app.j"})
    EXPECT_FALSE(assets.lookup(key)) << key;
}

TEST(PageAssets, PolicyHashesOfTheDocumentAreTheScriptHashOfAppJs) {
  const auto assets = embedded_page_assets();
  const auto hashes = assets.policy_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1U);
  EXPECT_EQ(hashes[0].kind, HashKind::script);
  // The source is 53 characters: SHA-256 gives 32 bytes, which take 44 characters in padded
  // Base64, plus `'sha256-` (8) and the closing quote (1).
  EXPECT_EQ(hashes[0].source.size(), 53U);
  EXPECT_EQ(hashes[0].source, script_hash_source(ui_file("app.js")));
  // A document without its own entry still gets the script hashes.
  EXPECT_EQ(assets.policy_hashes("/other.html").size(), 1U);
}

TEST(ScriptHash, LineEndsAreNormalisedBeforeHashing) {
  // SHA-256 of the empty text, in standard Base64.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // CR LF pairs are turned into LF before hashing, so both texts give the same source.
  EXPECT_EQ(script_hash_source("a();\r\nb();\r\n"), script_hash_source("a();\nb();\n"));
  // A carriage return that does not start a CR LF pair is part of the script.
  EXPECT_NE(script_hash_source("a();\rb();"), script_hash_source("a();b();"));
  EXPECT_NE(script_hash_source("a();\r\n"), script_hash_source("a();\r"));
}

TEST(Brotli, DamagedStreamsGiveNothing) {
  // The first stored entry is a valid Brotli stream to damage. The copy gives a vector that can be
  // cut and extended.
  const auto stored = embedded_page_assets().list_files()[0].bytes;
  std::vector<std::uint8_t> bytes(stored.begin(), stored.end());
  ASSERT_TRUE(brotli_decode(bytes));
  // Half the stream, one extra zero byte, four 0xff bytes and no bytes at all each fail to decode.
  EXPECT_FALSE(brotli_decode(std::span(bytes).first(bytes.size() / 2))) << "truncated";
  auto trailing = bytes;
  trailing.push_back(0x00);
  EXPECT_FALSE(brotli_decode(trailing)) << "bytes after the stream";
  const std::vector<std::uint8_t> junk{0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(brotli_decode(junk));
  EXPECT_FALSE(brotli_decode({}));
}

TEST(ComposeCsp, DirectivesCreatedOrExtended) {
  const PolicyHash script{HashKind::script, "'sha256-S'"};
  const PolicyHash style{HashKind::style, "'sha256-T'"};
  struct Case {
    std::string policy;
    std::vector<PolicyHash> hashes;
    std::string expected;
  };
  // An existing script-src gets 'self' when it lacks it, then the hashes of its kind; a style-src
  // gets its style hashes. A missing directive is created at the end as 'self' plus the hashes.
  // Extra blanks and an empty trailing directive are tidied even with no hashes.
  const std::vector<Case> cases{
      {"default-src 'self'; img-src data:", {script},
       "default-src 'self'; img-src data:; script-src 'self' 'sha256-S'"},
      {"script-src 'unsafe-eval'; default-src 'none'", {script},
       "script-src 'unsafe-eval' 'self' 'sha256-S'; default-src 'none'"},
      {"script-src 'self' https://x", {script}, "script-src 'self' https://x 'sha256-S'"},
      {"style-src 'self' 'unsafe-inline'", {script, style},
       "style-src 'self' 'unsafe-inline' 'sha256-T'; script-src 'self' 'sha256-S'"},
      {"default-src 'self';  style-src  a ;", {}, "default-src 'self'; style-src a"},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_csp(c.policy, c.hashes), c.expected) << c.policy;
}

TEST(ComposeCsp, TheDocumentPolicyOfThePage) {
  const auto assets = embedded_page_assets();
  const auto hashes = assets.policy_hashes("/index.html");
  // The shipped configuration's policy gains a script-src of 'self' plus the app.js hash.
  EXPECT_EQ(compose_csp(build_configuration().security.csp, hashes),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: "
            "http://ipc.localhost; script-src 'self' " +
                std::string(hashes[0].source));
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/app.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/style.css"), "text/css");
  EXPECT_EQ(content_type_for("/x.png"), "application/octet-stream");
  // Only a known extension counts. `/html` has none and falls back to application/octet-stream.
  EXPECT_EQ(content_type_for("/html"), "application/octet-stream");
}

}  // namespace
}  // namespace ondrel::app::shell
