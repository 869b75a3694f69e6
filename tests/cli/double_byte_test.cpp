// `~` patterns on subjects in 8-bit code pages, end to end: by default every
// byte is one character; DOUBLEBYTE ON reads byte pairs from 0x81 on as
// double-byte characters, which nothing matches.
#include <gtest/gtest.h>

#include "scan_fixture.h"

namespace tolvar::test {
namespace {

// CP866 "Privet vsem" (hello all); CP437 "Viele Gruesse" with u-umlaut and
// sharp s; CP866 "mir" (three letters) glued to an ASCII word.
const std::string cp866_hello = "Re: \x8f\xe0\xa8\xa2\xa5\xe2 \xa2\xe1\xa5\xac";
const std::string cp437_greetings =
    "Viele Gr\x81\xe1"
    "e";
const std::string cp866_glued =
    "\xac\xa8\xe0"
    "FIDO";

const std::string masks =
    "MASK *,*,*,*,~\x8f\xe0\xa8\xa2\xa5\xe2,*\nACTION COPY cyrillic\n"
    "MASK *,*,*,*,~gr\x81\xe1"
    "e,*\nACTION COPY latin\n"
    "MASK *,*,*,*,~fido,*\nACTION COPY fido\n";

void write_area(const ScratchDir& dir) {
  int n = 0;
  for (const std::string& subject : {cp866_hello, cp437_greetings, cp866_glued, std::string("Hi")})
    write_file(dir / ("netmail/" + std::to_string(++n) + ".msg"),
               netmail("Ann", "Bob", subject, "Text\r").bytes());
}

TEST(CliDoubleByte, EveryByteIsOneCharacterByDefault) {
  ScratchDir dir;
  write_area(dir);
  const RunResult run =
      run_with_config(dir, "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR netmail\n" + masks);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      reported_on_console_and_log(run, dir / "tolvar.log",
                                  {"Scanning netmail (4 msgs)\n", "Copied msg#1 to cyrillic.\n",
                                   "Copied msg#2 to latin.\n", "Copied msg#3 to fido.\n"}));
  EXPECT_EQ(RawMsg::parse(read_file(dir / "cyrillic/2.msg")).subject, cp866_hello);
  EXPECT_EQ(RawMsg::parse(read_file(dir / "latin/2.msg")).subject, cp437_greetings);
  EXPECT_EQ(RawMsg::parse(read_file(dir / "fido/2.msg")).subject, cp866_glued);
}

TEST(CliDoubleByte, DoubleByteOnMatchesNoneOfThemAndTheListingSaysSo) {
  ScratchDir dir;
  write_area(dir);
  const RunResult run =
      run_with_config(dir, "HOME 2:280/1.0\nDOUBLEBYTE ON\nSCANDIR netmail\n" + masks, {"-D"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Reading: tolvar.cfg\n"
                            "\nDOUBLEBYTE ON: ~ patterns read double-byte characters\n"
                            "\nMask 1:\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("Found a match"), std::string::npos) << run.output;
  EXPECT_TRUE(msg_numbers(dir / "cyrillic").empty());
  EXPECT_TRUE(msg_numbers(dir / "latin").empty());
  EXPECT_TRUE(msg_numbers(dir / "fido").empty());

  // DOUBLEBYTE OFF is the default reading, and the listing adds nothing.
  const RunResult off =
      run_with_config(dir, "HOME 2:280/1.0\nDOUBLEBYTE OFF\nSCANDIR netmail\n" + masks, {"-D"});
  EXPECT_EQ(off.status, 1);
  EXPECT_EQ(off.output.find("DOUBLEBYTE"), std::string::npos) << off.output;
  EXPECT_EQ(msg_numbers(dir / "cyrillic"), (std::vector<int>{2}));
}

}  // namespace
}  // namespace tolvar::test
