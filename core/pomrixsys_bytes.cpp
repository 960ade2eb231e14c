// Byte order, float byte patterns, scan templates and batch names.
#include "pomrixsys_bytes.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "pomrixsys_files.h"

// ---------------------------------------------------------------------------
// Byte order and float byte patterns
// ---------------------------------------------------------------------------
// Float words are handled as their bytes (memcpy into integers): a word read
// from a file in a foreign layout may be any bit pattern, a signalling NaN
// included, and must not pass through floating-point arithmetic on the way.

namespace {

uint32_t uFloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float fFromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// A float built from four bytes given in memory order of a little-endian
// word (b[0] least significant), whatever the machine's order.
float fFromLittleEndianBytes(const unsigned char b[4]) {
  uint32_t u = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
               (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return fFromBits(u);
}

// True when the four bytes, read as a little-endian float, are a zero
// (positive or negative).
bool bIsFloatZero(const unsigned char b[4]) {
  return b[0] == 0 && b[1] == 0 && b[2] == 0 && (b[3] & 0x7fu) == 0;
}

}  // namespace

int nGetByteOrderCPU() {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return eCPU_little_endian;
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return eCPU_big_endian;
#else
  const uint16_t uProbe = 0x0102;
  unsigned char b[2];
  std::memcpy(b, &uProbe, sizeof b);
  if (b[0] == 0x02) return eCPU_little_endian;
  if (b[0] == 0x01) return eCPU_big_endian;
  return eCPU_other_endian;
#endif
}

Cstring sGetByteOrderCPU() {
  switch (nGetByteOrderCPU()) {
    case eCPU_big_endian:
      return Cstring("big_endian");
    case eCPU_little_endian:
      return Cstring("little_endian");
    default:
      return Cstring("Other_endian");
  }
}

float fSwapFloat(float fFloat) {
  uint32_t u = uFloatBits(fFloat);
  u = ((u & 0x000000ffu) << 24) | ((u & 0x0000ff00u) << 8) | ((u & 0x00ff0000u) >> 8) |
      ((u & 0xff000000u) >> 24);
  return fFromBits(u);
}

float fVAXtoIEEE(const float* pfTemp) {
  unsigned char b[4];
  std::memcpy(b, pfTemp, sizeof b);
  if (bIsFloatZero(b)) return 0.0f;

  // VAX F-floating: sign in bit 7 of b1, the 8-bit exponent (bias 128) in
  // bits 6..0 of b1 and bit 7 of b0, the fraction (with a hidden leading bit
  // of value one half) in the rest of b0, then b3 and b2.
  const unsigned nExponent = ((b[1] & 0x7fu) << 1) | (b[0] >> 7);
  if (nExponent == 0) return 0.0f;  // zero (or the reserved operand)

  if (nExponent > 2) {
    // Exchange the two halves and lower the exponent by 2: the VAX bias is
    // one higher, and its hidden bit is worth half of IEEE's.
    const unsigned char aIEEE[4] = {b[2], b[3], b[0], static_cast<unsigned char>(b[1] - 1)};
    return fFromLittleEndianBytes(aIEEE);
  }

  // Exponents 1 and 2 fall below the IEEE normal range: compute the value.
  const uint32_t uFraction = (static_cast<uint32_t>(b[0] & 0x7fu) << 16) |
                             (static_cast<uint32_t>(b[3]) << 8) | b[2];
  const double dMantissa = 0.5 + static_cast<double>(uFraction) / 16777216.0;
  const double dValue = std::ldexp(dMantissa, static_cast<int>(nExponent) - 128);
  return static_cast<float>((b[1] & 0x80u) ? -dValue : dValue);
}

float fIEEEtoVAX(const float* pfTemp) {
  unsigned char y[4];
  std::memcpy(y, pfTemp, sizeof y);
  if (bIsFloatZero(y)) return 0.0f;
  const unsigned char aOut[4] = {static_cast<unsigned char>(y[1] + 1), y[0], y[3], y[2]};
  return fFromLittleEndianBytes(aOut);
}

// ---------------------------------------------------------------------------
// Scan templates
// ---------------------------------------------------------------------------

bool bEndsWith(const Cstring& sText, const char* pcSuffix) {
  const size_t nSuffix = std::strlen(pcSuffix);
  const size_t nText = static_cast<size_t>(sText.length());
  return nText >= nSuffix && std::memcmp(sText.string() + nText - nSuffix, pcSuffix, nSuffix) == 0;
}

namespace {

// Position of the last character of the sequence number in a name (before
// any closing ".bz2"): the character before a ".mar", ".MAR", ".pck" or
// ".PCK" followed by exactly four more characters (name_001.mar2300), or
// else the last character.
long lSequenceEnd(const std::string& sName) {
  std::string sStem = sName;
  if (bEndsWith(Cstring(sStem.data(), static_cast<int>(sStem.size())), ".bz2")) sStem.resize(sStem.size() - 4);
  const long lLast = static_cast<long>(sStem.size()) - 1;
  static const char* const apcSuffixes[] = {".mar", ".MAR", ".pck", ".PCK"};
  long lPos = -1;
  for (const char* pcSuffix : apcSuffixes) {
    const size_t nAt = sStem.find(pcSuffix);
    if (nAt != std::string::npos && nAt >= 2) {
      lPos = static_cast<long>(nAt) - 1;
      break;
    }
  }
  if (lPos >= 1 && static_cast<long>(sStem.size()) == lPos + 9) return lPos;
  return lLast;
}

}  // namespace

Cstring sBuildScanTemplate(const Cstring& rsFilename, int nPlaces, int* pnSeqNum) {
  std::string sName(rsFilename.string(), rsFilename.length());
  if (sName.empty()) {
    if (pnSeqNum) *pnSeqNum = 0;
    return Cstring();
  }

  // Sequence numbers are gathered in 64 bits and stop growing once the
  // place value would leave the int range, so long digit runs cannot
  // overflow.
  const int64_t lLimit = 2147483647;
  int64_t lSeq = 0;
  int64_t lPower = 1;
  int nTaken = 0;
  for (long p = lSequenceEnd(sName); p >= 0 && nTaken < nPlaces; --p) {
    const char c = sName[static_cast<size_t>(p)];
    int nValue = -1;
    if (c >= '0' && c <= '9') {
      nValue = c - '0';
      sName[static_cast<size_t>(p)] = '?';
    } else if (c >= 'a' && c <= 'z' && nTaken > 0 && nPlaces <= 3) {
      nValue = 10 + (c - 'a');
    } else if (c == '-' || c == '_' || c == '/' || c == '\\' || c == ']' || c == ':') {
      break;
    } else {
      continue;
    }
    ++nTaken;
    if (lPower <= lLimit) {
      lSeq += nValue * lPower;
      if (lSeq > lLimit) lSeq = lLimit;
      lPower *= 10;
    }
  }

  Cstring sTemplate(sName.c_str());
  if (sFileGetBasename(sTemplate) == sTemplate) sTemplate = sGetCWD() + sTemplate;
  if (pnSeqNum) *pnSeqNum = static_cast<int>(lSeq);
  return sTemplate;
}

// ---------------------------------------------------------------------------
// Scan and batch names
// ---------------------------------------------------------------------------

Cstring sBuildStrategyScanPrefix(const Cstring& sStrategyPrefix, const Cstring& sPre,
                                 int nScanNumber) {
  Cstring sResult(sStrategyPrefix);
  if (sStrategyPrefix.length() > 0 || nScanNumber > 0) {
    char acScan[32];
    std::snprintf(acScan, sizeof acScan, "S%d_", nScanNumber);
    sResult += acScan;
  }
  sResult += sPre;
  return sResult;
}

Cstring sBuildScanPrefix(const Cstring& sPre, int nScanNumber) {
  return sBuildStrategyScanPrefix(Cstring(), sPre, nScanNumber);
}

int nGetBatchNumber(Cstring& sBatch, Cstring& sScanID) {
  const std::string sName(sBatch.string(), sBatch.length());
  size_t nDigits = 0;
  while (nDigits < sName.size() && sName[sName.size() - 1 - nDigits] >= '0' &&
         sName[sName.size() - 1 - nDigits] <= '9')
    ++nDigits;
  if (nDigits == 0) {
    sScanID = sBatch;
    return 0;
  }
  if (nDigits > 4) nDigits = 4;
  const std::string sNumber = sName.substr(sName.size() - nDigits);
  int nNumber = 0;
  if (std::sscanf(sNumber.c_str(), "%d", &nNumber) != 1) return -1;
  sScanID = Cstring(sName.substr(0, sName.size() - nDigits).c_str());
  return nNumber;
}

void vMakeBatchName(int nBatchNumber, const char* pcScanPrefix, Cstring& sBatchName) {
  char acNumber[32];
  std::snprintf(acNumber, sizeof acNumber, "%04d", nBatchNumber);
  sBatchName = pcScanPrefix ? pcScanPrefix : "";
  sBatchName += acNumber;
}
