// Tolvar after crashmail, the tosser of a node: crashmail tosses a packet
// into a *.MSG netmail area and two JAM echo areas, then Tolvar scans them
// with masks of several actions. What Tolvar saw (its debug dump) and what
// it wrote (read back byte by byte, independent of its own layer) must
// match the packet field by field. crashmail writes bytes of its own (memory
// behind the NULs of *.MSG names, its own name CRCs in JAM), so fields are
// compared, not files.
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <map>
#include <regex>
#include <set>

#include "crashmail_node.h"
#include "fts_packet.h"
#include "jam_files.h"
#include "cli/scan_fixture.h"
#include "test_support.h"
#include "tolvar_version.h"

namespace tolvar::test {
namespace {

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

uint32_t jam_crc(const std::string& s) { return ~standard_crc32(lowered(s)); }

// A JAM time: the local date and time counted as if they were UTC.
uint32_t jam_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t = calendar(year, month, day, hour, minute, second);
  return static_cast<uint32_t>(timegm(&t));
}

// The control lines of a stored *.MSG body (each "\x01...\r" at its head)
// and the text behind them.
struct MsgBody {
  std::vector<std::string> kludges;
  std::string text;
};

MsgBody split_body(const std::string& body) {
  MsgBody b;
  std::size_t at = 0;
  while (at < body.size() && body[at] == '\x01') {
    const std::size_t end = body.find('\r', at);
    b.kludges.push_back(body.substr(at + 1, end - at - 1));
    at = end == std::string::npos ? body.size() : end + 1;
  }
  b.text = body.substr(at);
  return b;
}

std::multiset<std::string> as_set(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

// One message as Tolvar's debug dump shows it.
struct Seen {
  std::string from, from_addr, to, to_addr, subject, attr;
};

std::vector<Seen> debug_dump(const std::string& console) {
  static const std::regex block(
      "Message number: \\d+ \\(UID: \\d+\\) \nFrom: (.*) \\((.*)\\)\nTo  : (.*) \\((.*)\\)\n"
      "Subj: (.*)\nAttr: (.*)\n\n");
  std::vector<Seen> out;
  for (auto it = std::sregex_iterator(console.begin(), console.end(), block);
       it != std::sregex_iterator(); ++it) {
    out.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4], (*it)[5], (*it)[6]});
  }
  return out;
}

// The one live message of a JAM area; a fatal failure unless there is
// exactly one.
void only_live_message(const std::string& base, StoredJamMessage& out) {
  const std::vector<StoredJamMessage> live = parse_jam(base).live();
  ASSERT_EQ(live.size(), 1u) << base;
  out = live[0];
}

void expect_clean(const std::string& area, const std::string& dir) {
  const RunResult r = run_tolvar_mb({"--zone", "2", "check", area}, dir);
  EXPECT_EQ(r.output, "OK\n") << area;
  EXPECT_EQ(r.status, 0) << area;
}

class CrashmailInterop : public testing::Test {
 protected:
  void SetUp() override {
    if (!crashmail_installed())
      GTEST_SKIP() << "crashmail not installed (scripts/ensure-peers.sh installs it as root)";
  }
  ScratchDir dir;
};

