// A process stopped at each write of a locked Squish area while it replaces
// messages (as REWRITE and UUCPREWRITE do) or adds them (as BOUNCE does):
// the next lock finds every message in its old or its new form, never
// neither, and leaves an area that tolvar-mb check finds clean.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "squish_test_support.h"

namespace tolvar::test {
namespace {

// Texts of different lengths, so that replaced forms fit some free frames
// and not others.
std::string body_of(int id) {
  std::string text = "Text of message " + std::to_string(id) + ".\r";
  for (int i = 0; i < (id % 3) * 7; ++i) text += "Some more words of the text.\r";
  return text;
}

const std::string uucp_prefix = "To: someone@example.org\r\r";
const std::string notice = "Your message could not be delivered.\r";

struct Read {
  std::string to, text;
};

// Every message of the area by subject, each copy.
std::map<std::string, std::vector<Read>> contents(AreaHandle* a, bool& ok) {
  std::map<std::string, std::vector<Read>> out;
  ok = true;
  for (uint32_t n = 1; n <= a->message_count; ++n) {
    MessageHandle* m = a->ops.open_message(a, msg_read, n);
    if (m == nullptr) {
      ok = false;
      continue;
    }
    MessageHeader h;
    const uint32_t length = a->ops.get_text_length(m);
    std::string text(length, '\0');
    if (a->ops.read_message(m, &h, 0, length, text.data(), 0, nullptr) != int32_t(length))
      ok = false;
    out[std::string(text_field(h.subject))].push_back(
        Read{std::string(text_field(h.to_name)), text});
    a->ops.close_message(m);
  }
  return out;
}

// What the writer does to each message under its lock.
enum class Change { rewrite, uucp_rewrite, bounce };

void change_all(AreaHandle* a, Change change) {
  const uint32_t count = a->message_count;
  for (uint32_t n = 1; n <= count; ++n) {
    MessageHandle* m = a->ops.open_message(a, msg_read, n);
    if (m == nullptr) continue;
    MessageHeader h;
    const uint32_t length = a->ops.get_text_length(m);
    std::string text(length, '\0');
    a->ops.read_message(m, &h, 0, length, text.data(), 0, nullptr);
    a->ops.close_message(m);
    const std::string control = "\x01MSGID: 2:280/1 " + std::to_string(n);
    const auto control_length = static_cast<uint32_t>(control.size() + 1);
    if (change == Change::bounce) {
      set_text_field(h.subject, "BN-" + std::string(text_field(h.subject)));
      const auto total = static_cast<uint32_t>(notice.size() + text.size());
      m = a->ops.open_message(a, msg_create, 0);
      a->ops.write_message(m, 0, &h, notice.data(), uint32_t(notice.size()), total, control_length,
                           control.c_str());
      a->ops.write_message(m, 1, nullptr, text.data(), length, total, 0, nullptr);
      a->ops.close_message(m);
      continue;
    }
    set_text_field(h.to_name, "Rewritten");
    m = a->ops.open_message(a, msg_create, n);
    if (change == Change::rewrite) {
      a->ops.write_message(m, 0, &h, text.data(), length, length, control_length, control.c_str());
    } else {
      // The prefix first, the text behind it: two writes of one message.
      const auto total = static_cast<uint32_t>(uucp_prefix.size() + text.size());
      a->ops.write_message(m, 0, &h, uucp_prefix.data(), uint32_t(uucp_prefix.size()), total,
                           control_length, control.c_str());
      a->ops.write_message(m, 1, nullptr, text.data(), length, total, 0, nullptr);
    }
    a->ops.close_message(m);
  }
  a->ops.unlock_area(a);
}

// Runs the change in a child that ends at its `n`th write to the area's
// files; true when it was ended there (false: it finished).
bool stopped_at_write(const std::string& base, Change change, int n) {
  const pid_t child = ::fork();
  if (child == 0) {
    open_message_base(LayerSettings{0, 2}, 1, "");
    AreaHandle* a = open_area(base, area_open_existing, area_type_squish | area_netmail);
    if (a == nullptr || a->ops.lock_area(a) != 0) ::_exit(3);
    auto writes = std::make_shared<int>(0);
    platform::FaultInjection hook([&](platform::FileOperation op, const std::string& path) {
      const bool ours = path.starts_with(base + ".sq");
      return op == platform::FileOperation::write && ours && ++*writes == n
                 ? platform::FaultAnswer::end_process(77)
                 : platform::FaultAnswer::pass();
    });
    change_all(a, change);
    ::_exit(0);
  }
  int raw = 0;
  EXPECT_EQ(::waitpid(child, &raw, 0), child);
  EXPECT_TRUE(WIFEXITED(raw));
  EXPECT_NE(WEXITSTATUS(raw), 3) << "the child could not lock the area";
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 77;
}

std::string check_of(const std::string& base) {
  const RunResult r = run_tolvar_mb({"check", "$" + base}, "/");
  return r.status == 0 ? "" : r.output;
}

class SquishStoppedWrite : public SquishTest, public ::testing::WithParamInterface<Change> {};

TEST_P(SquishStoppedWrite, NextLockKeepsEveryMessageAndLeavesTheAreaClean) {
  const Change change = GetParam();
  constexpr int count = 6;
  // Message 3 is killed first, so that new forms may take its frame.
  {
    AreaHandle* a = open();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->ops.lock_area(a), 0);
    for (int id = 1; id <= count + 1; ++id) {
      MessageHeader h = plain_header();
      set_text_field(h.subject, "KP-" + std::to_string(id));
      ASSERT_NE(write_new(a, h, "\x01MSGID: 2:280/1 1", body_of(id)), 0u);
    }
    ASSERT_EQ(a->ops.kill_message(a, 3), 0);
    ASSERT_EQ(a->ops.close_area(a), 0);
  }
  const std::string data = sqd(), index = sqi();
  int kills = 0;
  for (int n = 1; n < 1000; ++n) {
    SCOPED_TRACE("stopped at write " + std::to_string(n));
    write_file(sqd_path(), data);
    write_file(sqi_path(), index);
    if (!stopped_at_write(base(), change, n)) break;
    ++kills;
    AreaHandle* a = open(area_open_existing);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->ops.lock_area(a), 0);
    bool ok = true;
    const auto found = contents(a, ok);
    EXPECT_TRUE(ok) << "a message does not read";
    for (int id = 1; id <= count + 1; ++id) {
      if (id == 3) continue;
      const std::string subject = "KP-" + std::to_string(id);
      auto it = found.find(subject);
      ASSERT_TRUE(it != found.end() && it->second.size() == 1) << subject << " is gone or doubled";
      const Read& r = it->second[0];
      const bool old_form = r.to == "Receiver" && r.text == body_of(id);
      const bool new_form =
          r.to == "Rewritten" &&
          r.text == (change == Change::uucp_rewrite ? uucp_prefix : "") + body_of(id);
      EXPECT_TRUE(old_form || (change != Change::bounce && new_form)) << subject << ": " << r.to;
      // A bounce is there whole or not at all.
      auto bounce = found.find("BN-" + subject);
      if (bounce != found.end()) {
        ASSERT_EQ(bounce->second.size(), 1u);
        EXPECT_EQ(bounce->second[0].text, notice + body_of(id));
      }
    }
    for (const auto& [subject, copies] : found) {
      const std::string id = subject.substr(subject.rfind('-') + 1);
      EXPECT_TRUE(subject == "KP-" + id || subject == "BN-KP-" + id) << "nobody wrote " << subject;
    }
    ASSERT_EQ(a->ops.unlock_area(a), 0);
    EXPECT_EQ(check_of(base()), "");
    // The area takes changes again.
    ASSERT_EQ(a->ops.lock_area(a), 0);
    EXPECT_EQ(a->ops.kill_message(a, 1), 0);
    MessageHeader h = plain_header();
    set_text_field(h.subject, "NEW");
    EXPECT_NE(write_new(a, h, "", "new"), 0u);
    ASSERT_EQ(a->ops.close_area(a), 0);
    EXPECT_EQ(check_of(base()), "");
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(kills, 10);
}

INSTANTIATE_TEST_SUITE_P(Changes, SquishStoppedWrite,
                         ::testing::Values(Change::rewrite, Change::uucp_rewrite, Change::bounce),
                         [](const ::testing::TestParamInfo<Change>& p) {
                           return p.param == Change::rewrite        ? std::string("Rewrite")
                                  : p.param == Change::uucp_rewrite ? std::string("UucpRewrite")
                                                                    : std::string("Bounce");
                         });

}  // namespace
}  // namespace tolvar::test
