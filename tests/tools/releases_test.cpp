// Release history, list, promote and prune: the real publisher on real
// folders, every release checked by installing it with the real updater from
// a real nginx.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "engine/manifest.h"
#include "engine/signature.h"
#include "tools/publish/cmd/progress_view.h"
#include "tests/support/build_tree.h"
#include "tests/support/nginx.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tools/publish/cmd/progress_view.h"
#include "tools/publish/history.h"
#include "tools/publish/out_tree.h"
#include "tools/publish/publish.h"
#include "tools/publish/sequence.h"

namespace zv {
namespace {

using namespace zv::test;
namespace fs = std::filesystem;

const std::string publisher = std::string(ZV_BINARY_DIR) + "/zelvanor-publish";
const std::string updater = std::string(ZV_BINARY_DIR) + "/zelvanor-update";
const std::string stepChild = std::string(ZV_BINARY_DIR) + "/zv_publish_child";
constexpr int64_t chunk = 16384;

using Tree = std::map<std::string, std::pair<std::string, bool>>;

// Build `n` of a game: eight files of which release n changes one (file
// n % 8) and adds nothing else, so consecutive releases share most chunks.
void makeBuild(const std::string& dir, int n) {
  fs::remove_all(dir);
  writeFile(dir + "/Game.app/run", "#!/bin/sh\necho game " + std::to_string(n) + "\n");
  ::chmod((dir + "/Game.app/run").c_str(), 0755);
  for (int f = 0; f < 8; ++f) {
    const uint32_t seed = static_cast<uint32_t>(f * 1000 + (f == n % 8 ? n : 0));
    const std::string bytes = f % 2 ? textBytes(60000, seed) : noiseBytes(50000, seed);
    writeFile(dir + "/data/file" + std::to_string(f) + ".bin", bytes);
  }
}

ProgramResult publish(const std::string& build, const std::string& out, const std::string& version) {
  return runProgram({publisher, "--version", version, "--title", "Title " + version, "--run", "Game.app", "--chunk",
                     std::to_string(chunk), build, out});
}

std::string manifestOf(const std::string& out) { return readFile(joinPath(out, layout::manifestFile)); }

std::vector<std::string> historyNames(const std::string& out) {
  std::vector<std::string> names;
  for (const auto& e : publish::listHistory(out)) names.push_back(e.name);
  return names;
}

// A fresh install from `url` into `root` with the real updater.
ProgramResult install(const std::string& url, const std::string& root) {
  return runProgram({updater, "--server", url, "--root", root});
}

// Every object a manifest names is in the tree with its recorded size.
std::vector<std::string> missingObjects(const std::string& out, const std::string& manifestText) {
  std::vector<std::string> missing;
  auto m = Manifest::parse(manifestText);
  for (const auto& f : m->files) {
    for (const auto& c : f->chunks) {
      const std::string p = out + objectPath(c.hash, c.codec);
      std::error_code ec;
      if (!fs::is_regular_file(p) || static_cast<int64_t>(fs::file_size(p, ec)) != c.stored) missing.push_back(p);
    }
  }
  return missing;
}

class Releases : public ::testing::Test {
 protected:
  // Publishes builds 1..n as versions "v1".."vn"; keeps each build's tree.
  void publishReleases(int n) {
    for (int i = 1; i <= n; ++i) {
      makeBuild(work / "build", i);
      builds[i] = fileTree(work / "build");
      const auto r = publish(work / "build", out, "v" + std::to_string(i));
      ASSERT_EQ(r.exit, 0) << r.err;
      manifests[i] = manifestOf(out);
    }
  }

