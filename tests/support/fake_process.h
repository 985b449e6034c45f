// A process with a known home, working directory and environment, for the
// command-line parsers.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "app/options.h"

namespace zv::test {

inline Environment fakeProcess(std::map<std::string, std::string> vars = {}) {
  Environment env;
  env.getenv = [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.home = [](const std::string& user) -> std::optional<std::string> {
    if (user.empty()) return "/home/me";
    if (user == "ann") return "/home/ann";
    return std::nullopt;
  };
  env.cwd = [] { return std::string("/work/here"); };
  return env;
}

}  // namespace zv::test
