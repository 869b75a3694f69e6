// Helpers of the *.MSG tests: an area in a scratch folder and its files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layer_guard.h"
#include "layer_io.h"
#include "msgbase/area.h"
#include "test_support.h"

namespace tolvar::test {

class MsgTest : public ::testing::Test {
 protected:
  LayerGuard layer;

  std::string area_path(const std::string& name = "area") const { return dir / name; }

  AreaHandle* open(uint16_t type = area_netmail, const std::string& name = "area",
                   uint16_t mode = area_open_or_create) {
    return open_area(area_path(name), mode, type);
  }

  void put(const std::string& file, const std::string& bytes, const std::string& name = "area") {
    write_file(area_path(name) + "/" + file, bytes);
  }
  std::string get(const std::string& file, const std::string& name = "area") const {
    return read_file(area_path(name) + "/" + file);
  }

  ScratchDir dir;
};

// A stored message file of `size` bytes with an empty header.
inline std::string file_of_size(std::size_t size) {
  RawMsg raw;
  std::string bytes = raw.bytes();
  bytes.resize(size, 'x');
  return bytes;
}

}  // namespace tolvar::test
