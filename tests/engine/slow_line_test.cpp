// A slow but honest line shared by many transfers, real nginx behind it
// (HTTP/1.1, and HTTP/2 with every stream on one connection): each transfer
// gets a small part of the line, far below the low-speed limit, while the
// line as a whole is well above it. The install goes through without a
// single failed attempt; holding each transfer to the whole limit failed
// every one of them for low speed.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/engine.h"
#include "engine/http.h"
#include "tests/engine/apply_fixture.h"
#include "tests/support/slow_link.h"

namespace zv::test {
namespace {

struct LineCase {
  const char* name;
  Nginx::Scheme scheme;
};

class SlowHonestLine : public ::testing::TestWithParam<LineCase> {
 protected:
  ~SlowHonestLine() override { http::setCaFileForTests(""); }
};

TEST_P(SlowHonestLine, ManyTransfersEachBelowTheLimitStillInstallWithoutAFailedAttempt) {
  // 16 objects of 64 KiB over 128 KiB/s: eight HTTP/1.1 connections get
  // 16 KiB/s each, and the streams of one HTTP/2 connection wait their turn
  // for as long as it takes to send the ones before them; most objects take
  // longer than the low-speed time (3 s) at that pace. The limit, 48 KiB/s,
  // is more than any one of them gets and well below what the line gives
  // them together.
  TempDir tmp;
  const std::string srv = tmp / "srv", root = tmp / "game";
  std::filesystem::create_directories(srv);
  std::vector<TreeFile> files;
  for (int i = 0; i < 16; ++i)
    files.push_back({"f/" + std::to_string(i) + ".bin", noiseBytes(64 << 10, static_cast<uint32_t>(i + 1)), false});
  TreeOptions o;
  o.compress = false;
  const std::string text = buildTree(srv, files, 64 << 10, o);
  Nginx nginx(srv, GetParam().scheme);
  if (GetParam().scheme != Nginx::Scheme::http) http::setCaFileForTests(nginx.caFile());
  SlowLink line(nginx.port(), 128 << 10);

  Engine e(line.url(nginx.baseUrl()), root);
  e.lowSpeedLimit = 48 << 10;
  e.lowSpeedTime = 3;
  e.sleep = [](double) {};
  Cancel cancel;
  e.apply(e.check(e.fetchManifest(), false, cancel), cancel);
  expectBuild(root, files, text);
  const std::string log = readFile(joinPath(root, layout::logFile));
  EXPECT_EQ(log.find(" attempt "), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Line, SlowHonestLine,
                         ::testing::Values(LineCase{"Http1", Nginx::Scheme::http},
                                           LineCase{"Http2", Nginx::Scheme::https2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zv::test
