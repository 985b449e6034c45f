// Getting the installed game application ready to start: where the system
// signs applications, extended attributes cleared, signature verified and,
// when it does not verify, replaced by an ad hoc one. Nothing here fails its
// caller; the game can still be tried.
#include "engine/engine.h"
#include "engine/platform/platform.h"

namespace zv {

int Engine::sh(const std::string& path, const std::vector<std::string>& args) {
  return platform::runProcess(path, args);
}

void Engine::prepareApp(const Manifest& m) {
  if (!signsApplications) {
    log("prepared " + m.version + ": nothing to sign on this system");
    return;
  }
  const std::string app = local(m.run);
  runTool("/usr/bin/xattr", {"-cr", app});
  if (runTool("/usr/bin/codesign", {"--verify", "--deep", "--strict", app}) == 0) return;

  log("signature invalid, signing ad-hoc");
  runTool("/usr/bin/codesign", {"--force", "--deep", "-s", "-", app});

  // Signing rewrites files inside the bundle, so their recorded size and time
  // no longer match; refresh them, but only where the record vouches for the
  // very content the manifest lists (a stale record must stay stale).
  State state = loadState();
  const std::string prefix = m.run + "/";
  for (const auto& f : m.files) {
    if (f->path.compare(0, prefix.size(), prefix) != 0) continue;
    const Seen* seen = state.find(f->path);
    if (!seen || seen->hash != f->hash) continue;
    auto st = stat(local(f->path));
    if (!st) continue;
    state.set(f->path, Seen{f->hash, st->size, st->mtime});
  }
  try {
    saveState(state);
  } catch (...) {
    // The next check rehashes what it cannot trust; nothing is lost.
  }
}

}  // namespace zv
