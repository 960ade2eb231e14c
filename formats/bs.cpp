// Bruker/Siemens frame header reader: the 80-character records become "BS_"
// keywords, from which the vendor keyword block is derived (image size and
// type, detector type and geometry, spatial distortion, source, crystal
// goniometer, rotation, scan axis and scan template).
#include "bs.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Cgoniometer.h"
#include "dskio.h"
#include "pomrixsys.h"
#include "pomrixvec.h"
#include "vendorblock.h"

const char* const g_pcSiemensPrefix = "BS_";

namespace {

const int kBlock = 512;
const int kRecord = 80;
const int kNameWidth = 7;
const int kValueOffset = 8;
const int kValueWidth = 72;
const double kDegToRad = 3.14159265358979323846 / 180.0;

const char* const kHeaderWarning = "Warning in bs, error reading header, but ignored!\n";

// ------------------------------------------------------------ record values

// The first nMax blank-separated tokens of a text.
std::vector<std::string> vecTokens(const char* pc, int nMax) {
  std::vector<std::string> vec;
  if (!pc) return vec;
  const char* p = pc;
  while (*p && static_cast<int>(vec.size()) < nMax) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (!*p) break;
    const char* pStart = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
    vec.emplace_back(pStart, static_cast<size_t>(p - pStart));
  }
  return vec;
}

// Access to the frame's records as stored under "BS_" (through the header
// lookup, so an environment variable named like the keyword wins).
class CbsRecords {
 public:
  explicit CbsRecords(Cimage_header& roHeader) : m_roHeader(roHeader) {}

  // The lookup status of the record: 0 found, 2 absent.
  int nText(const char* pcName, Cstring* psValue) {
    return m_roHeader.nGetValue(Cstring(g_pcSiemensPrefix) + pcName, psValue);
  }
  Cstring sText(const char* pcName) {
    Cstring s;
    if (nText(pcName, &s) != 0) s = "";
    return s;
  }
  // The leading numbers of the value (at most nMax), each token read from
  // its start; the number of values read.  Outputs beyond it are untouched.
  int nFloats(const char* pcName, int nMax, double* pd) {
    std::vector<std::string> vec = vecTokens(sText(pcName).string(), nMax);
    int n = 0;
    for (; n < nMax && n < static_cast<int>(vec.size()); ++n) {
      char* pcEnd = nullptr;
      double d = std::strtod(vec[n].c_str(), &pcEnd);
      if (pcEnd == vec[n].c_str() || !std::isfinite(d)) break;
      pd[n] = d;
    }
    return n;
  }
  int nInts(const char* pcName, int nMax, long long* pll) { return nIntsOf(sText(pcName), nMax, pll); }
  // Present with a non-empty value, and its first integer (0 when it does
  // not start with one): the value is looked up, and so expanded, once.
  bool bPresentInt(const char* pcName, long long* pll) {
    const Cstring s = sText(pcName);
    long long all[1] = {0};
    nIntsOf(s, 1, all);
    *pll = all[0];
    return s.length() > 0;
  }
  double dFloat(const char* pcName, int nIndex = 0) {
    double ad[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    nFloats(pcName, nIndex + 1, ad);
    return ad[nIndex];
  }

 private:
  static int nIntsOf(const Cstring& rsValue, int nMax, long long* pll) {
    std::vector<std::string> vec = vecTokens(rsValue.string(), nMax);
    int n = 0;
    for (; n < nMax && n < static_cast<int>(vec.size()); ++n) {
      char* pcEnd = nullptr;
      long long ll = std::strtoll(vec[n].c_str(), &pcEnd, 10);
      if (pcEnd == vec[n].c_str()) break;
      pll[n] = ll;
    }
    return n;
  }

  Cimage_header& m_roHeader;
};

int nClampInt(long long ll) {
  if (ll > INT_MAX) return INT_MAX;
  if (ll < INT_MIN) return INT_MIN;
  return static_cast<int>(ll);
}

// ------------------------------------------------------------ detector types

struct tDetectorType {
  const char* pcMatch;      // text contained in DETTYPE; null for the fallback
  const char* pcOrientation;
  double dSize;             // mm along each direction
  double dDistanceOffset;   // mm
  int nSaturation;          // 0: special (CCD-PXL-ARR), -1: not written
  bool bIntensity;          // "SOURCE_INTENSITY" from NCOUNTS
  bool bForceSimple;        // simple spatial-distortion model
};

const tDetectorType kDetectorTypes[] = {
    {"CCD-PXL-ARR", "-Y-X", 160.0, 0.0, 0, true, false},
    {"CCD-PXL-2K", "-X+Y", 80.4, 0.0, -1, false, false},
    {"CCD-PXL-L6000", "-X+Y", 160.0, 0.0, 262136, true, false},
    {"Multiwire", "+X+Y", 92.16, 8.0, -1, false, true},
    {nullptr, "-X+Y", 80.4, 0.0, -1, false, false},
};

Cstring sReplaceEnd(const Cstring& rs, int nCount, const char* pcNew) {
  int nKeep = rs.length() - nCount;
  if (nKeep < 0) nKeep = 0;
  return rs.substr(0, nKeep) + pcNew;
}

}  // namespace

