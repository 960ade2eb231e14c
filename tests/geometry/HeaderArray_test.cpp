// Fixed-count number arrays read from one header keyword, all or nothing.
#include "HeaderArray.h"

#include <gtest/gtest.h>

#include "Cimage_header.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;

namespace {

TEST(HeaderArray, StatusesAndOutputs) {
  ScopedEnv oEnv("ARRAY_UNDER_TEST", nullptr);
  const struct {
    const char* pcValue;  // nullptr: keyword absent
    int nNum;
    int nStatus;
    float afOut[3];       // the outputs after the read (start as 7)
  } aCases[] = {
      {"1 2.5 -3", 3, 0, {1, 2.5f, -3}},
      {"  1 2 3 4", 2, 0, {1, 2, 7}},       // leading blanks skipped, extra ignored
      {"\t1\t2 3", 2, 0, {1, 3, 7}},       // a tab ends no element: on after the blank
      {"1 2.5", 3, -1, {7, 7, 7}},          // short
      {"   ", 1, -1, {7, 7, 7}},
      {"1000 n/a", 2, 1, {7, 7, 7}},        // not a number
      {"1 1 many", 3, 1, {7, 7, 7}},
      {"abc 1 2", 3, 1, {7, 7, 7}},
      {"1 2 3", 0, 0, {7, 7, 7}},
      {nullptr, 2, 2, {7, 7, 7}},           // absent
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcValue ? c.pcValue : "(absent)");
    Cimage_header oHeader;
    if (c.pcValue) oHeader.nReplaceValue(Cstring("ARRAY_UNDER_TEST"), c.pcValue);
    float afOut[3] = {7, 7, 7};
    EXPECT_EQ(c.nStatus, nGetHeaderArray(oHeader, Cstring("ARRAY_UNDER_TEST"), c.nNum, afOut));
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(c.afOut[i], afOut[i]) << i;
  }
}

TEST(HeaderArray, IntegersAndTheEnvironment) {
  Cimage_header oHeader;
  oHeader.nReplaceValue(Cstring("ARRAY_UNDER_TEST"), "1 2");
  int anOut[2] = {0, 0};
  {
    // The environment overrides the stored value, as for every lookup.
    ScopedEnv oEnv("ARRAY_UNDER_TEST", "30 99999999999");
    EXPECT_EQ(0, nGetHeaderArray(oHeader, Cstring("ARRAY_UNDER_TEST"), 2, anOut));
  }
  EXPECT_EQ(30, anOut[0]);
  EXPECT_EQ(2147483647, anOut[1]);  // clamped, as the header's own lookup does
  double adOut[2] = {0, 0};
  oHeader.nReplaceValue(Cstring("ARRAY_UNDER_TEST"), "0.25 1e-3");
  EXPECT_EQ(0, nGetHeaderArray(oHeader, Cstring("ARRAY_UNDER_TEST"), 2, adOut));
  EXPECT_DOUBLE_EQ(0.001, adOut[1]);
  // A count far beyond what the text can hold is short at once.
  EXPECT_EQ(-1, nGetHeaderArray(oHeader, Cstring("ARRAY_UNDER_TEST"), 2000000000, adOut));
}

}  // namespace
