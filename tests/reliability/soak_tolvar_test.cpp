// Two Tolvar processes at once on one Squish area, one Hudson board and one
// JAM area. Messages travel a ring (Squish to JAM to Hudson to Squish): each
// process runs the three legs one after the other, the two in different
// orders, so they meet on every area, as scanner against scanner and as
// scanner against copier. An area the other holds is "Can't lock area!" and
// its messages wait for the next round. After every round each message is
// somewhere, doubled only where a kill was reported failed, the messages
// that stay put are unchanged, and every area checks clean. The test
// command soaks a few rounds; scripts/reliability a few hundred.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "message_census.h"
#include "reliability.h"

namespace tolvar::test {
namespace {

// Runs the programs given, all at once, each a shell line; their outputs.
std::vector<std::string> run_at_once(const std::vector<std::string>& lines) {
  std::vector<FILE*> pipes;
  for (const std::string& line : lines) pipes.push_back(popen((line + " 2>&1").c_str(), "r"));
  std::vector<std::string> outputs;
  for (FILE* pipe : pipes) {
    std::string out;
    if (pipe != nullptr) {
      std::array<char, 4096> buf;
      std::size_t n;
      while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
      pclose(pipe);
    }
    outputs.push_back(out);
  }
  return outputs;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SoakTwoTolvars, NothingLostNothingDoubledOnSquishHudsonAndJam) {
  const int rounds = reliability_scale(4, 300);
  const int travellers = 30;
  ScratchDir work;
  const std::string dir = work.str();
  const Area squish = make_area(dir, AreaFormat::squish, "ring", 0);
  const Area jam = make_area(dir, AreaFormat::jam, "ring", 0);
  const Area hudson = make_area(dir, AreaFormat::hudson, "", 1);
  const std::vector<Area> ring = {squish, jam, hudson};
  // Travellers start spread over the ring; residents never move.
  for (std::size_t i = 0; i < ring.size(); ++i) {
    auto messages = messages_of({"GO"}, 1 + static_cast<int>(i) * travellers, travellers);
    for (auto& m : messages_of({"ST"}, 1000 + static_cast<int>(i) * 10, 5)) messages.push_back(m);
    fill_area(ring[i], dir, messages);
  }
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> legs;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    legs.push_back(write_config(
        dir, "leg" + std::to_string(i) + ".cfg", {ring[i]},
        "MASK *,*,*,*,~GO-,*\nACTION MOVE " + ring[(i + 1) % ring.size()].spec + "\n"));
  }
  auto process = [&](const std::vector<int>& order) {
    std::string line = "cd '" + dir + "'";
    for (int leg : order)
      line += " && '" + std::string(TOLVAR_BIN) + "' -C" + legs[leg] + " ; true";
    return line;
  };

  std::size_t failed_kills = 0, lock_refusals = 0, moves = 0;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int shift = round % 3;
    const std::vector<std::string> outputs =
        run_at_once({process({shift, (shift + 1) % 3, (shift + 2) % 3}),
                     process({(shift + 2) % 3, (shift + 1) % 3, shift})});
    for (const std::string& out : outputs) {
      failed_kills += occurrences(out, "Can't kill msg#");
      lock_refusals += occurrences(out, "Can't lock area");
      moves += occurrences(out, "Moved msg#");
      // Waiting for the other is the only failure there may be.
      std::string unexpected;
      for (const std::string& line : {failure_lines(out)}) unexpected += line;
      std::string filtered;
      std::size_t start = 0;
      while (start < unexpected.size()) {
        const std::size_t end = unexpected.find('\n', start);
        const std::string l = unexpected.substr(start, end - start);
        if (l.find("Can't lock area") == std::string::npos &&
            l.find("Error copying msg#") == std::string::npos)
          filtered += l + "\n";
        start = end == std::string::npos ? unexpected.size() : end + 1;
      }
      EXPECT_EQ(filtered, "") << out;
    }
    std::map<std::string, std::size_t> copies;
    for (const Area& a : ring) {
      EXPECT_EQ(check_problems(a, dir), "");
      bool ok = true;
      const Census c = take_census(a, dir, ok);
      EXPECT_TRUE(ok) << a.spec;
      for (const auto& [subject, found] : c) {
        copies[subject] += found.size();
        for (const Found& f : found) {
          const int id = std::stoi(subject.substr(3));
          EXPECT_EQ(f.text, message_text(id)) << subject << " in " << a.spec;
        }
        if (subject.starts_with("ST-")) {
          EXPECT_EQ(found.size(), 1u) << subject;
        }
      }
    }
    std::size_t extra = 0;
    for (int id = 1; id <= 3 * travellers; ++id) {
      const std::size_t n = copies[subject_of("GO", id)];
      EXPECT_GE(n, 1u) << "GO-" << id << " is lost";
      if (n > 1) extra += n - 1;
    }
    EXPECT_LE(extra, failed_kills) << "messages doubled beyond the kills that failed";
    EXPECT_EQ(copies.size(), 3u * travellers + 15u) << "a message nobody wrote";
    if (HasFailure()) break;
  }
  std::cout << rounds << " rounds, " << moves << " moves, " << lock_refusals
            << " times an area was held by the other, " << failed_kills << " failed kills\n";
}

}  // namespace
}  // namespace tolvar::test
