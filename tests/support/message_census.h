// The killed-run and soak tests share this: areas of every format filled
// with messages that carry their identity in the subject ("MV-17": kind and
// id), a census that finds every copy of each after a run, Tolvar run
// in-process (in a child, so a hook may end it) or as the built program,
// and tolvar-mb check over every area.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "area_formats.h"
#include "layer_io.h"
#include "msgbase/area.h"
#include "test_support.h"

namespace tolvar::test {

// The text of message `id`: sizes vary so that Hudson messages cross
// blocks and Squish frames differ in size.
std::string message_text(int id);

std::string subject_of(const std::string& kind, int id);

// What a reader finds of one message.
struct Found {
  std::string from, to, text;
};

// Every message of an area by subject, read as the scan reads (all copies).
using Census = std::map<std::string, std::vector<Found>>;

uint16_t area_type(const Area& area);

bool area_files_exist(const Area& area);

// Reads every message of `area` through the layer, locked as a scan locks
// it (*.MSG takes no lock): a lock is where Squish and Hudson put right
// what a stopped writer left, as the next run would. `ok` becomes false
// when the area does not open or lock, or a message does not read.
Census take_census(const Area& area, const std::string& dir, bool& ok);

// Writes the messages into `area` as a tosser would leave them.
void fill_area(const Area& area, const std::string& dir,
               const std::vector<std::pair<std::string, int>>& messages);

// The ids of `count` messages from `first` on, with kinds in turn.
std::vector<std::pair<std::string, int>> messages_of(const std::vector<std::string>& kinds,
                                                     int first, int count);

// tolvar-mb check of one area: empty when it is clean, else what it says.
std::string check_problems(const Area& area, const std::string& dir);

// The configuration file of a run: HOME, LOG, ORIGIN, HUDSONPATH, the
// areas to scan and the MASK and ACTION lines.
std::string write_config(const std::string& dir, const std::string& name,
                         const std::vector<Area>& scan, const std::string& masks);

// A run as main() makes it, in this process: for a child that a hook may
// end. Gives the run's exit status.
int run_driver(const std::string& config_path);

void silence_output();

// The file operations a whole run makes (counted in a child).
int operations_of_run(const std::string& config_path);

// A run ended (_exit 77) at its `n`th file operation; true when it ended
// there.
bool run_killed_at(const std::string& config_path, int n);

// The lines of a run's console that say something failed.
std::string failure_lines(const std::string& output);

// Counts each distinct text it is given, to print a tally at the end.
class Tally {
 public:
  void add(const std::string& text) {
    if (!text.empty()) ++counts_[text];
  }
  std::string str() const {
    std::string out;
    for (const auto& [text, n] : counts_) out += std::to_string(n) + " x " + text + "\n";
    return out;
  }

 private:
  std::map<std::string, int> counts_;
};

}  // namespace tolvar::test
