#include "engine/signature.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/errors.h"
#include "engine/hash.h"
#include "engine/manifest.h"

namespace zv {
namespace {

const std::string H1(64, 'a'), H2(64, 'b');
const std::string body = "V 7\nT 1.0 (тест)\nR Game.app\nK 4\nF 1 6 " + H1 + " Game.app\nC " + H1 +
                         " 4 0\nC " + H2 + " 2 0\n";
constexpr int64_t expiry = 2000000000;
constexpr int64_t before = expiry - 100;

const SigningKey& keyA() {
  static const SigningKey k = SigningKey::generate();
  return k;
}
const SigningKey& keyB() {
  static const SigningKey k = SigningKey::generate();
  return k;
}
PublicKey pub(const SigningKey& k) { return PublicKey{k.publicRaw(), k.id()}; }

// `covered` and a Z line by key A over exactly it, whatever `covered` holds.
std::string rawSigned(const std::string& covered) {
  return covered + "Z ed25519 " + keyA().id() + " " + base64(keyA().sign(signedMessage(covered))) + "\n";
}

// The error verifyRelease raises, or "accepted".
std::string judge(const std::string& text, const std::vector<PublicKey>& keys, int64_t installed = 0,
                  int64_t now = before) {
  try {
    verifyRelease(text, keys, installed, now);
    return "accepted";
  } catch (const LauncherError& e) {
    return e.logForm();
  }
}

TEST(Signature, SignedTextReadsBackAndParsesAsTheUnsignedOne) {
  const std::string signed1 = signManifest(body, keyA(), 5, expiry);
  ASSERT_TRUE(signed1.starts_with(body));
  auto block = readSignature(signed1);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->sequence, 5);
  EXPECT_EQ(block->expiry, expiry);
  EXPECT_EQ(block->keyId, keyA().id());
  EXPECT_EQ(block->keyId.size(), 16u);
  EXPECT_EQ(block->keyId, keyId(keyA().publicRaw()));
  EXPECT_EQ(signed1.substr(0, block->signedBytes), body + "N 5\nE 2000000000\n");
  EXPECT_EQ(signed1.substr(block->signedBytes),
            "Z ed25519 " + keyA().id() + " " + base64(block->signature) + "\n");
  EXPECT_EQ(judge(signed1, {pub(keyA())}), "accepted");
  EXPECT_EQ(sequenceOf(signed1), 5);
  EXPECT_EQ(sequenceOf(body), 0);

  // The manifest grammar reads past the signature lines.
  auto plain = Manifest::parse(body), withSig = Manifest::parse(signed1);
  EXPECT_EQ(withSig->version, plain->version);
  EXPECT_EQ(withSig->title, plain->title);
  EXPECT_EQ(withSig->packed, plain->packed);
  ASSERT_EQ(withSig->files.size(), 1u);
  EXPECT_EQ(withSig->files[0]->chunks, plain->files[0]->chunks);
  EXPECT_EQ(withSig->text, signed1);

