// An n-axis positioning device of the experiment: the crystal goniometer
// (keyword prefix "CRYSTAL_") or the goniometer that carries a detector
// (the detector's keyword prefix).  Each axis has a name, a unit ("deg" for
// rotations, "mm" for translations), a direction vector and a datum value;
// optional hardware limits and a collision offset.  The object is read from
// and written back to an image header under a keyword prefix and gives the
// rotation matrix of its rotation axes, the translation of its translation
// axes, the lab direction of one axis and a table of angle offsets per
// goniometer setting.
//
// Life pattern: the header constructor never fails outwardly; callers test
// bIsAvailable() (state not unknown).  Messages go to standard output.
#pragma once

#include "CSegment.h"
#include "Cimage_header.h"
#include "Cstring.h"

enum eGoniometer_states {
  eGoniometer_unknown_state = 0,
  eGoniometer_moving_state = 1,
  eGoniometer_not_ready_to_move_state = 2,
  eGoniometer_ready_to_move_state = 3,
  eGoniometer_jammed_state = 4,
  eGoniometer_collided_state = 5
};

enum eGoniometer_types {
  eGoniometer_unknown_type = 0,
  eGoniometer_single_type = 1,
  eGoniometer_eulerian_type = 2,
  eGoniometer_kappa_type = 3,
  eGoniometer_other_type = 4
};

class Cgoniometer {
 public:
  // Capacity of the offset table: sets, and entries of all sets together.
  static constexpr int ms_nMaxOffsetSets = 10;
  static constexpr int ms_nMaxOffsetEntries = 50;
  // Largest axis count accepted from a header.
  static constexpr int ms_nMaxNumValues = 100;

  eGoniometer_states m_eThe_State;
  eGoniometer_types m_eThe_Type;
  int m_nNumValues;       // number of axes n
  int m_nNumRotValues;    // leading run of axes whose unit is exactly "deg"
  int m_nNumTransValues;  // n - m_nNumRotValues

  float* m_pfCurrentValue;          // [n], -9999 = unknown
  float* m_pfHardwareMinLimit;      // [n], -9999 = unknown
  float* m_pfHardwareMaxLimit;      // [n], -9999 = unknown
  float* m_pfRequestedValue;        // [n]
  float* m_pfDatumValue;            // [n], the settings every computation uses
  float* m_pfDatumCollisionOffset;  // [n], -9999 = unknown
  float* m_pfSetValue;              // [n]
  Cstring* m_psName;                // [n]
  Cstring* m_psUnits;               // [n]
  float* m_pfRequestedRate;         // [n]
  float* m_pfSetRate;               // [n]
  float* m_pfVector;                // [3n], three components per axis

  Cstring m_sKey;          // database key (empty)
  Cstring m_sDescription;  // default "UNKNOWN"
  Cstring m_sPrefix;       // full keyword prefix
  Cstring m_sRelPrefix;    // relative keyword prefix

  // Offset table: sets of consecutive entries; a 0 count ends the list.
  double m_afGonioOffsetTableOffset[ms_nMaxOffsetEntries];
  double m_afGonioOffsetTableGonio[ms_nMaxOffsetEntries];
  int m_anGonioOffsetTableEntries[ms_nMaxOffsetSets + 1];
  int m_anGonioOffsetTableRotAxis[ms_nMaxOffsetSets];  // 1-based rotation axis

  // Keyword names (relative prefix unless noted).
  static const Cstring ms_sGonioKey;
  static const Cstring ms_sGonioNumValues;
  static const Cstring ms_sGonioNames;
  static const Cstring ms_sGonioUnits;
  static const Cstring ms_sGonioVectors;
  static const Cstring ms_sGonioDescription;
  static const Cstring ms_sGonioValues;            // full prefix
  static const Cstring ms_sGonioValuesMin;         // full prefix
  static const Cstring ms_sGonioValuesMax;         // full prefix
  static const Cstring ms_sGonioCollisionOffsets;  // full prefix

  // ---- construction and persistence ------------------------------------
  Cgoniometer();
  Cgoniometer(int nNumValues, const float* pfAxes, const float* pfValues,
              const Cstring* psNames, const Cstring* psUnits);
  Cgoniometer(Cimage_header& oHeader, const Cstring& sPre);
  ~Cgoniometer();
  // The axis arrays are owned; the object is not copied.
  Cgoniometer(const Cgoniometer&) = delete;
  Cgoniometer& operator=(const Cgoniometer&) = delete;

