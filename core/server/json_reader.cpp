/*
 * A strict JSON reader over one input text. It keeps a cursor (index_) and a nesting allowance
 * (remaining_depth_). It can build ordered nlohmann values, skip a value after checking it, or
 * read a record described by a StructSpec, in which each FieldSpec's read continues through this
 * reader (read_string, read_u32, read_null_if_present or a nested read_struct). A fault carries a
 * fixed English description, and its line and column are worked out from the cursor only when the
 * fault is made. Decoded texts may be secrets, so partial results are wiped on failure, and
 * buffers are sized so that no unwiped copy is left behind.
 */
#include "core/server/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/base/secret.hpp"
#include "core/base/utf8.hpp"
#include "core/server/json_number.hpp"

namespace ondrel::core::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// An object's members live in a vector of (const name, value) pairs, which the vector copies rather
// than moves when it grows, freeing the old values unwiped (a PIN among them). It grows here instead,
// each value moved across.
void make_room(nlohmann::ordered_json::object_t& members) {
  if (members.size() < members.capacity()) return;
  nlohmann::ordered_json::object_t grown;
  // From capacity 0 the first growth reserves 4, then 8, 16 and so on, doubling each time.
  grown.reserve(std::max<std::size_t>(4, members.capacity() * 2));
  for (auto& [name, value] : members) grown.emplace_back(name, std::move(value));
  members.swap(grown);
}

}  // namespace

std::string ReadError::text() const {
  if (!positioned()) return description;
  return fmt::format("{} at line {} column {}", description, line, column);
}

std::string describe_string(std::string_view value) {
  std::string out = "string \"";
  out += utf8::escape_debug(value);
  out += '"';
  return out;
}

// ---- positions ---------------------------------------------------------------------------------

ReadError Reader::error_at(std::size_t index, std::string description) const {
  ReadError e{std::move(description), 1, 0};
  for (std::size_t i = 0; i < index && i < input_.size(); ++i) {
    if (input_[i] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  return e;
}

// index_ is just past the last byte consumed, so the column is that byte's 1-based column, the
// byte that was eaten and found wrong.
ReadError Reader::error(std::string description) const { return error_at(index_, std::move(description)); }

ReadError Reader::peek_error(std::string description) const {
  // This also counts the byte under the cursor, so it points at the next unread byte, capped at
  // the end of the input. In "[1 2]" a fault at the "2" reads column 4.
  return error_at(std::min(input_.size(), index_ + 1), std::move(description));
}

ReadError Reader::fix_position(ReadError e) const {
  // Faults built without a position are placed at the cursor. read_struct calls this only after
  // close, so the cursor has moved past the record.
  if (e.positioned()) return e;
  return error(std::move(e.description));
}

std::optional<unsigned char> Reader::peek() const noexcept {
  // An empty optional marks the end of the input. Every routine relies on it to report EOF.
  if (index_ >= input_.size()) return std::nullopt;
  return static_cast<unsigned char>(input_[index_]);
}

std::optional<unsigned char> Reader::skip_whitespace() noexcept {
  while (auto c = peek()) {
    // Only JSON's four whitespace bytes are skipped. The byte after them is returned without being
    // consumed.
    if (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r') return c;
    eat();
  }
  return std::nullopt;
}

// ---- scalars -----------------------------------------------------------------------------------

ReadResult<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = peek();
    if (!c) return std::unexpected(error(std::string(kEofValue)));
    eat();
    // Each byte is consumed before it is compared, so "nulx" reports expected ident at the "x",
    // while "nul" at the end reports EOF.
    if (*c != static_cast<unsigned char>(expected)) return std::unexpected(error(std::string(kExpectedIdent)));
  }
  return {};
}

ReadResult<std::uint16_t> Reader::parse_hex4() {
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    auto c = peek();
    if (!c) return std::unexpected(error(std::string(kEofString)));
    eat();
    int digit;
    if (*c >= '0' && *c <= '9') {
      digit = *c - '0';
    } else if (*c >= 'a' && *c <= 'f') {
      digit = *c - 'a' + 10;
    } else if (*c >= 'A' && *c <= 'F') {
      digit = *c - 'A' + 10;
    } else {
      return std::unexpected(error(std::string(kInvalidEscape)));
    }
    // Four hex digits of either case are read most significant first, so "00e9" gives 0xE9. Four
    // digits never exceed 0xFFFF.
    n = static_cast<std::uint16_t>(n * 16 + digit);
  }
  return n;
}

