// JAM areas whose files are damaged, and whose file operations fail: every
// operation fails cleanly (no crash, no read out of bounds, which the
// sanitizer build checks), and a failed write loses no message.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>

#include "jam_test_support.h"
#include "platform/platform.h"

namespace tolvar::test {
namespace {

using platform::FaultInjection;
using platform::FileOperation;

// Fails the calls numbered `first` to `last` (from 1) of `op` on paths
// ending in `suffix`; other calls go through.
platform::FaultHook failing(FileOperation op, std::string suffix, int first = 1,
                            int last = INT_MAX) {
  auto calls = std::make_shared<int>(0);
  return [=](FileOperation o, const std::string& path) {
    if (o != op || !path.ends_with(suffix)) return platform::FaultAnswer::pass();
    const int n = ++*calls;
    return n >= first && n <= last ? platform::FaultAnswer::fail(EIO)
                                   : platform::FaultAnswer::pass();
  };
}

RawJamMessage message_to(const std::string& to, const std::string& text) {
  RawJamMessage m;
  m.subfields = {{2, "From"}, {3, to}, {6, "Subject"}};
  m.text = text;
  return m;
}

// Three good messages; the test then damages the files.
RawJamArea three_messages() {
  RawJamArea raw;
  raw.fixed.active = 3;
  raw.messages = {message_to("One", "first"), message_to("Two", "second"),
                  message_to("Three", "third")};
  raw.build();
  return raw;
}

// A header file shorter than its fixed header is what a create stopped
// part way leaves: beside empty text and index files the area opens as a
// new one (said as a repair), beside messages the open fails and writes
// nothing.
TEST_F(JamTest, ShortFixedHeaderOpensAsANewAreaOnlyWithoutMessages) {
  for (std::size_t size : {1u, 24u, 1023u}) {
    SCOPED_TRACE(size);
    write_file(base() + ".jhr", RawFixed{}.bytes().substr(0, size));
    write_file(base() + ".jdt", "");
    write_file(base() + ".jdx", "");
    take_repair_note();
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(take_repair_note(), "fixed header cut short written anew");
    EXPECT_EQ(area->message_count, 0u);
    ASSERT_EQ(write_locked(area, jam_example_header(), "", "one"), 1u);
    ASSERT_EQ(area->ops.close_area(area), 0);
    const StoredJamArea files = parse_jam(base());
    EXPECT_EQ(files.base, 1u);
    EXPECT_EQ(files.live().size(), 1u);

    write_file(base() + ".jhr", RawFixed{}.bytes().substr(0, size));
    message_base_error = err_write;
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(message_base_error, err_write);
    EXPECT_EQ(get(".jhr").size(), size);  // nothing written
    EXPECT_EQ(get(".jdx").size(), 8u);
  }
}

struct Damage {
  const char* name;
  void (*apply)(RawJamArea& raw);
  bool listed;       // the walk still finds message 2
  bool replaceable;  // a replacement of message 2 can be opened
};

class JamDamage : public JamTest, public testing::WithParamInterface<Damage> {};

TEST_P(JamDamage, MessageTwoFailsCleanlyAndTheOthersRead) {
  RawJamArea raw = three_messages();
  GetParam().apply(raw);
  write_file(base() + ".jhr", raw.jhr);
  write_file(base() + ".jdt", raw.jdt);
  write_file(base() + ".jdx", raw.jdx);
  const std::string jhr = raw.jhr, jdx = raw.jdx;

  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->high_number, 3u);
  const std::vector<uint32_t> expected =
      GetParam().listed ? std::vector<uint32_t>{1, 2, 3} : std::vector<uint32_t>{1, 3};
  EXPECT_EQ(listed(area), expected);
  EXPECT_FALSE(read_jam(area, 2).opened);
  EXPECT_EQ(read_jam(area, 1).text, "first");
  EXPECT_EQ(read_jam(area, 3).text, "third");
  ASSERT_EQ(area->ops.lock_area(area), 0);
  MessageHandle* replacement = area->ops.open_message(area, msg_create, 2);
  EXPECT_EQ(replacement != nullptr, GetParam().replaceable);
  if (replacement != nullptr) area->ops.close_message(replacement);
  area->ops.close_area(area);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JamDamage,
    testing::Values(
        Damage{"EntryPastTheHeaderFile",
               [](RawJamArea& raw) { raw.jdx.replace(12, 4, le32(1u << 20)); }, false, false},
        Damage{"EntryAtTheLastOffset",
               [](RawJamArea& raw) { raw.jdx.replace(12, 4, le32(0xFFFFFFF0u)); }, false, false},
        Damage{"EntryOfNoMessage",
               [](RawJamArea& raw) { raw.jdx.replace(8, 8, le32(~0u) + le32(~0u)); }, false, false},
        Damage{"EntryIntoTheMiddleOfAHeader",
               [](RawJamArea& raw) { raw.jdx.replace(12, 4, le32(u32_at(raw.jdx, 12) + 4)); },
               false, false},
        Damage{"BadSignature", [](RawJamArea& raw) { raw.jhr[u32_at(raw.jdx, 12) + 2] = 'X'; },
               false, false},
        Damage{"BadRevision",
               [](RawJamArea& raw) { raw.jhr.replace(u32_at(raw.jdx, 12) + 4, 2, le16(2)); }, false,
               false},
        // Found by the walk, whose look at the header reads no further, but
        // not opened.
        Damage{"HeaderOfAnotherNumber",
               [](RawJamArea& raw) { raw.jhr.replace(u32_at(raw.jdx, 12) + 48, 4, le32(3)); }, true,
               false},
        Damage{
            "SubfieldLengthPastTheEnd",
            [](RawJamArea& raw) { raw.jhr.replace(u32_at(raw.jdx, 12) + 8, 4, le32(0xFFFFFF00u)); },
            true, true},
        Damage{"TextPastTheTextFile",
               [](RawJamArea& raw) { raw.jhr.replace(u32_at(raw.jdx, 12) + 64, 4, le32(1000)); },
               true, true},
        Damage{"TextAtTheLastOffset",
               [](RawJamArea& raw) {
                 raw.jhr.replace(u32_at(raw.jdx, 12) + 60, 8, le32(~0u) + le32(~0u));
               },
               true, true}),
    [](const testing::TestParamInfo<Damage>& p) { return std::string(p.param.name); });

TEST_F(JamTest, SubfieldWalkEndsAtASubfieldRunningPastItsArea) {
  RawJamArea raw;
  RawJamMessage m = message_to("To", "text");
  m.subfields.push_back({2000, "PID: x"});
  raw.messages.push_back(m);
  raw.messages.push_back(m);
  raw.build();
  // Message 1: its last subfield claims more data than the area holds.
  const std::size_t last =
      1024 + 76 + subfield_bytes({{2, "From"}, {3, "To"}, {6, "Subject"}}).size();
  raw.jhr.replace(last + 4, 4, le32(7));
  // Message 2: five bytes too few for another subfield header follow.
  const uint32_t second = u32_at(raw.jdx, 12);
  raw.jhr.replace(second + 8, 4, le32(u32_at(raw.jhr, second + 8) - 2));
  write_file(base() + ".jhr", raw.jhr);
  write_file(base() + ".jdt", raw.jdt);
  write_file(base() + ".jdx", raw.jdx);

  AreaHandle* area = open();
  ReadBack r = read_jam(area, 1);
  ASSERT_TRUE(r.opened);
  EXPECT_STREQ(r.header.to_name, "To");
  EXPECT_EQ(r.control, "");
  EXPECT_EQ(r.control_length, 1u);
  EXPECT_EQ(r.text, "text");
  r = read_jam(area, 2);
  ASSERT_TRUE(r.opened);
  EXPECT_STREQ(r.header.subject, "Subject");
  EXPECT_EQ(r.control, "");
  area->ops.close_area(area);
}

TEST_F(JamTest, IndexOfAPartialEntryAndHugeCounts) {
  RawJamArea raw = three_messages();
  raw.fixed.active = 0xFFFFFFF0u;
  raw.build();
  raw.jdx += "\x01\x02\x03";  // a partial fourth entry
  write_file(base() + ".jhr", raw.jhr);
  write_file(base() + ".jdt", raw.jdt);
  write_file(base() + ".jdx", raw.jdx);
  AreaHandle* area = open();
  EXPECT_EQ(area->message_count, 0xFFFFFFF0u);  // as the file says
  EXPECT_EQ(area->high_number, 3u);
  EXPECT_EQ(area->ops.uid_to_number(area, 4, uid_exact), 0u);
  // A new message overwrites the partial entry.
  EXPECT_EQ(write_locked(area, jam_example_header(), "", "four"), 4u);
  EXPECT_EQ(get(".jdx").size(), 32u);
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{1, 2, 3, 4}));
  area->ops.close_area(area);

  // A base number at the end of the number range: no message fits.
  raw = three_messages();
  raw.fixed.base = 0xFFFFFFFDu;
  raw.write(base("end"));
  area = open(area_netmail, "end");
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->high_number, 0u);
  EXPECT_EQ(listed(area), std::vector<uint32_t>{});
  EXPECT_EQ(write_locked(area, jam_example_header(), "", ""), 0u);
  area->ops.close_area(area);
}

