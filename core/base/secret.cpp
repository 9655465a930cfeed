/*
 * Implements SecretBuffer over OpenSSL's cleanse: the constructor copies exactly the text's bytes
 * (none for empty text), move assignment wipes the old secret first, and wipe overwrites before
 * freeing.
 */
#include "core/base/secret.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace ondrel::core {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

SecretBuffer::SecretBuffer(std::string_view text)
    : data_(text.empty() ? nullptr : new char[text.size()]), size_(text.size()) {
  if (size_ != 0) std::memcpy(data_.get(), text.data(), size_);
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // Without this, the replaced secret would be freed unwiped.
    wipe();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

void SecretBuffer::wipe() noexcept {
  secure_wipe(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace ondrel::core
