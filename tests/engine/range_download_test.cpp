#include "engine/range_download.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine/http.h"
#include "tests/support/fault_server.h"
#include "tests/support/faulty_fs.h"
#include "tests/support/tempdir.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::Fault;

std::string objectBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

class RangeDownloadTest : public ::testing::Test {
 protected:
  RangeDownloadTest() {
    engine.fm->mkdirs(engine.partsDir());
    engine.resetCounter(0);
  }
  // Runs one download of /obj into the partial file; "" when it returned normally.
  std::string run(int64_t from, int64_t stored = -1) {
    try {
      RangeDownload(server.url("/obj"), part, from, engine, 1000000, cancel, stored).run();
      return "";
    } catch (const LauncherError& e) {
      return e.logForm();
    } catch (const CancellationError&) {
      return "cancelled";
    } catch (const TransportError& e) {
      return "transport:" + std::to_string(static_cast<int>(e.reason()));
    } catch (const FileError& e) {
      return "file:" + std::to_string(e.code());
    }
  }
  std::string partBytes() { return test::exists(part) ? test::readFile(part) : "<none>"; }

  test::FaultServer server;
  test::TempDir root;
  Engine engine{server.url(), root.path()};
  Cancel cancel;
  std::string part = engine.partsDir() + "/obj";
  const std::string object = objectBytes(5000);
};

TEST_F(RangeDownloadTest, StatusRulesDecideWhatHappensToThePartialFile) {
  const std::string head = object.substr(0, 1200);
  struct Case {
    const char* name;
    std::string before;  // partial file before ("<none>": absent)
    Fault fault;
    std::string error;
    std::string after;
    int64_t counted;  // counter change
  } cases[] = {
      {"fresh 200", "<none>", {}, "", object, 5000},
      {"from 0 replaces leftovers", "", {}, "", object, 5000},
      {"206 appends", head, {}, "", object, 5000 - 1200},
      {"200 to a Range restarts", head, Fault{.ignoreRange = true}, "", object, 5000 - 1200},
      {"206 without a Range header", "<none>", Fault{.status = 206}, "", object, 5000},
      {"404 leaves it alone", head, Fault{.status = 404}, "http(404)", head, 0},
      {"500 leaves it alone", "<none>", Fault{.status = 500}, "http(500)", "<none>", 0},
      {"416 leaves it alone", head, Fault{.status = 416}, "http(416)", head, 0},
      {"redirect then 206", head, Fault{.location = "/real"}, "", object, 5000 - 1200},
      // The status is judged when the headers are in, not at the first body byte.
      {"503, then silence", head, Fault{.status = 503, .stallAfter = 0}, "http(503)", head, 0},
      {"503, then a close", head, Fault{.status = 503, .closeAfter = 0}, "http(503)", head, 0},
      {"200 to a Range, then a close", head, Fault{.ignoreRange = true, .closeAfter = 0},
       "transport:" + std::to_string(static_cast<int>(TransportError::Reason::reset)), "", -1200},
  };
  server.put("/real", object);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before == "<none>") {
      engine.fm->removeAll(part);
    } else {
      test::writeFile(part, c.before == "" ? std::string("junk from an older run") : c.before);
    }
    const int64_t from = c.before == "<none>" || c.before == "" ? 0 : static_cast<int64_t>(c.before.size());
    server.put("/obj", object, c.fault);
    engine.resetCounter(from);
    EXPECT_EQ(run(from), c.error);
    EXPECT_EQ(partBytes(), c.after);
    EXPECT_EQ(engine.downloaded() - from, c.counted);
  }
}

TEST_F(RangeDownloadTest, SendsIdentityEncodingAndARangeOnlyWhenResuming) {
  server.put("/obj", object);
  ASSERT_EQ(run(0), "");
  test::writeFile(part, object.substr(0, 77));
  ASSERT_EQ(run(77), "");
  auto reqs = server.requests("/obj");
  ASSERT_EQ(reqs.size(), 2u);
  for (auto& r : reqs) {
    EXPECT_EQ(r.header("user-agent"), "ZelvanorLauncher/1 macOS");
    EXPECT_EQ(r.header("accept-encoding"), "identity");
    EXPECT_TRUE(r.query.empty());
  }
  EXPECT_FALSE(reqs[0].has("range"));
  EXPECT_EQ(reqs[1].header("range"), "bytes=77-");
  EXPECT_EQ(partBytes(), object);
}

