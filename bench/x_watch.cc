// Times what happens on the X screen, for the benchmark. Each mode prints
// "ready" once it watches, then a line "<what> <epoch seconds> ..." for each
// moment (or "timeout"), and exits.
//
//   x-watch mapped TITLE TIMEOUT_S
//       The first window titled exactly TITLE that is viewable (mapped with all
//       its ancestors), the test `xdotool search --onlyvisible --name` makes.
//       It re-checks on every structure or property event of any window on the
//       screen (and every 50 ms besides), where xdotool's --sync polls every
//       500 ms.
//   x-watch click WINDOW X Y
//       Clicks the primary button at client pixel (X, Y) of WINDOW through
//       XTest, then moves the pointer to the screen's corner; "clicked" is
//       the moment the X server has taken the release (buttons act on it).
//       Timing the click here rather than around an xdotool run keeps the
//       process start-up of xdotool, tens of ms on a busy machine, out of it.
//   x-watch pane WINDOW X Y W H RRGGBB TIMEOUT_S CLICK_X CLICK_Y
//       Clicks at (CLICK_X, CLICK_Y) as above; then the first moment a 5 x 5
//       grid of points inside the rectangle (client pixels of WINDOW, which may
//       move meanwhile) all show RRGGBB within 8 per channel, polled every 2 ms
//       (one pixel read per poll until the centre shows the colour, so the
//       watcher itself costs the X server little).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kPanePollMs = 2;
constexpr int kWindowFallbackMs = 50;

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Windows come and go while we look at them; a vanished one is simply skipped.
int IgnoreErrors(Display* /*display*/, XErrorEvent* /*error*/) { return 0; }

std::string TitleOf(Display* display, Window window) {
  static const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  static const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && count > 0) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) {
    XFree(data);
  }
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) != 0 && name != nullptr) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

// Depth-first over the tree below `parent`, selecting structure and property
// events on every window on the way so that later changes wake us.
Window FindViewable(Display* display, Window parent, const std::string& title, int depth) {
  Window root_return = 0;
  Window parent_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, parent, &root_return, &parent_return, &children, &count) == 0) {
    return None;
  }
  Window found = None;
  for (unsigned int i = 0; i < count && found == None; ++i) {
    const Window child = children[i];
    XSelectInput(display, child, StructureNotifyMask | SubstructureNotifyMask | PropertyChangeMask);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, child, &attributes) == 0) {
      continue;
    }
    if (attributes.map_state == IsViewable && TitleOf(display, child) == title) {
      found = child;
    } else if (depth < 3) {
      found = FindViewable(display, child, title, depth + 1);
    }
  }
  if (children != nullptr) {
    XFree(children);
  }
  return found;
}

void DrainEvents(Display* display) {
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
  }
}

void WaitForEventOrTick(Display* display) {
  XFlush(display);
  if (XPending(display) > 0) {
    return;
  }
  pollfd fd{ConnectionNumber(display), POLLIN, 0};
  poll(&fd, 1, kWindowFallbackMs);
}

int WatchMapped(Display* display, const std::string& title, double timeout_s) {
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask | PropertyChangeMask);
  std::printf("ready\n");
  std::fflush(stdout);
  const double deadline = Now() + timeout_s;
  while (Now() < deadline) {
    DrainEvents(display);
    const Window found = FindViewable(display, root, title, 0);
    if (found != None) {
      std::printf("mapped %.6f %lu\n", Now(), found);
      return 0;
    }
    WaitForEventOrTick(display);
  }
  std::printf("timeout\n");
  return 1;
}

struct Rgb {
  int r, g, b;
};

// From 0xRRGGBB, as a TrueColor pixel of depth 24 has it too.
Rgb RgbOf(unsigned long pixel) {
  return Rgb{static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
             static_cast<int>(pixel & 0xff)};
}

bool Close(const Rgb& a, const Rgb& b) {
  return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
}

