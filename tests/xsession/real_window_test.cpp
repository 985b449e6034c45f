// The real launcher in a real X session: Xvfb with no window manager, input
// from xdotool, pictures taken with ImageMagick's import, properties read
// with Xlib, the sample game served by nginx.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/nginx.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zv::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string title = "Короче, мирвенга";

// Polls `ready` every 10 ms until it holds or `limit` has passed.
bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Standard output of a short command (its standard error is left out).
std::string output(const std::vector<std::string>& args) { return runProgram(args).out; }

// xdotool with `args`, words split at spaces.
void xdotool(const std::string& args) {
  std::vector<std::string> argv{"xdotool"};
  for (size_t at = 0; at < args.size();) {
    const size_t space = std::min(args.find(' ', at), args.size());
    if (space > at) argv.push_back(args.substr(at, space - at));
    at = space + 1;
  }
  ASSERT_EQ(runProgram(argv).exit, 0) << args;
}

// A picture of the screen, from import, as rows of RGB.
struct Picture {
  int width = 0, height = 0;
  std::string rgb;
  unsigned long at(int x, int y) const {
    const size_t i = (size_t(y) * width + x) * 3;
    return (unsigned long)(uint8_t(rgb[i])) << 16 | (unsigned long)(uint8_t(rgb[i + 1])) << 8 | uint8_t(rgb[i + 2]);
  }
};
int red(unsigned long c) { return int(c >> 16 & 255); }
int green(unsigned long c) { return int(c >> 8 & 255); }
int blue(unsigned long c) { return int(c & 255); }
bool amberish(unsigned long c) { return red(c) > 200 && green(c) > 130 && green(c) < 225 && blue(c) < 150; }

Picture screenshot() {
  const std::string ppm = output({"import", "-silent", "-window", "root", "-depth", "8", "ppm:-"});
  Picture p;
  // "P6\n<w> <h>\n255\n" then the pixels.
  int maxval = 0, used = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &p.width, &p.height, &maxval, &used) != 3 || maxval != 255) return p;
  p.rgb = ppm.substr(size_t(used) + 1);
  if (p.rgb.size() < size_t(p.width) * p.height * 3) p.width = p.height = 0;
  return p;
}

// One X server for the whole suite, with no window manager, and the sample
// game published once.
class XSession : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    shared = new Shared;
    const std::string displayFile = shared->dir / "display";
    shared->xvfb = std::make_unique<Background>(std::vector<std::string>{
        "sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>'" + displayFile + "'"});
    std::string number;
    ASSERT_TRUE(waitFor([&] {
      number = exists(displayFile) ? readFile(displayFile) : "";
      return !number.empty() && number.back() == '\n';
    })) << "Xvfb did not start";
    shared->display = ":" + number.substr(0, number.size() - 1);
    ::setenv("DISPLAY", shared->display.c_str(), 1);
    shared->x = XOpenDisplay(shared->display.c_str());
    ASSERT_NE(shared->x, nullptr);

    const std::string build = shared->dir / "build", srv = shared->dir / "srv";
    ASSERT_EQ(runProgram({ZV_SOURCE_DIR "/scripts/make-sample", build}).exit, 0);
    const ProgramResult published = runProgram({ZV_BINARY_DIR "/zelvanor-publish", "--version", "7", "--title",
                                                "Зимняя сборка", "--run", "Zelvanor.app", build, srv});
    ASSERT_EQ(published.exit, 0) << published.err;
    shared->nginx = std::make_unique<Nginx>(srv);

    // The system's opener, as the launcher finds it on PATH: it records
    // what it was asked to open.
    writeFile(shared->dir / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (shared->dir / "opened") + "'\n");
    ASSERT_EQ(::chmod((shared->dir / "bin/xdg-open").c_str(), 0755), 0);
  }
  static void TearDownTestSuite() {
    if (!shared) return;
    if (shared->x) XCloseDisplay(shared->x);
    shared->nginx.reset();
    if (shared->xvfb) {
      shared->xvfb->signal(SIGTERM);
      shared->xvfb->wait();
    }
    delete shared;
    shared = nullptr;
  }

 protected:
  struct Shared {
    TempDir dir;
    std::unique_ptr<Background> xvfb;
    std::string display;
    Display* x = nullptr;
    std::unique_ptr<Nginx> nginx;
  };
  static Shared* shared;

  TempDir dir;
  std::string root = dir / "game";
  // Killed with what it started, when a test ends with it still running.
  std::unique_ptr<Background> launcher;
  std::optional<int> exitStatus;
  Window window = 0;

  // Starts the launcher and waits for its window to be mapped.
  void start() {
    const std::string path = (shared->dir / "bin") + ":" + std::getenv("PATH");
    launcher = std::make_unique<Background>(
        std::vector<std::string>{ZV_BINARY_DIR "/zelvanor-launcher", "--server", shared->nginx->baseUrl(), "--root",
                                 root},
        std::vector<std::string>{"QT_QPA_PLATFORM=xcb", "DISPLAY=" + shared->display, "PATH=" + path});
    std::string id;
    ASSERT_TRUE(waitFor([&] {
      id = output({"xdotool", "search", "--onlyvisible", "--name", title});
      return !id.empty() || exited();
    })) << "no window";
    ASSERT_FALSE(exited()) << launcherOutput();
    window = Window(std::stoul(id));
  }
  bool exited() {
    if (exitStatus) return true;
    if (launcher->running()) return false;
    exitStatus = launcher->wait();
    return true;
  }
  std::string launcherOutput() const { return launcher ? launcher->out() + launcher->err() : std::string(); }
  // The window's top-left corner on the screen.
  std::pair<int, int> origin() {
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(shared->x, window, DefaultRootWindow(shared->x), 0, 0, &x, &y, &child);
    return {x, y};
  }
  std::vector<long> property(const char* name, Atom type) {
    Atom actual;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(shared->x, window, XInternAtom(shared->x, name, False), 0, 1 << 22, False, type, &actual,
                           &format, &n, &after, &data) == Success &&
        data) {
      if (format == 32)
        out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
      else
        for (unsigned long i = 0; i < n; ++i) out.push_back(data[i]);
      XFree(data);
    }
    return out;
  }
  // The window's pixel at (x, y) of its own content.
  unsigned long pixel(const Picture& p, int x, int y) {
    auto [ox, oy] = origin();
    return p.at(ox + x, oy + y);
  }
  // Waits until the play button shows its gold face: the game is ready.
  bool waitUntilReady() {
    return waitFor([&] {
      const Picture p = screenshot();
      return p.width > 0 && amberish(pixel(p, 684, 470));
    });
  }
  void moveTo(int x, int y) {
    auto [ox, oy] = origin();
    xdotool("mousemove --sync " + std::to_string(ox + x) + " " + std::to_string(oy + y));
  }
  bool gameStarted() { return exists(root + "/launched.txt"); }
};
XSession::Shared* XSession::shared = nullptr;

