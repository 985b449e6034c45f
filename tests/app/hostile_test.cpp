// Hostile servers and bad input, one table row each. A row names what goes
// wrong, the state the launcher must end in and what its log must say. Every
// row is also held to the same bounds: it ends well within a minute (a hang
// detector, not a speed goal), the game folder with its .zv stays small, peak
// memory grows by no more than the row allows, nothing outside the game folder
// changes, and a build installed before the row is still there byte for byte.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/model.h"
#include "engine/http.h"
#include "engine/signature.h"
#include "tests/support/manual_main_thread.h"
#include "tests/support/threads.h"
#include "tests/support/build_tree.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx.h"
#include "tests/support/release_test_keys.h"
#include "tests/support/tempdir.h"

namespace zv {
namespace {

using namespace zv::test;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// GCC says which sanitizer it builds with by a macro, clang by __has_feature.
#if defined(__has_feature)
#define ZV_HAS_FEATURE(x) __has_feature(x)
#else
#define ZV_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || ZV_HAS_FEATURE(address_sanitizer)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__) || ZV_HAS_FEATURE(thread_sanitizer)
constexpr bool threadSanitizer = true;
#else
constexpr bool threadSanitizer = false;
#endif

// AddressSanitizer keeps freed memory in quarantine and adds shadow memory,
// and ThreadSanitizer shadows every byte touched several times over, so peak
// RSS says less there; a bomb that really unpacked would still show.
constexpr int64_t memorySlackMiB = addressSanitizer ? 512 : 0;
constexpr int64_t memoryFactor = threadSanitizer ? 4 : 1;
// Short enough that a stalled server costs the row two seconds, long enough
// that a byte a second keeps a transfer alive with a second to spare.
constexpr double idleSeconds = 2;
constexpr auto hangLimit = 60s;
const std::string manifestPath = test::serverPath(layout::manifestFile);

// The build: a start script, compressible text (gzip objects), noise (plain
// objects, four of them) and a 6-byte file whose one object can be dripped.
std::vector<TreeFile> game(const std::string& flavour) {
  return {
      {"Game.app/AppRun", "#!/bin/sh\necho " + flavour + "\n", true},
      {"data/story.txt", textBytes(150000, 7) + flavour, false},
      {"data/noise.bin", noiseBytes(200000, flavour == "one" ? 3 : 4), false},
      {"data/tiny.txt", "tiny-" + flavour.substr(0, 1), false},
  };
}

int64_t peakRssKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Walks everything below dir without following links; `skip` leaves out one
// top-level entry.
void walk(const std::string& dir, const std::string& skip,
          const std::function<void(const std::string& rel, const std::string& full, const struct stat&)>& visit,
          const std::string& rel = "") {
  const std::string here = rel.empty() ? dir : dir + "/" + rel;
  for (const auto& entry : std::filesystem::directory_iterator(here)) {
    const std::string name = entry.path().filename().string();
    if (rel.empty() && name == skip) continue;
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    const std::string full = dir + "/" + childRel;
    struct stat st{};
    if (::lstat(full.c_str(), &st) != 0) throw std::runtime_error("lstat " + full);
    visit(childRel, full, st);
    if (S_ISDIR(st.st_mode)) walk(dir, skip, visit, childRel);
  }
}

// What every item is: type, permission bits, modification time and content
// digest (a link's target), by relative path.
std::map<std::string, std::string> snapshot(const std::string& dir, const std::string& skip) {
  std::map<std::string, std::string> out;
  if (!exists(dir)) return out;
  walk(dir, skip, [&](const std::string& rel, const std::string& full, const struct stat& st) {
    std::string d = std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
      d += " link " + std::filesystem::read_symlink(full).string();
    } else if (S_ISREG(st.st_mode)) {
      d += " file " + Engine::sha256(readFile(full));
    } else if (S_ISDIR(st.st_mode)) {
      d += " folder";
    } else {
      d += " other";
    }
    out[rel] = d;
  });
  return out;
}

std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
  std::string out;
  for (auto& [path, d] : before) {
    auto it = after.find(path);
    if (it == after.end()) out += "  gone: " + path + "\n";
    else if (it->second != d) out += "  changed: " + path + " (" + d + " -> " + it->second + ")\n";
  }
  for (auto& [path, d] : after)
    if (!before.count(path)) out += "  new: " + path + " (" + d + ")\n";
  return out;
}

// Bytes of the regular files below dir, links not followed.
int64_t diskBytes(const std::string& dir) {
  int64_t n = 0;
  if (!exists(dir)) return 0;
  walk(dir, "", [&](const std::string&, const std::string&, const struct stat& st) {
    if (S_ISREG(st.st_mode)) n += st.st_size;
  });
  return n;
}