ReadResult<void> Reader::parse_escape(std::string& out) {
  // This is called just after the backslash and consumes the escape letter.
  auto c = peek();
  if (!c) return std::unexpected(error(std::string(kEofString)));
  eat();
  switch (*c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error(std::string(kInvalidEscape)));
  }
  auto first = parse_hex4();
  if (!first) return std::unexpected(first.error());
  char32_t code_point = *first;
  // A low surrogate cannot start a pair.
  if (*first >= 0xDC00 && *first <= 0xDFFF) return std::unexpected(error(std::string(kLoneSurrogate)));
  if (*first >= 0xD800 && *first <= 0xDBFF) {
    for (unsigned char expected : {'\\', 'u'}) {
      auto next = peek();
      if (!next) return std::unexpected(error(std::string(kEofString)));
      // The pair's second half must follow at once. Any other byte is reported here and is not
      // consumed.
      if (*next != expected) return std::unexpected(error(std::string(kUnexpectedEndOfHexEscape)));
      eat();
    }
    auto second = parse_hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF) return std::unexpected(error(std::string(kLoneSurrogate)));
    code_point = 0x10000 + ((static_cast<char32_t>(*first) - 0xD800) << 10) + (*second - 0xDC00);
  }
  utf8::append(out, code_point);
  return {};
}

ReadResult<std::string> Reader::parse_string_body() {
  std::string out;
  // Room for the whole text at once: decoded escapes are never longer than they were written, so the
  // text never moves to a larger buffer, leaving the old one freed with a copy of it (a PIN, say).
  // Never less than one byte past the string's inline room: a short text held inline would leave a
  // copy of itself behind at each move, where a text on the heap moves by its pointer alone.
  std::size_t raw_end = index_;
  while (raw_end < input_.size() && input_[raw_end] != '"') raw_end += input_[raw_end] == '\\' ? 2 : 1;
  // The scan steps over a backslash and the byte after it, so an escaped quote does not end the
  // string. A trailing backslash can carry raw_end one past the input, hence the min.
  out.reserve(std::max(std::min(raw_end, input_.size()) - index_, std::string().capacity() + 1));
  if (auto r = parse_string_into(out); !r) {
    // What was decoded before the fault may be most of a secret.
    core::secure_wipe(out.data(), out.size());
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

ReadResult<void> Reader::parse_string_into(std::string& out) {
  std::size_t start = index_;
  while (true) {
    auto c = peek();
    if (!c) return std::unexpected(error(std::string(kEofString)));
    if (*c == '"') {
      // Runs of raw bytes between escapes are appended as whole slices, not byte by byte.
      out.append(input_.substr(start, index_ - start));
      eat();
      // Escapes only produce valid sequences, so checking the whole text checks the raw bytes.
      if (!utf8::is_valid(out)) return std::unexpected(error(std::string(kInvalidUnicode)));
      return {};
    }
    if (*c == '\\') {
      out.append(input_.substr(start, index_ - start));
      eat();
      if (auto r = parse_escape(out); !r) return std::unexpected(r.error());
      start = index_;
    } else {
      eat();
      // The byte is eaten first, so the fault points at the raw control byte. Bytes from 0x80
      // upward pass here and are checked as UTF-8 at the closing quote.
      if (*c < 0x20) return std::unexpected(error(std::string(kControlCharacter)));
    }
  }
}

ReadResult<Reader::Number> Reader::parse_number(bool positive) {
  // When the number is negative the caller has already eaten the "-", so the literal begins one
  // byte earlier.
  const std::size_t literal_start = positive ? index_ : index_ - 1;
  const std::size_t int_start = index_;
  auto c = peek();
  if (!c) return std::unexpected(error(std::string(kEofValue)));
  eat();
  if (*c == '0') {
    // A leading zero cannot be followed by a digit. "01" faults at the "1".
    if (auto next = peek(); next && is_digit(*next)) return std::unexpected(peek_error(std::string(kInvalidNumber)));
  } else if (*c >= '1' && *c <= '9') {
    while (auto d = peek()) {
      if (!is_digit(*d)) break;
      eat();
    }
  } else {
    return std::unexpected(error(std::string(kInvalidNumber)));
  }
  const std::size_t int_end = index_;
  bool floating = false;
  if (auto dot = peek(); dot && *dot == '.') {
    eat();
    auto d = peek();
    // A "." needs at least one digit after it. "1." at the end reports EOF; "1.x" reports an
    // invalid number.
    if (!d) return std::unexpected(peek_error(std::string(kEofValue)));
    if (!is_digit(*d)) return std::unexpected(peek_error(std::string(kInvalidNumber)));
    while ((d = peek()) && is_digit(*d)) eat();
    floating = true;
  }
  if (auto e = peek(); e && (*e == 'e' || *e == 'E')) {
    eat();
    if (auto sign = peek(); sign && (*sign == '+' || *sign == '-')) eat();
    auto d = peek();
    if (!d) return std::unexpected(error(std::string(kEofValue)));
    eat();
    if (!is_digit(*d)) return std::unexpected(error(std::string(kInvalidNumber)));
    while ((d = peek()) && is_digit(*d)) eat();
    floating = true;
  }
  const std::string_view literal = input_.substr(literal_start, index_ - literal_start);
  Number n{Number::Kind::floating};
  // An integer literal is tried as a uint64 over its digits alone. A value above 2^64-1 fails here
  // and is read as a double, so "18446744073709551616" becomes about 1.8446744073709552e19.
  if (!floating) {
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(input_.data() + int_start, input_.data() + int_end, value);
    if (ec == std::errc{}) {
      if (positive) return Number{Number::Kind::unsigned_int, value};
      // Zero written with a minus sign is the floating-point -0.0, not an integer.
      if (value != 0 && value <= std::uint64_t{1} << 63) {
        n.kind = Number::Kind::signed_int;
        n.i = value == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(value);
        return n;
      }
    }
  }
  // from_chars reads the whole literal, so a leading "-" is included.
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n.f);
  // Only a too-large literal is a fault. Underflow keeps its sign as zero: "1e-400" gives 0.0 and
  // "-1e-400" gives -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (literal_overflows(literal)) return std::unexpected(error(std::string(kNumberOutOfRange)));
    n.f = positive ? 0.0 : -0.0;
  } else if (ec != std::errc{} || !std::isfinite(n.f)) {
    return std::unexpected(error(std::string(kNumberOutOfRange)));
  }
  return n;
}

