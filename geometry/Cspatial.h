// Spatial distortion of a detector: maps pixel positions (counted from 0
// along "SIZE1" and "SIZE2") to millimetres on the detector surface and
// back.  Three models: a simple linear one (beam position, pixel size, two
// direction vectors), interpolation tables of a calibrated detector
// (forward and inverse tables taken from the image pool), and, on top of
// the simple model, a cylindrical plate whose second millimetre coordinate
// is an arc length.  Built from the prefixed "SPATIAL_" keywords of a
// header, from a table fileset name or from ten numbers.
//
// The beam position of the interpolation tables counts pixels from 1 (the
// table frame); every pixel argument of the transforms counts from 0.
#pragma once

#include "Cimage.h"
#include "Cimage_header.h"
#include "Cstring.h"

class CImagePool;

enum eSpatial_states { eSpatial_unknown_state = 0, eSpatial_available_state = 1 };

enum eSpatial_types {
  eSpatial_unknown_type = 0,
  eSpatial_simple_type = 1,
  eSpatial_complex_type = 2,
  eSpatial_interp_table = 3
};

enum eSpatial_geo_types { eSpatial_flat_geometry = 0, eSpatial_cylindrical_geometry = 1 };

class Cspatial {
 public:
  eSpatial_states m_eThe_State;
  eSpatial_types m_eThe_Type;
  eSpatial_geo_types m_eThe_Geometry;
  float m_a2fBeamPx[2];
  float m_a2fNominalPxSize[2];
  float m_a2x2fDirVec[2][2];  // row 0: mm (x, y) per fast step, row 1 per slow step
  float m_a2x2fInvVec[2][2];
  float m_a2fMaxPixel[2];
  Cstring m_sDescription;
  Cstring m_sFileset_name;
  Cimage_header* m_poCalpar;  // owned
  Cimage* m_poX_int;          // lent by the image pool
  Cimage* m_poY_int;
  Cimage* m_poInv_x_int;
  Cimage* m_poInv_y_int;
  float m_fPxScale;
  float m_fPxSize;
  int m_n0Start, m_n1Start;
  int m_n0InvStart, m_n1InvStart;
  int m_n0Step, m_n1Step;
  int m_n0InvStep, m_n1InvStep;
  float m_a2fMMOriginPx[2];
  int m_n0ImageSize, m_n1ImageSize;
  float m_fXCenter, m_fYCenter;
  float m_fRadius;
  float m_fCylindricalDetectorShift;
  int m_nBadFlag;
  int m_nNumErrorOut;
  int m_nVerbose;
  CImagePool* m_pImagePool;

  static const Cstring ms_sSpatialKey;
  static const Cstring ms_sSpatialDistortionType;
  static const Cstring ms_sSpatialDistortionInfo;
  static const Cstring ms_sSpatialDistortionVectors;
  static const Cstring ms_sSpatialBeamPosn;
  static const Cstring ms_sSpatialTypeUnknown;
  static const Cstring ms_sSpatialTypeSimple;
  static const Cstring ms_sSpatialTypeComplex;
  static const Cstring ms_sSpatialTypeNone;
  static const Cstring ms_sSpatialTypeInterp;

  // Fileset extensions and the keywords of the ".calpar" parameter file.
  static const Cstring ms_sCalpar;
  static const Cstring ms_sX_int;
  static const Cstring ms_sY_int;
  static const Cstring ms_sInv_x_int;
  static const Cstring ms_sInv_y_int;
  static const Cstring ms_sPixelSize;
  static const Cstring ms_sPscale;
  static const Cstring ms_sXintStart;
  static const Cstring ms_sYintStart;
  static const Cstring ms_sXinvStart;
  static const Cstring ms_sYinvStart;
  static const Cstring ms_sXintStep;
  static const Cstring ms_sYintStep;
  static const Cstring ms_sXinvStep;
  static const Cstring ms_sYinvStep;
  static const Cstring ms_sXSize;
  static const Cstring ms_sYSize;
  static const Cstring ms_sXBeam;
  static const Cstring ms_sYBeam;
  static const Cstring ms_sBadFlag;

  Cspatial();
  explicit Cspatial(const Cstring& sFileset);
  Cspatial(float fBeam0, float fBeam1, float fPxSize0, float fPxSize1, int nDim0, int nDim1,
           float fDir00 = 1.0f, float fDir01 = 0.0f, float fDir10 = 0.0f,
           float fDir11 = 1.0f);
  Cspatial(Cimage_header& oHeader, const Cstring& sPre);
  ~Cspatial();
  // Tables are lent by the pool and the parameter header is owned.
  Cspatial(const Cspatial&) = delete;
  Cspatial& operator=(const Cspatial&) = delete;

  int nInitValues();
  int nInitValues(float fBeam0, float fBeam1, float fPxsize0, float fPxsize1, int nDim0,
                  int nDim1, float fDir00, float fDir01, float fDir10, float fDir11);
  int nInitValues(const Cstring& sFileset);

  int nPixeltoMM(float fPx0, float fPx1, float* pfXmm, float* pfYmm,
                 float* pfZRelativeCoordinate);
  int nMMtoPixel(float fXmm, float fYmm, float fZRelativeCoordinate, float* pfPx0,
                 float* pfPx1, bool bTruncateOutOfBounds = true);
  int nStantonPixeltoMM(float fPx0, float fPx1, float* pfXmm, float* pfYmm);
  int nStantonMMtoPixel(float fXmm, float fYmm, float* pfPx0, float* pfPx1);

  int nSetBeamPosition(float fBeamPx0, float fBeamPx1);
  int nGetBeamPosition(float* pfBeamPx0, float* pfBeamPx1);
  int nSetScaleFactors(float fScalePx0, float fScalePx1);
  int nSetMaxPixel(int nMax0, int nMax1);
  void vInvert();
  int nDiff(Cspatial& oSpatialAdd, Cspatial& oSpatialSubtract);
  bool bChangeBinning(int nFastRatio, int nSlowRatio);
  int nList();
  int nUpdateHeader(Cimage_header* poHeader, const Cstring& sPre);

  // Tables (defined with the table readers).
  int nRead(const Cstring& sFileset);
  int nRead_BS(const Cstring& sFileset);

  eSpatial_geo_types eSpatialType() const { return m_eThe_Geometry; }
  float fGetCylindricalDetectorRadius() const { return m_fRadius; }
  float fGetCylindricalDetectorShift() const { return m_fCylindricalDetectorShift; }
  bool bIsAvailable() const { return m_eThe_State == eSpatial_available_state; }

 private:
  // Pool names under which the four tables were taken (x, y, inv x, inv y).
  Cstring m_asTableKey[4];

  // Gives the tables back to the pool and deletes the parameter header.
  void vReleaseTables();
  // Value of one table cell as a 32-bit signed integer; false outside the
  // table or for the bad-cell value.
  bool bTableCell(Cimage* poTable, int n0, int n1, float* pfValue) const;
  // Bilinear value of a table at a fractional cell position.
  bool bTableValue(Cimage* poTable, float fPos0, float fPos1, float* pfValue) const;
  void vNotAvailable(const char* pcWhere);
};

// Prefix of the first detector: the first word of "DETECTOR_NAMES".
Cstring sFirstDetectorPrefix(Cimage_header& oHeader);
