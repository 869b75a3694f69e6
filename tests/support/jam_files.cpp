// JAM files built and read byte by byte.
#include "jam_files.h"

#include <algorithm>

namespace tolvar::test {

// Builds JAM areas from plain structs and reads them back at fixed offsets. RawJamArea::write
// first has build lay out headers, subfields and texts in memory, then writes the files. parse_jam
// goes the other way: it follows each index entry to its header, subfields and text. jam_problems
// starts from that result, then walks the header file itself to find headers the index does not
// name.
uint32_t standard_crc32(const std::string& text) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : text) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

std::string subfield_bytes(const std::vector<RawSubfield>& subfields) {
  std::string out;
  for (const RawSubfield& s : subfields) {
    // The stored length counts the data without the 8 bytes in front of it: id 2 with "AB" takes
    // 10 bytes and stores length 2.
    out += le16(s.id) + le16(0) + le32(static_cast<uint32_t>(s.data.size())) + s.data;
  }
  return out;
}

StoredJamArea parse_jam(const std::string& base_path) {
  StoredJamArea a;
  a.jhr = read_file(base_path + ".jhr");
  a.jdt = read_file(base_path + ".jdt");
  a.jdx = read_file(base_path + ".jdx");
  // The fixed fields and the base number come from this header, so a short file is a test failure
  // and gives no entries.
  if (a.jhr.size() < 1024) {
    ADD_FAILURE() << base_path << ".jhr is shorter than its fixed header";
    return a;
  }
  a.counter = u32_at(a.jhr, 8);
  a.active = u32_at(a.jhr, 12);
  a.base = u32_at(a.jhr, 20);
  for (std::size_t k = 0; k + 8 <= a.jdx.size(); k += 8) {
    StoredJamMessage m;
    // The number is not in the index; it follows from the entry's place. With base 1, the entry at
    // byte 16 is message 3.
    m.number = a.base + static_cast<uint32_t>(k / 8);
    m.name_crc = u32_at(a.jdx, k);
    m.header_offset = u32_at(a.jdx, k + 4);
    const std::size_t at = m.header_offset;
    // The size test must come first, as u16_at reports a test failure for an offset outside the
    // file. An entry that fails here is still listed, with valid left false.
    if (m.header_offset != 0xFFFFFFFFu && at + 76 <= a.jhr.size() &&
        a.jhr.compare(at, 4, std::string("JAM", 4)) == 0 && u16_at(a.jhr, at + 4) == 1) {
      m.valid = true;
      m.subfield_length = u32_at(a.jhr, at + 8);
      m.msgid_crc = u32_at(a.jhr, at + 16);
      m.reply_crc = u32_at(a.jhr, at + 20);
      m.reply_to = u32_at(a.jhr, at + 24);
      m.reply1 = u32_at(a.jhr, at + 28);
      m.reply2 = u32_at(a.jhr, at + 32);
      m.written = u32_at(a.jhr, at + 36);
      m.arrived = u32_at(a.jhr, at + 44);
      m.stored_number = u32_at(a.jhr, at + 48);
      m.attributes = u32_at(a.jhr, at + 52);
      m.text_offset = u32_at(a.jhr, at + 60);
      m.text_length = u32_at(a.jhr, at + 64);
      std::size_t sub = at + 76;
      const std::size_t end = std::min(a.jhr.size(), sub + m.subfield_length);
      while (sub + 8 <= end) {
        const uint32_t length = u32_at(a.jhr, sub + 4);
        // A subfield that runs past the end stops the loop; those read before it are kept and the
        // message stays valid.
        if (sub + 8 + length > end) break;
        m.subfields.push_back({u16_at(a.jhr, sub), a.jhr.substr(sub + 8, length)});
        sub += 8 + length;
      }
      // Added in 64 bits, so a large offset and length cannot wrap round and seem to fit.
      // Otherwise the text stays empty.
      if (uint64_t{m.text_offset} + m.text_length <= a.jdt.size()) {
        m.text = a.jdt.substr(m.text_offset, m.text_length);
      }
    }
    a.entries.push_back(m);
  }
  return a;
}

