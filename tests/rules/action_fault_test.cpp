// The actions when the system fails them: each failure gives its report
// texts in order, leaves the scanned message as it was, leaves nothing
// open and nothing half-written behind, and gives the mask loop its answer.
// The actions run in-process on a *.MSG area opened and locked as the scan
// does, with message 1 open and its header read.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "fault_hooks.h"
#include "layer_guard.h"
#include "msgbase/area.h"
#include "platform/platform.h"
#include "rules/actions.h"
#include "test_support.h"

namespace tolvar::test {
namespace {

using platform::FaultInjection;
using platform::FileOperation;

// A netmail message whose stored form the layer writes back byte for byte.
RawMsg source_message() {
  // The body holds a control line, one line of text and a SEEN-BY line, each ended by a bare
  // carriage return. The hex escape stops at M because that is no hex digit; a control line
  // starting with a letter from A to F would be swallowed into the escape.
  RawMsg raw =
      netmail("Sender", "Receiver", "Test", "\x01MSGID: 2:280/5 abcd\rHello\rSEEN-BY: 280/1\r");
  raw.attr = attr_private;
  // A nonzero reply link, so a rewrite that dropped or reset it would show both in the stored
  // bytes and in the header compared later.
  raw.reply_to = 7;
  return raw;
}

// Shared setup for the tests below: SetUp lays out the files, start opens area and message, a test
// runs one action through env under a fault, and finish closes what is left. Each test must call
// start before run_action and finish after it, since area is a plain pointer that nothing else
// closes.
class ActionFault : public testing::Test {
 protected:
  void SetUp() override {
    // Gives the counter one fixed start, so no run depends on what earlier tests left in it.
    msgid_counter() = 0x1000;
    write_file(dir / "scan/1.msg", source_message().bytes());
    // Taken from the disk, so the later comparisons are between two reads of the same file.
    source_bytes = read_file(dir / "scan/1.msg");
    write_file(dir / "bounce.txt", "Sorry.\n");
  }

  // Opens and locks the scanned area and message 1 and reads its header,
  // as the scan loop does.
  void start() {
    // The folder exists by now, because SetUp has put 1.msg into it; the destination "dest" does
    // not, so a copy has to make that one itself.
    area = open_area(dir / "scan", area_open_or_create, area_type_msg | area_netmail);
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->ops.lock_area(area), 0);
    ctx.current_area = area;
    ctx.current_message = area->ops.open_message(area, msg_read, 1);
    ASSERT_NE(ctx.current_message, nullptr);
    // Only the header is asked for: text and control lengths are 0 and both buffers null. The
    // answer is the number of text bytes delivered, hence 0 here, while a failure would give
    // something else.
    ASSERT_EQ(area->ops.read_message(ctx.current_message, &ctx.header, 0, 0, nullptr, 0, nullptr),
              0);
  }

  // Closes what the scan loop closes after the mask loop; the answer of
  // close_area, which refuses while a message of the area is open.
  int16_t finish() {
    // An action may already have closed the message and set the pointer to null, as a kill does,
    // so it is closed here only if it is still there. It has to go before the area, or close_area
    // would refuse.
    if (ctx.current_message != nullptr) area->ops.close_message(ctx.current_message);
    // Clearing the pointers leaves no stale handle behind, so a test can call start again on the
    // same fixture, as two of the tests below do.
    ctx.current_message = nullptr;
    ctx.current_area = nullptr;
    return area->ops.close_area(area);
  }

  // One mask serves all the actions. Its rewrite part changes the to-name to "UUCP" and nothing
  // else: "*" and the wildcard addresses keep what the message has, which is why the stored result
  // of a rewrite is expected to differ from the source in that one field.
  Mask mask(ActionKind action, const std::string& arg) const {
    Mask m;
    m.action = action;
    // An empty argument stays empty, for the actions that take none, instead of becoming the path
    // of the scratch folder.
    m.action_arg = arg.empty() ? arg : dir / arg;
    m.rewrite.from_name = m.rewrite.subject = "*";
    m.rewrite.to_name = "UUCP";
    const NetAddress any{ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD, ADDR_WILDCARD};
    m.rewrite.from_addr = m.rewrite.to_addr = any;
    return m;
  }

