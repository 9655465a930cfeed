// The strict single-value DER reader used to walk alternative names and serials.
#include <gtest/gtest.h>

#include <vector>

#include "core/x509/der_reader.hpp"

namespace ondrel::core::x509 {
namespace {

using V = std::vector<std::uint8_t>;

TEST(DerReader, HeadersAndBounds) {
  const V long_form = [] {
    V v = {0x04, 0x82, 0x01, 0x00};
    v.resize(4 + 256, 0x61);
    return v;
  }();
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
    if (!value) continue;
    EXPECT_EQ(value->tag_class, c.tag_class);
    EXPECT_EQ(value->constructed, c.constructed);
    EXPECT_EQ(value->tag_number, c.tag_number);
    EXPECT_EQ(value->content.size(), c.content_size);
    EXPECT_EQ(rest.size(), c.rest_size);
    EXPECT_EQ(value->whole.size() + rest.size(), c.bytes.size());
    EXPECT_EQ(value->content.data() + value->content.size(), value->whole.data() + value->whole.size());
  }
}

}  // namespace
}  // namespace ondrel::core::x509