TEST_F(JamTest, TextAndTrailerBeyondThirtyTwoBitsFailTheOpen) {
  RawJamArea raw;
  RawJamMessage m;
  m.keep_header = true;
  m.header.number = 1;
  m.header.text_length = 0xFFFFFFF0u;
  m.subfields = {{2001, "280/1"}};
  m.header.subfield_length = static_cast<uint32_t>(subfield_bytes(m.subfields).size());
  raw.messages.push_back(m);
  raw.write(base());
  // A sparse text file long enough for the stored text.
  fs::resize_file(base() + ".jdt", 0xFFFFFFF0u);
  AreaHandle* area = open();
  EXPECT_EQ(area->ops.uid_to_number(area, 1, uid_exact), 1u);
  EXPECT_FALSE(read_jam(area, 1).opened);
  area->ops.close_area(area);
}

TEST_F(JamTest, FilesThatCannotBeOpened) {
  for (const char* extension : {".jhr", ".jdt", ".jdx", ".jlr"}) {
    SCOPED_TRACE(extension);
    FaultInjection fault(failing(FileOperation::open, extension));
    message_base_error = err_write;
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(message_base_error, err_write);
  }
  {
    FaultInjection fault(failing(FileOperation::write, ".jhr"));
    EXPECT_EQ(open(area_netmail, "new"), nullptr);  // the new fixed header
  }
  // The empty header file left behind is taken as a new area again.
  AreaHandle* area = open(area_netmail, "new");
  ASSERT_NE(area, nullptr);
  area->ops.close_area(area);
  {
    FaultInjection fault(failing(FileOperation::read, ".jhr"));
    EXPECT_EQ(open(area_netmail, "new"), nullptr);
  }
}

