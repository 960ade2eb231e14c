// Eigen decomposition, FFT, matrix compression, convolution, least squares
// and related solvers of the numerical library.
//
// Storage conventions (see also pomrixvec.h):
// - Packed symmetric storage (the Jacobi vEigen): the upper triangle of an
//   nDim x nDim symmetric matrix packed by columns, element (i, j) with
//   i <= j at index i + j (j + 1) / 2, so diagonal element j is at
//   j (j + 3) / 2.
// - 1-based storage (vTRED2, vTQLI, vEigsrt): vectors indexed 1..nDim and
//   matrices given as arrays of row pointers indexed [1..nDim][1..nDim]
//   (the same convention as the 1-based arrays of qmsvd.h).
// - Complex data (nFFT1D): nSize complex values stored as 2 nSize reals,
//   real and imaginary part of each value in turn, from index 0.
#pragma once

#include "pomrixvec.h"
#include "qmarray.h"

// ---------------------------------------------------------------------------
// Eigen decomposition of real symmetric matrices
// ---------------------------------------------------------------------------

// Cyclic Jacobi method on the packed symmetric matrix pfA (overwritten):
// afterwards its diagonal positions hold the eigenvalues in descending
// order.  nMode 0: pfR (nDim x nDim, column-major) is set to the identity
// first and receives the unit eigenvectors as columns in the order of the
// eigenvalues; any other nMode leaves pfR untouched.  A matrix without
// off-diagonal elements returns at once, its diagonal left in input order.
// The float overload warns on standard output when pfA and pfR are the same
// array (and goes on); it computes in double internally.
void vEigen(int nDim, int nMode, float* pfA, float* pfR);
void vEigen(int nDim, int nMode, double* pfA, double* pfR);

// Householder reduction of the symmetric 1-based ppfMat to tridiagonal form:
// pfDiag[1..nDim] the diagonal, pfOffDiag[2..nDim] the subdiagonal
// (pfOffDiag[1] = 0); ppfMat is replaced by the orthogonal transformation.
void vTRED2(int nDim, float** ppfMat, float* pfDiag, float* pfOffDiag);
void vTRED2(int nDim, double** ppfMat, double* pfDiag, double* pfOffDiag);

// QL method with implicit shifts on the tridiagonal matrix (pfDiag,
// pfOffDiag as vTRED2 leaves them): the eigenvalues go to pfDiag and the
// eigenvectors become the columns of ppfEigenVecs (which holds the
// transformation from vTRED2, or the identity); pfOffDiag is destroyed.
// At most 30 iterations per eigenvalue: when one needs more,
// "Too many iterations in vTQLI!\n" is written to standard output and the
// routine returns at once with the values found so far.
void vTQLI(int nDim, float* pfDiag, float* pfOffDiag, float** ppfEigenVecs);
void vTQLI(int nDim, double* pfDiag, double* pfOffDiag, double** ppfEigenVecs);

// Sorts the 1-based eigenvalues into descending order and swaps the
// eigenvector columns with them (among equal values the last is taken).
void vEigsrt(int nDim, float* pfEigval, float** ppfEigvec);
void vEigsrt(int nDim, double* pfEigval, double** ppfEigvec);

// Closed-form eigen decomposition of a 2 x 2 matrix (first index the
// column): eigenvalues into a2fEigenVals (larger first), unit eigenvectors
// as columns of a2x2fEigenVec.  0, or 1 when there is no real eigenvalue or
// a double eigenvalue without two eigenvectors (outputs then partly
// written).
int nEigen2D(double a2x2fMat[2][2], double a2x2fEigenVec[2][2], double* a2fEigenVals);

// Real roots of fA x^2 + 2 fB x + fC = 0 (note the factor 2) into pfV[0]
// and pfV[1]; returns their number (0, 1 or 2).  Two roots come in the
// order (sqrt(D) - fB) / fA, (-fB - sqrt(D)) / fA with D = fB^2 - fA fC.
int nSolveQuadratic(double fA, double fB, double fC, double* pfV);

// ---------------------------------------------------------------------------
// FFT
// ---------------------------------------------------------------------------