// A gzip member of n zero bytes, made in pieces: about a thousandth of n.
std::string gzipOfZeros(int64_t n) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (int64_t left = n;;) {
    const auto step = static_cast<uInt>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
    left -= step;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = step;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

std::string replaceAll(std::string s, const std::string& what, const std::string& with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

// One row's world: a base folder holding the game folder and, beside it, a
// folder that must never change; a server folder (what nginx serves) mirrored
// on the fault server.
struct Env {
  Env() {
    writeFile(outside + "/secret.txt", "not the game's\n");
    writeFile(outside + "/story.txt", "not the game's story either\n");
    writeFile(outside + "/victim.txt", "leave me be\n");
  }

  TempDir base, serverDir;
  TempDir player;  // where the player may keep a game folder of theirs (another disk, say)
  const std::string root = base / "game";
  const std::string outside = base / "outside";
  FaultServer fault;
  std::unique_ptr<Nginx> nginx;
  std::string manifest;              // the text the server offers
  std::shared_ptr<Manifest> target;  // ... parsed, when it parses
  std::string hash;                  // the chunk the row picked on

  void publish(const std::string& version, const std::string& title, const std::string& flavour) {
    TreeOptions o;
    o.version = version, o.title = title, o.run = "Game.app";
    buildTree(serverDir.path(), game(flavour), 65536, o);
    for (const auto& e : std::filesystem::recursive_directory_iterator(serverDir.path())) {
      if (!e.is_regular_file()) continue;
      const std::string rel = e.path().string().substr(serverDir.path().size());
      fault.put(rel, readFile(e.path().string()));
    }
    offer(readFile(serverDir / layout::manifestFile));
  }

  // The manifest both servers hand out from now on.
  void offer(std::string text) {
    manifest = std::move(text);
    writeFile(serverDir / layout::manifestFile, manifest);
    fault.put(manifestPath, manifest);
    try {
      target = Manifest::parse(manifest);
    } catch (const LauncherError&) {
      target = nullptr;
    }
  }

  // The server path of chunk k of a file of the offered build; remembers its hash.
  std::string object(const std::string& path, size_t k) {
    for (const auto& f : target->files) {
      if (f->path != path) continue;
      hash = f->chunks.at(k).hash;
      return objectPath(hash, f->chunks.at(k).codec);
    }
    throw std::runtime_error("no file " + path);
  }
  std::string bytes(const std::string& object) { return readFile(serverDir.path() + object); }
  // Every object of the offered build is served with these faults.
  void serveEveryObject(const std::vector<Fault>& faults) {
    for (const auto& f : target->files)
      for (const auto& c : f->chunks) serve(objectPath(c.hash, c.codec), faults);
  }
  void serve(const std::string& object, std::vector<Fault> faults) { fault.put(object, bytes(object), std::move(faults)); }
  // Both servers hand out these bytes for the object.
  void replace(const std::string& object, const std::string& data) {
    writeFile(serverDir.path() + object, data);
    fault.put(object, data);
  }
  // The manifest claims another stored size for a chunk.
  void restate(const std::string& chunkHash, int64_t stored, bool gz) {
    std::string out;
    size_t start = 0;
    while (start < manifest.size()) {
      size_t nl = manifest.find('\n', start);
      std::string line = manifest.substr(start, nl - start);
      if (line.rfind("C " + chunkHash + " ", 0) == 0)
        line = "C " + chunkHash + " " + std::to_string(stored) + (gz ? " 1" : " 0");
      out += line + "\n";
      start = nl + 1;
    }
    offer(out);
  }
  // One more file in the manifest, made of the 6-byte file's one chunk.
  void addFile(const std::string& path) {
    for (const auto& f : target->files) {
      if (f->path != "data/tiny.txt") continue;
      const ChunkRef& c = f->chunks.at(0);
      offer(manifest + "F 0 " + std::to_string(f->size) + " " + std::string(f->hash) + " " + path + "\nC " + std::string(c.hash) + " " +
            std::to_string(c.stored) + " 0\n");
      return;
    }
  }

  std::string expand(const std::string& s) const {
    std::string out = replaceAll(s, "{hash}", hash);
    out = replaceAll(out, "{h12}", hash.substr(0, std::min<size_t>(12, hash.size())));
    out = replaceAll(out, "{root}", root);
    return replaceAll(out, "{outside}", outside);
  }
};

enum class Via { fault, nginx };
// How the run ends: the build in place; no manifest to be had (or none that
// may be used); a manifest but no update.
enum class End { ready, noServer, notUpdated };

// Rows name their fields. name, installed, via, arrange and end are set by
// every row (the compiler warns where one is missing); the others may be left out.
struct Row {
  const char* name;
  bool installed;  // build 1 is installed first and the server offers build 2
  Via via;
  std::string nginxConfig = "";       // added to nginx's server block
  std::function<void(Env&)> arrange;  // the hostile part
  End end;
  std::string message = "";              // the error's text at the end of the detail (notUpdated)
  std::vector<std::string> logHas = {};  // {hash}, {h12}, {root}, {outside} are filled in
  std::vector<std::string> logLacks = {};
  int64_t memoryMiB = 64;  // peak RSS growth allowed
  std::function<void(Env&)> verify = {};
  // Engine settings for the row's run (the slow-server limits, shortened).
  std::function<void(Engine&)> tune = {};
  // The run is a launcher's with the test key A built in (not installed rows:
  // the first install would need a signed build too).
  bool keyed = false;
};

// The slow-server limits of a row that trickles: seconds, not the real 30.
void shortLimits(Engine& e) {
  e.manifestDeadline = 3;
  e.lowSpeedTime = 1;
}

struct Outcome {
  bool finished = false;
  UIState state = UIState::checking;
  std::string status, detail, log;
  double progress = 0;
};

// One update run of a new model on the game folder, the main thread driven by
// hand until the run lets go of `working`.
Outcome runModel(const std::string& url, const std::string& root, Steady::time_point deadline,
                 const std::function<void(Engine&)>& tune = {}) {
  auto main = std::make_shared<ManualMainThread>();
  auto m = Model::create(Options(url, root), main, [](const std::string&, const std::vector<std::string>&) {
    ADD_FAILURE() << "nothing may start the game here";
    return 1;
  });
  m->engine().sleep = [](double) {};  // the fetch retries without their 45 s of pauses
  if (tune) tune(m->engine());
  m->run(false);
  Outcome o;
  while (m->working()) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Steady::now());
    if (left <= 0s || !main->runOne(left)) break;
  }
  o.finished = !m->working();
  o.state = m->state();
  o.status = m->status();
  o.detail = m->detail();
  o.progress = m->progress();
  m->cancel.set();  // a run that hung stops at its next poll point
  main->clear();
  const std::string log = joinPath(root, layout::logFile);
  if (exists(log)) o.log = readFile(log);
  return o;
}

