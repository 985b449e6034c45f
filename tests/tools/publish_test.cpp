// zelvanor-publish end to end: the real binary on real folders, its output
// read back with the launcher's own manifest parser and an independent gzip.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "engine/fm.h"
#include "engine/layout.h"
#include "engine/manifest.h"
#include "engine/signature.h"
#include "tests/support/build_tree.h"
#include "tests/support/faulty_fs.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"
#include "tools/publish/cmd/progress_view.h"
#include "tools/publish/files.h"
#include "tools/publish/publish.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zv::test::noiseBytes;
using zv::test::ProgramResult;
using zv::test::readFile;
using zv::test::runProgram;
using zv::test::TempDir;
using zv::test::textBytes;
using zv::test::writeFile;
using zv::joinPath;
namespace layout = zv::layout;
namespace test = zv::test;

const std::string publisher = std::string(ZV_BINARY_DIR) + "/zelvanor-publish";
const std::string manifestRel = test::serverPath(layout::manifestFile);

int waitStatus(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

struct Publish {
  std::string version = "1";
  std::string title = "1.0";
  std::string run = "Game.app";
  std::vector<std::string> extra;  // --chunk, --jobs...
};

ProgramResult publish(const std::string& build, const std::string& out, const Publish& p = {}) {
  std::vector<std::string> args = {publisher, "--version", p.version, "--title", p.title, "--run", p.run};
  args.insert(args.end(), p.extra.begin(), p.extra.end());
  args.push_back(build);
  args.push_back(out);
  return runProgram(args);
}

std::string sha256(std::string_view data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string objectPath(const std::string& out, const zv::ChunkRef& c) {
  return joinPath(out, layout::objectName(c.hash, c.codec));
}

// The plain bytes of an object; gzip ones go through the system's gzip.
std::string plainBytes(const std::string& path, bool gz) {
  if (!gz) return readFile(path);
  ProgramResult r = runProgram({"gzip", "-dc", path});
  EXPECT_EQ(r.exit, 0) << path << ": " << r.err;
  return r.out;
}

// Relative paths of the regular files under dir, in byte order.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t newObjectsReported(const std::string& stdoutText) {
  const std::string key = "new objects: ";
  auto at = stdoutText.find(key);
  if (at == std::string::npos) return SIZE_MAX;
  return std::stoul(stdoutText.substr(at + key.size()));
}

std::set<std::string> chunkHashes(const zv::Manifest& m) {
  std::set<std::string> s;
  for (const auto& f : m.files)
    for (const auto& c : f->chunks) s.emplace(c.hash);
  return s;
}

// Reads the served manifest with the launcher's parser, rebuilds every file
// of `build` from the objects and checks each figure of the manifest.
std::shared_ptr<zv::Manifest> expectFaithful(const std::string& out, const std::string& build) {
  auto m = zv::Manifest::parse(readFile(out + manifestRel));
  const auto paths = filesUnder(build);
  std::vector<std::string> listed;
  for (const auto& f : m->files) listed.emplace_back(f->path);
  EXPECT_EQ(listed, paths) << "every regular file, in byte order of its path";

  std::map<std::string, int64_t> stored;  // distinct objects
  std::map<std::string, std::string> plain;
  int64_t size = 0;
  for (const auto& f : m->files) {
    const std::string content = readFile(build + "/" + std::string(f->path));
    struct stat st {};
    ::stat((build + "/" + std::string(f->path)).c_str(), &st);
    EXPECT_EQ(f->size, static_cast<int64_t>(content.size())) << f->path;
    EXPECT_EQ(f->hash, sha256(content)) << f->path;
    EXPECT_EQ(f->exec, (st.st_mode & S_IXUSR) != 0) << f->path;
    EXPECT_EQ(static_cast<int64_t>(f->chunks.size()), (f->size + m->chunk - 1) / m->chunk) << f->path;
    size += f->size;
    std::string rebuilt;
    for (const auto& ref : f->chunks) {
      struct {
        std::string hash;
        int64_t stored;
        bool gz;
      } c{std::string(ref.hash), ref.stored, ref.codec == zv::Codec::gzip};
      const std::string obj = objectPath(out, ref);
      if (!plain.count(c.hash)) {
        struct stat os {};
        EXPECT_EQ(::stat(obj.c_str(), &os), 0) << obj;
        EXPECT_EQ(c.stored, static_cast<int64_t>(os.st_size)) << obj;
        plain[c.hash] = plainBytes(obj, c.gz);
        EXPECT_EQ(sha256(plain[c.hash]), c.hash) << obj;
        if (c.gz) {
          EXPECT_LT(c.stored * 100, static_cast<int64_t>(plain[c.hash].size()) * 95) << "gzip kept only when it pays";
        }
        stored.emplace(c.hash, c.stored);
      } else {
        EXPECT_EQ(stored[c.hash], c.stored) << "one object per hash";
      }
      rebuilt += plain[c.hash];
    }
    EXPECT_TRUE(rebuilt == content) << f->path << " rebuilt from its objects";
  }
  int64_t packed = 0;
  for (const auto& [h, n] : stored) packed += n;
  EXPECT_EQ(m->size, size);
  EXPECT_EQ(m->packed, packed);
  EXPECT_NE(m->text.find("\nS " + std::to_string(size) + " " + std::to_string(packed) + "\n"), std::string::npos);
  return m;
}

constexpr int64_t K = 4096;  // small chunks keep generated trees small

void chmodX(const std::string& path) { ::chmod(path.c_str(), 0755); }

// Every shape the chunker and the walk must get right.
void makeTree(const std::string& dir) {
  const std::string a = noiseBytes(K, 1), b = textBytes(K, 2);
  writeFile(dir + "/Game.app/run", "#!/bin/sh\necho game\n");
  chmodX(dir + "/Game.app/run");
  writeFile(dir + "/Game.app/lib/engine.so", noiseBytes(3 * K + 17, 3));
  chmodX(dir + "/Game.app/lib/engine.so");
  writeFile(dir + "/repeats.bin", a + a + b + a + b.substr(0, 100));  // repeats inside one file
  writeFile(dir + "/copy/of-a.bin", a + textBytes(10, 4));            // and across files
  writeFile(dir + "/exact/one-chunk.bin", noiseBytes(K, 5));
  writeFile(dir + "/exact/one-chunk-plus-one.bin", noiseBytes(K + 1, 6));
  writeFile(dir + "/exact/same-as-a.bin", a);  // a whole file equal to a chunk elsewhere
  writeFile(dir + "/empty.dat", "");
  writeFile(dir + "/deep/er/still/empty.dat", "");
  writeFile(dir + "/данные/Карта мира.txt", textBytes(5 * K + 3, 7));
  writeFile(dir + "/日本語/ファイル.txt", textBytes(700, 8));
  writeFile(dir + "/cafe\xcc\x81/na\xc3\xafve r\xc3\xa9sum\xc3\xa9.dat", textBytes(2 * K, 9));
  writeFile(dir + "/sp ace/two  spaces .txt", textBytes(300, 10));
  // Byte order of whole paths: "a-b" < "a/..." < "a0" < "b".
  writeFile(dir + "/a-b.txt", "1");
  writeFile(dir + "/a/x.txt", "2");
  writeFile(dir + "/a0.txt", "3");
  writeFile(dir + "/Upper.txt", "4");
  // Random files from a fixed seed.
  uint32_t x = 12345;
  for (int i = 0; i < 12; ++i) {
    x = x * 1103515245u + 12345u;
    const size_t n = (x >> 8) % (6 * K);
    const std::string bytes = i % 2 ? noiseBytes(n, 100 + i) : textBytes(n, 100 + i);
    writeFile(dir + "/random/f" + std::to_string(i) + ".bin", bytes);
    if (i % 3 == 0) chmodX(dir + "/random/f" + std::to_string(i) + ".bin");
  }
  fs::create_directories(dir + "/empty-folder/inner");  // not represented
}

Publish small(std::vector<std::string> extra = {}) {
  Publish p;
  p.extra = {"--chunk", std::to_string(K)};
  p.extra.insert(p.extra.end(), extra.begin(), extra.end());
  return p;
}

TEST(Publish, SampleGameRoundTrip) {
  TempDir t;
  const std::string build = t / "build", out = t / "server";
  ProgramResult gen = runProgram({std::string(ZV_SOURCE_DIR) + "/scripts/make-sample", build});
  ASSERT_EQ(gen.exit, 0) << gen.err;
  Publish p;
  p.run = "Zelvanor.app";
  ProgramResult r = publish(build, out, p);
  ASSERT_EQ(r.exit, 0) << r.err;
  auto m = expectFaithful(out, build);
  EXPECT_EQ(m->chunk, 4ll << 20);
  EXPECT_EQ(m->run, "Zelvanor.app");
  bool sawGz = false, sawPlain = false, sawMultiChunk = false;
  for (const auto& f : m->files) {
    sawMultiChunk |= f->chunks.size() >= 3;
    for (const auto& c : f->chunks) (c.codec == zv::Codec::gzip ? sawGz : sawPlain) = true;
  }
  EXPECT_TRUE(sawGz && sawPlain && sawMultiChunk) << "the sample exercises both object kinds and several chunks";
  EXPECT_EQ(newObjectsReported(r.out), chunkHashes(*m).size());
  EXPECT_FALSE(zv::test::exists(out + "/.publish-tmp"));
}

TEST(Publish, GeneratedTreeRoundTripAndDeterminism) {
  TempDir t;
  const std::string build = t / "build";
  makeTree(build);
  ProgramResult one = publish(build, t / "one", small({"--jobs", "1"}));
  ProgramResult eight = publish(build, t / "eight", small({"--jobs", "8"}));
  ASSERT_EQ(one.exit, 0) << one.err;
  ASSERT_EQ(eight.exit, 0) << eight.err;

  auto m = expectFaithful(t / "eight", build);
  // Each distinct chunk is stored exactly once, and nothing else lies in objects/.
  EXPECT_EQ(filesUnder(joinPath(t / "eight", layout::objectsDir)).size(), chunkHashes(*m).size());

  // Same build, any thread count: the same manifest and the same object bytes.
  EXPECT_EQ(readFile(t / "one" + manifestRel), readFile(t / "eight" + manifestRel));
  const auto objects = filesUnder(joinPath(t / "one", layout::objectsDir));
  ASSERT_EQ(objects, filesUnder(joinPath(t / "eight", layout::objectsDir)));
  for (const auto& o : objects) {
    EXPECT_TRUE(readFile(joinPath(joinPath(t / "one", layout::objectsDir), o)) == readFile(joinPath(joinPath(t / "eight", layout::objectsDir), o))) << o;
  }
}

// A published tree is served as it lies: under a umask that leaves the group
// writing (002), nothing in it may become writable to the group; a stricter
// umask still takes its bits. A second release adds to folders the first made.
TEST(Publish, ItsFilesAre0644AndItsFolders0755LessTheUmask) {
  auto octal = [](unsigned mode) {
    char s[8];
    std::snprintf(s, sizeof s, "%04o", mode);
    return std::string(s);
  };
  struct Case {
    const char* umask;
    unsigned file, folder;
  };
  for (const Case c : {Case{"002", 0644, 0755}, Case{"022", 0644, 0755}, Case{"077", 0600, 0700}}) {
    SCOPED_TRACE(std::string("umask ") + c.umask);
    TempDir t;
    const std::string build = t / "build", out = t / "server";
    makeTree(build);
    for (const char* version : {"1", "2"}) {
      if (version[0] == '2') writeFile(build + "/added/later.bin", noiseBytes(3 * K, 11));
      std::vector<std::string> args = {"sh", "-c", std::string("umask ") + c.umask + " && exec \"$0\" \"$@\"",
                                        publisher, "--version", version, "--title", version, "--run", "Game.app"};
      const Publish p = small();
      args.insert(args.end(), p.extra.begin(), p.extra.end());
      args.insert(args.end(), {build, out});
      const ProgramResult r = runProgram(args);
      ASSERT_EQ(r.exit, 0) << r.err;
    }
    size_t files = 0, folders = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      const bool folder = S_ISDIR(st.st_mode);
      ++(folder ? folders : files);
      EXPECT_EQ(octal(st.st_mode & 07777), octal(folder ? c.folder : c.file)) << e.path();
    }
    EXPECT_GT(files, 20u);
    EXPECT_GT(folders, 5u);
  }
}

