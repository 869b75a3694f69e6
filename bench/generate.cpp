// tolvar-bench-generate: writes an area of COUNT realistic messages for the
// benchmarks (scripts/bench).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/area_writer.h"

namespace {

void usage() {
  std::string formats;
  // Joins the names into "msg, squish, pkt", with no separator before the first one.
  for (const std::string& name : tolvar::bench::area_format_names())
    formats += (formats.empty() ? "" : ", ") + name;
  std::fprintf(stderr,
               "usage: tolvar-bench-generate [--format F] [--kind netmail|echomail|mixed]\n"
               "                             [--echo-area] [--seed N] [--text-bytes N] COUNT PATH\n"
               "  --format F    area format (%s; default msg)\n"
               "  --kind K      what the messages are (default mixed: half netmail)\n"
               "  --echo-area   the area is an echomail area (*.MSG leaves message 1 free)\n"
               "  --seed N      the same seed makes the same messages (default 1)\n"
               "  --text-bytes N  every text of about N bytes (default: 200 to 8192)\n",
               formats.c_str());
}

// Accepts the text only if strtoul() used at least one character and stopped at its end, so "" and
// "12x" fail. As out is written even then, callers must look at the result first.
bool parse_count(const char* text, unsigned long& out) {
  char* end = nullptr;
  out = std::strtoul(text, &end, 10);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvar::bench;
  std::string format = "msg";
  MailKind kind = MailKind::mixed;
  bool echo_area = false;
  unsigned long seed = 1;
  unsigned long text_bytes = 0;
  int i = 1;
  // Options end at the first argument that does not start with "--", so COUNT and PATH must come
  // last.
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    const std::string option = argv[i];
    // This option takes no value, so it is handled before the check that another argument follows.
    if (option == "--echo-area") {
      echo_area = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    // Steps over the value here; the loop's own increment then moves on to the next option.
    const std::string value = argv[++i];
    if (option == "--format") {
      format = value;
    } else if (option == "--kind") {
      if (value == "netmail")
        kind = MailKind::netmail;
      else if (value == "echomail")
        kind = MailKind::echomail;
      else if (value == "mixed")
        kind = MailKind::mixed;
      else {
        usage();
        return 2;
      }
    } else if (option == "--seed") {
      if (!parse_count(value.c_str(), seed)) {
        usage();
        return 2;
      }
    } else if (option == "--text-bytes") {
      if (!parse_count(value.c_str(), text_bytes)) {
        usage();
        return 2;
      }
    } else {
      usage();
      return 2;
    }
  }
  unsigned long count = 0;
  // Exactly two arguments must be left after the options.
  if (argc - i != 2 || !parse_count(argv[i], count)) {
    usage();
    return 2;
  }
  const std::string path = argv[i + 1];

  std::string error;
  // The format name is checked only here, so an unknown one ends with status 1 and a message
  // instead of the usage text and 2.
  std::unique_ptr<AreaWriter> writer = make_area_writer(format, path, echo_area, error);
  if (!writer) {
    std::fprintf(stderr, "tolvar-bench-generate: %s\n", error.c_str());
    return 1;
  }
  MessageMaker maker(seed, kind);
  maker.set_text_bytes(text_bytes);
  for (unsigned long n = 0; n < count; ++n) {
    // Stops at the first message that cannot be stored; finish() is then not called, and earlier
    // messages are not removed.
    if (!writer->add(maker.next(), error)) {
      std::fprintf(stderr, "tolvar-bench-generate: %s\n", error.c_str());
      return 1;
    }
  }
  // Has to follow the last add(), and runs for a COUNT of 0 as well.
  if (!writer->finish(error)) {
    std::fprintf(stderr, "tolvar-bench-generate: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
