// Signed releases end to end: the real publisher signs, a real nginx serves,
// and zelvanor-update-testkeys (zelvanor-update built with the two test keys)
// judges. Hostile manifests are one table row each; every row starts from the
// same installed, signed build and must leave it as it was.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "app/model.h"
#include "engine/manifest.h"
#include "engine/signature.h"
#include "tests/support/manual_main_thread.h"
#include "tests/support/build_tree.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx.h"
#include "tests/support/program.h"
#include "tests/support/release_test_keys.h"
#include "tests/support/tempdir.h"

namespace zv {
namespace {

using namespace zv::test;
using zv::test::Fault;
using zv::test::FaultServer;
namespace fs = std::filesystem;

const std::string signedUpdater = std::string(ZV_BINARY_DIR) + "/zelvanor-update-testkeys";
const std::string plainUpdater = std::string(ZV_BINARY_DIR) + "/zelvanor-update";
const std::string publisher = std::string(ZV_BINARY_DIR) + "/zelvanor-publish";
const std::string manifestRel = test::serverPath(layout::manifestFile);

const std::string offlineRecord =
    "offline\tНет связи с сервером — можно играть в установленную версию\tПроверим обновления в следующий раз.\t1.000";
const std::string failedRecord =
    "failed\tНе удалось связаться с сервером\tПроверьте интернет и запустите команду снова.\t-1.000";
const std::string readyRecord = "ready\tИгра готова\t\t1.000";

std::string lastLine(const std::string& text) {
  std::string last;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) last = l;
  return last;
}

// Every item under dir but folders, with its mode and a file's bytes, leaving
// out the log and the run lock, which any run may touch.
std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).generic_string();
    if (rel == layout::logFile || rel == layout::lockFile || it->is_directory()) continue;
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    out[rel] = std::to_string(st.st_mode) + (it->is_regular_file() ? " " + readFile(it->path()) : "");
  }
  return out;
}

// A small build whose bytes depend on `flavour`: a start script, text that
// compresses and noise that does not, several 4 KiB chunks each.
void makeBuild(const std::string& dir, const std::string& flavour, uint32_t seed) {
  writeFile(dir + "/Game.app/AppRun", "#!/bin/sh\necho " + flavour + "\n");
  ::chmod((dir + "/Game.app/AppRun").c_str(), 0755);
  writeFile(dir + "/data/story.txt", textBytes(20000, seed) + flavour);
  writeFile(dir + "/data/noise.bin", noiseBytes(9000, seed));
}

std::string keyFile(const TempDir& dir, const std::string& name, const char* pem) {
  const std::string path = dir / name;
  writeFile(path, pem);
  ::chmod(path.c_str(), 0600);
  return path;
}

// The text before the signature lines.
std::string unsignedPart(const std::string& text) {
  auto block = readSignature(text);
  if (!block) return text;
  std::string covered = text.substr(0, block->signedBytes);
  covered.resize(covered.rfind("N ", covered.rfind("E ")));
  return covered;
}

int64_t inDays(int days) { return static_cast<int64_t>(::time(nullptr)) + days * 86400; }

class SignedRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    keyA = keyFile(work, "a.pem", releaseKeyPemA);
    keyB = keyFile(work, "b.pem", releaseKeyPemB);
    // Three releases signed with key A, N = 1, 2, 3; the objects of all three stay served.
    for (int v = 1; v <= 3; ++v) {
      const std::string build = work / ("build" + std::to_string(v));
      makeBuild(build, "v" + std::to_string(v), static_cast<uint32_t>(v));
      ASSERT_EQ(publish(build, keyA, std::to_string(v)).exit, 0);
      released.push_back(readFile(served()));
    }
    nginx = std::make_unique<Nginx>(work / "srv");
    // Release 2 is what every row starts from.
    serve(released[1]);
    ProgramResult r = update(signedUpdater, pristine());
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    ASSERT_EQ(readFile(joinPath(pristine(), layout::installedFile)), released[1]);
  }

  ProgramResult publish(const std::string& build, const std::string& key, const std::string& version) {
    std::vector<std::string> args{publisher, "--version", version, "--title", version + ".0", "--run",
                                  "Game.app", "--chunk", "4096"};
    if (!key.empty()) args.insert(args.end(), {"--sign-key", key});
    args.insert(args.end(), {build, work / "srv"});
    return runProgram(args);
  }

  ProgramResult update(const std::string& program, const std::string& root) {
    return runProgram({program, "--server", nginx->baseUrl(), "--root", root});
  }

  std::string served() const { return work / ("srv" + manifestRel); }
  void serve(const std::string& text) { writeFile(served(), text); }
  std::string pristine() const { return work / "pristine"; }

  // A copy of the installed game, times and modes kept.
  std::string copyOfPristine(const std::string& name) {
    const std::string root = work / name;
    EXPECT_EQ(runProgram({"cp", "-a", pristine(), root}).exit, 0);
    return root;
  }

  // A run of `run` on root ends as a refused manifest does: offline (failed
  // when the folder holds no installed game), `log` in the log, the manifest
  // the one request, and nothing in the folder changed.
  void expectRefused(const std::string& root, const std::string& logLine, bool fresh,
                     const std::function<ProgramResult()>& run) {
    const auto before = contents(root);
    const size_t requests = nginx->accessLog().size();
    ProgramResult r = run();
    EXPECT_EQ(r.exit, fresh ? 1 : 2) << r.out << r.err;
    EXPECT_EQ(lastLine(r.out), fresh ? failedRecord : offlineRecord);
    const std::string log = readFile(joinPath(root, layout::logFile));
    EXPECT_NE(log.find(logLine + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("update: "), std::string::npos) << log;
    auto seen = nginx->waitForRequests(requests + 1);
    ASSERT_EQ(seen.size(), requests + 1) << "the manifest and nothing else";
    EXPECT_TRUE(seen.back().path.starts_with(manifestRel + "?t=")) << seen.back().path;
    EXPECT_EQ(contents(root), before) << "the installed game is untouched";
  }

  TempDir work;
  std::string keyA, keyB;
  std::vector<std::string> released;  // the manifests of releases 1 to 3
  std::unique_ptr<Nginx> nginx;
};

