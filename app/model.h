// The launcher model: what the window shows about the update, and the update run.
// No Qt here: the window observes it through addObserver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/game_start.h"
#include "app/main_thread.h"
#include "app/options.h"
#include "engine/engine.h"

namespace zv {

enum class UIState { checking, hashing, downloading, installing, ready, offline, failed, busy };
const char* stateName(UIState s);  // "checking", ... as the case names

// Starts the game application at `app` with the game arguments; status 0 once
// it was really started, non-zero otherwise (with why, where known). The
// default is the platform's startGame.
using GameStarter = std::function<StartOutcome(const std::string& app, const std::vector<std::string>& gameArgs)>;

// What an update run that ended ready did, for a front end's last line.
struct RunSummary {
  std::string fromTitle, fromVersion;  // the build installed before it; empty: none
  std::string toTitle, toVersion;      // the build installed now
  bool deep = false;
  size_t files = 0;        // the build's files: on a deep run, each hashed again
  size_t repaired = 0;     // files placed or replaced
  size_t removed = 0;      // files of an older build removed
  int64_t downloaded = 0;  // bytes of objects fetched for it (earlier runs' partial ones included)
};

class Model : public std::enable_shared_from_this<Model> {
 public:
  enum class Field { state, status, detail, progress, versionText, working };
  // Called on the main thread right before a field is assigned.
  using Observer = std::function<void(Field)>;

  // Builds the engine from opts.server and opts.root and installs the
  // engine's progress callback (which holds the model weakly).
  static std::shared_ptr<Model> create(const Options& opts, std::shared_ptr<MainThread> mainThread,
                                       GameStarter starter = {});

  // Observable fields (main thread only).
  UIState state() const { return state_; }
  const std::string& status() const { return status_; }
  const std::string& detail() const { return detail_; }
  double progress() const { return progress_; }
  const std::string& versionText() const { return versionText_; }
  bool working() const { return working_; }

  int addObserver(Observer o);
  void removeObserver(int id);

  Engine& engine() { return *engine_; }
  std::shared_ptr<Manifest> remote;  // main thread only
  Cancel cancel;
  // How long a run waits for another run on the same game folder to end
  // before it goes on regardless; set before run(), for tests.
  std::chrono::milliseconds folderWait = std::chrono::minutes(2);
  const Options& opts() const { return opts_; }
  // The step that ends a run (ready, offline, failed) comes no sooner than
  // this after run(), so that a run that ends at once (a retry while the
  // server is still down, "Проверить файлы" on a small game) is seen to
  // happen; the states and their order stay as they are. The window sets
  // it; 0: an end shows at once. Set before run().
  std::chrono::milliseconds shortestRun{0};
  // The clock shortestRun is measured on; replaceable for tests.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Told on the main thread when a run starts waiting for another run on the
  // same game folder (true) and when it stops waiting (false). Set before
  // run(); without it a waiting run posts nothing.
  std::function<void(bool waiting)> onFolderWait;
  // The error that ended the last run, or a failed game start, for a
  // terminal: its message and, where the platform gave one, its own
  // diagnostic (the library's words). Empty while nothing has failed.
  const std::string& lastError() const { return lastError_; }
  // What the last run did, once it has ended ready; absent before and after
  // any other end.
  const std::optional<RunSummary>& lastRun() const { return lastRun_; }

  // Caps the downloads of every run at this many bytes per second together
  // (0: no cap). Before run().
  void limitRate(int64_t bytesPerSecond);
  // The window's way: ZV_LIMIT_RATE, when set and not empty, is such a cap;
  // a value that is no rate is logged and ignored.
  void limitRateFrom(const Environment& env);

  void run(bool deep);
  // Waits, at most `limit`, until no update run is working any more (one that
  // was cancelled has then written what its transfers held). True when none
  // is left. Safe from any thread; the run needs nothing from the caller's
  // thread to end.
  bool waitForRunsToEnd(std::chrono::milliseconds limit);
  void play();
  void onProgress(const Progress& p);
  void set(UIState state, std::string status, std::string detail, double progress = -1);

  // Observable assignments of the two remaining fields (main thread only);
  // the update run uses them, and window tests drive the view with them.
  void setVersionText(std::string v);
  void setWorking(bool w);

  static std::string bytes(int64_t n);
  static std::string eta(double seconds);
  // One Russian line: installed or updated from what to what and how much was
  // downloaded, already current, or how many files were checked and repaired.
  static std::string summaryLine(const RunSummary& r);
  // A download's detail: amounts, speed and time left, joined by the
  // separator; the time left begins with its label. A terminal that is too
  // narrow drops the parts it can spare.
  static constexpr const char* detailSeparator = "  ·  ";
  static constexpr const char* timeLeftLabel = "осталось ";

  ~Model();

 private:
  Model(const Options& opts, std::shared_ptr<MainThread> mainThread, GameStarter starter);
  void willChange(Field f);
  // A run that did not install: the window's state, texts and progress, and
  // the error behind it.
  struct RunEnd {
    UIState state = UIState::failed;
    std::string status, detail;
    double progress = -1;
    std::string error;
  };
  // The ends of a run that failed (status_texts.cpp): a full disk that lacks
  // `needed` bytes, and any other failure, whose message closes the detail.
  // Both leave an installed game that can be played playable.
  static RunEnd diskFullEnd(int64_t needed, bool canPlay);
  static RunEnd failedUpdateEnd(const std::string& message, bool canPlay);

  // The update run on its own thread: the folder's lock, the server's
  // manifest, the install, and the end it posts.
  void updateRun(std::shared_ptr<Manifest> installed, bool deep, std::chrono::steady_clock::time_point started);
  // The run's last step: held back until shortestRun has passed since run().
  void postEnd(std::chrono::steady_clock::time_point started, std::function<void()> step);
  // The server's manifest; nullptr, with what went wrong in `error`, when
  // there is none.
  std::shared_ptr<Manifest> fetchRemote(std::string& error);
  // Brings the game folder to `manifest` and prepares it to start; throws
  // what stopped it.
  RunSummary install(const std::shared_ptr<Manifest>& manifest, const std::shared_ptr<Manifest>& installed, bool deep);
  // Records that this build has been prepared; a failure only means the
  // next run prepares it again.
  void markPrepared(const std::string& marker);
  // Logs the failure and posts its end; the installed game stays playable.
  void endFailed(const std::exception& e, const std::shared_ptr<Manifest>& installed,
                 std::chrono::steady_clock::time_point started);
  void show(const RunEnd& end);  // main thread
  void noServer(std::shared_ptr<Manifest> installed, std::string error);
  bool playable(const std::shared_ptr<Manifest>& installed);

  Options opts_;
  std::shared_ptr<MainThread> main_;
  GameStarter starter_;
  std::unique_ptr<Engine> engine_;
  UIState state_ = UIState::checking;
  std::string status_ = "Проверяем обновления…";
  std::string detail_;
  double progress_ = -1.0;
  std::string versionText_;
  bool working_ = false;
  // Update runs whose thread has not finished (guarded by runsLock_).
  std::mutex runsLock_;
  std::condition_variable runsEnded_;
  int runs_ = 0;
  std::string lastError_;
  std::optional<RunSummary> lastRun_;
  std::vector<std::pair<int, Observer>> observers_;
  int nextObserver_ = 1;
};

// The shared model, created once on first use (thread-safe) from options()
// and the main thread given here; later calls ignore their argument.
std::shared_ptr<Model> model(std::shared_ptr<MainThread> mainThread = nullptr);

}  // namespace zv
