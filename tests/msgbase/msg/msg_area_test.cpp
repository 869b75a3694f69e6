// *.MSG areas: the directory read, numbering, kills and the high-water
// message, checked against files built byte by byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/platform.h"

#include "msg_test_support.h"

namespace tolvar::test {
namespace {

namespace fs = std::filesystem;

struct DirectoryCase {
  const char* what;
  std::vector<std::pair<std::string, std::size_t>> files;  // name, size
  std::vector<uint32_t> numbers;
  uint32_t count;
  uint32_t high;
};

class MsgDirectory : public MsgTest, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(MsgDirectory, ListsNumberedFilesOfAStoredHeaderOrMore) {
  const DirectoryCase& c = GetParam();
  fs::create_directories(area_path());
  for (const auto& [name, size] : c.files) {
    if (size == 0) {
      fs::create_directories(area_path() + "/" + name);  // a directory entry
    } else {
      put(name, file_of_size(size));
    }
  }
  AreaHandle* area = open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(listed(area), c.numbers);
  EXPECT_EQ(area->message_count, c.count);
  EXPECT_EQ(area->high_number, c.high);
  EXPECT_EQ(area->current_number, 0u);
  EXPECT_EQ(area->high_water, 0xFFFFFFFFu);
  EXPECT_EQ(area->ops.close_area(area), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MsgDirectory,
    ::testing::Values(
        DirectoryCase{"short files and other names are not messages",
                      {{"1.msg", 200}, {"5.msg", 250}, {"3.msg", 100}, {"readme.txt", 300}},
                      {1, 5},
                      2,
                      5},
        DirectoryCase{
            "exactly a stored header is enough", {{"7.msg", 190}, {"8.msg", 189}}, {7}, 1, 7},
        DirectoryCase{"letter case of the name does not matter",
                      {{"12.MSG", 200}, {"4.Msg", 200}},
                      {4, 12},
                      2,
                      12},
        DirectoryCase{"leading zeros, words and zero",
                      {{"0012.msg", 200}, {"abc.msg", 200}, {"0.msg", 200}},
                      {12},
                      1,
                      12},
        DirectoryCase{"two names of one number are both listed",
                      {{"12.msg", 200}, {"012.msg", 200}},
                      {12},
                      2,
                      12},
        DirectoryCase{"one number in two letter cases: both listed",
                      {{"12.msg", 200}, {"12.MSG", 200}},
                      {12},
                      2,
                      12},
        // Only a plain number from 1 to 65535 names a message: 65537 is not
        // message 1, and -1 is not 65535.
        DirectoryCase{"names that are no message number",
                      {{"65537.msg", 200},
                       {"65535.msg", 200},
                       {"-1.msg", 200},
                       {"+2.msg", 200},
                       {" 3.msg", 200},
                       {"4a.msg", 200},
                       {"5 .msg", 200},
                       {"99999999999999999999.msg", 200},
                       {".msg", 200}},
                      {65535},
                      1,
                      65535},
        DirectoryCase{"a directory named like a message is skipped",
                      {{"9.msg", 0}, {"2.msg", 200}},
                      {2},
                      1,
                      2},
        DirectoryCase{"an empty directory", {}, {}, 0, 0}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

TEST_F(MsgTest, OpenCreatesAMissingDirectoryUnlessItMustExist) {
  message_base_error = err_none;
  EXPECT_EQ(open(area_netmail, "missing", area_open_existing), nullptr);
  EXPECT_EQ(message_base_error, err_no_entry);
  EXPECT_FALSE(fs::exists(area_path("missing")));

  for (uint16_t mode : {area_create, area_open_or_create}) {
    std::string name = "made" + std::to_string(mode);
    AreaHandle* area = open(area_netmail, name, mode);
    ASSERT_NE(area, nullptr);
    EXPECT_TRUE(fs::is_directory(area_path(name)));
    EXPECT_EQ(area->magic, area_magic);
    EXPECT_EQ(area->record_size, 36);
    EXPECT_EQ(area->header_size, 238);
    EXPECT_EQ(area->message_count, 0u);
    EXPECT_EQ(area->locked, 0);
    EXPECT_EQ(message_base_error, err_none);
    area->ops.close_area(area);
  }

  // One level only: a missing parent is not made.
  EXPECT_EQ(open(area_netmail, "no/such/parent"), nullptr);
  EXPECT_EQ(message_base_error, err_no_entry);

  // An empty name (SCANDIR without a word) is no directory: the run must not
  // take the *.msg files of whatever directory it was started in.
  for (uint16_t mode : {area_open_existing, area_create, area_open_or_create}) {
    message_base_error = err_none;
    EXPECT_EQ(open_area("", mode, area_netmail), nullptr) << mode;
    EXPECT_EQ(message_base_error, err_no_entry) << mode;
  }
}

TEST_F(MsgTest, AnExistingDirectoryIsOpenedWhateverTheLetterCaseGiven) {
  put("3.msg", file_of_size(200));
  AreaHandle* area = open(area_netmail, "AREA");
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{3}));
  EXPECT_EQ(write_new(area, plain_header(), "", "new"), 4u);
  area->ops.close_area(area);
  EXPECT_EQ(get("4.msg").substr(190), "new");
  EXPECT_FALSE(fs::exists(area_path("AREA")));  // no twin directory was made
}

TEST_F(MsgTest, DirectoryNamesOfAnyLengthAndWithTheirSeparator) {
  std::string long_name(150, 'd');
  AreaHandle* area = open(area_netmail, long_name + "/");
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(write_new(area, example_header(), "", "text"), 2u);
  area->ops.close_area(area);
  EXPECT_TRUE(fs::exists(area_path(long_name) + "/2.msg"));
}

TEST_F(MsgTest, NewNumbersInEmptyAreas) {
  AreaHandle* net = open(area_netmail, "net");
  // Tossers keep 1.msg of any folder to themselves and never send it, so
  // netmail starts at 2 as echomail does.
  EXPECT_EQ(write_new(net, example_header(), "", "a"), 2u);
  EXPECT_EQ(net->high_number, 2u);
  EXPECT_EQ(write_new(net, example_header(), "", "b"), 3u);
  EXPECT_EQ(listed(net), (std::vector<uint32_t>{2, 3}));
  net->ops.close_area(net);
  EXPECT_FALSE(fs::exists(area_path("net") + "/1.msg"));
  EXPECT_TRUE(fs::exists(area_path("net") + "/2.msg"));

  // Message 1 of an echomail area is kept for the high-water mark.
  AreaHandle* echo = open(area_echomail, "echo");
  EXPECT_EQ(write_new(echo, example_header(), "", "a"), 2u);
  EXPECT_EQ(echo->high_number, 2u);
  EXPECT_EQ(write_new(echo, example_header(), "", "b"), 3u);
  EXPECT_EQ(listed(echo), (std::vector<uint32_t>{2, 3}));
  echo->ops.close_area(echo);
  EXPECT_FALSE(fs::exists(area_path("echo") + "/1.msg"));
  EXPECT_TRUE(fs::exists(area_path("echo") + "/2.msg"));
}

// Another program writes into the area after our directory read; the new
// message must neither overwrite its files nor take their numbers.
struct TakenCase {
  std::vector<std::pair<std::string, std::size_t>> files;
  uint32_t expected;
};

class MsgNumberTaken : public MsgTest, public ::testing::WithParamInterface<TakenCase> {};

TEST_P(MsgNumberTaken, NewMessageGetsAFreeNumber) {
  for (int n = 1; n <= 5; ++n) put(std::to_string(n) + ".msg", file_of_size(200));
  AreaHandle* area = open();
  ASSERT_EQ(area->high_number, 5u);
  for (const auto& [name, size] : GetParam().files) put(name, std::string(size, 'T'));

  EXPECT_EQ(write_new(area, plain_header(), "", "mine"), GetParam().expected);
  for (const auto& [name, size] : GetParam().files) {
    EXPECT_EQ(get(name), std::string(size, 'T')) << name;
  }
  EXPECT_EQ(area->high_number, GetParam().expected);
  area->ops.close_area(area);
  EXPECT_EQ(get(std::to_string(GetParam().expected) + ".msg").substr(190), "mine");
}

INSTANTIATE_TEST_SUITE_P(Cases, MsgNumberTaken,
                         ::testing::Values(
                             // Several complete messages: higher than every file then present.
                             TakenCase{{{"6.msg", 200}, {"7.msg", 200}, {"8.msg", 300}}, 9},
                             // A file still being written (shorter than a header) is not listed,
                             // yet it is not overwritten.
                             TakenCase{{{"6.msg", 10}}, 7},
                             TakenCase{{{"6.msg", 1}, {"7.msg", 5}}, 8},
                             // Another program's letter case.
                             TakenCase{{{"6.MSG", 200}}, 7}));

TEST_F(MsgTest, LockAreaReadsTheDirectoryAgain) {
  put("1.msg", file_of_size(200));
  AreaHandle* area = open();
  put("4.msg", file_of_size(200));
  fs::remove(area_path() + "/1.msg");
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{1}));
  EXPECT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(area->locked, 0);  // no lock is taken
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{4}));
  EXPECT_EQ(area->high_number, 4u);
  EXPECT_EQ(area->ops.lock_area(area), 0);  // again: still fine
  EXPECT_EQ(area->ops.unlock_area(area), 0);
  area->ops.close_area(area);
}

