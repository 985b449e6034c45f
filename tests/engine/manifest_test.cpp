/*
 * Runs the manifest parser and writer on texts built in memory and compares the entries, chunk
 * references and totals that come back. Short made-up hashes and a common opening text feed the
 * tests, which keep no state between them, so they can run in any order. Two tables carry the line
 * rules: one appends lines to that opening and inspects the parsed result, the other holds whole
 * texts that must fail with the bad-manifest error. The remaining tests cover the round trip
 * through write, how long the parsed records stay readable, and which paths are allowed.
 */
#include "engine/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/errors.h"

namespace zv {
namespace {

// Each is 64 lower-case hex digits, the shape an F line's hash must have. Their digits differ so
// that a hash landing in the wrong field shows up in a comparison.
const std::string H1(64, '1'), H2(64, '2'), H3(64, '3');
const std::string FH(64, 'f');  // a file's hash
// The smallest manifest the parser accepts, to which cases add lines.
const std::string head = "R Game.app\nK 4\n";

std::shared_ptr<Manifest> parse(const std::string& text) { return Manifest::parse(text); }

// False means that parse returned normally. A LauncherError of another kind still returns true but
// fails the test through the EXPECT, and an exception of another type is not caught here, so it
// fails the test too.
bool rejected(const std::string& text) {
  try {
    Manifest::parse(text);
    return false;
  } catch (const LauncherError& e) {
    EXPECT_EQ(e.kind(), LauncherError::Kind::badManifest);
    return true;
  }
}

TEST(Manifest, ParsesTheExample) {
  // The numbers agree with each other: 10 bytes cut by K 4 give pieces of 4, 4 and 2, hence three
  // C lines, and their stored sizes 12 + 9 + 2 make the 23 on the S line.
  const std::string text = "V 2031-build-17\nT 1.4\nR Game.app\nK 4\nS 10 23\nF 0 10 " + H1 +
                           " data/intro.txt\nC " + H2 + " 12 1\nC " + H3 + " 9 1\nC " + H1 + " 2 0\n";
  auto m = parse(text);
  EXPECT_EQ(m->version, "2031-build-17");
  EXPECT_EQ(m->title, "1.4");
  EXPECT_EQ(m->run, "Game.app");
  EXPECT_EQ(m->chunk, 4);
  EXPECT_EQ(m->size, 10);
  EXPECT_EQ(m->packed, 23);
  ASSERT_EQ(m->files.size(), 1u);
  const FileEntry& f = *m->files[0];
  EXPECT_EQ(f.path, "data/intro.txt");
  EXPECT_EQ(f.size, 10);
  EXPECT_EQ(f.hash, H1);
  EXPECT_FALSE(f.exec);
  ASSERT_EQ(f.chunks.size(), 3u);
  EXPECT_EQ(f.chunks[0], (ChunkRef{H2, 12, Codec::gzip}));
  EXPECT_EQ(f.chunks[2], (ChunkRef{H1, 2, Codec::plain}));
  EXPECT_EQ(m->text, text);
}

// The second text holds what a careless writer would lose: spaces around a version, an empty
// title, a file without chunks, and totals that differ from the sums. Its files add up to 8 bytes
// and its chunks to 7, yet S 3 3 must come back as given.
TEST(Manifest, WriteGivesBackWhatParseRead) {
  // Texts in the writer's own form: parsing and writing each gives it back
  // byte for byte, so the publisher's output is exactly what launchers read.
  const std::string texts[] = {
      "V 2031-build-17\nT 1.4\nR Game.app\nK 4\nS 10 23\nF 0 10 " + H1 + " data/intro.txt\nC " + H2 +
          " 12 1\nC " + H3 + " 9 1\nC " + H1 + " 2 0\n",
      "V  a b \nT \nR Game.app/run me\nK 1048576\nS 3 3\nF 1 3 " + H1 + " Game.app/run me\nC " + H1 +
          " 3 0\nF 0 0 " + H2 + " данные/пустой файл\nF 0 5 " + H3 + " x\nC " + H3 + " 4 1\n",
  };
  for (const std::string& text : texts) {
    auto m = parse(text);
    EXPECT_EQ(m->write(), text);
    EXPECT_EQ(parse(m->write())->write(), text);
  }
}

// The records are views into storage the entries share: an entry outlives
// the manifest that made it, a hand-built manifest keeps copies of what it
// was given, and a huge build's duplicate is found however far apart.
TEST(Manifest, RecordsLiveAsLongAsTheirEntries) {
  std::string text = head;
  // File i stores its chunk as i bytes under a hash ending in i % 10, so each hash comes 300 times
  // with different sizes. Only files 0 to 9 count towards packed, which gives 45.
  for (int i = 0; i < 3000; ++i) {
    const std::string h = std::string(63, 'a') + std::to_string(i % 10);
    text += "F " + std::to_string(i % 2) + " 4 " + h + " data/file-" + std::to_string(i) + "\nC " + h + " " +
            std::to_string(i) + " 1\n";
  }
  // Declared outside the block so that this one entry is all that remains once the manifest is
  // gone.
  std::shared_ptr<FileEntry> kept;
  {
    auto m = Manifest::parse(text);
    ASSERT_EQ(m->files.size(), 3000u);
    EXPECT_EQ(m->packed, 0 + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 9);  // ten distinct chunks, first sizes
    kept = m->files[1234];
    // The new content has the same length, so it overwrites the caller's characters in place, and
    // a view into them would now read as x.
    text.assign(text.size(), 'x');  // parse took its own copy
  }
  EXPECT_EQ(kept->path, "data/file-1234");
  EXPECT_EQ(kept->hash, std::string(63, 'a') + "4");
  EXPECT_FALSE(kept->exec);
  ASSERT_EQ(kept->chunks.size(), 1u);
  // The entry keeps the stored size from its own C line, 1234, although the packed total counted
  // this hash with the 4 from file 4.
  EXPECT_EQ(kept->chunks[0], (ChunkRef{std::string(63, 'a') + "4", 1234, Codec::gzip}));

  std::string dup = head;
  // All these files share one hash and have no chunks, which is allowed: only paths must be
  // unique. The f7 added below has another hash and comes 3000 lines after its twin, so the path
  // alone must give it away.
  for (int i = 0; i < 3000; ++i) dup += "F 0 0 " + H1 + " f" + std::to_string(i) + "\n";
  EXPECT_NO_THROW(Manifest::parse(dup));
  EXPECT_THROW(Manifest::parse(dup + "F 0 0 " + H2 + " f7\n"), LauncherError);

  Manifest built;
  {
    std::string path = "a/long enough to live on the heap.txt", hash = H3, chunk = H2;
    built.run = "Game.app";
    built.chunk = 4;
    FileEntry& f = built.add(path, 3, hash, true);
    // The chunk's hash goes through keep because the reference is pushed straight into the entry,
    // while path and hash were handed to add. Without a kept copy it would show the question marks
    // written below.
    f.chunks.push_back(ChunkRef{built.keep(chunk), 5, Codec::plain});
    path.assign(path.size(), '?');
    hash.assign(hash.size(), '?');
    chunk.assign(chunk.size(), '?');
  }
  // Writing from a copy, after the source strings are gone, checks that copying a manifest keeps
  // its records readable. S stays 0 0 despite a 3-byte file and a 5-byte chunk: totals are derived
  // in parsing, not in add or write.
  const Manifest copy = built;
  EXPECT_EQ(copy.write(), "V \nT \nR Game.app\nK 4\nS 0 0\nF 1 3 " + H3 + " a/long enough to live on the heap.txt\nC " +
                              H2 + " 5 0\n");
}

TEST(Manifest, AcceptedLines) {
  struct Case {
    const char* name;
    std::string lines;  // after `head`
    std::function<void(const Manifest&)> expect;
  };
  const Case cases[] = {
      {"values keep their spaces", "V  a b \nT \nF 1 0 " + FH + " x\n",
       [](const Manifest& m) {
         EXPECT_EQ(m.version, " a b ");
         EXPECT_EQ(m.title, "");
         EXPECT_TRUE(m.files[0]->exec);
       }},
      {"last V, T, R and K win", "V a\nV b\nR Other\nK 9\nF 0 0 " + FH + " x\n",
       [](const Manifest& m) {
         // `head` has already set Game.app and 4, so these values show that a later line replaces
         // an earlier one.
         EXPECT_EQ(m.version, "b");
         EXPECT_EQ(m.run, "Other");
         EXPECT_EQ(m.chunk, 9);
       }},
      {"path with spaces", "F 0 5 " + FH + " my dir/a b.txt\n",
       [](const Manifest& m) {
         EXPECT_EQ(m.files[0]->hash, FH);
         EXPECT_EQ(m.files[0]->path, "my dir/a b.txt");
       }},
      {"exec and gz are exactly \"1\"", "F 01 4 " + FH + " a\nC " + H1 + " 4 01\nF yes 0 " + FH + " b\nC " + H2 + " 4 true\n",
       [](const Manifest& m) {
         // The flag is compared as text, so 01 is not 1, and words such as yes or true also mean
         // no.
         EXPECT_FALSE(m.files[0]->exec);
         EXPECT_EQ(m.files[0]->chunks[0].codec, Codec::plain);
         EXPECT_FALSE(m.files[1]->exec);
       }},
      {"C fields separated by runs of spaces", "F 0 4 " + FH + " a\nC   " + H1 + "    7  1  \n",
       [](const Manifest& m) { EXPECT_EQ(m.files[0]->chunks[0], (ChunkRef{H1, 7, Codec::gzip})); }},
      {"integers with signs", "F 0 +5 " + FH + " a\nC " + H1 + " -3 0\n",
       [](const Manifest& m) {
         // Signs are read as part of the number, and a negative stored size gets through parsing
         // unchanged.
         EXPECT_EQ(m.files[0]->size, 5);
         EXPECT_EQ(m.files[0]->chunks[0].stored, -3);
       }},
      {"ignored lines: short, no space, other keys", "x\nVV\nQ whatever\n\n\nF 0 1 " + FH + " a\nZ\n",
       [](const Manifest& m) { EXPECT_EQ(m.files.size(), 1u); }},
      {"derived sums count a shared chunk once", "F 0 6 " + FH + " a\nC " + H1 + " 10 1\nC " + H2 + " 3 0\nF 0 4 " + FH + " b\nC " + H1 + " 99 1\n",
       [](const Manifest& m) {
         EXPECT_EQ(m.packed, 13);  // the first occurrence supplies the stored size
         EXPECT_EQ(m.size, 10);
       }},
      {"S with a 0 second field derives both", "S 500 0\nF 0 4 " + FH + " a\nC " + H1 + " 3 0\n",
       [](const Manifest& m) {
         // The second field alone decides: being 0, it discards the 500 as well, and both totals
         // come from the lines.
         EXPECT_EQ(m.packed, 3);
         EXPECT_EQ(m.size, 4);
       }},
      {"S 0 77 keeps both", "S 0 77\nF 0 4 " + FH + " a\nC " + H1 + " 3 0\n",
       [](const Manifest& m) {
         // Here the second field is not 0, so the first stays 0 instead of becoming the 4 bytes of
         // the file.
         EXPECT_EQ(m.packed, 77);
         EXPECT_EQ(m.size, 0);
       }},
      {"S runs of spaces, extra fields ignored", "S   8   9  10\nF 0 4 " + FH + " a\n",
       [](const Manifest& m) {
         EXPECT_EQ(m.size, 8);
         EXPECT_EQ(m.packed, 9);
       }},
      {"S with one field is ignored, earlier S stays", "S 8 9\nS 5\nF 0 4 " + FH + " a\n",
       [](const Manifest& m) { EXPECT_EQ(m.packed, 9); }},
      {"S with a non-number reads it as 0", "S x 9\nF 0 4 " + FH + " a\n",
       [](const Manifest& m) {
         // The unreadable size becomes 0 and is not derived, because the 9 after it is a usable
         // packed total.
         EXPECT_EQ(m.size, 0);
         EXPECT_EQ(m.packed, 9);
       }},
      {"non-ASCII key characters and paths", "\xC3\xA9 x\nF 0 1 " + FH + " \xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0/a\\b\n",
       [](const Manifest& m) { EXPECT_EQ(m.files[0]->path, "\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0/a\\b"); }},
      // A key carrying a combining mark is another key: the line is ignored.
      {"combining mark after the key", "V\xCC\x81 x\nF 0 1 " + FH + " a\n",
       [](const Manifest& m) { EXPECT_EQ(m.version, ""); }},
      // A space carrying a combining mark is not the separator after the key.
      {"combining mark on the space after the key", "V \xCC\x81x\nF 0 1 " + FH + " a\n",
       [](const Manifest& m) { EXPECT_EQ(m.version, ""); }},
      // ...and not a field separator either: it stays inside the path.
      {"combining mark on a space inside F", "F 0 1 " + FH + " a \xCC\x81" "b\n",
       [](const Manifest& m) { EXPECT_EQ(m.files[0]->path, "a \xCC\x81" "b"); }},
      {"CR LF inside a value is one character", "T a\r\nb\nF 0 1 " + FH + " a\n",
       [](const Manifest& m) { EXPECT_EQ(m.title, "a\r\nb"); }},
      {"invalid UTF-8 bytes count one each", "T \xFF\xFE\nF 0 1 " + FH + " \xFF\n",
       [](const Manifest& m) {
         EXPECT_EQ(m.title, "\xFF\xFE");
         EXPECT_EQ(m.files[0]->path, "\xFF");
       }},
      {"invalid byte as key", "\xFF x\n\xFF\n\xE2\x82 y\nF 0 1 " + FH + " a\n",
       [](const Manifest& m) { EXPECT_EQ(m.files.size(), 1u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = head + c.lines;
    std::shared_ptr<Manifest> m;
    // A throw must end the test here, since m would still be null when the case's expect
    // dereferences it.
    ASSERT_NO_THROW(m = parse(text));
    c.expect(*m);
    EXPECT_EQ(m->text, text);
  }
}

TEST(Manifest, RejectedTexts) {
  // A valid line, so that a case using it fails for its own flaw only. Cases about R or K spell
  // out their opening, as `head` would already supply good values.
  const std::string file = "F 0 1 " + FH + " a\n";
  struct Case {
    const char* name;
    std::string text;
  };
  // F lines split at every single space, which lets a path keep its spaces but turns a doubled
  // space before the path into an empty field; C lines skip runs of spaces. CR LF counts as one
  // character and not as a line end, so that text is a single R line with no K or F. The overflow
  // cases go one past the largest 64-bit value, 9223372036854775807.
  const Case cases[] = {
      {"only V lines", "V 1\nV 2\n"},
      {"empty text", ""},
      {"no files", head},
      {"no run", "K 4\n" + file},
      {"K 0", "R a\nK 0\n" + file},
      {"K negative", "R a\nK -4\n" + file},
      {"K not a number", "R a\nK four\n" + file},
      {"K with a space", "R a\nK 4 \n" + file},
      {"K overflowing", "R a\nK 9223372036854775808\n" + file},
      {"unsafe run", "R ../Game.app\nK 4\n" + file},
      {"C before F", head + "C " + H1 + " 1 0\n" + file},
      {"C with two fields", head + file + "C " + H1 + " 1\n"},
      {"C with four fields", head + file + "C " + H1 + " 1 0 x\n"},
      {"C stored not a number", head + file + "C " + H1 + " 1x 0\n"},
      {"F with three fields", head + "F 0 1 h\n"},
      {"F hash empty (two spaces)", head + "F 0 5  my dir/a b.txt\n"},
      {"F hash not hex", head + "F 0 1 h a\n"},
      {"F hash upper-case", head + "F 0 1 " + std::string(64, 'F') + " a\n"},
      {"F hash one digit short", head + "F 0 1 " + std::string(63, 'f') + " a\n"},
      {"F size not a number", head + "F 0 1x " + FH + " a\n"},
      {"F size with a leading space", head + "F 0  1 h a\n"},
      {"F size empty", head + "F 0  " + FH + " a\n"},
      {"F size only a sign", head + "F 0 + " + FH + " a\n"},
      {"F path with ..", head + "F 0 1 " + FH + " a/../b\n"},
      {"F path absolute", head + "F 0 1 " + FH + " /etc/passwd\n"},
      {"F path with //", head + "F 0 1 " + FH + " a//b\n"},
      {"F path with trailing /", head + "F 0 1 " + FH + " a/\n"},
      {"F path with a . piece", head + "F 0 1 " + FH + " ./a\n"},
      {"F path into the state folder", head + "F 0 1 " + FH + " .zv/state.txt\n"},
      {"CR LF line ends", "R a\r\nK 4\r\nF 0 1 " + FH + " a\r\n"},
      {"derived size overflows", head + "F 0 9223372036854775807 " + FH + " a\nF 0 1 " + FH + " b\n"},
      {"derived packed overflows",
       head + file + "C " + H1 + " 9223372036854775807 0\nC " + H2 + " 1 0\n"},
      {"same path twice, other content", head + file + "F 0 2 " + FH + " b\nF 1 3 " + FH + " a\n"},
      {"same path twice, same content", head + file + file},
      {"same path with spaces twice", head + "F 0 1 " + FH + " a b\nF 0 1 " + FH + " c\nF 0 1 " + FH + " a b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(rejected(c.text));
  }
}

TEST(Manifest, SafePaths) {
  // Near misses stand beside the forbidden names: three dots and .zvx are ordinary, and a
  // backslash is a plain character, so a\..\b is one name. The state folder is refused in any
  // letter case. Rows with a zero byte give their length, because a string built from the bare
  // literal would end at that byte.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"a/b/c.txt", true},
      {"dir with space/x y", true},
      {"a\\..\\b", true},
      {"...", true},
      {".zvx/a", true},
      {"a/.zv/b", true},  // only the state folder at the top is the engine's
      {".hidden", true},
      {"", false},
      {"/", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {".", false},
      {"..", false},
      {"a/./b", false},
      {"a/..", false},
      {".zv", false},
      {".zv/state.txt", false},
      {".ZV/state.txt", false},
      {"../\xCC\x81", false},  // a slash carrying a mark still separates on disk
      {std::string("..\0/x", 5), false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(Manifest::safe(path), safe) << path;
}

}  // namespace
}  // namespace zv
