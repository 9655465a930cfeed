#pragma once
// The test's side of the fault module: reads what the module saw and holds its calls. Loading the
// module here also keeps it loaded for the test's whole life.

#include <cstdint>
#include <string>
#include <vector>

namespace ondrel::test {

class FaultProbe {
 public:
  explicit FaultProbe(const char* path = ONDREL_FAULT_MODULE);
  ~FaultProbe();
  FaultProbe(const FaultProbe&) = delete;
  FaultProbe& operator=(const FaultProbe&) = delete;

  /// The calls so far, comma-separated ("OpenSession,Login,...").
  [[nodiscard]] std::string trace() const;
  /// How many times `function` was called.
  [[nodiscard]] int calls(const std::string& function) const;
  void reset() const;
  /// The input of the last C_Sign and the mechanism of the last C_SignInit that reached SoftHSM.
  [[nodiscard]] std::vector<std::uint8_t> sign_input(unsigned long& mechanism) const;
  /// The PIN bytes of the last C_Login.
  [[nodiscard]] std::string login_pin() const;
  void block(const char* function) const;
  void wait_blocked(int n) const;
  void wait_calls(const char* function, int n) const;
  void release() const;

 private:
  void* lib_;
  template <class F>
  F fn(const char* name) const;
};

}  // namespace ondrel::test
