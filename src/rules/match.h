#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/header.h"
#include "rules/mask.h"

namespace tolvar {

// How the `~` patterns read the bytes of names and subjects. By default
// every byte is one character, as in the single-byte code pages most
// FidoNet mail is written in (CP866, CP437, CP850). With `double_byte`
// (DOUBLEBYTE ON) a byte 0x81..0xFE and the byte after it are read as one
// double-byte character (Shift-JIS, GBK, Big5), which nothing equals.
struct MatchOptions {
  bool double_byte = false;
};

// The text fields of a header as the mask tests read them, taken once for
// a run of masks over one message (and again after an action changed the
// header).
struct HeaderTexts {
  explicit HeaderTexts(const MessageHeader& header);
  std::string_view from_name, to_name, subject;
  // Each holds no byte that may lead a double-byte character, so a search
  // in it needs no walk by characters.
  bool plain_from_name, plain_to_name, plain_subject;
};

// Mask patterns laid out for testing messages against them: small records
// side by side and their texts in one block, so that a long mask list stays
// in the processor's caches while the scan reads message files between
// the tests.
class MaskTable {
 public:
  MaskTable() = default;
  explicit MaskTable(MatchOptions options) : options_(options) {}
  explicit MaskTable(const std::vector<Mask>& masks, MatchOptions options = {});
  void add(const MaskPattern& pattern);
  std::size_t size() const { return entries_.size(); }

  // Whether pattern `i` accepts the header whose texts are `texts`.
  bool matches(std::size_t i, const MessageHeader& header, const HeaderTexts& texts) const;
  // The first pattern from `i` on that accepts the header; size() when
  // none does. One call walks the whole list.
  std::size_t next_match(std::size_t i, const MessageHeader& header,
                         const HeaderTexts& texts) const;

 private:
  // One text field's test: '*' accepts anything, '!' negates the rest, '~'
  // asks for containment, anything else for equality (letter case aside).
  struct TextTest {
    // `never`: under the double-byte reading, a containment test of a
    // pattern holding a double-byte character, which equals nothing.
    enum Kind : uint8_t { any, equal, contains, never } kind = any;
    bool negated = false;
    uint32_t offset = 0;  // of the text in texts_
    uint32_t length = 0;
  };
  struct Entry {
    uint32_t attr_on = 0;
    uint32_t attr_off = 0;
    NetAddress from_addr, to_addr;
    bool from_negated = false, to_negated = false;
    TextTest from_name, to_name, subject;
  };

  TextTest text_test(std::string_view pattern);
  bool text_matches(const TextTest& test, std::string_view field, bool plain) const;

  MatchOptions options_;
  std::vector<Entry> entries_;
  std::string texts_;
};

bool mask_matches(const MaskPattern& pattern, const MessageHeader& header,
                  MatchOptions options = {});
bool address_matches(const NetAddress& address, const NetAddress& pattern);

}  // namespace tolvar
