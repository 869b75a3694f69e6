// Little-endian fields of the formats' files, read and made byte by byte
// for the tests, independent of the layer's own codecs.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvar::test {

inline uint16_t u16_at(const std::string& bytes, std::size_t at) {
  if (at + 2 > bytes.size()) {
    ADD_FAILURE() << "offset " << at << " outside " << bytes.size() << " bytes";
    return 0;
  }
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

inline uint32_t u32_at(const std::string& bytes, std::size_t at) {
  if (at + 4 > bytes.size()) {
    ADD_FAILURE() << "offset " << at << " outside " << bytes.size() << " bytes";
    return 0;
  }
  return static_cast<uint32_t>(u16_at(bytes, at)) |
         (static_cast<uint32_t>(u16_at(bytes, at + 2)) << 16);
}

inline std::string le16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

inline std::string le32(uint32_t v) {
  return le16(static_cast<uint16_t>(v & 0xFFFF)) + le16(static_cast<uint16_t>(v >> 16));
}

// Overwrites the field at `at` of `bytes`, which must already hold it.
inline void put_u16_at(std::string& bytes, std::size_t at, uint16_t v) {
  bytes.replace(at, 2, le16(v));
}

inline void put_u32_at(std::string& bytes, std::size_t at, uint32_t v) {
  bytes.replace(at, 4, le32(v));
}

}  // namespace tolvar::test
