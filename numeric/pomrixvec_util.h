// Sorting of parallel arrays, reverse-communication optimisers, curves,
// integer maps, rounding, plot files, ellipses and integer helpers.
#pragma once
#include "pomrixvec.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Cstring.h"
#include "qmarray.h"

#ifndef POMRIX_WORD_DEFINED
#define POMRIX_WORD_DEFINED
typedef uint16_t POMRIX_WORD;
#endif

// ---------------------------------------------------------------------------
// Sorting
// ---------------------------------------------------------------------------

// Keys and tolerances of the comparators below; the caller sets them right
// before each sort (one sort using them at a time per process).
extern float* g_pfCmpFloats;
extern double* g_pfCmpDoubles;
extern int* g_pnCmpInts;
extern Cstring* g_psCmpCstrings;
extern float g_fCmpFloatsTol;
extern double g_fCmpDoublesTol;

// Registry of the arrays that qsort_swap_arrays reorders together: the base
// address and the element size in bytes of each, the array being sorted
// first.  Cleared and refilled by the caller for each sort.
extern itr<void*> g_apvSwapPointers;
extern itr<int> g_anSwapSizes;

// Comparators in the form qsort expects: 1 when the first key is greater,
// -1 when it is less (or when either is NaN), 0 when equal.  The _rel forms
// take int indices into the key array named by the matching global.
int float_cmp(const void* pv1, const void* pv2);
int double_cmp(const void* pv1, const void* pv2);
int int_cmp(const void* pv1, const void* pv2);
int unsigned_short_int_cmp(const void* pv1, const void* pv2);
int float_cmp_rel(const void* pv1, const void* pv2);
int double_cmp_rel(const void* pv1, const void* pv2);
int int_cmp_rel(const void* pv1, const void* pv2);
// As int_cmp_rel, equal keys ordered by their index.
int int_cmp_rel_2(const void* pv1, const void* pv2);
int Cstring_cmp_rel(const void* pv1, const void* pv2);
// 1 when a > b + tolerance, -1 when b - tolerance > a, else 0.
int float_cmp_tol(const void* pv1, const void* pv2);
int double_cmp_tol(const void* pv1, const void* pv2);

// Quicksort (not stable) of num elements of width bytes at base, moving
// elements only through myswap.
void qsortswap(void* base, size_t num, size_t width,
               int (*compare)(const void*, const void*),
               int (*myswap)(const void*, const void*, size_t));

// Swap callback for qsortswap: exchanges the two elements (located in the
// first registered array) in every registered array.  Returns 0.
int qsort_swap_arrays(const void* elem1, const void* elem2, size_t width);

// ---------------------------------------------------------------------------
// Reverse-communication optimisers: the caller evaluates its function at the
// point handed out and calls again with the value.  All state is process-
// wide, so each optimiser runs one problem at a time.
// ---------------------------------------------------------------------------

// Downhill simplex state.
extern int m_nSimplexState1;  // 0 collecting vertex values, 1 iterating
extern int m_nSimplexState2;  // vertex expected next, or the pending trial
extern int m_nSimplexPoints;  // N: coordinates per point and vertices in use
extern itr<double> m_aafParamPointVectors;  // vertex i at i N .. i N + N - 1
extern itr<double> m_afParamPointValues;
extern itr<double> m_afParamPointSum;

// Multi-start driver state.
extern int m_nMultiOptimizeBatchSize;
extern int m_nMultiOptimizeBestToPickInBatch;
extern int m_nMultiOptimizeNumTrials;
extern int m_nMultiOptimizenNumInitialSolutions;
extern int m_nMultiOptimizeNumParams;
extern bool m_bMultiOptimizeMinimize;
extern bool m_bMultiOptimizePrint;        // print each change of a slot
extern double m_fMultiOptimizeMaxDist;    // distance below which a result is near a slot
extern bool m_bMultiOptimizeInitialized;
extern int m_nMultiOptimizeCount;
extern int m_nMultiOptimizeTrialCount;
extern itr<double> m_afMultiOptimizeBestValues;
extern itr<double> m_afMultiOptimizeBestParams;
extern itr<double> m_afMultiOptimizeLastBestParams;
extern itr<double> m_afMultiOptimizeDistWeighting;
extern itr<double> m_afMultiOptimizeLastParamsOut;

// Not a general minimiser: its N vertices span only N - 1 of N dimensions.
// Downhill simplex iteration.  A non-null pafStep starts a new run with its
// values as step sizes; its vertices, one per step size, are random signs
// times the steps, and the value passed with the start is taken for vertex
// 0.  Every call passes the value of the point handed out last.  0: evaluate
// afDelta and call again; 1: converged, afDelta holds the result; 2: failed
// (every vertex value 1e10 or more, no progress, or fewer than two step
// sizes).
int nSimplexRun(double fValue, itr<double>& afDelta, itr<double>* pafStep);

