/*
 * Loads the publisher's private key and signs manifests with it. loadSigningKey checks the opened
 * file before reading it, then parses the PEM text, turning to askPassphraseOnTerminal when the
 * caller supplied no other source for a pass phrase. signRelease takes a loaded key and returns a
 * manifest only after verifying its signature.
 */
#include "tools/publish/signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "engine/errors.h"
#include "tools/publish/errors.h"

namespace zv::publish {

SigningKey loadSigningKey(const std::string& path, const SigningKey::Passphrase& passphrase) {
  const std::string shown = printable(path);
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, so the file type test
  // below is reached.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw PublishError("cannot open the signing key " + shown + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // fstat on the open descriptor checks the very file that is read, even if the path is replaced
  // meanwhile.
  if (::fstat(fd, &st) != 0) throw PublishError("cannot inspect the signing key " + shown + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw PublishError("the signing key is not a regular file: " + shown);
  // 077 covers every group and other bit: 0640 leaves 040 and is refused, while 0600 and 0400
  // leave 0.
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
  struct Wipe {
    std::string& s;
    ~Wipe() { std::fill(s.begin(), s.end(), '\0'); }
  } wipe{pem};
  const SigningKey::Passphrase ask =
      passphrase ? passphrase : SigningKey::Passphrase([&] { return askPassphraseOnTerminal(shown); });
  try {
    return SigningKey::fromPem(pem, ask);
  } catch (const SigningKey::Error& e) {
    using Kind = SigningKey::Error::Kind;
    // Kinds without their own case end in the default, where e.what() has to complete the sentence
    // "the signing key ... is".
    switch (e.kind()) {
      case Kind::noPassphrase:
        throw PublishError("the signing key " + shown +
                           " is encrypted and there is no terminal to ask for its pass phrase (run the publisher "
                           "in a terminal)");
      case Kind::wrongPassphrase:
        throw PublishError("the pass phrase does not open the signing key " + shown +
                           " (a wrong pass phrase, or a damaged key)");
      default:
        throw PublishError("the signing key " + shown + " is " + e.what() +
                           " (make one with: openssl genpkey -algorithm ed25519)");
    }
  }
}

std::optional<std::string> askPassphraseOnTerminal(const std::string& shown) {
  // Opening /dev/tty instead of using standard input lets the question work when input is
  // redirected.
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  termios saved {};
  // When the settings cannot be read, `saved` holds nothing worth restoring, so they are neither
  // changed here nor put back below.
  const bool quiet = ::tcgetattr(fd, &saved) == 0;
  if (quiet) {
    termios unseen = saved;
    // Only echo goes off; line editing such as backspace stays as it was. TCSAFLUSH also drops
    // keys typed before the prompt.
    unseen.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &unseen);
  }
  const std::string prompt = "pass phrase for the signing key " + shown + ": ";
  (void)!::write(fd, prompt.data(), prompt.size());
  std::string phrase;
  bool ended = false;
  // At 4096 bytes the loop stops without having seen a line end, which gives nullopt; the longest
  // phrase returned has 4095 bytes.
  for (char c; phrase.size() < 4096;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (c == '\n' || c == '\r') {
      // Enter alone gets here too and returns an empty phrase, which is not the same as nullopt.
      ended = true;
      break;
    }
    phrase.push_back(c);
  }
  if (quiet) ::tcsetattr(fd, TCSAFLUSH, &saved);
  (void)!::write(fd, "\n", 1);
  // A terminal that closed before a line ended gave no pass phrase.
  if (!ended) {
    std::fill(phrase.begin(), phrase.end(), '\0');
    return std::nullopt;
  }
  return phrase;
}

// 30 days add 2592000 seconds; maxExpiresDays adds 3153600000, more than 32 bits hold.
int64_t expiryAfter(int64_t now, int64_t days) { return now + days * 86400; }

SignedRelease signRelease(const std::string& text, const SigningKey& key, int64_t sequence, int64_t expiresDays,
                          const std::string& channel) {
  // Read once, so the expiry and the check below rest on the same moment.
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
    // Translated so that callers see a failed check as a PublishError; the signed text is not
    // returned then.
    throw PublishError("the signed manifest does not verify with its own key");
  }
  return r;
}

}  // namespace zv::publish
