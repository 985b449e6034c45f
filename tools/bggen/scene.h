// The pictures of the launcher: a winter night over mountains, forest and a
// village, and the application icon. Same input, same pixels.
#pragma once

#include <QImage>
#include <cstdint>

namespace bggen {

// A small, fixed random source, so the pictures do not depend on the
// standard library's distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double unit() { return double(next() >> 11) / double(1ull << 53); }
  double range(double lo, double hi) { return lo + (hi - lo) * unit(); }

 private:
  uint64_t s_;
};

QImage paintScene(int width, int height, uint64_t seed);
QImage paintIcon(int size);

}  // namespace bggen
