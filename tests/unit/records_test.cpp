// The server records: every reader rule with its exact fault text and position, strict Base64 for
// the bytes to sign, and the RequestInfo written back for the page.

#include "core/server/records.hpp"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ondrel::core {
namespace {

/// " at line 1 column C" where C is the byte just after the first `token` in `body`.
std::string after(std::string_view body, std::string_view token) {
  const auto pos = body.find(token);
  // A token absent from the body fails the test here; otherwise npos plus the token size would
  // give a meaningless column.
  EXPECT_NE(pos, std::string_view::npos) << token;
  // Returns the 1-based column of the last byte of the first `token`: for body `{}` and token `}`,
  // pos is 1 and the column is 1 + 1 = 2, the brace itself. Fault cases use it where the reader
  // stops at the end of a key or value.
  return fmt::format(" at line 1 column {}", pos + token.size());
}

/// " at line 1 column C" where C is the column (counted from 1) of the first `token` in `body`.
std::string on(std::string_view body, std::string_view token) {
  const auto pos = body.find(token);
  EXPECT_NE(pos, std::string_view::npos) << token;
  // Returns the 1-based column of the first byte of `token`: for body `{}{}` searched for `{}`,
  // pos is 0 and the column is 1. Used where the reader stops at the start of the bad text, not at
  // its end.
  return fmt::format(" at line 1 column {}", pos + 1);
}

template <class T>
std::string fault(const json::ReadResult<T>& r) {
  // Gives the fault text of a failed read, or the marker `<read>` when the read succeeded. A good
  // read compared against an expected fault then fails with a readable value, and the ASSERT_TRUE
  // messages show why a read failed.
  return r ? std::string("<read>") : r.error().text();
}

// The three members a RequestInfo object must have, without braces, so cases can wrap them as `{`
// + kHead + `}` or append further members after a comma.
const std::string kHead = R"("request_id":"r-1","status":"pending","expires_at":"2026-01-01T00:00:00Z")";

struct FaultCase {
  std::string name;
  std::string body;
  std::string expected;
};
// gtest finds this overload by argument lookup and prints a failing case as its body instead of
// the struct's raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.body; }

// ---- RequestInfo -------------------------------------------------------------------------------

TEST(RequestInfoRead, OnlyTheRequiredMembersGiveEmptyDefaults) {
  // With only the required members, every optional part reads as empty text or absent, and the
  // writer still emits every member, using empty names and nulls.
  auto r = read_request_info("{" + kHead + "}");
  ASSERT_TRUE(r) << fault(r);
  EXPECT_EQ(r->request_id, "r-1");
  EXPECT_EQ(r->status, "pending");
  EXPECT_EQ(r->expires_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(r->document, (DocumentInfo{"", std::nullopt}));
  EXPECT_EQ(r->project.name, "");
  EXPECT_EQ(r->user.name, "");
  EXPECT_EQ(r->meaning, std::nullopt);
  EXPECT_EQ(r->agent, std::nullopt);
  EXPECT_EQ(write_request_info(*r),
            R"({"request_id":"r-1","status":"pending","expires_at":"2026-01-01T00:00:00Z",)"
            R"("document":{"name":"","version_number":null},"project":{"name":""},"user":{"name":""},)"
            R"("meaning":null,"agent":null})");
}

TEST(RequestInfoRead, FullRecordInAnyMemberOrderWithUnknownMembersSkipped) {
  const std::string body = R"( {
    "agent": {"min_version": "0.2.0", "extra": [1, {"a": null}]},
    "meaning": "Aprovação",
    "user": {"name": "Maria \"M\" Silva"},
    "project": {"name": "Obra\n1"},
    "document": {"version_number": 4294967295, "name": "contrato.pdf"},
    "unknown": {"deep": [true, false, null, -1.5e3, "x"]},
    "expires_at": "2026-01-01",
    "status": "pending",
    "request_id": "abc\u00e9\ud83d\ude00"
  } )";
  auto r = read_request_info(body);
  ASSERT_TRUE(r) << fault(r);
  EXPECT_EQ(r->request_id, "abc\xC3\xA9\xF0\x9F\x98\x80");
  // 4294967295 is the largest u32 and is still accepted; one more is refused in VersionTooLarge.
  EXPECT_EQ(r->document, (DocumentInfo{"contrato.pdf", 4294967295u}));
  EXPECT_EQ(r->project.name, "Obra\n1");
  EXPECT_EQ(r->user.name, "Maria \"M\" Silva");
  EXPECT_EQ(r->meaning, "Aprovação");
  ASSERT_TRUE(r->agent);
  EXPECT_EQ(r->agent->min_version, "0.2.0");
  // The writer uses its own fixed member order, not the input's. It drops unknown members, escapes
  // the quote and newline again and writes non-ASCII text as raw UTF-8 bytes.
  EXPECT_EQ(write_request_info(*r),
            "{\"request_id\":\"abc\xC3\xA9\xF0\x9F\x98\x80\",\"status\":\"pending\",\"expires_at\":\"2026-01-01\","
            "\"document\":{\"name\":\"contrato.pdf\",\"version_number\":4294967295},"
            "\"project\":{\"name\":\"Obra\\n1\"},\"user\":{\"name\":\"Maria \\\"M\\\" Silva\"},"
            "\"meaning\":\"Aprovação\",\"agent\":{\"min_version\":\"0.2.0\"}}");
}

