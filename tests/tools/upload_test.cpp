// zelvanor-publish upload end to end: the real publisher driving the real
// rclone into a real nginx WebDAV origin (and rclone's local backend), players
// being the real updater installing from that origin.
#include <pty.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "engine/manifest.h"
#include "tests/support/build_tree.h"
#include "tests/support/nginx.h"
#include "tests/support/program.h"
#include "tests/support/release_test_keys.h"
#include "tests/support/tempdir.h"
#include "tools/publish/history.h"

extern char** environ;

namespace zv {
namespace {

using namespace zv::test;
namespace fs = std::filesystem;

const std::string publisher = std::string(ZV_BINARY_DIR) + "/zelvanor-publish";
const std::string updater = std::string(ZV_BINARY_DIR) + "/zelvanor-update";
const std::string stepChild = std::string(ZV_BINARY_DIR) + "/zv_publish_child";

using Tree = std::map<std::string, std::pair<std::string, bool>>;

// Build n: eight files; `fresh` makes every file new, otherwise build n
// changes only file n % 8.
void makeBuild(const std::string& dir, int n, bool fresh = false) {
  fs::remove_all(dir);
  writeFile(dir + "/Game.app/run", "#!/bin/sh\necho game " + std::to_string(n) + "\n");
  for (int f = 0; f < 8; ++f) {
    const uint32_t seed = static_cast<uint32_t>(f * 1000 + (fresh || f == n % 8 ? n : 0));
    writeFile(dir + "/data/file" + std::to_string(f) + ".bin",
              f % 2 ? textBytes(70000, seed) : noiseBytes(60000, seed));
  }
}

Tree served(const std::string& root) { return fileTree(root, {".publish.lock", ".publish-tmp"}); }

std::set<std::string> objectNames(const std::string& out) {
  std::set<std::string> s;
  for (const auto& o : publish::listObjects(out)) s.insert("/" + o.rel);
  return s;
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(work / "rclone.conf", "");
    fs::create_directories(origin);
    nginx = std::make_unique<Nginx>(origin, Nginx::Scheme::http, "", true);
    dav = ":webdav,url='" + nginx->baseUrl() + "':";
  }

  void publishBuild(int n, bool fresh = false) {
    makeBuild(work / "build", n, fresh);
    builds[n] = fileTree(work / "build");
    const auto r = runProgram({publisher, "--version", "v" + std::to_string(n), "--title", "t", "--run", "Game.app",
                               "--chunk", "16384", work / "build", out});
    ASSERT_EQ(r.exit, 0) << r.err;
  }

  ProgramResult upload(const std::string& dest, std::vector<std::string> more = {}) {
    std::vector<std::string> args{publisher, "upload"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(out);
    args.push_back(dest);
    return runProgram(args, env());
  }

  std::vector<std::string> env(const std::string& bwlimit = "") const {
    std::vector<std::string> e{"RCLONE_CONFIG=" + (work / "rclone.conf")};
    if (!bwlimit.empty()) e.push_back("RCLONE_BWLIMIT=" + bwlimit);
    return e;
  }

  // A fresh install (or an update of `root`) from `url`: the build it ended
  // with, or -1 when it failed or matches none.
  int installFrom(const std::string& url, const std::string& root) {
    const auto r = runProgram({updater, "--server", url, "--root", root});
    EXPECT_EQ(r.exit, 0) << r.err;
    if (r.exit != 0) return -1;
    const Tree got = fileTree(root, {std::string(layout::zvDir)});
    for (const auto& [n, tree] : builds) {
      if (tree == got) return n;
    }
    return -1;
  }

  TempDir work;
  const std::string out = work / "out";
  const std::string origin = work / "origin";
  std::unique_ptr<Nginx> nginx;
  std::string dav;
  std::map<int, Tree> builds;
};

// A dry run lists the destination and says what the upload would send (and
// with --prune delete): the upload that follows sends exactly that, and the
// dry run itself writes nothing there.
TEST_F(Upload, DryRunSaysWhatTheUploadThenSendsAndSendsNothing) {
  publishBuild(1);
  ASSERT_EQ(upload(dav).exit, 0);
  publishBuild(2);
  ASSERT_EQ(runProgram({publisher, "prune", "--keep", "1", out}).exit, 0);
  const auto before = served(origin);
  const size_t requests = nginx->accessLog().size();
  const auto dry = upload(dav, {"--dry-run", "--prune"});
  ASSERT_EQ(dry.exit, 0) << dry.err;
  EXPECT_EQ(served(origin), before);
  const auto log = nginx->accessLog();  // a copy: each call reads the log afresh
  for (size_t i = requests; i < log.size(); ++i) {
    const auto& a = log[i];
    EXPECT_TRUE(a.method == "PROPFIND" || a.method == "OPTIONS" || a.method == "GET" || a.method == "HEAD")
        << a.method << " " << a.path;
  }
  const auto real = upload(dav, {"--prune"});
  ASSERT_EQ(real.exit, 0) << real.err;
  EXPECT_EQ(served(origin), served(out));
  // The same figures, in the dry run's words.
  auto words = [](std::string text) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"would send", "sent"}, {"would delete", "deleted"}})
      for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    return text;
  };
  EXPECT_EQ(words(dry.out), real.out);
  EXPECT_NE(real.out.find("deleted at the destination 1 history entries"), std::string::npos) << real.out;
}