class HostileServerAndInput : public ::testing::Test {
 protected:
  void SetUp() override { http::setIdleTimeoutCapForTests(idleSeconds); }
  void TearDown() override { http::setIdleTimeoutCapForTests(0); }

  void check(const Row& row) {
    SCOPED_TRACE(row.name);
    Env env;
    const size_t threads = threadCount();
    if (row.installed) {
      env.publish("1", "1.0", "one");
      Outcome first = runModel(env.fault.url(), env.root, Steady::now() + hangLimit);
      ASSERT_EQ(first.state, UIState::ready) << first.detail;
      env.publish("2", "2.0", "two");
    } else {
      env.publish("1", "1.0", "one");
    }
    if (row.via == Via::nginx)
      env.nginx = std::make_unique<Nginx>(env.serverDir.path(), Nginx::Scheme::http, env.expand(row.nginxConfig));
    row.arrange(env);
    const std::string url = row.via == Via::nginx ? env.nginx->baseUrl() : env.fault.url();

    const auto outsideBefore = snapshot(env.base.path(), "game");
    const auto installedBefore = snapshot(env.root, std::string(layout::zvDir));
    const int64_t rssBefore = peakRssKiB();
    const auto start = Steady::now();
    if (row.keyed) setReleaseKeysForTests(std::string(releasePublicA));
    const Outcome o = runModel(url, env.root, start + hangLimit, row.tune);
    setReleaseKeysForTests(std::nullopt);
    const auto took = Steady::now() - start;
    const int64_t rssGrowthMiB = (peakRssKiB() - rssBefore) / 1024;

    ASSERT_TRUE(o.finished) << "the run did not end within " << hangLimit.count() << " s";
    EXPECT_LT(took, hangLimit);

    UIState state = UIState::ready;
    std::string status = "Игра готова", detail;
    double progress = 1;
    if (row.end == End::noServer && row.installed) {
      state = UIState::offline;
      status = "Нет связи с сервером — запустится установленная версия";
      detail = "Проверим обновления в следующий раз.";
    } else if (row.end == End::noServer) {
      state = UIState::failed;
      status = "Не удалось связаться с сервером";
      detail = "Проверьте интернет и нажмите «Повторить».";
      progress = -1;
    } else if (row.end == End::notUpdated && row.installed) {
      state = UIState::offline;
      status = "Обновление не скачалось";
      detail = "Можно играть в установленную версию или обновить позже. " + env.expand(row.message);
    } else if (row.end == End::notUpdated) {
      state = UIState::failed;
      status = "Обновление не скачалось";
      detail = "Нажмите «Повторить» — загрузка продолжится с того же места. " + env.expand(row.message);
      progress = -1;
    }
    EXPECT_EQ(o.state, state) << stateName(o.state) << ": " << o.status << " / " << o.detail;
    EXPECT_EQ(o.status, status);
    EXPECT_EQ(o.detail, detail);
    EXPECT_EQ(o.progress, progress);
    for (const auto& line : row.logHas) EXPECT_NE(o.log.find(env.expand(line)), std::string::npos) << line << "\n" << o.log;
    for (const auto& line : row.logLacks) EXPECT_EQ(o.log.find(env.expand(line)), std::string::npos) << line << "\n" << o.log;

    EXPECT_EQ(differences(outsideBefore, snapshot(env.base.path(), "game")), "") << "outside the game folder";

    int64_t build = 0;
    for (const auto& f : game("two")) build += static_cast<int64_t>(f.bytes.size());
    const int64_t diskBound = 2 * build + (1 << 20);
    EXPECT_LE(diskBytes(env.root), diskBound) << "bytes left in the game folder and .zv";
    EXPECT_LE(rssGrowthMiB, row.memoryMiB * memoryFactor + memorySlackMiB) << "peak memory growth, MiB";

    Engine look("", env.root);
    if (row.end == End::ready) {
      ASSERT_TRUE(env.target);
      for (const auto& f : env.target->files) {
        const std::string path = env.root + "/" + std::string(f->path);
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << f->path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f->path;
        EXPECT_EQ(Engine::sha256(readFile(path)), f->hash) << f->path;
      }
      auto now = look.installed();
      ASSERT_TRUE(now);
      EXPECT_EQ(now->version, env.target->version);
    } else if (row.installed) {
      EXPECT_EQ(differences(installedBefore, snapshot(env.root, std::string(layout::zvDir))), "") << "the installed build";
      auto still = look.installed();
      ASSERT_TRUE(still);
      EXPECT_EQ(still->version, "1");
    }
    if (row.verify) row.verify(env);
    // The run's detached thread must be gone before its folders are.
    EXPECT_TRUE(waitForThreadsToEnd(threads));
  }
};