// Other programs change the area between our looks at it. lock_area lists
// the directory as it is then, whether a watch told what changed or the
// directory is read whole (where no watch can start).
class MsgOtherPrograms : public MsgTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MsgOtherPrograms, LockAreaListsTheDirectoryAsItIsNow) {
  std::optional<platform::FaultInjection> no_watch;
  if (!GetParam()) {
    no_watch.emplace([](platform::FileOperation op, const std::string&) {
      return op == platform::FileOperation::watch ? platform::FaultAnswer::fail(EIO)
                                                  : platform::FaultAnswer::pass();
    });
  }
  for (int n : {1, 2, 3}) put(std::to_string(n) + ".msg", file_of_size(200));
  put("4.msg", file_of_size(10));  // still being written
  AreaHandle* area = open();
  ASSERT_EQ(listed(area), (std::vector<uint32_t>{1, 2, 3}));
  // The directory changed a moment ago, so each lock reads it again; a
  // watch follows it from the third read on.
  ASSERT_EQ(area->ops.lock_area(area), 0);
  ASSERT_EQ(area->ops.lock_area(area), 0);

  fs::remove(area_path() + "/2.msg");
  put("4.msg", file_of_size(300));
  put("7.MSG", file_of_size(200));
  put("5.msg", file_of_size(20));
  put("x.tmp", file_of_size(200));
  fs::rename(area_path() + "/x.tmp", area_path() + "/9.msg");
  put("0012.msg", file_of_size(200));
  put("12.msg", file_of_size(200));
  fs::create_directories(area_path() + "/11.msg");
  put("65536.msg", file_of_size(200));
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{1, 2, 3}));  // not looked yet
  {
    // With a watch, the directory is not read again.
    std::optional<platform::FaultInjection> no_listing;
    if (GetParam()) {
      no_listing.emplace([](platform::FileOperation op, const std::string&) {
        return op == platform::FileOperation::list_directory ? platform::FaultAnswer::fail(EIO)
                                                             : platform::FaultAnswer::pass();
      });
    }
    ASSERT_EQ(area->ops.lock_area(area), 0);
  }
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{1, 3, 4, 7, 9, 12}));
  EXPECT_EQ(area->message_count, 7u);  // 12 twice
  EXPECT_EQ(area->high_number, 12u);

  // This process's own changes, seen by a second handle on the area.
  EXPECT_EQ(write_new(area, plain_header(), "", "new"), 13u);
  EXPECT_EQ(area->ops.kill_message(area, 7), 0);
  EXPECT_EQ(area->ops.kill_message(area, 12), 0);  // one of the two files
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{1, 3, 4, 9, 12, 13}));
  AreaHandle* second = open();
  EXPECT_EQ(listed(second), (std::vector<uint32_t>{1, 3, 4, 9, 12, 13}));
  EXPECT_EQ(second->message_count, 6u);
  second->ops.close_area(second);
  area->ops.close_area(area);
  EXPECT_FALSE(fs::exists(area_path() + "/7.MSG"));
  EXPECT_EQ(fs::exists(area_path() + "/12.msg") + fs::exists(area_path() + "/0012.msg"), 1);
}

