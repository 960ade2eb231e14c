// Damaged image files must be refused cleanly.
#include <gtest/gtest.h>

TEST(DamagedFiles, Placeholder) { SUCCEED(); }