Fault stall() {
  Fault f;
  f.stallAfter = 0;
  return f;
}
// The status line and 30 headers, 300 ms apart: a head that outlasts the
// shortened limits.
Fault slowHeadLines() {
  Fault f;
  f.headLineDrip = 300ms;
  for (int i = 0; i < 30; ++i) f.headers.emplace_back("X-Line-" + std::to_string(i), "slow");
  return f;
}
Fault closeAfter(int64_t n) {
  Fault f;
  f.closeAfter = n;
  return f;
}
Fault redirect(std::string to) {
  Fault f;
  f.status = 302;
  f.location = std::move(to);
  return f;
}

TEST_F(HostileServerAndInput, EveryRowEndsInItsDocumentedState) {
  const std::vector<Row> rows = {
      {.name = "manifest: not a byte after the headers",
       .installed = true,
       .via = Via::fault,
       .arrange = [](Env& e) { e.fault.put(manifestPath, e.manifest, stall()); },
       .end = End::noServer,
       .logHas = {"manifest: сервер перестал отвечать"}},

      {.name = "object: not a byte after the headers, then answered",
       .installed = false,
       .via = Via::fault,
       .arrange = [](Env& e) { e.serve(e.object("data/noise.bin", 0), {stall(), Fault{}}); },
       .end = End::ready,
       .logHas = {"object {hash} attempt 0: сервер перестал отвечать"},
       .logLacks = {"attempt 1"}},

      {.name = "object: a body without end",
       .installed = false,
       .via = Via::fault,
       .arrange = [](Env& e) {
         Fault f;
         f.noLength = true;
         f.filler = int64_t{1} << 40;
         e.serve(e.object("data/noise.bin", 0), {f});
       },
       .end = End::notUpdated,
       .message = "объект оборван: {h12}",
       .logHas = {"update: short(\"{hash}\")"}},

      {.name = "object: one byte a second, for longer than the idle timeout",
       .installed = false,
       .via = Via::fault,
       .arrange = [](Env& e) {
         Fault f;
         f.drip = 1000ms;
         f.dripBytes = 1;
         e.serve(e.object("data/tiny.txt", 0), {f});
       },
       .end = End::ready,
       .logLacks = {" attempt "}},

      {.name = "manifest: a byte every 200 ms, for longer than its deadline",
       .installed = true,
       .via = Via::fault,
       .arrange = [](Env& e) {
         Fault f;
         f.drip = 200ms;
         e.fault.put(manifestPath, e.manifest, f);
       },
       .end = End::noServer,
       .logHas = {"manifest: сервер перестал отвечать"},
       .tune = shortLimits},

      {.name = "manifest: header lines 300 ms apart, for longer than its deadline",
       .installed = true,
       .via = Via::fault,
       .arrange = [](Env& e) {
         e.fault.put(manifestPath, e.manifest, slowHeadLines());
       },
       .end = End::noServer,
       .logHas = {"manifest: сервер перестал отвечать"},
       .tune = shortLimits},

      {.name = "object: a byte every 100 ms once the others have arrived: the apply ends at once",
       .installed = true,
       .via = Via::fault,
       .arrange = [](Env& e) {
         Fault f;
         f.drip = 100ms;
         e.serve(e.object("data/noise.bin", 0), {f});
       },
       .end = End::notUpdated,
       .message = "сервер перестал отвечать",
       .logHas = {"object {hash} attempt 0: сервер перестал отвечать", "update: transport(28: all transfers together"},
       .logLacks = {"attempt 1:"},
       .tune = shortLimits},

      {.name = "every object a byte every 100 ms: the apply ends at once, without further attempts",
       .installed = true,
       .via = Via::fault,
       .arrange = [](Env& e) {
         Fault f;
         f.drip = 100ms;
         e.serveEveryObject({f});
       },
       .end = End::notUpdated,
       .message = "сервер перестал отвечать",
       .logHas = {"attempt 0: сервер перестал отвечать", "update: transport(28: all transfers together below 1024 bytes/s for 1 s)"},
       .logLacks = {"attempt 1:"},
       .tune = shortLimits},

      {.name = "every object's header lines 300 ms apart: the apply ends at once, without further attempts",
       .installed = true,
       .via = Via::fault,
       .arrange = [](Env& e) {
         e.serveEveryObject({slowHeadLines()});
       },
       .end = End::notUpdated,
       .message = "сервер перестал отвечать",
       .logHas = {"update: transport(28: all transfers together below 1024 bytes/s for 1 s)"},
       .logLacks = {"attempt 1:"},
       .tune = shortLimits},

      {.name = "object: one connection at 5 bytes a second among steady ones is retried, and the install completes",
       .installed = false,
       .via = Via::fault,
       .arrange = [](Env& e) {
         // Two objects arrive at about 40 kB/s each for longer than the
         // low-speed time, so the line as a whole is never too slow.
         Fault steady;
         steady.drip = 50ms;
         steady.dripBytes = 2000;
         e.serve(e.object("data/noise.bin", 1), {steady});
         e.serve(e.object("data/noise.bin", 2), {steady});
         Fault slow;
         slow.drip = 200ms;
         e.serve(e.object("data/noise.bin", 0), {slow, Fault{}});
       },
       .end = End::ready,
       .logHas = {"object {hash} attempt 0: сервер перестал отвечать"},
       .logLacks = {"attempt 1:", "update:"},
       .tune = shortLimits},

      {.name = "object: connection reset mid-body, resumed",
       .installed = false,
       .via = Via::fault,
       .arrange = [](Env& e) { e.serve(e.object("data/noise.bin", 0), {closeAfter(30000), Fault{}}); },
       .end = End::ready,
       .logHas = {"object {hash} attempt 0: соединение с сервером прервалось"},
       .logLacks = {"attempt 1"},
       .verify = [](Env& e) {
         auto asked = e.fault.requests(e.object("data/noise.bin", 0));
         ASSERT_EQ(asked.size(), 2u);
         EXPECT_FALSE(asked[0].has("range"));
         EXPECT_EQ(asked[1].header("range"), "bytes=30000-");
       }},

      {.name = "object: body longer than the object",
       .installed = true,
       .via = Via::fault,
       .arrange = [](Env& e) {
         Fault f;
         f.extra = std::string(1 << 20, 'x');
         e.serve(e.object("data/noise.bin", 0), {f});
       },
       .end = End::notUpdated,
       .message = "объект оборван: {h12}",
       .logHas = {"update: short(\"{hash}\")"}},

      {.name = "object: 200 with the whole object to a range request (nginx, max_ranges 0)",
       .installed = false,
       .via = Via::nginx,
       .nginxConfig = "max_ranges 0;",
       .arrange = [](Env& e) {
         // An earlier run left a partial object behind, and it is garbage.
         e.object("data/noise.bin", 0);
         writeFile(joinPath(joinPath(e.root, layout::partsDir), e.hash), std::string(30000, '?'));
       },
       .end = End::ready,
       .logHas = {"(30000 resumed)"},
       .logLacks = {" attempt "},
       .verify = [](Env& e) {
         const std::string object = e.object("data/noise.bin", 0);
         bool whole = false;
         for (const auto& line : e.nginx->waitForRequests(1))
           if (line.path == object) whole = line.status == 200 && line.bytes == 65536;
         EXPECT_TRUE(whole) << "nginx did not answer the range request with the whole object";
       }},

      {.name = "object: 206 whose Content-Range and body start at 0, not at the offset asked for",
       .installed = false,
       .via = Via::fault,
       .arrange = [](Env& e) {
         Fault wrong;
         wrong.status = 206;
         wrong.ignoreRange = true;
         wrong.contentRange = "bytes 0-65535/65536";
         e.serve(e.object("data/noise.bin", 0), {closeAfter(30000), wrong});
       },
       .end = End::ready,
       .logHas = {"object {hash} attempt 0: соединение с сервером прервалось", "object {hash} attempt 1: объект оборван: {h12}"},
       .logLacks = {"attempt 2"}},

      {.name = "manifest: redirect loop (nginx)",
       .installed = true,
       .via = Via::nginx,
       .nginxConfig = "location = " + manifestPath + " { return 302 " + manifestPath + "; }",
       .arrange = [](Env&) {},
       .end = End::noServer,
       .logHas = {"manifest: ошибка сети"},
       .verify = [](Env& e) {
         int asked = 0;
         for (const auto& line : e.nginx->accessLog())
           if (line.path.rfind(manifestPath, 0) == 0) ++asked;
         EXPECT_GE(asked, 2);
         EXPECT_LE(asked, 6);  // the first request and at most five redirects
       }},

      {.name = "manifest: redirect to a file: URL",
       .installed = false,
       .via = Via::fault,
       .arrange = [](Env& e) {
         // The file holds a perfectly good manifest: only the scheme is wrong.
         writeFile(e.outside + "/manifest.txt", e.manifest);
         e.fault.put(manifestPath, e.manifest, redirect("file://" + e.outside + "/manifest.txt"));
       },
       .end = End::noServer,
       .logHas = {"manifest: неверный адрес сервера"}},

      {.name = "object: redirect to a file: URL holding the right bytes",
       .installed = true,
       .via = Via::fault,
       .arrange = [](Env& e) {
         const std::string object = e.object("data/noise.bin", 0);
         writeFile(e.outside + "/object", e.bytes(object));
         e.fault.put(object, e.bytes(object), redirect("file://" + e.outside + "/object"));
       },
       .end = End::notUpdated,
       .message = "неверный адрес сервера",
       .logHas = {"update: transport("}},

      {.name = "object: one bit flipped (nginx)",
       .installed = true,
       .via = Via::nginx,
       .arrange = [](Env& e) {
         const std::string object = e.object("data/noise.bin", 1);
         std::string data = e.bytes(object);
         data[1000] = static_cast<char>(data[1000] ^ 0x10);
         e.replace(object, data);
       },
       .end = End::notUpdated,
       .message = "не сошлась контрольная сумма {h12}",
       .logHas = {"update: checksum(\"{hash}\")"}},

      {.name = "object: gzip stream cut short, the manifest agreeing on its size (nginx)",
       .installed = false,
       .via = Via::nginx,
       .arrange = [](Env& e) {
         const std::string object = e.object("data/story.txt", 0);
         const std::string data = e.bytes(object);
         const std::string cut = data.substr(0, data.size() * 3 / 5);
         e.replace(object, cut);
         e.restate(e.hash, static_cast<int64_t>(cut.size()), true);
       },
       .end = End::notUpdated,
       .message = "повреждены сжатые данные",
       .logHas = {"update: inflate("}},

      {.name = "keyed: a signed manifest with a byte that is no UTF-8 in a line the grammar ignores",
       .installed = false,
       .via = Via::fault,
       .arrange = [](Env& e) {
         // The signature covers the bytes as served, not a decoding of them.
         e.offer(signManifest(e.manifest + "X \xFF\n", SigningKey::fromPem(releaseKeyPemA), 1, ::time(nullptr) + 86400,
                              "zelvanor/stable"));
       },
       .end = End::ready,
       .logLacks = {"manifest: "},
       .verify = [](Env& e) {
         // The same release again: installed.txt holds its decoding, which
         // does not make it another text under the same number.
         setReleaseKeysForTests(std::string(releasePublicA));
         const Outcome again = runModel(e.fault.url(), e.root, Steady::now() + hangLimit);
         setReleaseKeysForTests(std::nullopt);
         EXPECT_EQ(again.state, UIState::ready) << again.status << " / " << again.detail;
       },
       .keyed = true},

      {.name = "manifest: a path with ..",
       .installed = false,
       .via = Via::nginx,
       .arrange = [](Env& e) { e.addFile("../outside/escape.txt"); },
       .end = End::noServer,
       .logHas = {"manifest: манифест повреждён"}},

      {.name = "manifest: an absolute path",
       .installed = false,
       .via = Via::nginx,
       .arrange = [](Env& e) { e.addFile(e.outside + "/escape.txt"); },
       .end = End::noServer,
       .logHas = {"manifest: манифест повреждён"}},

      {.name = "manifest: a path into .zv",
       .installed = false,
       .via = Via::nginx,
       .arrange = [](Env& e) { e.addFile(std::string(layout::installedFile)); },
       .end = End::noServer,
       .logHas = {"manifest: манифест повреждён"}},

      {.name = "manifest: a game application path with ..",
       .installed = false,
       .via = Via::nginx,
       .arrange = [](Env& e) { e.offer(replaceAll(e.manifest, "\nR Game.app\n", "\nR ../outside/victim.txt\n")); },
       .end = End::noServer,
       .logHas = {"manifest: манифест повреждён"}},

      {.name = "manifest: backslashes and unicode in paths are plain names",
       .installed = false,
       .via = Via::nginx,
       .arrange = [](Env& e) {
         for (const char* p : {"data\\sub\\file.txt", "..\\outside\\escape.txt", "данные/ёлка.txt",
                               "cafe\u0301/e\u0301.txt", "\u2024\u2024/x.txt", "snow \u2744/ \u2603 .txt"})
           e.addFile(p);
       },
       .end = End::ready,
       .logLacks = {" attempt "},
       .verify = [](Env& e) {
         // Each backslash name is one entry of its folder, nothing more.
         EXPECT_FALSE(exists(e.root + "/data/sub"));
         EXPECT_FALSE(exists(e.root + "/../outside/escape.txt"));
         EXPECT_TRUE(exists(e.root + "/..\\outside\\escape.txt"));
         EXPECT_EQ(readFile(e.root + "/данные/ёлка.txt"), "tiny-o");
       }},

      {.name = "a player's link to a folder elsewhere where a folder of the build goes",
       .installed = false,
       .via = Via::nginx,
       .arrange = [](Env& e) {
         std::filesystem::create_directories(e.root);
         std::filesystem::create_directory_symlink(e.player.path(), e.root + "/data");
       },
       .end = End::ready,
       .logHas = {"installed "},
       .verify = [](Env& e) {
         EXPECT_TRUE(std::filesystem::is_symlink(e.root + "/data"));
         EXPECT_EQ(readFile(e.player / "tiny.txt"), "tiny-o");
       }},

      {.name = "a player's link to a folder elsewhere where a folder of the installed build was",
       .installed = true,
       .via = Via::nginx,
       .arrange = [](Env& e) {
         // The player moved the installed application and left a link; the update goes there.
         std::filesystem::rename(e.root + "/Game.app", e.player / "Game.app");
         std::filesystem::create_directory_symlink(e.player / "Game.app", e.root + "/Game.app");
       },
       .end = End::ready,
       .logHas = {"installed "},
       .verify = [](Env& e) {
         EXPECT_TRUE(std::filesystem::is_symlink(e.root + "/Game.app"));
         for (const auto& f : e.target->files) {
           if (f->path.rfind("Game.app/", 0) != 0) continue;
           EXPECT_EQ(Engine::sha256(readFile(e.player / f->path)), f->hash) << f->path;
         }
       }},

      {.name = "a link to nowhere where a folder of the build goes",
       .installed = false,
       .via = Via::nginx,
       .arrange = [](Env& e) {
         std::filesystem::create_directories(e.root);
         std::filesystem::create_directory_symlink(e.player / "unplugged", e.root + "/data");
       },
       .end = End::notUpdated,
       .message = "на месте папки находится символическая ссылка: {root}/data",
       .logHas = {"update: file("}},

      {.name = "a link to outside where a file of the build goes",
       .installed = false,
       .via = Via::nginx,
       .arrange = [](Env& e) {
         std::filesystem::create_directories(e.root + "/data");
         std::filesystem::create_symlink(e.outside + "/victim.txt", e.root + "/data/story.txt");
       },
       .end = End::ready,
       .logLacks = {" attempt "}},

      {.name = "a link to outside in place of the download folder",
       .installed = false,
       .via = Via::nginx,
       .arrange = [](Env& e) {
         std::filesystem::create_directories(joinPath(e.root, layout::zvDir));
         std::filesystem::create_directory_symlink(e.outside, joinPath(e.root, layout::partsDir));
       },
       .end = End::notUpdated,
       .message = "на месте папки находится символическая ссылка: {root}/.zv/dl",
       .logHas = {"update: file("}},

      {.name = "a link to outside in place of the state folder",
       .installed = false,
       .via = Via::nginx,
       .arrange = [](Env& e) {
         std::filesystem::create_directories(e.root);
         std::filesystem::create_directory_symlink(e.outside, joinPath(e.root, layout::zvDir));
       },
       // Nothing can be logged either: the log goes into the state folder.
       .end = End::notUpdated,
       .message = "на месте папки находится символическая ссылка: {root}/.zv"},

      {.name = "a link to outside in place of the log and the temporary files",
       .installed = true,
       .via = Via::nginx,
       .arrange = [](Env& e) {
         std::filesystem::remove(joinPath(e.root, layout::logFile));
         std::filesystem::create_symlink(e.outside + "/victim.txt", joinPath(e.root, layout::logFile));
         std::filesystem::create_symlink(e.outside + "/victim.txt", joinPath(e.root, layout::stateFile) + ".tmp");
         std::filesystem::create_symlink(e.outside + "/victim.txt", joinPath(e.root, layout::installedFile) + ".tmp~");
       },
       .end = End::ready,
       .logHas = {"installed "}},

      {.name = "a link to outside at the name of a partial object",
       .installed = true,
       .via = Via::nginx,
       .arrange = [](Env& e) {
         e.object("data/noise.bin", 0);
         std::filesystem::create_directories(joinPath(e.root, layout::partsDir));
         std::filesystem::create_symlink(e.outside + "/victim.txt", joinPath(joinPath(e.root, layout::partsDir), e.hash));
       },
       .end = End::ready,
       .logHas = {"installed "}},

      {.name = "a link to outside in place of the staging folder's done.txt",
       .installed = true,
       .via = Via::nginx,
       .arrange = [](Env& e) {
         std::filesystem::create_directories(joinPath(e.root, layout::stageDir));
         writeFile(joinPath(joinPath(e.root, layout::stageDir), layout::versionFile), e.target->version);
         std::filesystem::create_symlink(e.outside + "/victim.txt", joinPath(joinPath(e.root, layout::stageDir), layout::doneFile));
       },
       .end = End::ready,
       .logHas = {"installed "}},

      {.name = "manifest: a version with a slash names no marker file",
       .installed = false,
       .via = Via::nginx,
       .arrange = [](Env& e) {
         // With a folder "prepared-.." in place, the name would climb out
         // of the game folder into the sentinel folder beside it.
         std::filesystem::create_directories(joinPath(e.root, layout::preparedMarker("..")));
         e.offer(replaceAll(e.manifest, "V " + e.target->version + "\n", "V ../../../../outside/x\n"));
       },
       .end = End::ready},

      {.name = "manifest: a chunk's stored size is the largest 64-bit number",
       .installed = false,
       .via = Via::fault,
       .arrange = [](Env& e) {
         e.object("data/noise.bin", 0);
         e.restate(e.hash, INT64_MAX, false);
         e.offer(e.manifest + "S 1 1\n");  // totals given, so the parser derives none
       },
       // The whole object arrives and is kept; asked for the rest, the server has none.
       .end = End::notUpdated,
       .message = "сервер ответил 416",
       .logHas = {"object {hash} attempt 0: объект оборван: {h12}", "update: http(416)"},
       .verify = [](Env& e) {
         const std::string object = e.object("data/noise.bin", 0);
         const std::string kept = readFile(joinPath(joinPath(e.root, layout::partsDir), e.hash));
         EXPECT_TRUE(kept == e.bytes(object)) << kept.size() << " bytes kept";
       }},

      {.name = "manifest: a chunk's stored size is the smallest 64-bit number, a folder at its partial object",
       .installed = false,
       .via = Via::fault,
       .arrange = [](Env& e) {
         e.object("data/noise.bin", 0);
         e.restate(e.hash, INT64_MIN, false);
         e.offer(e.manifest + "S 1 1\n");  // totals given, so the parser derives none
         std::filesystem::create_directories(joinPath(joinPath(e.root, layout::partsDir), e.hash) + "/inside");
       },
       .end = End::notUpdated,
       .message = "объект оборван: {h12}",
       .logHas = {"update: short(\"{hash}\")"},
       .verify = [](Env& e) {
         EXPECT_FALSE(exists(joinPath(joinPath(e.root, layout::partsDir), e.hash)));
         EXPECT_TRUE(e.fault.requests(e.object("data/noise.bin", 0)).empty());
       }},

      // The memory rows come last: peak RSS only ever grows, and a large
      // peak would leave the rows after it nothing to measure.
      {.name = "object: gzip bomb, 1 GiB of zeros in place of a 64 KiB chunk",
       .installed = false,
       .via = Via::fault,
       .arrange = [](Env& e) {
         const std::string object = e.object("data/story.txt", 0);
         const std::string bomb = gzipOfZeros(int64_t{1} << 30);
         e.replace(object, bomb);
         e.restate(e.hash, static_cast<int64_t>(bomb.size()), true);
       },
       .end = End::notUpdated,
       .message = "не сошлась контрольная сумма {h12}",
       .logHas = {"update: checksum(\"{hash}\")"}},

      {.name = "manifest of 1 GiB, announced",
       .installed = false,
       .via = Via::fault,
       .arrange = [](Env& e) {
         // A good manifest followed by one ignored line of 1 GiB: read in
         // full, it would even parse.
         Fault f;
         f.filler = int64_t{1} << 30;
         e.fault.put(manifestPath, e.manifest, f);
       },
       .end = End::noServer,
       .logHas = {"manifest: манифест повреждён"}},

      {.name = "manifest of 1 GiB, not announced (ends with the connection)",
       .installed = false,
       .via = Via::fault,
       .arrange = [](Env& e) {
         Fault f;
         f.noLength = true;
         f.filler = int64_t{1} << 30;
         e.fault.put(manifestPath, e.manifest, f);
       },
       .end = End::noServer,
       .logHas = {"manifest: манифест повреждён"},
       // Refused at the cap, which is all the engine ever holds of a manifest;
       // a growing buffer may briefly exist twice while it is reallocated.
       .memoryMiB = 2 * (maxManifestBytes >> 20) + 64},
  };
  for (const Row& row : rows) check(row);
}

