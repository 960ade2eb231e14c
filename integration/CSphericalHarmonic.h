// Spherical-harmonic absorption surface and the spherical lookup mesh.
//
// CSphericalHarmonic models a smooth function of a direction on the sphere
// (polar angle and azimuth, degrees) optionally modulated by the scan
// rotation angle: real spherical harmonics up to order 5 times a Fourier
// series in the rotation angle, with coefficients found by least squares.
// Coefficient i + j x m_nIncidentCoeffs multiplies rotation term i and
// harmonic term j.
//
// CSphericalMesh fits each component of vectors observed at directions with
// that model and tabulates the fitted surface on an azimuth x polar grid.
#pragma once

#include "qmarray.h"

class CSphericalHarmonic {
 public:
  // Highest supported spherical-harmonic order.
  static const int ms_nMaxHarmonicOrder = 5;
  // Reject bits of a group code.
  static const int ms_nRejectWeak = 1;
  static const int ms_nRejectExcluded = 2;
  static const int ms_nRejectOutlier = 4;
  static const int ms_nRejectFewMembers = 8;

  double m_fSigma;                 // I/sigma below which a reflection is weak
  double m_fRejectSigma;           // outlier limit handed to the solver
  int m_nMaxIterations;            // rounds of nScale
  double m_fConvergeFraction;
  int m_nMinDataToParameterRatio;
  int m_nPrintFlag;                // a line per scan in nScale when non-zero
  int m_nHarmonicOrder;            // L, 0 to 5
  int m_nIncidentHarmonicOrder;    // N, highest Fourier order of the rotation
  int m_nCentroSymmetric;          // also use every observation at its mate
  int m_nCoeffs;                   // (L + 1)^2
  int m_nIncidentCoeffs;           // 2N + 1
  int m_nScans;
  int m_nTotalCoeffs;              // m_nCoeffs x m_nIncidentCoeffs
  itr<double> m_afHarmonicCoeffs;  // harmonic terms at the last direction
  double* m_pfHarmonicCoeffs;
  itr<double> m_afIncidentHarmonicCoeffs;  // rotation terms at the last angle
  double* m_pfIncidentHarmonicCoeffs;
  itr<int> m_anOutlierReject;      // outlier flags of the last fit
  itr<double> m_afFit;             // fitted coefficients
  itr<double> m_afFitSigma;        // their standard deviations

  CSphericalHarmonic();

  // Orders are held to 0..5 (harmonics) and 0 or more (rotation).
  void vSetHarmonics(int nHarmonicOrder, int nIncidentHarmonicOrder);
  void vSetScaleInfo(double fSigma, double fRejectSigma, int nMaxIterations,
                     double fConvergeFraction);
  void vSetPrint(int nPrintFlag) { m_nPrintFlag = nPrintFlag; }
  void vSetCentroSymmetric(int nCentroSymmetric) { m_nCentroSymmetric = nCentroSymmetric; }

  int nCalcHarmonics(double fPolar, double fAzi);
  int nCalcIncidentHarmonics(double fRot);

  int nFit(itr<double>& afValues, itr<double>& afValuesSigma, itr<double>& afPolar,
           itr<double>& afAzi, itr<double>& afScanRot, itr<int>& anUse);
  int nSimulate(itr<double>& afValues, itr<double>& afPolar, itr<double>& afAzi,
                itr<double>& afRotAngle);
  int nScale(itr<double>& afValues, itr<double>& afValuesSigma, itr<double>& afPolar,
             itr<double>& afAzi);
  int nScale(itr<double>& afValues, itr<double>& afValuesSigma, itr<double>& afPolar,
             itr<double>& afAzi, itr<int>& anGroup, itr<double>& afScanRot,
             itr<double>& afScaleFactorsOut);

  // Group code = reject x 10,000,000 + scan x 160,000,000 + group.
  void vSetGroupInfo(int& nCode, int nGroup, int nScan, int nReject);
  void vGetGroupInfo(int nCode, int& nGroup, int& nScan, int& nReject);

  // Axes: nine values, axis 0, axis 1, axis 2; null means x, y, z.
  void vVec3DToSpherical(double* pfVec, double& fPolar, double& fAzi,
                         double* pfAxisMatIn = nullptr);
  void vSphericalToVec3D(double fPolar, double fAzi, double* pfVec,
                         double* pfAxisMatIn = nullptr);

  int nGetSetHarmonicCoeffs(bool bGet, itr<double>& afHarmonicCoeffs);
  int nList();
  // Endless self-test of fit and evaluation with random frames; never returns.
  [[noreturn]] void nTest();

 private:
  void vSizeTerms();
  double fEvaluate(double fPolar, double fAzi, double fRot);
};

class CSphericalMesh {
 public:
  CSphericalHarmonic m_oHarmonics;
  int m_nDim0Azi;
  double m_fStep0Azi;
  int m_nDim1Polar;
  double m_fStep1Polar;
  int m_nNumContrib;
  int m_nNumContribAtLastRecompute;
  int m_nWidth;
  itr<double> m_afOrigItems;       // m_nWidth values per contribution
  itr<double> m_afOrigItemsSigma;  // one sigma per contribution
  itr<double> m_afPolar;
  itr<double> m_afAzi;
  itr<double> m_afMeshValues;      // m_nWidth values per cell, azimuth fastest
  itr<double> m_afValues;          // one component over all contributions

  CSphericalMesh();

  void vInit(int nHarmonicOrder, int nWidth, double fMaxPolar, double fPolarStep,
             double fAziStep);
  void vClear();
  // 0, or 1 when pfItems is null.
  int nAdd(double fPolar, double fAzi, double fSigma, double* pfItems);
  int nRecompute();
  // The tabulated values of the cell holding the direction; 1 when nothing
  // was added or contributions were added since the last nRecompute.
  int nGet(double fPolar, double fAzi, double* pfItems);

  int nGetNumContrib() const { return m_nNumContrib; }
  int nGetNumContribSinceLastCompute() const {
    return m_nNumContrib - m_nNumContribAtLastRecompute;
  }
  bool bReadyToAdd() const { return m_nWidth > 0; }
};
