// The update run end to end against a real nginx, with the main thread driven
// by hand: every step the run posts is executed by the test, in order.
#include "app/model.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/support/manual_main_thread.h"
#include "tests/support/threads.h"
#include "tests/support/build_tree.h"
#include "tests/support/faulty_fs.h"
#include "tests/support/nginx.h"
#include "tests/support/tempdir.h"

namespace zv {
namespace {

using namespace zv::test;
using F = Model::Field;
using Args = std::vector<std::string>;

// What the window would show after one main-thread step.
struct Shot {
  UIState state;
  std::string status, detail;
  double progress;
  std::string versionText;
  bool working;
};

// A loopback port nobody listens on.
int refusedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

std::vector<TreeFile> sampleGame(const std::string& flavour) {
  return {
      {"Game.app/AppRun", "#!/bin/sh\necho " + flavour + "\n", true},
      {"data/story.txt", textBytes(150000, 7) + flavour, false},
      {"data/noise.bin", noiseBytes(200000, 3), false},
  };
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ModelRun : public ::testing::Test {
 protected:
  void SetUp() override {
    threadsBefore = baselineThreadCount();
    publish("1", "1.0", "one");
    nginx = std::make_unique<Nginx>(server.path());
  }
  void TearDown() override {
    main->clear();
    for (auto& m : models) m->cancel.set();
    EXPECT_TRUE(waitForThreadsToEnd(threadsBefore));
  }

  void publish(const std::string& version, const std::string& title, const std::string& flavour,
               int64_t chunk = 65536) {
    TreeOptions o;
    o.version = version, o.title = title, o.run = "Game.app";
    buildTree(server.path(), sampleGame(flavour), chunk, o);
  }

  std::shared_ptr<Model> makeModel(std::string url = "", bool autoplay = false) {
    if (url.empty()) url = nginx->baseUrl();
    auto m = Model::create(Options(url, root.path(), autoplay, std::nullopt, {"--args", "x"}), main,
                           [this](const std::string& app, const Args& args) {
                             starts.push_back({app, args});
                             return 0;
                           });
    m->engine().sleep = [](double) {};  // object retries without their pauses
    m->addObserver([this](F f) { fields.push_back(f); });
    models.push_back(m);
    return m;
  }

  // Runs one update run to its end, one snapshot per main-thread step.
  std::vector<Shot> runToEnd(Model& m, bool deep = false) {
    fields.clear();
    std::vector<Shot> shots;
    auto shoot = [&] {
      shots.push_back({m.state(), m.status(), m.detail(), m.progress(), m.versionText(), m.working()});
    };
    m.run(deep);
    shoot();
    while (m.working()) {
      if (!main->runOne()) {
        ADD_FAILURE() << "the update run stopped posting";
        break;
      }
      shoot();
    }
    return shots;
  }

  // Assignments of the four display fields always come as a whole group.
  void expectWholeGroups() {
    std::vector<F> display;
    for (F f : fields) {
      if (f != F::versionText && f != F::working) display.push_back(f);
    }
    ASSERT_EQ(display.size() % 4, 0u);
    for (size_t i = 0; i < display.size(); i += 4) {
      ASSERT_EQ(std::vector<F>(display.begin() + long(i), display.begin() + long(i) + 4),
                (std::vector<F>{F::state, F::status, F::detail, F::progress}))
          << "group at " << i;
    }
  }

  std::string logText() { return exists(root / layout::logFile) ? readFile(root / layout::logFile) : ""; }

  void install() {
    auto shots = runToEnd(*makeModel());
    ASSERT_EQ(shots.back().state, UIState::ready);
  }

  // Takes the game folder's update lock as another process would; closing
  // the result lets go of it.
  int holdFolderLock() {
    std::filesystem::create_directories(root / layout::zvDir);
    const std::string path = root / layout::lockFile;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    return fd;
  }

  TempDir server, root;
  std::unique_ptr<Nginx> nginx;
  std::shared_ptr<ManualMainThread> main = std::make_shared<ManualMainThread>();
  std::vector<std::shared_ptr<Model>> models;
  std::vector<F> fields;
  std::vector<std::pair<std::string, Args>> starts;
  size_t threadsBefore = 0;
};

TEST_F(ModelRun, FirstInstallWithConcurrentReports) {
  auto m = makeModel();
  auto shots = runToEnd(*m);

  // checking, the fetched manifest, "downloading" at 0 before any report,
  // reports, ready.
  EXPECT_EQ(shots[0].state, UIState::checking);
  EXPECT_EQ(shots[0].status, "Проверяем обновления…");
  EXPECT_EQ(shots[0].progress, -1);
  EXPECT_TRUE(shots[0].working);
  EXPECT_EQ(shots[0].versionText, "");
  ASSERT_GE(shots.size(), 4u);
  EXPECT_EQ(shots[1].state, UIState::checking);
  EXPECT_EQ(shots[1].versionText, "Версия 1.0");
  EXPECT_EQ(shots[2].state, UIState::downloading);
  EXPECT_EQ(shots[2].status, "Скачиваем игру");
  EXPECT_EQ(shots[2].detail, "");
  EXPECT_EQ(shots[2].progress, 0);
  for (size_t i = 3; i + 1 < shots.size(); ++i) {
    EXPECT_TRUE(shots[i].state == UIState::downloading || shots[i].state == UIState::installing) << i;
    if (shots[i].state == UIState::downloading) {
      EXPECT_EQ(shots[i].status, "Скачиваем игру");
    }
  }
  const Shot& end = shots.back();
  EXPECT_EQ(end.state, UIState::ready);
  EXPECT_EQ(end.status, "Игра готова");
  EXPECT_EQ(end.detail, "");
  EXPECT_EQ(end.progress, 1);
  EXPECT_FALSE(end.working);
  expectWholeGroups();
  EXPECT_EQ(fields.front(), F::working);  // the guard goes up before anything shows
  EXPECT_EQ(fields.back(), F::working);

  ASSERT_TRUE(m->remote);
  EXPECT_EQ(m->remote->version, "1");
  for (auto& f : sampleGame("one")) EXPECT_EQ(readFile(root / f.path), f.bytes) << f.path;
  EXPECT_TRUE(exists(root / layout::preparedMarker("1")));
  EXPECT_EQ(readFile(root / layout::preparedMarker("1")), "");
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(main->pending(), 0u);
}

TEST_F(ModelRun, NothingToDoPreparesOnlyWithoutTheMarker) {
  install();
  const std::string marker = root / layout::preparedMarker("1");
  // Every preparation leaves one line in the log: the count tells how often it ran.
  const std::string prepared = "prepared 1: nothing to sign on this system";
  int before = count(logText(), prepared);
  ASSERT_EQ(before, 1);

  writeFile(marker, "old");
  auto shots = runToEnd(*makeModel());
  ASSERT_EQ(shots.size(), 3u);  // checking, manifest fetched, ready: no download
  EXPECT_EQ(shots.back().state, UIState::ready);
  EXPECT_EQ(count(logText(), prepared), before);
  EXPECT_EQ(readFile(marker), "");  // rewritten

  std::filesystem::remove(marker);
  shots = runToEnd(*makeModel());
  EXPECT_EQ(shots.back().state, UIState::ready);
  EXPECT_EQ(count(logText(), prepared), before + 1);
  EXPECT_TRUE(exists(marker));

  // A deep run says so in its first headline.
  shots = runToEnd(*makeModel(), true);
  EXPECT_EQ(shots[0].status, "Проверяем файлы игры…");
  EXPECT_EQ(shots.back().state, UIState::ready);
}

// With nothing to do, the folder already holds the server's build; a run
// killed after its moves, or a build that changes only its title, leaves the
// installed manifest behind it. Such a run records the build as installed.
TEST_F(ModelRun, NothingToDoRecordsTheBuildAsInstalled) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool records = true;  // the installed manifest is written again
  };
  const Case cases[] = {
      {"installed manifest gone, work folders of the build left",
       [&] {
         std::filesystem::remove(root / layout::installedFile);
         writeFile(joinPath(root / layout::stageDir, layout::versionFile), "1");
         writeFile(joinPath(root / layout::partsDir, "leftover"), "x");
       }},
      {"a build that changes only its title", [&] { publish("1", "1.1", "one"); }},
      {"work folders whose deletion was cut short after the version record went",
       [&] {
         writeFile(joinPath(root / layout::stageDir, "one"), "staged");
         writeFile(joinPath(root / layout::partsDir, "leftover"), "x");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root.path());
    publish("1", "1.0", "one");
    install();
    c.arrange();
    auto shots = runToEnd(*makeModel());
    ASSERT_EQ(shots.size(), 3u);  // checking, manifest fetched, ready: no download
    EXPECT_EQ(shots.back().state, UIState::ready);
    EXPECT_EQ(readFile(root / layout::installedFile), readFile(server / layout::manifestFile));
    EXPECT_FALSE(exists(root / layout::stageDir));
    EXPECT_FALSE(exists(root / layout::partsDir));
    EXPECT_EQ(logText().find("recorded 1 as installed") != std::string::npos, c.records) << logText();
  }
}

TEST_F(ModelRun, AVersionTooLongForAMarkerNameIsPreparedOnEveryRun) {
  // "prepared-" + 300 characters is longer than a file name may be: the
  // marker can be neither written nor looked up.
  publish(std::string(300, 'v'), "1.0", "one");
  const std::string prepared = ": nothing to sign on this system";
  for (int run = 1; run <= 2; ++run) {
    auto shots = runToEnd(*makeModel());
    EXPECT_EQ(shots.back().state, UIState::ready) << run << ": " << shots.back().detail;
    EXPECT_EQ(count(logText(), prepared), run);
  }
}

// While another run holds the game folder, a run waits, still checking,
// without asking the server anything; then it goes on as usual.
TEST_F(ModelRun, ARunWaitsForAnotherOnTheSameFolder) {
  int held = holdFolderLock();
  auto m = makeModel();
  m->run(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(main->pending(), 0u);
  EXPECT_TRUE(nginx->accessLog().empty());
  EXPECT_EQ(m->state(), UIState::checking);
  EXPECT_TRUE(m->working());
  ::close(held);  // the other run ends
  while (m->working())
    if (!main->runOne()) break;
  EXPECT_EQ(m->state(), UIState::ready);
  for (auto& f : sampleGame("one")) EXPECT_EQ(readFile(root / f.path), f.bytes) << f.path;

  // Quitting ends a wait: the run stops without a word.
  held = holdFolderLock();
  const size_t requests = nginx->accessLog().size();
  auto quitting = makeModel();
  bool waiting = false;
  quitting->onFolderWait = [&](bool w) { waiting = w; };
  quitting->run(false);
  ASSERT_TRUE(main->runUntil([&] { return waiting; }));
  quitting->cancel.set();
  ASSERT_TRUE(quitting->waitForRunsToEnd(std::chrono::seconds(30)));
  ::close(held);
  EXPECT_EQ(main->pending(), 0u);
  EXPECT_EQ(nginx->accessLog().size(), requests);
  EXPECT_TRUE(quitting->working());

  // What the other run installed counts: a run that waited on an empty
  // folder, and then finds no server, offers the game installed meanwhile.
  TempDir elsewhere;
  const std::string stash = elsewhere / "game";
  std::filesystem::rename(root.path(), stash);
  held = holdFolderLock();
  auto late = makeModel("http://127.0.0.1:" + std::to_string(refusedPort()));
  waiting = false;
  late->onFolderWait = [&](bool w) { waiting = w; };
  late->run(false);
  ASSERT_TRUE(main->runUntil([&] { return waiting; }));
  std::filesystem::copy(stash, root.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  ::close(held);
  while (late->working())
    if (!main->runOne()) break;
  EXPECT_EQ(late->state(), UIState::offline) << late->status();

  // A holder that never lets go is waited for only so long.
  held = holdFolderLock();
  auto patient = makeModel();
  patient->folderWait = std::chrono::milliseconds(300);
  patient->run(false);
  while (patient->working())
    if (!main->runOne()) break;
  EXPECT_EQ(patient->state(), UIState::ready);
  ::close(held);
}

// The folder lock is taken through the engine's file system like every other
// file: where that cannot open the lock file, the run goes on at once rather
// than waiting for the holder.
TEST_F(ModelRun, ALockFileThatCannotBeOpenedIsNotWaitedFor) {
  const int held = holdFolderLock();
  auto fs = std::make_shared<FaultyFs>();
  fs->failOpens(std::string(layout::lockFile));
  auto m = makeModel();
  m->engine().fm = fs;
  m->folderWait = std::chrono::hours(1);
  m->run(false);
  while (m->working())
    if (!main->runOne(std::chrono::seconds(20))) break;
  EXPECT_FALSE(m->working()) << "the run waits for the held lock";
  EXPECT_EQ(m->state(), UIState::ready);
  ::close(held);
}

// A front end that asks is told when the run starts and stops waiting.
TEST_F(ModelRun, AWaitingRunSaysSo) {
  const int held = holdFolderLock();
  auto m = makeModel();
  std::vector<bool> told;
  m->onFolderWait = [&](bool waiting) { told.push_back(waiting); };
  m->run(false);
  ASSERT_TRUE(main->runUntil([&] { return !told.empty(); }));
  EXPECT_EQ(told, std::vector<bool>{true});
  EXPECT_EQ(m->state(), UIState::checking);
  EXPECT_TRUE(nginx->accessLog().empty());
  ::close(held);
  ASSERT_TRUE(main->runUntil([&] { return !m->working(); }));
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  EXPECT_EQ(m->state(), UIState::ready);
}

// ZV_LIMIT_RATE as the window takes it: a value that is no rate is named in
// one log line (control characters and all as spaces) and changes nothing.
TEST_F(ModelRun, RateLimitFromTheEnvironment) {
  const struct {
    std::optional<std::string> value;
    int64_t rate;         // 0: no limit
    const char* logged;   // the value as the log names it, or none
  } cases[] = {
      {std::nullopt, 0, nullptr}, {"", 0, nullptr},          {"0", 0, nullptr},
      {"500K", 512000, nullptr},  {"1048576", 1048576, nullptr}, {"fast", 0, "fast"},
      {"1.5M", 0, "1.5M"},        {"12\n34", 0, "12 34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    std::filesystem::remove_all(root / layout::zvDir);
    auto m = makeModel();
    Environment env;
    env.getenv = [&](const std::string& name) { return name == "ZV_LIMIT_RATE" ? c.value : std::nullopt; };
    m->limitRateFrom(env);
    EXPECT_EQ(m->engine().rateLimit ? m->engine().rateLimit->rate() : 0, c.rate);
    const std::string log = logText();
    if (c.logged) {
      EXPECT_NE(log.find(" ZV_LIMIT_RATE ignored: \"" + std::string(c.logged) + "\" is not a rate"), std::string::npos)
          << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(ModelRun, Update) {
  install();
  publish("2", "2.0", "two");
  auto m = makeModel();
  auto shots = runToEnd(*m);
  auto downloading = std::find_if(shots.begin(), shots.end(), [](auto& s) { return s.state == UIState::downloading; });
  ASSERT_NE(downloading, shots.end());
  EXPECT_EQ(downloading->status, "Скачиваем обновление");
  EXPECT_EQ(downloading->progress, 0);
  EXPECT_EQ(shots.back().state, UIState::ready);
  EXPECT_EQ(shots.back().versionText, "Версия 2.0");
  expectWholeGroups();
  for (auto& f : sampleGame("two")) EXPECT_EQ(readFile(root / f.path), f.bytes) << f.path;
  EXPECT_TRUE(exists(root / layout::preparedMarker("2")));
}

// What each run did, as a front end's last line tells it: only a run that
// ended ready has a summary.
TEST_F(ModelRun, ASummaryOfWhatTheRunDid) {
  int64_t stored = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(server / layout::objectsDir))
    if (e.is_regular_file()) stored += int64_t(e.file_size());
  auto m = makeModel();
  EXPECT_FALSE(m->lastRun());
  ASSERT_EQ(runToEnd(*m).back().state, UIState::ready);
  ASSERT_TRUE(m->lastRun());
  RunSummary r = *m->lastRun();
  EXPECT_EQ(r.fromVersion, "");
  EXPECT_EQ(r.toVersion, "1");
  EXPECT_EQ(r.toTitle, "1.0");
  EXPECT_FALSE(r.deep);
  EXPECT_EQ(r.files, 3u);
  EXPECT_EQ(r.repaired, 3u);
  EXPECT_EQ(r.downloaded, stored);

  ASSERT_EQ(runToEnd(*m).back().state, UIState::ready);
  r = *m->lastRun();
  EXPECT_EQ(r.fromVersion, "1");
  EXPECT_EQ(r.fromTitle, "1.0");
  EXPECT_EQ(r.repaired, 0u);
  EXPECT_EQ(r.downloaded, 0);

  // One file changed behind the state's back, same size and time: a deep run
  // finds and repairs it.
  const std::string story = root / "data/story.txt";
  struct stat before {};
  ASSERT_EQ(::stat(story.c_str(), &before), 0);
  std::string bytes = readFile(story);
  bytes[10] ^= 1;
  writeFile(story, bytes);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, story.c_str(), times, 0), 0);
  ASSERT_EQ(runToEnd(*m, true).back().state, UIState::ready);
  r = *m->lastRun();
  EXPECT_TRUE(r.deep);
  EXPECT_EQ(r.repaired, 1u);
  EXPECT_GT(r.downloaded, 0);
  EXPECT_LT(r.downloaded, stored);

  publish("2", "2.0", "two");
  ASSERT_EQ(runToEnd(*m).back().state, UIState::ready);
  r = *m->lastRun();
  EXPECT_EQ(r.fromVersion, "1");
  EXPECT_EQ(r.toVersion, "2");
  EXPECT_EQ(r.repaired, 2u);  // the program and the story; the noise is the same

  nginx.reset();
  ASSERT_EQ(runToEnd(*m).back().state, UIState::offline);
  EXPECT_FALSE(m->lastRun());
}

// A deep run of a small game ends within milliseconds: with a shortest run
// set, its ready step waits for the rest of it, after every other step of
// the run, and the run's states are those of a run without it.
TEST_F(ModelRun, AShortRunsEndWaitsForTheShortestRun) {
  install();
  auto m = makeModel();
  m->shortestRun = std::chrono::milliseconds(500);
  const auto t0 = std::chrono::steady_clock::now();
  m->now = [t0] { return t0; };
  fields.clear();
  m->run(true);
  ASSERT_TRUE(main->waitForDelayed(1));
  main->runAll();
  EXPECT_TRUE(m->working());
  EXPECT_EQ(m->status(), "Проверяем файлы игры") << "the last hashing report stays on screen";
  auto later = main->takeDelayed();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_DOUBLE_EQ(later[0].first, 0.5);
  later[0].second();
  EXPECT_EQ(m->state(), UIState::ready);
  EXPECT_FALSE(m->working());
  expectWholeGroups();
  EXPECT_EQ(main->pending(), 0u);
}

TEST_F(ModelRun, NoServer) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(refusedPort());
  struct Case {
    const char* name;
    std::function<void()> setUp;
    Shot end;
  };
  const Shot failed{UIState::failed, "Не удалось связаться с сервером", "Проверьте интернет и нажмите «Повторить».",
                    -1, "", false};
  const Shot offline{UIState::offline, "Нет связи с сервером — запустится установленная версия",
                     "Проверим обновления в следующий раз.", 1, "Версия 1.0", false};
  const Case cases[] = {
      {"nothing installed", [] {}, failed},
      {"installed", [&] { install(); }, offline},
      {"installed, application gone", [&] { std::filesystem::remove_all(root / "Game.app"); }, failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    auto m = makeModel(dead);
    auto shots = runToEnd(*m);
    ASSERT_EQ(shots.size(), 2u);  // checking, then the no-server step
    // For a terminal: the message with libcurl's own words.
    EXPECT_EQ(m->lastError().rfind("не удалось подключиться к серверу (", 0), 0u) << m->lastError();
    EXPECT_NE(m->lastError().find("127.0.0.1"), std::string::npos) << m->lastError();
    const Shot& s = shots.back();
    EXPECT_EQ(s.state, c.end.state);
    EXPECT_EQ(s.status, c.end.status);
    EXPECT_EQ(s.detail, c.end.detail);
    EXPECT_EQ(s.progress, c.end.progress);
    EXPECT_EQ(s.versionText, c.end.versionText);
    EXPECT_FALSE(s.working);
    expectWholeGroups();
    std::string log = logText();
    EXPECT_NE(log.find("manifest: не удалось подключиться к серверу"), std::string::npos) << log;
  }
}

TEST_F(ModelRun, DiskFullNamesTheMissingAmount) {
  // 8 chunks of 256 MiB are kept free as a margin, so the volume must offer
  // the sizes of the files + 2 GiB; it offers 1.5 GiB less. With a playable
  // build installed the player can still play it meanwhile.
  struct Case {
    const char* name;
    bool installedFirst;
    UIState state;
    double progress;
  };
  const Case cases[] = {{"nothing installed", false, UIState::failed, -1},
                        {"a playable build installed", true, UIState::offline, 1}};
  const int64_t chunk = 256ll << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root.path());
    publish("1", "1.0", "one");
    if (c.installedFirst) install();
    publish("2", "2.0", "two", chunk);
    int64_t sizes = 0, unchanged = 0;  // an installed file the new build keeps needs no room
    for (auto& f : sampleGame("two")) sizes += int64_t(f.bytes.size());
    for (auto& f : sampleGame("one")) {
      if (!c.installedFirst) break;
      for (auto& g : sampleGame("two"))
        if (g.path == f.path && g.bytes == f.bytes) unchanged += int64_t(f.bytes.size());
    }
    auto fs = std::make_shared<FaultyFs>();
    fs->setFreeSpace(sizes + 8 * chunk - (3ll << 29));
    auto m = makeModel();
    m->engine().fm = fs;
    auto shots = runToEnd(*m);
    const Shot& s = shots.back();
    EXPECT_EQ(m->lastError(), "не хватает " + std::to_string((3ll << 29) - unchanged) + " байт");
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.status, "Не хватает места на диске");
    EXPECT_EQ(s.detail, "Освободите ещё 1,50 ГБ и нажмите «Повторить».");
    EXPECT_EQ(s.progress, c.progress);
    EXPECT_FALSE(s.working);
    EXPECT_EQ(logText().find("update: "), std::string::npos);
    expectWholeGroups();
  }
}

TEST_F(ModelRun, OtherFailures) {
  // Nothing installed, objects gone from the server: failed, with the error.
  std::filesystem::rename(server / layout::objectsDir, server / (std::string(layout::objectsDir) + ".away"));
  auto first = makeModel();
  auto shots = runToEnd(*first);
  Shot s = shots.back();
  EXPECT_EQ(first->lastError(), "сервер ответил 404");
  EXPECT_EQ(s.state, UIState::failed);
  EXPECT_EQ(s.status, "Обновление не скачалось");
  EXPECT_EQ(s.detail, "Нажмите «Повторить» — загрузка продолжится с того же места. сервер ответил 404");
  EXPECT_EQ(s.progress, -1);
  EXPECT_EQ(s.versionText, "Версия 1.0");
  EXPECT_FALSE(s.working);
  EXPECT_NE(logText().find("update: http(404)\n"), std::string::npos) << logText();
  std::filesystem::rename(server / (std::string(layout::objectsDir) + ".away"), server / layout::objectsDir);
  // Retried from the failed state, the run succeeds and the error is gone.
  first->play();
  ASSERT_TRUE(main->runUntil([&] { return !first->working(); }));
  EXPECT_EQ(first->state(), UIState::ready);
  EXPECT_EQ(first->lastError(), "");

  // A playable game installed, the update cannot be put in place: offline,
  // labelled with the server's build although the old one would start.
  install();
  publish("2", "2.0", "two");
  auto fs = std::make_shared<FaultyFs>();
  fs->failRenames("", EIO);
  auto m = makeModel();
  m->engine().fm = fs;
  shots = runToEnd(*m);
  s = shots.back();
  EXPECT_EQ(s.state, UIState::offline);
  EXPECT_EQ(s.status, "Обновление не скачалось");
  EXPECT_EQ(s.detail, "Можно играть в установленную версию или обновить позже. ошибка чтения или записи диска");
  EXPECT_EQ(s.progress, 1);
  EXPECT_EQ(s.versionText, "Версия 2.0");
  EXPECT_EQ(m->lastError().rfind("ошибка чтения или записи диска (rename ", 0), 0u) << m->lastError();
  EXPECT_NE(m->lastError().find(std::strerror(EIO)), std::string::npos) << m->lastError();
  EXPECT_NE(logText().find("update: file("), std::string::npos);
  expectWholeGroups();
}

TEST_F(ModelRun, RunWhileWorkingDoesNothing) {
  auto m = makeModel();
  m->run(false);
  fields.clear();
  m->run(true);
  EXPECT_TRUE(fields.empty());
  EXPECT_EQ(m->status(), "Проверяем обновления…");
  ASSERT_TRUE(main->runUntil([&] { return !m->working(); }));
  EXPECT_EQ(m->state(), UIState::ready);
}

// A file system that tells the main thread when its last owner let go of it.
// For the engine's that is when the model is gone, so the run's thread too.
class WatchedFs : public FaultyFs {
 public:
  explicit WatchedFs(std::shared_ptr<ManualMainThread> main) : main_(std::move(main)) {}
  ~WatchedFs() override {
    *gone = true;
    main_->post([] {});
  }
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);

