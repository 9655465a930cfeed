/*
 * Wraps the PKCS#11 calls for slots, token information, sessions, object searches and attribute
 * reads, and turns each non-OK return value into a Pkcs11Failure naming the call. Session owns one
 * open session handle, and find, find_class, find_certificates and attributes all run on that
 * handle. Moving a Session blanks the source's handle, so only the final owner closes it. Searches
 * collect handles in fixed batches. Attribute reads first ask for every length and then fetch only
 * the available values.
 */
#include "core/pkcs11/token.hpp"

#include <limits>

#include "core/base/utf8.hpp"

namespace ondrel::core::pkcs11 {
namespace {

// A byte length as the module's length type (32 bits on Windows).
P11Result<CK_ULONG> ulong_length(std::size_t n) {
  // CK_ULONG is 32 bits on Windows, so a size above 4294967295 would wrap in the cast below; it is
  // refused instead.
  if (n > std::numeric_limits<CK_ULONG>::max()) {
    return std::unexpected(Pkcs11Failure::other("a length does not fit the module's length type"));
  }
  return static_cast<CK_ULONG>(n);
}

}  // namespace

P11Result<std::string> token_text(std::span<const unsigned char> field) {
  // PKCS#11 token fields are fixed-width and blank-padded with no terminator, so the view takes
  // exactly field.size() bytes.
  const std::string_view raw(reinterpret_cast<const char*>(field.data()), field.size());
  if (!utf8::is_valid(raw)) return std::unexpected(Pkcs11Failure::other("token text is not valid UTF-8"));
  return std::string(utf8::trim_white_space(raw));
}

P11Result<CK_TOKEN_INFO> token_info(const CK_FUNCTION_LIST& f, CK_SLOT_ID slot) {
  if (f.C_GetTokenInfo == nullptr) return std::unexpected(Pkcs11Failure::null_function());
  CK_TOKEN_INFO info{};
  if (const CK_RV rv = f.C_GetTokenInfo(slot, &info); rv != CKR_OK) {
    return std::unexpected(Pkcs11Failure::call("GetTokenInfo", rv));
  }
  return info;
}

P11Result<std::vector<CK_SLOT_ID>> slots_with_token(const CK_FUNCTION_LIST& f) {
  if (f.C_GetSlotList == nullptr) return std::unexpected(Pkcs11Failure::null_function());
  std::vector<CK_SLOT_ID> slots;
  CK_ULONG count = 0;
  // CK_TRUE limits the list to slots with a token present, and the null buffer asks only for their
  // count.
  if (const CK_RV rv = f.C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK) {
    return std::unexpected(Pkcs11Failure::call("GetSlotList", rv));
  }
  // A count of 0 skips the loop. When a token arrives between the calls, for example count 2
  // followed by CKR_BUFFER_TOO_SMALL with count 3, the loop retries with a buffer of 3.
  while (count > 0) {
    slots.resize(count);
    const CK_RV rv = f.C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;  // a token arrived in between; `count` is the new size
    if (rv != CKR_OK) return std::unexpected(Pkcs11Failure::call("GetSlotList", rv));
    break;
  }
  // Trims the buffer to the count the successful call wrote, which can be fewer than were asked
  // for.
  slots.resize(count);
  std::vector<CK_SLOT_ID> kept;
  for (const CK_SLOT_ID slot : slots) {
    auto info = token_info(f, slot);
    // One unreadable token fails the whole list rather than being skipped.
    if (!info) return std::unexpected(std::move(info.error()));
    if ((info->flags & CKF_TOKEN_INITIALIZED) != 0) kept.push_back(slot);
  }
  return kept;
}

P11Result<Session> Session::open(const CK_FUNCTION_LIST& f, CK_SLOT_ID slot) {
  if (f.C_OpenSession == nullptr) return std::unexpected(Pkcs11Failure::null_function());
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  // Only CKF_SERIAL_SESSION is set, so the session is read-only and has no notification callback.
  if (const CK_RV rv = f.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle); rv != CKR_OK) {
    return std::unexpected(Pkcs11Failure::call("OpenSession", rv));
  }
  return Session(f, handle);
}

Session::~Session() {
  // A moved-from Session holds CK_INVALID_HANDLE and closes nothing, so each handle is closed
  // once.
  if (handle_ != CK_INVALID_HANDLE && f_->C_CloseSession != nullptr) (void)f_->C_CloseSession(handle_);
}

