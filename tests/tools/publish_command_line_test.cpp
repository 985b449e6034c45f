// zelvanor-publish's option parser and each subcommand's reader, without
// running the program.
#include "tools/publish/command_line.h"

#include <gtest/gtest.h>

#include <functional>

#include "tools/publish/cmd/commands.h"
#include "tools/publish/prune.h"
#include "tests/support/tempdir.h"

namespace zv::publish {
namespace {

using Args = std::vector<std::string>;
using zv::test::readFile;

ParsedArgs split(Args args) {
  args.insert(args.begin(), "zelvanor-publish");
  return splitFor(subcommandFor(args), args);
}

TEST(PublishCommandLine, EachSubcommandReadsItsOwnOptions) {
  const PublishArgs p = readPublishArgs(split({"--version=2031-17", "--title", "1.4", "--run", "Game.app", "--chunk",
                                               "65536", "--jobs=3", "--sign-key", "k.pem", "--expires", "7", "--",
                                               "-build", "out"}));
  EXPECT_EQ(p.settings.version, "2031-17");
  EXPECT_EQ(p.settings.title, "1.4");
  EXPECT_EQ(p.settings.run, "Game.app");
  EXPECT_EQ(p.settings.chunk, 65536);
  EXPECT_EQ(p.settings.jobs, 3);
  EXPECT_EQ(p.settings.signKey, "k.pem");
  EXPECT_EQ(p.settings.expiresDays, 7);
  EXPECT_EQ(p.settings.buildDir, "-build");
  EXPECT_EQ(p.settings.outDir, "out");
  EXPECT_EQ(readPublishArgs(split({"--print-public-key", "k.pem", "--chunk", "0"})).printKey, "k.pem");

  const PromoteArgs promote = readPromoteArgs(split({"promote", "--sign-key=k.pem", "--expires=5", "v1", "out"}));
  EXPECT_EQ(promote.version, "v1");
  EXPECT_EQ(promote.outDir, "out");
  EXPECT_EQ(promote.settings.signKey, "k.pem");
  EXPECT_EQ(promote.settings.expiresDays, 5);

  const PruneArgs prune = readPruneArgs(split({"prune", "--dry-run", "--keep", "7", "out"}));
  EXPECT_EQ(prune.outDir, "out");
  EXPECT_EQ(prune.keep, 7);
  EXPECT_TRUE(prune.dryRun);
  EXPECT_EQ(readPruneArgs(split({"prune", "out"})).keep, defaultKeep);

  const UploadSettings upload = readUploadArgs(split({"upload", "--prune", "out", "remote:bucket"}));
  EXPECT_EQ(upload.outDir, "out");
  EXPECT_EQ(upload.dest, "remote:bucket");
  EXPECT_TRUE(upload.prune);
  EXPECT_FALSE(upload.check || upload.force || upload.dryRun);
  const UploadSettings checked = readUploadArgs(split({"upload", "--check", "--force", "out", "d"}));
  EXPECT_TRUE(checked.check && checked.force && !checked.prune);
  EXPECT_EQ(readListArgs(split({"list", "out"})).outDir, "out");

  // --help stops the reading: what follows it is never judged.
  EXPECT_TRUE(split({"prune", "-h", "--bogus"}).help);
}

TEST(PublishCommandLine, UsageErrorsNameWhatIsWrong) {
  const std::string base[] = {"--version", "1", "--title", "t", "--run", "Game.app"};
  auto publishWith = [&](Args extra) {
    Args args(std::begin(base), std::end(base));
    args.insert(args.end(), extra.begin(), extra.end());
    return readPublishArgs(split(args));
  };
  const struct {
    const char* what;
    std::function<void()> read;
    const char* message;
  } cases[] = {
      {"unknown option", [&] { split({"prune", "--bogus", "out"}); }, "unknown option --bogus"},
      {"option of another subcommand", [&] { split({"upload", "--keep", "1", "out", "d"}); }, "unknown option --keep"},
      {"flag with a value", [&] { split({"upload", "--prune=yes", "out", "d"}); }, "--prune takes no value"},
      {"value missing", [&] { split({"prune", "out", "--keep"}); }, "--keep needs a value"},
      {"no --version", [&] { readPublishArgs(split({"--title", "t", "--run", "r", "b", "o"})); }, "--version is required"},
      {"one folder", [&] { publishWith({"b"}); }, "expected BUILD_DIR and OUT_DIR"},
      {"chunk 0", [&] { publishWith({"--chunk", "0", "b", "o"}); }, "--chunk must be at least 1 byte"},
      {"chunk not a number", [&] { publishWith({"--chunk", "4M", "b", "o"}); }, "--chunk needs a whole number"},
      {"jobs too many", [&] { publishWith({"--jobs", "1025", "b", "o"}); }, "--jobs needs a number from 1 to 1024"},
      {"expires alone", [&] { publishWith({"--expires", "3", "b", "o"}); }, "--expires goes with --sign-key"},
      {"expires too long", [&] { publishWith({"--sign-key", "k", "--expires", "36501", "b", "o"}); }, "from 1 to 36500"},
      {"empty key", [&] { readPromoteArgs(split({"promote", "--sign-key=", "v", "o"})); }, "--sign-key needs a key file"},
      {"promote one word", [&] { readPromoteArgs(split({"promote", "v1"})); }, "promote expects VERSION and OUT_DIR"},
      {"keep 0", [&] { readPruneArgs(split({"prune", "--keep", "0", "o"})); }, "--keep needs a number of releases"},
      {"list nothing", [&] { readListArgs(split({"list"})); }, "list expects OUT_DIR"},
      {"upload no dest", [&] { readUploadArgs(split({"upload", "o"})); }, "upload expects OUT_DIR and DEST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      c.read();
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(PublishCommandLine, UsageTextHoldsEverySubcommandsForm) {
  const std::string text = usageText();
  // One line per form, as help2man reads a synopsis.
  EXPECT_TRUE(text.starts_with("Usage: zelvanor-publish --version V --title T --run PATH [--chunk BYTES] [--jobs N] "
                               "[--sign-key KEY.pem [--expires DAYS] [--channel P/C]] [--dry-run] BUILD_DIR OUT_DIR\n"
                               "   or: zelvanor-publish --print-public-key KEY.pem\n"
                               "   or: zelvanor-publish list OUT_DIR|DEST\n"))
      << text;
  for (const Subcommand* c : subcommands()) {
    for (std::string_view form : c->forms) {
      EXPECT_NE(text.find(form.substr(0, form.find('\n'))), std::string::npos) << form;
    }
    EXPECT_NE(text.find(c->help), std::string::npos) << c->name;
  }
  // The manual page made from it by help2man: a SYNOPSIS line per form.
  const std::string page = readFile(std::string(ZV_BINARY_DIR) + "/man/zelvanor-publish.1");
  const size_t synopsis = page.find(".SH SYNOPSIS\n"), description = page.find(".SH DESCRIPTION\n");
  ASSERT_NE(synopsis, std::string::npos) << page.substr(0, 600);
  size_t forms = 0, lines = 0;
  for (const Subcommand* c : subcommands()) forms += c->forms.size();
  for (size_t at = page.find(".B zelvanor-publish\n", synopsis); at < description;
       at = page.find(".B zelvanor-publish\n", at + 1))
    ++lines;
  EXPECT_EQ(lines, forms) << page.substr(synopsis, description - synopsis);
  // Each subcommand after the publish form is described under its own form.
  EXPECT_NE(text.find("\nprune [--keep N] [--dry-run] OUT_DIR\n  Deletes"), std::string::npos);
}

}  // namespace
}  // namespace zv::publish
