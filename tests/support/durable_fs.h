// DurableFs: an in-memory FileSystem that knows, for every file and folder,
// what a disk would still hold if the power failed now, so that tests can cut
// the power (or kill the process) at any counted step of a run.
//
// Design. Items are nodes (inodes) in a tree rooted at "/". Each node keeps
// two views:
//  - live: what the running system sees (the page cache). Every call reads
//    and changes only this view.
//  - disk: for a file, the bytes, mode and mtime as of its last flush
//    (File::sync, or syncFs of the volume); for a folder, its entries as of
//    the last flush of that folder (syncDir, or syncFs).
// (File::dataSync flushes a file's bytes and size, not its mode or times.)
// Writes since a file's last flush are kept in order, so that a cut can keep
// any prefix of them. Creates, renames and deletes are kept in a log of
// entry changes; syncDir(d) makes durable every logged change in d together
// with the earlier changes it depends on (the same item, or the same name in
// the same folder), so a rename is durable as a whole and never leaves an
// item under two names. syncFs makes everything durable.
//
// A power cut builds a new live tree from the disk view. Besides what was
// flushed, a real disk may have written back some more on its own, so a cut
// also makes a random prefix of the entry log durable (a journal commit), and
// per file, by the cut's mode:
//  - lose:   unflushed writes are lost entirely;
//  - prefix: a random prefix of the unflushed writes reached the disk;
//  - zeros:  the size grew as written, but whatever lies past the flushed
//            length reads as zeros (what XFS shows after a crash).
// A kill ends the process only: the live tree stays, as the page cache does.
//
// Either way the step that dies and every later call of that run (also
// through files it had open) throw DurableFs::Died, which is no
// std::exception, so no retry loop takes it for an ordinary error; the run
// ends. restart() then begins a new "process".
//
// Every call takes one lock, so the four apply workers may share it; steps
// are counted in the order the calls take that lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/fm.h"

namespace zv::test {

class DurableFs : public FileSystem, public std::enable_shared_from_this<DurableFs> {
 public:
  enum class CutMode { lose, prefix, zeros };
  // Thrown by the step at which the process died and by every call after it.
  struct Died {};

  // One item of the live tree, as the driver inspects it.
  struct Item {
    bool dir = false;
    std::string bytes;
    uint32_t mode = 0;
    int64_t mtime = 0;
  };

  DurableFs();
  ~DurableFs() override;

  // A deep copy: live and disk views, unflushed writes and the entry log.
  std::shared_ptr<DurableFs> clone() const;

  // The wall clock new mtimes get (whole seconds); nanoseconds count up.
  void setClock(int64_t seconds);

  // Steps counted since the last restart().
  int64_t steps() const;
  // The process dies at step `step` (counted from the last restart): that
  // call and every later one throw Died; the live tree stays.
  void killAt(int64_t step);
  // The power fails at step `step`: the process dies as for killAt, and
  // restart() then brings up what the disk held.
  void cutAt(int64_t step, CutMode mode, uint64_t seed);
  // Fails the power now (between runs).
  void cutNow(CutMode mode, uint64_t seed);
  // Kills the process now (a watchdog that gave up on a run).
  void killNow();
  // Called at every counted step, under the file system's lock (so it must
  // not call back); answering true kills the process at that step.
  void onStep(std::function<bool(int64_t step)> fn);
  bool dead() const;
  // Whether the kill or cut set for the run happened.
  bool fired() const;
  // A new process: after a cut, the live tree becomes the disk's image;
  // steps count from 0 again and no kill or cut is set.
  void restart();
  // Keeps one line per counted step ("12 rename a -> b") from now on, for a
  // failure's report; trace() hands them over and starts a new list.
  void keepTrace(bool on);
  std::vector<std::string> trace();
  // Time passes: the system writes everything back (syncFs for all).
  void settle();

  // The driver's own access, neither counted nor failed; changes made with
  // these are durable at once (the player's edits, long before).
  std::map<std::string, Item> items(const std::string& dir) const;  // everything below dir, relative paths
  std::optional<Item> item(const std::string& path) const;
  void overwrite(const std::string& path, int64_t offset, const std::string& bytes);  // size and mtime kept
  void erase(const std::string& path);
  // The live tree just before the last cut (nullopt if none): what the
  // process had done, against what survived.
  std::optional<std::map<std::string, Item>> beforeCut(const std::string& dir) const;

  // FileSystem.
  using FileSystem::mkdirs;
  using FileSystem::open;
  // Files and folders it makes get perms less a umask of 022.
  std::unique_ptr<File> open(const std::string& path, Open mode, uint32_t perms) override;
  std::optional<FileInfo> lstat(const std::string& path) override;
  std::optional<FileInfo> stat(const std::string& path) override;
  std::vector<std::string> list(const std::string& dir) override;
  void mkdirs(const std::string& path, uint32_t perms) override;
  void remove(const std::string& path) override;
  void removeAll(const std::string& path) override;
  void rename(const std::string& from, const std::string& to) override;
  void chmod(const std::string& path, uint32_t mode) override;
  std::optional<int64_t> freeSpace(const std::string& path) override;
  void syncFs(const std::string& path) override;
  void syncDir(const std::string& dir) override;
  std::unique_ptr<FileLock> openLock(const std::string& path) override;

  struct Node;
  using NodeP = std::shared_ptr<Node>;

 private:
  friend class DurableFile;
  struct EntryChange;

  // Counts a step; throws Died when the process is dead or dies here.
  void step(const char* what, const std::string& path);
  NodeP find(const std::string& path) const;                 // live, or null
  NodeP parentOf(const std::string& path, std::string* name);  // live parent folder; throws
  void logChange(const NodeP& fromDir, const std::string& fromName, const NodeP& toDir,
                 const std::string& toName, const NodeP& node);
  void applyChanges(const std::vector<size_t>& chosen);
  void flushDir(const NodeP& dir);
  void flushAll();
  void flushData(Node& file);
  void touch(const NodeP& file);
  NodeP imageOf(CutMode mode, std::mt19937_64& rng);  // the tree the disk holds
  void cutLocked(CutMode mode, uint64_t seed);
  void removeTree(const NodeP& dir, const std::string& name);

  mutable std::mutex lock_;
  NodeP root_;
  std::vector<EntryChange> log_;  // entry changes not yet durable, oldest first
  std::map<Node*, NodeP> dirty_;  // files with unflushed writes or metadata
  int64_t clock_ = 1700000000, nsec_ = 0;
  int64_t steps_ = 0, epoch_ = 0;
  int64_t killAt_ = 0, cutAt_ = 0;
  CutMode cutMode_ = CutMode::lose;
  uint64_t cutSeed_ = 0;
  bool dead_ = false, fired_ = false;
  bool tracing_ = false;
  std::vector<std::string> trace_;
  std::function<bool(int64_t)> atStep_;
  NodeP afterCut_;   // the disk's image, taken when the power failed
  NodeP beforeCut_;  // the live tree at that moment
};

}  // namespace zv::test