  TempDir work;
  const std::string out = work / "out";
  std::map<int, Tree> builds;
  std::map<int, std::string> manifests;
};

TEST_F(Releases, EveryPublishKeepsItsManifestUnderTheNextSequenceNumber) {
  publishReleases(3);
  EXPECT_EQ(historyNames(out),
            (std::vector<std::string>{"00000001-v1.txt", "00000002-v2.txt", "00000003-v3.txt"}));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(readFile(joinPath(joinPath(out, layout::historyDir), layout::historyName(i, "v" + std::to_string(i)))),
              manifests[i]);
  }
  EXPECT_EQ(readFile(joinPath(out, layout::sequenceFile)), "3\n");

  // The same build again is no new release (its number is only skipped).
  auto r = publish(work / "build", out, "v3");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(historyNames(out).size(), 3u);
  EXPECT_EQ(manifestOf(out), manifests[3]);

  // A version with characters a file name should not carry still sorts by
  // its number and reads back whole from inside the file.
  makeBuild(work / "build", 4);
  r = publish(work / "build", out, "4/Финал beta");
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string seq = readFile(joinPath(out, layout::sequenceFile));
  EXPECT_EQ(historyNames(out).back(), "0000000" + seq.substr(0, seq.size() - 1) + "-4____________beta.txt");
  EXPECT_EQ(Manifest::parse(readFile(joinPath(joinPath(out, layout::historyDir), historyNames(out).back())))->version,
            "4/Финал beta");
}

// The next number is one past the larger of the saved one and the current
// (signed) manifest's "N" line; a damaged sequence file stops the publish before the
// manifest changes.
TEST_F(Releases, NextSequenceNumber) {
  struct Case {
    const char* file;  // nullptr: no sequence file
    const char* nLine;  // nullptr: none in the manifest
    int64_t next;       // -1: refused
  } cases[] = {
      {nullptr, nullptr, 1}, {"7\n", nullptr, 8}, {"7", nullptr, 8}, {nullptr, "N 41", 42},
      {"7\n", "N 41", 42},   {"50\n", "N 41", 51}, {"x\n", nullptr, -1}, {"-3\n", nullptr, -1},
      {"7\n\n", nullptr, -1},
  };
  const auto key = SigningKey::generate();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file ? c.file : "(none)") + " / " + (c.nLine ? c.nLine : "(none)"));
    TempDir t;
    if (c.file) writeFile(t / layout::sequenceFile, c.file);
    if (c.nLine) {
      const int64_t n = std::stoll(std::string(c.nLine).substr(2));
      writeFile(t / layout::manifestFile, signManifest("V 1\nK 4\n", key, n, 4102444800));
    }
    if (c.next < 0) {
      EXPECT_THROW(publish::nextSequence(t.path()), publish::PublishError);
    } else {
      EXPECT_EQ(publish::nextSequence(t.path()), c.next);
    }
  }
  TempDir t;
  publish::saveSequence(t.path(), 12);
  EXPECT_EQ(readFile(t / layout::sequenceFile), "12\n");
  EXPECT_EQ(publish::nextSequence(t.path()), 13);

  publishReleases(1);
  writeFile(joinPath(out, layout::sequenceFile), "garbage\n");
  makeBuild(work / "build", 2);
  const auto r = publish(work / "build", out, "v2");
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("sequence"), std::string::npos) << r.err;
  EXPECT_EQ(manifestOf(out), manifests[1]);
}

