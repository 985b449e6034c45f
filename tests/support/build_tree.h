// A tiny publisher for tests: cuts files into chunks, stores every distinct
// chunk as objects/<2>/<hash>[.gz] under a server folder and returns the
// manifest text (also written to channels/mac/manifest.txt there).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/codec.h"

namespace zv::test {

struct TreeFile {
  std::string path;
  std::string bytes;
  bool exec = false;
};

struct TreeOptions {
  std::string version = "1";
  std::string title = "1.0";
  std::string run = "Game.app";
  bool compress = true;  // gzip a chunk when that makes it smaller
};

std::string buildTree(const std::string& serverDir, const std::vector<TreeFile>& files,
                      int64_t chunk, const TreeOptions& options = {});

// The same release in memory: the manifest text and every distinct object by
// its server path, for a server that serves from memory.
struct PublishedTree {
  std::string text;
  std::map<std::string, std::string> objects;
};
PublishedTree publishTree(const std::vector<TreeFile>& files, int64_t chunk, const TreeOptions& options = {});

// Server path of a name of engine/layout.h: "/" and the name.
std::string serverPath(std::string_view rel);
// Server path of the object of a chunk ("/objects/ab/<hash>[.gz]").
std::string objectPath(std::string_view hash, Codec codec);

// Deterministic bytes: text-like (compressible) or noise, from a seed.
std::string textBytes(size_t n, uint32_t seed);
std::string noiseBytes(size_t n, uint32_t seed);

}  // namespace zv::test
