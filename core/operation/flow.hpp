#pragma once
// The one open signing operation and its steps: open, load, choose a certificate, sign and
// complete, report a failure, cancel. Every step but the open step runs with the operation's lock
// held from its first look at the status to its last change, across its server requests and the
// token's work, so the steps of an operation never overlap.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/server/client.hpp"
#include "core/base/error.hpp"
#include "core/trust/origin_policy.hpp"
#include "core/pkcs11/certificate_provider.hpp"
#include "core/trust/protocol.hpp"
#include "core/server/records.hpp"
#include "core/base/runtime.hpp"
#include "core/base/secret.hpp"

namespace ondrel::core::flow {

inline constexpr std::string_view kTarget = "ondrel_sign_core::flow";

struct Created {};
struct Fetched {
  RequestInfo request;
};
struct Prepared {
  RequestInfo request;
  PreparedSignature prepared;
  std::unique_ptr<CertificateRecord> certificate;
};
struct Completed {
  CompletedSignature completed;
};
struct Cancelled {};
struct Failed {
  std::string message;
};

/// The status with the data it keeps; replacing it drops the previous status's data.
using OperationStatus = std::variant<Created, Fetched, Prepared, Completed, Cancelled, Failed>;

/// "created", "fetched", "prepared", "completed", "cancelled", "failed", by the status's position.
inline constexpr std::array<std::string_view, 6> kStatusNames = {"created",   "fetched",   "prepared",
                                                                 "completed", "cancelled", "failed"};
[[nodiscard]] inline std::string_view status_name(const OperationStatus& status) {
  return kStatusNames[status.index()];
}

/// The one signing request the agent is carrying between a server and a token.
struct Operation {
  LaunchRequest request;
  OndrelClient client;
  OperationStatus state;
  std::shared_ptr<CertificateProvider> provider;
  /// The origin is in none of the policy's lists and its server has been sent nothing yet. The page
  /// loads an operation only once its server is known or the user confirmed it, so the load step
  /// clears the flag before its request: from then on the server holds the request and is told of
  /// its end. Remembering the origin alone sends nothing and leaves the flag as it is.
  bool origin_unknown = false;
  /// The name by which the page's steps ask for this operation: unique for the life of the process,
  /// so a step aimed at an operation that has since been replaced never acts on its successor.
  std::string id;
};

/// What opening a link does to the operation that is open.
enum class Replacement {
  /// Unfinished and its server has the request: cancelled on its server first.
  cancel_on_server,
  /// Only created, for an origin that nobody confirmed: its server never heard of it and is not
  /// contacted now; the operation is simply dropped.
  drop_unconfirmed,
  /// Unfinished and opened from the same origin and request token (a link handed over twice): it is
  /// kept as it is, and the new one is dropped without a word to any server.
  keep_same_link,
};

/// Where the open operation lives: empty until the first link and after `cancel`. The operation is
/// reachable only through a `Guard`, which holds the slot's lock; the lock serves waiters in arrival
/// order. Each step takes the lock itself and hands it back with its result, so that the caller can
/// build its answer from the operation before the lock is released.
class OperationSlot {
 public:
  /// Exclusive access to the slot while it lives. Move-only.
  class Guard {
   public:
    /// The open operation, or none.
    [[nodiscard]] Operation* get() const noexcept { return slot_->operation_ ? &*slot_->operation_ : nullptr; }
    Operation* operator->() const noexcept { return get(); }
    Operation& operator*() const noexcept { return *get(); }
    explicit operator bool() const noexcept { return get() != nullptr; }

   private:
    friend class OperationSlot;
    explicit Guard(OperationSlot& slot) : slot_(&slot), lock_(slot.mu_) {}
    OperationSlot* slot_;
    std::unique_lock<FairMutex> lock_;
  };

  /// A step's result together with the lock it still holds.
  template <class T>
  struct Locked {
    Guard guard;
    T result;
  };

  /// Waits in turn for the lock.
  [[nodiscard]] Guard lock() { return Guard(*this); }