TEST_F(SignedRelease, HostileManifestsAreRefusedBeforeAnythingOfThemIsUsed) {
  const std::string good = released[2];  // release 3, validly signed, not yet installed
  const std::string plain = unsignedPart(good);
  const SigningKey a = SigningKey::fromPem(releaseKeyPemA);
  const std::string zLine = good.substr(readSignature(good)->signedBytes);
  auto flipped = [&](size_t at) {
    std::string t = good;
    t[at] = static_cast<char>(t[at] ^ 0x01);
    return t;
  };
  auto withZ = [&](const std::string& z) { return good.substr(0, good.size() - zLine.size()) + z; };

  const std::string badSignature = "manifest: подпись обновления не прошла проверку";
  const std::string foreign = "manifest: обновление выпущено для другого канала";
  const SigningKey stranger = SigningKey::generate();
  struct Row {
    std::string name;
    std::string text;
    std::string log;
    bool fresh = false;       // no game installed: the run ends in failed
    // The stranger's key offered through the environment and the command line
    // (after --: an unknown option before it is a usage error, no run at all).
    bool offerKey = false;
  } rows[] = {
      {"no Z line", plain, badSignature},
      {"signed by a key not built in", signManifest(plain, SigningKey::generate(), 3, inDays(30)), badSignature},
      {"first byte flipped", flipped(0), badSignature},
      {"a byte of a chunk hash flipped", flipped(good.find("\nC ") + 10), badSignature},
      {"a byte of the last file line flipped", flipped(good.rfind("\nF ") + 3), badSignature},
      {"the sequence flipped (3 to 2)", flipped(good.find("\nN 3\n") + 3), badSignature},
      {"a digit of the expiry flipped", flipped(good.find("\nE ") + 5), badSignature},
      {"the line feed before Z flipped", flipped(good.size() - zLine.size() - 1), badSignature},
      {"a line added after Z", good + "R Other.app\n", badSignature},
      {"two Z lines", good + zLine, badSignature},
      {"truncated signature", withZ(zLine.substr(0, zLine.size() - 9) + "\n"), badSignature},
      {"non-base64 signature", withZ(zLine.substr(0, zLine.size() - 89) + std::string(86, '*') + "==\n"),
       badSignature},
      {"expired", signManifest(plain, a, 3, inDays(-1)), "manifest: срок действия обновления истёк"},
      {"a lower N than the installed one", signManifest(plain, a, 1, inDays(30), "zelvanor/stable"),
       "manifest: сервер предлагает версию старше установленной"},
      {"a replay of an older, validly signed release", released[0],
       "manifest: сервер предлагает версию старше установленной"},
      {"another channel's release, signed with the same key", signManifest(plain, a, 3, inDays(30), "zelvanor/beta"),
       foreign},
      {"another product's release, signed with the same key", signManifest(plain, a, 3, inDays(30), "other/stable"),
       foreign},
      {"no channel line", signManifest(plain, a, 3, inDays(30)), foreign},
      {"the installed N again, with another text",
       signManifest(plain + "T another title\n", a, readSignature(released[1])->sequence, inDays(30), "zelvanor/stable"),
       "manifest: сервер предлагает версию старше установленной"},
      {"signed by a key offered at run time", signManifest(plain, stranger, 3, inDays(30)), badSignature, false,
       true},
      {"no Z line, nothing installed", plain, badSignature, true},
      {"expired, nothing installed", signManifest(plain, a, 3, inDays(-1)),
       "manifest: срок действия обновления истёк", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string root = row.fresh ? work / ("fresh " + row.name) : copyOfPristine(row.name);
    serve(row.text);
    expectRefused(root, row.log, row.fresh, [&] {
      return row.offerKey ? runProgram({"env", "ZV_RELEASE_KEYS=" + stranger.publicBase64(), signedUpdater,
                                        "--server", nginx->baseUrl(), "--root", root, "--", "--release-keys",
                                        stranger.publicBase64()})
                          : update(signedUpdater, root);
    });
  }
}

// The highest release verified is kept in a record of its own: losing
// installed.txt or the state, or a run that verified a release and was
// killed before installing it, lowers the floor no more than the server can.
TEST_F(SignedRelease, TheHighestVerifiedReleaseOutlivesInstalledTxtTheStateAndAKilledRun) {
  const std::string rollback = "manifest: сервер предлагает версию старше установленной";
  const SigningKey a = SigningKey::fromPem(releaseKeyPemA);
  const std::string otherTwo =
      signManifest(unsignedPart(released[1]) + "T another title\n", a, 2, inDays(30), "zelvanor/stable");
  auto removed = [](std::vector<std::string> names) {
    return [names](const std::string& root) {
      for (const auto& n : names) ASSERT_TRUE(fs::remove(joinPath(root, n))) << n;
    };
  };
  // Release 3 verified by a run that is killed while its first object is
  // still on the way: nothing of it is installed.
  auto verifiedThenKilled = [&](const std::string& root) {
    FaultServer fault;
    fault.put(manifestRel, released[2]);
    const auto three = Manifest::parse(released[2]);
    for (const auto& f : three->files)
      for (const auto& c : f->chunks) fault.put(objectPath(c.hash, c.codec), "", Fault{.mute = true});
    Background run({signedUpdater, "--server", fault.url(), "--root", root});
    ASSERT_TRUE(fault.waitForRequests(2, std::chrono::seconds(30))) << "the manifest, then an object";
    run.kill();
    ASSERT_EQ(readFile(joinPath(root, layout::installedFile)), released[1]);
  };
  struct Row {
    std::string name;
    std::function<void(const std::string& root)> arrange;
    std::string text;
    bool playable = true;  // installed.txt is still there: the run ends offline, not failed
  } rows[] = {
      {"installed.txt deleted, release 1 served", removed({std::string(layout::installedFile)}), released[0], false},
      {"state.txt deleted, release 1 served", removed({std::string(layout::stateFile)}), released[0]},
      {"installed.txt and state.txt deleted, release 1 served", removed({std::string(layout::installedFile), std::string(layout::stateFile)}), released[0],
       false},
      {"installed.txt deleted, release 2's number with another text", removed({std::string(layout::installedFile)}), otherTwo, false},
      {"release 3 verified, not installed, release 2 served", verifiedThenKilled, released[1]},
      {"release 3 verified, not installed, release 1 served", verifiedThenKilled, released[0]},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string root = copyOfPristine(row.name);
    row.arrange(root);
    serve(row.text);
    expectRefused(root, rollback, !row.playable, [&] { return update(signedUpdater, root); });
  }
}

TEST_F(SignedRelease, EitherBuiltInKeyIsAcceptedAndTheSameReleaseAgain) {
  const std::string root = copyOfPristine("game");
  // Release 3 by key A, then a release 4 by key B: the rotation.
  serve(released[2]);
  ProgramResult r = update(signedUpdater, root);
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(readFile(joinPath(root, layout::installedFile)), released[2]);
  EXPECT_EQ(readFile(root + "/data/story.txt"), readFile(work / "build3/data/story.txt"));

  ASSERT_EQ(publish(work / "build1", keyB, "4").exit, 0);
  const std::string byB = readFile(served());
  EXPECT_EQ(readSignature(byB)->keyId, SigningKey::fromPem(releaseKeyPemB).id());
  EXPECT_EQ(readSignature(byB)->sequence, 4);
  r = update(signedUpdater, root);
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(readFile(joinPath(root, layout::installedFile)), byB);
  EXPECT_EQ(readFile(root + "/data/story.txt"), readFile(work / "build1/data/story.txt"));

  // The installed release served again: nothing to do, and no rollback.
  r = update(signedUpdater, root);
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(lastLine(r.out), readyRecord);
}

TEST_F(SignedRelease, ALauncherWithoutKeysInstallsSignedAndUnsignedAlike) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"signed", released[2]},
      {"signed by a key it has never heard of", signManifest(unsignedPart(released[0]), SigningKey::generate(), 9,
                                                             inDays(-5))},
      {"unsigned", unsignedPart(released[1])},
  };
  const std::string root = work / "plain";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.text);
    ProgramResult r = update(plainUpdater, root);
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_EQ(lastLine(r.out), readyRecord);
    EXPECT_EQ(readFile(joinPath(root, layout::installedFile)), c.text);
    EXPECT_FALSE(fs::exists(joinPath(root, layout::floorFile))) << "a launcher without keys keeps no floor";
  }
}

