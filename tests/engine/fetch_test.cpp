#include <gtest/gtest.h>
#include <zlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "tests/support/build_tree.h"
#include "tests/support/fault_server.h"
#include "tests/support/faulty_fs.h"
#include "tests/support/nginx.h"
#include "tests/support/tempdir.h"

namespace zv {
namespace {

// A chunk reference names its hash by a view; the hashes the tests make
// stay here for the life of the program.
std::string_view kept(std::string hash) {
  static std::deque<std::string> all;
  return all.emplace_back(std::move(hash));
}


using test::Fault;

std::string rawDeflate(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// A gzip member with the given flag byte and optional header fields; the
// trailer is eight bytes of garbage (never checked).
std::string gzipMember(const std::string& plain, unsigned flags) {
  std::string g = "\x1F\x8B\x08";
  g += static_cast<char>(flags);
  g += std::string("\x00\x00\x00\x00\x00\x03", 6);
  if (flags & 0x04) g += std::string("\x05\x00" "ab\x00" "cd", 7);  // XLEN 5, with a zero inside
  if (flags & 0x08) g += std::string("name.bin\x00", 9);
  if (flags & 0x10) g += std::string("a comment\x00", 10);
  if (flags & 0x02) g += "\x12\x34";
  return g + rawDeflate(plain) + "WRONGCRC";
}

std::string textOf(size_t n) {
  std::string s;
  while (s.size() < n) s += "Зельванор: снег идёт над перевалом. ";
  s.resize(n);
  return s;
}

TEST(Gunzip, HeaderFieldsAreSkippedAndTheTrailerIgnored) {
  const std::string plain = textOf(20000);
  for (unsigned flags : {0x00u, 0x01u, 0x02u, 0x04u, 0x08u, 0x10u, 0x1Eu, 0xFFu}) {
    EXPECT_EQ(Engine::gunzip(gzipMember(plain, flags)), plain) << "flags " << flags;
  }
  EXPECT_EQ(Engine::gunzip(gzipMember("", 0)), "");
}

TEST(Gunzip, MalformedHeadersAreBadManifestNeverAnOutOfBoundsRead) {
  const std::string good = gzipMember("hello hello hello", 0);
  const std::string errors[] = {
      "",
      "\x1F\x8B\x08",
      good.substr(0, 18),  // 18 bytes or fewer
      "\x1E" + good.substr(1),
      "\x1F\x8C" + good.substr(2),
      "\x1F\x8B\x07" + good.substr(3),
      std::string("\x1F\x8B\x08\x04\0\0\0\0\0\x03\xFF\xFF", 12) + std::string(20, 'x'),  // FEXTRA past the end
      std::string("\x1F\x8B\x08\x08\0\0\0\0\0\x03", 10) + std::string(20, 'n'),  // FNAME without its zero
      std::string("\x1F\x8B\x08\x10\0\0\0\0\0\x03", 10) + std::string(20, 'c'),  // FCOMMENT without its zero
      std::string("\x1F\x8B\x08\x0A\0\0\0\0\0\x03", 10) + std::string(8, 'n') + '\0' + std::string(8, 't'),  // body start past the trailer
  };
  for (auto& e : errors) {
    try {
      Engine::gunzip(e);
      ADD_FAILURE() << "accepted " << testing::PrintToString(e);
    } catch (const LauncherError& le) {
      EXPECT_EQ(le, LauncherError::badManifest()) << testing::PrintToString(e);
    }
  }
}

TEST(Gunzip, CorruptOrTruncatedStreamsAreInflateErrors) {
  std::string corrupt = gzipMember(textOf(5000), 0);
  corrupt[10] = static_cast<char>(0xFF);  // an invalid block type
  std::string truncated = gzipMember(textOf(5000), 0);
  truncated.erase(40, truncated.size() - 48);
  for (auto& g : {corrupt, truncated}) {
    try {
      Engine::gunzip(g);
      ADD_FAILURE() << "accepted";
    } catch (const InflateError& e) {
      EXPECT_EQ(errorMessage(e), "повреждены сжатые данные");
    }
  }
}

TEST(Gunzip, StopsJustPastTheLimit) {
  // 64 MiB of zeros packed into some 64 KiB: unpacking must not follow it.
  const std::string bomb = gzipMember(std::string(64 << 20, '\0'), 0);
  ASSERT_LT(bomb.size(), 100000u);
  const std::string out = Engine::gunzip(bomb, 1000);
  EXPECT_EQ(out.size(), 1001u);
  EXPECT_EQ(Engine::gunzip(gzipMember("exactly", 0), 7), "exactly");
}

TEST(ValidHash, OnlySixtyFourLowerCaseHexDigits) {
  EXPECT_TRUE(Engine::validHash(std::string(64, 'a')));
  EXPECT_TRUE(Engine::validHash("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'), std::string(64, 'g'),
                          std::string(62, 'a') + "/x", std::string(), std::string(61, 'a') + "%2F",
                          std::string(63, 'a') + '\0'})
    EXPECT_FALSE(Engine::validHash(bad)) << testing::PrintToString(bad);
}

class FetchTest : public ::testing::Test {
 protected:
  FetchTest() {
    engine.fm->mkdirs(engine.partsDir());
    engine.sleep = [this](double s) { pauses.push_back(s); };
    engine.resetCounter(0);
  }
  ChunkRef put(const std::string& plain, bool gz, std::vector<Fault> faults = {}) {
    ChunkRef ref{kept(Engine::sha256(plain)), 0, gz ? Codec::gzip : Codec::plain};
    const std::string stored = gz ? gzipMember(plain, 0x08) : plain;
    ref.stored = static_cast<int64_t>(stored.size());
    server.put(test::objectPath(std::string(ref.hash), ref.codec), stored, std::move(faults));
    return ref;
  }
  std::string part(const ChunkRef& ref) { return engine.partsDir() + "/" + std::string(ref.hash); }
  // The messages of the log lines, without their time stamps.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::ifstream in(engine.local(layout::logFile));
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
    return lines;
  }

  test::FaultServer server;
  test::TempDir root;
  Engine engine{server.url() + "/", root.path()};
  Cancel cancel;
  std::vector<double> pauses;
  const std::string plain = textOf(30000);
};

TEST_F(FetchTest, ObjectAddressFansOutByTwoCharacters) {
  const std::string h = std::string("ab") + std::string(62, '3');
  EXPECT_EQ(engine.objectURL({h, 1, Codec::plain}), server.url() + "/objects/ab/" + h);
  EXPECT_EQ(engine.objectURL({h, 1, Codec::gzip}), server.url() + "/objects/ab/" + h + ".gz");
}

TEST_F(FetchTest, DownloadsUnpacksAndVerifies) {
  for (bool gz : {false, true}) {
    const std::string bytes = plain + (gz ? "packed" : "plain!");  // a partial file each
    ChunkRef ref = put(bytes, gz);
    engine.resetCounter(0);
    EXPECT_EQ(engine.fetch(ref, 30006, 99, cancel), bytes);
    EXPECT_EQ(engine.downloaded(), ref.stored);
    EXPECT_EQ(test::readFile(part(ref)).size(), static_cast<size_t>(ref.stored));  // left for the caller
  }
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(logLines().empty());
}

TEST_F(FetchTest, ACompletePartialFileIsNotDownloadedAgain) {
  ChunkRef ref = put(plain, true);
  test::writeFile(part(ref), gzipMember(plain, 0x08));
  EXPECT_EQ(engine.fetch(ref, 30000, 99, cancel), plain);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FetchTest, ATooLongPartialFileIsTakenBackAndFetchedFromZero) {
  ChunkRef ref = put(plain, false);
  test::writeFile(part(ref), plain + "tail");
  // The apply counted it as resumed for no more than the object's size; what
  // is taken back is what was counted, so the counter ends at what arrived.
  engine.resetCounter(Engine::countedPart(30004, ref.stored));
  EXPECT_EQ(engine.fetch(ref, 30000, 99, cancel), plain);
  EXPECT_EQ(engine.downloaded(), 30000);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].has("range"));
}