  // Signing again replaces the block instead of stacking a second one.
  const std::string signed2 = signManifest(signed1, keyB(), 6, expiry + 1);
  EXPECT_EQ(signed2, signManifest(body, keyB(), 6, expiry + 1));
  EXPECT_EQ(judge(signed2, {pub(keyB())}), "accepted");
  // A text without a final line feed gets one before the block.
  EXPECT_EQ(signManifest(body.substr(0, body.size() - 1), keyA(), 5, expiry), signed1);
}

TEST(Signature, EveryByteOfTheSignedTextIsCovered) {
  const std::string good = signManifest(body, keyA(), 3, expiry);
  const size_t covered = readSignature(good)->signedBytes;
  for (size_t i = 0; i < covered; ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_EQ(judge(bad, {pub(keyA())}), "badSignature") << "byte " << i;
  }
}

TEST(Signature, RefusedTexts) {
  const std::string good = signManifest(body, keyA(), 3, expiry);
  const size_t z = readSignature(good)->signedBytes;
  const std::string zLine = good.substr(z);
  const std::string sig64 = zLine.substr(zLine.size() - 89, 88);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto withZ = [&](const std::string& line) { return good.substr(0, z) + line; };
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"unsigned", body},
      {"empty", ""},
      {"a line after Z", good + "V 8\n"},
      {"an empty line after Z", good + "\n"},
      {"two Z lines", good + zLine},
      {"Z without its line feed", good.substr(0, good.size() - 1)},
      {"Z with CR LF", good.substr(0, good.size() - 1) + "\r\n"},
      {"truncated signature", withZ("Z ed25519 " + keyA().id() + " " + sig64.substr(0, 80) + "\n")},
      {"not base64", withZ("Z ed25519 " + keyA().id() + " " + std::string(86, '!') + "==\n")},
      {"base64 of 63 bytes", withZ("Z ed25519 " + keyA().id() + " " + base64(std::string(63, 'x')) + "A\n")},
      // The last character's low bit lies beyond the 64 bytes: a decoder
      // that drops it would take a second spelling of the same signature.
      {"base64 with a stray bit", withZ("Z ed25519 " + keyA().id() + " " + sig64.substr(0, 85) +
                                        alphabet[alphabet.find(sig64[85]) | 1] + "==\n")},
      {"another scheme", withZ("Z ed448 " + keyA().id() + " " + sig64 + "\n")},
      {"upper-case key id", withZ("Z ed25519 " + std::string(16, 'A') + " " + sig64 + "\n")},
      {"two spaces", withZ("Z ed25519  " + keyA().id() + " " + sig64 + "\n")},
      // Validly signed, but not laid out as a signer lays it out.
      {"no E line", rawSigned(body + "N 3\n")},
      {"E before N", rawSigned(body + "E 2000000000\nN 3\n")},
      {"N of 0", rawSigned(body + "N 0\nE 2000000000\n")},
      {"N not a number", rawSigned(body + "N 3a\nE 2000000000\n")},
      // "C ...\r\nN 3" is one line of the grammar: there is no N line.
      {"CR LF before N", rawSigned(body.substr(0, body.size() - 1) + "\r\nN 3\nE 2000000000\n")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge(c.text, {pub(keyA())}), "badSignature") << c.name;
    EXPECT_FALSE(readSignature(c.text)) << c.name;
  }
  const std::string byB = signManifest(body, keyB(), 3, expiry);
  EXPECT_TRUE(readSignature(byB));
  EXPECT_EQ(judge(byB, {pub(keyA())}), "badSignature") << "a key not trusted";
  EXPECT_EQ(judge(good, {}), "badSignature") << "no keys at all";
}

TEST(Signature, ExpiryAndRollback) {
  const std::string text = signManifest(body, keyA(), 10, expiry);
  const std::vector<PublicKey> keys{pub(keyA())};
  struct Case {
    int64_t installed, now;
    std::string outcome;
  } cases[] = {
      {0, expiry, "accepted"},               // the last trusted second
      {0, expiry + 1, "expired(2000000000)"},
      {9, before, "accepted"},
      {10, before, "accepted"},              // the same release again
      {11, before, "rollback(10)"},
      {11, expiry + 1, "expired(2000000000)"},  // expiry is judged first
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge(text, keys, c.installed, c.now), c.outcome) << c.installed << " at " << c.now;
}

// A launcher with keys takes only its own channel's releases, and a number it
// has verified only with the text it verified it with.
TEST(Signature, ChannelAndTheSameNumberForAnotherText) {
  const std::vector<PublicKey> keys = {pub(keyA())};
  const std::string stable = signManifest(body, keyA(), 5, expiry, "zelvanor/stable");
  ASSERT_EQ(readSignature(stable)->channel, "zelvanor/stable");
  EXPECT_NE(stable.find("\nP zelvanor/stable\nN 5\nE "), std::string::npos);
  // Signed again for another channel, the old channel line goes.
  EXPECT_EQ(readSignature(signManifest(stable, keyA(), 6, expiry, "zelvanor/beta"))->channel, "zelvanor/beta");
  const VerifiedRelease v = verifyRelease(stable, keys, "zelvanor/stable", ReleaseFloor{}, before);
  const std::string digest = v.digest;
  struct Row {
    const char* name;
    std::string text;
    ReleaseFloor floor;
    std::string outcome;
  } rows[] = {
      {"its own channel", stable, {4, "x"}, "accepted"},
      {"the same release again", stable, {5, digest}, "accepted"},
      {"the same number, digest not known", stable, {5, ""}, "accepted"},
      {"the same number, another text", signManifest(body + "T other\n", keyA(), 5, expiry, "zelvanor/stable"),
       {5, digest}, "rollback(5)"},
      {"a lower number", stable, {6, ""}, "rollback(5)"},
      {"another channel", signManifest(body, keyA(), 5, expiry, "zelvanor/beta"), {}, "foreignChannel(\"zelvanor/beta\")"},
      {"another product", signManifest(body, keyA(), 5, expiry, "other/stable"), {}, "foreignChannel(\"other/stable\")"},
      {"no channel line", signManifest(body, keyA(), 5, expiry), {}, "foreignChannel(\"\")"},
      {"a channel line not directly above N", signManifest(body, keyA(), 5, expiry).insert(body.size(), "P zelvanor/stable\n"),
       {}, "badSignature"},
  };
  for (const auto& r : rows) {
    std::string outcome = "accepted";
    try {
      verifyRelease(r.text, keys, "zelvanor/stable", r.floor, before);
    } catch (const LauncherError& e) {
      outcome = e.logForm();
    }
    EXPECT_EQ(outcome, r.outcome) << r.name;
  }
  for (const char* bad : {"stable", "/stable", "zelvanor/", "zelvanor/st able", "a/b/c", "zelvanor/ст"})
    EXPECT_THROW(signManifest(body, keyA(), 5, expiry, bad), std::invalid_argument) << bad;
}