// list of a destination reads the destination: what players are served
// there, which may lag behind OUT_DIR.
TEST_F(Upload, ListOfADestinationShowsWhatItServes) {
  // The rows without their publish times (a WebDAV origin keeps upload times).
  auto rows = [&](const std::string& where) {
    const auto r = runProgram({publisher, "list", where}, env());
    EXPECT_EQ(r.exit, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string w, row;
      for (int i = 0; words >> w; ++i) {
        const bool marked = line[0] == '*';
        if (i == 1 + marked || i == 2 + marked) continue;  // the date and time
        row += w + " ";
      }
      out.push_back(row);
    }
    return out;
  };
  publishBuild(1);
  ASSERT_EQ(upload(dav).exit, 0);
  publishBuild(2);
  const auto there = rows(dav);
  ASSERT_EQ(there.size(), 2u);  // the heading and release 1, current
  EXPECT_TRUE(there[1].starts_with("* 1 ")) << there[1];
  EXPECT_NE(there[1].find(" v1 / t"), std::string::npos) << there[1];
  ASSERT_EQ(upload(dav).exit, 0);
  EXPECT_EQ(rows(out).size(), 3u);
  EXPECT_EQ(rows(dav), rows(out));

  const auto nothing = runProgram({publisher, "list", dav + "elsewhere"}, env());
  EXPECT_EQ(nothing.exit, 1);
  EXPECT_NE(nothing.err.find("nothing published at"), std::string::npos) << nothing.err;
}