// The packet: three netmails (to a point, from another zone with INTL and
// FMPT, one with kludges of many kinds) and echomail for two areas.
FtsPacket test_packet() {
  FtsPacket p(CrashmailNode::link, CrashmailNode::self);
  PacketMessage point = link_netmail("Net Sender", "Point User", "To a point",
                                     "\x01MSGID: 2:280/5 1a2b0001\r\x01TOPT 7\r"
                                     "Hello point.\rSecond line.\r");
  point.attr = 0x0001;  // Pvt
  point.date = "05 Mar 94  15:04:06";
  p.add(point);

  PacketMessage intl = link_netmail("Far Sender", "Zone Guy", "From zone one",
                                    "\x01INTL 2:280/1 1:100/5\r\x01"
                                    "FMPT 3\r"
                                    "\x01MSGID: 1:100/5.3 1a2b0002\rFrom another zone.\r");
  intl.orig_net = 100;
  intl.orig_node = 5;
  intl.date = "05 Mar 94  15:04:08";
  p.add(intl);

  PacketMessage kludges = link_netmail(
      "Kludge Writer", "Sysop", "Many kludges",
      "\x01MSGID: 2:280/5 1a2b0003\r\x01REPLY: 2:280/1 0badcafe\r\x01PID: TestPID 1.0\r"
      "\x01TZUTC: 0100\r\x01"
      "CHRS: LATIN-1 2\rKludges of several kinds.\rAnd a second line.\r");
  kludges.date = "06 Mar 94  08:30:00";
  p.add(kludges);

  auto echo = [](const std::string& tag, const std::string& from, const std::string& to,
                 const std::string& subject, const std::string& kludge_lines,
                 const std::string& body) {
    PacketMessage m = link_netmail(from, to, subject, "");
    m.dest_net = 280;
    m.dest_node = 1;
    m.date = "07 Mar 94  10:00:00";
    m.text = echomail_text(tag, kludge_lines, body, "2:280/5", "280/1 5", "280/5");
    return m;
  };
  p.add(echo("ECHO1", "Echo Writer", "All", "First echo",
             "\x01MSGID: 2:280/5 1a2b0011\r\x01PID: TestPID 1.0\r",
             "Body of the first.\rLine two.\r"));
  p.add(echo("ECHO1", "Second Writer", "Delete Me", "To be deleted",
             "\x01MSGID: 2:280/5 1a2b0012\r\x01REPLY: 2:280/5 1a2b0011\r", "Delete this.\r"));
  p.add(echo("ECHO2", "Third Writer", "All", "Second area", "\x01MSGID: 2:280/5 1a2b0021\r",
             "In the second area.\r"));
  return p;
}