struct Stamp {
  ino_t ino;
  int64_t mtimeNs;
  bool operator==(const Stamp&) const = default;
  friend std::ostream& operator<<(std::ostream& o, const Stamp& s) {
    return o << "inode " << s.ino << ", mtime " << s.mtimeNs << " ns";
  }
};

std::map<std::string, Stamp> stamps(const std::string& objects) {
  std::map<std::string, Stamp> m;
  for (const auto& rel : filesUnder(objects)) {
    struct stat st {};
    ::stat((objects + "/" + rel).c_str(), &st);
    m[rel] = {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return m;
}

TEST(Publish, IncrementalWritesOnlyNewObjects) {
  TempDir t;
  const std::string build = t / "build", out = t / "server";
  makeTree(build);
  ASSERT_EQ(publish(build, out, small()).exit, 0);
  auto v1 = zv::Manifest::parse(readFile(out + manifestRel));
  const auto before = stamps(joinPath(out, layout::objectsDir));

  // Change one chunk of a file, add a file made of new chunks and an old one.
  std::string repeats = readFile(build + "/repeats.bin");
  repeats.replace(2 * K, K, noiseBytes(K, 77));
  writeFile(build + "/repeats.bin", repeats);
  writeFile(build + "/added.bin", noiseBytes(2 * K, 78) + noiseBytes(K, 1));
  Publish p2 = small();
  p2.version = "2";
  ProgramResult r = publish(build, out, p2);
  ASSERT_EQ(r.exit, 0) << r.err;
  auto v2 = expectFaithful(out, build);

  std::set<std::string> fresh;
  for (const auto& h : chunkHashes(*v2))
    if (!chunkHashes(*v1).count(h)) fresh.insert(h);
  EXPECT_EQ(fresh.size(), 3u);
  EXPECT_EQ(newObjectsReported(r.out), fresh.size());
  auto after = stamps(joinPath(out, layout::objectsDir));
  for (const auto& [rel, stamp] : before) EXPECT_EQ(after.at(rel), stamp) << rel << " was rewritten";
  EXPECT_EQ(after.size(), before.size() + fresh.size());

  // Nothing changed: nothing written, the manifest file included.
  struct stat m1 {}, m2 {};
  ::stat((out + manifestRel).c_str(), &m1);
  ProgramResult again = publish(build, out, p2);
  ASSERT_EQ(again.exit, 0) << again.err;
  ::stat((out + manifestRel).c_str(), &m2);
  EXPECT_EQ(newObjectsReported(again.out), 0u);
  EXPECT_EQ(stamps(joinPath(out, layout::objectsDir)), after);
  EXPECT_EQ(m1.st_ino, m2.st_ino);
}

// What publish says it changed (and a dry run says it would) is what a
// player's update gets: the files added, changed and removed, the objects
// that are new. A dry run writes nothing, not even a missing OUT_DIR.
TEST(Publish, SaysWhatChangedAgainstThePreviousReleaseAndADryRunWritesNothing) {
  TempDir t;
  const std::string build = t / "build", out = t / "server";
  makeTree(build);
  ProgramResult dry = publish(build, out, small({"--dry-run"}));
  ASSERT_EQ(dry.exit, 0) << dry.err;
  EXPECT_FALSE(zv::test::exists(out));
  EXPECT_NE(dry.out.find("dry run: nothing written; this would be release 1\n"), std::string::npos) << dry.out;
  EXPECT_EQ(dry.out.find(" against "), std::string::npos) << "no previous release";
  ASSERT_EQ(publish(build, out, small()).exit, 0);
  const auto v1 = zv::Manifest::parse(readFile(out + manifestRel));

  std::string repeats = readFile(build + "/repeats.bin");
  repeats.replace(2 * K, K, noiseBytes(K, 77));
  writeFile(build + "/repeats.bin", repeats);                // changed bytes
  chmodX(build + "/a0.txt");                                  // changed mode only
  writeFile(build + "/added.bin", noiseBytes(2 * K, 78));     // added
  fs::remove(build + "/Upper.txt");                           // removed
  Publish p2 = small();
  p2.version = "2";
  const auto served = zv::test::fileTree(out);
  p2.extra.push_back("--dry-run");
  dry = publish(build, out, p2);
  ASSERT_EQ(dry.exit, 0) << dry.err;
  EXPECT_EQ(zv::test::fileTree(out), served) << "a dry run changed the tree";
  p2.extra.pop_back();
  const ProgramResult real = publish(build, out, p2);
  ASSERT_EQ(real.exit, 0) << real.err;
  const auto v2 = zv::Manifest::parse(readFile(out + manifestRel));

  std::set<std::string> fresh;
  int64_t freshBytes = 0;
  for (const auto& f : v2->files)
    for (const auto& c : f->chunks)
      if (!chunkHashes(*v1).count(std::string(c.hash)) && fresh.insert(std::string(c.hash)).second) freshBytes += c.stored;
  const std::string summary = "zelvanor-publish: against 1: 1 file added, 2 changed, 1 removed; " +
                              std::to_string(fresh.size()) + " new objects, " +
                              zv::publish::amount(static_cast<double>(freshBytes)) + " to download\n";
  EXPECT_NE(real.out.find(summary), std::string::npos) << real.out;
  EXPECT_NE(dry.out.find(summary), std::string::npos) << dry.out;
  EXPECT_EQ(newObjectsReported(dry.out), fresh.size());
  EXPECT_NE(dry.out.find("this would be release 2"), std::string::npos) << dry.out;

  // diff lists the same, file by file, from a kept release to the current one.
  const ProgramResult d = runProgram({publisher, "diff", joinPath(joinPath(out, layout::historyDir), layout::historyName(1, "1")), out});
  ASSERT_EQ(d.exit, 0) << d.err;
  EXPECT_EQ(d.out, "+ added.bin\n~ a0.txt\n~ repeats.bin\n- Upper.txt\nzelvanor-publish: 1 to 2: 1 file added, 2 changed, 1 "
                   "removed; " + std::to_string(fresh.size()) + " new objects, " +
                   zv::publish::amount(static_cast<double>(freshBytes)) + " to download\n");
  const ProgramResult none = runProgram({publisher, "diff", out, out + "/nothing-here"});
  EXPECT_EQ(none.exit, 1);
  EXPECT_NE(none.err.find("no manifest at"), std::string::npos) << none.err;
}

// The temporary folder is emptied at the start and the end of a run: a link
// planted at its name must not carry that into another folder.
TEST(Publish, ALinkAtTheTemporaryFolderIsReplacedNotFollowed) {
  TempDir t;
  const std::string build = t / "build", out = t / "server", victim = t / "victim";
  makeTree(build);
  writeFile(victim + "/keep.txt", "precious");
  std::filesystem::create_directories(out);
  std::filesystem::create_directory_symlink(victim, out + "/.publish-tmp");
  ProgramResult r = publish(build, out, small());
  ASSERT_EQ(r.exit, 0) << r.err;
  expectFaithful(out, build);
  EXPECT_EQ(readFile(victim + "/keep.txt"), "precious");
  EXPECT_FALSE(std::filesystem::exists(out + "/.publish-tmp"));
}

TEST(Publish, KilledMidwayLeavesPreviousBuildServed) {
  TempDir t;
  const std::string v1 = t / "v1", v2 = t / "v2", out = t / "server";
  makeTree(v1);
  ASSERT_EQ(publish(v1, out, small()).exit, 0);
  const std::string servedText = readFile(out + manifestRel);

  // Large enough that one thread needs a while: 48 MiB in 64 KiB chunks.
  for (int i = 0; i < 6; ++i) writeFile(v2 + "/Game.app/pack" + std::to_string(i), noiseBytes(8 << 20, 200 + i));
  const std::vector<std::string> args = {publisher, "--version", "2", "--title", "2.0", "--run", "Game.app",
                                         "--chunk", "65536", "--jobs", "1", v2, out};
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
  posix_spawn_file_actions_addclose(&fa, pipeFds[0]);
  pid_t pid = spawn(args, &fa);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFds[1]);
  // The first progress line (a tenth or more done) means objects are being stored.
  std::string err;
  char c;
  while (err.find('\n') == std::string::npos && ::read(pipeFds[0], &c, 1) == 1) err += c;
  ::kill(pid, SIGKILL);
  const int status = waitStatus(pid);
  ::close(pipeFds[0]);
  ASSERT_NE(err.find("% "), std::string::npos) << err;
  ASSERT_EQ(err.find("100%"), std::string::npos) << err;
  ASSERT_EQ(status, 128 + SIGKILL) << "the publish finished before it could be interrupted";

  EXPECT_EQ(readFile(out + manifestRel), servedText);
  expectFaithful(out, v1);
  // Whatever the killed run renamed into objects/ is complete.
  for (const auto& rel : filesUnder(joinPath(out, layout::objectsDir))) {
    const bool gz = rel.ends_with(".gz");
    const std::string name = fs::path(rel).filename().string();
    EXPECT_EQ(sha256(plainBytes(joinPath(joinPath(out, layout::objectsDir), rel), gz)), name.substr(0, 64)) << rel;
  }

  // A new run finishes the job, reusing what the killed one stored.
  ProgramResult r = runProgram(args);
  ASSERT_EQ(r.exit, 0) << r.err;
  auto m = expectFaithful(out, v2);
  const size_t fresh = newObjectsReported(r.out);
  EXPECT_GT(fresh, 0u);
  EXPECT_LT(fresh, chunkHashes(*m).size());
  EXPECT_FALSE(zv::test::exists(out + "/.publish-tmp"));
}

struct Refusal {
  const char* name;
  void (*setup)(const std::string& build);
  std::vector<std::string> args;  // replaces the defaults of Publish field by field
  const char* says;               // part of the one-line error
};

// A build a launcher can start: the AppDir's AppRun is executable.
void plainBuild(const std::string& b) {
  writeFile(b + "/Game.app/AppRun", "#!/bin/sh\n");
  chmodX(b + "/Game.app/AppRun");
}

TEST(Publish, Refusals) {
  const Refusal cases[] = {
      {"symbolic link",
       [](const std::string& b) {
         plainBuild(b);
         ::symlink("run", (b + "/Game.app/link").c_str());
       },
       {},
       "symbolic link in the build (publish its target instead): Game.app/link"},
      {"named pipe",
       [](const std::string& b) {
         plainBuild(b);
         ::mkfifo((b + "/Game.app/pipe").c_str(), 0600);
       },
       {},
       "Game.app/pipe"},
      {"line feed in a name",
       [](const std::string& b) {
         plainBuild(b);
         writeFile(b + "/bad\nname", "x");
       },
       {},
       "line break: bad\\nname"},
      {"carriage return in a name",
       [](const std::string& b) {
         plainBuild(b);
         writeFile(b + "/bad\rname", "x");
       },
       {},
       "bad\\rname"},
      {"launcher state folder",
       [](const std::string& b) {
         plainBuild(b);
         writeFile(joinPath(b, layout::stateFile), "x");
       },
       {},
       layout::stateFile.data()},
      {"not UTF-8",
       [](const std::string& b) {
         plainBuild(b);
         writeFile(b + "/\xff.bin", "x");
       },
       {},
       "UTF-8: \\xff.bin"},
      {"name the manifest cannot carry (leading combining mark)",
       [](const std::string& b) {
         plainBuild(b);
         writeFile(b + "/\xcc\x81x.txt", "x");
       },
       {},
       "does not survive"},
      // The game's volume tells neither case nor Unicode forms apart.
      {"names differing only in case",
       [](const std::string& b) {
         plainBuild(b);
         writeFile(b + "/Data/A.txt", "x");
         writeFile(b + "/Data/a.txt", "y");
       },
       {},
       "differs only in case or Unicode form from Data/A.txt (one name on the game's volume): Data/a.txt"},
      {"names differing only in Unicode form",
       [](const std::string& b) {
         plainBuild(b);
         writeFile(b + "/caf\xc3\xa9.txt", "composed");
         writeFile(b + "/cafe\xcc\x81.txt", "decomposed");
       },
       {},
       "differs only in case or Unicode form"},
      {"a file where, but for case, a folder is",
       [](const std::string& b) {
         plainBuild(b);
         writeFile(b + "/data", "a file");
         writeFile(b + "/DATA/x.txt", "in a folder");
       },
       {},
       "the folder of DATA/x.txt (one name on the game's volume): data"},
      {"missing --run target", plainBuild, {"--run", "Missing.app"}, "--run"},
      {"--run names an empty folder",
       [](const std::string& b) {
         plainBuild(b);
         fs::create_directories(b + "/Empty.app");
       },
       {"--run", "Empty.app"},
       "--run"},
      {"unsafe --run", plainBuild, {"--run", "../Game.app"}, "--run"},
      // What a launcher would fail to start.
      {"--run names a file without its execute bit",
       [](const std::string& b) {
         plainBuild(b);
         writeFile(b + "/game.bin", "x");
       },
       {"--run", "game.bin"},
       "--run names a file without its execute bit, which no launcher can start (chmod +x it in the build): "
       "game.bin"},
      {"--run folder with an AppRun that is not executable",
       [](const std::string& b) { writeFile(b + "/Game.app/AppRun", "#!/bin/sh\n"); },
       {},
       "AppRun has no execute bit, so Linux launchers cannot start it (chmod +x it in the build): Game.app/AppRun"},
      {"chunk size 0", plainBuild, {"--chunk", "0"}, "--chunk"},
      {"line feed in --version", plainBuild, {"--version", "1\n2"}, "--version"},
      {"empty build", [](const std::string& b) { fs::create_directories(b + "/Game.app"); }, {}, "no files"},
      {"manifest too large for a launcher to accept",
       [](const std::string& b) {
         plainBuild(b);
         writeFile(b + "/Game.app/pack", std::string(4 << 20, 'x'));
       },
       {"--chunk", "1"},
       "would exceed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string build = t / "build", out = t / "server";
    c.setup(build);
    Publish p;
    for (size_t i = 0; i + 1 < c.args.size(); i += 2) {
      if (c.args[i] == "--run") p.run = c.args[i + 1];
      else if (c.args[i] == "--version") p.version = c.args[i + 1];
      else p.extra = {c.args[i], c.args[i + 1]};
    }
    ProgramResult r = publish(build, out, p);
    EXPECT_NE(r.exit, 0);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("zelvanor-publish: ")) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(zv::test::exists(out)) << "nothing written";
  }
}

// A folder without AppRun may be a macOS bundle: published, with a warning
// that Linux launchers cannot start it. What starts everywhere gets none.
TEST(Publish, RunFolderWithoutAppRunIsPublishedWithAWarning) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> setup;
    std::string run;
    const char* warning;  // nullptr: none
  } cases[] = {
      {"an AppDir", plainBuild, "Game.app", nullptr},
      {"an executable file",
       [](const std::string& b) {
         writeFile(b + "/bin/game", "#!/bin/sh\n");
         chmodX(b + "/bin/game");
       },
       "bin/game", nullptr},
      {"a folder without AppRun",
       [](const std::string& b) {
         writeFile(b + "/Game.app/run", "#!/bin/sh\n");
         chmodX(b + "/Game.app/run");
       },
       "Game.app",
       "zelvanor-publish: warning: --run folder Game.app has no AppRun: launchers on Linux start Game.app/AppRun "
       "and will fail to start the game\n"},
      {"a macOS bundle",
       [](const std::string& b) {
         writeFile(b + "/Game.app/Contents/MacOS/Game", "binary");
         chmodX(b + "/Game.app/Contents/MacOS/Game");
       },
       "Game.app", "has no AppRun: launchers on Linux start Game.app/AppRun and will fail to start the game (macOS "
                   "launchers start the bundle)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    c.setup(t / "build");
    Publish p;
    p.run = c.run;
    const ProgramResult r = publish(t / "build", t / "server", p);
    ASSERT_EQ(r.exit, 0) << r.err;
    if (c.warning) {
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    }
    EXPECT_EQ(zv::Manifest::parse(readFile(joinPath(t / "server", layout::manifestFile)))->run, c.run);
  }
}

