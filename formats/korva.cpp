// KORVA header reader: recognises the byte order and float form of the
// binary header, writes the vendor keyword block under the prefix "KV_"
// with the KORVA-specific keywords, keeps the converted header in
// g_oKorvaHeader and leaves the unit at the first pixel record.
#include "korva.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Cgoniometer.h"
#include "dskio.h"
#include "pomrixsys.h"
#include "solen.h"

// Turns a raw 1024-byte header into header keywords in two stages. nKorvaConvertHeader first puts
// integers and floats into the machine's form, using one pixel count and one pixel size as probes.
// nReadKORVAheader then writes image, detector, source, goniometer, scan and template keywords,
// and each later step relies on keywords or values settled earlier. Failures go through
// nVendorApplyIgnore, and g_oKorvaHeader changes only when the status that comes back is 0 and the
// caller supplied the first block. The unit is read strictly forward, so the order of the block
// reads matters.
_KORVA_header g_oKorvaHeader = {};
const char* const g_pcKorvaPrefix = "KV_";

namespace {

const char* const kHeaderWarning = "Warning in korva, error reading header, but ignored!\n";
const char* const kVectorWarning = "WARNING crystal goniometer vector problem!\n";

// The float fields of the header, as (pointer, count) runs.
template <typename F>
void vForEachFloat(_KORVA_header* po, F fn) {
  fn(po->a6fCell, 6);
  fn(&po->fMosaic, 1);
  fn(&po->fWave, 1);
  fn(&po->fMono_2, 1);
  fn(&po->fCamera, 1);
  fn(&po->fKv, 1);
  fn(&po->fMa, 1);
  fn(&po->fWeissenberg, 1);
  fn(po->a3fPhi, 3);
  fn(&po->fEx_time, 1);
  fn(po->a2fXray, 2);
  fn(po->a3fCircle, 3);
  fn(&po->fMu, 1);
  fn(po->a2fPix_size, 2);
  fn(&po->fRatio, 1);
  fn(po->a2fFading, 2);
  fn(&po->fPixShiftOdd, 1);
  fn(&po->fIntRatioOdd, 1);
  fn(po->a5x3fGonVecs, 30);  // the whole goniometer block (contiguous)
}

// Integer counterpart of vForEachFloat. Between them the two lists must name every numeric field
// of the header, because a field left out would keep the file's byte order after a swap.
template <typename F>
void vForEachInt(_KORVA_header* po, F fn) {
  fn(&po->nCylinder, 1);
  fn(&po->nOsc, 1);
  fn(po->a2nPix_num, 2);
  fn(po->a2nRecord, 2);
  fn(&po->nRead_start, 1);
  fn(&po->nIP_num, 1);
  fn(po->a3nDrxz, 3);
  fn(&po->nMagicNum, 1);
  fn(&po->nNumGonAxes, 1);
  fn(&po->nScanAxisNum, 1);
}

// The last run in vForEachFloat covers 15 + 5 + 5 + 5 floats: from offset 860, 30 x 4 bytes end at
// 980, where nScanAxisNum starts. Together with the offset checks in korva.h this stops the build
// if a field is ever inserted into that run.
static_assert(offsetof(_KORVA_header, a5fGonOffset) + 5 * sizeof(float) ==
                  offsetof(_KORVA_header, nScanAxisNum),
              "the goniometer block is one run of 30 floats");

// The range cannot accept both byte orders of one number. Any count from 1 to 10000 fits in two
// bytes, so its reversal is a multiple of 65536 or negative: 3000 is 0x00000BB8 and reverses to
// 0xB80B0000.
inline bool bPlausiblePixelCount(int32_t n) { return n >= 1 && n <= 10000; }
// Limits in millimetres. A NaN fails both comparisons and so counts as implausible.
inline bool bPlausiblePixelSize(float f) { return f >= 0.04f && f <= 1.0f; }

// Applies one of the float conversions to every float field.
void vConvertFloats(_KORVA_header* po, eKorvaFloatForm eForm) {
  vForEachFloat(po, [eForm](float* pf, int n) {
    for (int i = 0; i < n; ++i) {
      // Works on a copy that is written back at the end, so a form without a case here leaves the
      // field as it was.
      float f = pf[i];
      switch (eForm) {
        case eKorvaFloat_ieeeToVax: f = fIEEEtoVAX(&pf[i]); break;
        case eKorvaFloat_vaxToIeee: f = fVAXtoIEEE(&pf[i]); break;
        case eKorvaFloat_swapped: vVendorSwapWords32(&f, 1); break;
        default: break;
      }
      pf[i] = f;
    }
  });
}

Cstring sField(const char* pc, int nWidth) { return sVendorFieldText(pc, nWidth); }

// Text value of an integer or a float, as the messages print them.
Cstring sNumberText(double d) {
  // %g gives at most six significant digits and drops trailing zeros, so a ratio of 8.0 prints as
  // "8"; 64 characters are ample for that.
  char ac[64];
  std::snprintf(ac, sizeof(ac), "%g", d);
  return Cstring(ac);
}

// Builds the crystal goniometer from the header written so far (through its
// text form, as a separate header) and gets the name and lab direction of
// one axis.  False when the goniometer cannot be built; *pbVector tells
// whether the direction could be had.
bool bGonioAxis(Cimage_header* poHeader, int nAxis, Cstring* psName, float afVec[3],
                bool* pbVector) {
  // The goniometer is built from the CRYSTAL_ keywords, so the caller must have written them to
  // poHeader before calling.
  Cstring sText;
  *pbVector = false;
  if (poHeader->nParse(sText, true) != 0) return false;
  Cimage_header oCopy(sText.string());
  Cgoniometer oGonio(oCopy, Cstring("CRYSTAL_"));
  if (oGonio.m_eThe_State == eGoniometer_unknown_state) return false;
  *psName = oGonio.sGetName(nAxis);
  // The direction is fetched into a copy, so afVec keeps the caller's values when the axis has
  // none.
  float afTemp[3] = {afVec[0], afVec[1], afVec[2]};
  if (oGonio.nGetRotVector(nAxis, afTemp) == 0) {
    afVec[0] = afTemp[0];
    afVec[1] = afTemp[1];
    afVec[2] = afTemp[2];
    *pbVector = true;
  }
  // True means only that the goniometer was built; callers must also look at *pbVector before
  // relying on afVec.
  return true;
}

// Reads and discards nBytes from the unit in chunks, stopping at the first
// failed read (at the end of the file at the latest).  0, or the block
// layer's status of the failed read.
int nSkipBytes(const int* pnFile, long long llBytes) {
  char acChunk[8192];
  // A count of zero or less reads nothing and returns 0. Skipping 18976 bytes takes three reads:
  // 8192, 8192 and 2592.
  while (llBytes > 0) {
    int nChunk = llBytes < static_cast<long long>(sizeof(acChunk))
                     ? static_cast<int>(llBytes)
                     : static_cast<int>(sizeof(acChunk));
    int nStat = 0;
    dskbr(pnFile, acChunk, &nChunk, &nStat);
    if (nStat != 0) return nStat;
    llBytes -= nChunk;
  }
  return 0;
}

}  // namespace

