// Zero-filled buffers for whole images.
#include "pomrixmem.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "pomrixsanitize.h"

namespace {

const size_t kHugePage = size_t(2) << 20;
const size_t kLargestBlock = size_t(1) << 40;

// Blocks from this size on are mapped on their own.  Under AddressSanitizer
// every block comes from the heap, so that overruns of it are still caught.
const size_t kMapFrom = kAddressSanitizer ? SIZE_MAX : kHugePage / 2;

// The mapped length of a block: whole huge pages.
size_t nMappedLength(size_t nBytes) { return (nBytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* pvAllocZeroedBlock(size_t nBytes) {
  if (nBytes == 0) nBytes = 1;
  // No image comes near a terabyte: such a size is a wrapped computation.
  if (nBytes > kLargestBlock) throw std::bad_alloc();
  if (nBytes < kMapFrom) {
    void* pv = calloc(1, nBytes);
    if (pv == nullptr) throw std::bad_alloc();
    return pv;
  }
  const size_t nLength = nMappedLength(nBytes);
  // Map one huge page more than needed and trim both ends, so that the
  // block starts on a huge-page boundary.
  const size_t nSpan = nLength + kHugePage;
  void* pvMap = mmap(nullptr, nSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pvMap == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t nBase = reinterpret_cast<uintptr_t>(pvMap);
  const uintptr_t nStart = (nBase + kHugePage - 1) & ~(uintptr_t(kHugePage) - 1);
  if (nStart > nBase) munmap(pvMap, nStart - nBase);
  const uintptr_t nEnd = nStart + nLength;
  if (nBase + nSpan > nEnd) munmap(reinterpret_cast<void*>(nEnd), nBase + nSpan - nEnd);
  void* pvBlock = reinterpret_cast<void*>(nStart);
  // Only advice: without huge pages the block works the same.
  (void)madvise(pvBlock, nLength, MADV_HUGEPAGE);
  return pvBlock;
}

void vFreeZeroedBlock(void* pvBlock, size_t nBytes) {
  if (pvBlock == nullptr) return;
  if (nBytes == 0) nBytes = 1;
  if (nBytes < kMapFrom)
    free(pvBlock);
  else
    munmap(pvBlock, nMappedLength(nBytes));
}
