// tolvar-mb on Squish areas: list and dump through the layer, and check
// reading both files itself.
#include <gtest/gtest.h>

#include <functional>

#include "msgbase/squish/squish_test_support.h"

namespace tolvar::test {
namespace {

// Runs tolvar-mb on a small Squish area, first sound and then damaged in one place per case. SetUp
// builds the area through the layer, closes it, and reads the frame positions back from the data
// file. The sound test compares the tool's list, dump and check output with fixed texts. Each
// damage case overwrites a field or shortens the index on disk, using those positions, and then
// expects check to exit with 1 and print a given line. The expected lines hold literal offsets, so
// they depend on exactly what SetUp writes.
class SquishTool : public SquishTest {
 protected:
  // Three messages, the first killed and written anew so that the area has
  // a free frame and a reused one.
  void SetUp() override {
    SquishTest::SetUp();
    make_area({"one", "two", "three"});
    AreaHandle* area = open();
    ASSERT_EQ(area->ops.lock_area(area), 0);
    // Frees the frame of "two" at 543, which is 287 bytes long, up to the next frame at 830.
    ASSERT_EQ(area->ops.kill_message(area, 2), 0);
    MessageHeader h = plain_header();
    h.attr |= attr_direct;
    set_text_field(h.subject, "four");
    // With 40 bytes of text this message takes 318 bytes, from 1119 to the end at 1437, so it does
    // not fit the free frame and that one stays free. The result 3 is its message number; its UID
    // is 4.
    ASSERT_EQ(write_new(area, h, "", std::string(40, '4')), 3u);
    ASSERT_EQ(area->ops.close_area(area), 0);
    const std::string d = sqd();
    // Follows the next links from the head, so frames holds 256, 830 and 1119 in message order;
    // the size limit ends the walk even if the links loop.
    for (uint32_t at = u32_at(d, SqBase::message_head); at != 0 && frames.size() < 3;
         at = frame_at(d, at).next) {
      frames.push_back(at);
    }
    free_frame = u32_at(d, SqBase::free_head);
  }
  RunResult check() { return run_tolvar_mb({"check", "$area"}, dir.str()); }

