// MAR CCD header reader.
#include "marccd.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dskio.h"
#include "pomrixsys.h"
#include "vendorblock.h"

namespace {

const int kHeaderBytes = 4096;
const int kFirstBlock = 512;

// Byte-reverses the 32-bit words from field pvFirst up to (not including)
// pvEnd.
void vSwapRange32(void* pvFirst, const void* pvEnd) {
  char* pcFirst = static_cast<char*>(pvFirst);
  const char* pcEnd = static_cast<const char*>(pvEnd);
  vVendorSwapWords32(pcFirst, static_cast<size_t>(pcEnd - pcFirst) / 4);
}

// Byte-reverses every integer field; the text fields stay as stored.
void vSwapHeader(_MARCCD_header* ptHead) {
  _MARCCD_header& t = *ptHead;
  vSwapRange32(&t.header_type, t.header_name);
  vSwapRange32(&t.header_major_version, t.reserve1);
  vSwapRange32(t.total_counts, t.reserve2);
  vVendorSwapWords16(t.percentile, sizeof(t.percentile) / sizeof(t.percentile[0]));
  vSwapRange32(&t.xtal_to_detector, t.reserve3);
  vSwapRange32(&t.detector_type, t.reserve_source);
  vSwapRange32(&t.optics_type, t.reserve_optics);
}

// The serial number written in the file comments after
// "Detector Serial Number = ", read as a decimal integer up to the line
// feed; 0 when the text is absent or not a number.
int nSerialNumber(const Cstring& rsComments) {
  static const char* const pcTag = "Detector Serial Number = ";
  int nPos = rsComments.find(pcTag);
  if (nPos < 0) return 0;
  Cstring sRest(rsComments.string() + nPos + std::strlen(pcTag));
  int nEnd = sRest.find('\n');
  if (nEnd >= 0) sRest = sRest.before(nEnd);
  long lSerial = std::strtol(sRest.string(), nullptr, 10);
  if (lSerial > INT_MAX) lSerial = INT_MAX;
  if (lSerial < INT_MIN) lSerial = INT_MIN;
  return static_cast<int>(lSerial);
}

// The beam position along one direction: the header value is in thousandths
// of a pixel, or in the older form scaled once more by 1e6.  The test on the
// size is made in double, so that no header value can overflow it.
double dBeamPosition(int32_t nBeam, uint32_t uiSize) {
  double dBeam = static_cast<double>(nBeam) / 0.001;
  if (!(dBeam > 0.0)) dBeam = static_cast<double>(uiSize) * 0.5;
  if (std::trunc(dBeam) >= 2.0 * static_cast<double>(uiSize)) dBeam *= 1.0e-6;
  return dBeam;
}

bool bEnvSet(const char* pcName) { return sGetEnv(Cstring(pcName)).length() > 0; }

}  // namespace

int nReadMARCCDHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                      Cimage_header* poHeader) {
  static const Cstring sMARCCD("MARCCD_");
  if (poHeader == nullptr) return -1;

  // The header record, from the first block and the unit; bytes that a
  // short file does not supply stay 0.
  _MARCCD_header tHead;
  std::memset(&tHead, 0, sizeof(tHead));
  char* pcHead = reinterpret_cast<char*>(&tHead);
  int nStat = -1;
  if (pnFile != nullptr) {
    if (pcBuffer != nullptr) {
      std::memcpy(pcHead, pcBuffer, kFirstBlock);
      int nCount = kHeaderBytes - kFirstBlock;
      dskbr(pnFile, pcHead + kFirstBlock, &nCount, &nStat);
    } else {
      int nCount = kHeaderBytes;
      dskbr(pnFile, pcHead, &nCount, &nStat);
    }
  } else if (pcBuffer != nullptr) {
    std::memcpy(pcHead, pcBuffer, kFirstBlock);
  }

  // Byte order of the header.
  uint32_t uiOrder = tHead.header_byte_order;
  if (uiOrder != 4321 && uiOrder != 1234)
    uiOrder = static_cast<uint32_t>(nVendorSwapInt32(static_cast<int32_t>(uiOrder)));
  int nCPU = nGetByteOrderCPU();
  if ((uiOrder == 4321 && nCPU == eCPU_little_endian) ||
      (uiOrder == 1234 && nCPU == eCPU_big_endian))
    vSwapHeader(&tHead);

  // Dimensions: this test rejects the files that are not MAR CCD images.
  if (tHead.nfast < 1 || tHead.nfast > 10000 || tHead.nslow < 1 || tHead.nslow > 10000)
    return g_nMARCCDBadDimensions;

  // Only plain 16-bit words can be read as stored.
  if (tHead.depth != 0 && tHead.depth != 2) {
    std::printf(
        "ERROR in nReadMARCCDHeader: pixels of %u bytes are not supported, "
        "only 2-byte pixels can be read.\n",
        static_cast<unsigned>(tHead.depth));
    std::fflush(stdout);
    return g_nMARCCDUnsupportedPixels;
  }
  if (tHead.compression_type != 0) {
    std::printf(
        "ERROR in nReadMARCCDHeader: compressed pixels (compression type %u) "
        "are not supported.\n",
        static_cast<unsigned>(tHead.compression_type));
    std::fflush(stdout);
    return g_nMARCCDUnsupportedPixels;
  }

  // Serial number.
  Cstring sComments;
  sComments.assign(tHead.file_comments, static_cast<int>(sizeof(tHead.file_comments)));
  int nSerial = nSerialNumber(sComments);
  bool bNumber38 = sComments.contains("Number = 38");

  // Computed values.
  const uint32_t uiFast = tHead.nfast;
  const uint32_t uiSlow = tHead.nslow;
  int32_t nPixelX = tHead.pixelsize_x;
  int32_t nPixelY = tHead.pixelsize_y;
  if (nPixelX <= 0 && uiFast == 3072) {
    std::printf("WARNING: pixel size is: %d\n", static_cast<int>(nPixelX));
    nPixelX = 73242;
  }
  if (nPixelY <= 0 && uiFast == 3072) nPixelY = 73242;
  const double dPixelX = static_cast<double>(nPixelX) * 1.0e-6;
  const double dPixelY = static_cast<double>(nPixelY) * 1.0e-6;

  double dDistance = static_cast<double>(tHead.xtal_to_detector) * 0.001;
  if (!(dDistance > 0.0)) dDistance = static_cast<double>(tHead.start_xtal_to_detector) * 0.001;
  if (!(dDistance > 0.0)) dDistance = 100.0;

  double dBeamX = dBeamPosition(tHead.beam_x, uiFast);
  double dBeamY = dBeamPosition(tHead.beam_y, uiSlow);
  if (nSerial == 3) dBeamX = static_cast<double>(uiFast) - dBeamX;

  double dWavelength = static_cast<double>(tHead.source_wavelength) * 1.0e-5;
  if (!(dWavelength > 0.0)) dWavelength = 1.0;

  int nAxis = tHead.rotation_axis;
  if (bEnvSet("POMRIX_MARCCD_USEPHI") || nSerial == 19 || nSerial == 25) nAxis = 4;
  if (bEnvSet("POMRIX_MARCCD_USEOMEGA")) nAxis = 1;

  // Sums of two header values are formed in double: they cannot overflow.
  const double dRange = static_cast<double>(tHead.rotation_range);
  double adCrystal[3] = {0.0, 0.0, 0.0};
  double dStart = 0.0, dEnd = 0.0;
  Cstring sAxisName;
  if (nAxis == 4) {
    adCrystal[0] = static_cast<double>(tHead.start_omega) * 0.001;
    adCrystal[1] = static_cast<double>(tHead.start_chi) * 0.001;
    dStart = static_cast<double>(tHead.start_phi) * 0.001;
    dEnd = static_cast<double>(tHead.end_phi) * 0.001;
    if ((dStart == dEnd && tHead.rotation_range != 0) || tHead.end_phi == 0 || bNumber38)
      dEnd = (static_cast<double>(tHead.start_phi) + dRange) * 0.001;
    sAxisName = "Phi";
  } else {
    if (nAxis != 1) std::printf("WARNING: rotation axis neither phi nor omega.\n");
    adCrystal[1] = static_cast<double>(tHead.start_chi) * 0.001;
    adCrystal[2] = static_cast<double>(tHead.start_phi) * 0.001;
    dStart = static_cast<double>(tHead.start_omega) * 0.001;
    dEnd = static_cast<double>(tHead.end_omega) * 0.001;
    if (tHead.end_omega == 0) dEnd = (static_cast<double>(tHead.start_omega) + dRange) * 0.001;
    sAxisName = "Omega";
  }
  if (dStart == dEnd) {
    std::printf("WARNING: rotation start == rotation end.\n");
    std::printf("MARhead: start_phi, end_phi, start_delta, end_delta: %g, %g, %g, %g, \n",
                tHead.start_phi * 0.001, tHead.end_phi * 0.001, tHead.start_delta * 0.001,
                tHead.end_delta * 0.001);
    std::printf("MARhead: start_omega, end_omega, start_chi, end_chi: %g, %g, %g, %g, \n",
                tHead.start_omega * 0.001, tHead.end_omega * 0.001, tHead.start_chi * 0.001,
                tHead.end_chi * 0.001);
    std::printf("MARhead: rotation_axis, rotation_range: %d, %d\n", nAxis,
                static_cast<int>(tHead.rotation_range));
  }
  std::fflush(stdout);

  // The keyword block.
  tVendorImageKeywords tImage;
  tImage.eFormat = enImage_format_MAR_CCD;
  tImage.nSize1 = static_cast<int>(uiFast);
  tImage.nSize2 = static_cast<int>(uiSlow);
  tImage.sDataType = "unsigned short int";
  tImage.sOrientation = "-X+Y";
  tImage.sByteOrder = tHead.data_byte_order == 1234 ? "little_endian" : "big_endian";
  tImage.lSaturatedValue = static_cast<long>(tHead.saturated_value);
  nVendorWriteImageKeywords(poHeader, tImage);

  tVendorDetectorKeywords tDetector;
  tDetector.sPrefix = sMARCCD;
  tDetector.nSize1 = tImage.nSize1;
  tDetector.nSize2 = tImage.nSize2;
  tDetector.adPixelSize[0] = dPixelX;
  tDetector.adPixelSize[1] = dPixelY;
  tDetector.sDescription = "MARCCD conversion";
  tDetector.bSwingPositive = true;
  double adGonio[6] = {0.0,      static_cast<double>(tHead.start_twotheta) * 0.001, 0.0, 0.0, 0.0,
                       dDistance};
  for (int i = 0; i < 6; ++i) tDetector.adGonioValues[i] = adGonio[i];
  tDetector.bSimpleMask = true;
  tDetector.adSpatialInfo[0] = dBeamX;
  tDetector.adSpatialInfo[1] = dBeamY;
  tDetector.adSpatialInfo[2] = dPixelX;
  tDetector.adSpatialInfo[3] = dPixelY;
  tDetector.nSpatialDecimals = 5;
  tDetector.sSpatialVectors = "1 0 0 -1";
  nVendorWriteDetectorKeywords(poHeader, tDetector);

  tVendorSourceKeywords tSource;
  tSource.dWavelength = dWavelength;
  tSource.nWavelengthDecimals = 4;
  tSource.sPolarz = "0.99 0 1 0";
  nVendorWriteSourceKeywords(poHeader, tSource);

  tVendorCrystalGonioKeywords tCrystal;
  tCrystal.nNumValues = 3;
  tCrystal.sNames = "Omega Chi Phi";
  tCrystal.sVectors = nSerial == 3 ? "-1 0 0 0 0 1 -1 0 0" : "1 0 0 0 0 1 1 0 0";
  for (int i = 0; i < 3; ++i) tCrystal.adValues[i] = adCrystal[i];
  tCrystal.sDescription = "Single w/2-arc goniometer head";
  nVendorWriteCrystalGonioKeywords(poHeader, tCrystal);

  nVendorWriteRotation(poHeader, dStart, dEnd, static_cast<double>(tHead.exposure_time) * 0.001,
                       1.0);
  const float afVector[3] = {1.0f, 0.0f, 0.0f};
  nVendorWriteRotationAxis(poHeader, sAxisName, afVector);
  nVendorWriteScanTemplate(poHeader, rsFilename, 4);

  // A short or failed read may be ignored.
  return nVendorApplyIgnore(nStat, g_pcKorvaIgnoreVariable,
                            "Warning in marccd, error reading header, but ignored!\n");
}