TEST_F(CrashmailInterop, TossedAreasScannedWithEveryKindOfAction) {
  const std::string net = dir / "netmail", echo1 = dir / "echo1", echo2 = dir / "echo2";
  CrashmailNode node(dir / "crashmail", net, {{"ECHO1", true, echo1}, {"ECHO2", true, echo2}});
  node.drop(test_packet());
  const RunResult toss = node.toss();
  ASSERT_EQ(toss.status, 0) << toss.output;
  ASSERT_NE(node.log().find("Imported messages:      6"), std::string::npos) << node.log();

  const std::string cfg =
      "HOME 2:280/1.0\nORIGIN Tolvar test\nLOG tolvar.log\n"
      "SCANDIR " +
      net + "\nSCANDIR !" + echo1 + "\nSCANDIR !" + echo2 +
      "\n"
      "MASK *, *, Point User, *, *, *\nACTION COPY !" +
      (dir / "pointcopy") +
      "\n"
      "MASK *, *, Point User, *, *, *\nACTION FILE " +
      (dir / "point.txt") +
      "\n"
      "MASK *, *, Zone Guy, *, *, *\nACTION MOVE " +
      (dir / "moved") +
      "\n"
      "MASK Kludge Writer, *, *, *, *, *\nACTION ECHOCOPY !" +
      (dir / "announce") +
      " 280/1 5\n"
      "MASK *, *, Delete Me, *, *, *\nACTION DELETE\n"
      "MASK *, 2:280/5.0, All, *, *, *\nACTION COPY " +
      (dir / "echocopies") +
      "\n"
      "MASK Third Writer, *, *, *, *, *\nACTION MOVE !" +
      (dir / "moved2") + "\n";
  write_file(dir / "tolvar.cfg", cfg);
  const RunResult run = run_tolvar({"-D"}, dir.str());
  EXPECT_EQ(run.status, 1) << run.output;

  // What Tolvar saw, message by message. crashmail marks every message it
  // tosses as sent (Snt), whatever the packet said.
  const std::vector<Seen> seen = debug_dump(run.output);
  ASSERT_EQ(seen.size(), 6u) << run.output;
  std::map<std::string, Seen> by_from;
  for (const Seen& s : seen) by_from[s.from] = s;
  const std::vector<Seen> expected = {
      {"Net Sender", "2:280/5.0", "Point User", "2:280/1.7", "To a point", "Pvt Snt "},
      {"Far Sender", "1:100/5.3", "Zone Guy", "2:280/1.0", "From zone one", "Snt "},
      {"Kludge Writer", "2:280/5.0", "Sysop", "2:280/1.0", "Many kludges", "Snt "},
      {"Echo Writer", "2:280/5.0", "All", "0:0/0.0", "First echo", "Snt "},
      {"Second Writer", "2:280/5.0", "Delete Me", "0:0/0.0", "To be deleted", "Snt "},
      {"Third Writer", "2:280/5.0", "All", "0:0/0.0", "Second area", "Snt "},
  };
  for (const Seen& e : expected) {
    SCOPED_TRACE(e.from);
    ASSERT_TRUE(by_from.count(e.from)) << run.output;
    const Seen& s = by_from[e.from];
    EXPECT_EQ(s.from_addr, e.from_addr);
    EXPECT_EQ(s.to, e.to);
    EXPECT_EQ(s.to_addr, e.to_addr);
    EXPECT_EQ(s.subject, e.subject);
    EXPECT_EQ(s.attr, e.attr);
  }
  for (const std::string& outcome :
       {"Copied msg#2 to !" + (dir / "pointcopy") + ".\n",
        "FILEd msg#2 in " + (dir / "point.txt") + "\n", "Moved msg#3 to " + (dir / "moved") + ".\n",
        "Copied msg#4 to !" + (dir / "announce") + ".\n", std::string("Killed msg#2.\n"),
        "Copied msg#1 to " + (dir / "echocopies") + ".\n",
        "Moved msg#1 to !" + (dir / "moved2") + ".\n"}) {
    EXPECT_NE(run.output.find(outcome), std::string::npos) << outcome << run.output;
  }

  // COPY of the netmail to a point into a JAM netmail area: the TOPT line
  // became the destination point, the MSGID its subfield; the NUL crashmail
  // stores behind a *.MSG text is not copied.
  {
    StoredJamMessage m;
    ASSERT_NO_FATAL_FAILURE(only_live_message(dir / "pointcopy", m));
    const std::vector<RawSubfield> subfields = {{2, "Net Sender"}, {3, "Point User"},
                                                {0, "2:280/5"},    {1, "2:280/1.7"},
                                                {6, "To a point"}, {4, "2:280/5 1a2b0001"}};
    EXPECT_EQ(m.subfields, subfields);
    EXPECT_EQ(m.msgid_crc, jam_crc("2:280/5 1a2b0001"));
    EXPECT_EQ(m.name_crc, jam_crc("Point User"));
    EXPECT_EQ(m.attributes, 0x02000000u | 0x04u | 0x10u);  // netmail, Pvt, Snt
    EXPECT_EQ(m.written, jam_time(1994, 3, 5, 15, 4, 6));
    EXPECT_EQ(m.text, "Hello point.\rSecond line.\r");
  }
  // FILE of the same message: the header block and the text (lines ended
  // as this system ends them), no kludges.
  {
    const std::string filed = read_file(dir / "point.txt");
    for (const char* line :
         {"Date : Mar 05 '94, 15:04", "From : Net Sender", "2:280/5.0\n", "To   : Point User",
          "2:280/1.7\n", "Subj : To a point", "\n\nHello point.\nSecond line.\n"}) {
      EXPECT_NE(filed.find(line), std::string::npos) << line << "\n" << filed;
    }
    EXPECT_EQ(filed.find("MSGID"), std::string::npos);
  }
  // MOVE of the netmail from zone 1 into another *.MSG area: INTL kept,
  // the FMPT line written again from the origin point, the date as tossed.
  {
    EXPECT_EQ(msg_numbers(net), (std::vector<int>{2, 4}));  // crashmail leaves 1.msg free
    ASSERT_EQ(msg_numbers(dir / "moved"), std::vector<int>{2});
    const RawMsg m = RawMsg::parse(read_file(dir / "moved/2.msg"));
    EXPECT_EQ(m.from_name, "Far Sender");
    EXPECT_EQ(m.to_name, "Zone Guy");
    EXPECT_EQ(m.subject, "From zone one");
    EXPECT_EQ(m.orig_net, 100);
    EXPECT_EQ(m.orig_node, 5);
    EXPECT_EQ(m.orig_point, 3);
    EXPECT_EQ(m.orig_point_check, 0xFFFC);
    EXPECT_EQ(m.dest_net, 280);
    EXPECT_EQ(m.dest_node, 1);
    EXPECT_EQ(m.date_text, "05 Mar 94  15:04:08");
    EXPECT_EQ(m.written_date, stamp_date(1994, 3, 5));
    EXPECT_EQ(m.written_time, stamp_time(15, 4, 8));
    EXPECT_EQ(m.attr, 0x0008);
    const MsgBody body = split_body(m.body);
    EXPECT_EQ(as_set(body.kludges),
              as_set({"FMPT 3", "INTL 2:280/1 1:100/5", "MSGID: 1:100/5.3 1a2b0002"}));
    EXPECT_EQ(body.text, "From another zone.\r");
  }
  // ECHOCOPY of the kludge-laden netmail into a JAM echo area: local, a new
  // MSGID, Tolvar's tail; of the source's kludges only the character set
  // comes along. The text holds no terminating zero.
  {
    StoredJamMessage m;
    ASSERT_NO_FATAL_FAILURE(only_live_message(dir / "announce", m));
    ASSERT_EQ(m.subfields.size(), 6u);
    EXPECT_EQ(m.subfields[0], (RawSubfield{2, "Kludge Writer"}));
    EXPECT_EQ(m.subfields[1], (RawSubfield{3, "Sysop"}));
    EXPECT_EQ(m.subfields[2], (RawSubfield{0, "2:280/5"}));  // the sender's address
    EXPECT_EQ(m.subfields[3], (RawSubfield{6, "Many kludges"}));
    EXPECT_EQ(m.subfields[4].id, 4);
    EXPECT_TRUE(std::regex_match(m.subfields[4].data, std::regex("2:280/1\\.0 [0-9a-f]+")))
        << m.subfields[4].data;
    EXPECT_EQ(m.subfields[5], (RawSubfield{2000, "CHRS: LATIN-1 2"}));
    EXPECT_EQ(m.attributes, 0x01000000u | 0x01u);  // echomail, Loc
    EXPECT_EQ(m.text,
              std::string("Kludges of several kinds.\rAnd a second line.\r\r"
                          "--- Tolvar/2 " TOLVAR_VERSION "+\r * Origin: Tolvar test (2:280/1)\r"
                          "SEEN-BY: 280/1 5\r"));
  }
  // The echo areas: the message to delete is gone, the moved one too.
  {
    const StoredJamArea a1 = parse_jam(echo1);
    ASSERT_EQ(a1.live().size(), 1u);
    EXPECT_EQ(a1.live()[0].subfield(2), "Echo Writer");
    EXPECT_EQ(a1.active, 1u);
    const StoredJamArea a2 = parse_jam(echo2);
    EXPECT_TRUE(a2.live().empty());
    EXPECT_EQ(a2.active, 0u);
  }
  // COPY of echomail from JAM into *.MSG: crashmail's SEEN-BY and PATH
  // subfields come back as the end of the text.
  const std::string trailer =
      "--- test\r * Origin: Test node (2:280/5)\rSEEN-BY: 280/1 5\r"
      "\x01PATH: 280/5 1\r";
  {
    ASSERT_EQ(msg_numbers(dir / "echocopies"), (std::vector<int>{2, 3}));
    const RawMsg first = RawMsg::parse(read_file(dir / "echocopies/2.msg"));
    EXPECT_EQ(first.from_name, "Echo Writer");
    EXPECT_EQ(first.to_name, "All");
    EXPECT_EQ(first.subject, "First echo");
    EXPECT_EQ(first.orig_net, 280);
    EXPECT_EQ(first.orig_node, 5);
    EXPECT_EQ(first.dest_net, 0);
    EXPECT_EQ(first.dest_node, 0);
    EXPECT_EQ(first.written_date, stamp_date(1994, 3, 7));
    EXPECT_EQ(first.written_time, stamp_time(10, 0, 0));
    const MsgBody body = split_body(first.body);
    EXPECT_EQ(as_set(body.kludges), as_set({"MSGID: 2:280/5 1a2b0011", "PID: TestPID 1.0"}));
    EXPECT_EQ(body.text, "Body of the first.\rLine two.\r" + trailer);
    const RawMsg second = RawMsg::parse(read_file(dir / "echocopies/3.msg"));
    EXPECT_EQ(second.from_name, "Third Writer");
    EXPECT_EQ(split_body(second.body).text, "In the second area.\r" + trailer);
  }
  // MOVE of echomail between JAM areas, into a netmail area.
  {
    StoredJamMessage m;
    ASSERT_NO_FATAL_FAILURE(only_live_message(dir / "moved2", m));
    const std::vector<RawSubfield> subfields = {{2, "Third Writer"}, {3, "All"},
                                                {0, "2:280/5"},      {1, "0:0/0"},
                                                {6, "Second area"},  {4, "2:280/5 1a2b0021"}};
    EXPECT_EQ(m.subfields, subfields);
    EXPECT_EQ(m.written, jam_time(1994, 3, 7, 10, 0, 0));
    EXPECT_EQ(m.text, "In the second area.\r" + trailer);
  }
  for (const std::string& area :
       {net, "!" + echo1, "!" + echo2, "!" + (dir / "pointcopy"), dir / "moved",
        "!" + (dir / "announce"), dir / "echocopies", "!" + (dir / "moved2")}) {
    expect_clean(area, dir.str());
  }
}

