// Header text form of Cimage_header, the file and text constructors, header
// files, and the recognition of image formats when a file is read.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Cimage_header.h"
#include "adscccd.h"
#include "brandeisccd.h"
#include "bs.h"
#include "cbfpomrix.h"
#include "dip2030.h"
#include "dskio.h"
#include "korva.h"
#include "marccd.h"
#include "marip.h"
#include "medoptics.h"
#include "pomrixsys_bytes.h"
#include "pomrixsys_files.h"
#include "pomrixsys_proc.h"
#include "pomrixsys_turn.h"
#include "pomrixsys_unpack.h"
#include "pomrixversion.h"
#include "winbmp.h"

// ------------------------------------------------------ keyword constants

const Cstring Cimage_header::ms_sComment = "COMMENT";
const Cstring Cimage_header::ms_sComment2 = "COMMENT2";
const Cstring Cimage_header::ms_sVizizevorOrientation = "VIZIZEVOR_ORIENTATION";
const Cstring Cimage_header::ms_sHeaderBytes = "HEADER_BYTES";
const Cstring Cimage_header::ms_sByteOrder = "BYTE_ORDER";
const Cstring Cimage_header::ms_sByteOrderOriginal = "BYTE_ORDER_ORIGINAL";
const Cstring Cimage_header::ms_sCompression = "COMPRESSION";
const Cstring Cimage_header::ms_sDim = "DIM";
const Cstring Cimage_header::ms_sDataType = "Data_type";
const Cstring Cimage_header::ms_sFilename = "FILENAME";
const Cstring Cimage_header::ms_sNumReflns = "NUM_REFLNS";
const Cstring Cimage_header::ms_sKorva = "KORVA";
const Cstring Cimage_header::ms_sKvPrefix = "KV_";
const Cstring Cimage_header::ms_sKorvaCompressionRatio = "KORVA_COMPRESSION_RATIO";
const Cstring Cimage_header::ms_sKorvaReadLines = "KORVA_READ_LINES";
const Cstring Cimage_header::ms_sKorvaReadStart = "KORVA_READ_START";
const Cstring Cimage_header::ms_sKorvaRecordSize = "KORVA_RECORD_SIZE";
const Cstring Cimage_header::ms_sSaturatedValue = "SATURATED_VALUE";
const Cstring Cimage_header::ms_sSize1 = "SIZE1";
const Cstring Cimage_header::ms_sSize2 = "SIZE2";
const Cstring Cimage_header::ms_sType = "TYPE";
const Cstring Cimage_header::ms_sShoeboxSize = "SHOEBOX_SIZE";
const Cstring Cimage_header::ms_sShoeboxOrig = "SHOEBOX_ORIG";
const Cstring Cimage_header::ms_sShoeboxDir = "SHOEBOX_DIR";
const Cstring Cimage_header::ms_sCog1 = "COG_1";
const Cstring Cimage_header::ms_sCog2 = "COG_2";
const Cstring Cimage_header::ms_sFint = "FINT";
const Cstring Cimage_header::ms_sEqual = "=";
const Cstring Cimage_header::ms_sSemiNew = ";\n";
const Cstring Cimage_header::ms_sStarta = "{\n";
// Built from the constants above; in this file they are initialised first.
const Cstring Cimage_header::ms_sStartb = Cimage_header::ms_sHeaderBytes + "=";
const Cstring Cimage_header::ms_sStart = Cimage_header::ms_sStarta + Cimage_header::ms_sStartb;
const Cstring Cimage_header::ms_sEnd = "}\n\f\n";

// --------------------------------------------------------- format names

const tImageFormatTypeName s_c_stImageFormatTypes[13] = {
    {enImage_format_unknown, "unknown"},
    {enImage_format_LUMVEX_CCD, "LumvexCCD"},
    {enImage_format_KORVA, "KORVA"},
    {enImage_format_DIP, "DIP"},
    {enImage_format_MEDOPTICS, "Medoptics"},
    {enImage_format_BRUKER_SIEMENS, "Bruker_Siemens"},
    {enImage_format_WINBMP, "Windows_Bitmap"},
    {enImage_format_ADSC, "ADSC"},
    {enImage_format_BRANDEIS, "Brandeis"},
    {enImage_format_CBFPOMRIX, "CBF_POMRIX"},
    {enImage_format_BAS2000, "BAS2000"},
    {enImage_format_HIPIC, "HiPic"},
    {enImage_format_unknown, nullptr}};

