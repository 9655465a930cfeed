// The command seam's own rules: one answer per call whatever thread settles it, and the shell's
// refusal of a missing or non-text argument.

#include "app/shell/bridge.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ondrel::app::shell {
namespace {

// Collects what a Reply's callback delivers: the success flag, the value, and how many times the
// callback ran. Only calls is atomic, because it is the one field ConcurrentSettlesDeliverOnce
// reads after several threads have settled the reply.
struct Recorder {
  std::atomic<int> calls{0};
  bool ok = false;
  nlohmann::json value;
  // The callback captures this, so the Recorder must outlive every Reply made here; each test
  // keeps both in the same block.
  Reply reply() {
    return Reply([this](bool o, nlohmann::json v) {
      ok = o;
      value = std::move(v);
      ++calls;
    });
  }
};

TEST(Reply, FirstSettleWinsAcrossCopies) {
  Recorder r;
  const Reply a = r.reply();
  const Reply b = a;  // a copy shares the slot
  EXPECT_FALSE(b.settled());
  a.resolve({{"x", 1}});
  EXPECT_TRUE(b.settled());
  // Both later settles are ignored, through the copy and through the original alike, so calls
  // stays 1 and ok and value keep the first resolve's result.
  b.reject("late");
  a.resolve(nullptr);
  EXPECT_EQ(r.calls, 1);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, nlohmann::json({{"x", 1}}));
}

TEST(Reply, RejectCarriesTheErrorValue) {
  Recorder r;
  r.reply().reject({{"code", "internal"}, {"message", "m"}, {"reason", nullptr}});
  EXPECT_EQ(r.calls, 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "internal");
}

TEST(Reply, ConcurrentSettlesDeliverOnce) {
  // Fifty rounds give the eight racing threads more chances to let a second delivery through.
  for (int round = 0; round < 50; ++round) {
    Recorder r;
    const Reply reply = r.reply();
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([reply, i] { i % 2 ? reply.resolve(i) : reply.reject(i); });
    // Clearing the vector joins every jthread, so all eight settles have finished before calls is
    // read. Four threads resolve (odd i) and four reject (even i), yet exactly one settle reaches
    // the recorder.
    threads.clear();
    EXPECT_EQ(r.calls, 1);
  }
}

TEST(CheckArguments, RefusalNamesCommandAndKey) {
  const CommandSpec spec{"choose_certificate", {"certId"}};
  const CommandSpec two{"x", {"a", "b"}};
  struct Case {
    const CommandSpec* spec;
    nlohmann::json args;
    std::optional<std::string> expected;
  };
  // Each case pairs arguments with the expected refusal text, or with nullopt when they pass.
  // Extra keys and an empty string pass. The key match is case-sensitive. Null arguments count as
  // missing. Any non-string value, null included, is refused as not text. For {a:1} the non-text a
  // is reported rather than the missing b.
  const std::vector<Case> cases{
      {&spec, {{"certId", "ab"}}, std::nullopt},
      {&spec, {{"certId", ""}, {"extra", 1}}, std::nullopt},
      {&spec, nlohmann::json::object(), "comando choose_certificate: falta o argumento obrigatório certId"},
      {&spec, {{"certid", "ab"}}, "comando choose_certificate: falta o argumento obrigatório certId"},
      {&spec, nullptr, "comando choose_certificate: falta o argumento obrigatório certId"},
      {&spec, {{"certId", 5}}, "comando choose_certificate: o argumento certId deve ser um texto"},
      {&spec, {{"certId", nullptr}}, "comando choose_certificate: o argumento certId deve ser um texto"},
      {&spec, {{"certId", nlohmann::json::array({"a"})}}, "comando choose_certificate: o argumento certId deve ser um texto"},
      {&two, {{"a", 1}}, "comando x: o argumento a deve ser um texto"},
      {&two, {{"a", "1"}}, "comando x: falta o argumento obrigatório b"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_arguments(*c.spec, c.args), c.expected) << c.args.dump();
  // A spec with no required keys accepts even null arguments.
  EXPECT_EQ(check_arguments(CommandSpec{"agent_info", {}}, nullptr), std::nullopt);
}

}  // namespace
}  // namespace ondrel::app::shell