TEST_F(FetchTest, AWrongDigestIsDeletedTakenBackAndFetchedAgain) {
  std::string wrong = plain;
  wrong[100] ^= 1;
  ChunkRef ref = put(plain, false, {Fault{.body = wrong}, Fault{}});
  EXPECT_EQ(engine.fetch(ref, 30000, 99, cancel), plain);
  EXPECT_EQ(engine.downloaded(), 30000);  // the bad copy no longer counts
  EXPECT_EQ(pauses, (std::vector<double>{1}));
  EXPECT_EQ(logLines(), (std::vector<std::string>{"object " + std::string(ref.hash) + " attempt 0: не сошлась контрольная сумма " +
                                                  std::string(ref.hash).substr(0, 12)}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[1].has("range"));
}

// An object stored as it is, hashed by a thread of its own while the worker
// writes it: every byte counts, the last one too, and a body that outgrows
// the object's size leaves the digest to the ordinary path.
TEST_F(FetchTest, ConcurrentDigestOfARawObjectAsItArrives) {
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += textOf(4096) + std::to_string(i);
  std::string wrongAtTheEnd = big;
  wrongAtTheEnd.back() ^= 1;
  ChunkRef ref = put(big, false,
                     {Fault{.body = wrongAtTheEnd, .drip = std::chrono::milliseconds(1), .dripBytes = 64 << 10},
                      Fault{.extra = "more"}, Fault{.drip = std::chrono::milliseconds(1), .dripBytes = 48 << 10}});
  const auto length = static_cast<int64_t>(big.size());
  EXPECT_EQ(engine.fetch(ref, length, 99, cancel), big);
  const std::string h = std::string(ref.hash).substr(0, 12);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"object " + std::string(ref.hash) + " attempt 0: не сошлась контрольная сумма " + h,
                                                  "object " + std::string(ref.hash) + " attempt 1: объект оборван: " + h}));
  EXPECT_EQ(engine.downloaded(), ref.stored);
}

