// The text helpers the manifest, state and records are read with (their
// tests keep the suite name they had beside the manifest parser).
#include "engine/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace zv {
namespace {

TEST(Manifest, Integers) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"+5", 5},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"+-5", std::nullopt},
      {"1e3", std::nullopt},
      {"\xD9\xA5", std::nullopt},  // ARABIC-INDIC DIGIT FIVE is not an ASCII digit
  };
  for (const auto& [text, want] : cases) {
    int64_t v = 42;
    bool ok = parseInt64(text, v);
    EXPECT_EQ(ok, want.has_value()) << text;
    if (want) {
      EXPECT_EQ(v, *want) << text;
    }
  }
}

TEST(Manifest, SplittingHelpers) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitLines("a\n\nb\r\nc\n\n"), (V{"a", "b\r\nc"}));
  EXPECT_EQ(splitLines("\n\n"), V{});
  EXPECT_EQ(splitLines("\r\r\nx\n\ry"), (V{"\r\r\nx", "\ry"}));
  EXPECT_EQ(splitAtSpaces("a  b c d e", 3), (V{"a", "", "b", "c d e"}));
  EXPECT_EQ(splitAtSpaces("a b", 3), (V{"a", "b"}));
  EXPECT_EQ(splitAtSpaces(" a", 3), (V{"", "a"}));
  EXPECT_EQ(splitAtSpaces("a \xCC\x81" "b c", 3), (V{"a \xCC\x81" "b", "c"}));
  // A line feed stands alone whatever follows it, and whatever bytes came before.
  EXPECT_EQ(splitLines("\xCC\x81\n\xCC\x81x\na\xFF\nb"), (V{"\xCC\x81", "\xCC\x81x", "a\xFF", "b"}));
  // A prepended sign (U+0600) takes the space after it into its character.
  EXPECT_EQ(splitAtSpaces("\xD8\x80 b c", 3), (V{"\xD8\x80 b", "c"}));
  EXPECT_EQ(splitAtSpaces("a b\r\nc d", 3), (V{"a", "b\r\nc", "d"}));
}

TEST(Manifest, ValidUtf8) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xFF", false},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"a\x80", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(validUtf8(text), valid) << ::testing::PrintToString(text);
}

}  // namespace
}  // namespace zv
