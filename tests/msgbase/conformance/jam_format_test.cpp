// JAM in the conformance suite: an area is the base path of four files,
// made by the open.
#include "conformance.h"

namespace tolvar::test {
namespace {

std::string no_base(const std::string&) { return ""; }

std::string jam_area_name(const std::string& root, int index) {
  return root + "/area" + std::to_string(index);
}

const FormatDescription jam_format{
    .name = "Jam",
    .format_bit = area_type_jam,
    .make_base = no_base,
    .area_name = jam_area_name,
    .missing_area_fails = true,
    .bad_handle = {fails_with(-1),                // close_area
                   fails_with(no_handle),         // open_message
                   fails_with(-1),                // close_message
                   fails_with(-1),                // read_message
                   fails_with(-1),                // write_message
                   fails_with(-1),                // kill_message
                   fails_with(-1),                // lock_area
                   fails_with(-1),                // unlock_area
                   fails_with(-1),                // set_position
                   fails_with(result_minus_one),  // get_position
                   fails_with(result_minus_one),  // number_to_uid
                   fails_with(0),                 // uid_to_number
                   fails_with(result_minus_one),  // get_high_water
                   fails_with(-1),                // set_high_water
                   fails_with(0),                 // get_text_length
                   fails_with(0)},                // get_control_length
    .read_answer = ReadAnswer::one,
    .kill_renumbers = false,
    // A number is an index position and is never given again.
    .reuses_uid_of_killed_last = false,
    .high_water = HighWater::none,
    .locks = true,
    .refuses_close_with_open_messages = false,
    .position_follows_reads = false,
    // Two reply links (the later ones are 0 in the suite's header), no UTC
    // offset, no date text, no scanned bit.
    .unheld_fields = unheld_utc_offset | unheld_fts_date | unheld_scanned,
};

INSTANTIATE_TEST_SUITE_P(Jam, Conformance, testing::Values(jam_format), format_name);

}  // namespace
}  // namespace tolvar::test
