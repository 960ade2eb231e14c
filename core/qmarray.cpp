// Allocation hooks of the growable arrays.
#include "qmarray.h"

#include <cstdio>
#include <cstdlib>

void* itr_malloc(int nSize) {
  // A negative size would turn into a huge size_t in the cast below.
  if (nSize <= 0) return nullptr;
  return std::malloc(static_cast<size_t>(nSize));
}

void itr_free(void* pvPointer) {
  if (pvPointer != nullptr) std::free(pvPointer);
}

void itr_vFatal(const char* pcWhat) {
  std::fprintf(stderr, "FATAL ERROR in itr: %s!\n", pcWhat);
  // abort need not flush stdio buffers, so pending output goes out first.
  std::fflush(stdout);
  std::abort();
}