TEST(RequestInfoRead, NullAndAbsentPerMember) {
  // A null name or version reads like an absent one, and `user` may be an empty object. Only a
  // null for a whole nested object is a fault (see DocumentNull).
  auto r = read_request_info("{" + kHead +
                             R"(,"document":{"name":null,"version_number":null},"project":{"name":null},)"
                             R"("user":{},"meaning":null,"agent":{}})");
  ASSERT_TRUE(r) << fault(r);
  EXPECT_EQ(r->document, (DocumentInfo{"", std::nullopt}));
  ASSERT_TRUE(r->agent);
  // An empty `agent` object still makes the agent present with its version absent, and the writer
  // keeps this apart from `agent` null.
  EXPECT_EQ(r->agent->min_version, std::nullopt);
  EXPECT_EQ(write_request_info(*r),
            R"({"request_id":"r-1","status":"pending","expires_at":"2026-01-01T00:00:00Z",)"
            R"("document":{"name":"","version_number":null},"project":{"name":""},"user":{"name":""},)"
            R"("meaning":null,"agent":{"min_version":null}})");

  // `agent` null gives no agent at all, and a version of 0 is a valid value rather than absent.
  auto null_agent = read_request_info("{" + kHead + R"(,"agent":null,"document":{"version_number":0}})");
  ASSERT_TRUE(null_agent) << fault(null_agent);
  EXPECT_EQ(null_agent->agent, std::nullopt);
  EXPECT_EQ(null_agent->document.version_number, 0u);
}

TEST(RequestInfoRead, ArrayForm) {
  // A top-level array is read by position, in the writer's member order. Trailing positions may be
  // left out, as here where only the three required ones are given, but fewer than three is a
  // fault (ArrayOfTwo).
  auto three = read_request_info(R"(["a","b","c"])");
  ASSERT_TRUE(three) << fault(three);
  EXPECT_EQ(three->request_id, "a");
  EXPECT_EQ(three->status, "b");
  EXPECT_EQ(three->expires_at, "c");
  EXPECT_EQ(three->document, DocumentInfo{});
  EXPECT_EQ(three->agent, std::nullopt);

  // Nested records may themselves be arrays or objects: the document is [name, version], the
  // project and agent are one-element arrays and the user is an object.
  auto full = read_request_info(R"(["a","b","c",["d",7],["p"],{"name":"u"},"m",["1.0"]])");
  ASSERT_TRUE(full) << fault(full);
  EXPECT_EQ(full->document, (DocumentInfo{"d", 7u}));
  EXPECT_EQ(full->project.name, "p");
  EXPECT_EQ(full->user.name, "u");
  EXPECT_EQ(full->meaning, "m");
  EXPECT_EQ(full->agent, (AgentRequirements{"1.0"}));
}

class RequestInfoFault : public testing::TestWithParam<FaultCase> {};

TEST_P(RequestInfoFault, ExactText) {
  // Each case compares the whole fault text, message plus position, so a change in either the
  // wording or the placement shows up.
  EXPECT_EQ(fault(read_request_info(GetParam().body)), GetParam().expected);
}

