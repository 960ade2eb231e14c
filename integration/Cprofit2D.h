// Two-dimensional reflection profile records.
//
// A tProfitRec is a normalised image of one reflection on a fixed grid
// (process-wide, set by the constructor that takes dimensions), with its
// variances, brought to a common centre so that profiles of different
// reflections can be summed into model profiles and a model profile can be
// scaled onto an observed one.  A record either owns its two arrays or wraps
// arrays that belong to someone else (the cells of an interpolation mesh,
// laid out as columns x rows values, columns x rows variances and one double
// with the contributor count).
#pragma once

#include "Cstring.h"
#include "qmarray.h"

class Cimage;

class tProfitRec {
 public:
  // Grid shared by all records: columns, rows, columns x rows; and the grid
  // pixel on which every loaded profile's centre of gravity is placed.
  static int ms_a3nDim[3];
  static int ms_a2nCOG[2];
  // One int per grid pixel; each load sets the pixels it touched to 1.
  static itr<int> ms_anInUse;
  // The value that marks a source pixel outside the reflection.
  static constexpr float ms_fOutsideValue = -99999.0f;

  double* m_pfX;        // grid values, columns fastest
  double* m_pfVar;      // their variances
  double m_fContrib;    // number of contributing profiles
  double m_fIntensity;  // observed intensity of the last load
  double m_fNominalVar; // nominal variance scaled like the values
  bool bHasX;           // owns m_pfX
  bool bHasX2;          // owns m_pfVar

  // Sets the grid to pnDim[0] x pnDim[1], allocates both arrays, clears.
  explicit tProfitRec(int* pnDim);
  // Allocates both arrays for the current grid, clears.
  tProfitRec();
  // Wraps two arrays of the current grid's size; not owned.
  tProfitRec(double* pfX, double* pfVar, double fContrib);
  ~tProfitRec();
  tProfitRec(const tProfitRec&) = delete;
  tProfitRec& operator=(const tProfitRec&) = delete;

  void vClear();
  // Adds the other record's values, variances and contributor count; 0.
  int nAdd(tProfitRec& oOther);
  // Centre of gravity (column, row) of the values; 0.
  int nCalcCOG(double* pfCOG);
  // Loads an observed profile of pnDim[0] x pnDim[1] pixels (-99999 marks a
  // pixel outside the reflection; pfDataVar may be null); pfCOG (may be
  // null) overrides the centre of gravity.  0, or 1 when the observed sum is
  // 1 or less (or the centre is not a usable number).
  int nLoad(float* pfDataX, float* pfDataVar, float fNominalVar, int* pnDim, double* pfCOG);
  // Scales this model record onto the observed record oRaw; 0, or 1 when the
  // model has no positive pixel (intensity 0, variance 1e20).
  int nScale(tProfitRec& oRaw, double& fIntensity, double& fVariance, double& fCorr);
  // Writes the values into an image at the origin (pnOrigin may be null); a
  // negative fScale makes the written values sum to -fScale.  0.
  int nSave(Cimage& oImage, int* pnOrigin, double fScale);
  // Writes an unsigned 16-bit image: oAverage above, oRaw (times fScale)
  // below, named sName (up to ".img"), a running counter and ".img".  0.
  int nDiagnostic(Cstring& sName, tProfitRec& oRaw, tProfitRec& oAverage, double fScale);

  // Number of grid values the record's arrays hold.
  int nNumPoints() const { return m_nPoints; }

 private:
  int m_nPoints;  // values per array (the grid size when the arrays were made)
  void vAllocate();
};

// Merge callback of interpolation-mesh cells holding summed profiles:
// pfInData points at the tProfitRec being added, pfOutData at the cell.  0.
int tProfitRec_nAddFunctionPerSlice(int nDataPoints, double* pfInData, double* pfOutData);
