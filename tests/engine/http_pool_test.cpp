// The transfer pool: many transfers at once from several threads, over few
// connections, against a real nginx (HTTP/1.1 and HTTP/2 over TLS) and the
// fault server.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/errors.h"
#include "engine/http.h"
#include "tests/support/build_tree.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx.h"
#include "tests/support/tempdir.h"
#include "tests/support/threads.h"

namespace zv {
namespace {

using test::Nginx;

struct Got {
  long status = 0;
  std::string body;
  std::exception_ptr error;
};

// A body receiver that keeps everything in g.
std::function<bool(long, std::string_view)> into(Got& g) {
  return [&g](long status, std::string_view block) {
    g.status = status;
    g.body.append(block);
    return true;
  };
}

// Runs every url on the pool, `threads` callers starting their share at once
// and waiting for all of it, as the apply's workers do.
std::vector<Got> fetchAll(http::Pool& pool, const std::vector<std::string>& urls, int threads) {
  std::vector<Got> got(urls.size());
  std::vector<http::Transfer> transfers(urls.size());
  std::vector<std::thread> callers;
  for (int k = 0; k < threads; ++k) {
    callers.emplace_back([&, k] {
      std::mutex m;
      std::condition_variable cv;
      size_t pending = 0;
      for (size_t i = static_cast<size_t>(k); i < urls.size(); i += static_cast<size_t>(threads)) {
        http::Transfer& t = transfers[i];
        t.url = urls[i];
        t.onBody = into(got[i]);
        {
          std::lock_guard<std::mutex> hold(m);
          ++pending;
        }
        pool.start(t, [&, i](const http::Outcome& out, std::exception_ptr error) {
          std::lock_guard<std::mutex> hold(m);
          got[i].status = out.status;
          got[i].error = error;
          --pending;
          cv.notify_one();
        });
      }
      std::unique_lock<std::mutex> hold(m);
      cv.wait(hold, [&] { return pending == 0; });
    });
  }
  for (auto& c : callers) c.join();
  return got;
}

struct SchemeCase {
  Nginx::Scheme scheme;
  size_t mostConnections;
};

class HttpPoolSchemes : public ::testing::TestWithParam<SchemeCase> {
 protected:
  ~HttpPoolSchemes() override { http::setCaFileForTests(""); }
};

// 96 objects from four threads, up to 64 in flight: every body arrives whole,
// over at most eight HTTP/1.1 connections, or one HTTP/2 connection.
TEST_P(HttpPoolSchemes, ConcurrentTransfersShareFewConnections) {
  test::TempDir dir;
  std::vector<std::string> bodies;
  for (int i = 0; i < 96; ++i) {
    bodies.push_back(test::noiseBytes(static_cast<size_t>(1000 + 997 * i), static_cast<uint32_t>(i)));
    test::writeFile(dir.path() + "/o" + std::to_string(i), bodies.back());
  }
  Nginx nginx(dir.path(), GetParam().scheme);
  if (GetParam().scheme != Nginx::Scheme::http) http::setCaFileForTests(nginx.caFile());
  std::vector<std::string> urls;
  for (int i = 0; i < 96; ++i) urls.push_back(nginx.baseUrl() + "/o" + std::to_string(i));

  http::Pool pool;
  const auto got = fetchAll(pool, urls, 4);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    EXPECT_FALSE(got[i].error);
    EXPECT_EQ(got[i].status, 200);
    EXPECT_EQ(got[i].body, bodies[i]);
  }
  nginx.waitForRequests(urls.size());
  const size_t connections = nginx.connections().size();
  EXPECT_GE(connections, 1u);
  EXPECT_LE(connections, GetParam().mostConnections);
  EXPECT_EQ(static_cast<size_t>(pool.connectionsOpened()), connections);
}

INSTANTIATE_TEST_SUITE_P(Pool, HttpPoolSchemes,
                         ::testing::Values(SchemeCase{Nginx::Scheme::http, http::Pool::maxConnections},
                                           SchemeCase{Nginx::Scheme::https2, 1}),
                         [](const auto& info) { return info.param.scheme == Nginx::Scheme::http ? "Http1" : "Http2"; });

// A transfer that stalls holds up no other: over HTTP/1.1 the others take
// connections of their own and finish; the stalled one ends when its tick
// says so, with the bytes it got, and the pool's thread ends once idle.
TEST(HttpPool, StalledTransferHoldsUpNoOtherConcurrent) {
  const size_t before = test::baselineThreadCount();
  {
    test::FaultServer server;
    const std::string big = test::noiseBytes(50000, 1);
    server.put("/stuck", big, test::Fault{.stallAfter = 1000});
    std::vector<std::string> urls{server.url("/stuck")};
    for (int i = 0; i < 12; ++i) {
      server.put("/ok" + std::to_string(i), test::noiseBytes(3000, static_cast<uint32_t>(i + 5)));
      urls.push_back(server.url("/ok" + std::to_string(i)));
    }
    http::Pool pool;
    std::mutex m;
    std::condition_variable cv;
    size_t finished = 0;
    bool release = false;
    std::vector<http::Transfer> transfers(urls.size());
    std::vector<Got> got(urls.size());
    for (size_t i = 0; i < urls.size(); ++i) {
      http::Transfer& t = transfers[i];
      t.url = urls[i];
      t.onBody = into(got[i]);
      if (i == 0)
        t.onTick = [&] {
          std::lock_guard<std::mutex> hold(m);
          return !release;
        };
      pool.start(t, [&, i](const http::Outcome& out, std::exception_ptr error) {
        std::lock_guard<std::mutex> hold(m);
        got[i].error = error;
        if (i == 0) {
          EXPECT_TRUE(out.stopped);
        }
        ++finished;
        cv.notify_all();
      });
    }
    {
      std::unique_lock<std::mutex> hold(m);
      ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(20), [&] { return finished == urls.size() - 1; }));
      for (size_t i = 1; i < urls.size(); ++i) {
        EXPECT_FALSE(got[i].error);
        EXPECT_EQ(got[i].body.size(), 3000u);
      }
      release = true;
      ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(20), [&] { return finished == urls.size(); }));
    }
    EXPECT_FALSE(got[0].error);
    EXPECT_EQ(got[0].body, big.substr(0, 1000));
    // Nothing left to do: the pool's thread goes on its own.
    EXPECT_TRUE(test::waitForThreadsToEnd(before + 1));  // the fault server's
  }
}

