// frame_watch: starts a windowed program and watches it from outside, the way a person in front of the screen
// sees it, then reports as one JSON line:
//
//   frame_watch [--memory-at S] [--max-seconds T] [--settle-ms M] [--snapshot FILE.ppm] -- PROGRAM [ARGS...]
//
//   map_ms          process start to the mapping of its first top-level window
//   width, height   that window's size
//   first_frame_ms  process start to the first moment the window shows more than one flat colour
//   drawn_ms        process start to the first moment the window shows the picture it settles on: a picture
//                   it still shows (or shows again, as a blinking caret does) in its last M milliseconds;
//                   null when that picture is one flat colour (nothing was drawn)
//   settled         true when the window showed no new picture in its last M milliseconds
//   frames          how many pictures the window showed, one after another
//   ui_rss_kib      resident memory of the program's process at S seconds (default 10)
//   pss_kib         proportional memory of the program and every process below it at S seconds
//   processes       the name and proportional memory of each of those processes
//
// The watch ends once the memory is read and the window has shown no new picture for M milliseconds (default
// 2000), or at T seconds (default 60). Drawing is followed through the X Damage extension: every damaged
// rectangle is copied from the window into a shadow picture, so a frame costs the watcher only what changed.
// Times come from one monotonic clock read just before the fork. At the end the program gets SIGTERM (SIGKILL
// after 5 s); the watcher returns once it and the processes it started are gone, so the next run starts on a
// quiet machine. --snapshot writes the window's last picture as a PPM file (to check what was measured).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Frame {
  double ms;
  std::uint64_t hash;
  bool flat;
};

struct Options {
  double memory_at_s = 10;
  double max_s = 60;
  double settle_ms = 2000;
  const char* snapshot = nullptr;
  std::vector<char*> command;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: frame_watch [--memory-at S] [--max-seconds T] [--settle-ms M] [--snapshot FILE.ppm] -- PROGRAM "
               "[ARGS...]\n");
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (i + 1 >= argc) usage();
    if (std::strcmp(argv[i], "--memory-at") == 0) {
      o.memory_at_s = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--max-seconds") == 0) {
      o.max_s = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--settle-ms") == 0) {
      o.settle_ms = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--snapshot") == 0) {
      o.snapshot = argv[++i];
    } else {
      usage();
    }
  }
  if (i >= argc - 1 || o.memory_at_s <= 0 || o.max_s < o.memory_at_s) usage();
  for (++i; i < argc; ++i) o.command.push_back(argv[i]);
  o.command.push_back(nullptr);
  return o;
}

// The window's picture as the watcher last copied it, 32 bits a pixel.
class Shadow {
 public:
  void resize(int width, int height) {
    width_ = width;
    height_ = height;
    pixels_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  }

  // Copies one rectangle of the window; false when it cannot be read.
  bool copy(Display* display, Window window, int x, int y, int w, int h) {
    x = std::max(x, 0);
    y = std::max(y, 0);
    w = std::min(w, width_ - x);
    h = std::min(h, height_ - y);
    if (w <= 0 || h <= 0) return true;
    XImage* image =
        XGetImage(display, window, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    for (int row = 0; row < h; ++row) {
      std::uint32_t* out =
          &pixels_[static_cast<std::size_t>(y + row) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)];
      if (image->bits_per_pixel == 32) {
        std::memcpy(out, image->data + static_cast<std::ptrdiff_t>(row) * image->bytes_per_line,
                    static_cast<std::size_t>(w) * 4);
        for (int col = 0; col < w; ++col) out[col] &= 0xffffffu;
      } else {
        for (int col = 0; col < w; ++col) out[col] = static_cast<std::uint32_t>(XGetPixel(image, col, row) & 0xffffffu);
      }
    }
    XDestroyImage(image);
    return true;
  }

  [[nodiscard]] bool flat() const {
    for (std::uint32_t p : pixels_)
      if (p != pixels_.front()) return false;
    return true;
  }

  // FNV-1a over the pixels: equal pictures, equal hashes; different ones collide with negligible chance.
  [[nodiscard]] std::uint64_t hash() const {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint32_t p : pixels_) {
      h ^= p;
      h *= 1099511628211ull;
    }
    return h;
  }

  // Binary PPM: "P6", the size, 255, then red, green, blue bytes per pixel.
  void write_ppm(const char* path) const {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width_ << " " << height_ << "\n255\n";
    for (std::uint32_t p : pixels_) {
      const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
      out.write(rgb, 3);
    }
  }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint32_t> pixels_;
};

std::optional<long> status_kib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return std::nullopt;
}

std::optional<long> pss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  }
  return std::nullopt;
}

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The process and everything below it, parents before children.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses; the last ')' ends it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [begin, end] = children.equal_range(tree[i]);
    for (auto it = begin; it != end; ++it) tree.push_back(it->second);
  }
  return tree;
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"";
}

std::string number_or_null(std::optional<double> v) {
  if (!v) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", *v);
  return text;
}

struct Memory {
  std::optional<long> ui_rss_kib;
  long pss_kib = 0;
  std::string processes;  // JSON array of {name, pss_kib}
};

Memory read_memory(pid_t pid) {
  Memory m;
  m.ui_rss_kib = status_kib(pid, "VmRSS:");
  m.processes = "[";
  for (pid_t p : process_tree(pid)) {
    const auto pss = pss_kib(p);
    if (!pss) continue;
    m.pss_kib += *pss;
    if (m.processes.size() > 1) m.processes += ",";
    m.processes += "{\"name\":" + json_text(process_name(p)) + ",\"pss_kib\":" + std::to_string(*pss) + "}";
  }
  m.processes += "]";
  return m;
}

