// The byte-offset decoder of CBF binary sections.
#include "cbf_byteoffset.h"

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define POMRIX_CBF_AVX2 1
#include <immintrin.h>
#endif

using cbf_detail::kLongestElement;
using cbf_detail::uiLoad32;

size_t nCbfDecodeByteOffsetPiece(const uint8_t* pcData, size_t nLen, int32_t* pnOut,
                                 size_t nElements, tCbfByteOffsetState* pstState) {
  auto fnStore = [pnOut](size_t n, uint32_t v) { pnOut[n] = static_cast<int32_t>(v); };
  return nCbfDecodeByteOffsetInto(pcData, nLen, nElements, pstState, fnStore);
}

namespace {

// Stores counts one at a time; the scalar half of nCbfDecodeByteOffsetCounts.
struct tCountStore {
  int32_t* m_pnOut;
  int32_t m_nAdd;
  int32_t m_nMin;
  int32_t m_nMax;
  void operator()(size_t i, uint32_t uiValue) {
    const int32_t nValue = static_cast<int32_t>(uiValue);
    m_nMin = nValue < m_nMin ? nValue : m_nMin;
    m_nMax = nValue > m_nMax ? nValue : m_nMax;
    m_pnOut[i] = nCbfStoredCount(nValue, m_nAdd);
  }
};

#if defined(__SSE2__)
// Signed 32-bit lane maximum and minimum without SSE4.1.
inline __m128i vMax32(__m128i a, __m128i b) {
  const __m128i m = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
}
inline __m128i vMin32(__m128i a, __m128i b) {
  const __m128i m = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(m, b), _mm_andnot_si128(m, a));
}
#endif

}  // namespace

size_t cbf_detail::nDecodeCountsSse2(const uint8_t* pcData, size_t nLen, size_t nElements,
                                     tCbfByteOffsetState* pstState, int32_t* pnOut, int32_t nAdd,
                                     int32_t* pnMin, int32_t* pnMax) {
  if (pcData == nullptr) nLen = 0;
  if (pstState->nDecoded >= nElements) return 0;
  tCountStore tStore{pnOut, nAdd, *pnMin, *pnMax};
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i vEscape = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i vZero = _mm_setzero_si128();
  const __m128i vLargest = _mm_set1_epi32(INT32_MAX);
  const __m128i vAdd = _mm_set1_epi32(nAdd);
  __m128i vMin = _mm_set1_epi32(tStore.m_nMin);
  __m128i vMax = _mm_set1_epi32(tStore.m_nMax);
  size_t n = pstState->nDecoded;
  uint32_t v = pstState->uiLast;
  while (true) {
    // Sixteen one-byte deltas: their running sums in 16-bit lanes (at most
    // 8 x 128 in size), widened to 32 bits on the running value.
    while (nElements - n >= 16 && nLen - i >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcData + i));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(x, vEscape)) != 0) break;
      __m128i lo = _mm_srai_epi16(_mm_unpacklo_epi8(x, x), 8);
      __m128i hi = _mm_srai_epi16(_mm_unpackhi_epi8(x, x), 8);
      lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 2));
      hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 2));
      lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 4));
      hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 4));
      lo = _mm_add_epi16(lo, _mm_slli_si128(lo, 8));
      hi = _mm_add_epi16(hi, _mm_slli_si128(hi, 8));
      const __m128i vBase = _mm_set1_epi32(static_cast<int32_t>(v));
      __m128i a[4];
      a[0] = _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(lo, lo), 16), vBase);
      a[1] = _mm_add_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(lo, lo), 16), vBase);
      const __m128i vMid = _mm_shuffle_epi32(a[1], 0xff);  // the eighth value
      a[2] = _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(hi, hi), 16), vMid);
      a[3] = _mm_add_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(hi, hi), 16), vMid);
      for (int k = 0; k < 4; ++k) {
        vMin = vMin32(vMin, a[k]);
        vMax = vMax32(vMax, a[k]);
        const __m128i vNegative = _mm_cmpgt_epi32(vZero, a[k]);
        const __m128i vAtLargest = _mm_cmpeq_epi32(a[k], vLargest);
        const __m128i vStored =
            _mm_andnot_si128(vNegative, _mm_add_epi32(a[k], _mm_andnot_si128(vAtLargest, vAdd)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pnOut + n + 4 * static_cast<size_t>(k)),
                         vStored);
      }
      v = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi32(a[3], 0xff)));
      n += 16;
      i += 16;
    }
    if (n >= nElements || i >= nLen) break;
    // Up to sixteen elements of any width one by one, then back to the runs.
    tCbfByteOffsetState tOne{v, n};
    const size_t nStep = nCbfDecodeByteOffsetInto(
        pcData + i, nLen - i, nElements - n < 16 ? nElements : n + 16, &tOne, tStore);
    if (tOne.nDecoded == n) break;  // an element cut by the end of the bytes
    i += nStep;
    n = tOne.nDecoded;
    v = tOne.uiLast;
  }
  int32_t anLanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(anLanes), vMin);
  for (int32_t nLane : anLanes) tStore.m_nMin = nLane < tStore.m_nMin ? nLane : tStore.m_nMin;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(anLanes), vMax);
  for (int32_t nLane : anLanes) tStore.m_nMax = nLane > tStore.m_nMax ? nLane : tStore.m_nMax;
  pstState->nDecoded = n;
  pstState->uiLast = v;
