// Vector and matrix kernels of the numerical library, with the rotation
// builders and their decompositions into goniometer angles.
//
// Conventions:
// - Vectors are contiguous arrays of 3 (the 3D forms) or nDim values.
// - Matrices are flat arrays in column-major order: element (i, j) (row i,
//   column j, both from 0) of a matrix with n rows is at index i + n * j.  A
//   3 x 3 matrix held as an array of three arrays of three values has the
//   column as its first index: entry [j][i] is element (i, j).  Every
//   required 3 x 3 matrix parameter accepts either form (see tMat3DRef).
// - Nearly every kernel comes as a float and a double overload.  Sums and
//   products are always formed in double precision and rounded to the
//   element type when stored, so float results do not depend on how the
//   compiler keeps intermediate values.
// - Products, cross products and inverses give the right result even when
//   the output is the same array as an input (they compute into a
//   temporary first).  Element-wise sums, differences, scalings and copies
//   may also write over one of their inputs.
// - Angles in every interface are degrees.
// - Messages ("Singular matrix", the product warnings, the listings) go to
//   standard output.
#pragma once

// Degree and radian constants; every source file including this header has
// its own copy.
static const double Gs_dPI = 3.141592653589793;
static const double Gs_dRADIANS_PER_DEGREE = 0.017453292519943295;

// A required 3 x 3 matrix parameter: binds a flat array of nine values or an
// array of three arrays of three values (column first) alike, so callers can
// pass either storage form, and mix them within one call.
template <typename T>
class tMat3DRef {
 public:
  tMat3DRef(T* pt) : m_pt(pt) {}
  tMat3DRef(T (*pa)[3]) : m_pt(pa ? pa[0] : nullptr) {}
  T* p() const { return m_pt; }
  T& operator[](int n) const { return m_pt[n]; }

 private:
  T* m_pt;
};

// ---------------------------------------------------------------------------
// Dot and cross products, lengths, normalisation
// ---------------------------------------------------------------------------

float fDot3D(const float* fVec1, const float* fVec2);
double fDot3D(const double* fVec1, const double* fVec2);
float fDot3D(const double* fVec1, const float* fVec2);
float fDot3D(const float* fVec1, const double* fVec2);

// Sum of fVec1[i] * fVec2[i] for i < nDim.
float fDotND(int nDim, const float* fVec1, const float* fVec2);
double fDotND(int nDim, const double* fVec1, const double* fVec2);

// fResult = fVec1 x fVec2.
void vCross3D(const float* fVec1, const float* fVec2, float* fResult);
void vCross3D(const double* fVec1, const double* fVec2, double* fResult);

// Square root of the vector's dot product with itself.
float fLenVec3D(const float* fVec);
double fLenVec3D(const double* fVec);
float fLenVecND(int nDim, const float* pfVec);
double fLenVecND(int nDim, const double* pfVec);

// Normalises the vector in place and returns its length.  A vector whose
// squared length is not above 0 (zero, or NaN) is left unchanged and the
// squared length itself is returned (0 for a zero vector).
float fNormVec3D(float* fVec);
double fNormVec3D(double* fVec);

// Orthonormalises the three columns in place (Gram-Schmidt in the order
// column 0, 1, 2).
void vNormMat3D(tMat3DRef<float> a3x3fMat);
void vNormMat3D(tMat3DRef<double> a3x3fMat);

// ---------------------------------------------------------------------------
// Products
// ---------------------------------------------------------------------------

// fMat3 = fMat1 fMat2 (3 x 3).
void vMulMat3DMat3D(tMat3DRef<const float> fMat1, tMat3DRef<const float> fMat2,
                    tMat3DRef<float> fMat3);
void vMulMat3DMat3D(tMat3DRef<const double> fMat1, tMat3DRef<const double> fMat2,
                    tMat3DRef<double> fMat3);

// pfMat3 = pfMat1 pfMat2 (nDim x nDim).
void vMulMatNDMatND(int nDim, const float* pfMat1, const float* pfMat2, float* pfMat3);
void vMulMatNDMatND(int nDim, const double* pfMat1, const double* pfMat2, double* pfMat3);

// pfMat3 (nDimM x nDimK) = pfMat1 (nDimM x nDimN) pfMat2 (nDimN x nDimK).
void vMulMatMDNDMatMDKD(int nDimM, int nDimN, int nDimK, const float* pfMat1,
                        const float* pfMat2, float* pfMat3);
void vMulMatMDNDMatMDKD(int nDimM, int nDimN, int nDimK, const double* pfMat1,
                        const double* pfMat2, double* pfMat3);

