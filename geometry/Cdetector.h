// One area detector of an experiment: its pixel grid and nominal size, the
// goniometer that carries it, its spatial distortion and its nonuniformity
// correction.  Built from the detector keywords of an image header under a
// keyword prefix.  Computes the detector matrix DD (columns: rotated fast
// pixel vector, rotated slow pixel vector, rotated translation) and normal
// DN, scales scattered-beam vectors onto the flat or cylindrical plate and
// converts between pixels and laboratory vectors.
//
// Pixel coordinates count from 0; millimetres lie on the plate; 2-theta and
// chi are radians (goniometer angles are degrees).
#pragma once

#include "Cgoniometer.h"
#include "Cimage_header.h"
#include "Cnonunf.h"
#include "Cspatial.h"
#include "Cstring.h"

class Csource;
class Crotation;

enum eDetector_states {
  eDetector_unknown_state = 0,
  eDetector_notrefined_state = 1,
  eDetector_refined_state = 2
};

enum eDetector_data_types {
  eDetector_other_type = 0,
  eDetector_byte = 1,
  eDetector_ubyte = 2,
  eDetector_I2 = 3,
  eDetector_I4 = 4,
  eDetector_uI2 = 5,
  eDetector_uI4 = 6,
  eDetector_realIEEE = 7,
  eDetector_compressed = 8
};

class Cdetector {
 public:
  eDetector_states m_eThe_State;
  eDetector_data_types m_eThe_Type;
  Cstring m_sType;
  int m_a2nDim[2];
  float m_a2fSize[2];
  float m_a2x3fVector[2][3];  // fast and slow pixel directions
  float m_a3x3fDD[3][3];      // column-major
  float m_a3x3fDDRot[3][3];   // rotation of the last double-precision computation
  float m_a3fDN[3];
  float m_a3fLocalDN[3];
  float m_a3fS[3];
  bool m_bNewGonio;
  Cgoniometer* m_poGoniometer;
  Cspatial* m_poSpatial;  // owned
  Cnonunf* m_poNonunf;    // owned
  Cstring m_sDescription;
  Cstring m_sDetector_key;
  Cstring m_sPrefix;
  double* m_pfPixelShiftArray;  // owned
  int m_a2nPixelShiftArrayDiv[2];
  double* m_pfProfileArray;     // owned
  int m_a2nProfileArrayDiv[2];

  static const Cstring ms_sDetectorNames;
  static const Cstring ms_sDetectorNumber;
  static const Cstring ms_sDetectorKey;
  static const Cstring ms_sDetectorDescription;
  static const Cstring ms_sDetectorVectors;
  static const Cstring ms_sDetectorDimensions;
  static const Cstring ms_sDetectorSize;
  // Most pixels a detector's dimensions may give in all: the pixels of the
  // largest image the readers fill (1 GiB of one-byte pixels).  Dimensions
  // that are negative or give more are refused as damaged, so that the
  // last pixel index and every grid or mask sized by them stay in range.
  static constexpr long long ms_llMaxPixels = 1LL << 30;

  Cdetector();
  Cdetector(Cimage_header& oHeader, const Cstring& sPre, bool bSpatial = true,
            bool bNonunf = true);
  ~Cdetector();
  // The goniometer, distortion and correction are owned: not copied.
  Cdetector(const Cdetector&) = delete;
  Cdetector& operator=(const Cdetector&) = delete;

  int nInitValues();
  int nInitValues(Cimage_header& oHeader, const Cstring& sPre, bool bSpatial = true,
                  bool bNonunf = true);
  int nUpdateFromHeader(Cimage_header& roHeader, const Cstring& rsPre, bool bSpatial = true,
                        bool bNonunf = true);
  int nUpdateHeader(Cimage_header* poHeader, const Cstring& sPre = "");
  int nList(int nFlag = 0);

