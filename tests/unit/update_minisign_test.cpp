// minisign keys and signatures: signatures made by Debian's minisign tool at test time verify, in both
// forms it writes, and every alteration of the file, the signature or the trusted comment is refused.

#include "app/update/minisign.hpp"

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/update_fixture.hpp"

namespace ondrel::app::update {
namespace {

// Fixture shared by every test of the suite. MinisignAlteration derives from it, so it gets the
// same static folder and keys. That derived suite runs SetUpTestSuite again, which replaces dir_,
// key_ and other_ with fresh ones.
class Minisign : public testing::Test {
 protected:
  // Runs once before a suite's first test. It makes two distinct keys in one temporary folder, so
  // no test pays for key creation on its own.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    key_ = test::make_minisign_key(*dir_ / "key");
    other_ = test::make_minisign_key(*dir_ / "other");
  }
  // Releases the TempDir after the suite's last test. key_ and other_ keep their values until the
  // next SetUpTestSuite overwrites them.
  static void TearDownTestSuite() { dir_.reset(); }

  // Parses a key from its base64 form. A failure is only recorded with EXPECT, and a
  // value-initialised PublicKey is returned instead, so the calling test keeps running and fails
  // on its own checks rather than reading an error as a key.
  static PublicKey public_key(const test::MinisignKey& key) {
    auto k = read_public_key_base64(key.pubkey_base64);
    EXPECT_TRUE(k) << k.error();
    return k.value_or(PublicKey{});
  }

  // These are static inline members, so they need no out-of-namespace definition and live across
  // all tests of the suite.
  static inline std::unique_ptr<test::TempDir> dir_;
  static inline test::MinisignKey key_;
  static inline test::MinisignKey other_;
};

// Both encodings of one key must give the same id and bytes. The two suite keys must differ in id,
// because the other-key test relies on that difference.
TEST_F(Minisign, KeyFileAndItsBase64FormAgree) {
  auto from_file = read_public_key_file(test::read_file(key_.public_file));
  ASSERT_TRUE(from_file) << from_file.error();
  const PublicKey from_base64 = public_key(key_);
  EXPECT_EQ(from_file->key_id, from_base64.key_id);
  EXPECT_EQ(from_file->key, from_base64.key);
  EXPECT_NE(from_base64.key_id, public_key(other_).key_id);
}

TEST_F(Minisign, MalformedKeysAreRefused) {
  // Everything after the file's first newline, that is, the key line with its own newline. The
  // malformed cases below splice this line after their own comment lines.
  const std::string line = test::read_file(key_.public_file).substr(test::read_file(key_.public_file).find('\n') + 1);
  for (const std::string& text : {
           std::string("untrusted comment: k\n"),                    // no key line
           "untrusted comment: k\n" + line + "extra\n",             // a third line
           "comment: k\n" + line,                                   // not the untrusted comment
           "untrusted comment: k\n" + test::base64("Ex" + std::string(40, 'k')) + "\n",  // unknown algorithm
           "untrusted comment: k\n" + test::base64("Ed" + std::string(39, 'k')) + "\n",  // one byte short
       }) {
    // The whole file text is base64-wrapped, as read_public_key_base64 expects. The payload is two
    // algorithm bytes and 40 more: "Ex" fails on its tag, and "Ed" with 39 bytes fails on its
    // length. Every structural fault gets the same message.
    auto key = read_public_key_base64(test::base64(text));
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error(), "chave pública minisign malformada");
  }
  // A stray padding character after valid base64, and text that is not base64 at all, give the
  // same error as a malformed key.
  EXPECT_EQ(read_public_key_base64(key_.pubkey_base64 + "=").error(), "chave pública minisign malformada");
  EXPECT_EQ(read_public_key_base64("not base64!").error(), "chave pública minisign malformada");
}

// Signs once in each form the tool can write. The parsed signature must report prehashed exactly
// when the legacy form was not asked for. The trusted comment, with its non-ASCII letter, must
// come back byte for byte.
TEST_F(Minisign, BothFormsOfTheToolVerify) {
  for (bool legacy : {false, true}) {
    const auto file = *dir_ / (legacy ? "legacy.bin" : "prehashed.bin");
    // Each file is 200001 bytes long. Its last byte differs between the two forms, so the two
    // signed files are never identical.
    test::write_file(file, std::string(200000, 'x') + (legacy ? "l" : "p"));
    auto sig = read_signature_file(test::minisign_sign(key_, file, legacy, "versão 0.2.0"));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "versão 0.2.0");
    auto ok = verify_file(file, *sig, public_key(key_));
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
  }
}

// One tampering case. It says which form to sign, the change made after signing (to the file on
// disk or to the parsed Signature), and the exact error that verify_file must return.
struct Alteration {
  std::string name;
  bool legacy;
  std::function<void(const std::filesystem::path& file, Signature& sig)> change;
  std::string expected;
};
// Lets gtest print a case by its name instead of dumping the struct's bytes in failure messages.
void PrintTo(const Alteration& a, std::ostream* os) { *os << a.name; }