// pfVec2 = fMat pfVec1.  The double overload warns on standard output when
// pfVec1 and pfVec2 are the same array; the result is right either way.
void vMulMat3DVec3D(tMat3DRef<const float> fMat, const float* pfVec1, float* pfVec2);
void vMulMat3DVec3D(tMat3DRef<const double> fMat, const double* pfVec1, double* pfVec2);

// pfVec2 = pfMat pfVec1 (nDim x nDim matrix).  The double overload warns on
// standard output when pfVec1 and pfVec2 are the same array.
void vMulMatNDVecND(int nDim, const float* pfMat, const float* pfVec1, float* pfVec2);
void vMulMatNDVecND(int nDim, const double* pfMat, const double* pfVec1, double* pfVec2);

// fMat2 = fScalar fMat1 (nine elements).
void vMulMat3DScalar(tMat3DRef<const float> fMat1, float fScalar, tMat3DRef<float> fMat2);
void vMulMat3DScalar(tMat3DRef<const double> fMat1, double fScalar,
                     tMat3DRef<double> fMat2);

// fVec2 = fScalar fVec1.
void vMulVec3DScalar(const float* fVec1, float fScalar, float* fVec2);
void vMulVec3DScalar(const double* fVec1, double fScalar, double* fVec2);
void vMulVecNDScalar(int nDim, const float* pfVec1, float fScalar, float* pfVec2);
void vMulVecNDScalar(int nDim, const double* pfVec1, double fScalar, double* pfVec2);

// ---------------------------------------------------------------------------
// Sums, differences, transposes, copies, builders
// ---------------------------------------------------------------------------

// fVec3 = fVec1 + fVec2.
void vAddVec3DVec3D(const float* fVec1, const float* fVec2, float* fVec3);
void vAddVec3DVec3D(const double* fVec1, const double* fVec2, double* fVec3);
void vAddVecNDVecND(int nDim, const float* pfVec1, const float* pfVec2, float* pfVec3);
void vAddVecNDVecND(int nDim, const double* pfVec1, const double* pfVec2, double* pfVec3);

// fVec3 = fVec1 - fVec2.
void vSubVec3DVec3D(const float* fVec1, const float* fVec2, float* fVec3);
void vSubVec3DVec3D(const double* fVec1, const double* fVec2, double* fVec3);
void vSubVecNDVecND(int nDim, const float* pfVec1, const float* pfVec2, float* pfVec3);
void vSubVecNDVecND(int nDim, const double* pfVec1, const double* pfVec2, double* pfVec3);

// Transpose in place.
void vTranMat3D(tMat3DRef<float> fMat);
void vTranMat3D(tMat3DRef<double> fMat);
void vTranMatND(int nDim, float* pfMat);
void vTranMatND(int nDim, double* pfMat);

// pfMat2 (nDimN x nDimM) = transpose of pfMat1 (nDimM x nDimN).
void vTranMatMDND(int nDimM, int nDimN, const float* pfMat1, float* pfMat2);
void vTranMatMDND(int nDimM, int nDimN, const double* pfMat1, double* pfMat2);

// Copies of nine values between precisions.
void vCopyMat3D(tMat3DRef<const float> pfMat1, tMat3DRef<float> pfMat2);
void vCopyMat3D(tMat3DRef<const double> pfMat1, tMat3DRef<double> pfMat2);
void vCopyMat3D(tMat3DRef<const float> pfMat1, tMat3DRef<double> pfMat2);
void vCopyMat3D(tMat3DRef<const double> pfMat1, tMat3DRef<float> pfMat2);
void vCopyMat3D(tMat3DRef<const int> pnMat1, tMat3DRef<int> pnMat2);
void vCopyMat3D(tMat3DRef<const int> pnMat1, tMat3DRef<double> pfMat2);

// Copies of 3 or nDim values between precisions.
void vCopyVec3D(const float* pfVec1, float* pfVec2);
void vCopyVec3D(const double* pfVec1, double* pfVec2);
void vCopyVec3D(const float* pfVec1, double* pfVec2);
void vCopyVec3D(const double* pfVec1, float* pfVec2);
void vCopyVecND(int nDim, const float* pfVec1, float* pfVec2);
void vCopyVecND(int nDim, const double* pfVec1, double* pfVec2);
void vCopyVecND(int nDim, const float* pfVec1, double* pfVec2);
void vCopyVecND(int nDim, const double* pfVec1, float* pfVec2);

// Nine zeros; nDim0 x nDim1 zeros (a vector when nDim1 is 1); the identity.
void vZeroMat3D(tMat3DRef<float> fMatrix);
void vZeroMat3D(tMat3DRef<double> fMatrix);
void vZeroMat(int nDim0, int nDim1, float* fMatrix);
void vZeroMat(int nDim0, int nDim1, double* fMatrix);
void vIdentMat3D(tMat3DRef<float> fMatrix);
void vIdentMat3D(tMat3DRef<double> fMatrix);

