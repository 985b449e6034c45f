// The launcher model and its update run. Every observable assignment happens on
// the main thread; the run itself works on one background thread and reports
// back only through steps posted to the main thread.
#include "app/model.h"

#include <chrono>
#include <thread>
#include <utility>

#include "app/game_start.h"

namespace zv {

const char* stateName(UIState s) {
  switch (s) {
    case UIState::checking: return "checking";
    case UIState::hashing: return "hashing";
    case UIState::downloading: return "downloading";
    case UIState::installing: return "installing";
    case UIState::ready: return "ready";
    case UIState::offline: return "offline";
    case UIState::failed: return "failed";
    case UIState::busy: return "busy";
  }
  return "unknown";
}

namespace {

// The main thread cannot afford an exception from a stat: a folder it may not
// look into simply holds nothing playable.
bool itemExists(FileSystem& fm, const std::string& path) noexcept {
  try {
    return fm.lstat(path).has_value();
  } catch (...) {
    return false;
  }
}

// The message of an error with the platform's own words where they add to
// it (a library's text for a transport or file failure).
std::string describe(const std::exception& e) {
  std::string text = errorMessage(e);
  const std::string own = e.what();
  if (!dynamic_cast<const LauncherError*>(&e) && !own.empty() && own != text) text += " (" + own + ")";
  return text;
}

// Holds an exclusive lock on <root>/.zv/update.lock while it lives.
class RunLock {
 public:
  enum class Outcome { free, waited, cancelled };

