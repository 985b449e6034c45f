// The subcommands of zelvanor-publish, one file each, and what each reads
// from its command line (the readers throw UsageError, and touch nothing).
#pragma once

#include <string>

#include "tools/publish/command_line.h"
#include "tools/publish/publish.h"
#include "tools/publish/releases.h"
#include "tools/publish/upload.h"

namespace zv::publish {

const Subcommand& publishSubcommand();
const Subcommand& listSubcommand();
const Subcommand& promoteSubcommand();
const Subcommand& pruneSubcommand();
const Subcommand& uploadSubcommand();
const Subcommand& diffSubcommand();

struct PublishArgs {
  Settings settings;
  std::string printKey;  // --print-public-key: print this key's public half instead of publishing
};
PublishArgs readPublishArgs(const ParsedArgs& args);

struct ListArgs {
  std::string outDir;
};
ListArgs readListArgs(const ParsedArgs& args);

struct PromoteArgs {
  std::string version;
  std::string outDir;
  PromoteSettings settings;
};
PromoteArgs readPromoteArgs(const ParsedArgs& args);

struct PruneArgs {
  std::string outDir;
  int keep = 0;
  bool dryRun = false;
};
PruneArgs readPruneArgs(const ParsedArgs& args);

UploadSettings readUploadArgs(const ParsedArgs& args);

struct DiffArgs {
  std::string older, newer;  // manifest files or output folders
};
DiffArgs readDiffArgs(const ParsedArgs& args);

// --expires DAYS, shared by publish and promote.
int64_t expiresDaysValue(const std::string& value);
// --channel's value, refused (UsageError) unless it is <product>/<channel>.
std::string channelValue(const std::string& value);

}  // namespace zv::publish
