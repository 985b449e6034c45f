// cmake --install into a private prefix, then what a desktop finds there.
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/tempdir.h"

namespace zv::test {
namespace {

struct Finished {
  int code = -1;
  std::string out;
};

Finished run(const QString& program, const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  Finished r;
  if (!p.waitForFinished(120000)) return r;
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = p.readAll().toStdString();
  return r;
}

TEST(Install, PutsProgramsEntryIconsAndPagesInPlaceAndTheManifestUndoesIt) {
  TempDir dir;
  const std::string prefix = dir / "usr";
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
    const std::string page = readFile(prefix + "/share/man/man1/" + program + ".1");
    EXPECT_NE(page.find(".TH "), std::string::npos);
    EXPECT_NE(page.find(".SH NAME\n" + std::string(program) + " \\- "), std::string::npos) << page.substr(0, 300);
    EXPECT_NE(page.find(option), std::string::npos) << page;
  }

  const std::string entry = prefix + "/share/applications/zelvanor-launcher.desktop";
  const Finished valid = run(QStringLiteral("desktop-file-validate"), {QString::fromStdString(entry)});
  EXPECT_EQ(valid.code, 0);
  EXPECT_EQ(valid.out, "") << "errors, warnings and hints are all printed";
  const std::string text = readFile(entry);
  for (const char* line : {"Name=Zelvanor\n", "Name[ru]=Короче, мирвенга\n", "GenericName=", "GenericName[ru]=",
                           "Comment=", "Comment[ru]=", "Keywords=", "Keywords[ru]=", "Categories=Game;\n",
                           "Exec=zelvanor-launcher\n", "Icon=zelvanor-launcher\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;

  const std::string theme = prefix + "/share/icons/hicolor/";
  for (int size : {16, 32, 48, 64, 128, 256, 512}) {
    const QImage icon(QString::fromStdString(theme + std::to_string(size) + "x" + std::to_string(size) +
                                             "/apps/zelvanor-launcher.png"));
    EXPECT_EQ(icon.size(), QSize(size, size)) << size;
  }
  EXPECT_NE(readFile(theme + "scalable/apps/zelvanor-launcher.svg").find("<svg"), std::string::npos);

  // Uninstalling as the README says removes every file that was installed.
  std::ifstream manifest(ZV_BINARY_DIR "/install_manifest.txt");
  ASSERT_TRUE(manifest);
  for (std::string line; std::getline(manifest, line);) std::filesystem::remove(line);
  size_t left = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(prefix)) left += !e.is_directory();
  EXPECT_EQ(left, 0u) << "files the install manifest does not name";
}

}  // namespace
}  // namespace zv::test