P11Result<std::vector<CK_OBJECT_HANDLE>> Session::find(std::span<CK_ATTRIBUTE> tmpl) const {
  const auto& f = *f_;
  if (f.C_FindObjectsInit == nullptr || f.C_FindObjects == nullptr || f.C_FindObjectsFinal == nullptr) {
    return std::unexpected(Pkcs11Failure::null_function());
  }
  auto count = ulong_length(tmpl.size());
  if (!count) return std::unexpected(count.error());
  if (const CK_RV rv = f.C_FindObjectsInit(handle_, tmpl.data(), *count); rv != CKR_OK) {
    return std::unexpected(Pkcs11Failure::call("FindObjectsInit", rv));
  }
  std::vector<CK_OBJECT_HANDLE> found;
  CK_OBJECT_HANDLE batch[kFindBatch];
  while (true) {
    CK_ULONG got = 0;
    // The search is ended before returning, and the error from C_FindObjectsFinal is ignored so
    // that the FindObjects error is the one reported.
    if (const CK_RV rv = f.C_FindObjects(handle_, batch, kFindBatch, &got); rv != CKR_OK) {
      (void)f.C_FindObjectsFinal(handle_);  // end the search; the session is closed soon anyway
      return std::unexpected(Pkcs11Failure::call("FindObjects", rv));
    }
    // The min stops a module that reports more than kFindBatch from reading past the buffer.
    found.insert(found.end(), batch, batch + std::min(got, kFindBatch));
    // With 23 objects the batches are 10, 10 and 3, and the 3 ends the loop. With exactly 20
    // objects a third call returns 0, which ends it.
    if (got < kFindBatch) break;  // only a full batch can have more behind it
  }
  // If the search cannot be closed, the handles already found are discarded and the call fails.
  if (const CK_RV rv = f.C_FindObjectsFinal(handle_); rv != CKR_OK) {
    return std::unexpected(Pkcs11Failure::call("FindObjectsFinal", rv));
  }
  return found;
}

P11Result<std::vector<CK_OBJECT_HANDLE>> Session::find_class(CK_OBJECT_CLASS cls, const Bytes* id) const {
  // The CKA_ID entry is a placeholder, and only the first n entries are passed on to the search.
  CK_ATTRIBUTE tmpl[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, nullptr, 0}};
  std::size_t n = 1;
  if (id != nullptr) {
    auto len = ulong_length(id->size());
    if (!len) return std::unexpected(len.error());
    // The const_cast only fits the non-const pValue field; a search template is input that the
    // module reads.
    tmpl[1].pValue = const_cast<unsigned char*>(id->data());
    tmpl[1].ulValueLen = *len;
    n = 2;
  }
  return find(std::span(tmpl, n));
}

P11Result<std::vector<CK_OBJECT_HANDLE>> Session::find_certificates() const {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  // Matching the certificate type as well leaves out certificate objects that are not X.509.
  CK_ATTRIBUTE tmpl[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type}};
  return find(tmpl);
}

P11Result<std::vector<std::optional<Bytes>>> Session::attributes(
    CK_OBJECT_HANDLE object, std::span<const CK_ATTRIBUTE_TYPE> types) const {
  const auto& f = *f_;
  if (f.C_GetAttributeValue == nullptr) return std::unexpected(Pkcs11Failure::null_function());
  // Checked once: the second read asks for at most types.size() entries, so its cast at the second
  // call cannot overflow.
  auto count = ulong_length(types.size());
  if (!count) return std::unexpected(count.error());
  // A missing or secret attribute is answered with "unavailable", not as a failure of the read.
  const auto answered = [](CK_RV rv) {
    return rv == CKR_OK || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID;
  };
  // Lengths first, then the values into buffers of those lengths. A guessed buffer would not do: a
  // module may answer a too small buffer together with another attribute's absence by naming the
  // absence alone, and the value would then look absent too. A value that grew between the two
  // calls is asked for again.
  constexpr int kTries = 3;
  CK_RV rv = CKR_OK;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::vector<CK_ATTRIBUTE> tmpl;
    tmpl.reserve(types.size());
    // A null pValue asks the module for each attribute's length only.
    for (const CK_ATTRIBUTE_TYPE type : types) tmpl.push_back({type, nullptr, 0});
    rv = f.C_GetAttributeValue(handle_, object, tmpl.data(), *count);
    if (!answered(rv)) return std::unexpected(Pkcs11Failure::call("GetAttributeValue", rv));

    std::vector<std::optional<Bytes>> values(types.size());
    std::vector<CK_ATTRIBUTE> wanted;  // the available ones, each with its buffer
    std::vector<std::size_t> index;    // wanted[k] is values[index[k]]
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
      // An attribute reported as unavailable stays nullopt in the result.
      if (tmpl[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
      // A reported length of 0 gives a present but empty value.
      values[i].emplace(tmpl[i].ulValueLen);
      wanted.push_back({types[i], values[i]->data(), tmpl[i].ulValueLen});
      index.push_back(i);
    }
    // When every attribute is unavailable, the second call is skipped.
    if (wanted.empty()) return values;
    rv = f.C_GetAttributeValue(handle_, object, wanted.data(), static_cast<CK_ULONG>(wanted.size()));
    // A value grew between the two calls, so the lengths are asked for again. After the third try,
    // the CKR_BUFFER_TOO_SMALL is returned as the failure.
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (!answered(rv)) return std::unexpected(Pkcs11Failure::call("GetAttributeValue", rv));
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      auto& value = values[index[k]];
      // An attribute can become unavailable between the two calls.
      if (wanted[k].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        value.reset();
      } else {
        // Only shrinks the buffer: a 256-byte buffer into which 255 bytes were written becomes 255
        // bytes.
        value->resize(std::min<std::size_t>(value->size(), wanted[k].ulValueLen));
      }
    }
    return values;
  }
  return std::unexpected(Pkcs11Failure::call("GetAttributeValue", rv));
}

}  // namespace ondrel::core::pkcs11
