// Realistic benchmark messages: names, addresses, kludges, attribute mix
// and texts of 200 bytes to 8 KiB, as a node's netmail and echo areas hold.
#include "bench/bench_message.h"

#include <cmath>
#include <cstdio>

namespace tolvar::bench {

namespace {

// pick() chooses from these tables by index, so adding, removing or reordering entries changes the
// messages a given seed produces. The longest name, six letters with "Christensen", has 18
// characters and stays well under the limit of 35.
const char* const first_names[] = {"Anna",   "Bjorn", "Carl",   "Dmitri", "Erik",   "Frank",
                                   "Gunnar", "Hanne", "Ingrid", "Jan",    "Kari",   "Lars",
                                   "Maria",  "Nils",  "Olga",   "Per",    "Ragnar", "Sigrid",
                                   "Tom",    "Ulf",   "Vera",   "Wim",    "Yuri",   "Zoltan"};
const char* const last_names[] = {
    "Andersen", "Berg",     "Christensen", "Dahl",   "Eriksen", "Fischer", "Gundersen", "Hansen",
    "Ivanov",   "Johansen", "Kowalski",    "Larsen", "Moen",    "Nilsen",  "Olsen",     "Petrov",
    "Quist",    "Ruud",     "Strand",      "Tveit",  "Ulvang",  "Vik",     "Wold",      "Zeller"};
// Subjects that begin with "Re:" also make the message a reply, with a REPLY kludge and a reply_to
// number.
const char* const subjects[] = {"Re: Binkd and IPv6",
                                "Nodelist segment for net 280",
                                "Re: Echomail routing",
                                "Your point application",
                                "Re: Re: Tosser configuration",
                                "AreaFix request",
                                "FileFix: %LIST",
                                "Re: Outbound stuck since Monday",
                                "Crash mail test",
                                "Weekly statistics",
                                "Re: Happy new year!",
                                "Uplink change for zone 2",
                                "Re: Squish or JAM?",
                                "Re: Dupe checking",
                                "Missing echomail packets",
                                "Re: Old modem for sale",
                                "Re: Nodelist compiler",
                                "Sysop meeting on Saturday"};
const char* const editors[] = {"GoldED+/LNX 1.1.5-b20240101", "msged TE 6.3", "FleetStreet 1.27.1",
                               "Timed 1.11.a5", "Sqed32 1.15"};
const char* const tossers[] = {"hpt/lnx 1.9.0-cur", "Squish/386 1.11", "CrashMail II 1.7",
                               "Fastecho 1.46", "Binkley/2 2.60"};
const char* const words[] = {
    "the",      "and",     "message", "node",  "point", "echomail", "netmail", "routing",
    "packet",   "tosser",  "uplink",  "area",  "file",  "nodelist", "today",   "because",
    "would",    "should",  "system",  "modem", "binkd", "config",   "sysop",   "mailer",
    "outbound", "inbound", "zone",    "net",   "that",  "with",     "from",    "have",
    "this",     "will",    "your",    "about", "there", "their",    "which",   "when",
    "time",     "some",    "them",    "other", "than",  "then",     "now",     "look",
    "only",     "come",    "over",    "think", "also",  "back",     "after",   "use",
    "two",      "how",     "our",     "work",  "first", "well",     "way",     "even"};
const char* const echo_tags[] = {"FIDOTEST", "R50.SYSOP", "NET280.LOCAL", "GOLDED", "BINKD"};
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The point is written only when it is not 0: 2:280/5.3, but 2:280/5. Four 16-bit numbers and
// their separators need at most 23 characters, so the buffer is large enough.
std::string address_text(const Address& a) {
  char buffer[48];
  if (a.point != 0)
    std::snprintf(buffer, sizeof buffer, "%u:%u/%u.%u", a.zone, a.net, a.node, a.point);
  else
    std::snprintf(buffer, sizeof buffer, "%u:%u/%u", a.zone, a.net, a.node);
  return buffer;
}

// Leaves the point out even when there is one; netmail() uses this form for INTL and puts the
// points in FMPT and TOPT lines.
std::string address_3d(const Address& a) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%u:%u/%u", a.zone, a.net, a.node);
  return buffer;
}

}  // namespace

Address MessageMaker::node_address() {
  static const uint16_t nets[] = {280, 281, 5020, 5030, 2410, 450, 1, 201};
  Address a;
  // The second branch can also give zone 2, so its real share is 85 + 15 / 4, or about 89 percent.
  a.zone = chance(85) ? 2 : static_cast<uint16_t>(1 + below(4));
  a.net = nets[below(sizeof nets / sizeof nets[0])];
  a.node = static_cast<uint16_t>(1 + below(400));
  a.point = chance(25) ? static_cast<uint16_t>(1 + below(50)) : 0;
  return a;
}

