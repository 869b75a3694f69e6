// Hudson base files built and read byte by byte.
#include "hudson_raw.h"

#include <algorithm>

namespace tolvar::test {

// Converts between Hudson records and their bytes, and builds or reads a whole base from them. The
// index, name index and header files run in parallel: record k of each belongs to the same
// message, and its header points to a run of 256-byte blocks in the text file. write_raw_base
// fills in those positions as it appends, and board_messages follows them back from the index.
// Strings are stored as a length byte and a field of fixed width.
std::string counted(const std::string& text, std::size_t width) {
  std::string out(width + 1, '\0');
  const std::size_t n = std::min(text.size(), width);
  out[0] = static_cast<char>(n);
  // Longer text is cut and shorter text leaves zeros behind it: "Receiver" at width 5 becomes the
  // byte 5 and "Recei". The length is one byte, so the width must not exceed 255.
  out.replace(1, n, text.substr(0, n));
  return out;
}

std::string info_bytes(uint16_t highest, uint16_t active, const std::map<int, uint16_t>& boards,
                       uint16_t lowest) {
  std::string out(406, '\0');
  put_u16_at(out, 0, lowest);
  put_u16_at(out, 2, highest);
  put_u16_at(out, 4, active);
  // Board 1 lands at 6 and board 200 at 404, the last word of the record. Board 0 would overwrite
  // the active count at 4.
  for (const auto& [board, count] : boards) put_u16_at(out, 4 + 2 * board, count);
  return out;
}

std::string index_bytes(uint16_t number, uint8_t board) {
  std::string out(3, '\0');
  put_u16_at(out, 0, number);
  out[2] = static_cast<char>(board);
  return out;
}

std::string blocks_of(const std::string& stored) {
  std::string out;
  // A text of 300 bytes gives two blocks with length bytes 255 and 45, 512 bytes in all; an empty
  // text gives none.
  for (std::size_t at = 0; at < stored.size(); at += 255) {
    const std::string piece = stored.substr(at, 255);
    std::string block(256, '\0');
    block[0] = static_cast<char>(piece.size());
    block.replace(1, piece.size(), piece);
    out += block;
  }
  return out;
}

std::vector<uint16_t> flag_entries(const std::string& bytes) {
  std::vector<uint16_t> out;
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) out.push_back(u16_at(bytes, at));
  return out;
}

std::string counted_at(const std::string& bytes, std::size_t at, std::size_t width) {
  // The cap keeps a length byte that is too large from pulling in the next field.
  const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(bytes[at]), width);
  return bytes.substr(at + 1, length);
}

RawHudsonHeader parse_hudson_header(const std::string& record) {
  RawHudsonHeader h;
  // The subject field ends at 114 + 73 = 187, so a shorter record fails the test and gives a
  // header of defaults.
  if (record.size() < 187) {
    ADD_FAILURE() << "header record of " << record.size() << " bytes";
    return h;
  }
  h.number = u16_at(record, 0);
  h.reply_to = u16_at(record, 2);
  h.reply = u16_at(record, 4);
  h.first_block = u16_at(record, 8);
  h.block_count = u16_at(record, 10);
  h.dest_net = u16_at(record, 12);
  h.dest_node = u16_at(record, 14);
  h.orig_net = u16_at(record, 16);
  h.orig_node = u16_at(record, 18);
  h.dest_zone = static_cast<uint8_t>(record[20]);
  h.orig_zone = static_cast<uint8_t>(record[21]);
  h.message_flags = static_cast<uint8_t>(record[24]);
  h.net_flags = static_cast<uint8_t>(record[25]);
  h.board = static_cast<uint8_t>(record[26]);
  h.time_text = counted_at(record, 27, 5);
  h.date_text = counted_at(record, 33, 8);
  h.to_name = counted_at(record, 42, 35);
  h.from_name = counted_at(record, 78, 35);
  h.subject = counted_at(record, 114, 72);
  return h;
}