std::vector<FaultCase> request_info_faults() {
  std::vector<FaultCase> cases;
  // The expected text is built from the body itself, so positions found with after() or on() still
  // hold if the body is edited.
  auto add = [&](std::string name, std::string body, std::function<std::string(const std::string&)> expected) {
    cases.push_back({std::move(name), body, expected(body)});
  };
  // With no members read, the fault falls on the closing brace at column 2.
  add("EmptyObject", "{}", [](auto&) { return "missing field `request_id` at line 1 column 2"; });
  // Missing members are reported once the object closes, at its closing brace.
  add("MissingExpiresAt", R"({"request_id":"r","status":"s"})",
      [](auto& b) { return "missing field `expires_at`" + after(b, "}"); });
  // Blanks before the brace move the position to the brace; the blanks after the object do not.
  add("MissingPlacedAfterTrailingBlanks", "{\"request_id\":\"r\",\"status\":\"s\"  }  ",
      [](auto& b) { return "missing field `expires_at`" + after(b, "}"); });
  // Member names are matched with case: `Request_id` is skipped as unknown, so `request_id` is
  // missing.
  add("MemberNameCaseMatters", R"({"Request_id":"r","status":"s","expires_at":"e"})",
      [](auto& b) { return "missing field `request_id`" + after(b, "}"); });
  // A duplicate is reported at the closing quote of the second key, before its value is read.
  add("DuplicateStatus", R"({"request_id":"r","status":"a","status":"b","expires_at":"e"})",
      [](auto& b) { return "duplicate field `status`" + after(b, R"("status":"a","status")"); });
  add("DuplicateInsideDocument", "{" + kHead + R"(,"document":{"name":"a","name":"b"}})",
      [](auto& b) { return "duplicate field `name`" + after(b, R"("name":"a","name")"); });
  // A null in place of a whole nested object is refused, and type faults fall on the last byte of
  // the value given.
  add("DocumentNull", "{" + kHead + R"(,"document":null})",
      [](auto& b) { return "invalid type: null, expected struct DocumentInfo" + after(b, "null"); });
  add("ProjectNull", "{" + kHead + R"(,"project":null})",
      [](auto& b) { return "invalid type: null, expected struct NamedInfo" + after(b, "null"); });
  // The string in the fault keeps its escape as written.
  add("UserText", "{" + kHead + R"(,"user":"u\"x"})",
      [](auto& b) { return R"(invalid type: string "u\"x", expected struct NamedInfo)" + after(b, R"("u\"x")"); });
  add("AgentNumber", "{" + kHead + R"(,"agent":12})",
      [](auto& b) { return "invalid type: integer `12`, expected struct AgentRequirements" + after(b, "12"); });
  add("WholeBodyText", R"("x")", [](auto&) { return R"(invalid type: string "x", expected struct RequestInfo at line 1 column 3)"; });
  add("WholeBodyTrue", "true", [](auto&) { return "invalid type: boolean `true`, expected struct RequestInfo at line 1 column 4"; });
  add("WholeBodyNull", " null", [](auto&) { return "invalid type: null, expected struct RequestInfo at line 1 column 5"; });
  add("WholeBodyNegative", "-3", [](auto&) { return "invalid type: integer `-3`, expected struct RequestInfo at line 1 column 2"; });
  // The float is shown in normalised form, `2.5` for `2.50`, and placed at its last byte, column
  // 4.
  add("WholeBodyFloat", "2.50", [](auto&) { return "invalid type: floating point `2.5`, expected struct RequestInfo at line 1 column 4"; });
  // Column 9 is the closing bracket. Two elements are too few, while the message states the full
  // count of 8.
  add("ArrayOfTwo", R"(["a","b"])",
      [](auto&) { return "invalid length 2, expected struct RequestInfo with 8 elements at line 1 column 9"; });
  add("EmptyArray", "[]", [](auto&) { return "invalid length 0, expected struct RequestInfo with 8 elements at line 1 column 2"; });
  // Eight elements fill the record. The ninth is a trailing-characters fault placed on the first
  // byte of `"extra"`, not on the comma before it.
  add("ArrayTooLong", R"(["a","b","c",{},{},{},null,null,"extra"])",
      [](auto& b) { return "trailing characters" + on(b, R"("extra")"); });
  add("RequiredNull", R"({"request_id":null,"status":"s","expires_at":"e"})",
      [](auto& b) { return "invalid type: null, expected a string" + after(b, "null"); });
  add("RequiredNumber", "{\n  \"request_id\": 5\n}", [](auto&) { return "invalid type: integer `5`, expected a string at line 2 column 17"; });
  // For an object or array in place of text, column 14 is the colon before the bracket, not the
  // bracket at column 15.
  add("TextGivenAnObject", R"({"request_id":{}})", [](auto&) { return "invalid type: map, expected a string at line 1 column 14"; });
  add("TextGivenAnArray", R"({"request_id":[]})", [](auto&) { return "invalid type: sequence, expected a string at line 1 column 14"; });
  // The token is `:1` rather than `1` because a bare `1` already occurs earlier, in kHead's
  // request id and date.
  add("MeaningNumber", "{" + kHead + R"(,"meaning":1})",
      [](auto& b) { return "invalid type: integer `1`, expected a string" + after(b, ":1"); });
  // 4294967296 is 2^32, one past the largest u32. A whole number out of range is an invalid value,
  // while a fraction or an exponent is an invalid type.
  add("VersionTooLarge", "{" + kHead + R"(,"document":{"version_number":4294967296}})",
      [](auto& b) { return "invalid value: integer `4294967296`, expected u32" + after(b, "4294967296"); });
  // `:-1` is used because `-1` also appears inside kHead's text.
  add("VersionNegative", "{" + kHead + R"(,"document":{"version_number":-1}})",
      [](auto& b) { return "invalid value: integer `-1`, expected u32" + after(b, ":-1"); });
  add("VersionFraction", "{" + kHead + R"(,"document":{"version_number":1.5}})",
      [](auto& b) { return "invalid type: floating point `1.5`, expected u32" + after(b, "1.5"); });
  // An exponent makes the number a float even when its value is whole, so 1e2 is shown as `100.0`.
  add("VersionExponent", "{" + kHead + R"(,"document":{"version_number":1e2}})",
      [](auto& b) { return "invalid type: floating point `100.0`, expected u32" + after(b, "1e2"); });
  // Minus zero is read as the float -0.0 rather than as the integer 0. The leading `:` again keeps
  // the search from matching `-0` in the date.
  add("VersionMinusZero", "{" + kHead + R"(,"document":{"version_number":-0}})",
      [](auto& b) { return "invalid type: floating point `-0.0`, expected u32" + after(b, ":-0"); });
  add("VersionText", "{" + kHead + R"(,"document":{"version_number":"3"}})",
      [](auto& b) { return R"(invalid type: string "3", expected u32)" + after(b, R"("3")"); });
  add("TrailingCharacters", "{" + kHead + "} \n #",
      [](auto&) { return "trailing characters at line 2 column 2"; });
  // A second value straight after the first is placed at its opening brace.
  add("SecondValue", "{" + kHead + "}{}", [](auto& b) { return "trailing characters" + on(b, "{}"); });
  add("EmptyBody", "", [](auto&) { return "EOF while parsing a value at line 1 column 0"; });
  add("BlankBody", " \n ", [](auto&) { return "EOF while parsing a value at line 2 column 1"; });
  // Cut-off bodies are placed at their last byte: the comma at 18, the key's closing quote at 13
  // and the `r` at 16.
  add("CutOffObject", R"({"request_id":"r",)", [](auto&) { return "EOF while parsing a value at line 1 column 18"; });
  add("CutOffAfterKey", R"({"request_id")", [](auto&) { return "EOF while parsing an object at line 1 column 13"; });
  add("CutOffString", R"({"request_id":"r)", [](auto&) { return "EOF while parsing a string at line 1 column 16"; });
  // A trailing comma is placed on the closing brace, column 19.
  add("TrailingCommaInObject", R"({"request_id":"r",})", [](auto&) { return "trailing comma at line 1 column 19"; });
  // Column 15 is the opening quote of `"r"`, where a colon was expected.
  add("MissingColon", R"({"request_id" "r"})", [](auto&) { return "expected `:` at line 1 column 15"; });
  add("KeyNotText", R"({request_id:"r"})", [](auto&) { return "key must be a string at line 1 column 2"; });
  add("MissingComma", R"({"request_id":"r" "status":"s"})", [](auto&) { return "expected `,` or `}` at line 1 column 19"; });
  add("HtmlPage", "<html>", [](auto&) { return "expected value at line 1 column 1"; });
  // Unknown members are skipped but still parsed fully, so broken JSON inside them is a fault like
  // anywhere else.
  add("UnknownMemberBrokenValue", "{" + kHead + R"(,"x":[1,}})", [](auto& b) { return "expected value" + on(b, "}}"); });
  // The token includes the brace so the column lands on `}`, the byte that ended the literal
  // `nul`.
  add("UnknownMemberBadLiteral", "{" + kHead + R"(,"x":nul})", [](auto& b) { return "expected ident" + after(b, "nul}"); });
  // A leading zero followed by a digit is an invalid number, placed on the digit after the zero.
  add("UnknownMemberBadNumber", "{" + kHead + R"(,"x":01})", [](auto& b) { return "invalid number" + on(b, "1}"); });
  // 1e999 is beyond the range of a double and is refused even inside an unknown member.
  add("UnknownMemberHugeNumber", "{" + kHead + R"(,"x":1e999})", [](auto& b) { return "number out of range" + after(b, "1e999"); });
  // A raw tab inside a string is refused. `{"request_id":"a` is 16 bytes, so the tab is at column
  // 17.
  add("ControlCharacterInText", "{\"request_id\":\"a\tb\"}",
      [](auto&) { return "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"; });
  add("InvalidUtf8InText", "{\"request_id\":\"\xFF\"}", [](auto&) { return "invalid unicode code point at line 1 column 17"; });
  add("InvalidEscape", R"({"request_id":"\x"})", [](auto&) { return "invalid escape at line 1 column 17"; });
  add("LoneSurrogate", R"({"request_id":"\udc00"})", [](auto&) { return "lone leading surrogate in hex escape at line 1 column 21"; });
  add("HalfSurrogatePair", R"({"request_id":"\ud800x"})", [](auto&) { return "unexpected end of hex escape at line 1 column 21"; });
  // The body nests 200 brackets inside an unknown member. kHead.size() + 6 counts the opening
  // brace and the five bytes of `,"x":` before the first bracket.
  std::string deep = "{" + kHead + ",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  // The n-th bracket sits at column kHead.size() + 6 + n, so the fault falls on the 127th bracket.
  add("NestingTooDeep", deep, [](auto&) { return fmt::format("recursion limit exceeded at line 1 column {}", kHead.size() + 6 + 127); });
  return cases;
}

