// The rotation (oscillation) range of one exposure or scan about a named
// axis: start, end, increment per image, exposure time, oscillations, the
// dark and DC-offset image intervals, axis limits, name and vector.  Read
// from and written to an image header under a keyword prefix.  Degrees.
#pragma once

#include "Cimage_header.h"
#include "Cstring.h"

class Cgoniometer;
class Cscan;

enum eRotation_states { eRotation_unknown_state = 0, eRotation_available_state = 1 };

class Crotation {
 public:
  eRotation_states m_eThe_State;
  float m_fStart;
  float m_fEnd;
  float m_fIncrement;
  float m_fTime;
  int m_nNumOscillations;
  int m_a2nDarkImages[2];      // dark start, dark update
  float m_fDarkChangeLimit;
  int m_a2nDCoffsetImages[2];  // DC-offset start, DC-offset update
  float m_a3fLimits[3];        // minimum, maximum, rotation range limit
  Cstring m_sName;
  float m_a3fVector[3];

  static const Cstring ms_sRotation;
  static const Cstring ms_sRotVector;
  static const Cstring ms_sRotAxisName;
  static const Cstring ms_sRotLimits;
  static int ms_nVerbose;

  Crotation();
  Crotation(Cimage_header& oHeader, const Cstring& sPre);
  explicit Crotation(const float* fInitValues);
  Crotation(const Crotation& oOther);
  // Rotation of image nSeqNum of a scan (defined where the scan class is).
  Crotation(Cscan* poScan, int nSeqNum);
  Crotation& operator=(const Crotation& oOther);
  ~Crotation();

  int nInitValues();
  int nUpdateHeader(Cimage_header* poHeader, const Cstring& sPre);
  void vDeleteFromHeader(Cimage_header* poHeader, const Cstring& sPre);
  int nList(int nVerbose = 0, Cgoniometer* poGonio = nullptr);

  void vSetVector(const float* pfValues);
  void vSetName(const char* pcNameIn);
  void vSetName(const Cstring& sNameIn);
  void vGetVector(float* pfValues);
  int nSetRotRange(float fStartIn, float fEndIn);
  void vCalcGetRotMatrix(float fAngle, float* pfMatrix);

  Cstring sGetName() const { return m_sName; }
  void vSetRotStart(float fValue) { m_fStart = fValue; }
  void vSetRotEnd(float fValue) { m_fEnd = fValue; }
  void vSetIncrement(float fValue) { m_fIncrement = fValue; }
  float fGetMidValue() const { return 0.5f * (m_fStart + m_fEnd); }
  float fGetIncrement() const { return m_fIncrement; }
  float fGetRotStart() const { return m_fStart; }
  float fGetRotEnd() const { return m_fEnd; }
  float fGetExposureTime() const { return m_fTime; }
  void vSetExposureTime(float fValue) { m_fTime = fValue; }
  float fGetRotMax() const { return m_a3fLimits[1]; }
  float fGetRotMin() const { return m_a3fLimits[0]; }
  float fGetRotRange() const { return m_a3fLimits[2]; }
  void vSetRotMinMaxRange(float fMin, float fMax, float fRange) {
    m_a3fLimits[0] = fMin;
    m_a3fLimits[1] = fMax;
    m_a3fLimits[2] = fRange;
  }
  bool bIsAvailable() const { return m_eThe_State == eRotation_available_state; }
  void vSetNumOsc(int nNum) { m_nNumOscillations = nNum; }
  int nGetNumOsc() const { return m_nNumOscillations; }
  void vSetDarkIntvl(int nValue) { m_a2nDarkImages[1] = nValue; }
  int nGetDarkIntvl() const { return m_a2nDarkImages[1]; }
  void vSetDarkInit(int nValue) { m_a2nDarkImages[0] = nValue; }
  int nGetDarkInit() const { return m_a2nDarkImages[0]; }

 private:
  void vCopy(const Crotation& oOther);
  void vSetTenValues(const float* pfValues);
  // The counts of the ten values (5, 6, 7, 9 and 10) and the dark change
  // limit (8).
  void vSetCounts(const float* pfValues);
};