  void vUpdateDDDN();
  int nCalcDDDNRotMat(float* pfRotMat, float* pfRotMatDeriv0 = nullptr,
                      float* pfRotMatDeriv1 = nullptr, float* pfRotMatDeriv2 = nullptr);
  int nCalcDDDNRotMat(double* pfRotMat, double* pfRotMatDeriv0 = nullptr,
                      double* pfRotMatDeriv1 = nullptr, double* pfRotMatDeriv2 = nullptr);
  int nCalcGetDDDN(float* pfDD, float* pfDN);
  int nCalcGetDDDN(double* pfDD, double* pfDN);

  int nScaleSOnPlate(const float* fS, float* fTS);
  int nScaleSOnPlate(const double* fS, double* fTS);
  int nScaleSOnPlateItr(float* fS, float* fTS, const float* fShift);
  int nScaleSOnPlateItr(double* fS, double* fTS, const double* fShift);

  int nCalcDetCoords(const float* fXR, const float* fS0, float* pfXmm, float* pfYmm,
                     float* pfPx0, float* pfPx1);
  double fCalcGetResolution(double fPx0, double fPx1, const float* fS0, double* pfX = nullptr,
                            double* pfChi = nullptr);
  int nCalcGetPixelFromThetaChi(double f2Theta, double fChi, double& fPix0, double& fPix1,
                                const float* fS0, bool bTruncateOutOfBounds = true);
  float fGetPixelDistance(float fPxA0, float fPxA1, float fPxB0, float fPxB1);
  int nDiff(Cdetector& oDetectorAdd, Cdetector& oDetectorSubtract);

  // Resolution range of the plate.
  int nGetResolution(const float* fS0, float* pfResoMin, float* pfResoMax,
                     float* pfResoMaxEdge = nullptr);
  int nGetResolution(const float* fS0, int nBorder, int nStep, float fMinFraction,
                     float* pfResoMin, float* pfResoMax, int nChiTestArraySize = 0,
                     double* pfResolutions = nullptr, double* pfChiCoverageArray = nullptr);

  // Refinement parameters: standard (datum values 0 to 5) and modified
  // (angles 0 to 2, then the rotated translation), with the derivatives of
  // DD with respect to each.
  int nGetStandardDetectorParams(double* a6fParams, int nStart = 0, int nCount = 6);
  int nSetStandardDetectorParams(double* a6fParams, int nStart = 0, int nCount = 6);
  int nGetModifiedDetectorParams(double* a6fParams, int nStart = 0, int nCount = 6);
  int nSetModifiedDetectorParams(double* a6fParams, int nStart = 0, int nCount = 6);
  int nCalcGetDDDNDerivStandard(double (*a6x3x3fDeriv)[3][3]);
  int nCalcGetDDDNDerivModified(double (*a6x3x3fDeriv)[3][3]);
  // Whole-pixel split of the K-alpha1, K-alpha2 and difference shifts.
  int nCalcPixelShiftBin(double* a2fKa1, double* a2fKa2, double (*a3x2x2fShiftBin)[2][2],
                         int (*a3x2x2nShiftBin)[2][2], int (*a3x2nShiftBin)[2]);

  // K-alpha doublet shifts: one spot, the grid of 20 x 20 pixel cells, the
  // interpolated shift at a position, and the ellipse check.
  int nCalcPixelShift(const float* fS0, double* a3fRotVec, double fLambda1, double fLambda2,
                      int nPix0, int nPix1, float* pfPixWave);
  int nCalcPixelShiftArray(Csource& oSource, Crotation& oRotation, Cgoniometer& oCrysGonio);
  int nCalcPixelShift(double fPix0, double fPix1, double* pfWaveShift0, double* pfWaveShift1);
  int nCheckReflnCharacteristics(double fCentPix0, double fCentPix1, double* a2x2fA,
                                 double* a2fb, double fc);

  bool bIsAvailable() const { return m_eThe_State != eDetector_unknown_state; }

 private:
  void vFreeOwned();
};
