/*
 * Checks how run_blocking hands a job to another thread and gives back either its value or an
 * error with a description. The error case covers both a job that throws and one dropped unrun
 * after shutdown. Shutdown is shown to wait for a running job, which still delivers its value.
 * FairMutex serves waiters in arrival order, and SecretBuffer empties on move and on wipe.
 */
#include "core/base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "core/base/secret.hpp"

namespace ondrel::core {
namespace {

TEST(Runtime, BlockingJobDeliversItsValueOnAnotherThread) {
  Runtime rt(2, 2);
  const auto caller = std::this_thread::get_id();
  // The job yields 42 only when it runs on a thread other than the caller's, so the value proves
  // where it ran.
  auto result = rt.run_blocking([&] { return std::this_thread::get_id() != caller ? 42 : -1; });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
}

TEST(Runtime, AThrowingJobIsAFailedJoinWithItsDescription) {
  Runtime rt(1, 1);
  // The exception's message is appended to the fixed description after a colon.
  auto result = rt.run_blocking([]() -> int { throw std::runtime_error("token sumiu"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().description, "a tarefa em segundo plano terminou de forma anormal: token sumiu");
}

// A job dropped before it runs still releases (and so wipes) what it owns, and its waiter is told.
TEST(Runtime, AJobDroppedUnrunReleasesWhatItOwns) {
  struct Owner {
    std::atomic<int>* released;
    SecretBuffer pin{"1234"};
    explicit Owner(std::atomic<int>* r) : released(r) {}
    // The move takes the counter pointer and nulls it in the source, so only the final owner
    // counts a release. A count of exactly 1 means that owner was destroyed.
    Owner(Owner&& o) noexcept : released(std::exchange(o.released, nullptr)), pin(std::move(o.pin)) {}
    ~Owner() {
      if (released) ++*released;
    }
  };
  Runtime rt(1, 1);
  // Shutting down first means the job is dropped without running.
  rt.shutdown();
  std::atomic<int> released{0};
  std::atomic<bool> ran{false};
  auto dropped = rt.run_blocking([owner = Owner(&released), &ran] {
    ran = true;
    return static_cast<int>(owner.pin.size());
  });
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().description, "a tarefa em segundo plano foi descartada antes de terminar");
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(released.load(), 1);
}

// Shutting down waits for running jobs; it never strands a waiter.
TEST(Runtime, ShutdownLetsARunningJobFinish) {
  Runtime rt(1, 1);
  std::latch started(1);
  std::atomic<bool> release{false};
  std::thread caller([&] {
    auto r = rt.run_blocking([&] {
      started.count_down();
      while (!release) std::this_thread::yield();
      return 7;
    });
    EXPECT_EQ(r.value(), 7);
  });
  // The latch makes sure the job is running before shutdown starts. The job keeps spinning until
  // release is set, so shutdown must wait on it and the caller still gets 7.
  started.wait();
  std::thread stopper([&] { rt.shutdown(); });
  release = true;
  stopper.join();
  caller.join();
}

TEST(FairMutex, WaitersAreServedInArrivalOrder) {
  FairMutex mu;
  std::vector<int> order;
  mu.lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      mu.lock();
      order.push_back(i);
      mu.unlock();
    });
    while (mu.queued() != static_cast<std::uint64_t>(i) + 2) std::this_thread::yield();  // thread i waits
  }
  mu.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(SecretBuffer, HoldsExactlyItsLengthAndEmptiesOnMoveAndWipe) {
  SecretBuffer pin("12345678");
  EXPECT_EQ(pin.size(), 8u);
  EXPECT_EQ(pin.view(), "12345678");
  SecretBuffer moved = std::move(pin);
  EXPECT_TRUE(pin.empty());  // NOLINT: moved-from state is part of the contract
  EXPECT_EQ(moved.view(), "12345678");
  moved.wipe();
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(SecretBuffer("").empty());
}

}  // namespace
}  // namespace ondrel::core
