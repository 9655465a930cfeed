// The page's calls: one script message with a reply per call, checked against the permission set
// when it names a plugin command, answered once on the main thread.

#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <gio/gio.h>

#include "app/shell/gtk/shell.hpp"
#include "app/shell/message.hpp"
#include "app/shell/page_scripts.hpp"
#include "core/base/secret.hpp"

namespace ondrel::app::shell::gtk {

namespace {

// The WebKit side of one call. It is answered and released on the main thread only; when the agent
// drops its Reply without answering, the page still gets a refusal instead of a promise that never
// settles.
struct PendingCall {
  Shell* shell;
  std::string name;
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  bool answered = false;

  PendingCall(Shell* s, WebKitScriptMessageReply* r, JSCContext* c) : shell(s), reply(r), js(c) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  void answer(bool ok, const nlohmann::ordered_json& value) {
    if (answered) return;
    answered = true;
    // Ordered: the page relies on the member order of the answers.
    const std::string text = nlohmann::ordered_json{{"ok", ok}, {"value", value}}.dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    JSCValue* js_value = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, js_value);
    g_object_unref(js_value);
  }

  ~PendingCall() {
    answer(false, fmt::format("comando {}: ficou sem resposta", name));
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
};

Reply make_reply(Shell& shell, std::shared_ptr<PendingCall> call) {
  // The last reference may go on any thread; PendingCall itself is only touched on the main one.
  // Everything goes through the gate: once the window has closed, an answer is dropped and a call's
  // WebKit side is left as it is, since no main loop will run again to release it and the process
  // is ending.
  struct Holder {
    std::shared_ptr<ReplyGate> gate;
    std::shared_ptr<PendingCall> call;
    ~Holder() {
      if (!call) return;
      std::lock_guard lock(gate->mu);
      if (gate->shell != nullptr) {
        gate->shell->post([c = std::move(call)]() mutable { c.reset(); });
      } else {
        (void)new std::shared_ptr<PendingCall>(std::move(call));  // left, never released
      }
    }
  };
  auto holder = std::make_shared<Holder>(Holder{shell.gate, std::move(call)});
  return Reply([holder](bool ok, nlohmann::ordered_json value) {
    std::lock_guard lock(holder->gate->mu);
    if (holder->gate->shell == nullptr) return;  // the window is gone: dropped
    holder->gate->shell->post([c = holder->call, ok, v = std::move(value)] { c->answer(ok, v); });
  });
}

ExecutionContext caller_context(const Shell& shell) {
  const char* uri = shell.view ? webkit_web_view_get_uri(shell.view) : nullptr;
  const std::string prefix = std::string(kPageOrigin) + "/";
  return uri != nullptr && std::string_view(uri).starts_with(prefix) ? ExecutionContext::local
                                                                      : ExecutionContext::remote;
}

std::string string_arg(const nlohmann::json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : "";
}

// The plugin commands the shell carries out itself; every other granted one is refused by name.
void run_plugin_command(Shell& shell, const std::string& key, const nlohmann::json& args, const Reply& reply) {
  const auto& pkg = shell.context.package_info;
  if (key == "plugin:event|listen") {
    reply.resolve(args.is_object() && args.contains("handler") ? args["handler"] : nlohmann::json(nullptr));
  } else if (key == "plugin:event|unlisten") {
    reply.resolve(nullptr);
  } else if (key == "plugin:window|close") {
    reply.resolve(nullptr);
    // After the answer has left: destroying the window ends the event loop.
    shell.post([&shell] {
      if (shell.window != nullptr) gtk_widget_destroy(shell.window);
    });
  } else if (key == "plugin:window|show" || key == "plugin:window|unminimize" || key == "plugin:window|set_focus") {
    const auto done = key.ends_with("show")         ? shell.show_window(kMainLabel)
                      : key.ends_with("unminimize") ? shell.unminimize_window(kMainLabel)
                                                    : shell.focus_window(kMainLabel);
    done ? reply.resolve(nullptr) : reply.reject(done.error());
  } else if (key == "plugin:deep-link|get_current") {
    reply.resolve(shell.current_links.empty() ? nlohmann::json(nullptr) : nlohmann::json(shell.current_links));
  } else if (key == "plugin:opener|open_url") {
    const std::string url = string_arg(args, "url");
    if (!shell.context.permission_checker->url_in_scope("opener", url)) {
      reply.reject(fmt::format("comando {}: endereço fora do escopo permitido", key));
      return;
    }
    g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, nullptr, nullptr);
    reply.resolve(nullptr);
  } else if (key == "plugin:app|name") {
    reply.resolve(pkg.name);
  } else if (key == "plugin:app|version") {
    reply.resolve(shell.context.configuration.version);
  } else if (key == "plugin:app|identifier") {
    reply.resolve(shell.context.configuration.identifier);
  } else {
    reply.reject(fmt::format("comando {}: não disponível nesta versão", key));
  }
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* webkit_reply,
                    gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  auto call = std::make_shared<PendingCall>(&shell, webkit_script_message_reply_ref(webkit_reply),
                                            JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
  std::string_view text;
  gchar* raw = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
  if (raw != nullptr) text = raw;
  // Wipes every text of the call, whichever way it ends below; what a handler keeps, it copies.
  CallMessage request(text);
  if (raw != nullptr) {
    // The raw text is wiped before it is freed, too.
    core::secure_wipe(raw, std::strlen(raw));
    g_free(raw);
  }
  if (!request.valid()) {
    call->name = "?";
    call->answer(false, "mensagem inválida");
    return TRUE;
  }
  call->name = request.name();
  const std::string name = call->name;
  Reply reply = make_reply(shell, std::move(call));

  if (name.starts_with("plugin:")) {
    if (!shell.context.permission_checker->allows(name, kMainLabel, caller_context(shell))) {
      reply.reject(fmt::format("comando {}: não permitido nesta janela", name));
      return TRUE;
    }
    run_plugin_command(shell, name, request.args(), reply);
    return TRUE;
  }
  hand_command(shell.callbacks.commands, shell.callbacks.handler, name, request.args(), std::move(reply));
  return TRUE;
}

}  // namespace

void connect_channel(Shell& shell) {
  const std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(shell.content, handler.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(shell.content, signal.c_str(), G_CALLBACK(on_message), &shell);
}

}  // namespace ondrel::app::shell::gtk
