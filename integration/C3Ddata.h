// The shoebox: a three-dimensional box of pixel values around one reflection,
// made of the same rectangle of detector pixels taken from a run of
// consecutive images (slices).
//
// A shoebox carries the settings of the spot analysis (C3DdataInput), the
// results of that analysis (C3DdataOutput), its voxels and nineteen
// per-slice float arrays, all in one block.  The per-voxel mask and the
// scratch arrays of the analysis are shared by every shoebox of the process,
// so only one shoebox can be analysed at a time and a shoebox's mask stays
// valid only until the next one is analysed.
#pragma once

#include <cstdint>

#include "Cstring.h"

class Cimage;
class Crefln;
class Cprofit2DPerSlice;

enum e3Ddata_types {
  e3Ddata_ushort = 0,  // unsigned 16-bit
  e3Ddata_int = 1,     // signed 32-bit
  e3Ddata_float = 2,   // 32-bit float
  e3Ddata_double = 3   // 64-bit float
};

// Settings of the spot analysis.
class C3DdataInput {
 public:
  float m_fDetectorGain;            // counts per photon, used in variances
  float m_a2fShiftKa1[2];           // pixel shift of the Ka1 component
  float m_a2fShiftKa2[2];           // pixel shift of the Ka2 component
  float m_a2x2fEllipsoidAIn[2][2];  // ellipse given from outside; used when [0][0] > 0
  float m_a2fEllipsoidbIn[2];
  float m_fEllipsoidcIn;
  float m_fUseBackgroundBorder;
  float m_fOnEdgeMaxPercent;        // fraction of a slice's intensity allowed on the box edges
  float m_fMinPercentBackground;
  float m_fSigmaAboveBackground;    // background sigmas above which a pixel is high
  float m_fSigmaBelowBackground;    // background sigmas below which a pixel is low
  int m_nBackgroundBorder;          // width of the border grown around high pixels
  float m_fFattening;               // factor on the outward offsets of the ellipse fit
  float m_fFractionIntense;         // fraction of the intensity in the intense range
  float m_fMosaicityLowestSpotIoverSig;
  int m_nMinPeakRad;                // radius of the peak capsule around the centroid
  int m_nIntegrateWeakFlag;         // 0, 1 or above 1: slices without a contiguous peak
  bool m_bFitToPlanar;              // per-slice background plane instead of a constant
  bool m_bPrint;
  bool m_bSpotChase;                // the centroid follows the spot from slice to slice
  bool m_bUsePerSliceBackground;
  bool m_bProfileFitWeak;           // profile-fit the slices through m_poProfit
  bool m_bIncludeSat;               // include saturated pixels
  float m_fMinProfitPeakIntensity;  // minimum intensity to feed the per-slice profiles
  int m_a3nHKL[3];

  C3DdataInput() { vInit(); }
  void vInit();
  void vCopy(const C3DdataInput& oOther);
};

// Results of the spot analysis.
class C3DdataOutput {
 public:
  float m_fAvgBackgroundAvg;
  float m_fAvgBackgroundSigma;
  float m_a3fAvgBackground[3];      // average background plane (a, b, c)
  float m_a3fCentroid[3];           // shoebox coordinates, pixel centres at +0.5
  float m_fRotSigma;
  float m_fPeakIntensity;
  float m_fPeakIntensitySigma;
  float m_fPeakBackgroundSigma;
  float m_a3fPeakSize[3];           // mean peak width, height, number of slices
  float m_fPeakMinValue;
  float m_fPeakMaxValue;
  float m_fPeakSharpness;
  float m_a3fPeakMaxValue[3];       // x, y of the strongest central pixels, and their slice
  int m_nPeakStart;
  int m_nPeakEnd;
  int m_nIntensePeakStart;
  int m_nIntensePeakEnd;
  int m_nCentroid;                  // slice of the centroid
  int m_a2x2nEllipsoidRange[2][2];  // x0, x1, y0, y1 covered by the peak ellipses
  int m_nSatCount;
  float m_a2x2fEllipsoidA[2][2];    // ellipse of the centroid slice
  float m_a2fEllipsoidb[2];
  float m_fEllipsoidc;
  float m_a3fAbsCentroid[3];        // detector pixel x, y and image number
  float m_fRotWidth;                // rotation width in slices given to the analysis