  // Defaults: no axes, state and type unknown, description "UNKNOWN",
  // empty offset table.  Releases arrays already held.
  int nInitValues();

  int nUpdateHeader(Cimage_header* poHeader, const Cstring& sPre);
  int nLoadOffsets(Cimage_header* poHeader);
  int nSaveOffsets(Cimage_header* poHeader);
  int nList(int nFlag = 0);

  // ---- access by axis: copy min(nNum, n) elements, return n - nNum -------
  int nGetDatum(int nNum, float* pfValues);
  int nGetDatum(int nNum, double* pfValues);
  int nSetDatum(int nNum, const float* pfValues);
  int nSetDatum(int nNum, const double* pfValues);
  int nGetVectors(int nNum, float* pfVectors);   // three values per axis
  int nGetVectors(int nNum, double* pfVectors);  // three values per axis
  int nGetNames(int nNum, Cstring* psNames);
  Cstring sGetName(int nNum);  // "Illegal axis" outside 0..n-1
  int nGetNum(Cstring sName);  // first axis of that name, any case; -1
  int nGetNumValues() const { return m_nNumValues; }
  bool bIsAvailable() const { return m_eThe_State != eGoniometer_unknown_state; }

  // Splits the axes into the leading "deg" run and the rest.
  void vGetNumRotTransValues();

  // ---- geometry --------------------------------------------------------
  // 3x3 column-major matrix of the rotation axes; an angle of -998 or less
  // takes the axis's datum value.  nVecNum >= 0 applies the matching set
  // of the offset table to those datum values.
  void vCalcGetRotMatrix(float* pfMatrix, int nVecNum, float fRot1, float fRot2,
                         float fRot3, float fRot4);
  void vCalcGetRotMatrix(double* pfMatrix, int nVecNum, double fRot1, double fRot2,
                         double fRot3, double fRot4);
  // Lab direction of an axis: its vector turned by the axes before it at
  // their datum values; -1 (output untouched) for a number outside 0..3 or
  // not below n.
  int nGetRotVector(int nVecNum, float* pfVec);
  int nGetRotVector(const Cstring& sName, float* pfVec);

  int nCalcGetTransVector(float* pfVecOut);
  int nCalcGetTransVectorDeriv(int nTransComp, double* pfVecOut);
  int nSetTransVector(int nDim, const float* pfVecIn);

  float fGetDistance();
  int nSetDistance(float fDist);
  float fGetSwing();
  int nSetSwing(float fSwing);

  bool bGetHardwareLimits(const char* ccAxisName, float& fMin, float& fMax);
  bool bGetHardwareLimits(const char* ccAxisName, CSegment& segLimits);
  bool bGetCollisionOffset(const char* ccAxisName, float& fOffset);

  int nDiff(Cgoniometer& oGoniometerAdd, Cgoniometer& oGoniometerSubtract);
  int nReconcileHeaderWithImageGoniometer(Cgoniometer* poHeaderGoniometer);

  // ---- offset table (a null pfDatumValue stands for m_pfDatumValue) ------
  int nFindGonioOffsets(float* pfDatumValue, int nRotVector, int& nSet, int& nPoint);
  int nApplyAllGonioOffsets(float* pfDatumValue, int nRotVector);
  int nSaveGonioOffsets(float* pfDatumValue, int nRotVector, int nNumDatum,
                        double* pfRotOffsets);
  int nGetGonioRotOffset(float* pfDatumValue, int nRotVector, double& fRotOffset);
  int nSaveGonioRotOffset(float* pfDatumValue, int nRotVector, int nNumDatum,
                          double fRotOffset);

 private:
  int nInitValues(Cimage_header& oHeader, const Cstring& sPre);
  void vAllocate(int nNumValues);
  void vRelease();
  int nFindAxisContaining(const char* pcFragment) const;
  int nNewOffsetSet(const float* pfDatumValue, int nRotVector, int nNumDatum, int nSet,
                    int nPoint, const double* pfRotOffsets, double fRotOffset);
};
