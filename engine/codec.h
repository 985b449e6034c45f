// How a chunk object is stored on the server. One row per codec ties it to
// the flag a manifest's C line gives it, the suffix of its object's name, its
// decoder (what a launcher runs on the bytes it fetched) and its encoder
// (what the publisher packs a chunk with). Nothing else names a codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zv {

enum class Codec : uint8_t { plain, gzip };

// Packs chunks; one per thread.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // The most bytes `size` plain bytes can take packed.
  virtual size_t bound(size_t size) const = 0;
  // Packs `size` bytes at `data` into `out` (room bytes); returns the packed
  // length, or 0 when it does not fit.
  virtual size_t write(const void* data, size_t size, void* out, size_t room) = 0;
};

struct CodecRow {
  Codec codec;
  std::string_view name;    // for people and logs
  std::string_view flag;    // the third field of a manifest's C line
  std::string_view suffix;  // after the hash in the object's name
  // Unpacks stored bytes, at most `limit` + 1 of them (more than `limit`
  // only says "too long"). A malformed object throws LauncherError or
  // InflateError. Null: the bytes are stored as they are.
  std::string (*decode)(std::string_view stored, size_t limit);
  // A new encoder at the level the publisher stores with. Null: stored as
  // they are.
  std::unique_ptr<Encoder> (*encoder)();
};

// Every codec, plain first.
std::span<const CodecRow> codecs();
const CodecRow& codecRow(Codec codec);
// The codec a manifest's flag names; any flag no codec has reads as plain.
Codec codecOfFlag(std::string_view flag);
// The codec whose suffix is `suffix` exactly; nullopt for none.
std::optional<Codec> codecOfSuffix(std::string_view suffix);
// The plain bytes of an object stored with `codec` (see CodecRow::decode);
// plain bytes are passed through.
std::string decodeObject(Codec codec, std::string stored, size_t limit);

// What the publisher packs chunks with, where packing saves enough.
inline constexpr Codec packCodec = Codec::gzip;

}  // namespace zv
