// The page's failure object: made from a core error with one warning, written as JSON with all three
// members in order.

#include <gtest/gtest.h>

#include "app/commands/command_error.hpp"
#include "core/base/log.hpp"

namespace ondrel::app::commands {
namespace {

// Each core error maps to a code, a message and a reason. Only server errors carry a reason; the
// others write null. Each conversion logs exactly one warn event. Its body is the message after
// "operação falhou: ", followed by the code and, for server errors, the reason as quoted fields.
// An empty message leaves two spaces before the fields.
TEST(CommandError, FromACoreErrorWithOneWarning) {
  const struct {
    core::AgentError error;
    std::string json;
    std::string line;  // the warning's message and fields as the log writes them
  } cases[] = {
      {core::AgentError::Server{{"request_expired", "operação expirada", 410}},
       R"({"code":"server","message":"operação expirada","reason":"request_expired"})",
       R"(operação falhou: operação expirada code="server" reason="request_expired")"},
      {core::AgentError::Server{{"", "", 500}}, R"({"code":"server","message":"","reason":""})",
       R"(operação falhou:  code="server" reason="")"},
      {core::AgentError::PinIncorrect{true},
       R"({"code":"pin_incorrect","message":"PIN incorreto — atenção: última tentativa antes do bloqueio","reason":null})",
       R"(operação falhou: PIN incorreto — atenção: última tentativa antes do bloqueio code="pin_incorrect")"},
      {core::AgentError::InvalidState{"nenhuma operação aberta"},
       R"({"code":"invalid_state","message":"estado inválido da operação: nenhuma operação aberta","reason":null})",
       R"(operação falhou: estado inválido da operação: nenhuma operação aberta code="invalid_state")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Created before the conversion so that the warning it logs is caught here.
    core::log::CaptureSink capture;
    const CommandError error = to_command_error(c.error);
    EXPECT_EQ(command_error_to_json(error).dump(), c.json);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, core::log::Level::warn);
    EXPECT_EQ(events[0].target, "ondrel_signing_agent_lib::commands");
    EXPECT_EQ(core::log::format_body(events[0].message, events[0].fields), c.line);
  }
}

// Errors the commands build themselves, such as internal_error from a failed joined task, are
// written with reason null, but nothing is logged for them.
TEST(CommandError, TheCommandsOwnCodesAreNotLogged) {
  core::log::CaptureSink capture;
  EXPECT_EQ(command_error_to_json(internal_error(core::JoinError{"a tarefa falhou"})).dump(),
            R"({"code":"internal","message":"a tarefa falhou","reason":null})");
  EXPECT_TRUE(capture.events().empty());
}

// Each invalid byte in the message and in the reason is replaced by U+FFFD when written, so the
// JSON holds only valid UTF-8 while the valid text around it stays unchanged.
TEST(CommandError, TextsThatAreNotUtf8AreMendedSoThePageCanReceiveThem) {
  const auto json = command_error_to_json(CommandError{"module_load", "falha em /opt/\xff.so", "r\xfe"});
  EXPECT_EQ(json.dump(), R"({"code":"module_load","message":"falha em /opt/�.so","reason":"r�"})");
}

}  // namespace
}  // namespace ondrel::app::commands
