// What a lock puts right and what it leaves alone: a lock that changes
// nothing writes and flushes nothing; one that finds what a stopped writer
// left (counters behind the index, an unfinished new message, a kill or a
// change of recipient whose mark is still in the index) puts it right and
// says so, or in a read-only layer only says so; and a base create that
// fails takes back the files it made.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "fault_hooks.h"
#include "fault_loop.h"
#include "hudson_test_support.h"
#include "msgbase/handle_guard.h"
#include "platform/platform.h"

namespace tolvar::test {
namespace {

using platform::FaultAnswer;
using platform::FileOperation;

const char* const base_files[] = {"msginfo.bbs", "msgidx.bbs", "msgtoidx.bbs", "msghdr.bbs",
                                  "msgtxt.bbs"};

// Every base file's bytes and modification time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> file_states(
    const ScratchDir& dir) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
  for (const char* name : base_files) {
    out[name] = {read_file(dir / name), fs::last_write_time(dir.path() / name)};
  }
  return out;
}

// Sets every base file's time an hour back, so a write shows in it.
void age_files(const ScratchDir& dir) {
  for (const char* name : base_files) {
    const fs::path path = dir.path() / name;
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
  }
}

std::vector<RawHudsonMessage> three_messages() {
  return {raw_message(1, 1, "one", "First\r"), raw_message(2, 2, "two", std::string(300, 'b')),
          raw_message(3, 1, "three", "Third\r")};
}

// The note a lock of board 1 leaves, and whether the lock was taken.
std::string note_of_lock(uint16_t board = 1) {
  take_repair_note();
  AreaGuard area(
      open_area(std::to_string(board), area_open_existing, area_type_hudson | area_netmail));
  EXPECT_TRUE(area);
  if (!area) return "?";
  EXPECT_EQ(area->ops.lock_area(area.get()), 0);
  const std::string note = take_repair_note();
  EXPECT_EQ(area->ops.unlock_area(area.get()), 0);
  return note;
}

// The three parallel files agree record by record with the headers, and
// the counters with the live records: what tolvar-mb check asks of them.
void expect_records_agree(const ScratchDir& dir) {
  const std::string index = read_file(dir / "msgidx.bbs");
  const std::string to_index = read_file(dir / "msgtoidx.bbs");
  const std::string headers = read_file(dir / "msghdr.bbs");
  ASSERT_EQ(index.size(), headers.size() / 187 * 3);
  ASSERT_EQ(to_index.size(), headers.size() / 187 * 36);
  ASSERT_EQ(headers.size() % 187, 0u);
  uint16_t live = 0;
  std::map<int, uint16_t> boards;
  for (std::size_t k = 0; k < index.size() / 3; ++k) {
    const RawHudsonHeader h = parse_hudson_header(headers.substr(k * 187, 187));
    if (u16_at(index, k * 3) == 0xFFFF) {
      EXPECT_EQ(h.message_flags & 0x01, 1) << k;
      EXPECT_EQ(static_cast<uint8_t>(index[k * 3 + 2]), h.board) << k;
      EXPECT_EQ(counted_at(to_index, k * 36, 35), "* Deleted *") << k;
    } else {
      ++live;
      ++boards[h.board];
      EXPECT_EQ(h.message_flags & 0x01, 0) << k;
      EXPECT_EQ(u16_at(index, k * 3), h.number) << k;
      EXPECT_EQ(counted_at(to_index, k * 36, 35), h.to_name) << k;
    }
  }
  const std::string info = read_file(dir / "msginfo.bbs");
  EXPECT_EQ(u16_at(info, 4), live);
  for (int b = 1; b <= 2; ++b) EXPECT_EQ(u16_at(info, 4 + 2 * b), boards[b]) << "board " << b;
}

