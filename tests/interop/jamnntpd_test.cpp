// Tolvar and jamnntpd, the NNTP server over JAM areas, on the same JAM
// files: what Tolvar copies, moves and echo-copies into JAM areas from
// *.MSG, Squish and Hudson areas is read back article by article through
// the server; articles posted through the server are scanned and moved by
// Tolvar; the two keep each other out with the byte lock on ".jhr"; and the
// server, which reads without that lock, never meets half a message.
//
// jamnntpd is the i386 build that scripts/peers/jamnntpd.sh unpacks (or
// TOLVAR_JAMNNTPD); it runs inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/scan_fixture.h"
#include "hudson_raw.h"
#include "jam_files.h"
#include "layer_guard.h"
#include "layer_io.h"
#include "msgbase/area.h"
#include "msgbase/handle_guard.h"
#include "nntp_peer.h"
#include "platform/platform.h"
#include "reliability.h"
#include "tolvar_version.h"

namespace tolvar::test {
namespace {

constexpr uint16_t jam_echo = area_type_jam | area_echomail;

// Empty JAM areas, their four files made by the layer.
void make_jam_areas(const ScratchDir& dir, const std::vector<std::string>& names) {
  LayerGuard layer;
  for (const std::string& name : names) {
    fs::create_directories(fs::path(dir / name).parent_path());
    AreaGuard area(open_area(dir / name, area_open_or_create, jam_echo));
    ASSERT_TRUE(area) << name;
  }
}

std::string groups_of(const ScratchDir& dir) {
  return "ECHO A 2:280/1 " + (dir / "jam/echo") + "\n" + "!NETMAIL A 2:280/1 " + (dir / "jam/net") +
         "\n";
}

// Every test skips unless jamnntpd can be run in a private network.
class JamnntpdInterop : public testing::Test {
 protected:
  void SetUp() override {
    if (jamnntpd_binary().empty())
      GTEST_SKIP() << "jamnntpd is not installed (scripts/peers/jamnntpd.sh installs it "
                      "as root; TOLVAR_JAMNNTPD names another binary)";
    if (const std::string why = enter_private_network(); !why.empty())
      GTEST_SKIP() << "jamnntpd needs a private network namespace: " << why;
  }

  // Empty areas jam/echo and jam/net, served by jamnntpd (run behind
  // `wrapper`), and `client` connected to it.
  void serve_empty_areas(NntpClient& client, const std::vector<std::string>& wrapper = {}) {
    ASSERT_NO_FATAL_FAILURE(make_jam_areas(dir, {"jam/echo", "jam/net"}));
    server_ =
        std::make_unique<JamNntpd>(dir.str(), groups_of(dir), std::vector<std::string>{}, wrapper);
    ASSERT_TRUE(server_->connect(client)) << server_->output();
  }

