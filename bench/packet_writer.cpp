// The packet "format" of the generator: the same messages as an FTS-0001
// packet from the link 2:280/5 to the node 2:280/1, as a tosser receives
// them, so that a tosser's toss and Tolvar's COPY of one set of messages can
// be timed against each other. Every message travels as echomail of the
// area tag BENCH: its kludge lines and text after the AREA line.
#include <fstream>

#include "bench/area_writer.h"
#include "tests/support/fts_packet.h"

namespace tolvar::bench {

namespace {

class PacketWriter : public AreaWriter {
 public:
  explicit PacketWriter(std::string path)
      : path_(std::move(path)), packet_({2, 280, 5, 0}, {2, 280, 1, 0}) {}

  bool add(const BenchMessage& m, std::string&) override {
    test::PacketMessage p;
    p.orig_net = m.orig.net;
    p.orig_node = m.orig.node;
    p.dest_net = 280;
    p.dest_node = 1;
    p.attr = m.attr;
    p.date = fts_date_text(m);
    p.from = m.from_name;
    p.to = m.to_name;
    p.subject = m.subject;
    p.text = "AREA:BENCH\r";
    for (const std::string& kludge : m.kludges) p.text += "\x01" + kludge + "\r";
    p.text += m.text;
    packet_.add(p);
    return true;
  }

  bool finish(std::string& error) override {
    if (packet_.write(path_)) return true;
    error = path_ + ": write failed";
    return false;
  }

 private:
  std::string path_;
  test::FtsPacket packet_;
};

}  // namespace

std::unique_ptr<AreaWriter> make_packet_writer(const std::string& path, std::string&) {
  return std::make_unique<PacketWriter>(path);
}

}  // namespace tolvar::bench
