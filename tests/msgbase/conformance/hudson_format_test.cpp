// Hudson in the conformance suite: areas are boards of one base in the
// scratch folder, made when the layer starts.
#include "conformance.h"

namespace tolvar::test {
namespace {

std::string base_in(const std::string& root) { return root; }

std::string board_name(const std::string&, int index) { return std::to_string(index); }

const FormatDescription hudson_format{
    .name = "Hudson",
    .format_bit = area_type_hudson,
    .make_base = base_in,
    .area_name = board_name,
    .missing_area_fails = false,                  // every board of an open base exists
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
                   fails_with(0),                 // number_to_uid
                   fails_with(0),                 // uid_to_number
                   fails_with(result_minus_one),  // get_high_water
                   fails_with(-1),                // set_high_water
                   fails_with(0),                 // get_text_length
                   fails_with(0)},                // get_control_length
    .read_answer = ReadAnswer::one,
    .kill_renumbers = true,
    .reuses_uid_of_killed_last = false,
    .high_water = HighWater::kept_in_handle,
    .locks = false,
    .refuses_close_with_open_messages = false,
    .position_follows_reads = false,
    // 16-bit links, one reply, 8-bit zones, dates as text to the minute.
    .unheld_fields = unheld_utc_offset | unheld_later_replies | unheld_link_high_bits |
                     unheld_scanned | unheld_seconds | unheld_arrived | unheld_fts_date,
    .lock_is_the_process = true,
    .text_length_counts_block_bytes = true,
};

INSTANTIATE_TEST_SUITE_P(Hudson, Conformance, testing::Values(hudson_format), format_name);

}  // namespace
}  // namespace tolvar::test