  C3DdataOutput() { vInit(); }
  void vInit();
  void vCopy(const C3DdataOutput& oOther);
  void vGetCentroid(float* pfCentroid) const;
  void vGetPeakSize(float* pfSize) const;
  void vGetPeakStartEnd(int* pnStart, int* pnEnd) const;
  void vGetIntensePeakStartEnd(int* pnStart, int* pnEnd) const;
};

class C3Ddata : public C3DdataInput, public C3DdataOutput {
 public:
  // Number of per-slice float arrays that follow the voxels in the block.
  static const int ms_nNumScratch = 19;

  // Per-slice flag bits (per-slice array 9).
  static const int ms_nPerSliceInMosaicity = 1;
  static const int ms_nPerSliceCentroid = 2;
  static const int ms_nPerSliceIntegrateWeak = 4;
  static const int ms_nPerSlicePostRefineNotInStatisticalMosaicity = 8;
  static const int ms_nPerSlicePostRefineNotInRmergeMosaicity = 16;

  // Bits of the per-voxel mask.
  static const int ms_nHighMask = 1;
  static const int ms_nEllipsoidMask = 2;
  static const int ms_nBorderMask = 4;
  static const int ms_nLowMask = 8;
  static const int ms_nSatMask = 16;
  static const int ms_nBadMask = 32;
  static const int ms_nReservedMask = 64;
  static const int ms_nCentroidPixelMask = 128;
  static const int ms_nContiguousHighMask = 256;
  static const int ms_nMinPeakPixels = 512;
  static const int ms_nBoundaryPeakPixels = 1024;

  // ---- own fields (in this order) ----
  e3Ddata_types m_eType;
  Cimage* m_poImage;     // image last filled from or converted with; not owned
  int m_nExt[3];         // columns, rows, slices
  int m_nAlloc;          // capacity: (columns x rows + 19) x slices
  int m_nFilled[3];      // extents filled so far; [2] is the next slice to fill
  int m_nOrigOffset[3];  // detector column and row of voxel (0, 0), image of slice 0
  // Views of the one block; voxel (x, y, z) is element
  // x + ext0 x (y + ext1 x z).  m_pflData owns the block.
  float* m_pfData;
  double* m_pflData;
  unsigned short* m_puiData;
  int* m_pnData;
  float* m_apfScratchFloat[ms_nNumScratch];  // the per-slice arrays in the block

  // ---- process-wide state ----
  static int ms_nNumObjects;
  static int* ms_pnMask;             // per-voxel mask, ms_nAllocSmooth ints
  static float* ms_pfMask;
  static float* ms_pfPrint;          // values of the mask printout
  static int ms_nAllocSmooth;
  static int* ms_apnScratchInt[2];   // 1 and 16 ints per pixel of the largest slice
  static int ms_nAllocScratchInt;    // pixels of the largest slice
  static int ms_nSpecialOptions;     // option bits of the analysis, -1 until read
  static Cprofit2DPerSlice* m_poProfit;  // set by the host program; not owned

  // ---- construction and memory ----
  C3Ddata();
  C3Ddata(int nExt0, int nExt1, int nExt2, int nOrig0, int nOrig1, int nOrig2,
          e3Ddata_types eType);
  C3Ddata(const C3Ddata& oOther);
  C3Ddata& operator=(const C3Ddata&) = delete;
  ~C3Ddata();

  int nInitValues();
  void vGetMemory(e3Ddata_types eType);
  void vCheckMemory();
  void vFreeMemory(double** ppBlock);
  void vAllocScratch(int nMode);
  static void vFreeScratch();

  // Number of voxels (ext0 x ext1 x ext2), 0 when an extent is not positive.
  int64_t nVoxels() const;

  // ---- per-slice arrays ----
  float* pfGetPerSliceIntensity() { return m_apfScratchFloat[0]; }
  float* pfGetPerSliceSigma() { return m_apfScratchFloat[1]; }
  float* pfGetPerSliceProfitIntensity() { return m_apfScratchFloat[2]; }
  float* pfGetPerSliceProfitSigma() { return m_apfScratchFloat[3]; }
  float* pfGetPerSliceBackground() { return m_apfScratchFloat[6]; }  // 3 floats per slice
  float* pfGetPerSliceBackgroundSigma() { return m_apfScratchFloat[18]; }
  // Detector position of a competing spot on a slice; (0, 0) when none.
  void vSetCompetingSpot(int nSlice, float fX, float fY);
  void vGetCompetingSpot(int nSlice, float* pfX, float* pfY) const;