// Each test is named after its case, so every case name must be a unique gtest identifier.
INSTANTIATE_TEST_SUITE_P(Rules, RequestInfoFault, testing::ValuesIn(request_info_faults()),
                         [](const auto& info) { return info.param.name; });

// ---- PreparedSignature -------------------------------------------------------------------------

TEST(PreparedSignatureRead, MembersAndDefaults) {
  // `AQID` is strict Base64 for the bytes 1, 2, 3. The absent hash reads as absent, and the absent
  // signer and policy read as JSON null values.
  auto r = read_prepared_signature(R"({"bytes_to_sign":"AQID","signature_algorithm":"RSA_SHA256"})");
  ASSERT_TRUE(r) << fault(r);
  EXPECT_EQ(r->bytes_to_sign, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(r->bytes_to_sign_sha256, std::nullopt);
  EXPECT_EQ(r->signature_algorithm, "RSA_SHA256");
  EXPECT_TRUE(r->signer.is_null());
  EXPECT_TRUE(r->policy.is_null());

  // The array form takes five positions: bytes, hash, algorithm, signer and policy. Signer and
  // policy hold any JSON, and dumping the signer reproduces its input.
  auto full = read_prepared_signature(
      R"(["AAEC/w==",null,"RSA_SHA256",{"name":"Maria","n":[1,2.5,-3]},{"id":"pol-1","v":true}])");
  ASSERT_TRUE(full) << fault(full);
  // With two padding characters the last quantum gives one byte, so `AAEC/w==` decodes to 0, 1, 2,
  // 255.
  EXPECT_EQ(full->bytes_to_sign, (std::vector<std::uint8_t>{0, 1, 2, 255}));
  EXPECT_EQ(full->signer.dump(), R"({"name":"Maria","n":[1,2.5,-3]})");
  EXPECT_EQ(full->policy["id"], "pol-1");

  // Members may come in any order, an empty Base64 text gives no bytes, and the policy may be a
  // plain string.
  auto with_hash = read_prepared_signature(
      R"({"signer":null,"policy":"p","bytes_to_sign_sha256":"abc","signature_algorithm":"X","bytes_to_sign":""})");
  ASSERT_TRUE(with_hash) << fault(with_hash);
  EXPECT_TRUE(with_hash->bytes_to_sign.empty());
  EXPECT_EQ(with_hash->bytes_to_sign_sha256, "abc");
  EXPECT_TRUE(with_hash->signer.is_null());
  EXPECT_EQ(with_hash->policy, "p");
}

// One bytes_to_sign case: `bytes` is checked only when `fault` is empty.
struct Base64Case {
  std::string name;
  std::string json_text;  // the JSON string's contents, escapes allowed
  std::vector<std::uint8_t> bytes;
  std::string fault;  // the decoder's text, or empty when the text decodes
};

class BytesToSign : public testing::TestWithParam<Base64Case> {};

TEST_P(BytesToSign, StrictBase64) {
  const auto& c = GetParam();
  // after() on a quote followed by two blanks lands on the second blank, and the expected fault
  // joins the decoder's text with that position.
  const std::string body = R"({"bytes_to_sign":")" + c.json_text + R"("  ,"signature_algorithm":"RSA_SHA256"})";
  auto r = read_prepared_signature(body);
  if (c.fault.empty()) {
    ASSERT_TRUE(r) << fault(r);
    EXPECT_EQ(r->bytes_to_sign, c.bytes);
  } else {
    // The fault is placed where the record stopped: after the text and the blanks that follow it.
    EXPECT_EQ(fault(r), c.fault + after(body, "\"  "));
  }
}

// Blanks around the text are trimmed, whether ASCII or Unicode (no-break space, ideographic space,
// line separator, next line), but any blank inside is refused. `Invalid symbol N, offset K` gives
// the byte value and its zero-based offset: the newline in `SGVs\nbG8=` is symbol 10 at offset 4,
// and the UTF-8 lead byte of é is 195 at offset 2. The length must be a multiple of four with
// exact padding. A last symbol whose unused bits are set, as `l` (108) in `SGl=`, is refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, BytesToSign,
    testing::Values(
        Base64Case{"Plain", "SGVsbG8=", {'H', 'e', 'l', 'l', 'o'}, ""},
        Base64Case{"TwoPaddingCharacters", "SGk=", {'H', 'i'}, ""},
        Base64Case{"OnePadding", "SGV5", {'H', 'e', 'y'}, ""},
        Base64Case{"Empty", "", {}, ""},
        Base64Case{"AsciiBlanksAround", " \\t\\r\\n SGk= \\n", {'H', 'i'}, ""},
        Base64Case{"UnicodeBlanksAround", "\\u00a0\\u3000SGk=\\u2028\\u0085", {'H', 'i'}, ""},
        Base64Case{"OnlyBlanks", " \\u00a0 ", {}, ""},
        Base64Case{"LineBreakInside", "SGVs\\nbG8=", {}, "Invalid symbol 10, offset 4."},
        Base64Case{"BlankInside", "SGVs bG8=", {}, "Invalid symbol 32, offset 4."},
        Base64Case{"UrlSafeMinus", "SG-s", {}, "Invalid symbol 45, offset 2."},
        Base64Case{"UrlSafeUnderscore", "SG_s", {}, "Invalid symbol 95, offset 2."},
        Base64Case{"NonAsciiInside", "SG\\u00e9s", {}, "Invalid symbol 195, offset 2."},
        Base64Case{"MissingPadding", "SGk", {}, "Invalid padding"},
        Base64Case{"TooMuchPadding", "SGk==", {}, "Invalid padding"},
        Base64Case{"PaddingOnFullQuantum", "SGV5=", {}, "Invalid padding"},
        Base64Case{"SymbolAfterPadding", "SG=k", {}, "Invalid symbol 61, offset 2."},
        Base64Case{"OneSymbolTooMany", "SGV5S", {}, "Invalid input length."},
        Base64Case{"LoneSymbolPadded", "S===", {}, "Invalid input length."},
        Base64Case{"UnusedBitsSetTwoBytes", "SGl=", {}, "Invalid last symbol 108, offset 2."},
        Base64Case{"UnusedBitsSetOneByte", "SH==", {}, "Invalid last symbol 72, offset 1."}),
    [](const auto& info) { return info.param.name; });

