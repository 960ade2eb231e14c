// The Brandeis header edit: the keywords of a parsed Brandeis text header
// become the suite's detector, goniometer, rotation, scan and source
// keywords.
#include "brandeisccd.h"

#include "vendorblock.h"

namespace {

// Keywords are formed by joining this text directly to a name, as in "B1p2_GONIO_NAMES", so the
// closing underscore has to be part of the prefix itself.
const char* const kDefaultPrefix = "B1p2_";

// The lookup status is dropped: the result is preset to the default, which stands as long as a
// failed lookup leaves its output alone.
double dGet(Cimage_header* poHeader, const char* pcKeyword, double dDefault) {
  double dValue = dDefault;
  poHeader->nGetValue(Cstring(pcKeyword), &dValue);
  return dValue;
}

int nGet(Cimage_header* poHeader, const char* pcKeyword, int nDefault) {
  int nValue = nDefault;
  poHeader->nGetValue(Cstring(pcKeyword), &nValue);
  return nValue;
}

// Plain ASCII ranges keep the test independent of the locale; a byte above 127 falls outside them
// whether char is signed or not.
bool bIsPrefixChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The detector prefix: the "DETNAME" value without the blanks around it, or
// the default when there is none or it holds a character that no keyword
// may hold (every keyword written under it would be refused).
Cstring sPrefix(Cimage_header* poHeader) {
  Cstring sName;
  if (poHeader->nGetValue(Cstring("DETNAME"), &sName) != 0) return Cstring(kDefaultPrefix);
  // The name is kept as the half-open range nStart to nEnd. For " B4_ " the loops stop at 1 and 4,
  // giving the three characters "B4_".
  int nStart = 0;
  int nEnd = sName.length();
  while (nStart < nEnd && (sName.GetAt(nStart) == ' ' || sName.GetAt(nStart) == '\t')) ++nStart;
  while (nEnd > nStart && (sName.GetAt(nEnd - 1) == ' ' || sName.GetAt(nEnd - 1) == '\t')) --nEnd;
  // An empty or all-blank name ends here, since an empty prefix would leave the detector keywords
  // without one.
  if (nEnd == nStart) return Cstring(kDefaultPrefix);
  // A blank inside the name also fails this test, so "B4 x" gives the default prefix rather than a
  // shortened one.
  for (int i = nStart; i < nEnd; ++i)
    if (!bIsPrefixChar(sName.GetAt(i))) return Cstring(kDefaultPrefix);
  return sName.substr(nStart, nEnd - nStart);
}

}  // namespace