  ScratchDir dir;
  std::unique_ptr<JamNntpd> server_;
};

// The text of a JAM message as a reader shows it: up to its first NUL,
// split into its lines at carriage returns.
std::vector<std::string> text_lines(const std::string& stored) {
  const std::string text = stored.substr(0, stored.find('\0'));
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\r', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// The article of message `number` of the selected group.
std::optional<Article> fetch(NntpClient& client, uint32_t number) {
  const auto lines = client.block_command("ARTICLE " + std::to_string(number), "220");
  if (!lines) return std::nullopt;
  return Article::parse(*lines);
}

// What a message of a JAM area, read from its files, must look like
// through the server: names (with the addresses of a netmail area),
// subject, MSGID, attributes and the text lines. The server shows only the
// subject subfield: the subject of a file attach, which is stored as the
// attached file's name, shows as an empty Subject.
void expect_served(const Article& article, const StoredJamMessage& stored, bool netmail,
                   const std::string& attributes) {
  const std::string from = stored.subfield(2).value_or("");
  const std::string to = stored.subfield(3).value_or("");
  const std::string subject = stored.subfield(6).value_or("");
  if (netmail) {
    EXPECT_EQ(article.header("X-JAM-From"), from + " <" + stored.subfield(0).value_or("") + ">");
    EXPECT_EQ(article.header("X-JAM-To"), to + " <" + stored.subfield(1).value_or("") + ">");
  } else {
    // Echomail names its sender's address when it keeps one.
    const std::optional<std::string> orig = stored.subfield(0);
    EXPECT_EQ(article.header("X-JAM-From"), orig ? from + " <" + *orig + ">" : from);
    EXPECT_EQ(article.header("X-JAM-To"), to);
  }
  EXPECT_EQ(article.header("Subject"), subject);
  EXPECT_EQ(article.header("X-JAM-MSGID"), stored.subfield(4).value_or(""));
  EXPECT_EQ(article.header("X-JAM-Attributes"), attributes);
  EXPECT_EQ(article.body, text_lines(stored.text));
}

// ---- Tolvar writes, jamnntpd serves ------------------------------------

const std::string long_line =
    "This line is much longer than a news reader's screen, so the server wraps it in "
    "its flowed form and the client has to join the pieces again before it can compare "
    "the line with the one Tolvar stored in the JAM text file.";

struct Source {
  std::string from, to, subject, msgid, orig, dest;
  std::string attributes;  // as the server names them
};

void write_sources(const ScratchDir& dir) {
  // *.MSG: from the point 2:280/5.3, a file attach, an echo candidate.
  RawMsg copy = netmail("Msg Copy", "Sysop", "Copy from MSG",
                        "\x01INTL 2:280/1 2:280/5\r\x01"
                        "FMPT 3\r\x01MSGID: 2:280/5.3 abcd0001\r"
                        "\x01PID: Ed 1\rFirst line\r" +
                            long_line + "\rLast line\r");
  copy.orig_point = 3;
  copy.attr = 0x0101;  // Pvt Loc
  RawMsg move = netmail("Msg Move", "Sysop", "README.TXT",
                        "\x01MSGID: 2:280/5 abcd0002\rAttached, see subject.\r");
  move.attr = 0x0010;  // F/a
  RawMsg echo = netmail("Msg Echo", "All", "Echo from MSG",
                        "\x01MSGID: 2:280/5 abcd0003\rEcho text\r\rSEEN-BY: 280/5\r"
                        "\x01PATH: 280/5\r");
  write_file(dir / "netmail/1.msg", copy.bytes());
  write_file(dir / "netmail/2.msg", move.bytes());
  write_file(dir / "netmail/3.msg", echo.bytes());

  // Squish, written through the layer.
  {
    LayerGuard layer;
    AreaGuard area(open_area(dir / "squish", area_open_or_create, area_type_squish | area_netmail));
    ASSERT_TRUE(area);
    ASSERT_EQ(area->ops.lock_area(area.get()), 0);
    const char* names[] = {"Squish Copy", "Squish Move", "Squish Echo"};
    for (int k = 0; k < 3; ++k) {
      MessageHeader h = plain_header();
      set_text_field(h.from_name, names[k]);
      set_text_field(h.to_name, k == 2 ? "All" : "Sysop");
      set_text_field(h.subject, std::string("Subject ") + names[k]);
      h.orig = NetAddress{2, 280, 6, 0};
      h.dest = NetAddress{2, 280, 1, 0};
      const std::string control = "\x01MSGID: 2:280/6 abcd001" + std::to_string(k + 1);
      ASSERT_NE(
          write_new(area.get(), h, control, std::string("Text of ") + names[k] + "\rSecond line\r"),
          0u);
    }
  }

  // A Hudson board.
  std::vector<RawHudsonMessage> board;
  const char* names[] = {"Hudson Copy", "Hudson Move", "Hudson Echo"};
  for (uint16_t k = 0; k < 3; ++k) {
    RawHudsonMessage m = raw_message(
        static_cast<uint16_t>(k + 1), 1, std::string("Subject ") + names[k],
        "\x01MSGID: 2:280/7 abcd002" + std::to_string(k + 1) + "\rText of " + names[k] + "\r");
    m.header.from_name = names[k];
    m.header.to_name = k == 2 ? "All" : "Sysop";
    m.header.orig_node = 7;
    m.header.dest_node = 1;
    board.push_back(m);
  }
  write_raw_base(dir / "hudson", board);
  fs::create_directories(dir / "jam");
}

TEST_F(JamnntpdInterop, ServesWhatTolvarCopiesMovesAndEchoCopies) {
  write_sources(dir);
  RunResult run = run_with_config(dir,
                                  "HOME 2:280/1.0\nLOG tolvar.log\nORIGIN Tolvar interop\n"
                                  "HUDSONPATH hudson\n"
                                  "SCANDIR netmail\nSCANDIR $squish\nSCANDIR #1\n"
                                  "MASK ~Copy,*,*,*,*,*\nACTION COPY !jam/net\n"
                                  "MASK ~Move,*,*,*,*,*\nACTION MOVE !jam/net\n"
                                  "MASK ~Echo,*,*,*,*,*\nACTION ECHOCOPY !jam/echo 280/1 280/5\n");
  ASSERT_EQ(run.status, 1) << run.output;

  // What Tolvar wrote, read from the files: the copies in the order of
  // the scan, each with the names, subject and MSGID of its source.
  const std::vector<StoredJamMessage> net = parse_jam(dir / "jam/net").live();
  const std::vector<StoredJamMessage> echo = parse_jam(dir / "jam/echo").live();
  const std::vector<Source> net_sources = {
      {"Msg Copy", "Sysop", "Copy from MSG", "2:280/5.3 abcd0001", "2:280/5.3", "2:280/1",
       "Local Private TypeNet"},
      {"Msg Move", "Sysop", "README.TXT", "2:280/5 abcd0002", "2:280/5", "2:280/1",
       "FAttach TypeNet"},
      {"Squish Copy", "Sysop", "Subject Squish Copy", "2:280/6 abcd0011", "2:280/6", "2:280/1",
       "Local Private TypeNet"},
      {"Squish Move", "Sysop", "Subject Squish Move", "2:280/6 abcd0012", "2:280/6", "2:280/1",
       "Local Private TypeNet"},
      {"Hudson Copy", "Sysop", "Subject Hudson Copy", "2:280/7 abcd0021", "2:280/7", "2:280/1",
       "TypeNet"},
      {"Hudson Move", "Sysop", "Subject Hudson Move", "2:280/7 abcd0022", "2:280/7", "2:280/1",
       "TypeNet"},
  };
  ASSERT_EQ(net.size(), net_sources.size()) << run.output;
  for (std::size_t k = 0; k < net.size(); ++k) {
    SCOPED_TRACE(net_sources[k].from);
    EXPECT_EQ(net[k].subfield(2), net_sources[k].from);
    EXPECT_EQ(net[k].subfield(3), net_sources[k].to);
    EXPECT_EQ(net[k].subfield(k == 1 ? 9 : 6), net_sources[k].subject);
    EXPECT_EQ(net[k].subfield(4), net_sources[k].msgid);
    EXPECT_EQ(net[k].subfield(0), net_sources[k].orig);
    EXPECT_EQ(net[k].subfield(1), net_sources[k].dest);
  }
  // The echo copies are local (and nothing else) and carry a new MSGID.
  const char* echo_names[] = {"Msg Echo", "Squish Echo", "Hudson Echo"};
  ASSERT_EQ(echo.size(), 3u) << run.output;
  for (std::size_t k = 0; k < echo.size(); ++k) {
    SCOPED_TRACE(echo_names[k]);
    EXPECT_EQ(echo[k].subfield(2), echo_names[k]);
    EXPECT_TRUE(
        std::regex_match(echo[k].subfield(4).value_or(""), std::regex("2:280/1\\.0 [0-9a-f]+")));
    const std::vector<std::string> lines = text_lines(echo[k].text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "--- Tolvar/2 " TOLVAR_VERSION "+");
    EXPECT_EQ(lines[lines.size() - 2], " * Origin: Tolvar interop (2:280/1)");
    EXPECT_EQ(lines.back(), "SEEN-BY: 280/1 280/5");
  }

  JamNntpd server(dir.str(), "!NETMAIL A 2:280/1 " + (dir / "jam/net") + "\n" + "ECHO A 2:280/1 " +
                                 (dir / "jam/echo") + "\n");
  NntpClient client;
  ASSERT_TRUE(server.connect(client)) << server.output();

  // Every copy, as an article and in the overview.
  for (const auto& [group, stored, netmail] :
       {std::tuple{"NETMAIL", &net, true}, std::tuple{"ECHO", &echo, false}}) {
    SCOPED_TRACE(group);
    const std::string count = std::to_string(stored->size());
    EXPECT_EQ(client.command(std::string("GROUP ") + group),
              "211 " + count + " 1 " + count + " " + group + " Group selected");
    const auto overview = client.block_command("XOVER 1-" + count, "224");
    ASSERT_TRUE(overview) << client.last_status();
    ASSERT_EQ(overview->size(), stored->size());
    for (std::size_t k = 0; k < stored->size(); ++k) {
      const StoredJamMessage& m = (*stored)[k];
      SCOPED_TRACE(m.subfield(2).value_or(""));
      EXPECT_EQ((*overview)[k].rfind(std::to_string(m.number) + "\t", 0), 0u) << (*overview)[k];
      const std::optional<Article> article = fetch(client, m.number);
      ASSERT_TRUE(article) << client.last_status();
      expect_served(*article, m, netmail,
                    netmail ? net_sources[k].attributes : std::string("Local TypeEcho"));
    }
  }
  EXPECT_EQ(client.command("QUIT").substr(0, 3), "205");
}

// ---- jamnntpd writes, Tolvar scans -------------------------------------

// jamnntpd answers a post before it has written the text and the index
// entry, and finishes them under its lock: a program that reads the area
// at once, without taking the lock, can miss the message. The tests wait
// for the lock to go as any reader of a shared area must.
void expect_posted(NntpClient& client, const JamNntpd& server, const std::string& area,
                   const std::vector<std::string>& article) {
  ASSERT_EQ(client.command("POST").substr(0, 3), "340") << server.output();
  ASSERT_EQ(client.send_article(article), "240 Article posted") << server.output();
  ASSERT_TRUE(wait_for_byte_lock(area + ".jhr", false, std::chrono::seconds(10)));
}

const std::vector<std::string> echo_post = {"From: Poster Person <poster@example.org>",
                                            "Newsgroups: ECHO",
                                            "Subject: Posted through NNTP",
                                            "Organization: Interop origin",
                                            "User-Agent: TolvarInterop/1",
                                            "",
                                            "First posted line",
                                            ". A line that starts with a dot",
                                            long_line,
                                            "Last posted line"};

// A new netmail names its recipient in its first line.
const std::vector<std::string> net_post = {"From: Net Poster <net@example.org>",
                                           "Newsgroups: NETMAIL",
                                           "Subject: Netmail through NNTP",
                                           "",
                                           "To: Point Person, 2:280/5.3",
                                           "Netmail text",
                                           "Second netmail line"};

// The FTS-0001 date text of a JAM time, to the 2 seconds a DateStamp holds.
std::string fts_date_of(uint32_t jam_time) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t t = static_cast<time_t>(jam_time);
  tm c{};
  gmtime_r(&t, &c);  // JAM times count the local time as it stands
  char out[32];
  std::snprintf(out, sizeof out, "%02d %s %02d  %02d:%02d:%02d", c.tm_mday, months[c.tm_mon],
                c.tm_year % 100, c.tm_hour, c.tm_min, c.tm_sec & ~1);
  return out;
}

// The DateStamp (date word, time word) of a JAM time.
std::pair<uint16_t, uint16_t> stamp_of(uint32_t jam_time) {
  const time_t t = static_cast<time_t>(jam_time);
  tm c{};
  gmtime_r(&t, &c);
  return {stamp_date(static_cast<unsigned>(c.tm_year) + 1900, static_cast<unsigned>(c.tm_mon) + 1,
                     static_cast<unsigned>(c.tm_mday)),
          stamp_time(static_cast<unsigned>(c.tm_hour), static_cast<unsigned>(c.tm_min),
                     static_cast<unsigned>(c.tm_sec))};
}

// The control information Tolvar reads from a JAM message's subfields, in
// their order: MSGID, REPLY and PID behind their prefixes, 2000 and
// unknown ids whole; names, addresses, subject and text lines are not
// control items.
std::vector<std::string> control_items_of(const StoredJamMessage& m) {
  std::vector<std::string> items;
  for (const RawSubfield& s : m.subfields) {
    switch (s.id) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 6:
      case 8:
      case 9:
      case 11:
      case 12:
      case 2001:
      case 2002: break;
      case 4: items.push_back("MSGID: " + s.data); break;
      case 5: items.push_back("REPLY: " + s.data); break;
      case 7: items.push_back("PID: " + s.data); break;
      case 2003: items.push_back("FLAGS: " + s.data); break;
      case 2004: items.push_back("TZUTC: " + s.data); break;
      default: items.push_back(s.data); break;
    }
  }
  return items;
}

TEST_F(JamnntpdInterop, PostedArticlesAreScannedAndMovedByTolvar) {
  NntpClient client;
  ASSERT_NO_FATAL_FAILURE(serve_empty_areas(client));
  ASSERT_NO_FATAL_FAILURE(expect_posted(client, *server_, dir / "jam/echo", echo_post));
  ASSERT_NO_FATAL_FAILURE(expect_posted(client, *server_, dir / "jam/net", net_post));

  // What jamnntpd stored. It names the sender's address (subfield 0) in
  // echomail areas too, writes TZUTC as an id 2000 item, puts the e-mail
  // address into a REPLYADDR item and adds a tear and an origin line.
  const std::vector<StoredJamMessage> echo = parse_jam(dir / "jam/echo").live();
  const std::vector<StoredJamMessage> net = parse_jam(dir / "jam/net").live();
  ASSERT_EQ(echo.size(), 1u);
  ASSERT_EQ(net.size(), 1u);
  const StoredJamMessage& e = echo[0];
  const StoredJamMessage& n = net[0];
  EXPECT_EQ(e.subfield(2), "Poster Person");
  EXPECT_EQ(e.subfield(3), "All");
  EXPECT_EQ(e.subfield(6), "Posted through NNTP");
  EXPECT_EQ(e.subfield(0), "2:280/1");
  EXPECT_TRUE(std::regex_match(e.subfield(4).value_or(""), std::regex("2:280/1 [0-9a-f]{8}")));
  EXPECT_EQ(e.attributes, 0x01000001u);  // Local, echomail
  // Its name CRCs are those Tolvar writes and looks names up by.
  EXPECT_EQ(e.name_crc, ~standard_crc32("all"));
  EXPECT_EQ(e.msgid_crc, ~standard_crc32(e.subfield(4).value_or("")));
  EXPECT_EQ(n.name_crc, ~standard_crc32("point person"));
  // jamnntpd keeps the dot that the client doubled at the start of a line
  // (RFC 3977 3.1.1 has the server remove it): the stored line has two.
  const std::string posted_text =
      "First posted line\r.. A line that starts with a dot\r" + long_line + "\rLast posted line\r";
  EXPECT_EQ(e.text.substr(0, posted_text.size()), posted_text);
  EXPECT_NE(e.text.find("\r * Origin: Interop origin (2:280/1)\r"), std::string::npos) << e.text;
  const std::vector<std::string> echo_items = control_items_of(e);
  EXPECT_NE(std::find(echo_items.begin(), echo_items.end(), "REPLYADDR poster@example.org"),
            echo_items.end());
  EXPECT_EQ(n.subfield(2), "Net Poster");
  EXPECT_EQ(n.subfield(3), "Point Person");
  EXPECT_EQ(n.subfield(0), "2:280/1");
  EXPECT_EQ(n.subfield(1), "2:280/5.3");
  EXPECT_EQ(n.subfield(6), "Netmail through NNTP");
  EXPECT_EQ(n.attributes, 0x02000005u);  // Local, Private, netmail
  EXPECT_EQ(n.text, "Netmail text\rSecond netmail line\r");

  // Tolvar moves the echomail into a *.MSG area and the netmail into a
  // Squish area (in a folder that exists: Tolvar makes no folders for it).
  fs::create_directories(dir / "squish");
  RunResult run = run_with_config(dir,
                                  "HOME 2:280/1.0\nLOG tolvar.log\n"
                                  "SCANDIR !jam/echo\nSCANDIR !jam/net\n"
                                  "MASK ~Poster Person,*,*,*,*,*\nACTION MOVE posted\n"
                                  "MASK *,*,Point Person,2:280/5.3,*,*\n"
                                  "ACTION MOVE $squish/net\n");
  ASSERT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("Moved msg#1 to posted."), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Moved msg#1 to $squish/net."), std::string::npos) << run.output;

  std::string echo_control;
  for (const std::string& item : echo_items) echo_control += "\x01" + item + "\r";
  EXPECT_EQ(msg_numbers(dir / "posted"), std::vector<int>{2});
  const RawMsg moved = RawMsg::parse(read_file(dir / "posted/2.msg"));
  EXPECT_EQ(moved.from_name, "Poster Person");
  EXPECT_EQ(moved.to_name, "All");
  EXPECT_EQ(moved.subject, "Posted through NNTP");
  EXPECT_EQ(moved.date_text, fts_date_of(e.written));
  EXPECT_EQ(std::pair(moved.written_date, moved.written_time), stamp_of(e.written));
  EXPECT_EQ(moved.orig_net, 280);
  EXPECT_EQ(moved.orig_node, 1);
  EXPECT_EQ(moved.attr, attr_local);
  EXPECT_EQ(moved.body, echo_control + e.text) << moved.body;

  {
    LayerGuard layer;
    AreaGuard squish(
        open_area(dir / "squish/net", area_open_existing, area_type_squish | area_netmail));
    ASSERT_TRUE(squish);
    ASSERT_EQ(listed(squish.get()), std::vector<uint32_t>{1});
    const ReadBack back = read_back(squish.get(), 1);
    EXPECT_STREQ(back.header.from_name, "Net Poster");
    EXPECT_STREQ(back.header.to_name, "Point Person");
    EXPECT_STREQ(back.header.subject, "Netmail through NNTP");
    // A JAM message has no date text, so the Squish copy has none either.
    EXPECT_EQ(std::pair(back.header.written.date, back.header.written.time), stamp_of(n.written));
    const NetAddress orig = back.header.orig, dest = back.header.dest;
    EXPECT_EQ(std::tuple(orig.zone, orig.net, orig.node, orig.point), std::tuple(2, 280, 1, 0));
    EXPECT_EQ(std::tuple(dest.zone, dest.net, dest.node, dest.point), std::tuple(2, 280, 5, 3));
    EXPECT_EQ(back.header.attr, attr_local | attr_private);
    std::string net_control;
    for (const std::string& item : control_items_of(n)) net_control += "\x01" + item;
    EXPECT_EQ(back.control, net_control);
    EXPECT_EQ(back.text, n.text);
  }

  // Both are gone from the JAM areas, for Tolvar's check and for the
  // server: jamnntpd takes a killed message as deleted.
  for (const char* area : {"!jam/echo", "!jam/net"}) {
    const RunResult check = run_tolvar_mb({"check", area}, dir.str());
    EXPECT_EQ(check.status, 0) << area << ": " << check.output;
  }
  EXPECT_TRUE(parse_jam(dir / "jam/echo").live().empty());
  EXPECT_TRUE(parse_jam(dir / "jam/net").live().empty());
  NntpClient reader;
  ASSERT_TRUE(server_->connect(reader)) << server_->output();
  for (const char* group : {"ECHO", "NETMAIL"}) {
    SCOPED_TRACE(group);
    // The count is that of the index entries, killed ones included.
    EXPECT_EQ(reader.command(std::string("GROUP ") + group),
              std::string("211 1 1 1 ") + group + " Group selected");
    EXPECT_EQ(reader.command("ARTICLE 1"), "503 Message has been deleted");
    const auto overview = reader.block_command("XOVER 1-1", "224");
    ASSERT_TRUE(overview) << reader.last_status();
    EXPECT_TRUE(overview->empty());
  }
}
// ---- Locks ---------------------------------------------------------------

// The lines of an strace log that are system calls of `name`.
std::vector<std::string> calls_of(const std::string& trace, const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" " + name + "(") != std::string::npos) out.push_back(line);
  }
  return out;
}

