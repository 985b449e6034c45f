// Drives the engine for bench/idle.sh: an update run with nothing to do over
// a huge build, and the build it runs over.
//
//   zv_idle_driver gen DIR FILES
//       Writes FILES small files under DIR/game (1,000 to a folder), the
//       build's manifest DIR/srv/channels/mac/manifest.txt, and that build as installed and
//       verified: DIR/game/.zv/installed.txt and state.txt with a record per
//       file, as an apply leaves them.
//   zv_idle_driver idle SERVER GAME [--phases]
//       What an update run does when nothing changed: reads the installed
//       manifest, fetches the server's, checks GAME and confirms the
//       installed build. Prints "seconds=<s> maxrss_kib=<KiB> nothing=<0|1>".
//       --phases also prints the resident memory after each step, for finding
//       where it goes.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace {

long rssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long peakKib() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int gen(const std::string& dir, int files) {
  zv::Engine e("http://127.0.0.1:1", dir + "/game");
  auto fs = zv::defaultFileSystem();
  std::string text = "V idle\nT idle\nR bin/start\nK 1048576\n";
  std::string state;
  for (int i = 0; i < files; ++i) {
    char path[64];
    std::snprintf(path, sizeof path, "data/d%04d/asset-%07d.dat", i / 1000, i);
    if (i % 1000 == 0) fs->mkdirs(e.local(path).substr(0, e.local(path).rfind('/')));
    const std::string content = "asset " + std::to_string(i) + std::string(static_cast<size_t>(i % 61), '.') + "\n";
    const std::string local = e.local(path);
    fs->writeAll(local, content);
    const std::string h = zv::sha256(content);
    const std::string size = std::to_string(content.size());
    text += "F 0 " + size + " " + h + " " + path + "\n";
    text += "C " + h + " " + size + " 0\n";
    auto st = e.stat(local);
    if (!st) return 1;
    state += h + " " + size + " " + std::to_string(st->mtime) + " " + path + "\n";
  }
  fs->mkdirs(e.zvDir());
  const std::string srv = dir + "/srv";
  fs->mkdirs(zv::joinPath(srv, zv::layout::channelDir));
  fs->writeAll(zv::joinPath(srv, zv::layout::manifestFile), text);
  fs->writeAll(e.installedPath(), text);
  fs->writeAll(e.statePath(), state);
  return 0;
}

int idle(const std::string& server, const std::string& game, bool phases) {
  const auto t0 = std::chrono::steady_clock::now();
  auto step = [&](const char* what) {
    if (phases)
      std::fprintf(stderr, "  %-28s %7.3f s  rss %7ld KiB  peak %7ld KiB\n", what,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), rssKib(),
                   peakKib());
  };
  step("start");
  zv::Engine e(server, game);
  zv::Cancel cancel;
  auto installed = e.installed();  // the run keeps it for a fallback
  step("installed manifest parsed");
  auto m = e.fetchManifest();
  step("server's manifest fetched");
  auto plan = e.check(m, false, cancel);
  step("checked");
  if (plan->nothing()) e.recordInstalled(*m);  // as the launcher's run does next
  step("installed build confirmed");
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("seconds=%.3f maxrss_kib=%ld nothing=%d\n", s, peakKib(), plan->nothing() ? 1 : 0);
  return installed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 3 && a[0] == "gen") return gen(a[1], std::stoi(a[2]));
    if ((a.size() == 3 || (a.size() == 4 && a[3] == "--phases")) && a[0] == "idle")
      return idle(a[1], a[2], a.size() == 4);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zv_idle_driver: %s\n", zv::errorLogForm(e).c_str());
    return 1;
  }
  std::fprintf(stderr, "usage: zv_idle_driver gen DIR FILES | idle SERVER GAME [--phases]\n");
  return 2;
}
