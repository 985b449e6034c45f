// zv_apply_child SERVER ROOT MANIFEST-FILE EVENT-FD
//
// Checks ROOT against the manifest and, as an update run does, applies the
// plan, or records the build as installed when there is nothing to do. Writes one byte to EVENT-FD before each
// file-system step and an "I" when the install phase begins: nothing of the
// installed game may change before that byte is on the pipe. Exit status 0
// once installed, 1 on an error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "engine/engine.h"
#include "tests/support/event_fs.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: zv_apply_child SERVER ROOT MANIFEST-FILE EVENT-FD\n");
    return 2;
  }
  const int fd = std::atoi(argv[4]);
  try {
    std::string text = zv::defaultFileSystem()->readAll(argv[3]);
    zv::Engine e(argv[1], argv[2]);
    e.fm = std::make_shared<zv::test::EventFs>(zv::defaultFileSystem(), fd);
    e.sleep = [](double) {};
    e.onProgress = [fd](const zv::Progress& p) {
      if (p.phase == zv::Phase::installing && ::write(fd, "I", 1) != 1) std::_Exit(3);
    };
    zv::Cancel cancel;
    auto manifest = zv::Manifest::parse(text);
    auto plan = e.check(manifest, false, cancel);
    if (plan->nothing()) {
      e.recordInstalled(*manifest);
    } else {
      e.apply(plan, cancel);
    }
    return 0;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "zv_apply_child: %s\n", ex.what());
    return 1;
  }
}
