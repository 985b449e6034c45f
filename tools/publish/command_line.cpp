/*
 * Takes the program's words to an exit status. runCommandLine picks a Subcommand by the first
 * word, splits the rest by that command's option table and calls its run, which turns the split
 * words into settings. Wrong arguments and failed runs both leave as exceptions and become exit
 * statuses in one place. The publish form has an empty name, which the lookup, the split and the
 * usage text each treat specially.
 */
#include "tools/publish/command_line.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "build_config.h"
#include "engine/text.h"
#include "tools/publish/cmd/commands.h"

namespace zv::publish {

ParsedArgs splitArgs(const std::vector<std::string>& args, size_t from, std::span<const OptionSpec> options) {
  ParsedArgs a;
  bool optionsEnded = false;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The test for an empty word must come before arg[0] is looked at.
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      a.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      // Mistakes before --help still throw; those after it go unnoticed.
      a.help = true;
      return a;
    }
    std::string name = arg, value;
    bool inlineValue = false;
    // Cuts at the first '=', so "--title=a=b" has the value "a=b".
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    const auto option = std::find_if(options.begin(), options.end(), [&](const OptionSpec& o) { return o.name == name; });
    if (option == options.end()) throw UsageError("unknown option " + printable(name) + " (see --help)");
    if (!option->valued && inlineValue) throw UsageError(name + " takes no value");
    if (option->valued && !inlineValue) {
      if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
      // Takes the next word whatever it looks like: "--keep --dry-run" makes "--dry-run" the
      // value. The increment keeps the loop from reading it again.
      value = args[++i];
    }
    a.options.emplace_back(std::move(name), std::move(value));
  }
  return a;
}

const std::vector<std::string>& positionals(const ParsedArgs& args, size_t count, std::string_view expects) {
  if (args.positional.size() != count) throw UsageError(std::string(expects) + " (see --help)");
  return args.positional;
}

// out is written on success alone.
bool countIn(const std::string& text, int64_t min, int64_t max, int64_t& out) {
  int64_t n = 0;
  if (!parseInt64(text, n) || n < min || n > max) return false;
  out = n;
  return true;
}

std::span<const Subcommand* const> subcommands() {
  static const Subcommand* const all[] = {&publishSubcommand(), &listSubcommand(), &promoteSubcommand(),
                                          &pruneSubcommand(), &uploadSubcommand(), &diffSubcommand()};
  return all;
}

// Looks at args[1] and no further, so a folder called prune later on the line is not taken for the
// subcommand.
const Subcommand& subcommandFor(const std::vector<std::string>& args) {
  const std::string_view word = args.size() > 1 ? std::string_view(args[1]) : std::string_view();
  for (const Subcommand* c : subcommands()) {
    if (!c->name.empty() && c->name == word) return *c;
  }
  return publishSubcommand();
}

ParsedArgs splitFor(const Subcommand& command, const std::vector<std::string>& args) {
  return splitArgs(args, command.name.empty() ? 1 : 2, command.options);
}

std::string programVersion() { return std::string("zelvanor-publish ") + ZV_VERSION + "\n"; }

std::string usageText() {
  // One line per form, "Usage:" and then "or:", as help2man reads a synopsis:
  // the manual page gets one SYNOPSIS line per form.
  constexpr std::string_view program = "zelvanor-publish ";
  std::string text;
  for (const Subcommand* c : subcommands()) {
    for (std::string_view form : c->forms) {
      text += text.empty() ? "Usage: " : "   or: ";
      text += program;
      // Joins a form's lines with spaces; each round drops the piece just copied and its line
      // break.
      for (size_t nl; (nl = form.find('\n')) != std::string_view::npos; form.remove_prefix(nl + 1)) {
        text.append(form.substr(0, nl)).append(" ");
      }
      text.append(form).append("\n");
    }
  }
  for (const Subcommand* c : subcommands()) {
    text += "\n";
    if (!c->name.empty()) text.append(c->forms.front()).append("\n");
    text += c->help;
  }
  return text;
}

int runCommandLine(const std::vector<std::string>& args, const std::atomic<bool>* stop) {
  // --version names a release in the publish form; alone it asks for the
  // program's own, as with every other program.
  if (args.size() == 2 && args[1] == "--version") {
    std::fputs(programVersion().c_str(), stdout);
    return 0;
  }
  const Subcommand& command = subcommandFor(args);
  // UsageError derives from std::exception, so its handler has to come first or status 2 would
  // never be returned.
  try {
    const ParsedArgs parsed = splitFor(command, args);
    if (parsed.help) {
      std::fputs(usageText().c_str(), stdout);
      return 0;
    }
    return command.run(parsed, stop);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "zelvanor-publish: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelvanor-publish: error: %s\n", e.what());
    // stop may be null, so it is tested before it is read.
    return stop && stop->load() ? 130 : 1;
  }
}

}  // namespace zv::publish