TEST_F(FetchTest, AnEarlyCloseIsShortAndResumedWithARange) {
  ChunkRef ref = put(plain, false, {Fault{.noLength = true, .closeAfter = 1000}, Fault{}});
  EXPECT_EQ(engine.fetch(ref, 30000, 99, cancel), plain);
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"object " + std::string(ref.hash) + " attempt 0: объект оборван: " + std::string(ref.hash).substr(0, 12)}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("range"), "bytes=1000-");
  EXPECT_EQ(engine.downloaded(), ref.stored);
}

TEST_F(FetchTest, SixFailuresPauseOneToFifteenSecondsThenPassTheLastErrorOn) {
  ChunkRef ref = put(plain, false, {Fault{.status = 503}, Fault{.status = 500}});
  try {
    engine.fetch(ref, 30000, 99, cancel);
    ADD_FAILURE() << "no error";
  } catch (const LauncherError& e) {
    EXPECT_EQ(e, LauncherError::http(500));
  }
  EXPECT_EQ(pauses, (std::vector<double>{1, 2, 4, 8, 15, 15}));
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 6u);
  for (int n = 0; n < 6; ++n)
    EXPECT_EQ(lines[n], "object " + std::string(ref.hash) + " attempt " + std::to_string(n) + ": сервер ответил " +
                            (n == 0 ? "503" : "500"));
}