// Element (i, j) = element (j, i) for every i < j: the lower triangle is
// copied onto the upper one.
void vBuildUpperRightND(int nDim, float* pfMat);
void vBuildUpperRightND(int nDim, double* pfMat);

// Three orthogonal (not normalised) columns, the first being a3fVec.
void vBuildBasis3D(const float* a3fVec, tMat3DRef<float> a3x3fVecBasis);
void vBuildBasis3D(const double* a3fVec, tMat3DRef<double> a3x3fVecBasis);

// For z from n2Start to n2End, y from n1Start to n1End, x from n0Start to
// n0End (inclusive, x fastest) appends the three values
// pfMatrix (x + 1, y + 1, z + 1) + pfTrans to pfResult, which must hold
// three values per point of the box.
void vAffineTransform(int n0Start, int n0End, int n1Start, int n1End, int n2Start,
                      int n2End, tMat3DRef<const float> pfMatrix, const float* pfTrans,
                      float* pfResult);
void vAffineTransform(int n0Start, int n0End, int n1Start, int n1End, int n2Start,
                      int n2End, tMat3DRef<const double> pfMatrix, const double* pfTrans,
                      double* pfResult);

// ---------------------------------------------------------------------------
// Inverses
// ---------------------------------------------------------------------------

// Return the determinant; when it is not 0 and pfMat2 is not null the
// inverse is written to pfMat2, otherwise pfMat2 is untouched.  A matrix
// holding NaN or infinities returns 0 and leaves pfMat2 untouched.
float fInvMat2D(const float* pfMat1, float* pfMat2);
double fInvMat2D(const double* pfMat1, double* pfMat2);
float fInvMat3D(tMat3DRef<const float> pfMat1, float* pfMat2);
double fInvMat3D(tMat3DRef<const double> pfMat1, double* pfMat2);

// Computes nothing: returns 0 and writes nothing.
double fInvMat4D(const double* pfMat1, double* pfMat2);

// Gauss-Jordan elimination with full pivoting: 1 with the inverse in pfMat2,
// or 0 for a singular matrix ("Singular matrix" on standard output, pfMat2
// untouched).  A matrix holding NaN or infinities, or whose elimination
// overflows, counts as singular.
float fInvMatND(int nDim, const float* pfMat1, float* pfMat2);
double fInvMatND(int nDim, const double* pfMat1, double* pfMat2);

// ---------------------------------------------------------------------------
// Scalars, comparison, rounding, listing, conversion slots
// ---------------------------------------------------------------------------

// 1 when fVar >= 0, else -1 (also for NaN).
float fSign(float fVar);
double fSign(double fVar);

// 1 when any pfComp1[i] != pfComp2[i] for i < nDim (NaN counts as
// different), else 0.
int nCompVecND(int nDim, const double* pfComp1, const double* pfComp2);

// Rounds to the nearest int, halves away from zero, in double precision.
// Values beyond the int range give INT_MAX or INT_MIN, NaN gives 0.
int nint(float fTemp);

// Write vectors and matrices to standard output in the stream's default
// number format: "Vector is: a, b, c"; "Matrix is:" then one line per column
// "[j][*]: ..." (vListMatMN also ends with an empty line).
void vListVec3D(const float* fVec);
void vListVec3D(const double* fVec);
void vListMat3D(tMat3DRef<const float> pfMat);
void vListMat3D(tMat3DRef<const double> pfMat);
void vListMatMN(int nDim0, int nDim1, const float* pfMat);
void vListMatMN(int nDim0, int nDim1, const double* pfMat);

// Convert 3 (or nDim, at most 10) values into conversion slot nWhich (0 to 4)
// of the other precision and return the slot; null, and nothing copied, for
// any other slot number or for nDim outside 0 to 10.  A slot keeps its
// values until the same overload is called again with the same slot.
float* pfCast3D(const double* pfIn, int nWhich);
double* pfCast3D(const float* pfIn, int nWhich);
float* pfCastND(int nDim, const double* pfIn, int nWhich);
double* pfCastND(int nDim, const float* pfIn, int nWhich);

// ---------------------------------------------------------------------------
// Rotations
// ---------------------------------------------------------------------------

// pfMat0 receives the right-handed rotation by fRot degrees about the axis
// pfVec (used as given; callers pass unit vectors).  Optional outputs (each
// may be null): pfMat1 the derivative with respect to the angle per degree,
// pfMat2 to pfMat4 the partial derivatives with respect to the axis
// components x, y and z.
void vConvRotVec3DMat3D(float fRot, const float* pfVec, tMat3DRef<float> pfMat0,
                        float* pfMat1 = nullptr, float* pfMat2 = nullptr,
                        float* pfMat3 = nullptr, float* pfMat4 = nullptr);