TEST(Publish, OutputInsideBuildIsRefused) {
  TempDir t;
  plainBuild(t / "build");
  ProgramResult r = publish(t / "build", t / "build/server");
  EXPECT_NE(r.exit, 0);
  EXPECT_NE(r.err.find("inside the build"), std::string::npos) << r.err;
  EXPECT_FALSE(zv::test::exists(t / "build/server"));
}

// A fresh Ed25519 key as the openssl tool writes it, owner-only.
std::string makeKey(const std::string& path, mode_t mode = 0600) {
  ProgramResult r = runProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out", path});
  EXPECT_EQ(r.exit, 0) << r.err;
  ::chmod(path.c_str(), mode);
  return path;
}

int64_t nowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

TEST(Publish, SignedReleasesCarryTheNextSequenceAndAnExpiry) {
  TempDir t;
  const std::string build = t / "build", out = t / "server", plainOut = t / "plain";
  makeTree(build);
  const std::string keyFile = makeKey(t / "key.pem");
  const zv::SigningKey key = zv::SigningKey::fromPem(readFile(keyFile));
  const std::vector<zv::PublicKey> trusted{{key.publicRaw(), key.id()}};

  ASSERT_EQ(publish(build, plainOut, small()).exit, 0);
  const std::string plain = readFile(plainOut + manifestRel);
  EXPECT_FALSE(zv::readSignature(plain));
  EXPECT_EQ(readFile(joinPath(plainOut, layout::sequenceFile)), "1\n") << "unsigned publishes are counted too";

  struct Step {
    std::vector<std::string> extra;
    int64_t days;
  } steps[] = {{{"--sign-key", keyFile}, 30}, {{"--sign-key", keyFile, "--expires", "3"}, 3}};
  int64_t sequence = 0;
  for (const auto& step : steps) {
    const int64_t before = nowSeconds();
    ProgramResult r = publish(build, out, small(step.extra));
    const int64_t after = nowSeconds();
    ASSERT_EQ(r.exit, 0) << r.err;
    ++sequence;
    const std::string text = readFile(out + manifestRel);
    auto block = zv::readSignature(text);
    ASSERT_TRUE(block) << text.substr(text.size() - 200);
    EXPECT_EQ(block->sequence, sequence);
    EXPECT_EQ(readFile(joinPath(out, layout::sequenceFile)), std::to_string(sequence) + "\n");
    EXPECT_GE(block->expiry, before + step.days * 86400);
    EXPECT_LE(block->expiry, after + step.days * 86400);
    EXPECT_EQ(block->keyId, key.id());
    EXPECT_NE(r.out.find("signed with key " + key.id()), std::string::npos) << r.out;
    EXPECT_NO_THROW(zv::verifyRelease(text, trusted, sequence, after));
    // The signed text is the unsigned one and the four lines, nothing else:
    // the channel (by default the build's own), sequence and expiry, then Z.
    EXPECT_EQ(text.substr(0, plain.size()), plain);
    EXPECT_EQ(text.substr(0, block->signedBytes), plain + "P " + std::string(zv::releaseChannel()) + "\nN " +
                                                      std::to_string(sequence) + "\nE " +
                                                      std::to_string(block->expiry) + "\n");
    expectFaithful(out, build);
  }

  // The sequence never goes back: the larger of the file and the manifest's N.
  writeFile(joinPath(out, layout::sequenceFile), "1\n");
  ASSERT_EQ(publish(build, out, small({"--sign-key", keyFile})).exit, 0);
  EXPECT_EQ(zv::sequenceOf(readFile(out + manifestRel)), 3);
  fs::remove(joinPath(out, layout::sequenceFile));
  ASSERT_EQ(publish(build, out, small({"--sign-key", keyFile})).exit, 0);
  EXPECT_EQ(zv::sequenceOf(readFile(out + manifestRel)), 4);
  writeFile(joinPath(out, layout::sequenceFile), "9\n");
  ASSERT_EQ(publish(build, out, small()).exit, 0);
  EXPECT_EQ(readFile(joinPath(out, layout::sequenceFile)), "10\n");
  EXPECT_EQ(readFile(out + manifestRel), plain) << "unsigned again: the plain manifest";

  // A sequence file that says nothing sensible stops the publish; nothing changes.
  const std::string served = readFile(out + manifestRel);
  for (const char* junk : {"", "x\n", "-3\n", "+4\n", "12 \n"}) {
    writeFile(joinPath(out, layout::sequenceFile), junk);
    ProgramResult r = publish(build, out, small({"--sign-key", keyFile}));
    EXPECT_NE(r.exit, 0) << junk;
    EXPECT_NE(r.err.find("sequence"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(out + manifestRel), served);
  }
}

TEST(Publish, SigningKeyRefusals) {
  TempDir t;
  plainBuild(t / "build");
  writeFile(t / "notakey.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ::chmod((t / "notakey.pem").c_str(), 0600);
  ProgramResult rsa = runProgram(
      {"openssl", "genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024", "-out", t / "rsa.pem"});
  ASSERT_EQ(rsa.exit, 0) << rsa.err;
  ::chmod((t / "rsa.pem").c_str(), 0600);
  struct Case {
    std::vector<std::string> extra;
    const char* says;
  } cases[] = {
      {{"--sign-key", makeKey(t / "world.pem", 0644)}, "permissions 0644 of the signing key"},
      {{"--sign-key", makeKey(t / "group.pem", 0640)}, "too open"},
      {{"--sign-key", makeKey(t / "gw.pem", 0620)}, "too open"},
      {{"--sign-key", t / "missing.pem"}, "cannot open the signing key"},
      {{"--sign-key", t.path()}, "not a regular file"},
      {{"--sign-key", t / "notakey.pem"}, "not a PEM private key"},
      {{"--sign-key", t / "rsa.pem"}, "not an Ed25519 key"},
      {{"--expires", "3"}, "--expires goes with --sign-key"},
      {{"--sign-key", makeKey(t / "ok.pem"), "--expires", "0"}, "--expires needs a number of days"},
      {{"--sign-key", t / "ok.pem", "--expires", "36501"}, "--expires needs a number of days"},
  };
  for (const auto& c : cases) {
    Publish p;
    p.extra = c.extra;
    ProgramResult r = publish(t / "build", t / "server", p);
    EXPECT_NE(r.exit, 0) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(zv::test::exists(t / "server")) << c.says << ": nothing written";
  }
}

// The publisher on a terminal of its own (a pseudo-terminal): `typed` is
// written once `prompt` has appeared on it. What appeared, and the exit status.
struct TerminalRun {
  std::string screen;
  int exit = -1;
};
TerminalRun onTerminal(const std::vector<std::string>& args, const std::string& prompt, const std::string& typed) {
  TerminalRun run;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  bool sent = false;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;  // a program that hangs fails the test, not the run
    char buf[512];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the program and its terminal are gone
    run.screen.append(buf, static_cast<size_t>(n));
    if (!sent && run.screen.find(prompt) != std::string::npos) {
      sent = true;
      const std::string line = typed + "\n";
      EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
  }
  ::close(master);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit = WEXITSTATUS(status);
  return run;
}

// An encrypted signing key: its pass phrase is asked on the terminal, unseen;
// without a terminal, or with a wrong pass phrase, the message says so
// instead of calling the key no key.
TEST(Publish, AnEncryptedSigningKeyAsksForItsPassPhraseOrSaysWhy) {
  TempDir t;
  plainBuild(t / "build");
  const std::string key = t / "enc.pem";
  ProgramResult made = runProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-aes256", "-pass", "pass:xq-right-17",
                                   "-out", key});
  ASSERT_EQ(made.exit, 0) << made.err;
  ::chmod(key.c_str(), 0600);
  ProgramResult plain = runProgram({"openssl", "pkey", "-in", key, "-passin", "pass:xq-right-17", "-out", t / "plain.pem"});
  ASSERT_EQ(plain.exit, 0) << plain.err;
  const std::string publicKey = zv::SigningKey::fromPem(readFile(t / "plain.pem")).publicBase64();
  const std::string prompt = "pass phrase for the signing key " + key + ": ";

  // No terminal: setsid leaves the publisher without one.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"setsid", "-w", publisher, "--print-public-key", key},
        std::vector<std::string>{"setsid", "-w", publisher, "--version", "1", "--title", "1.0", "--run", "Game.app",
                                 "--sign-key", key, t / "build", t / "server"}}) {
    ProgramResult r = runProgram(args);
    EXPECT_NE(r.exit, 0);
    EXPECT_NE(r.err.find("the signing key " + key + " is encrypted and there is no terminal to ask for its pass phrase"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(zv::test::exists(t / "server"));
  }

  const struct {
    const char* typed;
    int exit;
    std::string shows;
  } rows[] = {
      {"xq-wrong-17", 2, "the pass phrase does not open the signing key " + key},
      {"", 2, "the pass phrase does not open the signing key " + key},
      {"xq-right-17", 0, publicKey + "\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    TerminalRun r = onTerminal({publisher, "--print-public-key", key}, prompt, row.typed);
    EXPECT_EQ(r.exit, row.exit) << r.screen;
    EXPECT_NE(r.screen.find(prompt), std::string::npos) << r.screen;
    EXPECT_NE(r.screen.find(row.shows), std::string::npos) << r.screen;
    if (*row.typed) {
      EXPECT_EQ(r.screen.find(row.typed), std::string::npos) << "typed unseen: " << r.screen;
    }
  }
}

TEST(Publish, PrintsThePublicKeyAsTheLauncherBuildTakesIt) {
  TempDir t;
  const std::string keyFile = makeKey(t / "key.pem");
  ProgramResult r = runProgram({publisher, "--print-public-key", keyFile});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string printed = r.out.substr(0, r.out.size() - 1);
  EXPECT_EQ(r.out.back(), '\n');
  auto keys = zv::parsePublicKeys(printed);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].raw, zv::SigningKey::fromPem(readFile(keyFile)).publicRaw());
  // The README's recipe with the openssl tool alone gives the same text.
  ProgramResult recipe =
      runProgram({"sh", "-c", "openssl pkey -in '" + keyFile + "' -pubout -outform DER | tail -c 32 | base64"});
  ASSERT_EQ(recipe.exit, 0) << recipe.err;
  EXPECT_EQ(recipe.out, r.out);
  ::chmod(keyFile.c_str(), 0644);
  EXPECT_EQ(runProgram({publisher, "--print-public-key", keyFile}).exit, 2);
}

}  // namespace

