// Spatial distortion tables: a fileset of a ".calpar" parameter file and
// four table images, or one Bruker text file of four 56 x 56 tables.  The
// tables are taken from the image pool and given back to it.
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include "Cspatial.h"
#include "ImagePool.h"
#include "pomrixsys_fd.h"
#include "pomrixsys_files.h"
#include "pomrixsys_unpack.h"

const Cstring Cspatial::ms_sCalpar(".calpar");
const Cstring Cspatial::ms_sX_int(".x_int");
const Cstring Cspatial::ms_sY_int(".y_int");
const Cstring Cspatial::ms_sInv_x_int(".inv_x_int");
const Cstring Cspatial::ms_sInv_y_int(".inv_y_int");
const Cstring Cspatial::ms_sPixelSize("PIXEL_SIZE");
const Cstring Cspatial::ms_sPscale("PSCALE");
const Cstring Cspatial::ms_sXintStart("XINT_START");
const Cstring Cspatial::ms_sYintStart("YINT_START");
const Cstring Cspatial::ms_sXinvStart("XINV_START");
const Cstring Cspatial::ms_sYinvStart("YINV_START");
const Cstring Cspatial::ms_sXintStep("XINT_STEP");
const Cstring Cspatial::ms_sYintStep("YINT_STEP");
const Cstring Cspatial::ms_sXinvStep("XINV_STEP");
const Cstring Cspatial::ms_sYinvStep("YINV_STEP");
const Cstring Cspatial::ms_sXSize("X_SIZE");
const Cstring Cspatial::ms_sYSize("Y_SIZE");
const Cstring Cspatial::ms_sXBeam("X_BEAM");
const Cstring Cspatial::ms_sYBeam("Y_BEAM");
const Cstring Cspatial::ms_sBadFlag("BAD_FLAG");

namespace {

const int s_nBSTableSize = 56;

// The fileset whose tables are being read, or null.  A table image read
// with masks applied builds a detector from its own header, whose
// distortion tables would be read within this read (and, naming this
// fileset again, over and over): tables are not read while tables are.
thread_local const Cstring* s_psFilesetReading = nullptr;

struct CfilesetReading {
  const Cstring* m_psBefore = s_psFilesetReading;
  explicit CfilesetReading(const Cstring* psFileset) { s_psFilesetReading = psFileset; }
  ~CfilesetReading() { s_psFilesetReading = m_psBefore; }
  CfilesetReading(const CfilesetReading&) = delete;
  CfilesetReading& operator=(const CfilesetReading&) = delete;
};

// False, with a message, for a table that cannot serve the lookups: they
// read 32-bit integers and interpolate between a cell and its neighbours,
// so it needs two cells along each axis at least.
bool bTableFits(const Cstring& sName, eImage_data_types eType, int nDim0, int nDim1,
                bool bDimsValid) {
  if (eType != eImage_I4 && eType != eImage_uI4) {
    std::cout << "ERROR Cspatial::nRead() table " << sName.string()
              << ": its pixels are not 32-bit integers!" << std::endl;
    return false;
  }
  if (!bDimsValid || nDim0 < 2 || nDim1 < 2) {
    std::cout << "ERROR Cspatial::nRead() table " << sName.string() << ": " << nDim0 << " by "
              << nDim1 << " cells cannot be interpolated!" << std::endl;
    return false;
  }
  return true;
}

// The data type of the pixels that reading an image of this header gives
// (the header interpreted in oProbe): the header's type for pixels stored
// as they are, 32-bit integers from a CBF array whose header says so, and
// 16-bit words from every other form.
eImage_data_types eTypeRead(Cimage& oProbe) {
  if (oProbe.m_eCompression == eImage_no_compression) return oProbe.m_eData_type;
  Cstring sType;
  if (oProbe.m_eCompression == eImage_CBF_compression &&
      oProbe.m_oHeader.nGetValue(Cimage_header::ms_sDataType, &sType) == 0 && sType == "long int")
    return eImage_I4;
  return eImage_uI2;
}

// The table image of that name as its header alone tells, before any of
// its pixels are read: false, with a message, when that header cannot be
// read or describes a table that cannot serve the lookups.  A file whose
// bytes cannot be read twice alike (not a regular file) and a compressed
// one (unpacked whole by each read) are left to the read.
bool bTableHeaderFits(const Cstring& sName) {
  const Cstring sExpanded = sTransSymbol(sName);
  struct stat oStat;
  if (CunpackedCopy(sExpanded, CunpackedCopy::kEveryForm).bCompressed() ||
      stat(sExpanded.string(), &oStat) != 0 || !S_ISREG(oStat.st_mode))
    return true;
  Cimage oProbe;
  {
    // Quiet: a sound table prints what its read prints, nothing more.
    struct CquietHeader {
      int m_nVerbose = Cimage_header::nGetVerbose();
      CquietHeader() { Cimage_header::vSetVerbose(0); }
      ~CquietHeader() { Cimage_header::vSetVerbose(m_nVerbose); }
    } oQuiet;
    oProbe.m_oHeader = Cimage_header(sName);
  }
  if (!oProbe.m_oHeader.bIsAvailable()) {
    std::cout << "ERROR Cspatial::nRead() table " << sName.string()
              << ": its header cannot be read!" << std::endl;
    return false;
  }
  // The header as the read interprets it, without its pixel buffer.
  const bool bDimsValid = oProbe.nSetHeader(nullptr) == 0 && oProbe.nDataSizeNeeded() > 0;
  return bTableFits(sName, eTypeRead(oProbe), oProbe.m_nDim[0], oProbe.m_nDim[1], bDimsValid);
}

}  // namespace

