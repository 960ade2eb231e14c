// CBF images: the text-header reader with the companion-header merge, and
// the pixel reader, which has CBFlib parse the file and decodes the array
// itself.
#include "cbfpomrix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "cbf_byteoffset.h"
#include "cbf_canonical.h"
#include "cbf_elements.h"
#include "cbf_encoding.h"
#include "cbf_framing.h"
#include "cbf_md5.h"
#include "cbf_nibble.h"
#include "cbf_packed.h"
#include "cbf_parse.h"
#include "cbf_uncompressed.h"
#include "dskio.h"
#include "pomrixmem.h"
#include "pomrixsys_fd.h"
#include "pomrixsys.h"
#include "vendorblock.h"

#include <cbf.h>

Cstring sPILATUS("DODI_");

namespace {

// Detector module layout: modules 487 x 195 pixels, gaps 7 columns wide and
// 17 rows high, 5 x 12 modules in all.
constexpr int kModuleWidth = 487;
constexpr int kModuleHeight = 195;
constexpr int kGapWidth = 7;
constexpr int kGapHeight = 17;
constexpr int kGapColumnRuns = 4;
constexpr int kGapRowRuns = 11;

constexpr int kSaturatedValue = 1048512;  // largest count kept in 16-bit storage
constexpr int kHeaderTextBytes = 2048;
constexpr int kFirstBlockBytes = 512;
constexpr int kCompanionBytes = 8192;
constexpr int kFoldRatio = 32;
// The most pixels of an image: those of the largest image the readers fill.
constexpr long long kMaxPixels = 1LL << 30;

const char* const kTokenSeparators = "# ,;\r\t\n=()";
const char* const kHeaderWarning = "Warning in cbfpomrix, error reading header, but ignored!\n";

// ---- the header text ------------------------------------------------------------

// The bytes that matter to the end of the header text within a line: NUL,
// the first byte of the start marker and the line ends.
struct tTextEndBytes {
  bool ab[256];
  constexpr tTextEndBytes() : ab() {
    ab[0] = true;
    ab[0x0c] = true;
    ab[static_cast<uint8_t>('\r')] = true;
    ab[static_cast<uint8_t>('\n')] = true;
  }
};
constexpr tTextEndBytes kTextEndBytes{};

// Finds where the header text of a CBF file ends, fed its bytes in order:
// at its first NUL byte, or at the end of the MIME header of its first
// binary section.  That section opens with a boundary line
// "--CIF-BINARY-FORMAT-SECTION--" (in any letter case) in a text field,
// and its MIME header ends with a line of nothing but blanks, tabs, VT and
// FF; lines end at CR, LF, CR LF or LF CR.  A start marker of binary data
// (0c 1a 04 d5) ends the text wherever it stands, as binary data follows
// it.  Each byte is looked at once.
class CcbfTextEnd {
 public:
  // Looks at pc[nFrom, nTo), pc holding the text from its start; true with
  // the offset of the text's end in *pnEnd when it lies there.
  bool bFind(const char* pc, size_t nFrom, size_t nTo, size_t* pnEnd) {
    for (size_t i = nFrom; i < nTo; ++i) {
      // Within a line, a byte other than NUL, the marker's first byte and
      // the line ends changes nothing unless a match or a blank header line
      // is under way.
      if (!m_bLineStart && m_cLineEnd == 0 && m_nMarker == 0 && m_nBoundary < 0 &&
          !m_bSemicolon && !(m_eState == kHeader && m_bBlankLine)) {
        while (i < nTo && !bSpecial(static_cast<uint8_t>(pc[i]))) ++i;
        if (i == nTo) break;
      }
      if (bEndsAt(static_cast<uint8_t>(pc[i]))) {
        *pnEnd = m_nMarker == sizeof(kMarker) ? i + 1 - sizeof(kMarker) : i;
        return true;
      }
    }
    return false;
  }

 private:
  enum eState { kCif, kField, kHeader };
  static constexpr uint8_t kMarker[4] = {0x0c, 0x1a, 0x04, 0xd5};
  static constexpr char kBoundary[] = "--CIF-BINARY-FORMAT-SECTION--";
  static constexpr int kBoundaryLength = static_cast<int>(sizeof(kBoundary) - 1);

  static bool bLineEnd(uint8_t c) { return c == '\r' || c == '\n'; }
  static bool bSpecial(uint8_t c) { return kTextEndBytes.ab[c]; }
  static bool bBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
  static uint8_t cLower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

  // Takes the next byte; true when the text ends at it.
  bool bEndsAt(uint8_t c) {
    if (c == 0) return true;
    m_nMarker = c == kMarker[m_nMarker] ? m_nMarker + 1 : (c == kMarker[0] ? 1 : 0);
    if (m_nMarker == sizeof(kMarker)) return true;
    // The second byte of a CR LF or LF CR pair ends the same line.
    if (m_cLineEnd != 0) {
      const bool bPair = bLineEnd(c) && c != m_cLineEnd;
      m_cLineEnd = 0;
      if (bPair) return false;
    }
    const bool bStart = m_bLineStart;
    m_bLineStart = false;
    if (bLineEnd(c)) {
      m_cLineEnd = c;
      m_bLineStart = true;
    }
    switch (m_eState) {
      case kCif:
        // A line that starts with ";" opens a text field.
        if (bStart && c == ';') m_eState = kField;
        return false;
      case kField:
        vFieldByte(c, bStart);
        return false;
      case kHeader:
        // A blank line ends the header.
        if (bLineEnd(c)) {
          const bool bEnd = m_bBlankLine;
          m_bBlankLine = true;
          return bEnd;
        }
        m_bBlankLine = m_bBlankLine && bBlank(c);
        return false;
    }
    return false;
  }

  // A byte of a text field: a line ";" followed by white space closes it,
  // a boundary line opens a section's MIME header.
  void vFieldByte(uint8_t c, bool bStart) {
    if (m_bSemicolon) {
      m_bSemicolon = false;
      if (bBlank(c) || bLineEnd(c)) {
        m_eState = kCif;
        return;
      }
    }
    if (bStart) {
      m_nBoundary = 0;
      if (c == ';') {
        m_bSemicolon = true;
        m_nBoundary = -1;
        return;
      }
    }
    if (m_nBoundary < 0) return;
    if (m_nBoundary < kBoundaryLength) {
      m_nBoundary = cLower(c) == cLower(static_cast<uint8_t>(kBoundary[m_nBoundary]))
                        ? m_nBoundary + 1
                        : -1;
      return;
    }
    m_nBoundary = -1;
    if (bLineEnd(c)) {
      m_eState = kHeader;
      m_bBlankLine = true;
    }
  }