std::string MessageMaker::person() {
  return std::string(pick(first_names)) + " " + pick(last_names);
}

// Uses the low 32 bits of one draw. The leading zeros keep the result at eight digits, which with
// the NUL fit the 12 bytes.
std::string MessageMaker::hex8() {
  char buffer[12];
  std::snprintf(buffer, sizeof buffer, "%08lx",
                static_cast<unsigned long>(random_() & 0xFFFFFFFFu));
  return buffer;
}

// Lines of words, about 70 columns, now and then a quoted line or an empty
// one, until `size` bytes.
std::string MessageMaker::text_of_size(std::size_t size) {
  std::string text;
  text.reserve(size + 80);
  text += "Hello " + std::string(pick(first_names)) + "!\r\r";
  while (text.size() < size) {
    std::string line;
    // The quote prefix is a space, two initials and "> ". As it ends in a space, the loop below
    // adds no second one before the first word.
    if (chance(15)) line = " " + std::string(1, pick(first_names)[0]) + pick(last_names)[0] + "> ";
    // The width is 50 to 74 columns, but the line stops only after the word that reaches it, so it
    // can run a little longer.
    const std::size_t width = 50 + below(25);
    while (line.size() < width) {
      if (!line.empty() && line.back() != ' ') line += ' ';
      line += pick(words);
    }
    text += line;
    text += '\r';
    if (chance(10)) text += '\r';
  }
  // The loop usually overshoots, so the text is cut to the exact size, possibly in the middle of a
  // word, and then closed with a line end: a size of 200 returns 201 bytes.
  text.resize(size);
  text += '\r';
  return text;
}

// Texts from 200 bytes to 8 KiB, most of them short: the logarithm of the
// size is uniform.
std::size_t MessageMaker::text_size() {
  // A fixed size uses up no random number, so setting it also changes everything drawn after this
  // point for the same seed.
  if (text_bytes_ != 0) return text_bytes_;
  // The fraction runs from 0 up to just below 1. At 0.5 the size is 200 * 6.4 = 1280, so half of
  // the texts are shorter than that, and the largest is 8191.
  const double fraction = static_cast<double>(below(1u << 20)) / static_cast<double>(1u << 20);
  return static_cast<std::size_t>(200.0 * std::pow(8192.0 / 200.0, fraction));
}

// Fills a message whose date next() has already set, because the Via lines are built from it. Both
// addresses must be drawn before the kludges, which repeat them.
void MessageMaker::netmail(BenchMessage& m) {
  m.orig = node_address();
  m.dest = node_address();
  m.from_name = person();
  m.to_name = chance(10) ? "Sysop" : person();
  m.subject = chance(3) ? "ping" : pick(subjects);

  // Pvt nearly always; Crash, Hold, file attaches now and then; sent,
  // in-transit and kill/sent as a node's netmail folder has them.
  m.attr = chance(92) ? 0x0001 : 0;
  if (chance(5)) m.attr |= 0x0002;
  if (chance(30)) m.attr |= 0x0004;
  if (chance(15)) m.attr |= 0x0020;
  if (chance(3)) m.attr |= 0x0200;
  if (chance(2)) m.attr |= 0x0010;
  if (chance(1)) m.attr |= 0x0800;
  // The two inner bits depend on this draw, so 0x0080 appears in 12.5 percent of netmail and
  // 0x0008 in 10 percent.
  if (chance(25)) {
    m.attr |= 0x0100;                  // local
    if (chance(50)) m.attr |= 0x0080;  // kill/sent
    if (chance(40)) m.attr |= 0x0008;  // sent
  }

  // The destination comes first and the origin second. Mail from 2:280/5.3 to 2:5020/10 gets "INTL
  // 2:5020/10 2:280/5" and "FMPT 3".
  m.kludges.push_back("INTL " + address_3d(m.dest) + " " + address_3d(m.orig));
  if (m.orig.point != 0) m.kludges.push_back("FMPT " + std::to_string(m.orig.point));
  if (m.dest.point != 0) m.kludges.push_back("TOPT " + std::to_string(m.dest.point));
  m.kludges.push_back("MSGID: " + address_text(m.orig) + " " + hex8());
  // rfind with position 0 tests only the start of the subject, so a "Re:" further on does not
  // count.
  if (m.subject.rfind("Re:", 0) == 0) {
    m.kludges.push_back("REPLY: " + address_text(m.dest) + " " + hex8());
    m.reply_to = static_cast<uint16_t>(below(2000));
  }
  m.kludges.push_back("PID: " + std::string(pick(editors)));
  if (chance(40)) m.kludges.push_back("TZUTC: 0100");
  if (chance(8)) m.kludges.push_back(chance(50) ? "FLAGS DIR" : "FLAGS IMM CFM");

  m.text = text_of_size(text_size());
  m.text += "\r" + std::string(pick(first_names)) + "\r";
  // One Via line per system the message passed.
  const unsigned hops = 1 + static_cast<unsigned>(below(4));
  // These lines are part of the text and so carry their own 0x01 and line end, unlike the entries
  // of m.kludges, which get both from the writer.
  for (unsigned i = 0; i < hops; ++i) {
    char via[160];
    std::snprintf(via, sizeof via, "\x01Via %u:%u/%u @%04u%02u%02u.%02u%02u%02u.UTC %s\r",
                  m.dest.zone, m.dest.net, static_cast<unsigned>(1 + below(400)), m.year, m.month,
                  m.day, m.hour, (m.minute + i) % 60, m.second, pick(tossers));
    m.text += via;
  }
}