TEST_F(JamTest, LockAndUnlockFailures) {
  AreaHandle* area = open();
  {
    FaultInjection fault(failing(FileOperation::lock, ".jhr"));
    EXPECT_EQ(area->ops.lock_area(area), -1);
    EXPECT_EQ(area->locked, 0);
  }
  {
    FaultInjection fault(failing(FileOperation::read, ".jhr"));
    EXPECT_EQ(area->ops.lock_area(area), -1);
    EXPECT_EQ(area->locked, 0);
  }
  // The failed lock released its byte.
  AreaHandle* other = open();
  ASSERT_EQ(other->ops.lock_area(other), 0);
  other->ops.close_area(other);

  ASSERT_EQ(write_locked(area, jam_example_header(), "", "one"), 1u);
  {
    FaultInjection fault(failing(FileOperation::write, ".jhr"));
    EXPECT_EQ(area->ops.unlock_area(area), -1);
    EXPECT_EQ(area->locked, 1);
  }
  EXPECT_EQ(u32_at(get(".jhr"), 8), 0u);  // no unlock that changed something so far
  ASSERT_EQ(area->ops.unlock_area(area), 0);
  EXPECT_EQ(u32_at(get(".jhr"), 8), 1u);  // raised once, not twice
  area->ops.close_area(area);
}

