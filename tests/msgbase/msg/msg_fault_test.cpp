// *.MSG when the system fails it: writes cut short, files that cannot be
// created, read or deleted, a directory that cannot be made. Each failure
// gives the slot's failure value and error, leaves the files and the list
// as the layer says, and leaves no handle open.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <utility>

#include "fault_hooks.h"
#include "msg_test_support.h"
#include "platform/platform.h"

namespace tolvar::test {
namespace {

namespace fs = std::filesystem;
using platform::FaultInjection;
using platform::FileOperation;

// Fails the calls numbered `first` to `last` (from 1) of `op` on paths that
// end in "/" + `name`; other calls go through.
platform::FaultHook failing(FileOperation op, std::string name, int first = 1, int last = INT_MAX) {
  return test::failing(Fault{op, std::move(name), first, last});
}

const std::string msgid = "\x01MSGID: 2:280/1.5 12345678";
const std::string text = "Hello there\r";

// Header (with a point, so an FMPT line is generated), control lines and
// text in one write_message: four writes to the file.
int16_t write_example(MessageHandle* m) {
  MessageHeader header = example_header();
  return m->area->ops.write_message(m, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
                                    static_cast<uint32_t>(text.size()),
                                    static_cast<uint32_t>(msgid.size() + 1), msgid.c_str());
}

struct WriteCase {
  const char* name;
  int failing_write;  // which write to the file fails
};

class MsgWriteFault : public MsgTest, public testing::WithParamInterface<WriteCase> {};

// A new message is written under a staging name and takes its number only
// whole: one whose write failed is never seen, in part or empty, and its
// number is given to the next.
TEST_P(MsgWriteFault, LeavesNoMessageInPartAndGivesErrWrite) {
  // The message as it is stored when nothing fails.
  AreaHandle* area = open(area_netmail, "reference");
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  ASSERT_EQ(write_example(m), 0);
  area->ops.close_message(m);
  area->ops.close_area(area);
  const std::string complete = get("2.msg", "reference");
  ASSERT_EQ(complete.size(), 190u + 8 + msgid.size() + 1 + text.size());  // FMPT 5, MSGID

  area = open();
  m = area->ops.open_message(area, msg_create, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(files_in(area_path()), std::vector<std::string>{"2.msg.new"});
  {
    FaultInjection fault(failing(FileOperation::write, "2.msg.new", GetParam().failing_write));
    EXPECT_EQ(write_example(m), -1);
    EXPECT_EQ(message_base_error, err_write);
  }
  // Writing again does not make a message of it either.
  EXPECT_EQ(write_example(m), 0);
  EXPECT_EQ(area->ops.close_message(m), -1);
  EXPECT_EQ(message_base_error, err_write);
  EXPECT_EQ(files_in(area_path()), std::vector<std::string>{});
  EXPECT_EQ(listed(area), std::vector<uint32_t>{});

  EXPECT_EQ(write_new(area, example_header(), msgid, text), 2u);
  EXPECT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(get("2.msg"), complete);
}

INSTANTIATE_TEST_SUITE_P(Cases, MsgWriteFault,
                         testing::Values(WriteCase{"Header", 1}, WriteCase{"GeneratedLines", 2},
                                         WriteCase{"ControlLines", 3}, WriteCase{"Text", 4}),
                         [](const testing::TestParamInfo<WriteCase>& p) {
                           return std::string(p.param.name);
                         });

TEST_F(MsgTest, AppendWhoseEndCannotBeFoundGivesErrWrite) {
  AreaHandle* area = open();
  MessageHandle* m = area->ops.open_message(area, msg_create, 0);
  MessageHeader header = plain_header();
  ASSERT_EQ(area->ops.write_message(m, 0, &header, "A", 1, 2, 0, nullptr), 0);
  {
    FaultInjection fault(failing(FileOperation::length, "2.msg.new"));
    EXPECT_EQ(area->ops.write_message(m, 1, nullptr, "B", 1, 2, 0, nullptr), -1);
    EXPECT_EQ(message_base_error, err_write);
  }
  EXPECT_EQ(get("2.msg.new").substr(190), "A");
  EXPECT_EQ(area->ops.close_message(m), -1);
  EXPECT_EQ(files_in(area_path()), std::vector<std::string>{});
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST_F(MsgTest, FileThatCannotBeCreatedOrOpened) {
  put("3.msg", file_of_size(200));
  put("5.msg", file_of_size(250));
  const std::string five = get("5.msg");
  AreaHandle* area = open();

  struct {
    const char* name;
    uint16_t mode;
    uint32_t number;
    const char* file;
    uint16_t error;
  } cases[] = {
      // A created message is written under a name of its own, which it
      // exchanges for its number's name at close.
      {"new message", msg_create, 0, "6.msg.new", err_bad_file},
      {"replacing", msg_create, 5, "5.msg.new", err_bad_file},
      {"replacing unlisted", msg_create, 9, "9.msg.new", err_bad_file},
      {"reading", msg_read, 5, "5.msg", err_no_entry},
      {"read-write", msg_read_write, 5, "5.msg", err_no_entry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultInjection fault(failing(FileOperation::open, c.file));
    EXPECT_EQ(area->ops.open_message(area, c.mode, c.number), nullptr);
    EXPECT_EQ(message_base_error, c.error);
    EXPECT_EQ(listed(area), (std::vector<uint32_t>{3, 5}));
    EXPECT_EQ(area->message_count, 2u);
    EXPECT_EQ(area->high_number, 5u);
  }
  EXPECT_FALSE(fs::exists(area_path() + "/6.msg"));
  EXPECT_FALSE(fs::exists(area_path() + "/9.msg"));
  EXPECT_EQ(get("5.msg"), five);  // a failed replace did not empty it

  // The number the failed create would have had is given out next.
  EXPECT_EQ(write_new(area, plain_header(), "", "x"), 6u);
  EXPECT_EQ(area->ops.close_area(area), 0);  // nothing left open
}

TEST_F(MsgTest, DirectoryThatCannotBeMadeOrListed) {
  {
    FaultInjection fault(failing(FileOperation::make_directory, "area"));
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(message_base_error, err_no_entry);
  }
  EXPECT_FALSE(fs::exists(area_path()));

  // A directory that cannot be listed is no empty area: the open fails, and
  // so does the rescan at lock_area, which keeps the list it had. A new
  // message still does not take the number of one that exists.
  put("1.msg", file_of_size(200));
  {
    FaultInjection fault(failing(FileOperation::list_directory, "area/"));
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(message_base_error, err_bad_file);
  }
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  {
    FaultInjection fault(failing(FileOperation::list_directory, "area/"));
    EXPECT_EQ(area->ops.lock_area(area), -1);
    EXPECT_EQ(message_base_error, err_bad_file);
    EXPECT_EQ(listed(area), std::vector<uint32_t>{1});
    EXPECT_EQ(area->message_count, 1u);
    EXPECT_EQ(write_new(area, plain_header(), "", "x"), 2u);
  }
  EXPECT_EQ(get("1.msg"), file_of_size(200));
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST_F(MsgTest, MessageFileThatCannotBeDeleted) {
  // An echomail area whose mark (40) would drop to 29 if message 30 went.
  RawMsg mark;
  mark.from_name = std::string(
      "-=|\xFF"
      "SquishMail"
      "\xFF|=-",
      18);
  mark.to_name = mark.from_name;
  mark.subject = "High wadda' mark";
  mark.attr = 0x10D;
  mark.reply_to = 40;
  put("1.msg", mark.bytes());
  for (int n : {30, 40, 50}) put(std::to_string(n) + ".msg", file_of_size(200));
  const std::string marker_file = get("1.msg");

  AreaHandle* area = open(area_echomail);
  for (uint32_t number : {30u, 50u}) {
    SCOPED_TRACE(number);
    FaultInjection fault(failing(FileOperation::remove, std::to_string(number) + ".msg"));
    EXPECT_EQ(area->ops.kill_message(area, number), -1);
    EXPECT_EQ(message_base_error, err_no_entry);
    EXPECT_EQ(listed(area), (std::vector<uint32_t>{1, 30, 40, 50}));
    EXPECT_EQ(area->message_count, 4u);
    EXPECT_EQ(area->high_number, 50u);
    EXPECT_TRUE(fs::exists(area_path() + "/" + std::to_string(number) + ".msg"));
  }
  EXPECT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(get("1.msg"), marker_file);  // the mark did not move
}

TEST_F(MsgTest, ReadFaultsFailTheReadAndLeaveTheMessageReadableLater) {
  RawMsg raw;
  raw.from_name = "Sender";
  raw.body = "\x01MSGID: 1:2/3 4\rHello\r";
  put("2.msg", raw.bytes());
  AreaHandle* area = open();
  MessageHandle* m = area->ops.open_message(area, msg_read, 2);
  ASSERT_NE(m, nullptr);
  {
    FaultInjection fault(failing(FileOperation::read, "2.msg"));
    MessageHeader header;
    char buf[64];
    EXPECT_EQ(area->ops.read_message(m, &header, 0, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(message_base_error, err_bad_file);
    EXPECT_EQ(area->ops.read_message(m, nullptr, 0, sizeof buf, buf, 0, nullptr), -1);
    EXPECT_EQ(message_base_error, err_bad_file);
    EXPECT_EQ(area->ops.get_text_length(m), 0u);
    EXPECT_EQ(area->ops.get_control_length(m), 0u);
  }
  {
    FaultInjection fault(failing(FileOperation::length, "2.msg"));
    EXPECT_EQ(area->ops.get_text_length(m), 0u);
  }
  // 0 is also the length of an empty text: the read that follows fails, so
  // a caller that sized its buffer by it does not take nothing for the text.
  char none[1];
  EXPECT_EQ(area->ops.read_message(m, nullptr, 0, 0, none, 0, nullptr), -1);
  EXPECT_EQ(message_base_error, err_bad_file);
  // The failed reads took no control information out, so none is missing.
  EXPECT_EQ(area->ops.get_control_length(m), std::string("\x01MSGID: 1:2/3 4").size() + 1);
  EXPECT_EQ(area->ops.get_text_length(m), 6u);
  EXPECT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

// A replace writes the new form beside the message and puts it in place at
// close, so the message is whole, old or new, whatever fails.
TEST_F(MsgTest, ReplaceTakesEffectOnlyWhenWhollyWritten) {
  put("5.msg", file_of_size(200));
  const std::string original = get("5.msg");
  AreaHandle* area = open();

  MessageHandle* m = area->ops.open_message(area, msg_create, 5);
  ASSERT_NE(m, nullptr);
  {
    FaultInjection fault(failing(FileOperation::write, "5.msg.new", 3));
    EXPECT_EQ(write_example(m), -1);
  }
  EXPECT_EQ(get("5.msg"), original);          // not emptied while being replaced
  EXPECT_EQ(area->ops.close_message(m), -1);  // the replace did not take place
  EXPECT_EQ(message_base_error, err_write);
  EXPECT_EQ(get("5.msg"), original);
  EXPECT_EQ(files_in(area_path()), std::vector<std::string>{"5.msg"});

  m = area->ops.open_message(area, msg_create, 5);
  ASSERT_EQ(write_example(m), 0);
  {
    FaultInjection fault(failing(FileOperation::rename, "5.msg"));
    EXPECT_EQ(area->ops.close_message(m), -1);
    EXPECT_EQ(message_base_error, err_write);
  }
  EXPECT_EQ(get("5.msg"), original);
  EXPECT_EQ(files_in(area_path()), std::vector<std::string>{"5.msg"});

  m = area->ops.open_message(area, msg_create, 5);
  ASSERT_EQ(write_example(m), 0);
  EXPECT_EQ(area->ops.close_message(m), 0);
  EXPECT_EQ(get("5.msg").substr(190),
            "\x01"
            "FMPT 5\r" +
                msgid + "\r" + text);
  EXPECT_EQ(files_in(area_path()), std::vector<std::string>{"5.msg"});
  EXPECT_EQ(listed(area), std::vector<uint32_t>{5});
  EXPECT_EQ(area->ops.close_area(area), 0);
}

TEST_F(MsgTest, MarkThatCannotBeWrittenAtCloseIsNotAnError) {
  put("5.msg", file_of_size(200));
  AreaHandle* area = open(area_echomail);
  area->ops.set_high_water(area, 4);
  FaultInjection fault(failing(FileOperation::open, "1.msg.new"));
  EXPECT_EQ(area->ops.close_area(area), 0);
  EXPECT_EQ(message_base_error, err_none);
  EXPECT_FALSE(fs::exists(area_path() + "/1.msg"));
}

}  // namespace
}  // namespace tolvar::test