// In-place radix-2 complex FFT of nSize complex values: nSign +1 computes
// the sums of x_k exp(+2 pi i jk / nSize), -1 those with the minus sign; no
// normalisation.  0, or 1 (data untouched) when nSize is not a power of 2.
int nFFT1D(int nSize, int nSign, float* pfData);
int nFFT1D(int nSize, int nSign, double* pfData);

// In-place FFT of nSize reals (a power of 2, at least 2).  nSign 1: forward
// transform in packed form (pfData[0] and pfData[1] the real values of the
// first and the last frequency, then the positive-frequency complex
// values); any other nSign: the inverse, which returns nSize / 2 times the
// data that was transformed.  0, or 1 (data untouched) for a size that is
// not a power of 2 of at least 2.
int nRealFFT1D(int nSize, int nSign, double* pfData);

// ---------------------------------------------------------------------------
// Matrix compression
// ---------------------------------------------------------------------------

// Removes in place the rows and columns flagged non-zero in pnDelFlags from
// the nNumRowsCols x nNumRowsCols column-major pfMatrix and the entries of
// pfVector (which may be null).  The kept elements form a kept x kept
// column-major matrix at the start of pfMatrix, in input order; values
// beyond it are left as they were.  Returns the number kept.
int nMatrixCompress(int nNumRowsCols, const int* pnDelFlags, float* pfMatrix,
                    float* pfVector);
int nMatrixCompress(int nNumRowsCols, const int* pnDelFlags, double* pfMatrix,
                    double* pfVector);

// ---------------------------------------------------------------------------
// Convolution, normal-equation compression, eigen decomposition by SVD
// ---------------------------------------------------------------------------

// afResult receives the convolution (bConvolve true) or deconvolution
// (false) of afData by afResp, through the packed real FFT.  The response
// is in wrap-around order: element 0 is lag 0, elements 1 to (M-1)/2 the
// positive lags and the last (M-1)/2 elements the negative lags (M its
// size).  The size N of afData must be a power of 2 of at least 2 and M
// must lie within 1 to N; otherwise the result is 1 and afResult is left
// untouched.  Returns 0 on success.  A zero response bin in a
// deconvolution divides by 0 in that bin.
int nConvolve(itr<double>& afData, itr<double>& afResp, bool bConvolve,
              itr<double>& afResult);

// Compresses the nDim x nDim column-major normal equations (pfAMat,
// pfBVec) in place.  pnOverlaps (optional, nDim x nDim ints) holds overlap
// counts, the diagonal a parameter's own count; a parameter with an own
// count of 0 is removed.  With bTestOverlaps, parameters are grouped by
// coupling (with pnOverlaps: fPercentOverlap x count(j, j) <= count(i, j) +
// count(j, i) for some member i; without: a non-zero matrix element) and
// each group's representative (the largest own count or diagonal element,
// the lowest index on ties) is removed with its value fixed at 1: its
// column is subtracted from the right-hand side.  pnStatus receives per
// input parameter 0 (removed), 1 (kept) or 2 (representative); nDim becomes
// the number kept.  Returns the number of groups formed.
int nSmartMatrixCompress(int& nDim, double* pfAMat, double* pfBVec, int* pnStatus,
                         bool bTestOverlaps, int* pnOverlaps, double fPercentOverlap);

// Eigenvalues and unit eigenvectors (columns, column-major) of the
// symmetric non-negative nN x nN matrix by singular value decomposition, in
// the order the decomposition leaves them (not sorted).  Either output may
// be null; both are left untouched when the decomposition does not
// converge.
void vEigen(int nN, double* anxnfMat, double* anfEigenVals, double* anxnfEigenVecs);

// ---------------------------------------------------------------------------
// Least squares
// ---------------------------------------------------------------------------

// Basis-function tokens: a function pointer whose value is 1 to 20 names a
// built-in function of the relative position x = p / nNumPoints of point p
// (1 sqrt(x), 2 the constant 1, 3 x, 4 x^2, and t = 5 to 20 x^(t-2)); any
// other pointer is an array of nNumPoints tabulated values.
static double* const ms_pfSqrtX = reinterpret_cast<double*>(1);
static double* const ms_pfConst = reinterpret_cast<double*>(2);
static double* const ms_pfXN = reinterpret_cast<double*>(2);  // base of the power tokens
static double* const ms_pfX = reinterpret_cast<double*>(3);
static double* const ms_pfX2 = reinterpret_cast<double*>(4);

