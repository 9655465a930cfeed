#pragma once
// A small pull reader for JSON texts that come from the signing server. Unlike a DOM parser it
// reads straight into the caller's records, so every fault names what was expected and where
// reading stopped ("… at line L column C"), and nothing of the body outlives the read.
//
// Positions count bytes: the line is 1 plus the number of line feeds before the position, the
// column the number of bytes after the last line feed. A fault found on a byte that was consumed
// is placed after that byte; a fault found on a byte that was only looked at is placed on it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/secret.hpp"

namespace ondrel::core::json {

/// A read failure: the reader's description of the fault and where reading stopped. A failure
/// raised by a record's own rule (a missing or duplicate member, a bad Base64 text) has no position
/// until the struct that holds it places it.
struct ReadError {
  std::string description;
  std::size_t line = 0;  // 0 while the position is not yet known
  std::size_t column = 0;

  [[nodiscard]] bool positioned() const noexcept { return line != 0; }
  /// The description followed by " at line L column C" once the position is known.
  [[nodiscard]] std::string text() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

class Reader;

/// One member of a record: its JSON name, whether leaving it out is a fault, and how to read its
/// value into the record (the record starts with every member's value for "absent").
struct FieldSpec {
  std::string_view name;
  bool required = false;
  std::function<ReadResult<void>(Reader&)> read;
};

/// A record read from a JSON object (members by name) or a JSON array (members by position).
struct StructSpec {
  std::string_view expected;        // "struct RequestInfo"
  std::string_view array_expected;  // "struct RequestInfo with 8 elements"; only with required members
  std::span<const FieldSpec> fields;
};

class Reader {
 public:
  /// Nesting deeper than this many arrays and objects is refused, so hostile input cannot exhaust
  /// the stack.
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view input) noexcept : input_(input) {}

  /// Reads a record: an object or array laid out by `spec`; any other value is an "invalid type".
  [[nodiscard]] ReadResult<void> read_struct(const StructSpec& spec);
  /// A JSON string, escapes decoded; anything else is an "invalid type … expected a string".
  [[nodiscard]] ReadResult<std::string> read_string();
  /// An integer from 0 to 4294967295 written without fraction or exponent.
  [[nodiscard]] ReadResult<std::uint32_t> read_u32();
  /// Any JSON value, kept as read (objects keep their member order; a repeated name keeps the
  /// last value, and the texts of the value it replaces are wiped first: a value may be a secret).
  [[nodiscard]] ReadResult<nlohmann::ordered_json> read_value();
  /// Any JSON value, checked and dropped.
  [[nodiscard]] ReadResult<void> skip_value();

  /// Reads JSON null and answers true, or answers false and leaves the input where it was.
  [[nodiscard]] ReadResult<bool> read_null_if_present();
  /// `read` unless the value is null.
  template <class T, class F>
  [[nodiscard]] ReadResult<std::optional<T>> read_optional(F&& read) {
    auto null = read_null_if_present();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return std::optional<T>{};
    auto value = std::invoke(std::forward<F>(read), *this);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>{std::move(*value)};
  }

  /// Nothing but white space may follow the value.
  [[nodiscard]] ReadResult<void> end();

  /// Places an unpositioned failure at the current position.
  [[nodiscard]] ReadError fix_position(ReadError error) const;

 private:
  struct Number {
    enum class Kind { unsigned_int, signed_int, floating } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  std::optional<unsigned char> peek() const noexcept;
  std::optional<unsigned char> skip_whitespace() noexcept;
  void eat() noexcept { ++index_; }
  ReadError error_at(std::size_t index, std::string description) const;
  ReadError error(std::string description) const;       // after the last byte consumed
  ReadError peek_error(std::string description) const;  // on the byte looked at

  ReadResult<void> parse_ident(std::string_view rest);
  ReadResult<std::string> parse_string_body();  // after the opening quote; wiped when it fails
  ReadResult<void> parse_string_into(std::string& out);
  ReadResult<void> parse_escape(std::string& out);
  ReadResult<std::uint16_t> parse_hex4();
  ReadResult<Number> parse_number(bool positive);  // after a '-' when negative
  ReadError invalid_type(std::string_view expected);
  ReadResult<void> parse_value(nlohmann::ordered_json* out);

  // One walker for arrays and objects, shared by records and plain values. `next_item` answers
  // whether another element or member follows (an object's key not read yet); `close` reads the
  // closing bracket.
  ReadResult<bool> next_item(bool array, bool& first);
  ReadResult<std::string> parse_key();
  ReadResult<void> parse_colon();
  ReadResult<void> close(bool array);
  ReadResult<void> parse_items(bool array, nlohmann::ordered_json* out);  // out: null to skip
  ReadResult<void> visit_seq(const StructSpec& spec);
  ReadResult<void> visit_map(const StructSpec& spec);

  std::string_view input_;
  std::size_t index_ = 0;
  int remaining_depth_ = kMaxDepth;
};

/// The description of a value found where a record or member expected something else, as the
/// "invalid type" faults show it: `string "abc"` with control characters escaped.
[[nodiscard]] std::string describe_string(std::string_view value);

/// Overwrites every text in `value` with zeros (member names are not texts here), for a value that
/// may hold a secret and is about to be freed. For either of nlohmann's JSON types.
template <class Json>
void wipe_texts(Json& value) noexcept {
  if (value.is_string()) {
    auto& text = value.template get_ref<std::string&>();
    core::secure_wipe(text.data(), text.size());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_texts(item);
  }
}

}  // namespace ondrel::core::json