  LayerGuard layer;
  ScratchDir dir;
  std::string source_bytes;
  AreaHandle* area = nullptr;
  MessageContext ctx;
  ActionSettings settings{NetAddress{2, 280, 1, 0}, "Test origin"};
  std::vector<std::string> reports;
  // Built last because it is made from ctx and settings, which must be declared above it. The
  // actions change ctx through it, so a test sees the outcome in ctx.current_message. Reports are
  // appended as they come, which makes their order checkable.
  ActionEnv env{ctx, settings, [this](const std::string& text) { reports.push_back(text); }};
};

// One row of the tables below: the action to run, the file operation that fails under it, and
// everything the run must show afterwards.
struct FaultCase {
  const char* name;
  // The same fault can mean different things to different actions: an unreadable scan/1.msg ends
  // the mask loop for a copy but lets it go on for a bounce or rewrite.
  ActionKind action;
  const char* arg;  // below the scratch folder; "{arg}" in a report stands for it
  Fault fault;
  std::vector<std::string> reports;
  // False after a failed copy, move or delete; true after a failed bounce or rewrite.
  bool goes_on;                            // the mask loop's answer
  // False where the action had closed the message before the step that failed, as in
  // DeleteNotRemoved: the file is still on the disk, but there is no open handle to it.
  bool message_open;                       // a current message is left for later masks
  // The full listing, so a leftover such as 1.msg.new or 2.msg.new fails the test just as a
  // missing 1.msg does.
  std::vector<std::string> scanned_files;  // in the scanned area afterwards
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of FaultCase. Without it a failing case would not be shown by its name.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// Adds the parameter to the plain fixture, so the table cases and the TEST_F tests further down
// share the same setup while only the former need a parameter.
class ActionFaultCase : public ActionFault, public testing::WithParamInterface<FaultCase> {};

// Runs one row: the area is opened without a fault, the action alone runs under it, and the checks
// follow once the fault is lifted. Reports, answer and current message are compared first, then
// the files, with the area closed in between.
TEST_P(ActionFaultCase, ReportsInOrderAndCleansUp) {
  const FaultCase& c = GetParam();
  // Counted before start opens anything, so the equal count after finish covers the area and
  // message handles as well as whatever the action opened.
  const std::size_t files_before = open_files();
  // A failed ASSERT inside start only returns from start. The wrapper ends the test too; otherwise
  // it would go on with a null area or message.
  ASSERT_NO_FATAL_FAILURE(start());
  bool goes_on;
  {
    // The inner scope ends the fault before the checks, which read and close files themselves and
    // would otherwise run into it.
    FaultInjection fault(failing(c.fault));
    goes_on = run_action(env, mask(c.action, c.arg), 1);
  }
  std::vector<std::string> expected;
  // Each text is copied because the row is const. The scratch folder is known only at run time, so
  // the five characters of "{arg}" are replaced by the full path: the copy_failed text then ends
  // in the path of "dest" and an exclamation mark. Only the first "{arg}" in a text is filled in.
  for (std::string text : c.reports) {
    std::size_t at = text.find("{arg}");
    if (at != std::string::npos) text.replace(at, 5, dir / c.arg);
    expected.push_back(text);
  }
  EXPECT_EQ(reports, expected);
  EXPECT_EQ(goes_on, c.goes_on);
  EXPECT_EQ(ctx.current_message != nullptr, c.message_open);
  EXPECT_EQ(read_file(dir / "scan/1.msg"), source_bytes);
  // Zero also proves that the action left no second message of the area open, since finish closes
  // only the current one.
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(open_files(), files_before);
  EXPECT_EQ(files_in(dir / "scan"), c.scanned_files);
  // A failed copy leaves no message, whole or in part, in the destination.
  if (std::string(c.arg) == "dest") {
    // This holds as well where the folder was never made, as in CopyAreaNotMade.
    EXPECT_EQ(files_in(dir / "dest"), std::vector<std::string>{});
  }
}

// The second report in every row of the copy table, moves included: the first names the step that
// failed, this one the action as a whole.
const std::string copy_failed = "Error copying msg#1 to {arg}!\n";
const std::vector<std::string> only_source = {"1.msg"};

// The faults follow a copy along its way: making the area, opening the new file, learning the
// length of the source and reading it, then writing and committing. The first message in the fresh
// destination becomes 2.msg and is written as 2.msg.new until it is complete, so the faults name
// that file. The two move rows must also leave the source open and in place, because the kill
// comes only after a successful copy.
INSTANTIATE_TEST_SUITE_P(
    Copies, ActionFaultCase,
    testing::Values(FaultCase{"CopyAreaNotMade",
                              ActionKind::copy,
                              "dest",
                              Fault{FileOperation::make_directory, "dest"},
                              {"Can't open  area ({arg})!\n", copy_failed},
                              false,
                              true,
                              only_source},
                    FaultCase{"CopyNotCreated",
                              ActionKind::copy,
                              "dest",
                              Fault{FileOperation::open, "dest/2.msg.new"},
                              {"Can't open msg for writing in {arg}!\n", copy_failed},
                              false,
                              true,
                              only_source},
                    FaultCase{"CopySourceUnread",
                              ActionKind::copy,
                              "dest",
                              Fault{FileOperation::read, "scan/1.msg"},
                              {"Error reading message!\n", copy_failed},
                              false,
                              true,
                              only_source},
                    FaultCase{"CopyNotWritten",
                              ActionKind::copy,
                              "dest",
                              Fault{FileOperation::write, "dest/2.msg.new"},
                              {"Error writing message!\n", copy_failed},
                              false,
                              true,
                              only_source},
                    // A length that cannot be learnt is no empty text: the copy would
                    // be made without it.
                    FaultCase{"CopySourceLengthUnknown",
                              ActionKind::copy,
                              "dest",
                              Fault{FileOperation::length, "scan/1.msg"},
                              {"Error reading message!\n", copy_failed},
                              false,
                              true,
                              only_source},
                    // A message that cannot be put on the disk is not given its number.
                    FaultCase{"CopyNotCommitted",
                              ActionKind::copy,
                              "dest",
                              Fault{FileOperation::commit, "dest/2.msg.new"},
                              {"Error writing message!\n", copy_failed},
                              false,
                              true,
                              only_source},
                    FaultCase{"CopyTextNotWritten",
                              ActionKind::copy,
                              "dest",
                              Fault{FileOperation::write, "dest/2.msg.new", 3},
                              {"Error writing message!\n", copy_failed},
                              false,
                              true,
                              only_source},
                    FaultCase{"MoveNotWrittenKillsNothing",
                              ActionKind::move,
                              "dest",
                              Fault{FileOperation::write, "dest/2.msg.new"},
                              {"Error writing message!\n", copy_failed},
                              false,
                              true,
                              only_source},
                    FaultCase{"EchoCopyAreaNotMade",
                              ActionKind::echo_copy,
                              "dest",
                              Fault{FileOperation::make_directory, "dest"},
                              {"Can't open  area ({arg})!\n", copy_failed},
                              false,
                              true,
                              only_source},
                    FaultCase{"EchoCopyNotCreated",
                              ActionKind::echo_copy,
                              "dest",
                              Fault{FileOperation::open, "dest/2.msg.new"},
                              {"Can't open msg for writing in {arg}!\n", copy_failed},
                              false,
                              true,
                              only_source},
                    FaultCase{"EchoCopySourceUnread",
                              ActionKind::echo_copy,
                              "dest",
                              Fault{FileOperation::read, "scan/1.msg"},
                              {"Error reading message!\n", copy_failed},
                              false,
                              true,
                              only_source},
                    FaultCase{"EchoCopyNotWritten",
                              ActionKind::echo_copy,
                              "dest",
                              Fault{FileOperation::write, "dest/2.msg.new"},
                              {"Error writing message!\n", copy_failed},
                              false,
                              true,
                              only_source},
                    // The first write holds header, control lines and body; the tail
                    // is the second.
                    FaultCase{"EchoCopyTailNotWritten",
                              ActionKind::echo_copy,
                              "dest",
                              Fault{FileOperation::write, "dest/2.msg.new", 4},
                              {"Error writing message!\n", copy_failed},
                              false,
                              true,
                              only_source},
                    FaultCase{"EchoMoveNotWrittenKillsNothing",
                              ActionKind::echo_move,
                              "dest",
                              Fault{FileOperation::write, "dest/2.msg.new"},
                              {"Error writing message!\n", copy_failed},
                              false,
                              true,
                              only_source}),
    [](const testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

// A bounce writes its new message into the scanned area itself, where 1.msg is taken, so the
// faults hit scan/2.msg.new and the listing must be back to 1.msg alone. Each failure gives a
// single report, and the mask loop goes on with the original message still open. A failed read of
// the bounce file is reported with the same text as one that can't be opened.
INSTANTIATE_TEST_SUITE_P(
    Bounces, ActionFaultCase,
    testing::Values(FaultCase{"BounceFileUnread",
                              ActionKind::bounce,
                              "bounce.txt",
                              Fault{FileOperation::read, "bounce.txt"},
                              {"Can't open bouncefile ({arg})!\n"},
                              true,
                              true,
                              only_source},
                    FaultCase{"BouncedMessageUnread",
                              ActionKind::bounce,
                              "bounce.txt",
                              Fault{FileOperation::read, "scan/1.msg"},
                              {"Error reading message!\n"},
                              true,
                              true,
                              only_source},
                    FaultCase{"BouncedMessageLengthUnknown",
                              ActionKind::bounce,
                              "bounce.txt",
                              Fault{FileOperation::length, "scan/1.msg"},
                              {"Error reading message!\n"},
                              true,
                              true,
                              only_source},
                    FaultCase{"BounceNotCommitted",
                              ActionKind::bounce,
                              "bounce.txt",
                              Fault{FileOperation::commit, "scan/2.msg.new"},
                              {"Error writing bounce message!\n"},
                              true,
                              true,
                              only_source},
                    FaultCase{"BounceNotCreated",
                              ActionKind::bounce,
                              "bounce.txt",
                              Fault{FileOperation::open, "scan/2.msg.new"},
                              {"Error opening bounce message for writing!\n"},
                              true,
                              true,
                              only_source},
                    FaultCase{"BounceNotWritten",
                              ActionKind::bounce,
                              "bounce.txt",
                              Fault{FileOperation::write, "scan/2.msg.new"},
                              {"Error writing bounce message!\n"},
                              true,
                              true,
                              only_source},
                    // Header, MSGID line and bounce text went in; the bounced text not.
                    FaultCase{"BouncedTextNotWritten",
                              ActionKind::bounce,
                              "bounce.txt",
                              Fault{FileOperation::write, "scan/2.msg.new", 4},
                              {"Error writing bounce message!\n"},
                              true,
                              true,
                              only_source}),
    [](const testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

// Deleting and rewriting both act on the scanned message itself, so here the source is at stake.
// The last row shows a case later code must allow for: the answer is true, yet no current message
// is left, because the rewrite closed it and could not open it again.
INSTANTIATE_TEST_SUITE_P(
    Kills, ActionFaultCase,
    testing::Values(FaultCase{"DeleteNotRemoved",
                              ActionKind::remove,
                              "",
                              Fault{FileOperation::remove, "scan/1.msg"},
                              {"Can't kill msg#1!\n"},
                              false,
                              false,
                              only_source},
                    FaultCase{"RewriteUnread",
                              ActionKind::rewrite,
                              "",
                              Fault{FileOperation::read, "scan/1.msg"},
                              {"Error reading msg #1!\n"},
                              true,
                              true,
                              only_source},
                    // Written back without its text, the message would lose it.
                    FaultCase{"RewriteLengthUnknown",
                              ActionKind::rewrite,
                              "",
                              Fault{FileOperation::length, "scan/1.msg"},
                              {"Error reading msg #1!\n"},
                              true,
                              true,
                              only_source},
                    // The new form never takes the message's place.
                    FaultCase{"RewriteNotPutInPlace",
                              ActionKind::rewrite,
                              "",
                              Fault{FileOperation::rename, "scan/1.msg"},
                              {"Error rewriting msg#1!\n"},
                              true,
                              true,
                              only_source},
                    FaultCase{"RewriteNotReopenedForReplacing",
                              ActionKind::rewrite,
                              "",
                              Fault{FileOperation::open, "scan/1.msg.new"},
                              {"Can't reopen message #1!\n"},
                              true,
                              false,
                              only_source}),
    [](const testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

// A move is a copy followed by a kill. The copy has succeeded and been reported by the time the
// kill fails, and it is not undone: a duplicate remains rather than no message at all.
TEST_F(ActionFault, MoveWhoseKillFailsLeavesTheMessageInBothAreas) {
  const std::size_t files_before = open_files();
  ASSERT_NO_FATAL_FAILURE(start());
  bool goes_on;
  {
    // Only removing scan/1.msg fails, so reading it for the copy still works.
    FaultInjection fault(failing(Fault{FileOperation::remove, "scan/1.msg"}));
    goes_on = run_action(env, mask(ActionKind::move, "dest"), 1);
  }
  const std::string dest = dir / "dest";
  // The extra parentheses are needed because the macro would take the comma between the two
  // strings as one between its own arguments; braces don't protect it.
  EXPECT_EQ(reports,
            (std::vector<std::string>{"Moved msg#1 to " + dest + ".\n", "Can't kill msg#1!\n"}));
  EXPECT_FALSE(goes_on);
  EXPECT_EQ(ctx.current_message, nullptr);
  EXPECT_EQ(read_file(dir / "scan/1.msg"), source_bytes);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(open_files(), files_before);
  EXPECT_EQ(files_in(dest), std::vector<std::string>{"2.msg"});
}

// A rewrite replaces the message in place; when writing the new form fails
// the message must not be lost, and later masks see it as it is stored.
TEST_F(ActionFault, RewriteWhoseWriteFailsPutsTheMessageBack) {
  // Both kinds run on the same fixture. The second pass can start from the same message only
  // because the first left 1.msg unchanged and finish closed everything.
  for (bool uucp : {false, true}) {
    SCOPED_TRACE(uucp ? "UUCPREWRITE" : "REWRITE");
    reports.clear();
    const std::size_t files_before = open_files();
    ASSERT_NO_FATAL_FAILURE(start());
    // A copy, since the rewrite works on ctx.header and could change it during the run.
    const MessageHeader before = ctx.header;
    bool goes_on;
    {
      // UUCP: the prefix goes in, the text that follows it does not.
      FaultInjection fault(
          failing(Fault{FileOperation::write, "scan/1.msg.new", uucp ? 4 : 1, uucp ? 4 : 1}));
      goes_on = run_action(env, mask(uucp ? ActionKind::uucp_rewrite : ActionKind::rewrite, ""), 1);
    }
    EXPECT_EQ(reports, std::vector<std::string>{"Error rewriting msg#1!\n"});
    EXPECT_TRUE(goes_on);
    EXPECT_EQ(read_file(dir / "scan/1.msg"), source_bytes);
    // The header in memory has to be put back too, or later masks would match against "UUCP" while
    // the disk still says "Receiver".
    EXPECT_EQ(std::string(text_field(ctx.header.to_name)), "Receiver");
    EXPECT_EQ(ctx.header.reply_to, before.reply_to);
    // Fatal because the handle is used just below.
    ASSERT_NE(ctx.current_message, nullptr);
    // The current message reads as stored.
    const uint32_t length = area->ops.get_text_length(ctx.current_message);
    // 21 bytes here: 6 for the Hello line and 15 for the SEEN-BY line, each with its carriage
    // return. The MSGID line counts as control information and is not part of the text.
    std::string text(length, '\0');
    EXPECT_EQ(
        area->ops.read_message(ctx.current_message, nullptr, 0, length, text.data(), 0, nullptr),
        static_cast<int32_t>(length));
    // The SEEN-BY line belongs to the text, unlike the MSGID line ahead of it.
    EXPECT_EQ(text, "Hello\rSEEN-BY: 280/1\r");
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(open_files(), files_before);
    EXPECT_EQ(files_in(dir / "scan"), only_source);
  }
}

TEST_F(ActionFault, RewriteThatCannotWriteAtAllStillClosesEverything) {
  const std::size_t files_before = open_files();
  ASSERT_NO_FATAL_FAILURE(start());
  bool goes_on;
  {
    // No write numbers are given this time, so a second attempt at writing the file gets no
    // further than the first.
    FaultInjection fault(failing(Fault{FileOperation::write, "scan/1.msg.new"}));
    goes_on = run_action(env, mask(ActionKind::rewrite, ""), 1);
  }
  EXPECT_EQ(reports, std::vector<std::string>{"Error rewriting msg#1!\n"});
  EXPECT_TRUE(goes_on);
  // Whether a current message is left is not checked here; finish takes either case, and its zero
  // shows that nothing stayed open.
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(open_files(), files_before);
  // Nor was the message lost, though putting it back failed as well.
  EXPECT_EQ(read_file(dir / "scan/1.msg"), source_bytes);
  EXPECT_EQ(files_in(dir / "scan"), only_source);
}

// The counterpart to the failures above: the new form is already in place when the reopening
// fails, so the message stays rewritten and only the handle is lost.
TEST_F(ActionFault, RewriteNotReopenedAfterWritingLeavesItRewritten) {
  const std::size_t files_before = open_files();
  ASSERT_NO_FATAL_FAILURE(start());
  bool goes_on;
  {
    // The replace opens a file of its own; the next open would read the
    // message again.
    FaultInjection fault(failing(Fault{FileOperation::open, "scan/1.msg"}));
    // The fault is set after start, so the opening done there is not hit. The rewrite writes to
    // 1.msg.new and renames it, which makes the reopening the first open of 1.msg itself.
    goes_on = run_action(env, mask(ActionKind::rewrite, ""), 1);
  }
  EXPECT_EQ(reports, std::vector<std::string>{"Can't reopen message #1!\n"});
  EXPECT_TRUE(goes_on);
  EXPECT_EQ(ctx.current_message, nullptr);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(open_files(), files_before);
  // Whole files are compared, so a rewrite that touched the attributes, the reply link, the
  // control line or the text would fail here, not just one with a wrong to-name.
  RawMsg expected = source_message();
  expected.to_name = "UUCP";
  EXPECT_EQ(read_file(dir / "scan/1.msg"), expected.bytes());
}

// A disk that fills up in the middle of the entry: the part written is
// taken back, so the next entry does not follow a torn one.
TEST_F(ActionFault, FileWhoseWriteIsCutShortLeavesNoPartOfTheEntry) {
  write_file(dir / "out.txt", "An earlier entry.\r\n");
  ASSERT_NO_FATAL_FAILURE(start());
  bool goes_on;
  {
    // Ten bytes of the entry get in before the failure. The file held 19 bytes, so without the
    // taking back it would end at 29, in the middle of the new entry.
    FaultInjection fault(failing(
        Fault{FileOperation::write, "out.txt", 1, 1, platform::FaultAnswer::short_transfer(10)}));
    goes_on = run_action(env, mask(ActionKind::file, "out.txt"), 1);
  }
  EXPECT_EQ(reports,
            std::vector<std::string>{"Error writing output file (" + (dir / "out.txt") + ")!\n"});
  EXPECT_TRUE(goes_on);
  EXPECT_EQ(read_file(dir / "out.txt"), "An earlier entry.\r\n");
  EXPECT_EQ(finish(), 0);
}

// A long entry goes out in pieces; when a later piece cannot be written,
// the pieces before it are taken back as well.
TEST_F(ActionFault, FileWhoseLaterPieceFailsLeavesNoPartOfTheEntry) {
  RawMsg long_message = source_message();
  // Drops the control and SEEN-BY lines as well. The loop then adds 23 bytes at a time until the
  // body reaches 200000, which takes 8696 lines and gives 200008 bytes, enough for the entry to
  // need more than one write.
  long_message.body.clear();
  while (long_message.body.size() < 200000) long_message.body += "A line of a long text.\r";
  write_file(dir / "scan/1.msg", long_message.bytes());
  write_file(dir / "out.txt", "An earlier entry.\r\n");
  ASSERT_NO_FATAL_FAILURE(start());
  {
    // The second write fails when the first piece is already in the file, so going back to the
    // start of that write would not be enough: the file must return to where the whole entry
    // began.
    FaultInjection fault(
        failing(Fault{FileOperation::write, "out.txt", 2, 2, platform::FaultAnswer::fail(ENOSPC)}));
    run_action(env, mask(ActionKind::file, "out.txt"), 1);
  }
  EXPECT_EQ(reports,
            std::vector<std::string>{"Error writing output file (" + (dir / "out.txt") + ")!\n"});
  EXPECT_EQ(read_file(dir / "out.txt"), "An earlier entry.\r\n");
  EXPECT_EQ(finish(), 0);

  // Without the fault the whole entry is there, after the earlier one.
  ASSERT_NO_FATAL_FAILURE(start());
  // The error text of the faulted run is still in the list and would spoil the comparison.
  reports.clear();
  run_action(env, mask(ActionKind::file, "out.txt"), 1);
  EXPECT_EQ(reports, std::vector<std::string>{"FILEd msg#1 in " + (dir / "out.txt") + "\n"});
  const std::string out = read_file(dir / "out.txt");
  // The body alone is 200008 bytes, so a file missing any larger part of it falls below this
  // limit.
  EXPECT_GT(out.size(), 200000u);
  // The carriage returns of the message come out as line feeds: the first one here ends the last
  // line of text, the second is added after the entry.
  EXPECT_TRUE(out.ends_with("A line of a long text.\n\n"));
  EXPECT_EQ(finish(), 0);
}

}  // namespace
}  // namespace tolvar::test
