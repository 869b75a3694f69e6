// *.MSG in the conformance suite: an area is a directory, made by the open.
#include "conformance.h"

namespace tolvar::test {
namespace {

std::string no_base(const std::string&) { return ""; }

std::string msg_area_name(const std::string& root, int index) {
  return root + "/area" + std::to_string(index);
}

const FormatDescription msg_format{
    .name = "Msg",
    .format_bit = area_type_msg,
    .make_base = no_base,
    .area_name = msg_area_name,
    .missing_area_fails = true,
    .bad_handle = {fails_with(-1),                // close_area
                   fails_with(no_handle),         // open_message
                   fails_with(-1),                // close_message
                   fails_with(-1),                // read_message
                   fails_with(-1),                // write_message
                   fails_with(-1),                // kill_message
                   fails_with(-1),                // lock_area
                   fails_with(-1),                // unlock_area
                   fails_with(0),                 // set_position
                   fails_with(result_minus_one),  // get_position
                   fails_with(result_minus_one),  // number_to_uid
                   fails_with(result_minus_one),  // uid_to_number
                   fails_with(result_minus_one),  // get_high_water
                   fails_with(-1),                // set_high_water
                   fails_with(0),                 // get_text_length
                   fails_with(0)},                // get_control_length
    .read_answer = ReadAnswer::byte_count,
    .kill_renumbers = false,
    .reuses_uid_of_killed_last = true,
    // In message 1 of an echomail area; a netmail area keeps it in the handle.
    .high_water = HighWater::kept_in_area,
    .locks = false,
    .refuses_close_with_open_messages = true,
    .position_follows_reads = true,
    .header_needs_control = false,
    // 16-bit links, one reply, 16 attribute bits, no UTC offset.
    .unheld_fields =
        unheld_utc_offset | unheld_later_replies | unheld_link_high_bits | unheld_scanned,
};

INSTANTIATE_TEST_SUITE_P(Msg, Conformance, testing::Values(msg_format), format_name);

}  // namespace
}  // namespace tolvar::test