// ------------------------------------------------------------------- file I/O

long long llSiemensBytesLeft(const int* pnFile) {
  FILE* pFile = pFdskfile(pnFile);
  if (!pFile) return -1;
  struct stat oStat;
  if (fstat(fileno(pFile), &oStat) != 0 || !S_ISREG(oStat.st_mode)) return -1;
  off_t lPos = ftello(pFile);
  if (lPos < 0) return -1;
  long long llLeft = static_cast<long long>(oStat.st_size) - static_cast<long long>(lPos);
  return llLeft > 0 ? llLeft : 0;
}

int nSiemensReadBytes(const int* pnFile, char* pcData, long long llBytes, long long* pllGot) {
  long long llGot = 0;
  if (pllGot) *pllGot = 0;
  if (llBytes <= 0) return 0;
  long long llLeft = llSiemensBytesLeft(pnFile);
  long long llWant = (llLeft >= 0 && llLeft < llBytes) ? llLeft : llBytes;
  const long long kChunk = 1LL << 24;
  int nStat = 0;
  while (llGot < llWant) {
    long long llPart = llWant - llGot;
    int nLen = static_cast<int>(llPart < kChunk ? llPart : kChunk);
    dskbr(pnFile, pcData + llGot, &nLen, &nStat);
    if (nStat != 0) {
      if (nStat > 0) llGot += nStat;
      break;
    }
    llGot += nLen;
  }
  if (pllGot) *pllGot = llGot;
  if (llGot == llBytes) return 0;
  if (llGot == 0) return -1;
  return llGot > INT_MAX ? INT_MAX : static_cast<int>(llGot);
}

int nSiemensReadVector(const int* pnFile, long long llBytes, std::vector<char>* pvecData) {
  pvecData->clear();
  if (llBytes <= 0) return 0;
  long long llLeft = llSiemensBytesLeft(pnFile);
  if (llLeft >= 0) {
    long long llWant = llLeft < llBytes ? llLeft : llBytes;
    pvecData->resize(static_cast<size_t>(llWant));
    long long llGot = 0;
    int nStat = nSiemensReadBytes(pnFile, pvecData->data(), llWant, &llGot);
    pvecData->resize(static_cast<size_t>(llGot));
    if (nStat == 0 && llWant < llBytes) nStat = llGot == 0 ? -1 : (llGot > INT_MAX ? INT_MAX : static_cast<int>(llGot));
    return nStat;
  }
  // Size unknown: grow chunk by chunk while the data lasts.
  const long long kChunk = 1LL << 20;
  long long llGot = 0;
  while (llGot < llBytes) {
    long long llPart = llBytes - llGot < kChunk ? llBytes - llGot : kChunk;
    pvecData->resize(static_cast<size_t>(llGot + llPart));
    long long llPartGot = 0;
    int nStat = nSiemensReadBytes(pnFile, pvecData->data() + llGot, llPart, &llPartGot);
    llGot += llPartGot;
    if (nStat != 0) break;
  }
  pvecData->resize(static_cast<size_t>(llGot));
  if (llGot == llBytes) return 0;
  if (llGot == 0) return -1;
  return llGot > INT_MAX ? INT_MAX : static_cast<int>(llGot);
}

// -------------------------------------------------------------------- records

