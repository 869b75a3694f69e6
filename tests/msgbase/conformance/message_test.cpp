// The message side of the table for every format: headers, control
// information and texts of every size read back whole, texts written in
// pieces, partial reads, and finding (and taking back) the message a create
// added.
#include <cerrno>
#include <cstring>
#include <memory>

#include "conformance.h"
#include "platform/platform.h"

namespace tolvar::test {
namespace {

using platform::FaultInjection;
using platform::FileOperation;

TEST_P(Conformance, HeaderFieldsReadBackAsWritten) {
  AreaGuard area = open();
  ASSERT_TRUE(area);
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  MessageHeader h;
  // Each name tests a length: the 40 letters of the sender exceed the field, while the 71 of the
  // subject must come back whole.
  set_text_field(h.from_name, std::string(40, 'F'));  // cut to 35 characters
  set_text_field(h.to_name, "Receiver Name");
  set_text_field(h.subject, std::string(71, 'S'));
  h.orig = NetAddress{1, 100, 10, 3};
  h.dest = NetAddress{2, 280, 2, 7};
  h.attr = attr_private | attr_kill_sent | attr_local | attr_immediate | attr_kill_file_sent |
           attr_scanned;
  h.written = DateStamp::make(1994, 3, 5, 15, 4, 6);
  h.arrived = DateStamp::make(1994, 3, 6, 8, 30, 0);
  h.utc_offset = 60;
  // Both links need more than 16 bits, so a format with short links shows it: under the mask
  // 0xFFFF, 0x12345 is expected back as 0x2345 and 0x10007 as 7.
  h.reply_to = 0x12345;
  h.replies[0] = 0x10007;
  h.replies[1] = 9;
  set_text_field(h.fts_date, "05 Mar 94  15:04:06");
  const uint32_t number = write_new(area.get(), h, "\x01PID: t", "Hello\r");
  ASSERT_NE(number, 0u);

  const ReadBack r = read(area.get(), number);
  EXPECT_EQ(r.header_result, gives_count() ? 0 : 1);  // no text asked for
  // A field named in unheld_fields is expected to read back as what the format can give instead: a
  // masked number, an empty date or an empty string. The UTC offset and the later replies are
  // simply not checked where they are unheld.
  const unsigned unheld = format().unheld_fields;
  EXPECT_EQ(text_field(r.header.from_name), std::string(35, 'F'));
  EXPECT_STREQ(r.header.to_name, "Receiver Name");
  EXPECT_EQ(text_field(r.header.subject), std::string(71, 'S'));
  EXPECT_EQ(r.header.orig, h.orig);
  EXPECT_EQ(r.header.dest, h.dest);
  // Some attributes may travel in control information, which a header read alone need not show.
  // For such formats the header is read again together with the control information; for the
  // others full stays the header read above.
  MessageHeader full = r.header;
  if (format().header_needs_control) {
    MessageGuard m(area->ops.open_message(area.get(), msg_read, number));
    ASSERT_TRUE(m);
    std::string control(area->ops.get_control_length(m.get()) + 1, '\0');
    ASSERT_NE(area->ops.read_message(m.get(), &full, 0, 0, nullptr,
                                     static_cast<uint32_t>(control.size()), control.data()),
              -1);
  }
  EXPECT_EQ(full.attr, (unheld & unheld_scanned) ? h.attr & ~attr_scanned : h.attr);
  DateStamp written = h.written;
  // The low five bits of the time hold the seconds, so clearing them leaves the hour and minute to
  // compare.
  if (unheld & unheld_seconds) written.time = static_cast<uint16_t>(written.time & ~31u);
  EXPECT_EQ(r.header.written, written);
  EXPECT_EQ(r.header.arrived, (unheld & unheld_arrived) ? DateStamp{} : h.arrived);
  if (!(unheld & unheld_utc_offset)) {
    EXPECT_EQ(r.header.utc_offset, h.utc_offset);
  }
  const uint32_t link_mask = (unheld & unheld_link_high_bits) ? 0xFFFF : 0xFFFFFFFF;
  EXPECT_EQ(r.header.reply_to, h.reply_to & link_mask);
  EXPECT_EQ(r.header.replies[0], h.replies[0] & link_mask);
  if (!(unheld & unheld_later_replies)) {
    for (int i = 1; i < 10; ++i) EXPECT_EQ(r.header.replies[i], h.replies[i]) << i;
  }
  EXPECT_STREQ(r.header.fts_date, (unheld & unheld_fts_date) ? "" : h.fts_date);
  // The caller's lines come back; a format may keep lines of its own there.
  EXPECT_NE(r.control.find("\x01PID: t"), std::string::npos) << r.control;
  EXPECT_EQ(r.text, "Hello\r");
}

TEST_P(Conformance, TextsAndControlInformationOfEverySizeReadBackWhole) {
  AreaGuard area = open();
  ASSERT_TRUE(area);
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  // Six text sizes, three control sizes and two ways of writing make 36 cases. The six that would
  // cut 0 or 1 bytes into three pieces are skipped, so 30 messages pile up in one area. 65537 is
  // past what 16 bits can count.
  for (std::size_t text_size : {0u, 1u, 255u, 256u, 65537u, 1u << 20}) {
    for (std::size_t control_size : {0u, 600u, 5000u}) {
      for (std::size_t pieces : {1u, 3u}) {
        if (pieces > 1 && text_size < pieces) continue;
        SCOPED_TRACE("text " + std::to_string(text_size) + ", control " +
                     std::to_string(control_size) + ", in " + std::to_string(pieces));
        const std::string text = text_of(text_size, static_cast<uint32_t>(text_size));
        const std::string control = control_of(control_size);
        const uint32_t number = write_new(area.get(), plain_header(), control, text, pieces);
        ASSERT_NE(number, 0u);

        const ReadBack r = read(area.get(), number);
        // Empty control information may be kept as nothing or as a lone NUL, hence 0 or 1.
        // Otherwise the length counts the closing NUL.
        if (control.empty()) {
          EXPECT_LE(r.control_length, 1u);
        } else {
          EXPECT_EQ(r.control_length, control.size() + 1);
        }
        EXPECT_EQ(r.control.size(), control.size());
        EXPECT_TRUE(r.control == control) << "control information differs";
        // Such a format may report more bytes than were written. The first surplus byte must then
        // be a NUL, and whatever follows it is left open.
        if (format().text_length_counts_block_bytes && r.text.size() > text.size()) {
          EXPECT_EQ(r.text[text.size()], '\0') << "no NUL behind the text";
          EXPECT_TRUE(r.text.compare(0, text.size(), text) == 0) << "text differs";
        } else {
          EXPECT_EQ(r.text.size(), text.size());
          EXPECT_TRUE(r.text == text) << "text differs";
        }
      }
    }
  }
}

TEST_P(Conformance, AppendedPiecesFollowWhatWasWritten) {
  // As an echo copy writes: the body, then a trailer that counts its NUL.
  AreaGuard area = open(1, area_echomail);
  ASSERT_TRUE(area);
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  const NewMessage added(area.get());
  // The explicit 37 counts 36 characters and the NUL behind them; without it the string would stop
  // short of that NUL.
  const std::string trailer("--- \r * Origin: here\rSEEN-BY: 280/1\r\0", 37);
  {
    MessageGuard m(area->ops.open_message(area.get(), msg_create, 0));
    ASSERT_TRUE(m);
    MessageHeader h = plain_header();
    // The first call states the whole size, 5 + 37 = 42, though it brings only 5 bytes of text.
    // The second appends with no header, total or control information. The control length 8 is the
    // 7 bytes of the line plus its NUL.
    ASSERT_EQ(area->ops.write_message(m.get(), 0, &h, "body\r", 5, 5 + 37, 8, "\x01PID: p"), 0);
    ASSERT_EQ(area->ops.write_message(m.get(), 1, nullptr, trailer.data(), 37, 0, 0, nullptr), 0);
  }
  ASSERT_NE(added.number(), 0u);
  const ReadBack r = read(area.get(), added.number());
  EXPECT_EQ(r.control, "\x01PID: p");
  EXPECT_EQ(r.text, "body\r" + trailer);
}

TEST_P(Conformance, PartialReadsAndBuffers) {
  AreaGuard area = open();
  ASSERT_TRUE(area);
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  std::string text;
  // The letter at offset i is 'a' + i % 26, so a read that starts slightly off gives other
  // letters: offset 150 holds 'u', as 150 % 26 is 20.
  for (int i = 0; i < 200; ++i) text += static_cast<char>('a' + i % 26);
  const uint32_t number = write_new(area.get(), plain_header(), "\x01PID: abc", text);
  ASSERT_NE(number, 0u);
  const AreaOps& ops = area->ops;
  MessageGuard m(ops.open_message(area.get(), msg_read, number));
  ASSERT_TRUE(m);
  auto answer = [&](int32_t bytes) { return gives_count() ? bytes : 1; };

  // The first read already delivers text; later reads start at any offset.
  char buf[101] = {};
  EXPECT_EQ(ops.read_message(m.get(), nullptr, 0, 100, buf, 0, nullptr), answer(100));
  EXPECT_EQ(std::string(buf, 100), text.substr(0, 100));
  if (format().position_follows_reads) {
    EXPECT_EQ(ops.get_position(m.get()), 100u);
  }
  // Only 50 of the 100 bytes asked for lie behind offset 150, so the count is 50 and the position
  // ends at 200.
  EXPECT_EQ(ops.read_message(m.get(), nullptr, 150, 100, buf, 0, nullptr), answer(50));
  EXPECT_EQ(std::string(buf, 50), text.substr(150));
  if (format().position_follows_reads) {
    EXPECT_EQ(ops.get_position(m.get()), 200u);
  }
  if (gives_count()) {
    EXPECT_EQ(ops.read_message(m.get(), nullptr, 300, 100, buf, 0, nullptr), 0);
  }

  // The position is the caller's to set; it does not steer the reads.
  ops.set_position(m.get(), 7);
  EXPECT_EQ(ops.get_position(m.get()), 7u);
  EXPECT_EQ(ops.read_message(m.get(), nullptr, 0, 3, buf, 0, nullptr), answer(3));
  EXPECT_EQ(std::string(buf, 3), "abc");

  // A control buffer shorter than the control information gets no NUL.
  EXPECT_EQ(ops.get_control_length(m.get()), 10u);
  char control[12];
  // The '#' filler shows which bytes a read touched. Length 4 fills bytes 0 to 3, length 9 takes
  // the whole line but no NUL, and length 12 puts the NUL at index 9 and leaves the last two bytes
  // alone.
  std::memset(control, '#', sizeof control);
  EXPECT_EQ(ops.read_message(m.get(), nullptr, 0, 0, nullptr, 4, control), answer(0));
  EXPECT_EQ(std::string(control, 12), "\x01PID########");
  EXPECT_EQ(ops.read_message(m.get(), nullptr, 0, 0, nullptr, 9, control), answer(0));
  EXPECT_EQ(std::string(control, 12), std::string("\x01PID: abc###", 12));
  EXPECT_EQ(ops.read_message(m.get(), nullptr, 0, 0, nullptr, 12, control), answer(0));
  EXPECT_EQ(std::string(control, 12), std::string("\x01PID: abc\0##", 12));
  EXPECT_EQ(ops.get_text_length(m.get()), 200u);
}

TEST_P(Conformance, NewMessageNamesTheMessageItsCreateAdded) {
  for (uint16_t kind : {area_netmail, area_echomail}) {
    SCOPED_TRACE(kind == area_netmail ? "netmail" : "echomail");
    AreaGuard area = open(kind == area_netmail ? 1 : 2, kind);
    ASSERT_TRUE(area);
    ASSERT_EQ(area->ops.lock_area(area.get()), 0);
    for (const char* text : {"first", "second", "third"}) {
      // Made before the create, so that it can tell the new message from those already there, and
      // asked for the number only after the inner block has let go of the message.
      const NewMessage added(area.get());
      const std::vector<uint32_t> before = listed(area.get());
      {
        MessageGuard m(area->ops.open_message(area.get(), msg_create, 0));
        ASSERT_TRUE(m);
        MessageHeader h = example_header();
        const auto length = static_cast<uint32_t>(std::strlen(text));
        ASSERT_EQ(area->ops.write_message(m.get(), 0, &h, text, length, length, 0, nullptr), 0);
      }
      const uint32_t number = added.number();
      ASSERT_NE(number, 0u) << text;
      std::vector<uint32_t> expected = before;
      expected.push_back(number);
      EXPECT_EQ(listed(area.get()), expected);
      EXPECT_EQ(read(area.get(), number).text, text);
    }
  }
}

// Fails the write numbered `first` (from 1) and every later write while it
// is installed.
platform::FaultHook failing_writes_from(int first) {
  // The count lives behind a shared pointer, so copies of the hook count together. Other
  // operations do not advance it: with first = 3, two writes pass and the third and later ones
  // fail, whatever reads lie between.
  auto calls = std::make_shared<int>(0);
  return [first, calls](FileOperation op, const std::string&) {
    return op == FileOperation::write && ++*calls >= first ? platform::FaultAnswer::fail(EIO)
                                                           : platform::FaultAnswer::pass();
  };
}

// A copy whose first write fails takes its message back: whichever write
// of the first call fails, remove() leaves the earlier messages as they
// were and nothing of the new one, in the area and on disk.
TEST_P(Conformance, NewMessageRemovesWhatAFailedFirstWriteLeft) {
  AreaGuard area = open();
  ASSERT_TRUE(area);
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_NE(write_new(area.get(), plain_header(), "", text), 0u);
  }
  const std::vector<Kept> before = contents(area.get(), gives_count());

