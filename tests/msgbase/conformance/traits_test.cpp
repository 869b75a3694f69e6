// The traits each format states for its callers (the scan and tolvar-mb
// read headers, size texts and count kills by them) against what its areas
// are seen to do, and against the format's description in this suite.
#include "conformance.h"
#include "msgbase/formats.h"

namespace tolvar::test {
namespace {

// A header read alone and one read with the control information in the
// same call, of the same message.
struct HeaderReads {
  MessageHeader alone;
  MessageHeader with_control;
};

HeaderReads read_header_both_ways(AreaHandle* area, uint32_t number) {
  HeaderReads r;
  MessageGuard m(area->ops.open_message(area, msg_read, number));
  EXPECT_TRUE(m);
  if (!m) return r;
  EXPECT_NE(area->ops.read_message(m.get(), &r.alone, 0, 0, nullptr, 0, nullptr), -1);
  std::string control(area->ops.get_control_length(m.get()) + 1, '\0');
  EXPECT_NE(area->ops.read_message(m.get(), &r.with_control, 0, 0, nullptr,
                                   static_cast<uint32_t>(control.size()), control.data()),
            -1);
  return r;
}

TEST_P(Conformance, TraitsAreWhatTheFormatIsSeenToDo) {
  const FormatTraits& traits = format_traits(type());
  EXPECT_EQ(traits.read_answers_count, gives_count());
  EXPECT_EQ(traits.kills_renumber, format().kill_renumbers);
  EXPECT_EQ(traits.header_needs_control, format().header_needs_control);

  AreaGuard area = open();
  ASSERT_TRUE(area);
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  // A point address and an extended attribute bit: what a format may keep
  // in control information rather than in its header record.
  MessageHeader h = example_header();
  h.dest.point = 7;
  h.attr |= attr_immediate;
  std::vector<uint32_t> numbers;
  for (const char* text : {"first", "Hello", "third"}) {
    numbers.push_back(write_new(area.get(), h, "\x01PID: traits", text));
    ASSERT_NE(numbers.back(), 0u) << text;
  }

  {
    SCOPED_TRACE("header_needs_control");
    const HeaderReads r = read_header_both_ways(area.get(), numbers[1]);
    EXPECT_EQ(r.with_control.attr & attr_immediate, attr_immediate);
    EXPECT_EQ(r.with_control.orig, h.orig);
    EXPECT_EQ(r.with_control.dest, h.dest);
    const bool alone_is_whole = r.alone.attr == r.with_control.attr &&
                                r.alone.orig == r.with_control.orig &&
                                r.alone.dest == r.with_control.dest;
    EXPECT_EQ(traits.header_needs_control, !alone_is_whole);
  }
  {
    SCOPED_TRACE("read_answers_count");
    MessageGuard m(area->ops.open_message(area.get(), msg_read, numbers[1]));
    ASSERT_TRUE(m);
    char text[8] = {};
    const int32_t answer = area->ops.read_message(m.get(), nullptr, 0, 5, text, 0, nullptr);
    EXPECT_EQ(std::string(text, 5), "Hello");
    EXPECT_EQ(answer, traits.read_answers_count ? 5 : 1);
  }
  {
    SCOPED_TRACE("kills_renumber");
    const uint32_t last_uid = area->ops.number_to_uid(area.get(), numbers[2]);
    ASSERT_EQ(area->ops.kill_message(area.get(), numbers[0]), 0);
    const uint32_t now = area->ops.uid_to_number(area.get(), last_uid, uid_exact);
    EXPECT_EQ(now, traits.kills_renumber ? numbers[2] - 1 : numbers[2]);
  }
}

}  // namespace
}  // namespace tolvar::test
