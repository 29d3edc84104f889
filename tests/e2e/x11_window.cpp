// x11_window: looks at the program's top-level window on $DISPLAY the way a window manager would.
//
//   x11_window info TITLE   prints {"id":…,"viewable":…,"width":…,"height":…,"min_width":…,"min_height":…}
//   x11_window close TITLE  asks the window to close (WM_DELETE_WINDOW), as a title bar's close button does
//   x11_window drop TITLE URI
//                           drags URI (a text/uri-list, as a file manager offers a file) from a window of its own
//                           onto the middle of the window and drops it there, whatever the window answered while
//                           the drag moved; prints {"accepted":…,"data_requested":…,"finished":…,"succeeded":…}
//   x11_window key TITLE KEYSYM
//                           gives the window the keyboard focus and presses and releases the key KEYSYM (an X
//                           keysym name such as Escape) on the keyboard, as a user does
//   x11_window screen       prints the whole screen as a binary PPM picture (P6), whatever windows it shows, the
//                           program's own dialogs and a window whose page is gone included
//   x11_window picture TITLE
//                           prints what the screen shows of the window as a binary PPM picture (P6) whose comment
//                           line "# window X Y WIDTH HEIGHT" tells where the whole window lies on the screen; the
//                           picture holds only its part on the screen (a pop-up over it shows, as a user sees it)
//
// Exits 1 when no top-level window has the title, 2 on a usage or display error, 3 when the window to picture
// shows nothing on the screen.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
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

// The source side of one drag and drop (the XDND protocol, version 5) onto `target`.
class XdndSource {
 public:
  XdndSource(Display* display, Window target) : display_(display), target_(target) {
    source_ = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
    selection_ = atom("XdndSelection");
    uri_list_ = atom("text/uri-list");
    XSetSelectionOwner(display, selection_, source_, CurrentTime);
  }
  ~XdndSource() { XDestroyWindow(display_, source_); }

  void run(const std::string& uri) {
    uri_ = uri + "\r\n";
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, target_, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, target_, DefaultRootWindow(display_), attributes.width / 2, attributes.height / 2,
                          &x, &y, &child);

    send("XdndEnter", {static_cast<long>(source_), 5L << 24, static_cast<long>(uri_list_), 0, 0});
    send("XdndPosition", {static_cast<long>(source_), 0, (static_cast<long>(x) << 16) | y, CurrentTime,
                          static_cast<long>(atom("XdndActionCopy"))});
    pump([&](const XClientMessageEvent& m) {
      if (m.message_type != atom("XdndStatus")) return false;
      accepted_ = (m.data.l[1] & 1) != 0;
      return true;
    });
    // Dropped whatever the window answered: a careless source must not get further than a careful one.
    send("XdndDrop", {static_cast<long>(source_), 0, CurrentTime, 0, 0});
    pump([&](const XClientMessageEvent& m) {
      if (m.message_type != atom("XdndFinished")) return false;
      finished_ = true;
      succeeded_ = (m.data.l[1] & 1) != 0;
      return true;
    });
    std::printf("{\"accepted\":%s,\"data_requested\":%s,\"finished\":%s,\"succeeded\":%s}\n", flag(accepted_),
                flag(data_requested_), flag(finished_), flag(succeeded_));
  }

 private:
  static const char* flag(bool b) { return b ? "true" : "false"; }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  void send(const char* type, std::initializer_list<long> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target_;
    event.xclient.message_type = atom(type);
    event.xclient.format = 32;
    int i = 0;
    for (long value : data) event.xclient.data.l[i++] = value;
    XSendEvent(display_, target_, False, NoEventMask, &event);
    XFlush(display_);
  }

  // Serves requests for the dragged data until `done` takes a message meant for the source, or 5 s pass.
  void pump(const std::function<bool(const XClientMessageEvent&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent event{};
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
        if (event.type == ClientMessage && done(event.xclient)) return;
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, 50);
    }
  }

  void answer(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    if (request.selection == selection_ && request.target == uri_list_) {
      data_requested_ = true;
      XChangeProperty(display_, request.requestor, request.property, uri_list_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(uri_.data()), static_cast<int>(uri_.size()));
      reply.xselection.property = request.property;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
    XFlush(display_);
  }

  Display* display_;
  Window target_;
  Window source_ = 0;
  Atom selection_ = 0, uri_list_ = 0;
  std::string uri_;
  bool accepted_ = false, data_requested_ = false, finished_ = false, succeeded_ = false;
};

