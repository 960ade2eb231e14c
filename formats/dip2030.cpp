// DIP2030 header from the file size, and the trailer reader.
#include "dip2030.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "dskio.h"
#include "pomrixsys.h"
#include "vendorblock.h"

namespace {

const long kSize3000 = 18001024L;  // 3000 x 3000 x 2 + 1024
const long kSize4000 = 32001024L;  // 4000 x 4000 x 2 + 1024
const int kTrailerBytes = 1024;

// The value rounded to single precision.  It passes through a volatile
// float: at -O2 the vectorizer may merge two neighbouring double-to-float-
// to-double conversions into one double multiply and lose the rounding.
double dSinglePrecision(double dValue) {
  volatile float fValue = static_cast<float>(dValue);
  return fValue;
}

// The crystal goniometer: omega, the kappa axis at 50 degrees, phi; the
// sign of the first axis follows the oscillation axis.
Cstring sCrystalGonioVectors(double dOmegaSign) {
  const double dAngle = 50.0 * std::acos(-1.0) / 180.0;
  const double adVec[9] = {dOmegaSign, 0.0, 0.0, -std::cos(dAngle), 0.0, std::sin(dAngle),
                           1.0,        0.0, 0.0};
  Cstring sText;
  for (int i = 0; i < 9; ++i) {
    if (i > 0) sText += ' ';
    sText += Cstring(adVec[i], 0, 4);
  }
  return sText;
}

void vSwapInt(INT4& rnValue) { rnValue = nVendorSwapInt32(rnValue); }
void vSwapFloat(float& rfValue) { rfValue = fSwapFloat(rfValue); }

// Reverses the bytes of every number of the first part; its texts and the
// second part are left as stored.
void vSwapFirstPart(_tagDIP2030_CO_TAIL* ptTail) {
  _tagDIP2030_CO_TAIL& t = *ptTail;
  vSwapInt(t.m_type1);
  vSwapInt(t.m_type2);
  vSwapInt(t.dtype);
  vSwapInt(t.pixelsize);
  vSwapInt(t.pixelsize2);
  vSwapFloat(t.radius);
  vSwapInt(t.xsize);
  vSwapInt(t.ysize);
  vSwapInt(t.ipno);
  vSwapFloat(t.x_lamda);
  vSwapFloat(t.cdist);
  vSwapFloat(t.pttheta);
  vSwapInt(t.ipx);
  vSwapInt(t.ipy);
  vSwapFloat(t.exposure);
  vSwapFloat(t.kv);
  vSwapFloat(t.ma);
  vSwapFloat(t.collimator);
  vSwapFloat(t.coupling);
  vSwapFloat(t.phi1);
  vSwapFloat(t.phi2);
  vSwapFloat(t.phispeed);
  vSwapInt(t.repet);
  vSwapInt(t.osc_axis);
  vSwapFloat(t.g_omega);
  vSwapFloat(t.g_kappa);
  vSwapFloat(t.g_phi);
  vSwapInt(t.xstart);
  vSwapInt(t.ystart);
}

}  // namespace

int nReadDIP2030Header(const int* /*pnFile*/, long lFileSize, const Cstring& rsFilename,
                       char* /*pcBuffer*/, Cimage_header* poHeader) {
  static const Cstring sDIP2030("DIP2030_");
  int nSize = 0;
  if (lFileSize == kSize3000) {
    nSize = 3000;
  } else if (lFileSize == kSize4000) {
    nSize = 4000;
  } else {
    std::printf("ERROR with filesize (%ld) in nReadDIP20??Header!\n\n", lFileSize);
    std::fflush(stdout);
    return -1;
  }
  if (poHeader == nullptr) return -1;

  tVendorImageKeywords tImage;
  tImage.eFormat = enImage_format_DIP;
  tImage.nSize1 = nSize;
  tImage.nSize2 = nSize;
  tImage.sDataType = "unsigned short int";
  tImage.sOrientation = "-X+Y";
  tImage.sByteOrder = "big_endian";
  tImage.lSaturatedValue = 500000;
  nVendorWriteImageKeywords(poHeader, tImage);

  // The plate size is kept in single precision.
  const float fPixel = 0.1f;
  tVendorDetectorKeywords tDetector;
  tDetector.sPrefix = sDIP2030;
  tDetector.nSize1 = nSize;
  tDetector.nSize2 = nSize;
  tDetector.adPixelSize[0] = fPixel;
  tDetector.adPixelSize[1] = fPixel;
  tDetector.adDetectorSize[0] = dSinglePrecision(nSize * 0.1);
  tDetector.adDetectorSize[1] = tDetector.adDetectorSize[0];
  tDetector.sDescription = "DIP2030 conversion";
  tDetector.bSwingPositive = false;
  tDetector.adGonioValues[5] = 100.0;
  tDetector.bSimpleMask = false;
  tDetector.adSpatialInfo[0] = nSize * 0.5;
  tDetector.adSpatialInfo[1] = nSize * 0.5;
  tDetector.adSpatialInfo[2] = fPixel;
  tDetector.adSpatialInfo[3] = fPixel;
  tDetector.nSpatialDecimals = 5;
  tDetector.sSpatialVectors = "1 0 0 -1";
  nVendorWriteDetectorKeywords(poHeader, tDetector);

  tVendorSourceKeywords tSource;
  tSource.dWavelength = 1.54178;
  tSource.nWavelengthDecimals = 4;
  tSource.sPolarz = "0.50 1 0 0";
  nVendorWriteSourceKeywords(poHeader, tSource);

  tVendorCrystalGonioKeywords tCrystal;
  tCrystal.nNumValues = 3;
  tCrystal.sNames = "Omega Kappa Phi";
  tCrystal.sVectors = sCrystalGonioVectors(1.0);
  tCrystal.sDescription = "Single w/2-arc goniometer head";
  nVendorWriteCrystalGonioKeywords(poHeader, tCrystal);

  nVendorWriteRotation(poHeader, 0.0, 1.0, 300.0, 1.0);
  const float afVector[3] = {1.0f, 0.0f, 0.0f};
  nVendorWriteRotationAxis(poHeader, Cstring("Phi"), afVector);
  nVendorWriteScanTemplate(poHeader, rsFilename, 3);
  return 0;
}