TEST_F(Releases, ListShowsEachReleaseWithItsFiguresAndWhatItShares) {
  publishReleases(3);
  const auto r = runProgram({publisher, "list", out});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::vector<std::string> rows;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) rows.push_back(l);
  ASSERT_EQ(rows.size(), 4u) << r.out;  // a heading and three releases
  const auto current = Manifest::parse(manifests[3]);
  const auto objectsOf3 = publish::objectsOf(*current);
  const std::set<std::string> in3(objectsOf3.begin(), objectsOf3.end());
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(rows[static_cast<size_t>(i)]);
    std::istringstream row(rows[static_cast<size_t>(i)]);
    std::string mark, seq, date, time, size, sizeUnit, stored, storedUnit, shared, version, slash, title;
    if (i == 3) row >> mark;
    row >> seq >> date >> time >> size >> sizeUnit >> stored >> storedUnit >> shared >> version >> slash;
    std::getline(row, title);
    const auto m = Manifest::parse(manifests[i]);
    const auto objs = publish::objectsOf(*m);
    size_t common = 0;
    for (const auto& o : objs) common += in3.count(o);
    EXPECT_EQ(mark, i == 3 ? "*" : "");
    EXPECT_EQ(rows[static_cast<size_t>(i)][0], i == 3 ? '*' : ' ');
    EXPECT_EQ(seq, std::to_string(i));
    EXPECT_EQ(date.size(), 10u);
    // The unit publish reports in.
    EXPECT_EQ(size + " " + sizeUnit, publish::amount(static_cast<double>(m->size)));
    EXPECT_EQ(stored + " " + storedUnit, publish::amount(static_cast<double>(m->packed)));
    EXPECT_EQ(shared, std::to_string(common) + "/" + std::to_string(objs.size()));
    EXPECT_EQ(version, "v" + std::to_string(i));
    EXPECT_EQ(title, " Title v" + std::to_string(i));
  }
}

// Players on the newest release get the promoted older one installed exactly,
// downloading only the chunks they do not have.
TEST_F(Releases, PromoteMakesAKeptReleaseCurrentAndPlayersFetchOnlyWhatTheyLack) {
  publishReleases(3);
  Nginx nginx(out);
  const std::string game = work / "game";
  auto r = install(nginx.baseUrl(), game);
  ASSERT_EQ(r.exit, 0) << r.err;
  ASSERT_EQ(fileTree(game, {std::string(layout::zvDir)}), builds[3]);

  r = runProgram({publisher, "promote", "v1", out});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("current as release 4"), std::string::npos) << r.out;
  EXPECT_EQ(manifestOf(out), manifests[1]);
  EXPECT_EQ(historyNames(out).back(), "00000004-v1.txt");
  EXPECT_EQ(readFile(joinPath(out, layout::sequenceFile)), "4\n");

  const size_t before = nginx.accessLog().size();
  r = runProgram({updater, "--server", nginx.baseUrl(), "--root", game});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(fileTree(game, {std::string(layout::zvDir)}), builds[1]);

  // Expected: the objects of v1 that v3 does not name.
  const auto objs3 = publish::objectsOf(*Manifest::parse(manifests[3]));
  const std::set<std::string> have(objs3.begin(), objs3.end());
  std::multiset<std::string> expected;
  for (const auto& o : publish::objectsOf(*Manifest::parse(manifests[1]))) {
    if (!have.count(o)) expected.insert("/" + o);
  }
  ASSERT_FALSE(expected.empty());
  std::multiset<std::string> fetched;
  auto log = nginx.waitForRequests(before + 1 + expected.size());
  for (size_t i = before; i < log.size(); ++i) {
    if (log[i].path.starts_with(test::serverPath(layout::objectsDir) + "/")) fetched.insert(log[i].path);
  }
  EXPECT_EQ(fetched, expected);

  // Promoting what is current already publishes nothing.
  r = runProgram({publisher, "promote", "v1", out});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("current release already"), std::string::npos) << r.out;
  EXPECT_EQ(historyNames(out).size(), 4u);
}