// Outlier-rejection factor of nSolveLeastSquares (residuals beyond this many
// standard deviations are rejected in the second pass): one variable, 3.0
// at start, shared by every caller; a caller may change it around its call.
extern double ms_fLeastSquaresOutlierRejectIoverSig;
// The output settings stored by nSetLeastSquaresOutput (every source file
// has its own copy; nSolveLeastSquares reads those of its own file, which
// nSetLeastSquaresOutput sets).
[[maybe_unused]] static char* ms_pcLeastSquaresOutputFile = nullptr;
[[maybe_unused]] static int ms_nLeastSquaresOutputMode = 0;

// Value of basis function pfFunction (a token or a table) at point nPoint of
// nNumPoints; 0 for a null pointer.
double fStandardFunction(double* pfFunction, int nPoint, int nNumPoints);

// Weighted linear least squares: fits the nNumPoints values pfVals (standard
// deviations pfValSigmas, 1 when null) with the nNumFuncs basis functions
// ppfFuncs.  pnUse (optional) per function: 1 fitted, 2 fixed at its value
// in pfArgs (its contribution is subtracted before fitting), anything else
// left out (coefficient 0); without pnUse every function is fitted.  The
// coefficients go to pfArgs and, when pfSigmas is given, their standard
// deviations to pfSigmas (0 for functions not fitted) and the residual
// variance to pfTotalVariance.  When nNumPoints exceeds 5 nNumFuncs a second
// pass refits without the points farther than
// ms_fLeastSquaresOutlierRejectIoverSig standard deviations of the
// residuals from the first fit; panOutlierReject (optional) receives 1 for
// each rejected point and 0 for the others.  With an output file set by
// nSetLeastSquaresOutput the observed and fitted values of the points kept
// are written to text files.  0, or 1 for a negative count or a normal
// matrix that cannot be inverted: a fitted function that is 0 at every
// point used, or a normal matrix that is rank-deficient once each function
// is scaled to unit norm (the fitted coefficients and their sigmas are then
// 0).
int nSolveLeastSquares(int nNumFuncs, int nNumPoints, double* pfVals, double* pfValSigmas,
                       double** ppfFuncs, double* pfArgs, double* pfSigmas, int* pnUse,
                       double* pfTotalVariance, itr<int>* panOutlierReject);

// Output of nSolveLeastSquares: pcFile is the base name (null: no output;
// the caller keeps the text alive); nMode 0 orders the points by observed
// value, 1 by fitted value, 2 keeps point order (each writing pcFile".txt"
// and pcFile"_interp.txt" with lines "%d %f"), 3 writes pcFile".txt" with
// lines "%f %f" (observed, fitted) in point order.  Returns 0.
int nSetLeastSquaresOutput(char* pcFile, int nMode);

// ---------------------------------------------------------------------------
// Quadratic forms
// ---------------------------------------------------------------------------

// Symmetric 3 x 3 tensor Q seen along unit directions: observation fVal of
// direction n models n'Qn.  The normal equations for the nine entries
// Q(i, j) (coefficient i + 3 j) live in the caller's a9x9fCoeffA and
// a9fCoeffb.  Init zeroes them; Add adds one observation (a3fVec is
// normalised on a copy) with weight 1 / fSigma^2; Solve fills a3x3fQuad
// symmetrically, 0, or 1 when the solver fails (a3x3fQuad untouched).
int nInitQuadratic(double a9x9fCoeffA[9][9], double* a9fCoeffb);
int nAddQuadratic(double fVal, double fSigma, double* a3fVec, double a9x9fCoeffA[9][9],
                  double* a9fCoeffb);
int nSolveQuadratic(double a3x3fQuad[3][3], double a9x9fCoeffA[9][9], double* a9fCoeffb);

