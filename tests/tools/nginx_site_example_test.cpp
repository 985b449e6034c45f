// The README's nginx site, as a studio would copy it: taken from the README
// itself, only its addresses, ports and paths replaced, run inside the main
// configuration of a stock Debian nginx; the real publisher uploads through
// its WebDAV block with the rclone remote the README gives in environment
// variables, and the engine installs from its public block.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/http.h"
#include "tests/support/build_tree.h"
#include "tests/support/nginx.h"
#include "tests/support/program.h"
#include "tests/support/tempdir.h"

namespace zv {
namespace {

using namespace zv::test;
namespace fs = std::filesystem;

const std::string publisher = std::string(ZV_BINARY_DIR) + "/zelvanor-publish";
const std::string siteMarker = "# /etc/nginx/sites-available/zelvanor";

// The indented block of the README that begins with the site file's name.
std::string readmeSite() {
  std::ifstream in(std::string(ZV_SOURCE_DIR) + "/README.md");
  std::string text, line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside) {
      inside = line.rfind("    " + siteMarker, 0) == 0;
      if (!inside) continue;
    } else if (!line.empty() && line.rfind("    ", 0) != 0) {
      break;
    }
    text += (line.size() >= 4 ? line.substr(4) : "") + "\n";
  }
  return text;
}

// Replaces every `from`; a README that no longer holds it fails the test
// rather than running a site the README does not show.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  size_t n = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()), ++n)
    s.replace(at, from.size(), to);
  EXPECT_GT(n, 0u) << "the README's site no longer holds " << from;
}

void mustRun(const std::vector<std::string>& args) {
  const auto r = runProgram(args);
  ASSERT_EQ(r.exit, 0) << args[0] << ": " << r.err;
}

// A throwaway authority and one certificate for 127.0.0.1, under both names the
// site gives its certificates.
void makeCertificates(const std::string& ssl) {
  fs::create_directories(ssl);
  writeFile(ssl + "/server.ext",
            "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n");
  mustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           ssl + "/ca.key", "-out", ssl + "/ca.pem", "-days", "2", "-subj", "/CN=site example CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  mustRun({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           ssl + "/updates.key", "-out", ssl + "/server.csr", "-subj", "/CN=127.0.0.1"});
  mustRun({"openssl", "x509", "-req", "-in", ssl + "/server.csr", "-CA", ssl + "/ca.pem", "-CAkey", ssl + "/ca.key",
           "-CAcreateserial", "-out", ssl + "/updates.pem", "-days", "2", "-extfile", ssl + "/server.ext"});
  fs::copy_file(ssl + "/updates.pem", ssl + "/upload.pem");
  fs::copy_file(ssl + "/updates.key", ssl + "/upload.key");
}

std::string obscured(const std::string& password) {
  const auto r = runProgram({"rclone", "obscure", password});
  EXPECT_EQ(r.exit, 0) << r.err;
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(NginxSiteExample, UploadsThroughItsWebDavBlockAndServesTheInstallFromItsPublicOne) {
  TempDir t;
  std::string site = readmeSite();
  ASSERT_NE(site.find("server {"), std::string::npos) << "no site file in the README";
  replaceAll(site, "listen 443 ssl", "listen 127.0.0.1:@PORT@ ssl");
  replaceAll(site, "listen 10.0.0.5:8443 ssl", "listen 127.0.0.1:@PORT2@ ssl");
  replaceAll(site, "/srv/", t / "srv/");
  replaceAll(site, "/etc/ssl/", t / "ssl/");
  replaceAll(site, "/etc/nginx/zelvanor-upload.htpasswd", t / "htpasswd");
  writeFile(t / "zelvanor.site", site);
  makeCertificates(t / "ssl");
  const auto hash = runProgram({"openssl", "passwd", "-apr1", "upload secret"});
  ASSERT_EQ(hash.exit, 0);
  writeFile(t / "htpasswd", "publisher:" + hash.out);
  fs::create_directories(t / "srv/zelvanor");
  fs::create_directories(t / "srv/zelvanor-incoming");
  Nginx nginx(Nginx::Site{t / "zelvanor.site"});

  const std::string build = t / "build";
  writeFile(build + "/Game.app/AppRun", "#!/bin/sh\necho game\n");
  ASSERT_EQ(::chmod((build + "/Game.app/AppRun").c_str(), 0755), 0);
  writeFile(build + "/data/text.txt", textBytes(300000, 1));
  writeFile(build + "/data/noise.bin", noiseBytes(200000, 2));
  writeFile(build + "/data/deep/er/small.txt", "small");
  const auto published = runProgram({publisher, "--version", "b1", "--title", "1", "--run", "Game.app", "--chunk",
                                      "65536", build, t / "out"});
  ASSERT_EQ(published.exit, 0) << published.err;

  // The remote as the README writes it, in the environment alone.
  const std::vector<std::string> remote = {
      "RCLONE_CONFIG=" + (t / "rclone.conf"),
      "RCLONE_CONFIG_ORIGIN_TYPE=webdav",
      "RCLONE_CONFIG_ORIGIN_URL=https://127.0.0.1:" + std::to_string(nginx.port2()) + "/",
      "RCLONE_CONFIG_ORIGIN_VENDOR=other",
      "RCLONE_CONFIG_ORIGIN_USER=publisher",
      "RCLONE_CA_CERT=" + (t / "ssl/ca.pem")};
  writeFile(t / "rclone.conf", "");
  auto withPassword = [&](const std::string& password) {
    auto env = remote;
    env.push_back("RCLONE_CONFIG_ORIGIN_PASS=" + obscured(password));
    return env;
  };
  const auto refused = runProgram({publisher, "upload", t / "out", "origin:"}, withPassword("a guess"));
  EXPECT_NE(refused.exit, 0) << "the upload block takes a wrong password";
  EXPECT_FALSE(exists(t / "srv/zelvanor/channels"));
  const auto uploaded = runProgram({publisher, "upload", t / "out", "origin:"}, withPassword("upload secret"));
  ASSERT_EQ(uploaded.exit, 0) << uploaded.out << uploaded.err;

  // DEST's root is the served root; what is there stays readable to any server.
  ASSERT_TRUE(exists(joinPath(t / "srv/zelvanor", layout::manifestFile)));
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(t / "srv/zelvanor")) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 07777, 0755u) << e.path();
    } else {
      ++files;
      EXPECT_EQ(st.st_mode & 07777, 0644u) << e.path();
    }
  }
  EXPECT_GT(files, 3u);

  http::setCaFileForTests(t / "ssl/ca.pem");
  const std::string server = "https://127.0.0.1:" + std::to_string(nginx.port());
  Engine engine(server, t / "game");
  Cancel cancel;
  auto manifest = engine.fetchManifest();
  engine.apply(engine.check(manifest, false, cancel), cancel);
  EXPECT_EQ(fileTree(t / "game", {std::string(layout::zvDir)}), fileTree(build));
  EXPECT_TRUE(engine.check(manifest, true, cancel)->nothing());
  // What only the publisher needs is not served.
  try {
    Engine::getText(joinPath(server, layout::sequenceFile));
    ADD_FAILURE() << "the sequence file is served";
  } catch (const LauncherError& e) {
    EXPECT_EQ(e.kind(), LauncherError::Kind::http);
    EXPECT_EQ(e.value(), 404);
  }
  http::setCaFileForTests("");
}

}  // namespace
}  // namespace zv
