// What a *.MSG area shows while messages are written into it and after a
// writer stopped: a created message exists only under its staging name
// until it is whole; a staging file that no live writer holds is what a
// stopped run left, and goes at the first look at the area; a scan that
// changes nothing leaves every file as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fault_hooks.h"
#include "msg_test_support.h"
#include "msgbase/msg/msg_format.h"
#include "platform/platform.h"

namespace tolvar::test {
namespace {

namespace fs = std::filesystem;
using platform::FaultAnswer;
using platform::FaultInjection;
using platform::FileOperation;

int16_t write_plain(MessageHandle* m, const std::string& text) {
  MessageHeader header = plain_header();
  const auto length = static_cast<uint32_t>(text.size());
  return m->area->ops.write_message(m, 0, &header, text.data(), length, length, 0, nullptr);
}

TEST_F(MsgTest, StoppedWritersFilesGoAtTheFirstLookAndNothingElseDoes) {
  put("5.msg", file_of_size(200));
  // Left by runs stopped while writing: a new message and a replace.
  put("7.msg.new", file_of_size(300));
  put("5.MSG.new", file_of_size(10));
  // Not of the staging kind.
  const std::vector<std::string> others = {"x.msg.new", "7.msg.new.bak", "7.new", "0.msg.new",
                                           "notes.new"};
  for (const std::string& name : others) put(name, "keep");
  fs::create_directory(area_path() + "/9.msg.new");

  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(take_repair_note(), "2 unfinished message files removed");
  EXPECT_EQ(listed(area), std::vector<uint32_t>{5});
  std::vector<std::string> expected = others;
  expected.push_back("5.msg");
  expected.push_back("9.msg.new");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files_in(area_path()), expected);

