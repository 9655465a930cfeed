#pragma once
// The one copy of the PIN that the agent hands to a token. It is wiped with a write the compiler may
// not remove (OPENSSL_cleanse) as soon as the token has answered, and again on every other way out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace ondrel::core::pkcs11 {

class PinCopy {
 public:
  /// Copies the PIN's UTF-8 bytes, exactly its length (no terminator).
  explicit PinCopy(std::string_view pin);
  ~PinCopy() { wipe(); }
  PinCopy(const PinCopy&) = delete;
  PinCopy& operator=(const PinCopy&) = delete;

  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.get(); }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  /// Overwrites the bytes with zeros and frees them; the copy is empty afterwards.
  void wipe() noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace ondrel::core::pkcs11
