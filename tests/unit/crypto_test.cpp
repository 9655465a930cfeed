/*
 * Checks the hashing and encoding helpers against known answers: SHA-256 both as lowercase hex and
 * as raw bytes, hex that keeps leading zeros, and single-line Base64 in the standard alphabet.
 */
#include "core/base/crypto.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace ondrel::core::crypto {
namespace {

// Copies a string's characters as bytes.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Crypto, Sha256KnownAnswers) {
  // FIPS 180-2 examples.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // The raw digest's first and last bytes match the two ends of the hex text, so the hex text
  // follows byte order.
  const Sha256Digest raw = sha256(bytes("abc"));
  EXPECT_EQ(raw[0], 0xba);
  EXPECT_EQ(raw[31], 0xad);
}

// Each byte takes two digits, so 0x00 gives "00" and 0x0a gives "0a". Empty input gives an empty
// string.
TEST(Crypto, HexLowerKeepsLeadingZeros) {
  const std::vector<std::uint8_t> data = {0x00, 0x0a, 0xff, 0x10};
  EXPECT_EQ(hex_lower(data), "000aff10");
  EXPECT_EQ(hex_lower({}), "");
}

TEST(Crypto, Base64Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(bytes(in)), out) << in;
}

// These three bytes produce the "+" and "/" characters. 300 bytes make 100 groups of four
// characters, 400 in all, with no line breaks.
TEST(Crypto, Base64UsesStandardAlphabetOnOneLine) {
  const std::vector<std::uint8_t> data = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(data), "+/+/");
  const std::vector<std::uint8_t> long_input(300, 0x00);
  const std::string text = base64_encode(long_input);
  EXPECT_EQ(text.size(), 400u);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace ondrel::core::crypto