// A signed release comes back signed anew: its own body, the next sequence
// number, so a launcher holding the newest release takes it.
TEST_F(Releases, PromoteSignsTheKeptReleaseAgainForItsNewSequence) {
  const auto key = SigningKey::generate();
  const std::string keyFile = work / "key.pem";
  writeFile(keyFile, key.pem());
  ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
  std::map<int, std::string> signedText;
  for (int i = 1; i <= 2; ++i) {
    makeBuild(work / "build", i);
    const auto r = runProgram({publisher, "--version", "v" + std::to_string(i), "--title", "t", "--run", "Game.app",
                               "--chunk", std::to_string(chunk), "--sign-key", keyFile, work / "build", out});
    ASSERT_EQ(r.exit, 0) << r.err;
    signedText[i] = manifestOf(out);
  }
  auto r = runProgram({publisher, "promote", "v1", out});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("--sign-key"), std::string::npos) << r.err;
  EXPECT_EQ(manifestOf(out), signedText[2]);

  r = runProgram({publisher, "promote", "--sign-key", keyFile, "--expires", "5", "v1", out});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string text = manifestOf(out);
  const auto block = readSignature(text);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->sequence, 3);
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  EXPECT_NEAR(static_cast<double>(block->expiry), static_cast<double>(now + 5 * 86400), 120);
  EXPECT_NO_THROW(verifyRelease(text, {PublicKey{key.publicRaw(), key.id()}}, 2, now));
  const auto old = readSignature(signedText[1]);
  ASSERT_TRUE(old);
  // The body is the kept release's, up to where its own N line began.
  const size_t body = signedText[1].find("N " + std::to_string(old->sequence) + "\n");
  EXPECT_EQ(text.substr(0, body), signedText[1].substr(0, body));
  // The history keeps what was published each time.
  EXPECT_EQ(readFile(joinPath(joinPath(out, layout::historyDir), layout::historyName(1, "v1"))), signedText[1]);
  EXPECT_EQ(readFile(joinPath(joinPath(out, layout::historyDir), layout::historyName(3, "v1"))), text);
}

TEST_F(Releases, PruneKeepsEveryKeptReleaseInstallableAndDeletesWhatTheDryRunSaid) {
  publishReleases(6);
  std::set<std::string> before;
  int64_t beforeBytes = 0;
  for (const auto& o : publish::listObjects(out)) {
    before.insert(o.rel);
    beforeBytes += o.size;
  }

  auto dry = runProgram({publisher, "prune", "--keep", "3", "--dry-run", out});
  ASSERT_EQ(dry.exit, 0) << dry.err;
  EXPECT_EQ(publish::listObjects(out).size(), before.size()) << "a dry run deleted something";
  EXPECT_EQ(historyNames(out).size(), 6u);

  auto r = runProgram({publisher, "prune", "--keep", "3", out});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::set<std::string> after;
  int64_t afterBytes = 0;
  for (const auto& o : publish::listObjects(out)) {
    after.insert(o.rel);
    afterBytes += o.size;
  }
  const int64_t gone = static_cast<int64_t>(before.size() - after.size());
  ASSERT_GT(gone, 0);
  // The dry run's summary names what the real run deleted, byte for byte.
  const std::string figures = std::to_string(gone) + " objects, " + std::to_string(beforeBytes - afterBytes) + " bytes";
  EXPECT_NE(dry.out.find("would delete 3 history entries and " + figures), std::string::npos) << dry.out;
  EXPECT_NE(r.out.find("deleted 3 history entries and " + figures), std::string::npos) << r.out;
  EXPECT_EQ(historyNames(out), (std::vector<std::string>{"00000004-v4.txt", "00000005-v5.txt", "00000006-v6.txt"}));

  // Each kept release installs exactly into a fresh folder from the pruned tree.
  Nginx nginx(out);
  for (int i : {4, 5, 6}) {
    SCOPED_TRACE(i);
    auto p = runProgram({publisher, "promote", "v" + std::to_string(i), out});
    ASSERT_EQ(p.exit, 0) << p.err;
    const std::string game = work / ("game" + std::to_string(i));
    auto u = install(nginx.baseUrl(), game);
    ASSERT_EQ(u.exit, 0) << u.err;
    EXPECT_EQ(fileTree(game, {std::string(layout::zvDir)}), builds[i]);
  }
  // A pruned release cannot be promoted: it is no longer kept.
  r = runProgram({publisher, "promote", "v2", out});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(manifestOf(out), manifests[6]);
}