ReadError Reader::invalid_type(std::string_view expected) {
  // The value that stands where another type was expected is read in full so the fault can name
  // it. A fault met while reading that value is returned in its place. Sequences and maps are
  // named without being read.
  std::string found;
  const unsigned char c = peek().value_or('\0');
  auto describe_number = [](const Number& n) {
    switch (n.kind) {
      case Number::Kind::unsigned_int: return fmt::format("integer `{}`", n.u);
      case Number::Kind::signed_int: return fmt::format("integer `{}`", n.i);
      case Number::Kind::floating: break;
    }
    return fmt::format("floating point `{}`", format_float(n.f));
  };
  if (c == 'n' || c == 't' || c == 'f') {
    eat();
    const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
    if (auto r = parse_ident(rest); !r) return r.error();
    found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == '-' || is_digit(c)) {
    if (c == '-') eat();
    auto n = parse_number(c != '-');
    if (!n) return n.error();
    found = describe_number(*n);
  } else if (c == '"') {
    eat();
    auto s = parse_string_body();
    if (!s) return s.error();
    found = describe_string(*s);
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    return peek_error(std::string(kExpectedValue));
  }
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

ReadResult<bool> Reader::read_null_if_present() {
  auto c = skip_whitespace();
  // Nothing is consumed unless the value starts with "n", so the caller can then read the value
  // itself. A "n" that does not spell null is a fault.
  if (!c || *c != 'n') return false;
  eat();
  if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
  return true;
}

ReadResult<std::string> Reader::read_string() {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  if (*c != '"') return std::unexpected(invalid_type("a string"));
  eat();
  return parse_string_body();
}

ReadResult<std::uint32_t> Reader::read_u32() {
  constexpr std::string_view kExpected = "u32";
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  // Only a number is read here. Any other value becomes an invalid-type fault that names it.
  if (*c != '-' && !is_digit(*c)) return std::unexpected(invalid_type(kExpected));
  if (*c == '-') eat();
  auto n = parse_number(*c != '-');
  if (!n) return std::unexpected(n.error());
  // "4294967296" and "-1" are invalid values. "-0" and "1.0" are floating and become invalid
  // types, shown as `-0.0` and `1.0`.
  switch (n->kind) {
    case Number::Kind::unsigned_int:
      if (n->u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n->u);
      return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected {}", n->u, kExpected)));
    case Number::Kind::signed_int:
      return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected {}", n->i, kExpected)));
    case Number::Kind::floating: break;
  }
  return std::unexpected(error(fmt::format("invalid type: floating point `{}`, expected {}", format_float(n->f), kExpected)));
}

// ---- arrays and objects ------------------------------------------------------------------------

ReadResult<bool> Reader::next_item(bool array, bool& first) {
  // Arrays and objects share this. first says whether a comma is still needed before the next
  // item.
  const unsigned char bracket = array ? ']' : '}';
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(std::string(array ? kEofList : kEofObject)));
  // The closing bracket is left for close to eat. An empty "[]" ends here.
  if (*c == bracket) return false;
  if (*c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    // "[1 2]" ends up here. "[,1]" passes as a first item and then fails in parse_value with
    // expected value.
    return std::unexpected(peek_error(std::string(array ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd)));
  }
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  // A comma followed straight by the bracket, as in "[1,]", is a trailing comma.
  if (*c == bracket) return std::unexpected(peek_error(std::string(kTrailingComma)));
  return true;
}

