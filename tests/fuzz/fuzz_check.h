// Checks for the fuzz harnesses: unlike assert() they stay on in release
// builds, and a failure aborts so that libFuzzer records the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace zv::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace zv::fuzz

#define FUZZ_REQUIRE(cond)                                        \
  do {                                                            \
    if (!(cond)) ::zv::fuzz::fail(#cond, __FILE__, __LINE__);     \
  } while (0)