// The current manifest's objects stay even when no history entry names them
// (a tree published before there was a history).
TEST_F(Releases, PruneNeverDeletesAnObjectTheCurrentManifestNames) {
  publishReleases(3);
  ASSERT_EQ(runProgram({publisher, "promote", "v1", out}).exit, 0);
  fs::remove_all(joinPath(out, layout::historyDir));
  auto r = runProgram({publisher, "prune", "--keep", "1", out});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(missingObjects(out, manifests[1]), std::vector<std::string>{});
  std::set<std::string> left;
  for (const auto& o : publish::listObjects(out)) left.insert(o.rel);
  const auto wanted = publish::objectsOf(*Manifest::parse(manifests[1]));
  EXPECT_EQ(left, std::set<std::string>(wanted.begin(), wanted.end()));
}

TEST(ReleaseCommands, HelpDocumentsEveryForm) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{publisher, "--help"},
                                               std::vector<std::string>{publisher, "prune", "--help"},
                                               std::vector<std::string>{publisher, "upload", "-h"}}) {
    const auto r = runProgram(args);
    SCOPED_TRACE(args[1]);
    ASSERT_EQ(r.exit, 0) << r.err;
    for (const char* form : {"--version V --title T --run PATH", "list OUT_DIR|DEST", "promote [--sign-key KEY.pem",
                             "prune [--keep N] [--dry-run] OUT_DIR", "upload [--prune] [--dry-run] [--check] [--force] OUT_DIR DEST", "diff A B",
                             "Cache-Control: public, max-age=31536000, immutable"}) {
      EXPECT_NE(r.out.find(form), std::string::npos) << form;
    }
  }
}