  eState m_eState = kCif;
  bool m_bLineStart = true;
  uint8_t m_cLineEnd = 0;     // the line end just taken, until the byte after it
  bool m_bSemicolon = false;  // a field's line started with ";"
  int m_nBoundary = -1;       // bytes of the boundary text matched, -1 for none
  bool m_bBlankLine = false;  // the header line so far holds only blanks
  size_t m_nMarker = 0;       // bytes of the start marker matched
};

// Reads nWant bytes from the unit into pc: the block read's status (0, the
// count read on a short read, -1 when none could be read).  A regular file
// that ends within the block is asked for the bytes it holds only, so that
// the read of a small frame is not told by the block layer as one that met
// the end of the file.  *pllAt gets where the unit stood, -1 when that
// cannot be told.
int nReadBlock(const int* pnFile, char* pc, int nWant, long long* pllAt) {
  *pllAt = -1;
  int nAsk = nWant;
  FILE* pFile = pFdskfile(pnFile);
  if (pFile != nullptr) {
    const off_t llAt = ftello(pFile);
    *pllAt = static_cast<long long>(llAt);
    struct stat oStat;
    if (llAt >= 0 && fstat(fileno(pFile), &oStat) == 0 && S_ISREG(oStat.st_mode)) {
      const long long llLeft = static_cast<long long>(oStat.st_size) - llAt;
      if (llLeft < nWant) nAsk = llLeft > 0 ? static_cast<int>(llLeft) : 0;
    }
  }
  if (nAsk == 0) return -1;
  int nStat = 0;
  dskbr(pnFile, pc, &nAsk, &nStat);
  if (nStat == 0 && nAsk < nWant) nStat = nAsk;
  return nStat;
}

// The header text of a CBF file read from the unit, pcBuffer holding the
// 512 bytes before where the unit stands (or null: the unit stands at the
// file's start).  The first 2048 bytes are read as one block; when the text
// ends in them, the text is those bytes up to the first NUL and 0 is
// returned, also when the block read is short (a small frame's file ends
// before 2048 bytes, after its text).  A short block in which the text does
// not end gives the text it holds and the block read's status, the count
// of bytes read, -1 when none could be read.  Otherwise
// the unit is read on, in blocks that double, up to the text's end: 0 with
// the text; the count of bytes read from the unit when the file ends
// before the text does (the text is then all of them); 1 with *pbTooLong
// set, after a message, when the text runs past the bytes a header may
// hold.
int nReadHeaderText(const int* pnFile, const Cstring& rsFilename, const char* pcBuffer,
                    std::string* psText, bool* pbTooLong) {
  std::string& rsText = *psText;
  *pbTooLong = false;
  rsText.assign(kHeaderTextBytes, '\0');
  // The bytes asked of the unit, all of them read when the status is 0.
  const int nWant = pcBuffer != nullptr ? kHeaderTextBytes - kFirstBlockBytes : kHeaderTextBytes;
  size_t nFromUnit = static_cast<size_t>(nWant);
  if (pcBuffer != nullptr) std::memcpy(&rsText[0], pcBuffer, kFirstBlockBytes);
  long long llAt = -1;
  const int nStat = nReadBlock(pnFile, &rsText[kHeaderTextBytes - nWant], nWant, &llAt);
  // The bytes the block holds: on a short read, those before the unit's
  // bytes (the file's up to where the unit stood, at most 512) and the
  // count read; the rest of the block is NUL.
  size_t nInBlock = rsText.size();
  if (nStat != 0) {
    const size_t nRead = nStat > 0 ? std::min(static_cast<size_t>(nStat), nFromUnit) : 0;
    size_t nBefore = 0;
    if (pcBuffer != nullptr)
      nBefore = llAt >= 0 ? static_cast<size_t>(std::min<long long>(llAt, kFirstBlockBytes))
                          : static_cast<size_t>(kFirstBlockBytes);
    nInBlock = nBefore + nRead;
  }
  CcbfTextEnd oEnd;
  size_t nEnd = 0;
  const bool bEnds = oEnd.bFind(rsText.data(), 0, nInBlock, &nEnd);
  if (nStat != 0 || bEnds) {
    rsText.resize(strnlen(rsText.data(), rsText.size()));
    return bEnds ? 0 : nStat;
  }

  // The text's end lies past the block.  A text of exactly the limit's
  // length is told by the NUL or the start marker right after it.
  const size_t nLimit = static_cast<size_t>(Cimage_header::ms_llMaxHeaderBytes);
  const size_t nReadLimit = nLimit + sizeof(uint32_t);
  FILE* pFile = pFdskfile(pnFile);
  if (pFile == nullptr) return static_cast<int>(nFromUnit);
  size_t nHave = rsText.size();
  while (nHave < nReadLimit) {
    const size_t nWant = std::min(nHave, nReadLimit - nHave);
    rsText.resize(nHave + nWant);
    const size_t nGot = std::fread(&rsText[nHave], 1, nWant, pFile);
    rsText.resize(nHave + nGot);
    nFromUnit += nGot;
    if (oEnd.bFind(rsText.data(), nHave, nHave + nGot, &nEnd)) {
      if (nEnd > nLimit) break;
      rsText.resize(nEnd);
      return 0;
    }
    nHave += nGot;
    // The file ends before the text does.
    if (nGot < nWant) {
      if (nHave > nLimit) break;
      return static_cast<int>(nFromUnit);
    }
  }
  std::printf("ERROR in nReadCBFHeader: the text header of %s runs past the %lld bytes a header"
              " may hold!\n",
              rsFilename.string(), Cimage_header::ms_llMaxHeaderBytes);
  rsText.clear();
  *pbTooLong = true;
  return 1;
}

// The tokens of the header text, split at the separators (runs of them
// give no empty tokens).  No token is stored: each is a span of the text,
// and the value tokens after a key are found again from the key's end, so
// that a token is scanned at most five times (for itself and for each of
// up to four keys before it) and the walk costs what the text holds.
class CcbfTokens {
 public:
  CcbfTokens(const char* pc, size_t n) : m_pc(pc), m_n(n) {
    for (const char* pcSep = kTokenSeparators; *pcSep != '\0'; ++pcSep)
      m_abSeparator[static_cast<uint8_t>(*pcSep)] = true;
  }

  // Moves to the first token, then to the next one, in [*ppc, *ppc + *pn);
  // false when there is none.
  bool bNext(const char** ppc, size_t* pn) {
    size_t nStart = 0;
    if (!bTokenFrom(&m_nAt, &nStart)) return false;
    *ppc = m_pc + nStart;
    *pn = m_nAt - nStart;
    return true;
  }
  // The token nAhead (1 or more) after the current one; false when the
  // text has no such token.
  bool bAhead(size_t nAhead, std::string* psToken) const {
    size_t nAt = m_nAt, nStart = 0;
    for (size_t i = 0; i < nAhead; ++i)
      if (!bTokenFrom(&nAt, &nStart)) return false;
    psToken->assign(m_pc + nStart, nAt - nStart);
    return true;
  }

 private:
  // The token at or after *pnAt: its start to *pnStart, its end to *pnAt.
  bool bTokenFrom(size_t* pnAt, size_t* pnStart) const {
    size_t nAt = *pnAt;
    while (nAt < m_n && m_abSeparator[static_cast<uint8_t>(m_pc[nAt])]) ++nAt;
    if (nAt >= m_n) {
      *pnAt = nAt;
      return false;
    }
    *pnStart = nAt;
    while (nAt < m_n && !m_abSeparator[static_cast<uint8_t>(m_pc[nAt])]) ++nAt;
    *pnAt = nAt;
    return true;
  }