void vSiemensParseRecords(const char* pcText, size_t nLength, Cimage_header* poHeader) {
  if (!pcText || !poHeader) return;
  // The value of each name is joined here and stored once at the end, with
  // the result of storing every record in turn: joining in the header would
  // copy the whole value again at each repeat of a name.  A name met again
  // has its value joined to the one stored before, taken as stored (no
  // environment override, no expansion); a value holding ";" is not stored
  // (the header refuses it), so the next record of that name starts afresh.
  struct tJoined {
    bool bStored = false;
    std::string sValue;
  };
  std::map<std::string, tJoined> oJoined;
  for (size_t nOff = 0; nOff < nLength; nOff += kRecord) {
    size_t nRec = nLength - nOff < static_cast<size_t>(kRecord) ? nLength - nOff : kRecord;
    const char* pcRec = pcText + nOff;
    size_t nName = nRec < static_cast<size_t>(kNameWidth) ? nRec : kNameWidth;
    unsigned char c0 = static_cast<unsigned char>(pcRec[0]);
    if (nName == 0 || c0 <= '.' || c0 >= 128) continue;
    while (nName > 0 && pcRec[nName - 1] == ' ') --nName;
    if (nName == 0) continue;

    size_t nStart = kValueOffset, nEnd = nRec;
    if (nEnd < nStart) nEnd = nStart;
    if (nEnd > static_cast<size_t>(kValueOffset + kValueWidth))
      nEnd = kValueOffset + kValueWidth;
    while (nStart < nEnd && pcRec[nStart] == ' ') ++nStart;
    while (nEnd > nStart && pcRec[nEnd - 1] == ' ') --nEnd;

    Cstring sKey(g_pcSiemensPrefix);
    sKey.append(pcRec, static_cast<int>(nName));
    Cstring sValue;
    if (nEnd > nStart) sValue.assign(pcRec + nStart, static_cast<int>(nEnd - nStart));

    auto oNew = oJoined.emplace(std::string(sKey.string()), tJoined());
    tJoined& rJoined = oNew.first->second;
    if (oNew.second) {
      Cimage_header::tKeywordMap::const_iterator it = poHeader->m_oKeywords.find(sKey);
      rJoined.bStored = it != poHeader->m_oKeywords.end();
      if (rJoined.bStored) rJoined.sValue = it->second.string();
    }
    if (!rJoined.bStored) {
      rJoined.sValue = sValue.string();
    } else if (sValue.length() > 0) {
      rJoined.sValue += ' ';
      rJoined.sValue += sValue.string();
    }
    rJoined.bStored = !sValue.contains(';');
  }
  // A name the header does not take (characters other than letters, digits
  // and "_") is refused there, as it was record by record.
  for (const auto& oEntry : oJoined) {
    const Cstring sKey(oEntry.first.c_str());
    if (oEntry.second.bStored)
      poHeader->nReplaceValue(sKey, Cstring(oEntry.second.sValue.c_str()));
    else
      poHeader->nDelete(sKey);
  }
}

// ------------------------------------------------------------ distortion table

Cstring sSiemensFindDistortionTable(const Cstring& rsFilename) {
  Cstring sName = rsFilename;
  // The companion table sits beside the uncompressed frame's name.
  if (bEndsWith(sName, ".gz"))
    sName = sName.substr(0, sName.length() - 3);
  else if (bEndsWith(sName, ".bz2"))
    sName = sName.substr(0, sName.length() - 4);
  else if (bEndsWith(sName, ".Z"))
    sName = sName.substr(0, sName.length() - 2);

  Cstring sLocal = sGetCWD() + sFileGetBasename(sName);
  std::vector<Cstring> vecTry;
  if (!sName.contains(".sfrm")) {
    vecTry.push_back(sReplaceEnd(sName, 3, "p4p"));
    vecTry.push_back(sReplaceEnd(sName, 3, "P4P"));
    vecTry.push_back(sReplaceEnd(sLocal, 3, "p4p"));
    vecTry.push_back(sReplaceEnd(sLocal, 3, "P4P"));
  } else {
    vecTry.push_back(sReplaceEnd(sName, 4, "spin"));
    vecTry.push_back(sReplaceEnd(sLocal, 4, "spin"));
  }
  for (const Cstring& s : vecTry)
    if (bFileExists(s)) return s;
  return Cstring("$(distor)");
}

// ---------------------------------------------------------------- the reader

int nReadSiemensHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                       Cimage_header* poHeader) {
  // 1. The first block, taken up to its first NUL.
  char acFirst[kBlock + 1];
  std::memset(acFirst, 0, sizeof(acFirst));
  if (pcBuffer) {
    std::memcpy(acFirst, pcBuffer, kBlock);
  } else {
    int nLen = kBlock;
    int nStat = 0;
    dskbr(pnFile, acFirst, &nLen, &nStat);
    if (nStat != 0) return nStat;
  }
  std::string sText(acFirst, strnlen(acFirst, kBlock));

  // The number of header blocks; the blocks after the first are read as
  // one piece and appended up to their first NUL.  A count beyond the
  // header limit (whatever the input: a pipe's size is not known) or one
  // that a regular file cannot hold is refused before anything is
  // allocated; otherwise the storage grows only with the bytes that arrive.
  bool bRecords = true;
  size_t nAt = sText.find("HDRBLKS:");
  long long llBlocks = 0;
  if (nAt != std::string::npos) {
    std::string sNum = sText.substr(nAt + 8, kValueWidth);
    llBlocks = std::strtoll(sNum.c_str(), nullptr, 10);
  }
  if (llBlocks > Cimage_header::ms_llMaxHeaderBytes / kBlock) {
    std::printf("ERROR in nReadSiemensHeader: HDRBLKS %lld claims more than the %lld bytes a"
                " header may hold!\n",
                llBlocks, Cimage_header::ms_llMaxHeaderBytes);
    std::printf("ERROR reading header!\n");
    bRecords = false;
  } else if (llBlocks > 1) {
    long long llMore = (llBlocks - 1) * kBlock;
    std::vector<char> vecMore;
    long long llLeft = llSiemensBytesLeft(pnFile);
    if ((llLeft >= 0 && llMore > llLeft) || nSiemensReadVector(pnFile, llMore, &vecMore) != 0) {
      std::printf("ERROR reading header!\n");
      bRecords = false;
    } else {
      sText.append(vecMore.data(), strnlen(vecMore.data(), vecMore.size()));
    }
  }

  // 2-3. The records.
  Cimage_header oH;
  if (bRecords) vSiemensParseRecords(sText.data(), sText.size(), &oH);
  CbsRecords oRec(oH);
  const Cstring sPrefix(g_pcSiemensPrefix);

  // 4-5. Image keywords.
  int nSize1 = 512, nSize2 = 512;
  long long llSize = 0;
  if (oRec.bPresentInt("NCOLS", &llSize)) {
    nSize1 = nClampInt(llSize);
  } else {
    std::printf("nstat cols non-zero\n");
  }
  if (oRec.bPresentInt("NROWS", &llSize)) {
    nSize2 = nClampInt(llSize);
  } else {
    std::printf("nstat rows non-zero\n");
  }

  // 6. Detector type.
  Cstring sDetType = oRec.sText("DETTYPE");
  const tDetectorType* poType = &kDetectorTypes[0];
  while (poType->pcMatch && !sDetType.contains(poType->pcMatch)) ++poType;
  if (!poType->pcMatch)
    std::printf("WARNING:  Pomrix does not know the exact type of detector used!\n");

  int nStatus = 0;
  long lSaturation = -1;
  if (poType->nSaturation == 0) {
    // Saturation of the array detector from its exposure count.
    int nExp = 0;
    nStatus = oH.nGetValue(sPrefix + "NEXP", &nExp);
    lSaturation = (nExp == 1) ? 65535 : 131071;
  } else if (poType->nSaturation > 0) {
    lSaturation = poType->nSaturation;
  }

  tVendorImageKeywords tImage;
  tImage.eFormat = enImage_format_BRUKER_SIEMENS;
  tImage.nSize1 = nSize1;
  tImage.nSize2 = nSize2;
  tImage.sDataType = "unsigned short int";
  tImage.sCompression = "BS1";
  tImage.sByteOrder = sGetByteOrderCPU();  // the pixel reader delivers host-order words
  tImage.sOrientation = poType->pcOrientation;
  tImage.bWriteSaturation = lSaturation >= 0;
  tImage.lSaturatedValue = lSaturation;
  nVendorWriteImageKeywords(&oH, tImage);
  if (poType->bIntensity) {
    long long allCounts[2] = {0, 0};
    if (oRec.nInts("NCOUNTS", 2, allCounts) == 2 && allCounts[1] > 0)
      oH.nReplaceValue(Cstring("SOURCE_INTENSITY"), static_cast<long>(allCounts[1]));
  }

  // 7-12. Detector, its goniometer and the spatial distortion.
  double adAngles[4] = {0, 0, 0, 0};
  oRec.nFloats("ANGLES", 4, adAngles);
  double dTwoTheta = adAngles[0];
  if (dTwoTheta > 180.0) dTwoTheta -= 360.0;
  double dDistance = oRec.dFloat("DISTANC") * 10.0 + poType->dDistanceOffset;

  double adCenter[2] = {0, 0};
  oRec.nFloats("CENTER", 2, adCenter);
  double adBeam[2] = {adCenter[0], static_cast<double>(nSize2) - adCenter[1]};

  bool bSimple = poType->bForceSimple || oRec.sText("WARPFIL") == "LINEAR";

  tVendorDetectorKeywords tDet;
  tDet.sPrefix = sPrefix;
  tDet.nSize1 = nSize1;
  tDet.nSize2 = nSize2;
  tDet.adDetectorSize[0] = poType->dSize;
  tDet.adDetectorSize[1] = poType->dSize;
  tDet.sDescription = "BS conversion";
  tDet.bRefineFlags = true;
  tDet.bSwingPositive = false;
  double adGonio[6] = {0.0, dTwoTheta, 0.0, 0.0, 0.0, dDistance};
  for (int i = 0; i < 6; ++i) tDet.adGonioValues[i] = adGonio[i];
  tDet.bSimpleMask = false;
  tDet.sSpatialType = bSimple ? "Simple_spatial" : "Interp_spatial";
  tDet.adSpatialInfo[0] = adBeam[0];
  tDet.adSpatialInfo[1] = adBeam[1];
  tDet.adSpatialInfo[2] = nSize1 > 0 ? poType->dSize / nSize1 : 0.0;
  tDet.adSpatialInfo[3] = nSize2 > 0 ? poType->dSize / nSize2 : 0.0;
  tDet.nSpatialDecimals = 4;
  tDet.sSpatialVectors = "0 1 1 0";
  nVendorWriteDetectorKeywords(&oH, tDet);
  oH.nReplaceValue(sPrefix + "SPATIAL_BEAM_POSITION", 2, adBeam, 3);
  if (!bSimple)
    oH.nReplaceValue(sPrefix + "SPATIAL_DISTORTION_INFO", sSiemensFindDistortionTable(rsFilename));

  // 13-14. Source and cell.
  double dWave = oRec.dFloat("WAVELEN");
  if (!(dWave > 0.0)) dWave = 1.54178;

  double adCell[6] = {0, 0, 0, 0, 0, 0};
  if (oRec.nFloats("CELL", 6, adCell) == 6)
    oH.nReplaceValue(Cstring("CRYSTAL_UNIT_CELL"), 6, adCell, 3);

  // 15. Rotation; a negative increment runs the scan backwards.
  double dStart = oRec.dFloat("START");
  double dRange = oRec.dFloat("RANGE");
  bool bBackwards = oRec.dFloat("INCREME") < 0.0;
  double dRotStart = dStart, dRotEnd = dStart + dRange;
  if (bBackwards) {
    dRotStart = -dStart - dRange;
    dRotEnd = -dStart;
  }
  if (dRange < 0.0) std::printf("BS_WARNING: RANGE is negative!\n");
  nVendorWriteRotation(&oH, dRotStart, dRotEnd, oRec.dFloat("CUMULAT"), oRec.dFloat("NSTEPS"));

  // 16. Crystal goniometer.
  tVendorCrystalGonioKeywords tGonio;
  tGonio.nNumValues = 3;
  double dOmega = adAngles[1], dChi = adAngles[3], dPhi = adAngles[2];
  Cstring sPolarz = "0.5 1 0 0";
  bool bKappaProgram = false;
  double adKappaVectors[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (oRec.sText("PROGRAM").contains("KAPPA")) {
    double adAxes[4] = {0, 0, 0, 0};
    oRec.nFloats("AXES2", 4, adAxes);
    double dTilt = adAxes[3] * kDegToRad;
    double adVec[9] = {-1.0, 0.0, 0.0, -std::cos(dTilt), 0.0, std::sin(dTilt), 1.0, 0.0, 0.0};
    tGonio.sDescription = "Kappa 3-circle";
    tGonio.sNames = "Omega Kappa Phi";
    for (int i = 0; i < 9; ++i) adKappaVectors[i] = adVec[i];
    bKappaProgram = true;
    dOmega = adAxes[0];
    dChi = adAxes[2];
    dPhi = adAxes[1];
    sPolarz = "0.98 1 0 0";
    oH.nReplaceValue(sPrefix + "NONUNF_TYPE", "Simple_mask");
    oH.nReplaceValue(sPrefix + "NONUNF_INFO", "$(bruker.mask)");
  } else {
    Cstring sModel = oRec.sText("MODEL");
    tGonio.sNames = "Omega Chi Phi";
    tGonio.sVectors = "-1 0 0 0 0 1 1 0 0";
    if (sModel == "P4") {
      tGonio.sDescription = "Bruker/Siemens P4 3-circle";
    } else if (sModel.contains("PLATFORM")) {
      tGonio.sDescription = "Bruker/Siemens Platform 3-circle, fixed Chi";
    } else if (sModel.contains("KAPPA")) {
      // The tilt of the kappa axis in brackets after "KAPPA", e.g. "KAPPA [50.0]".
      double dTilt = 0.0;
      Cstring sAfter = sModel.from(sModel.find("KAPPA"));
      int nOpen = sAfter.find('[');
      if (nOpen >= 0) {
        Cstring sNum = sAfter.from(nOpen + 1);
        int nClose = sNum.find(']');
        if (nClose >= 0) sNum = sNum.before(nClose);
        char* pcEnd = nullptr;
        double d = std::strtod(sNum.string(), &pcEnd);
        if (pcEnd != sNum.string() && std::isfinite(d)) dTilt = d;
      }
      if (dTilt < 48.0 || dTilt > 52.0) dTilt = 50.0;
      double dRad = dTilt * kDegToRad;
      tGonio.sDescription = "Bruker Kappa";
      tGonio.sNames = "Omega Kappa Phi";
      tGonio.sVectors = Cstring("-1 0 0 ") + Cstring(std::cos(dRad), 0, 4) + " 0 -" +
                        Cstring(std::sin(dRad), 0, 4) + " -1 0 0";
    } else {
      tGonio.sDescription = "Bruker/Siemens Unknown";
    }
  }

  tVendorSourceKeywords tSource;
  tSource.dWavelength = dWave;
  tSource.nWavelengthDecimals = 4;
  tSource.sPolarz = sPolarz;
  tSource.bRefineFlags = true;
  nVendorWriteSourceKeywords(&oH, tSource);

  // 17. Scan axis: the scanned axis stands at 0, "ROTATION" carries it.
  long long llAxis = 0;
  if (!oRec.bPresentInt("AXIS", &llAxis)) llAxis = 0;
  int nAxis = 0;
  tGonio.adValues[0] = 0.0;
  tGonio.adValues[1] = dChi;
  tGonio.adValues[2] = dPhi;
  if (llAxis == 2) {
    nVendorWriteRotationAxisName(&oH, Cstring("Omega"));
  } else if (llAxis == 3) {
    nVendorWriteRotationAxisName(&oH, Cstring("Phi"));
    tGonio.adValues[0] = dOmega;
    tGonio.adValues[2] = 0.0;
    nAxis = 2;
  } else {
    std::printf("ERROR NON-Omega and NON-Phi rotation axis!\n");
  }
  nVendorWriteCrystalGonioKeywords(&oH, tGonio);
  if (bKappaProgram)
    oH.nReplaceValue(Cstring("CRYSTAL_GONIO_VECTORS"), 9, adKappaVectors, 4);

  // 18-19. The scan axis in the laboratory, from the goniometer just written.
  float afVec[3] = {1.0f, 0.0f, 0.0f};
  {
    Cgoniometer oGonio(oH, Cstring("CRYSTAL_"));
    if (oGonio.m_eThe_State != eGoniometer_unknown_state) {
      oGonio.nGetRotVector(nAxis, afVec);
      if (bBackwards) vMulVec3DScalar(afVec, -1.0f, afVec);
    } else {
      afVec[0] = 1.0f;
      afVec[1] = afVec[2] = 0.0f;
      std::printf("WARNING crystal goniometer vector problem!\n");
    }
  }
  nVendorWriteRotationVector(&oH, afVec);

  // 20. Scan template.
  nVendorWriteScanTemplate(&oH, rsFilename, 4);

  std::fflush(stdout);
  oH.m_sFilename = rsFilename;
  if (poHeader) *poHeader = oH;
  return nVendorApplyIgnore(nStatus, g_pcSiemensIgnoreVariable, kHeaderWarning);
}