TEST_F(Upload, SendsObjectsThenHistoryThenTheManifestWithTheirHeadersAndLaterOnlyWhatIsNew) {
  publishBuild(1);
  auto r = upload(dav);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(served(origin), served(out));

  auto checkOrder = [&](size_t from, const std::set<std::string>& objects) {
    const auto log = nginx->accessLog();
    int phase = 0;  // 0 objects, 1 history and sequence, 2 the manifest
    std::set<std::string> put;
    for (size_t i = from; i < log.size(); ++i) {
      const auto& a = log[i];
      if (a.method != "PUT") continue;
      SCOPED_TRACE(a.path);
      EXPECT_TRUE(a.status == 201 || a.status == 204) << a.status;  // made, or replaced
      EXPECT_EQ(a.contentType, "application/octet-stream");
      EXPECT_EQ(a.contentEncoding, "-");
      if (a.path.starts_with(test::serverPath(layout::objectsDir) + "/")) {
        EXPECT_EQ(phase, 0) << "an object after the history or the manifest";
        EXPECT_EQ(a.cacheControl, "public, max-age=31536000, immutable");
        put.insert(a.path);
      } else if (a.path == test::serverPath(layout::manifestFile)) {
        EXPECT_LT(phase, 2) << "the manifest twice";
        phase = 2;
        EXPECT_EQ(a.cacheControl, "no-cache");
      } else {
        EXPECT_LT(phase, 2) << "history after the manifest";
        phase = 1;
        EXPECT_EQ(a.cacheControl, "no-cache");
      }
    }
    EXPECT_EQ(phase, 2);
    EXPECT_EQ(put, objects);
  };
  const auto first = objectNames(out);
  bool anyGz = false;
  for (const auto& o : first) anyGz = anyGz || o.ends_with(".gz");
  ASSERT_TRUE(anyGz) << "the build should have compressed objects";
  checkOrder(0, first);
  ASSERT_EQ(installFrom(nginx->baseUrl(), work / "player"), 1);

  // One file of eight changed: only its new objects travel.
  publishBuild(2);
  std::set<std::string> fresh;
  for (const auto& o : objectNames(out)) {
    if (!first.count(o)) fresh.insert(o);
  }
  ASSERT_FALSE(fresh.empty());
  size_t before = nginx->accessLog().size();
  r = upload(dav);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(served(origin), served(out));
  checkOrder(before, fresh);
  EXPECT_EQ(installFrom(nginx->baseUrl(), work / "player"), 2);

  // After a local prune, --prune deletes the same at the origin, once the
  // manifest is up, history before objects.
  publishBuild(3);
  ASSERT_EQ(runProgram({publisher, "prune", "--keep", "1", out}).exit, 0);
  before = nginx->accessLog().size();
  r = upload(dav, {"--prune"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(served(origin), served(out));
  const auto log = nginx->accessLog();
  size_t manifestAt = 0, deletes = 0;
  bool objectDeleted = false;
  for (size_t i = before; i < log.size(); ++i) {
    if (log[i].method == "PUT" && log[i].path == test::serverPath(layout::manifestFile)) manifestAt = i;
    if (log[i].method != "DELETE") continue;
    ++deletes;
    EXPECT_GT(manifestAt, 0u) << log[i].path << " deleted before the manifest was up";
    if (log[i].path.starts_with(test::serverPath(layout::objectsDir) + "/")) objectDeleted = true;
    if (log[i].path.starts_with(test::serverPath(layout::channelDir) + "/")) {
      EXPECT_FALSE(objectDeleted) << "history deleted after objects";
    }
  }
  EXPECT_GT(deletes, 2u);
  EXPECT_EQ(installFrom(nginx->baseUrl(), work / "player"), 3);
}

TEST_F(Upload, ToALocalFolderThroughRclonesLocalBackend) {
  publishBuild(1);
  const std::string dest = work / "mirror";
  auto r = upload(dest);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(served(dest), served(out));
  r = upload(dest);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("sent 0 objects and 0 history entries"), std::string::npos) << r.out;

  // A player reading the folder at any moment finds a whole manifest: the new
  // one takes the name in a single rename, never after a delete of the old
  // one (a kill in between would leave none) nor by writes to the name.
  publishBuild(2);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (joinPath(dest, layout::channelDir)).c_str(),
                                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO),
            0);
  r = upload(dest);
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(served(dest), served(out));
  std::vector<std::string> onManifest;
  alignas(inotify_event) char events[65536];
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->len == 0 || joinPath(layout::channelDir, e->name) != layout::manifestFile) continue;
      for (const auto& [bit, name] : {std::pair{IN_CREATE, "create"}, {IN_MODIFY, "modify"},
                                      {IN_CLOSE_WRITE, "close-write"}, {IN_DELETE, "delete"},
                                      {IN_MOVED_FROM, "moved-from"}, {IN_MOVED_TO, "moved-to"}}) {
        if (e->mask & bit) onManifest.push_back(name);
      }
    }
  }
  ::close(watch);
  EXPECT_EQ(onManifest, std::vector<std::string>{"moved-to"});

  // Refusals: a tree without a manifest, rclone failing (an unknown remote).
  TempDir empty;
  r = runProgram({publisher, "upload", empty.path(), dest}, env());
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("no readable current manifest"), std::string::npos) << r.err;
  r = upload("nosuchremote:x");
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("rclone exit status"), std::string::npos) << r.err;
}

// On a terminal the upload redraws one progress line, as publishing does.
TEST_F(Upload, ShowsItsProgressOnATerminal) {
  publishBuild(1);
  const std::string dest = work / "mirror";
  std::vector<std::string> args{publisher, "upload", out, dest};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  envText.push_back("RCLONE_CONFIG=" + (work / "rclone.conf"));
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  int master = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 120;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  std::string screen;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      screen.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO once the program has gone
    }
  }
  ::close(master);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << screen;
  EXPECT_NE(screen.find("\r\033[K["), std::string::npos) << screen;
  EXPECT_NE(screen.find("] 100%"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("zelvanor-publish: 100%"), std::string::npos) << "the line form is for logs, not terminals";
  EXPECT_EQ(served(dest), served(out));
}

