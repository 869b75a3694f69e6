// The NEWONLY state file reader and writer. The input is a state file. It
// must load; a recorded UID must survive the write and a reload, and every
// line the reader could not take must still be there, as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/new_mail.h"
#include "fuzz_support.h"

using namespace tolvar;
using namespace tolvar::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  Scratch::clean();
  const std::string path = Scratch::path("state");
  write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));

  NewMailState state;
  FUZZ_CHECK(state.load(path));
  const std::size_t damaged = state.damaged_lines().size();
  FUZZ_CHECK(state.record("$fuzz/area", 4242));
  FUZZ_CHECK(state.recorded("$fuzz/area") == 4242u);

  NewMailState again;
  FUZZ_CHECK(again.load(path));
  FUZZ_CHECK(again.recorded("$fuzz/area") == 4242u);
  FUZZ_CHECK(again.damaged_lines().size() == damaged);
  // Recording what is there already changes nothing.
  const std::string written = read_file(path);
  FUZZ_CHECK(again.record("$fuzz/area", 4242));
  FUZZ_CHECK(read_file(path) == written);
  return 0;
}