TEST_F(XSession, TheWindowMapsFramelessAt960By560WithTitleAndIcon) {
  start();
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(shared->x, window, &a));
  EXPECT_EQ(a.width, 960);
  EXPECT_EQ(a.height, 560);
  EXPECT_EQ(a.map_state, IsViewable);
  // Centred on the 1280 x 800 screen, nothing around it.
  EXPECT_EQ(origin(), std::make_pair((1280 - 960) / 2, (800 - 560) / 2));

  const Atom utf8 = XInternAtom(shared->x, "UTF8_STRING", False);
  const std::vector<long> name = property("_NET_WM_NAME", utf8);
  EXPECT_EQ(std::string(name.begin(), name.end()), title);
  // Frameless: the window asks for no decorations (Motif hints, flag 2 with decorations 0).
  const std::vector<long> motif = property("_MOTIF_WM_HINTS", AnyPropertyType);
  ASSERT_GE(motif.size(), 3u);
  EXPECT_TRUE(motif[0] & 2);
  EXPECT_EQ(motif[2], 0);
  // The desktop entry's StartupWMClass names this window's class.
  const std::vector<long> wmClass = property("WM_CLASS", XA_STRING);
  const std::string classes(wmClass.begin(), wmClass.end());
  EXPECT_NE(classes.find(std::string("zelvanor-launcher") + '\0'), std::string::npos) << classes;
  // Its icon in every size: width, height, then the pixels, one after another.
  const std::vector<long> icon = property("_NET_WM_ICON", XA_CARDINAL);
  std::vector<long> sizes;
  for (size_t i = 0; i + 1 < icon.size(); i += 2 + size_t(icon[i] * icon[i + 1])) {
    EXPECT_EQ(icon[i], icon[i + 1]);
    sizes.push_back(icon[i]);
  }
  EXPECT_EQ(sizes, (std::vector<long>{16, 32, 48, 64, 128, 256, 512}));
}

TEST_F(XSession, AClickOnPlayStartsTheGameAndTheLauncherExitsAMomentLater) {
  start();
  ASSERT_TRUE(waitUntilReady()) << launcherOutput();
  EXPECT_FALSE(gameStarted());
  moveTo(794, 482);
  // The launcher quits 1.2 s after it has started the game, and it starts
  // the game only after the click: its exit is at least that long after the
  // click, however long the game's own start takes to show, and comes
  // without waiting for anything else (within a bound a loaded machine keeps).
  const auto clicked = Clock::now();
  xdotool("click 1");
  ASSERT_TRUE(waitFor([&] { return gameStarted(); }, 10s));
  ASSERT_TRUE(waitFor([&] { return exited(); }, 10s));
  const double after = std::chrono::duration<double>(Clock::now() - clicked).count();
  EXPECT_GE(after, 1.1);
  EXPECT_EQ(*exitStatus, 0);
}

