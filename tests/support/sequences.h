// Random sequences of update runs over a history of builds, with kills, power
// cuts, Ctrl-C, damage, lost records and server faults, on a DurableFs and a
// FaultServer. After every operation the invariants are checked:
//  I1  one honest run ends ready, the folder exactly the current build (every
//      file's bytes and mode, no file of another build) and installed.txt its
//      manifest;
//  I2  no state record vouches (same size and mtime) for bytes that differ,
//      except for damage no deep check has looked at yet;
//  I3  work redone after an interruption is bounded by what the disk lost:
//      a. at a power cut, the chunks the run had placed that the disk does not
//         prove (listed in a surviving done.txt with their bytes there, in a
//         file moved from a staging folder into the game, or present as a
//         complete object or in a recorded installed file) are at most one
//         checkpoint interval plus four chunks;
//      b. an honest run fetches at most the stored bytes of the current build's
//         chunks that the disk does not prove in that sense; a deep one (after
//         damage in place) at most those that are neither proven nor still at
//         their place in a file of the build's size, unless a record or a
//         done.txt claims them in a place that does not hold them;
//      c. after a run that had finished before the power failed, the honest
//         run fetches and hashes nothing;
//  I4  every run ends (a time and a step bound; against a server that
//      trickles every object, within a few low-speed times);
//  I5  with signed builds (Settings::keyed): no release older than one a run
//      verified and went on to request objects for is ever installed, power
//      cuts, kills and lost records notwithstanding; an older release served
//      again is refused before any object is requested;
//  I6  once a run's Ctrl-C is set, no request for an object leaves: the
//      server reads at most one a connection after it (one already sent).
// A sequence is a pure function of its seed (up to the order of the apply's
// worker threads), so a printed seed replays it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace zv::test::sim {

struct Settings {
  int64_t chunk = 1024;
  // The checkpoint interval I3a allows to be lost (bytes placed).
  int64_t checkpointBytes = 8 * 1024;
  int minOps = 4, maxOps = 10;
  std::chrono::seconds runLimit{30};
  int64_t stepLimit = 200000;
  // Applied to every engine a sequence makes.
  std::function<void(Engine&)> configure;
  // Every build signed with the test key A (release N = its place in the
  // history), the engine holding that key; an operation serves an older
  // release again.
  bool keyed = false;
};

// Counts over many sequences.
struct Tally {
  int64_t sequences = 0, operations = 0, runs = 0, kills = 0, cuts = 0, cancels = 0;
  std::map<std::string, int64_t> byKind;   // operations by kind
  std::map<std::string, int64_t> broken;   // sequences failed, by first invariant broken
  void add(const Tally& other);
  std::string table() const;
};

struct Result {
  bool held = true;
  std::string invariant;           // the first one broken
  std::string detail;
  std::vector<std::string> lines;  // the builds, then one line per operation
  // The seed, how to replay it, the sequence and what broke.
  std::string report(uint64_t seed) const;
};

Result runSequence(uint64_t seed, const Settings& settings, Tally& tally);

}  // namespace zv::test::sim