TEST_F(HudsonTest, AScanThatChangesNothingWritesAndFlushesNothing) {
  use_base(three_messages());
  stop();
  age_files(dir);
  const auto before = file_states(dir);
  start();
  std::map<FileOperation, int> calls;
  {
    platform::FaultInjection count([&](FileOperation op, const std::string&) {
      ++calls[op];
      return FaultAnswer::pass();
    });
    // As the scan has it: lock, every message read, a copy into another
    // board that fails before it writes (no such message), close.
    AreaGuard area(open(1));
    ASSERT_TRUE(area);
    ASSERT_EQ(area->ops.lock_area(area.get()), 0);
    for (uint32_t n = 1; n <= area->message_count; ++n)
      EXPECT_TRUE(read_back(area.get(), n, false).opened);
    AreaGuard other(open(2));
    ASSERT_TRUE(other);
    ASSERT_EQ(other->ops.lock_area(other.get()), 0);
    EXPECT_EQ(other->ops.open_message(other.get(), msg_read, 5), nullptr);
    EXPECT_EQ(other.close(), 0);
    EXPECT_EQ(area.close(), 0);
  }
  EXPECT_EQ(calls[FileOperation::write], 0);
  EXPECT_EQ(calls[FileOperation::truncate], 0);
  EXPECT_EQ(calls[FileOperation::commit], 0);
  EXPECT_EQ(file_states(dir), before);
  EXPECT_EQ(take_repair_note(), "");
}

TEST_F(HudsonTest, AChangeFlushesTheFilesItWrote) {
  use_base(three_messages());
  std::map<std::string, int> commits;
  {
    platform::FaultInjection count([&](FileOperation op, const std::string& path) {
      if (op == FileOperation::commit) ++commits[fs::path(path).filename().string()];
      return FaultAnswer::pass();
    });
    AreaGuard area(open(1));
    ASSERT_TRUE(area);
    ASSERT_EQ(area->ops.lock_area(area.get()), 0);
    ASSERT_EQ(area->ops.kill_message(area.get(), 1), 0);
    EXPECT_EQ(area.close(), 0);
  }
  // A kill changes no text.
  EXPECT_EQ(commits,
            (std::map<std::string, int>{
                {"msginfo.bbs", 1}, {"msgidx.bbs", 1}, {"msgtoidx.bbs", 1}, {"msghdr.bbs", 1}}));
}

TEST_F(HudsonTest, LocksSayWhatTheyPutRight) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* note;
  };
  const std::vector<Case> cases = {
      {"sound base", [] {}, ""},
      {"counters behind the index",
       [this] {
         put("msginfo.bbs", info_bytes(2, 2, {{1, 1}, {2, 1}}));
       },
       "counters set from msgidx.bbs (3 messages)"},
      {"highest number below the index",
       [this] {
         put("msginfo.bbs", info_bytes(1, 3, {{1, 2}, {2, 1}}));
       },
       "counters set from msgidx.bbs (3 messages)"},
      {"a new message stopped before its index entry",
       [this] {
         RawHudsonHeader h;
         h.number = 4;
         h.board = 1;
         h.to_name = "Late";
         put("msghdr.bbs", get("msghdr.bbs") + h.bytes());
         put("msgtoidx.bbs", get("msgtoidx.bbs") + counted("Late", 35));
       },
       "1 unfinished new message marked killed"},
      {"a kill stopped after its marked index entry",
       [this] {
         std::string index = get("msgidx.bbs");
         index.replace(6, 3, index_bytes(0xFFFF, 0xFE));
         put("msgidx.bbs", index);
       },
       "1 stopped kill finished; counters set from msgidx.bbs (2 messages)"},
      {"a kill stopped after its index entry, by an older writer",
       [this] {
         std::string index = get("msgidx.bbs");
         index.replace(0, 3, index_bytes(0xFFFF, 1));
         index.replace(6, 3, index_bytes(0xFFFF, 0xFE));
         put("msgidx.bbs", index);
       },
       "2 stopped kills finished; counters set from msgidx.bbs (1 message)"},
      {"a recipient change stopped between header and recipient",
       [this] {
         std::string headers = get("msghdr.bbs");
         headers.replace(187 + 42, 36, counted("Rewritten", 35));
         put("msghdr.bbs", headers);
         put("msgidx.bbs", get("msgidx.bbs") + index_bytes(0xFFFF, 0xFE));
       },
       "recipient of 1 message set in msgtoidx.bbs"},
      {"a change stopped before its first write",
       [this] { put("msgidx.bbs", get("msgidx.bbs") + index_bytes(0xFFFF, 0xFE)); },
       "mark of a stopped change taken off msgidx.bbs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_base(three_messages());
    stop();
    c.damage();
    const std::map<std::string, std::string> damaged = [&] {
      std::map<std::string, std::string> out;
      for (const char* name : base_files) out[name] = get(name);
      return out;
    }();

    // A dry run says the same and writes nothing, lock after lock.
    {
      LayerGuard dry_layer;
      open_message_base(LayerSettings{0, 2, 1}, 1, dir.str());
      EXPECT_EQ(note_of_lock(), c.note);
      EXPECT_EQ(note_of_lock(), c.note);
    }
    for (const char* name : base_files) EXPECT_EQ(get(name), damaged.at(name)) << name;

    start();
    EXPECT_EQ(note_of_lock(), c.note);
    EXPECT_EQ(note_of_lock(), "") << "put right once";
    stop();
    expect_records_agree(dir);
  }
}

