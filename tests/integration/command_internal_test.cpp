// A command that throws on its task thread before its work is under way still gets its one answer, the
// failure `internal`, whichever way it is started: through the helper of the plain commands or through
// a blocking job whose answer follows it (listings, diagnostics). The fault is an allocation that fails
// on the task thread that picks the command up, the first thing such a command body can throw.

#include <cstdlib>
#include <latch>
#include <new>

#include <gtest/gtest.h>

#include "support/agent_fixture.hpp"

namespace {

// Set on a thread: its next allocation fails.
thread_local bool fail_next_allocation = false;

}  // namespace

// The replacements pair malloc with free themselves. Optimising builds inline them into gtest's own
// code, where GCC then sees free() reach a block from operator new and warns (-Wmismatched-new-delete)
// about a pairing that is right here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (fail_next_allocation) {
    fail_next_allocation = false;
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace ondrel::test {
namespace {

constexpr std::ptrdiff_t kTaskThreads = 2;  // the fixture's task pool

class CommandThrows : public AgentFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  // Sets the allocation fault on every task thread: each takes one of the tasks and waits until all have.
  void on_every_task_thread(bool fail) {
    std::latch all(kTaskThreads);
    std::vector<std::future<void>> done;
    for (std::ptrdiff_t i = 0; i < kTaskThreads; ++i) {
      done.push_back(runtime_.spawn([&all, fail] {
        all.arrive_and_wait();
        fail_next_allocation = fail;
      }));
    }
    for (auto& d : done) d.get();
  }
};

TEST_P(CommandThrows, BeforeItsWorkIsUnderWayAnswersInternal) {
  on_every_task_thread(true);
  auto answer = start(GetParam());
  const bool answered = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  on_every_task_thread(false);
  ASSERT_TRUE(answered);
  const Answer settled = answer.get();  // a call left unanswered throws here (broken promise)
  EXPECT_FALSE(settled.ok);
  EXPECT_EQ(settled.value.dump(), R"({"code":"internal","message":"std::bad_alloc","reason":null})");
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandThrows,
                         ::testing::Values("check_update", "list_certificates", "rescan_certificates", "diagnostics"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace ondrel::test
