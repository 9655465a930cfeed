#pragma once
// The agent's three pools: the task pool, where commands run; the step pool, where the steps of the
// operation run, which wait in turn for its lock and then for its server (up to minutes), so that they
// never hold the threads other commands need; and the blocking pool, where every call into a PKCS#11
// module runs so that a slow token never holds a task thread's work queue.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace ondrel::core {

/// Why a job on the blocking pool did not deliver its value: it threw, or it was dropped unrun.
struct JoinError {
  std::string description;
};

class Runtime {
 public:
  Runtime(std::size_t task_threads, std::size_t blocking_threads, std::size_t step_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Runs `task` on the task pool; the future yields its value (or rethrows what it threw).
  template <class F>
  auto spawn(F task) -> std::future<std::invoke_result_t<F&>> {
    return spawn_on(tasks_, std::move(task));
  }

  /// Runs `task` on the step pool, for work that waits on the operation's lock or its server.
  template <class F>
  auto spawn_step(F task) -> std::future<std::invoke_result_t<F&>> {
    return spawn_on(steps_, std::move(task));
  }

  /// Runs `job` on the blocking pool and waits for it. The job object is destroyed on the pool
  /// thread when it ends, or wherever the pool drops it, so what it owns is released either way.
  template <class F>
  auto run_blocking(F job) -> std::expected<std::invoke_result_t<F&>, JoinError> {
    using Outcome = std::expected<std::invoke_result_t<F&>, JoinError>;
    std::promise<Outcome> promise;
    auto future = promise.get_future();
    post_blocking([job = std::move(job), promise = std::move(promise)]() mutable {
      promise.set_value(run_caught(job));
    });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected(JoinError{kDropped});
    }
  }

  /// Runs `job` on the blocking pool, then `done` with its outcome as a new task, so that no task
  /// thread waits while the job runs: a driver call that never returns holds only its blocking
  /// thread. `done` receives the job's value, or a JoinError when the job threw or the pool dropped
  /// it unrun; a `done` whose task is dropped in turn (after shutdown) is released unrun.
  template <class F, class D>
  void run_blocking_then(F job, D done) {
    using R = std::invoke_result_t<F&>;
    using Outcome = std::expected<R, JoinError>;
    // Hands the outcome on exactly once: after the job ran, or from its destructor when the pool
    // destroys the job unrun.
    struct Delivery {
      Runtime* runtime;
      D done;
      bool delivered = false;
      void deliver(Outcome outcome) {
        delivered = true;
        (void)runtime->spawn([done = std::move(done), outcome = std::move(outcome)]() mutable {
          done(std::move(outcome));
        });
      }
      ~Delivery() {
        if (!delivered) deliver(std::unexpected(JoinError{kDropped}));
      }
    };
    auto delivery = std::unique_ptr<Delivery>(new Delivery{this, std::move(done)});
    post_blocking([job = std::move(job), delivery = std::move(delivery)]() mutable {
      Outcome outcome = run_caught(job);
      delivery->deliver(std::move(outcome));
    });
  }

  /// Stops both pools: running work finishes, queued work is dropped (what it owns is released and
  /// its waiters see a JoinError). Later submissions are dropped the same way.
  void shutdown();

 private:
  template <class F>
  auto spawn_on(std::unique_ptr<asio::thread_pool>& pool, F task) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::move(task));
    auto future = packaged->get_future();
    std::lock_guard lock(mu_);
    if (pool) asio::post(*pool, [packaged] { (*packaged)(); });
    // after shutdown the task is dropped and its future reports a broken promise
    return future;
  }

  template <class H>
  void post_blocking(H handler) {
    std::lock_guard lock(mu_);
    if (blocking_) asio::post(*blocking_, std::move(handler));
  }

  static constexpr const char* kDropped = "a tarefa em segundo plano foi descartada antes de terminar";
  static constexpr const char* kThrew = "a tarefa em segundo plano terminou de forma anormal";

  // The job's value, or what it threw as a JoinError.
  template <class F>
  static auto run_caught(F& job) -> std::expected<std::invoke_result_t<F&>, JoinError> {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        job();
        return {};
      } else {
        return job();
      }
    } catch (const std::exception& e) {
      return std::unexpected(JoinError{std::string(kThrew) + ": " + e.what()});
    } catch (...) {
      return std::unexpected(JoinError{std::string(kThrew)});
    }
  }

  std::mutex mu_;  // guards the pool pointers, not the work
  std::unique_ptr<asio::thread_pool> tasks_;
  std::unique_ptr<asio::thread_pool> steps_;
  std::unique_ptr<asio::thread_pool> blocking_;
};

/// A mutex that hands itself to waiters in the order they arrived, so no step of the operation
/// waits forever behind later ones.
class FairMutex {
 public:
  void lock();
  void unlock();
  /// How many threads hold or wait for the lock now.
  [[nodiscard]] std::uint64_t queued();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace ondrel::core