// A child that ends itself right before the Nth write to a base file.
bool killed_before_write(int n, const std::function<void()>& body) {
  return ended_in_child(1, [&] {
    int writes = 0;
    platform::FaultInjection hook([&](FileOperation op, const std::string&) {
      if (op == FileOperation::write && ++writes == n) return FaultAnswer::end_process(1);
      return FaultAnswer::pass();
    });
    body();
  });
}

enum class Change { kill, replace, header_only, create };

// The change on board 1, as the actions make it: message 2 killed; message
// 3 replaced by a new form for a new recipient, written in two pieces; the
// header of message 1 given a new recipient in place; a new message in two
// pieces.
void make_change(Change change) {
  AreaGuard area(open_area("1", area_open_existing, area_type_hudson | area_netmail));
  ASSERT_TRUE(area);
  const AreaOps& ops = area->ops;
  ASSERT_EQ(ops.lock_area(area.get()), 0);
  MessageHeader h = plain_header();
  set_text_field(h.to_name, "Rewritten");
  const std::string first(200, 'n');
  const std::string second(300, 'w');
  switch (change) {
    case Change::kill: ASSERT_EQ(ops.kill_message(area.get(), 2), 0); break;
    case Change::header_only: {
      MessageGuard m(ops.open_message(area.get(), msg_read_write, 1));
      ASSERT_TRUE(m);
      ASSERT_EQ(ops.write_message(m.get(), 0, &h, nullptr, 0, 0, 0, nullptr), 0);
      break;
    }
    case Change::replace:
    case Change::create: {
      MessageGuard m(ops.open_message(area.get(), msg_create, change == Change::replace ? 3 : 0));
      ASSERT_TRUE(m);
      ASSERT_EQ(ops.write_message(m.get(), 0, &h, first.data(), 200, 500, 0, nullptr), 0);
      ASSERT_EQ(ops.write_message(m.get(), 1, nullptr, second.data(), 300, 500, 0, nullptr), 0);
      ASSERT_EQ(m.close(), 0);
      break;
    }
  }
  ASSERT_EQ(area.close(), 0);
}

TEST_F(HudsonTest, KilledBeforeAnyWriteOfAChangeTheNextLockLeavesTheBaseSound) {
  const std::string new_text = std::string(200, 'n') + std::string(300, 'w');
  for (const Change change : {Change::kill, Change::replace, Change::header_only, Change::create}) {
    SCOPED_TRACE(static_cast<int>(change));
    use_base({raw_message(1, 1, "one", "First\r"), raw_message(2, 1, "two", std::string(600, 'b')),
              raw_message(3, 1, "three", "Third\r")});
    stop();
    std::map<std::string, std::string> pristine;
    for (const char* name : base_files) pristine[name] = get(name);
    int writes = 0;
    {
      LayerGuard layer(2, 1, dir.str());
      platform::FaultInjection count([&](FileOperation op, const std::string&) {
        if (op == FileOperation::write) ++writes;
        return FaultAnswer::pass();
      });
      make_change(change);
    }
    ASSERT_GT(writes, 0);
    for (int n = 1; n <= writes; ++n) {
      SCOPED_TRACE("killed before write " + std::to_string(n) + " of " + std::to_string(writes));
      for (const auto& [name, bytes] : pristine) put(name, bytes);
      ASSERT_TRUE(killed_before_write(n, [&] {
        LayerGuard layer(2, 1, dir.str());
        make_change(change);
      }));
      start();
      note_of_lock();
      stop();
      expect_records_agree(dir);

      // Each message in its old or its new form, whole.
      start();
      AreaGuard area(open(1));
      ASSERT_TRUE(area);
      std::vector<std::string> seen;
      for (uint32_t k = 1; k <= area->message_count; ++k) {
        const ReadBack r = read_back(area.get(), k, false);
        ASSERT_TRUE(r.opened) << k;
        seen.push_back(std::string(text_field(r.header.subject)) + "/" +
                       std::string(text_field(r.header.to_name)) + "/" + text_proper(r));
      }
      area.close();
      stop();
      const std::string one = "one/Receiver/First\r";
      const std::string two = "two/Receiver/" + std::string(600, 'b');
      const std::string three = "three/Receiver/Third\r";
      const std::string changed = "Test/Rewritten/" + new_text;
      using List = std::vector<std::string>;
      switch (change) {
        case Change::kill:
          EXPECT_TRUE(seen == (List{one, two, three}) || seen == (List{one, three}));
          break;
        case Change::replace:
          EXPECT_TRUE(seen == (List{one, two, three}) || seen == (List{one, two, changed}));
          break;
        case Change::header_only:
          EXPECT_TRUE(seen == (List{one, two, three}) ||
                      seen == (List{"Test/Rewritten/First\r", two, three}));
          break;
        case Change::create:
          EXPECT_TRUE(seen == (List{one, two, three}) || seen == (List{one, two, three, changed}));
          break;
      }
      if (HasFailure()) {
        for (const std::string& s : seen) ADD_FAILURE() << s.substr(0, 40);
        return;
      }
    }
  }
}

