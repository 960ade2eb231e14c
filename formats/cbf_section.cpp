// The binary section of a CBF file: framing check, byte-offset decoder, MD5.
#include "cbf_section.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define POMRIX_CBF_AVX2 1
#include <immintrin.h>
#endif

namespace {

const char kBoundary[] = "--CIF-BINARY-FORMAT-SECTION--";
constexpr size_t kBoundaryLen = sizeof(kBoundary) - 1;
const uint8_t kStartMarker[4] = {0x0c, 0x1a, 0x04, 0xd5};
using cbf_detail::kLongestElement;
using cbf_detail::uiLoad32;

std::string sTrim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return s.substr(b, e - b);
}

std::string sUnquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

bool bSameNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char ca = a[i], cb = b[i];
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb - 'A' + 'a');
    if (ca != cb) return false;
  }
  return true;
}

// A plain decimal number of at most 18 digits, with or without a leading
// "+" (as CBFlib reads it); -1 when the text is not one.
long long llDecimal(const std::string& s) {
  std::string t = sTrim(s);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty() || t.size() > 18) return -1;
  long long ll = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return -1;
    ll = ll * 10 + (c - '0');
  }
  return ll;
}

// The conversions parameter of a Content-Type value, unquoted.
std::string sConversions(const std::string& sValue) {
  std::string sLower(sValue);
  for (char& c : sLower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  size_t n = sLower.find("conversions=");
  if (n == std::string::npos) return std::string();
  std::string sRest = sValue.substr(n + std::strlen("conversions="));
  if (!sRest.empty() && sRest[0] == '"') {
    size_t nEnd = sRest.find('"', 1);
    return nEnd == std::string::npos ? sRest.substr(1) : sRest.substr(1, nEnd - 1);
  }
  size_t nEnd = sRest.find_first_of(" \t\r\n;");
  return sTrim(sRest.substr(0, nEnd));
}

// Stores one header field; false when a count or size in it is not a plain
// number.
bool bTakeField(const std::string& sName, const std::string& sRawValue, tCbfSection* ps,
                bool* pbEncodingSeen) {
  const std::string sValue = sTrim(sRawValue);
  if (bSameNoCase(sName, "Content-Type")) {
    ps->sConversions = sConversions(sValue);
  } else if (bSameNoCase(sName, "Content-Transfer-Encoding")) {
    ps->bBinaryEncoding = bSameNoCase(sValue, "BINARY");
    *pbEncodingSeen = true;
  } else if (bSameNoCase(sName, "X-Binary-Size")) {
    ps->llSize = llDecimal(sValue);
    if (ps->llSize < 0) return false;
  } else if (bSameNoCase(sName, "X-Binary-ID")) {
    ps->llId = llDecimal(sValue);
    if (ps->llId < 0) return false;
  } else if (bSameNoCase(sName, "X-Binary-Number-of-Elements")) {
    ps->llElements = llDecimal(sValue);
    if (ps->llElements < 0) return false;
  } else if (bSameNoCase(sName, "X-Binary-Size-Fastest-Dimension") ||
             bSameNoCase(sName, "X-Binary-Size-Second-Dimension") ||
             bSameNoCase(sName, "X-Binary-Size-Third-Dimension") ||
             bSameNoCase(sName, "X-Binary-Size-Padding")) {
    if (llDecimal(sValue) < 0) return false;
  } else if (bSameNoCase(sName, "X-Binary-Element-Type")) {
    ps->sElementType = sUnquote(sValue);
  } else if (bSameNoCase(sName, "X-Binary-Element-Byte-Order")) {
    ps->sByteOrder = sValue;
  } else if (bSameNoCase(sName, "Content-MD5")) {
    ps->sMd5 = sValue;
  }
  return true;
}

// A character of a MIME field name: any printable one but the colon.
bool bNameChar(uint8_t c) { return c > 0x20 && c < 0x7f && c != ':'; }

}  // namespace

// ---- byte-offset decoding ----------------------------------------------------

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

// ---- MD5 ---------------------------------------------------------------------

namespace {

const uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};
inline uint32_t uiRotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

}  // namespace

CcbfMd5::CcbfMd5()
    : m_auiState{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u}, m_aucBuffer{} {}

