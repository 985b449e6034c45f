// cmake --install into a private prefix, then what a desktop finds there.
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/tempdir.h"

namespace zv::test {
namespace {

// Outcome of one child process. The -1 default stands until a normal exit replaces it, so a caller
// that compares `code` with 0 also catches a program that never started, timed out or crashed.
struct Finished {
  int code = -1;
  std::string out;
};

// Runs a program to its end and blocks for at most two minutes. Standard error is merged into
// `out`, so a failed assertion can print the tool's own message. On a timeout or a failed start
// the result is returned untouched: -1 and no text.
Finished run(const QString& program, const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  Finished r;
  if (!p.waitForFinished(120000)) return r;
  // After a crash exitCode() means nothing, so the exit status is asked first.
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = p.readAll().toStdString();
  return r;
}

TEST(Install, PutsProgramsEntryIconsAndPagesInPlaceAndTheManifestUndoesIt) {
  TempDir dir;
  const std::string prefix = dir / "usr";
  // Folders the prefix had before: they stay, empty or not.
  std::filesystem::create_directories(prefix + "/bin");
  // This page makes share/man/man1 older than the install, so the folder has to outlive the
  // uninstall at the end.
  writeFile(prefix + "/share/man/man1/other.1", "another program's page");
  // `--install` only copies what the build tree already holds, so the project must be built first.
  // `--prefix` overrides the configured prefix and keeps the test out of the real system.
  const Finished install = run(QStringLiteral("cmake"), {QStringLiteral("--install"), QStringLiteral(ZV_BINARY_DIR),
                                                    QStringLiteral("--prefix"), QString::fromStdString(prefix)});
  ASSERT_EQ(install.code, 0) << install.out;

  // Each page describes its own program: an option only that program has.
  const std::pair<const char*, const char*> programs[] = {
      {"zelvanor-launcher", "\\-\\-shot"}, {"zelvanor-update", "\\-\\-verify"}, {"zelvanor-publish", "\\-\\-title"}};
  for (const auto& [program, option] : programs) {
    SCOPED_TRACE(program);
    const QFileInfo bin(QString::fromStdString(prefix + "/bin/" + program));
    EXPECT_TRUE(bin.isFile() && bin.isExecutable());
    // Compressed, as Debian ships pages and man reads them.
    const Finished unzipped =
        run(QStringLiteral("gzip"), {QStringLiteral("-dc"), QString::fromStdString(prefix + "/share/man/man1/" + program + ".1.gz")});
    // Stops here on failure, because `out` would then hold gzip's complaint instead of a page.
    ASSERT_EQ(unzipped.code, 0) << unzipped.out;
    const std::string page = unzipped.out;
    EXPECT_NE(page.find(".TH "), std::string::npos);
    EXPECT_NE(page.find(".SH NAME\n" + std::string(program) + " \\- "), std::string::npos) << page.substr(0, 300);
    // The page is roff source, where hyphens are escaped: the launcher's page must contain
    // `\-\-shot`, not `--shot`.
    EXPECT_NE(page.find(option), std::string::npos) << page;
  }

  const std::string entry = prefix + "/share/applications/zelvanor-launcher.desktop";
  const Finished valid = run(QStringLiteral("desktop-file-validate"), {QString::fromStdString(entry)});
  EXPECT_EQ(valid.code, 0);
  EXPECT_EQ(valid.out, "") << "errors, warnings and hints are all printed";
  const std::string text = readFile(entry);
  // Strings ending in a newline pin the whole value; those ending in `=` only ask that the key
  // exists, whatever its text.
  for (const char* line : {"Name=Zelvanor\n", "Name[ru]=Короче, мирвенга\n", "GenericName=", "GenericName[ru]=",
                           "Comment=", "Comment[ru]=", "Keywords=", "Keywords[ru]=", "Categories=Game;\n",
                           "Exec=zelvanor-launcher\n", "Icon=zelvanor-launcher\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;

  const std::string theme = prefix + "/share/icons/hicolor/";
  for (int size : {16, 32, 48, 64, 128, 256, 512}) {
    const QImage icon(QString::fromStdString(theme + std::to_string(size) + "x" + std::to_string(size) +
                                             "/apps/zelvanor-launcher.png"));
    // An image that is missing or cannot be read loads as null with size 0x0, so this one check
    // covers presence and dimensions.
    EXPECT_EQ(icon.size(), QSize(size, size)) << size;
  }
  EXPECT_NE(readFile(theme + "scalable/apps/zelvanor-launcher.svg").find("<svg"), std::string::npos);

  // Uninstalling as the README says removes every file that was installed
  // and every folder the install created, except one that has gained a file
  // of someone else's meanwhile.
  writeFile(prefix + "/share/applications/other.desktop", "[Desktop Entry]\n");
  // No prefix is passed: the target has to learn from the build tree what was installed, so this
  // must follow the install above.
  const Finished uninstall = run(QStringLiteral("cmake"), {QStringLiteral("--build"), QStringLiteral(ZV_BINARY_DIR),
                                                      QStringLiteral("--target"), QStringLiteral("uninstall")});
  ASSERT_EQ(uninstall.code, 0) << uninstall.out;
  std::set<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(prefix))
    left.insert(std::filesystem::relative(e.path(), prefix).string() + (e.is_directory() ? "/" : ""));
  // bin/ stays though emptied, since it was there before; share/applications/ stays only for
  // other.desktop; share/icons/ must be gone entirely. Folders carry a trailing slash to tell them
  // from files.
  const std::set<std::string> expected = {"bin/", "share/", "share/man/", "share/man/man1/", "share/man/man1/other.1",
                                          "share/applications/", "share/applications/other.desktop"};
  EXPECT_EQ(left, expected);
}

}  // namespace
}  // namespace zv::test