// Players install and update from the origin while the next release goes up:
// every run succeeds and ends with one of the two releases exactly.
TEST_F(Upload, ConcurrentInstallsDuringAnUploadEndWithEitherReleaseExactly) {
  publishBuild(1);
  ASSERT_EQ(upload(dav).exit, 0);
  const std::string player = work / "player";
  ASSERT_EQ(installFrom(nginx->baseUrl(), player), 1);
  publishBuild(2, true);

  Background up({publisher, "upload", out, dav}, env("600k"));
  std::map<int, int> seen;
  for (int round = 0; up.running() || round == 0; ++round) {
    const std::string fresh = work / ("fresh" + std::to_string(round));
    const int a = installFrom(nginx->baseUrl(), fresh);
    const int b = installFrom(nginx->baseUrl(), player);
    EXPECT_TRUE(a == 1 || a == 2) << "round " << round;
    EXPECT_TRUE(b == 1 || b == 2) << "round " << round;
    ++seen[a];
    fs::remove_all(fresh);
  }
  ASSERT_EQ(up.wait(), 0) << up.err();
  EXPECT_GT(seen[1], 0) << "no install ran while the upload did";
  EXPECT_EQ(installFrom(nginx->baseUrl(), player), 2);
  EXPECT_EQ(served(origin), served(out));
}

// The objects of a manifest file in OUT, split into stored plain and gzip.
std::pair<std::vector<std::string>, std::vector<std::string>> objectsByKind(const std::string& manifestFile) {
  std::pair<std::vector<std::string>, std::vector<std::string>> kinds;
  const std::string text = readFile(manifestFile);
  const auto m = Manifest::parse(text);
  for (const auto& rel : publish::objectsOf(*m)) (rel.ends_with(".gz") ? kinds.second : kinds.first).push_back(rel);
  return kinds;
}

// One byte of a file changed, its size kept.
void flipByte(const std::string& path) {
  std::string bytes = readFile(path);
  ASSERT_FALSE(bytes.empty()) << path;
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  writeFile(path, bytes);
}