namespace zv::publish {
namespace {

// The output tree through a file system that fails on request: a publish
// whose write, flush or rename fails ends with the publisher's own message
// naming the step, and players are still served the release before it; once
// the fault is gone the next publish completes.
TEST(PublishOnFailingFiles, AFailedStepKeepsTheCurrentReleaseAndSaysWhichStepFailed) {
  TempDir t;
  const std::string out = t / "out", manifest = joinPath(out, layout::manifestFile);
  auto settingsFor = [&](int n) {
    const std::string build = t / ("build" + std::to_string(n));
    writeFile(build + "/Game.app/run", "#!/bin/sh\n");
    writeFile(build + "/data.bin", noiseBytes(100000, static_cast<uint32_t>(n)));
    Settings s;
    s.version = "v" + std::to_string(n);
    s.title = "t";
    s.run = "Game.app";
    s.chunk = 16384;
    s.buildDir = build;
    s.outDir = out;
    return s;
  };
  publishBuild(settingsFor(1));
  const std::string first = readFile(manifest);
  const auto faulty = std::make_shared<test::FaultyFs>();
  useFiles(faulty);
  struct Restore {
    ~Restore() { useFiles(defaultFileSystem()); }
  } restore;

  const struct {
    std::string name;
    std::function<void()> fault;
    std::string says;
  } rows[] = {
      {"disk full", [&] { faulty->failAllWrites(ENOSPC); }, "cannot write"},
      {"flush fails", [&] { faulty->failSyncs(EIO); }, "cannot flush"},
      {"manifest rename fails", [&] { faulty->failRenames("manifest.txt", EIO); }, "cannot rename into"},
  };
  int n = 2;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.fault();
    try {
      publishBuild(settingsFor(n));
      ADD_FAILURE() << "the publish succeeded";
    } catch (const PublishError& e) {
      EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << e.what();
    }
    faulty->clearFaults();
    EXPECT_EQ(readFile(manifest), first);
    ++n;
  }
  publishBuild(settingsFor(n));
  EXPECT_NE(readFile(manifest).find("V v" + std::to_string(n) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace zv::publish