void vKorvaSwapHeader(_KORVA_header* poKorva) {
  vForEachFloat(poKorva, [](float* pf, int n) { vVendorSwapWords32(pf, static_cast<size_t>(n)); });
  vForEachInt(poKorva, [](int32_t* pn, int n) { vVendorSwapWords32(pn, static_cast<size_t>(n)); });
}

// The order of the two tests matters: the byte order is settled on an integer and the whole header
// swapped if needed, and only then is the float form judged, on the pixel size as it stands after
// that swap. Both output pointers may be null.
int nKorvaConvertHeader(_KORVA_header* poKorva, bool* pbSwapped, eKorvaFloatForm* peFloat) {
  bool bSwapped = false;
  eKorvaFloatForm eForm = eKorvaFloat_unknown;
  int nStat = 0;

  // Byte order from the first pixel count.
  if (bPlausiblePixelCount(poKorva->a2nPix_num[0])) {
    bSwapped = false;
  } else if (bPlausiblePixelCount(nVendorSwapInt32(poKorva->a2nPix_num[0]))) {
    bSwapped = true;
    // The floats are reversed here along with the integers. If the file held them in machine
    // order, the pixel size now looks wrong, is recognised below as eKorvaFloat_swapped, and a
    // second reversal restores them.
    vKorvaSwapHeader(poKorva);
  } else {
    if (pbSwapped) *pbSwapped = false;
    if (peFloat) *peFloat = eKorvaFloat_unknown;
    return 1;
  }

  // Float form from the first pixel size.
  float fP = poKorva->a2fPix_size[0];
  float fSwapped = fP;
  vVendorSwapWords32(&fSwapped, 1);
  // The untouched value is tried first, so a pixel size that is already plausible is never
  // converted.
  if (bPlausiblePixelSize(fP)) {
    eForm = eKorvaFloat_native;
  } else if (bPlausiblePixelSize(fIEEEtoVAX(&fP))) {
    eForm = eKorvaFloat_ieeeToVax;
  } else if (bPlausiblePixelSize(fVAXtoIEEE(&fP))) {
    eForm = eKorvaFloat_vaxToIeee;
  } else if (bPlausiblePixelSize(fSwapped)) {
    eForm = eKorvaFloat_swapped;
  } else {
    eForm = eKorvaFloat_unknown;
    // Status 2 still leaves usable integers, which lets the reader go on and write its keywords.
    nStat = 2;
  }
  if (eForm != eKorvaFloat_native && eForm != eKorvaFloat_unknown) vConvertFloats(poKorva, eForm);
  if (eForm == eKorvaFloat_swapped) {
    // The goniometer integers travel with the floats in this form.
    vVendorSwapWords32(&poKorva->nMagicNum, 1);
    // Without these reversals a valid flag would read as 16777216 (0x01000000) instead of 1, and
    // the reader would pass over the stored goniometer.
    vVendorSwapWords32(&poKorva->nNumGonAxes, 1);
    vVendorSwapWords32(&poKorva->nScanAxisNum, 1);
  }
  if (pbSwapped) *pbSwapped = bSwapped;
  if (peFloat) *peFloat = eForm;
  return nStat;
}