// Tolvar and jamnntpd keep each other out of a JAM area with the same lock:
// byte 0 of ".jhr", taken without waiting (F_SETLK). jamnntpd takes it for
// a post only; it reads an area (GROUP, XOVER, ARTICLE) with no lock, also
// while Tolvar holds it. While it is held jamnntpd retries a post once a
// second and gives up after 10 tries; while jamnntpd holds it Tolvar says
// "Can't lock area!" and leaves the area alone.
TEST_F(JamnntpdInterop, TolvarAndJamnntpdKeepEachOtherOutWithTheJhrLock) {
  const std::string strace = strace_binary();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed or may not trace here";
  const std::string jhr = dir / "jam/echo.jhr";
  const std::string trace_path = dir / "jamnntpd.trace";
  // A 32-bit build locks through fcntl64, a 64-bit one through fcntl.
  const std::string elf = read_file(jamnntpd_binary()).substr(0, 5);
  const std::string fcntl_call = elf.size() == 5 && elf[4] == 1 ? "fcntl64" : "fcntl";
  // The first lock call of the connection returns only after 3 seconds: so
  // long jamnntpd holds its lock before it writes the post.
  NntpClient client;
  ASSERT_NO_FATAL_FAILURE(serve_empty_areas(
      client, {strace, "-f", "-qq", "-y", "-o", trace_path, "-e", "trace=fcntl64,fcntl,flock,recv",
               "-e", "inject=" + fcntl_call + ":delay_exit=3s:when=1"}));
  const std::string config =
      "HOME 2:280/1.0\nLOG tolvar.log\nSCANDIR !jam/echo\n"
      "MASK ~Poster,*,*,*,*,*\nACTION MOVE posted\n";

  // jamnntpd holds its lock: Tolvar leaves the area as it is.
  ASSERT_EQ(client.command("POST").substr(0, 3), "340");
  client.send_article_only(echo_post);
  ASSERT_TRUE(wait_for_byte_lock(jhr, true, std::chrono::seconds(5))) << server_->output();
  const std::string before = read_file(jhr) + read_file(dir / "jam/echo.jdx");
  RunResult refused = run_with_config(dir, config);
  EXPECT_EQ(refused.status, 0) << refused.output;
  EXPECT_NE(refused.output.find("Can't lock area! (jam/echo)"), std::string::npos)
      << refused.output;
  EXPECT_EQ(read_file(jhr) + read_file(dir / "jam/echo.jdx"), before);
  EXPECT_EQ(client.read_status(), "240 Article posted") << server_->output();
  ASSERT_TRUE(wait_for_byte_lock(jhr, false, std::chrono::seconds(10)));
  ASSERT_EQ(parse_jam(dir / "jam/echo").live().size(), 1u);

  // Tolvar's lock held (as a scan holds it): jamnntpd still serves the
  // area, and a post waits until the lock goes.
  const double hold = reliability_scale(2.5, 12.5);
  {
    LayerGuard layer;
    AreaGuard area(open_area(dir / "jam/echo", area_open_existing, jam_echo));
    ASSERT_TRUE(area);
    ASSERT_EQ(area->ops.lock_area(area.get()), 0);
    EXPECT_EQ(client.command("GROUP ECHO"), "211 1 1 1 ECHO Group selected");
    const std::optional<Article> served = fetch(client, 1);
    ASSERT_TRUE(served) << client.last_status();
    EXPECT_EQ(served->header("Subject"), "Posted through NNTP");
    ASSERT_EQ(client.command("POST").substr(0, 3), "340");
    std::vector<std::string> second = echo_post;
    second[2] = "Subject: Posted while Tolvar held the lock";
    client.send_article_only(second);
    std::this_thread::sleep_for(std::chrono::duration<double>(hold));
    EXPECT_EQ(area->ops.unlock_area(area.get()), 0);
  }
  const std::string answer = client.read_status();
  ASSERT_TRUE(wait_for_byte_lock(jhr, false, std::chrono::seconds(10)));
  const std::vector<StoredJamMessage> stored = parse_jam(dir / "jam/echo").live();
  if (reliability_full()) {
    // Held past its ten tries: the post is refused, and nothing is stored.
    EXPECT_EQ(answer, "503 Local error: Failed to lock messagebase");
    EXPECT_EQ(stored.size(), 1u);
  } else {
    EXPECT_EQ(answer, "240 Article posted") << server_->output();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].subfield(6), "Posted while Tolvar held the lock");
  }

  // With both locks gone Tolvar moves what was posted.
  RunResult moved = run_with_config(dir, config);
  EXPECT_EQ(moved.status, 1) << moved.output;
  EXPECT_EQ(msg_numbers(dir / "posted").size(), stored.size()) << moved.output;
  EXPECT_TRUE(parse_jam(dir / "jam/echo").live().empty());
  EXPECT_EQ(client.command("QUIT").substr(0, 3), "205");
  server_->stop();

  // What jamnntpd asked of the kernel. Every lock is the one Tolvar takes:
  // a write lock on byte 0 of ".jhr", without waiting; no flock.
  const std::string trace = read_file(trace_path);
  const std::regex lock_call(fcntl_call +
                             R"(\(\d+<[^>]*/jam/echo\.jhr>, F_SETLK, \{l_type=F_(WRLCK|UNLCK), )"
                             R"(l_whence=SEEK_SET, l_start=0, l_len=1\}\) = (0|-1 EAGAIN))");
  const std::vector<std::string> locks = calls_of(trace, fcntl_call);
  EXPECT_TRUE(calls_of(trace, "flock").empty()) << trace;
  EXPECT_TRUE(calls_of(trace, fcntl_call == "fcntl" ? "fcntl64" : "fcntl").empty()) << trace;
  int taken = 0, refused_tries = 0;
  for (const std::string& line : locks) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, lock_call)) << line;
    if (m[1] == "WRLCK") (m[2] == "0" ? taken : refused_tries) += 1;
  }
  EXPECT_EQ(taken, static_cast<int>(stored.size())) << trace;
  // One try a second while the test held the lock, ten at most.
  if (reliability_full()) {
    EXPECT_EQ(refused_tries, 10) << trace;
  } else {
    EXPECT_GE(refused_tries, 1) << trace;
    EXPECT_LE(refused_tries, 10) << trace;
  }
  // No lock call between reading a command of the reading kind and the
  // next command.
  std::istringstream in(trace);
  bool reading = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" recv(") != std::string::npos) {
      reading = line.find("\"GROUP ") != std::string::npos ||
                line.find("\"ARTICLE ") != std::string::npos;
    } else if (reading) {
      EXPECT_EQ(line.find(fcntl_call + "("), std::string::npos) << line;
    }
  }
}

