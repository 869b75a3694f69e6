// The messages of the bundled example (examples/) are built here byte by
// byte, so the committed files can be checked and made anew:
//   TOLVAR_WRITE_EXAMPLES=1 build/tests/test_driver --gtest_filter='ExampleMessages.*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "msgbase/header.h"
#include "test_support.h"

namespace tolvar {
namespace {

using test::RawMsg;

// The zone does not reach the fixed fields that message() fills; it appears only in the text lines
// built by kludges() and via().
struct Address {
  uint16_t zone, net, node, point;
};

// Builds one message with its date as text and as packed stamps. The point of dest is not stored,
// and body must already hold its control lines, since nothing but the final zero byte is added.
RawMsg message(const std::string& from, Address orig, const std::string& to, Address dest,
               const std::string& subject, uint16_t attr, unsigned day, unsigned hour,
               unsigned minute, const std::string& body) {
  RawMsg m;
  m.from_name = from;
  m.to_name = to;
  m.subject = subject;
  // Holds a text such as "14 Nov 24  09:12:28", 19 characters and the terminator.
  char date[24];
  // Every example message was written in November 2024.
  std::snprintf(date, sizeof date, "%02u Nov 24  %02u:%02u:%02u", day, hour, minute,
                2 * (day % 30));
  m.date_text = date;
  // The seconds come from the day by the same formula as in the text above, so the two agree: day
  // 14 gives 28. They are always even and below 60, because the packed time counts in steps of two
  // seconds.
  DateStamp stamp = DateStamp::make(2024, 11, day, hour, minute, 2 * (day % 30));
  m.written_date = m.arrived_date = stamp.date;
  m.written_time = stamp.time;
  // Minutes start at bit 5 of the packed time, so adding 32 adds one. The minutes used in this
  // table go up to 45, which keeps the sum inside the minute field.
  m.arrived_time = static_cast<uint16_t>(stamp.time + 32);  // a minute later
  m.orig_net = orig.net;
  m.orig_node = orig.node;
  m.orig_point = orig.point;
  // The check value is the complement of the point, 0xFFFA for point 5, but stays 0 when there is
  // no point. The cast is needed because ~ works on an int.
  m.orig_point_check = orig.point ? static_cast<uint16_t>(~orig.point) : 0;
  m.dest_net = dest.net;
  m.dest_node = dest.node;
  m.attr = attr;
  // Built by count, because appending the literal "\0" would add nothing.
  m.body = body + std::string(1, '\0');
  return m;
}

const Address node = {2, 280, 1, 0};  // this node, HOME in examples/tolvar.cfg

std::string kludges(Address orig, Address dest, const std::string& msgid) {
  // INTL names the destination first and the origin second, without points: Bert's message to the
  // node gives "2:280/1 2:280/2". With five digits in every number the line takes 42 characters,
  // so it fits.
  char intl[64];
  std::snprintf(intl, sizeof intl, "\x01INTL %u:%u/%u %u:%u/%u\r", dest.zone, dest.net, dest.node,
                orig.zone, orig.net, orig.node);
  return intl + std::string("\x01MSGID: ") + msgid + "\r";
}

// The day is written without padding, so it must have two digits for the date to keep its eight:
// 14 gives 20241114.
std::string via(Address from, unsigned day) {
  return "\x01Via " + std::to_string(from.zone) + ":" + std::to_string(from.net) + "/" +
         std::to_string(from.node) + " @202411" + std::to_string(day) + ".101500 binkd/1.1a\r";
}

// Maps each path below examples/ to the complete bytes of that file. Within a body, lines end in a
// bare CR, control lines come first and the Via line last.
std::map<std::string, std::string> example_files() {
  const Address bert = {2, 280, 2, 0}, carl = {2, 280, 3, 0}, spam = {2, 999, 666, 0},
                dora = {2, 280, 4, 0}, erik = {2, 280, 5, 0}, robot = {2, 280, 10, 0},
                lars = {2, 280, 7, 0};
  std::map<std::string, std::string> files;

  files["netmail/1.msg"] =
      message("Bert Visser", bert, "Anna Sysop", node, "Meeting on Saturday", attr_private, 14, 9,
              12,
              kludges(bert, node, "2:280/2 673a5e01") +
                  "Hi Anna,\r\rare we still on for the club meeting on Saturday? I can\r"
                  "bring the new modem for the club machine.\r\rBert\r\r"
                  "--- GoldED+/LNX 1.1.5\r" +
                  via(bert, 14))
          .bytes();
  files["netmail/2.msg"] =
      message("Carl Jensen", carl, "Postmaster", node, "Link problems since Tuesday", attr_private,
              15, 18, 40,
              kludges(carl, node, "2:280/3 673b9c11") +
                  "Hello,\r\rmy mailer has not reached your node since Tuesday; the\r"
                  "session breaks off after the handshake. Did anything change?\r\r"
                  "Carl\r" +
                  via(carl, 15))
          .bytes();
  files["netmail/3.msg"] =
      message("Spam King", spam, "Anna Sysop", node, "Cheap software!!!", 0, 16, 3, 5,
              kludges(spam, node, "2:999/666 11111111") +
                  "Buy now, best prices, all programs on one CD!\r" + via(spam, 16))
          .bytes();
  files["netmail/4.msg"] =
      message("Dora Lind", dora, "Old Sysop", node, "Question about file areas", attr_private, 16,
              20, 31,
              kludges(dora, node, "2:280/4 673ce0a2") +
                  "Hi,\r\rcould you hook me up to the NODELIST file area again?\r\r"
                  "Thanks, Dora\r" +
                  via(dora, 16))
          .bytes();
  // Written on the node itself, so this message and the next carry no INTL or Via line and have
  // attr_local set.
  files["netmail/5.msg"] =
      message("Anna Sysop", node, "bob@example.org", node, "Club meeting on Saturday",
              attr_private | attr_local, 17, 10, 2,
              "\x01MSGID: 2:280/1 673dc7d0\r"
              "Hi Bob,\r\rthe club meets on Saturday at 14:00 in the library.\r\rAnna\r")
          .bytes();
  files["netmail/6.msg"] =
      message("Anna Sysop", node, "All", node, "New file areas on the BBS", attr_local, 17, 10, 20,
              "\x01MSGID: 2:280/1 673dc7d1\r"
              "Hello all,\r\rthe BBS now carries the RETRO and PASCAL file areas.\r\r"
              "Anna\r")
          .bytes();
  files["netmail/7.msg"] =
      message("Erik Moen", erik, "Anna Sysop", node, "[announce] Hub down this weekend", 0, 18, 12,
              45,
              kludges(erik, node, "2:280/5 673f2a44") +
                  "Hi Anna,\r\rthe hub moves to a new machine on Saturday; expect no mail\r"
                  "from 08:00 to 16:00. Please tell your points.\r\rErik\r" +
                  via(erik, 18))
          .bytes();
  files["netmail/8.msg"] =
      message("Newsletter Robot", robot, "Anna Sysop", node, "Fido weekly newsletter #48", 0, 19, 0,
              1,
              kludges(robot, node, "2:280/10 67400001") +
                  "FIDO WEEKLY #48\r\rIn this issue: a new nodelist editor, the zone 2\r"
                  "meeting minutes, and the letters page.\r" +
                  via(robot, 19))
          .bytes();
  // An echo message has no single receiver, so net and node of the destination are 0. Its body
  // ends with the SEEN-BY and PATH lines, where a number without a net belongs to the net before
  // it: "280/1 2" means 280/1 and 280/2.
  files["echo/2.msg"] =
      message("Lars Berg", lars, "All", Address{2, 0, 0, 0}, "Anyone running a point?", 0, 13, 21,
              10,
              "\x01MSGID: 2:280/7 6739a1f0\r"
              "Hi all,\r\ris anybody here running a point system on Linux? I would\r"
              "like to compare notes.\r\rLars\r\r--- GoldED+/LNX 1.1.5\r"
              " * Origin: Lars' Corner (2:280/7)\rSEEN-BY: 280/1 2 3 4 5 7\r\x01PATH: 280/7 1\r")
          .bytes();
  return files;
}

// Any change to a builder above changes the expected bytes, and the test then fails until the
// files are written anew. Files under examples/ that the map does not list are not looked at.
TEST(ExampleMessages, CommittedFilesAreTheBuiltOnes) {
  const std::string root = TOLVAR_SOURCE_DIR "/examples/";
  // Being set is enough: the value is not read, so even 0 makes the test write.
  const bool write = std::getenv("TOLVAR_WRITE_EXAMPLES") != nullptr;
  for (const auto& [name, bytes] : example_files()) {
    if (write) test::write_file(root + name, bytes);
    // Runs after writing too, so a file that did not reach the disk as built still shows up.
    EXPECT_EQ(test::read_file(root + name), bytes) << name;
  }
}

}  // namespace
}  // namespace tolvar
