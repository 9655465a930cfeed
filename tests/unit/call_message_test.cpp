// Reading a page call leaves no copy of its texts in freed memory: the message of `sign` carries the
// PIN. The program's own allocation functions look into every block freed while a call is read and
// its PIN taken out as the dispatcher takes it, and while a call goes the shell's ways (refused,
// unknown, a plugin's, handed to the dispatcher); a block that still holds the PIN is a copy freed
// unwiped.

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/dispatcher.hpp"
#include "app/shell/message.hpp"
#include "app/state.hpp"
#include "core/base/runtime.hpp"
#include "core/base/secret.hpp"
#include "core/pkcs11/provider.hpp"

namespace {

std::atomic<bool> watching{false};
std::atomic<int> freed_copies{0};
const std::vector<std::string_view>* secrets = nullptr;

void look_into(void* block) noexcept {
  if (block == nullptr || !watching.load()) return;
  const std::size_t size = malloc_usable_size(block);
  for (const auto secret : *secrets) {
    if (memmem(block, size, secret.data(), secret.size()) != nullptr) freed_copies.fetch_add(1);
  }
}

}  // namespace

// The replacements pair malloc with free themselves. Optimising builds inline them into gtest's own
// containers, where GCC then sees free() reach a block from operator new and warns
// (-Wmismatched-new-delete) about a pairing that is right here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept {
  look_into(block);
  std::free(block);
}
void operator delete[](void* block) noexcept { ::operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { ::operator delete(block); }
#pragma GCC diagnostic pop

namespace ondrel::app::shell {
namespace {

struct CallCase {
  const char* name;
  std::string_view message;  // a literal: the test's own copy is never freed
  std::vector<std::string_view> pins;  // every PIN the message holds
  std::string_view taken;  // the one the dispatcher takes; empty: the message is refused as a whole
  friend void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }
};

class ReadCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(ReadCall, LeavesNoCopyOfThePinInFreedMemory) {
  const CallCase& c = GetParam();
  secrets = &c.pins;
  freed_copies = 0;
  std::string seen;
  watching = true;
  {
    nlohmann::json call = read_call_message(c.message);
    if (c.taken.empty()) {
      watching = false;
      EXPECT_TRUE(call.is_discarded());
      EXPECT_EQ(freed_copies.load(), 0);
      return;
    }
    auto& pin = call.at("args").at("pin").get_ref<std::string&>();
    seen.assign(pin.size(), '\0');
    for (std::size_t i = 0; i < pin.size(); ++i) seen[i] = static_cast<char>(pin[i] ^ 0x55);  // not the PIN
    core::secure_wipe(pin.data(), pin.size());
  }
  watching = false;
  for (auto& ch : seen) ch = static_cast<char>(ch ^ 0x55);
  EXPECT_EQ(seen, c.taken);
  EXPECT_EQ(freed_copies.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ReadCall,
    ::testing::Values(
        CallCase{"short", R"({"cmd":"sign","args":{"pin":"40917263"}})", {"40917263"}, "40917263"},
        CallCase{"long_with_escapes", R"({"cmd":"sign","args":{"pin":"5830\u00312947102938475610"}})",
                 {"583012947102938475610"}, "583012947102938475610"},
        CallCase{"repeated_name", R"({"cmd":"sign","args":{"pin":"71846302759","pin":"26395017"}})",
                 {"71846302759", "26395017"}, "26395017"},
        // Members after the PIN: the members' store grows while the PIN is in it.
        CallCase{"member_after_the_pin", R"({"cmd":"sign","args":{"pin":"40917263","at":1}})", {"40917263"},
                 "40917263"},
        CallCase{"member_after_the_args", R"({"cmd":"sign","args":{"pin":"40917263"},"at":1,"by":2,"to":3})",
                 {"40917263"}, "40917263"},
        // Messages the reader gives up on part-way: what it had read by then held the PIN.
        CallCase{"truncated_after_the_pin", R"({"cmd":"sign","args":{"pin":"40917263"})", {"40917263"}, ""},
        CallCase{"truncated_after_the_args", R"({"cmd":"sign","args":{"pin":"40917263"},)", {"40917263"}, ""},
        CallCase{"pin_unterminated", R"({"cmd":"sign","args":{"pin":"40917263)", {"40917263"}, ""},
        CallCase{"pin_unterminated_after_an_escape", R"({"cmd":"sign","args":{"pin":"4091\u00327263)",
                 {"40912"}, ""},
        CallCase{"control_character_in_the_pin", "{\"cmd\":\"sign\",\"args\":{\"pin\":\"4091\\u00327263\n\"}}",
                 {"40912"}, ""},
        CallCase{"invalid_utf8_after_the_pin", "{\"cmd\":\"sign\",\"args\":{\"pin\":\"40917263\xff\"}}",
                 {"40917263"}, ""},
        CallCase{"trailing_garbage", R"({"cmd":"sign","args":{"pin":"40917263"}} x)", {"40917263"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CallMessageShape, AnythingButOneJsonValueIsDiscarded) {
  for (const std::string_view text : {"", "{", R"({"cmd":"sign"} {})", "nul"}) {
    EXPECT_TRUE(read_call_message(text).is_discarded()) << text;
  }
  const auto call = read_call_message(R"({"cmd":"agent_info","args":{"n":[1,-2,3.5,true,null]}})");
  EXPECT_EQ(call, nlohmann::json::parse(R"({"cmd":"agent_info","args":{"n":[1,-2,3.5,true,null]}})"));
}

// One call along the shell's way: its message read, then refused, left to a plugin command or handed
// to the agent's dispatcher, as the window's channel does it.
struct RouteCase {
  const char* name;
  std::string_view message;
  std::string_view answer;  // the reply's value as JSON text; empty: the shell's plugin commands take it
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class CallRoute : public ::testing::TestWithParam<RouteCase> {
 protected:
  // Everything the dispatcher needs is built before the watch starts.
  core::Runtime runtime_{1, 1, 1};
  std::shared_ptr<AppState> state_ =
      std::make_shared<AppState>(core::AgentConfig{}, core::pkcs11::new_provider({}), std::nullopt, false);
  commands::Dispatcher dispatcher_{state_, runtime_};
  std::vector<CommandSpec> commands_ = commands::command_specs();
  CommandHandler handler_ = dispatcher_.handler();
};

TEST_P(CallRoute, LeavesNoCopyOfThePinInFreedMemory) {
  const RouteCase& c = GetParam();
  const std::vector<std::string_view> pins{"40917263"};
  secrets = &pins;
  freed_copies = 0;
  std::promise<std::string> settled;
  auto answered = settled.get_future();
  watching = true;
  {
    CallMessage request(c.message);
    if (!request.valid()) {
      settled.set_value(R"("mensagem inválida")");
    } else if (!request.name().starts_with("plugin:")) {
      Reply reply([&settled](bool, nlohmann::ordered_json value) { settled.set_value(value.dump()); });
      hand_command(commands_, handler_, request.name(), request.args(), std::move(reply));
    }
  }
  if (!c.answer.empty()) {
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answered.get(), c.answer);
  }
  runtime_.shutdown();  // the started task has ended and released what it held
  watching = false;
  EXPECT_EQ(freed_copies.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallRoute,
    ::testing::Values(
        RouteCase{"no_cmd", R"({"args":{"pin":"40917263"}})", R"("mensagem inválida")"},
        RouteCase{"cmd_not_a_text", R"({"cmd":["sign"],"args":{"pin":"40917263"}})", R"("mensagem inválida")"},
        RouteCase{"pin_beside_the_args", R"({"cmd":"sing","pin":"40917263"})", R"("comando sing desconhecido")"},
        RouteCase{"unknown_command", R"({"cmd":"sing","args":{"pin":"40917263"}})", R"("comando sing desconhecido")"},
        RouteCase{"plugin_command", R"({"cmd":"plugin:event|listen","args":{"handler":3,"pin":"40917263"}})", ""},
        RouteCase{"argument_missing", R"({"cmd":"choose_certificate","args":{"pin":"40917263"}})",
                  R"("comando choose_certificate: falta o argumento obrigatório certId")"},
        RouteCase{"argument_not_a_text", R"({"cmd":"sign","args":{"pin":["40917263"]}})",
                  R"("comando sign: o argumento pin deve ser um texto")"},
        RouteCase{"args_not_an_object", R"({"cmd":"sign","args":"40917263"})",
                  R"("comando sign: falta o argumento obrigatório pin")"},
        RouteCase{"handled_by_another_command", R"({"cmd":"trust_origin","args":{"origin":"x","pin":"40917263"}})",
                  R"({"code":"invalid_launch_url","message":"URL de lançamento inválido: origem inválida: relative URL without a base","reason":null})"},
        RouteCase{"sign_taken", R"({"cmd":"sign","args":{"pin":"40917263","again":"40917263","operation":"op-1"}})",
                  R"({"code":"invalid_state","message":"estado inválido da operação: nenhuma operação aberta","reason":null})"},
        RouteCase{"sign_without_its_operation", R"({"cmd":"sign","args":{"pin":"40917263"}})",
                  R"("comando sign: falta o argumento obrigatório operation")"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ondrel::app::shell
