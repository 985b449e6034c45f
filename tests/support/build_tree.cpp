/*
 * Builds a small release in memory and can write it out as a server folder. publishTree cuts the
 * files into pieces, adds the manifest lines as it goes and collects the stored objects; buildTree
 * then puts those objects on disk and the manifest after them. textBytes and noiseBytes supply
 * file contents that repeat from a seed.
 */
#include "tests/support/build_tree.h"

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "engine/engine.h"

namespace zv::test {

namespace {

void put(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string gzip(const std::string& in) {
  z_stream z{};
  // The added 16 asks zlib for a gzip header and trailer.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // One call has to finish the stream, which is why the buffer is sized by deflateBound.
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace

std::string serverPath(std::string_view rel) { return "/" + std::string(rel); }

std::string objectPath(std::string_view hash, Codec codec) { return serverPath(layout::objectName(hash, codec)); }

PublishedTree publishTree(const std::vector<TreeFile>& files, int64_t chunk, const TreeOptions& o) {
  PublishedTree out;
  std::string& text = out.text;
  text = "V " + o.version + "\nT " + o.title + "\nR " + o.run + "\nK " + std::to_string(chunk) + "\n";
  for (const auto& f : files) {
    text += std::string("F ") + (f.exec ? "1" : "0") + " " + std::to_string(f.bytes.size()) + " " +
            Engine::sha256(f.bytes) + " " + f.path + "\n";
    // With a chunk of 4, a file of 10 bytes gives pieces at 0, 4 and 8 of 4, 4 and 2 bytes; an
    // empty file gets an F line and no C line. The chunk must be above zero, or the loop would not
    // advance.
    for (size_t at = 0; at < f.bytes.size(); at += static_cast<size_t>(chunk)) {
      std::string piece = f.bytes.substr(at, static_cast<size_t>(chunk));
      std::string hash = Engine::sha256(piece);
      std::string stored = piece;
      Codec codec = Codec::plain;
      if (o.compress) {
        std::string packed = gzip(piece);
        if (packed.size() < piece.size()) {
          stored = std::move(packed);
          codec = Codec::gzip;
        }
      }
      text += "C " + hash + " " + std::to_string(stored.size()) + " " + std::string(codecRow(codec).flag) + "\n";
      // The name comes from the hash of the uncompressed piece, so equal pieces share one object,
      // and emplace leaves the first in place.
      out.objects.emplace(objectPath(hash, codec), std::move(stored));
    }
  }
  return out;
}

std::string buildTree(const std::string& serverDir, const std::vector<TreeFile>& files,
                      int64_t chunk, const TreeOptions& o) {
  PublishedTree tree = publishTree(files, chunk, o);
  for (const auto& [path, bytes] : tree.objects) put(serverDir + path, bytes);
  put(joinPath(serverDir, layout::manifestFile), tree.text);
  return tree.text;
}

std::string textBytes(size_t n, uint32_t seed) {
  static const char* words[] = {"snow ", "river ", "stone ", "lantern ", "north ", "ember ",
                                "wolf ", "pine ", "frost ", "road\n"};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) s += words[rng() % 10];
  s.resize(n);
  return s;
}

std::string noiseBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    // For n = 10 the second number gives only its two lowest bytes.
    uint64_t v = rng();
    for (size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

}  // namespace zv::test
