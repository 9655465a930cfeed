#pragma once
// The dispatcher of the page's thirteen commands: three answer on the main thread inside the call,
// the other ten run as tasks and answer when they end.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/bridge.hpp"
#include "app/state.hpp"
#include "core/base/runtime.hpp"

namespace ondrel::app::commands {

/// The thirteen names with the keys of their text arguments, for the shell's registration.
[[nodiscard]] std::vector<shell::CommandSpec> command_specs();

class Dispatcher {
 public:
  /// `runtime` must outlive every task the dispatcher starts (its shutdown joins them).
  Dispatcher(std::shared_ptr<AppState> state, core::Runtime& runtime)
      : state_(std::move(state)), runtime_(&runtime) {}

  /// Handles one call on the main thread: false for a name outside the table (the call is left to
  /// the shell), else true and `reply` is settled exactly once, now or by the task started. The PIN
  /// is moved out of `args` and its text there wiped before this returns.
  bool invoke_handler(const std::string& name, nlohmann::json& args, const shell::Reply& reply);

  /// `invoke_handler` as the shell's command handler.
  [[nodiscard]] shell::CommandHandler handler();

 private:
  template <class Body>
  void start(bool operation_step, const shell::Reply& reply, Body body);
  template <class Body>
  void start_then(const shell::Reply& reply, Body body);

  std::shared_ptr<AppState> state_;
  core::Runtime* runtime_;
  /// How many `open_request` calls have arrived: each call's number is its place in that order.
  std::atomic<std::uint64_t> links_{0};
};

}  // namespace ondrel::app::commands
