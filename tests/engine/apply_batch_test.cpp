// Small objects fetched side by side: many requests in flight at once, each
// object still verified, retried on its own schedule and resumed from what
// arrived, against the fault server.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "engine/engine.h"
#include "tests/engine/apply_fixture.h"
#include "tests/support/fault_server.h"

namespace zv::test {
namespace {

class ApplyBatch : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string root = tmp / "game";
  FaultServer server;
  PublishedTree tree;
  std::vector<TreeFile> files;

  // n files of `size` noise bytes in chunks of 4096, objects stored as they are.
  void publish(int n, size_t size) {
    for (int i = 0; i < n; ++i)
      files.push_back({"f/" + std::to_string(i) + ".bin", noiseBytes(size, static_cast<uint32_t>(i + 1)), false});
    TreeOptions o;
    o.compress = false;
    tree = publishTree(files, 4096, o);
  }
  std::unique_ptr<Engine> engine() {
    auto e = std::make_unique<Engine>(server.url(), root);
    e->sleep = [this](double s) {
      std::lock_guard<std::mutex> hold(pausesLock);
      pauses.push_back(s);
    };
    return e;
  }
  std::mutex pausesLock;
  std::vector<double> pauses;  // workers pause on their own threads
  std::string log() { return exists(joinPath(root, layout::logFile)) ? readFile(joinPath(root, layout::logFile)) : ""; }
};

// With every first answer withheld, far more requests than there are
// workers arrive: each worker has a batch of them in flight. Cancelled then,
// nothing is placed and no partial file is left for bytes that never came;
// the next run installs the build.
TEST_F(ApplyBatch, ConcurrentSmallObjectsAreInFlightTogether) {
  publish(60, 3000);
  for (const auto& [path, bytes] : tree.objects) server.put(path, bytes, {Fault{.mute = true}, Fault{}});
  auto e = engine();
  Cancel cancel;
  auto plan = e->check(Manifest::parse(tree.text), false, cancel);
  std::exception_ptr ended;
  std::thread run([&] {
    try {
      e->apply(plan, cancel);
    } catch (...) {
      ended = std::current_exception();
    }
  });
  // HTTP/1.1 allows one request per connection, and the pool at most eight.
  const bool many = server.waitForRequests(http::Pool::maxConnections);
  cancel.set();
  run.join();
  EXPECT_TRUE(many) << server.requests().size() << " requests in flight";
  EXPECT_LE(server.requests().size(), size_t(http::Pool::maxConnections));
  ASSERT_TRUE(ended);
  EXPECT_THROW(std::rethrow_exception(ended), CancellationError);
  EXPECT_FALSE(exists(joinPath(root, layout::partsDir)) && !std::filesystem::is_empty(joinPath(root, layout::partsDir)));
  EXPECT_TRUE(pauses.empty());

  for (const auto& [path, bytes] : tree.objects) server.put(path, bytes);  // answered at once from now on
  Cancel fresh;
  auto again = engine();
  again->apply(again->check(Manifest::parse(tree.text), false, fresh), fresh);
  expectBuild(root, files, tree.text);
  EXPECT_EQ(again->downloaded(), int64_t(60 * 3000));
}

// A first attempt that fails is logged and retried as fetch retries it, with
// its pause, after the rest of the batch: a short body is kept and resumed
// with a Range, a refused status and wrong bytes start over (the wrong ones
// taken back from the counter). Every other object is fetched once.
TEST_F(ApplyBatch, FailedFirstAttemptsKeepTheirScheduleAndResume) {
  publish(12, 3000);
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : tree.objects) paths.push_back(path);
  ASSERT_GE(paths.size(), 12u);
  const std::string cut = paths[0], refused = paths[1], wrong = paths[2];
  for (const auto& [path, bytes] : tree.objects) {
    if (path == cut)
      server.put(path, bytes, {Fault{.closeAfter = 1000}, Fault{}});
    else if (path == refused)
      server.put(path, bytes, {Fault{.status = 503}, Fault{}});
    else if (path == wrong)
      server.put(path, bytes, {Fault{.body = std::string(bytes.size(), 'w')}, Fault{}});
    else
      server.put(path, bytes);
  }
  auto e = engine();
  Cancel cancel;
  e->apply(e->check(Manifest::parse(tree.text), false, cancel), cancel);

  expectBuild(root, files, tree.text);
  EXPECT_EQ(e->downloaded(), int64_t(12 * 3000));
  EXPECT_EQ(pauses, (std::vector<double>{1, 1, 1}));
  auto hashOf = [](const std::string& path) { return path.substr(path.rfind('/') + 1); };
  const std::string text = log();
  for (const auto& p : {cut, refused, wrong}) {
    EXPECT_NE(text.find("object " + hashOf(p) + " attempt 0: "), std::string::npos) << p;
    EXPECT_EQ(text.find("object " + hashOf(p) + " attempt 1: "), std::string::npos) << p;
  }
  const auto cutRequests = server.requests(cut);
  ASSERT_EQ(cutRequests.size(), 2u);
  EXPECT_FALSE(cutRequests[0].has("range"));
  EXPECT_EQ(cutRequests[1].header("range"), "bytes=1000-");
  EXPECT_FALSE(server.requests(wrong)[1].has("range"));
  for (const auto& p : paths) {
    if (p != cut && p != refused && p != wrong) {
      EXPECT_EQ(server.requests(p).size(), 1u) << p;
    }
  }
}

}  // namespace
}  // namespace zv::test