// Inherits Minisign so that each case uses the suite's keys and folder.
class MinisignAlteration : public Minisign, public testing::WithParamInterface<Alteration> {};

TEST_P(MinisignAlteration, IsRefused) {
  // Each case writes its own file, named after the case, so cases sharing dir_ do not overwrite
  // one another.
  const auto file = *dir_ / (GetParam().name + ".bin");
  test::write_file(file, "package contents\n");
  auto sig = read_signature_file(test::minisign_sign(key_, file, GetParam().legacy));
  ASSERT_TRUE(sig) << sig.error();
  // The change is applied to the parsed signature, not to the signature text, so parsing has
  // already succeeded and only verification is under test.
  GetParam().change(file, *sig);
  auto ok = verify_file(file, *sig, public_key(key_));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), GetParam().expected);
}

// Changing the file's bytes or length, flipping a signature bit, or claiming a prehashed signature
// is legacy all fail the package signature. Touching the trusted comment or the global signature
// fails the trusted-comment check instead, and the legacy case shows that check also runs in that
// form.
INSTANTIATE_TEST_SUITE_P(
    Table, MinisignAlteration,
    testing::Values(
        Alteration{"file_changed", false, [](auto& f, auto&) { test::write_file(f, "package contents!\n"); },
                   "assinatura do pacote inválida"},
        Alteration{"file_changed_legacy", true, [](auto& f, auto&) { test::write_file(f, "Package contents\n"); },
                   "assinatura do pacote inválida"},
        Alteration{"file_truncated", false, [](auto& f, auto&) { test::write_file(f, "package"); },
                   "assinatura do pacote inválida"},
        Alteration{"signature_bit", false, [](auto&, auto& s) { s.signature[10] ^= 1; }, "assinatura do pacote inválida"},
        Alteration{"form_switched", false, [](auto&, auto& s) { s.prehashed = false; }, "assinatura do pacote inválida"},
        Alteration{"trusted_comment", false, [](auto&, auto& s) { s.trusted_comment += " "; },
                   "assinatura do comentário confiável inválida"},
        Alteration{"global_signature_bit", true, [](auto&, auto& s) { s.global_signature[0] ^= 0x80; },
                   "assinatura do comentário confiável inválida"}));

// Two layers are shown. First, the key id alone refuses a signature from another key. Then, with
// the id overwritten to match, the Ed25519 check itself still rejects the bytes.
TEST_F(Minisign, AnotherKeysSignatureIsRefusedByItsKeyIdAndByItsBytes) {
  const auto file = *dir_ / "other.bin";
  test::write_file(file, "package contents\n");
  auto sig = read_signature_file(test::minisign_sign(other_, file));
  ASSERT_TRUE(sig) << sig.error();
  auto named = verify_file(file, *sig, public_key(key_));
  ASSERT_FALSE(named);
  EXPECT_TRUE(named.error().starts_with("pacote assinado por outra chave (")) << named.error();
  // With the expected key's id written over it, the signature itself still does not verify.
  sig->key_id = public_key(key_).key_id;
  auto forged = verify_file(file, *sig, public_key(key_));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), "assinatura do pacote inválida");
}

// Deletes each of the first four lines in turn and expects the generic malformed-signature error
// each time.
TEST_F(Minisign, MalformedSignatureFilesAreRefused) {
  const auto file = *dir_ / "shape.bin";
  test::write_file(file, "x");
  const std::string good = test::minisign_sign(key_, file);
  ASSERT_TRUE(read_signature_file(good));
  const auto lines_without = [&](std::size_t n) {
    std::string out;
    std::size_t i = 0, start = 0;
    for (auto end = good.find('\n'); end != std::string::npos; start = end + 1, end = good.find('\n', start), ++i) {
      if (i != n) out += good.substr(start, end - start + 1);
    }
    return out;
  };
  for (std::size_t n = 0; n < 4; ++n) {
    auto sig = read_signature_file(lines_without(n));
    ASSERT_FALSE(sig) << n;
    EXPECT_EQ(sig.error(), "assinatura minisign malformada");
  }
  // Swaps the first two decoded bytes of the second line for "Xy" and keeps the rest, re-encoding
  // the line. This isolates the algorithm tag, which the error quotes back. The dereference at
  // decode relies on the good signature's line being valid base64.
  std::string unknown = good;
  const auto line2 = unknown.find('\n') + 1;
  const std::string bytes = *base64_decode(unknown.substr(line2, unknown.find('\n', line2) - line2));
  unknown.replace(line2, unknown.find('\n', line2) - line2, test::base64("Xy" + bytes.substr(2)));
  EXPECT_EQ(read_signature_file(unknown).error(), "algoritmo de assinatura desconhecido: \"Xy\"");
}

}  // namespace
}  // namespace ondrel::app::update
