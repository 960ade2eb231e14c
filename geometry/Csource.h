// The X-ray source of an experiment: beam direction, two small rotations of
// that direction about two further axes, polarisation, spectral dispersion,
// crossfire, beam size and the owned wavelength list.  Read from and written
// to the "SOURCE_" keywords of an image header.  Angles are degrees.
#pragma once

#include "Cimage_header.h"
#include "Cstring.h"
#include "Cwavelength.h"

enum eSource_states {
  eSource_unknown_state = 0,
  eSource_notrefined_state = 1,
  eSource_refined_state = 2
};

class Csource {
 public:
  eSource_states m_eThe_State;
  Cstring m_sType;
  Cwavelength* m_poWavelength;  // owned
  float m_a3x3fVector[3][3];    // [0] beam, [1] first rotation axis, [2] second
  float m_a2fSpectralDispersion[2];
  float m_a4fCrossfire[4];
  float m_a4fPolarz[4];         // fraction, then the plane normal
  float m_fIntensity;
  float m_a4fSize[4];
  float m_a2fRotation[2];       // degrees
  Cstring m_sDescription;
  Cstring m_sSource_key;

  static const Cstring ms_sSourcePrefix;
  static const Cstring ms_sSourceVectors;
  static const Cstring ms_sSourceValues;
  static const Cstring ms_sSourcePolarz;
  static const Cstring ms_sSourceSpectralDispersion;
  static const Cstring ms_sSourceCrossfire;
  static const Cstring ms_sSourceSize;
  static const Cstring ms_sSourceKey;
  static const Cstring ms_sSourceIntensity;
  static const Cstring ms_sSourceRefineFlags;

  Csource();
  explicit Csource(Cimage_header& oHeader);
  ~Csource();
  // The wavelength is owned; the object is not copied.
  Csource(const Csource&) = delete;
  Csource& operator=(const Csource&) = delete;

  int nInitValues();
  int nInitValues(Cimage_header& oHeader);
  int nUpdateHeader(Cimage_header* poHeader);

  void vCalcGetS0(double* pfS0, double* pfDeriv = nullptr);
  void vCalcGetS0(float* pfS0, float* pfDeriv = nullptr);
  void vCalcGetUnrotatedS0(double* pfS0);
  void vGetPolarz(float* pfPol);
  void vSetRotation(float fRot0, float fRot1);
  int nDiff(Csource& oSourceAdd, Csource& oSourceSubtract);
  int nList(int nFlag = 0);

  bool bIsAvailable() const { return m_eThe_State != eSource_unknown_state; }
  float fGetWavelength(int n = 0) const {
    return m_poWavelength ? m_poWavelength->fGetWavelength(n) : 0.0f;
  }
  float fGetSpectralDispersion() const { return m_a2fSpectralDispersion[0]; }
  float fGetRotation(int n) const { return (n == 0 || n == 1) ? m_a2fRotation[n] : 0.0f; }
};
