/*
 * Checks how text is fetched over HTTP and HTTPS: which statuses, redirects, addresses and
 * certificates are accepted, how time and size limits end a transfer, and how invalid UTF-8 and a
 * proxy are dealt with. Most tests script a FaultServer path by path, call getText, and compare
 * the text that outcomeOf makes of the result or the exception; the HTTPS tests run against nginx
 * with a throwaway authority. The CA file given to http::setCaFileForTests outlives a test, so the
 * HTTPS fixture clears it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/http.h"
#include "engine/range_download.h"
#include "tests/support/build_tree.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx.h"
#include "tests/support/tempdir.h"

namespace zv {
namespace {

using namespace std::chrono_literals;
using test::Fault;
using test::FaultServer;

// The kind and status of what getText threw, as text, for compact tables.
template <typename F>
std::string outcomeOf(F&& f) {
  // The std::exception handler stands last, since ahead of the others it would take whatever
  // derives from it. The "ok:" prefix keeps a body that reads "http(404)" apart from a real 404.
  try {
    return "ok:" + f();
  } catch (const LauncherError& e) {
    return e.logForm();
  } catch (const TransportError& e) {
    return "transport:" + std::to_string(static_cast<int>(e.reason()));
  } catch (const std::exception& e) {
    return std::string("other:") + e.what();
  }
}

// Must spell a reason exactly as outcomeOf does in its TransportError branch, or the comparisons
// fail for the wrong cause.
std::string transport(TransportError::Reason r) { return "transport:" + std::to_string(static_cast<int>(r)); }

TEST(WithTimestamp, AppendsMillisecondsWithTheRightSeparator) {
  const auto at = Engine::Clock::time_point(std::chrono::milliseconds(1700000000123));
  // The separator is "?" when the address has none and "&" when it has one, even if nothing
  // follows it: "m.txt?" becomes "m.txt?&t=...".
  struct Case {
    std::string url, expected;
  } cases[] = {
      {"https://h/channels/mac/manifest.txt", "https://h/channels/mac/manifest.txt?t=1700000000123"},
      {"https://h/m.txt?a=1", "https://h/m.txt?a=1&t=1700000000123"},
      {"https://h/m.txt?", "https://h/m.txt?&t=1700000000123"},
  };
  for (auto& c : cases) EXPECT_EQ(Engine::withTimestamp(c.url, at), c.expected) << c.url;
  // Truncated, not rounded: 999.9 ms is 999.
  EXPECT_EQ(Engine::withTimestamp("u", Engine::Clock::time_point(std::chrono::microseconds(999999))), "u?t=999");
}

// How many replacements come out depends on how far a sequence was still valid. E2 82 is a good
// start cut short, so it gives one; in ED A0 80 the A0 may not follow ED, so the three bytes are
// replaced one by one.
TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const std::string r = "\xEF\xBF\xBD";
  // Some literals are split, as in "a\xFF" "b", because the b would otherwise be read as another
  // digit of the hex escape.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xD0\x92\xD0\xB5\xD1\x80\xD1\x81\xD0\xB8\xD1\x8F", "\xD0\x92\xD0\xB5\xD1\x80\xD1\x81\xD0\xB8\xD1\x8F"},
      {"\xF0\x9F\x8C\xA8", "\xF0\x9F\x8C\xA8"},      // four bytes
      {"a\xFF" "b", "a" + r + "b"},                    // never a lead byte
      {"\xC0\xAF", r + r},                             // overlong
      {"\xE2\x82", r},                                 // truncated three-byte sequence: one unit
      {"\xE2\x82" "A", r + "A"},
      {"\xED\xA0\x80", r + r + r},                     // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},             // beyond U+10FFFF
      {"\x80\x80", r + r},                             // lone continuation bytes
      {"\xF0\x9F\x8C", r},
  };
  // The size is checked apart from the text because decoding can lengthen it: a replacement takes
  // three bytes, so the three bytes of a, FF, b become five.
  for (auto& c : cases) {
    EXPECT_EQ(http::decodeUtf8Lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(http::decodedUtf8Size(c.in), c.out.size()) << testing::PrintToString(c.in);
  }
}

class GetTextTest : public ::testing::Test {
 protected:
  // A new server for each test, so paths and recorded requests do not carry over from one to the
  // next.
  FaultServer server;
};

TEST_F(GetTextTest, OnlyStatus200IsAccepted) {
  struct Case {
    Fault fault;
    std::string expected;
  } cases[] = {
      {Fault{}, "ok:body"},
      {Fault{.status = 204}, "http(204)"},
      {Fault{.status = 206}, "http(206)"},
      {Fault{.status = 304}, "http(304)"},
      {Fault{.status = 404}, "http(404)"},
      {Fault{.status = 500}, "http(500)"},
  };
  // Putting the same path again replaces its answer, so one address serves the whole table. 204
  // and 206 are refused although they are success codes.
  for (auto& c : cases) {
    server.put("/m.txt", "body", c.fault);
    EXPECT_EQ(outcomeOf([&] { return Engine::getText(server.url("/m.txt")); }), c.expected) << c.fault.status;
  }
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(server.url("/absent")); }), "http(404)");
}

TEST_F(GetTextTest, InvalidUtf8IsReplacedNotRefused) {
  // C3 opens a two-byte sequence, but 28 is "(" and cannot continue it. C3 alone is replaced and
  // the bracket stays.
  server.put("/m.txt", "V 1\nT \xC3\x28x\xFF\n");
  EXPECT_EQ(Engine::getText(server.url("/m.txt")), "V 1\nT \xEF\xBF\xBD(x\xEF\xBF\xBD\n");
}

TEST_F(GetTextTest, AManifestBeyondTheLimitIsRefusedWithoutHoldingItAll) {
  // Announced too long: refused at its first bytes. Not announced: refused on
  // the block that crosses the limit, before it is kept.
  server.put("/announced", "V 1\n", Fault{.filler = maxManifestBytes});
  server.put("/unannounced", "V 1\n", Fault{.filler = maxManifestBytes, .noLength = true});
  // Going over the limit must come out as the launcher's own badManifest, not as a transport
  // error, although it is the receiving side that ends the transfer.
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(server.url("/announced")); }), "badManifest");
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(server.url("/unannounced")); }), "badManifest");
}

// When nothing changed the server sends the installed text: while the
// installed manifest is held, that parse is handed out again, not a copy.
TEST_F(GetTextTest, TheInstalledTextFromTheServerIsNotParsedAgain) {
  test::TempDir dir;
  const std::string v1 = "V 1\nR Game.app\nK 4\nF 0 1 " + std::string(64, 'f') + " a\n", v2 = "V 2\nR Game.app\nK 4\nF 0 1 " + std::string(64, 'f') + " b\n";
  test::writeFile(dir / layout::installedFile, v1);
  server.put(test::serverPath(layout::manifestFile), v1);
  Engine engine(server.url("/"), dir.path());
  auto installed = engine.installed();
  ASSERT_NE(installed, nullptr);
  // This compares pointers, not contents: it holds only if the very object held in installed is
  // handed out again.
  EXPECT_EQ(engine.fetchManifest(), installed);
  server.put(test::serverPath(layout::manifestFile), v2);
  auto remote = engine.fetchManifest();
  EXPECT_NE(remote, installed);
  EXPECT_EQ(remote->version, "2");
  EXPECT_EQ(installed->version, "1");
}

TEST_F(GetTextTest, SendsUserAgentAndAFreshTimestamp) {
  // The parser's refusal comes after the answer has arrived, so the request is still recorded for
  // the checks below.
  server.put(test::serverPath(layout::manifestFile), "not a manifest");
  Engine engine(server.url("/"), "/nowhere");
  EXPECT_THROW(engine.fetchManifest(), LauncherError);  // parsed, and refused by the parser
  EXPECT_EQ(Engine::getText(server.url("/channels/mac/manifest.txt?x=1")), "not a manifest");
  // Both requests match, as the lookup goes by path without the query: first the one from
  // fetchManifest, then the direct one with x=1.
  auto reqs = server.requests(test::serverPath(layout::manifestFile));
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].header("user-agent"), "ZelvanorLauncher/1 macOS");
  EXPECT_FALSE(reqs[0].has("cookie"));
  // rfind with position 0 tests for a prefix. The substr calls below skip that prefix, 2
  // characters for "t=" and 6 for "x=1&t=", to leave the bare number.
  ASSERT_EQ(reqs[0].query.rfind("t=", 0), 0u) << reqs[0].query;
  const long long t0 = std::stoll(reqs[0].query.substr(2));
  const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(now - t0, 60000);
  EXPECT_GE(now, t0);
  ASSERT_EQ(reqs[1].query.rfind("x=1&t=", 0), 0u) << reqs[1].query;
  EXPECT_GE(std::stoll(reqs[1].query.substr(6)), t0);
}

TEST_F(GetTextTest, ASilentServerTimesOutButASlowSteadyOneDoesNot) {
  server.put("/mute", "x", Fault{.mute = true});
  server.put("/stall", "0123456789", Fault{.stallAfter = 4});
  // 12 bytes, one per 150 ms: 1.8 s in all, far beyond the 1 s timeout.
  server.put("/slow", "abcdefghijkl", Fault{.drip = 150ms});
  // The same for the response head: about 80 bytes, 8 per 150 ms.
  server.put("/slowhead", "ok", Fault{.drip = 150ms, .dripBytes = 8, .dripHead = true});
  // The second argument limits silence, not the whole transfer: gaps of 150 ms never reach 1 s,
  // while a server that says nothing does.
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(server.url("/mute"), 1); }), transport(TransportError::Reason::timeout));
  // The four bytes that came before the stall are not passed off as an answer.
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(server.url("/stall"), 1); }), transport(TransportError::Reason::timeout));
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(server.url("/slow"), 1); }), "ok:abcdefghijkl");
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(server.url("/slowhead"), 1); }), "ok:ok");
}

TEST_F(GetTextTest, ADeadlineEndsATrickleOfBodyBytesOrHeaderLines) {
  // Each keeps the idle timer of 1 s from expiring, and would take 3 s.
  server.put("/body", std::string(30, 'b'), Fault{.drip = 100ms});
  Fault lines{.headLineDrip = 200ms};
  for (int i = 0; i < 15; ++i) lines.headers.emplace_back("X-Line-" + std::to_string(i), "slow");
  server.put("/lines", "ok", lines);
  server.put("/quick", "ok", Fault{.drip = 100ms});
  for (const char* path : {"/body", "/lines"}) {
    const auto start = std::chrono::steady_clock::now();
    // The third argument is a deadline of 1.5 s for the whole transfer, however steadily bytes
    // arrive.
    EXPECT_EQ(outcomeOf([&] { return Engine::getText(server.url(path), 1, 1.5); }),
              transport(TransportError::Reason::timeout))
        << path;
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound allows 100 ms of timer slack below the deadline. The upper one stays under
    // the 3 s a full answer needs, so the deadline must have ended the transfer.
    EXPECT_GE(took, 1400ms) << path;
    EXPECT_LT(took, 2900ms) << path;
  }
  // Within its deadline a trickle is read in full.
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(server.url("/quick"), 1, 1.5); }), "ok:ok");
}

TEST_F(GetTextTest, RedirectsAreFollowedAtMostFiveTimesAndOnlyToHttp) {
  // /r0 -> /r1 -> ... -> /r5 -> /end: five redirects reach the body, six do not.
  for (int i = 0; i < 6; ++i) server.put("/r" + std::to_string(i), "", Fault{.location = "/r" + std::to_string(i + 1)});
  // Replaces the /r5 the loop has just set, which pointed to an /r6 that does not exist. From /r1
  // the way to /end is now five redirects, from /r0 six.
  server.put("/r5", "", Fault{.status = 301, .location = "/end"});
  server.put("/end", "arrived");
  server.put("/loop", "", Fault{.location = "/loop"});
  server.put("/file", "", Fault{.location = "file:///etc/hostname"});
  server.put("/ftp", "", Fault{.location = "ftp://127.0.0.1/x"});
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(server.url("/r1")); }), "ok:arrived");
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(server.url("/r0")); }), transport(TransportError::Reason::other));
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(server.url("/loop")); }), transport(TransportError::Reason::other));
  // A redirect to a scheme that is not allowed counts as a bad address, unlike one redirect too
  // many, which is reported as other.
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(server.url("/file")); }), transport(TransportError::Reason::badUrl));
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(server.url("/ftp")); }), transport(TransportError::Reason::badUrl));
}

TEST_F(GetTextTest, BadAddressesFailAsTransportErrorsBeforeAnythingIsSent) {
  struct Case {
    std::string url;
    TransportError::Reason reason;
  } cases[] = {
      {"http://bad host/m.txt", TransportError::Reason::badUrl},
      {"", TransportError::Reason::badUrl},
      {"file:///etc/hostname", TransportError::Reason::badUrl},
      {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/m", TransportError::Reason::badUrl},
      {"no scheme at all", TransportError::Reason::badUrl},
      {"http://127.0.0.1:1/m.txt", TransportError::Reason::connect},
      {"127.0.0.1:" + std::to_string(server.port()) + "/m", TransportError::Reason::badUrl},
  };
  for (auto& c : cases) EXPECT_EQ(outcomeOf([&] { return Engine::getText(c.url, 5); }), transport(c.reason)) << c.url;
  // Two of the refused addresses name this server's own port, one under ftp and one without a
  // scheme, so a request sent in spite of the refusal would show up here.
  EXPECT_TRUE(server.requests().empty());
}

class HttpsTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT leaves the test early, so the next test does not inherit the
  // throwaway authority.
  ~HttpsTest() override { http::setCaFileForTests(""); }
  test::TempDir dir;
};

TEST_F(HttpsTest, PeerIsVerifiedAgainstTheTrustedAuthorities) {
  test::writeFile(dir / layout::manifestFile, "over tls");
  FaultServer plain;
  plain.put("/m.txt", "downgraded");
  test::Nginx nginx(dir.path(), test::Nginx::Scheme::https,
                    "location = /down { return 302 " + plain.url("/m.txt") + "; }");
  const std::string url = joinPath(nginx.baseUrl(), layout::manifestFile);

  // The throwaway authority is not among the system's.
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(url); }), transport(TransportError::Reason::tls));
  // Has to come after the refusal above, which depends on the authority still being unknown.
  http::setCaFileForTests(nginx.caFile());
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(url); }), "ok:over tls");
  EXPECT_EQ(outcomeOf([&] {
              return Engine::getText("https://localhost:" + std::to_string(nginx.port()) + test::serverPath(layout::manifestFile));
            }),
            "ok:over tls");
  // An https answer never leads to plain http.
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(nginx.baseUrl() + "/down"); }),
            transport(TransportError::Reason::badUrl));
  // The failed outcome alone would not show whether the redirect had been followed first; the
  // empty record does.
  EXPECT_TRUE(plain.requests().empty());
  // Plain http to an https port is no TLS session at all.
  EXPECT_NE(outcomeOf([&] { return Engine::getText("http://127.0.0.1:" + std::to_string(nginx.port()) + "/m"); }).rfind("ok:", 0), 0u);
}

// Sets an environment variable for one scope (or unsets it), as it was after.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object, as a literal does.
  // old_ stays empty if the variable was not set.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // An unset variable is unset again rather than left as an empty string, which getenv would
  // report as present.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  // A copy would restore the variable a second time, perhaps after someone else had set it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Behind an office proxy, https goes through a CONNECT tunnel whose own
// answer ("200 Connection established") is not the server's response.
TEST_F(HttpsTest, TextAndObjectsComeThroughATunnellingProxy) {
  const std::string object(300000, 'o');
  test::writeFile(dir / layout::manifestFile, "through the tunnel");
  test::writeFile(dir / "objects/ab/obj", object);
  test::Nginx nginx(dir.path(), test::Nginx::Scheme::https);
  http::setCaFileForTests(nginx.caFile());
  test::ConnectProxy proxy;
  // libcurl reads these names in lower and upper case, so both spellings are controlled; a
  // no_proxy from the surrounding environment could send the requests past the proxy. setenv
  // copies the value, so the temporary string from url() may go.
  ScopedEnv https("https_proxy", proxy.url().c_str()), upper("HTTPS_PROXY", nullptr), none("no_proxy", nullptr),
      noneUpper("NO_PROXY", nullptr);

  // The object first: its transfer is the one that opens the tunnel.
  test::TempDir root;
  Engine engine(nginx.baseUrl(), root.path());
  engine.fm->mkdirs(engine.partsDir());
  engine.resetCounter(0);
  Cancel cancel;
  const std::string part = engine.partsDir() + "/obj";
  EXPECT_NO_THROW(RangeDownload(nginx.baseUrl() + "/objects/ab/obj", part, 0, engine, 300000, cancel, 300000).run());
  // The whole file is compared, so any of the proxy's own answer written into the part would show.
  EXPECT_EQ(test::readFile(part), object);
  EXPECT_EQ(outcomeOf([&] { return Engine::getText(joinPath(nginx.baseUrl(), layout::manifestFile)); }),
            "ok:through the tunnel");
  // Without this the test would also pass over a direct connection. The count is a minimum because
  // the two fetches may or may not share a tunnel.
  EXPECT_GE(proxy.tunnels(), 1);
}

}  // namespace
}  // namespace zv
