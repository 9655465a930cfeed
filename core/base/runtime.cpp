#include "core/base/runtime.hpp"

namespace ondrel::core {

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads, std::size_t step_threads)
    : tasks_(std::make_unique<asio::thread_pool>(task_threads)),
      steps_(std::make_unique<asio::thread_pool>(step_threads)),
      blocking_(std::make_unique<asio::thread_pool>(blocking_threads)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  std::unique_ptr<asio::thread_pool> tasks, steps, blocking;
  {
    std::lock_guard lock(mu_);
    tasks = std::move(tasks_);
    steps = std::move(steps_);
    blocking = std::move(blocking_);
  }
  if (tasks) tasks->stop();
  if (steps) steps->stop();
  // Blocking jobs first: tasks may be waiting for them. Destroying the stopped pool drops the jobs
  // still queued, which wakes their waiters with a JoinError.
  if (blocking) {
    blocking->stop();
    blocking->join();
    blocking.reset();
  }
  if (tasks) tasks->join();
  if (steps) steps->join();
}

void FairMutex::lock() {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

std::uint64_t FairMutex::queued() {
  std::lock_guard lock(mu_);
  return next_ticket_ - serving_;
}

void FairMutex::unlock() {
  {
    std::lock_guard lock(mu_);
    ++serving_;
  }
  cv_.notify_all();
}

}  // namespace ondrel::core
