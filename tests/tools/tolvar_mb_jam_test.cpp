// tolvar-mb over JAM areas: list and dump through the layer, check of the
// four files, and no area made or changed by any verb.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "jam_files.h"
#include "msgbase/area.h"
#include "test_support.h"

namespace tolvar::test {
namespace {

// These areas are plain files directly in the scratch directory, so each entry can be read as a
// file. A file added, removed or rewritten makes two snapshots differ.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    files[fs::relative(entry.path(), root).string()] = read_file(entry.path().string());
  }
  return files;
}

// Builds a live message from the fields the tests vary. The subfield numbers are those of JAM: 2
// is the sender, 3 the recipient, 0 and 1 the origin and destination addresses, 6 the subject.
RawJamMessage message(const std::string& to, const std::string& subject, const std::string& text) {
  RawJamMessage m;
  m.subfields = {{2, "Joe Sysop"}, {3, to}, {0, "2:280/1.5"}, {1, "2:280/2"}, {6, subject}};
  m.header.attributes = 0x05;                       // Loc Pvt
  // The stamp counts seconds from 1970 with no zone shift: 8829 days make 762825600, and the
  // remaining 54246 seconds are 15:04:06.
  m.header.written = m.header.arrived = 762879846;  // 5 Mar 1994 15:04:06
  m.text = text;
  return m;
}