  std::vector<uint32_t> frames;  // of messages 1 to 3
  uint32_t free_frame = 0;
};

TEST_F(SquishTool, ListDumpAndCheckASoundArea) {
  RunResult r = run_tolvar_mb({"list", "$area"}, dir.str());
  EXPECT_EQ(r.status, 0) << r.output;
  // Message numbers close up after the kill while UIDs do not: "three" is now message 2 but keeps
  // UID 3.
  EXPECT_EQ(r.output,
            "1\t1\tSender\tReceiver\tone\tPvt Loc\n"
            "2\t3\tSender\tReceiver\tthree\tPvt Loc\n"
            "3\t4\tSender\tReceiver\tfour\tDir Pvt Loc\n");
  r = run_tolvar_mb({"dump", "$area", "3"}, dir.str());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("control: 0 lines\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("text: 40 bytes\n" + std::string(40, '4') + "\n"), std::string::npos)
      << r.output;
  // Makes sure the OK below covers an area that does have a free frame.
  ASSERT_NE(free_frame, 0u);
  r = check();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "OK\n");
}

struct CheckCase {
  const char* what;
  // Takes the base fixture because SquishCheckCases, which needs this type as its parameter, is
  // only declared further down.
  std::function<void(SquishTool&)> damage;
  std::string line;  // one line the check must give
};

// Opens the fixture's protected paths and frame positions to the damage functions, which are not
// members. Their downcast from SquishTool holds because TEST_P passes an object of this class.
class SquishCheckCases : public SquishTool, public ::testing::WithParamInterface<CheckCase> {
 public:
  std::string data() const { return sqd_path(); }
  std::string index() const { return sqi_path(); }
  // Counts from 1 like message numbers, so n must be 1 to 3.
  uint32_t frame(int n) const { return frames[n - 1]; }
  uint32_t free() const { return free_frame; }
};

TEST_P(SquishCheckCases, ReportsTheProblem) {
  const CheckCase& c = GetParam();
  c.damage(*this);
  const RunResult r = check();
  EXPECT_EQ(r.status, 1) << r.output;
  // The newline makes the end of the line match too, so 830 cannot pass for 8301. Further problem
  // lines are allowed, as one damage may break several rules.
  EXPECT_NE(r.output.find(c.line + "\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("OK"), std::string::npos) << r.output;
}

}  // namespace

void put32(const std::string& path, std::size_t at, uint32_t v) {
  SquishTest::patch_u32(path, at, v);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SquishCheckCases,
    ::testing::Values(
        CheckCase{"a bad signature",
                  [](SquishTool& tool) {
                    auto& s = static_cast<SquishCheckCases&>(tool);
                    // A frame begins with its signature; the next link follows at +4 and the
                    // previous link at +8.
                    put32(s.data(), s.frame(2), 0x12345678);
                  },
                  "area.sqd: frame at 830: signature 0x12345678 is not 0xAFAE4453"},
        CheckCase{"a message chain that loops",
                  [](SquishTool& tool) {
                    auto& s = static_cast<SquishCheckCases&>(tool);
                    // The last frame should have next 0; pointing it at 256 closes the chain into
                    // a ring.
                    put32(s.data(), s.frame(3) + 4, s.frame(1));
                  },
                  "area.sqd: message chain: frame 256 comes round again"},
        CheckCase{"a previous link that does not lead back",
                  [](SquishTool& tool) {
                    auto& s = static_cast<SquishCheckCases&>(tool);
                    put32(s.data(), s.frame(3) + 8, s.frame(1));
                  },
                  "area.sqd: message chain: frame 1119 has previous 256, not 830"},
        CheckCase{"an index record naming another frame",
                  [](SquishTool& tool) {
                    auto& s = static_cast<SquishCheckCases&>(tool);
                    // Index records are 12 bytes, so byte 12 starts record 1, counted from 0,
                    // which belongs to message 2 and opens with its frame position.
                    put32(s.index(), 12, s.frame(1));
                  },
                  "area.sqi: record 1 (message 2) names frame 256, the message chain has 830"},
        CheckCase{"UIDs that do not rise",
                  [](SquishTool& tool) {
                    auto& s = static_cast<SquishCheckCases&>(tool);
                    // Byte 16 is the UID of record 1; record 0 already has UID 1, so the two are
                    // equal and no longer rise.
                    put32(s.index(), 16, 1);
                  },
                  "area.sqi: record 1 (message 2): UID 1 is not above 1"},
        CheckCase{"a count the chain does not hold",
                  [](SquishTool& tool) {
                    auto& s = static_cast<SquishCheckCases&>(tool);
                    put32(s.data(), SqBase::message_count, 4);
                  },
                  "area.sqd: message chain holds 3 frames, message_count is 4"},
        CheckCase{"a free frame in no chain",
                  [](SquishTool& tool) {
                    auto& s = static_cast<SquishCheckCases&>(tool);
                    // Head and tail are both cleared, so the free chain is consistently empty and
                    // only the frame at 543 is left over.
                    put32(s.data(), SqBase::free_head, 0);
                    put32(s.data(), SqBase::free_tail, 0);
                  },
                  "area.sqd: free frame at 543 is in no chain"},
        CheckCase{"a tail that is not the chain's end",
                  [](SquishTool& tool) {
                    auto& s = static_cast<SquishCheckCases&>(tool);
                    // The links stay whole and still end at 1119; only the tail in the base header
                    // is wrong.
                    put32(s.data(), SqBase::message_tail, s.frame(2));
                  },
                  "area.sqd: message chain: ends at 1119, its tail is 830"},
        CheckCase{"frames that do not reach end_of_data",
                  [](SquishTool& tool) {
                    auto& s = static_cast<SquishCheckCases&>(tool);
                    put32(s.data(), SqBase::end_of_data, 5000);
                  },
                  "area.sqd: 1437 bytes, shorter than end_of_data 5000"},
        CheckCase{"an index shorter than the count",
                  [](SquishTool& tool) {
                    auto& s = static_cast<SquishCheckCases&>(tool);
                    // Keeps 24 bytes, two whole records of 12, while the data file still counts
                    // three messages.
                    write_file(s.index(), read_file(s.index()).substr(0, 24));
                  },
                  "area.sqi: 2 records, message_count is 3"}),
    [](const auto& p) { return "case" + std::to_string(p.index); });

}  // namespace tolvar::test