  // Only the first look of a run sweeps; a lock costs no more than before.
  put("8.msg.new", file_of_size(300));
  ASSERT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(take_repair_note(), "");
  EXPECT_TRUE(fs::exists(area_path() + "/8.msg.new"));
  // A stale file of the very number a new message hopes for gives way.
  put("6.msg.new", file_of_size(300));
  EXPECT_EQ(write_new(area, plain_header(), "", "new"), 6u);
  EXPECT_FALSE(fs::exists(area_path() + "/6.msg.new"));
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST_F(MsgTest, ALiveWritersFileIsLeftAloneAndItsNumberToIt) {
  AreaHandle* first = open();
  MessageHandle* writing = first->ops.open_message(first, msg_create, 0);
  ASSERT_NE(writing, nullptr);
  ASSERT_EQ(write_plain(writing, "first"), 0);
  EXPECT_EQ(files_in(area_path()), std::vector<std::string>{"2.msg.new"});

  // Another run (as far as the layer can tell) comes to the area.
  end_msg_areas();
  AreaHandle* second = open();
  EXPECT_EQ(take_repair_note(), "");
  EXPECT_EQ(files_in(area_path()), std::vector<std::string>{"2.msg.new"});
  EXPECT_EQ(write_new(second, plain_header(), "", "second"), 3u);
  EXPECT_EQ(second->ops.close_area(second), 0);

  EXPECT_EQ(first->ops.close_message(writing), 0);
  EXPECT_EQ(files_in(area_path()), (std::vector<std::string>{"2.msg", "3.msg"}));
  EXPECT_EQ(get("2.msg").substr(190), "first");
  EXPECT_EQ(get("3.msg").substr(190), "second");
  EXPECT_EQ(first->ops.close_area(first), 0);
}

TEST_F(MsgTest, ANewMessageNeverReplacesOneATosserWroteMeanwhile) {
  AreaHandle* area = open();
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(write_plain(m, "ours"), 0);
  RawMsg theirs;
  theirs.from_name = "Tosser";
  put("2.msg", theirs.bytes());
  EXPECT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(area->current_number, 3u);
  EXPECT_EQ(get("2.msg"), theirs.bytes());
  EXPECT_EQ(get("3.msg").substr(190), "ours");
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(files_in(area_path()), (std::vector<std::string>{"2.msg", "3.msg"}));
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST_F(MsgTest, ADryRunOnlySaysWhatItWouldRemove) {
  put("7.msg.new", file_of_size(300));
  put("2.msg", file_of_size(200));
  open_message_base(LayerSettings{0, 2, 1}, 1, "");
  AreaHandle* area = open(area_netmail, "area", area_open_existing);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(take_repair_note(), "1 unfinished message file removed");
  EXPECT_EQ(files_in(area_path()), (std::vector<std::string>{"2.msg", "7.msg.new"}));
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST(MsgStagingNames, AreAMessageFilesNameAndNew) {
  EXPECT_EQ(msg_staging_number("12.msg.new"), 12u);
  EXPECT_EQ(msg_staging_number("012.MSG.new"), 12u);
  for (const char* name : {"12.msg", "12.msg.NEW", "12.new", "x.msg.new", "0.msg.new",
                           "65536.msg.new", "12.msg.new.new"})
    EXPECT_FALSE(msg_staging_number(name)) << name;
}

// A scan that matches nothing: the area is opened, locked, walked (every
// header, control information and text read, the mark looked up) and
// closed. No file is written, committed, made or removed, and every file
// keeps its bytes and its time.
TEST_F(MsgTest, AScanThatChangesNothingLeavesEveryFileAsItWas) {
  RawMsg mark;
  mark.from_name = std::string(
      "-=|\xFF"
      "SquishMail"
      "\xFF|=-",
      18);
  mark.reply_to = 3;
  put("1.msg", mark.bytes(), "echo");
  put("1.msg", file_of_size(200), "net");
  for (const char* area_name : {"echo", "net"}) {
    RawMsg raw;
    raw.from_name = "Sender";
    raw.body =
        "\x01MSGID: 2:280/1 1\x01"
        "FLAGS DIR\rText\r";
    put("2.msg", raw.bytes(), area_name);
    put("3.msg", file_of_size(190), area_name);
  }
  std::map<std::string, std::pair<std::string, fs::file_time_type>> before;
  for (const char* area_name : {"echo", "net"})
    for (const auto& entry : fs::directory_iterator(area_path(area_name)))
      before[entry.path().string()] = {read_file(entry.path().string()),
                                       fs::last_write_time(entry.path())};

  std::set<FileOperation> changing;
  {
    FaultInjection watch([&](FileOperation op, const std::string&) {
      if (op != FileOperation::open && op != FileOperation::read && op != FileOperation::seek &&
          op != FileOperation::tell && op != FileOperation::length && op != FileOperation::close &&
          op != FileOperation::list_directory && op != FileOperation::watch)
        changing.insert(op);
      return FaultAnswer::pass();
    });
    for (uint16_t type : {uint16_t{area_echomail}, uint16_t{area_netmail}}) {
      AreaHandle* area = open(type, type == area_echomail ? "echo" : "net");
      ASSERT_NE(area, nullptr);
      ASSERT_EQ(area->ops.lock_area(area), 0);
      area->ops.get_high_water(area);
      for (uint32_t n = area->ops.uid_to_number(area, 1, uid_next); n != 0;
           n = area->ops.uid_to_number(area, n + 1, uid_next)) {
        ReadBack r = read_back(area, n);
        EXPECT_EQ(r.header_result, 0);
      }
      ASSERT_EQ(area->ops.unlock_area(area), 0);
      ASSERT_EQ(area->ops.close_area(area), 0);
    }
  }
  EXPECT_TRUE(changing.empty());
  EXPECT_EQ(take_repair_note(), "");
  for (const auto& [path, was] : before) {
    SCOPED_TRACE(path);
    EXPECT_EQ(read_file(path), was.first);
    EXPECT_EQ(fs::last_write_time(path), was.second);
  }
  for (const char* area_name : {"echo", "net"})
    EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(area_path(area_name)),
                                                     fs::directory_iterator())),
              3u);
}

}  // namespace
}  // namespace tolvar::test