TEST_F(FetchTest, BadGzipAndBombsFailAndAreRetried) {
  // A valid header around a bomb: the unpacked size gives it away.
  const std::string bomb = gzipMember(std::string(32 << 20, 'x'), 0);
  ChunkRef bombRef{kept(Engine::sha256(plain)), static_cast<int64_t>(bomb.size()), Codec::gzip};
  server.put(test::objectPath(std::string(bombRef.hash), Codec::gzip), bomb);
  EXPECT_THROW(engine.fetch(bombRef, 30000, 99, cancel), LauncherError);
  EXPECT_EQ(logLines().back(), "object " + std::string(bombRef.hash) + " attempt 5: не сошлась контрольная сумма " +
                                   std::string(bombRef.hash).substr(0, 12));
  // Eighteen bytes are never a gzip member.
  const std::string tiny = gzipMember("", 0).substr(0, 18);
  ChunkRef tinyRef{kept(std::string(64, 'e')), 18, Codec::gzip};
  server.put(test::objectPath(std::string(tinyRef.hash), Codec::gzip), tiny);
  pauses.clear();
  try {
    engine.fetch(tinyRef, 0, 99, cancel);
    ADD_FAILURE() << "no error";
  } catch (const LauncherError& e) {
    EXPECT_EQ(e, LauncherError::badManifest());
  }
  EXPECT_EQ(pauses.size(), 6u);
  EXPECT_FALSE(test::exists(part(tinyRef)));  // no gzip member: deleted, like a wrong digest
  EXPECT_EQ(engine.downloaded(), 0);
}

// A compressed object that reaches its full size but cannot be unpacked is
// no object: it goes like one with a wrong digest, or every later attempt
// (and every later run) would find it complete and fail on it again.
TEST_F(FetchTest, AFullSizeObjectThatCannotBeUnpackedIsDeletedTakenBackAndFetchedAgain) {
  test::FaultServer elsewhere;
  std::string data;  // compressible, but no repeated sentence: many DEFLATE codes
  for (int i = 0; data.size() < 40000; ++i) data += "строка " + std::to_string(i * 7919 % 10007) + "\n";
  data.resize(40000);
  const std::string stored = gzipMember(data, 0x08);
  const auto size = static_cast<int64_t>(stored.size());
  const int64_t resumed = 100;
  std::string corrupt = stored;
  corrupt[19] = static_cast<char>(0xFF);  // the first DEFLATE block: a reserved type
  struct Case {
    const char* name;
    int64_t have;  // bytes of the right object already in the partial file
    Fault first;   // the one bad answer
    std::string message;
  } cases[] = {
      // Content-Range names the offset asked for, the body starts at byte 0.
      {"206 from the start", resumed,
       Fault{.body = std::string(resumed, '?') + stored.substr(0, stored.size() - resumed)}, "повреждены сжатые данные"},
      {"one corrupted answer", 0, Fault{.body = corrupt}, "повреждены сжатые данные"},
      {"redirect to a host serving garbage", 0, Fault{.location = elsewhere.url("/page")}, "манифест повреждён"},
  };
  elsewhere.put("/page", "<html>" + std::string(stored.size() - 13, ' ') + "</html>");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkRef ref{kept(Engine::sha256(data)), size, Codec::gzip};
    server.put(test::objectPath(std::string(ref.hash), Codec::gzip), stored, {c.first, Fault{}});
    test::writeFile(part(ref), stored.substr(0, static_cast<size_t>(c.have)));
    engine.resetCounter(c.have);
    pauses.clear();
    std::filesystem::remove(engine.local(layout::logFile));

    try {
      EXPECT_EQ(engine.fetch(ref, 40000, 99, cancel), data);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "gave up: " << errorMessage(e);
    }
    EXPECT_EQ(engine.downloaded(), size);  // the bad copy no longer counts
    EXPECT_EQ(pauses, (std::vector<double>{1}));
    EXPECT_EQ(logLines(), (std::vector<std::string>{"object " + std::string(ref.hash) + " attempt 0: " + c.message}));
    auto reqs = server.requests(test::objectPath(std::string(ref.hash), Codec::gzip));
    EXPECT_GE(reqs.size(), 2u);
    if (!reqs.empty()) {
      EXPECT_FALSE(reqs.back().has("range"));  // fetched again from its start
    }
  }
}