// A transfer whose owner has given up by the time the pool's thread takes it
// sends nothing: a batch started just as the run was cancelled must not reach
// the server through the connections the cancel freed.
TEST(HttpPool, TransferGivenUpBeforeItStartsSendsNothing) {
  test::FaultServer server;
  server.put("/a", "abc");
  http::Pool pool;
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  std::vector<http::Transfer> transfers(8);
  std::vector<Got> got(transfers.size());
  for (size_t i = 0; i < transfers.size(); ++i) {
    http::Transfer& t = transfers[i];
    t.url = server.url("/a");
    t.onBody = into(got[i]);
    t.onTick = [] { return false; };
    pool.start(t, [&, i](const http::Outcome& out, std::exception_ptr error) {
      std::lock_guard<std::mutex> hold(m);
      EXPECT_TRUE(out.stopped);
      got[i].error = error;
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> hold(m);
  ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(20), [&] { return finished == 8; }));
  for (const Got& g : got) {
    EXPECT_FALSE(g.error);
    EXPECT_TRUE(g.body.empty());
  }
  hold.unlock();
  // One honest transfer after them: it is answered, so the server has read
  // every request that reached it before.
  http::Transfer last;
  last.url = server.url("/a");
  EXPECT_EQ(pool.perform(last).status, 200);
  EXPECT_EQ(server.requests().size(), 1u);
}

// A transfer that waits inside libcurl for a connection, every one busy, and
// is given up while it waits sends nothing once a connection frees: libcurl
// hands the freed connection on within the same turn, before any tick. Here
// the owner gives up as the transfer ahead of it gets its answer.
TEST(HttpPool, TransferGivenUpWhileItWaitsForAConnectionSendsNothing) {
  test::FaultServer server;
  server.put("/mute", "never", test::Fault{.mute = true});
  server.put("/slow", "abc", test::Fault{.drip = std::chrono::milliseconds(1), .dripBytes = 3,
                                        .delay = std::chrono::milliseconds(300)});
  server.put("/waits", "xyz");
  http::Pool pool;
  std::mutex m;
  std::condition_variable cv;
  size_t finished = 0;
  std::atomic<bool> givenUp{false};
  auto wanted = [&] { return !givenUp.load(); };
  // Every connection busy: one answers late, the others never.
  std::vector<http::Transfer> busy(http::Pool::maxConnections);
  std::vector<Got> got(busy.size() + 1);
  auto done = [&](size_t i) {
    return [&, i](const http::Outcome&, std::exception_ptr error) {
      std::lock_guard<std::mutex> hold(m);
      got[i].error = error;
      ++finished;
      cv.notify_all();
    };
  };
  for (size_t i = 0; i < busy.size(); ++i) {
    busy[i].url = server.url(i == 0 ? "/slow" : "/mute");
    busy[i].onTick = wanted;
    busy[i].onBody = [&, i](long status, std::string_view block) {
      if (i == 0) givenUp = true;  // the owner gives up as the answer comes
      return into(got[i])(status, block);
    };
    pool.start(busy[i], done(i));
  }
  ASSERT_TRUE(server.waitForRequests(busy.size(), std::chrono::seconds(20)));
  http::Transfer waiting;
  waiting.url = server.url("/waits");
  waiting.onTick = wanted;
  waiting.onBody = into(got.back());
  pool.start(waiting, done(got.size() - 1));
  {
    std::unique_lock<std::mutex> hold(m);
    ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(20), [&] { return finished == got.size(); }));
  }
  EXPECT_TRUE(givenUp) << "the late answer never came";
  EXPECT_EQ(got[0].body, "abc");
  for (const Got& g : got) EXPECT_FALSE(g.error);
  EXPECT_TRUE(got.back().body.empty());
  // An honest request after them is answered: the server has read every
  // request that reached it before.
  http::Transfer last;
  last.url = server.url("/waits");
  EXPECT_EQ(pool.perform(last).status, 200);
  EXPECT_EQ(server.requests("/waits").size(), 1u);
}

// Blocking use gives what perform() gives, errors included.
TEST(HttpPool, PerformReportsStatusAndErrorsAsPerformDoes) {
  test::FaultServer server;
  server.put("/a", "abc");
  server.put("/gone", "x", test::Fault{.status = 404});
  http::Pool pool;
  std::string body;
  http::Transfer t;
  t.url = server.url("/a");
  t.onBody = [&](long, std::string_view b) {
    body.append(b);
    return true;
  };
  EXPECT_EQ(pool.perform(t).status, 200);
  EXPECT_EQ(body, "abc");
  t.url = server.url("/gone");
  EXPECT_EQ(pool.perform(t).status, 404);
  t.url = "ftp://127.0.0.1/x";
  EXPECT_THROW(pool.perform(t), TransportError);
  t.url = "http://127.0.0.1:1/closed";
  EXPECT_THROW(pool.perform(t), TransportError);
}

}  // namespace
}  // namespace zv