int nReadDIP2030Trailer(int nFile, Cimage_header* poHeader) {
  static const Cstring sDIP2030("DIP2030_");

  // The trailer.
  _tagDIP2030_header tTrailer;
  std::memset(&tTrailer, 0, sizeof(tTrailer));
  int nCount = kTrailerBytes;
  int nStat = 0;
  dskbr(&nFile, reinterpret_cast<char*>(&tTrailer), &nCount, &nStat);
  if (poHeader == nullptr) return nStat != 0 ? nStat : -1;

  // Marks the trailer as read, so the image model does not read it again.
  poHeader->nReplaceValue(sDIP2030 + "TRAILER", 1);

  // An incomplete trailer leaves the defaults.
  if (nStat != 0) {
    std::printf("ERROR reading DIP2030 trailer.\n");
    std::fflush(stdout);
    return nStat;
  }

  // Byte order: a plausible pixel size tells the trailer is in the
  // machine's order.
  _tagDIP2030_CO_TAIL& t = tTrailer.tPart1;
  if (!(t.pixelsize >= 1 && t.pixelsize <= 499)) vSwapFirstPart(&t);

  // Oscillation axis.
  if (t.osc_axis == 1) {
    const float afVector[3] = {-1.0f, 0.0f, 0.0f};
    nVendorWriteRotationVector(poHeader, afVector);
    poHeader->nReplaceValue(Cstring("CRYSTAL_GONIO_VECTORS"), sCrystalGonioVectors(-1.0));
  } else if (t.osc_axis == 2) {
    std::printf("WARNING! oscillation axis appears to be unsupported KAPPA!\n");
  }

  // Factor of the values whose top bit is set.
  double dCompression = 8.0;
  if (t.dtype != 0 && t.dtype != 21) {
    std::printf("WARNING!!  DIP2030 dtype is: %d.  Please contact NQS!\n\n",
                static_cast<int>(t.dtype));
    dCompression = 5.0;
  }
  std::fflush(stdout);
  poHeader->nReplaceValue(sDIP2030 + "Compression", dCompression, 4);

  // What the trailer holds.
  const double adSpatial[4] = {static_cast<double>(t.ipx), static_cast<double>(t.ipy),
                               t.pixelsize * 0.001, t.pixelsize2 * 0.001};
  poHeader->nReplaceValue(sDIP2030 + "SPATIAL_DISTORTION_INFO", 4, adSpatial, 5);

  const double adWave[2] = {1.0, static_cast<double>(t.x_lamda)};
  poHeader->nReplaceValue(Cstring("SOURCE_WAVELENGTH"), 2, adWave, 4);

  const double adGonio[6] = {0.0, 0.0, 0.0, 0.0, 0.0, static_cast<double>(t.cdist)};
  poHeader->nReplaceValue(sDIP2030 + "GONIO_VALUES", 6, adGonio, 3);

  nVendorWriteRotation(poHeader, t.phi1, t.phi2, t.exposure, static_cast<double>(t.repet));

  Cstring sComment;
  sComment.assign(t.comment, static_cast<int>(sizeof(t.comment)));
  poHeader->nReplaceValue(Cstring("COMMENT"), sComment);

  const double adCrystal[3] = {t.g_omega, t.g_kappa, t.g_phi};
  poHeader->nReplaceValue(Cstring("CRYSTAL_GONIO_VALUES"), 3, adCrystal, 3);

  return nStat;
}