std::vector<std::string> jam_problems(const std::string& base_path) {
  std::vector<std::string> problems;
  const StoredJamArea a = parse_jam(base_path);
  if (a.jhr.size() < 1024) return {"the fixed header is cut short"};
  if (a.jdx.size() % 8 != 0) problems.push_back("the index ends in a partial entry");
  std::vector<uint32_t> named;
  for (const StoredJamMessage& m : a.entries) {
    if (m.header_offset == 0xFFFFFFFFu) continue;
    named.push_back(m.header_offset);
    const std::string which = "entry of message " + std::to_string(m.number);
    if (!m.valid || m.stored_number != m.number) {
      problems.push_back(which + " leads to no header of its own");
    } else if (uint64_t{m.text_offset} + m.text_length > a.jdt.size()) {
      problems.push_back(which + ": its text lies outside .jdt");
    }
  }
  std::size_t at = 1024;
  while (at < a.jhr.size()) {
    // Headers must follow one another without gaps. After a bad one the next start is unknown, so
    // the walk ends there.
    if (at + 76 > a.jhr.size() || a.jhr.compare(at, 4, std::string("JAM", 4)) != 0 ||
        u16_at(a.jhr, at + 4) != 1 || at + 76 + u32_at(a.jhr, at + 8) > a.jhr.size()) {
      problems.push_back("no whole header at " + std::to_string(at) + " of .jhr");
      break;
    }
    const bool live = (u32_at(a.jhr, at + 52) & 0x80000000u) == 0;
    // A deleted header may stand without an entry; a live one may not.
    if (live && std::find(named.begin(), named.end(), at) == named.end()) {
      problems.push_back("the live header at " + std::to_string(at) + " is named by no entry");
    }
    at += 76 + u32_at(a.jhr, at + 8);
  }
  if (a.active != a.live().size()) {
    problems.push_back("active count " + std::to_string(a.active) + ", live messages " +
                       std::to_string(a.live().size()));
  }
  return problems;
}

std::string RawFixed::bytes() const {
  std::string out = std::string("JAM", 4) + le32(created) + le32(counter) + le32(active) +
                    le32(field_16) + le32(base);
  // The fields fill 24 bytes; zeros make up the rest.
  out.resize(1024, '\0');
  return out;
}

std::string RawJamHeader::bytes() const {
  return signature + le16(revision) + le16(0) + le32(subfield_length) + le32(0) + le32(msgid_crc) +
         le32(reply_crc) + le32(reply_to) + le32(reply1) + le32(reply2) + le32(written) + le32(0) +
         le32(arrived) + le32(number) + le32(attributes) + le32(0) + le32(text_offset) +
         le32(text_length) + le32(0xFFFFFFFFu) + le32(0);
}

void RawJamArea::build() {
  jhr = fixed.bytes();
  jdt.clear();
  jdx.clear();
  uint32_t number = fixed.base;
  for (RawJamMessage& m : messages) {
    const std::string subs = subfield_bytes(m.subfields);
    if (!m.keep_header) {
      m.header.subfield_length = static_cast<uint32_t>(subs.size());
      m.header.number = number;
      m.header.text_offset = static_cast<uint32_t>(jdt.size());
      m.header.text_length = static_cast<uint32_t>(m.text.size());
      if (m.deleted) m.header.attributes |= 0x80000000u;
    }
    // Taken before the header is appended, so it is where that header starts: 1024 for the first,
    // 1110 for the second if the first has 10 bytes of subfields. A deleted message keeps its
    // offset and loses its name CRC.
    jdx += le32(m.deleted ? 0xFFFFFFFFu : m.name_crc) + le32(static_cast<uint32_t>(jhr.size()));
    jhr += m.header.bytes() + subs;
    jdt += m.text;
    ++number;
  }
}

void RawJamArea::write(const std::string& base_path) {
  build();
  write_file(base_path + ".jhr", jhr);
  write_file(base_path + ".jdt", jdt);
  write_file(base_path + ".jdx", jdx);
  write_file(base_path + ".jlr", "");
}

std::vector<StoredJamMessage> StoredJamArea::live() const {
  std::vector<StoredJamMessage> out;
  for (const StoredJamMessage& m : entries) {
    // An invalid entry has attributes 0 and would pass as not deleted, so valid is tested too.
    if (m.valid && !m.deleted()) out.push_back(m);
  }
  return out;
}

}  // namespace tolvar::test