void MessageMaker::echomail(BenchMessage& m) {
  m.orig = node_address();
  // Echomail has no single recipient system, so only the zone is filled in and net, node and point
  // stay 0.
  m.dest = Address{m.orig.zone, 0, 0, 0};
  m.from_name = person();
  m.to_name = chance(60) ? "All" : person();
  m.subject = pick(subjects);
  m.attr = 0;
  // A single draw sets both bits, so here they come together or not at all, unlike in netmail().
  if (chance(10)) m.attr |= 0x0100 | 0x0008;  // local, sent
  if (chance(20)) m.attr |= 0x0004;

  m.kludges.push_back("MSGID: " + address_text(m.orig) + " " + hex8());
  if (m.subject.rfind("Re:", 0) == 0) {
    // There is no destination node to take as the author of the earlier message, so the reply
    // names a freshly drawn address.
    m.kludges.push_back("REPLY: " + address_text(node_address()) + " " + hex8());
    m.reply_to = static_cast<uint16_t>(below(2000));
  }
  m.kludges.push_back("PID: " + std::string(pick(editors)));
  m.kludges.push_back("TZUTC: 0100");
  if (chance(30)) m.kludges.push_back("CHRS: CP866 2");

  m.text = text_of_size(text_size());
  m.text += "\r--- " + std::string(pick(editors)) + "\r";
  m.text += " * Origin: " + std::string(pick(echo_tags)) + " node of " + pick(last_names) + " (" +
            address_text(m.orig) + ")\r";
  // SEEN-BY lines of 2D addresses, then the PATH kludge.
  const unsigned seen_lines = 1 + static_cast<unsigned>(below(3));
  for (unsigned l = 0; l < seen_lines; ++l) {
    // Only the first entry names the net; the bare node numbers after it belong to the same net.
    // Numbers are added until the line has 70 characters, so it ends at 73 at most.
    std::string line = "SEEN-BY: " + std::to_string(m.orig.net) + "/" + std::to_string(m.orig.node);
    while (line.size() < 70) line += " " + std::to_string(1 + below(600));
    m.text += line + "\r";
  }
  m.text +=
      "\x01PATH: " + std::to_string(m.orig.net) + "/" + std::to_string(m.orig.node) + " 280/1\r";
}

// Draws the date fields first and then lets netmail() or echomail() fill in the rest. The order of
// the draws decides what a seed produces, so moving one changes the messages.
BenchMessage MessageMaker::next() {
  ++serial_;
  BenchMessage m;
  m.year = 2023 + static_cast<unsigned>(below(2));
  m.month = 1 + static_cast<unsigned>(below(12));
  // Stopping at 28 gives a valid day in every month.
  m.day = 1 + static_cast<unsigned>(below(28));
  m.hour = static_cast<unsigned>(below(24));
  m.minute = static_cast<unsigned>(below(60));
  // Only even seconds are made, so the *.MSG time word, which stores them halved, loses nothing.
  m.second = static_cast<unsigned>(below(30)) * 2;
  m.arrived_delay_minutes = static_cast<unsigned>(below(600));
  // The extra draw happens only for the mixed kind, so the same seed gives a different sequence
  // there than with a fixed kind.
  const bool net = kind_ == MailKind::netmail || (kind_ == MailKind::mixed && chance(50));
  if (net)
    netmail(m);
  else
    echomail(m);
  return m;
}

// The month must be 1 to 12, as it indexes the table. The result has 19 characters, exactly what
// the 20-byte date field of a *.MSG header holds beside its NUL.
std::string fts_date_text(const BenchMessage& m) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%02u %s %02u  %02u:%02u:%02u", m.day, months[m.month - 1],
                m.year % 100, m.hour, m.minute, m.second);
  return buffer;
}

}  // namespace tolvar::bench