// Each step adds the message word and the constant to a first: they do not
// wait for the step before, whose result b only the function and the last
// additions need.  The second round's function (b & d) | (c & ~d) is the
// sum of its two disjoint masks, so c & ~d is added before b is known.
#define POMRIX_MD5_STEP(f, a, b, c, d, x, k, s) \
  (a) += (x) + (k);                             \
  (a) += f((b), (c), (d));                      \
  (a) = uiRotl((a), (s)) + (b)
#define POMRIX_MD5_STEP_G(a, b, c, d, x, k, s) \
  (a) += (x) + (k);                            \
  (a) += (c) & ~(d);                           \
  (a) += (b) & (d);                            \
  (a) = uiRotl((a), (s)) + (b)
#define POMRIX_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define POMRIX_MD5_H(x, y, z) ((x) ^ ((y) ^ (z)))
#define POMRIX_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void CcbfMd5::vBlock(const uint8_t* pcBlock) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = uiLoad32(pcBlock + 4 * i);
  uint32_t a = m_auiState[0], b = m_auiState[1], c = m_auiState[2], d = m_auiState[3];
  // The 64 steps in four rounds of 16, each with its function, message word
  // order, constants and shifts.
  for (int i = 0; i < 16; i += 4) {
    POMRIX_MD5_STEP(POMRIX_MD5_F, a, b, c, d, m[i], kMd5K[i], 7);
    POMRIX_MD5_STEP(POMRIX_MD5_F, d, a, b, c, m[i + 1], kMd5K[i + 1], 12);
    POMRIX_MD5_STEP(POMRIX_MD5_F, c, d, a, b, m[i + 2], kMd5K[i + 2], 17);
    POMRIX_MD5_STEP(POMRIX_MD5_F, b, c, d, a, m[i + 3], kMd5K[i + 3], 22);
  }
  for (int i = 16; i < 32; i += 4) {
    POMRIX_MD5_STEP_G(a, b, c, d, m[(5 * i + 1) & 15], kMd5K[i], 5);
    POMRIX_MD5_STEP_G(d, a, b, c, m[(5 * i + 6) & 15], kMd5K[i + 1], 9);
    POMRIX_MD5_STEP_G(c, d, a, b, m[(5 * i + 11) & 15], kMd5K[i + 2], 14);
    POMRIX_MD5_STEP_G(b, c, d, a, m[(5 * i + 16) & 15], kMd5K[i + 3], 20);
  }
  for (int i = 32; i < 48; i += 4) {
    POMRIX_MD5_STEP(POMRIX_MD5_H, a, b, c, d, m[(3 * i + 5) & 15], kMd5K[i], 4);
    POMRIX_MD5_STEP(POMRIX_MD5_H, d, a, b, c, m[(3 * i + 8) & 15], kMd5K[i + 1], 11);
    POMRIX_MD5_STEP(POMRIX_MD5_H, c, d, a, b, m[(3 * i + 11) & 15], kMd5K[i + 2], 16);
    POMRIX_MD5_STEP(POMRIX_MD5_H, b, c, d, a, m[(3 * i + 14) & 15], kMd5K[i + 3], 23);
  }
  for (int i = 48; i < 64; i += 4) {
    POMRIX_MD5_STEP(POMRIX_MD5_I, a, b, c, d, m[(7 * i) & 15], kMd5K[i], 6);
    POMRIX_MD5_STEP(POMRIX_MD5_I, d, a, b, c, m[(7 * i + 7) & 15], kMd5K[i + 1], 10);
    POMRIX_MD5_STEP(POMRIX_MD5_I, c, d, a, b, m[(7 * i + 14) & 15], kMd5K[i + 2], 15);
    POMRIX_MD5_STEP(POMRIX_MD5_I, b, c, d, a, m[(7 * i + 21) & 15], kMd5K[i + 3], 21);
  }
  m_auiState[0] += a;
  m_auiState[1] += b;
  m_auiState[2] += c;
  m_auiState[3] += d;
}

#undef POMRIX_MD5_STEP
#undef POMRIX_MD5_F
#undef POMRIX_MD5_STEP_G
#undef POMRIX_MD5_H
#undef POMRIX_MD5_I

