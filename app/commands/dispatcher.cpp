#include "app/commands/dispatcher.hpp"

#include <exception>

#include "app/commands/commands.hpp"

namespace ondrel::app::commands {
namespace {

void settle(const shell::Reply& reply, CommandResult result) {
  if (result) {
    reply.resolve(std::move(*result));
  } else {
    reply.reject(command_error_to_json(std::move(result.error())));
  }
}

// A successful installation restarts the agent instead of answering: the page's call stays open.
void settle(const shell::Reply& reply, std::optional<CommandResult> result) {
  if (result) settle(reply, std::move(*result));
}

// Settles `reply` with the answer a command hands on later.
Done answer_to(const shell::Reply& reply) {
  return [reply](CommandResult result) { settle(reply, std::move(result)); };
}

// Into the core's secret buffer, leaving zeros in the JSON text that carried it.
core::SecretBuffer take_secret(nlohmann::json& value) {
  auto& text = value.get_ref<std::string&>();
  core::SecretBuffer secret(text);
  core::secure_wipe(text.data(), text.size());
  return secret;
}

// The operation a step is for, as `open_request` named it to the page.
std::string operation_of(const nlohmann::json& args) { return args.at("operation").get<std::string>(); }

}  // namespace

std::vector<shell::CommandSpec> command_specs() {
  return {{"agent_info", {}},          {"take_pending_url", {}},    {"trust_origin", {"origin"}},
          {"open_request", {"url"}},   {"list_certificates", {}},   {"rescan_certificates", {}},
          {"diagnostics", {}},         {"check_update", {}},        {"install_update", {}},
          {"fetch_request", {"operation"}}, {"choose_certificate", {"certId", "operation"}},
          {"sign", {"pin", "operation"}},   {"cancel", {"operation"}}};
}

// The one answer of a call whose command failed in a way nothing foresaw.
void reject_internal(const shell::Reply& reply, const std::exception& e) {
  reply.reject(command_error_to_json(internal_error(e)));
}

// Steps of the operation go to the step pool: they wait there in turn for its lock and its server,
// while listings, diagnostics and updates keep the task pool to themselves.
template <class Body>
void Dispatcher::start(bool operation_step, const shell::Reply& reply, Body body) {
  auto task = [reply, body = std::move(body)]() mutable {
    try {
      settle(reply, body());
    } catch (const std::exception& e) {
      // Every call gets its one answer, also when a command fails in a way nothing foresaw.
      reject_internal(reply, e);
    }
  };
  if (operation_step) {
    (void)runtime_->spawn_step(std::move(task));
  } else {
    (void)runtime_->spawn(std::move(task));
  }
}

// Listings and diagnostics hand their answer on from their blocking job; what they throw before
// that job is under way gets the same answer as any other command.
template <class Body>
void Dispatcher::start_then(const shell::Reply& reply, Body body) {
  (void)runtime_->spawn([reply, body = std::move(body)]() mutable {
    try {
      body(answer_to(reply));
    } catch (const std::exception& e) {
      reject_internal(reply, e);
    }
  });
}

bool Dispatcher::invoke_handler(const std::string& name, nlohmann::json& args, const shell::Reply& reply) {
  AppState& state = *state_;
  auto shared = state_;
  core::Runtime& runtime = *runtime_;
  if (name == "agent_info") {
    reply.resolve(agent_info(state));
  } else if (name == "take_pending_url") {
    reply.resolve(take_pending_url(state));
  } else if (name == "trust_origin") {
    settle(reply, trust_origin(args.at("origin").get<std::string>()));
  } else if (name == "open_request") {
    // Numbered here, in the order the page made the calls, before the tasks race for the lock.
    start(true, reply, [shared, url = args.at("url").get<std::string>(), link = ++links_] {
      return open_request(*shared, url, link);
    });
  } else if (name == "fetch_request") {
    start(true, reply, [shared, operation = operation_of(args)] { return fetch_request(*shared, operation); });
  } else if (name == "choose_certificate") {
    start(true, reply, [shared, &runtime, operation = operation_of(args), id = args.at("certId").get<std::string>()] {
      return choose_certificate(*shared, runtime, operation, id);
    });
  } else if (name == "sign") {
    start(true, reply,
          [shared, &runtime, operation = operation_of(args), pin = take_secret(args.at("pin"))]() mutable {
            return sign(*shared, runtime, operation, std::move(pin));
          });
  } else if (name == "cancel") {
    start(true, reply, [shared, operation = operation_of(args)] { return cancel(*shared, operation); });
  } else if (name == "list_certificates" || name == "rescan_certificates") {
    start_then(reply, [shared, &runtime, rescan = name == "rescan_certificates"](Done done) {
      certificate_listing(*shared, runtime, rescan, std::move(done));
    });
  } else if (name == "diagnostics") {
    start_then(reply, [shared, &runtime](Done done) { diagnostics(*shared, runtime, std::move(done)); });
  } else if (name == "check_update") {
    start(false, reply, [shared] { return check_update(*shared); });
  } else if (name == "install_update") {
    start(false, reply, [shared] { return install_update(*shared); });
  } else {
    return false;
  }
  return true;
}

shell::CommandHandler Dispatcher::handler() {
  return [this](const std::string& name, nlohmann::json& args, shell::Reply reply) {
    invoke_handler(name, args, reply);
  };
}

}  // namespace ondrel::app::commands