// The screen's pixels in the rectangle (clipped to the screen) as a binary PPM on stdout, after `comment`.
int print_screen(Display* display, int left = 0, int top = 0, int width = -1, int height = -1,
                 const std::string& comment = {}) {
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);
  if (width < 0) width = attributes.width;
  if (height < 0) height = attributes.height;
  const int right = std::min(left + width, attributes.width), bottom = std::min(top + height, attributes.height);
  left = std::max(left, 0);
  top = std::max(top, 0);
  if (right <= left || bottom <= top) return 3;
  XImage* image = XGetImage(display, root, left, top, right - left, bottom - top, AllPlanes, ZPixmap);
  if (image == nullptr) return 2;
  const auto channel = [](unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0UL;
    int shift = 0;
    while (((mask >> shift) & 1UL) == 0) ++shift;
    const unsigned long max = mask >> shift;
    return ((pixel & mask) >> shift) * 255UL / max;
  };
  std::printf("P6\n%s%d %d\n255\n", comment.c_str(), image->width, image->height);
  std::string row(static_cast<std::size_t>(image->width) * 3, '\0');
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      row[x * 3] = static_cast<char>(channel(pixel, image->red_mask));
      row[x * 3 + 1] = static_cast<char>(channel(pixel, image->green_mask));
      row[x * 3 + 2] = static_cast<char>(channel(pixel, image->blue_mask));
    }
    std::fwrite(row.data(), 1, row.size(), stdout);
  }
  XDestroyImage(image);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "screen") == 0) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
      std::fprintf(stderr, "x11_window: cannot open the display\n");
      return 2;
    }
    const int status = print_screen(display);
    XCloseDisplay(display);
    return status;
  }
  const bool drop = argc == 4 && std::strcmp(argv[1], "drop") == 0;
  const bool key = argc == 4 && std::strcmp(argv[1], "key") == 0;
  if (!drop && !key &&
      (argc != 3 || (std::strcmp(argv[1], "info") != 0 && std::strcmp(argv[1], "close") != 0 &&
                     std::strcmp(argv[1], "picture") != 0))) {
    std::fprintf(stderr,
                 "usage: x11_window info|close|picture TITLE, x11_window drop TITLE URI, x11_window key TITLE KEYSYM, "
                 "x11_window screen\n");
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

  if (std::strcmp(argv[1], "picture") == 0) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    char comment[96];
    std::snprintf(comment, sizeof comment, "# window %d %d %d %d\n", x, y, attributes.width, attributes.height);
    const int status = attributes.map_state == IsViewable
                           ? print_screen(display, x, y, attributes.width, attributes.height, comment)
                           : 3;
    if (status == 3) std::fprintf(stderr, "x11_window: the window shows nothing on the screen\n");
    XCloseDisplay(display);
    return status;
  }
  if (drop) {
    XdndSource(display, window).run(argv[3]);
  } else if (key) {
    const KeySym keysym = XStringToKeysym(argv[3]);
    const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (code == 0 || !XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
      std::fprintf(stderr, "x11_window: no key %s, or no XTEST on the display\n", argv[3]);
      XCloseDisplay(display);
      return 2;
    }
    // With no window manager, the focus is given the way one would give it.
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XSync(display, False);
  } else if (std::strcmp(argv[1], "close") == 0) {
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
