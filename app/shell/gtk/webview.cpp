// The web view of the window "main": the page served from the embedded table under our secure URI
// scheme, the page scripts, navigation limited to the page (links for the opener go to the system),
// no downloads and no context menu of the engine's own, and, in debug builds, the hand-over of the view
// to a WebDriver session.

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "app/shell/gtk/shell.hpp"

namespace ondrel::app::shell::gtk {

namespace {

void finish_with_text(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  if (path.empty() || path == "/") path = "/index.html";

  const auto& assets = shell.context.assets;
  auto bytes = host == "localhost" ? assets.lookup(path) : std::nullopt;
  if (!bytes) {
    finish_with_text(request, 404, "Not Found", "não encontrado");
    return;
  }
  const auto size = bytes->size();
  auto* owned = new std::vector<std::uint8_t>(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(owned->data(), size, +[](gpointer p) {
    delete static_cast<std::vector<std::uint8_t>*>(p);
  }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  const std::string type(content_type_for(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // WebKit answers nosniff for custom schemes: without this header scripts and styles are refused.
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (path.ends_with(".html")) {
    const auto csp = compose_csp(shell.context.configuration.security.csp, assets.policy_hashes(path));
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

bool is_page_address(std::string_view uri) {
  const std::string prefix = std::string(kPageOrigin) + "/";
  return uri.starts_with(prefix);
}

// A link for the opener: a scheme of its scope, and a target of its own or Ctrl or Shift held.
void open_externally(Shell& shell, WebKitNavigationAction* action, bool new_window) {
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return;
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  if (!new_window && (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) == 0) return;
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr || !shell.context.permission_checker->url_in_scope("opener", uri)) return;
  g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the view cannot show is dropped, where the engine would save it as a download.
    if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window && uri != nullptr && is_page_address(uri) &&
      (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) == 0) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (!new_window && uri != nullptr && std::string_view(uri) == "about:blank" && shell.automation) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  open_externally(shell, action, new_window);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The window saves nothing: a download, whatever started it (the engine's menu, a link with the
// download attribute, a response the view cannot show), would fetch past the navigation policy and
// write into the user's folders without asking.
void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
  log_warning("download recusado: a janela não salva arquivos");
}

#ifdef ONDREL_SHELL_AUTOMATION
WebKitWebView* automation_web_view(WebKitAutomationSession*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  WebKitWebView* view = create_web_view(shell, true);
  place_web_view(shell, view);
  if (shell.window != nullptr) gtk_widget_show_all(shell.window);
  return view;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell.context.package_info.name.c_str());
  const auto& v = shell.context.package_info.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_web_view), &shell);
}
#endif

}  // namespace

void setup_web_context(Shell& shell) {
  shell.web_context = webkit_web_context_get_default();
  // One page of our own: no back-forward or resource caches worth their memory.
  webkit_web_context_set_cache_model(shell.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(shell.web_context, scheme.c_str(), serve_page_file, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  g_signal_connect(shell.web_context, "download-started", G_CALLBACK(refuse_download), nullptr);

  shell.content = webkit_user_content_manager_new();
  for (const auto script : shell.context.plugin_scripts) {
    const std::string source(script);
    WebKitUserScript* user_script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(shell.content, user_script);
    webkit_user_script_unref(user_script);
  }
  connect_channel(shell);

#ifdef ONDREL_SHELL_AUTOMATION
  if (shell.automation) {
    webkit_web_context_set_automation_allowed(shell.web_context, TRUE);
    g_signal_connect(shell.web_context, "automation-started", G_CALLBACK(automation_started), &shell);
  }
#endif
}

WebKitWebView* create_web_view(Shell& shell, bool controlled_by_automation) {
  WebKitSettings* settings = webkit_settings_new();
  // Software rendering in the web process: no GL context to set up, and far less memory.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.web_context,
                                            "user-content-manager", shell.content, "settings", settings,
                                            "is-controlled-by-automation", controlled_by_automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &shell);
  // The engine's menu offers Reload, which drops the screen the page shows while the agent's operation
  // stays open, and Download Linked File on a link. Handled here: nothing is shown.
  if (!shell.engine_menu)
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
  // A page that closes itself closes the window (WebDriver's Close Window does the same).
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     auto& s = *static_cast<Shell*>(data);
                     if (s.window != nullptr) gtk_widget_destroy(s.window);
                   }),
                   &shell);
  return view;
}

void place_web_view(Shell& shell, WebKitWebView* view) {
  if (shell.window == nullptr) return;
  if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(shell.window))) gtk_widget_destroy(old);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(view));
  shell.view = view;
  webkit_web_view_load_uri(view, shell.start_url().c_str());
}

}  // namespace ondrel::app::shell::gtk