TEST_F(XSession, ReturnStartsTheGameLikeAClick) {
  start();
  ASSERT_TRUE(waitUntilReady());
  // A real key press (XTEST) to whichever window has the focus: the launcher took it when it mapped.
  xdotool("key Return");
  EXPECT_TRUE(waitFor([&] { return gameStarted(); }, 10s));
  EXPECT_TRUE(waitFor([&] { return exited(); }, 10s));
}

TEST_F(XSession, DraggingTheTitleAreaMovesTheWindowByTheDragsDistance) {
  start();
  const auto [x0, y0] = origin();
  moveTo(300, 20);
  xdotool("mousedown 1");
  for (int step = 1; step <= 5; ++step)
    xdotool("mousemove --sync " + std::to_string(x0 + 300 + 24 * step) + " " + std::to_string(y0 + 20 + 10 * step));
  xdotool("mouseup 1");
  EXPECT_TRUE(waitFor([&] { return origin() == std::make_pair(x0 + 120, y0 + 50); }, 5s))
      << origin().first << "," << origin().second;
}

TEST_F(XSession, TheCloseControlClosesAndTheMinimiseControlIconifies) {
  start();
  // Without a window manager, iconifying is the window's request to one: a
  // WM_CHANGE_STATE message to the root window asking for IconicState.
  XSelectInput(shared->x, DefaultRootWindow(shared->x), StructureNotifyMask | SubstructureNotifyMask);
  XSync(shared->x, False);
  moveTo(960 - 14 - 24 - 6 - 12, 19);
  xdotool("click 1");
  const Atom changeState = XInternAtom(shared->x, "WM_CHANGE_STATE", False);
  bool iconify = false;
  waitFor([&] {
    while (XPending(shared->x)) {
      XEvent e;
      XNextEvent(shared->x, &e);
      if (e.type == ClientMessage && e.xclient.message_type == changeState && e.xclient.window == window)
        iconify = e.xclient.data.l[0] == IconicState;
    }
    return iconify;
  }, 5s);
  EXPECT_TRUE(iconify);
  XSelectInput(shared->x, DefaultRootWindow(shared->x), NoEventMask);
  EXPECT_FALSE(exited());

  moveTo(960 - 14 - 12, 19);
  xdotool("click 1");
  EXPECT_TRUE(waitFor([&] { return exited(); }, 10s));
  EXPECT_EQ(exitStatus.value_or(-1), 0);
  EXPECT_FALSE(gameStarted());
}

// The links row, found in pictures: runs of inked columns in its band,
// apart by more than a word space. With a version text: version, game
// folder, check files, website. Only ink that stays in every picture counts:
// the snow keeps falling through the row, the texts do not move.
std::vector<std::pair<int, int>> rowItems(const std::vector<Picture>& shots, int ox, int oy) {
  std::vector<std::pair<int, int>> items;
  int gap = 99;
  for (int x = 50; x < 640; ++x) {
    bool ink = false;
    for (int y = 532; y < 548 && !ink; ++y) {
      ink = true;
      for (const Picture& p : shots) {
        const unsigned long c = p.at(ox + x, oy + y);
        ink = ink && red(c) + green(c) + blue(c) > 150;
      }
    }
    if (ink) {
      if (gap > 9) items.push_back({x, x});
      items.back().second = x;
      gap = 0;
    } else {
      ++gap;
    }
  }
  return items;
}

TEST_F(XSession, HoveringALinkTurnsItAmberAndItsClickOpensTheGameFolder) {
  start();
  ASSERT_TRUE(waitUntilReady());
  auto [ox, oy] = origin();
  // Pictures over 0.6 s: the slowest flake falls 12 points in that time.
  std::vector<Picture> shots;
  for (const auto first = Clock::now(); shots.size() < 3 || Clock::now() - first < 600ms;) shots.push_back(screenshot());
  const Picture& rest = shots.front();
  const auto items = rowItems(shots, ox, oy);
  ASSERT_EQ(items.size(), 4u) << "version, three links";
  const auto [left, right] = items[1];
  auto amberIn = [&](const Picture& p) {
    int n = 0;
    for (int x = left; x <= right; ++x)
      for (int y = 530; y < 550; ++y) n += amberish(p.at(ox + x, oy + y));
    return n;
  };
  EXPECT_EQ(amberIn(rest), 0);
  moveTo((left + right) / 2, 540);
  Picture hot;
  EXPECT_TRUE(waitFor([&] { return hot = screenshot(), amberIn(hot) > 20; }, 5s)) << "the link does not turn amber";

  const std::string opened = shared->dir / "opened";
  std::filesystem::remove(opened);
  xdotool("click 1");
  ASSERT_TRUE(waitFor([&] { return exists(opened) && !readFile(opened).empty(); }, 10s)) << "xdg-open not run";
  const std::string arg = readFile(opened);
  EXPECT_TRUE(arg == root + "\n" || arg == "file://" + root + "\n") << arg;
  EXPECT_FALSE(exited());
}

}  // namespace
}  // namespace zv::test