  // Header with a point, control information and text: several writes.
  const std::string control = "\x01MSGID: 2:280/1.5 12345678";
  const std::string text = "Hello there\r";
  bool written = false;
  // Each round lets one more write through. If the call needs five writes, rounds 1 to 5 fail and
  // round 6 succeeds and ends the loop. The bound of 32 stops a call that never succeeds, which
  // the check behind the loop then reports.
  for (int failing = 1; failing <= 32 && !written; ++failing) {
    SCOPED_TRACE("write " + std::to_string(failing) + " fails");
    const NewMessage added(area.get());
    {
      MessageGuard m(area->ops.open_message(area.get(), msg_create, 0));
      ASSERT_TRUE(m);
      MessageHeader h = example_header();
      // Declared after m and so destroyed before it: writes work again by the time the message is
      // closed.
      FaultInjection fault(failing_writes_from(failing));
      written =
          area->ops.write_message(m.get(), 0, &h, text.data(), static_cast<uint32_t>(text.size()),
                                  static_cast<uint32_t>(text.size()), control_length_of(control),
                                  control.c_str()) == 0;
    }
    // Once no write fails the message is whole; it is taken back all the same.
    if (written) {
      EXPECT_NE(added.number(), 0u);
    }
    // A failed write may or may not have left a message, so number() is not checked first in that
    // case; remove() has to answer true either way.
    EXPECT_TRUE(added.remove());
    EXPECT_EQ(added.number(), 0u);
    EXPECT_EQ(area->message_count, before.size());
    EXPECT_EQ(contents(area.get(), gives_count()), before);
  }
  EXPECT_TRUE(written) << "the write never got through";
  ASSERT_EQ(area.close(), 0);

  // Opening the existing area again compares what is on disk, not what the closed handle
  // remembered.
  area = open(1, area_netmail, area_open_existing);
  ASSERT_TRUE(area);
  EXPECT_EQ(contents(area.get(), gives_count()), before);
}

}  // namespace
}  // namespace tolvar::test