  // ---- filling, conversion and whole-box operations ----
  int nFill2D(Cimage* poImage, int nSlice);
  int nConvertToFloat(Cimage* poImage, C3Ddata* poDest);
  int nCopyFrom(const C3Ddata& oOther);
  bool bIntersect(const C3Ddata& oOther, int* pnBounds) const;
  C3Ddata& operator+=(C3Ddata& oOther);
  int nCalcGetMax(int* pnX, int* pnY, int* pnZ, float* pfMax) const;
  void vZero();
  int nCountZeros(long* plCount);
  int nResetLowValues(float fLimit, float fValue);
  int nWrite(const Cstring& sName, int nDir, Crefln* poRefln);
  int nList(int nType);

  // ---- spot analysis ----
  // Analyses the shoebox for a predicted centroid (detector column, row,
  // image number) and a rotation width in slices; the result is the set of
  // reflection error bits found (1 << Crefln error code), 0 when clean.
  int nCalcMask(const float* pfCentroid, float fRotWidth);
  // The analysis for a guess relative to the box in its middle slice.
  int nCalcGetPeakInfo(float* pfCentroid, float* pfIntensity, float* pfSigma,
                       float* pfBackground, float* pfBackgroundSigma, float* pfPeakSize);
  int nAddRogue(int) { return 0; }
  void vTermRogue() {}

  // ---- steps of the analysis on one slice (shared mask ms_pnMask) ----
  // Background plane, average, SD, central maximum and its centroid, and the
  // sums of the spot area; 0 or the Background error bit.
  int nBackgroundAvgSD(int nSlice, float afPlane[3], float* pfAvg, float* pfSD, float* pfMax,
                       float afMaxCent[2], float afSpot[3]);
  // The centroid track: add an observation (bAdd, nSlice >= 0), empty it
  // (bAdd, nSlice < 0) or evaluate it at nSlice into pnCent (pfCent is the
  // fallback when the track is empty).
  static void vGetShiftedCentroid(float* pfCent, double fWeight, int nSlice, bool bAdd,
                                  int* pnCent);
  static int nFindBestCentroidSlice(const float* pfCent, const float* pfSliceValue, int nStart,
                                    int nEnd);
  // 0 when a contiguous peak is found around pnCent, 1 otherwise.
  int nCalcContiguous(int nSlice, int nHighBit, int nContiguousBit, int* pnCent);
  // Ellipse fitted to the contiguous peak; moves pnCent to the centre of its
  // extreme points; 0 or the IntProblem error bit.
  int nCalcEllipsoid(int nSlice, int* pnCent, float A[4], float b[2], float& c);
  int nCalcEllipsoidBitmask(int nSlice, int* pnCent, int nMaskBit, float A[4], float b[2],
                            float c, int anRange[4], float* pfPlane);
  // 0 or the UnaccountedPix error bit.
  int nCheckFuzzySpotShape(int nSlice);
  void vGetPerSliceEllipsoidRelObsCent(int nSlice, float A[4], float b[2], float* pfC,
                                       float* pfObsCent);
  void vGet2DPeakAreaPixelsCount(int& nContiguous, int& nEllipsoid, int& nBoundary);
  int nPrintMask(bool bAllSlices, int nMaskBit);
  int nLoadPrint(bool bFlag);
  float* pfGetPrintMask() { return ms_pfPrint; }

 private:
  // Size in doubles of the block that extents and type need; -1 when the
  // box is too large.
  static int64_t lBlockDoubles(const int* pnExt, e3Ddata_types eType);
  // Float word at which the per-slice arrays start for extents and type.
  static int64_t lScratchWord(const int* pnExt, e3Ddata_types eType);
  // Allocates a block for the current extents and type (none without
  // voxels), points the views and per-slice arrays at it and zeroes the
  // per-slice arrays; any old block must have been released.
  void vNewBlock(e3Ddata_types eType);
  void vSetViews(double* pdBlock);
  void vSetScratchPointers();
  void vClearBlock();
  // Voxel value as float whatever the type.
  float fVoxel(int64_t lIndex) const;
  // True when slice nSlice can be worked on: float voxels, a block and a
  // mask large enough for it.
  bool bSliceReady(int nSlice) const;

  int64_t m_lBlockDoubles;  // doubles allocated in the block

  static int ms_a2nIP2Offsets[2];  // pixel offsets of a second imaging plate
  static bool ms_bIP2OffsetsRead;
};
