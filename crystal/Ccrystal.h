// One crystal of an experiment, or one twin component of it: unit cell,
// orientation, mosaicity, space group, twin laws and reciprocal-lattice
// shifts, with its persistent form as "CRYSTAL_" header keywords
// ("CRYSTAL_" + n + "_" for component n other than 1), and the cell
// geometry (reciprocal cell, B and orientation matrices, derivatives,
// theoretical completeness and resolution).
//
// Angles are degrees, lengths Angstrom; matrices are column-major 3 x 3
// (entry [j][i] of a double[3][3] is element (i, j)).
#pragma once

#include "Cimage_header.h"
#include "Cspacegroup.h"
#include "Cstring.h"

class Crefln;

enum eCrystal_states {
  eCrystal_unknown_state = 0,
  eCrystal_notrefined_state = 1,
  eCrystal_refined_state = 2
};

class Ccrystal {
 public:
  eCrystal_states m_eThe_State;
  double m_fCell[6];              // a, b, c, alpha, beta, gamma
  double m_fOrientAngles[3];
  double m_fOrientMatrix[3][3];
  double m_fOrientVectors[3][3];  // the three rotation axes, one after the other
  double m_fRotMatrix[3][3];
  int m_nTwinLaws;                // twin laws in use (0 to 3)
  int m_nMaxTwinLaws;             // largest twin-law count of all components
  double m_afTwinFraction[3];
  double m_aa3fTwinLaw[3][3];     // per twin law its three rotation angles
  double m_aa3fRecipShift[4][3];  // crystal (row 0) and twin laws 1 to 3
  double m_fVolume;
  double m_fExposureTime;
  Cstring m_sDescription;
  Cstring m_sCrystal_key;
  double m_fRecipCell[6];         // a*, b*, c*, alpha*, beta*, gamma*
  double m_fRecipVol;
  double m_fBMatrix[3][3];
  double m_fMosaicity;
  double m_fEffictiveSpectralDispersion;
  double m_fMosaicityOffset;
  int m_nTwins;                   // components of the header read from
  int m_nTwin;                    // this object's component number
  Cspacegroup* m_poSpacegroup;    // owned

  // Keyword names; the nine per-component names belong to the component
  // last loaded by nLoadKeywords.
  static Cstring ms_sCrystalPrefix;
  static Cstring ms_sCrystalKey;
  static Cstring ms_sCrystalDescription;
  static Cstring ms_sCrystalXUnitCell;
  static Cstring ms_sCrystalXMosaicity;
  static Cstring ms_sCrystalXOrientAngles;
  static Cstring ms_sCrystalXOrientVectors;
  static Cstring ms_sCrystalXSpacegroup;
  static Cstring ms_sCrystalXNumTwinLaws;
  static Cstring ms_sCrystalXTwinLaws;
  static Cstring ms_sCrystalXTwinFraction;
  static Cstring ms_sCrystalXRecipShift;
  // Residual records (no component prefix).
  static Cstring ms_sCrystalResidInfo;

  Ccrystal();
  Ccrystal(Cimage_header& oHeader, int nTwin = 1);
  Ccrystal(Ccrystal& oOther);
  Ccrystal& operator=(Ccrystal& oOther);
  ~Ccrystal();

  int nInitValues();
  int nInitValues(Cimage_header& oHeader, int nTwin = 1);
  int nFindNumTwins(Cimage_header& oHeader);
  int nLoadKeywords(int nTwin);
  int nUpdateHeader(Cimage_header* poHeader);
  int nUpdateHeaderSigmaValues(Cimage_header* poHeader, float* pfCellSigmas, float* pfRotSigmas,
                               float* pfMosaicitySigmas, float* pfRecipShiftSigmas,
                               float* pfTwinLaw1Sigmas, float* pfTwinFraction1Sigmas);
  int nGetSetResidValues(Cimage_header& oHeader, int nTwinID, int nTwinLaw, double* pfValues,
                         int nAddDelete);
  int nList(int nFlag = 0);

  // Mosaicity.
  double fGetMosaicity() const { return m_fMosaicity; }
  void vGetMosaicity(double* pfMosaicity) const;
  void vGetMosaicity(float* pfMosaicity) const;
  void vSetMosaicity(double fMosaicity);
  void vSetMosaicity(double fMosaicity, double fSpectralDispersion, double fMosaicityOffset);

