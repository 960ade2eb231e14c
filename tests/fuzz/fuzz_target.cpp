// libFuzzer target: each input is one call of a shared entry function,
// chosen when the target is compiled (POMRIX_FUZZ_ENTRY names it).
#include <cstddef>
#include <cstdint>

#include "cbf_parse.h"
#include "fuzz_entries.h"

#ifndef POMRIX_FUZZ_ENTRY
#error "POMRIX_FUZZ_ENTRY must name the entry function of the target"
#endif

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pomrix_fuzz::vPrepareProcess(true);
  // CBFlib parses in this process, where the fuzzer's coverage and the
  // sanitizers see inside it (the readers run it in a helper process).
  vSetCbfParseInHelper(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t nSize) {
  pomrix_fuzz::POMRIX_FUZZ_ENTRY(pucData, nSize);
  return 0;
}
