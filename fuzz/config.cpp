// The configuration reader, the mask listing and mask_matches. The input is
// a configuration file. A fatal diagnostic makes the reader give false and
// leaves the process running; the masks it read are listed and tested.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/config.h"
#include "fuzz_support.h"
#include "rules/listing.h"
#include "rules/mask.h"
#include "rules/match.h"

namespace {

using namespace tolvar;

std::string listing_of(const RunConfig& config) {
  std::string all = list_masks(config.masks);
  all += "\n" + config.log_path + "\n" + config.origin_text + "\n" + config.hudson_path + "\n";
  for (const std::string& area : config.scan_areas) all += area + "\n";
  all += std::to_string(config.flags_kludges);
  return all;
}

uint16_t concrete(uint16_t component) { return component == ADDR_WILDCARD ? 5 : component; }

NetAddress concrete(const NetAddress& a) {
  return {concrete(a.zone), concrete(a.net), concrete(a.node), concrete(a.point)};
}

// A pattern that names its own text: not negated, and a containment pattern
// without double-byte characters (which contain_text never finds).
bool literal_name(const std::string& name) {
  if (name.empty()) return true;
  if (name[0] == '!') return false;
  if (name[0] != '~') return true;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// A header made of the pattern's own values.
MessageHeader header_for(const MaskPattern& p) {
  MessageHeader header;
  set_text_field(header.from_name, p.from_name);
  set_text_field(header.to_name, p.to_name);
  set_text_field(header.subject, p.subject);
  header.orig = concrete(p.from_addr);
  header.dest = concrete(p.to_addr);
  header.attr = p.attr_on;
  return header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tolvar::fuzz;
  silence_console();
  Scratch::clean();
  const std::string path = Scratch::path("tolvar.cfg");
  write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));

  RunConfig config;
  const bool read = read_config_file(path, config);
  const std::string listing = listing_of(config);

  // The same file reads the same way again.
  RunConfig again;
  FUZZ_CHECK(read_config_file(path, again) == read);
  FUZZ_CHECK(listing_of(again) == listing);

  MessageHeader plain;
  set_text_field(plain.from_name, "Anna Sysop");
  set_text_field(plain.to_name, "Postmaster");
  set_text_field(plain.subject, "Re: [announce] news");
  plain.orig = {2, 280, 1, 0};
  plain.dest = {2, 280, 2, 7};
  plain.attr = attr_private | attr_local;

  for (const Mask& mask : config.masks) {
    (void)describe_action(mask);
    const MaskPattern& p = mask.pattern;
    (void)mask_matches(p, plain);
    (void)mask_matches(mask.rewrite, plain);
    FUZZ_CHECK(p.from_name.size() <= 35 && p.to_name.size() <= 35 && p.subject.size() <= 71);
    // Every pattern without a negation accepts a header of its own values.
    const MessageHeader own = header_for(p);
    if (literal_name(p.from_name) && literal_name(p.to_name) && literal_name(p.subject) &&
        p.from_negated == 0 && p.to_negated == 0 && (p.attr_on & p.attr_off) == 0) {
      FUZZ_CHECK(mask_matches(p, own));
    }
    // A negated address rejects exactly what the plain one accepts.
    MaskPattern flipped = p;
    flipped.from_negated = p.from_negated ? 0 : 1;
    if (mask_matches(p, own)) FUZZ_CHECK(!mask_matches(flipped, own));
  }
  return 0;
}
