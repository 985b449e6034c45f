// State file reader under arbitrary bytes: it never fails, and what it loaded
// survives a save and a load unchanged (the check trusts these records to
// skip hashing, so a record that changes on the way is a silent wrong hash).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "engine/engine.h"
#include "engine/text.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

namespace fs = std::filesystem;

// One private game folder per process, removed at exit.
struct Folder {
  std::string root;
  std::unique_ptr<zv::Engine> engine;
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "zv-fuzz-state-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) zv::fuzz::fail("mkdtemp", __FILE__, __LINE__);
    root = tmpl;
    fs::create_directories(zv::joinPath(root, zv::layout::zvDir));
    engine = std::make_unique<zv::Engine>("http://127.0.0.1:9", root);
  }
  ~Folder() {
    engine.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) zv::fuzz::fail("cannot write the state file", __FILE__, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  zv::Engine& e = *folder().engine;
  writeFile(e.statePath(), input);

  zv::State loaded;
  try {
    loaded = e.loadState();
  } catch (...) {
    zv::fuzz::fail("loadState threw", __FILE__, __LINE__);
  }
  // Everything loaded was read from this input.
  loaded.forEach([&](std::string_view path, const zv::Seen& seen) {
    FUZZ_REQUIRE(input.find(path) != std::string_view::npos);
    FUZZ_REQUIRE(input.find(seen.hash) != std::string_view::npos);
  });
  if (!zv::validUtf8(input)) FUZZ_REQUIRE(loaded.empty());

  e.saveState(loaded);
  FUZZ_REQUIRE(!fs::exists(e.statePath() + ".tmp"));
  // Records whose path ends in CR are left out on purpose (their line would
  // run into the next); every other one reads back exactly.
  zv::State kept = loaded;
  loaded.forEach([&](std::string_view path, const zv::Seen&) {
    if (!path.empty() && path.back() == '\r') kept.erase(path);
  });
  zv::State again = e.loadState();
  FUZZ_REQUIRE(again == kept);
  return 0;
}
