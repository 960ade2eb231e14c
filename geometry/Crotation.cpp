// Rotation range: header reading (with the oscillation-keyword fallback and
// the beamline overrides), writing, listing and the rotation matrix.
#include "Crotation.h"

#include <cstdio>
#include <iostream>

#include "Cgoniometer.h"
#include "pomrixint.h"
#include "pomrixvec.h"

// Holds one rotation range and moves it between memory and an image header. Every constructor here
// but the copying one starts with nInitValues, so whatever a header or array does not supply keeps
// a defined default. The state turns to available only once a fill has succeeded; a header
// constructor that returns early leaves it unknown, which is how a caller learns of the failure.
// Reading and writing share four keywords under a caller's prefix, and the order of the ten values
// must agree on both sides. Limits are stored and reported but not applied to the range.
const Cstring Crotation::ms_sRotation("ROTATION");
const Cstring Crotation::ms_sRotVector("ROTATION_VECTOR");
const Cstring Crotation::ms_sRotAxisName("ROTATION_AXIS_NAME");
const Cstring Crotation::ms_sRotLimits("ROTATION_LIMITS");
int Crotation::ms_nVerbose = 1;

namespace {

// Shared by the two early exits of the header constructor; a ms_nVerbose of 0 silences it.
void vPrintInvalidHeader() {
  if (Crotation::ms_nVerbose != 0)
    std::printf("Crotation ERROR: image header is not valid.   Cannot construct rotation object!\n");
}

}  // namespace

int Crotation::nInitValues() {
  m_eThe_State = eRotation_unknown_state;
  m_fStart = m_fEnd = m_fIncrement = m_fTime = 0.0f;
  m_nNumOscillations = 0;
  m_a2nDarkImages[0] = m_a2nDarkImages[1] = 0;
  m_fDarkChangeLimit = 100.0f;
  m_a2nDCoffsetImages[0] = m_a2nDCoffsetImages[1] = 0;
  m_a3fLimits[0] = 0.0f;
  m_a3fLimits[1] = 360.0f;
  m_a3fLimits[2] = 1000.0f;
  m_sName = "Unknown X axis";
  // A unit vector, so that vCalcGetRotMatrix has an axis to turn about even when no header
  // supplied one.
  m_a3fVector[0] = 1.0f;
  m_a3fVector[1] = m_a3fVector[2] = 0.0f;
  return 0;
}

Crotation::Crotation() { nInitValues(); }

// Takes the whole ten-value array, not a slice: indices 4 to 9 are used here and 0 to 3 are left
// to the caller. The header constructor calls it directly because there the first four values may
// be overridden.
void Crotation::vSetCounts(const float* pfValues) {
  // Counts and image numbers held as floats: a value beyond the int range
  // (or NaN) from a header truncates to the range's end (0).
  m_nNumOscillations = nTruncToInt(pfValues[4]);
  m_a2nDarkImages[0] = nTruncToInt(pfValues[5]);
  m_a2nDarkImages[1] = nTruncToInt(pfValues[6]);
  m_fDarkChangeLimit = pfValues[7];
  m_a2nDCoffsetImages[0] = nTruncToInt(pfValues[8]);
  m_a2nDCoffsetImages[1] = nTruncToInt(pfValues[9]);
}

void Crotation::vSetTenValues(const float* pfValues) {
  m_fStart = pfValues[0];
  m_fEnd = pfValues[1];
  m_fIncrement = pfValues[2];
  m_fTime = pfValues[3];
  vSetCounts(pfValues);
}

// fInitValues must point to at least ten floats. Limits, name and vector keep their defaults.
Crotation::Crotation(const float* fInitValues) {
  nInitValues();
  vSetTenValues(fInitValues);
  m_eThe_State = eRotation_available_state;
}

// Members are copied one by one and the copy constructor sets no defaults first, so a new field
// must be added here or it stays unset in copies.
void Crotation::vCopy(const Crotation& oOther) {
  m_eThe_State = oOther.m_eThe_State;
  m_fStart = oOther.m_fStart;
  m_fEnd = oOther.m_fEnd;
  m_fIncrement = oOther.m_fIncrement;
  m_fTime = oOther.m_fTime;
  m_nNumOscillations = oOther.m_nNumOscillations;
  m_a2nDarkImages[0] = oOther.m_a2nDarkImages[0];
  m_a2nDarkImages[1] = oOther.m_a2nDarkImages[1];
  m_fDarkChangeLimit = oOther.m_fDarkChangeLimit;
  m_a2nDCoffsetImages[0] = oOther.m_a2nDCoffsetImages[0];
  m_a2nDCoffsetImages[1] = oOther.m_a2nDCoffsetImages[1];
  for (int i = 0; i < 3; ++i) {
    m_a3fLimits[i] = oOther.m_a3fLimits[i];
    m_a3fVector[i] = oOther.m_a3fVector[i];
  }
  m_sName = oOther.m_sName;
}

Crotation::Crotation(const Crotation& oOther) { vCopy(oOther); }

Crotation& Crotation::operator=(const Crotation& oOther) {
  if (this != &oOther) vCopy(oOther);
  return *this;
}

