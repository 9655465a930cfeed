// The application builder on GTK: single instance through GtkApplication on the session bus, the
// window "main" from the configuration, the set-up hook, and the event loop.

#include "app/shell/application.hpp"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "app/shell/deep_link.hpp"
#include "app/shell/gtk/shell.hpp"
#include "core/platform/platform.hpp"

namespace ondrel::app::shell {

namespace gtk {

namespace {

constexpr std::string_view kLogTarget = "ondrel_signing_agent_lib";

}  // namespace

void log_warning(const std::string& text) {
  if (auto logger = spdlog::get(std::string(kLogTarget))) logger->warn(text);
  else spdlog::warn(text);
}

namespace {

const WindowConfig* main_config(const Shell& shell) {
  for (const auto& w : shell.context.configuration.windows)
    if (w.label == kMainLabel) return &w;
  return nullptr;
}

GtkWindow* main_window(Shell& shell) { return shell.window ? GTK_WINDOW(shell.window) : nullptr; }

// GTK 3 reads no desktop-wide colour preference of its own; GNOME keeps it in this key, and the web
// view's prefers-color-scheme follows GTK's dark-theme preference.
void follow_dark_preference() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (schema == nullptr) return;
  const bool has_key = g_settings_schema_has_key(schema, "color-scheme");
  g_settings_schema_unref(schema);
  if (!has_key) return;
  GSettings* settings = g_settings_new("org.gnome.desktop.interface");
  // "default" leaves GTK's own preference (settings.ini, GTK_THEME) as it was at start.
  static gboolean gtk_own = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &gtk_own, nullptr);
  const auto apply = +[](GSettings* s, const char*, gpointer) {
    gchar* value = g_settings_get_string(s, "color-scheme");
    const gboolean dark = g_strcmp0(value, "prefer-dark") == 0    ? TRUE
                          : g_strcmp0(value, "prefer-light") == 0 ? FALSE
                                                                  : gtk_own;
    g_free(value);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
  };
  apply(settings, nullptr, nullptr);
  g_signal_connect(settings, "changed::color-scheme", G_CALLBACK(apply), nullptr);
  // Lives as long as the process, to keep following the key.
}

void create_main_window(Shell& shell) {
  const WindowConfig* config = main_config(shell);
  if (config == nullptr) return;
  GtkWidget* window = gtk_application_window_new(shell.app);
  shell.window = window;
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     s->window = nullptr;
                     s->view = nullptr;
                     // Only the window's end tells the agent: a second start that only handed its link
                     // over had no window and ends nothing.
                     if (s->close_channel() && s->callbacks.on_closed) s->callbacks.on_closed();
                   }),
                   &shell);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, config->title.c_str());
  gtk_window_set_default_size(w, config->width, config->height);
  GdkGeometry hints{};
  hints.min_width = config->min_width;
  hints.min_height = config->min_height;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(w, config->resizable ? TRUE : FALSE);
  if (config->center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);

  const auto& icon = shell.context.window_icon;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                               static_cast<int>(icon.height), static_cast<int>(icon.width * 4),
                                               nullptr, nullptr);
  gtk_window_set_icon(w, pixbuf);
  g_object_unref(pixbuf);

  // Under a WebDriver session the session's own web view fills the window once it asks for one.
  if (!shell.automation) place_web_view(shell, create_web_view(shell, false));
  if (config->visible) gtk_widget_show_all(window);
  if (config->focus) gtk_window_present(w);
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (!g_application_command_line_get_is_remote(command_line)) {
    // This process's own start.
    setup_web_context(shell);
    create_main_window(shell);
    shell.deep_link_from_args(shell.args, false);
    if (shell.callbacks.setup) shell.callbacks.setup(shell);
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> forwarded(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  shell.deep_link_from_args(forwarded, true);
  if (shell.callbacks.on_second_instance) shell.callbacks.on_second_instance(shell, forwarded, cwd ? cwd : "");
  return 0;
}

}  // namespace

Shell::Shell(AppContext ctx, AppCallbacks cb, std::vector<std::string> argv)
    : context(std::move(ctx)), callbacks(std::move(cb)), args(std::move(argv)),
      schemes(deep_link_schemes(context.configuration.plugins)) {
  gate->shell = this;
}

bool Shell::close_channel() {
  std::lock_guard lock(gate->mu);
  if (gate->shell == nullptr) return false;
  gate->shell = nullptr;
  return true;
}

std::string Shell::start_url() const {
  const WindowConfig* config = main_config(*this);
  return std::string(kPageOrigin) + "/" + (config ? config->url : "index.html");
}