std::vector<StoredHudsonMessage> board_messages(const std::string& directory, int board) {
  const std::string index = read_file(directory + "/msgidx.bbs");
  const std::string headers = read_file(directory + "/msghdr.bbs");
  const std::string text = read_file(directory + "/msgtxt.bbs");
  std::vector<StoredHudsonMessage> out;
  // An incomplete entry at the end of the index is ignored.
  for (std::size_t k = 0; (k + 1) * 3 <= index.size(); ++k) {
    // A number of 0xFFFF is what write_raw_base stores for a deleted message, so those are skipped
    // whatever their board.
    if (u16_at(index, k * 3) == 0xFFFF || static_cast<uint8_t>(index[k * 3 + 2]) != board) continue;
    StoredHudsonMessage m;
    m.record = k;
    // substr throws when it starts past the end; the clamp turns a missing header into an empty
    // record, which parse_hudson_header reports.
    m.header = parse_hudson_header(headers.substr(std::min(headers.size(), k * 187), 187));
    for (std::size_t b = 0; b < m.header.block_count; ++b) {
      const std::size_t at = (m.header.first_block + b) * 256;
      if (at >= text.size()) {
        ADD_FAILURE() << "block " << m.header.first_block + b << " past the text file";
        break;
      }
      m.stored_text += text.substr(at + 1, static_cast<unsigned char>(text[at]));
    }
    out.push_back(m);
  }
  return out;
}

RawHudsonMessage raw_message(uint16_t number, uint8_t board, const std::string& subject,
                             const std::string& stored_text) {
  RawHudsonMessage m;
  m.header.number = number;
  m.header.board = board;
  m.header.from_name = "Sender";
  m.header.to_name = "Receiver";
  m.header.subject = subject;
  m.header.orig_zone = m.header.dest_zone = 2;
  m.header.orig_net = m.header.dest_net = 280;
  m.header.orig_node = 1;
  m.header.dest_node = 2;
  m.header.message_flags = 0x04;
  m.stored_text = stored_text;
  return m;
}

void write_raw_base(const std::string& directory, const std::vector<RawHudsonMessage>& messages,
                    int highest) {
  std::string index, to_index, headers, text;
  uint16_t top = 0, active = 0;
  std::map<int, uint16_t> boards;
  // Each message is a copy, so filling in its block numbers and flags leaves the caller's list
  // alone.
  for (RawHudsonMessage m : messages) {
    // This must come before the blocks are appended: the blocks already in `text` give the number
    // of the first new one.
    m.header.first_block = static_cast<uint16_t>(text.size() / 256);
    const std::string blocks = blocks_of(m.stored_text);
    m.header.block_count = static_cast<uint16_t>(blocks.size() / 256);
    text += blocks;
    if (m.deleted) m.header.message_flags |= 0x01;
    headers += m.header.bytes();
    // A deleted message keeps its header, number and text there; only the two indexes lose its
    // number and name.
    index += index_bytes(m.deleted ? 0xFFFF : m.header.number, m.header.board);
    to_index += counted(m.deleted ? "* Deleted *" : m.header.to_name, 35);
    // Deleted messages count towards the highest number, though not towards the active counts.
    top = std::max(top, m.header.number);
    if (!m.deleted) {
      ++active;
      ++boards[m.header.board];
    }
  }
  write_file(directory + "/msginfo.bbs",
             info_bytes(highest < 0 ? top : static_cast<uint16_t>(highest), active, boards));
  write_file(directory + "/msgidx.bbs", index);
  write_file(directory + "/msgtoidx.bbs", to_index);
  write_file(directory + "/msghdr.bbs", headers);
  write_file(directory + "/msgtxt.bbs", text);
}

std::string RawHudsonHeader::bytes() const {
  std::string out(187, '\0');
  put_u16_at(out, 0, number);
  put_u16_at(out, 2, reply_to);
  put_u16_at(out, 4, reply);
  put_u16_at(out, 8, first_block);
  put_u16_at(out, 10, block_count);
  put_u16_at(out, 12, dest_net);
  put_u16_at(out, 14, dest_node);
  put_u16_at(out, 16, orig_net);
  put_u16_at(out, 18, orig_node);
  out[20] = static_cast<char>(dest_zone);
  out[21] = static_cast<char>(orig_zone);
  out[24] = static_cast<char>(message_flags);
  out[25] = static_cast<char>(net_flags);
  out[26] = static_cast<char>(board);
  // Each replaced length equals the size of the counted field, width plus one, so later offsets do
  // not shift and the record stays at 187 bytes.
  out.replace(27, 6, counted(time_text, 5));
  out.replace(33, 9, counted(date_text, 8));
  out.replace(42, 36, counted(to_name, 35));
  out.replace(78, 36, counted(from_name, 35));
  out.replace(114, 73, counted(subject, 72));
  return out;
}

}  // namespace tolvar::test