  // Twin laws (numbers 1 to 3) and reciprocal-lattice shifts.
  void vSetTwinLaw(int nTwinLawIndex, double* pfTwinLaw, bool bIsMatrix);
  int nGetTwinLaw(int nTwinLawIndex, double* pfTwinLaw, bool bIsMatrix);
  int nClearTwinLaw(int nTwinLawIndex);
  int nGetRecipShift(int nTwinLawIndex, double* pfRecipShift);
  void vSetRecipShift(int nTwinLawIndex, double* pfRecipShift);
  int nCalcTwinLawDeriv(int nTwinLawIndex, double pfDeriv[3][3][3]);
  int nGetTwinLawRotAndVector(int nTwinLawIndex, int nMaxHKLToSearch, double* pfRot, double* pfRotErr,
                              double* pfVector, int* pnHKL);

  // Cell geometry.
  double fCalcVolume();
  int nCalcRecipCell();
  int nCalcBMatrix(double fWavelength = 1.0);
  int nCalcRotMatrix();
  int nCalcOrientMatrix(double fWavelength = 1.0);
  int nSetOrientMatrix(const double* pfMat, double fWavelength = 1.0);
  int nSetOrientMatrix(const float* pfMat, double fWavelength = 1.0);
  int nCalcGetRealMatrix(float* pfMatrix);
  int nCalcGetRealMatrix(double* pfMatrix);
  int nGetDerivVecs(int& nNumberRefinedCellParameters, float fNormDirVecs[6][6]);
  int nCalcGetBDeriv(double pfDeriv[7][3][3], int* pnNumberRefinedCellParameters, double fWavelength = 1.0);
  int nCalcGetBDeriv(float pfDeriv[7][3][3], int* pnNumberRefinedCellParameters, float fWavelength = 1.0f);
  int nCalcGetRotDeriv(double pfDeriv[3][3][3]);
  int nCalcGetRealCell(const float* pfRecipCell, float* pfRealCell, double fWavelength = 1.0,
                       const float* pfRecipCellSig = nullptr, float* pfRealCellSig = nullptr);
  double fCalcTransForOrientMatrix(double fMat2[3][3], double* pfTransMat);
  double fCalcTransForOrientMatrix(Ccrystal& oCrystalOther, double* pfTransMat);
  int nCountUnique(int nNumReso, double* pfResoLower, double* pfResoUpper, int* pnResoUnique, int nAnomFlag);
  bool bLinearScaleToVolumeScale(double dLinearScale, double& dVolumeScale);
  double dCalcGetResolution(Crefln* poRefln);

  // Getters.
  void vGetCell(float* pfCell) const;
  void vGetCell(double* pfCell) const;
  void vGetCell(float* pfA, float* pfB, float* pfC, float* pfAlpha, float* pfBeta, float* pfGamma) const;
  void vGetRecipCell(float* pfCell) const;
  void vGetRecipCell(double* pfCell) const;
  void vGetBMatrix(float* pfMat) const;
  void vGetBMatrix(double* pfMat) const;
  void vGetOrientMatrix(float* pfMat) const;
  void vGetOrientMatrix(double* pfMat) const;
  void vGetRotMatrix(float* pfMat) const;
  void vGetRotMatrix(double* pfMat) const;
  void vGetOrientAngles(float* pfAngles) const;
  void vGetOrientAngles(double* pfAngles) const;
  void vGetOrientAngles(float* pf0, float* pf1, float* pf2) const;
  void vGetOrientAngles(double* pf0, double* pf1, double* pf2) const;

  // Setters.
  void vSetCell(const float* pfCell);
  void vSetCell(const double* pfCell);
  void vSetCell(double fA, double fB, double fC, double fAlpha, double fBeta, double fGamma);
  void vSetOrientAngles(const float* pfAngles);
  void vSetOrientAngles(const double* pfAngles);
  void vSetOrientAngles(double f0, double f1, double f2);
  void vSetRecipCell(const float* pfRecipCell);
  void vSetRecipCell(const double* pfRecipCell);

 private:
  void vCopyFrom(Ccrystal& oOther);
  void vTwinLawMatrix(int nTwinLawIndex, double* pfMat, double* pfD0, double* pfD1, double* pfD2);
};
