/*
 * A progress snapshot; two are equal only when every field matches, speed included.
 */
#pragma once

#include <cstdint>

namespace zv {

enum class Phase { hashing, downloading, installing };

struct Progress {
  Phase phase = Phase::hashing;
  int64_t done = 0;
  int64_t total = 0;
  double speed = 0;
  bool operator==(const Progress&) const = default;
};

}  // namespace zv