// An OUT whose objects are not what its manifests say sends nothing: a
// truncated object (named by the current release or only by a kept older
// one) by its size; a same-size damaged one, stored plain or as gzip, with
// --check, which reads it as players do.
TEST_F(Upload, RefusesAnOutWhoseObjectsAreNotWhatItsManifestsSay) {
  publishBuild(1);
  const std::string first = readFile(joinPath(out, layout::manifestFile));
  ASSERT_EQ(upload(dav).exit, 0);
  publishBuild(2);
  const auto [plain, packed] = objectsByKind(joinPath(out, layout::manifestFile));
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(packed.empty());
  std::set<std::string> current(plain.begin(), plain.end());
  current.insert(packed.begin(), packed.end());
  std::string historyOnly;
  for (const auto& rel : publish::objectsOf(*Manifest::parse(first))) {
    if (!current.count(rel)) historyOnly = rel;
  }
  ASSERT_FALSE(historyOnly.empty());

  const struct {
    std::string name, rel;
    bool truncate, check;
    std::string says;
  } rows[] = {
      {"current release, plain, truncated", plain[0], true, false, "its manifest says"},
      {"current release, gzip, truncated", packed[0], true, false, "its manifest says"},
      {"only an older kept release, truncated", historyOnly, true, false, "its manifest says"},
      {"plain, same size, --check", plain[0], false, true, "does not hold the chunk its name promises"},
      {"gzip, same size, --check", packed[0], false, true, "does not hold the chunk its name promises"},
  };
  const auto before = served(origin);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string damaged = work / "damaged";
    fs::remove_all(damaged);
    fs::copy(out, damaged, fs::copy_options::recursive);
    const std::string path = damaged + "/" + row.rel;
    if (row.truncate) {
      fs::resize_file(path, fs::file_size(path) / 2);
    } else {
      flipByte(path);
    }
    const size_t requests = nginx->accessLog().size();
    std::vector<std::string> args{publisher, "upload"};
    if (row.check) args.push_back("--check");
    args.insert(args.end(), {damaged, dav});
    const auto r = runProgram(args, env());
    EXPECT_EQ(r.exit, 1) << r.out;
    EXPECT_NE(r.err.find("damaged object in OUT: " + row.rel), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    EXPECT_EQ(served(origin), before);
    const auto log = nginx->accessLog();
    for (size_t i = requests; i < log.size(); ++i) EXPECT_NE(log[i].method, "PUT") << log[i].path;
  }
  // The undamaged tree goes up, also with --check.
  const auto r = upload(dav, {"--check"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(served(origin), served(out));
}

// Players keep the highest release number they were served: an older OUT
// (which would lower it) and a fork of one that published another release
// under the served number are refused, sending nothing (a dry run says so
// too), unless forced. Signed manifests carry the number; unsigned ones have
// it from the history entry holding their text.
TEST_F(Upload, RefusesToLowerOrReuseTheServedReleaseNumberUnlessForced) {
  const std::string key = work / "release.pem";
  writeFile(key, releaseKeyPemA);
  ::chmod(key.c_str(), 0600);
  for (const bool sign : {false, true}) {
    SCOPED_TRACE(sign ? "signed" : "unsigned");
    const std::string tree = work / (sign ? "signed" : "unsigned");
    const std::string dest = dav + (sign ? "signed" : "unsigned");
    const std::string root = origin + (sign ? "/signed" : "/unsigned");
    auto publishInto = [&](const std::string& into, int n) {
      makeBuild(work / "build", n);
      std::vector<std::string> args{publisher, "--version", "v" + std::to_string(n), "--title", "t", "--run",
                                     "Game.app", "--chunk", "16384"};
      if (sign) args.insert(args.end(), {"--sign-key", key});
      args.insert(args.end(), {work / "build", into});
      const auto r = runProgram(args);
      ASSERT_EQ(r.exit, 0) << r.err;
    };
    auto uploadFrom = [&](const std::string& from, std::vector<std::string> more = {}) {
      std::vector<std::string> args{publisher, "upload"};
      args.insert(args.end(), more.begin(), more.end());
      args.insert(args.end(), {from, dest});
      return runProgram(args, env());
    };
    publishInto(tree + "/out", 1);
    fs::copy(tree + "/out", tree + "/older", fs::copy_options::recursive);
    publishInto(tree + "/out", 2);
    ASSERT_EQ(uploadFrom(tree + "/out").exit, 0);
    fs::copy(tree + "/older", tree + "/fork", fs::copy_options::recursive);
    publishInto(tree + "/fork", 3);
    ASSERT_EQ(publish::listHistory(tree + "/fork").back().sequence, 2);

    const struct {
      std::string name, says;
    } rows[] = {
        {"older", "serves release 2, newer than OUT's 1"},
        {"fork", "serves another release under OUT's number 2"},
    };
    const auto before = served(root);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      for (const bool dry : {true, false}) {
        const size_t requests = nginx->accessLog().size();
        const auto r = uploadFrom(tree + "/" + row.name, dry ? std::vector<std::string>{"--dry-run"}
                                                             : std::vector<std::string>{});
        EXPECT_EQ(r.exit, 1) << r.out;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
        EXPECT_EQ(served(root), before);
        const auto log = nginx->accessLog();
        for (size_t i = requests; i < log.size(); ++i) EXPECT_NE(log[i].method, "PUT") << log[i].path;
      }
    }
    auto r = uploadFrom(tree + "/older", {"--force"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(readFile(joinPath(root, layout::manifestFile)), readFile(joinPath(tree + "/older", layout::manifestFile)));
    // The newer OUT goes up again as ever.
    r = uploadFrom(tree + "/out");
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(served(root), served(tree + "/out"));
  }
}

// A same-size damaged object at the destination (a write gone wrong in place)
// looks complete to a listing: only --check reads it back, and sends it again.
TEST_F(Upload, CheckReplacesADamagedObjectOfTheSameSizeAtTheDestination) {
  publishBuild(1);
  const std::string local = work / "mirror";
  fs::create_directories(local);
  Nginx mirror(local);
  const struct {
    std::string name, dest, root, url;
  } targets[] = {{"webdav", dav, origin, nginx->baseUrl()}, {"local", local, local, mirror.baseUrl()}};
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(upload(t.dest).exit, 0);
    const auto [plain, packed] = objectsByKind(joinPath(out, layout::manifestFile));
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(packed.empty());
    for (const auto& rel : {plain[0], packed[0]}) flipByte(t.root + "/" + rel);
    auto r = upload(t.dest);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(served(t.root), served(out)) << "a listing cannot tell";
    r = upload(t.dest, {"--check"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("sent 2 objects"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 replace damaged objects"), std::string::npos) << r.out;
    EXPECT_EQ(served(t.root), served(out));
    EXPECT_EQ(installFrom(t.url, work / (t.name + "-player")), 1);
  }
}

// Killed at seeded random steps (of its own on OUT, and each start of
// rclone), an upload leaves the destination serving a complete release (a
// player installs one exactly); run again, it finishes the job and the
// destination ends identical to OUT. Every round starts with one new object
// half written at the destination, as a kill in the middle of a write leaves
// it on a backend that writes in place: it never counts as sent.
TEST_F(Upload, KilledAtRandomMomentsThenRunAgain) {
  publishBuild(1);
  const std::string local = work / "mirror";
  ASSERT_EQ(upload(dav).exit, 0);
  ASSERT_EQ(upload(local).exit, 0);
  Nginx mirror(local);
  publishBuild(2, true);
  std::string halfWritten;
  for (const auto& o : publish::listObjects(out)) {
    if (!fs::exists(local + "/" + o.rel) && o.size > 1) halfWritten = o.rel;
  }
  ASSERT_FALSE(halfWritten.empty());
  // rclone, announcing each start as a step.
  const std::string rclone = work / "rclone-steps";
  writeFile(rclone, "#!/bin/sh\nprintf R >&3\nexec rclone \"$@\"\n");
  ::chmod(rclone.c_str(), 0755);

  struct Target {
    std::string name, dest, root, url;
  } targets[] = {{"webdav", dav, origin, nginx->baseUrl()}, {"local", local, local, mirror.baseUrl()}};
  std::mt19937 rng(1221);
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    const std::vector<std::string> run{stepChild, "3", rclone, "upload", out, t.dest};
    const std::string pristine = work / (t.name + "-pristine");
    fs::copy(t.root, pristine, fs::copy_options::recursive);
    auto reset = [&] {
      fs::remove_all(t.root);
      fs::copy(pristine, t.root, fs::copy_options::recursive);
      const std::string half = t.root + "/" + halfWritten;
      fs::create_directories(fs::path(half).parent_path());
      writeFile(half, readFile(out + "/" + halfWritten).substr(0, fs::file_size(out + "/" + halfWritten) / 2));
    };
    // One undisturbed run counts the steps.
    reset();
    const auto whole = runToStep(run, env(), 0, 'R');
    ASSERT_EQ(whole.result.exit, 0) << whole.result.err;
    ASSERT_GE(whole.kinds, 3u) << "objects, history, manifest";
    for (int round = 0; round < 6; ++round) {
      reset();
      // Half the rounds kill at a step counted from the start, half as an
      // rclone run begins (after the steps before it are done).
      const bool fromStart = round % 2 == 0;
      const size_t at = 1 + rng() % (fromStart ? whole.steps : whole.kinds);
      const auto killed = runToStep(run, env(), at, fromStart ? 0 : 'R');
      EXPECT_TRUE(killed.result.killed) << killed.result.err;
      const size_t objects = publish::listObjects(t.root).size();
      const std::string player = work / (t.name + std::to_string(round));
      const int got = installFrom(t.url, player);
      const std::string where = (fromStart ? "step " : "rclone run ") + std::to_string(at) + " of " +
                                std::to_string(fromStart ? whole.steps : whole.kinds);
      EXPECT_TRUE(got == 1 || got == 2) << "killed at " << where;
      fs::remove_all(player);
      std::cerr << t.name << ": killed at " << where << " with " << objects
                << " objects at the destination, which served build " << got << "\n";
    }
    const auto r = upload(t.dest);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(served(t.root), served(out));
    EXPECT_EQ(installFrom(t.url, work / (t.name + "-final")), 2);
  }
}

}  // namespace
}  // namespace zv
