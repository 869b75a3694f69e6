// Exhausted memory in every format: this program replaces operator new, so
// that a run can make its Nth allocation throw std::bad_alloc. Each case
// (an area opened, read, written, killed from, locked and unlocked as the
// application does it) runs clean and then once for every N until a run
// reaches no Nth allocation. Each run must see the failing slot answer its
// failure value with err_no_memory, nothing thrown out of the layer,
// nothing left allocated once every handle is closed, and every message
// that was there before as it was.
#include <array>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <map>
#include <new>
#include <optional>

#include "conformance.h"

namespace {

// While counting: allocations since counting began, and which of them
// (from 1) fails; 0 fails none.
constinit bool counting = false;
constinit long counted = 0;
constinit long failing_allocation = 0;
// Blocks allocated while counting and not yet freed.
constinit long live_allocations = 0;

// Each block starts with a header that says whether it was allocated while
// counting, so that only those are looked for at the end, whoever frees
// the others.
struct alignas(std::max_align_t) BlockHeader {
  bool counted;
};

std::size_t header_size(std::size_t alignment) {
  return alignment > sizeof(BlockHeader) ? alignment : sizeof(BlockHeader);
}

void* allocate(std::size_t size, std::size_t alignment) {
  if (counting && ++counted == failing_allocation) throw std::bad_alloc();
  const std::size_t header = header_size(alignment);
  void* block = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(header + size);
  } else {
    block = std::aligned_alloc(alignment, header + (size + alignment - 1) / alignment * alignment);
  }
  if (block == nullptr) throw std::bad_alloc();
  char* p = static_cast<char*>(block) + header;
  reinterpret_cast<BlockHeader*>(p - sizeof(BlockHeader))->counted = counting;
  if (counting) ++live_allocations;
  return p;
}