// A change of recipient takes its mark off msgidx.bbs again at its end; a
// length or truncation of that file that fails once must not leave the mark
// behind for the next lock to find (the index would be a record longer than
// the headers until then).
TEST_F(HudsonTest, TheMarkOfAChangeComesOffWhenTakingItOffFailsOnce) {
  for (const Change change : {Change::replace, Change::header_only}) {
    for (const FileOperation failing : {FileOperation::length, FileOperation::truncate}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(std::to_string(static_cast<int>(change)) + ", operation " +
                     std::to_string(static_cast<int>(failing)) + " number " + std::to_string(n));
        use_base({raw_message(1, 1, "one", "First\r"), raw_message(2, 1, "two", "Second\r"),
                  raw_message(3, 1, "three", "Third\r")});
        stop();
        int seen = 0;
        bool marked = false;  // from the recipient's write on, when the mark comes off
        {
          LayerGuard layer(2, 1, dir.str());
          platform::FaultInjection once([&](FileOperation op, const std::string& path) {
            if (op == FileOperation::write && path.ends_with("msgtoidx.bbs")) marked = true;
            if (!marked || op != failing || !path.ends_with("/msgidx.bbs")) {
              return FaultAnswer::pass();
            }
            return ++seen == n ? FaultAnswer::fail(EIO) : FaultAnswer::pass();
          });
          make_change(change);
        }
        if (seen < n) break;
        expect_records_agree(dir);
        if (HasFailure()) return;
      }
    }
  }
}

TEST_F(HudsonTest, ABaseCreateThatFailsTakesBackTheFilesItMade) {
  stop();
  for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove(entry.path());
  put("msgidx.bbs", "");  // there before: stays
  for (const char* failing : {"msghdr.bbs", "msgtxt.bbs"}) {
    SCOPED_TRACE(failing);
    {
      platform::FaultInjection refuse([&](FileOperation op, const std::string& path) {
        return op == FileOperation::open && fs::path(path).filename() == failing
                   ? FaultAnswer::fail(ENOSPC)
                   : FaultAnswer::pass();
      });
      LayerGuard layer(2, 1, dir.str());
      EXPECT_EQ(open(1), nullptr);
    }
    EXPECT_EQ(files_in(dir.str()), std::vector<std::string>{"msgidx.bbs"});
  }
  // Counters cut short on a full disk go with the file.
  {
    platform::FaultInjection full([&](FileOperation op, const std::string&) {
      return op == FileOperation::write ? FaultAnswer::short_transfer(100) : FaultAnswer::pass();
    });
    LayerGuard layer(2, 1, dir.str());
    EXPECT_EQ(open(1), nullptr);
  }
  EXPECT_EQ(files_in(dir.str()), std::vector<std::string>{"msgidx.bbs"});
  // With room again the base is made.
  start();
  AreaGuard area(open(1));
  EXPECT_TRUE(area);
  EXPECT_EQ(get("msginfo.bbs"), std::string(406, '\0'));
}

}  // namespace
}  // namespace tolvar::test