// Multi-start driver.  nBatchSize > 0 sets up (afParams: the distance
// weights, or empty for weights 1); otherwise fValue is the result for the
// afParams handed out last.  0: afParams holds the next start; 1: finished,
// afParams and fValue hold the best result; 2: error.
int nMultiOptimize(double& fValue, itr<double>& afParams, bool bMinimize, int nBatchSize,
                   int nBestToPickInBatch, int nNumTrials, int nNumInitialSolutions);

// Bisection for the x at which a monotonic function reaches fResultTarget.
// nState starts at 0; each call passes the result at the fTest handed out.
// 0: evaluate fTest and call again; 1: converged, fTest holds the answer;
// 2: the target is not between the results at fMin and fMax.
int nBisection(int& nState, double fMin, double fMax, double& fTest, double fTestResult,
               double fResultTarget, double fTestTol);

// ---------------------------------------------------------------------------
// Curves, integer maps, rounding and plot files.  Tabulated functions are
// growable arrays on a regular x grid: element i at x = start + step i.
// ---------------------------------------------------------------------------

// Second derivatives pfYpp[0..nPoints-1] of the interpolating cubic spline
// through (pfX, pfY); an end slope above 9.9e29 makes that end natural.
// Fewer than two points give second derivatives of 0.  Returns 0.
int nSplineCompute(double* pfX, double* pfY, int nPoints, double fYp0, double fYpN,
                   double* pfYpp);

// The spline's value at fX within one interval, given its two ends (in
// either order) with their values and second derivatives.  An interval of
// zero width gives the value at its ends.
double fSplineCalc(double fX, double fX1, double fY1, double fYpp1, double fX2, double fY2,
                   double fYpp2);

// Tabulates the inverse x(y) of a monotonic table afFunctionY on the grid
// fInvStartY + fInvStepY j.  With bForceMonotonic a table that both rises
// and falls is first made monotonic in place in the direction of the
// majority of its steps.  0, or 1 for an empty or non-monotonic table, a
// value that cannot be bracketed, or a grid that cannot be formed.
int nInvFunc(double fStartX, double fStepX, itr<double>& afFunctionY, double fInvStartY,
             double fInvEndY, double fInvStepY, itr<double>& afInvFunctionX,
             bool bForceMonotonic);

// Upper (nMode 0) or lower (any other mode) monotone envelope of a curve on
// [nRangeLower, nRangeUpper] (nRangeUpper -1: to the last point): a curve
// that does not rise on either side of its peak.  Dips are bridged by
// straight lines by index, or by x when pafDataXIn is given.  Outside the
// range the output equals the input.  Returns 0.
int nUpperLowerEnvelope(int nMode, itr<double>& afDataYIn, itr<double>& afDataYOut,
                        int nRangeLower, int nRangeUpper, itr<double>* pafDataXIn);

// One-to-many integer map held in one array: element 0 the number of keys
// n, element k + 1 the position of key k's newest node (-1: none), then
// nodes of two elements each (position of the next older node or -1, value).
int nCreateMapping(itr<int>& anMap, int nNumEntries);
// Adds nTo to key nFrom (nothing when bPruneDuplicates and nTo is already
// there).  1 for an empty map or a key outside 0 to n - 1, else 0.
int nAddToMapping(itr<int>& anMap, int nFrom, int nTo, bool bPruneDuplicates);
// anTo receives key nFrom's values, newest first (bFIFO: oldest first).
// 1 for an empty map or a key outside 0 to n - 1, else 0.
int nGetMapping(itr<int>& anMap, int nFrom, itr<int>& anTo, bool bFIFO);

// Rounding modes: 1 rounds the magnitude up, 2 down, any other to nearest
// with halves away from zero.
double dRoundOff(double dIn, int nDecDigits, POMRIX_WORD wCtrl);
// dRoundOff(dIn / nMultInteger, 0, wCtrl) nMultInteger; dIn for
// nMultInteger < 1.
double dGetNearestMultipleInteger(double dIn, int nMultInteger, POMRIX_WORD wCtrl);
// The member of anCheckValues nearest to fIn; ties go to the larger member
// (mode 1), the smaller (mode 2) or the first (other modes).  An empty list
// gives fIn rounded by the mode.
int nGetNearestIntFromVector(double fIn, std::vector<int>& anCheckValues, POMRIX_WORD wCtrl);

// "x y" plot files.  A non-empty name is remembered and its file created;
// a null or empty name appends to the file remembered last (this form
// separating the curves with a blank line).  x is pafX's element, or the
// index when pafX is null; or fStartX + fStepX i.  0, or 1 when the file
// cannot be opened.
int nPlot(const char* pcName, itr<double>& afY, itr<double>* pafX);
int nPlot(const char* pcName, itr<double>& afY, double fStartX, double fStepX);