TEST(PreparedSignatureRead, Faults) {
  // The name member is left empty because these cases run in one loop rather than as named tests.
  const std::vector<FaultCase> cases{
      {"", R"({"bytes_to_sign":null,"signature_algorithm":"RSA_SHA256"})",
       "invalid type: null, expected a string at line 1 column 21"},
      {"", R"({"bytes_to_sign":[1],"signature_algorithm":"RSA_SHA256"})",
       "invalid type: sequence, expected a string at line 1 column 17"},
      {"", R"({"bytes_to_sign":"AQID"})", "missing field `signature_algorithm` at line 1 column 24"},
      {"", R"({"signature_algorithm":"RSA_SHA256"})", "missing field `bytes_to_sign` at line 1 column 36"},
      {"", R"({"bytes_to_sign":"AQID","signature_algorithm":null})",
       "invalid type: null, expected a string at line 1 column 50"},
      // The bad text is the last member: the fault is placed after the closing brace.
      {"", R"({"signature_algorithm":"X","bytes_to_sign":"AQI"})", "Invalid padding at line 1 column 49"},
      {"", R"(["AQID"])", "invalid length 1, expected struct PreparedSignature with 5 elements at line 1 column 8"},
      {"", R"(["AQID",null,"X",null,null,null])", "trailing characters at line 1 column 28"},
      {"", R"("AQID")", R"(invalid type: string "AQID", expected struct PreparedSignature at line 1 column 6)"},
  };
  // Each failing check prints its body. Column 17 for `[1]` is the colon, as for objects and
  // arrays in RequestInfo, and column 28 is the first byte of the sixth element.
  for (const auto& c : cases) EXPECT_EQ(fault(read_prepared_signature(c.body)), c.expected) << c.body;
}

