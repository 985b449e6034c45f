// Walking a build folder, and which names and values a manifest can carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/publish/errors.h"

namespace zv::publish {

struct BuildFile {
  std::string path;  // relative, "/"-separated
  int64_t size = 0;
  bool exec = false;  // owner-execute bit
};

// Regular files of a build in byte order of their relative paths. Throws
// PublishError for links, devices, sockets, pipes, unreadable folders and
// names a manifest cannot carry.
std::vector<BuildFile> scanBuild(const std::string& buildDir);

// Why `path` cannot be a manifest path, or empty when it can.
std::string pathProblem(std::string_view path);
// Why `value` cannot be the value of a V, T or R line, or empty when it can.
std::string valueProblem(std::string_view value);

}  // namespace zv::publish
