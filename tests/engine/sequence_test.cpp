// Random sequences of update runs with kills, power cuts, Ctrl-C, damage, lost
// records and server faults (tests/support/sequences.h): after every
// operation one honest run heals the folder, no record lies, and redone work
// stays within what the disk lost.
//
// ZV_SIM_SEED=N replays one sequence and prints it. ZV_SIM_SEQUENCES (default
// 250), ZV_SIM_SECONDS (a time budget instead) and ZV_SIM_BASE (the first
// seed) are for scripts/soak, which also reads the table this prints.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/sequences.h"

namespace zv::test {
namespace {

uint64_t envNumber(const char* name, uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : otherwise;
}

sim::Settings settings() {
  sim::Settings s;
  // Small builds: a checkpoint every few chunks, as every 64 MiB of a big one.
  s.configure = [bytes = s.checkpointBytes](Engine& e) { e.checkpointBytes = bytes; };
  return s;
}

// The sequences' operations and invariants, and how many to run by default.
void runSequences(const sim::Settings& s, uint64_t defaultCount) {
  sim::Tally tally;
  if (const char* seed = std::getenv("ZV_SIM_SEED"); seed && *seed) {
    const uint64_t n = std::strtoull(seed, nullptr, 10);
    const sim::Result r = sim::runSequence(n, s, tally);
    std::printf("%s", r.report(n).c_str());
    EXPECT_TRUE(r.held) << r.invariant << ": " << r.detail;
    return;
  }
  const uint64_t base = envNumber("ZV_SIM_BASE", 1);
  const uint64_t count = envNumber("ZV_SIM_SEQUENCES", defaultCount);
  const uint64_t seconds = envNumber("ZV_SIM_SECONDS", 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int reported = 0;
  for (uint64_t i = 0; seconds > 0 ? std::chrono::steady_clock::now() < until : i < count; ++i) {
    const uint64_t seed = base + i;
    const sim::Result r = sim::runSequence(seed, s, tally);
    if (r.held) continue;
    std::printf("FAILED seed %llu: %s: %s\n", static_cast<unsigned long long>(seed), r.invariant.c_str(),
                r.detail.c_str());
    // The whole sequence of the first few, so a failure is readable in the log.
    if (reported++ < 3) ADD_FAILURE() << r.report(seed);
  }
  std::printf("sequence simulator%s, seeds from %llu:\n%s", s.keyed ? " (signed builds)" : "",
              static_cast<unsigned long long>(base), tally.table().c_str());
  int64_t failed = 0;
  for (const auto& [inv, n] : tally.broken) failed += n;
  EXPECT_EQ(failed, 0);
}

TEST(SequenceTest, EveryOperationLeavesAFolderOneRunHeals) { runSequences(settings(), 250); }

// Signed builds: besides I1 to I4, no older release is installed once a newer
// one was verified and gone on with, whatever cuts and lost records came
// between (I5); an older release served again is refused.
TEST(SequenceTest, SignedBuildsNeverGoBackToAnOlderRelease) {
  sim::Settings s = settings();
  s.keyed = true;
  runSequences(s, 60);
}

}  // namespace
}  // namespace zv::test