INSTANTIATE_TEST_SUITE_P(Looks, MsgOtherPrograms, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Watched" : "ReadWhole"; });

// A directory that has been still for a while and shows no change since it
// was read is not read again; a short file may still grow into a message
// without changing the directory, and is looked at again.
TEST_F(MsgTest, AStillDirectoryIsNotReadAgain) {
  put("1.msg", file_of_size(200));
  put("2.msg", file_of_size(10));
  // Still long enough for the clock the file system stamps with (whole
  // seconds take longer).
  struct stat st;
  ASSERT_EQ(::stat(area_path().c_str(), &st), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(st.st_ctim.tv_nsec != 0 ? 100 : 3100));
  AreaHandle* area = open();
  auto no_listing = [](platform::FileOperation op, const std::string&) {
    return op == platform::FileOperation::list_directory ? platform::FaultAnswer::fail(EIO)
                                                         : platform::FaultAnswer::pass();
  };
  {
    platform::FaultInjection fault(no_listing);
    ASSERT_EQ(area->ops.lock_area(area), 0);
    AreaHandle* second = open();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(listed(second), (std::vector<uint32_t>{1}));
    second->ops.close_area(second);
  }
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{1}));
  put("2.msg", file_of_size(300));
  ASSERT_EQ(area->ops.lock_area(area), 0);
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{1, 2}));
  area->ops.close_area(area);
}