Cstring Cimage_header::sGetFormatTypeName(eImage_format_types eType) {
  for (int i = 0; s_c_stImageFormatTypes[i].pcName != nullptr; ++i)
    if (s_c_stImageFormatTypes[i].eType == eType) return Cstring(s_c_stImageFormatTypes[i].pcName);
  return Cstring();
}

eImage_format_types Cimage_header::enGetFormatTypeByName(const Cstring& rsName) {
  for (int i = 0; s_c_stImageFormatTypes[i].pcName != nullptr; ++i)
    if (rsName == s_c_stImageFormatTypes[i].pcName) return s_c_stImageFormatTypes[i].eType;
  return enImage_format_unknown;
}

eImage_format_types Cimage_header::enGetOriginalFormat() {
  Cstring sName;
  if (nGetValue("ORIGINAL_IMAGE_FORMAT", &sName) != 0) return enImage_format_LUMVEX_CCD;
  return enGetFormatTypeByName(sName);
}

// ------------------------------------------------------------ reader table

// Both tables are constant-initialised, so they hold the readers before any
// dynamic initialisation runs.
#define POMRIX_HEADER_READERS                                                               \
  {nReadKORVAheader,    nReadSiemensHeader, nReadMedOpticsHeader,  nReadDIP2030Header,     \
   nReadDIP2030Trailer, nReadMARIPHeader,   nReadWindowsBMPHeader, nReadCBFHeader,         \
   nReadMARCCDHeader,   nEditADSCCCDHeader, nEditBrandeisCCDHeader}

const Cimage_header_readers Cimage_header::ms_oDefaultReaders = POMRIX_HEADER_READERS;
Cimage_header_readers Cimage_header::ms_oReaders = POMRIX_HEADER_READERS;
#undef POMRIX_HEADER_READERS

// ---------------------------------------------------------------- text form

namespace {

const int kBlock = 512;
// A native header that does not announce its length is read to at most
// this many characters.
const size_t kMaxHeaderText = 99840;
// Header-only files up to this size may be read whole.
const long kMaxWholeFile = 99839;

bool bIsSpaceOrEol(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends bytes with NUL bytes turned into blanks and carriage returns removed.
void vAppendBlock(std::string& sText, const char* pc, size_t nCount) {
  for (size_t i = 0; i < nCount; ++i) {
    char c = pc[i];
    if (c == '\r') continue;
    sText.push_back(c == '\0' ? ' ' : c);
  }
}

bool bHasEnd(const char* pc, size_t nLen) {
  size_t n = nLen;
  while (n > 0 && bIsSpaceOrEol(pc[n - 1])) --n;
  if (n == 0 || pc[n - 1] != '\f') return false;
  --n;
  while (n > 0 && bIsSpaceOrEol(pc[n - 1])) --n;
  return n > 0 && pc[n - 1] == '}';
}

// Follows the last two characters of a growing text that are not blanks,
// tabs or line ends, so that whether the text ends with the end mark (as
// bHasEnd tells) is known after each block without scanning it again.
class CendMark {
 public:
  void vAdd(const char* pc, size_t nCount) {
    for (size_t i = 0; i < nCount; ++i) {
      if (bIsSpaceOrEol(pc[i])) continue;
      m_cBefore = m_cLast;
      m_cLast = pc[i];
    }
  }
  bool bFound() const { return m_cBefore == '}' && m_cLast == '\f'; }

 private:
  char m_cBefore = '\0';
  char m_cLast = '\0';
};

// A header length as the text gives it, read as a decimal integer after
// any blanks ("%ld"); a value beyond the range of long long is taken as its
// end of the range.  False when the text holds no number.
bool bReadLength(const char* pcText, long long* pllLength) {
  char* pcEnd = nullptr;
  const long long ll = std::strtoll(pcText, &pcEnd, 10);
  if (pcEnd == pcText) return false;
  *pllLength = ll;
  return true;
}

void vRemoveCR(std::string& s) {
  size_t nOut = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] != '\r') s[nOut++] = s[i];
  s.resize(nOut);
}

}  // namespace

bool Cimage_header::bTextHasEnd(const Cstring& rsText) {
  return bHasEnd(rsText.string(), static_cast<size_t>(rsText.length()));
}

