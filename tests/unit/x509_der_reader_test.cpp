// The strict single-value DER reader used to walk alternative names and serials.
#include <gtest/gtest.h>

#include <vector>

#include "core/x509/der_reader.hpp"

namespace ondrel::core::x509 {
namespace {

using V = std::vector<std::uint8_t>;

// Each case goes to read_der_value with a rest out-parameter. On success it checks the decoded
// header. It also checks that the value and the rest together cover the input exactly. Finally it
// checks that the content ends at the same address as the whole encoding, which holds only if
// content points into the same buffer as whole.
TEST(DerReader, HeadersAndBounds) {
  // In 0x82, the high bit marks the long form and the low bits give two length octets, 0x01 0x00 =
  // 256. Padding with exactly 256 'a' bytes leaves nothing over, so rest_size is 0.
  const V long_form = [] {
    V v = {0x04, 0x82, 0x01, 0x00};
    v.resize(4 + 256, 0x61);
    return v;
  }();
  // In "high tag number", 0x9F is context class, primitive, low bits all set for the long tag
  // form. The base-128 octets 0x81 0x00 give 1*128 + 0 = 128, then length 1 and one content byte.
  // "nine length octets" declares more length octets than the reader takes, and "huge length"
  // declares a length far beyond the input.
  const struct {
    const char* what;
    V bytes;
    bool ok;
    std::uint8_t tag_class;
    bool constructed;
    std::uint64_t tag_number;
    std::size_t content_size;
    std::size_t rest_size;
  } cases[] = {
      {"short form", {0x04, 0x02, 'a', 'b', 0xFF}, true, 0x00, false, 4, 2, 1},
      {"constructed context tag", {0xA0, 0x00}, true, 0x80, true, 0, 0, 0},
      {"long form length", long_form, true, 0x00, false, 4, 256, 0},
      {"high tag number", {0x9F, 0x81, 0x00, 0x01, 0x00}, true, 0x80, false, 128, 1, 0},
      {"empty input", {}, false, 0, false, 0, 0, 0},
      {"tag only", {0x30}, false, 0, false, 0, 0, 0},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}, false, 0, false, 0, 0, 0},
      {"length past the end", {0x04, 0x03, 'a'}, false, 0, false, 0, 0, 0},
      {"long form cut short", {0x04, 0x82, 0x01}, false, 0, false, 0, 0, 0},
      {"nine length octets", {0x04, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0, false, 0, 0, 0},
      {"huge length", {0x04, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, 0, false, 0, 0, 0},
      {"high tag number cut short", {0x1F, 0x81}, false, 0, false, 0, 0, 0},
      {"high tag number too large",
       {0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00},
       false,
       0,
       false,
       0,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes rest;
    const auto value = read_der_value(c.bytes, &rest);
    ASSERT_EQ(value.has_value(), c.ok);
    // A refused case carries no value, so only the has_value check applies to it.
    if (!value) continue;
    EXPECT_EQ(value->tag_class, c.tag_class);
    EXPECT_EQ(value->constructed, c.constructed);
    EXPECT_EQ(value->tag_number, c.tag_number);
    EXPECT_EQ(value->content.size(), c.content_size);
    EXPECT_EQ(rest.size(), c.rest_size);
    // For "short form", whole is 04 02 'a' 'b' (4 bytes) and rest is the trailing 0xFF (1 byte), 5
    // in all.
    EXPECT_EQ(value->whole.size() + rest.size(), c.bytes.size());
    EXPECT_EQ(value->content.data() + value->content.size(), value->whole.data() + value->whole.size());
  }
}

}  // namespace
}  // namespace ondrel::core::x509

namespace ondrel::core::x509 {
namespace {

TEST(DerReader, ReasonsForRefusal) {
  // Each refusal must carry its exact reason string. 0x3F is universal, constructed, long tag
  // form, yet its tag number 0x10 = 16 fits in the low five bits, so the long form is non-minimal.
  // 0x9F 0x80 0x81 starts the tag number with a padding 0x80 octet.
  const struct {
    V bytes;
    std::string_view reason;
  } cases[] = {
      {{}, "too small"},
      {{0x30}, "header too long"},
      {{0x04, 0x82, 0x01}, "header too long"},
      {{0x30, 0x80, 0x00, 0x00}, "indefinite length"},
      {{0x04, 0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "length too long"},
      {{0x04, 0x03, 'a'}, "too long"},
      {{0x3F, 0x10, 0x00}, "non-minimal tag"},  // SEQUENCE's number in the long form
      {{0x9F, 0x80, 0x81, 0x00, 0x00}, "non-minimal tag"},
  };
  for (const auto& c : cases) {
    const auto value = read_der(c.bytes);
    // The reason is streamed so a failing case names itself in the output.
    ASSERT_FALSE(value.has_value()) << c.reason;
    EXPECT_EQ(value.error(), c.reason);
  }
}

TEST(DerReader, CursorWalksFieldsInOrder) {
  // The content is INTEGER 5 (02 01 05), then an empty OCTET STRING (04 00), then NULL (05 00).
  const V content = {0x02, 0x01, 0x05, 0x04, 0x00, 0x05, 0x00};
  DerCursor fields(content);
  // next_is only peeks: the following next(0x02) still finds the INTEGER.
  EXPECT_TRUE(fields.next_is(0x02));
  ASSERT_TRUE(fields.next(0x02).has_value());
  EXPECT_EQ(fields.next(0x02).error(), "wrong tag");  // the OCTET STRING is consumed all the same
  // end() refuses while the NULL is still unread.
  EXPECT_EQ(fields.end().error(), "sequence length mismatch");
  // next_any takes the NULL whatever its tag, which empties the cursor.
  ASSERT_TRUE(fields.next_any().has_value());
  EXPECT_TRUE(fields.at_end());
  EXPECT_TRUE(fields.end().has_value());
  // Reading past the last field fails rather than returning an empty value.
  EXPECT_EQ(fields.next_any().error(), "field missing");
}

TEST(DerReader, ObjectIdentifiers) {
  // The first subidentifier packs two arcs as 40*X + Y, with X at most 2. For example, 0x60 = 96
  // gives 2.16, 0x27 = 39 gives 0.39, 0x28 = 40 gives 1.0, and 0x81 0x00 = 128 gives 2.48.
  // dotted_oid is only checked on bodies that is_valid_oid accepts.
  const struct {
    V body;
    bool valid;
    std::string_view dotted;
  } cases[] = {
      {{0x60, 0x4C, 0x01, 0x03, 0x01}, true, "2.16.76.1.3.1"},
      {{0x55, 0x04, 0x03}, true, "2.5.4.3"},
      {{0x00}, true, "0.0"},
      {{0x27}, true, "0.39"},
      {{0x28}, true, "1.0"},
      {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01}, true, "1.2.840.113549.1.9.1"},
      {{0x81, 0x00}, true, "2.48"},
      // An arc past 64 bits: 2^70 + 1.
      {{0x2A, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, true, "1.2.1180591620717411303425"},
      // A first subidentifier past 64 bits lies in arc 2: 2^70 - 80.
      {{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, true, "2.1180591620717411303344"},
      {{}, false, ""},
      {{0x55, 0x84}, false, ""},        // last subidentifier not ended
      {{0x55, 0x80, 0x04}, false, ""},  // subidentifier with a leading 0x80
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dotted);
    EXPECT_EQ(is_valid_oid(c.body), c.valid);
    if (c.valid) {
      EXPECT_EQ(dotted_oid(c.body), c.dotted);
    }
  }
}

TEST(DerReader, BitStrings) {
  // digitalSignature alone (7 unused bits), then bits 1 and 8; bits in the unused part do not count.
  const V one_bytes = {0x07, 0x80}, masked_bytes = {0x07, 0xC0}, two_bytes = {0x07, 0x40, 0x80};
  const auto one = read_bit_string(one_bytes);
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->bit(0));
  EXPECT_FALSE(one->bit(1));
  const auto masked = read_bit_string(masked_bytes);
  ASSERT_TRUE(masked.has_value());
  EXPECT_FALSE(masked->bit(1));
  const auto two = read_bit_string(two_bytes);
  ASSERT_TRUE(two.has_value());
  EXPECT_TRUE(two->bit(1));
  EXPECT_TRUE(two->bit(8));
  EXPECT_FALSE(two->bit(9));
  EXPECT_FALSE(two->bit(400));
  EXPECT_TRUE(read_bit_string(V{0x00}).has_value());  // no bits at all
  EXPECT_FALSE(read_bit_string(V{}).has_value());
  // An unused-bit count of 8 is refused, since it would cover a whole octet.
  EXPECT_FALSE(read_bit_string(V{0x08, 0xFF}).has_value());
  EXPECT_FALSE(read_bit_string(V{0x03}).has_value());  // unused bits without an octet
}

}  // namespace
}  // namespace ondrel::core::x509