void CcbfMd5::vUpdate(const uint8_t* pcData, size_t nLen) {
  if (pcData == nullptr || nLen == 0) return;
  m_ullBytes += nLen;
  if (m_nBuffered > 0) {
    const size_t nTake = nLen < 64 - m_nBuffered ? nLen : 64 - m_nBuffered;
    std::memcpy(m_aucBuffer + m_nBuffered, pcData, nTake);
    m_nBuffered += nTake;
    pcData += nTake;
    nLen -= nTake;
    if (m_nBuffered < 64) return;
    vBlock(m_aucBuffer);
    m_nBuffered = 0;
  }
  while (nLen >= 64) {
    vBlock(pcData);
    pcData += 64;
    nLen -= 64;
  }
  std::memcpy(m_aucBuffer, pcData, nLen);
  m_nBuffered = nLen;
}

std::string CcbfMd5::sFinalBase64() {
  const uint64_t ullBits = m_ullBytes * 8;
  uint8_t aucPad[72] = {0x80};
  const size_t nPad = (m_nBuffered < 56 ? 56 : 120) - m_nBuffered;
  for (int i = 0; i < 8; ++i) aucPad[nPad + static_cast<size_t>(i)] = static_cast<uint8_t>(ullBits >> (8 * i));
  vUpdate(aucPad, nPad + 8);
  uint8_t aucDigest[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) aucDigest[4 * i + j] = static_cast<uint8_t>(m_auiState[i] >> (8 * j));
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (int i = 0; i < 16; i += 3) {
    const uint32_t u = static_cast<uint32_t>(aucDigest[i]) << 16 |
                       (i + 1 < 16 ? static_cast<uint32_t>(aucDigest[i + 1]) << 8 : 0u) |
                       (i + 2 < 16 ? static_cast<uint32_t>(aucDigest[i + 2]) : 0u);
    s += kAlphabet[(u >> 18) & 63];
    s += kAlphabet[(u >> 12) & 63];
    s += i + 1 < 16 ? kAlphabet[(u >> 6) & 63] : '=';
    s += i + 2 < 16 ? kAlphabet[u & 63] : '=';
  }
  return s;
}

// ---- MD5 of a file's bytes in a worker thread --------------------------------

size_t nCbfReadAt(int nFd, long long llOffset, uint8_t* pcBuffer, size_t nWant) {
  size_t nDone = 0;
  while (nDone < nWant) {
    const ssize_t n = pread(nFd, pcBuffer + nDone, nWant - nDone,
                            static_cast<off_t>(llOffset) + static_cast<off_t>(nDone));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    nDone += static_cast<size_t>(n);
  }
  return nDone;
}

CcbfFileMd5::CcbfFileMd5(int nFd, long long llOffset, long long llBytes, bool bThread)
    : m_nFd(nFd),
      m_llOffset(llOffset),
      m_llBytes(llBytes > 0 ? llBytes : 0),
      m_vecPiece(kPieceBytes) {
  if (!bThread) return;
  // The worker starts with every signal blocked, so that the process's
  // signals keep going to the threads that expect them.
  sigset_t tAll, tBefore;
  sigfillset(&tAll);
  const bool bMasked = pthread_sigmask(SIG_BLOCK, &tAll, &tBefore) == 0;
  try {
    m_oThread = std::thread(&CcbfFileMd5::vHashAll, this);
  } catch (const std::system_error&) {
    // No thread: hashed by sFinalBase64.
  }
  if (bMasked) pthread_sigmask(SIG_SETMASK, &tBefore, nullptr);
}

CcbfFileMd5::~CcbfFileMd5() {
  m_bAbandon.store(true, std::memory_order_relaxed);
  if (m_oThread.joinable()) m_oThread.join();
}

void CcbfFileMd5::vHashAll() {
  long long llDone = 0;
  while (llDone < m_llBytes && !m_bAbandon.load(std::memory_order_relaxed)) {
    const size_t nWant =
        static_cast<size_t>(std::min<long long>(static_cast<long long>(kPieceBytes), m_llBytes - llDone));
    const size_t nGot = nCbfReadAt(m_nFd, m_llOffset + llDone, m_vecPiece.data(), nWant);
    m_oMd5.vUpdate(m_vecPiece.data(), nGot);
    llDone += static_cast<long long>(nGot);
    if (nGot < nWant) {
      m_bShort = true;
      return;
    }
  }
}