  const char* m_pc;
  size_t m_n;
  size_t m_nAt = 0;  // the end of the current token
  bool m_abSeparator[256] = {};
};

// The keys of the header text.
enum class eKey {
  kNone, kExposureTime, kPixelSize, kWavelength, kPolarization, kTwoTheta, kBeam, kDistance,
  kStartAngle, kIncrement, kPhi, kChi, kKappa, kFastDimension, kSecondDimension,
  kThirdDimension
};

struct tKey {
  const char* pc;
  size_t n;
  eKey e;
};

template <size_t N>
constexpr tKey tKeyOf(const char (&ac)[N], eKey e) {
  return tKey{ac, N - 1, e};
}

constexpr tKey kKeys[] = {
    tKeyOf("time:", eKey::kExposureTime),
    tKeyOf("Exposure_time", eKey::kExposureTime),
    tKeyOf("Pixel_size", eKey::kPixelSize),
    tKeyOf("Wavelength", eKey::kWavelength),
    tKeyOf("Polarization", eKey::kPolarization),
    tKeyOf("Detector_2theta", eKey::kTwoTheta),
    tKeyOf("Beam_xy", eKey::kBeam),
    tKeyOf("Detector_distance", eKey::kDistance),
    tKeyOf("Start_angle", eKey::kStartAngle),
    tKeyOf("Angle_increment", eKey::kIncrement),
    tKeyOf("Phi", eKey::kPhi),
    tKeyOf("Chi", eKey::kChi),
    tKeyOf("Kappa", eKey::kKappa),
    tKeyOf("X-Binary-Size-Fastest-Dimension:", eKey::kFastDimension),
    tKeyOf("X-Binary-Size-Second-Dimension:", eKey::kSecondDimension),
    tKeyOf("X-Binary-Size-Third-Dimension:", eKey::kThirdDimension),
};

// The lengths of the keys, one bit each.
constexpr uint64_t uKeyLengths() {
  uint64_t u = 0;
  for (const tKey& r : kKeys) u |= uint64_t(1) << r.n;
  return u;
}

// The key a token is, exactly and in the same case.
eKey eKeyOf(const char* pc, size_t n) {
  constexpr uint64_t kLengths = uKeyLengths();
  if (n >= 64 || ((kLengths >> n) & 1) == 0) return eKey::kNone;
  for (const tKey& r : kKeys)
    if (r.n == n && r.pc[0] == pc[0] && std::memcmp(r.pc, pc, n) == 0) return r.e;
  return eKey::kNone;
}

// A value token as the C library's strtod reads its leading number.
double dLeadingNumber(const std::string& sToken) { return std::strtod(sToken.c_str(), nullptr); }

// A decimal integer token; a value that does not fit an int gives 0.
int nLeadingInteger(const std::string& sToken) {
  long long ll = std::strtoll(sToken.c_str(), nullptr, 10);
  if (ll > INT_MAX || ll < INT_MIN) return 0;
  return static_cast<int>(ll);
}

// Parses the header text of the record: tokens split at the separators, each
// key token storing the value tokens that follow it.  A value token that
// would lie past the last token leaves its field as it was.
void vParseHeaderText(tagCBFPOMRIX_header* ptHeader) {
  CcbfTokens oTokens(ptHeader->sText.data(), ptHeader->sText.size());
  std::string sValue;
  // The leading number of the value token nAhead after the key, to pfField
  // as float (scaled first); the field is left when there is no such token.
  auto fnFloat = [&](size_t nAhead, float* pfField, double dScale = 1.0) {
    if (oTokens.bAhead(nAhead, &sValue))
      *pfField = static_cast<float>(dLeadingNumber(sValue) * dScale);
  };
  const char* pcKey = nullptr;
  size_t nKey = 0;
  while (oTokens.bNext(&pcKey, &nKey)) {
    switch (eKeyOf(pcKey, nKey)) {
      case eKey::kNone:
        break;
      case eKey::kExposureTime:
        fnFloat(1, &ptHeader->fExpTime);
        break;
      case eKey::kPixelSize:
        // "172e-6 m x 172e-6 m": metres to mm.
        fnFloat(1, &ptHeader->fPixSize0, 1000.0);
        fnFloat(4, &ptHeader->fPixSize1, 1000.0);
        break;
      case eKey::kWavelength:
        fnFloat(1, &ptHeader->fWavelength);
        break;
      case eKey::kPolarization:
        fnFloat(1, &ptHeader->fPolarz);
        break;
      case eKey::kTwoTheta:
        fnFloat(1, &ptHeader->fDet2theta);
        break;
      case eKey::kBeam:
        fnFloat(1, &ptHeader->fBeam0);
        fnFloat(2, &ptHeader->fBeam1);
        break;
      case eKey::kDistance:
        if (oTokens.bAhead(1, &sValue)) {
          double dDist = dLeadingNumber(sValue);
          if (oTokens.bAhead(2, &sValue) && sValue == "m") dDist *= 1000.0;
          ptHeader->fDetDist = static_cast<float>(dDist);
        }
        break;
      case eKey::kStartAngle:
        fnFloat(1, &ptHeader->fRotStart);
        break;
      case eKey::kIncrement:
        fnFloat(1, &ptHeader->fRotInc);
        break;
      case eKey::kPhi:
        fnFloat(1, &ptHeader->fPhi);
        break;
      case eKey::kChi:
        fnFloat(1, &ptHeader->fChi);
        break;
      case eKey::kKappa:
        fnFloat(1, &ptHeader->fKappa);
        break;
      case eKey::kFastDimension:
        if (oTokens.bAhead(1, &sValue)) ptHeader->nSize1 = nLeadingInteger(sValue);
        break;
      case eKey::kSecondDimension:
        if (oTokens.bAhead(1, &sValue)) ptHeader->nSize2 = nLeadingInteger(sValue);
        break;
      case eKey::kThirdDimension:
        if (oTokens.bAhead(1, &sValue)) ptHeader->nSize3 = nLeadingInteger(sValue);
        break;
    }
  }
}

// Writes the keyword block of a CBF image under the current prefix.
void vWriteKeywords(const tagCBFPOMRIX_header& rtH, const Cstring& rsFilename,
                    Cimage_header* poHeader) {
  int nDataType = 0;
  Cstring sDataType = sGetEnv("POMRIX_CBF_PIXDATATYPE");
  bool b16 = std::sscanf(sDataType.string(), "%d", &nDataType) == 1 && nDataType == 2;

  tVendorImageKeywords tImage;
  tImage.eFormat = enImage_format_CBFPOMRIX;
  tImage.nSize1 = rtH.nSize1;
  tImage.nSize2 = rtH.nSize2;
  tImage.sDataType = b16 ? "unsigned short int" : "long int";
  tImage.sCompression = "CBF";
  tImage.sByteOrder = sGetByteOrderCPU();
  tImage.sOrientation = "-X+Y";
  tImage.bWriteSaturation = true;
  tImage.lSaturatedValue = kSaturatedValue;
  nVendorWriteImageKeywords(poHeader, tImage);

  tVendorDetectorKeywords tDet;
  tDet.sPrefix = sPILATUS;
  tDet.nSize1 = rtH.nSize1;
  tDet.nSize2 = rtH.nSize2;
  tDet.adPixelSize[0] = rtH.fPixSize0;
  tDet.adPixelSize[1] = rtH.fPixSize1;
  // The sizes are the single-precision products of the dimensions and the
  // pixel sizes.
  float fSize0 = static_cast<float>(rtH.nSize1) * rtH.fPixSize0;
  float fSize1 = static_cast<float>(rtH.nSize2) * rtH.fPixSize1;
  tDet.adDetectorSize[0] = fSize0;
  tDet.adDetectorSize[1] = fSize1;
  tDet.sDescription = "PILATUS conversion";
  tDet.bRefineFlags = false;
  tDet.bSwingPositive = true;
  double adGonio[6] = {0.0, rtH.fDet2theta, 0.0, 0.0, 0.0, rtH.fDetDist};
  for (int i = 0; i < 6; ++i) tDet.adGonioValues[i] = adGonio[i];
  tDet.bSimpleMask = true;
  tDet.sSpatialType = "Simple_spatial";
  tDet.adSpatialInfo[0] = rtH.fBeam0;
  tDet.adSpatialInfo[1] = rtH.fBeam1;
  tDet.adSpatialInfo[2] = rtH.fPixSize0;
  tDet.adSpatialInfo[3] = rtH.fPixSize1;
  tDet.nSpatialDecimals = 5;
  tDet.sSpatialVectors = "1 0 0 -1";
  nVendorWriteDetectorKeywords(poHeader, tDet);

  tVendorSourceKeywords tSource;
  tSource.dWavelength = rtH.fWavelength;
  tSource.nWavelengthDecimals = 4;
  tSource.bRefineFlags = false;
  nVendorWriteSourceKeywords(poHeader, tSource);
  float afPolarz[4] = {rtH.fPolarz, 0.0f, 1.0f, 0.0f};
  poHeader->nReplaceValue(Cstring("SOURCE_POLARZ"), 4, afPolarz, 4);

  tVendorCrystalGonioKeywords tCrystal;
  tCrystal.nNumValues = 3;
  tCrystal.sNames = "Omega Chi Phi";
  tCrystal.sVectors = "1 0 0 0 0 1 1 0 0";
  tCrystal.adValues[0] = rtH.fOmega;
  tCrystal.adValues[1] = rtH.fChi;
  tCrystal.adValues[2] = rtH.fPhi;
  tCrystal.sDescription = "Pilatus 3-circle";
  nVendorWriteCrystalGonioKeywords(poHeader, tCrystal);

  float fRotEnd = rtH.fRotStart + rtH.fRotInc;
  if (rtH.fRotStart == fRotEnd) std::printf("WARNING: rotation start == rotation end.\n");
  nVendorWriteRotation(poHeader, rtH.fRotStart, fRotEnd, rtH.fExpTime, 1.0);
  const float afRotVector[3] = {1.0f, 0.0f, 0.0f};
  nVendorWriteRotationAxis(poHeader, Cstring("Omega"), afRotVector);

  nVendorWriteScanTemplate(poHeader, rsFilename, 3);
  poHeader->nReplaceValue(Cstring("COMPRESSION"), "CBF");
}

// The name of the companion header of an image: the name without a
// compression suffix, its last four characters replaced by ".img", in the
// directory of "POMRIX_CBF_HEADER_OTHERDIR" when that is set.
Cstring sCompanionName(const Cstring& rsFilename) {
  Cstring sName(rsFilename);
  const char* const apcSuffixes[] = {".gz", ".bz2", ".Z"};
  for (const char* pcSuffix : apcSuffixes) {
    if (bEndsWith(sName, pcSuffix)) {
      sName = sName.before(sName.length() - static_cast<int>(std::strlen(pcSuffix)));
      break;
    }
  }
  int nKeep = sName.length() - 4;
  if (nKeep < 0) nKeep = 0;
  Cstring sCompanion = sName.before(nKeep);
  sCompanion += ".img";
  Cstring sDir = sGetEnv("POMRIX_CBF_HEADER_OTHERDIR");
  if (sDir.length() > 0) sCompanion = sDir + sFileGetBasename(sCompanion);
  return sCompanion;
}

// Merges keywords of the companion header.  Returns true when a header was
// merged, with the status of the last keyword copy in *pnCopyStat.
bool bMergeCompanion(const tagCBFPOMRIX_header& rtH, const Cstring& rsFilename,
                     Cimage_header* poHeader, int* pnCopyStat) {
  Cstring sName = sCompanionName(rsFilename);
  FILE* pFile = pFopenKept(sName.string(), "rb");
  if (pFile == nullptr) {
    std::printf("ERROR opening other header file: %s\n", sName.string());
    return false;
  }
  std::vector<char> vecBuffer(kCompanionBytes + 1, '\0');
  size_t nRead = std::fread(vecBuffer.data(), 1, kCompanionBytes, pFile);
  std::fclose(pFile);

  // "{\nHEADER_BYTES=" is followed by the length, ended by ";".
  long lLength = 0;
  if (nRead == static_cast<size_t>(kCompanionBytes)) {
    int nSemi = -1;
    for (int i = 15; i <= 36; ++i) {
      if (vecBuffer[static_cast<size_t>(i)] == ';') {
        nSemi = i;
        break;
      }
    }
    if (nSemi >= 15 && nSemi <= 21) {
      char acDigits[8] = {0};
      std::memcpy(acDigits, vecBuffer.data() + 15, static_cast<size_t>(nSemi - 15));
      lLength = std::strtol(acDigits, nullptr, 10);
    }
  }
  if (lLength <= 0) {
    std::printf("WARNING in nReadCBFHeader(), other header not available!\n");
    return false;
  }
  // Only the bytes read can be used, whatever length the header announces.
  if (lLength > kCompanionBytes) lLength = kCompanionBytes;
  std::printf("INFO other header: %s\n", sName.string());

  Cstring sText;
  sText.assign(vecBuffer.data(), static_cast<int>(lLength));
  Cimage_header oOther(sText.string());

  int nStat = 0;
  const char* const apcFirstMasks[] = {"CRYS*", "PLT*", "DET*"};
  for (const char* pcMask : apcFirstMasks) nStat = poHeader->nCopyMask(oOther, Cstring(pcMask));

  sPILATUS = "PLT_";
  poHeader->nReplaceValue(sPILATUS + "SPATIAL_DISTORTION_VECTORS", "0 1 1 0");
  float afInfo[4] = {rtH.fBeam0, rtH.fBeam1, rtH.fPixSize0, rtH.fPixSize1};
  poHeader->nGetValue(sPILATUS + "SPATIAL_DISTORTION_INFO", 4, afInfo);
  afInfo[0] = static_cast<float>(rtH.nSize1) - afInfo[0];
  poHeader->nReplaceValue(sPILATUS + "SPATIAL_DISTORTION_INFO", 4, afInfo, 4);
  poHeader->nReplaceValue(sPILATUS + "SPATIAL_BEAM_POSITION", 2, afInfo, 4);

  const char* const apcLastMasks[] = {"SOURCE*", "SCAN_ROT*", "ROT*", "OPT*", "COM*"};
  for (const char* pcMask : apcLastMasks) nStat = poHeader->nCopyMask(oOther, Cstring(pcMask));
  poHeader->nReplaceValue(Cstring("COMPRESSION"), "CBF");
  *pnCopyStat = nStat;
  return true;
}

// The 16-bit word of a stored count s >= 0: s itself up to 32767, above that
// 32768 + s / 32, the count first capped at the saturation value.
inline unsigned short uiFoldCount(int32_t nStored) {
  if (nStored > kSaturatedValue) nStored = kSaturatedValue;
  if (nStored <= 32767) return static_cast<unsigned short>(nStored);
  return static_cast<unsigned short>(32767 + (nStored + kFoldRatio) / kFoldRatio);
}

// Whether an image of these dimensions is made of 487 x 195 modules with
// 7-column and 17-row gaps, with more than one module in each direction:
// other detectors have no gaps at these places, and every pixel of theirs
// is a measurement.
bool bModuleLayout(int nSize1, int nSize2) {
  return nSize1 > kModuleWidth && nSize2 > kModuleHeight &&
         (nSize1 + kGapWidth) % (kModuleWidth + kGapWidth) == 0 &&
         (nSize2 + kGapHeight) % (kModuleHeight + kGapHeight) == 0;
}

// Sets the gap pixels of the module layout to 0, as far as they lie inside
// the image.
template <typename T>
void vBlankGaps(T* ptData, int nSize1, int nSize2) {
  const size_t nRow = static_cast<size_t>(nSize1);
  for (int k = 0; k < kGapRowRuns; ++k) {
    int nStart = kModuleHeight + (kModuleHeight + kGapHeight) * k;
    if (nStart >= nSize2) break;
    int nEnd = nStart + kGapHeight < nSize2 ? nStart + kGapHeight : nSize2;
    std::memset(ptData + nRow * static_cast<size_t>(nStart), 0,
                nRow * static_cast<size_t>(nEnd - nStart) * sizeof(T));
  }
  for (int k = 0; k < kGapColumnRuns; ++k) {
    int nStart = kModuleWidth + (kModuleWidth + kGapWidth) * k;
    if (nStart >= nSize1) break;
    int nEnd = nStart + kGapWidth < nSize1 ? nStart + kGapWidth : nSize1;
    size_t nBytes = static_cast<size_t>(nEnd - nStart) * sizeof(T);
    for (int y = 0; y < nSize2; ++y)
      std::memset(ptData + nRow * static_cast<size_t>(y) + static_cast<size_t>(nStart), 0, nBytes);
  }
}

}  // namespace

int nReadCBFHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                   Cimage_header* poHeader) {
  if (poHeader == nullptr) return 1;
  tagCBFPOMRIX_header tHeader{};
  tHeader.fPolarz = 0.99f;
  tHeader.fExpTime = 1.0f;

  bool bTooLong = false;
  int nStat = nReadHeaderText(pnFile, rsFilename, pcBuffer, &tHeader.sText, &bTooLong);
  // A text longer than a header may hold is refused unparsed.
  if (bTooLong) return 1;

  vParseHeaderText(&tHeader);
  tHeader.fOmega = 0.0f;
  // An array of three dimensions is shown as its planes one below the
  // other: the image has its second times its third dimension for rows.
  if (tHeader.nSize3 > 1 && tHeader.nSize1 > 0 && tHeader.nSize2 > 0) {
    const long long llRows = static_cast<long long>(tHeader.nSize2) * tHeader.nSize3;
    if (llRows > INT_MAX || llRows * tHeader.nSize1 > kMaxPixels) {
      std::printf("ERROR in nReadCBFHeader: the array of %s, %d x %d x %d elements, holds more"
                  " than the %lld pixels an image may hold!\n",
                  rsFilename.string(), tHeader.nSize1, tHeader.nSize2, tHeader.nSize3, kMaxPixels);
      return 1;
    }
    tHeader.nSize2 = static_cast<int>(llRows);
  }
  vWriteKeywords(tHeader, rsFilename, poHeader);

  if (nStat != 0) nStat = nVendorApplyIgnore(nStat, g_pcCBFPomrixIgnoreVariable, kHeaderWarning);

  // Without both dimensions there are no pixels to read: the file is
  // refused with the reader's status of a refusal, also when its text ran
  // to the file's end (a template with no array gives no dimensions, and
  // the count of its bytes would say nothing of why it is refused).
  if (tHeader.nSize1 <= 0 || tHeader.nSize2 <= 0) {
    std::printf("ERROR in nReadCBFHeader: no valid image dimensions in %s!\n",
                rsFilename.string());
    return 1;
  }

  if (sGetEnv("POMRIX_CBF_HEADER_OTHER").length() > 0) {
    int nCopyStat = 0;
    // A failed header read stays failed whatever the copies give.
    if (bMergeCompanion(tHeader, rsFilename, poHeader, &nCopyStat) && nStat == 0)
      nStat = nCopyStat;
  }
  return nStat;
}

