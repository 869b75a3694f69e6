// The order of a run: banner, command line, configuration, layer, log,
// every area in configuration order, run time, log and layer closed.
#include "driver/program.h"

#include <string>

#include "driver/command_line.h"
#include "driver/config.h"
#include "driver/new_mail.h"
#include "driver/output.h"
#include "driver/run.h"
#include "driver/scan.h"
#include "msgbase/area.h"
#include "platform/platform.h"
#include "rules/listing.h"

namespace tolvar {

int run_program(int argc, char** argv) {
  RunState state;
  state.start_time = platform::current_time();
  RunConfig config;

  console(std::string("\n") + product_version + "\n\n");

  if (!parse_command_line(argc, argv, state)) {
    console(usage_text());
    return 254;
  }
  if (!read_config_file(state.config_path, config)) return 254;
  // Without its state a NEWONLY run would act on old mail once more. A dry
  // run reads it to scan what the real run would, and neither locks nor
  // writes it: the lock file would be a new file.
  NewMailState new_mail;
  if (!config.new_only_path.empty()) {
    if (!state.dry_run && !new_mail.lock(config.new_only_path)) {
      console("\nCan't lock state file! (" + config.new_only_path + ")\n");
      return 254;
    }
    if (!new_mail.load(config.new_only_path)) {
      console("\nCan't read state file! (" + config.new_only_path + ")\n");
      return 254;
    }
    state.new_mail = &new_mail;
  }

  if (state.debug_mode) console(list_masks(config.masks, MatchOptions{config.double_byte}));

  LayerSettings settings;
  settings.requested_version = 0;
  settings.default_zone = config.home.zone;
  settings.read_only = state.dry_run ? 1 : 0;
  open_message_base(settings, config.flags_kludges, config.hudson_path);

  // A dry run writes no log: the console shows what it would have done.
  if (!state.dry_run && !config.log_path.empty() && open_log(config.log_path))
    log_line(std::string("Begin, ") + log_version + "\n");
  if (state.new_mail != nullptr) {
    for (std::size_t line : new_mail.damaged_lines())
      report("Damaged state line " + std::to_string(line) + " kept (" + new_mail.path() + ")\n");
  }

  for (const std::string& spec : config.scan_areas) scan_area(spec, state, config);

  console("\nDone! Total runtime: " +
          std::to_string(static_cast<long long>(platform::current_time() - state.start_time)) +
          " seconds.\n");

  log_line(std::string("End, ") + log_version + "\n");
  close_log();
  close_message_base();
  return state.exit_status;
}

}  // namespace tolvar
