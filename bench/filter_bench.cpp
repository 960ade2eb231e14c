// Resampling speed: a 3072 x 3072 unsigned 16-bit frame to 256 x 256 with
// each filter, into the float image the converter resamples into, and into
// an unsigned 16-bit image.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "Cimage.h"
#include "ImageFilterBSpline.h"
#include "ImageFilterBell.h"
#include "ImageFilterBox.h"
#include "ImageFilterTriangle.h"

namespace {

const int s_nSource = 3072;
const int s_nTarget = 256;

// Built on the first call and then shared by every benchmark, so each filter resamples the same
// pixels and the filling stays outside the timed loops.
Cimage& oSourceFrame() {
  static std::unique_ptr<Cimage> s_po;
  if (!s_po) {
    s_po = std::make_unique<Cimage>(s_nSource, s_nSource, eImage_uI2, Cstring(""));
    s_po->nSetHeader(nullptr);
    unsigned int uSeed = 12345;
    for (int y = 0; y < s_nSource; ++y)
      for (int x = 0; x < s_nSource; ++x) {
        // Unsigned arithmetic wraps modulo 2^32, and the fixed seed repeats the same frame in
        // every run. Bits 16 to 25 give 0 to 1023, so pixels lie in 100 to 1123; the first is 100
        // + 988 = 1088.
        uSeed = uSeed * 1103515245u + 12345u;
        s_po->nSetPixel(x, y, static_cast<unsigned short>(100 + ((uSeed >> 16) & 1023)));
      }
  }
  return *s_po;
}

template <class F>
void BM_Resample(benchmark::State& oState) {
  Cimage& oSrc = oSourceFrame();
  // Argument 0 selects the float target, 1 the unsigned 16-bit one.
  const eImage_data_types eType = oState.range(0) ? eImage_uI2 : eImage_realIEEE;
  Cimage oDst(s_nTarget, s_nTarget, eType, Cstring(""));
  oDst.nSetHeader(nullptr);
  for (auto _ : oState) {
    // Constructed inside the loop, so the filter's set-up counts in the time.
    F oFilter;
    benchmark::DoNotOptimize(oFilter.Apply(oSrc, oDst));
    benchmark::ClobberMemory();
  }
  // Items are source pixels, 9437184 an iteration, not target pixels.
  oState.SetItemsProcessed(oState.iterations() * static_cast<int64_t>(s_nSource) * s_nSource);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Resample, ImageFilterTriangle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Resample, ImageFilterBell)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Resample, ImageFilterBox)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Resample, ImageFilterBSpline)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