void stop(pid_t pid, const std::vector<pid_t>& tree) {
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The web and network processes end when their parent's connection closes; wait for them, not for a pid
  // that another process may have taken since.
  const auto helpers_deadline = Clock::now() + std::chrono::seconds(5);
  for (std::size_t i = 1; i < tree.size(); ++i) {
    while (kill(tree[i], 0) == 0 && Clock::now() < helpers_deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "frame_watch: cannot open the display\n");
    return 2;
  }
  int damage_event = 0, damage_error = 0, fixes_event = 0, fixes_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error) ||
      !XFixesQueryExtension(display, &fixes_event, &fixes_error)) {
    std::fprintf(stderr, "frame_watch: the display has no Damage or XFixes extension\n");
    return 2;
  }
  // A window that goes away while it is copied is no reason to stop watching (the default handler exits).
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    close(ConnectionNumber(display));
    dup2(STDERR_FILENO, STDOUT_FILENO);  // standard output carries the report only
    execvp(options.command[0], options.command.data());
    std::fprintf(stderr, "frame_watch: cannot start %s: %s\n", options.command[0], std::strerror(errno));
    _exit(127);
  }
  auto elapsed_ms = [start] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };

  Window target = 0;
  Damage damage = 0;
  XserverRegion parts = XFixesCreateRegion(display, nullptr, 0);
  Shadow shadow;
  std::optional<double> map_ms, first_frame_ms;
  int width = 0, height = 0;
  std::vector<Frame> frames;
  std::set<std::uint64_t> seen;
  double last_new_picture_ms = 0;
  std::optional<Memory> memory;
  bool exited = false;

  for (;;) {
    const double now = elapsed_ms();
    if (!exited) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) exited = true;
    }
    if (exited) break;
    if (!memory && now >= options.memory_at_s * 1000) memory = read_memory(pid);
    const bool quiet = first_frame_ms && now - last_new_picture_ms >= options.settle_ms;
    if ((memory && quiet) || now >= options.max_s * 1000) break;
    if (XPending(display) == 0) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      poll(&fd, 1, 20);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify && target == 0 && event.xmap.event == root && !event.xmap.override_redirect) {
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(display, event.xmap.window, &attributes) || attributes.width < 64 ||
          attributes.height < 64)
        continue;
      target = event.xmap.window;
      map_ms = now;
      width = attributes.width;
      height = attributes.height;
      shadow.resize(width, height);
      damage = XDamageCreate(display, target, XDamageReportNonEmpty);
    } else if (event.type == damage_event + XDamageNotify && target != 0) {
      // Everything damaged so far, then copied: a burst of drawing becomes one frame.
      XDamageSubtract(display, damage, None, parts);
      int count = 0;
      XRectangle bounds;
      XRectangle* rects = XFixesFetchRegionAndBounds(display, parts, &count, &bounds);
      // A rectangle that cannot be read (the window is going away) keeps its last picture.
      for (int i = 0; i < count; ++i)
        shadow.copy(display, target, rects[i].x, rects[i].y, rects[i].width, rects[i].height);
      if (rects != nullptr) XFree(rects);
      const std::uint64_t hash = shadow.hash();
      if (frames.empty() || frames.back().hash != hash) {
        frames.push_back({now, hash, shadow.flat()});
        if (!first_frame_ms && !frames.back().flat) first_frame_ms = now;
        if (seen.insert(hash).second) last_new_picture_ms = now;
      }
    }
  }
  const double end_ms = elapsed_ms();
  const bool settled = first_frame_ms && end_ms - last_new_picture_ms >= options.settle_ms;
  if (options.snapshot != nullptr && target != 0) shadow.write_ppm(options.snapshot);
  if (!exited) stop(pid, process_tree(pid));

  // The settled picture: the last one shown before the settle window and every one shown inside it (a blinking
  // caret alternates between two).
  std::set<std::uint64_t> settled_on;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool last_before = frames[i].ms <= end_ms - options.settle_ms &&
                             (i + 1 == frames.size() || frames[i + 1].ms > end_ms - options.settle_ms);
    if (last_before || frames[i].ms > end_ms - options.settle_ms) settled_on.insert(frames[i].hash);
  }
  std::optional<double> drawn_ms;
  for (const Frame& f : frames) {
    if (!f.flat && settled_on.count(f.hash) != 0) {
      drawn_ms = f.ms;
      break;
    }
  }

  std::printf(
      "{\"map_ms\":%s,\"width\":%d,\"height\":%d,\"first_frame_ms\":%s,\"drawn_ms\":%s,\"settled\":%s,\"frames\":%zu,"
      "\"exited_early\":%s,"
      "\"ui_rss_kib\":%s,\"pss_kib\":%s,\"processes\":%s}\n",
      number_or_null(map_ms).c_str(), width, height, number_or_null(first_frame_ms).c_str(),
      number_or_null(drawn_ms).c_str(), settled ? "true" : "false", frames.size(), exited ? "true" : "false",
      memory && memory->ui_rss_kib ? std::to_string(*memory->ui_rss_kib).c_str() : "null",
      memory ? std::to_string(memory->pss_kib).c_str() : "null", memory ? memory->processes.c_str() : "[]");
  XFixesDestroyRegion(display, parts);
  XCloseDisplay(display);
  return map_ms && first_frame_ms && drawn_ms && memory ? 0 : 1;
}
