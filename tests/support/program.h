// Running the project's binaries (and system tools) from tests: to the end
// with their output captured, or in the background in a process group of
// their own, so a test can kill a program together with what it started.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zv::test {

struct ProgramResult {
  int exit = -1;  // exit status, or 128 + signal; -1 when it could not start
  bool killed = false;  // ended by a signal, not by exiting (which can read the same status)
  std::string out, err;
};

// args[0] is a path, or a name looked up in PATH. Extra environment
// variables ("NAME=value") are added to the test's own.
ProgramResult runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// A program that announces each of its steps with one byte on descriptor 3
// (zv_publish_child), run to its end or, once it has announced `killAt` steps
// (counting only the bytes `kind`, when given), killed by SIGKILL with its
// whole process group (killAt 0: never).
struct StepRun {
  ProgramResult result;
  size_t steps = 0;  // every byte announced
  size_t kinds = 0;  // of them, those that were `kind`
};
StepRun runToStep(const std::vector<std::string>& args, const std::vector<std::string>& env, size_t killAt,
                  char kind = 0);

class Background {
 public:
  Background(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~Background();  // kills the group if it still runs
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // SIGKILL to the whole group, then waits for the program.
  int kill();
  // `sig` to the program alone, as a terminal's Ctrl-C or a service manager would.
  void signal(int sig);
  // Waits for the end; the exit status as runProgram gives it.
  int wait();
  bool running();
  // After the end: a signal ended the program, not its own exit.
  bool killed() const { return killed_; }
  std::string out() const;
  std::string err() const;

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool killed_ = false;
};

// Every regular file under root (relative path -> contents, exec bit), with
// the names in `skip` (at any depth) and what is under them left out.
std::map<std::string, std::pair<std::string, bool>> fileTree(const std::string& root,
                                                             const std::vector<std::string>& skip = {});

}  // namespace zv::test
