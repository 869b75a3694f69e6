// Text forms of attributes and addresses, and the allocation routines.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "rules/mask.h"
#include "rules/memory.h"
#include "rules/text_forms.h"

namespace tolvar {
namespace {

TEST(TextForms, AttributeText) {
  EXPECT_EQ(attribute_text(0), "*");
  EXPECT_EQ(attribute_names(0), "");
  EXPECT_EQ(attribute_text(0x101), "Pvt Loc ");
  EXPECT_EQ(attribute_text(0x4000), "");  // set, but without a name
  EXPECT_EQ(attribute_text(0xFF000000u | 0x400000 | 0x800000), "");
  // Every named bit, in the order of the table rather than of the bits.
  EXPECT_EQ(attribute_text(0xFFFFFFFFu),
            "Dir Imm A/S KFS TFS Pvt Rvd Cra Snt F/a Fwrd Kill Loc Hold Frq Scn Urq Orph "
            "Cpt Rrq XX2 ");
}

TEST(TextForms, AddressText) {
  constexpr uint16_t W = ADDR_WILDCARD;
  EXPECT_EQ(address_text({1, 2, 3, 0}), "1:2/3.0");
  EXPECT_EQ(address_text({W, W, W, W}), "*:*/*.*");
  EXPECT_EQ(address_text({1, W, 3, W}), "1:*/3.*");
  EXPECT_EQ(address_text({0, 0, 0, 0}), "0:0/0.0");
  EXPECT_EQ(address_text({2, 40000, 65535, 32768}), "2:-25536/-1.-32768");
  // Every "-99" shows as a star, also inside a longer number.
  EXPECT_EQ(address_text({static_cast<uint16_t>(-990), 1, 1, static_cast<uint16_t>(-9999)}),
            "*0:1/1.*99");
}

TEST(Allocation, SizesAndContents) {
  const auto block = allocate_block(10);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->size(), 10u);
  EXPECT_EQ(allocate_block(0)->size(), 2u);

  const auto zeroed = allocate_zeroed(3, 4);
  ASSERT_TRUE(zeroed);
  EXPECT_EQ(*zeroed, std::vector<char>(12, '\0'));
  EXPECT_EQ(allocate_zeroed(0, 8)->size(), 2u);
  EXPECT_EQ(allocate_zeroed(8, 0)->size(), 2u);

  EXPECT_EQ(duplicate_text("Sysop").value_or(""), "Sysop");
  EXPECT_EQ(duplicate_text("").value_or("x"), "");
}

TEST(Allocation, ExhaustedMemoryIsToldAndGivesNoBlock) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(allocate_block(SIZE_MAX));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nOut of memory!\n\n \n");

#ifndef __SANITIZE_ADDRESS__  // the address sanitizer aborts instead of failing the request
  testing::internal::CaptureStdout();
  EXPECT_FALSE(allocate_block(std::size_t{1} << 60));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nOut of memory!\n\n \n");
#endif

  // A count times size that does not fit the size type is not wrapped round.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(allocate_zeroed(SIZE_MAX / 2, 4));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\nOut of memory!\n\n");
}

}  // namespace
}  // namespace tolvar