TEST(TolvarMbJam, MissingAreaIsAnErrorAndIsNotCreated) {
  ScratchDir dir;
  for (const char* verb : {"list", "dump", "check"}) {
    RunResult r = run_tolvar_mb({verb, "!nowhere"}, dir.str());
    EXPECT_EQ(r.status, 2) << verb;
    // Only the area's name is looked for, so the wording may differ between verbs.
    EXPECT_NE(r.output.find("nowhere"), std::string::npos) << verb << ": " << r.output;
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TolvarMbJam, SoundAreaIsListedDumpedAndOk) {
  ScratchDir dir;
  RawJamArea raw;
  // The count covers live messages only. It must be 2, not 3, or the check below would report it.
  raw.fixed.active = 2;
  RawJamMessage killed = message("Bob", "Gone", "");
  killed.deleted = true;
  raw.messages = {message("Ann", "Hello", "Hi\r"), killed, message("Cy", "Again", "")};
  // Subfield 4 is the message id and comes out as a control line. Subfield 2001 holds SEEN-BY data
  // and comes out as a line of the text.
  raw.messages[2].subfields.push_back({4, "2:280/1.5 12345678"});
  raw.messages[2].subfields.push_back({2001, "280/1 2"});
  raw.write(dir / "area");
  const auto before = snapshot(dir.path());

  RunResult r = run_tolvar_mb({"list", "!area"}, dir.str());
  EXPECT_EQ(r.status, 0) << r.output;
  // The deleted message leaves a gap: the third message keeps number 3 rather than moving up to 2.
  EXPECT_EQ(r.output,
            "1\t1\tJoe Sysop\tAnn\tHello\tPvt Loc\n"
            "3\t3\tJoe Sysop\tCy\tAgain\tPvt Loc\n");

  r = run_tolvar_mb({"dump", "!area", "3"}, dir.str());
  EXPECT_EQ(r.status, 0) << r.output;
  // This message was stored with no text, so the 17 bytes are the SEEN-BY line rebuilt from its
  // subfield: 16 characters and a carriage return.
  EXPECT_EQ(r.output,
            "number: 3\n"
            "uid: 3\n"
            "from_name: Joe Sysop\n"
            "to_name: Cy\n"
            "subject: Again\n"
            "orig: 2:280/1.5\n"
            "dest: 2:280/2.0\n"
            "attr: 0x00000101 Pvt Loc\n"
            "written: 1994-03-05 15:04:06 (0x1C65 0x7883)\n"
            "arrived: 1994-03-05 15:04:06 (0x1C65 0x7883)\n"
            "utc_offset: 0\n"
            "reply_to: 0\n"
            "replies: 0 0 0 0 0 0 0 0 0 0\n"
            "fts_date: \n"
            "control: 1 line\n"
            "^AMSGID: 2:280/1.5 12345678\n"
            "text: 17 bytes\n"
            "SEEN-BY: 280/1 2\n"
            "\n");

  // A trailing slash and another letter case must both lead to the same files.
  for (const char* spec : {"!area", "!area/", "!AREA"}) {
    r = run_tolvar_mb({"check", spec}, dir.str());
    EXPECT_EQ(r.status, 0) << spec << ": " << r.output;
    EXPECT_EQ(r.output, "OK\n") << spec;
  }
  EXPECT_EQ(snapshot(dir.path()), before);
}

// Nine sound messages are built and then damaged one by one in memory. Entry k belongs to message
// k + 1, and entry 0 stays sound.
TEST(TolvarMbJam, CheckReportsEveryProblem) {
  ScratchDir dir;
  RawJamArea raw;
  raw.fixed.active = 7;
  for (int i = 0; i < 9; ++i) raw.messages.push_back(message("To", "S", "text"));
  raw.build();
  raw.jhr[1] = 'X';  // the fixed header's signature
  // An index entry is 8 bytes with the header's offset in the last 4. The lambda reads the index
  // as it stands at the time of the call.
  const auto header = [&](int k) { return u32_at(raw.jdx, 8 * k + 4); };
  // These two offsets are kept now because the next lines overwrite them in the index, and the
  // expected report still needs them.
  const uint32_t header_1 = header(1), header_2 = header(2);
  raw.jdx.replace(8 * 1 + 4, 4, le32(static_cast<uint32_t>(raw.jhr.size())));  // past the end
  // Offset 16 is inside the file but below 1024, where the message headers begin.
  raw.jdx.replace(8 * 2 + 4, 4, le32(16));              // into the fixed header
  raw.jhr[header(3)] = 'X';                             // bad signature
  raw.jhr.replace(header(4) + 48, 4, le32(40));         // another number
  // Offset 8 is the subfield length. The value is the largest signed 32-bit number, so adding it
  // to an offset must not be allowed to wrap round to something that seems to fit.
  raw.jhr.replace(header(5) + 8, 4, le32(0x7FFFFFFF));  // subfields past the end
  // The five subfields take 17, 10, 17, 15 and 9 bytes, 68 in all. With the length cut to 65, the
  // last one starts at 59 and has only 6 bytes left for its 9.
  raw.jhr.replace(header(6) + 8, 4, le32(u32_at(raw.jhr, header(6) + 8) - 3));  // do not fit
  // Each text is 4 bytes, so the eighth starts at 28 in a file of 36, and 500 bytes from there run
  // past the end.
  raw.jhr.replace(header(7) + 64, 4, le32(500));                                // text past .jdt
  // The header of message 9 is still live in the file, but it gets no line as unnamed: the walk of
  // the headers ends earlier, at the broken one of message 4.
  raw.jdx.replace(8 * 8, 8, le32(~0u) + le32(~0u));  // an entry with no message
  // Nine entries make 72 bytes, and these three bring the index to 75.
  raw.jdx += "xyz";
  write_file(dir / "area.jhr", raw.jhr);
  write_file(dir / "area.jdt", raw.jdt);
  write_file(dir / "area.jdx", raw.jdx);
  write_file(dir / "area.jlr", "");
  const auto before = snapshot(dir.path());

  RunResult r = run_tolvar_mb({"check", "!area"}, dir.str());
  EXPECT_EQ(r.status, 1);
  const std::string jhr = "area.jhr", jdx = "area.jdx", jdt = "area.jdt";
  const std::string jhr_size = std::to_string(raw.jhr.size());
  // The order is part of the test: first the fixed header and the index size, then the entries in
  // turn, then the walk through the headers, and last the count.
  EXPECT_EQ(r.output,
            jhr + ": the fixed header's signature is not \"JAM\" and a zero byte\n" + jdx +
                ": 75 bytes, not a whole number of 8-byte entries\n" + jdx +
                ": entry 1 (message 2): header offset " + jhr_size +
                " lies outside the headers of " + jhr + "\n" + jdx +
                ": entry 2 (message 3): header offset 16 lies outside the headers of " + jhr +
                "\n" + jdx + ": entry 3 (message 4): the header at " + std::to_string(header(3)) +
                " has no valid signature and revision\n" + jdx +
                ": entry 4 (message 5): the header at " + std::to_string(header(4)) +
                " is message 40\n" + jhr +
                ": message 6: its 2147483647 bytes of subfields run past the end of the file\n" +
                jhr + ": message 7: the subfield at 59 does not fit its subfield_length " +
                std::to_string(u32_at(raw.jhr, header(6) + 8)) + "\n" + jdt +
                ": message 8: its text of 500 bytes at 28 lies outside the 36-byte file\n" +
                // The entries of messages 2 and 3 lead elsewhere; the walk of the
                // headers stops at the one with a bad signature.
                jhr + ": the live header at " + std::to_string(header_1) +
                " (message 2) is named by no index entry\n" + jhr + ": the live header at " +
                std::to_string(header_2) + " (message 3) is named by no index entry\n" + jhr +
                ": no message header at " + std::to_string(header(3)) +
                ", where the headers before it end\n" + jhr +
                ": active_count 7, but 4 messages are live\n");
  EXPECT_EQ(snapshot(dir.path()), before);

  // A file too short for its fixed header ends the check with this one finding. It is still status
  // 1, a damaged area, and not status 2, an area that cannot be opened.
  write_file(dir / "short.jhr", std::string(1000, '\0'));
  write_file(dir / "short.jdt", "");
  write_file(dir / "short.jdx", "");
  r = run_tolvar_mb({"check", "!short"}, dir.str());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "short.jhr: 1000 bytes, shorter than the 1024-byte fixed header\n");
}

