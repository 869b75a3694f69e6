// FidoNet packets (FTS-0001, with the type 2+ header of FSC-0039/0048) for
// the tests and benchmarks that feed a tosser. Only what a tosser needs to
// take a packet: header, packed messages, the closing zero word.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace tolvar::test {

struct PacketAddress {
  uint16_t zone = 0, net = 0, node = 0, point = 0;
};

// One packed message. `text` is the body as it travels: kludge lines
// (byte 0x01), an "AREA:" line first for echomail, lines ended by carriage
// returns; the packet adds the terminating NUL.
struct PacketMessage {
  uint16_t orig_net = 0, orig_node = 0, dest_net = 0, dest_node = 0;
  uint16_t attr = 0, cost = 0;
  std::string date = "05 Mar 94  15:04:06";  // 19 characters, FTS-0001 form
  std::string to, from, subject, text;
};

class FtsPacket {
 public:
  FtsPacket(PacketAddress orig, PacketAddress dest) : orig_(orig), dest_(dest) {}

  void add(const PacketMessage& m) { messages_.push_back(m); }
  std::size_t size() const { return messages_.size(); }

  std::string bytes() const {
    std::string out;
    out.reserve(64 + messages_.size() * 256);
    auto u16 = [&out](uint16_t v) {
      out += static_cast<char>(v & 0xFF);
      out += static_cast<char>(v >> 8);
    };
    // Header: 58 bytes.
    u16(orig_.node);
    u16(dest_.node);
    u16(2026);  // year
    u16(0);     // month, 0 = January
    u16(1);     // day
    u16(12);    // hour
    u16(0);     // minute
    u16(0);     // second
    u16(0);     // baud
    u16(2);     // packet type
    u16(orig_.net);
    u16(dest_.net);
    out += static_cast<char>(0xFE);  // product code, low byte (none assigned)
    out += static_cast<char>(0);     // product revision, major
    out += std::string(8, '\0');     // password
    u16(orig_.zone);                 // zone as FSC-0045 readers look for it
    u16(dest_.zone);
    u16(0);                       // auxiliary net
    u16(0x0100);                  // capability word, byte-swapped copy
    out += static_cast<char>(0);  // product code, high byte
    out += static_cast<char>(0);  // product revision, minor
    u16(0x0001);                  // capability word: type 2+
    u16(orig_.zone);
    u16(dest_.zone);
    u16(orig_.point);
    u16(dest_.point);
    out += std::string(4, '\0');  // product data
    for (const PacketMessage& m : messages_) {
      u16(2);
      u16(m.orig_node);
      u16(m.dest_node);
      u16(m.orig_net);
      u16(m.dest_net);
      u16(m.attr);
      u16(m.cost);
      std::string date = m.date.substr(0, 19);
      date.resize(20, '\0');
      out += date;
      out += m.to.substr(0, 35) + '\0';
      out += m.from.substr(0, 35) + '\0';
      out += m.subject.substr(0, 71) + '\0';
      out += m.text + '\0';
    }
    u16(0);
    return out;
  }

  bool write(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string b = bytes();
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(out);
  }

 private:
  PacketAddress orig_, dest_;
  std::vector<PacketMessage> messages_;
};

// The name a tosser takes a packet by: eight hex digits and ".pkt".
inline std::string packet_name(uint32_t serial) {
  char name[16];
  std::snprintf(name, sizeof name, "%08x.pkt", serial);
  return name;
}

// The body of an echomail message as it travels: area line, kludges, text,
// tear line, origin, SEEN-BY and PATH.
inline std::string echomail_text(const std::string& area_tag, const std::string& kludges,
                                 const std::string& body, const std::string& origin_address,
                                 const std::string& seen_by, const std::string& path) {
  return "AREA:" + area_tag + "\r" + kludges + body + "--- test\r * Origin: Test node (" +
         origin_address + ")\rSEEN-BY: " + seen_by + "\r\x01PATH: " + path + "\r";
}

}  // namespace tolvar::test
