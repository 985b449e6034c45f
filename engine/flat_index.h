// An index from text keys to record numbers for large tables (a manifest's
// paths, the state's records): open addressing over 32-bit record numbers,
// the keys themselves staying in the records. Each slot also keeps 32 bits
// of its key's hash, so a probe reads a record's key only when those match:
// over a million records, the record is otherwise a cache miss per step.
// Eight to sixteen bytes a record instead of a node, a copied key and a
// pointer per record.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace zv {

class FlatIndex {
 public:
  static constexpr uint32_t none = UINT32_MAX;

  // The number of the record whose key is `key`, or none. keyOf(n) gives
  // record n's key.
  template <class KeyOf>
  uint32_t find(std::string_view key, const KeyOf& keyOf) const {
    if (slots_.empty()) return none;
    const size_t mask = slots_.size() - 1;
    const size_t h = hashOf(key);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot s = slots_[i];
      if (s.n == 0) return none;
      if (s.tag == tagOf(h) && keyOf(s.n - 1) == key) return s.n - 1;
    }
  }

  // Records n under keyOf(n) unless a record with that key is there; gives
  // the number of the record that has the key afterwards (n when it was new).
  template <class KeyOf>
  uint32_t insert(uint32_t n, const KeyOf& keyOf) {
    if ((count_ + 1) * 2 > slots_.size()) grow(keyOf);
    const std::string_view key = keyOf(n);
    const size_t mask = slots_.size() - 1;
    const size_t h = hashOf(key);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot s = slots_[i];
      if (s.n == 0) {
        slots_[i] = Slot{n + 1, tagOf(h)};
        ++count_;
        return n;
      }
      if (s.tag == tagOf(h) && keyOf(s.n - 1) == key) return s.n - 1;
    }
  }

  // Room for n records without growing.
  void reserve(size_t n) {
    if (count_ == 0 && n * 2 > slots_.size()) slots_.assign(roundUp(n * 2), Slot{});
  }

  size_t size() const { return count_; }

 private:
  struct Slot {
    uint32_t n = 0;    // record number + 1; 0 is a free slot
    uint32_t tag = 0;  // the high bits of the key's hash
  };
  static size_t hashOf(std::string_view key) { return std::hash<std::string_view>{}(key); }
  static uint32_t tagOf(size_t h) { return static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h); }
  static size_t roundUp(size_t n) {
    size_t c = 16;
    while (c < n) c *= 2;
    return c;
  }

  template <class KeyOf>
  void grow(const KeyOf& keyOf) {
    std::vector<Slot> old(roundUp((count_ + 1) * 4));
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.n == 0) continue;
      size_t i = hashOf(keyOf(s.n - 1)) & mask;
      while (slots_[i].n != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

}  // namespace zv