bool bKorvaTemplateMatches(const Cstring& rsTemplate, const Cstring& rsFilename, int* pnSeqNum) {
  Cstring sT = sFileGetBasename(rsTemplate);
  Cstring sF = sFileGetBasename(rsFilename);
  int nT = sT.length() - 1;
  int nF = sF.length() - 1;
  long long llSeq = 0;
  long long llPlace = 1;
  bool bMatch = false;
  // An empty template matches nothing.
  if (nT < 0) return false;
  while (true) {
    if (nF < 0) {
      // The file's name ran out before the template's: no match.
      bMatch = false;
      break;
    }
    char cT = sT.GetAt(nT);
    char cF = sF.GetAt(nF);
    if (cT == cF) {
      // equal characters pass
    } else if (cT == '?' || cT == '#') {
      if (cF >= '0' && cF <= '9') {
        // Digits beyond the tenth place are accepted but no longer added, so the sum stays below
        // 10^10. Capping llPlace keeps its multiplication from overflowing on long digit runs.
        if (llPlace <= 1000000000LL) llSeq += (cF - '0') * llPlace;
        llPlace *= 10;
        if (llPlace > 1000000000000LL) llPlace = 1000000000000LL;
      } else if (cF == '-') {
        llSeq = -llSeq;
        bMatch = true;
        break;
      } else {
        bMatch = false;
        break;
      }
    } else {
      bMatch = false;
      break;
    }
    // The match is complete once the template is used up, even if the name has more characters on
    // its left.
    if (nT == 0) {
      bMatch = true;
      break;
    }
    --nT;
    --nF;
  }
  // *pnSeqNum is left alone when there is no match. Larger numbers are clamped to the int range,
  // so 9999999999 becomes 2147483647.
  if (bMatch && pnSeqNum) {
    if (llSeq > 2147483647LL) llSeq = 2147483647LL;
    if (llSeq < -2147483647LL) llSeq = -2147483647LL;
    *pnSeqNum = static_cast<int>(llSeq);
  }
  return bMatch;
}