  // Waits while another process holds the lock, looking at the cancel flag
  // every 50 ms (cancelled: it was set during the wait). A free lock is taken
  // whatever the flag says, so the run then goes on as it would have. Where
  // no lock can be had at all (a state folder that is not a real folder, a
  // lock file that cannot be opened), the run goes on without one.
  // A holder that never lets go (a front end stopped with Ctrl-Z, say) must
  // not keep this run on "checking" for ever: after `patience` the run goes
  // on without the lock.
  Outcome take(Engine& engine, const Cancel& cancel, std::chrono::milliseconds patience,
               const std::function<void(bool)>& waiting) {
    try {
      engine.makeZvDir();
      lock_ = engine.fm->openLock(engine.local(layout::lockFile));
    } catch (...) {
      return Outcome::free;
    }
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    bool waited = false;
    for (;;) {
      try {
        if (lock_->tryTake()) break;
      } catch (...) {
        break;
      }
      if (cancel.isSet()) return Outcome::cancelled;
      if (std::chrono::steady_clock::now() >= giveUp) break;
      if (!waited && waiting) waiting(true);
      waited = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (waited && waiting) waiting(false);
    return waited ? Outcome::waited : Outcome::free;
  }

 private:
  std::unique_ptr<FileLock> lock_;
};

}  // namespace

Model::Model(const Options& opts, std::shared_ptr<MainThread> mainThread, GameStarter starter)
    : opts_(opts), main_(std::move(mainThread)), starter_(std::move(starter)),
      engine_(std::make_unique<Engine>(opts_.server, opts_.root)) {
  if (!starter_)
    starter_ = [](const std::string& app, const std::vector<std::string>& gameArgs) {
      std::string why;
      const int status = startGame(app, gameArgs, &why);
      return StartOutcome(status, why);
    };
}

Model::~Model() = default;

std::shared_ptr<Model> Model::create(const Options& opts, std::shared_ptr<MainThread> mainThread,
                                     GameStarter starter) {
  std::shared_ptr<Model> m(new Model(opts, std::move(mainThread), std::move(starter)));
  // Reports come from engine threads. Each becomes one main-thread step; the
  // step finds the model only if it still exists, so a late report after the
  // model is gone does nothing.
  std::weak_ptr<Model> weak = m;
  std::shared_ptr<MainThread> main = m->main_;
  m->engine_->onProgress = [weak, main](const Progress& p) {
    main->post([weak, p] {
      if (auto self = weak.lock()) self->onProgress(p);
    });
  };
  return m;
}

int Model::addObserver(Observer o) {
  int id = nextObserver_++;
  observers_.emplace_back(id, std::move(o));
  return id;
}

void Model::removeObserver(int id) {
  std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

void Model::willChange(Field f) {
  // A copy, so an observer may add or remove observers while being told.
  auto current = observers_;
  for (auto& [id, observer] : current) observer(f);
}

void Model::set(UIState state, std::string status, std::string detail, double progress) {
  willChange(Field::state);
  state_ = state;
  willChange(Field::status);
  status_ = std::move(status);
  willChange(Field::detail);
  detail_ = std::move(detail);
  willChange(Field::progress);
  progress_ = progress;
}

void Model::setVersionText(std::string v) {
  willChange(Field::versionText);
  versionText_ = std::move(v);
}

void Model::setWorking(bool w) {
  willChange(Field::working);
  working_ = w;
}

void Model::run(bool deep) {
  if (working_) return;
  setWorking(true);
  lastRun_.reset();
  set(UIState::checking, deep ? "Проверяем файлы игры…" : "Проверяем обновления…", "", -1);
  std::shared_ptr<Manifest> installed = engine_->installed();
  // Detached: quitting sets `cancel` and waits for the run only a little
  // (waitForRunsToEnd). The thread holds the model, so the model outlives
  // whatever it still does.
  {
    std::lock_guard hold(runsLock_);
    ++runs_;
  }
  struct Ended {
    Model& m;
    ~Ended() {
      std::lock_guard hold(m.runsLock_);
      --m.runs_;
      m.runsEnded_.notify_all();
    }
  };
  try {
    std::thread([self = shared_from_this(), installed = std::move(installed), deep, started = now()] {
      Ended ended{*self};
      self->updateRun(installed, deep, started);
    }).detach();
  } catch (...) {
    Ended{*this};
    throw;
  }
}

bool Model::waitForRunsToEnd(std::chrono::milliseconds limit) {
  std::unique_lock hold(runsLock_);
  return runsEnded_.wait_for(hold, limit, [&] { return runs_ == 0; });
}

bool Model::playable(const std::shared_ptr<Manifest>& installed) {
  return installed && itemExists(*engine_->fm, engine_->local(installed->run));
}

void Model::noServer(std::shared_ptr<Manifest> installed, std::string error) {
  lastError_ = std::move(error);
  if (playable(installed)) {
    setVersionText("Версия " + installed->title);
    set(UIState::offline, "Нет связи с сервером — запустится установленная версия",
        "Проверим обновления в следующий раз.", 1);
  } else {
    set(UIState::failed, "Не удалось связаться с сервером", "Проверьте интернет и нажмите «Повторить».", -1);
  }
  setWorking(false);
}

void Model::postEnd(std::chrono::steady_clock::time_point started, std::function<void()> step) {
  const double left = std::chrono::duration<double>(shortestRun - (now() - started)).count();
  if (left > 0) {
    main_->postAfter(left, std::move(step));
  } else {
    main_->post(std::move(step));
  }
}

void Model::updateRun(std::shared_ptr<Manifest> installed, bool deep, std::chrono::steady_clock::time_point started) {
  auto self = shared_from_this();
  // One update run per game folder at a time: a second launcher (or the
  // terminal front end beside the window) waits here, still checking, for
  // the first one's run, which then leaves it nothing to do, instead of
  // working in the same staging folder at the same time. Only quitting ends
  // the wait.
  RunLock lock;
  std::function<void(bool)> waiting;
  if (onFolderWait)
    waiting = [this, self](bool w) {
      main_->post([self, w] {
        if (self->onFolderWait) self->onFolderWait(w);
      });
    };
  switch (lock.take(*engine_, cancel, folderWait, waiting)) {
    case RunLock::Outcome::cancelled: return;
    case RunLock::Outcome::waited:
      // The other run has likely installed a build meanwhile.
      try {
        installed = engine_->installed();
      } catch (...) {
      }
      break;
    case RunLock::Outcome::free: break;
  }

  std::string fetchError;
  std::shared_ptr<Manifest> manifest = fetchRemote(fetchError);
  if (!manifest) {
    postEnd(started, [self, installed, fetchError] { self->noServer(installed, fetchError); });
    return;
  }
  main_->post([self, manifest] {
    self->remote = manifest;
    self->setVersionText("Версия " + manifest->title);
  });

  RunSummary summary;
  try {
    summary = install(manifest, installed, deep);
  } catch (const CancellationError&) {
    // Only quitting cancels; the window stays as it was and no run may follow.
    return;
  } catch (const std::exception& e) {
    endFailed(e, installed, started);
    return;
  } catch (...) {
    endFailed(std::runtime_error("unknown"), installed, started);
    return;
  }

  postEnd(started, [self, summary] {
    self->lastError_.clear();
    self->lastRun_ = summary;
    self->set(UIState::ready, "Игра готова", "", 1);
    self->setWorking(false);
    if (self->opts_.autoplay) self->play();
  });
}

std::shared_ptr<Manifest> Model::fetchRemote(std::string& error) {
  try {
    return engine_->fetchManifest();
  } catch (const std::exception& e) {
    engine_->log("manifest: " + errorMessage(e));
    error = describe(e);
  } catch (...) {
    const std::runtime_error unknown("unknown");
    engine_->log("manifest: " + errorMessage(unknown));
    error = describe(unknown);
  }
  return nullptr;
}

RunSummary Model::install(const std::shared_ptr<Manifest>& manifest, const std::shared_ptr<Manifest>& installed,
                          bool deep) {
  RunSummary summary;
  if (installed) summary.fromTitle = installed->title, summary.fromVersion = installed->version;
  summary.toTitle = manifest->title, summary.toVersion = manifest->version;
  summary.deep = deep;
  summary.files = manifest->files.size();
  std::shared_ptr<Plan> plan = engine_->check(manifest, deep, cancel);
  summary.repaired = plan->changed.size();
  summary.removed = plan->obsolete.size();
  const std::string marker = engine_->local(layout::preparedMarker(manifest->version));
  // The version comes from the server and names a file in the state folder;
  // with a "/" (or a NUL) in it that name would be a path, so such a build
  // gets no marker and is simply prepared on every run.
  const bool markable = manifest->version.find_first_of(std::string("/\0", 2)) == std::string::npos;
  if (plan->nothing()) {
    engine_->recordInstalled(*manifest);
    // A marker that cannot even be looked up (a name too long for the
    // file system, say) counts as missing: preparing again is harmless,
    // failing a run that has nothing to do is not.
    if (!markable || !itemExists(*engine_->fm, marker)) engine_->prepareApp(*manifest);
  } else {
    const bool firstInstall = !installed;
    main_->post([self = shared_from_this(), firstInstall] {
      self->set(UIState::downloading, firstInstall ? "Скачиваем игру" : "Скачиваем обновление", "", 0);
    });
    engine_->apply(plan, cancel);
    summary.downloaded = engine_->downloaded();
    engine_->prepareApp(*manifest);
  }
  if (markable) markPrepared(marker);
  return summary;
}

void Model::markPrepared(const std::string& marker) {
  try {
    engine_->makeZvDir();
    // Replaced, not written through: whatever sits at that name goes first.
    try {
      engine_->fm->remove(marker);
    } catch (...) {
    }
    engine_->fm->writeAll(marker, "");
  } catch (...) {
    // Without the marker the next run merely prepares the application again.
  }
}

void Model::endFailed(const std::exception& e, const std::shared_ptr<Manifest>& installed,
                      std::chrono::steady_clock::time_point started) {
  const bool canPlay = playable(installed);
  RunEnd end;
  if (auto* le = dynamic_cast<const LauncherError*>(&e); le && le->kind() == LauncherError::Kind::noSpace) {
    end = diskFullEnd(le->value(), canPlay);
  } else {
    engine_->log("update: " + errorLogForm(e));
    end = failedUpdateEnd(errorMessage(e), canPlay);
  }
  end.error = describe(e);
  postEnd(started, [self = shared_from_this(), end] { self->show(end); });
}

void Model::show(const RunEnd& end) {
  lastError_ = end.error;
  set(end.state, end.status, end.detail, end.progress);
  setWorking(false);
}

void Model::play() {
  if (state_ == UIState::failed) {
    run(false);
    return;
  }
  if (state_ != UIState::ready && state_ != UIState::offline) return;
  std::shared_ptr<Manifest> m = state_ == UIState::ready ? remote : engine_->installed();
  if (!m) return;
  const std::string app = engine_->local(m->run);
  if (const StartOutcome start = starter_(app, opts_.gameArgs); start.status != 0) {
    // The window says only that the system would not open it; the log and
    // the terminal's error line say which path and what was wrong with it.
    const std::string why = start.why.empty() ? "status " + std::to_string(start.status) : start.why;
    engine_->log("start " + m->version + " failed: " + app + ": " + why);
    lastError_ = "не удалось запустить " + app + " (" + why + ")";
    set(UIState::failed, "Игра не запустилась", gameStartFailedDetail, -1);
    return;
  }
  engine_->log("started " + m->version);
  set(UIState::busy, "Запускаем…", "", 1);
  main_->postAfter(1.2, [self = shared_from_this()] { self->main_->quit(); });
}

void Model::limitRate(int64_t bytesPerSecond) {
  engine_->rateLimit = bytesPerSecond > 0 ? std::make_shared<RateLimit>(bytesPerSecond) : nullptr;
}

void Model::limitRateFrom(const Environment& env) {
  const std::optional<std::string> value = env.getenv ? env.getenv("ZV_LIMIT_RATE") : std::nullopt;
  if (!value || value->empty()) return;
  if (const std::optional<int64_t> rate = parseRate(*value)) {
    limitRate(*rate);
  } else {
    // One log line, whatever the variable holds.
    std::string shown = *value;
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    engine_->log("ZV_LIMIT_RATE ignored: \"" + shown + "\" is not a rate (500K, 20M, bytes per second)");
  }
}

std::shared_ptr<Model> model(std::shared_ptr<MainThread> mainThread) {
  // Never destroyed: detached update runs may still hold the model while the
  // process exits, and a static destructor racing them would gain nothing.
  static std::shared_ptr<Model>* const shared = [&] {
    auto* m = new std::shared_ptr<Model>(Model::create(options(), std::move(mainThread)));
    (*m)->limitRateFrom(Environment::process());
    return m;
  }();
  return *shared;
}

}  // namespace zv
