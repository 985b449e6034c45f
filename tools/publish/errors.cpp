#include "tools/publish/errors.h"

#include "engine/text.h"

namespace zv::publish {

std::string printable(std::string_view s) {
  // Valid UTF-8 stays as it is (names in messages should read naturally);
  // control bytes and stray bytes become escapes so a message stays one line.
  std::string out;
  const bool utf8 = validUtf8(s);
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
      static const char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace zv::publish
