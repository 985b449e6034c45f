// The Debian package as a player's machine gets it: made by cpack from this
// build, installed with apt-get into this very machine, its programs run from
// the installed paths, then purged, which must leave nothing behind.
#include <sys/file.h>
#include <unistd.h>

#include <QImage>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tests/ui/ui_support.h"

namespace zv::test {
namespace {

namespace fs = std::filesystem;

// dpkg-query and both purges look the package up by this name, so it must match the name cpack
// writes into the .deb. With another name installed() would stay false and the clean-up would do
// nothing.
const std::string package = "zelvanor-launcher";
// apt waits for dpkg's lock instead of failing while another apt runs.
const std::vector<std::string> aptEnv = {"DEBIAN_FRONTEND=noninteractive"};
const std::string aptLockWait = "DPkg::Lock::Timeout=300";

// Exit code 0 alone is not enough: a package removed without a purge is still known to dpkg, with
// the status "config-files". Only the exact word "installed" counts.
bool installed() {
  const auto r = runProgram({"dpkg-query", "-W", "-f=${db:Status-Status}", package});
  return r.exit == 0 && r.out == "installed";
}

// One package test on this machine at a time, whichever build folder runs it:
// they install and remove the same package.
class MachineLock {
 public:
  // flock blocks until the other holder lets go. O_CLOEXEC keeps the descriptor out of the
  // programs the test starts, so none of them can hold the lock after the test is done.
  MachineLock() : fd_(::open("/tmp/zelvanor-package-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  // Closing the descriptor drops the lock, and the kernel does the same if the process dies. The
  // file itself stays: deleting it would let two tests lock different files under one path.
  ~MachineLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time and could end the lock early.
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_;
};

// Whatever the test's outcome, the package does not stay on the machine.
struct Purge {
  // Does work only when a failed assertion leaves the test early; after the test's own purge
  // installed() is false.
  ~Purge() {
    if (installed()) runProgram({"apt-get", "purge", "-y", "-qq", "-o", aptLockWait, package}, aptEnv);
  }
};

// Every path the package holds, as the installed system names it.
std::vector<std::string> contents(const std::string& deb) {
  const auto r = runProgram({"dpkg-deb", "--fsys-tarfile", deb});
  EXPECT_EQ(r.exit, 0) << r.err;
  TempDir t;
  writeFile(t / "data.tar", r.out);
  const auto list = runProgram({"tar", "-tf", t / "data.tar"});
  EXPECT_EQ(list.exit, 0) << list.err;
  std::vector<std::string> paths;
  std::istringstream in(list.out);
  for (std::string line; std::getline(in, line);) {
    // "./usr/bin/" becomes "/usr/bin/" here and "/usr/bin" below. The archive's root entry "./"
    // becomes "/", which the size check keeps from turning empty and the last test drops.
    if (line.rfind("./", 0) == 0) line.erase(0, 1);
    while (line.size() > 1 && line.back() == '/') line.pop_back();
    if (line != "." && line != "/") paths.push_back(line);
  }
  return paths;
}

// Returns an empty string when no .deb appears, which callers must check: a function that returns
// a value cannot use ASSERT. The search is not recursive, so cpack's own working subfolders are
// passed over.
std::string makePackage(const TempDir& t) {
  const auto r = runProgram({"cpack", "-G", "DEB", "--config", ZV_BINARY_DIR "/CPackConfig.cmake", "-B", t.path()});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  for (const auto& e : fs::directory_iterator(t.path()))
    if (e.path().extension() == ".deb") return e.path();
  ADD_FAILURE() << "cpack wrote no .deb: " << r.out;
  return "";
}

TEST(SlowPackage, InstallsWithAptRunsFromTheInstalledPathsAndPurgesWithoutATrace) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package into the machine needs root";
  qtApp();
  MachineLock lock;
  // Must come before the Purge guard exists, or leaving here would remove a package the test did
  // not install.
  ASSERT_FALSE(installed()) << package << " is installed on this machine already; the test would remove it "
                            << "(apt-get purge " << package << " to run the test)";
  TempDir t;
  const std::string deb = makePackage(t);
  ASSERT_FALSE(deb.empty());

  const auto fields = runProgram({"dpkg-deb", "-f", deb, "Depends", "Section"});
  ASSERT_EQ(fields.exit, 0);
  // Matched as substrings, so version bounds and suffixed names pass too: "libcurl4t64" satisfies
  // "libcurl4".
  for (const char* dep : {"fonts-paratype", "libqt6widgets6", "libcurl4", "libssl3", "libdeflate0", "libutf8proc2"})
    EXPECT_NE(fields.out.find(dep), std::string::npos) << dep << " in " << fields.out;

  const std::vector<std::string> paths = contents(deb);
  const std::set<std::string> expected = {"/usr/bin/zelvanor-launcher", "/usr/bin/zelvanor-update",
                                          "/usr/bin/zelvanor-publish",
                                          "/usr/share/applications/zelvanor-launcher.desktop",
                                          "/usr/share/icons/hicolor/48x48/apps/zelvanor-launcher.png",
                                          "/usr/share/icons/hicolor/scalable/apps/zelvanor-launcher.svg",
                                          "/usr/share/man/man1/zelvanor-launcher.1.gz",
                                          "/usr/share/man/man1/zelvanor-update.1.gz",
                                          "/usr/share/man/man1/zelvanor-publish.1.gz",
                                          "/usr/share/doc/zelvanor-launcher/copyright"};
  for (const auto& p : expected)
    EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p << " is not in the package";
  // Paths present before the install, such as the shared folder /usr/bin, may remain after the
  // purge.
  std::set<std::string> before;
  for (const auto& p : paths) {
    if (exists(p)) before.insert(p);
  }
  for (const auto& p : expected) ASSERT_EQ(before.count(p), 0u) << p << " exists before the install";

  // Declared after the lock and so destroyed before it: a clean-up purge still runs with the
  // machine lock held.
  Purge purge;
  const auto install = runProgram({"apt-get", "install", "-y", "-qq", "--no-install-recommends", "-o", aptLockWait, deb},
                                  aptEnv);
  ASSERT_EQ(install.exit, 0) << install.out << install.err;
  ASSERT_TRUE(installed());

  const auto version = runProgram({"/usr/bin/zelvanor-update", "--version"});
  EXPECT_EQ(version.exit, 0) << version.err;
  EXPECT_EQ(version.out, "zelvanor-update 1.0\n");

  {
    const std::string shot = t / "shot.png";
    // The offscreen platform needs no display. The enclosing block ends this object's life before
    // the purge.
    Background launcher({"/usr/bin/zelvanor-launcher", "--server", "http://127.0.0.1:1", "--root", t / "game", "--shot",
                         shot},
                        {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_TRUE(waitForSnapshot(QString::fromStdString(shot), std::chrono::seconds(60))) << launcher.err();
    EXPECT_TRUE(launcher.running()) << launcher.err();
    // The window as the installed fonts and artwork draw it: not one flat colour.
    const QImage img(QString::fromStdString(shot));
    std::set<QRgb> colours;
    // Every seventh pixel both ways is enough. An image that failed to load has no size, gives no
    // colours and fails the check below.
    for (int y = 0; y < img.height(); y += 7)
      for (int x = 0; x < img.width(); x += 7) colours.insert(img.pixel(x, y));
    EXPECT_GT(colours.size(), 100u);
  }

  // Purged here rather than left to the guard, so that the exit code and the leftovers can be
  // checked.
  const auto purged = runProgram({"apt-get", "purge", "-y", "-qq", "-o", aptLockWait, package}, aptEnv);
  ASSERT_EQ(purged.exit, 0) << purged.out << purged.err;
  EXPECT_FALSE(installed());
  for (const auto& p : paths) {
    EXPECT_TRUE(before.count(p) || !exists(p)) << p << " is left behind";
  }
}

TEST(SlowPackage, LintianFindsNoErrorsOrWarnings) {
  TempDir t;
  const std::string deb = makePackage(t);
  ASSERT_FALSE(deb.empty());
  // Lintian only reads the .deb, so this test needs neither root nor the machine lock.
  const auto r = runProgram({"lintian", "--fail-on", "error,warning", deb});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("E: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("W: "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zv::test