void vConvRotVec3DMat3D(double fRot, const double* pfVec, tMat3DRef<double> pfMat0,
                        double* pfMat1 = nullptr, double* pfMat2 = nullptr,
                        double* pfMat3 = nullptr, double* pfMat4 = nullptr);

// pfMat0 = R2 R1 R0, Rk the rotation by fRotk degrees about fVeck (R0 acts
// first on a vector).  Each derivative output that is not null receives the
// per-degree derivative of the product with respect to its angle:
// pfMatDeriv0 = R2 R1 D0, pfMatDeriv1 = R2 D1 R0, pfMatDeriv2 = D2 R1 R0.
void vConv3Rot3Vec3DMat3D(float fRot0, float fRot1, float fRot2, const float* fVec0,
                          const float* fVec1, const float* fVec2, tMat3DRef<float> pfMat0,
                          float* pfMatDeriv0 = nullptr, float* pfMatDeriv1 = nullptr,
                          float* pfMatDeriv2 = nullptr);
void vConv3Rot3Vec3DMat3D(double fRot0, double fRot1, double fRot2, const double* fVec0,
                          const double* fVec1, const double* fVec2,
                          tMat3DRef<double> pfMat0, double* pfMatDeriv0 = nullptr,
                          double* pfMatDeriv1 = nullptr, double* pfMatDeriv2 = nullptr);

// For R1 the rotation by theta about pfVec2, expresses pfVec3 . (R1 pfVec1)
// as *pfSubConst + *pfDivConst cos(theta + *pfZeroConst) (radians).
// 0, or 1 when *pfDivConst is not above 1e-15 (the middle axis parallel to
// one of the others; *pfZeroConst is then not written).
int nCalcGetGonConstants(const float* pfVec1, const float* pfVec2, const float* pfVec3,
                         float* pfSubConst, float* pfDivConst, float* pfZeroConst);
int nCalcGetGonConstants(const double* pfVec1, const double* pfVec2, const double* pfVec3,
                         double* pfSubConst, double* pfDivConst, double* pfZeroConst);

// Angles (degrees) about the three axes with fMatrix = R2 R1 R0; fSignRot1
// (+1 or -1) picks one of the two solutions.  Angles not determined stay at
// -999.  0 on success; 1 when the middle axis is parallel to another; -2
// when the matrix is not reachable, the last angle is undefined or R2 R1 is
// singular; -3 when the first angle is undefined.
int nDeconvMat3DVec3DRot3(tMat3DRef<const float> fMatrix, const float* pfVec0,
                          const float* pfVec1, const float* pfVec2, float* pfRot0,
                          float* pfRot1, float* pfRot2, float fSignRot1);
int nDeconvMat3DVec3DRot3(tMat3DRef<const double> fMatrix, const double* pfVec0,
                          const double* pfVec1, const double* pfVec2, double* pfRot0,
                          double* pfRot1, double* pfRot2, double fSignRot1);

// Refines the three angles a3fRots (in and out, degrees) about the axes
// a3x3fRotVecs[0..2] by Gauss-Newton so that R2 R1 R0 matches
// a3x3fDeltaRot R (bPreMultiply) or R a3x3fDeltaRot, R being the rotation of
// the starting angles.  0 when the largest angle change of a pass falls
// below 0.0001 degree (the target is then copied to pfResultMat when it is
// not null); 1 when 51 passes do not converge or the normal matrix is
// singular (coincident axes), a3fRots then holding the last good angles and
// pfResultMat untouched.
int nDeconvMat3DMat3D(double* a3fRots, tMat3DRef<const double> a3x3fRotVecs,
                      tMat3DRef<const double> a3x3fDeltaRot, bool bPreMultiply,
                      double* pfResultMat);

// Angles (degrees) with fMatrix = Z(rotZ) Y(rotY) X(rotX), X acting first.
// At rotY = +-90 degrees the incoming *pfRotX is kept when it lies within
// -360 to 360 (rotZ takes the rest), otherwise it is set to 0.
void vDeconvMat3D3XYZ(tMat3DRef<const float> fMatrix, float* pfRotX, float* pfRotY,
                      float* pfRotZ);
void vDeconvMat3D3XYZ(tMat3DRef<const double> fMatrix, double* pfRotX, double* pfRotY,
                      double* pfRotZ);

// The further numerical routines.
#include "pomrixvec_linalg.h"
#include "pomrixvec_util.h"