int nReadKORVAheader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                     Cimage_header* poHeader) {
  // A null header is refused before anything is read, so the unit does not move.
  if (!poHeader) return 1;
  _KORVA_header oK;
  std::memset(&oK, 0, sizeof(oK));
  char* pcK = reinterpret_cast<char*>(&oK);

  // The raw header: the first block as given plus the second half, or all
  // 1024 bytes from the unit.  A file shorter than the header fails here.
  int nStat = 0;
  // With a buffer the unit must already stand at byte 512, since only the second half is read;
  // without one it must stand at the start of the file.
  if (pcBuffer) {
    std::memcpy(pcK, pcBuffer, 512);
    int nLen = 512;
    dskbr(pnFile, pcK + 512, &nLen, &nStat);
  } else {
    int nLen = 1024;
    dskbr(pnFile, pcK, &nLen, &nStat);
  }
  if (nStat != 0) {
    std::printf("ERROR in korva, file %s is shorter than a KORVA header!\n", rsFilename.string());
    return nVendorApplyIgnore(nStat, g_pcKorvaIgnoreVariable, kHeaderWarning);
  }

  bool bSwapped = false;
  eKorvaFloatForm eForm = eKorvaFloat_unknown;
  nStat = nKorvaConvertHeader(&oK, &bSwapped, &eForm);
  // Only status 1 stops here. Status 2 carries on with converted integers and floats as stored,
  // keeps nStat at 2 through all the keyword writing, and is reported at the end.
  if (nStat == 1) {
    // Neither byte order gives a plausible pixel count: nothing is written.
    nStat = nVendorApplyIgnore(nStat, g_pcKorvaIgnoreVariable, kHeaderWarning);
    if (nStat == 0 && pcBuffer) g_oKorvaHeader = oK;
    return nStat;
  }

  const Cstring sPrefix(g_pcKorvaPrefix);
  const int nSize1 = oK.a2nPix_num[0];
  const int nSize2 = oK.a2nPix_num[1];

  Cstring sDevice = sField(oK.a10cDevice, 10);
  // Only the start of the memo counts: "MOVA SOLEN" has ten characters, so within 15 it must begin
  // in one of the first six columns. A non-empty POMRIX_IMAGE_TERN_SOLEN sets bTern whatever the
  // memo says.
  Cstring sMemo15 = sField(oK.a80cMemo, 15);
  Cstring sMemo25 = sField(oK.a80cMemo, 25);
  const bool bSolen = sDevice.contains("KORVA-CS");
  bool bTern = false;
  if (sGetEnv(Cstring("POMRIX_IMAGE_TERN_SOLEN")).length() > 0)
    bTern = true;
  else
    bTern = sMemo15.contains("MOVA SOLEN");

  // ---- image keywords
  Cstring sCpu = sField(oK.a10cCpu, 10);
  Cstring sByteOrder;
  if (sCpu.contains("PC") || sCpu.contains("IRIS")) {
    sByteOrder = "big_endian";
  } else {
    // The file's order is the machine's order, inverted if the integers had to be reversed: a
    // swapped header on a little-endian machine means big_endian pixels. A "PC" or "IRIS" computer
    // name overrides this reasoning.
    bool bBig = (nGetByteOrderCPU() == eCPU_big_endian);
    if (bSwapped) bBig = !bBig;
    sByteOrder = bBig ? "big_endian" : "little_endian";
  }
  // A folded word reaches at most (65535 - 32768) x ratio, which is 32767 x 8 = 262136 for ratio
  // 8. Any other ratio takes 1048512, which is 32766 x 32.
  long lSaturated = (oK.fRatio == 8.0f) ? 262136L : 1048512L;
  if (oK.fRatio != 8.0f && oK.fRatio != 32.0f) {
    std::printf("WARNING, assuming KORVA IV image, fRatio: %s\n",
                sNumberText(static_cast<double>(oK.fRatio)).string());
  }

  tVendorImageKeywords tImage;
  tImage.eFormat = enImage_format_KORVA;
  tImage.nSize1 = nSize1;
  tImage.nSize2 = nSize2;
  tImage.sDataType = "unsigned short int";
  tImage.sCompression = "KORVA";
  tImage.sByteOrder = sByteOrder;
  tImage.sOrientation = "-X-Y";
  tImage.lSaturatedValue = lSaturated;
  nVendorWriteImageKeywords(poHeader, tImage);

  poHeader->nReplaceValue(sVendorKeyword(sPrefix, "CREATE_DATE"), sField(oK.a12cDate, 12));
  poHeader->nReplaceValue(Cstring("DETECTOR_TYPE"), sDevice);
  poHeader->nReplaceValue(Cstring("KORVA_COMPRESSION_RATIO"), oK.fRatio, 4);
  poHeader->nReplaceValue(Cstring("KORVA_RECORD_SIZE"), static_cast<int>(oK.a2nRecord[0]));
  poHeader->nReplaceValue(Cstring("KORVA_READ_START"), static_cast<int>(oK.nRead_start));
  poHeader->nReplaceValue(Cstring("KORVA_READ_LINES"), static_cast<int>(oK.a2nRecord[1]));
  poHeader->nReplaceValue(Cstring("KORVA_DETNUM"), static_cast<int>(oK.nIP_num));

  // ---- oblique incidence on the curved plate
  if (bSolen && oK.fWave > 2.28f && oK.fWave < 2.3f) {
    // The text ends in a blank so that the two further values for longer distances can be appended
    // directly.
    Cstring sOblique("5 0 0.08938 0 0.07258 0 0.0008448 0 0.03777 ");
    if (oK.fCamera > 127.4f) {
      // Grows with the distance beyond 127.4 mm: a camera length of 200 mm gives 72.6 x 0.0035727,
      // about 0.2594.
      double dAir = (static_cast<double>(oK.fCamera) - 127.4) * 0.0035727027063;
      sOblique += "0 ";
      sOblique += Cstring(dAir, 0, 4);
    }
    poHeader->nReplaceValue(Cstring("VUREZAZEVEZ_OBLIQUE"), sOblique);
  }

  // ---- detector
  float fPx = oK.a2fPix_size[0];
  float fPy = oK.a2fPix_size[1];
  // Square pixels of about 0.105 mm get a smaller first dimension, so 0.105 x 0.105 becomes 0.1017
  // x 0.105. The detector keywords below take the changed value.
  if (fPx == fPy && fPy >= 0.104f && fPy <= 0.106f) fPx = 0.1017f;
  double dBeamX = oK.a2fXray[0];
  double dBeamY = oK.a2fXray[1];
  // Written as a negated test so that a NaN, like zero or a negative position, falls back to the
  // image centre. The division is between integers: 3001 pixels give 1500.
  if (!(oK.a2fXray[0] > 0.0f)) dBeamX = nSize1 / 2;
  if (!(oK.a2fXray[1] > 0.0f)) dBeamY = nSize2 / 2;

  tVendorDetectorKeywords tDet;
  tDet.sPrefix = sPrefix;
  tDet.nSize1 = nSize1;
  tDet.nSize2 = nSize2;
  tDet.adPixelSize[0] = fPx;
  tDet.adPixelSize[1] = fPy;
  tDet.sDescription = "KORVA conversion";
  tDet.bRefineFlags = true;
  tDet.bSwingPositive = false;
  // The stored two-theta is used only for devices other than KORVA-CS, which get 0 here.
  tDet.adGonioValues[1] = bSolen ? 0.0 : static_cast<double>(oK.a3fCircle[2]);
  tDet.adGonioValues[5] = oK.fCamera;
  tDet.bSimpleMask = false;
  tDet.sSpatialType = "Simple_spatial";
  tDet.adSpatialInfo[0] = dBeamX;
  tDet.adSpatialInfo[1] = dBeamY;
  tDet.adSpatialInfo[2] = fPx;
  tDet.adSpatialInfo[3] = fPy;
  tDet.nSpatialDecimals = 4;
  tDet.sSpatialVectors = "0 1 -1 0";
  nVendorWriteDetectorKeywords(poHeader, tDet);
  double adBeam[2] = {dBeamX, dBeamY};
  // The beam is also stored on its own because nBuildKORVAHeader can prefer this keyword to the
  // distortion info.
  poHeader->nReplaceValue(sVendorKeyword(sPrefix, "SPATIAL_BEAM_POSITION"), 2, adBeam, 4);

  // ---- optics
  Cstring sMono = sField(oK.a20cMonochro, 20);
  // Lower case lets "None" and "NONE" count as no monochromator; OPTICS_TYPE therefore gets the
  // lower-case name in the first branch.
  sMono.downcase();
  if (!sMono.contains("none") && oK.fMono_2 != 0.0f) {
    poHeader->nReplaceValue(Cstring("OPTICS_TYPE"), sMono);
    poHeader->nReplaceValue(Cstring("OPTICS_ANGLE"), oK.fMono_2, 4);
  } else {
    poHeader->nReplaceValue(Cstring("OPTICS_TYPE"), sField(oK.a80cXraymemo, 80));
    poHeader->nReplaceValue(Cstring("OPTICS_ANGLE"), 0.0f, 4);
  }
  poHeader->nReplaceValue(Cstring("OPTICS_COLLIMATOR"), sField(oK.a20cCollimator, 20));
  poHeader->nReplaceValue(Cstring("OPTICS_FILTER"), sField(oK.a4cFilter, 4));

  // ---- source
  float fWave = (oK.fWave > 0.0f) ? oK.fWave : 1.54178f;
  double adWave[2] = {1.0, static_cast<double>(fWave)};
  poHeader->nReplaceValue(Cstring("SOURCE_WAVELENGTH"), 2, adWave, 6);
  poHeader->nReplaceValue(Cstring("SOURCE_POLARZ"), "0.5 1 0 0");
  {
    Cstring sOptics;
    // Reads back what the optics step wrote, so that step must come first. Without a monochromator
    // the text searched for "graphite" is the X-ray memo.
    poHeader->nGetValue(Cstring("OPTICS_TYPE"), &sOptics);
    sOptics.downcase();
    bool bGraphite = sOptics.contains("graphite");
    double dW = fWave;
    const char* pcPolarz = "0.95 1 0 0";
    // Each known wavelength matches within 0.01. The fallback 1.54178 is 0.00022 from 1.542 and
    // gives 0.4442 with graphite, 0.5 otherwise; a wavelength near none of the three keeps 0.95.
    if (std::fabs(dW - 0.717) < 0.01)
      pcPolarz = bGraphite ? "0.4886 1 0 0" : "0.5 1 0 0";
    else if (std::fabs(dW - 1.542) < 0.01)
      pcPolarz = bGraphite ? "0.4442 1 0 0" : "0.5 1 0 0";
    else if (std::fabs(dW - 2.29) < 0.01)
      pcPolarz = bGraphite ? "0.3698 1 0 0" : "0.5 1 0 0";
    poHeader->nReplaceValue(Cstring("SOURCE_POLARZ"), pcPolarz);
  }
  nVendorWriteSourceConstants(poHeader, true);
  poHeader->nReplaceValue(Cstring("SOURCE_VOLTAGE"), oK.fKv, 4);
  poHeader->nReplaceValue(Cstring("SOURCE_AMPERAGE"), oK.fMa, 4);
  poHeader->nReplaceValue(Cstring("SOURCE_FOCUS"), sField(oK.a12cFocus, 12));

  // ---- crystal goniometer: the stored one when valid, else the default
  bool bStoredUsed = false;
  // Kept apart from bStoredUsed because a rejected block has a further effect: it falls back to
  // the default goniometer like an absent one, but also suppresses the shadow information.
  bool bStoredRejected = false;
  Cstring sStoredDescription;
  // Minutes to seconds: 0.5 becomes 30.
  const double dTime = static_cast<double>(oK.fEx_time * 60.0f);
  if (oK.nMagicNum == 1) {
    const int nAxes = oK.nNumGonAxes;
    const int nScan = oK.nScanAxisNum;
    // These bounds keep the loops below inside the five-axis arrays and the 15 vector components.
    if (nAxes < 1 || nAxes > 5) {
      // The header has room for five axes only.
      std::printf("WARNING in korva(), too many goniometer axes: %d, reset to 10.\n\n", nAxes);
      bStoredRejected = true;
    } else if (nScan < 0 || nScan > 9 || nScan >= nAxes) {
      std::printf("WARNING in korva(), bogus Scan Axis Num in binary header: %d.\n\n", nScan);
      bStoredRejected = true;
    } else {
      tVendorCrystalGonioKeywords tGonio;
      tGonio.nNumValues = nAxes;
      tGonio.sNames = sField(oK.a40cAxesNames, 40);
      Cstring sVectors;
      for (int i = 0; i < 3 * nAxes; ++i) {
        if (i > 0) sVectors += ' ';
        sVectors += Cstring(static_cast<double>(oK.a5x3fGonVecs[i]), 0, 4);
      }
      tGonio.sVectors = sVectors;
      for (int i = 0; i < nAxes; ++i) tGonio.adValues[i] = oK.a5fGonStart[i];
      // The scan axis is set to zero because its start angle goes to the rotation keywords
      // instead. Starts of 10, 45 and 30 with scan axis 2 give values 10, 45, 0 and a rotation
      // starting at 30.
      tGonio.adValues[nScan] = 0.0;
      for (int i = 0; i < nAxes; ++i) {
        // A non-zero offset is only reported; it is not added to any angle.
        if (oK.a5fGonOffset[i] != 0.0f) {
          std::printf("WARNING in korva(), unexpected non-zero offset\n");
          std::printf("        for axis %d (range 0-4).  Offset is %s\n", i,
                      sNumberText(static_cast<double>(oK.a5fGonOffset[i])).string());
        }
      }
      if (sMemo25.contains("SinglePhi Goniometer"))
        tGonio.sDescription = "SinglePhi Goniometer";
      else if (sMemo25.contains("QuaterChi Goniometer"))
        tGonio.sDescription = "QuaterChi Goniometer";
      else
        tGonio.sDescription = "Crystal Goniometer";
      // Kept outside this block because the shadow step tests it for "SinglePhi Goniometer".
      sStoredDescription = tGonio.sDescription;
      nVendorWriteCrystalGonioKeywords(poHeader, tGonio);
      nVendorWriteRotation(poHeader, oK.a5fGonStart[nScan], oK.a5fGonEnd[nScan], dTime,
                           static_cast<double>(oK.nOsc));

      Cstring sAxis("omega");
      float afVec[3] = {1.0f, 0.0f, 0.0f};
      bool bVector = false;
      // Must follow the goniometer keywords written just above, from which the axis name and
      // direction are derived. On either failure the direction falls back to 1 0 0.
      if (!bGonioAxis(poHeader, nScan, &sAxis, afVec, &bVector)) {
        sAxis = "omega";
        std::fputs(kVectorWarning, stdout);
      } else if (!bVector) {
        // An axis the goniometer cannot turn into a direction.
        afVec[0] = 1.0f;
        afVec[1] = afVec[2] = 0.0f;
        std::fputs(kVectorWarning, stdout);
      }
      nVendorWriteRotationAxis(poHeader, sAxis, afVec);
      bStoredUsed = true;
    }
  }

  if (!bStoredUsed) {
    tVendorCrystalGonioKeywords tGonio;
    tGonio.nNumValues = 3;
    tGonio.sNames = "Omega Chi Phi";
    if (bSolen && bTern)
      tGonio.sVectors = "-1 0 0 0 0 1 1 0 0";
    else if (bSolen)
      tGonio.sVectors = "-1 0 0 0 0 -1 -1 0 0";
    else
      tGonio.sVectors = "1 0 0 0 0 1 1 0 0";
    double dOmega = oK.a3fCircle[0];
    double dChi = oK.a3fCircle[1];
    double dPhi = bTern ? 0.0 : static_cast<double>(oK.a3fPhi[0]);
    // A KORVA-CS device scans about the first axis, so the phi datum goes first and the stored
    // omega last: omega 10, chi 45 and datum 5 give 5 45 10. With bTern set the datum is 0.
    if (bSolen) {
      tGonio.adValues[0] = dPhi;
      tGonio.adValues[1] = dChi;
      tGonio.adValues[2] = dOmega;
    } else {
      tGonio.adValues[0] = dOmega;
      tGonio.adValues[1] = dChi;
      tGonio.adValues[2] = dPhi;
    }
    tGonio.sDescription = "Eulerian 3-circle";
    nVendorWriteCrystalGonioKeywords(poHeader, tGonio);
    poHeader->nReplaceValue(Cstring("CRYSTAL_UNIT_CELL"), 6, oK.a6fCell, 3);
    nVendorWriteRotation(poHeader, oK.a3fPhi[1], oK.a3fPhi[2], dTime,
                         static_cast<double>(oK.nOsc));
    const Cstring sAxisName(bSolen ? "omega" : "phi");
    nVendorWriteRotationAxisName(poHeader, sAxisName);
    float afVec[3] = {1.0f, 0.0f, 0.0f};
    Cstring sIgnored;
    bool bVector = false;
    // The axis index must agree with the name written above: 0 for omega, 2 for phi. The name
    // found by the goniometer is discarded here.
    if (!bGonioAxis(poHeader, bSolen ? 0 : 2, &sIgnored, afVec, &bVector) || !bVector) {
      afVec[0] = 1.0f;
      afVec[1] = afVec[2] = 0.0f;
      std::fputs(kVectorWarning, stdout);
    }
    nVendorWriteRotationVector(poHeader, afVec);
  }

  // ---- goniometer shadows of the curved plate
  if (bSolen && !bStoredRejected && !(bStoredUsed && sStoredDescription == "SinglePhi Goniometer"))
    vSetHeaderSolenShadowInfo(poHeader, bTern);

  // ---- scan template: the stored one when it matches the file name
  {
    Cstring sStored = sField(oK.a204cScanTemplate, 204);
    Cstring sTemplate;
    int nSeq = 0;
    bool bStored = false;
    if (sStored.contains('?')) {
      int nSeqStored = 0;
      // A renamed file no longer fits its stored template, and the template is then built from the
      // requested name. Only stored templates containing "?" get this far.
      if (bKorvaTemplateMatches(sStored, rsFilename, &nSeqStored)) {
        bStored = true;
        nSeq = nSeqStored;
        sTemplate = sStored;
        // A stored template without a directory is taken to lie in the current working directory.
        if (sFileGetBasename(sStored) == sStored) sTemplate = sGetCWD() + sStored;
      }
    }
    if (!bStored) sTemplate = sBuildScanTemplate(rsFilename, 4, &nSeq);
    nVendorWriteScanKeywords(poHeader, sTemplate, nSeq);
  }

  // ---- skip the rest of the first record; an unrecognised float form
  // stays a failure whatever the skip gives
  if (oK.a2nRecord[0] > 1024) {
    int nSkip = nSkipBytes(pnFile, static_cast<long long>(oK.a2nRecord[0]) - 1024);
    if (nStat == 0) nStat = nSkip;
  }

  if (nStat != 0) nStat = nVendorApplyIgnore(nStat, g_pcKorvaIgnoreVariable, kHeaderWarning);
  // Comes last so that a failed skip or an unresolved float form cannot replace the remembered
  // header. A read without pcBuffer leaves it unchanged as well.
  if (nStat == 0 && pcBuffer) g_oKorvaHeader = oK;
  return nStat;
}
