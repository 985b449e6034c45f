// Object addresses and the chunk fetch with its retries.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>

#include "engine/engine.h"
#include "engine/gzip.h"
#include "engine/range_download.h"

namespace zv {

namespace {

constexpr int attempts = 6;
constexpr double longestPause = 15;  // seconds
// Memory set aside up front for a download's bytes; a larger object grows
// the buffer as it arrives (the size in the manifest is only a claim).
constexpr int64_t keepReserve = int64_t{64} << 20;

int64_t sizeOrZero(Engine& engine, const std::string& path) {
  auto st = engine.stat(path);
  return st ? st->size : 0;
}

void removeQuietly(FileSystem& fm, const std::string& path) {
  try {
    fm.remove(path);
  } catch (...) {
    // A file that cannot be deleted is found again, and dealt with, by the next attempt.
  }
}

// The bytes of a fresh download, kept as they are written to the partial
// file. For an object stored as it is, they are hashed as they are written:
// the download's bytes reach the disk from the worker's thread while the
// transfer pool's thread receives the next ones, so the digest is ready
// almost as soon as the last byte is.
class KeptObject final : public RangeDownload::Sink {
 public:
  KeptObject(int64_t stored, bool digestAsItArrives) : hashing_(digestAsItArrives) {
    bytes_.reserve(static_cast<size_t>(std::clamp<int64_t>(stored, 0, keepReserve)));
  }

  void restart() override {
    bytes_.clear();
    digest_.reset();
  }

  void append(std::string_view block) override {
    bytes_.append(block);
    if (!hashing_) return;
    try {
      digest_.update(block);
    } catch (...) {
      hashing_ = false;  // the digest is taken after the download instead
    }
  }

  // The bytes; `digest` is set when all of them were hashed.
  std::string take(std::optional<std::string>& digest) {
    if (hashing_) digest = digest_.hex();
    return std::move(bytes_);
  }

 private:
  std::string bytes_;
  Engine::Digest digest_;
  bool hashing_;
};

}  // namespace

std::string Engine::objectURL(const ChunkRef& ref) const {
  std::string url = server_ + "/objects/";
  url += ref.hash.substr(0, 2);
  url += '/';
  url += ref.hash;
  if (ref.gz) url += ".gz";
  return url;
}

std::string Engine::fetch(const ChunkRef& ref, int64_t length, int64_t total, Cancel& cancel) {
  // The hash names a file and a URL: anything but a digest is refused before
  // it can reach either, and retrying would not change it.
  if (!validHash(ref.hash)) throw LauncherError::checksum(ref.hash);
  const std::string part = joinPath(partsDir(), ref.hash);
  std::exception_ptr error = std::make_exception_ptr(LauncherError::short_(ref.hash));
  bool partCountedWhole = false;
  for (int n = 0; n < attempts; ++n) {
    if (cancel.isSet()) throw CancellationError();
    try {
      // Only a file of ours may stand at the partial file's name; anything
      // else (a link, a folder) goes, with what it was counted as.
      if (auto info = fm->lstat(part); info && info->type != FileInfo::Type::file) {
        fm->removeAll(part);
        addDownloaded(-countedPart(info->size, ref.stored), total);
      }
      int64_t have = sizeOrZero(*this, part);
      if (have > ref.stored) {
        // Taken back as much as it was counted: found so before this fetch
        // wrote to it, it was counted as resumed for no more than the
        // object's size; grown so by a transfer here, for every byte.
        addDownloaded(-(partCountedWhole ? have : countedPart(have, ref.stored)), total);
        removeQuietly(*fm, part);
        have = 0;
      }
      partCountedWhole = true;
      // No object is shorter than nothing: a negative size can never be met.
      if (ref.stored < 0) throw LauncherError::short_(ref.hash);
      std::string stored;
      std::optional<std::string> digest;  // of the kept bytes, taken while they arrived
      bool kept = false;
      if (have < ref.stored) {
        // A fresh download keeps what it writes: the bytes are then verified
        // without reading the file back.
        std::optional<KeptObject> keep;
        RangeDownload download(objectURL(ref), part, have, *this, total, cancel, ref.stored);
        if (have == 0) {
          keep.emplace(ref.stored, !ref.gz);
          download.keepCopy(&*keep);
        }
        download.run();
        if (sizeOrZero(*this, part) != ref.stored) throw LauncherError::short_(ref.hash);
        if (keep) {
          stored = keep->take(digest);
          kept = static_cast<int64_t>(stored.size()) == ref.stored;
        }
      }
      if (!kept) {
        digest.reset();
        stored = fm->readAll(part);
      }
      const auto storedBytes = static_cast<int64_t>(stored.size());
      // A complete object that is not what it should be goes, with what it
      // was counted as, so that the next attempt fetches it afresh: kept, it
      // would fail the same way on every attempt and every later run.
      auto discard = [&] {
        addDownloaded(-storedBytes, total);
        removeQuietly(*fm, part);
      };
      std::string plain;
      if (!ref.gz) {
        plain = std::move(stored);
      } else {
        try {
          plain = gunzip(stored, length >= 0 ? static_cast<size_t>(length) : 0);
        } catch (const LauncherError&) {  // not a gzip member
          discard();
          throw;
        } catch (const InflateError&) {
          discard();
          throw;
        }
      }
      if (static_cast<int64_t>(plain.size()) == length && (digest ? *digest : sha256(plain)) == ref.hash)
        return plain;
      discard();
      throw LauncherError::checksum(ref.hash);
    } catch (const CancellationError&) {
      throw CancellationError();
    } catch (const std::exception& e) {
      error = std::current_exception();
      log("object " + std::string(ref.hash) + " attempt " + std::to_string(n) + ": " + errorMessage(e));
      // Our own disk refusing the partial file ends the apply now: the
      // player is told at once instead of after 45 s of pauses.
      if (auto* fe = dynamic_cast<const FileError*>(&e); fe && fe->lasting()) std::rethrow_exception(error);
      sleep(std::min(static_cast<double>(1 << n), longestPause));
    }
  }
  std::rethrow_exception(error);
}

}  // namespace zv