  /// Opens `next`, the operation of the link numbered `link` in the order the links reached the
  /// agent, and answers the id of the operation that is open afterwards. Links take effect in that
  /// order: when a later link has already been applied, the open operation stays as it is, the
  /// answer is `InvalidState` "um link mais recente já abriu outra operação", and `next` is treated
  /// as opened and at once replaced: its server is told of the cancel, unless nobody confirmed it or
  /// `next` is the open operation's own link again. An unfinished open operation (created, fetched
  /// or prepared) with the same origin and request token as `next` is kept. Any other unfinished
  /// one is first cancelled on its server, unless nothing was ever sent there, and then replaced; a
  /// finished one is replaced silently. `notice` learns what happens to an unfinished one, before
  /// anything is sent.
  [[nodiscard]] Result<std::string> replace(Operation next, std::uint64_t link,
                                            const std::function<void(Replacement)>& notice = {});
  // Each step below acts only on the operation named `id`: with none open it answers
  // "nenhuma operação aberta", with another one open "outra operação está aberta"; either way it
  // changes nothing and sends nothing.
  /// The load step (see `load_operation`).
  [[nodiscard]] Locked<Result<RequestInfo>> load(std::string_view id);
  /// The preparation with a record already chosen (see `choose_certificate`).
  [[nodiscard]] Locked<Result<const PreparedSignature*>> choose(std::string_view id, CertificateRecord chosen);
  /// The sign-and-complete step (see `sign_and_complete`); `pin` is wiped on every path.
  [[nodiscard]] Locked<Result<CompletedSignature>> sign(std::string_view id, Runtime& runtime, SecretBuffer pin);
  /// The user's cancel, then the slot is emptied; nothing happens unless `id` is the open operation.
  void cancel(std::string_view id);

  /// How many callers hold or wait for the lock now.
  [[nodiscard]] std::uint64_t queued() { return mu_.queued(); }

 private:
  /// The open operation when it is `id`, else the refusal of a step aimed at it.
  [[nodiscard]] Result<Operation*> named(std::string_view id);

  FairMutex mu_;
  std::optional<Operation> operation_;
  /// The number of the latest link applied (0: none yet).
  std::uint64_t latest_link_ = 0;
};

/// A step that did not run its course: the core error, or a background job that did not deliver.
using StepError = std::variant<AgentError, JoinError>;

/// Parses the link, checks its origin against `policy`, builds the server client and gives the
/// operation a new id. Sends nothing and touches no shared state but the counter of ids; the caller
/// swaps the result into the slot under its lock.
[[nodiscard]] Result<Operation> open_operation(std::string_view link, const OriginPolicy& policy,
                                               std::shared_ptr<CertificateProvider> provider,
                                               const ClientOptions& client_options = {});

/// A dotted version text read as (major, minor, patch); never fails.
using VersionTriple = std::array<std::uint64_t, 3>;
[[nodiscard]] VersionTriple parse_version(std::string_view text);

/// Loads the operation from its server (in any status) and refuses an agent older than the
/// server's minimum. The caller holds the slot's lock.
[[nodiscard]] Result<RequestInfo> load_operation(Operation& operation);

/// The listing that precedes a choice, run on the blocking pool without any lock of the slot.
[[nodiscard]] std::expected<CertificateRecord, StepError> find_certificate_by_id(
    Runtime& runtime, std::shared_ptr<CertificateProvider> provider, std::string_view cert_id);

/// The job that lists the certificates; it owns its handle of the provider.
struct ChooseListingJob {
  std::shared_ptr<CertificateProvider> provider;
  Result<std::vector<CertificateRecord>> operator()() { return provider->list(); }
};
[[nodiscard]] ChooseListingJob choose_listing_job(std::shared_ptr<CertificateProvider> provider);

/// Sends the chosen certificate to the server and keeps what the signing step needs. The caller
/// holds the slot's lock; the returned pointer is valid while it does.
[[nodiscard]] Result<const PreparedSignature*> choose_certificate(Operation& operation,
                                                                  CertificateRecord chosen);

/// The job that signs on the blocking pool. It owns copies of the record and the bytes, a handle of
/// the provider and the PIN buffer itself, which is wiped when the job ends or is dropped.
struct SigningJob {
  std::shared_ptr<CertificateProvider> provider;
  CertificateRecord certificate;
  std::vector<std::uint8_t> bytes_to_sign;
  SecretBuffer pin;
  Result<std::vector<std::uint8_t>> operator()();
};
[[nodiscard]] SigningJob signing_job(const Operation& operation, const Prepared& prepared, SecretBuffer pin);

/// Has the token sign the prepared bytes, posts the signature and records the server's answer.
/// The caller holds the slot's lock. `pin` is wiped on every path.
[[nodiscard]] Result<CompletedSignature> sign_and_complete(Runtime& runtime, Operation& operation, SecretBuffer pin);

/// Marks the operation failed with the error's message, then tells the server (reason: the code).
void report_failure(Operation& operation, const AgentError& error);

/// Whether the operation's server was never sent anything: only created, for an origin that nobody
/// confirmed. Such a server is never contacted, not even to cancel.
[[nodiscard]] bool never_sent(const Operation& operation);

/// Tells the server the user cancelled and marks the operation cancelled; does nothing when it is
/// already completed or cancelled. A server that was never sent anything is not told.
void cancel_by_user(Operation& operation);

}  // namespace ondrel::core::flow
