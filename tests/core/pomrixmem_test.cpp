// Zero-filled image blocks: every size comes back zeroed, aligned and
// writable to its last byte, also a block that reuses freed memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "pomrixmem.h"

namespace {

bool bAllZero(const unsigned char* puc, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (puc[i] != 0) return false;
  return true;
}

TEST(ZeroedBlock, SizesAroundTheMappingThreshold) {
  const size_t anSizes[] = {1, 3, 4096, (size_t(1) << 20) - 1, size_t(1) << 20,
                            (size_t(2) << 20) + 1, size_t(18874368)};
  for (size_t nBytes : anSizes) {
    SCOPED_TRACE(nBytes);
    // Dirty a block of the same size first, so that a reused one must be
    // cleared again.
    unsigned char* pucOld = static_cast<unsigned char*>(pvAllocZeroedBlock(nBytes));
    memset(pucOld, 0xA5, nBytes);
    vFreeZeroedBlock(pucOld, nBytes);

    unsigned char* puc = static_cast<unsigned char*>(pvAllocZeroedBlock(nBytes));
    ASSERT_NE(puc, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(puc) % 16, 0u);
    EXPECT_TRUE(bAllZero(puc, nBytes));
    puc[0] = 1;
    puc[nBytes - 1] = 2;
    EXPECT_EQ(puc[nBytes - 1], 2);
    vFreeZeroedBlock(puc, nBytes);
  }
}

TEST(ZeroedBlock, NullIsIgnoredAndHugeRequestsThrow) {
  vFreeZeroedBlock(nullptr, 100);
  vFreeZeroedBlock(nullptr, size_t(64) << 20);
  EXPECT_THROW(pvAllocZeroedBlock(SIZE_MAX - 16), std::bad_alloc);
}

}  // namespace