// Returns the moment the server has the release, or a negative number when
// the window is gone.
double Click(Display* display, Window window, int x, int y) {
  const Window root = DefaultRootWindow(display);
  int root_x = 0;
  int root_y = 0;
  Window child = 0;
  if (XTranslateCoordinates(display, window, root, x, y, &root_x, &root_y, &child) == 0) {
    return -1;
  }
  XTestFakeMotionEvent(display, -1, root_x, root_y, CurrentTime);
  XSync(display, False);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XSync(display, False);
  // About as long as a finger holds the button (and as xdotool's click).
  poll(nullptr, 0, 12);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  const double clicked = Now();
  // Out of the way: no hover picture or tooltip over what is timed next.
  XTestFakeMotionEvent(display, -1, 0, 0, CurrentTime);
  XSync(display, False);
  return clicked;
}

bool PrintClick(Display* display, Window window, int x, int y) {
  const double clicked = Click(display, window, x, y);
  if (clicked < 0) {
    std::printf("timeout no window\n");
    return false;
  }
  std::printf("clicked %.6f\n", clicked);
  std::fflush(stdout);
  return true;
}

int WatchPane(Display* display, Window window, int x, int y, int w, int h, Rgb colour, double timeout_s,
              int click_x, int click_y) {
  const Window root = DefaultRootWindow(display);
  constexpr int kGrid = 5;
  constexpr int kInset = 4;
  // The centre first: until it shows the colour, one read per poll.
  std::vector<std::pair<int, int>> points{{x + w / 2, y + h / 2}};
  for (int j = 0; j < kGrid; ++j) {
    for (int i = 0; i < kGrid; ++i) {
      points.emplace_back(x + kInset + (w - 2 * kInset - 1) * i / (kGrid - 1),
                          y + kInset + (h - 2 * kInset - 1) * j / (kGrid - 1));
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (!PrintClick(display, window, click_x, click_y)) {
    return 1;
  }
  const double deadline = Now() + timeout_s;
  while (Now() < deadline) {
    int origin_x = 0;
    int origin_y = 0;
    Window child = 0;
    if (XTranslateCoordinates(display, window, root, 0, 0, &origin_x, &origin_y, &child) != 0) {
      bool all = true;
      for (const auto& [px, py] : points) {
        XImage* image = XGetImage(display, root, origin_x + px, origin_y + py, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) {
          all = false;
          break;
        }
        const unsigned long pixel = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        if (!Close(RgbOf(pixel), colour)) {
          all = false;
          break;
        }
      }
      if (all) {
        std::printf("pane %.6f\n", Now());
        return 0;
      }
    }
    poll(nullptr, 0, kPanePollMs);
  }
  std::printf("timeout\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "x-watch: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(&IgnoreErrors);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "mapped" && argc == 4) {
    return WatchMapped(display, argv[2], std::atof(argv[3]));
  }
  if (mode == "click" && argc == 5) {
    std::printf("ready\n");
    std::fflush(stdout);
    return PrintClick(display, std::strtoul(argv[2], nullptr, 0), std::atoi(argv[3]), std::atoi(argv[4])) ? 0
                                                                                                          : 1;
  }
  if (mode == "pane" && argc == 11) {
    return WatchPane(display, std::strtoul(argv[2], nullptr, 0), std::atoi(argv[3]), std::atoi(argv[4]),
                     std::atoi(argv[5]), std::atoi(argv[6]), RgbOf(std::strtoul(argv[7], nullptr, 16)),
                     std::atof(argv[8]), std::atoi(argv[9]), std::atoi(argv[10]));
  }
  std::fprintf(stderr,
               "usage: x-watch mapped TITLE TIMEOUT_S\n"
               "       x-watch click WINDOW X Y\n"
               "       x-watch pane WINDOW X Y W H RRGGBB TIMEOUT_S CLICK_X CLICK_Y\n");
  return 2;
}