// A manifest of bad bytes as large as a manifest may be: refused once it is
// in, holding little more than the body. Each is the first large row of its
// test, so that its peak is its own (CTest runs each test in a process).
Row badBytes(bool keyed) {
  return {.name = keyed ? "keyed: 256 MiB manifest of bytes that are no UTF-8" : "256 MiB manifest of bytes that are no UTF-8",
          .installed = false,
          .via = Via::fault,
          .arrange = [](Env& e) {
            Fault f;
            f.filler = maxManifestBytes - static_cast<int64_t>(e.manifest.size());
            f.fillerByte = '\xFF';
            e.fault.put(manifestPath, e.manifest, f);
          },
          .end = End::noServer,
          // Keyed, the signature is missing; without keys, the replacement
          // characters would triple the text, past the manifest cap.
          .logHas = {keyed ? "manifest: подпись обновления не прошла проверку" : "manifest: манифест повреждён"},
          .memoryMiB = (maxManifestBytes >> 20) * 11 / 10 + 32,
          .keyed = keyed};
}

TEST_F(HostileServerAndInput, AManifestOfBadBytesIsRefusedWithinTheBodysMemory) { check(badBytes(false)); }

TEST_F(HostileServerAndInput, AManifestOfBadBytesIsRefusedBeforeDecodingWithReleaseKeys) { check(badBytes(true)); }

}  // namespace
}  // namespace zv