void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void release(void* p, std::size_t alignment = 0) noexcept {
  if (p == nullptr) return;
  char* at = static_cast<char*>(p);
  if (reinterpret_cast<BlockHeader*>(at - sizeof(BlockHeader))->counted) --live_allocations;
  std::free(at - header_size(alignment));
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t a) noexcept {
  release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a) noexcept {
  release(p, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
  release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {
  release(p, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  release(p, static_cast<std::size_t>(a));
}

namespace tolvar::test {
namespace {

// Counts the allocations of its scope, failing the Nth (none for 0).
class FailingAllocation {
 public:
  explicit FailingAllocation(long n) {
    counted = 0;
    failing_allocation = n;
    counting = true;
  }
  ~FailingAllocation() { stop(); }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
  void stop() { counting = false; }
  // Whether the Nth allocation was reached, so it failed.
  static bool failed() { return failing_allocation != 0 && counted >= failing_allocation; }
};

// The test's own allocations inside a counted scope: not counted.
class Uncounted {
 public:
  Uncounted() : was_(counting) { counting = false; }
  ~Uncounted() { counting = was_; }
  Uncounted(const Uncounted&) = delete;
  Uncounted& operator=(const Uncounted&) = delete;

 private:
  bool was_;
};

enum class Step { open, lock, write, read, kill, unlock, close };

const char* step_name(Step step) {
  switch (step) {
    case Step::open: return "open_area";
    case Step::lock: return "lock_area";
    case Step::write: return "create and write";
    case Step::read: return "read header, text and control";
    case Step::kill: return "kill_message";
    case Step::unlock: return "unlock_area";
    case Step::close: return "close_area";
  }
  return "?";
}

struct MemoryCase {
  const char* name;
  std::vector<Step> steps;
};

const MemoryCase memory_cases[] = {
    {"read", {Step::open, Step::read, Step::close}},
    {"write", {Step::open, Step::lock, Step::write, Step::unlock, Step::close}},
    {"kill", {Step::open, Step::lock, Step::kill, Step::unlock, Step::close}},
    // The kill takes the lock for itself.
    {"kill unlocked", {Step::open, Step::kill, Step::close}},
};

// What a message read gives: the reference the clean run takes.
struct MessageRead {
  std::array<uint8_t, message_header_size> header{};
  uint32_t text_length = 0;
  uint32_t control_length = 0;
  std::string text;
  std::string control;
  bool operator==(const MessageRead&) const = default;
};

// Printable texts, so that a message that differs reads plainly.
std::string lines_of(const std::string& what, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += what + " line " + std::to_string(i) + "\r";
  return text;
}

const std::string written_control = "\x01MSGID: 2:280/1.5 1234abcd";
const std::string written_text = lines_of("written", 60);

// Reads message `number` as the scan does; none when a slot failed, which
// `failed_slot` then names.
std::optional<MessageRead> read_message_whole(AreaHandle* area, uint32_t number, bool gives_count,
                                              const char*& failed_slot, uint16_t& error) {
  const AreaOps& ops = area->ops;
  MessageRead r;
  MessageGuard m(ops.open_message(area, msg_read, number));
  if (!m) {
    failed_slot = "open_message";
    error = message_base_error;
    return std::nullopt;
  }
  MessageHeader header;
  if (ops.read_message(m.get(), &header, 0, 0, nullptr, 0, nullptr) == -1) {
    failed_slot = "read_message (header)";
    error = message_base_error;
    return std::nullopt;
  }
  encode_header(header, r.header.data());
  r.text_length = ops.get_text_length(m.get());
  r.control_length = ops.get_control_length(m.get());
  std::optional<Uncounted> buffers(std::in_place);
  std::string text(r.text_length + 1, '\0');
  std::string control(r.control_length + 1, '\0');
  buffers.reset();
  const int32_t got = ops.read_message(m.get(), nullptr, 0, r.text_length + 1, text.data(),
                                       r.control_length + 1, control.data());
  if (got == -1) {
    failed_slot = "read_message (text and control)";
    error = message_base_error;
    return std::nullopt;
  }
  {
    Uncounted copies;
    r.text = text.substr(0, gives_count ? static_cast<std::size_t>(got) : r.text_length);
    r.control = control.substr(0, control.find('\0'));
  }
  if (m.close() != 0) {
    failed_slot = "close_message";
    error = message_base_error;
    return std::nullopt;
  }
  return r;
}

// Whether every control line of `part` is one of `whole`.
bool lines_within(const std::string& part, const std::string& whole) {
  std::size_t at = 0;
  while (at < part.size()) {
    std::size_t end = part.find('\x01', at + 1);
    if (end == std::string::npos) end = part.size();
    if (whole.find(part.substr(at, end - at)) == std::string::npos) return false;
    at = end;
  }
  return true;
}

// One format's runs, each on a base of its own.
class MemoryRuns {
 public:
  MemoryRuns(const FormatDescription& format, std::string root)
      : format_(format), root_(std::move(root)) {}

  // Starts the layer afresh on a folder of its own, with three messages in
  // area 1 (the middle one with control lines and a longer text), and
  // removes the folder of the run before.
  void fresh_base(const std::string& name) {
    const std::string previous = here_;
    here_ = root_ + "/" + name;
    std::filesystem::create_directories(here_);
    open_message_base(LayerSettings{0, 2}, 1, format_.make_base(here_));
    if (!previous.empty()) std::filesystem::remove_all(previous);
    AreaGuard area(open_area(area_name(), area_open_or_create, type()));
    ASSERT_TRUE(area);
    ASSERT_EQ(area->ops.lock_area(area.get()), 0);
    ASSERT_NE(write_new(area.get(), plain_header(), "", "first"), 0u);
    ASSERT_NE(write_new(area.get(), example_header(), "\x01PID: memory\x01MSGID: 2:280/1 1",
                        lines_of("middle", 120)),
              0u);
    ASSERT_NE(write_new(area.get(), plain_header(), "", "last"), 0u);
    ASSERT_EQ(area.close(), 0);
  }

  // One run of `c` with the Nth allocation failing (none for 0); true
  // when the Nth allocation was reached.
  bool run(const MemoryCase& c, long n);

 private:
  std::string area_name() const { return format_.area_name(here_, 1); }
  uint16_t type() const { return static_cast<uint16_t>(format_.format_bit | area_netmail); }
  bool gives_count() const { return format_.read_answer == ReadAnswer::byte_count; }

  // The texts of the area's messages by UID, read with memory to spare.
  std::map<uint32_t, std::string> by_uid() {
    std::map<uint32_t, std::string> texts;
    AreaGuard area(open_area(area_name(), area_open_existing, type()));
    EXPECT_TRUE(area);
    if (!area) return texts;
    for (const Kept& k : contents(area.get(), gives_count())) texts[k.uid] = k.text;
    EXPECT_EQ(area->message_count, texts.size());
    return texts;
  }

  const FormatDescription& format_;
  std::string root_;
  std::string here_;
  std::optional<MessageRead> reference_;  // the middle message as a clean run reads it
};

bool MemoryRuns::run(const MemoryCase& c, long n) {
  const std::map<uint32_t, std::string> before = by_uid();
  std::map<uint32_t, std::string> expected = before;
  const uint32_t middle_uid = std::next(before.begin())->first;
  const std::string name = area_name();
  uint32_t middle = 0;  // its number
  {
    AreaGuard area(open_area(name, area_open_existing, type()));
    if (area) middle = area->ops.uid_to_number(area.get(), middle_uid, uid_exact);
  }
  EXPECT_NE(middle, 0u);
  const long live_before = live_allocations;

  AreaHandle* area = nullptr;
  std::optional<NewMessage> added;
  uint32_t added_uid = 0;
  std::string failed_step;
  bool failed = false;
  bool reached = false;
  // One step, as the application calls it; false when it failed, with
  // the slot that failed in `slot`.
  // The error is taken as the failing slot leaves it: closing the message
  // afterwards sets its own.
  auto perform = [&](Step step, const char*& slot, uint16_t& slot_error) {
    auto failed_at = [&](const char* slot_name) {
      slot = slot_name;
      slot_error = message_base_error;
    };
    bool ok = true;
    switch (step) {
      case Step::open:
        area = open_area(name, area_open_existing, type());
        ok = area != nullptr;
        break;
      case Step::lock: ok = area->ops.lock_area(area) == 0; break;
      case Step::write: {
        added.emplace(area);
        MessageGuard m(area->ops.open_message(area, msg_create, 0));
        MessageHeader h = example_header();
        const auto half = static_cast<uint32_t>(written_text.size() / 2);
        const auto total = static_cast<uint32_t>(written_text.size());
        if (!m) {
          failed_at("open_message");
        } else if (area->ops.write_message(m.get(), 0, &h, written_text.data(), half, total,
                                           control_length_of(written_control),
                                           written_control.c_str()) != 0) {
          failed_at("write_message (first)");
        } else if (area->ops.write_message(m.get(), 1, nullptr, written_text.data() + half,
                                           total - half, 0, 0, nullptr) != 0) {
          failed_at("write_message (appended)");
        } else if (m.close() != 0) {
          failed_at("close_message");
        } else if (const uint32_t number = added->number(); number != 0) {
          added_uid = area->ops.number_to_uid(area, number);
        }
        ok = slot == nullptr;
        break;
      }
      case Step::read: {
        const std::optional<MessageRead> r =
            read_message_whole(area, middle, gives_count(), slot, slot_error);
        ok = r.has_value();
        if (ok && !reference_) {
          Uncounted copy;
          reference_ = r;
        }
        // A length a slot could not tell (0) must make the read after
        // it fail: a read that succeeds gives the clean run's header and
        // text. A control line that found no memory may be left out.
        if (ok) {
          Uncounted checks;
          EXPECT_TRUE(r->header == reference_->header) << "the header reads otherwise";
          EXPECT_TRUE(r->text == reference_->text) << "the text reads otherwise";
          EXPECT_TRUE(lines_within(r->control, reference_->control))
              << "control information not in the message: " << r->control;
        }
        break;
      }
      case Step::kill:
        ok = area->ops.kill_message(area, middle) == 0;
        if (ok) expected.erase(middle_uid);
        break;
      case Step::unlock: ok = area->ops.unlock_area(area) == 0; break;
      case Step::close:
        ok = area->ops.close_area(area) == 0;
        if (ok) area = nullptr;
        break;
    }
    return ok;
  };
  {
    FailingAllocation allocations(n);
    for (Step step : c.steps) {
      message_base_error = err_none;
      const char* slot = nullptr;
      uint16_t slot_error = err_none;
      bool ok = false;
      bool threw = false;
      try {
        ok = perform(step, slot, slot_error);
      } catch (...) {
        threw = true;
      }
      if (ok) continue;
      const uint16_t error = slot ? slot_error : message_base_error;
      reached = FailingAllocation::failed();
      allocations.stop();
      failed = true;
      failed_step = std::string(step_name(step)) + (slot ? std::string(": ") + slot : "");
      EXPECT_FALSE(threw) << failed_step << ": an exception came out of the layer";
      EXPECT_TRUE(reached) << failed_step << " failed with memory to spare";
      EXPECT_EQ(error, err_no_memory) << failed_step;
      if (step == Step::lock) {
        EXPECT_EQ(area->locked, 0) << "a failed lock left it locked";
      }
      break;
    }
    reached = FailingAllocation::failed();
  }

  // As the application ends: what a failed create added is taken back,
  // and the area is closed.
  if (added && !failed) {
    EXPECT_NE(added_uid, 0u) << "the create added nothing";
  }
  if (area != nullptr) {
    if (added && failed) {
      EXPECT_TRUE(added->remove()) << "the message a failed create added stays";
      added_uid = 0;
    }
    if (area->locked) {
      EXPECT_EQ(area->ops.unlock_area(area), 0);
    }
    EXPECT_EQ(area->ops.close_area(area), 0);
  }
  // What the layer keeps for the next lock (which areas are sound) lasts
  // until it is shut down.
  close_message_base();
  EXPECT_EQ(live_allocations - live_before, 0) << "allocations left behind";
  open_message_base(LayerSettings{0, 2}, 1, format_.make_base(here_));

  std::map<uint32_t, std::string> after = by_uid();
  if (added_uid != 0) {
    // A format may keep the NUL of its storage blocks behind the text.
    EXPECT_EQ(after[added_uid].substr(0, written_text.size()), written_text);
    after.erase(added_uid);
  }
  // Nothing that was there changed; a failed kill killed nothing.
  EXPECT_EQ(after, expected) << (failed ? failed_step : "no allocation failed");
  return reached;
}

TEST_P(Conformance, EveryFailedAllocationGivesNoMemoryAndLeavesTheMessages) {
  MemoryRuns runs(format(), dir.str());
  long total = 0;
  for (const MemoryCase& c : memory_cases) {
    long failures = 0;
    for (long n = 0;; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", allocation " + std::to_string(n) + " fails");
      runs.fresh_base(std::string(c.name) + " " + std::to_string(n));
      if (HasFatalFailure()) return;
      const bool reached = runs.run(c, n);
      if (n > 0 && !reached) break;  // a run that completed with no failure
      if (n > 0) ++failures;
      if (HasFailure()) break;
    }
    total += failures;
    RecordProperty(std::string("allocations failed, ") + c.name, std::to_string(failures));
    std::cout << "[ memory   ] " << format().name << ", " << c.name << ": " << failures
              << " allocations failed\n";
  }
  std::cout << "[ memory   ] " << format().name << ": " << total << " allocations failed, 0 left\n";
}

}  // namespace
}  // namespace tolvar::test
