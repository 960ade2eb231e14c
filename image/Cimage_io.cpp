// Cimage: reading image files of every supported kind (with decompression of
// compressed input), writing native image files, and the mask step.

#include "Cimage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "BitmapRLE.h"
#include "CGonioMask.h"
#include "bs.h"
#include "cbfpomrix.h"
#include "dip2030.h"
#include "dskio.h"
#include "korva.h"
#include "pck.h"
#include "pomrixsys.h"
#include "pomrixsys_fd.h"
#include "pomrixsys_repeats.h"
#include "pomrixsys_turn.h"
#include "winbmp.h"

namespace {

// Largest pixel buffer a reader of packed or foreign pixels fills: four
// times the largest detector frame, so that a damaged header cannot make a
// read allocate and clear gigabytes before its data are found missing.
const int64_t kMaxDecodedBytes = int64_t(1) << 30;

// The unpacked copy of a compressed input holds the largest decoded pixel
// buffer with room for a header and the stored form.
static_assert(CunpackedCopy::kDefaultMaxBytes == kMaxDecodedBytes + (int64_t(64) << 20),
              "the bound on unpacked copies follows the largest pixel buffer");

const int kImageUnit = 1;
// Largest single transfer handed to the block file layer.
const int64_t kMaxTransfer = 1 << 30;

// Reads nBytes from the unit into the buffer in transfers the block layer
// can count; 0, or the status of the first failed transfer.
int nReadBytes(int nUnit, char* pcData, int64_t nBytes) {
  while (nBytes > 0) {
    int nLen = static_cast<int>(nBytes < kMaxTransfer ? nBytes : kMaxTransfer);
    int nStat = 0;
    dskbr(&nUnit, pcData, &nLen, &nStat);
    if (nStat != 0) return nStat;
    pcData += nLen;
    nBytes -= nLen;
  }
  return 0;
}

int nWriteBytes(int nUnit, const char* pcData, int64_t nBytes) {
  while (nBytes > 0) {
    int nLen = static_cast<int>(nBytes < kMaxTransfer ? nBytes : kMaxTransfer);
    int nStat = 0;
    dskbw(&nUnit, pcData, &nLen, &nStat);
    if (nStat != 0) return nStat;
    pcData += nLen;
    nBytes -= nLen;
  }
  return 0;
}

int nOpenRead(const Cstring& sName) {
  int nUnit = kImageUnit;
  int nLen = sName.length();
  int nStat = 0;
  dskbor(&nUnit, sName.string(), &nLen, &nStat);
  return nStat;
}

void vCloseRead() {
  int nUnit = kImageUnit;
  int nStat = 0;
  dskbcr(&nUnit, &nStat);
}

// Bytes between the unit's current position and the end of its file; -1
// when that cannot be found (the checks against it then refuse).
int64_t nBytesLeft() {
  int nUnit = kImageUnit;
  FILE* pFile = pFdskfile(&nUnit);
  if (pFile == nullptr) return -1;
  long lPos = ftell(pFile);
  if (lPos < 0) return -1;
  if (fseek(pFile, 0, SEEK_END) != 0) return -1;
  long lEnd = ftell(pFile);
  if (fseek(pFile, lPos, SEEK_SET) != 0 || lEnd < lPos) return -1;
  return static_cast<int64_t>(lEnd - lPos);
}

// Keeps unit 1 closed on every way out of a read.
struct CreadUnit {
  bool m_bOpen = false;
  ~CreadUnit() { vClose(); }
  void vClose() {
    if (m_bOpen) vCloseRead();
    m_bOpen = false;
  }
  int nReopen(const Cstring& sName) {
    vClose();
    int nStat = nOpenRead(sName);
    m_bOpen = (nStat == 0);
    return nStat;
  }
};

// ---- blank-separated lists of numbers, read in place ----

bool bListBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The next token of a list: *ppc moves past it; its start, and its length
// in *pnLen (0 at the end of the text).
const char* pcNextToken(const char** ppc, size_t* pnLen) {
  const char* pc = *ppc;
  while (bListBlank(*pc)) pc++;
  const char* pcStart = pc;
  while (*pc != '\0' && !bListBlank(*pc)) pc++;
  *ppc = pc;
  *pnLen = static_cast<size_t>(pc - pcStart);
  return pcStart;
}

// The tokens of a list, counted up to nMax.
int nCountTokens(const char* pc, int nMax) {
  int n = 0;
  size_t nLen = 0;
  while (n < nMax) {
    pcNextToken(&pc, &nLen);
    if (nLen == 0) break;
    n++;
  }
  return n;
}

// A token of an optional "-" and one to nine digits, as its integer.
bool bShortInteger(const char* pc, size_t nLen, int* pn) {
  const bool bMinus = nLen > 0 && pc[0] == '-';
  const size_t nDigits = nLen - (bMinus ? 1 : 0);
  if (nDigits == 0 || nDigits > 9) return false;
  int n = 0;
  for (size_t i = bMinus ? 1 : 0; i < nLen; i++) {
    if (pc[i] < '0' || pc[i] > '9') return false;
    n = 10 * n + (pc[i] - '0');
  }
  *pn = bMinus ? -n : n;
  return true;
}

// The next token of a list read as a float ("%f"), -1 when it is none: a
// short integer (what the readers write) directly, any other token through
// a copy of its own, so that the scan never measures the rest of the list.
float fTokenValue(const char** ppc, std::string* psToken) {
  size_t nLen = 0;
  const char* pc = pcNextToken(ppc, &nLen);
  int n = 0;
  if (bShortInteger(pc, nLen, &n)) return n == 0 && pc[0] == '-' ? -0.0f : static_cast<float>(n);
  psToken->assign(pc, nLen);
  float f = 0.0f;
  return sscanf(psToken->c_str(), "%f", &f) == 1 ? f : -1.0f;
}

// The next token of a list read as an int ("%d"), -1 when it is none.
int nTokenOffset(const char** ppc, std::string* psToken) {
  size_t nLen = 0;
  const char* pc = pcNextToken(ppc, &nLen);
  int n = 0;
  if (bShortInteger(pc, nLen, &n)) return n;
  psToken->assign(pc, nLen);
  return sscanf(psToken->c_str(), "%d", &n) == 1 ? n : -1;
}

// The text of a header list as a lookup gives it: the stored value itself
// when neither the environment nor a "$(" reference changes it (lists of
// many entries are not copied), else the lookup's result in *psHold; the
// empty text when the keyword is absent.
const char* pcHeaderList(Cimage_header& oHeader, const char* pcKeyword, Cstring* psHold) {
  const Cstring sKeyword(pcKeyword);
  Cimage_header::tKeywordMap::const_iterator it = oHeader.m_oKeywords.find(sKeyword);
  const bool bStored = it != oHeader.m_oKeywords.end();
  if (bStored && !(oHeader.m_bAllowEnvironmentOverride && sGetEnv(sKeyword).length() > 0) &&
      strstr(it->second.string(), "$(") == nullptr)
    return it->second.string();
  if (oHeader.nGetValue(sKeyword, psHold) != 0) return "";
  return psHold->string();
}

// A reader that fills the whole pixel buffer needs a positive size: a
// header whose dimensions give none (or give more than can be decoded) is
// an error, not an empty image.
bool bHasPixelSize(const Cimage& oImage, int64_t nSize) {
  if (nSize > 0 && nSize <= kMaxDecodedBytes) return true;
  printf("     Error in Cimage::nRead, invalid image dimensions %d by %d!\n", oImage.m_nDim[0],
         oImage.m_nDim[1]);
  return false;
}

// Decoded bytes a reader may allocate beyond what its file's bytes justify:
// the last stored KORVA lines of a file cut short (its reader then reports
// the failed read), a short final packed group.
const int64_t kDecodeSlack = int64_t(4) << 20;

// Best ratios of decoded to stored bytes, per encoding.  KORVA line records
// hold two bytes per pixel; Bruker and bitmap pixels take at least one byte
// each for a two-byte word; the packed codec can store a group of 128 equal
// differences in 6 bits, 256 decoded bytes per 0.75 stored byte.
const int64_t kRatioKORVA = 1;
const int64_t kRatioOneBytePixels = 2;
const int64_t kRatioPacked = 342;

// A header may not make a reader allocate more than the file it reads can
// decode to: nStored bytes of stored data at the format's best ratio, plus
// the slack.  False, with a message, when the buffer of nSize bytes is more.
bool bFileJustifies(const Cimage& oImage, int64_t nSize, int64_t nStored, int64_t nRatio,
                    const char* pcFormat) {
  if (nStored >= 0 && nSize <= nStored * nRatio + kDecodeSlack) return true;
  printf("     Error in Cimage::nRead, %s file of %lld bytes cannot hold %d by %d pixels!\n",
         pcFormat, static_cast<long long>(nStored), oImage.m_nDim[0], oImage.m_nDim[1]);
  return false;
}

// An image whose read ran out of memory: refused with a message, and left
// empty, so that no half-made pixels, overflow table or mask stay behind.
int nRefuseOutOfMemory(Cimage* poImage) {
  printf("     Error in Cimage::nRead, not enough memory to read file %s!\n",
         poImage->m_sFilename.string());
  poImage->vReleaseOwned();
  poImage->m_nData_size = 0;
  poImage->m_nDim[0] = poImage->m_nDim[1] = 0;
  poImage->m_eThe_State = eImage_unknown_state;
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

int Cimage::nRead() { return nRead(Cstring("")); }

void Cimage::vSetDIP2030Ratio() {
  prfGetPixel = &Cimage::fGetDIP2030Pixel;
  prfCvtUItoFloat = &Cimage::fCvtDIP2030toFloat;
  float fRatio = 5.0f;
  if (m_oHeader.nGetValue(Cstring("DIP2030_Compression"), &fRatio) != 0) fRatio = 5.0f;
  m_fCompressInfo[0] = fRatio;
}

void Cimage::vSwapToCPU() {
  if (m_eImgByteOrder != nGetByteOrderCPU()) {
    nSwapByteOrder();
    m_eImgByteOrder = static_cast<eCPU_byte_orders>(nGetByteOrderCPU());
  }
}

int Cimage::nRead(const Cstring& sNameIn) { return nReadNamed(sNameIn, true); }

int Cimage::nReadAsWritten(const Cstring& sPath) { return nReadNamed(sPath, false); }

// An allocation that fails anywhere in the read (a pixel buffer, a header
// value, a reader's tables) refuses this image only: everything the read
// made is gone when the handler runs (the unpacked copy removed, unit 1
// closed), and the image is left empty and not available.
int Cimage::nReadNamed(const Cstring& sNameIn, bool bExpand) try {
  ClibraryTurn oTurn;
  if (!oTurn.bHeldOrRefused("Cimage::nRead", sNameIn.string(), "read")) {
    m_eThe_State = eImage_unknown_state;
    return kImageOtherThreadsTurn;
  }
  // A message the read gives for many elements of the file (pixels,
  // records, shadows) comes once, with the count of its repeats.
  CrepeatScope oRepeats;
  CsymbolReadBudget oSymbols;  // bounds what the file's values expand, for this read
  Cstring sName = sNameIn;
  if (sName.length() == 0) {
    printf("Enter the image filename to read: ");
    fflush(stdout);
    std::string sWord;
    std::cin >> sWord;
    sName = sWord.c_str();
  }

  // The expanded name is the image's name, also for a compressed input
  // (the name as given until it is expanded, for a refusal on the way). A
  // name that exists as written is not expanded: a frame named "$(PWD)x.img"
  // is that frame, not a file its expansion points at.
  m_sFilename = sName;
  Cstring sExpanded = bExpand ? sInputFileName(sName) : sName;
  m_sFilename = sExpanded;
  m_eThe_State = eImage_unknown_state;
  Cstring sNameRead = sExpanded;

  // Compressed input, and an input that is not a regular file (a pipe, a
  // FIFO, a device, standard input): unpacked or copied whole into a
  // private temporary copy, read as the file it is, which goes when the
  // read is over, whatever happened.  The copy has no name of its own
  // (where /proc is there): the messages name the image as given.
  CunpackedCopy oCopy(sExpanded, CunpackedCopy::kEveryForm);
  Cstring sShownRead = sNameRead;
  if (oCopy.bNeedsCopy()) {
    if (oCopy.eUnpack() != CunpackedCopy::eUnpacked) {
      oCopy.vReportFailure(CunpackedCopy::eImageTexts);
      return oCopy.eGetOutcome() == CunpackedCopy::eFailed && oCopy.nStatus() > 0 ? oCopy.nStatus()
                                                                                   : -1;
    }
    sNameRead = oCopy.sCopyName();
    sShownRead = oCopy.sShownName();
  }

  CreadUnit oUnit;
  int nStat = oUnit.nReopen(sNameRead);
  if (nStat != 0) {
    printf("     Error opening file %s Error is: %d\n", sShownRead.string(), nStat);
    return nStat;
  }
  if (ms_nVerbose > 0) {
    if (sShownRead == sName)
      printf("\n     File %s successfully opened.\n", sShownRead.string());
    else
      printf("\n     File %s\n     (was %s) successfully opened.\n", sShownRead.string(),
             sName.string());
  }

  int nUnit = kImageUnit;
  nStat = m_oHeader.nRead(&nUnit, sNameRead, sExpanded);
  // The header names the image, not the copy it was read from.
  m_oHeader.m_sFilename = sExpanded;
  if (nStat != 0) {
    printf("     Error reading header of file %s!  Error is: %d\n", sExpanded.string(), nStat);
    return nStat;
  }

  nStat = nSetHeader(nullptr);
  if (nStat != 0) return nStat;

  switch (m_eCompression) {
    case eImage_no_compression: {
      int64_t nSize = nDataSizeNeeded();
      if (nSize < 1) {
        printf("     WARNING in Cimage::nRead, data size is <= 0.\n");
        vResizeBuffer(0);
        m_nData_size = 0;
        // Only a native keyword header may come without pixels; a vendor
        // file or a keyword text that gives no dimensions is no image.
        Cstring sHeaderBytes;
        const bool bNativeHeader =
            m_oHeader.nGetValue(Cimage_header::ms_sHeaderBytes, &sHeaderBytes) == 0;
        if (m_nDim[0] == 0 && m_nDim[1] == 0 && !bNativeHeader) {
          printf("     Error in Cimage::nRead, no valid image dimensions in file %s!\n",
                 sExpanded.string());
          m_eThe_State = eImage_unknown_state;
          return 3;
        }
        if (m_nDim[0] == 0 && m_nDim[1] == 0) {
          m_eThe_State = eImage_available_state;
          nStat = 0;
        } else {
          return 3;
        }
      } else {
        nStat = nReadNoCompression(sNameRead, &oUnit.m_bOpen);
      }
      break;
    }
    case eImage_NQS1_compression:
      nStat = nReadKORVA(sExpanded);
      break;
    case eImage_PCK1_compression:
      nStat = nReadPCK(sNameRead, sExpanded);
      break;
    case eImage_BS1_compression:
      nStat = nReadBS1(sExpanded);
      break;
    case eImage_CBF_compression:
      nStat = nReadCBF(sNameRead, sExpanded);
      break;
    case eImage_other_compression:
      nStat = nReadOther(sNameRead, &oUnit.m_bOpen);
      break;
    default:
      printf("     Error in Cimage::nRead, cannot read compressed data of Other_type.\n");
      nStat = 5;
      break;
  }

  oUnit.vClose();
  if (nStat == 0) nComputeApplyActiveMask();
  float fSat = m_fSatVal;
  if (m_oHeader.nGetValue(Cimage_header::ms_sSaturatedValue, &fSat) == 0) m_fSatVal = fSat;
  if (nStat != 0) m_eThe_State = eImage_unknown_state;
  return nStat;
} catch (const std::bad_alloc&) {
  return nRefuseOutOfMemory(this);
} catch (const std::length_error&) {
  return nRefuseOutOfMemory(this);
}

int Cimage::nReadNoCompression(const Cstring& sNameRead, bool* pbUnitOpen) {
  int nStat = 0;
  int64_t nSize = nDataSizeNeeded();

  auto nReopen = [&]() -> int {
    if (*pbUnitOpen) vCloseRead();
    *pbUnitOpen = false;
    int nOpen = nOpenRead(sNameRead);
    if (nOpen != 0) {
      printf("     Error opening file %s Error is: %d\n", m_sFilename.string(), nOpen);
      return nOpen;
    }
    *pbUnitOpen = true;
    return 0;
  };

  Cstring sDetNames;
  bool bDIP2030 = (m_oHeader.nGetValue(Cstring("DETECTOR_NAMES"), &sDetNames) == 0 &&
                   sDetNames == "DIP2030_");
  bool bHasTrailer = m_oHeader.bKeywordExists(Cstring("DIP2030_TRAILER"));
  if (bDIP2030) {
    vSetDIP2030Ratio();
    if (!bHasTrailer && (nStat = nReopen()) != 0) return nStat;
  }
  LONG lFileSize = lFileGetSize(sNameRead);
  if (lFileSize == 2097162 || lFileSize == 524298 || lFileSize == 45785088) {
    if ((nStat = nReopen()) != 0) return nStat;
  }

  // The pixels must be in the file: a short pixel block is an error, found
  // before a buffer of the size the header claims is allocated.  (The file
  // read is a regular file, whose size is known; one whose size cannot be
  // found counts as holding none.)
  int64_t nLeft = nBytesLeft();
  if (nLeft < nSize) {
    printf("     Error in Cimage::nRead, file %s holds %lld bytes of pixels, %lld needed!\n",
           m_sFilename.string(), static_cast<long long>(nLeft < 0 ? 0 : nLeft),
           static_cast<long long>(nSize));
    return -1;
  }
  vResizeBuffer(nSize);
  m_nData_size = nSize;
  nStat = nReadBytes(kImageUnit, m_The_Data.pc, nSize);
  if (nStat != 0) {
    printf("     Error in Cimage::nRead reading the pixels of file %s!\n", m_sFilename.string());
    return nStat;
  }

  // Embedded run-length mask after the pixels.
  int nMaskBytes = 0;
  if (m_oHeader.nGetValue(Cstring("BitmapSize"), &nMaskBytes) != 0 || nMaskBytes < 0)
    nMaskBytes = 0;
  if (nMaskBytes > 0) {
    delete[] m_puiBitmapMask;
    m_puiBitmapMask = nullptr;
    m_nBitmapMaskByteCount = 0;
    nLeft = nBytesLeft();
    if (nLeft < nMaskBytes) {
      printf("WARNING:    Error in Cimage::nRead reading bitmap mask!\n");
      return -1;
    }
    m_puiBitmapMask = new unsigned short[(static_cast<size_t>(nMaskBytes) + 1) / 2]();
    m_nBitmapMaskByteCount = nMaskBytes;
    nStat = nReadBytes(kImageUnit, reinterpret_cast<char*>(m_puiBitmapMask), nMaskBytes);
    if (nStat != 0) {
      printf("WARNING:    Error in Cimage::nRead reading bitmap mask!\n");
      delete[] m_puiBitmapMask;
      m_puiBitmapMask = nullptr;
      m_nBitmapMaskByteCount = 0;
      return nStat;
    }
  }

  if (bDIP2030 && !m_oHeader.bKeywordExists(Cstring("DIP2030_TRAILER"))) {
    // The trailer is the last 1024 bytes of the file.
    int nUnit = kImageUnit;
    FILE* pFile = pFdskfile(&nUnit);
    if (pFile != nullptr && lFileSize >= 1024) fseek(pFile, lFileSize - 1024, SEEK_SET);
    nStat = nReadDIP2030Trailer(kImageUnit, &m_oHeader);
    vSetDIP2030Ratio();
    if (nStat != 0) return nStat;
  }

  if (m_eData_type == eImage_I4 &&
      m_oHeader.nGetValue(Cstring("DETECTOR_NAMES"), &sDetNames) == 0 && sDetNames == "DODI_") {
    m_fSatVal = 1048511.0f;
    m_fCompressInfo[0] = 1.0f;
    m_fCompressInfo[1] = 0.0f;
    vSetCBFAccess();
  }

  vSwapToCPU();
  m_eThe_State = eImage_available_state;
  return 0;
}

int Cimage::nReadKORVA(const Cstring& sExpanded) {
  if (m_pcHeader == nullptr) m_pcHeader = new char[1024];
  memcpy(m_pcHeader, &g_oKorvaHeader, 1024);
  // KORVA pixels are 16-bit words.
  m_eData_type = eImage_uI2;
  int64_t nSize = nDataSizeNeeded();
  if (!bHasPixelSize(*this, nSize)) return 3;
  // A partial image stores fewer lines than it has; the rows before and
  // after the stored lines are blank and take no file bytes.  So the stored
  // lines are bounded by the file's bytes, and the image as a whole by a
  // pixel count that no detector reaches.
  const int64_t nMaxPixels = int64_t(10000) * 10000;
  if (int64_t(m_nDim[0]) * m_nDim[1] > nMaxPixels) {
    printf("     Error in Cimage::nRead, KORVA image of %d by %d pixels exceeds %lld pixels!\n",
           m_nDim[0], m_nDim[1], static_cast<long long>(nMaxPixels));
    return 3;
  }
  int nStoredLines = m_nDim[1];
  if (m_oHeader.nGetValue(Cimage_header::ms_sKorvaReadLines, &nStoredLines) != 0 ||
      nStoredLines > m_nDim[1])
    nStoredLines = m_nDim[1];
  if (nStoredLines < 0) nStoredLines = 0;
  const int64_t nStoredSize = 2 * int64_t(m_nDim[0]) * nStoredLines;
  if (!bFileJustifies(*this, nStoredSize, nBytesLeft(), kRatioKORVA, "KORVA")) return 3;
  vResizeBuffer(nSize);
  m_nData_size = (nSize > 0) ? nSize : 0;
  int nStat = 0;
  if (nSize > 0) {
    int nUnit = kImageUnit;
    nStat = nReadKORVAdata(&nUnit, m_The_Data.pui, &m_oHeader);
  }
  if (nStat != 0) return nStat;
  m_oHeader.nReplaceValue(Cimage_header::ms_sFilename, sExpanded);
  float fRatio = 1.0f;
  if (m_oHeader.nGetValue(Cimage_header::ms_sKorvaCompressionRatio, &fRatio) == 0) {
    m_fCompressInfo[0] = fRatio;
    m_fCompressInfo[1] = (fRatio <= 1.0f) ? 0.0f : 32768.0f;
    float fSat = m_fSatVal;
    if (m_oHeader.nGetValue(Cimage_header::ms_sSaturatedValue, &fSat) == 0)
      m_fSatVal = fSat;
    else if (fRatio == 8.0f)
      m_fSatVal = 262136.0f;
    else if (fRatio == 32.0f)
      m_fSatVal = 1048512.0f;
    else if (fRatio == 128.0f)
      m_fSatVal = 4194176.0f;
    vSetKORVAAccess();
  }
  if (m_nData_size > 0) vSwapToCPU();
  m_eThe_State = eImage_available_state;
  return 0;
}

int Cimage::nReadPCK(const Cstring& sNameRead, const Cstring& sExpanded) {
  m_eData_type = eImage_uI2;
  int64_t nSize = nDataSizeNeeded();
  if (!bHasPixelSize(*this, nSize)) return 3;
  if (!bFileJustifies(*this, nSize, static_cast<int64_t>(lFileGetSize(sNameRead)), kRatioPacked,
                      "packed"))
    return 3;
  vResizeBuffer(nSize);
  m_nData_size = (nSize > 0) ? nSize : 0;
  int64_t nPixels = (nSize > 0) ? nSize / 2 : 0;
  if (nSize > 0) {
    FILE* pFile = pFopenKept(sNameRead.string(), "rb");
    if (pFile == nullptr) {
      printf("     Error opening file %s\n", m_sFilename.string());
      return 1;
    }
    int nStat = get_pck(pFile, m_The_Data.pui, static_cast<long>(nPixels));
    fclose(pFile);
    if (nStat != 0) {
      printf("     Error in Cimage::nRead decoding the packed pixels of %s!  Error is: %d\n",
             m_sFilename.string(), nStat);
      return nStat;
    }
  }
  m_oHeader.nReplaceValue(Cimage_header::ms_sFilename, sExpanded);
  m_fSatVal = 262136.0f;
  m_oHeader.nReplaceValue(Cimage_header::ms_sSaturatedValue, m_fSatVal);

  if (m_nData_size > 0) vSwapToCPU();
  m_eThe_State = eImage_available_state;
  vFoldPackedWords();
  return 0;
}

void Cimage::vFoldPackedWords() {
  int64_t nPixels = (m_nData_size > 0 && m_eData_type == eImage_uI2) ? m_nData_size / 2 : 0;
  if (nPixels * 2 > m_nBytesAllocated) nPixels = m_nBytesAllocated / 2;
  // Overflow table: only as many entries as both lists hold.
  int nCount = 0;
  if (m_oHeader.nGetValue(Cstring("OVERFLOW_COUNT"), &nCount) != 0 || nCount < 0) nCount = 0;
  delete[] m_pnOverflowOffset;
  delete[] m_pfOverflowValue;
  m_pnOverflowOffset = nullptr;
  m_pfOverflowValue = nullptr;
  m_nOverflowCount = 0;
  if (nCount > 0) {
    // The lists are read in place, token by token, straight into the
    // arrays: time linear in the text, memory the two arrays of at most as
    // many entries as both lists hold.
    Cstring sHoldValues, sHoldOffsets;
    const char* pcValues = pcHeaderList(m_oHeader, "OVERFLOW_VALUES", &sHoldValues);
    const char* pcOffsets = pcHeaderList(m_oHeader, "OVERFLOW_OFFSET", &sHoldOffsets);
    const int nAvail =
        std::min(nCountTokens(pcValues, nCount), nCountTokens(pcOffsets, nCount));
    if (nCount > nAvail) {
      printf("     Warning in Cimage::nRead, OVERFLOW_COUNT %d but %d overflow entries given!\n",
             nCount, nAvail);
      nCount = nAvail;
    }
    if (nCount > 0) {
      m_nOverflowCount = nCount;
      m_pnOverflowOffset = new int[nCount]();
      m_pfOverflowValue = new float[nCount]();
      std::string sToken;
      for (int i = 0; i < nCount; i++) {
        m_pfOverflowValue[i] = fTokenValue(&pcValues, &sToken);
        m_pnOverflowOffset[i] = nTokenOffset(&pcOffsets, &sToken);
      }
    }
  }

  m_fCompressInfo[0] = 8.0f;
  m_fCompressInfo[1] = 32768.0f;

  // Fold the large words as every folded word is: word / 8 + 32768.
  if (m_The_Data.pui != nullptr) {
    uint16_t* pui = m_The_Data.pui;
    for (int64_t i = 0; i < nPixels; i++)
      if (pui[i] >= 32768) pui[i] = static_cast<uint16_t>(pui[i] / 8 + 32768);
    for (int i = 0; i < m_nOverflowCount; i++) {
      int nOffset = m_pnOverflowOffset[i];
      float fValue = m_pfOverflowValue[i];
      // A count beyond what the fold holds (the saturation value) reads as
      // saturated; only entries that are no count at all are passed over.
      if (nOffset < 0 || nOffset >= nPixels || !(fValue >= 0.0f)) continue;
      if (fValue > m_fSatVal) fValue = m_fSatVal;
      const float fWord = fValue / 8.0f + 32768.0f;
      pui[nOffset] = fWord >= 65535.0f ? uint16_t(65535) : static_cast<uint16_t>(fWord);
    }
  }
  vSetKORVAAccess();
}

int Cimage::nReadBS1(const Cstring& sExpanded) {
  m_eData_type = eImage_uI2;
  int64_t nSize = nDataSizeNeeded();
  if (!bHasPixelSize(*this, nSize)) return 3;
  if (!bFileJustifies(*this, nSize, nBytesLeft(), kRatioOneBytePixels, "Bruker")) return 3;
  vResizeBuffer(nSize);
  m_nData_size = (nSize > 0) ? nSize : 0;
  int nStat = 0;
  if (nSize > 0) {
    int nUnit = kImageUnit;
    int nFormat = 0;
    nStat = nReadSiemensData(&nUnit, m_The_Data.pui, &m_oHeader, &nFormat);
    if (nStat == 0) m_oHeader.nReplaceValue(Cimage_header::ms_sFilename, sExpanded);
  }
  m_fSatVal = 262136.0f;
  m_fCompressInfo[0] = 8.0f;
  m_fCompressInfo[1] = 32768.0f;
  vSetKORVAAccess();
  if (nStat == 0) m_eThe_State = eImage_available_state;
  return nStat;
}

int Cimage::nReadCBF(const Cstring& sNameRead, const Cstring& sExpanded) {
  Cstring sType;
  bool b32 = (m_oHeader.nGetValue(Cimage_header::ms_sDataType, &sType) == 0 && sType == "long int");
  m_eData_type = b32 ? eImage_I4 : eImage_uI2;
  int64_t nSize = nDataSizeNeeded();
  if (!bHasPixelSize(*this, nSize)) return 3;
  // The decoder writes the pixels and nothing beyond them.
  vResizeBuffer(nSize);
  m_nData_size = (nSize > 0) ? nSize : 0;
  int nStat = 0;
  if (nSize > 0) {
    // The file read is the copy of a compressed or streamed image; the
    // messages name the image as given.
    nStat = nReadCBFData(sNameRead, m_The_Data.pv, &m_oHeader,
                         static_cast<size_t>(m_nBytesAllocated), sExpanded);
    if (nStat == 0) m_oHeader.nReplaceValue(Cimage_header::ms_sFilename, sExpanded);
  }
  m_eCompression = eImage_no_compression;
  if (!b32) {
    m_fSatVal = 1048512.0f;
    m_fCompressInfo[0] = 32.0f;
    m_fCompressInfo[1] = 32768.0f;
    m_oHeader.nReplaceValue(Cimage_header::ms_sCompression, Cstring("KORVA"));
    m_oHeader.nReplaceValue(Cimage_header::ms_sKorvaCompressionRatio, 32);
    prnSetPixel = static_cast<int (Cimage::*)(int, int, float)>(&Cimage::nSetPixel);
    vSetKORVAAccess();
  } else {
    m_fSatVal = 1048511.0f;
    m_fCompressInfo[0] = 1.0f;
    m_fCompressInfo[1] = 0.0f;
    vSetCBFAccess();
  }
  if (nStat == 0) m_eThe_State = eImage_available_state;
  return nStat;
}

int Cimage::nReadOther(const Cstring& sNameRead, bool* pbUnitOpen) {
  if (*pbUnitOpen) vCloseRead();
  *pbUnitOpen = false;
  int nStat = nOpenRead(sNameRead);
  if (nStat != 0) {
    printf("     Error opening file %s Error is: %d\n", m_sFilename.string(), nStat);
    return nStat;
  }
  *pbUnitOpen = true;
  m_eImgByteOrder = static_cast<eCPU_byte_orders>(nGetByteOrderCPU());
  m_eCompression = eImage_no_compression;
  m_eData_type = eImage_uI2;
  int64_t nSize = nDataSizeNeeded();
  if (!bHasPixelSize(*this, nSize)) return 3;
  if (!bFileJustifies(*this, nSize, nBytesLeft(), kRatioOneBytePixels, "bitmap")) return 3;
  vResizeBuffer(nSize);
  m_nData_size = (nSize > 0) ? nSize : 0;
  if (nSize > 0) {
    int nUnit = kImageUnit;
    nStat = nReadWindowsBMPData(&nUnit, m_The_Data.pui, &m_oHeader);
  }
  if (nStat == 0) m_eThe_State = eImage_available_state;
  return nStat;
}

// ---------------------------------------------------------------------------
// Masks
// ---------------------------------------------------------------------------

int Cimage::nComputeApplyActiveMask() {
  CsymbolReadBudget oSymbols;  // one budget for the values of the masks built
  if (m_bReadApplyGonioMask) {
    int nShadows = 0;
    if (m_oHeader.nGetValue(Cstring("CRYSTAL_GONIO_NUM_SHADOWS"), &nShadows) != 0) nShadows = 0;
    if (nShadows > 0) {
      // The mask exists only for this call.
      CGonioMask oMask;
      oMask.nInitShadows(this);
      oMask.nMaskShadows(this);
    }
  }
  if (m_bReadApplyEmbeddedMask && m_nBitmapMaskByteCount > 0 && m_puiBitmapMask != nullptr) {
    BitmapRLE oMask;
    if (!oMask.Set(m_puiBitmapMask, m_nBitmapMaskByteCount / 2) || !oMask.Apply(*this)) {
      printf("ERROR: Embedded bitmap Mask found, but unusable.\n");
      fflush(stdout);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

int Cimage::nWrite() {
  printf("Enter the image filename to write: ");
  fflush(stdout);
  std::string sWord;
  std::cin >> sWord;
  Cstring sName(sWord.c_str());
  printf("     Filename to write: %s\n", sName.string());
  return nWrite(sName, false);
}

int Cimage::nWrite(const Cstring& sName, bool bMustWritePomrixHeader) {
  ClibraryTurn oTurn;
  if (!oTurn.bHeldOrRefused("Cimage::nWrite", sName.string(), "written")) return kImageOtherThreadsTurn;
  int64_t nNeeded = nDataSizeNeeded();
  if ((m_The_Data.pv == nullptr && (m_nDim[0] != 0 || m_nDim[1] != 0)) ||
      (nNeeded > 0 && m_nBytesAllocated < nNeeded) ||
      (nNeeded < 0 && m_nDim[0] > 0 && m_nDim[1] > 0)) {
    printf("     Error in Cimage::nWrite, no data available to write!\n");
    return 1;
  }

  Cstring sExpanded = sTransSymbol(sName);
  int nStat = nFileAppendVersion(sExpanded, true);
  if (nStat != 0) {
    printf("FATAL ERROR renaming image file: %s!\n", sExpanded.string());
    fflush(stdout);
    exit(nStat);
  }

  if (m_eCompression == eImage_NQS1_compression && m_bWriteKORVA && !bMustWritePomrixHeader &&
      m_nData_size > 0)
    return nWriteKORVA(*this, sExpanded, reinterpret_cast<_KORVA_header*>(m_pcHeader));

  // Written under a temporary name, moved to the name when complete.  The
  // temporary file is made afresh by this process (never an existing file
  // or a link planted under that name) and written through the descriptor
  // of that making: in a folder that other accounts may write, the name
  // may come to name another file or a link at any moment, which is then
  // never opened, written or moved to the image's name.
  Cstring sTemp = sExpanded + "TMP";
  nFileAppendVersion(sTemp, true);
  if (bFileExists(sTemp)) nFileDeleteLiteral(sTemp);
  const int nTempFd = nFileCreateExclusiveOpen(sTemp, 0666);
  if (nTempFd < 0) {
    printf("     Error opening file %sError is: %d\n", sTemp.string(), -2);
    return -2;
  }
  // The file's identity, to find it under the names before and after the
  // rename (the unit closes the descriptor).
  const CownedFd oTempFile(fcntl(nTempFd, F_DUPFD_CLOEXEC, 3));
  int nUnit = kImageUnit;
  dskbowfd(&nUnit, nTempFd, &nStat);
  if (nStat == 0 && oTempFile.n() < 0) {
    int nIgnored = 0;
    dskbcw(&nUnit, &nIgnored);
    nStat = -2;
  }
  if (nStat != 0) {
    printf("     Error opening file %sError is: %d\n", sTemp.string(), nStat);
    nFileDeleteLiteral(sTemp);
    return nStat;
  }
  if (ms_nVerbose > 0) printf("     Temporary file %s successfully opened.\n", sTemp.string());

  m_sFilename = sName;
  m_oHeader.nReplaceValue(Cimage_header::ms_sFilename, sName);
  m_oHeader.nReplaceValue(Cimage_header::ms_sByteOrder, sGetByteOrderCPU());
  m_oHeader.nReplaceValue(Cimage_header::ms_sDataType, sGetDataType());
  m_oHeader.nReplaceValue(Cimage_header::ms_sSaturatedValue, m_fSatVal);
  Cstring sType;
  if (m_oHeader.nGetValue(Cimage_header::ms_sType, &sType) == 0)
    m_oHeader.nReplaceValue(Cimage_header::ms_sType, sType);
  m_oHeader.nReplaceValue(Cimage_header::ms_sCompression, Cstring("None"));
  m_oHeader.nReplaceValue(Cimage_header::ms_sSize1, m_nDim[0]);
  m_oHeader.nReplaceValue(Cimage_header::ms_sSize2, m_nDim[1]);
  // Folded words keep their ratio in the file, so that they read back as
  // the same counts (packed and Bruker/Siemens images fold in memory only).
  if (m_eData_type == eImage_uI2 && prfGetPixel == &Cimage::fGetKORVAPixel &&
      m_fCompressInfo[0] > 1.0f) {
    float fRatio = m_fCompressInfo[0];
    // (A whole ratio beyond the int range, as a header may give, is
    // written as a float.)
    if (fRatio < 2147483648.0f && fRatio == static_cast<float>(static_cast<int>(fRatio)))
      m_oHeader.nReplaceValue(Cimage_header::ms_sKorvaCompressionRatio, static_cast<int>(fRatio));
    else
      m_oHeader.nReplaceValue(Cimage_header::ms_sKorvaCompressionRatio, fRatio);
  }
  // The mask length the file holds, so that a reader finds what follows.
  if (m_nBitmapMaskByteCount > 0 && m_puiBitmapMask != nullptr)
    m_oHeader.nReplaceValue(Cstring("BitmapSize"), m_nBitmapMaskByteCount);
  else
    m_oHeader.nDelete(Cstring("BitmapSize"));

  int nCloseStat = 0;
  nStat = m_oHeader.nWrite(&nUnit);
  if (nStat != 0) {
    printf("     Error writing header of file %s!  Error is: %d\n", sName.string(), nStat);
    dskbcw(&nUnit, &nCloseStat);
    nFileDeleteLiteral(sTemp);
    return nStat;
  }

  if (nNeeded > 0) nStat = nWriteBytes(kImageUnit, m_The_Data.pc, nNeeded);
  if (nStat == 0 && m_nBitmapMaskByteCount > 0 && m_puiBitmapMask != nullptr) {
    if (nWriteBytes(kImageUnit, reinterpret_cast<const char*>(m_puiBitmapMask),
                    m_nBitmapMaskByteCount) != 0) {
      printf("     Error in Cimage::nWrite writing bitmap mask!\n");
      nStat = 5;
    }
  }
  dskbcw(&nUnit, &nCloseStat);
  if (nStat == 0) nStat = nCloseStat;
  if (nStat != 0) {
    printf("     Error writing file %s!  Error is: %d\n", sName.string(), nStat);
    nFileDeleteLiteral(sTemp);
    return nStat;
  }
  if (ms_nVerbose > 0) printf("     Success writing file %s!\n", sName.string());

  // Only the file written goes to the name: when the temporary name no
  // longer names it (another account put something else there), nothing
  // is moved and the write failed.
  if (!bFileNameIsFd(sTemp, oTempFile.n()) || nFileRename(sTemp, sExpanded) != 0 ||
      !bFileNameIsFd(sExpanded, oTempFile.n())) {
    printf("     Error renaming file %s to %s !\n", sTemp.string(), sExpanded.string());
    fflush(stdout);
    return 1;
  }
  return 0;
}