Crotation::~Crotation() { m_sName = ""; }

Crotation::Crotation(Cimage_header& oHeader, const Cstring& sPre) {
  nInitValues();
  if (!oHeader.bIsAvailable()) {
    vPrintInvalidHeader();
    return;
  }
  float a10fValues[10];
  if (oHeader.nGetWholeArray(sPre + ms_sRotation, 10, a10fValues) != 0) {
    // Fallback: the oscillation start and range keywords.
    float fStart = 0.0f;
    if (oHeader.nGetValue(sPre + "OSC_START", &fStart) != 0) {
      vPrintInvalidHeader();
      return;
    }
    // The end equals the start until a range is found, so OSC_START alone gives a range of zero
    // width. OSC_START 10 with OSC_RANGE 0.5 gives start 10, end 10.5 and increment 0.5.
    m_fStart = m_fEnd = fStart;
    float fRange = 0.0f;
    if (oHeader.nGetValue(sPre + "OSC_RANGE", &fRange) == 0) {
      m_fIncrement = fRange;
      m_fEnd = m_fStart + fRange;
    }
    // The start keyword is enough for an available state. Returning here skips the overrides,
    // vector, name and limits, which keep their defaults on this path.
    m_eThe_State = eRotation_available_state;
    return;
  }
  m_fStart = a10fValues[0];
  m_fEnd = a10fValues[1];
  m_fIncrement = a10fValues[2];
  m_fTime = a10fValues[3];

  // Beamline overrides, without prefix; the second set wins.
  static const char* const s_apcOverrides[2][3] = {
      {"BM19_ROTATION_START", "BM19_ROTATION_END", "BM19_SCAN_EXPOSURE_TIME"},
      {"ID19_ROTATION_START", "ID19_ROTATION_END", "ID19_SCAN_EXPOSURE_TIME"}};
  for (const auto& apcSet : s_apcOverrides) {
    float fValue = 0.0f;
    // A set counts only if its start keyword is present; its end and exposure time are then
    // optional.
    if (oHeader.nGetValue(Cstring(apcSet[0]), &fValue) != 0) continue;
    m_fStart = fValue;
    if (oHeader.nGetValue(Cstring(apcSet[1]), &fValue) == 0) {
      m_fEnd = fValue;
      // The increment becomes the whole width, as for a single image: start 30 and end 30.5 give
      // 0.5.
      m_fIncrement = m_fEnd - m_fStart;
    }
    if (oHeader.nGetValue(Cstring(apcSet[2]), &fValue) == 0) m_fTime = fValue;
  }

  vSetCounts(a10fValues);

  float a3fVec[3];
  if (oHeader.nGetWholeArray(sPre + ms_sRotVector, 3, a3fVec) == 0) {
    // The negated test also catches a NaN length, which compares false with everything and would
    // slip past a plain "<= 0".
    if (!(fLenVec3D(a3fVec) > 0.0f)) {
      if (ms_nVerbose != 0)
        std::cout << "Crotation ERROR: image header is not valid!\n  BOGUS value for "
                  << sPre.string() << ms_sRotVector.string() << "\n     changed to 1 0 0!\n"
                  << std::endl;
      a3fVec[0] = 1.0f;
      a3fVec[1] = a3fVec[2] = 0.0f;
    }
    for (int i = 0; i < 3; ++i) m_a3fVector[i] = a3fVec[i];
  }
  Cstring sName;
  if (oHeader.nGetValue(sPre + ms_sRotAxisName, &sName) == 0) m_sName = sName;
  float a3fLim[3];
  if (oHeader.nGetWholeArray(sPre + ms_sRotLimits, 3, a3fLim) == 0) {
    // The two limits may come in either order: 180, -180, 360 is stored as -180, 180, 360. The
    // third value is taken as it is.
    m_a3fLimits[0] = (a3fLim[0] < a3fLim[1]) ? a3fLim[0] : a3fLim[1];
    m_a3fLimits[1] = (a3fLim[0] < a3fLim[1]) ? a3fLim[1] : a3fLim[0];
    m_a3fLimits[2] = a3fLim[2];
  }
  // Vector, name and limits are optional, so their absence does not keep the rotation from being
  // available.
  m_eThe_State = eRotation_available_state;
}

// Returns -1 for a null header and otherwise 0, whatever the single writes report.
int Crotation::nUpdateHeader(Cimage_header* poHeader, const Cstring& sPre) {
  if (!poHeader) return -1;
  // The order must match what vSetTenValues and vSetCounts read. The counts travel as floats
  // because the keyword holds one float array; they stay exact up to 16777216.
  const float a10fValues[10] = {m_fStart,
                                m_fEnd,
                                m_fIncrement,
                                m_fTime,
                                static_cast<float>(m_nNumOscillations),
                                static_cast<float>(m_a2nDarkImages[0]),
                                static_cast<float>(m_a2nDarkImages[1]),
                                m_fDarkChangeLimit,
                                static_cast<float>(m_a2nDCoffsetImages[0]),
                                static_cast<float>(m_a2nDCoffsetImages[1])};
  poHeader->nReplaceValue(sPre + ms_sRotation, 10, a10fValues, 3);
  poHeader->nReplaceValue(sPre + ms_sRotVector, 3, m_a3fVector, 3);
  poHeader->nReplaceValue(sPre + ms_sRotAxisName, m_sName);
  poHeader->nReplaceValue(sPre + ms_sRotLimits, 3, m_a3fLimits, 3);
  return 0;
}

