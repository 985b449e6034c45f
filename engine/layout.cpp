/*
 * Builds and parses the relative names of stored objects and history entries, by string work
 * alone, without touching the disk. parseObjectName accepts just the shape objectName produces and
 * answers nullopt for the rest. The history pair is not symmetric: only the sequence number can be
 * read back, since the version is altered on the way in.
 */
#include "engine/layout.h"

#include <algorithm>
#include <cstdio>

#include "engine/hash.h"
#include "engine/text.h"

namespace zv::layout {

std::string objectName(std::string_view hash, Codec codec) {
  const std::string_view suffix = codecRow(codec).suffix;
  std::string r;
  r.reserve(objectsDir.size() + 4 + hash.size() + suffix.size());
  r += objectsDir;
  r += '/';
  r += hash.substr(0, 2);
  r += '/';
  r += hash;
  r += suffix;
  return r;
}

std::optional<ObjectName> parseObjectName(std::string_view rel) {
  if (!rel.starts_with(objectsDir) || rel.substr(objectsDir.size(), 1) != "/") return std::nullopt;
  rel.remove_prefix(objectsDir.size() + 1);
  if (rel.size() < 3 || rel[2] != '/') return std::nullopt;
  const std::string_view fan = rel.substr(0, 2);
  const std::string_view name = rel.substr(3);
  // substr clamps, so a short name yields a short hash, which the length test below rejects.
  const std::string_view hash = name.substr(0, 64);
  const std::string_view rest = name.substr(hash.size());
  if (hash.size() != 64 || !isLowerHex(hash) || !hash.starts_with(fan)) return std::nullopt;
  const auto codec = codecOfSuffix(rest);
  if (!codec) return std::nullopt;
  return ObjectName{hash, *codec};
}

std::string historyName(int64_t sequence, std::string_view version) {
  char num[32];
  // Zero padding keeps text order equal to numeric order up to 99999999; 42 becomes "00000042".
  std::snprintf(num, sizeof num, "%08lld", static_cast<long long>(sequence));
  std::string name = num;
  name += '-';
  std::string v;
  // Works byte by byte, so a two-byte UTF-8 character becomes two underscores. The result is pure
  // ASCII, and the cut at 120 cannot split a character.
  for (unsigned char c : version) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_' || c == '+';
    v += plain ? static_cast<char>(c) : '_';
  }
  if (v.size() > 120) v.resize(120);
  return name + v + ".txt";
}

std::optional<int64_t> parseHistoryName(std::string_view name) {
  // The first dash ends the number, so the version may hold more: "00000042-1.0-rc.txt" gives 42.
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || !name.ends_with(".txt")) return std::nullopt;
  const std::string_view digits = name.substr(0, dash);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t seq = 0;
  if (!parseInt64(digits, seq)) return std::nullopt;
  return seq;
}

bool isZvDir(std::string_view n) {
  // The length is compared first to keep the indexing in range; OR with 0x20 folds ASCII capitals
  // to lower case.
  return n.size() == zvDir.size() && n[0] == zvDir[0] && (n[1] | 0x20) == zvDir[1] && (n[2] | 0x20) == zvDir[2];
}

std::string preparedMarker(std::string_view version) {
  std::string r(zvDir);
  r += "/prepared-";
  r += version;
  return r;
}

}  // namespace zv::layout
