// The bounce text reader. The input is a bounce text file: its lines are
// read, then a bounce with it is written into an area and read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "msgbase/area.h"
#include "rules/actions.h"
#include "rules/context.h"

namespace {

using namespace tolvar;

std::string without(std::string_view text, std::string_view bytes) {
  std::string out;
  for (char c : text)
    if (bytes.find(c) == std::string_view::npos) out += c;
  return out;
}

std::string_view after_line_ends(std::string_view text) {
  std::size_t at = text.find_first_not_of("\r\n\x8d");
  return at == std::string_view::npos ? std::string_view() : text.substr(at);
}

constexpr std::string_view bounced_body = "\x01MSGID: 2:280/2 1234abcd\rHello there\r";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tolvar::fuzz;
  silence_console();
  Scratch::clean();
  const std::string file_bytes(reinterpret_cast<const char*>(data), size);

  // The lines: no zero byte, none longer than 255, and nothing but line
  // structure changed.
  std::string lines;
  append_bounce_lines(file_bytes, lines);
  FUZZ_CHECK(lines.find('\0') == std::string::npos);
  std::size_t line_start = 0;
  for (std::size_t at = lines.find('\r'); at != std::string::npos; at = lines.find('\r', at + 1)) {
    // A carriage return of the file that ends no line is text of a line.
    if (at - line_start <= 255) line_start = at + 1;
  }
  FUZZ_CHECK(lines.size() - line_start <= 255);
  FUZZ_CHECK(lines.empty() || lines.back() == '\r');
  FUZZ_CHECK(without(lines, std::string_view("\r\n\0", 3)) ==
             without(file_bytes, std::string_view("\r\n\0", 3)));

  // A bounce made with the file holds it between the separators, then the
  // bounced message's text.
  const std::string bounce_path = Scratch::path("bounce.txt");
  write_file(bounce_path, file_bytes);
  const std::string directory = Scratch::path("netmail");
  fs::create_directory(directory);
  write_file(directory + "/1.msg",
             stored_message("Old Friend", "Old Sysop", "Hi", 0, bounced_body));

  LayerSettings layer;
  layer.default_zone = 2;
  open_message_base(layer, 1, "");
  AreaHandle* area = open_area(directory, area_open_existing, area_type_msg | area_netmail);
  FUZZ_CHECK(area != nullptr);
  FUZZ_CHECK(area->ops.lock_area(area) == 0);
  MessageContext ctx;
  ctx.current_area = area;
  ctx.current_message = area->ops.open_message(area, msg_read, 1);
  FUZZ_CHECK(ctx.current_message != nullptr);
  FUZZ_CHECK(area->ops.read_message(ctx.current_message, &ctx.header, 0, 0, nullptr, 0, nullptr) ==
             0);
  ActionSettings settings{NetAddress{2, 280, 1, 0}, "Fuzz"};
  std::string reported;
  ActionEnv env{ctx, settings, [&](const std::string& text) { reported += text; }};
  bounce_message(env, bounce_path, 1);
  FUZZ_CHECK(reported == "Bounced msg#1\n");
  area->ops.close_message(ctx.current_message);

  MessageHandle* bounce = area->ops.open_message(area, msg_read, 2);
  FUZZ_CHECK(bounce != nullptr);
  const uint32_t text_length = area->ops.get_text_length(bounce);
  std::string text(text_length, '\0');
  MessageHeader header;
  FUZZ_CHECK(area->ops.read_message(bounce, &header, 0, text_length, text.data(), 0, nullptr) ==
             static_cast<int32_t>(text_length));
  const std::string expected = "\r--\r\r" + lines + "\r--\r\r" + "Hello there\r";
  // Line ends after the control lines are taken as part of the block.
  FUZZ_CHECK(after_line_ends(text) == after_line_ends(expected));
  FUZZ_CHECK(std::string_view(header.to_name) == "Old Friend");
  area->ops.close_message(bounce);
  area->ops.close_area(area);
  close_message_base();
  return 0;
}