// The game folder's own volume refusing the partial file is no network
// trouble: trying again in a second, or in a minute, fares no better.
TEST_F(FetchTest, ADiskThatRefusesThePartialFileEndsTheFetchAtOnce) {
  auto faulty = std::make_shared<test::FaultyFs>();
  engine.fm = faulty;
  struct Case {
    const char* name;
    bool atOpen;  // else at the first write
    int err;
    size_t pauses;
  } cases[] = {
      {"disk full", false, ENOSPC, 0},
      {"quota used up", false, EDQUOT, 0},
      {"read-only volume", true, EROFS, 0},
      {"no permission", true, EACCES, 0},
      // Out of descriptors for a moment: that may pass, so it is retried.
      {"too many open files", true, EMFILE, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkRef ref = put(plain, false);
    faulty->clearFaults();
    engine.fm->removeAll(part(ref));
    std::filesystem::remove(engine.local(layout::logFile));
    pauses.clear();
    if (c.atOpen) {
      faulty->failOpens(part(ref), c.err);
    } else {
      faulty->failAllWrites(c.err);
    }
    try {
      engine.fetch(ref, 30000, 99, cancel);
      ADD_FAILURE() << "no error";
    } catch (const FileError& e) {
      EXPECT_EQ(e.code(), c.err);
      EXPECT_EQ(c.pauses, 0u) << "retried, then reported as the file system's";
    } catch (const std::exception& e) {
      EXPECT_EQ(c.pauses, 6u) << errorLogForm(e);
    }
    EXPECT_EQ(pauses.size(), c.pauses);
    // The attempt is logged all the same, where the disk still takes the log.
    if (c.atOpen) {
      EXPECT_EQ(logLines().size(), std::max<size_t>(1, c.pauses));
    }
    EXPECT_EQ(engine.downloaded(), 0);
  }
}

TEST_F(FetchTest, InvalidHashesNeverReachTheDiskOrTheNetwork) {
  const std::string hashes[] = {"../../../../etc/passwd", std::string(64, 'A'), std::string(63, 'a'),
                                "ab/../../" + std::string(55, 'a'), std::string(62, 'a') + "?x"};
  for (auto& h : hashes) {
    try {
      engine.fetch({h, 10, Codec::plain}, 10, 99, cancel);
      ADD_FAILURE() << h;
    } catch (const LauncherError& e) {
      EXPECT_EQ(e, LauncherError::checksum(h));
    }
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(pauses.empty());
}

TEST_F(FetchTest, CancellationIsPassedOnAtOnce) {
  ChunkRef ref = put(plain, false);
  cancel.set();
  EXPECT_THROW(engine.fetch(ref, 30000, 99, cancel), CancellationError);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(pauses.empty());
  EXPECT_TRUE(logLines().empty());
}

TEST(FetchFromNginx, ResumesAPartialFileAndTransfersOnlyTheRest) {
  test::TempDir site, game;
  const std::string plain = textOf(300000) + test::noiseBytes(200000, 7);
  const std::string stored = gzipMember(plain, 0);
  const ChunkRef ref{kept(Engine::sha256(plain)), static_cast<int64_t>(stored.size()), Codec::gzip};
  test::writeFile(site.path() + test::objectPath(std::string(ref.hash), Codec::gzip), stored);
  test::Nginx nginx(site.path());
  Engine engine(nginx.baseUrl(), game.path());
  engine.sleep = [](double) { FAIL() << "no retry expected"; };
  engine.fm->mkdirs(engine.partsDir());
  const int64_t have = ref.stored / 3;
  test::writeFile(engine.partsDir() + "/" + std::string(ref.hash), stored.substr(0, static_cast<size_t>(have)));
  engine.resetCounter(have);
  Cancel cancel;
  EXPECT_EQ(engine.fetch(ref, static_cast<int64_t>(plain.size()), ref.stored, cancel), plain);
  EXPECT_EQ(engine.downloaded(), ref.stored);
  auto log = nginx.waitForRequests(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, test::objectPath(std::string(ref.hash), Codec::gzip));
  EXPECT_EQ(log[0].status, 206);
  EXPECT_EQ(log[0].bytes, ref.stored - have);
}

}  // namespace
}  // namespace zv
