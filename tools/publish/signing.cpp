#include "tools/publish/signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "engine/errors.h"
#include "tools/publish/errors.h"

namespace zv::publish {

SigningKey loadSigningKey(const std::string& path) {
  const std::string shown = printable(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw PublishError("cannot open the signing key " + shown + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw PublishError("cannot inspect the signing key " + shown + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw PublishError("the signing key is not a regular file: " + shown);
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw PublishError("permissions " + std::string(mode) + " of the signing key " + shown +
                       " are too open: it must be accessible by its owner only (chmod 600)");
  }
  if (st.st_size > 64 * 1024) throw PublishError("the signing key is too large to be one: " + shown);
  std::string pem;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PublishError("cannot read the signing key " + shown + ": " + std::strerror(errno));
    if (n == 0) break;
    pem.append(buf, static_cast<size_t>(n));
  }
  try {
    return SigningKey::fromPem(pem);
  } catch (const SigningKey::Error& e) {
    throw PublishError("the signing key " + shown + " is " + e.what() + " (make one with: openssl genpkey -algorithm ed25519)");
  }
}

int64_t expiryAfter(int64_t now, int64_t days) { return now + days * 86400; }

SignedRelease signRelease(const std::string& text, const SigningKey& key, int64_t sequence, int64_t expiresDays,
                          const std::string& channel) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  SignedRelease r;
  r.expiry = expiryAfter(now, expiresDays);
  r.keyId = key.id();
  r.text = signManifest(text, key, sequence, r.expiry, channel);
  try {
    // What is written is what a launcher of that channel checks, byte for byte.
    verifyRelease(r.text, {PublicKey{key.publicRaw(), key.id()}}, channel, ReleaseFloor{sequence, {}}, now);
  } catch (const LauncherError&) {
    throw PublishError("the signed manifest does not verify with its own key");
  }
  return r;
}

}  // namespace zv::publish