TEST(Signature, EitherOfTwoKeysDuringARotation) {
  const std::vector<PublicKey> both{pub(keyA()), pub(keyB())};
  EXPECT_EQ(judge(signManifest(body, keyA(), 1, expiry), both), "accepted");
  EXPECT_EQ(judge(signManifest(body, keyB(), 2, expiry), both), "accepted");
  EXPECT_EQ(judge(signManifest(body, SigningKey::generate(), 3, expiry), both), "badSignature");
  // A key id that names a trusted key does not make another key's signature good.
  std::string forged = signManifest(body, SigningKey::generate(), 3, expiry);
  const size_t at = forged.rfind("Z ed25519 ") + 10;
  forged.replace(at, 16, keyA().id());
  EXPECT_EQ(judge(forged, both), "badSignature");
}

TEST(Signature, PublicKeyLists) {
  const std::string a = keyA().publicBase64(), b = keyB().publicBase64();
  EXPECT_EQ(a.size(), 44u);
  EXPECT_TRUE(parsePublicKeys("").empty());
  EXPECT_TRUE(parsePublicKeys("  ").empty());
  auto two = parsePublicKeys(" " + a + " , " + b);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].raw, keyA().publicRaw());
  EXPECT_EQ(two[1].id, keyB().id());
  const std::string bad[] = {a + ",", "," + a, a + ",," + b, a.substr(0, 43), base64(std::string(31, 'k')),
                             base64(std::string(33, 'k')), "not a key"};
  for (const auto& list : bad) EXPECT_THROW(parsePublicKeys(list), std::invalid_argument) << list;
}

