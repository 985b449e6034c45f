// Times a real launcher binary against the fault server when the server is
// hostile, from the moment the run starts until it has ended (with an
// installed game: offline, the game playable):
//
//   zv_trickle_driver MODE [signed] COMMAND...
//
// MODE: manifest (the manifest's body at 1 byte a second), manifest-9s (1
// byte every 9 s), head (its status line and headers one line every 5 s,
// then its body at 1 byte a second), object (the manifest at once, every
// object of the update at 1 byte a second), object-9s (1 byte every 9 s),
// object-head (every object's status line and 30 headers one line every
// 5 s), huge (a 256 MiB manifest of bytes that are no UTF-8, nothing
// installed). COMMAND is the launcher (with a wrapper such as
// /usr/bin/time -v before it, if wanted); --server and --root are appended.
// A first honest run installs build 1 (not for huge). Prints the seconds, the
// exit status and the run's last status line. `signed`: the builds are
// signed with the tests' key A, for zelvanor-update-testkeys.
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/layout.h"
#include "engine/manifest.h"
#include "engine/signature.h"
#include "tests/support/build_tree.h"
#include "tests/support/fault_server.h"
#include "tests/support/program.h"
#include "tests/support/release_test_keys.h"

using namespace zv;
using namespace zv::test;

namespace {

std::vector<TreeFile> game(const std::string& flavour) {
  return {{"Game.app/AppRun", "#!/bin/sh\necho " + flavour + "\n", true},
          {"data/story.txt", textBytes(150000, flavour == "one" ? 1 : 2), false},
          {"data/noise.bin", noiseBytes(200000, flavour == "one" ? 3 : 4), false}};
}

std::string lastLine(const std::string& text) {
  std::string last, line;
  for (char c : text) {
    if (c != '\n') {
      line += c;
    } else if (!line.empty()) {
      last = line;
      line.clear();
    }
  }
  return line.empty() ? last : line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: zv_trickle_driver manifest|manifest-9s|head|object|object-9s|object-head|huge "
                 "[signed] COMMAND...\n");
    return 64;
  }
  const std::string mode = argv[1];
  const bool sign = std::string(argv[2]) == "signed";
  std::vector<std::string> command(argv + (sign ? 3 : 2), argv + argc);
  char dir[] = "/tmp/zv-trickle-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string root = std::string(dir) + "/game";
  FaultServer server;
  const std::string manifestPath = serverPath(layout::manifestFile);
  command.insert(command.end(), {"--server", server.url(), "--root", root});

  auto offer = [&](const std::string& version, const std::string& flavour) {
    TreeOptions o;
    o.version = version, o.title = version + ".0";
    PublishedTree t = publishTree(game(flavour), 65536, o);
    if (sign)
      t.text = signManifest(t.text, SigningKey::fromPem(releaseKeyPemA), std::stoll(version),
                            static_cast<int64_t>(::time(nullptr)) + 86400, releaseChannel());
    for (const auto& [path, bytes] : t.objects) server.put(path, bytes);
    server.put(manifestPath, t.text);
    return t;
  };
  if (mode != "huge") {
    offer("1", "one");
    ProgramResult first = runProgram(command);
    if (first.exit != 0) {
      std::fprintf(stderr, "the first install failed: %s%s\n", first.out.c_str(), first.err.c_str());
      return 1;
    }
  }
  Fault trickle;
  trickle.drip = std::chrono::milliseconds(mode.ends_with("-9s") ? 9000 : 1000);
  trickle.dripBytes = 1;
  if (mode.ends_with("head")) {
    trickle.headLineDrip = std::chrono::milliseconds(5000);
    for (int i = 0; i < 30; ++i) trickle.headers.emplace_back("X-Line-" + std::to_string(i), "slow");
  }
  if (mode == "manifest" || mode == "manifest-9s" || mode == "head") {
    PublishedTree t = offer("2", "two");
    server.put(manifestPath, t.text, trickle);
  } else if (mode == "object" || mode == "object-9s" || mode == "object-head") {
    PublishedTree t = offer("2", "two");
    for (const auto& [path, bytes] : t.objects) server.put(path, bytes, std::vector<Fault>(8, trickle));
  } else if (mode == "huge") {
    Fault f;
    f.filler = maxManifestBytes - 4;
    f.fillerByte = '\xFF';
    server.put(manifestPath, "V 1\n", f);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 64;
  }
  const auto start = std::chrono::steady_clock::now();
  ProgramResult r = runProgram(command);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %.2f s, exit %d, last: %s\n", mode.c_str(), took, r.exit, lastLine(r.out).c_str());
  // What a wrapper such as time -v reported.
  if (!r.err.empty()) std::printf("%s", r.err.c_str());
  runProgram({"rm", "-rf", dir});
  return 0;
}