// ---- the pixel read -------------------------------------------------------------

namespace {

// The 16-bit word of a stored count s >= 0 is uiFoldCount(s); a count is
// stored as nCbfStoredCount of the 32-bit value of its element.

// The count of an element of any integer type as the 32-bit value the
// count conversion takes: any negative value stays negative, a value above
// the largest 32-bit count becomes that count (so an unsigned 32-bit value
// above the signed range, or a 64-bit one, is stored as the largest count,
// never as a negative or a wrapped one).
template <typename TElem>
inline int32_t nCountOf(TElem tValue) {
  if constexpr (std::is_signed<TElem>::value) {
    if (tValue < 0) return -1;
  }
  if constexpr (sizeof(TElem) >= sizeof(int32_t)) {
    if (static_cast<uint64_t>(tValue) > static_cast<uint64_t>(INT32_MAX)) return INT32_MAX;
  }
  return static_cast<int32_t>(tValue);
}

// The smallest and the largest element, as the reader reports them.
template <typename TElem>
std::string sMinMaxText(TElem tMin, TElem tMax) {
  char ac[64];
  if constexpr (std::is_signed<TElem>::value)
    std::snprintf(ac, sizeof(ac), "%" PRId64 ", %" PRId64, static_cast<int64_t>(tMin),
                  static_cast<int64_t>(tMax));
  else
    std::snprintf(ac, sizeof(ac), "%" PRIu64 ", %" PRIu64, static_cast<uint64_t>(tMin),
                  static_cast<uint64_t>(tMax));
  return ac;
}

// The sink of every decoder: stores element i as pixel i of the caller's
// buffer (its count, 32-bit or folded into 16 bits) and follows the
// smallest and the largest element.  Nothing is stored past the pixels.
template <typename Elem, typename TPixel>
struct tStoreElements {
  using T = typename Elem::T;
  TPixel* m_pOut;
  size_t m_nPixels;
  int32_t m_nAdd;
  T m_tMin = std::numeric_limits<T>::max();
  T m_tMax = std::numeric_limits<T>::lowest();
  void operator()(size_t i, T tValue) {
    if (i >= m_nPixels) return;
    m_tMin = tValue < m_tMin ? tValue : m_tMin;
    m_tMax = tValue > m_tMax ? tValue : m_tMax;
    const int32_t nStored = nCbfStoredCount(nCountOf(tValue), m_nAdd);
    if constexpr (sizeof(TPixel) == 2) {
      m_pOut[i] = uiFoldCount(nStored);
    } else {
      m_pOut[i] = nStored;
    }
  }
  std::string sMinMax() const { return sMinMaxText(m_tMin, m_tMax); }
};

// Calls fn with a value of the element type of nBits bits and the
// signedness given; false when there is no such type.
template <typename Fn>
bool bWithElementType(int nBits, bool bSigned, Fn&& fn) {
  switch (nBits * 2 + (bSigned ? 1 : 0)) {
    case 16: fn(tCbfElement<8, false>()); return true;
    case 17: fn(tCbfElement<8, true>()); return true;
    case 32: fn(tCbfElement<16, false>()); return true;
    case 33: fn(tCbfElement<16, true>()); return true;
    case 48: fn(tCbfElement<24, false>()); return true;
    case 49: fn(tCbfElement<24, true>()); return true;
    case 64: fn(tCbfElement<32, false>()); return true;
    case 65: fn(tCbfElement<32, true>()); return true;
    case 128: fn(tCbfElement<64, false>()); return true;
    case 129: fn(tCbfElement<64, true>()); return true;
    default: return false;
  }
}

// The compressions the reader decodes, and their names in messages.
enum class eCompression { kNone, kCanonical, kPacked, kPackedV2, kByteOffset, kNibbleOffset, kOther };

eCompression eCompressionOf(unsigned int uiCompression) {
  switch (uiCompression & CBF_COMPRESSION_MASK) {
    case CBF_NONE: return eCompression::kNone;
    case CBF_CANONICAL: return eCompression::kCanonical;
    case CBF_PACKED: return eCompression::kPacked;
    case CBF_PACKED_V2: return eCompression::kPackedV2;
    case CBF_BYTE_OFFSET: return eCompression::kByteOffset;
    case CBF_NIBBLE_OFFSET: return eCompression::kNibbleOffset;
    default: return eCompression::kOther;
  }
}

const char* pcCompressionName(eCompression e) {
  switch (e) {
    case eCompression::kNone: return "uncompressed";
    case eCompression::kCanonical: return "canonical";
    case eCompression::kPacked: return "packed";
    case eCompression::kPackedV2: return "packed v2";
    case eCompression::kByteOffset: return "byte-offset";
    case eCompression::kNibbleOffset: return "nibble-offset";
    case eCompression::kOther: break;
  }
  return "unknown";
}

// The section of the framing check that holds the value CBFlib reports, or
// null: binary data starting at the section's data, or a text encoding
// whose header starts where the section's does, with the section's size
// (unless that is 0) and digest.  Only then are the bytes decoded here the ones CBFlib reads
// for the array.
const tCbfSection* pSectionOf(const tCbfValue& rtValue, const std::vector<tCbfSection>& rvecSections) {
  for (const tCbfSection& r : rvecSections) {
    const bool bAt =
        rtValue.bBinary ? r.bHasData && r.bBinaryEncoding && r.nDataStart == static_cast<size_t>(rtValue.lStart)
        : rtValue.bEncoded ? !r.bHasData && !r.bBinaryEncoding &&
                                 r.nAfterBoundary == static_cast<size_t>(rtValue.lStart)
                           : false;
    if (!bAt) continue;
    // CBFlib guesses a size for a section whose header gives 0; the section
    // holds the bytes its header gives all the same.
    const bool bSame = r.llSize >= 0 &&
                       (r.llSize == 0 || static_cast<unsigned long long>(r.llSize) == rtValue.nSize) &&
                       r.sMd5 == rtValue.sDigest;
    return bSame ? &r : nullptr;
  }
  return nullptr;
}

// The section's bytes: read from the file, or decoded from its text.
constexpr size_t kDecodePiece = 65536;

// Feeds the bytes [llOffset, llOffset + llBytes) of the descriptor, a piece
// at a time, to fnDecode(data, length), a piece decoder that consumes whole
// elements only (at most cbf_detail::kLongestElement bytes of a cut one are
// left, and handed back at the start of the next piece) and returns the
// bytes it consumed.  fnDone() tells when all elements are there: the rest
// of the section is then not read, and only its size is looked at.
// *pbReadAll tells whether the file held all the bytes; *pbLeft whether
// bytes were left after the last element.
template <typename Decode, typename Done>
void vFeedSection(int nFd, long long llOffset, long long llBytes, Decode& fnDecode, Done& fnDone,
                  bool* pbReadAll, bool* pbLeft) {
  // The buffer has room before each piece for the bytes of an element cut
  // by the end of the piece before.
  constexpr size_t kHeadroom = 64;
  static_assert(cbf_detail::kLongestElement <= kHeadroom, "a cut element fits before the next piece");
  std::vector<uint8_t> vecBuffer(kHeadroom + kDecodePiece);
  uint8_t* const pcPiece = vecBuffer.data() + kHeadroom;
  uint8_t aucCarried[cbf_detail::kLongestElement];
  size_t nCarried = 0;
  long long llLeft = llBytes;
  size_t nUnused = 0;  // bytes of the last piece the decoder left
  *pbReadAll = true;
  while (llLeft > 0 && !fnDone()) {
    const size_t nWant = static_cast<size_t>(std::min<long long>(kDecodePiece, llLeft));
    const size_t nGot = nCbfReadAt(nFd, llOffset, pcPiece, nWant);
    llOffset += static_cast<long long>(nGot);
    llLeft -= static_cast<long long>(nGot);
    uint8_t* pcData = pcPiece - nCarried;
    if (nCarried > 0) std::memcpy(pcData, aucCarried, nCarried);
    const size_t nHave = nCarried + nGot;
    const size_t nUsed = fnDecode(pcData, nHave);
    nUnused = nHave - nUsed;
    nCarried = std::min(nUnused, sizeof(aucCarried));
    if (nCarried > 0) std::memcpy(aucCarried, pcData + nHave - nCarried, nCarried);
    if (nGot < nWant) {
      *pbReadAll = false;
      break;
    }
  }
  *pbLeft = nUnused > 0 || llLeft > 0;
}

// The outcome of a piece decode that ended: all elements there and no byte
// left, fewer elements, or bytes left after the last one.
eCbfDecode eFedOutcome(size_t nDecoded, size_t nElements, bool bLeft) {
  if (nDecoded < nElements) return eCbfDecode::kShort;
  return bLeft ? eCbfDecode::kLong : eCbfDecode::kGood;
}

// How the array is to be decoded.
struct tDecodeJob {
  eCompression eKind = eCompression::kOther;
  tCbfPackedMode tPacked;
  tCbfArrayShape tShape;
  bool bBigEndian = false;
  size_t nElements = 0;
};

// Whether the compression is decoded a piece at a time (tPieceDecoder).
bool bDecodedInPieces(eCompression eKind) {
  return eKind == eCompression::kNone || eKind == eCompression::kByteOffset;
}

// The decoder of uncompressed or byte-offset data fed in pieces: each call
// consumes the whole elements of a piece and returns the bytes it took.
template <typename Elem, typename Sink>
struct tPieceDecoder {
  tPieceDecoder(const tDecodeJob& rJob, Sink& rSink) : m_rJob(rJob), m_rSink(rSink) {}
  const tDecodeJob& m_rJob;
  Sink& m_rSink;
  size_t m_nDecoded = 0;
  tCbfByteOffsetState64 m_tState;
  size_t operator()(const uint8_t* pc, size_t n) {
    if (m_rJob.eKind == eCompression::kNone)
      return nCbfDecodeUncompressedPiece<Elem>(pc, n, m_rJob.nElements, m_rJob.bBigEndian,
                                               &m_nDecoded, m_rSink);
    const size_t nUsed = nCbfDecodeByteOffsetElements<Elem>(pc, n, m_rJob.nElements, &m_tState, m_rSink);
    m_nDecoded = m_tState.nDecoded;
    return nUsed;
  }
  bool bDone() const { return m_nDecoded >= m_rJob.nElements; }
};

// Decodes the section's bytes pc[0, n) in memory into rSink.
template <typename Elem, typename Sink>
eCbfDecode eDecodeBytes(const tDecodeJob& rJob, const uint8_t* pc, size_t n, Sink& rSink) {
  if (bDecodedInPieces(rJob.eKind)) {
    tPieceDecoder<Elem, Sink> tDecoder(rJob, rSink);
    const size_t nUsed = tDecoder(pc, n);
    return eFedOutcome(tDecoder.m_nDecoded, rJob.nElements, nUsed < n);
  }
  switch (rJob.eKind) {
    case eCompression::kCanonical:
      return eCbfDecodeCanonical<Elem>(pc, n, rJob.nElements, rSink);
    case eCompression::kPacked:
    case eCompression::kPackedV2:
      return eCbfDecodePacked<Elem>(pc, n, rJob.nElements, rJob.tShape, rJob.tPacked, rSink);
    case eCompression::kNibbleOffset:
      return eCbfDecodeNibbleOffset<Elem>(pc, n, rJob.nElements, rSink);
    default:
      break;
  }
  return eCbfDecode::kBadCode;
}

// A block of memory holding a section's bytes (see pomrixmem.h).
class CsectionBlock {
 public:
  explicit CsectionBlock(size_t nBytes)
      : m_nBytes(nBytes > 0 ? nBytes : 1), m_puc(static_cast<uint8_t*>(pvAllocZeroedBlock(m_nBytes))) {}
  ~CsectionBlock() { vFreeZeroedBlock(m_puc, m_nBytes); }
  CsectionBlock(const CsectionBlock&) = delete;
  CsectionBlock& operator=(const CsectionBlock&) = delete;
  uint8_t* puc() const { return m_puc; }