// What a writer stopped part way (or a failed write that was not taken
// back) leaves behind the last message: a header no index entry names,
// whole or torn. A deleted header no entry names is a replaced message's
// old form, which is fine.
TEST(TolvarMbJam, CheckFindsHeadersThatNoIndexEntryNames) {
  ScratchDir dir;
  RawJamArea raw;
  // The count stays at 1 in spite of the extra header, so the unnamed header is the only finding.
  raw.fixed.active = 1;
  raw.messages = {message("Ann", "Hello", "Hi\r")};
  raw.build();
  RawJamHeader orphan;
  orphan.number = 2;
  const std::string subs = subfield_bytes({{2, "Joe Sysop"}, {3, "Bob"}, {6, "Lost"}});
  orphan.subfield_length = static_cast<uint32_t>(subs.size());
  // The text is placed right after the first message's, where "Lost" and a carriage return are
  // added below, so the orphan is whole in itself.
  orphan.text_offset = static_cast<uint32_t>(raw.jdt.size());
  orphan.text_length = 5;
  RawJamHeader old = orphan;
  // The top attribute bit marks a JAM message as deleted. This copy stands before the orphan, so
  // the walk must pass over it without a finding and go on.
  old.attributes = 0x80000000u;
  old.text_length = 0;
  const std::string deleted_one = old.bytes() + subs;
  // The orphan starts after the sound headers and the deleted one. Every expected message below
  // names this offset.
  const std::size_t orphan_at = raw.jhr.size() + deleted_one.size();
  const std::string jhr = raw.jhr + deleted_one + orphan.bytes() + subs;
  write_file(dir / "area.jhr", jhr);
  write_file(dir / "area.jdt", raw.jdt + "Lost\r");
  write_file(dir / "area.jdx", raw.jdx);
  write_file(dir / "area.jlr", "");

  RunResult r = run_tolvar_mb({"check", "!area"}, dir.str());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "area.jhr: the live header at " + std::to_string(orphan_at) +
                          " (message 2) is named by no index entry\n");

  // Torn: the subfields run past the end, or not even the 76 bytes are there.
  write_file(dir / "area.jhr", jhr.substr(0, jhr.size() - 3));
  r = run_tolvar_mb({"check", "!area"}, dir.str());
  EXPECT_EQ(r.status, 1);
  // Three bytes are missing from the end, so the 76-byte header is complete and its message number
  // can still be given.
  EXPECT_EQ(r.output, "area.jhr: the header at " + std::to_string(orphan_at) +
                          " (message 2) runs past the end of the file\n");
  write_file(dir / "area.jhr", jhr.substr(0, orphan_at + 40));
  r = run_tolvar_mb({"check", "!area"}, dir.str());
  EXPECT_EQ(r.status, 1);
  // With 40 of the 76 bytes there, no field can be relied on, so the report gives only size and
  // place.
  EXPECT_EQ(r.output, "area.jhr: 40 bytes at " + std::to_string(orphan_at) +
                          " are no whole message header\n");

  // Only the deleted header is left without an entry. The text of the lost message is still in the
  // text file, and bytes there that no header claims are no finding.
  write_file(dir / "area.jhr", jhr.substr(0, orphan_at));
  r = run_tolvar_mb({"check", "!area"}, dir.str());
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
}  // namespace tolvar::test