void Cspatial::vReleaseTables() {
  delete m_poCalpar;
  m_poCalpar = nullptr;
  Cimage** appoTables[4] = {&m_poX_int, &m_poY_int, &m_poInv_x_int, &m_poInv_y_int};
  CImagePool* poPool = CImagePool::poGetInstance();
  for (int i = 0; i < 4; ++i) {
    Cimage*& rpoTable = *appoTables[i];
    if (rpoTable) {
      // An image the pool does not hold under that name was handed to us
      // alone; it is ours to delete.
      auto oIt = poPool->m_map_pImages.find(m_asTableKey[i]);
      if (oIt != poPool->m_map_pImages.end() && oIt->second == rpoTable)
        poPool->bFreeImage(m_asTableKey[i], true);
      else
        delete rpoTable;
    }
    rpoTable = nullptr;
    m_asTableKey[i] = "";
  }
}

int Cspatial::nRead(const Cstring& sFileset) {
  m_eThe_State = eSpatial_unknown_state;
  m_eThe_Type = eSpatial_interp_table;
  m_sDescription = Cstring("Read from fileset: ") + sFileset;
  std::cout << "...reading spatial distortion tables..." << std::endl;
  m_sFileset_name = sFileset;

  int nStat = 0;
  Cstring sUpper(sFileset);
  sUpper.upcase();
  if (sUpper.contains("P4P") || sUpper.contains("SPIN")) {
    nStat = nRead_BS(sFileset);
    int nStep = 0;
    if (m_n0ImageSize == 512)
      nStep = 10;
    else if (m_n0ImageSize == 1024)
      nStep = 20;
    else if (m_n0ImageSize == 2048)
      nStep = 40;
    else
      nStat = 1;
    m_n0Step = m_n1Step = m_n0InvStep = m_n1InvStep = nStep;
    m_n0Start = m_n1Start = m_n0InvStart = m_n1InvStart = -2 * nStep;
    m_fPxScale = 0.001f;
    m_fPxSize = 0.122f;
    double dSize = 0.0;
    if (bGetEnv(Cstring("BS_PIXEL_SIZE"), dSize)) m_fPxSize = static_cast<float>(dSize);
    m_nBadFlag = INT32_MIN;  // Bruker tables mark no cell as bad
    std::cout << "BS pixel size is: " << m_fPxSize << std::endl << std::flush;
    m_a2fMMOriginPx[0] = 100.0f;
    m_a2fMMOriginPx[1] = 400.0f;
  } else {
    // Tables held from an earlier read go back to the pool first.
    vReleaseTables();
    bool bAllTables = s_psFilesetReading == nullptr;
    if (!bAllTables) {
      std::cout << "ERROR Cspatial::nRead() tables of " << sFileset.string()
                << " not read within the read of the tables of " << s_psFilesetReading->string()
                << "!" << std::endl;
    } else {
      m_poCalpar = new Cimage_header(sFileset + ms_sCalpar);
      bAllTables = m_poCalpar->bIsAvailable();
    }
    CfilesetReading oReading(bAllTables ? &sFileset : s_psFilesetReading);
    CImagePool* poPool = CImagePool::poGetInstance();
    const Cstring* apsExt[4] = {&ms_sX_int, &ms_sY_int, &ms_sInv_x_int, &ms_sInv_y_int};
    Cimage** appoTables[4] = {&m_poX_int, &m_poY_int, &m_poInv_x_int, &m_poInv_y_int};
    // One table at a time, each refused before its pixels are read when
    // its header shows it unusable, and none after a table that cannot be
    // used: at most one table beyond those kept is held.  A table the pool
    // holds is taken as it is.
    for (int i = 0; i < 4 && bAllTables; ++i) {
      const Cstring sKey = sFileset + *apsExt[i];
      const auto oIt = poPool->m_map_pImages.find(sKey);
      if ((oIt == poPool->m_map_pImages.end() || oIt->second == nullptr) &&
          !bTableHeaderFits(sKey)) {
        bAllTables = false;
        break;
      }
      m_asTableKey[i] = sKey;
      *appoTables[i] = poPool->poGetImage(m_asTableKey[i], false);
      Cimage* poTable = *appoTables[i];
      bAllTables = poTable && poTable->bIsAvailable() &&
                   bTableFits(sKey, poTable->m_eData_type, poTable->m_nDim[0],
                              poTable->m_nDim[1], true);
    }
    const bool bUsable = bAllTables;
    std::cout << std::endl;
    if (!bUsable) {
      nStat = -5;
    } else {
      struct {
        const Cstring* psKey;
        float* pfValue;
        int* pnValue;
      } const aoParams[] = {
          {&ms_sPixelSize, &m_fPxSize, nullptr},   {&ms_sPscale, &m_fPxScale, nullptr},
          {&ms_sXintStart, nullptr, &m_n0Start},   {&ms_sYintStart, nullptr, &m_n1Start},
          {&ms_sXinvStart, nullptr, &m_n0InvStart}, {&ms_sYinvStart, nullptr, &m_n1InvStart},
          {&ms_sXintStep, nullptr, &m_n0Step},     {&ms_sYintStep, nullptr, &m_n1Step},
          {&ms_sXinvStep, nullptr, &m_n0InvStep},  {&ms_sYinvStep, nullptr, &m_n1InvStep},
          {&ms_sXSize, nullptr, &m_n0ImageSize},   {&ms_sYSize, nullptr, &m_n1ImageSize},
          {&ms_sXBeam, &m_a2fMMOriginPx[0], nullptr}, {&ms_sYBeam, &m_a2fMMOriginPx[1], nullptr},
          {&ms_sBadFlag, nullptr, &m_nBadFlag}};
      for (const auto& oParam : aoParams) {
        const int nGet = oParam.pfValue ? m_poCalpar->nGetValue(*oParam.psKey, oParam.pfValue)
                                        : m_poCalpar->nGetValue(*oParam.psKey, oParam.pnValue);
        if (nGet != 0)
          std::cout << "ERROR reading keyword: " << oParam.psKey->string() << std::endl;
        nStat += nGet;
      }
      m_a2fNominalPxSize[0] = m_a2fNominalPxSize[1] = m_fPxSize;
    }
  }

  // A step of 0 would leave every lookup position undefined: refused too.
  if (nStat == 0 &&
      (!(m_fPxSize > 0.0f) || m_n0Step <= -100 || m_n1Step <= -100 || m_n0InvStep <= -100 ||
       m_n1InvStep <= -100 || m_n0Step == 0 || m_n1Step == 0 || m_n0InvStep == 0 ||
       m_n1InvStep == 0)) {
    std::cout << "ERROR Cspatial::nRead() with pixel_size, or step(s)!" << std::endl;
    ++nStat;
  }

  if (nStat == 0) {
    // A beam pixel whose round trip is inconsistent leaves the state
    // unknown although the lookups worked: that is a failure too (unless
    // the override made the state available).
    nStat = nSetBeamPosition(m_a2fMMOriginPx[0], m_a2fMMOriginPx[1]);
    if (nStat == 0 && m_eThe_State == eSpatial_available_state) return 0;
    if (nStat == 0) nStat = 1;
    std::cout << "ERROR Cspatial::nRead() setting direct beam position." << std::endl;
  }
  m_eThe_Type = eSpatial_unknown_type;
  m_eThe_State = eSpatial_unknown_state;
  vReleaseTables();
  return nStat;
}

