// zv_publish_child EVENT-FD RCLONE ARGS...
//
// Runs zelvanor-publish's command line ARGS with every step on the output
// tree announced by one byte on EVENT-FD before it is taken (see EventFs),
// so a test can kill the publisher at any counted step. An upload runs
// RCLONE instead of the rclone in PATH ("-": that one). Exit status as
// zelvanor-publish's.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/event_fs.h"
#include "tools/publish/cmd/commands.h"
#include "tools/publish/files.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: zv_publish_child EVENT-FD RCLONE ARGS...\n");
    return 2;
  }
  const int fd = std::atoi(argv[1]);
  const std::string rclone = argv[2];
  zv::publish::useFiles(std::make_shared<zv::test::EventFs>(zv::defaultFileSystem(), fd));
  std::vector<std::string> args{"zelvanor-publish"};
  for (int i = 3; i < argc; ++i) args.emplace_back(argv[i]);
  if (args[1] != "upload" || rclone == "-") return zv::publish::runCommandLine(args, nullptr);
  try {
    const auto& command = zv::publish::subcommandFor(args);
    zv::publish::UploadSettings s = zv::publish::readUploadArgs(zv::publish::splitFor(command, args));
    s.rclone = rclone;
    zv::publish::uploadTree(s);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zv_publish_child: %s\n", e.what());
    return 1;
  }
}
