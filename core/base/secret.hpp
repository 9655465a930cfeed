#pragma once
// An owned buffer for a secret (the PIN): exactly its length, never copied, wiped before it is freed.

#include <cstddef>
#include <memory>
#include <string_view>

namespace ondrel::core {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  /// Takes a copy of `text`; the caller wipes its own copy.
  explicit SecretBuffer(std::string_view text);
  ~SecretBuffer() { wipe(); }
  SecretBuffer(SecretBuffer&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  [[nodiscard]] std::string_view view() const noexcept { return {data_.get(), size_}; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  /// Overwrites the bytes with zeros (a wipe the compiler may not drop) and frees them.
  void wipe() noexcept;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

/// Overwrites `size` bytes at `data` with zeros in a way the optimiser cannot remove.
void secure_wipe(void* data, std::size_t size) noexcept;

}  // namespace ondrel::core