// jamnntpd reads without the lock, so it can ask for a message Tolvar is
// still writing. Tolvar points the index entry at a new message only once
// its whole text is written, so the server sees no message until then,
// and the whole message after, while the lock is still held.
TEST_F(JamnntpdInterop, ServesAMessageTolvarWritesOnlyWhenItIsWhole) {
  NntpClient client;
  ASSERT_NO_FATAL_FAILURE(serve_empty_areas(client));
  const auto expect_none = [&client](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(client.command("GROUP ECHO"), "211 0 0 0 ECHO Group selected");
    EXPECT_EQ(client.command("ARTICLE 1"), "423 No such article number in this group");
  };
  LayerGuard layer;
  AreaGuard area(open_area(dir / "jam/echo", area_open_existing, jam_echo));
  ASSERT_TRUE(area);
  ASSERT_EQ(area->ops.lock_area(area.get()), 0);
  MessageHeader h = plain_header();
  set_text_field(h.from_name, "Written In Two");
  set_text_field(h.to_name, "All");
  set_text_field(h.subject, "Written in two pieces");
  const std::string first = "First piece of the text\r";
  const std::string second = "Second piece of the text\r";
  const std::string control = "\x01MSGID: 2:280/1 12345678";
  {
    MessageGuard m(area->ops.open_message(area.get(), msg_create, 0));
    ASSERT_TRUE(m);
    expect_none("created");
    const auto total = static_cast<uint32_t>(first.size() + second.size());
    ASSERT_EQ(
        area->ops.write_message(m.get(), 0, &h, first.data(), static_cast<uint32_t>(first.size()),
                                total, control_length_of(control), control.c_str()),
        0);
    expect_none("first piece written");
    ASSERT_EQ(area->ops.write_message(m.get(), 1, nullptr, second.data(),
                                      static_cast<uint32_t>(second.size()), 0, 0, nullptr),
              0);
  }
  EXPECT_EQ(client.command("GROUP ECHO"), "211 1 1 1 ECHO Group selected");
  const std::optional<Article> whole = fetch(client, 1);
  ASSERT_TRUE(whole) << client.last_status();
  EXPECT_EQ(whole->header("Subject"), "Written in two pieces");
  EXPECT_EQ(whole->header("X-JAM-MSGID"), "2:280/1 12345678");
  EXPECT_EQ(whole->body,
            (std::vector<std::string>{"First piece of the text", "Second piece of the text"}));
  EXPECT_EQ(area->ops.unlock_area(area.get()), 0);
}

}  // namespace
}  // namespace tolvar::test
