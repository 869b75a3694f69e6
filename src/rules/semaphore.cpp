// SEMAPHORE: a flag file for a mailer or batch file watching for it; made
// when missing, its last-write time set to now, its contents never touched.
#include "platform/platform.h"
#include "rules/action_support.h"
#include "rules/actions.h"

namespace tolvar {

void touch_semaphore(ActionEnv& env, const std::string& path, uint32_t number) {
  const std::time_t now = platform::current_time();
  platform::File file = platform::File::open(path, platform::open_read_write);
  if (!file.is_open())
    file = platform::File::open(path, platform::open_write | platform::open_create);
  if (!file.is_open()) {
    // No line end of its own: the next output continues this line.
    env.report(format_text("Can't create semaphore file (%s)!\n", path.c_str()));
    return;
  }
  // A time that cannot be set goes unreported; the file is there.
  file.set_modified_time(now);
  file.close();
  env.report(format_text("Created semaphore (%s) for msg#%u.\n", path.c_str(), number));
}

}  // namespace tolvar