// Reads and writes go to the same header, so a keyword must be read before anything replaces it. A
// null header also returns 0, with nothing done.
int nEditBrandeisCCDHeader(const Cstring& rsFilename, Cimage_header* poHeader) {
  if (poHeader == nullptr) return 0;
  Cimage_header& oH = *poHeader;

  oH.nReplaceValue(Cstring("ORIGINAL_IMAGE_FORMAT"),
                   Cimage_header::sGetFormatTypeName(enImage_format_BRANDEIS));
  // Settled before any detector keyword is written, because DETECTOR_NAMES must announce the same
  // prefix those keywords carry.
  const Cstring sP = sPrefix(poHeader);
  oH.nReplaceValue(Cstring("DETECTOR_NAMES"), sP);
  oH.nReplaceValue(Cstring("DETECTOR_NUMBER"), "1");

  // Detector goniometer.
  oH.nReplaceValue(sP + "GONIO_NAMES", "RotZ RotX/Swing RotY TransX TransY TransZ/Dist");
  oH.nReplaceValue(sP + "GONIO_NUM_VALUES", "6");
  oH.nReplaceValue(sP + "GONIO_UNITS", "deg deg deg mm mm mm");
  oH.nReplaceValue(sP + "GONIO_VECTORS", "0 0 1  1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1");
  // The slots follow GONIO_NAMES: THETA is second, under RotX/Swing in degrees, and DIST is sixth,
  // under TransZ/Dist in mm.
  const double adGonio[6] = {0.0, dGet(poHeader, "THETA", 0.0), 0.0, 0.0,
                             0.0, dGet(poHeader, "DIST", 100.0)};
  oH.nReplaceValue(sP + "GONIO_VALUES", 6, adGonio, 3);

  // Beam and pixels.  The header gives the beam position along the image
  // axes in the opposite order, so its two values are exchanged.
  const double dSize1 = dGet(poHeader, "SIZE1", 0.0);
  const double dSize2 = dGet(poHeader, "SIZE2", 0.0);
  double adPixel[2] = {0.0, 0.0};
  oH.nGetValue(Cstring("PIXEL_SIZE"), 2, adPixel);
  // Each axis is checked separately; the negated comparison replaces NaN as well as zero and
  // negative sizes.
  for (double& d : adPixel)
    if (!(d > 0.0)) d = 0.1;
  // The fallback centre is laid out in the header's exchanged order, so that the swap below puts
  // it right: sizes 2048 and 1024 give {512, 1024} here and a beam at {1024, 512}.
  double adStored[2] = {dSize2 / 2.0, dSize1 / 2.0};
  oH.nGetValue(Cstring("BEAM_POSITION"), 2, adStored);
  const double adBeam[2] = {adStored[1], adStored[0]};
  const double adSpatial[4] = {adBeam[0], adBeam[1], adPixel[0], adPixel[1]};
  oH.nReplaceValue(sP + "SPATIAL_DISTORTION_INFO", 4, adSpatial, 5);
  oH.nReplaceValue(sP + "SPATIAL_BEAM_POSITION", 2, adBeam, 1);

  oH.nReplaceValue(sP + "DETECTOR_DESCRIPTION", sP + " conversion");
  const int nSize1 = nGet(poHeader, "SIZE1", 2048);
  const int nSize2 = nGet(poHeader, "SIZE2", 2048);
  const int anDim[2] = {nSize1, nSize2};
  // With neither size nor pixel size in the header, 2048 pixels of 0.1 give a detector 204.8 mm
  // wide.
  oH.nReplaceValue(sP + "DETECTOR_DIMENSIONS", 2, anDim);
  // Each dimension times the pixel size along it.
  const double adSize[2] = {static_cast<double>(nSize1) * adPixel[0],
                            static_cast<double>(nSize2) * adPixel[1]};
  oH.nReplaceValue(sP + "DETECTOR_SIZE", 2, adSize, 2);
  oH.nReplaceValue(sP + "DETECTOR_VECTORS", "1 0 0 0 1 0");
  oH.nReplaceValue(sP + "NONUNF_TYPE", "Simple_mask");
  oH.nReplaceValue(sP + "NONUNF_INFO", "$(FirstScanImage)");
  oH.nReplaceValue(sP + "SPATIAL_DISTORTION_TYPE", "Simple_spatial");
  oH.nReplaceValue(sP + "SPATIAL_DISTORTION_VECTORS", "1 0 0 -1");

  // Read and written under one name: a value already in the header is kept, and 60000 fills in
  // only when there is none.
  oH.nReplaceValue(Cstring("SATURATED_VALUE"), nGet(poHeader, "SATURATED_VALUE", 60000));
  oH.nReplaceValue(Cstring("VIZIZEVOR_ORIENTATION"), "-X+Y");

  // Crystal goniometer: a kappa head.
  double adDatum[3] = {0.0, 0.0, 0.0};
  oH.nGetValue(Cstring("DATUM"), 3, adDatum);
  oH.nReplaceValue(Cstring("CRYSTAL_GONIO_VALUES"), 3, adDatum, 3);
  oH.nReplaceValue(Cstring("CRYSTAL_GONIO_NUM_VALUES"), 3);
  oH.nReplaceValue(Cstring("CRYSTAL_GONIO_NAMES"), "Omega Kappa Phi");
  oH.nReplaceValue(Cstring("CRYSTAL_GONIO_UNITS"), "deg deg deg");
  oH.nReplaceValue(Cstring("CRYSTAL_GONIO_DESCRIPTION"), "Kappa 3-circle");
  // Three components for each axis, in the order of the names. The Kappa axis is tilted by 50
  // degrees: 0.6427876 is its cosine and 0.7660444 its sine.
  oH.nReplaceValue(Cstring("CRYSTAL_GONIO_VECTORS"), "1 0 0 0.6427876 0 -0.7660444 1 0 0");

  // Rotation.
  const double dStart = dGet(poHeader, "PHIST", 0.0);
  const double dIncrement = dGet(poHeader, "PHIINC", 0.5);
  const double dTime = dGet(poHeader, "TIME", 5.0);
  // The first four values match the names in SCAN_FIELDS: a PHIST of 10 with a PHIINC of 0.5 gives
  // 10, 10.5, 0.5 and the time. Scan and image get the same array.
  const double adRot[10] = {dStart, dStart + dIncrement, dIncrement, dTime, 1.0, 0.0, 0.0, 0.0, 0.0,
                            0.0};
  oH.nReplaceValue(Cstring("SCAN_ROTATION"), 10, adRot, 4);
  oH.nReplaceValue(Cstring("ROTATION"), 10, adRot, 4);

  Cstring sAxis("Phi");
  oH.nGetValue(Cstring("ROT_AXIS"), &sAxis);
  // The default passes through here too, so a header without ROT_AXIS gets "PHI".
  sAxis.upcase();
  oH.nReplaceValue(Cstring("SCAN_ROTATION_AXIS_NAME"), sAxis);
  oH.nReplaceValue(Cstring("ROTATION_AXIS_NAME"), sAxis);
  // Fixed along X whatever ROT_AXIS says; it equals the Omega and Phi vectors in
  // CRYSTAL_GONIO_VECTORS.
  const double adVector[3] = {1.0, 0.0, 0.0};
  oH.nReplaceValue(Cstring("SCAN_ROTATION_VECTOR"), 3, adVector, 3);
  oH.nReplaceValue(Cstring("ROTATION_VECTOR"), 3, adVector, 3);

  oH.nReplaceValue(Cstring("SCAN_FIELDS"), "RotStart RotEnd RotInc RotTime");
  oH.nReplaceValue(Cstring("ROTATION_FIELDS"), "RotStart RotEnd RotInc RotTime");
  nVendorWriteScanTemplate(poHeader, rsFilename, 3);

  // Source.
  oH.nReplaceValue(Cstring("SOURCE_INTENSITY"), "1.0");
  tVendorSourceKeywords tSource;
  tSource.dWavelength = dGet(poHeader, "WAVE", 1.0);
  tSource.nWavelengthDecimals = 5;
  tSource.sPolarz = "0.95 0 1 0";
  nVendorWriteSourceKeywords(poHeader, tSource);
  return 0;
}
