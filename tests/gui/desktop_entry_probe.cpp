// Loads a .desktop file as the desktop does (GIO) and prints the program and arguments its Exec line
// gives, one a line, as GIO splits them when it launches the application, then "Icon=" and the icon's
// name; "not loaded" and status 1 when GIO refuses the file.
//   ondrel_desktop_entry_probe FILE

#include <gio/gdesktopappinfo.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(argv[1]);
  if (info == nullptr) {
    std::puts("not loaded");
    return 1;
  }
  const char* exec = g_app_info_get_commandline(G_APP_INFO(info));
  gchar** args = nullptr;
  int status = 1;
  if (exec != nullptr && g_shell_parse_argv(exec, nullptr, &args, nullptr)) {
    for (gchar** a = args; *a != nullptr; ++a) std::puts(*a);
    g_strfreev(args);
    GIcon* icon = g_app_info_get_icon(G_APP_INFO(info));
    gchar* icon_name = icon != nullptr ? g_icon_to_string(icon) : nullptr;
    std::printf("Icon=%s\n", icon_name != nullptr ? icon_name : "");
    g_free(icon_name);
    status = 0;
  } else {
    std::puts("no command line");
  }
  g_object_unref(info);
  return status;
}