 private:
  std::shared_ptr<ManualMainThread> main_;
};

TEST_F(ModelRun, CancelledRunPostsNothingMoreAndStaysWorking) {
  auto fs = std::make_shared<WatchedFs>(main);
  auto gone = fs->gone;
  std::weak_ptr<Model> weak;
  {
    auto m = makeModel();
    models.clear();  // only the run and its posted steps may own the model now
    m->engine().fm = fs;
    fs.reset();
    m->cancel.set();  // as on quitting: the apply stops before its first chunk
    m->run(false);
    weak = m;
  }
  std::vector<Shot> shots;
  while (!*gone) {
    // The shot is taken while the step lives: once the run's thread has let
    // go, the step holds the model, and the model goes with it.
    ASSERT_TRUE(main->runOneThen([&] {
      if (auto m = weak.lock()) {
        shots.push_back({m->state(), m->status(), m->detail(), m->progress(), m->versionText(), m->working()});
      }
    })) << "the run neither ended nor posted";
  }
  // The fetched manifest, the start of the download and whatever the apply
  // reported before it saw the flag; no ending of any kind.
  ASSERT_GE(shots.size(), 2u);
  EXPECT_EQ(shots[0].versionText, "Версия 1.0");
  for (size_t i = 1; i < shots.size(); ++i) {
    EXPECT_EQ(shots[i].state, UIState::downloading) << i;
    EXPECT_TRUE(shots[i].working) << i;
  }
  EXPECT_EQ(std::count(fields.begin(), fields.end(), F::working), 1);
  EXPECT_EQ(logText().find("update: "), std::string::npos);
}

// Quitting waits for the run, but only so long: a run in a retry's pause is
// left to the process's end, and one that ends is seen to end at once.
TEST_F(ModelRun, ConcurrentQuitWaitsForTheRunOnlyAsLongAsAllowed) {
  using namespace std::chrono_literals;
  auto m = makeModel();
  EXPECT_TRUE(m->waitForRunsToEnd(0ms));  // no run yet
  auto fs = std::make_shared<FaultyFs>();
  fs->failOpens("/" + std::string(layout::partsDir) + "/", EMFILE);  // every fetch attempt fails, and pauses
  m->engine().fm = fs;
  std::mutex lock;
  std::condition_variable changed;
  bool pausing = false, released = false;
  m->engine().sleep = [&](double) {
    std::unique_lock hold(lock);
    pausing = true;
    changed.notify_all();
    changed.wait(hold, [&] { return released; });
  };
  m->run(false);
  {
    std::unique_lock hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, 30s, [&] { return pausing; }));
  }
  m->cancel.set();
  EXPECT_FALSE(m->waitForRunsToEnd(200ms));
  {
    std::lock_guard hold(lock);
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(m->waitForRunsToEnd(30s));
}

TEST_F(ModelRun, AutoplayStartsTheGameOnlyWhenReady) {
  auto m = makeModel("", true);
  auto shots = runToEnd(*m);
  ASSERT_GE(shots.size(), 2u);
  EXPECT_EQ(shots.back().state, UIState::busy);
  EXPECT_EQ(shots.back().status, "Запускаем…");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].first, root / "Game.app");
  EXPECT_EQ(starts[0].second, (Args{"--args", "x"}));
  auto later = main->takeDelayed();
  ASSERT_EQ(later.size(), 1u);
  later[0].second();
  EXPECT_EQ(main->quits, 1);
  EXPECT_NE(logText().find(" started 1\n"), std::string::npos);

  const std::string dead = "http://127.0.0.1:" + std::to_string(refusedPort());
  shots = runToEnd(*makeModel(dead, true));
  EXPECT_EQ(shots.back().state, UIState::offline);
  std::filesystem::remove_all(root / "Game.app");
  shots = runToEnd(*makeModel(dead, true));
  EXPECT_EQ(shots.back().state, UIState::failed);
  EXPECT_EQ(starts.size(), 1u);
}

}  // namespace
}  // namespace zv
