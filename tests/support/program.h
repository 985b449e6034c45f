// Runs a program of the build (or the system) to its end, for end-to-end
// tests: no standard input, standard output and error captured.
#pragma once

#include <string>
#include <vector>

namespace zv::test {

struct ProgramResult {
  int exit = -1;  // exit status, or 128 + signal; -1 when it could not start
  std::string out, err;
};

// args[0] is a path, or a name looked up in PATH.
ProgramResult runProgram(const std::vector<std::string>& args);

}  // namespace zv::test
