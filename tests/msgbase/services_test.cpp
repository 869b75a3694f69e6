#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "msgbase/services.h"
#include "test_support.h"

namespace tolvar {
namespace {

TEST(Crc32, StandardCheckValueBeforeInversion) {
  const std::string data = "123456789";
  const uint32_t crc = crc32_update(data.data(), data.size(), 0xFFFFFFFFu);
  EXPECT_EQ(crc, 0x340BC6D9u);
  EXPECT_EQ(~crc, 0xCBF43926u);  // the standard CRC-32 check value

  // Continuing over pieces gives the same as one pass; nothing is inverted.
  uint32_t pieces = crc32_update(data.data(), 4, 0xFFFFFFFFu);
  pieces = crc32_update(data.data() + 4, 5, pieces);
  EXPECT_EQ(pieces, crc);
  EXPECT_EQ(crc32_update(data.data(), 0, 0x12345678u), 0x12345678u);
  EXPECT_EQ(crc32_update("\0", 1, 0), 0u);
}

TEST(ContainsText, Table) {
  struct Case {
    std::string pattern;
    std::string subject;
    std::optional<std::size_t> found;
  };
  const Case cases[] = {
      {"aab", "xaaab", 2},       // a broken-off partial match hides nothing
      {"AREA", "the area:", 4},  // letter case ignored both ways
      {"area", "THE AREA:", 4},
      {"abc", "abd", std::nullopt},
      {"abcd", "abc", std::nullopt},  // pattern longer than the subject
      {"", "x", 0},                   // an empty pattern is found in any subject
      {"", "", std::nullopt},         // but not in an empty one
      {"x", "", std::nullopt},
      {"\xE4", "b\xE4", 1},             // bytes above 'z' compare unchanged
      {"\xE4", "b\xC4", std::nullopt},  // only a..z change case
      {"[", "{[", 1},
      // Double-byte characters: lead 0x81..0xFE with trail 0x40..0x7E or 0xA1..0xFE.
      {"A",
       "\x81"
       "A",
       std::nullopt},  // the A is the trail of one character
      {"A",
       "\x81"
       "AA",
       2},  // the second A stands alone
      {"B",
       "\x81\xA1"
       "B",
       2},
      {"\x81"
       "A",
       "\x81"
       "A",
       std::nullopt},  // a double-byte pattern is never found
      {"",
       "\x81"
       "A",
       0},
      {"\x81", "x\x81", 1},  // a lone lead at the end is a single byte
      {"\x81"
       "0",
       "\x81"
       "0",
       0},                      // '0' is no trail: two single bytes
      {"\x81", "\x81\x7F", 0},  // 0x7F is no trail either
      {"\x81", "\x81\x80", 0},
      {"a",
       "\xFF"
       "a",
       1},  // 0xFF is no lead
      {"\xA0",
       "\x82\xA0"
       "0",
       1},  // 0xA0 is no trail: it stands alone
      {"e",
       "\x82\xA0"
       "e",
       std::nullopt},  // ...but leads the next pair
      {"0",
       "\xA1\xA1\xA1"
       "0",
       3},  // lead and trail, then a lone byte
      {"\xA1"
       "0",
       "\xA1\xA1\xA1"
       "0",
       2},
      {"C",
       "\xA1\xA1\xA1"
       "C",
       std::nullopt},  // two double-byte characters
      {"AB",
       "\x81"
       "AA",
       std::nullopt},  // after a double-byte character too little is left
      {"xy",
       "\x81"
       "Axy",
       2},  // a match that ends the subject
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contains_text(c.pattern, c.subject), c.found)
        << "pattern '" << c.pattern << "' subject '" << c.subject << "'";
  }
}

TEST(Separators, AppendAndStrip) {
  struct Case {
    std::string text, appended, stripped;
  };
  const Case cases[] = {
      {"", "", ""},
      {"/", "/", ""},
      {"mail", "mail/", "mail"},
      {"mail/", "mail/", "mail"},
      {"mail//", "mail//", "mail/"},
  };
  for (const Case& c : cases) {
    std::string a = c.text;
    append_separator('/', a);
    EXPECT_EQ(a, c.appended) << c.text;
    std::string s = c.text;
    strip_separator('/', s);
    EXPECT_EQ(s, c.stripped) << c.text;
  }
  std::string dos = "c:\\mail";
  append_separator('\\', dos);
  EXPECT_EQ(dos, "c:\\mail\\");
}

TEST(Existence, FilesAndDirectories) {
  test::ScratchDir dir;
  test::write_file(dir / "Echo.MSG", "x");
  std::filesystem::create_directory(dir / "area");

  EXPECT_TRUE(file_exists(dir / "echo.msg"));
  EXPECT_FALSE(file_exists(dir / "area"));
  EXPECT_FALSE(file_exists(dir / "other.msg"));

  EXPECT_TRUE(directory_exists("/"));
  EXPECT_TRUE(directory_exists(dir / "area"));
  EXPECT_TRUE(directory_exists(dir / "area/"));
  EXPECT_TRUE(directory_exists(dir / "area\\"));
  EXPECT_FALSE(directory_exists(dir / "area//x"));
  EXPECT_FALSE(directory_exists(dir / "Echo.MSG"));
  EXPECT_FALSE(directory_exists(dir / "missing"));
  EXPECT_FALSE(directory_exists(""));

  // A directory is found whatever the letter case of its last component;
  // a file of that name is no directory.
  std::filesystem::create_directory(dir / "Net");
  EXPECT_EQ(resolve_directory(dir / "area"), dir / "area");
  EXPECT_EQ(resolve_directory(dir / "AREA"), dir / "area");
  EXPECT_EQ(resolve_directory(dir / "AREA/"), dir / "area");
  EXPECT_EQ(resolve_directory(dir / "net"), dir / "Net");
  EXPECT_EQ(resolve_directory(dir / "echo.msg"), dir / "echo.msg");
  EXPECT_EQ(resolve_directory(dir / "missing"), dir / "missing");
  EXPECT_EQ(resolve_directory(""), "");
}

TEST(CommitHandle, OpenAndClosedFiles) {
  test::ScratchDir dir;
  platform::File f =
      platform::File::open(dir / "x", platform::open_read_write | platform::open_create);
  ASSERT_TRUE(f.is_open());
  EXPECT_TRUE(commit_handle(f));
  f.close();
  EXPECT_FALSE(commit_handle(f));
}

TEST(ReadDecimal, TheStandardConversionWithinItsText) {
  const struct {
    std::string_view text;
    long value;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"12x", 12},
      {" \t\n+7", 7},
      {"-3/1", -3},
      {"- 3", 0},
      {"99999999999999999999", LONG_MAX},
      {"-99999999999999999999", LONG_MIN},
      {std::string_view("12345", 3), 123},  // ends with the view, not at a NUL
  };
  for (const auto& c : cases) EXPECT_EQ(read_decimal(c.text), c.value) << c.text;
}

TEST(TrimSpaces, BothEndsOfTheGivenSet) {
  const struct {
    std::string_view text, spaces, trimmed;
  } cases[] = {
      {"", " ", ""},
      {"   ", " ", ""},
      {"  a b  ", " ", "a b"},  // inner spaces stay
      {"\ta\t", " ", "\ta\t"},  // only the set is cut
      {" \t*a*\t ", "* \t", "a"},
      {"x", " ", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_spaces(c.text, c.spaces), c.trimmed) << c.text;
  // The answer is a piece of the text, never a copy.
  const std::string_view text = " ab ";
  EXPECT_EQ(trim_spaces(text).data(), text.data() + 1);
}

}  // namespace
}  // namespace tolvar
