/*
 * Writes a file in a scratch folder and expects identical text back.
 */
#include <gtest/gtest.h>

#include "test_support.h"

TEST(Support, ScratchDirHoldsFiles) {
  tolvar::test::ScratchDir dir;
  tolvar::test::write_file(dir / "a.txt", "abc");
  EXPECT_EQ(tolvar::test::read_file(dir / "a.txt"), "abc");
}