// Public keys that would let a signature made without any private key pass:
// the points of small order (either sign of x) and values of y no canonical
// encoding spells (y >= 2^255 - 19).
TEST(Signature, WeakKeysAndOtherSeparatorsAreRefused) {
  auto key = [](const std::string& hexBytes) { return base64(unhex(hexBytes).value()); };
  const std::string ff30(60, 'f');
  const std::string weak[] = {
      key(std::string(64, '0')),                                                     // y = 0, order 4
      key(std::string(62, '0') + "80"),                                              // y = 0, x negative
      key("01" + std::string(62, '0')),                                              // the identity
      key("01" + std::string(60, '0') + "80"),                                       // the identity, sign set
      key("ec" + ff30 + "7f"),                                                       // p - 1, order 2
      key("ec" + ff30 + "ff"),
      key("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),       // order 8
      key("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
      key("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
      key("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
      key("ed" + ff30 + "7f"),                                                       // p itself
      key("ee" + ff30 + "ff"),                                                       // p + 1
      key("ff" + ff30 + "7f"),                                                       // 2^255 - 1
  };
  for (const auto& k : weak) {
    EXPECT_THROW(parsePublicKeys(k), std::invalid_argument) << k;
    EXPECT_THROW(parsePublicKeys(keyA().publicBase64() + "," + k), std::invalid_argument) << k;
  }
  // Neighbours of the refused values are ordinary keys.
  for (const auto& k : {key("02" + std::string(62, '0')), key("eb" + ff30 + "7f")})
    EXPECT_EQ(parsePublicKeys(k).size(), 1u) << k;
  const std::string a = keyA().publicBase64(), b = keyB().publicBase64();
  for (const auto& list : {a + ";" + b, a + "|" + b, a + " " + b, a + "\t" + b})
    EXPECT_THROW(parsePublicKeys(list), std::invalid_argument) << list;
}

// With the identity as the key, S = 0 and R = the identity verify any text:
// a build that took it would install a forgery made with no private key.
TEST(Signature, AForgeryForTheIdentityKeyIsRefusedWithTheKey) {
  const std::string identity = base64(std::string(1, '\x01') + std::string(31, '\0'));
  std::string forged = body + "N 7\nE " + std::to_string(expiry) + "\n";
  const std::string signature = std::string(1, '\x01') + std::string(63, '\0');
  const std::string raw = *unbase64(identity, 32);
  ASSERT_TRUE(verifySignature(PublicKey{raw, keyId(raw)}, signedMessage(forged), signature))
      << "the forgery no longer works: the test shows nothing";
  forged += "Z ed25519 " + keyId(raw) + " " + base64(signature) + "\n";
  setReleaseKeysForTests(identity);
  const auto keys = releaseKeys();
  setReleaseKeysForTests(std::nullopt);
  EXPECT_EQ(judge(forged, keys), "badSignature");
}

TEST(Signature, TestHookReplacesTheBuiltInKeysAndAMalformedListTrustsNothing) {
  const auto builtIn = releaseKeys();
  setReleaseKeysForTests(keyA().publicBase64());
  ASSERT_EQ(releaseKeys().size(), 1u);
  EXPECT_EQ(releaseKeys()[0].raw, keyA().publicRaw());
  setReleaseKeysForTests("garbage");
  const auto broken = releaseKeys();
  EXPECT_FALSE(broken.empty()) << "a broken list must not switch the check off";
  EXPECT_EQ(judge(signManifest(body, keyA(), 1, expiry), broken), "badSignature");
  setReleaseKeysForTests(std::nullopt);
  EXPECT_EQ(releaseKeys().size(), builtIn.size());
}

// An encrypted key is opened only by its pass phrase, and each way of not
// opening it is told apart; a key that is not encrypted never asks.
TEST(Signature, AnEncryptedKeyNeedsItsPassPhrase) {
  const std::string encrypted = keyA().pem("right");
  ASSERT_TRUE(encrypted.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
  using Kind = SigningKey::Error::Kind;
  auto kindOf = [&](const std::string& pem, const SigningKey::Passphrase& ask) -> std::string {
    try {
      return SigningKey::fromPem(pem, ask).publicRaw() == keyA().publicRaw() ? "opened" : "another key";
    } catch (const SigningKey::Error& e) {
      switch (e.kind()) {
        case Kind::noPassphrase: return "no pass phrase";
        case Kind::wrongPassphrase: return "wrong pass phrase";
        case Kind::notPem: return "not PEM";
        default: return e.what();
      }
    }
  };
  int asked = 0;
  auto says = [&](std::optional<std::string> phrase) {
    return SigningKey::Passphrase([&asked, phrase] {
      ++asked;
      return phrase;
    });
  };
  const struct {
    const char* name;
    std::string pem;
    SigningKey::Passphrase ask;
    const char* outcome;
    int asks;
  } rows[] = {
      {"no source", encrypted, {}, "no pass phrase", 0},
      {"a source that has none", encrypted, says(std::nullopt), "no pass phrase", 1},
      {"a wrong pass phrase", encrypted, says("wrong"), "wrong pass phrase", 1},
      {"an empty pass phrase", encrypted, says(""), "wrong pass phrase", 1},
      {"the pass phrase", encrypted, says("right"), "opened", 1},
      {"not encrypted", keyA().pem(), says("right"), "opened", 0},
      {"no key", "not a key", says("right"), "not PEM", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asked = 0;
    EXPECT_EQ(kindOf(row.pem, row.ask), row.outcome);
    EXPECT_EQ(asked, row.asks);
  }
}

TEST(Signature, KeysFromPem) {
  const SigningKey back = SigningKey::fromPem(keyA().pem());
  EXPECT_EQ(back.publicRaw(), keyA().publicRaw());
  EXPECT_TRUE(keyA().pem().starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_THROW(SigningKey::fromPem("not a key"), SigningKey::Error);
  // An RSA key in PEM is a key, but not one that signs releases.
  const std::string rsa =
      "-----BEGIN PRIVATE KEY-----\n"
      "MIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEAq7BFUpkGp3+LQmlQ\n"
      "Yx2eqzDV+xeG8kx/sQFV18S5JhzGeIJNA72wSeukEPojtqUyX2J0CciPBh7eqclQ\n"
      "2zpAswIDAQABAkAgisq4+zRdrzkwH1ITV1vpytnkO/NiHcnePQiOW0VUybPyHoGM\n"
      "/jf75C5xET7ZQpBe5kx5VHsPZj0CBb3b+wSRAiEA2mPWCBytosIU/ODRfq6EiV04\n"
      "lt6waE7I2uSPqIC20LcCIQDJQYIHQII+3YaPqyhGgqMexuuuGx+lDKD6/Fu/JwPb\n"
      "5QIhAKthiYcYKlL9h8bjDsQhZDUACPasjzdsDEdq8inDyLOFAiEAmCr/tZwA3qeA\n"
      "ZoBzI10DGPIuoKXBd3nk/eBxPkaxlEECIQCNymjsoI7GldtujVnr1qT+3yedLfHK\n"
      "srDVjIT3LsvTqw==\n"
      "-----END PRIVATE KEY-----\n";
  EXPECT_THROW(SigningKey::fromPem(rsa), SigningKey::Error);
}

}  // namespace
}  // namespace zv
