// Storing benchmark messages in an area of one format. Each format adds a
// writer and its name in make_area_writer (bench/area_writer.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_message.h"

namespace tolvar::bench {

class AreaWriter {
 public:
  virtual ~AreaWriter() = default;
  // Adds the next message; false (with a reason in `error`) when the
  // format's files cannot be written.
  virtual bool add(const BenchMessage& message, std::string& error) = 0;
  // Ends the area (formats with index or header files write them here).
  virtual bool finish(std::string& error) { return true; }
};

// The format names the generator knows, for its usage text.
std::vector<std::string> area_format_names();

// A writer for a new area of `format` at `path` (for *.MSG a directory,
// which must not hold messages yet); none for an unknown format.
// `echomail` tells formats that set echomail areas apart (the *.MSG high-water
// message 1 is left free).
// A writer for a new Squish area of base path `base` (".sqd" and ".sqi"
// must not exist yet).
std::unique_ptr<AreaWriter> make_squish_writer(const std::string& base, std::string& error);

// A writer of one FTS-0001 packet file at `path` holding the messages as
// echomail of the area tag BENCH (bench/packet_writer.cpp).
std::unique_ptr<AreaWriter> make_packet_writer(const std::string& path, std::string& error);

std::unique_ptr<AreaWriter> make_area_writer(const std::string& format, const std::string& path,
                                             bool echomail, std::string& error);

}  // namespace tolvar::bench