#else
  i = nCbfDecodeByteOffsetInto(pcData, nLen, nElements, pstState, tStore);
#endif
  *pnMin = tStore.m_nMin;
  *pnMax = tStore.m_nMax;
  return i;
}

#if defined(POMRIX_CBF_AVX2)

namespace {

// Lane masks of the leading k of sixteen lanes: kLeadingLanes + 16 - k for
// lanes 0-7, kLeadingLanes + 24 - k for lanes 8-15.
alignas(32) const int32_t kLeadingLanes[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                               -1, -1, -1, -1, -1, 0,  0,  0,  0,  0,  0,
                                               0,  0,  0,  0,  0,  0,  0,  0,  0,  0};

// The stored count of each lane: 0 when negative, else the value plus nAdd
// (vAdd) kept within 32 bits (vBelowLargest: INT32_MAX - nAdd).
__attribute__((target("avx2"))) inline __m256i vStoredCounts(__m256i a, __m256i vBelowLargest,
                                                             __m256i vAdd) {
  return _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), a),
                             _mm256_add_epi32(_mm256_min_epi32(a, vBelowLargest), vAdd));
}

}  // namespace

bool cbf_detail::bAvx2Decoder() {
  return __builtin_cpu_supports("avx2");
}

// Sixteen bytes at a time: their leading one-byte deltas (all sixteen, or
// those before the first escape) are summed in 16-bit lanes (at most
// 16 x 128 in size), widened to 32 bits on the running value and stored;
// an escaped element is decoded on its own, and the next sixteen bytes are
// taken right after it.
__attribute__((target("avx2"))) size_t cbf_detail::nDecodeCountsAvx2(
    const uint8_t* pcData, size_t nLen, size_t nElements, tCbfByteOffsetState* pstState,
    int32_t* pnOut, int32_t nAdd, int32_t* pnMin, int32_t* pnMax) {
  if (pcData == nullptr) nLen = 0;
  if (pstState->nDecoded >= nElements) return 0;
  tCountStore tStore{pnOut, nAdd, *pnMin, *pnMax};
  const __m128i vEscape = _mm_set1_epi8(static_cast<char>(0x80));
  const __m256i vBelowLargest = _mm256_set1_epi32(INT32_MAX - nAdd);
  const __m256i vAdd = _mm256_set1_epi32(nAdd);
  const __m256i vLargest = _mm256_set1_epi32(INT32_MAX);
  const __m256i vSmallest = _mm256_set1_epi32(INT32_MIN);
  const __m256i vLast = _mm256_set1_epi32(7);
  __m256i vMin = _mm256_set1_epi32(tStore.m_nMin);
  __m256i vMax = _mm256_set1_epi32(tStore.m_nMax);
  size_t n = pstState->nDecoded;
  size_t i = 0;
  uint32_t v = pstState->uiLast;
  while (nElements - n >= 16 && nLen - i >= 16) {
    __m256i vBase = _mm256_set1_epi32(static_cast<int32_t>(v));
    size_t k = 16;
    while (nElements - n >= 16 && nLen - i >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcData + i));
      const unsigned uEscapes =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vEscape)));
      k = uEscapes == 0 ? 16 : static_cast<size_t>(__builtin_ctz(uEscapes));
      if (k == 0) break;
      __m256i d = _mm256_cvtepi8_epi16(x);
      d = _mm256_add_epi16(d, _mm256_slli_si256(d, 2));
      d = _mm256_add_epi16(d, _mm256_slli_si256(d, 4));
      d = _mm256_add_epi16(d, _mm256_slli_si256(d, 8));
      const __m256i a0 =
          _mm256_add_epi32(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(d)), vBase);
      const __m256i a1 = _mm256_add_epi32(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(d, 1)),
                                          _mm256_permutevar8x32_epi32(a0, vLast));
      __m256i* pvOut = reinterpret_cast<__m256i*>(pnOut + n);
      if (k == 16) {
        _mm256_storeu_si256(pvOut, vStoredCounts(a0, vBelowLargest, vAdd));
        _mm256_storeu_si256(pvOut + 1, vStoredCounts(a1, vBelowLargest, vAdd));
        vMin = _mm256_min_epi32(vMin, _mm256_min_epi32(a0, a1));
        vMax = _mm256_max_epi32(vMax, _mm256_max_epi32(a0, a1));
        vBase = _mm256_permutevar8x32_epi32(a1, vLast);
        n += 16;
        i += 16;
        continue;
      }
      // Only the k lanes before the escape are elements, and only they are
      // stored: nothing past the elements decoded is written.
      const __m256i m0 =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLeadingLanes + 16 - k));
      const __m256i m1 =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLeadingLanes + 24 - k));
      _mm256_maskstore_epi32(pnOut + n, m0, vStoredCounts(a0, vBelowLargest, vAdd));
      _mm256_maskstore_epi32(pnOut + n + 8, m1, vStoredCounts(a1, vBelowLargest, vAdd));
      vMin = _mm256_min_epi32(vMin, _mm256_min_epi32(_mm256_blendv_epi8(vLargest, a0, m0),
                                                     _mm256_blendv_epi8(vLargest, a1, m1)));
      vMax = _mm256_max_epi32(vMax, _mm256_max_epi32(_mm256_blendv_epi8(vSmallest, a0, m0),
                                                     _mm256_blendv_epi8(vSmallest, a1, m1)));
      const __m256i vLane = _mm256_set1_epi32(static_cast<int32_t>((k - 1) & 7));
      vBase = _mm256_permutevar8x32_epi32(k <= 8 ? a0 : a1, vLane);
      n += k;
      i += k;
      break;
    }
    v = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(vBase)));
    if (k == 16) break;  // fewer than sixteen bytes or elements left
    // The escaped element at i.
    if (nLen - i >= kLongestElement) {
      i += cbf_detail::nWholeEscape(pcData + i, &v);
      tStore(n++, v);
    } else {
      // Near the end of the bytes: an escape cut by it is left, as are the
      // bytes after it.
      tCbfByteOffsetState tOne{v, n};
      const size_t nStep = nCbfDecodeByteOffsetInto(pcData + i, nLen - i, n + 1, &tOne, tStore);
      if (tOne.nDecoded == n) break;
      i += nStep;
      n = tOne.nDecoded;
      v = tOne.uiLast;
    }
  }
  // The last elements one by one.
  tCbfByteOffsetState tRest{v, n};
  i += nCbfDecodeByteOffsetInto(pcData + i, nLen - i, nElements, &tRest, tStore);
  alignas(32) int32_t anLanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(anLanes), vMin);
  for (int32_t nLane : anLanes) tStore.m_nMin = nLane < tStore.m_nMin ? nLane : tStore.m_nMin;
  _mm256_store_si256(reinterpret_cast<__m256i*>(anLanes), vMax);
  for (int32_t nLane : anLanes) tStore.m_nMax = nLane > tStore.m_nMax ? nLane : tStore.m_nMax;
  *pstState = tRest;
  *pnMin = tStore.m_nMin;
  *pnMax = tStore.m_nMax;
  return i;
}