ReadResult<std::string> Reader::parse_key() {
  // next_item has already skipped the whitespace. An end of input here also reports that the key
  // must be a string.
  if (peek() != '"') return std::unexpected(peek_error(std::string(kKeyMustBeString)));
  eat();
  return parse_string_body();
}

ReadResult<void> Reader::parse_colon() {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(std::string(kEofObject)));
  if (*c != ':') return std::unexpected(peek_error(std::string(kExpectedColon)));
  eat();
  return {};
}

ReadResult<void> Reader::close(bool array) {
  // Records can end before their bracket: visit_seq stops after its last field.
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(std::string(array ? kEofList : kEofObject)));
  if (*c == (array ? ']' : '}')) {
    eat();
    return {};
  }
  if (*c == ',') {
    // In an object, any comma here is reported as a trailing comma.
    if (!array) return std::unexpected(peek_error(std::string(kTrailingComma)));
    // An array record ends after its last member; what follows the comma is the fault.
    eat();
    auto next = skip_whitespace();
    // For a two-field record, "[1,2,]" reports a trailing comma, and "[1,2,3]" reports trailing
    // characters at the "3".
    if (next && *next == ']') return std::unexpected(peek_error(std::string(kTrailingComma)));
  }
  return std::unexpected(peek_error(std::string(kTrailingCharacters)));
}

