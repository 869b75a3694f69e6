// Helpers of the Hudson tests: a base in a scratch folder opened through
// the layer; whole messages are written and read with layer_io.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/area.h"
#include "hudson_raw.h"
#include "layer_guard.h"
#include "layer_io.h"
#include "test_support.h"

namespace tolvar::test {

class HudsonTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { layer_.reset(); }

  // Starts the layer on the scratch folder (default zone 2, FLAGS on),
  // shutting down a layer still running first.
  void start(const std::string& directory = "") {
    layer_.reset();
    layer_.emplace(2, 1, directory.empty() ? dir.str() : directory);
  }
  void restart() { start(); }
  void stop() { layer_.reset(); }
  // Restarts the layer on a base made of `messages`.
  void use_base(const std::vector<RawHudsonMessage>& messages, int highest = -1) {
    layer_.reset();
    write_raw_base(dir.str(), messages, highest);
    start();
  }

  AreaHandle* open(int board = 1, uint16_t kind = area_netmail) const {
    return open_area(std::to_string(board), area_open_or_create,
                     static_cast<uint16_t>(area_type_hudson | kind));
  }

  std::string get(const std::string& file) const { return read_file(dir / file); }
  void put(const std::string& file, const std::string& bytes) const {
    write_file(dir / file, bytes);
  }
  std::string header_record(std::size_t k) const { return get("msghdr.bbs").substr(k * 187, 187); }

  ScratchDir dir;

 private:
  std::optional<LayerGuard> layer_;
};

}  // namespace tolvar::test