// A validly signed manifest whose objects were swapped on the server: the
// chunk hashes refuse them, as they do without signatures. In process, with
// the test keys through the test hook, so the fetch's retry pauses can be
// skipped.
TEST_F(SignedRelease, SwappedObjectsAreRefusedByTheChunkHashes) {
  const std::string root = copyOfPristine("game");
  const auto before = contents(root);
  serve(released[2]);
  auto v2 = Manifest::parse(released[1]), v3 = Manifest::parse(released[2]);
  // Two plain 4 KiB objects of release 3 only (noise), each with the other's bytes.
  std::vector<std::string> fresh;
  std::set<std::string> old;
  for (const auto& f : v2->files)
    for (const auto& c : f->chunks) old.emplace(c.hash);
  for (const auto& f : v3->files)
    for (const auto& c : f->chunks)
      if (!old.count(std::string(c.hash)) && c.codec == Codec::plain && c.stored == 4096) fresh.push_back(work / ("srv" + objectPath(c.hash, c.codec)));
  ASSERT_GE(fresh.size(), 2u);
  const std::string first = readFile(fresh[0]);
  writeFile(fresh[0], readFile(fresh[1]));
  writeFile(fresh[1], first);

  setReleaseKeysForTests(std::string(releasePublicA) + "," + releasePublicB);
  auto main = std::make_shared<ManualMainThread>();
  auto m = Model::create(Options(nginx->baseUrl(), root), main,
                         [](const std::string&, const std::vector<std::string>&) { return 1; });
  m->engine().sleep = [](double) {};
  m->run(false);
  main->runUntil([&] { return !m->working(); });
  setReleaseKeysForTests(std::nullopt);

  EXPECT_EQ(m->state(), UIState::offline);
  EXPECT_EQ(m->status(), "Обновление не скачалось");
  const std::string log = readFile(joinPath(root, layout::logFile));
  EXPECT_NE(log.find("update: checksum(\""), std::string::npos) << log;
  EXPECT_EQ(log.find("manifest: "), std::string::npos) << log;
  auto after = contents(root);
  for (auto it = after.begin(); it != after.end();)  // the staging of the failed download may stay
    it = it->first.starts_with(layout::stageDir) || it->first.starts_with(layout::partsDir) ? after.erase(it) : std::next(it);
  // Release 3 was verified: the floor record holds it from now on.
  const std::string floor(layout::floorFile);
  EXPECT_NE(after[floor].find(" N 3\n"), std::string::npos) << after[floor];
  after[floor] = before.at(floor);
  EXPECT_EQ(after, before) << "the installed game is untouched";
}

}  // namespace
}  // namespace zv