#else

bool cbf_detail::bAvx2Decoder() { return false; }

size_t cbf_detail::nDecodeCountsAvx2(const uint8_t* pcData, size_t nLen, size_t nElements,
                                     tCbfByteOffsetState* pstState, int32_t* pnOut, int32_t nAdd,
                                     int32_t* pnMin, int32_t* pnMax) {
  return nDecodeCountsSse2(pcData, nLen, nElements, pstState, pnOut, nAdd, pnMin, pnMax);
}

#endif

size_t nCbfDecodeByteOffsetCounts(const uint8_t* pcData, size_t nLen, size_t nElements,
                                  tCbfByteOffsetState* pstState, int32_t* pnOut, int32_t nAdd,
                                  int32_t* pnMin, int32_t* pnMax) {
  static const bool s_bAvx2 = cbf_detail::bAvx2Decoder();
  if (s_bAvx2)
    return cbf_detail::nDecodeCountsAvx2(pcData, nLen, nElements, pstState, pnOut, nAdd, pnMin,
                                         pnMax);
  return cbf_detail::nDecodeCountsSse2(pcData, nLen, nElements, pstState, pnOut, nAdd, pnMin,
                                       pnMax);
}

size_t nCbfDecodeByteOffset(const uint8_t* pcData, size_t nLen, int32_t* pnOut,
                            size_t nElements) {
  tCbfByteOffsetState st;
  nCbfDecodeByteOffsetPiece(pcData, nLen, pnOut, nElements, &st);
  return st.nDecoded;
}