ReadResult<void> Reader::parse_items(bool array, nlohmann::ordered_json* out) {
  // A null out means skipping. Keys and values are still decoded, so that they are checked.
  bool first = true;
  while (true) {
    auto more = next_item(array, first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    std::string key;
    if (!array) {
      auto name = parse_key();
      if (!name) return std::unexpected(name.error());
      key = std::move(*name);
      if (auto r = parse_colon(); !r) return r;
    }
    nlohmann::ordered_json item;
    // The value goes into a fresh item and is moved into out only once it is complete.
    if (auto r = parse_value(out ? &item : nullptr); !r) {
      // The value read so far (a whole object, say) may hold a secret.
      wipe_texts(item);
      return r;
    }
    if (!out) continue;
    if (array) {
      out->push_back(std::move(item));
    } else if (auto found = out->find(key); found != out->end()) {
      // A repeated name replaces the earlier value, which may be a secret: wiped before it is freed.
      wipe_texts(*found);
      *found = std::move(item);
    } else {
      // Room is made first, so the emplace below never reallocates the members.
      make_room(out->get_ref<nlohmann::ordered_json::object_t&>());
      out->emplace(std::move(key), std::move(item));
    }
  }
}

ReadResult<void> Reader::parse_value(nlohmann::ordered_json* out) {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  switch (*c) {
    case 'n':
    case 't':
    case 'f': {
      eat();
      const std::string_view rest = *c == 'n' ? "ull" : *c == 't' ? "rue" : "alse";
      if (auto r = parse_ident(rest); !r) return r;
      if (out) *out = *c == 'n' ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(*c == 't');
      return {};
    }
    case '"': {
      eat();
      auto s = parse_string_body();
      if (!s) return std::unexpected(s.error());
      if (out) *out = std::move(*s);
      return {};
    }
    case '[':
    case '{': {
      // The allowance is taken before the bracket is eaten. When it reaches 0 the read faults, so
      // an allowance of 3 admits two nested levels.
      if (--remaining_depth_ == 0) return std::unexpected(peek_error(std::string(kRecursionLimit)));
      eat();
      const bool array = *c == '[';
      if (out) *out = array ? nlohmann::ordered_json::array() : nlohmann::ordered_json::object();
      auto items = parse_items(array, out);
      // The allowance is restored whether or not the items failed, before close eats the bracket.
      ++remaining_depth_;
      if (!items) return items;
      return close(array);
    }
    default:
      if (*c == '-' || is_digit(*c)) {
        if (*c == '-') eat();
        auto n = parse_number(*c != '-');
        if (!n) return std::unexpected(n.error());
        if (out) {
          switch (n->kind) {
            case Number::Kind::unsigned_int: *out = n->u; break;
            case Number::Kind::signed_int: *out = n->i; break;
            case Number::Kind::floating: *out = n->f; break;
          }
        }
        return {};
      }
      return std::unexpected(peek_error(std::string(kExpectedValue)));
  }
}

ReadResult<nlohmann::ordered_json> Reader::read_value() {
  nlohmann::ordered_json value;
  if (auto r = parse_value(&value); !r) {
    // A fault part-way leaves the members read before it: texts that may be secrets.
    wipe_texts(value);
    return std::unexpected(r.error());
  }
  return value;
}

// Checks a value without building anything. visit_map uses it for members of unknown names.
ReadResult<void> Reader::skip_value() { return parse_value(nullptr); }

// ---- records -----------------------------------------------------------------------------------

ReadResult<void> Reader::visit_seq(const StructSpec& spec) {
  // A record written as an array: its members fill the fields by position, in spec order.
  bool first = true;
  std::size_t present = 0;
  bool ended = false;
  for (const FieldSpec& field : spec.fields) {
    // Once the array has ended, next_item is not called again, so the bracket is left for close.
    if (!ended) {
      auto more = next_item(true, first);
      if (!more) return std::unexpected(more.error());
      ended = !*more;
    }
    if (ended) {
      // A short array gives the remaining members their values for "absent", but a required one
      // cannot be left out.
      if (field.required) {
        // If field a is required and field b is not, "[1]" reads and "[]" reports invalid length
        // 0. The fault has no position; read_struct places it.
        return std::unexpected(ReadError{fmt::format("invalid length {}, expected {}", present, spec.array_expected)});
      }
      continue;
    }
    ++present;
    if (auto r = field.read(*this); !r) return r;
  }
  return {};
}

ReadResult<void> Reader::visit_map(const StructSpec& spec) {
  std::vector<bool> seen(spec.fields.size(), false);
  bool first = true;
  while (true) {
    auto more = next_item(false, first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto key = parse_key();
    if (!key) return std::unexpected(key.error());
    std::size_t match = spec.fields.size();
    // Names are matched exactly, by a linear search in spec order.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (spec.fields[i].name == *key) {
        match = i;
        break;
      }
    }
    if (match < spec.fields.size() && seen[match]) {
      // A repeated known name faults before its colon is read. Repeated unknown names are skipped
      // without a fault.
      return std::unexpected(ReadError{fmt::format("duplicate field `{}`", spec.fields[match].name)});
    }
    if (auto r = parse_colon(); !r) return r;
    if (match == spec.fields.size()) {
      // Members of other names are skipped, though they must still be well-formed JSON.
      if (auto r = skip_value(); !r) return r;
      continue;
    }
    seen[match] = true;
    if (auto r = spec.fields[match].read(*this); !r) return r;
  }
  // Required fields are checked in spec order, so the first missing one in that order is the one
  // reported.
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].required && !seen[i]) {
      return std::unexpected(ReadError{fmt::format("missing field `{}`", spec.fields[i].name)});
    }
  }
  return {};
}

ReadResult<void> Reader::read_struct(const StructSpec& spec) {
  auto c = skip_whitespace();
  if (!c) return std::unexpected(peek_error(std::string(kEofValue)));
  if (*c != '[' && *c != '{') return std::unexpected(invalid_type(spec.expected));
  // The depth allowance is handled as in parse_value, so records count toward the same nesting
  // limit.
  if (--remaining_depth_ == 0) return std::unexpected(peek_error(std::string(kRecursionLimit)));
  eat();
  const bool array = *c == '[';
  auto ret = array ? visit_seq(spec) : visit_map(spec);
  ++remaining_depth_;
  // The closing bracket is looked for even after a fault, so that a fault of the record as a whole
  // (a missing member) is placed after the record; the first fault is the one reported.
  auto end = close(array);
  if (!ret) return std::unexpected(fix_position(std::move(ret.error())));
  if (!end) return std::unexpected(end.error());
  return {};
}

ReadResult<void> Reader::end() {
  // Only whitespace may follow the top-level value. "{} x" reports trailing characters at column
  // 4.
  if (skip_whitespace()) return std::unexpected(peek_error(std::string(kTrailingCharacters)));
  return {};
}

}  // namespace ondrel::core::json
