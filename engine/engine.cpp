// Engine construction, its folder layout inside the game folder, and the log.
#include "engine/engine.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace zv {

namespace {

constexpr int64_t maxLogBytes = 1048576;

// "yyyy-MM-dd HH:mm:ss " in local time.
std::string timeStamp(Engine::Clock::time_point at) {
  std::time_t t = Engine::Clock::to_time_t(at);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return "0000-00-00 00:00:00 ";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string userAgent() { return "ZelvanorLauncher/" + std::to_string(launcherVersion) + " macOS"; }

Engine::Engine(std::string server, std::string root)
    : fm(defaultFileSystem()), server_(std::move(server)), root_(std::move(root)) {
  // A pause between attempts ends early once the apply is judged too slow:
  // the apply then ends at once.
  sleep = [this](double seconds) { pace.pause(seconds); };
  lastTick_ = now();
  if (!server_.empty() && server_.back() == '/') server_.pop_back();
}

Engine::~Engine() = default;

int64_t Engine::objectLowSpeedLimit() const {
  if (!rateLimit || rateLimit->rate() <= 0) return lowSpeedLimit;
  // A quarter of the chosen rate: the transfers need not keep to it evenly.
  return std::min(lowSpeedLimit, std::max<int64_t>(1, rateLimit->rate() / 4));
}

void Engine::startObject(http::Transfer& t, http::Pool::Done done) {
  if (auto slow = pace.verdict()) {
    done(http::Outcome{}, slow);
    return;
  }
  // Set on the pool's thread, read there in done.
  auto judged = std::make_shared<bool>(false);
  t.onBody = [this, body = std::move(t.onBody)](long status, std::string_view block) {
    pace.received(static_cast<int64_t>(block.size()));
    return !body || body(status, block);
  };
  t.onTick = [this, tick = std::move(t.onTick), judged] {
    if (pace.verdict()) {
      *judged = true;
      return false;
    }
    return !tick || tick();
  };
  pace.began();
  try {
    transfers().start(t, [this, done = std::move(done), judged](const http::Outcome& out, std::exception_ptr error) {
      pace.ended();
      if (!error && *judged) error = pace.verdict();
      done(out, error);
    });
  } catch (...) {
    pace.ended();
    throw;
  }
}

http::Pool& Engine::transfers() {
  std::lock_guard<std::mutex> hold(poolLock_);
  if (!pool_) pool_ = std::make_unique<http::Pool>();
  return *pool_;
}

std::string Engine::zvDir() const { return local(layout::zvDir); }
std::string Engine::statePath() const { return local(layout::stateFile); }
std::string Engine::installedPath() const { return local(layout::installedFile); }
std::string Engine::floorPath() const { return local(layout::floorFile); }
std::string Engine::stageDir() const { return local(layout::stageDir); }
std::string Engine::partsDir() const { return local(layout::partsDir); }
std::string Engine::asideDir() const { return local(layout::asideDir); }
std::string Engine::local(std::string_view path) const {
  std::string out;
  out.reserve(root_.size() + 1 + path.size());
  out += root_;
  out += '/';
  out += path;
  return out;
}

void Engine::makeZvDir() {
  const std::string dir = zvDir();
  fm->mkdirs(dir);
  auto info = fm->lstat(dir);
  if (!info || info->type != FileInfo::Type::directory)
    throwFileError(info && info->type == FileInfo::Type::symlink ? ELOOP : ENOTDIR, "mkdir", dir);
}

void Engine::log(const std::string& message) {
  try {
    // Stamped under the lock, so the lines of the file stand in time order.
    std::lock_guard<std::mutex> hold(logLock_);
    std::string line = timeStamp(Clock::now());
    line += message;
    line += '\n';
    const std::string dir = zvDir();
    const std::string path = local(layout::logFile);
    try {
      makeZvDir();
    } catch (...) {
      // A read-only or missing game folder just leaves the line unwritten,
      // and so does a state folder that is not a real folder.
      return;
    }
    // Past 1 MiB the log starts afresh; anything but a plain file in its
    // place (a planted link) goes too rather than being written through. An
    // oversized log that cannot be removed is appended to instead.
    bestEffort([&] {
      auto info = fm->lstat(path);
      if (info && (info->size > maxLogBytes || info->type != FileInfo::Type::file)) fm->remove(path);
    });
    // Full disk: the line is lost, the caller is not affected.
    bestEffort([&] { fm->append(path, line); });
  } catch (...) {
    // Out of memory or a broken clock: the log never fails its caller.
  }
}

}  // namespace zv
