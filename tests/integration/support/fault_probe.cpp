/*
 * Drives the fault module loaded with dlopen, resolving each exported control function by name on
 * every call. Reads copy what the module recorded into local buffers. The trace is read in two
 * passes, first for its length and then for its text, and `calls` counts entries in it. The
 * constructor resets the module's record, and the destructor releases any held calls before
 * unloading.
 */
#include "support/fault_probe.hpp"

#include <dlfcn.h>

#include <sstream>
#include <stdexcept>

namespace ondrel::test {

FaultProbe::FaultProbe(const char* path) : lib_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
  if (lib_ == nullptr) throw std::runtime_error("cannot load the fault module");
  reset();
}

// Releasing before dlclose lets any call the test blocked finish while the module is still loaded.
FaultProbe::~FaultProbe() {
  release();
  dlclose(lib_);
}

template <class F>
F FaultProbe::fn(const char* name) const {
  auto* f = reinterpret_cast<F>(dlsym(lib_, name));
  // A missing export throws, naming the function.
  if (f == nullptr) throw std::runtime_error(std::string("the fault module lacks ") + name);
  return f;
}

std::string FaultProbe::trace() const {
  auto f = fn<size_t (*)(char*, size_t)>("ondrel_fault_trace");
  // The first call, with no buffer, gives the length; one more byte makes room for the terminator,
  // which pop_back then drops.
  std::string out(f(nullptr, 0) + 1, '\0');
  f(out.data(), out.size());
  out.pop_back();
  return out;
}

int FaultProbe::calls(const std::string& function) const {
  std::stringstream in(trace());
  int n = 0;
  // The match is exact: with a trace of "OpenSession,Login,Login", `calls("Login")` gives 2 and
  // `calls("Log")` gives 0.
  for (std::string item; std::getline(in, item, ',');) n += item == function;
  return n;
}

void FaultProbe::reset() const { fn<void (*)()>("ondrel_fault_reset")(); }

std::vector<std::uint8_t> FaultProbe::sign_input(unsigned long& mechanism) const {
  auto f = fn<size_t (*)(unsigned char*, size_t, unsigned long*)>("ondrel_fault_sign_input");
  std::vector<std::uint8_t> out(4096);
  // The buffer shrinks to the length the module reports.
  out.resize(f(out.data(), out.size(), &mechanism));
  return out;
}

std::string FaultProbe::login_pin() const {
  auto f = fn<size_t (*)(unsigned char*, size_t)>("ondrel_fault_login_pin");
  std::string out(256, '\0');
  out.resize(f(reinterpret_cast<unsigned char*>(out.data()), out.size()));
  return out;
}

void FaultProbe::block(const char* function) const {
  fn<void (*)(const char*)>("ondrel_fault_block")(function);
}
void FaultProbe::wait_blocked(int n) const { fn<void (*)(int)>("ondrel_fault_wait_blocked")(n); }
void FaultProbe::wait_calls(const char* function, int n) const {
  fn<void (*)(const char*, int)>("ondrel_fault_wait_calls")(function, n);
}
void FaultProbe::release() const { fn<void (*)()>("ondrel_fault_release")(); }

}  // namespace ondrel::test