TEST_F(MsgTest, UidLookupsAndOpensOfNumbersNotListed) {
  for (int n : {1, 3, 5}) put(std::to_string(n) + ".msg", file_of_size(200));
  AreaHandle* area = open();
  const AreaOps& ops = area->ops;

  struct {
    uint32_t uid;
    uint16_t mode;
    uint32_t number;
  } lookups[] = {
      {4, uid_exact, 0},
      {4, uid_next, 5},
      {4, uid_previous, 3},
      {3, uid_exact, 3},
      {3, uid_next, 3},
      {3, uid_previous, 3},
      {6, uid_next, 0},
      {9, uid_previous, 5},
      {0, uid_previous, 0},
      {0, uid_next, 1},
      // UIDs are not cut to 16 bits: 65539 is above every message.
      {65539, uid_exact, 0},
      {65539, uid_next, 0},
      {65539, uid_previous, 5},
  };
  for (const auto& l : lookups) {
    EXPECT_EQ(ops.uid_to_number(area, l.uid, l.mode), l.number) << l.uid << " mode " << l.mode;
    EXPECT_EQ(message_base_error, l.number == 0 ? err_no_entry : err_none);
  }
  EXPECT_EQ(ops.number_to_uid(area, 3), 3u);
  EXPECT_EQ(ops.number_to_uid(area, 4), 4u);  // whether listed or not

  // Any other number must be listed.
  EXPECT_EQ(ops.open_message(area, msg_read, 4), nullptr);
  EXPECT_EQ(message_base_error, err_no_entry);
  EXPECT_EQ(ops.open_message(area, msg_read_write, 0), nullptr);
  EXPECT_EQ(message_base_error, err_no_entry);
  // A listed file that another program deleted.
  fs::remove(area_path() + "/5.msg");
  EXPECT_EQ(ops.open_message(area, msg_read, 5), nullptr);
  EXPECT_EQ(message_base_error, err_no_entry);
  ops.close_area(area);
}

TEST_F(MsgTest, ExistingMessagesOpenByTheNameTheDirectoryHolds) {
  RawMsg raw;
  raw.from_name = "Upper Case";
  raw.body = "text";
  put("12.MSG", raw.bytes());
  AreaHandle* area = open();
  ReadBack r = read_back(area, 12);
  EXPECT_STREQ(r.header.from_name, "Upper Case");
  EXPECT_EQ(r.text, "text");

  // Replacing keeps the file's name; the file is emptied first.
  MessageHandle* m = area->ops.open_message(area, msg_create, 12);
  ASSERT_NE(m, nullptr);
  MessageHeader h = example_header();
  ASSERT_EQ(area->ops.write_message(m, 0, &h, "new", 3, 3, 0, nullptr), 0);
  area->ops.close_message(m);
  EXPECT_EQ(area->message_count, 1u);
  EXPECT_FALSE(fs::exists(area_path() + "/12.msg"));
  EXPECT_EQ(get("12.MSG").substr(190),
            "\x01"
            "FMPT 5\rnew");

  // Killing one deletes it by its name as well.
  EXPECT_EQ(area->ops.kill_message(area, 12), 0);
  EXPECT_FALSE(fs::exists(area_path() + "/12.MSG"));
  area->ops.close_area(area);
}

TEST_F(MsgTest, ReplacingAnUnlistedNumberListsItInOrder) {
  for (int n : {2, 9}) put(std::to_string(n) + ".msg", file_of_size(200));
  AreaHandle* area = open();
  for (uint32_t n : {5u, 12u}) {
    MessageHandle* m = area->ops.open_message(area, msg_create, n);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(area->current_number, n);
    MessageHeader h;
    ASSERT_EQ(area->ops.write_message(m, 0, &h, "x", 1, 1, 0, nullptr), 0);
    area->ops.close_message(m);
  }
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{2, 5, 9, 12}));
  EXPECT_EQ(area->message_count, 4u);
  // The highest number follows, so the next new message comes after 12.
  EXPECT_EQ(area->high_number, 12u);
  EXPECT_EQ(write_new(area, MessageHeader{}, "", "y"), 13u);
  // Numbers above what a file name can carry are refused.
  EXPECT_EQ(area->ops.open_message(area, msg_create, 70000), nullptr);
  EXPECT_EQ(message_base_error, err_bad_file);
  area->ops.close_area(area);
}