void Shell::deep_link_from_args(const std::vector<std::string>& argv, bool notify) {
  auto links = launch_links(argv, schemes);
  if (links.empty()) return;
  current_links = links;
  if (!notify) return;
  const std::string payload = nlohmann::json(links).dump();
  for (const auto& listener : deep_link_listeners) listener(payload);
  (void)emit("deep-link://new-url", nlohmann::json(links));
}

std::expected<void, std::string> Shell::emit(std::string_view event, const nlohmann::json& payload) {
  if (view == nullptr) return std::unexpected("nenhuma página aberta para receber o evento");
  const std::string record =
      nlohmann::json{{"event", event}, {"payload", payload}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "record", "s", record.c_str());
  // The record travels as a string argument and is parsed by the page's dispatcher: no text of it is
  // ever spliced into script.
  // Whether the page took the event is known only later: a failure is logged then.
  webkit_web_view_call_async_javascript_function(
      view, "window.__SHELL_DISPATCH__ && window.__SHELL_DISPATCH__(record);", -1, g_variant_dict_end(&args), nullptr,
      nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) {
          log_warning(std::string("emit: ") + error->message);
          g_error_free(error);
        }
      },
      nullptr);
  return {};
}

bool Shell::has_window(std::string_view label) { return label == kMainLabel && window != nullptr; }

std::expected<void, std::string> Shell::show_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected("janela inexistente");
  gtk_widget_show(window);
  return {};
}

std::expected<void, std::string> Shell::unminimize_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected("janela inexistente");
  gtk_window_deiconify(main_window(*this));
  return {};
}

std::expected<void, std::string> Shell::focus_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected("janela inexistente");
  gtk_window_present(main_window(*this));
  return {};
}

std::expected<std::vector<std::string>, std::string> Shell::deep_link_current() { return current_links; }

void Shell::listen_deep_link(std::function<void(const std::string& payload)> listener) {
  deep_link_listeners.push_back(std::move(listener));
}

void Shell::post(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void Shell::exit(int status) {
  exit_status = status;
  if (window != nullptr) gtk_widget_destroy(window);
  g_application_quit(G_APPLICATION(app));
}

}  // namespace gtk

std::expected<int, std::string> run_application(AppContext context, AppCallbacks callbacks,
                                                std::vector<std::string> args) {
  g_set_prgname("ondrel-signing-agent");
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("não foi possível abrir a tela (display)");
  gtk::follow_dark_preference();

  gtk::Shell shell(std::move(context), std::move(callbacks), std::move(args));
#ifdef ONDREL_SHELL_AUTOMATION
  shell.automation = std::ranges::find(shell.args, "--shell-automation") != shell.args.end();
#endif
#ifdef ONDREL_SHELL_ENGINE_MENU
  // Development mode as the agent reads it at start: "--dev" anywhere, or ONDREL_AGENT_DEV=1.
  shell.engine_menu = std::ranges::find(shell.args, "--dev") != shell.args.end() ||
                      core::platform::env_var("ONDREL_AGENT_DEV").text == "1";
#endif
  const std::string id = shell.context.configuration.identifier;

  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  GError* error = nullptr;
  // GLib would silently run without a bus; the warning says that single instance is off.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    g_object_unref(bus);
  } else {
    gtk::log_warning(std::string("instância única desativada: sem barramento de sessão (") +
                     (error ? error->message : "?") + ")");
    g_clear_error(&error);
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  }
  shell.app = gtk_application_new(id.c_str(), flags);
  if (!g_application_register(G_APPLICATION(shell.app), nullptr, &error)) {
    gtk::log_warning(std::string("instância única desativada: ") +
                     (error ? error->message : "?"));
    g_clear_error(&error);
    g_object_unref(shell.app);
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    shell.app = gtk_application_new(id.c_str(), flags);
  }
  g_signal_connect(shell.app, "command-line", G_CALLBACK(gtk::on_command_line), &shell);

  std::vector<char*> argv;
  for (auto& a : shell.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(shell.app), static_cast<int>(shell.args.size()), argv.data());
  g_object_unref(shell.app);
  // Also when no window was ever made: nothing settled from now on looks for this shell.
  (void)shell.close_channel();
  return status != 0 ? status : shell.exit_status;
}

void prepare_process_environment() {
#ifndef ONDREL_SHELL_AUTOMATION
  // WebKit opens a remote inspector port whenever these are set; a release build never does. The
  // environment is changed only while no other thread exists (another thread reading it meanwhile,
  // as getenv does anywhere, would be a data race).
  g_unsetenv("WEBKIT_INSPECTOR_SERVER");
  g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
#endif
}

}  // namespace ondrel::app::shell
