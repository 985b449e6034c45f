// SHA-256 identities: the hexadecimal form (and back), the digest of a buffer, a digest
// fed piece by piece, and the check that a string is a chunk hash. No engine
// needed; the publisher names its chunks with the same functions.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zv {

using Sha256Bytes = std::array<unsigned char, 32>;

// Lower-case hexadecimal, two digits a byte.
std::string hex(std::string_view bytes);
inline std::string hex(const Sha256Bytes& d) {
  return hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}
// The bytes hex() spells: nullopt unless every two characters are two
// lower-case hexadecimal digits.
std::optional<std::string> unhex(std::string_view digits);

// The hex SHA-256 digest of a buffer.
std::string sha256(std::string_view bytes);

// A SHA-256 digest fed piece by piece. Finishing spends it; reset() starts
// it over, so one digest serves many buffers on one thread.
class Digest {
 public:
  Digest();
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(std::string_view bytes);
  void update(const void* data, size_t size);
  Sha256Bytes bytes();  // the digest of everything fed
  std::string hex();    // the same, in hex
  void reset();

 private:
  void* ctx_;
};

// Only lower-case hexadecimal digits (an empty string too), as hex() writes.
bool isLowerHex(std::string_view s);
// Exactly 64 lower-case hexadecimal digits: the only strings that may name a
// chunk object on the server or on disk.
bool validHash(std::string_view hash);

}  // namespace zv
