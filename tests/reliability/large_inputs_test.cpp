// Large inputs: a huge message text and control block, a huge
// configuration line and bounce file, areas of very many messages. Each is
// handled or refused with a clear message, never a crash; the peak memory
// of each run is printed (scripts/reliability runs the full sizes).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fault_hooks.h"
#include "layer_guard.h"
#include "layer_io.h"
#include "msgbase/area.h"
#include "msgbase/handle_guard.h"
#include "reliability.h"
#include "test_support.h"

namespace tolvar::test {
namespace {

constexpr std::size_t mib = 1024 * 1024;

struct Measured {
  int status = -1;  // exit status; -1 when the program did not exit
  int signal = 0;   // the signal that ended it, if one did
  std::string output;
  long peak_kib = 0;
};

// Runs the built tolvar and takes its peak resident size from the kernel's
// accounting of that one child. The kernel counts a child's pages from
// before its exec too, and this process holds the large inputs, so the
// runs are started by a small process forked before any test ran.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner spawner;
    return spawner;
  }

  Measured run(const std::string& directory) {
    Measured m;
    const uint32_t length = static_cast<uint32_t>(directory.size());
    long answer[3] = {-1, 0, 0};
    if (!put(to_server_, &length, sizeof length) ||
        !put(to_server_, directory.data(), directory.size()) ||
        !take(from_server_, answer, sizeof answer)) {
      ADD_FAILURE() << "the spawner did not answer";
      return m;
    }
    m.status = static_cast<int>(answer[0]);
    m.signal = static_cast<int>(answer[1]);
    m.peak_kib = answer[2];
    m.output = read_file(directory + "/.console");
    return m;
  }

 private:
  Spawner() {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) std::abort();
    if (fork() == 0) {
      close(down[1]);
      close(up[0]);
      serve(down[0], up[1]);
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to_server_ = down[1];
    from_server_ = up[0];
  }