 private:
  size_t m_nBytes;
  uint8_t* m_puc;
};

// Decodes a binary section of the file, read by offset from the
// descriptor, into rSink: uncompressed and byte-offset data a piece at a
// time, the others whole.  *pbReadAll tells whether the file held the
// section's bytes.
template <typename Elem, typename Sink>
eCbfDecode eDecodeFromFile(const tDecodeJob& rJob, int nFd, const tCbfSection& rSection, Sink& rSink,
                           bool* pbReadAll) {
  const long long llOffset = static_cast<long long>(rSection.nDataStart);
  *pbReadAll = true;
  if (bDecodedInPieces(rJob.eKind)) {
    tPieceDecoder<Elem, Sink> tDecoder(rJob, rSink);
    auto fnDone = [&]() { return tDecoder.bDone(); };
    bool bLeft = false;
    vFeedSection(nFd, llOffset, rSection.llSize, tDecoder, fnDone, pbReadAll, &bLeft);
    return eFedOutcome(tDecoder.m_nDecoded, rJob.nElements, bLeft);
  }
  // The framing check has found the section's bytes within the file.  A
  // block of whole huge pages takes them: the section is megabytes, and
  // faulting it in a small page at a time costs more than its decode.
  const size_t nBytes = static_cast<size_t>(rSection.llSize);
  CsectionBlock oBlock(nBytes);
  if (nCbfReadAt(nFd, llOffset, oBlock.puc(), nBytes) != nBytes) {
    *pbReadAll = false;
    return eCbfDecode::kShort;
  }
  return eDecodeBytes<Elem>(rJob, oBlock.puc(), nBytes, rSink);
}

// The pixels of a signed 32-bit little-endian byte-offset section in the
// file, the common frame of pixel-array detectors, decoded a piece at a time
// sixteen one-byte deltas at once into 32-bit pixels.
eCbfDecode eDecodeCommonFrame(int nFd, const tCbfSection& rSection, size_t nPixels,
                              int32_t* pnOut, int32_t nAdd, std::string* psMinMax, bool* pbReadAll) {
  tCbfByteOffsetState tState;
  int32_t nMin = INT32_MAX;
  int32_t nMax = INT32_MIN;
  auto fnDecode = [&](const uint8_t* pc, size_t n) {
    return nCbfDecodeByteOffsetCounts(pc, n, nPixels, &tState, pnOut, nAdd, &nMin, &nMax);
  };
  auto fnDone = [&]() { return tState.nDecoded >= nPixels; };
  bool bLeft = false;
  vFeedSection(nFd, static_cast<long long>(rSection.nDataStart), rSection.llSize, fnDecode, fnDone,
               pbReadAll, &bLeft);
  *psMinMax = sMinMaxText(nMin, nMax);
  return eFedOutcome(tState.nDecoded, nPixels, bLeft);
}

// The pixel buffer and how counts are stored in it.
struct tPixelOut {
  void* pvData = nullptr;
  bool b32 = true;
  size_t nPixels = 0;
  int32_t nAdd = 1;
};

// Decodes the section into the pixels: from the file (pcText null) or
// from the bytes its text decoded to.  The smallest and largest element go
// to *psMinMax; false when the element type is none the reader takes.
bool bDecodeSection(const tDecodeJob& rJob, const tCbfValue& rtValue, int nFd,
                    const tCbfSection& rSection, const std::vector<uint8_t>* pvecDecoded,
                    const tPixelOut& rOut, eCbfDecode* peOutcome, std::string* psMinMax,
                    bool* pbReadAll) {
  *pbReadAll = true;
  if (pvecDecoded == nullptr && rJob.eKind == eCompression::kByteOffset && rOut.b32 &&
      rtValue.nElBits == 32 && rtValue.bSigned) {
    *peOutcome = eDecodeCommonFrame(nFd, rSection, rOut.nPixels, static_cast<int32_t*>(rOut.pvData),
                                    rOut.nAdd, psMinMax, pbReadAll);
    return true;
  }
  auto fnDecode = [&](auto tElem) {
    using Elem = decltype(tElem);
    auto fnInto = [&](auto* ptPixels) {
      using TPixel = typename std::remove_pointer<decltype(ptPixels)>::type;
      tStoreElements<Elem, TPixel> tStore{ptPixels, rOut.nPixels, rOut.nAdd};
      *peOutcome = pvecDecoded != nullptr
                       ? eDecodeBytes<Elem>(rJob, pvecDecoded->data(), pvecDecoded->size(), tStore)
                       : eDecodeFromFile<Elem>(rJob, nFd, rSection, tStore, pbReadAll);
      *psMinMax = tStore.sMinMax();
    };
    if (rOut.b32)
      fnInto(static_cast<int32_t*>(rOut.pvData));
    else
      fnInto(static_cast<unsigned short*>(rOut.pvData));
  };
  return bWithElementType(rtValue.nElBits, rtValue.bSigned, fnDecode);
}

// The rows an array is shown in: its second dimension, times its third
// when it has one; 0 when they do not fit.
size_t nShownRows(const tCbfArrayShape& rShape) {
  if (rShape.nSlow <= 1) return rShape.nMid;
  size_t nRows = 0;
  return __builtin_mul_overflow(rShape.nMid, rShape.nSlow, &nRows) ? 0 : nRows;
}

// The message and status of a section whose digest does not match.
int nDigestMismatch(const Cstring& rsFilename) {
  std::printf("ERROR in cbfpomrix: binary section digest does not match in file %s!\n",
              rsFilename.string());
  return CBF_FORMAT;
}

}  // namespace

