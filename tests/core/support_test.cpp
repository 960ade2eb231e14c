// Checks the test helpers themselves: the fixture index and the temporary directory.
#include <gtest/gtest.h>

#include "test_support.h"

TEST(TestSupport, ExpectedIndexReadsEveryFixture) {
  POMRIX_REQUIRE_FIXTURES();
  pomrix_test::ExpectedImage img;
  ASSERT_TRUE(pomrix_test::LoadExpected("mar345_192.mar2300", &img));
  EXPECT_EQ(img.size1, 192);
  EXPECT_EQ(img.size2, 192);
  EXPECT_EQ(img.max, 162796);
  EXPECT_FALSE(img.pixels.empty());
  EXPECT_FALSE(pomrix_test::LoadExpected("no-such-file", &img));
}

TEST(TestSupport, TempDirIsRemoved) {
  std::string path;
  {
    // The inner block ends the directory's lifetime before the last check. It still holds a file
    // then, so removal has to cope with a directory that is not empty.
    pomrix_test::TempDir dir;
    // Copied out because dir no longer exists when the path is checked.
    path = dir.path();
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(pomrix_test::WriteFile(dir.file("a"), std::string("xyz")));
    EXPECT_EQ(pomrix_test::ReadFile(dir.file("a")), "xyz");
  }
  EXPECT_FALSE(pomrix_test::FileExists(path));
}