int Cspatial::nRead_BS(const Cstring& sFileset) {
  vReleaseTables();
  FILE* pFile = pFopenKept(sFileset.string(), "r");
  if (!pFile) return 1;

  // Pieces of at most 198 characters; a longer line gives several pieces.
  char acLine[199];
  bool bHeader = false;
  while (std::fgets(acLine, sizeof(acLine), pFile)) {
    if (std::strncmp(acLine, "DATA", 4) != 0 || !std::strstr(acLine, "SPATIAL")) continue;
    bHeader = true;
    break;
  }
  if (!bHeader) {
    std::fclose(pFile);
    return 1;
  }
  // The tenth field is the image size.
  const char* const pcSeparators = "\t \r\n";
  char* pcSave = nullptr;
  char* pcField = strtok_r(acLine, pcSeparators, &pcSave);
  for (int i = 1; i < 10 && pcField; ++i) pcField = strtok_r(nullptr, pcSeparators, &pcSave);
  char* pcEnd = nullptr;
  const double dSize = pcField ? std::strtod(pcField, &pcEnd) : 0.0;
  if (!pcField || pcEnd == pcField || !(dSize > -2.0e9 && dSize < 2.0e9)) {
    std::fclose(pFile);
    return 1;
  }
  m_n0ImageSize = m_n1ImageSize = static_cast<int>(dSize);

  m_poCalpar = new Cimage_header();
  CImagePool* poPool = CImagePool::poGetInstance();
  const Cstring* apsName[4] = {&ms_sInv_x_int, &ms_sInv_y_int, &ms_sX_int, &ms_sY_int};
  Cimage** appoTables[4] = {&m_poInv_x_int, &m_poInv_y_int, &m_poX_int, &m_poY_int};
  const int anKeySlot[4] = {2, 3, 0, 1};

  // Character reader over the pieces of the file.
  std::vector<char> vecPiece;
  size_t nPos = 0;
  auto nNextChar = [&]() -> int {
    while (nPos >= vecPiece.size()) {
      char acPiece[199];
      if (!std::fgets(acPiece, sizeof(acPiece), pFile)) return EOF;
      vecPiece.assign(acPiece, acPiece + std::strlen(acPiece));
      nPos = 0;
    }
    return static_cast<unsigned char>(vecPiece[nPos++]);
  };

  bool bStopped = false;
  for (int nTable = 0; nTable < 4; ++nTable) {
    Cstring sName(*apsName[nTable]);
    Cimage* poTable =
        poPool->poGetImage(s_nBSTableSize, s_nBSTableSize, eImage_uI4, sName, false);
    *appoTables[nTable] = poTable;
    m_asTableKey[anKeySlot[nTable]] = sName;
    if (bStopped || !poTable || !poTable->m_The_Data.pv ||
        poTable->m_nBytesAllocated <
            static_cast<int64_t>(s_nBSTableSize) * s_nBSTableSize * 4)
      continue;
    uint32_t* puData = poTable->m_The_Data.pun;
    for (int nRow = 0; nRow < s_nBSTableSize && !bStopped; ++nRow) {
      for (int nCol = 0; nCol < s_nBSTableSize; ++nCol) {
        int64_t nValue = 0;
        int nSign = 1;
        bool bDigits = false;
        for (;;) {
          const int nChar = nNextChar();
          if (nChar == '+') continue;
          if (nChar == '-') {
            nSign = -1;
            continue;
          }
          if (nChar >= '0' && nChar <= '9') {
            bDigits = true;
            if (nValue < INT32_MAX) nValue = nValue * 10 + (nChar - '0');
            if (nValue > INT32_MAX) nValue = INT32_MAX;
            continue;
          }
          if (nChar == ' ' || nChar == '\t' || nChar == '\r' || nChar == '\n') {
            if (bDigits) break;
            continue;
          }
          bStopped = true;  // any other character, or the end of the file
          break;
        }
        puData[nRow * s_nBSTableSize + nCol] =
            static_cast<uint32_t>(static_cast<int32_t>(nSign * nValue));
        if (bStopped) {
          for (int n = nCol + 1; n < s_nBSTableSize; ++n) puData[nRow * s_nBSTableSize + n] = 0;
          break;
        }
      }
    }
  }
  std::fclose(pFile);
  return 0;
}
