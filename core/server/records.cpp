/*
 * Reads each body the signing server sends into its record. For every record it builds a table of
 * FieldSpec entries and hands it to Reader::read_struct; each entry's lambda holds a reference to
 * one member of the record being filled. Small adapters build those lambdas: read_into stores what
 * a reader returns, or_null turns JSON null into an empty optional, and nested_into and
 * optional_nested_into descend into sub-records. Because the tables live on the stack of each read
 * function and point into `out`, they must not outlive that call. request_info_json turns a
 * RequestInfo back into JSON for the page.
 */
#include "core/server/records.hpp"

#include <array>
#include <functional>
#include <type_traits>

#include "core/base/crypto.hpp"
#include "core/base/utf8.hpp"

namespace ondrel::core {
namespace {

using json::FieldSpec;
using json::ReadError;
using json::Reader;
using json::ReadResult;
using json::StructSpec;

// ---- member readers ----------------------------------------------------------------------------

/// Stores a member's value; a name (a text read as optional) stores absence and null as "".
template <class T, class U>
void store(T& target, U&& value) {
  target = std::forward<U>(value);
}
// Overload resolution picks this non-template over the template for a std::string target. Absence
// leaves the default "" in place, and null arrives as an empty optional that also becomes "".
void store(std::string& target, std::optional<std::string>&& value) {
  target = std::move(value).value_or(std::string());
}

/// The member reader that reads the value with `read` (null is a fault unless `read` allows it)
/// and stores it in `target`.
template <class T, class Read>
auto read_into(T& target, Read read) {
  // The lambda keeps a reference to `target`, so the record must outlive it. On failure it returns
  // before `store`, so `target` keeps its earlier value.
  return [&target, read](Reader& r) -> ReadResult<void> {
    auto value = std::invoke(read, r);
    if (!value) return std::unexpected(std::move(value.error()));
    store(target, std::move(*value));
    return {};
  };
}

/// `Read`, or none when the value is null.
template <auto Read>
auto or_null(Reader& r) {
  using T = typename std::invoke_result_t<decltype(Read), Reader&>::value_type;
  // T is the value_type of what `Read` returns, so for read_string this gives
  // ReadResult<std::optional<std::string>>.
  return r.read_optional<T>(Read);
}

/// The bytes to sign: a JSON string (null is a fault) holding strict Base64 between white space.
/// A decoding fault is the record's own: it is placed where the enclosing record stops reading.
ReadResult<std::vector<std::uint8_t>> read_base64(Reader& r) {
  auto text = r.read_string();
  if (!text) return std::unexpected(std::move(text.error()));
  // Only white space around the text is trimmed; white space inside it still reaches the strict
  // decoder.
  auto bytes = crypto::base64_decode_strict(utf8::trim_white_space(*text));
  // Built from the description alone, so line is 0 and positioned() is false.
  if (!bytes) return std::unexpected(ReadError{std::move(bytes.error())});
  return std::move(*bytes);
}

// These adapters differ only in how they treat null. A text member refuses it, since read_string
// accepts only strings. A name stores "", an optional text or number stores none, and a value
// keeps JSON null as read.
auto text_into(std::string& target) { return read_into(target, &Reader::read_string); }
auto name_into(std::string& target) { return read_into(target, or_null<&Reader::read_string>); }
auto optional_text_into(std::optional<std::string>& target) {
  return read_into(target, or_null<&Reader::read_string>);
}
auto optional_u32_into(std::optional<std::uint32_t>& target) {
  return read_into(target, or_null<&Reader::read_u32>);
}
auto value_into(nlohmann::ordered_json& target) { return read_into(target, &Reader::read_value); }
auto base64_into(std::vector<std::uint8_t>& target) { return read_into(target, read_base64); }

// ---- nested records ----------------------------------------------------------------------------

ReadResult<void> read_document(Reader& r, DocumentInfo& out) {
  // Every member is optional here, so `{}` yields name "" and no version number.
  const std::array fields{
      FieldSpec{"name", false, name_into(out.name)},
      FieldSpec{"version_number", false, optional_u32_into(out.version_number)},
  };
  return r.read_struct(StructSpec{"struct DocumentInfo", "", fields});
}

ReadResult<void> read_named(Reader& r, NamedInfo& out) {
  const std::array fields{FieldSpec{"name", false, name_into(out.name)}};
  return r.read_struct(StructSpec{"struct NamedInfo", "", fields});
}

ReadResult<void> read_requirements(Reader& r, AgentRequirements& out) {
  const std::array fields{FieldSpec{"min_version", false, optional_text_into(out.min_version)}};
  return r.read_struct(StructSpec{"struct AgentRequirements", "", fields});
}

ReadResult<void> read_summary(Reader& r, SignatureSummary& out) {
  const std::array fields{
      FieldSpec{"sequence", false, optional_u32_into(out.sequence)},
      FieldSpec{"validation_status", false, optional_text_into(out.validation_status)},
      FieldSpec{"signer_name", false, optional_text_into(out.signer_name)},
  };
  return r.read_struct(StructSpec{"struct SignatureSummary", "", fields});
}

// Fills the sub-record in place. A null value is not an object or array, so read_struct reports it
// as an invalid type.
template <class T, class F>
auto nested_into(T& target, F read) {
  return [&target, read](Reader& r) -> ReadResult<void> { return read(r, target); };
}

/// A nested record whose null means "none".
template <class T, class F>
auto optional_nested_into(std::optional<T>& target, F read) {
  return [&target, read](Reader& r) -> ReadResult<void> {
    auto null = r.read_null_if_present();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) {
      target.reset();
      return {};
    }
    // The value is read into a fresh T and moved in only on success, so a failed read never leaves
    // `target` half-filled.
    T value;
    if (auto res = read(r, value); !res) return res;
    target = std::move(value);
    return {};
  };
}

// ---- whole bodies ------------------------------------------------------------------------------

template <class T, class F>
ReadResult<T> read_body(std::string_view body, F read) {
  // The Reader only views `body`, while the record owns copies of what it read. end() then refuses
  // anything but white space after the value, so `{} x` fails.
  Reader reader(body);
  T record;
  if (auto r = read(reader, record); !r) return std::unexpected(std::move(r.error()));
  if (auto r = reader.end(); !r) return std::unexpected(std::move(r.error()));
  return record;
}

}  // namespace

