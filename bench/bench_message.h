// The messages the benchmark generator makes, apart from any storage
// format: a header, kludge lines and a text. A format writer stores them
// (bench/area_writer.h).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tolvar::bench {

struct Address {
  uint16_t zone = 0, net = 0, node = 0, point = 0;
};

struct BenchMessage {
  std::string from_name;  // at most 35 characters
  std::string to_name;    // at most 35 characters
  std::string subject;    // at most 71 characters
  Address orig, dest;
  // Written date and time; arrived is a little later.
  unsigned year = 2024, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  unsigned arrived_delay_minutes = 0;
  uint16_t attr = 0;
  uint16_t reply_to = 0;
  // Kludge lines without their 0x01 and line end ("MSGID: 2:280/1 1234abcd").
  std::vector<std::string> kludges;
  // The text with carriage-return line ends; netmail ends in Via kludges,
  // echomail in tear line, origin, SEEN-BY and PATH.
  std::string text;
};

enum class MailKind { netmail, echomail, mixed };

// Makes realistic messages one after the other from a seed: the same seed
// gives the same messages on every machine (only the 64-bit Mersenne
// Twister's raw output is used, never the library's distributions).
class MessageMaker {
 public:
  MessageMaker(uint64_t seed, MailKind kind) : random_(seed), kind_(kind) {}
  // Every text of about `bytes` bytes from now on (0: the usual mix).
  void set_text_bytes(std::size_t bytes) { text_bytes_ = bytes; }
  BenchMessage next();

 private:
  uint64_t below(uint64_t limit) { return random_() % limit; }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }
  Address node_address();
  std::string person();
  std::string hex8();
  std::size_t text_size();
  std::string text_of_size(std::size_t size);
  void netmail(BenchMessage& m);
  void echomail(BenchMessage& m);

  std::mt19937_64 random_;
  MailKind kind_;
  uint64_t serial_ = 0;
  std::size_t text_bytes_ = 0;
};

// The FTS-0001 date text of the written date: "05 Mar 94  15:04:06".
std::string fts_date_text(const BenchMessage& m);

}  // namespace tolvar::bench
