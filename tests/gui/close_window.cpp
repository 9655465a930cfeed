// Asks a window to close as a window manager does when its close button is pressed: a
// WM_DELETE_WINDOW message of the WM_PROTOCOLS kind (ICCCM 4.2.8.1). Xvfb runs no window manager,
// and xdotool can only destroy a window or kill its client, which is not what a person does.
//   ondrel_close_window WINDOW_ID

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ondrel_close_window WINDOW_ID\n");
    return 2;
  }
  std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) {
    std::fprintf(stderr, "ondrel_close_window: no display\n");
    return 1;
  }
  const Window window = std::strtoul(argv[1], nullptr, 0);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  if (XSendEvent(display.get(), window, False, NoEventMask, &event) == 0) return 1;
  XSync(display.get(), False);
  return 0;
}
