#include "core/operation/flow.hpp"

#include <atomic>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/base/version.hpp"
#include "core/x509/x509.hpp"

namespace ondrel::core::flow {
namespace {

AgentError no_operation() { return AgentError::InvalidState{"nenhuma operação aberta"}; }

// Process-wide, so an id is never handed out twice while the agent runs, whatever slot it goes to.
std::string new_operation_id() {
  static std::atomic<std::uint64_t> opened{0};
  return fmt::format("op-{}", opened.fetch_add(1, std::memory_order_relaxed) + 1);
}

bool unfinished(const Operation& operation) {
  return std::holds_alternative<Created>(operation.state) || std::holds_alternative<Fetched>(operation.state) ||
         std::holds_alternative<Prepared>(operation.state);
}

bool same_link(const LaunchRequest& a, const LaunchRequest& b) {
  return a.origin.href() == b.origin.href() && a.request == b.request;
}

std::uint64_t leading_number(std::string_view piece) {
  std::uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;  // past 64 bits counts as no number
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Result<Operation> open_operation(std::string_view link, const OriginPolicy& policy,
                                 std::shared_ptr<CertificateProvider> provider, const ClientOptions& client_options) {
  auto request = parse_launch_url(link);
  if (!request) return std::unexpected(std::move(request.error()));
  auto origin_unknown = check_origin(policy, request->origin);
  if (!origin_unknown) return std::unexpected(std::move(origin_unknown.error()));
  auto client = build_client(*request, client_options);
  if (!client) return std::unexpected(std::move(client.error()));
  return Operation{std::move(*request), std::move(*client), Created{}, std::move(provider), *origin_unknown,
                   new_operation_id()};
}

VersionTriple parse_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  VersionTriple triple{0, 0, 0};
  for (std::size_t i = 0; i < triple.size(); ++i) {
    const auto dot = text.find('.');
    triple[i] = leading_number(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return triple;
}

Result<RequestInfo> load_operation(Operation& operation) {
  operation.origin_unknown = false;  // the request below reaches the server, whatever it answers
  auto info = load_request(operation.client);
  if (!info) return std::unexpected(std::move(info.error()));
  if (info->agent && info->agent->min_version) {
    const std::string& minimum = *info->agent->min_version;
    if (parse_version(kAgentVersion) < parse_version(minimum)) {
      return std::unexpected(AgentError::AgentOutdated{std::string(kAgentVersion), minimum});
    }
  }
  log::info(kTarget, "operação carregada",
            {log::display("request", info->request_id), log::display("document", info->document.name)});
  operation.state = Fetched{*info};
  return info;
}

ChooseListingJob choose_listing_job(std::shared_ptr<CertificateProvider> provider) {
  return ChooseListingJob{std::move(provider)};
}

std::expected<CertificateRecord, StepError> find_certificate_by_id(Runtime& runtime,
                                                                   std::shared_ptr<CertificateProvider> provider,
                                                                   std::string_view cert_id) {
  auto listed = runtime.run_blocking(choose_listing_job(std::move(provider)));
  if (!listed) return std::unexpected(StepError{std::move(listed.error())});
  if (!*listed) return std::unexpected(StepError{std::move(listed->error())});
  for (auto& record : **listed) {
    if (record.id == cert_id) return std::move(record);
  }
  return std::unexpected(StepError{AgentError::CertificateNotFound{"o token foi removido?"}});
}

Result<const PreparedSignature*> choose_certificate(Operation& operation, CertificateRecord chosen) {
  const auto* fetched = std::get_if<Fetched>(&operation.state);
  if (fetched == nullptr) {
    return std::unexpected(
        AgentError::InvalidState{fmt::format("choose_certificate em {}", status_name(operation.state))});
  }
  RequestInfo request = fetched->request;

  auto prepared = [&]() -> Result<PreparedSignature> {
    const std::string certificate = der_to_pem(chosen.der);
    const std::vector<std::string> chain = chain_pem(std::span<const DerBytes>(chosen.chain));
    auto answer = send_certificate(operation.client, certificate, chain);
    if (answer && answer->signature_algorithm != "RSA_SHA256") {
      return std::unexpected(AgentError::Server{ServerFailure{
          "unsupported_algorithm",
          fmt::format("o servidor pediu {}, mas o Agent só produz RSA_SHA256", answer->signature_algorithm), 200}});
    }
    return answer;
  }();
  if (!prepared) {
    report_failure(operation, prepared.error());
    return std::unexpected(std::move(prepared.error()));
  }

  log::info(kTarget, "bytes_to_sign recebidos", {log::num("bytes", prepared->bytes_to_sign.size())});
  operation.state =
      Prepared{std::move(request), std::move(*prepared), std::make_unique<CertificateRecord>(std::move(chosen))};
  return &std::get<Prepared>(operation.state).prepared;
}

Result<std::vector<std::uint8_t>> SigningJob::operator()() {
  auto signature = provider->sign(certificate, pin.view(), bytes_to_sign);
  pin.wipe();
  provider.reset();
  return signature;
}

SigningJob signing_job(const Operation& operation, const Prepared& prepared, SecretBuffer pin) {
  return SigningJob{operation.provider, *prepared.certificate, prepared.prepared.bytes_to_sign, std::move(pin)};
}

Result<CompletedSignature> sign_and_complete(Runtime& runtime, Operation& operation, SecretBuffer pin) {
  const auto* prepared = std::get_if<Prepared>(&operation.state);
  if (prepared == nullptr) {
    pin.wipe();
    return std::unexpected(
        AgentError::InvalidState{fmt::format("sign_and_complete em {}", status_name(operation.state))});
  }

  // From here the job owns the PIN: it wipes it when it ends, or when the pool drops it unrun.
  auto outcome = runtime.run_blocking(signing_job(operation, *prepared, std::move(pin)));
  if (!outcome) {
    return std::unexpected(
        AgentError::Pkcs11{"sign", fmt::format("thread de assinatura falhou: {}", outcome.error().description)});
  }
  if (!*outcome) {
    AgentError error = std::move(outcome->error());
    if (!error.is<AgentError::PinIncorrect>()) report_failure(operation, error);
    return std::unexpected(std::move(error));
  }

  auto completed = send_signature(operation.client, **outcome);
  if (!completed) {
    operation.state = Failed{completed.error().message()};
    return std::unexpected(std::move(completed.error()));
  }
  log::info(kTarget, "operação concluída", {log::display("status", completed->status)});
  operation.state = Completed{*completed};
  return completed;
}

void report_failure(Operation& operation, const AgentError& error) {
  operation.state = Failed{error.message()};  // before anything is sent
  if (auto sent = cancel_operation(operation.client, error.code()); !sent) {
    log::warn(kTarget, fmt::format("cancel após falha não chegou ao servidor: {}", sent.error().message()));
  }
}

// Every step below holds the lock from its first look at the status to its last change, across its
// server requests and the token's work: no other step may see a half-done operation.

Result<std::string> OperationSlot::replace(Operation next, std::uint64_t link,
                                           const std::function<void(Replacement)>& notice) {
  std::optional<Guard> held(lock());
  // Links reach the lock in any order; the page shows the latest one, so an earlier link must never
  // put back an operation the user is no longer looking at.
  if (link < latest_link_) {
    // Had it reached the lock first, it would have been opened and then replaced by the later link,
    // and its server told of the cancel: it hears the same now, so that its web application does not
    // wait for the request to expire. The open operation's own link handed over again is that
    // operation, not another one; and `cancel_by_user` never contacts a server nobody confirmed.
    const bool own_link = operation_ && same_link(operation_->request, next.request);
    held.reset();  // a request the open operation does not hold: its steps need not wait for this one
    if (!own_link) cancel_by_user(next);
    return std::unexpected(AgentError::InvalidState{"um link mais recente já abriu outra operação"});
  }
  latest_link_ = link;
  if (operation_ && unfinished(*operation_)) {
    if (same_link(operation_->request, next.request)) {
      if (notice) notice(Replacement::keep_same_link);
      return operation_->id;
    }
    if (notice) notice(never_sent(*operation_) ? Replacement::drop_unconfirmed : Replacement::cancel_on_server);
    cancel_by_user(*operation_);
  }
  operation_.emplace(std::move(next));
  return operation_->id;
}

Result<Operation*> OperationSlot::named(std::string_view id) {
  if (!operation_) return std::unexpected(no_operation());
  if (operation_->id != id) return std::unexpected(AgentError::InvalidState{"outra operação está aberta"});
  return &*operation_;
}

OperationSlot::Locked<Result<RequestInfo>> OperationSlot::load(std::string_view id) {
  Guard held = lock();
  auto operation = named(id);
  if (!operation) return {std::move(held), std::unexpected(std::move(operation.error()))};
  auto info = load_operation(**operation);
  return {std::move(held), std::move(info)};
}

OperationSlot::Locked<Result<const PreparedSignature*>> OperationSlot::choose(std::string_view id,
                                                                              CertificateRecord chosen) {
  Guard held = lock();
  auto operation = named(id);
  if (!operation) return {std::move(held), std::unexpected(std::move(operation.error()))};
  auto prepared = choose_certificate(**operation, std::move(chosen));
  return {std::move(held), std::move(prepared)};
}

OperationSlot::Locked<Result<CompletedSignature>> OperationSlot::sign(std::string_view id, Runtime& runtime,
                                                                      SecretBuffer pin) {
  Guard held = lock();
  auto operation = named(id);
  if (!operation) {
    pin.wipe();
    return {std::move(held), std::unexpected(std::move(operation.error()))};
  }
  auto completed = sign_and_complete(runtime, **operation, std::move(pin));
  return {std::move(held), std::move(completed)};
}

void OperationSlot::cancel(std::string_view id) {
  Guard held = lock();
  if (!operation_ || operation_->id != id) return;
  cancel_by_user(*operation_);
  operation_.reset();
}

bool never_sent(const Operation& operation) {
  return std::holds_alternative<Created>(operation.state) && operation.origin_unknown;
}

void cancel_by_user(Operation& operation) {
  if (std::holds_alternative<Completed>(operation.state) || std::holds_alternative<Cancelled>(operation.state)) {
    return;
  }
  // A server nobody confirmed never heard of the request: a cancel would be the first contact with a
  // host the user did not accept (or just refused), and could hold the lock until its time-outs end.
  if (!never_sent(operation)) {
    if (auto sent = cancel_operation(operation.client, "user_cancelled"); !sent) {
      log::warn(kTarget, fmt::format("cancel no servidor falhou: {}", sent.error().message()));
    }
  }
  operation.state = Cancelled{};
}

}  // namespace ondrel::core::flow
