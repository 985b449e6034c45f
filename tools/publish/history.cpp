#include "tools/publish/history.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "engine/errors.h"
#include "engine/text.h"
#include "tools/publish/publish.h"
#include "tools/publish/sequence.h"

namespace zv::publish {

namespace {

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Names in a folder (not "." and ".."), sorted; empty when it is missing.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return names;
    throw PublishError("cannot read folder " + printable(dir) + ": " + std::strerror(errno));
  }
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string trimmed(const std::string& outDir) {
  std::string out = outDir;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string historyName(int64_t sequence, const std::string& version) {
  char num[32];
  std::snprintf(num, sizeof num, "%08lld", static_cast<long long>(sequence));
  std::string name = num;
  name += '-';
  std::string v;
  for (unsigned char c : version) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_' || c == '+';
    v += plain ? static_cast<char>(c) : '_';
  }
  if (v.size() > 120) v.resize(120);
  return name + v + ".txt";
}

std::optional<int64_t> historySequence(std::string_view name) {
  const size_t dash = name.find('-');
  if (dash == std::string::npos || dash == 0 || !name.ends_with(".txt")) return std::nullopt;
  const std::string_view digits = name.substr(0, dash);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t seq = 0;
  if (!parseInt64(digits, seq)) return std::nullopt;
  return seq;
}

std::vector<HistoryEntry> listHistory(const std::string& outDir) {
  std::vector<HistoryEntry> entries;
  const std::string dir = trimmed(outDir) + "/" + historyRelDir;
  for (const auto& n : namesIn(dir)) {
    const auto seq = historySequence(n);
    if (!seq) continue;
    struct stat st {};
    if (::lstat((dir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back({*seq, n});
  }
  std::sort(entries.begin(), entries.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
    return a.sequence != b.sequence ? a.sequence < b.sequence : a.name < b.name;
  });
  return entries;
}

void commitRelease(OutTree& out, const std::string& outDir, int64_t sequence, const std::string& version,
                   const std::string& text) {
  // Taken before anything names it, so a run killed after this point never
  // hands the same number to two releases.
  saveSequence(outDir, sequence);
  const HistoryEntry entry{sequence, historyName(sequence, version)};
  out.install(entry.rel(), text.data(), text.size());
  out.syncFolders();
  out.install(manifestRelPath, text.data(), text.size());
  out.syncFolders();
}

std::vector<StoredObject> listObjects(const std::string& outDir) {
  std::vector<StoredObject> objects;
  const std::string root = trimmed(outDir) + "/objects";
  for (const auto& fan : namesIn(root)) {
    if (fan.size() != 2 || !isHex(fan)) continue;
    const std::string dir = root + "/" + fan;
    struct stat dst {};
    if (::lstat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) continue;
    for (const auto& n : namesIn(dir)) {
      const std::string_view hash = std::string_view(n).substr(0, 64);
      const std::string_view rest = std::string_view(n).substr(hash.size());
      if (hash.size() != 64 || !isHex(hash) || !hash.starts_with(fan) || (!rest.empty() && rest != ".gz")) continue;
      struct stat st {};
      if (::lstat((dir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      objects.push_back({"objects/" + fan + "/" + n, static_cast<int64_t>(st.st_size)});
    }
  }
  return objects;
}

std::vector<std::string> objectsOf(const Manifest& m) {
  std::set<std::string> seen;
  std::vector<std::string> rels;
  for (const auto& f : m.files) {
    for (const auto& c : f->chunks) {
      std::string rel = OutTree::objectRel(c.hash, c.gz);
      if (seen.insert(rel).second) rels.push_back(std::move(rel));
    }
  }
  return rels;
}

std::shared_ptr<Manifest> readManifest(const OutTree& out, const std::string& rel) {
  auto text = out.read(rel, maxManifestBytes);
  if (!text) return nullptr;
  try {
    return Manifest::parse(*text);
  } catch (const LauncherError&) {
    return nullptr;
  }
}

}  // namespace zv::publish