json::ReadResult<RequestInfo> read_request_info(std::string_view body) {
  return read_body<RequestInfo>(body, [](Reader& r, RequestInfo& out) {
    // The member order here is also the order read_struct uses for an array (members by position),
    // and it matches the "8 elements" text. Reordering entries changes how an array body is read.
    const std::array fields{
        FieldSpec{"request_id", true, text_into(out.request_id)},
        FieldSpec{"status", true, text_into(out.status)},
        FieldSpec{"expires_at", true, text_into(out.expires_at)},
        FieldSpec{"document", false, nested_into(out.document, read_document)},
        FieldSpec{"project", false, nested_into(out.project, read_named)},
        FieldSpec{"user", false, nested_into(out.user, read_named)},
        FieldSpec{"meaning", false, optional_text_into(out.meaning)},
        FieldSpec{"agent", false, optional_nested_into(out.agent, read_requirements)},
    };
    return r.read_struct(StructSpec{"struct RequestInfo", "struct RequestInfo with 8 elements", fields});
  });
}

json::ReadResult<PreparedSignature> read_prepared_signature(std::string_view body) {
  return read_body<PreparedSignature>(body, [](Reader& r, PreparedSignature& out) {
    // Only bytes_to_sign is decoded. The SHA-256 text is kept as sent, and signer and policy keep
    // whatever JSON value came, null when absent.
    const std::array fields{
        FieldSpec{"bytes_to_sign", true, base64_into(out.bytes_to_sign)},
        FieldSpec{"bytes_to_sign_sha256", false, optional_text_into(out.bytes_to_sign_sha256)},
        FieldSpec{"signature_algorithm", true, text_into(out.signature_algorithm)},
        FieldSpec{"signer", false, value_into(out.signer)},
        FieldSpec{"policy", false, value_into(out.policy)},
    };
    return r.read_struct(
        StructSpec{"struct PreparedSignature", "struct PreparedSignature with 5 elements", fields});
  });
}

json::ReadResult<CompletedSignature> read_completed_signature(std::string_view body) {
  return read_body<CompletedSignature>(body, [](Reader& r, CompletedSignature& out) {
    const std::array fields{
        FieldSpec{"status", true, text_into(out.status)},
        FieldSpec{"signature", false, nested_into(out.signature, read_summary)},
    };
    return r.read_struct(
        StructSpec{"struct CompletedSignature", "struct CompletedSignature with 2 elements", fields});
  });
}

json::ReadResult<ServerError> read_server_error(std::string_view body) {
  return read_body<ServerError>(body, [](Reader& r, ServerError& out) {
    const std::array fields{
        FieldSpec{"error", false, optional_text_into(out.error)},
        FieldSpec{"reason", false, optional_text_into(out.reason)},
    };
    return r.read_struct(StructSpec{"struct ServerError", "", fields});
  });
}

// The value is fully checked by skip_value and then dropped; only a fault is reported.
json::ReadResult<void> read_any_json(std::string_view body) {
  Reader reader(body);
  if (auto r = reader.skip_value(); !r) return r;
  return reader.end();
}

nlohmann::ordered_json request_info_json(const RequestInfo& info) {
  using J = nlohmann::ordered_json;
  // An empty optional becomes JSON null, so every member is written even when absent.
  auto optional = [](const auto& value) -> J { return value ? J(*value) : J(nullptr); };
  J document = J::object();
  document["name"] = info.document.name;
  document["version_number"] = optional(info.document.version_number);
  J agent = nullptr;
  if (info.agent) {
    agent = J::object();
    agent["min_version"] = optional(info.agent->min_version);
  }
  // ordered_json keeps insertion order, so these assignments fix the member order of the output.
  J out = J::object();
  out["request_id"] = info.request_id;
  out["status"] = info.status;
  out["expires_at"] = info.expires_at;
  out["document"] = std::move(document);
  out["project"] = J{{"name", info.project.name}};
  out["user"] = J{{"name", info.user.name}};
  out["meaning"] = optional(info.meaning);
  out["agent"] = std::move(agent);
  return out;
}

// An indent of -1 gives compact output on one line, and ensure_ascii false writes non-ASCII as raw
// UTF-8.
std::string write_request_info(const RequestInfo& info) {
  // Texts read by our reader are valid UTF-8; replacing keeps a hand-built record from throwing.
  return request_info_json(info).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ondrel::core