TEST_F(MsgTest, NoNewNumberAbove65535) {
  put("65535.msg", file_of_size(200));
  AreaHandle* area = open();
  EXPECT_EQ(area->ops.open_message(area, msg_create, 0), nullptr);
  EXPECT_EQ(message_base_error, err_numbers_used_up);
  EXPECT_EQ(area->message_count, 1u);
  // Replacing an existing message still works.
  MessageHandle* replaced = area->ops.open_message(area, msg_create, 65535);
  ASSERT_NE(replaced, nullptr);
  MessageHeader header = plain_header();
  ASSERT_EQ(area->ops.write_message(replaced, 0, &header, "x", 1, 1, 0, nullptr), 0);
  EXPECT_EQ(area->ops.close_message(replaced), 0);
  EXPECT_EQ(area->ops.close_area(area), 0);

  // An echomail area whose only free number is 1, kept for the mark.
  AreaHandle* echo = open(area_echomail, "echo");
  for (const char* name : {"2.msg", "65535.msg"}) put(name, file_of_size(200), "echo");
  ASSERT_EQ(echo->ops.lock_area(echo), 0);
  EXPECT_EQ(echo->ops.open_message(echo, msg_create, 0), nullptr);
  EXPECT_EQ(message_base_error, err_numbers_used_up);
  echo->ops.close_area(echo);
}

TEST_F(MsgTest, StrayNamesNeitherStandForMessagesNorBlockNewOnes) {
  RawMsg one;
  one.from_name = "One";
  put("1.msg", one.bytes());
  RawMsg stray;
  stray.from_name = "Stray";
  for (const char* name : {"65537.msg", "-1.msg", "065536.msg"}) put(name, stray.bytes());
  AreaHandle* area = open();
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{1}));
  EXPECT_STREQ(read_back(area, 1).header.from_name, "One");
  EXPECT_EQ(write_new(area, plain_header(), "", "new"), 2u);
  area->ops.close_area(area);
  EXPECT_EQ(get("65537.msg"), stray.bytes());
}

TEST_F(MsgTest, KillMessage) {
  for (int n : {3, 5}) put(std::to_string(n) + ".msg", file_of_size(200));
  AreaHandle* area = open();
  EXPECT_EQ(area->ops.kill_message(area, 4), -1);
  EXPECT_EQ(message_base_error, err_no_entry);
  // A file already gone: the list stays as it was.
  fs::remove(area_path() + "/3.msg");
  EXPECT_EQ(area->ops.kill_message(area, 3), -1);
  EXPECT_EQ(message_base_error, err_no_entry);
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{3, 5}));
  // Killing the highest leaves the entry whose file could not be deleted.
  EXPECT_EQ(area->ops.kill_message(area, 5), 0);
  EXPECT_EQ(area->high_number, 3u);
  area->ops.close_area(area);

  // The last message: the highest number becomes 0.
  fs::remove_all(area_path());
  put("8.msg", file_of_size(200));
  area = open();
  EXPECT_EQ(area->ops.kill_message(area, 8), 0);
  EXPECT_EQ(area->high_number, 0u);
  EXPECT_EQ(area->message_count, 0u);
  area->ops.close_area(area);
}

// ---- High-water message ----------------------------------------------------

const std::string marker(
    "-=|\xFF"
    "SquishMail"
    "\xFF|=-",
    18);
const std::string high_water_text =
    "NOECHO\r\rPlease ignore.  This message is only used by the SquishMail system to store\r"
    "the high water mark for each conference area." +
    std::string(27, '\r') + "(Vulmo was here!)\r\r\r" + std::string(1, '\0');

RawMsg marker_message(uint16_t mark) {
  RawMsg raw;
  raw.from_name = marker;
  raw.to_name = marker;
  raw.subject = "High wadda' mark";
  raw.attr = 0x10D;
  raw.reply_to = mark;
  raw.body = high_water_text;
  return raw;
}