struct ReplaceFault {
  const char* name;
  const char* suffix;
  int failing_write;
  const char* text_after;  // what message 2 reads afterwards
  int16_t result = -1;
};

class JamReplaceFault : public JamTest, public testing::WithParamInterface<ReplaceFault> {};

TEST_P(JamReplaceFault, LosesNoMessage) {
  RawJamArea raw = three_messages();
  raw.write(base());
  AreaHandle* area = open();
  ASSERT_EQ(area->ops.lock_area(area), 0);
  MessageHandle* m = area->ops.open_message(area, msg_create, 2);
  ASSERT_NE(m, nullptr);
  MessageHeader h = jam_example_header();
  {
    FaultInjection fault(failing(FileOperation::write, GetParam().suffix, GetParam().failing_write,
                                 GetParam().failing_write));
    EXPECT_EQ(area->ops.write_message(m, 0, &h, "new", 3, 3, 0, nullptr), GetParam().result);
  }
  area->ops.close_message(m);
  EXPECT_EQ(area->message_count, 3u);
  EXPECT_EQ(read_jam(area, 2).text, GetParam().text_after);
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{1, 2, 3}));
  area->ops.close_area(area);
}

INSTANTIATE_TEST_SUITE_P(Cases, JamReplaceFault,
                         testing::Values(ReplaceFault{"NewHeader", ".jhr", 1, "second"},
                                         ReplaceFault{"NewText", ".jdt", 1, "second"},
                                         ReplaceFault{"IndexEntry", ".jdx", 1, "second"},
                                         // The old header could not be marked: the entry goes
                                         // back to it and the replacement is given up, so no
                                         // live header is left that no entry names.
                                         ReplaceFault{"OldHeader", ".jhr", 2, "second"}),
                         [](const testing::TestParamInfo<ReplaceFault>& p) {
                           return std::string(p.param.name);
                         });

TEST_F(JamTest, NewMessageThatCannotBeWrittenIsNotCounted) {
  AreaHandle* area = open();
  ASSERT_EQ(write_locked(area, jam_example_header(), "", "one"), 1u);
  for (const char* suffix : {".jhr", ".jdt", ".jdx"}) {
    SCOPED_TRACE(suffix);
    MessageHandle* m = area->ops.open_message(area, msg_create, 0);
    ASSERT_NE(m, nullptr);
    MessageHeader h = jam_example_header();
    {
      FaultInjection fault(failing(FileOperation::write, suffix));
      EXPECT_EQ(area->ops.write_message(m, 0, &h, "two", 3, 3, 0, nullptr), -1);
    }
    area->ops.close_message(m);
    EXPECT_EQ(area->message_count, 1u);
    EXPECT_EQ(area->high_number, 1u);
    EXPECT_EQ(listed(area), std::vector<uint32_t>{1});
  }
  ASSERT_EQ(area->ops.unlock_area(area), 0);
  EXPECT_EQ(u32_at(get(".jhr"), 12), 1u);
  EXPECT_EQ(write_locked(area, jam_example_header(), "", "two"), 2u);
  area->ops.close_area(area);
}

