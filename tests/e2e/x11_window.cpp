// x11_window: looks at the program's top-level window on $DISPLAY the way a window manager would.
//
//   x11_window info TITLE   prints {"id":…,"viewable":…,"width":…,"height":…,"min_width":…,"min_height":…}
//   x11_window close TITLE  asks the window to close (WM_DELETE_WINDOW), as a title bar's close button does
//
// Exits 1 when no top-level window has the title, 2 on a usage or display error.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string window_title(Display* display, Window window) {
  // GTK sets both the UTF-8 _NET_WM_NAME and the legacy WM_NAME; prefer the first.
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &remaining,
                         &data) == Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

Window find_window(Display* display, const char* title) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    if (window_title(display, children[i]) == title) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "info") != 0 && std::strcmp(argv[1], "close") != 0)) {
    std::fprintf(stderr, "usage: x11_window info|close TITLE\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x11_window: cannot open the display\n");
    return 2;
  }
  const Window window = find_window(display, argv[2]);
  if (window == 0) {
    XCloseDisplay(display);
    return 1;
  }

  if (std::strcmp(argv[1], "close") == 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
  } else {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    XSizeHints hints{};
    long supplied = 0;
    int min_width = 0, min_height = 0;
    if (XGetWMNormalHints(display, window, &hints, &supplied) && (hints.flags & PMinSize)) {
      min_width = hints.min_width;
      min_height = hints.min_height;
    }
    std::printf("{\"id\":%lu,\"viewable\":%s,\"width\":%d,\"height\":%d,\"min_width\":%d,\"min_height\":%d}\n",
                static_cast<unsigned long>(window), attributes.map_state == IsViewable ? "true" : "false",
                attributes.width, attributes.height, min_width, min_height);
  }
  XCloseDisplay(display);
  return 0;
}