void Crotation::vDeleteFromHeader(Cimage_header* poHeader, const Cstring& sPre) {
  if (!poHeader) return;
  poHeader->nDelete(sPre + ms_sRotation);
  poHeader->nDelete(sPre + ms_sRotVector);
  poHeader->nDelete(sPre + ms_sRotAxisName);
  poHeader->nDelete(sPre + ms_sRotLimits);
}

// A smaller nVerbose prints more: 0 or less prints all three blocks, 1 drops the oscillations,
// vector and name, and 2 to 9 leaves only the range and time. Above 9 these blocks are skipped
// and, given a goniometer, a line about the axis is printed instead.
int Crotation::nList(int nVerbose, Cgoniometer* poGonio) {
  std::fflush(stdout);
  if (nVerbose <= 9) {
    std::printf(
        "\nRotation list:\n            Start: %8.3f\n              End: %8.3f\n"
        "        Increment: %8.3f\n             Time: %8.3f\n",
        m_fStart, m_fEnd, m_fIncrement, m_fTime);
    // Flushed before std::cout takes over, so that text from the two streams comes out in order.
    std::fflush(stdout);
  }
  if (nVerbose <= 0) {
    std::cout << "     Oscillations: " << m_nNumOscillations << "\n      Axis vector: "
              << m_a3fVector[0] << ", " << m_a3fVector[1] << ", " << m_a3fVector[2]
              << "\n        Axis name: " << m_sName.string() << std::endl;
  }
  if (nVerbose <= 1) {
    std::cout << "       Dark start: " << m_a2nDarkImages[0]
              << "\n      Dark update: " << m_a2nDarkImages[1]
              << "\nDark change limit: " << m_fDarkChangeLimit
              << "\n  DCoffset  start: " << m_a2nDCoffsetImages[0]
              << "\n  DCoffset update: " << m_a2nDCoffsetImages[1]
              << "\n    Min Rot limit: " << m_a3fLimits[0]
              << "\n    Max Rot limit: " << m_a3fLimits[1]
              << "\n  Rot Range limit: " << m_a3fLimits[2] << std::endl;
  }
  if (nVerbose > 9 && poGonio) {
    // The axis is looked up by name; a negative answer prints nothing and the result is still 0.
    const int nAxis = poGonio->nGetNum(m_sName);
    if (nAxis >= 0) {
      const Cstring sLine('=', 69);
      std::printf("Rotation axis:");
      float a3fVec[3];
      if (poGonio->nGetRotVector(nAxis, a3fVec) != 0) {
        std::fflush(stdout);
        return 0;
      }
      std::printf("%13s (%4.0lf - %4.0lf)               (%7.3f, %7.3f, %7.3f)\n",
                  m_sName.string(), static_cast<double>(m_a3fLimits[0]),
                  static_cast<double>(m_a3fLimits[1]), a3fVec[0], a3fVec[1], a3fVec[2]);
      std::printf("%s\n", sLine.string());
      // Exactly 11, not 11 and above, adds the range below the axis line.
      if (nVerbose == 11) {
        std::printf("Rotation range: %4.0lf - %4.0lf\n", static_cast<double>(m_fStart),
                    static_cast<double>(m_fEnd));
        std::printf("%s\n", sLine.string());
      }
    }
  }
  std::fflush(stdout);
  return 0;
}

// The values are stored as given, without the replacement of a zero vector that the header
// constructor makes, so the caller must pass a usable axis.
void Crotation::vSetVector(const float* pfValues) {
  for (int i = 0; i < 3; ++i) m_a3fVector[i] = pfValues[i];
}

void Crotation::vSetName(const char* pcNameIn) { m_sName = pcNameIn ? pcNameIn : ""; }

void Crotation::vSetName(const Cstring& sNameIn) { m_sName = sNameIn; }

// The stored vector itself goes through fNormVec3D, not just the output, so this getter can change
// the object and what nUpdateHeader writes afterwards.
void Crotation::vGetVector(float* pfValues) {
  fNormVec3D(m_a3fVector);
  for (int i = 0; i < 3; ++i) pfValues[i] = m_a3fVector[i];
}

// A start beyond the end is refused with 1 and changes nothing; equal values are accepted. The
// increment is not adapted to the new range.
int Crotation::nSetRotRange(float fStartIn, float fEndIn) {
  if (fStartIn > fEndIn) return 1;
  m_fStart = fStartIn;
  m_fEnd = fEndIn;
  return 0;
}

// Uses the vector as it is stored, without the normalising step of vGetVector.
void Crotation::vCalcGetRotMatrix(float fAngle, float* pfMatrix) {
  vConvRotVec3DMat3D(fAngle, m_a3fVector, pfMatrix);
}