int nReadCBFData(const Cstring& rsFilename, void* pvData, Cimage_header* poHeader) {
  return nReadCBFData(rsFilename, pvData, poHeader, 0);
}

namespace {

// The framing check of the whole file (see cbf_framing.h), which also
// refuses the text CBFlib's parser does not parse safely: 0 with the
// sections and the costly text fields found, else 1 after its message.
int nCheckFraming(const Cstring& rsFilename, int nFd, long long llFileBytes,
                  std::vector<tCbfSection>* pvecSections, std::vector<tCbfTextRange>* pvecCostly) {
  const eCbfFraming eFraming = eCbfCheckFileFraming(nFd, llFileBytes, pvecSections, pvecCostly);
  if (eFraming != eCbfFramingGood) {
    std::printf("ERROR in cbfpomrix: %s in file %s!\n", pcCbfFramingText(eFraming),
                rsFilename.string());
    return 1;
  }
  return 0;
}

// How the array CBFlib reports is to be decoded into the header's pixels:
// true with the job, else false with the message of what does not fit.
bool bPlanDecode(const Cstring& rsFilename, const tCbfValue& rtValue, Cimage_header* poHeader,
                 tDecodeJob* ptJob, int* pnSize1, int* pnSize2, std::string* psMessage) {
  char ac[512];
  if (rtValue.bReal) {
    *psMessage = "ERROR in cbfpomrix: floating-point elements are not read!\n";
    return false;
  }
  // Widths that are no whole number of bytes, or of other sizes.
  const int nElBits = rtValue.nElBits;
  if (nElBits != 8 && nElBits != 16 && nElBits != 24 && nElBits != 32 && nElBits != 64) {
    std::snprintf(ac, sizeof(ac), "ERROR in cbfpomrix: %d-bit elements are not read!\n", nElBits);
    *psMessage = ac;
    return false;
  }
  int nSize1 = 0, nSize2 = 0;
  const int nDimStat = poHeader->nGetDimensions(&nSize1, &nSize2);
  // The rows of an array of three dimensions are those of its planes, one
  // below the other.
  if (nDimStat != 0 || nSize1 <= 0 || nSize2 <= 0 ||
      static_cast<size_t>(nSize1) != rtValue.tShape.nFast ||
      static_cast<size_t>(nSize2) != nShownRows(rtValue.tShape)) {
    *psMessage = "ERROR in cbfpomrix: image dimensions do NOT match!\n";
    return false;
  }
  const size_t nPixels = static_cast<size_t>(nSize1) * static_cast<size_t>(nSize2);
  // The array must hold exactly the image's pixels.
  if (rtValue.nElements != nPixels) {
    std::snprintf(ac, sizeof(ac),
                  "ERROR in cbfpomrix: %zu elements in the binary section, %zu pixels expected!\n",
                  rtValue.nElements, nPixels);
    *psMessage = ac;
    return false;
  }
  tDecodeJob& rJob = *ptJob;
  rJob.eKind = eCompressionOf(rtValue.uiCompression);
  if (rJob.eKind == eCompression::kOther) {
    *psMessage = "ERROR in cbfpomrix: compression " + std::to_string(rtValue.uiCompression) +
                 " is not read in file " + std::string(rsFilename.string()) + "!\n";
    return false;
  }
  rJob.tPacked.bV2 = rJob.eKind == eCompression::kPackedV2;
  rJob.tPacked.bFlat = (rtValue.uiCompression & CBF_FLAT_IMAGE) != 0;
  rJob.tPacked.bUncorrelatedSections = (rtValue.uiCompression & CBF_UNCORRELATED_SECTIONS) != 0;
  rJob.tShape = rtValue.tShape;
  rJob.bBigEndian = rtValue.bBigEndian;
  rJob.nElements = nPixels;
  *pnSize1 = nSize1;
  *pnSize2 = nSize2;
  return true;
}

// The encoding of the section's bytes: binary, or a text encoding the
// reader decodes; false after the message when it is none of those.
bool bSectionEncoding(const Cstring& rsFilename, const tCbfSection& rSection,
                      eCbfEncoding* peEncoding) {
  *peEncoding = rSection.bBinaryEncoding ? eCbfEncoding::kBinary : eCbfEncodingOf(rSection.sEncoding);
  if (!rSection.bBinaryEncoding &&
      (*peEncoding == eCbfEncoding::kBinary || *peEncoding == eCbfEncoding::kUnknown)) {
    std::printf("ERROR in cbfpomrix: binary sections in the %s encoding are not read in file %s!\n",
                rSection.sEncoding.c_str(), rsFilename.string());
    return false;
  }
  return true;
}

// The bytes a section in a text encoding holds, decoded from its text in
// the file into *pvecBytes; *pbDigestGood tells whether they have the
// section's digest (when it has one).
eCbfDecode eSectionTextBytes(int nFd, const tCbfSection& rSection, eCbfEncoding eEncoding,
                             std::vector<uint8_t>* pvecBytes, bool* pbDigestGood) {
  std::vector<uint8_t> vecText(rSection.nTextEnd - rSection.nTextStart);
  const eCbfDecode eText =
      nCbfReadAt(nFd, static_cast<long long>(rSection.nTextStart), vecText.data(), vecText.size()) ==
              vecText.size()
          ? eCbfDecodeText(eEncoding, vecText.data(), vecText.size(),
                           static_cast<size_t>(rSection.llSize), pvecBytes)
          : eCbfDecode::kShort;
  *pbDigestGood = true;
  if (!rSection.sMd5.empty()) {
    CcbfMd5 oMd5;
    oMd5.vUpdate(pvecBytes->data(), pvecBytes->size());
    *pbDigestGood = oMd5.sFinalBase64() == rSection.sMd5;
  }
  return eText;
}

// The pixels' last touch: the module gaps of a two-dimensional array
// blanked (with the add-one), and the report of the smallest and the
// largest element.
void vFinishPixels(const tPixelOut& rOut, int nSize1, int nSize2, bool bPlanes,
                   const std::string& sMinMax) {
  if (rOut.nAdd == 1 && !bPlanes && bModuleLayout(nSize1, nSize2)) {
    if (rOut.b32)
      vBlankGaps(static_cast<int32_t*>(rOut.pvData), nSize1, nSize2);
    else
      vBlankGaps(static_cast<unsigned short*>(rOut.pvData), nSize1, nSize2);
  }
  std::printf("INFO: Min, Max pixel values in pseudo-CBF image: %s\n", sMinMax.c_str());
}

}  // namespace

