/*
 * Finds codecs by walking one fixed table in order. An unknown codec or flag falls back to plain,
 * while an unknown suffix gives nullopt, so a caller can tell it apart.
 */
#include "engine/codec.h"

#include <iterator>

#include "engine/gzip.h"

namespace zv {

namespace {

// The level the publisher writes gzip members at.
constexpr int gzipLevel = 6;

class GzipEncoder final : public Encoder {
 public:
  size_t bound(size_t size) const override { return writer_.bound(size); }
  size_t write(const void* data, size_t size, void* out, size_t room) override {
    return writer_.write(data, size, out, room);
  }

 private:
  GzipWriter writer_{gzipLevel};
};

// Plain has to stay first, since codecRow falls back to rows[0]. Its empty suffix means that
// codecOfSuffix("") finds plain, not nullopt.
const CodecRow rows[] = {
    {Codec::plain, "plain", "0", "", nullptr, nullptr},
    {Codec::gzip, "gzip", "1", ".gz", [](std::string_view s, size_t limit) { return gunzip(s, limit); },
     []() -> std::unique_ptr<Encoder> { return std::make_unique<GzipEncoder>(); }},
};

}  // namespace

std::span<const CodecRow> codecs() { return rows; }

const CodecRow& codecRow(Codec codec) {
  for (const auto& r : rows)
    if (r.codec == codec) return r;
  return rows[0];
}

Codec codecOfFlag(std::string_view flag) {
  for (const auto& r : rows)
    if (r.flag == flag) return r.codec;
  return Codec::plain;
}

std::optional<Codec> codecOfSuffix(std::string_view suffix) {
  for (const auto& r : rows)
    if (r.suffix == suffix) return r.codec;
  return std::nullopt;
}

std::string decodeObject(Codec codec, std::string stored, size_t limit) {
  const CodecRow& r = codecRow(codec);
  // Without a decoder the stored string is moved straight through, and `limit` is not applied to
  // it.
  return r.decode ? r.decode(stored, limit) : std::move(stored);
}

}  // namespace zv