std::string CcbfFileMd5::sFinalBase64() {
  if (m_oThread.joinable())
    m_oThread.join();
  else
    vHashAll();
  if (m_bShort) return std::string();
  return m_oMd5.sFinalBase64();
}

// ---- framing -----------------------------------------------------------------

namespace {

// The longest MIME header line or field value taken: a header that runs on
// without its line ends is damage, not text to be held in memory.
constexpr size_t kLongestHeaderText = 65536;

// Follows a file's text the way CBFlib's parser meets it, fed the bytes in
// order, and checks the framing of each binary section on the way:
//  - the CIF text, where a line that starts with ";" opens a text field and
//    the next such line closes it;
//  - in a text field, a line that is the boundary opens a section; any
//    other line that starts with the boundary text is one CBFlib fails on;
//  - the MIME header, "Name: value" lines (no control characters in them)
//    and their continuation lines, up to a line of nothing but blanks;
//  - a binary section's start marker right after its header, then its
//    X-Binary-Size data bytes, which the caller skips;
//  - after the data, CBFlib skips padding and all up to the first "----",
//    the end of the closing boundary "--CIF-BINARY-FORMAT-SECTION----";
//  - an encoded section's text, up to its closing boundary;
//  - after a section, CBFlib skips the rest of its text field, whatever it
//    holds, up to the line starting with ";" that ends it.
// A start marker in the text that does not begin a section's data is
// damage: binary data CBFlib's parser would read as text.  Lines end at CR,
// LF, CR LF or LF CR.
class CframingScan {
 public:
  CframingScan(long long llFileBytes, std::vector<tCbfSection>* pvecSections)
      : m_llFileBytes(llFileBytes), m_pvecSections(pvecSections) {}

  // The file offset of the next byte wanted; past a section's data once its
  // start marker has been taken.
  long long llNext() const { return m_llNext; }
  bool bDamaged() const { return m_eVerdict != eCbfFramingGood; }

  // Takes the bytes pc[0, n) at llNext(): all of them, or those up to the
  // end of a start marker or the first damage.
  void vTake(const uint8_t* pc, size_t n);

  // The verdict once every byte up to the end of the file has been taken.
  eCbfFraming eEnd() {
    if (!bDamaged() && (m_eState == kHeader || m_eState == kMarker || m_eState == kAfterData))
      m_eVerdict = eCbfFramingDamaged;  // a header, marker or closing boundary missing
    return m_eVerdict;
  }

 private:
  enum eState { kText, kField, kEncoded, kHeader, kMarker, kAfterData, kFieldRest };

  void vDamage(eCbfFraming e = eCbfFramingDamaged) { m_eVerdict = e; }
  // Follows the start marker's bytes; true when c ends one.
  bool bMarkerEnds(uint8_t c) {
    m_nMarker = c == kStartMarker[m_nMarker] ? m_nMarker + 1 : (c == kStartMarker[0] ? 1 : 0);
    return m_nMarker == sizeof(kStartMarker);
  }
  // One byte of CIF text, of a text field or of an encoded section.
  void vTextByte(uint8_t c, long long llAt);
  // One byte of a MIME header; false when it is to be taken again in the
  // state the header's end leads to.
  bool bHeaderByte(uint8_t c);
  void vHeaderLine();
  void vHeaderEnd();