// crashmail keeps 1.msg of a *.MSG area for itself and never sends it, so
// Tolvar starts an empty netmail directory at 2.msg: both netmails it
// copies into crashmail's empty netmail area go out (crashmail marks them
// Snt), and 1.msg stays free.
TEST_F(CrashmailInterop, NetmailTolvarWritesIntoAnEmptyFolderIsSentByCrashmail) {
  const std::string net = dir / "netmail", outbox = dir / "outbox";
  CrashmailNode node(dir / "crashmail", net, {});
  for (int k = 1; k <= 2; ++k) {
    RawMsg m = netmail("Sysop", "Link Sysop", "Outgoing " + std::to_string(k),
                       "\x01MSGID: 2:280/1 0000000" + std::to_string(k) + "\rFor the link.\r");
    std::swap(m.orig_node, m.dest_node);  // from 280/1 to the link 280/5
    m.attr = 0x0100;                      // Loc
    write_file(outbox + "/" + std::to_string(k) + ".msg", m.bytes());
  }
  write_file(dir / "tolvar.cfg", "HOME 2:280/1.0\nSCANDIR " + outbox +
                                     "\nMASK *, *, *, *, *, *\nACTION COPY " + net + "\n");
  ASSERT_EQ(run_tolvar({}, dir.str()).status, 1);
  ASSERT_EQ(msg_numbers(net), (std::vector<int>{2, 3}));
  const RunResult scan = run_program("crashmail", {"SETTINGS", node.prefs(), "SCAN"}, dir.str());
  ASSERT_EQ(scan.status, 0) << scan.output;
  EXPECT_FALSE(fs::exists(net + "/1.msg"));
  const RawMsg first = RawMsg::parse(read_file(net + "/2.msg"));
  const RawMsg second = RawMsg::parse(read_file(net + "/3.msg"));
  EXPECT_EQ(first.subject, "Outgoing 1");
  EXPECT_NE(first.attr & 0x0008, 0) << "crashmail did not send 2.msg\n" << scan.output;
  EXPECT_EQ(second.subject, "Outgoing 2");
  EXPECT_NE(second.attr & 0x0008, 0) << "crashmail did not send 3.msg\n" << scan.output;
}

}  // namespace
}  // namespace tolvar::test
