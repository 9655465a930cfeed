#include "core/pkcs11/pin.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace ondrel::core::pkcs11 {

PinCopy::PinCopy(std::string_view pin)
    : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(pin.size() + 1)), size_(pin.size()) {
  // One spare byte so that an empty PIN still has a valid buffer to hand over.
  std::memcpy(bytes_.get(), pin.data(), pin.size());
  bytes_[pin.size()] = 0;
}

void PinCopy::wipe() noexcept {
  if (!bytes_) return;
  OPENSSL_cleanse(bytes_.get(), size_ + 1);
  bytes_.reset();
  size_ = 0;
}

}  // namespace ondrel::core::pkcs11