  const long long m_llFileBytes;
  std::vector<tCbfSection>* const m_pvecSections;
  eCbfFraming m_eVerdict = eCbfFramingGood;
  eState m_eState = kText;
  long long m_llNext = 0;
  // Text: at the start of a line; the boundary characters the line starts
  // with (-1 when it starts otherwise); the start marker's bytes just seen.
  bool m_bLineStart = true;
  long long m_llLineStart = 0;
  int m_nBoundary = -1;
  size_t m_nMarker = 0;
  // Header: the line so far, the line end waiting for its pair, the field
  // being read.
  tCbfSection m_tSection;
  bool m_bBoundaryLine = false;
  bool m_bContinuation = false;  // the line so far continues a field
  uint8_t m_cLineEnd = 0;
  std::string m_sLine;
  std::string m_sName, m_sValue;
  bool m_bField = false;
  bool m_bEncodingSeen = false;
  // After the data: the dashes in a row.
  int m_nDashes = 0;
};

void CframingScan::vTextByte(uint8_t c, long long llAt) {
  if (bMarkerEnds(c)) return vDamage();  // binary data in the text
  if (m_bLineStart) {
    m_bLineStart = false;
    m_llLineStart = llAt;
    m_nBoundary = -1;
    if (c == ';') {
      m_eState = m_eState == kText ? kField : kText;
      return;
    }
    if (m_eState != kText && c == '-') m_nBoundary = 0;
  }
  if (c == '\r' || c == '\n') m_bLineStart = true;
  if (m_nBoundary < 0) return;
  const size_t nSeen = static_cast<size_t>(m_nBoundary);
  if (nSeen < kBoundaryLen) {
    m_nBoundary = c == static_cast<uint8_t>(kBoundary[nSeen]) ? m_nBoundary + 1 : -1;
    return;
  }
  m_nBoundary = -1;
  if (m_eState == kEncoded) {
    // The boundary that ends the encoded text.
    m_eState = kFieldRest;
    return;
  }
  if (c != '\r' && c != '\n') return vDamage();
  // The boundary line: a MIME header follows.
  m_eState = kHeader;
  m_tSection = tCbfSection();
  m_tSection.nBoundary = static_cast<size_t>(m_llLineStart);
  m_bBoundaryLine = true;
  m_cLineEnd = c;
  m_nMarker = 0;
  m_sLine.clear();
  m_bField = false;
  m_bEncodingSeen = false;
}

bool CframingScan::bHeaderByte(uint8_t c) {
  if (m_cLineEnd != 0) {
    // CR LF and LF CR end a line together.
    const bool bPair = (m_cLineEnd == '\r' && c == '\n') || (m_cLineEnd == '\n' && c == '\r');
    m_cLineEnd = 0;
    vHeaderLine();
    if (bPair || bDamaged()) return true;
    if (m_eState != kHeader) return false;
  }
  if (c == '\r' || c == '\n') {
    m_cLineEnd = c;
    m_nMarker = 0;
    return true;
  }
  if (m_sLine.empty()) m_bContinuation = c == ' ' || c == '\t';
  // A control character in a field's line, or a start marker anywhere:
  // binary data in the header.
  if (bMarkerEnds(c) || (c < 0x20 && c != '\t' && !m_bContinuation) ||
      m_sLine.size() >= kLongestHeaderText) {
    vDamage();
    return true;
  }
  m_sLine.push_back(static_cast<char>(c));
  return true;
}

void CframingScan::vHeaderLine() {
  if (m_bBoundaryLine) {
    m_bBoundaryLine = false;
    return;
  }
  std::string sLine;
  sLine.swap(m_sLine);
  if (sLine.find_first_not_of(" \t") == std::string::npos) return vHeaderEnd();
  if (sLine[0] == ' ' || sLine[0] == '\t') {
    // A continuation of the field before.
    if (!m_bField || m_sValue.size() + sLine.size() > kLongestHeaderText) return vDamage();
    m_sValue += sLine;
    return;
  }
  if (m_bField && !bTakeField(m_sName, m_sValue, &m_tSection, &m_bEncodingSeen)) return vDamage();
  size_t nColon = 0;
  while (nColon < sLine.size() && bNameChar(static_cast<uint8_t>(sLine[nColon]))) ++nColon;
  if (nColon == 0 || nColon >= sLine.size() || sLine[nColon] != ':') return vDamage();
  m_sName.assign(sLine, 0, nColon);
  m_sValue.assign(sLine, nColon + 1, std::string::npos);
  m_bField = true;
}

void CframingScan::vHeaderEnd() {
  if (m_bField && !bTakeField(m_sName, m_sValue, &m_tSection, &m_bEncodingSeen)) return vDamage();
  if (!m_bEncodingSeen) return vDamage();
  if (m_tSection.bBinaryEncoding) {
    // Binary data starts at the marker right after the header, and only there.
    if (m_tSection.llSize < 0) return vDamage();
    m_eState = kMarker;
    m_nMarker = 0;
    return;
  }
  if (m_tSection.llSize > m_llFileBytes) return vDamage(eCbfFramingSizeDoesNotFit);
  m_pvecSections->push_back(m_tSection);
  m_eState = kEncoded;
  m_bLineStart = true;
  m_nMarker = 0;
}

void CframingScan::vTake(const uint8_t* pc, size_t n) {
  size_t i = 0;
  while (i < n && !bDamaged()) {
    const long long llAt = m_llNext + static_cast<long long>(i);
    switch (m_eState) {
      case kText:
      case kField:
      case kEncoded:
        vTextByte(pc[i], llAt);
        ++i;
        break;
      case kHeader:
        if (bHeaderByte(pc[i])) ++i;
        break;
      case kMarker:
        if (pc[i] != kStartMarker[m_nMarker]) {
          vDamage();
          break;
        }
        ++i;
        if (++m_nMarker < sizeof(kStartMarker)) break;
        m_tSection.bHasData = true;
        m_tSection.nDataStart = static_cast<size_t>(llAt + 1);
        if (m_tSection.llSize > m_llFileBytes ||
            llAt + 1 > m_llFileBytes - m_tSection.llSize) {
          vDamage(eCbfFramingSizeDoesNotFit);
          break;
        }
        m_pvecSections->push_back(m_tSection);
        // The data is not text: the caller goes on after it.
        m_eState = kAfterData;
        m_nDashes = 0;
        m_llNext = llAt + 1 + m_tSection.llSize;
        return;
      case kAfterData: {
        // Padding and whatever else up to the first "----".
        if (m_nDashes == 0) {
          const void* pv = std::memchr(pc + i, '-', n - i);
          i = pv ? static_cast<size_t>(static_cast<const uint8_t*>(pv) - pc) : n;
          if (i == n) break;
        }
        m_nDashes = pc[i++] == '-' ? m_nDashes + 1 : 0;
        if (m_nDashes == 4) {
          m_eState = kFieldRest;
          m_bLineStart = false;
        }
        break;
      }
      case kFieldRest: {
        // Up to the ";" that starts a line.
        const uint8_t c = pc[i++];
        if (m_bLineStart && c == ';') {
          m_eState = kText;
          m_bLineStart = false;
          m_nMarker = 0;
          break;
        }
        m_bLineStart = c == '\r' || c == '\n';
        break;
      }
    }
  }
  m_llNext += static_cast<long long>(i);
}

constexpr size_t kFramingPiece = 65536;

}  // namespace