int Cimage_header::nComputeLength() const {
  // llSum counts every entry, llWritten the lines the text holds (a stored
  // HEADER_BYTES entry is not written as a line of its own).
  long long llSum = 0, llWritten = 0;
  for (const auto& oEntry : m_oKeywords) {
    const long long llLine = oEntry.first.length() + oEntry.second.length() + 3;
    llSum += llLine;
    if (!oEntry.first.contains("HEADER_BYTES")) llWritten += llLine;
  }
  long long llLength = ((llSum + 26) / kBlock) * kBlock + kBlock;
  // The estimate leaves room for a length of five or six characters; the
  // text ("{\nHEADER_BYTES=", the length, ";\n", the lines, "}\n\f\n") of a
  // longer length must fit the blocks too, so that the pixels start where
  // the header says.
  for (;;) {
    int nDigits = 1;
    for (long long ll = llLength; ll >= 10; ll /= 10) ++nDigits;
    if (llWritten + 21 + (nDigits > 5 ? nDigits : 5) <= llLength) break;
    llLength += kBlock;
  }
  if (llLength > INT_MAX) llLength = (static_cast<long long>(INT_MAX) / kBlock) * kBlock;
  return static_cast<int>(llLength);
}

namespace {

// A packed MAR imaging-plate file begins with the 32-bit word 1234 in the
// writer's byte order and carries the "mar research" text at byte 64; some
// writers put nothing at the byte positions tested above, so this form is
// recognised by that pair as well.
bool bIsPackedMARIP(const char* pcBuffer) {
  const unsigned char* puc = reinterpret_cast<const unsigned char*>(pcBuffer);
  bool bLittle = puc[0] == 0xd2 && puc[1] == 0x04 && puc[2] == 0 && puc[3] == 0;
  bool bBig = puc[0] == 0 && puc[1] == 0 && puc[2] == 0x04 && puc[3] == 0xd2;
  return (bLittle || bBig) && std::memcmp(pcBuffer + 64, "mar research", 12) == 0;
}

// Whether the bytes of a small file that a vendor reader refused have that
// vendor's layout: then the file is a damaged or unreadable image of the
// format and is not read as keyword text.  A keyword file can only share
// the format's mark by chance (a first keyword named like the format, "mar"
// where the MAR imaging-plate test looks), and its text does not hold what
// the format's structure needs from its start.
typedef bool (*tVendorLayout)(const char* pcBytes, size_t nBytes);

// Whether the bytes begin as keyword text does: the first piece is an
// assignment, so an "=" comes before any ";", and what precedes it, the
// first keyword, is printable text with blanks, tabs and line ends.  A
// vendor file whose layout field is damaged still has binary bytes or no
// assignment there.
bool bBeginsWithAssignment(const char* pcBytes, size_t nBytes) {
  for (size_t i = 0; i < nBytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(pcBytes[i]);
    if (c == '=') return true;
    const bool bText = (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n' || c == '\r';
    if (c == ';' || !bText) return false;
  }
  return false;
}

// Readers whose failures come from the structure they found: the
// Bruker/Siemens reader fails only on a frame whose DETTYPE record names a
// CCD-PXL-ARR detector and that lacks its NEXP record; DIP2030 and MedOptics
// files are known by sizes far above those read as keyword text.
bool bAnyVendorLayout(const char*, size_t) { return true; }

// A KORVA header: the first pixel count reads 1 to 10000 in one of the byte
// orders, the reader's own test of the header's byte order (a file too short
// to hold the count is told by its start alone).
bool bKorvaLayout(const char* pcBytes, size_t nBytes) {
  _KORVA_header oKorva;
  std::memset(&oKorva, 0, sizeof(oKorva));
  std::memcpy(&oKorva, pcBytes, nBytes < sizeof(oKorva) ? nBytes : sizeof(oKorva));
  bool bSwapped = false;
  eKorvaFloatForm eForm = eKorvaFloat_unknown;
  return nKorvaConvertHeader(&oKorva, &bSwapped, &eForm) != 1;
}

// A CBF file is CIF text: before its first binary byte it opens a data block
// with a line that begins with "data_" (CBFlib's writer and the detectors put
// it right after the version line).
bool bCBFLayout(const char* pcBytes, size_t nBytes) {
  const size_t nText = strnlen(pcBytes, nBytes);
  for (size_t i = 0; i + 5 <= nText; ++i) {
    if ((i == 0 || pcBytes[i - 1] == '\n' || pcBytes[i - 1] == '\r') &&
        std::memcmp(pcBytes + i, "data_", 5) == 0)
      return true;
  }
  return false;
}

// Builds the header text, up to its end mark, for a header of nTotal bytes.
std::string sBuildText(const Cimage_header::tKeywordMap& oKeywords, int nTotal) {
  std::string sText;
  sText.reserve(static_cast<size_t>(nTotal));
  sText += "{\nHEADER_BYTES=";
  sText += Cstring(static_cast<long>(nTotal), 5).string();
  sText += ";\n";
  for (const auto& oEntry : oKeywords) {
    if (oEntry.first.contains("HEADER_BYTES")) continue;
    sText.append(oEntry.first.string(), oEntry.first.length());
    sText += '=';
    sText.append(oEntry.second.string(), oEntry.second.length());
    sText += ";\n";
  }
  sText += "}\n\f\n";
  return sText;
}

}  // namespace

int Cimage_header::nParse(Cstring& rsText, bool bBuild) {
  if (!bBuild) return nParseText(rsText.string(), static_cast<size_t>(rsText.length()));

  int nTotal = nComputeLength();
  std::string sText = sBuildText(m_oKeywords, nTotal);
  if (sText.size() < static_cast<size_t>(nTotal)) sText.append(nTotal - sText.size(), ' ');
  if (sText.size() % kBlock != 0) {
    std::printf("\n\n**************************************"
                "\nWARNING!! image header length problem!"
                "\nPlease contact Lumvex/NQS, %d"
                "\n**************************************\n\n",
                static_cast<int>(sText.size() % kBlock));
    std::fflush(stdout);
  }
  rsText.assign(sText.data(), static_cast<int>(sText.size()));
  return 0;
}

int Cimage_header::nParseText(const char* pcText, size_t nLen) {
  nEmpty();
  if (nLen == 0) {
    m_eThe_State = eImage_header_available_state;
    return 0;
  }
  size_t nPos = 0;
  int nStat = 0;
  while (true) {
    const char* pcStart = pcText + nPos;
    const char* pcSemi = static_cast<const char*>(std::memchr(pcStart, ';', nLen - nPos));
    size_t nEnd = pcSemi ? static_cast<size_t>(pcSemi - pcText) : nLen;
    const char* pcEq = static_cast<const char*>(std::memchr(pcStart, '=', nEnd - nPos));
    if (pcEq) {
      std::string sKeyword;
      for (const char* pc = pcStart; pc < pcEq; ++pc)
        if (*pc != ' ' && *pc != '\t') sKeyword.push_back(*pc);
      const char* pcValue = pcEq + 1;
      const char* pcValueEnd = pcText + nEnd;
      while (pcValue < pcValueEnd && *pcValue == ' ') ++pcValue;
      if (sKeyword.find("HEADER_BYTES") != std::string::npos) sKeyword = "HEADER_BYTES";
      if (!sKeyword.empty()) {
        m_oKeywords[Cstring(sKeyword.c_str(), static_cast<int>(sKeyword.size()))] =
            Cstring(pcValue, static_cast<int>(pcValueEnd - pcValue));
      }
    } else if (nEnd < nLen) {
      nStat = 1;  // a segment that is not an assignment, before the end
      break;
    } else {
      break;  // the end mark and fill
    }
    if (nEnd >= nLen) break;
    // Ignore the rest of the line after ";", then the line ends.
    nPos = nEnd;
    while (nPos < nLen && pcText[nPos] != '\n' && pcText[nPos] != '\r') ++nPos;
    while (nPos < nLen && (pcText[nPos] == '\n' || pcText[nPos] == '\r')) ++nPos;
    if (nPos >= nLen) break;
  }
  m_eThe_State = nStat == 0 ? eImage_header_available_state : eImage_header_unknown_state;
  return nStat;
}

Cimage_header::Cimage_header(const char* pcText) {
  vInitValues();
  if (pcText == nullptr) pcText = "";
  nParseText(pcText, std::strlen(pcText));
  Cstring sName;
  if (nGetValue(ms_sFilename, &sName) == 0) m_sFilename = sName;
}

int Cimage_header::nList() {
  int nTotal = nComputeLength();
  std::string sText = sBuildText(m_oKeywords, nTotal);
  std::printf("     Header listing:: \n");
  std::fwrite(sText.data(), 1, sText.size(), stdout);
  std::printf("\n:: end of header listing.\n");
  return 0;
}

// ------------------------------------------------------------------ writing

int Cimage_header::nWrite(int* pnUnit) {
  nReplaceValue("POMRIX_DATE_TIME", sGetDate() + " " + sGetTime());
  nReplaceValue("POMRIX_VERSION", Cstring(g_pcPomrixVersion));
  nReplaceValue("POMRIX_MODULE", sPomrixGetModuleName());
  Cstring sText;
  nParse(sText, true);
  int nLen = sText.length();
  int nStat = 0;
  dskbw(pnUnit, sText.string(), &nLen, &nStat);
  return nStat;
}

int Cimage_header::nWrite(const Cstring& rsName) {
  ClibraryTurn oTurn;
  if (!oTurn.bHeldOrRefused("Cimage_header::nWrite", rsName.string(), "written")) return kImageOtherThreadsTurn;
  Cstring sName = sTransSymbol(rsName);
  int nDim0 = 0, nDim1 = 0;
  nGetValue(ms_sSize1, &nDim0);
  nGetValue(ms_sSize2, &nDim1);
  nReplaceValue(ms_sSize1, 0);
  nReplaceValue(ms_sSize2, 0);

  int nStat = nFileAppendVersion(sName, true);
  if (nStat != 0) {
    std::printf("FATAL ERROR renaming header file: %s!\n", sName.string());
    std::fflush(stdout);
    std::exit(nStat);
  }

  int nUnit = 1;
  int nNameLen = sName.length();
  int nSize = 0;
  const bool bExisted = bFileExists(sName);
  dskbow(&nUnit, sName.string(), &nNameLen, &nSize, &nStat);
  if (nStat == 0) {
    nStat = nWrite(&nUnit);
    int nClose = 0;
    dskbcw(&nUnit, &nClose);
    if (nStat == 0 && nClose != 0) nStat = nClose;
    // An incomplete file made here is not left under the name: the copy
    // moved aside above stays the last good one.
    if (nStat != 0 && !bExisted && sName != "stdout") nFileDeleteLiteral(sName);
  }

  nReplaceValue(ms_sSize1, nDim0);
  nReplaceValue(ms_sSize2, nDim1);
  return nStat;
}

// ------------------------------------------------------------------ reading

namespace {

// Reads the lFileSize bytes of a file whole on unit 2; 0, or the status of
// the failed open or read.
int nReadWholeFile(const Cstring& rsName, long lFileSize, std::string* psBytes) {
  int nUnit = 2;
  int nNameLen = rsName.length();
  int nStat = 0;
  dskbor(&nUnit, rsName.string(), &nNameLen, &nStat);
  if (nStat != 0) return nStat;
  psBytes->assign(static_cast<size_t>(lFileSize), '\0');
  int nCount = static_cast<int>(lFileSize);
  dskbr(&nUnit, &(*psBytes)[0], &nCount, &nStat);
  int nClose = 0;
  dskbcr(&nUnit, &nClose);
  return nStat;
}

}  // namespace

int Cimage_header::nRead(int* pnUnit, const Cstring& rsName, const Cstring& rsOrigName) {
  CsymbolReadBudget oSymbols;  // bounds what the file's values expand, for this read
  if (rsName.length() > 0) m_sFilename = rsName;
  Cstring sTemplateName = m_sFilename;
  if (rsOrigName.length() > 0 && rsOrigName != rsName) sTemplateName = rsOrigName;
  // The messages name the file as it was asked for, not its copy.
  const Cstring& sShown = sTemplateName;
  long lFileSize = lFileGetSize(m_sFilename);

  // The first block, with a terminating NUL for the text tests.
  char acBuffer[kBlock + 1];
  std::memset(acBuffer, 0, sizeof(acBuffer));
  int nCount = kBlock;
  int nStat = 0;
  dskbr(pnUnit, acBuffer, &nCount, &nStat);
  nEmpty();
  bool bNative = false;
  // After a failed vendor reader: the test of that vendor's layout, which
  // tells a damaged image of the format from a keyword file that only
  // shares its mark (null when no reader failed or the reader itself found
  // the file not to be its own).
  tVendorLayout pfnFailedLayout = nullptr;

  // A file that begins with the CBF mark is the CBF reader's, whatever its
  // size and whatever its text holds where other formats have their marks.
  // It may be shorter than one block (a frame of a few pixels): its reader
  // reads the text from the bytes there are (the bytes after them are 0,
  // so a file of fewer bytes than the mark has no mark).
  const bool bCBF = std::memcmp(acBuffer, "###CBF:", 7) == 0;

  if (nStat != 0 && !bCBF) {
    // A file shorter than one block that holds the native start is read
    // whole below when its end mark is there; without it the header was
    // cut short.
    if (std::strncmp(acBuffer, "{\nHEADER_BYTES=", 15) == 0 &&
        !bHasEnd(acBuffer, std::strlen(acBuffer))) {
      std::printf("     Error reading header of file %s: the header is truncated!\n",
                  sShown.string());
      bNative = true;
    }
    nStat = 1;
  } else if (std::strncmp(acBuffer, "{\nHEADER_BYTES=", 15) == 0) {
    bNative = true;
    // The text of the first block ends at its first NUL byte.
    std::string sText(acBuffer);
    CendMark oEnd;
    oEnd.vAdd(sText.data(), sText.size());
    long long llConsumed = kBlock;
    // The length the header announces is read through (the writer writes
    // headers of any length), up to the end mark: so a header padded with
    // NUL bytes instead of an end mark does not run into the pixels.  The
    // text grows only with the bytes that arrive, so a regular file bounds
    // it by its size, and the header limit bounds every input.  A header
    // without a length (or with one of 0 or less, whatever its size) is
    // read to kMaxHeaderText characters.
    long long llAnnounced = -1;
    if (!bReadLength(acBuffer + 15, &llAnnounced)) llAnnounced = -1;
    bool bTruncated = false;
    const bool bTooLong = llAnnounced > ms_llMaxHeaderBytes;
    while (!bTooLong && !oEnd.bFound() &&
           (llAnnounced > 0 ? llConsumed < llAnnounced : sText.size() <= kMaxHeaderText)) {
      char acBlock[kBlock];
      std::memset(acBlock, 0, sizeof(acBlock));
      int nBlock = kBlock;
      int nReadStat = 0;
      dskbr(pnUnit, acBlock, &nBlock, &nReadStat);
      int nGot = nReadStat == 0 ? kBlock : (nReadStat > 0 ? nReadStat : 0);
      const size_t nBefore = sText.size();
      vAppendBlock(sText, acBlock, static_cast<size_t>(nGot));
      oEnd.vAdd(sText.data() + nBefore, sText.size() - nBefore);
      llConsumed += nGot;
      if (nReadStat != 0) {
        bTruncated = !oEnd.bFound();
        break;
      }
    }
    // The length that places the pixels: the one the first block
    // announces, or the value a lookup gives (a later keyword of the
    // text, the environment), within the header limit either way.
    long long llBytes = llAnnounced;
    Cstring sBytes;
    if (!bTooLong && !bTruncated) {
      nStat = nParseText(sText.data(), sText.size());
      if (nStat == 0 && !(nGetValue(ms_sHeaderBytes, &sBytes) == 0 &&
                          bReadLength(sBytes.string(), &llBytes)))
        llBytes = 0;
    }
    if (llBytes > ms_llMaxHeaderBytes) {
      std::printf("     Error reading header of file %s: its length of %lld bytes exceeds the"
                  " %lld bytes a header may hold!\n",
                  sShown.string(), llBytes, ms_llMaxHeaderBytes);
      nStat = 1;
    } else if (bTruncated) {
      std::printf("     Error reading header of file %s: the header is truncated!\n",
                  sShown.string());
      nStat = 1;
    } else if (nStat == 0) {
      // Skip to the end of the header, so the unit stands at the pixel data
      // (a length of 0 or less skips nothing).
      long long llRemain = llBytes > llConsumed ? llBytes - llConsumed : 0;
      while (llRemain > 0) {
        char acBlock[kBlock];
        int nBlock = llRemain < kBlock ? static_cast<int>(llRemain) : kBlock;
        int nReadStat = 0;
        dskbr(pnUnit, acBlock, &nBlock, &nReadStat);
        if (nReadStat != 0) break;
        llRemain -= nBlock;
      }
    }
  } else {
    const Cimage_header_readers& oR = ms_oReaders;
    tVendorLayout pfnLayout = bAnyVendorLayout;
    if (bCBF) {
      nStat = oR.pfnReadCBFHeader(pnUnit, sTemplateName, acBuffer, this);
      pfnLayout = bCBFLayout;
    } else if (std::strncmp(acBuffer, "KORVA", 5) == 0) {
      nStat = oR.pfnReadKORVAheader(pnUnit, sTemplateName, acBuffer, this);
      pfnLayout = bKorvaLayout;
    } else if (std::strncmp(acBuffer, "FORMAT", 6) == 0) {
      nStat = oR.pfnReadSiemensHeader(pnUnit, sTemplateName, acBuffer, this);
    } else if (lFileSize == 2097162 || lFileSize == 524298 || lFileSize == 45785088) {
      nStat = oR.pfnReadMedOpticsHeader(pnUnit, m_sFilename, acBuffer, this);
    } else if (lFileSize == 18001024 || lFileSize == 32001024) {
      nStat = oR.pfnReadDIP2030Header(pnUnit, lFileSize, sTemplateName, acBuffer, this);
      FILE* pFile = pFdskfile(pnUnit);
      if (nStat == 0) {
        if (pFile == nullptr || fseeko(pFile, static_cast<off_t>(lFileSize - 1024), SEEK_SET) != 0)
          nStat = 1;
        else
          nStat = oR.pfnReadDIP2030Trailer(*pnUnit, this);
      }
      if (pFile != nullptr) fseeko(pFile, 0, SEEK_SET);
    } else if (std::memcmp(acBuffer + 207, "mar", 3) == 0 ||
               std::memcmp(acBuffer + 128, "mar", 3) == 0 ||
               std::memcmp(acBuffer + 124, "MAR", 3) == 0 || bIsPackedMARIP(acBuffer)) {
      nStat = oR.pfnReadMARIPHeader(pnUnit, lFileSize, sTemplateName, acBuffer, this);
      pfnLayout = bMARIPHeaderLayout;
    } else if (acBuffer[0] == 'B' && acBuffer[1] == 'M') {
      nStat = oR.pfnReadWindowsBMPHeader(pnUnit, sTemplateName, acBuffer, this);
      pfnLayout = bWindowsBMPHeaderLayout;
    } else {
      // The MAR CCD reader is also the last resort for files that match
      // nothing; its dimension test tells its own files from the others,
      // which are left to the keyword-file fallback.
      const int nMARCCD = oR.pfnReadMARCCDHeader(pnUnit, sTemplateName, acBuffer, this);
      nStat = nMARCCD != 0 ? 1 : 0;
      if (nMARCCD == g_nMARCCDBadDimensions) pfnLayout = nullptr;
    }
    if (nStat != 0) pfnFailedLayout = pfnLayout;
  }

  // Header-only keyword files that are short or lack the native start.  A
  // file that the reader failed on is a damaged image, not keyword text,
  // when it has that vendor's layout or does not begin as keyword text; the
  // reader's status stands.
  if (nStat != 0 && !bNative) {
    std::string sBytes;
    int nWhole = 1;
    if (lFileSize >= 0 && lFileSize <= kMaxWholeFile)
      nWhole = nReadWholeFile(m_sFilename, lFileSize, &sBytes);
    if (pfnFailedLayout != nullptr &&
        (nWhole != 0 || pfnFailedLayout(sBytes.data(), sBytes.size()) ||
         !bBeginsWithAssignment(sBytes.data(), sBytes.size()))) {
      std::printf("     Error reading header of file %s: not a readable image of its format!\n",
                  sShown.string());
    } else if (lFileSize >= 0 && lFileSize <= kMaxWholeFile) {
      nStat = nWhole;
      if (nStat == 0) {
        vRemoveCR(sBytes);
        nStat = nParseText(sBytes.data(), sBytes.size());
      }
      // Bytes that hold no keyword assignment at all (binary data without a
      // ";" or "=") are not a header.
      if (nStat == 0 && m_oKeywords.empty() && lFileSize > 0) {
        std::printf("     Error reading header of file %s: no header keywords found!\n",
                    sShown.string());
        m_eThe_State = eImage_header_unknown_state;
        nStat = 1;
      }
    }
  }

  if (nStat == 0) m_eThe_State = eImage_header_available_state;

  // ADSC and Brandeis text headers become experiment keywords.
  Cstring sValue;
  bool bHasRotation = nGetValue("ROTATION", &sValue) == 0;
  bool bIgnoreRotation = sGetEnv("POMRIX_IGNORE_ROTATION").length() > 0;
  Cstring sDetectorNames;
  bool bADSC914 =
      nGetValue("DETECTOR_NAMES", &sDetectorNames) == 0 && sDetectorNames == "ADSC914_";
  if (!(bHasRotation && !bIgnoreRotation && !bADSC914)) {
    if (nGetValue("OSC_RANGE", &sValue) == 0 && nGetValue("OSC_START", &sValue) == 0)
      ms_oReaders.pfnEditADSCCCDHeader(sTemplateName, this);
    else if (nGetValue("PHIST", &sValue) == 0 && nGetValue("PHIINC", &sValue) == 0)
      ms_oReaders.pfnEditBrandeisCCDHeader(sTemplateName, this);
  }

  // Rebuild the scan template from the name of an image file.
  int nDim0 = 0, nDim1 = 0;
  nGetValue(ms_sSize1, &nDim0);
  nGetValue(ms_sSize2, &nDim1);
  Cstring sTemplate;
  if (nDim0 > 0 && nDim1 > 0 && nGetValue("SCAN_TEMPLATE", &sTemplate) == 0 &&
      static_cast<long long>(lFileSize) >= static_cast<long long>(nDim0) * nDim1) {
    int nPlaces = 0;
    for (int i = 0; i < sTemplate.length(); ++i)
      if (sTemplate.GetAt(i) == '?') ++nPlaces;
    if (nPlaces == 0) nPlaces = 3;
    Cstring sNew = sBuildScanTemplate(sTemplateName, nPlaces, nullptr);
    if (sNew.length() > 0) nReplaceValue("SCAN_TEMPLATE", sNew);
  }
  return nStat;
}

// ---------------------------------------------------- reading a named file

namespace {

// Keeps unit 1 closed on every way out of the read of a named file; the
// status of a close that fails is kept.
struct CheaderUnit {
  bool m_bOpen = false;
  ~CheaderUnit() { nClose(); }
  int nClose() {
    int nStat = 0;
    int nUnit = 1;
    if (m_bOpen) dskbcr(&nUnit, &nStat);
    m_bOpen = false;
    return nStat;
  }
};

}  // namespace

Cimage_header::Cimage_header(const Cstring& rsName) {
  vInitValues();
  nEmpty();
  ClibraryTurn oTurn;
  if (!oTurn.bHeldOrRefused("Cimage_header", rsName.string(), "read")) return;
  Cstring sName = sTransSymbol(rsName);
  m_sFilename = sName;

  // A compressed file (.Z and .gz) is unpacked, and an input that is not a
  // regular file copied whole, into a private temporary copy first, which
  // goes when the read is over, whatever happened.
  Cstring sReadName = sName;
  Cstring sShownRead = sName;
  CunpackedCopy oCopy(sName, CunpackedCopy::kZ | CunpackedCopy::kGzip);
  if (oCopy.bNeedsCopy()) {
    if (oCopy.eUnpack(ms_nVerbose > 0) != CunpackedCopy::eUnpacked) {
      oCopy.vReportFailure(CunpackedCopy::eFileTexts);
      return;
    }
    sReadName = oCopy.sCopyName();
    sShownRead = oCopy.sShownName();
  }

  int nUnit = 1;
  int nNameLen = sReadName.length();
  int nStat = 0;
  CheaderUnit oUnit;
  dskbor(&nUnit, sReadName.string(), &nNameLen, &nStat);
  if (nStat != 0) {
    std::printf("     Error opening file %s Error is: %d\n", sShownRead.string(), nStat);
    return;
  }
  oUnit.m_bOpen = true;
  // A copy is recognised by its own size and contents; the scan template
  // and the messages keep the name given.
  if (oCopy.bNeedsCopy())
    nStat = nRead(&nUnit, sReadName, sName);
  else
    nStat = nRead(&nUnit, "", "");
  m_sFilename = sName;
  if (nStat == 0 && ms_nVerbose > 0)
    std::printf("     Header of file %s successfully read.\n", sName.string());
  const int nClose = oUnit.nClose();
  if (nStat == 0 && nClose != 0) nStat = nClose;
  if (nStat == 0) m_eThe_State = eImage_header_available_state;
}