// A full disk that cuts the new index entry short leaves no piece of it:
// the index stays whole entries, and the next message takes the place.
TEST_F(JamTest, IndexEntryCutShortIsTakenOffAgain) {
  AreaHandle* area = open();
  ASSERT_EQ(write_locked(area, jam_example_header(), "", "one"), 1u);
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  ASSERT_NE(m, nullptr);
  MessageHeader h = jam_example_header();
  {
    FaultInjection fault([](FileOperation op, const std::string& path) {
      if (op != FileOperation::write || !path.ends_with(".jdx"))
        return platform::FaultAnswer::pass();
      return platform::FaultAnswer::short_transfer(3);
    });
    EXPECT_EQ(area->ops.write_message(m, 0, &h, "two", 3, 3, 0, nullptr), -1);
  }
  area->ops.close_message(m);
  EXPECT_EQ(get(".jdx").size(), 8u);
  EXPECT_EQ(area->message_count, 1u);
  ASSERT_EQ(area->ops.unlock_area(area), 0);
  EXPECT_EQ(write_locked(area, jam_example_header(), "", "two"), 2u);
  EXPECT_EQ(get(".jdx").size(), 16u);
  area->ops.close_area(area);
}

// A number whose index entry or header cannot be read is no gap to pass
// over: a walk that did would skip that message and meet the ones a scan
// added behind it. The walk ends there; a message that is really gone is
// still passed over.
TEST_F(JamTest, WalkEndsAtANumberThatCannotBeRead) {
  RawJamArea raw = three_messages();
  raw.messages.push_back(message_to("Four", "fourth"));
  raw.fixed.active = 4;
  raw.build();
  raw.write(base());
  for (const char* file : {".jdx", ".jhr"}) {
    SCOPED_TRACE(file);
    AreaHandle* area = open();
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->ops.lock_area(area), 0);
    // A kill's writes leave nothing cached, so the walk reads the files.
    ASSERT_EQ(area->ops.kill_message(area, 1), 0);
    {
      FaultInjection fault(failing(FileOperation::read, file, 1, 1));
      EXPECT_EQ(area->ops.uid_to_number(area, 3, uid_next), 0u);
    }
    EXPECT_EQ(area->ops.uid_to_number(area, 3, uid_next), 3u);
    ASSERT_EQ(area->ops.kill_message(area, 3), 0);
    EXPECT_EQ(area->ops.uid_to_number(area, 3, uid_next), 4u);
    area->ops.close_area(area);
    raw.write(base());
  }
}

TEST_F(JamTest, KillAndReadFailures) {
  RawJamArea raw = three_messages();
  raw.write(base());
  AreaHandle* area = open();
  {
    // The header cannot be marked: the message stays.
    FaultInjection fault(failing(FileOperation::write, ".jhr", 1, 1));
    EXPECT_EQ(area->ops.kill_message(area, 2), -1);
  }
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{1, 2, 3}));
  {
    // The entry's CRC cannot be cleared: the header is marked, so the
    // message is gone all the same.
    FaultInjection fault(failing(FileOperation::write, ".jdx"));
    EXPECT_EQ(area->ops.kill_message(area, 2), 0);
  }
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(area->message_count, 2u);
  {
    FaultInjection fault(failing(FileOperation::read, ".jdx"));
    EXPECT_EQ(area->ops.uid_to_number(area, 3, uid_exact), 3u);  // from the cache
  }
  MessageHandle* m = area->ops.open_message(area, msg_read, 3);
  ASSERT_NE(m, nullptr);
  {
    FaultInjection fault(failing(FileOperation::read, ".jdt"));
    char text[8];
    EXPECT_EQ(area->ops.read_message(m, nullptr, 0, sizeof text, text, 0, nullptr), -1);
  }
  area->ops.close_message(m);
  area->ops.close_area(area);
}

}  // namespace
}  // namespace tolvar::test