  static bool put(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = write(fd, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static bool take(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
      const ssize_t n = read(fd, p, size);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  [[noreturn]] static void serve(int in, int out) {
    for (;;) {
      uint32_t length = 0;
      if (!take(in, &length, sizeof length)) _exit(0);
      std::string directory(length, '\0');
      if (!take(in, directory.data(), length)) _exit(0);
      const pid_t pid = fork();
      if (pid == 0) {
        const int fd = open((directory + "/.console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || chdir(directory.c_str()) != 0) _exit(127);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(TOLVAR_BIN, TOLVAR_BIN, static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      rusage usage{};
      long answer[3] = {-1, 0, 0};
      if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        if (WIFEXITED(status)) answer[0] = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) answer[1] = WTERMSIG(status);
        answer[2] = usage.ru_maxrss;
      }
      if (!put(out, answer, sizeof answer)) _exit(0);
    }
  }

  int to_server_ = -1;
  int from_server_ = -1;
};

// Forked while this process is still small.
[[maybe_unused]] Spawner& early_spawner = Spawner::get();

Measured run_measured(const std::string& directory) { return Spawner::get().run(directory); }

void print_peak(const std::string& what, std::size_t input_bytes, const Measured& m) {
  std::printf("[ peak     ] %s: input %zu KiB, peak %ld KiB\n", what.c_str(), input_bytes / 1024,
              m.peak_kib);
  testing::Test::RecordProperty(what + "_peak_kib", std::to_string(m.peak_kib));
}

// A text of `size` bytes in lines of 79 letters; no zero bytes.
std::string long_text(std::size_t size) {
  std::string text;
  text.reserve(size);
  while (text.size() < size) {
    const std::size_t line = text.size() / 80;
    text += static_cast<char>('A' + line % 26);
    text.append(78, static_cast<char>('a' + line % 26));
    text += '\r';
  }
  text.resize(size);
  return text;
}

bool check_clean(const ScratchDir& dir, const std::string& area) {
  const RunResult r = run_tolvar_mb({"--hudson", "hudson", "check", area}, dir.str());
  if (r.status != 0) ADD_FAILURE() << "tolvar-mb check " << area << ":\n" << r.output;
  return r.status == 0;
}

std::string config_of(const std::string& action, const std::string& extra = "") {
  return "LOG tolvar.log\nHOME 2:280/1.0\nORIGIN Large\nHUDSONPATH hudson\n" + extra +
         "SCANDIR netmail\nMASK *, *, *, *, *, *\nACTION " + action + "\n";
}

// The one message an area holds, read back through the table.
ReadBack only_message(const ScratchDir& dir, const std::string& area_name, uint16_t type,
                      bool gives_count) {
  LayerGuard layer(2, 1, dir / "hudson");
  const std::string name = (type & area_type_hudson) ? area_name : dir / area_name;
  AreaGuard area(open_area(name, area_open_existing, type));
  EXPECT_TRUE(area) << name;
  if (!area) return {};
  const std::vector<uint32_t> numbers = listed(area.get());
  EXPECT_EQ(numbers.size(), 1u) << name;
  if (numbers.empty()) return {};
  ReadBack r = read_back(area.get(), numbers.front(), gives_count);
  // Formats that answer with 1 end the text at a zero byte.
  if (!gives_count) r.text = r.text.substr(0, r.text.find('\0'));
  return r;
}

struct Destination {
  const char* name;
  std::string notation;  // as ACTION COPY names it
  std::string area;      // as open_area takes it
  uint16_t type;
  bool gives_count;  // read_message answers with the bytes delivered
};

void PrintTo(const Destination& d, std::ostream* out) { *out << d.name; }

const std::vector<Destination>& destinations() {
  static const std::vector<Destination> all{
      {"msg", "copies", "copies", area_type_msg | area_netmail, true},
      {"squish", "$copies", "copies", area_type_squish | area_netmail, true},
      {"jam", "!copies", "copies", area_type_jam | area_netmail, false},
      {"hudson", "#7", "7", area_type_hudson | area_netmail, false},
  };
  return all;
}

void make_hudson_base(const ScratchDir& dir) {
  std::filesystem::create_directory(dir / "hudson");
  LayerGuard layer(2, 1, dir / "hudson");
}

class LargeMessage : public testing::TestWithParam<Destination> {};

// A message text far larger than any buffer inside: the copy is whole in
// every format that can hold it; Hudson's text file is addressed by 16-bit
// block numbers (16 MiB in all), so there the copy is refused and nothing
// is left behind.
TEST_P(LargeMessage, HugeTextIsCopiedWholeOrRefused) {
  const Destination& d = GetParam();
  ScratchDir dir;
  make_hudson_base(dir);
  const std::size_t size = reliability_scale<std::size_t>(6 * mib, 100 * mib);
  const std::string text = long_text(size);
  std::filesystem::create_directory(dir / "netmail");
  write_file(dir / "netmail/1.msg", netmail("Big", "Sysop", "Huge", text).bytes());
  write_file(dir / "tolvar.cfg", config_of("COPY " + d.notation));
  const Measured run = run_measured(dir.str());
  print_peak(std::string("copy_text_to_") + d.name, size, run);
  ASSERT_EQ(run.signal, 0) << run.output;
  ASSERT_EQ(run.status, 1) << run.output;
  const bool fits = std::string(d.name) != "hudson" || size + 1024 < 65535u * 255u;
  if (fits) {
    const ReadBack r = only_message(dir, d.area, d.type, d.gives_count);
    EXPECT_EQ(r.text.size(), text.size());
    EXPECT_TRUE(r.text == text) << "the copied text differs";
  } else {
    EXPECT_NE(run.output.find("Error copying msg#1 to #7!"), std::string::npos) << run.output;
  }
  EXPECT_TRUE(check_clean(dir, d.notation));
  EXPECT_EQ(read_file(dir / "netmail/1.msg"), netmail("Big", "Sysop", "Huge", text).bytes());
}

// A control block of 1 MiB (a long PATH history): every line is kept, in
// every format.
TEST_P(LargeMessage, HugeControlBlockIsKeptOrCut) {
  const Destination& d = GetParam();
  ScratchDir dir;
  make_hudson_base(dir);
  std::string control;
  const std::size_t size = reliability_scale<std::size_t>(mib / 4, mib);
  for (int i = 0; control.size() < size; ++i)
    control += "\x01PATH: 280/" + std::to_string(i % 10000) + " 281/1 282/1 283/1 284/1\r";
  std::filesystem::create_directory(dir / "netmail");
  write_file(dir / "netmail/1.msg",
             netmail("Path", "Sysop", "Kludges", control + "Body text\r").bytes());
  write_file(dir / "tolvar.cfg", config_of("COPY " + d.notation));
  const Measured run = run_measured(dir.str());
  print_peak(std::string("copy_control_to_") + d.name, size, run);
  ASSERT_EQ(run.signal, 0) << run.output;
  ASSERT_EQ(run.status, 1) << run.output;
  const ReadBack r = only_message(dir, d.area, d.type, d.gives_count);
  EXPECT_NE(r.text.find("Body text"), std::string::npos);
  // Control information comes back as items each behind a byte 0x01.
  const std::size_t items =
      static_cast<std::size_t>(std::count(r.control.begin(), r.control.end(), '\x01'));
  const std::size_t lines =
      static_cast<std::size_t>(std::count(control.begin(), control.end(), '\x01'));
  EXPECT_GE(items, lines) << "control lines were lost";
  EXPECT_TRUE(check_clean(dir, d.notation));
}

INSTANTIATE_TEST_SUITE_P(Formats, LargeMessage, testing::ValuesIn(destinations()),
                         [](const testing::TestParamInfo<Destination>& p) {
                           return std::string(p.param.name);
                         });

// A configuration line of many megabytes, as a comment, as a value and as a
// mask: read as one line; the run ends normally.
TEST(LargeConfig, HugeLinesEndTheRunNormally) {
  const std::size_t size = reliability_scale<std::size_t>(mib, 10 * mib);
  const std::string huge(size, 'x');
  struct Case {
    const char* name;
    std::string config;
    std::vector<int> statuses;
  };
  const std::vector<Case> cases{
      {"comment", "; " + huge + "\n" + config_of("DELETE"), {1}},
      {"origin", "ORIGIN " + huge + "\n" + config_of("DELETE"), {1}},
      {"mask", config_of("DELETE") + "MASK " + huge + ", *, *, *, *, *\nACTION DELETE\n", {1, 254}},
      {"scandir", "SCANDIR " + huge + "\n" + config_of("DELETE"), {1, 254}},
      {"no line end", config_of("DELETE") + "ORIGIN " + huge, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    make_hudson_base(dir);
    std::filesystem::create_directory(dir / "netmail");
    write_file(dir / "netmail/1.msg", netmail().bytes());
    write_file(dir / "tolvar.cfg", c.config);
    const Measured run = run_measured(dir.str());
    print_peak(std::string("config_line_") + c.name, size, run);
    EXPECT_EQ(run.signal, 0);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), run.status), c.statuses.end())
        << run.status << "\n"
        << run.output.substr(0, 2000);
    // The console never echoes the line whole, but for the one area it
    // cannot open, which it names.
    if (std::string_view(c.name) == "scandir") {
      EXPECT_NE(run.output.find("Can't open area! (xxx"), std::string::npos);
      EXPECT_LT(run.output.size(), size + size / 2);
    } else {
      EXPECT_LT(run.output.size(), size / 2);
    }
  }
}

// A bounce file of tens of megabytes: the bounce carries it whole, behind
// its separator, and the bounced message after it.
TEST(LargeBounce, HugeBounceFileIsCarriedWhole) {
  ScratchDir dir;
  make_hudson_base(dir);
  const std::size_t size = reliability_scale<std::size_t>(4 * mib, 50 * mib);
  std::string file;
  file.reserve(size);
  for (int i = 0; file.size() < size; ++i)
    file += "Line " + std::to_string(i) + " of the bounce text, for the sender.\n";
  write_file(dir / "bounce.txt", file);
  std::filesystem::create_directory(dir / "netmail");
  write_file(dir / "netmail/1.msg", netmail("Sender", "Nobody", "Lost", "Original text\r").bytes());
  write_file(dir / "tolvar.cfg",
             "LOG tolvar.log\nHOME 2:280/1.0\nSCANDIR netmail\n"
             "MASK *, *, Nobody, *, *, *\nACTION BOUNCE bounce.txt\n");
  const Measured run = run_measured(dir.str());
  print_peak("bounce_file", size, run);
  ASSERT_EQ(run.signal, 0) << run.output;
  ASSERT_EQ(run.status, 1) << run.output;
  const std::string bounce = read_file(dir / "netmail/2.msg");
  ASSERT_GT(bounce.size(), size);
  std::string expected = file;
  std::replace(expected.begin(), expected.end(), '\n', '\r');
  EXPECT_NE(bounce.find("\r--\r\r" + expected + "\r--\r\rOriginal text\r"), std::string::npos);
  EXPECT_TRUE(check_clean(dir, "netmail"));
}

// Areas of very many messages: the scan walks every one, the matching few
// are copied, and the area checks clean afterwards.
struct BigArea {
  const char* name;
  std::string notation;
  std::string area;
  uint16_t type;
  int quick, full;
};

void PrintTo(const BigArea& b, std::ostream* out) { *out << b.name; }

class LargeArea : public testing::TestWithParam<BigArea> {};

TEST_P(LargeArea, EveryMessageIsScanned) {
  const BigArea& b = GetParam();
  ScratchDir dir;
  make_hudson_base(dir);
  const int count = reliability_scale(b.quick, b.full);
  const int every = count / 10;
  if (b.type & area_type_msg) {
    std::filesystem::create_directory(dir / b.area);
    for (int i = 1; i <= count; ++i)
      write_file(dir / (b.area + "/" + std::to_string(i) + ".msg"),
                 netmail("Sender", "Receiver", i % every == 0 ? "hit" : "miss", "Text\r").bytes());
  } else {
    LayerGuard layer(2, 1, dir / "hudson");
    const std::string name = (b.type & area_type_hudson) ? b.area : dir / b.area;
    AreaGuard area(open_area(name, area_create, b.type));
    ASSERT_TRUE(area);
    ASSERT_EQ(area->ops.lock_area(area.get()), 0);
    MessageHeader h = plain_header();
    for (int i = 1; i <= count; ++i) {
      set_text_field(h.subject, i % every == 0 ? "hit" : "miss");
      ASSERT_NE(write_new(area.get(), h, "", "Text\r"), 0u) << i;
    }
    area->ops.unlock_area(area.get());
  }
  write_file(dir / "tolvar.cfg", "LOG tolvar.log\nHOME 2:280/1.0\nHUDSONPATH hudson\nSCANDIR " +
                                     b.notation + "\nMASK *, *, *, *, hit, *\nACTION COPY hits\n");
  const Measured run = run_measured(dir.str());
  print_peak(std::string("area_of_") + std::to_string(count) + "_" + b.name, 0, run);
  ASSERT_EQ(run.signal, 0) << run.output.substr(0, 2000);
  ASSERT_EQ(run.status, 1) << run.output.substr(0, 2000);
  EXPECT_EQ(files_in(dir / "hits").size(), 10u);
  if (count == 65535) {
    // A folder that holds message 65535 can take no new message; the
    // check says so, and that is all it finds.
    const RunResult r = run_tolvar_mb({"check", b.notation}, dir.str());
    EXPECT_NE(r.output.find("no number is left for a new message"), std::string::npos) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  } else {
    EXPECT_TRUE(check_clean(dir, b.notation));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LargeArea,
    testing::Values(BigArea{"msg", "netmail", "netmail", area_type_msg | area_netmail, 3000, 65535},
                    BigArea{"squish", "$big", "big", area_type_squish | area_netmail, 5000, 200000},
                    BigArea{"jam", "!big", "big", area_type_jam | area_netmail, 5000, 200000},
                    BigArea{"hudson", "#3", "3", area_type_hudson | area_netmail, 3000, 32000}),
    [](const testing::TestParamInfo<BigArea>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tolvar::test