// True, after a note on standard output, for an empty argument or a single
// backslash.
bool bIsSkipCommandLineArgument(const char* sArg);

// ---------------------------------------------------------------------------
// 2D ellipses.  An ellipse is given by coefficients A (2 x 2, column-major),
// b (2) and c relative to a reference point the caller keeps: a point p
// (relative to it) lies on the boundary when p'Ap + b'p + c = 1, inside
// when the value is below 1.  Angles are degrees.
// ---------------------------------------------------------------------------

// Centre (relative to the reference point), semi-axes (major first) and the
// tilt of the major axis in [0, 360).  0, or 1 when the coefficients
// describe no ellipse (A singular or not positive definite, or the centre
// not inside).
int nGetEllipsoidTiltAngleCenter(double* a2x2fEllipsoidA, double* a2fEllipsoidb,
                                 double fEllipsoidc, double* a2fRelOffset,
                                 double* a2fMajorMinor, double* pfRotOffset);

// A[0] x^2 + (A[1] + A[2]) x y + A[3] y^2 + b[0] x + b[1] y + c at
// (fPix0, fPix1).
double fEvalEllipse(double fPix0, double fPix1, double* pfA, double* pfb, double* pfc);

// Coefficients of the ellipse with semi-axes a2fMajorMinor, centre
// a2fRelOffset and tilt fRotOffset, fitted through eight boundary points and
// the centre; 0, or 1 when the fit fails.
int nBuildEllipse(double* a2fMajorMinor, double* a2fRelOffset, double fRotOffset,
                  double* a2x2fEllipsoidAOut, double* a2fEllipsoidbOut,
                  double* pfEllipsoidcOut);
// The circle of radius fRadius around the reference point; 0.
int nBuildEllipse(double fRadius, double* a2x2fEllipsoidA, double* a2fEllipsoidb,
                  double* pfEllipsoidc);

// An ellipse around both ellipses, relative to pfOffset1 (the inputs are
// not changed), fitted through the boundary points of each that lie outside
// the other; when one ellipse lies inside or on the other (identical ones
// included) the result is the larger one as given.  0, or 1 (outputs
// untouched) when either is no ellipse, the fit is underdetermined, or its
// result is no ellipse (not positive definite, or its centre not inside).
int nMergeEllipsoids(double* pfOffset1, double* a2x2fEllipsoidA1, double* a2fEllipsoidb1,
                     double fEllipsoidc1, double* pfOffset2, double* a2x2fEllipsoidA2,
                     double* a2fEllipsoidb2, double fEllipsoidc2, double* a2x2fEllipsoidAOut,
                     double* a2fEllipsoidbOut, double* pfEllipsoidcOut);

// Rewrites b and c in place for the reference point moving from fCentIn to
// fCentOut; A is not changed.
void vConvertEllipsoidRelative(double* a2x2fEllipsoidAIn, double* a2fEllipsoidb,
                               double* pfEllipsoidc, double fCentIn0, double fCentIn1,
                               double fCentOut0, double fCentOut1);
void vConvertEllipsoidRelative(float* a2x2fEllipsoidAIn, float* a2fEllipsoidb,
                               float* pfEllipsoidc, double fCentIn0, double fCentIn1,
                               double fCentOut0, double fCentOut1);

// ---------------------------------------------------------------------------
// Rotation axes
// ---------------------------------------------------------------------------

// The rotation angle about the unit axis a3fE3 of smaller magnitude (from
// the arcsine solutions) that brings a3fXRC onto the sphere of radius 1
// around a3fS0, or -9999 when there is none; a3fXRCR (optional) receives
// the rotated vector.
double fCalcRotationOffset(double* a3fE3, double* a3fS0, double* a3fXRC, double* a3fXRCR);

// Unit axis and angle in [0, 360) of a rotation matrix (first index the
// column); 1 when the matrix is nearly zero.
int nDeconvMat3DVec3DRot1(double fMatrix[3][3], double* pfVector, double* pfRot);

// ---------------------------------------------------------------------------
// Integer helpers (3 x 3 matrices column-major)
// ---------------------------------------------------------------------------

// The determinant; when it is not 0 and pnMat2 is not null, pnMat2 receives
// the adjugate (the inverse times the determinant).
int nInvMat3D(int* pnMat1, int* pnMat2);
// pnVec2 = M pnVec1.
void vMulMat3DVec3D(int* pnMat, int* pnVec1, int* pnVec2);
// True when nFactor > 0 divides every component.
bool bDivides(int nDim, int* pnVec, int nFactor);
// True when the components share a factor greater than 1 (false for a zero
// vector).
bool bDivides(int nDim, int* pnVec);

// Marks with 1 in anPointsInHull the points (x, y pairs) that have the
// strictly largest positive projection in one of 2 nNumPoints directions,
// 0 the others; 0.
int nConvexHull(int nNumPoints, double* aa2fPoints, int* anPointsInHull);