eCbfFraming eCbfCheckFraming(const uint8_t* pcFile, size_t nFile,
                             std::vector<tCbfSection>* pvecSections) {
  if (pcFile == nullptr) nFile = 0;
  const long long llFileBytes = static_cast<long long>(nFile);
  CframingScan oScan(llFileBytes, pvecSections);
  while (!oScan.bDamaged() && oScan.llNext() < llFileBytes) {
    const size_t nAt = static_cast<size_t>(oScan.llNext());
    oScan.vTake(pcFile + nAt, std::min(kFramingPiece, nFile - nAt));
  }
  return oScan.eEnd();
}

eCbfFraming eCbfCheckFileFraming(int nFd, long long llFileBytes,
                                 std::vector<tCbfSection>* pvecSections) {
  CframingScan oScan(llFileBytes, pvecSections);
  std::vector<uint8_t> vecPiece(kFramingPiece);
  while (!oScan.bDamaged() && oScan.llNext() < llFileBytes) {
    const long long llAt = oScan.llNext();
    const size_t nWant = static_cast<size_t>(
        std::min<long long>(static_cast<long long>(kFramingPiece), llFileBytes - llAt));
    const size_t nGot = nCbfReadAt(nFd, llAt, vecPiece.data(), nWant);
    if (nGot != nWant) return eCbfFramingDamaged;  // the file is shorter than it was
    oScan.vTake(vecPiece.data(), nGot);
  }
  return oScan.eEnd();
}