namespace {

// Opens the file rsFileRead for our own reads by offset and for CBFlib's
// parse; false after the message, which names the image rsFilename, when it
// cannot be opened.
bool bOpenFile(const Cstring& rsFileRead, const Cstring& rsFilename, CownedFd* poFd,
               long long* pllBytes) {
  poFd->vSet(nOpenKept(rsFileRead.string(), O_RDONLY));
  struct stat oStat;
  if (poFd->n() < 0 || fstat(poFd->n(), &oStat) != 0) {
    std::printf("     Error opening file %s\n", rsFilename.string());
    return false;
  }
  *pllBytes = static_cast<long long>(oStat.st_size);
  return true;
}

// The pixel read of nReadCBFData, step by step: the file rsFileRead is
// read, the messages name the image rsFilename.
int nReadPixels(const Cstring& rsFileRead, const Cstring& rsFilename, void* pvData,
                Cimage_header* poHeader, size_t nDataBytes) {
  Cstring sType("unsigned short int");
  poHeader->nGetValue(Cimage_header::ms_sDataType, &sType);
  tPixelOut tOut;
  tOut.pvData = pvData;
  tOut.b32 = (sType == "long int");
  tOut.nAdd = sGetEnv("DODI_DO_NOT_ADD_1").length() == 0 ? 1 : 0;

  CownedFd oFd;
  long long llFileBytes = 0;
  if (!bOpenFile(rsFileRead, rsFilename, &oFd, &llFileBytes)) return 1;

  // 1. The framing of the binary sections is checked before CBFlib parses
  // the file: a damaged boundary or MIME header can make its parser run
  // through the binary data as text.
  std::vector<tCbfSection> vecSections;
  std::vector<tCbfTextRange> vecCostlyText;
  if (nCheckFraming(rsFilename, oFd.n(), llFileBytes, &vecSections, &vecCostlyText) != 0)
    return 1;
  // A file's lone binary section, the usual frame, has its digest computed
  // from here on while CBFlib parses the text and the pixels are decoded.
  // Declared after the descriptor it reads, so that it is stopped before
  // the descriptor is closed.
  std::unique_ptr<CcbfFileMd5> poDigest;
  const tCbfSection* pDigested = nullptr;
  if (vecSections.size() == 1 && vecSections[0].bHasData && !vecSections[0].sMd5.empty()) {
    pDigested = &vecSections[0];
    poDigest.reset(new CcbfFileMd5(oFd.n(), static_cast<long long>(pDigested->nDataStart),
                                   pDigested->llSize));
  }

  // 2. CBFlib parses the text and says which section is the array and how
  // its header describes it.  It rescans a text field at each of its
  // dashes, so its time grows with the field's length times its dashes: it
  // parses a file with such fields through a stream that shows their
  // dashes as "+", all else as it is.  It parses the bytes the framing
  // check judged, however the file has grown since.
  tCbfValue tValue;
  size_t nArrays = 0;
  int nErr = nCbflibValue(oFd.n(), llFileBytes, vecCostlyText, rsFilename, &tValue, &nArrays);
  if (nErr != 0) return nErr;
  // Detectors of several panels write an array for each: the first is read.
  if (nArrays > 1)
    std::printf("WARNING in cbfpomrix: file %s holds %zu arrays in _array_data.data; only the"
                " first (%zu x %zu) is shown!\n",
                rsFilename.string(), nArrays, tValue.tShape.nFast, nShownRows(tValue.tShape));
  const tCbfSection* pSection = pSectionOf(tValue, vecSections);
  if (pSection == nullptr) {
    std::printf("ERROR in cbfpomrix: the array's binary section is not the one found in file %s!\n",
                rsFilename.string());
    return 1;
  }

  // 3. Our decoders read the section's bytes: from the file, or from what
  // its text decodes to.  Its digest is checked first.
  eCbfEncoding eEncoding = eCbfEncoding::kBinary;
  if (!bSectionEncoding(rsFilename, *pSection, &eEncoding)) return 1;
  std::vector<uint8_t> vecDecoded;
  eCbfDecode eText = eCbfDecode::kGood;
  if (eEncoding != eCbfEncoding::kBinary) {
    poDigest.reset();
    bool bTextDigestGood = true;
    eText = eSectionTextBytes(oFd.n(), *pSection, eEncoding, &vecDecoded, &bTextDigestGood);
    if (!bTextDigestGood) return nDigestMismatch(rsFilename);
  } else if (pSection != pDigested) {
    poDigest.reset();
    if (!pSection->sMd5.empty())
      poDigest.reset(new CcbfFileMd5(oFd.n(), static_cast<long long>(pSection->nDataStart),
                                     pSection->llSize));
  }
  // The section's digest, when it has one, is checked before anything else
  // of it is reported: a damaged section is first of all damaged.
  auto fnDigestGood = [&]() { return !poDigest || poDigest->sFinalBase64() == pSection->sMd5; };

  // 4. The array must fit the header's image, in a compression, element
  // type and encoding the reader takes.
  tDecodeJob tJob;
  int nSize1 = 0, nSize2 = 0;
  std::string sPlanMessage;
  if (!bPlanDecode(rsFilename, tValue, poHeader, &tJob, &nSize1, &nSize2, &sPlanMessage)) {
    if (!fnDigestGood()) return nDigestMismatch(rsFilename);
    std::printf("%s", sPlanMessage.c_str());
    return 1;
  }
  tOut.nPixels = tJob.nElements;
  const size_t nPixelBytes = tOut.nPixels * (tOut.b32 ? sizeof(int32_t) : sizeof(unsigned short));
  if (nDataBytes != 0 && nDataBytes < nPixelBytes) {
    std::printf("ERROR in cbfpomrix: the pixel buffer holds fewer than %zu pixels!\n", tOut.nPixels);
    return 1;
  }
  if (eText != eCbfDecode::kGood) {
    std::printf("ERROR in cbfpomrix: damaged %s text (%s) in file %s!\n",
                pcCbfEncodingName(eEncoding), pcCbfDecodeText(eText), rsFilename.string());
    return 1;
  }

  // 5. The decode, straight into the pixels.
  eCbfDecode eOutcome = eCbfDecode::kGood;
  std::string sMinMax;
  bool bReadAll = true;
  if (!bDecodeSection(tJob, tValue, oFd.n(), *pSection,
                      eEncoding == eCbfEncoding::kBinary ? nullptr : &vecDecoded, tOut, &eOutcome,
                      &sMinMax, &bReadAll)) {
    std::printf("ERROR in cbfpomrix: %d-bit elements are not read!\n", tValue.nElBits);
    return 1;
  }
  // A section cut short reads as one whose digest does not match.
  if (!bReadAll || !fnDigestGood()) return nDigestMismatch(rsFilename);
  if (eOutcome != eCbfDecode::kGood) {
    std::printf("ERROR in cbfpomrix: damaged %s data (%s) in file %s!\n",
                pcCompressionName(tJob.eKind), pcCbfDecodeText(eOutcome), rsFilename.string());
    return 1;
  }

  // 6. The module gaps, and the report of the values.
  vFinishPixels(tOut, nSize1, nSize2, tValue.tShape.nSlow > 1, sMinMax);
  return 0;
}

}  // namespace

int nReadCBFData(const Cstring& rsFilename, void* pvData, Cimage_header* poHeader,
                 size_t nDataBytes) {
  return nReadCBFData(rsFilename, pvData, poHeader, nDataBytes, rsFilename);
}

int nReadCBFData(const Cstring& rsFileRead, void* pvData, Cimage_header* poHeader,
                 size_t nDataBytes, const Cstring& rsFilename) {
  if (pvData == nullptr || poHeader == nullptr) {
    std::printf("ERROR in cbfpomrix: no pixel buffer or header!\n");
    return 1;
  }
  // The section's bytes, its text and the decoders' tables take memory
  // after the pixels; a file too large for what is left is refused.
  try {
    return nReadPixels(rsFileRead, rsFilename, pvData, poHeader, nDataBytes);
  } catch (const std::bad_alloc&) {
    std::printf("ERROR in cbfpomrix: not enough memory to decode file %s!\n", rsFilename.string());
    return 1;
  }
}
