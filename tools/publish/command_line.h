// zelvanor-publish's command line, built like git's: one option parser shared
// by every subcommand, and one file per subcommand under cmd/ that declares
// its options, owns its usage text, reads its options into settings and runs.
//
// A new option is one row in its subcommand's option table plus its case in
// that subcommand's reader; a new subcommand is one file under cmd/ and one
// entry in subcommands(). Tests call the readers directly (cmd/commands.h),
// without starting the program.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/publish/errors.h"

namespace zv::publish {

// Wrong arguments: exit status 2, like an unknown option.
class UsageError : public PublishError {
 public:
  using PublishError::PublishError;
};

struct OptionSpec {
  std::string_view name;  // "--keep"
  bool valued = false;    // takes a value: "--keep 3" or "--keep=3"
};

// A command line split by a subcommand's option table.
struct ParsedArgs {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;  // in command-line order; a flag's value is empty
  bool help = false;                                         // --help or -h: nothing else was read after it
};

// Splits args[from...]: "--" ends the options, "-" and anything not starting
// with "-" is positional. Throws UsageError for an option the table lacks, a
// value given to a flag, or a missing value.
ParsedArgs splitArgs(const std::vector<std::string>& args, size_t from, std::span<const OptionSpec> options);

// The positional words of a subcommand, which must be exactly `count`; else a
// UsageError saying what it `expects` (and to see --help).
const std::vector<std::string>& positionals(const ParsedArgs& args, size_t count, std::string_view expects);

// `text` as a whole number from `min` to `max`; false when it is none.
bool countIn(const std::string& text, int64_t min, int64_t max, int64_t& out);

struct Subcommand {
  std::string_view name;  // the word after the program's name; empty: the publish form, taken otherwise
  // Its usage forms, each what follows "zelvanor-publish "; a line break in a
  // form continues it under the first line.
  std::span<const std::string_view> forms;
  // What --help says about it (the publish form's text goes without its form).
  std::string_view help;
  std::span<const OptionSpec> options;
  // Exit status. Throws UsageError for arguments that will not do; any other
  // exception is a failed run.
  int (*run)(const ParsedArgs& args, const std::atomic<bool>* stop);
};

// Every subcommand, the publish form first (the order of the usage text).
std::span<const Subcommand* const> subcommands();

// The subcommand args[1] names, else the publish form.
const Subcommand& subcommandFor(const std::vector<std::string>& args);

// args split by the options of the subcommand it names (after that name).
ParsedArgs splitFor(const Subcommand& command, const std::vector<std::string>& args);

// What `zelvanor-publish --version` alone prints: "zelvanor-publish <version>".
std::string programVersion();

// What --help prints: every form, then each subcommand's text.
std::string usageText();

// Runs the command line args (args[0] is the program's path) and returns the
// exit status: 0, 1 for a failed run (130 when `stop` was set), 2 for a usage
// error; messages go to stderr, results to stdout.
int runCommandLine(const std::vector<std::string>& args, const std::atomic<bool>* stop);

}  // namespace zv::publish