TEST_F(RangeDownloadTest, AnEarlyEndKeepsWhatArrived) {
  struct Case {
    const char* name;
    Fault fault;
    std::string error;
  } cases[] = {
      // Without a length the end of the connection is the end of the body.
      {"clean close", Fault{.noLength = true, .closeAfter = 1500}, ""},
      {"close before the announced length", Fault{.closeAfter = 1500}, "transport:4"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.fm->removeAll(part);
    server.put("/obj", object, c.fault);
    EXPECT_EQ(run(0), c.error);
    EXPECT_EQ(partBytes(), object.substr(0, 1500));
  }
  static_assert(static_cast<int>(TransportError::Reason::reset) == 4);
}

TEST_F(RangeDownloadTest, AStalledServerTimesOutAndTheBytesStay) {
  http::setIdleTimeoutCapForTests(1);  // the real 30 s, shortened
  server.put("/obj", object, Fault{.stallAfter = 2000});
  const std::string error = run(0);
  http::setIdleTimeoutCapForTests(0);
  EXPECT_EQ(error, "transport:" + std::to_string(static_cast<int>(TransportError::Reason::timeout)));
  EXPECT_EQ(partBytes(), object.substr(0, 2000));
  EXPECT_EQ(engine.downloaded(), 2000);
}

TEST_F(RangeDownloadTest, ATransferBelowTheLowSpeedLimitFailsAndTheBytesStay) {
  // 20 bytes a second keeps the idle timer from ever expiring.
  engine.lowSpeedTime = 1;
  server.put("/obj", object, Fault{.drip = 50ms});
  const auto start = std::chrono::steady_clock::now();
  const std::string error = run(0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(error, "transport:" + std::to_string(static_cast<int>(TransportError::Reason::timeout)));
  const std::string kept = partBytes();
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), object.size());
  EXPECT_EQ(kept, object.substr(0, kept.size()));
}

TEST_F(RangeDownloadTest, AChosenRateLimitBelowTheLowSpeedLimitIsNotASlowServer) {
  // 512 bytes a second, by the player's choice: 2.5 s for the object, each
  // of them below 1 KiB/s.
  engine.lowSpeedTime = 1;
  engine.rateLimit = std::make_shared<RateLimit>(512);
  const std::string small = object.substr(0, 1280);
  server.put("/obj", small);
  EXPECT_EQ(run(0), "");
  EXPECT_EQ(partBytes(), small);
}

TEST_F(RangeDownloadTest, CancellationStopsAtTheNextBlockAndKeepsTheBytes) {
  // Blocks of 500 bytes, one per 20 ms; every addition reports (the clock
  // moves a second per call) and the first report sets the flag.
  server.put("/obj", object, Fault{.drip = 20ms, .dripBytes = 500});
  auto clock = Engine::Clock::now();
  engine.now = [&] { return clock += 1s; };
  engine.resetCounter(0);
  engine.onProgress = [&](const Progress&) { cancel.set(); };
  EXPECT_EQ(run(0), "cancelled");
  const std::string kept = partBytes();
  EXPECT_GE(kept.size(), 1u);
  EXPECT_LT(kept.size(), object.size());
  EXPECT_EQ(kept, object.substr(0, kept.size()));
  EXPECT_EQ(engine.downloaded(), static_cast<int64_t>(kept.size()));
}

// Told every byte as it is written to the partial file.
class WrittenBytes : public RangeDownload::Sink {
 public:
  void restart() override {}
  void append(std::string_view block) override {
    std::lock_guard hold(lock_);
    bytes_.append(block);
    grew_.notify_all();
  }
  // Waits (at most `limit`) until n bytes have been written.
  bool waitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock hold(lock_);
    return grew_.wait_for(hold, limit, [&] { return bytes_.size() >= n; });
  }

 private:
  std::mutex lock_;
  std::condition_variable grew_;
  std::string bytes_;
};