// ---- CompletedSignature ------------------------------------------------------------------------

TEST(CompletedSignatureRead, MembersAndDefaults) {
  // Only `status` is required. The unknown `other` member is skipped, and an absent `signature`
  // gives a default SignatureSummary.
  auto only_status = read_completed_signature(R"({"status":"completed","other":[]})");
  ASSERT_TRUE(only_status) << fault(only_status);
  EXPECT_EQ(only_status->status, "completed");
  EXPECT_EQ(only_status->signature, SignatureSummary{});

  auto full = read_completed_signature(
      R"({"signature":{"signer_name":"Maria","sequence":3,"validation_status":"valid","x":1},"status":"ok"})");
  ASSERT_TRUE(full) << fault(full);
  // Extra members inside `signature` are skipped too. The summary's fields compare as sequence,
  // validation status and signer name.
  EXPECT_EQ(full->signature, (SignatureSummary{3u, "valid", "Maria"}));

  // In the array form the signature is itself an array, and its three nulls read as absent fields.
  auto nulls = read_completed_signature(R"(["ok",[null,null,null]])");
  ASSERT_TRUE(nulls) << fault(nulls);
  EXPECT_EQ(nulls->signature, SignatureSummary{});
}

TEST(CompletedSignatureRead, Faults) {
  const std::vector<FaultCase> cases{
      {"", R"({"signature":{}})", "missing field `status` at line 1 column 16"},
      {"", R"({"status":"ok","signature":null})", "invalid type: null, expected struct SignatureSummary at line 1 column 31"},
      {"", R"({"status":"ok","signature":{"sequence":-2}})", "invalid value: integer `-2`, expected u32 at line 1 column 41"},
      {"", "[]", "invalid length 0, expected struct CompletedSignature with 2 elements at line 1 column 2"},
      {"", R"(["ok",{},1])", "trailing characters at line 1 column 10"},
      {"", R"({"status":"ok","status":"ok"})", "duplicate field `status` at line 1 column 23"},
  };
  // The null signature is placed at its last byte, column 31, and the negative sequence at the
  // last digit of `-2`, column 41. The duplicate falls on the second key's closing quote, column
  // 23.
  for (const auto& c : cases) EXPECT_EQ(fault(read_completed_signature(c.body)), c.expected) << c.body;
}