// General quadratic x'Gx + h'x + c in nN dimensions.  The K = nN^2 + nN + 1
// coefficients are G(a, b) at a + nN b, h(k) at nN^2 + k and c at
// nN^2 + nN; the K x K normal matrix and K-vector belong to the caller or
// are allocated by Init (with bAllocateMemory the arrays *pfCoeffA and
// *pfCoeffb point to are released with delete[] and new ones allocated).
// Init zeroes them; Add adds observation fVal at pfVec with weight
// 1 / fSigma^2; Solve returns G symmetrised (nN x nN column-major), h and
// c: 0, or 1 when the solver fails (outputs untouched) or nN < 1.  A
// negative nN makes Init and Add return 1.
// G(a, b) and G(b, a) multiply the same product, so Solve treats each such
// pair as one unknown (G(a, b) = G(b, a) = half their sum, the symmetrised
// value); it solves the remaining system with every unknown scaled to a
// unit diagonal, and fails when that system is rank-deficient (too few
// points, or points on a line or conic that leave a coefficient free).
int nInitQuadratic(int nN, bool bAllocateMemory, double** pfCoeffA, double** pfCoeffb);
int nAddQuadratic(int nN, double fVal, double fSigma, double* pfVec, double* pfCoeffA,
                  double* pfCoeffb);
int nSolveQuadratic(int nN, double* pfGMat, double* pfhVec, double* pfConst,
                    double* pfCoeffA, double* pfCoeffb);

// x'Gx + h'x + c with G = pfCoeffA (nN x nN column-major), h = pfCoeffb
// (left out when null) and c = fCoeffC.
double fEvalQuadratic(int nN, double* pfCoeffA, double* pfCoeffb, double fCoeffC,
                      double* pfVector);

// ---------------------------------------------------------------------------
// Plane fit per entry over a grid of points (one set of sums per process)
// ---------------------------------------------------------------------------

// Sizes the sums to nEntries entries and zeroes them; 0.
int nGridInterpClear(int nEntries);
// Adds the point (fPos0, fPos1) with the nEntries values pfData; 1 (sums
// unchanged) when nEntries differs from the size set by the last clear.
int nGridInterpAdd(double fPos0, double fPos1, int nEntries, double* pfData);
// Fits a plane v = a x + b y + c per entry and writes its value at (fPos0,
// fPos1) to pfData (zeroed first).  1 when nEntries is 0 or differs from
// the size of the sums, when 2 points or fewer were added, or when the
// points are collinear to within rounding (the entries not yet solved stay
// 0); else 0.  Collinearity is judged on the scatter of the points about
// their centroid, relative to the rounding left in the sums.
int nGridInterpSolve(double fPos0, double fPos1, int nEntries, double* pfData);

// ---------------------------------------------------------------------------
// Straight-line fit and the incomplete gamma function
// ---------------------------------------------------------------------------

// Fits y = a + b x to the 1-based arrays x[1..ndata], y[1..ndata] (with
// mwt, weighted by the standard deviations sig[1..ndata]): a, b, their
// standard deviations, chi2 and the goodness of fit q (1 without weights,
// the sigmas then scaled by sqrt(chi2 / (ndata - 2))).  true, or false when
// gammq fails (q then 1), when fewer than 2 points or a single x value
// leave the line undetermined, or when without weights only 2 points leave
// no degree of freedom for the sigmas (outputs then untouched).
bool bLinearFit(float* x, float* y, int ndata, float* sig, bool mwt, float* a, float* b,
                float* siga, float* sigb, float* chi2, float* q);

// Incomplete gamma function Q(a, x) = 1 - P(a, x) into fOut (set only on
// success); false with "\nERROR: Invalid arguments in routine gammq" on
// standard output when x < 0 or a <= 0, or when the series or continued
// fraction fails.
bool gammq(float a, float x, float& fOut);
// P(a, x) by its series (x < a + 1) and Q(a, x) by its continued fraction
// (x >= a + 1), with ln Gamma(a) in gln; false with a message on standard
// output when x < 0 (series) or 100 terms do not converge.
bool gser(float* gamser, float a, float x, float* gln);
bool gcf(float* gammcf, float a, float x, float* gln);
// ln Gamma(xx) for xx > 0.
float gammln(float xx);
