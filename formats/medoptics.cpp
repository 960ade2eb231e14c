// MedOptics header from the file size.
#include "medoptics.h"

#include <cstdio>

#include "pomrixsys.h"
#include "vendorblock.h"

namespace {

// The image sizes that the file sizes stand for.
struct tMedOpticsSize {
  long lFileSize;
  int nSize1;
  int nSize2;
};

const tMedOpticsSize kSizes[] = {
    {524298L, 512, 512},      // 512 x 512 x 2 + 10
    {2097162L, 1024, 1024},   // 1024 x 1024 x 2 + 10
    {45785088L, 4968, 4608},  // 4968 x 4608 x 2
};

// The value rounded to single precision.  It passes through a volatile
// float: at -O2 the vectorizer may merge two neighbouring double-to-float-
// to-double conversions into one double multiply and lose the rounding.
double dSinglePrecision(double dValue) {
  volatile float fValue = static_cast<float>(dValue);
  return fValue;
}

}  // namespace

int nReadMedOpticsHeader(const int* /*pnFile*/, const Cstring& rsFilename, char* /*pcBuffer*/,
                         Cimage_header* poHeader) {
  static const Cstring sMedO("MEDOPT_");

  long lFileSize = lFileGetSize(rsFilename);
  const tMedOpticsSize* ptSize = nullptr;
  for (const tMedOpticsSize& rtSize : kSizes)
    if (rtSize.lFileSize == lFileSize) ptSize = &rtSize;
  if (ptSize == nullptr) {
    // Without a known size the dimensions are unknown: nothing is written.
    std::printf("ERROR with filesize (%ld) in nReadMedOpticsHeader!\n\n", lFileSize);
    std::fflush(stdout);
    return -1;
  }
  if (poHeader == nullptr) return -1;
  const int nSize1 = ptSize->nSize1;
  const int nSize2 = ptSize->nSize2;

  tVendorImageKeywords tImage;
  tImage.eFormat = enImage_format_MEDOPTICS;
  tImage.nSize1 = nSize1;
  tImage.nSize2 = nSize2;
  tImage.sDataType = "unsigned short int";
  tImage.sOrientation = "-X+Y";
  tImage.sByteOrder = "little_endian";
  tImage.lSaturatedValue = 65535;
  nVendorWriteImageKeywords(poHeader, tImage);

  // The detector sizes are kept in single precision (4968 x 0.1 is
  // 496.79999 mm).
  const float fPixel = 0.1f;
  tVendorDetectorKeywords tDetector;
  tDetector.sPrefix = sMedO;
  tDetector.nSize1 = nSize1;
  tDetector.nSize2 = nSize2;
  tDetector.adPixelSize[0] = fPixel;
  tDetector.adPixelSize[1] = fPixel;
  tDetector.adDetectorSize[0] = dSinglePrecision(nSize1 * 0.1);
  tDetector.adDetectorSize[1] = dSinglePrecision(nSize2 * 0.1);
  tDetector.sDescription = "MedOptics conversion";
  tDetector.bSwingPositive = false;
  tDetector.adGonioValues[5] = 100.0;
  tDetector.bSimpleMask = false;
  tDetector.adSpatialInfo[0] = nSize1 * 0.5;
  tDetector.adSpatialInfo[1] = nSize2 * 0.5;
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
  tCrystal.sNames = "Omega Chi Phi";
  tCrystal.sVectors = "1 0 0 0 0 1 1 0 0";
  tCrystal.sDescription = "Single w/2-arc goniometer head";
  nVendorWriteCrystalGonioKeywords(poHeader, tCrystal);

  nVendorWriteRotation(poHeader, 0.0, 1.0, 10.0, 1.0);
  const float afVector[3] = {1.0f, 0.0f, 0.0f};
  nVendorWriteRotationAxis(poHeader, Cstring("Phi"), afVector);
  nVendorWriteScanTemplate(poHeader, rsFilename, 3);
  return 0;
}
