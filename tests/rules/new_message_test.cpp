// Finding the message a create added, over an in-memory format that acts as
// a Squish area does: a create reserves nothing and leaves current_number
// alone, the message exists from its first write on, a kill renumbers the
// messages behind it, and an area with a limit trims its oldest message
// when a new one arrives. A failed write must take out only the new message.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "msgbase/new_message.h"
#include "rules/actions.h"
#include "test_support.h"

namespace tolvar::test {
namespace {

// Runs NewMessage and bounce_message against messages kept in a vector behind the AreaOps table.
// stand_in_area fills the vector, hangs it on format_data and installs the table; the operations
// then reach that state through data(area). Open handles carry a UID, not a number, so they still
// find their message after a trim or a kill has shifted the numbers. A test sets fail_write before
// the write it wants to lose, and afterwards compares the texts that are left.
struct Stored {
  uint32_t uid;
  MessageHeader header;
  std::string text;
  std::string ctrl;
};

struct OpenMessage : MessageHandle {
  uint32_t uid = 0;  // 0 while a new message has had no write
};

// State shared by all operations on one area. next_uid only grows, so a UID is not given out again
// after a kill, and writes counts every write call on the area, whichever handle it came through.
struct StandIn {
  std::vector<Stored> messages;
  uint32_t next_uid = 1;
  uint32_t max_messages = 0;  // 0: no limit
  int fail_write = 0;         // the write call (from 1) that fails; 0: none
  int writes = 0;
  // Owns the open handles. The operations hand out raw pointers into it, which stay valid while
  // the vector grows because the handles are allocated separately.
  std::vector<std::unique_ptr<OpenMessage>> open;
};

// The cast is right only for an area made by stand_in_area, which is what puts a StandIn into
// format_data.
StandIn& data(AreaHandle* area) { return *static_cast<StandIn*>(area->format_data.get()); }

// Numbers run from 1 without gaps, so the highest number equals the count. It has to be called
// after each change in the number of messages.
void update_counts(AreaHandle* area) {
  area->message_count = static_cast<uint32_t>(data(area).messages.size());
  area->high_number = area->message_count;
}

// The pointer goes into the vector and is good only until a message is added or erased. UIDs start
// at 1, so a handle that still has UID 0 finds nothing.
Stored* find_uid(AreaHandle* area, uint32_t uid) {
  for (Stored& s : data(area).messages)
    if (s.uid == uid) return &s;
  return nullptr;
}

int16_t close_area(AreaHandle* area) {
  area->magic = 0;
  return 0;
}

// A create ignores the number, keeps UID 0 and adds nothing to the messages. For other modes a
// number outside 1 to the count returns null before the handle is stored, so it is freed on the
// way out.
MessageHandle* open_message(AreaHandle* area, uint16_t mode, uint32_t number) {
  StandIn& d = data(area);
  auto message = std::make_unique<OpenMessage>();
  message->area = area;
  message->magic = message_magic;
  if (mode != msg_create) {
    if (number < 1 || number > d.messages.size()) return nullptr;
    message->uid = d.messages[number - 1].uid;
    area->current_number = number;
  }
  d.open.push_back(std::move(message));
  return d.open.back().get();
}

int16_t close_message(MessageHandle* message) {
  // The area must be fetched first: erasing the entry destroys the handle, and message may not be
  // used after that.
  StandIn& d = data(message->area);
  message->magic = 0;
  std::erase_if(d.open, [&](const auto& m) { return m.get() == message; });
  return 0;
}

// Returns the number of text bytes copied, without adding a terminating zero, or -1 when the
// handle has no stored message. For a text of 6 bytes, offset 4 and room for 10 give 2.
int32_t read_message(MessageHandle* message, MessageHeader* header, uint32_t offset,
                     uint32_t text_size, char* text, uint32_t control_size, char* control) {
  Stored* s = find_uid(message->area, static_cast<OpenMessage*>(message)->uid);
  if (s == nullptr) return -1;
  if (header) *header = s->header;
  uint32_t got = 0;
  // Checking the offset first keeps the subtraction below from wrapping around when the offset
  // lies past the end.
  if (text && offset < s->text.size()) {
    got = std::min<uint32_t>(text_size, static_cast<uint32_t>(s->text.size() - offset));
    std::copy_n(s->text.data() + offset, got, text);
  }
  if (control)
    std::copy_n(s->ctrl.data(), std::min<std::size_t>(control_size, s->ctrl.size()), control);
  return static_cast<int32_t>(got);
}

int16_t write_message(MessageHandle* message, uint16_t append, MessageHeader* header,
                      const char* text, uint32_t text_length, uint32_t, uint32_t control_length,
                      const char* control) {
  AreaHandle* area = message->area;
  StandIn& d = data(area);
  // Counted before anything is changed, so a failing call leaves the messages as they were. The
  // count is at least 1 here, so a fail_write of 0 never matches.
  if (++d.writes == d.fail_write) {
    message_base_error = err_write;
    return -1;
  }
  auto* open = static_cast<OpenMessage*>(message);
  if (open->uid == 0) {
    open->uid = d.next_uid++;
    d.messages.push_back(Stored{open->uid, {}, {}, {}});
    // The trim comes after the add: with a limit of 2, adding to one and two makes three messages,
    // one is dropped and the new message ends up as number 2.
    if (d.max_messages != 0 && d.messages.size() > d.max_messages)
      d.messages.erase(d.messages.begin());
    update_counts(area);
  }
  // Looked up only now because adding and trimming move the elements of the vector.
  Stored* s = find_uid(area, open->uid);
  if (s == nullptr) return -1;
  if (header) s->header = *header;
  // Without append the text starts afresh; with it the piece goes behind what is there. Control
  // data is replaced whenever it is given.
  if (!append) s->text.clear();
  if (text) s->text.append(text, text_length);
  if (control) s->ctrl.assign(control, control_length);
  return 0;
}

// Number n is index n - 1, and the messages behind it each move down by one.
int16_t kill_message(AreaHandle* area, uint32_t number) {
  StandIn& d = data(area);
  if (number < 1 || number > d.messages.size()) return -1;
  d.messages.erase(d.messages.begin() + (number - 1));
  update_counts(area);
  return 0;
}

int16_t no_op(AreaHandle*) { return 0; }
int16_t set_position(MessageHandle*, uint32_t) { return 0; }
uint32_t get_position(MessageHandle*) { return 0; }

uint32_t number_to_uid(AreaHandle* area, uint32_t number) {
  const StandIn& d = data(area);
  if (number < 1 || number > d.messages.size()) return 0xFFFFFFFFu;
  return d.messages[number - 1].uid;
}

uint32_t uid_to_number(AreaHandle*, uint32_t, uint16_t) { return 0; }
uint32_t get_high_water(AreaHandle*) { return 0; }
int16_t set_high_water(AreaHandle*, uint32_t) { return 0; }

// A handle without a stored message, such as a create before its first write, gives 0xFFFFFFFF,
// which keeps it apart from an empty text of length 0.
uint32_t get_text_length(MessageHandle* message) {
  Stored* s = find_uid(message->area, static_cast<OpenMessage*>(message)->uid);
  return s ? static_cast<uint32_t>(s->text.size()) : 0xFFFFFFFFu;
}
uint32_t get_control_length(MessageHandle* message) {
  Stored* s = find_uid(message->area, static_cast<OpenMessage*>(message)->uid);
  return s ? static_cast<uint32_t>(s->ctrl.size()) : 0xFFFFFFFFu;
}

// Filled by position, so the order must be that of the members of AreaOps. Entries with the same
// signature could be swapped without the compiler noticing.
constexpr AreaOps stand_in_ops{close_area,     open_message,   close_message,   read_message,
                               write_message,  kill_message,   no_op,           no_op,
                               set_position,   get_position,   number_to_uid,   uid_to_number,
                               get_high_water, set_high_water, get_text_length, get_control_length};

// An area holding messages with the given texts (UIDs 1, 2, ...).
std::unique_ptr<AreaHandle> stand_in_area(const std::vector<std::string>& texts,
                                          uint32_t max_messages = 0) {
  auto area = std::make_unique<AreaHandle>();
  area->magic = area_magic;
  area->ops = stand_in_ops;
  auto d = std::make_shared<StandIn>();
  d->max_messages = max_messages;
  for (const std::string& text : texts) {
    Stored s{d->next_uid++, {}, text, {}};
    set_text_field(s.header.from_name, "Sender");
    s.header.orig = NetAddress{2, 280, 5, 0};
    d->messages.push_back(s);
  }
  area->format_data = d;
  update_counts(area.get());
  area->locked = 1;
  return area;
}

std::vector<std::string> texts_of(AreaHandle* area) {
  std::vector<std::string> texts;
  for (const Stored& s : data(area).messages) texts.push_back(s.text);
  return texts;
}

// Writes one message through a create; true when the write succeeded.
bool add_message(AreaHandle* area, const std::string& text) {
  MessageHandle* created = area->ops.open_message(area, msg_create, 0);
  MessageHeader header;
  // The result is kept until the handle is closed, so a failed write releases the handle too.
  const int16_t written =
      area->ops.write_message(created, 0, &header, text.data(), static_cast<uint32_t>(text.size()),
                              static_cast<uint32_t>(text.size()), 0, nullptr);
  area->ops.close_message(created);
  return written != -1;
}

// The area holds two messages before and after, so the count alone does not show that one arrived.
// Killing number 2 must leave two; one was already lost to the limit.
TEST(NewMessage, NamesTheAddedMessageEvenWhenTheOldestIsTrimmed) {
  auto area = stand_in_area({"one", "two"}, 2);
  const NewMessage added(area.get());
  ASSERT_TRUE(add_message(area.get(), "three"));
  EXPECT_EQ(added.number(), 2u);
  EXPECT_TRUE(added.remove());
  EXPECT_EQ(texts_of(area.get()), (std::vector<std::string>{"two"}));
}

// With no new message the number is 0, and remove succeeds without killing anything. The filled
// area shows that the last old message is not mistaken for the new one.
TEST(NewMessage, NamesNoneWhenNothingWasWritten) {
  for (const std::vector<std::string>& before :
       {std::vector<std::string>{}, std::vector<std::string>{"one", "two"}}) {
    auto area = stand_in_area(before);
    data(area.get()).fail_write = 1;
    const NewMessage added(area.get());
    EXPECT_FALSE(add_message(area.get(), "new"));
    EXPECT_EQ(added.number(), 0u);
    EXPECT_TRUE(added.remove());
    EXPECT_EQ(texts_of(area.get()), before);
  }
}

// The bounce is written in two pieces; whichever fails, the bounced message
// stays and no part of the bounce does.
TEST(NewMessage, AFailedBounceKeepsTheBouncedMessage) {
  ScratchDir dir;
  const std::string bounce_file = (dir.path() / "bounce.txt").string();
  write_file(bounce_file, "Not delivered.\n");
  for (int failing_write : {1, 2}) {
    SCOPED_TRACE(failing_write);
    auto area = stand_in_area({"Hello\r"});
    // Each round has its own area, so the count starts at 0, and opening and reading do not add to
    // it. With 1 the bounce never comes into being; with 2 its first piece is already stored as
    // message 2 and has to be taken out again.
    data(area.get()).fail_write = failing_write;

    MessageContext ctx;
    ctx.current_area = area.get();
    ctx.current_message = area->ops.open_message(area.get(), msg_read, 1);
    ASSERT_NE(ctx.current_message, nullptr);
    // Fetches the header alone; with no text or control buffer the call copies neither.
    area->ops.read_message(ctx.current_message, &ctx.header, 0, 0, nullptr, 0, nullptr);
    ActionSettings settings;
    settings.home = NetAddress{2, 280, 1, 0};
    std::vector<std::string> reports;
    ActionEnv env{ctx, settings, [&](const std::string& text) { reports.push_back(text); }};

    bounce_message(env, bounce_file, 1);
    area->ops.close_message(ctx.current_message);

    // The whole list is compared, so a report of success beside the error would fail the test as
    // well.
    EXPECT_EQ(reports, (std::vector<std::string>{"Error writing bounce message!\n"}));
    EXPECT_EQ(texts_of(area.get()), (std::vector<std::string>{"Hello\r"}));
  }
}

}  // namespace
}  // namespace tolvar::test