TEST_F(Releases, Refusals) {
  publishReleases(2);
  const std::string typo = out + "-typo";
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* message;
  } cases[] = {
      {{"prune", "--keep", "0", out}, 2, "--keep"},
      {{"prune", "--keep", "x", out}, 2, "--keep"},
      {{"prune", "--bogus", out}, 2, "unknown option"},
      {{"prune"}, 2, "OUT_DIR"},
      {{"promote", "v9", out}, 1, "no kept release"},
      {{"promote", "v1"}, 2, "VERSION and OUT_DIR"},
      {{"list"}, 2, "OUT_DIR"},
      {{"upload", out}, 2, "DEST"},
      // A mistyped OUT_DIR: refused, and nothing is made there.
      {{"prune", typo}, 1, "no such folder"},
      {{"prune", "--dry-run", typo}, 1, "no such folder"},
      {{"promote", "v1", typo}, 1, "no such folder"},
      {{"upload", typo, work / "dest"}, 1, "no such folder"},
      {{"list", typo}, 1, "no such folder"},
      {{"list", joinPath(out, layout::sequenceFile)}, 1, "not a folder"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{publisher};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const auto r = runProgram(args);
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(manifestOf(out), manifests[2]);
  EXPECT_FALSE(exists(typo));
  EXPECT_FALSE(exists(work / "dest"));

  // --version alone is the program's; with a value it names a release.
  const auto version = runProgram({publisher, "--version"});
  EXPECT_EQ(version.exit, 0) << version.err;
  EXPECT_EQ(version.out, "zelvanor-publish 1.0\n");

  // A prune never runs beside a publish: both take the lock.
  int fd = ::open((out + "/.publish.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  for (const char* sub : {"prune", "promote"}) {
    const auto r = std::string(sub) == "prune" ? runProgram({publisher, "prune", "--keep", "1", out})
                                               : runProgram({publisher, "promote", "v1", out});
    EXPECT_EQ(r.exit, 1) << sub;
    EXPECT_NE(r.err.find("another publish"), std::string::npos) << r.err;
  }
  ::close(fd);
  EXPECT_EQ(historyNames(out).size(), 2u);

  // An object of the release gone: promote refuses and changes nothing.
  const auto m1 = Manifest::parse(manifests[1]);
  const auto objs2 = publish::objectsOf(*Manifest::parse(manifests[2]));
  for (const auto& o : publish::objectsOf(*m1)) {
    if (std::find(objs2.begin(), objs2.end(), o) == objs2.end()) {
      fs::remove(out + "/" + o);
      break;
    }
  }
  const auto r = runProgram({publisher, "promote", "v1", out});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("missing or damaged"), std::string::npos) << r.err;
  EXPECT_EQ(manifestOf(out), manifests[2]);
  EXPECT_EQ(readFile(joinPath(out, layout::sequenceFile)), "2\n");
}

// Killed at seeded random steps on the output tree, a prune leaves every
// release still listed (and the current one) complete; run again, it
// finishes the job.
TEST_F(Releases, PruneKilledMidwayLeavesEveryListedReleaseComplete) {
  // Many small objects (128 a release), so that most steps are object deletions.
  for (int i = 1; i <= 5; ++i) {
    fs::remove_all(work / "build");
    writeFile(work / "build/Game.app/run", "x");
    writeFile(work / "build/data.bin", noiseBytes(256 << 10, static_cast<uint32_t>(i)));
    auto r = runProgram({publisher, "--version", "v" + std::to_string(i), "--title", "t", "--run", "Game.app",
                         "--chunk", "2048", work / "build", out});
    ASSERT_EQ(r.exit, 0) << r.err;
  }
  const std::string pristine = work / "pristine";
  fs::copy(out, pristine, fs::copy_options::recursive);
  const size_t allObjects = publish::listObjects(out).size();
  const std::vector<std::string> prune{stepChild, "3", "-", "prune", "--keep", "2", out};
  // One undisturbed run counts the steps, and the removals among them.
  const auto whole = runToStep(prune, {}, 0, 'x');
  ASSERT_EQ(whole.result.exit, 0) << whole.result.err;
  const size_t keptObjects = publish::listObjects(out).size();
  ASSERT_GT(whole.kinds, allObjects - keptObjects);

  std::mt19937 rng(20261221);
  int caughtMidway = 0;
  constexpr int rounds = 6;
  for (int round = 0; round < rounds; ++round) {
    fs::remove_all(out);
    fs::copy(pristine, out, fs::copy_options::recursive);
    // Half the rounds kill at a step counted from the start, half at a
    // removal (the history entries go first, then the objects).
    const bool fromStart = round % 2 == 0;
    const size_t at = 1 + rng() % (fromStart ? whole.steps : whole.kinds);
    const auto killed = runToStep(prune, {}, at, fromStart ? 0 : 'x');
    EXPECT_TRUE(killed.result.killed) << killed.result.err;
    const size_t objectsLeft = publish::listObjects(out).size();
    const auto names = historyNames(out);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed at " + (fromStart ? "step " : "removal ") +
                 std::to_string(at) + ": " + std::to_string(names.size()) + " history entries, " +
                 std::to_string(objectsLeft) + " objects");
    if (objectsLeft < allObjects && objectsLeft > keptObjects) ++caughtMidway;
    EXPECT_EQ(missingObjects(out, manifestOf(out)), std::vector<std::string>{});
    for (const auto& n : names) {
      EXPECT_EQ(missingObjects(out, readFile(joinPath(joinPath(out, layout::historyDir), n))),
                std::vector<std::string>{})
          << n;
    }
    auto again = runProgram({publisher, "prune", "--keep", "2", out});
    ASSERT_EQ(again.exit, 0) << again.err;
    EXPECT_EQ(historyNames(out), (std::vector<std::string>{"00000004-v4.txt", "00000005-v5.txt"}));
    EXPECT_EQ(publish::listObjects(out).size(), keptObjects);
  }
  std::cerr << "prune killed among its object deletions in " << caughtMidway << " of " << rounds << " rounds\n";
  EXPECT_GT(caughtMidway, 0);
}

}  // namespace
}  // namespace zv