// ---- ServerError -------------------------------------------------------------------------------

TEST(ServerErrorRead, ObjectAndArrayForms) {
  // Members may come in any order. ServerError holds the message first and the reason code second.
  auto both = read_server_error(R"({"reason":"request_expired","error":"expirou"})");
  ASSERT_TRUE(both) << fault(both);
  EXPECT_EQ(*both, (ServerError{"expirou", "request_expired"}));

  auto array = read_server_error(R"(["mensagem","codigo"])");
  ASSERT_TRUE(array) << fault(array);
  EXPECT_EQ(*array, (ServerError{"mensagem", "codigo"}));

  // A null or absent member gives the default, so `{"error":null}` equals an empty ServerError.
  auto nulls = read_server_error(R"({"error":null})");
  ASSERT_TRUE(nulls) << fault(nulls);
  EXPECT_EQ(*nulls, ServerError{});

  // An empty message is accepted as it is.
  auto empty = read_server_error(R"({"error":""})");
  ASSERT_TRUE(empty) << fault(empty);
  EXPECT_EQ(empty->error, "");
}

TEST(ServerErrorRead, NotAServerError) {
  // A body that is not a ServerError, such as an HTML page or empty text, yields a read fault
  // rather than an empty error.
  EXPECT_EQ(fault(read_server_error(R"({"error":404})")), "invalid type: integer `404`, expected a string at line 1 column 12");
  EXPECT_EQ(fault(read_server_error("")), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(fault(read_server_error("<html><body>Service Unavailable</body></html>")), "expected value at line 1 column 1");
  // Column 10 is the opening quote of the third element, one past the two elements the array form
  // takes.
  EXPECT_EQ(fault(read_server_error(R"(["a","b","c"])")), "trailing characters at line 1 column 10");
  EXPECT_EQ(fault(read_server_error("\"x\"")), R"(invalid type: string "x", expected struct ServerError at line 1 column 3)");
}

// ---- any JSON ----------------------------------------------------------------------------------

TEST(AnyJsonRead, AcceptsEveryValueAndNothingElse) {
  // Any single JSON value passes, with blanks around it. 18446744073709551616 is 2^64, past any
  // 64-bit integer, and is still accepted.
  for (std::string_view ok : {"{}", "null", " [1, {\"a\": [true]}] ", "\"x\"", "-0.5e-3", "18446744073709551616"}) {
    EXPECT_TRUE(read_any_json(ok)) << ok;
  }
  EXPECT_EQ(read_any_json("").error().text(), "EOF while parsing a value at line 1 column 0");
  // The second value in `{} {}` is placed at its brace, column 4.
  EXPECT_EQ(read_any_json("{} {}").error().text(), "trailing characters at line 1 column 4");
  EXPECT_EQ(read_any_json("[1,]").error().text(), "trailing comma at line 1 column 4");
  EXPECT_EQ(read_any_json("{\"a\":1,}").error().text(), "trailing comma at line 1 column 8");
  EXPECT_EQ(read_any_json("[1 2]").error().text(), "expected `,` or `]` at line 1 column 4");
  // A cut-off literal or number is an EOF fault at its last byte, while `1.x` fails as an invalid
  // number on the `x`.
  EXPECT_EQ(read_any_json("tru").error().text(), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(read_any_json("1.").error().text(), "EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(read_any_json("1.x").error().text(), "invalid number at line 1 column 3");
  EXPECT_EQ(read_any_json("-").error().text(), "EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(read_any_json("1e+").error().text(), "EOF while parsing a value at line 1 column 3");
}

}  // namespace
}  // namespace ondrel::core
