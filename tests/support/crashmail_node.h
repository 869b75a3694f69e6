// A crashmail node of its own in a scratch directory, for the tests and
// benchmarks that let the tosser write into areas Tolvar then reads.
// crashmail is used only through its documented configuration file and
// command line; it exits 0 even when it rejects a packet or gives up a toss,
// so what it did is read from its log.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "fts_packet.h"
#include "test_support.h"

namespace tolvar::test {

inline bool crashmail_installed() {
  return std::system("command -v crashmail >/dev/null 2>&1") == 0;
}

struct CrashmailArea {
  std::string tag;
  bool jam = true;   // JAM, else *.MSG
  std::string path;  // the base path (JAM) or the directory (*.MSG)
};

// The node is 2:280/1; packets come from its link 2:280/5, which every echo
// area is shared with.
class CrashmailNode {
 public:
  static constexpr PacketAddress self{2, 280, 1, 0};
  static constexpr PacketAddress link{2, 280, 5, 0};

  CrashmailNode(std::string root, std::string netmail_dir, std::vector<CrashmailArea> echoes,
                std::string dupe_mode = "BAD")
      : root_(std::move(root)) {
    for (const char* d : {"in", "out", "tmp", "bad"}) fs::create_directories(root_ + "/" + d);
    std::ofstream cfg(prefs());
    cfg << "SYSOP \"Sysop\"\n"
        << "LOGFILE \"" << log_path() << "\"\nLOGLEVEL 5\n"
        << "DUPEFILE \"" << root_ << "/dupes\" 100000\nDUPEMODE " << dupe_mode << "\n"
        << "DEFAULTZONE 2\n"
        << "INBOUND \"" << inbound() << "\"\n"
        << "OUTBOUND \"" << root_ << "/out\"\n"
        << "TEMPDIR \"" << root_ << "/tmp\"\nCREATEPKTDIR \"" << root_ << "/tmp\"\n"
        << "PACKETDIR \"" << root_ << "/out\"\n"
        << "STATSFILE \"" << root_ << "/stats\"\n"
        << "NOROUTE\nIMPORTSEENBY\n"
        << "AKA 2:280/1.0\n"
        << "NODE 2:280/5.0 \"\" \"\"\n"
        << "NETMAIL \"NETMAIL\" 2:280/1.0 MSG \"" << netmail_dir << "\"\n"
        << "AREA \"BAD\" 2:280/1.0 MSG \"" << root_ << "/bad\"\n";
    for (const CrashmailArea& a : echoes) {
      cfg << "AREA \"" << a.tag << "\" 2:280/1.0 " << (a.jam ? "JAM" : "MSG") << " \"" << a.path
          << "\"\nEXPORT 2:280/5.0\n";
    }
  }

  std::string prefs() const { return root_ + "/crashmail.prefs"; }
  std::string inbound() const { return root_ + "/in"; }
  std::string log_path() const { return root_ + "/crashmail.log"; }
  std::string bad_dir() const { return root_ + "/bad"; }
  std::string log() const { return read_file(log_path()); }

  // Puts a packet into the inbound under the next packet name.
  void drop(const FtsPacket& packet) { packet.write(inbound() + "/" + packet_name(++serial_)); }

  // The shell command that tosses the inbound (for callers that run it in
  // the background themselves).
  std::string toss_command() const {
    return "crashmail SETTINGS '" + prefs() + "' TOSS >>'" + root_ + "/console.txt' 2>&1";
  }

  RunResult toss() const { return run_program("crashmail", {"SETTINGS", prefs(), "TOSS"}, root_); }

 private:
  std::string root_;
  uint32_t serial_ = 0x1000;
};

// A netmail from the link to the node, or to one of its points.
inline PacketMessage link_netmail(const std::string& from, const std::string& to,
                                  const std::string& subject, const std::string& text) {
  PacketMessage m;
  m.orig_net = 280;
  m.orig_node = 5;
  m.dest_net = 280;
  m.dest_node = 1;
  m.from = from;
  m.to = to;
  m.subject = subject;
  m.text = text;
  return m;
}

// An echomail from the link for area `tag`, told apart by `serial`: its
// MSGID is 2:280/5 and the serial in hexadecimal, its subject `subject`.
inline PacketMessage link_echomail(const std::string& tag, uint32_t serial,
                                   const std::string& subject, const std::string& body) {
  char msgid[48];
  std::snprintf(msgid, sizeof msgid, "\x01MSGID: 2:280/5 %08x\r", serial);
  PacketMessage m = link_netmail("Echo Writer", "All", subject, "");
  m.date = "07 Mar 94  10:00:00";
  m.text = echomail_text(tag, msgid, body, "2:280/5", "280/1 5", "280/5");
  return m;
}

// `count` echomails for `tag` with subjects "<prefix> <serial>", serials
// from `first` on.
inline FtsPacket echo_packet(const std::string& tag, const std::string& prefix, uint32_t first,
                             uint32_t count) {
  FtsPacket p(CrashmailNode::link, CrashmailNode::self);
  for (uint32_t k = 0; k < count; ++k) {
    p.add(link_echomail(tag, first + k, prefix + " " + std::to_string(first + k),
                        "A message of the test.\rIts second line.\r"));
  }
  return p;
}

#ifdef TOLVAR_MB_BIN
// crashmail reads the 32-bit fields of a JAM fixed header as if their
// bytes were signed: each byte of 0x80 or more takes one off the byte above
// it, and it writes the fields back so at every message it tosses
// (created, the field at 16, modification_counter, active_count). The count
// is right only while it stays below 128. tolvar-mb then reports that
// count and nothing else; every other check must pass.
inline void expect_clean_but_crashmail_count(const std::string& area, std::size_t live) {
  const RunResult r = run_program(TOLVAR_MB_BIN, {"--zone", "2", "check", area}, "/");
  if (r.output == "OK\n") return;
  const std::regex miscount(".*\\.jhr: active_count \\d+, but (\\d+) messages are live\n");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(r.output, m, miscount)) << area << ": " << r.output;
  if (m.size() == 2) {
    EXPECT_EQ(m[1].str(), std::to_string(live)) << area;
  }
}
#endif

}  // namespace tolvar::test