// Checks every byte of a high-water message but the two date stamps and
// the date text, which hold the time of writing.
void expect_high_water_file(const std::string& bytes, uint16_t mark) {
  ASSERT_EQ(bytes.size(), 190u + 177u);
  std::string expected = marker_message(mark).bytes();
  EXPECT_EQ(bytes.substr(0, 144), expected.substr(0, 144));
  EXPECT_EQ(bytes[144 + 19], '\0');
  EXPECT_EQ(bytes.substr(164, 12), expected.substr(164, 12));  // points, nets, nodes
  EXPECT_EQ(bytes.substr(184), expected.substr(184));          // links, attr, text
  EXPECT_NE(u16_at(bytes, 176), 0);                            // written
  EXPECT_EQ(bytes.substr(176, 4), bytes.substr(180, 4));       // arrived alike
}

TEST_F(MsgTest, HighWaterTextIs177BytesWith27CarriageReturnsBeforeTheSignature) {
  EXPECT_EQ(high_water_text.size(), 177u);
}

TEST_F(MsgTest, KillsKeepTheHighWaterMarkBelowDeletedMessages) {
  struct {
    uint32_t kill;
    uint32_t mark_after;
    bool rewritten;
  } cases[] = {{30, 29, true}, {40, 39, true}, {50, 40, false}};
  for (const auto& c : cases) {
    fs::remove_all(area_path());
    put("1.msg", marker_message(40).bytes());
    for (int n : {30, 40, 50}) put(std::to_string(n) + ".msg", file_of_size(200));
    const std::string before = get("1.msg");

    AreaHandle* area = open(area_echomail);
    EXPECT_EQ(area->message_count, 4u);  // message 1 is counted like any other
    ASSERT_EQ(area->ops.kill_message(area, c.kill), 0);
    EXPECT_EQ(area->ops.get_high_water(area), c.mark_after);
    EXPECT_EQ(area->current_number, 0u);  // reading message 1 moved nothing
    EXPECT_EQ(area->ops.close_area(area), 0);
    if (c.rewritten) {
      expect_high_water_file(get("1.msg"), static_cast<uint16_t>(c.mark_after));
    } else {
      EXPECT_EQ(get("1.msg"), before);
    }
  }
}

TEST_F(MsgTest, MessageOneOfAnotherProgramGivesNoMark) {
  RawMsg other;
  other.from_name = "Sysop";
  other.reply_to = 40;
  other.body = "hello";
  put("1.msg", other.bytes());
  put("30.msg", file_of_size(200));
  const std::string before = get("1.msg");
  AreaHandle* area = open(area_echomail);
  EXPECT_EQ(area->ops.get_high_water(area), 0u);
  EXPECT_EQ(area->ops.kill_message(area, 30), 0);
  EXPECT_EQ(area->ops.get_high_water(area), 0u);
  area->ops.close_area(area);
  EXPECT_EQ(get("1.msg"), before);
}

TEST_F(MsgTest, HighWaterWrittenAtCloseAndReadAfterOpen) {
  AreaHandle* area = open(area_echomail);
  EXPECT_EQ(area->ops.get_high_water(area), 0u);  // no message 1 yet
  EXPECT_EQ(area->high_water, 0xFFFFFFFFu);       // and so still unread
  EXPECT_EQ(area->ops.set_high_water(area, 17), 0);
  EXPECT_EQ(area->ops.get_high_water(area), 17u);
  ASSERT_EQ(area->ops.close_area(area), 0);
  expect_high_water_file(get("1.msg"), 17);

  area = open(area_echomail);
  EXPECT_EQ(listed(area), (std::vector<uint32_t>{1}));
  EXPECT_EQ(area->ops.get_high_water(area), 17u);
  // Setting the same mark again changes nothing, so nothing is written.
  fs::remove(area_path() + "/1.msg");
  area->ops.set_high_water(area, 17);
  area->ops.close_area(area);
  EXPECT_FALSE(fs::exists(area_path() + "/1.msg"));
}

TEST_F(MsgTest, RefusedCloseWritesTheMarkAndALaterCloseWritesItAgain) {
  put("5.msg", file_of_size(200));
  AreaHandle* area = open(area_echomail);
  area->ops.set_high_water(area, 4);
  MessageHandle* m = area->ops.open_message(area, msg_read, 5);
  EXPECT_EQ(area->ops.close_area(area), -1);
  expect_high_water_file(get("1.msg"), 4);
  fs::remove(area_path() + "/1.msg");
  area->ops.close_message(m);
  EXPECT_EQ(area->ops.close_area(area), 0);
  expect_high_water_file(get("1.msg"), 4);
}

}  // namespace
}  // namespace tolvar::test