// A server that sends a little and then nothing: what arrived is written
// while the transfer still waits, not held until it ends, and the flag
// ends the wait without another byte.
TEST_F(RangeDownloadTest, ConcurrentStalledTransferWritesWhatArrivedAndStopsOnTheFlag) {
  http::setIdleTimeoutCapForTests(8);  // an old stall would end here, not at the flag
  server.put("/obj", object, Fault{.stallAfter = 2000});
  WrittenBytes written;
  std::string error;
  std::thread transfer([&] {
    try {
      RangeDownload download(server.url("/obj"), part, 0, engine, 1000000, cancel, 5000);
      download.keepCopy(&written);
      download.run();
    } catch (const CancellationError&) {
      error = "cancelled";
    } catch (const std::exception& e) {
      error = errorLogForm(e);
    }
  });
  const bool duringTheStall = written.waitFor(2000, 5s);
  cancel.set();
  transfer.join();
  http::setIdleTimeoutCapForTests(0);
  EXPECT_TRUE(duringTheStall) << "nothing written while the server stalled";
  EXPECT_EQ(error, "cancelled");
  EXPECT_EQ(partBytes(), object.substr(0, 2000));
  EXPECT_EQ(engine.downloaded(), 2000);
}

TEST_F(RangeDownloadTest, ABodyLongerThanTheObjectIsCutOneBytePastIt) {
  // A server streaming without end must not fill the disk: the file stops one
  // byte past the stored size, which the caller's size check rejects.
  server.put("/obj", object, Fault{.extra = std::string(4 << 20, 'z')});
  EXPECT_EQ(run(0, 5000), "");
  EXPECT_EQ(partBytes(), object + "z");
  EXPECT_EQ(engine.downloaded(), 5001);
  test::writeFile(part, object.substr(0, 4000));
  engine.resetCounter(4000);
  EXPECT_EQ(run(4000, 5000), "");
  EXPECT_EQ(partBytes(), object + "z");
  EXPECT_EQ(engine.downloaded(), 5001);
}

TEST_F(RangeDownloadTest, FileFailuresEndTheTransfer) {
  server.put("/obj", object);
  // A partial file that cannot be opened: the transfer is refused.
  part = root / "missing-folder/obj";
  EXPECT_EQ(run(10), "transport:" + std::to_string(static_cast<int>(TransportError::Reason::aborted)));
  EXPECT_EQ(partBytes(), "<none>");
  // A full disk ends it with the file system's error.
  part = engine.partsDir() + "/obj";
  auto faulty = std::make_shared<test::FaultyFs>();
  faulty->failAllWrites(ENOSPC);
  engine.fm = faulty;
  EXPECT_EQ(run(0), "file:" + std::to_string(ENOSPC));
  EXPECT_EQ(engine.downloaded(), 0);
}

// Bytes already on disk are taken back only once the file has really been
// started afresh: a replacing open that fails leaves them there, counted.
TEST_F(RangeDownloadTest, AFileThatCannotBeStartedAfreshKeepsItsBytesCounted) {
  const std::string head = object.substr(0, 1000);
  auto faulty = std::make_shared<test::FaultyFs>();
  engine.fm = faulty;
  for (int err : {EMFILE, ENFILE}) {
    SCOPED_TRACE(err);
    test::writeFile(part, head);
    server.put("/obj", object, Fault{.ignoreRange = true});
    engine.resetCounter(1000);
    faulty->failOpens(part, err);
    for (int attempt = 0; attempt < 3; ++attempt)
      EXPECT_EQ(run(1000), "transport:" + std::to_string(static_cast<int>(TransportError::Reason::aborted)));
    EXPECT_EQ(engine.downloaded(), 1000);
    faulty->clearFaults();
    EXPECT_EQ(partBytes(), head);
    EXPECT_EQ(run(1000), "");  // and once it can be, the whole object replaces them
    EXPECT_EQ(partBytes(), object);
    EXPECT_EQ(engine.downloaded(), 5000);
  }
}

}  // namespace
}  // namespace zv
