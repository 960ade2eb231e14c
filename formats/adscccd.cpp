// The ADSC header edit: the detector maker's keywords of a parsed text
// header become the suite's detector, goniometer, rotation, scan and source
// keywords.  A few detectors, told apart by their serial number, are mounted
// differently; the per-serial rules below carry those differences.
#include "adscccd.h"

#include <cstdio>
#include <initializer_list>

#include "vendorblock.h"

namespace {

const char* const kPrefix = "A4_";

// Serial-number groups that change the defaults.
bool bIsSerial(int nSerial, std::initializer_list<int> oList) {
  for (int n : oList)
    if (n == nSerial) return true;
  return false;
}

// The value of a keyword as a double; the default when it is absent or does
// not begin with a number.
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

}  // namespace

int nEditADSCCCDHeader(const Cstring& rsFilename, Cimage_header* poHeader) {
  if (poHeader == nullptr) return 0;
  const Cstring sP(kPrefix);
  Cimage_header& oH = *poHeader;

  const int nSerial = nGet(poHeader, "DETECTOR_SN", 0);
  const bool bPhiCorrected = bIsSerial(nSerial, {413, 420, 428});

  // Image format and detector.
  oH.nReplaceValue(Cstring("ORIGINAL_IMAGE_FORMAT"),
                   Cimage_header::sGetFormatTypeName(enImage_format_ADSC));
  oH.nReplaceValue(Cstring("DETECTOR_NAMES"), sP);
  oH.nReplaceValue(Cstring("DETECTOR_NUMBER"), "1");

  // Detector goniometer; two detectors swing the other way.
  oH.nReplaceValue(sP + "GONIO_NAMES", "RotZ RotX/Swing RotY TransX TransY TransZ/Dist");
  oH.nReplaceValue(sP + "GONIO_NUM_VALUES", "6");
  oH.nReplaceValue(sP + "GONIO_UNITS", "deg deg deg mm mm mm");
  oH.nReplaceValue(sP + "GONIO_VECTORS", bIsSerial(nSerial, {416, 443})
                                             ? "0 0 1 1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1"
                                             : "0 0 1 -1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1");

  // Dimensions.
  const int nSize1 = nGet(poHeader, "SIZE1", 2304);
  const int nSize2 = nGet(poHeader, "SIZE2", 2304);
  const int anDim[2] = {nSize1, nSize2};
  oH.nReplaceValue(sP + "DETECTOR_DIMENSIONS", 2, anDim);

  const double adGonio[6] = {0.0, dGet(poHeader, "TWOTHETA", 0.0),  0.0, 0.0,
                             0.0, dGet(poHeader, "DISTANCE", 100.0)};
  oH.nReplaceValue(sP + "GONIO_VALUES", 6, adGonio, 3);

  // Beam position in pixels from the beam centre in mm; the beam centre's
  // two values are crossed over to the image axes.
  double dPixel = dGet(poHeader, "PIXEL_SIZE", 0.0816);
  if (!(dPixel > 0.0)) dPixel = 0.0816;
  const double dCentreX = dGet(poHeader, "BEAM_CENTER_X", 0.0);
  const double dCentreY = dGet(poHeader, "BEAM_CENTER_Y", 0.0);
  double adBeam[2] = {dCentreY / dPixel, dCentreX / dPixel};
  if (nSerial == 908) {
    adBeam[0] = dCentreX / dPixel;
    adBeam[1] = static_cast<double>(nSize2) - dCentreY / dPixel;
  }
  oH.nReplaceValue(sP + "SPATIAL_BEAM_POSITION", 2, adBeam, 5);
  const double adSpatial[4] = {adBeam[0], adBeam[1], dPixel, dPixel};
  oH.nReplaceValue(sP + "SPATIAL_DISTORTION_INFO", 4, adSpatial, 5);

  oH.nReplaceValue(sP + "DETECTOR_DESCRIPTION", sP + " conversion");
  const double adSize[2] = {static_cast<double>(nSize1) * dPixel,
                            static_cast<double>(nSize2) * dPixel};
  oH.nReplaceValue(sP + "DETECTOR_SIZE", 2, adSize, 2);
  oH.nReplaceValue(sP + "DETECTOR_VECTORS", "1 0 0 0 1 0");
  oH.nReplaceValue(sP + "NONUNF_TYPE", "Simple_mask");
  oH.nReplaceValue(sP + "NONUNF_INFO", "$(FirstScanImage)");
  oH.nReplaceValue(sP + "SPATIAL_DISTORTION_TYPE", "Simple_spatial");
  oH.nReplaceValue(sP + "SPATIAL_DISTORTION_VECTORS", "1 0 0 -1");

  oH.nReplaceValue(Cstring("SATURATED_VALUE"), nGet(poHeader, "CCD_IMAGE_SATURATION", 65535));
  oH.nReplaceValue(Cstring("VIZIZEVOR_ORIENTATION"), "-X+Y");

  // Crystal goniometer: the datum only when all three of its values read.
  double adDatum[3] = {0.0, 0.0, 0.0};
  Cstring sDatum;
  if (oH.nGetValue(Cstring("DATUM"), &sDatum) == 0) {
    double ad[3];
    if (std::sscanf(sDatum.string(), "%lf %lf %lf", &ad[0], &ad[1], &ad[2]) == 3)
      for (int i = 0; i < 3; ++i) adDatum[i] = ad[i];
  }
  oH.nReplaceValue(Cstring("CRYSTAL_GONIO_VALUES"), 3, adDatum, 3);
  oH.nReplaceValue(Cstring("CRYSTAL_GONIO_NUM_VALUES"), 3);
  if (nSerial == 903) {
    oH.nReplaceValue(Cstring("CRYSTAL_GONIO_NAMES"), "Omega Kappa Phi");
    oH.nReplaceValue(Cstring("CRYSTAL_GONIO_DESCRIPTION"), "Crystal Logic Kappa orienter for Q315");
  } else {
    oH.nReplaceValue(Cstring("CRYSTAL_GONIO_NAMES"), "Omega Chi Phi");
    oH.nReplaceValue(Cstring("CRYSTAL_GONIO_DESCRIPTION"), "Eulerian 3-circle");
  }
  oH.nReplaceValue(Cstring("CRYSTAL_GONIO_UNITS"), "deg deg deg");

  // Rotation.  Some detectors record the start relative to phi.
  double dStart = dGet(poHeader, "OSC_START", 0.0);
  const double dWidth = dGet(poHeader, "OSC_RANGE", 1.0);
  double dPhi = 0.0;
  if (bPhiCorrected) {
    dPhi = dGet(poHeader, "PHI", 0.0);
    if (dStart != dPhi) dStart += dPhi;
  }
  oH.nReplaceValue(sP + "OSC_START", dStart, 4);
  oH.nReplaceValue(sP + "OSC_RANGE", dWidth, 4);
  oH.nDelete(Cstring("OSC_START"));
  oH.nDelete(Cstring("OSC_RANGE"));
  const double dTime = dGet(poHeader, "TIME", 10.0);
  const double adRot[10] = {dStart, dStart + dWidth, dWidth, dTime, 1.0, 0.0, 0.0, 0.0, 0.0, dPhi};
  oH.nReplaceValue(Cstring("SCAN_ROTATION"), 10, adRot, 4);
  oH.nReplaceValue(Cstring("ROTATION"), 10, adRot, 4);

  const char* pcAxis = (bPhiCorrected || nSerial == 443) ? "Phi" : "Omega";
  oH.nReplaceValue(Cstring("SCAN_ROTATION_AXIS_NAME"), pcAxis);
  oH.nReplaceValue(Cstring("ROTATION_AXIS_NAME"), pcAxis);

  const char* pcRotVector = "1 0 0";
  const char* pcCrystalVectors = "1 0 0 0 1 0 1 0 0";
  if (nSerial == 418) {
    pcCrystalVectors = "1 0 0 0 0 1 0 1 0";
  } else if (bIsSerial(nSerial, {406, 414, 415, 914})) {
    pcRotVector = "-1 0 0";
    pcCrystalVectors = "-1 0 0 0 1 0 1 0 0";
  }
  oH.nReplaceValue(Cstring("SCAN_ROTATION_VECTOR"), pcRotVector);
  oH.nReplaceValue(Cstring("ROTATION_VECTOR"), pcRotVector);
  oH.nReplaceValue(Cstring("CRYSTAL_GONIO_VECTORS"), pcCrystalVectors);

  oH.nReplaceValue(Cstring("SCAN_FIELDS"), "RotStart RotEnd RotInc RotTime");
  oH.nReplaceValue(Cstring("ROTATION_FIELDS"), "RotStart RotEnd RotInc RotTime");
  nVendorWriteScanTemplate(poHeader, rsFilename, 4);

  // Source.
  oH.nReplaceValue(Cstring("SOURCE_INTENSITY"), "1.0");
  tVendorSourceKeywords tSource;
  tSource.dWavelength = dGet(poHeader, "WAVELENGTH", 1.0);
  tSource.nWavelengthDecimals = 5;
  tSource.sPolarz = "0.95 0 1 0";
  nVendorWriteSourceKeywords(poHeader, tSource);
  return 0;
}
