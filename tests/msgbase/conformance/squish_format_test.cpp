// Squish in the conformance suite: an area is a ".sqd" and ".sqi" pair of
// one base path, made by the open.
#include "conformance.h"

namespace tolvar::test {
namespace {

std::string no_base(const std::string&) { return ""; }

std::string squish_area_name(const std::string& root, int index) {
  return root + "/area" + std::to_string(index);
}

const FormatDescription squish_format{
    .name = "Squish",
    .format_bit = area_type_squish,
    .make_base = no_base,
    .area_name = squish_area_name,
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
                   fails_with(0),                 // get_high_water
                   fails_with(-1),                // set_high_water
                   fails_with(0),                 // get_text_length
                   fails_with(0)},                // get_control_length
    .read_answer = ReadAnswer::byte_count,
    .kill_renumbers = true,
    .reuses_uid_of_killed_last = false,
    // A UID in the base header: it names a message the area holds.
    .high_water = HighWater::kept_as_uid,
    .locks = true,
    .refuses_close_with_open_messages = true,
    .position_follows_reads = true,
    // The FLAGS line is folded into the header when both are read at once.
    .header_needs_control = true,
    .unheld_fields = holds_every_field,
};

INSTANTIATE_TEST_SUITE_P(Squish, Conformance, testing::Values(squish_format), format_name);

}  // namespace
}  // namespace tolvar::test
