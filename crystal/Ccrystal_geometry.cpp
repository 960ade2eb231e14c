// The crystal's cell geometry: real and reciprocal cells, B, rotation and
// orientation matrices, their derivatives, transformations between
// orientations, theoretical unique reflections and resolution.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Ccrystal.h"
#include "Crefln.h"
#include "pomrixvec.h"

namespace {

// Keeps a crystal's cell, reciprocal cell, B, rotation and orientation matrices, and derives
// resolutions and unique reflection counts from them. Data runs from the real cell to the
// reciprocal cell and on to B; the orientation matrix is rotation times B, and nSetOrientMatrix
// walks that path backwards. Cell angles are in degrees, and B holds one reciprocal axis in three
// consecutive elements. The setters refresh just the next stage, so nCalcBMatrix or
// nCalcOrientMatrix must run after a change before the matrices are used. The wavelength of the
// last such call stays multiplied into B.
const double dRAD = Gs_dRADIANS_PER_DEGREE;

double dCosD(double d) { return std::cos(d * dRAD); }
double dSinD(double d) { return std::sin(d * dRAD); }
double dAcosD(double d) { return std::acos(d) / dRAD; }

// Real cell from a reciprocal cell (lengths scaled by the wavelength);
// false when the angles do not form a cell.
bool bRealFromRecip(const double* pdRecip, double* pdReal, double dWavelength) {
  double ca = dCosD(pdRecip[3]), cb = dCosD(pdRecip[4]), cg = dCosD(pdRecip[5]);
  double sa = std::sqrt(1.0 - ca * ca), sb = std::sqrt(1.0 - cb * cb), sg = std::sqrt(1.0 - cg * cg);
  // The squared volume of a cell with unit edges and these angles: 1 for three right angles, 0.75
  // when one angle is 120 and the others are 90. Zero or less means the three angles cannot close
  // a cell.
  double dF = 1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg;
  // The test must precede the square root and the divisions below; on false pdReal has not been
  // touched.
  if (dF <= 0.0 || sa == 0.0 || sb == 0.0 || sg == 0.0) return false;
  double dRoot = std::sqrt(dF);
  // With right angles this reduces to wavelength / a*, so a* = 0.02 at wavelength 1 gives a = 50.
  pdReal[0] = dWavelength * sa / (pdRecip[0] * dRoot);
  pdReal[1] = dWavelength * sb / (pdRecip[1] * dRoot);
  pdReal[2] = dWavelength * sg / (pdRecip[2] * dRoot);
  // The same cosine rule converts angles in both directions. For gamma* = 60 with the other two at
  // 90, the gamma line gives (0 - 0.5) / 1 = -0.5, which is 120 degrees.
  pdReal[3] = dAcosD((cb * cg - ca) / (sb * sg));
  pdReal[4] = dAcosD((ca * cg - cb) / (sa * sg));
  pdReal[5] = dAcosD((ca * cb - cg) / (sa * sb));
  return true;
}

}  // namespace

// Multiplies the edges by the volume of the unit-edge cell, so 10, 10, 20 with angles 90, 90, 120
// gives 2000 * sqrt(0.75), about 1732. Angles that form no cell return 0 without storing it, so
// callers test the returned value and not m_fVolume.
double Ccrystal::fCalcVolume() {
  double ca = dCosD(m_fCell[3]), cb = dCosD(m_fCell[4]), cg = dCosD(m_fCell[5]);
  double dF = 1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg;
  if (dF <= 0.0) return 0.0;
  m_fVolume = m_fCell[0] * m_fCell[1] * m_fCell[2] * std::sqrt(dF);
  return m_fVolume;
}

// Builds the reciprocal cell without any wavelength: each length is the area of the opposite real
// face divided by the volume. With right angles and edges 50, 60, 70, a* is 60 * 70 / 210000 =
// 0.02. Status 2 means the cell is degenerate; the reciprocal values then keep what they held
// before.
int Ccrystal::nCalcRecipCell() {
  double dV = fCalcVolume();
  double ca = dCosD(m_fCell[3]), cb = dCosD(m_fCell[4]), cg = dCosD(m_fCell[5]);
  double sa = dSinD(m_fCell[3]), sb = dSinD(m_fCell[4]), sg = dSinD(m_fCell[5]);
  if (dV <= 0.0 || sa == 0.0 || sb == 0.0 || sg == 0.0) return 2;
  m_fRecipCell[0] = m_fCell[1] * m_fCell[2] * sa / dV;
  m_fRecipCell[1] = m_fCell[2] * m_fCell[0] * sb / dV;
  m_fRecipCell[2] = m_fCell[0] * m_fCell[1] * sg / dV;
  m_fRecipCell[3] = dAcosD((cb * cg - ca) / (sb * sg));
  m_fRecipCell[4] = dAcosD((cg * ca - cb) / (sa * sg));
  m_fRecipCell[5] = dAcosD((ca * cb - cg) / (sa * sb));
  m_fRecipVol = 1.0 / dV;
  return 0;
}

// Recomputes the reciprocal cell first, so a changed m_fCell is picked up here. In B, a* lies
// along x, b* in the xy plane and c* takes the rest with a positive z. A wavelength of 1 gives
// lengths of 1/d; any other value scales the whole matrix.
int Ccrystal::nCalcBMatrix(double fWavelength) {
  int nStat = nCalcRecipCell();
  if (nStat != 0) return nStat;
  const double* r = m_fRecipCell;
  double ca = dCosD(r[3]), cb = dCosD(r[4]), cg = dCosD(r[5]);
  double sg = dSinD(r[5]);
  double dF = 1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg;
  // The angles have been through acos and cos again, so a nearly flat cell can round to just below
  // zero, where the square root would give NaN.
  if (dF < 0.0) dF = 0.0;
  double* pd = &m_fBMatrix[0][0];
  pd[0] = fWavelength * r[0];
  pd[1] = 0.0;
  pd[2] = 0.0;
  pd[3] = fWavelength * r[1] * cg;
  pd[4] = fWavelength * r[1] * sg;
  pd[5] = 0.0;
  pd[6] = fWavelength * r[2] * cb;
  // The three parts of c* follow from its angles: x from beta*, y from the angle to b* once the x
  // part is taken out, and z from what is left of its length.
  pd[7] = -fWavelength * r[2] * (cb * cg - ca) / sg;
  pd[8] = fWavelength * r[2] * std::sqrt(dF) / sg;
  return 0;
}

// Combines three rotations, each angle about the vector of the same index in m_fOrientVectors. It
// has to run again whenever an angle or a vector changes.
int Ccrystal::nCalcRotMatrix() {
  vConv3Rot3Vec3DMat3D(m_fOrientAngles[0], m_fOrientAngles[1], m_fOrientAngles[2], m_fOrientVectors[0],
                       m_fOrientVectors[1], m_fOrientVectors[2], m_fRotMatrix);
  return 0;
}

// Both factors must be current before the product is formed. A nonzero status from nCalcBMatrix
// means that B was not rebuilt, so the caller must check the status before using m_fOrientMatrix.
int Ccrystal::nCalcOrientMatrix(double fWavelength) {
  int nStat = nCalcBMatrix(fWavelength);
  int nStat2 = nCalcRotMatrix();
  vMulMat3DMat3D(m_fRotMatrix, m_fBMatrix, m_fOrientMatrix);
  return nStat ? nStat : nStat2;
}

int Ccrystal::nSetOrientMatrix(const float* pfMat, double fWavelength) {
  double a9d[9];
  for (int i = 0; i < 9; i++) a9d[i] = pfMat[i];
  return nSetOrientMatrix(a9d, fWavelength);
}

// Splits a given orientation matrix into cell, rotation and angles. fWavelength must be the one
// already multiplied into pfMat and must not be zero. The members are overwritten step by step, so
// after a return of 1 the crystal holds a mixture of new and earlier values.
int Ccrystal::nSetOrientMatrix(const double* pfMat, double fWavelength) {
  double* pdO = &m_fOrientMatrix[0][0];
  // Takes the wavelength out, so the stored matrix is in reciprocal length units and the cell
  // found from it comes out in real lengths.
  for (int i = 0; i < 9; i++) pdO[i] = pfMat[i] / fWavelength;
  double a9dInv[9];
  double dDet = fInvMat3D(pdO, a9dInv);
  // The determinant of a matrix made of the three reciprocal axes is the reciprocal cell volume;
  // zero means the axes lie in one plane and no inverse exists.
  m_fRecipVol = dDet;
  if (dDet == 0.0) return 1;
  // The rows of the inverse are the real axes a, b, c.
  double a3a3dAxes[3][3];
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) a3a3dAxes[i][j] = a9dInv[i + 3 * j];
  double a3dLen[3];
  for (int i = 0; i < 3; i++) a3dLen[i] = fLenVec3D(a3a3dAxes[i]);
  auto angle = [&](int i, int j) {
    double dCos = fDot3D(a3a3dAxes[i], a3a3dAxes[j]) / (a3dLen[i] * a3dLen[j]);
    // Rounding can lift the cosine of nearly parallel axes just above 1, where acos returns NaN.
    if (dCos > 1.0) dCos = 1.0;
    return dAcosD(dCos);
  };
  m_fCell[0] = a3dLen[0];
  m_fCell[1] = a3dLen[1];
  m_fCell[2] = a3dLen[2];
  // Each cell angle lies between the two axes it is not named after: alpha between b and c, beta
  // between a and c, gamma between a and b.
  m_fCell[3] = angle(1, 2);
  m_fCell[4] = angle(0, 2);
  m_fCell[5] = angle(0, 1);
  // Needs the new m_fCell from the lines above. Wavelength 1 matches pdO, from which the
  // wavelength has been divided out; another value would end up as a scale factor in the rotation.
  nCalcBMatrix(1.0);
  double a9dBInv[9];
  m_fRecipVol = fInvMat3D(m_fBMatrix, a9dBInv);
  // Since orientation = rotation * B, multiplying by the inverse of B from the right leaves the
  // rotation alone.
  vMulMat3DMat3D(pdO, a9dBInv, m_fRotMatrix);
  double dRotDet = fInvMat3D(m_fRotMatrix, nullptr);
  // A proper rotation has determinant 1. A left-handed matrix gives -1, because a cell holds no
  // handedness and B is always built right-handed, so the difference is 2 and the matrix is
  // refused before any angles are taken from it.
  if (std::fabs(1.0 - dRotDet) > 0.001) {
    std::printf("ERROR: Determinant of new rotation matrix is: %f\n", dRotDet);
    return 1;
  }
  vDeconvMat3D3XYZ(m_fRotMatrix, &m_fOrientAngles[0], &m_fOrientAngles[1], &m_fOrientAngles[2]);
  return 0;
}

namespace {

// The real-space basis of a cell into nine elements; -2 when sin gamma is 0
// (nothing computed), -1 when the cell is impossible (last element 0).
int nRealMatrix(const double* pdCell, double* pdMatrix) {
  // Lays a along x and b in the xy plane. Elements 0 to 2 are the x parts of a, b and c, then come
  // the y parts and the z parts, so an axis is spread over every third element, unlike in
  // m_fBMatrix. For b = 10 and gamma = 120, b gets x = -5 and y = 8.66.
  double ca = dCosD(pdCell[3]), cb = dCosD(pdCell[4]), cg = dCosD(pdCell[5]);
  double sg = dSinD(pdCell[5]);
  for (int i = 0; i < 9; i++) pdMatrix[i] = 0.0;
  if (sg == 0.0) return -2;
  double dF = 1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg;
  const double a = pdCell[0], b = pdCell[1], c = pdCell[2];
  pdMatrix[0] = a;
  pdMatrix[1] = b * cg;
  pdMatrix[2] = c * cb;
  pdMatrix[4] = b * sg;
  pdMatrix[5] = c * (ca - cg * cb) / sg;
  // Everything but the z part of c can be computed without a valid volume, so those elements are
  // already filled when -1 is returned.
  if (dF <= 0.0) return -1;
  pdMatrix[8] = c * std::sqrt(dF) / sg;
  return 0;
}

}  // namespace

// On -2 pfMatrix is left untouched, while on -1 the caller still receives the partly filled matrix
// with a zero last element.
int Ccrystal::nCalcGetRealMatrix(float* pfMatrix) {
  double a9d[9];
  int nStat = nRealMatrix(m_fCell, a9d);
  if (nStat == -2) return nStat;
  for (int i = 0; i < 9; i++) pfMatrix[i] = static_cast<float>(a9d[i]);
  return nStat;
}

int Ccrystal::nCalcGetRealMatrix(double* pfMatrix) {
  int nStat = nRealMatrix(m_fCell, pfMatrix);
  // Unlike the float overload, this one clears the whole matrix on either failure, so no partial
  // basis reaches the caller.
  if (nStat != 0)
    for (int i = 0; i < 9; i++) pfMatrix[i] = 0.0;
  return nStat;
}

// Row n tells which of a, b, c, alpha, beta, gamma move together when refined parameter n changes
// by one unit. The rows are not scaled to unit length: the cubic row is 1, 1, 1, 0, 0, 0. For an
// unknown class the rows are zero and the count keeps the caller's value, so it should be set
// beforehand.
int Ccrystal::nGetDerivVecs(int& nNumberRefinedCellParameters, float fNormDirVecs[6][6]) {
  for (int i = 0; i < 6; i++)
    for (int j = 0; j < 6; j++) fNormDirVecs[i][j] = 0.0f;
  switch (m_poSpacegroup ? m_poSpacegroup->eGetClass() : eSpacegroup_unknown_class) {
    case eSpacegroup_triclinic_class:
      nNumberRefinedCellParameters = 6;
      for (int i = 0; i < 6; i++) fNormDirVecs[i][i] = 1.0f;
      break;
    case eSpacegroup_monoclinic_class:
      nNumberRefinedCellParameters = 4;
      fNormDirVecs[0][0] = fNormDirVecs[1][1] = fNormDirVecs[2][2] = 1.0f;
      // The fourth parameter is beta, at index 4; alpha and gamma stay fixed.
      fNormDirVecs[3][4] = 1.0f;
      break;
    case eSpacegroup_orthorhombic_class:
      nNumberRefinedCellParameters = 3;
      fNormDirVecs[0][0] = fNormDirVecs[1][1] = fNormDirVecs[2][2] = 1.0f;
      break;
    case eSpacegroup_tetragonal_class:
    case eSpacegroup_trigonal_class:
    case eSpacegroup_hexagonal_class:
      nNumberRefinedCellParameters = 2;
      // The first parameter moves a and b as one, the second moves c, and the angles are fixed by
      // the class.
      fNormDirVecs[0][0] = fNormDirVecs[0][1] = 1.0f;
      fNormDirVecs[1][2] = 1.0f;
      break;
    case eSpacegroup_rhombohedral_class:
      nNumberRefinedCellParameters = 2;
      fNormDirVecs[0][0] = fNormDirVecs[0][1] = fNormDirVecs[0][2] = 1.0f;
      fNormDirVecs[1][3] = fNormDirVecs[1][4] = fNormDirVecs[1][5] = 1.0f;
      break;
    case eSpacegroup_cubic_class:
      nNumberRefinedCellParameters = 1;
      fNormDirVecs[0][0] = fNormDirVecs[0][1] = fNormDirVecs[0][2] = 1.0f;
      break;
    default:
      break;
  }
  return 0;
}

// Puts B itself into pfDeriv[0] and its derivatives by the reciprocal cell parameters from
// pfDeriv[1] on. All six are worked out first and then merged to the free parameters of the class.
// Just the entries up to the returned count are meant for use; later ones hold leftovers of the
// merging.
int Ccrystal::nCalcGetBDeriv(double pfDeriv[7][3][3], int* pnNumberRefinedCellParameters, double fWavelength) {
  int nStat = nCalcBMatrix(fWavelength);
  if (nStat != 0) return nStat;
  double* pd[7];
  for (int n = 0; n < 7; n++) {
    pd[n] = &pfDeriv[n][0][0];
    for (int i = 0; i < 9; i++) pd[n][i] = 0.0;
  }
  for (int i = 0; i < 9; i++) pd[0][i] = (&m_fBMatrix[0][0])[i];

  const double L = fWavelength;
  const double bs = m_fRecipCell[1], cs = m_fRecipCell[2];
  const double ca = dCosD(m_fRecipCell[3]), cb = dCosD(m_fRecipCell[4]), cg = dCosD(m_fRecipCell[5]);
  const double sa = dSinD(m_fRecipCell[3]), sb = dSinD(m_fRecipCell[4]), sg = dSinD(m_fRecipCell[5]);
  double dF = 1.0 - ca * ca - cb * cb - cg * cg + 2.0 * ca * cb * cg;
  if (dF < 0.0) dF = 0.0;
  const double dRoot = std::sqrt(dF);
  // This term recurs because the y part of c* is -c* * u / sin gamma*, and the derivative of F by
  // alpha* is -2 * sin alpha* * u.
  const double u = cb * cg - ca;
  // d sqrt(F) / d angle (per radian); 0 where F vanishes.
  auto dRootDeriv = [&](double dFDeriv) { return (dRoot > 0.0) ? dFDeriv / (2.0 * dRoot) : 0.0; };

  // a*
  pd[1][0] = L;
  // b*
  pd[2][3] = L * cg;
  pd[2][4] = L * sg;
  // c*
  pd[3][6] = L * cb;
  pd[3][7] = -L * u / sg;
  pd[3][8] = L * dRoot / sg;
  // alpha*: d ca = -sa
  pd[4][7] = -L * cs * sa / sg;
  pd[4][8] = L * cs * dRootDeriv(-2.0 * sa * u) / sg;
  // beta*: d cb = -sb
  pd[5][6] = -L * cs * sb;
  pd[5][7] = L * cs * sb * cg / sg;
  pd[5][8] = L * cs * dRootDeriv(-2.0 * sb * (ca * cg - cb)) / sg;
  // gamma*: d cg = -sg, d sg = cg
  pd[6][3] = -L * bs * sg;
  pd[6][4] = L * bs * cg;
  // Quotient rule: gamma* occurs both in u and in the divisor sin gamma*, and the derivative of u
  // by gamma* is -cos beta* * sin gamma*. The next line does the same for the z part.
  pd[6][7] = -L * cs * ((-cb * sg) * sg - u * cg) / (sg * sg);
  pd[6][8] = L * cs * (dRootDeriv(-2.0 * sg * (ca * cb - cg)) * sg - dRoot * cg) / (sg * sg);
  // The derivatives so far are per radian while the cell angles are in degrees. Scaling must come
  // before the merging below, which moves angle entries into lower slots.
  for (int n = 4; n <= 6; n++)
    for (int i = 0; i < 9; i++) pd[n][i] *= dRAD;

  // When one free parameter drives several cell parameters, its derivative is the sum of theirs by
  // the chain rule.
  auto add = [&](int nTo, int nFrom) {
    for (int i = 0; i < 9; i++) pd[nTo][i] += pd[nFrom][i];
  };
  switch (m_poSpacegroup ? m_poSpacegroup->eGetClass() : eSpacegroup_unknown_class) {
    case eSpacegroup_triclinic_class:
      *pnNumberRefinedCellParameters = 6;
      break;
    // A gamma* of 100 has a sine of 0.985 and selects the gamma* derivative; at 90 the sine is 1
    // and beta* is taken. The small margin keeps rounding at 90 degrees from deciding.
    case eSpacegroup_monoclinic_class:
      *pnNumberRefinedCellParameters = 4;
      // The fourth parameter is the one non-right angle: gamma* for a
      // c-unique cell, else beta*.
      if (sg < 1.0 - 1e-12)
        for (int i = 0; i < 9; i++) pd[4][i] = pd[6][i];
      else
        for (int i = 0; i < 9; i++) pd[4][i] = pd[5][i];
      break;
    case eSpacegroup_orthorhombic_class:
      *pnNumberRefinedCellParameters = 3;
      break;
    case eSpacegroup_tetragonal_class:
    case eSpacegroup_trigonal_class:
    case eSpacegroup_hexagonal_class:
      *pnNumberRefinedCellParameters = 2;
      // b* has to be added into slot 1 before slot 2 is overwritten with c* on the next line.
      add(1, 2);
      for (int i = 0; i < 9; i++) pd[2][i] = pd[3][i];
      break;
    case eSpacegroup_rhombohedral_class:
      *pnNumberRefinedCellParameters = 2;
      add(1, 2);
      add(1, 3);
      for (int i = 0; i < 9; i++) pd[2][i] = pd[4][i] + pd[5][i] + pd[6][i];
      break;
    case eSpacegroup_cubic_class:
      *pnNumberRefinedCellParameters = 1;
      add(1, 2);
      add(1, 3);
      break;
    default:
      break;
  }
  return 0;
}

int Ccrystal::nCalcGetBDeriv(float pfDeriv[7][3][3], int* pnNumberRefinedCellParameters, float fWavelength) {
  double a7a3a3d[7][3][3];
  int nStat = nCalcGetBDeriv(a7a3a3d, pnNumberRefinedCellParameters, static_cast<double>(fWavelength));
  if (nStat != 0) return nStat;
  for (int n = 0; n < 7; n++)
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++) pfDeriv[n][i][j] = static_cast<float>(a7a3a3d[n][i][j]);
  return 0;
}

// Wants just the three derivative matrices, one per orientation angle; the rotation itself goes
// into a local array, so m_fRotMatrix does not change.
int Ccrystal::nCalcGetRotDeriv(double pfDeriv[3][3][3]) {
  double a9d[9];
  vConv3Rot3Vec3DMat3D(m_fOrientAngles[0], m_fOrientAngles[1], m_fOrientAngles[2], m_fOrientVectors[0],
                       m_fOrientVectors[1], m_fOrientVectors[2], a9d, &pfDeriv[0][0][0], &pfDeriv[1][0][0],
                       &pfDeriv[2][0][0]);
  return 0;
}

// Converts a reciprocal cell supplied by the caller without touching the crystal's own cell. On
// status 1 none of the outputs has been written. The deviations are computed only when both sigma
// pointers are given.
int Ccrystal::nCalcGetRealCell(const float* pfRecipCell, float* pfRealCell, double fWavelength,
                               const float* pfRecipCellSig, float* pfRealCellSig) {
  double a6dRecip[6], a6dReal[6];
  for (int i = 0; i < 6; i++) a6dRecip[i] = pfRecipCell[i];
  if (!bRealFromRecip(a6dRecip, a6dReal, fWavelength)) {
    std::printf("Error in Ccrystal::nCalcGetRealCell, check recip cell angles!\n");
    return 1;
  }
  for (int i = 0; i < 6; i++) pfRealCell[i] = static_cast<float>(a6dReal[i]);
  if (pfRecipCellSig && pfRealCellSig) {
    // First-order propagation of the reciprocal standard deviations: the
    // lengths take all six, the angles the three angle deviations.
    double a6dVar[6] = {0, 0, 0, 0, 0, 0};
    for (int j = 0; j < 6; j++) {
      double dSig = pfRecipCellSig[j];
      // A parameter without a deviation adds nothing to any variance, so its two cell conversions
      // are saved.
      if (dSig == 0.0) continue;
      // Lengths step by a millionth of their size, angles by 0.0001 degree. The step divides the
      // difference later, so it must not be zero.
      double dStep = (j < 3) ? 1e-6 * std::fabs(a6dRecip[j]) : 1e-4;
      if (dStep == 0.0) dStep = 1e-9;
      double a6dP[6], a6dM[6], a6dRealP[6], a6dRealM[6];
      for (int i = 0; i < 6; i++) a6dP[i] = a6dM[i] = a6dRecip[i];
      a6dP[j] += dStep;
      a6dM[j] -= dStep;
      if (!bRealFromRecip(a6dP, a6dRealP, fWavelength) || !bRealFromRecip(a6dM, a6dRealM, fWavelength))
        continue;
      for (int i = 0; i < 6; i++) {
        // The real angles depend on the reciprocal angles alone; skipping the lengths keeps
        // rounding noise out of their variances.
        if (i >= 3 && j < 3) continue;
        double dDeriv = (a6dRealP[i] - a6dRealM[i]) / (2.0 * dStep);
        // Variances add as for independent parameters, without covariances. With right angles,
        // wavelength 1, a* = 0.02 and a deviation of 0.0001, the slope is -2500 and a gets a
        // deviation of 0.25.
        a6dVar[i] += dDeriv * dDeriv * dSig * dSig;
      }
    }
    for (int i = 0; i < 6; i++) pfRealCellSig[i] = static_cast<float>(std::sqrt(a6dVar[i]));
  }
  return 0;
}

double Ccrystal::fCalcTransForOrientMatrix(Ccrystal& oCrystalOther, double* pfTransMat) {
  return fCalcTransForOrientMatrix(oCrystalOther.m_fOrientMatrix, pfTransMat);
}

// Looks for a simple matrix T with fMat2 = m_fOrientMatrix * T. Both matrices must carry the same
// wavelength, or their ratio scales every element of T. The result is how far the volume ratio is
// from 1, so 0 means equal volumes; 10 reports a singular matrix or an element that fits no listed
// value, and pfTransMat is then not written.
double Ccrystal::fCalcTransForOrientMatrix(double fMat2[3][3], double* pfTransMat) {
  static const double s_adValues[] = {3, -3, 2, -2, 1, -1, -0.5, 0.5, -0.33333, 0.33333, 2, -2, 3, -3, 0};
  double a9dInv[9];
  if (fInvMat3D(m_fOrientMatrix, a9dInv) == 0.0) return 10.0;
  double a9dT[9];
  vMulMat3DMat3D(a9dInv, fMat2, a9dT);
  for (int i = 0; i < 9; i++) {
    // An element must lie within 0.1 of a listed value, and the nearest one wins: 0.95 becomes 1,
    // 0.42 becomes 0.5, and 1.2 fits nothing.
    double dBestDiff = 0.1;
    bool bFound = false;
    double dBest = 0.0;
    for (double dV : s_adValues) {
      double dDiff = std::fabs(a9dT[i] - dV);
      if (dDiff < dBestDiff) {
        dBestDiff = dDiff;
        dBest = dV;
        bFound = true;
      }
    }
    if (!bFound) return 10.0;
    a9dT[i] = dBest;
  }
  if (pfTransMat)
    for (int i = 0; i < 9; i++) pfTransMat[i] = a9dT[i];
  // The inner fabs lets a transformation that changes handedness, with determinant -1, count as
  // volume preserving too.
  return std::fabs(std::fabs(fInvMat3D(a9dT, nullptr)) - 1.0);
}

// Marks each reduced reflection in a byte table and counts it in the first shell holding its d.
// Needs a space group and a valid cell. pfResoLower is the larger d of a shell; pairs given the
// other way round are swapped in the caller's arrays. B is left built for wavelength 1.
int Ccrystal::nCountUnique(int nNumReso, double* pfResoLower, double* pfResoUpper, int* pnResoUnique,
                           int nAnomFlag) {
  if (nNumReso <= 0) return 0;
  nCalcBMatrix(1.0);
  double dMin = 0.0;
  for (int i = 0; i < nNumReso; i++) {
    pnResoUnique[i] = 0;
    if (pfResoLower[i] < pfResoUpper[i]) {
      double d = pfResoLower[i];
      pfResoLower[i] = pfResoUpper[i];
      pfResoUpper[i] = d;
    }
    if (i == 0 || pfResoUpper[i] < dMin) dMin = pfResoUpper[i];
  }
  // At most 64 shells fit the 6 shell bits of a mark.
  const int nShells = (nNumReso > 64) ? 64 : nNumReso;
  if (dMin <= 0.0 || m_fCell[0] <= 0.0 || m_fCell[1] <= 0.0 || m_fCell[2] <= 0.0) {
    std::printf("ERROR:  While determining %% completeness!\n");
    return 1;
  }
  // An index h cannot exceed a / d, so the smallest d bounds the table: a = 50 and dMin = 2 give
  // 25, and one more is added as a margin.
  const int nHMax = static_cast<int>(m_fCell[0] / dMin) + 1;
  const int nKMax = static_cast<int>(m_fCell[1] / dMin) + 1;
  const int nLMax = static_cast<int>(m_fCell[2] / dMin) + 1;
  const size_t nDimK = 2 * static_cast<size_t>(nKMax) + 1;
  const size_t nDimL = 2 * static_cast<size_t>(nLMax) + 1;
  const size_t nSize = (static_cast<size_t>(nHMax) + 1) * nDimK * nDimL;
  std::vector<unsigned char> vecMarks(nSize, 0);
  // Valid for h from 0 up and for k and l within plus or minus their maxima; the maxima are added
  // so that negative k and l get offsets from 0.
  auto index = [&](int h, int k, int l) {
    return (static_cast<size_t>(h) * nDimK + static_cast<size_t>(k + nKMax)) * nDimL +
           static_cast<size_t>(l + nLMax);
  };
  Crefln oRefln(nullptr);
  for (int h = 0; h <= nHMax; h++)
    for (int k = -nKMax; k <= nKMax; k++)
      for (int l = -nLMax; l <= nLMax; l++) {
        oRefln.vSetH(h);
        oRefln.vSetK(k);
        oRefln.vSetL(l);
        int a3nRed[3];
        int nSign = 1;
        int nRet = m_poSpacegroup->nReduceHKL(&oRefln, a3nRed, &nSign);
        if (nRet < 0) continue;
        // Bits 1 and 2 stand for the two mates of a pair. Without nAnomFlag, or when nReduceHKL
        // returns a positive value, both are set at once and the reflection counts one time.
        unsigned char cMark = 3;
        if (nAnomFlag && nRet == 0) cMark = (nSign > 0) ? 1 : 2;
        // The table has no room for negative h, so all three signs are flipped together, which
        // leaves d unchanged.
        if (a3nRed[0] < 0)
          for (int i = 0; i < 3; i++) a3nRed[i] = -a3nRed[i];
        if (a3nRed[0] < 0 || a3nRed[1] < -nKMax || a3nRed[2] < -nLMax) {
          std::printf("ERROR:  While determining %% completeness!\n");
          continue;
        }
        if (a3nRed[0] > nHMax || a3nRed[1] > nKMax || a3nRed[2] > nLMax) continue;
        unsigned char& rcByte = vecMarks[index(a3nRed[0], a3nRed[1], a3nRed[2])];
        if ((rcByte & cMark) == cMark) continue;
        int nShell = -1;
        if (rcByte == 0) {
          double a3dH[3] = {static_cast<double>(h), static_cast<double>(k), static_cast<double>(l)};
          double a3dX[3];
          vMulMat3DVec3D(m_fBMatrix, a3dH, a3dX);
          double dLen2 = fDot3D(a3dX, a3dX);
          // Keeps 0 0 0 from dividing by zero; it gets a d of about 3162.
          if (dLen2 < 1e-7) dLen2 = 1e-7;
          double d = 1.0 / std::sqrt(dLen2);
          for (int i = 0; i < nShells; i++) {
            if (pfResoUpper[i] < d && d < pfResoLower[i]) {
              nShell = i;
              break;
            }
          }
        } else {
          // The other mate of the pair was seen before, so its shell comes from the byte and both
          // are counted in the same one.
          nShell = rcByte >> 2;
        }
        if (nShell >= 0) {
          pnResoUnique[nShell]++;
          // Shell number in the upper six bits, mates in the lower two: shell 5 with both mates is
          // 4 * 5 + 3 = 23. Reflections outside the shells keep a zero byte.
          rcByte = static_cast<unsigned char>((cMark | (rcByte & 3)) + 4 * nShell);
        }
      }
  // A byte with one mate bit gets the missing mate counted here, so each such pair adds 2 to its
  // shell. A byte of 21 is shell 5 with bit 1 alone and adds one more to that shell.
  for (size_t n = 0; n < nSize; n++) {
    int nBits = vecMarks[n] & 3;
    if (nBits == 1 || nBits == 2) pnResoUnique[vecMarks[n] >> 2]++;
  }
  return 0;
}

// Really rescales the stored cell. The volume factor is old over new, so a linear scale of 2 gives
// 0.125. The old volume must be read before vSetCell, and B and the orientation matrix have to be
// recalculated afterwards. A scale of zero or less changes nothing and returns false.
bool Ccrystal::bLinearScaleToVolumeScale(double dLinearScale, double& dVolumeScale) {
  if (dLinearScale <= 0.0) {
    dVolumeScale = 1.0;
    return false;
  }
  if (dLinearScale == 1.0) {
    dVolumeScale = 1.0;
    return true;
  }
  double dOld = fCalcVolume();
  double a6d[6];
  for (int i = 0; i < 6; i++) a6d[i] = m_fCell[i];
  for (int i = 0; i < 3; i++) a6d[i] *= dLinearScale;
  vSetCell(a6d);
  double dNew = fCalcVolume();
  dVolumeScale = (dNew != 0.0) ? dOld / dNew : 1.0;
  return true;
}

// Uses B as it was last built: after nCalcBMatrix(1.0) the result is d in the units of the cell,
// while a B built with wavelength 1.5 gives d / 1.5.
double Ccrystal::dCalcGetResolution(Crefln* poRefln) {
  double a3dH[3] = {static_cast<double>(poRefln->nGetH()), static_cast<double>(poRefln->nGetK()),
                    static_cast<double>(poRefln->nGetL())};
  double a3dX[3];
  vMulMat3DVec3D(m_fBMatrix, a3dH, a3dX);
  double dLen = fLenVec3D(a3dX);
  if (dLen == 0.0) {
    std::printf("Ccrystal::dCalcGetResolution() programmer error!\n\n");
    return 0.0;
  }
  return 1.0 / dLen;
}

// ----------------------------------------------------------------- getters

void Ccrystal::vGetCell(float* pfCell) const {
  for (int i = 0; i < 6; i++) pfCell[i] = static_cast<float>(m_fCell[i]);
}
void Ccrystal::vGetCell(double* pfCell) const {
  for (int i = 0; i < 6; i++) pfCell[i] = m_fCell[i];
}
void Ccrystal::vGetCell(float* pfA, float* pfB, float* pfC, float* pfAlpha, float* pfBeta, float* pfGamma) const {
  *pfA = static_cast<float>(m_fCell[0]);
  *pfB = static_cast<float>(m_fCell[1]);
  *pfC = static_cast<float>(m_fCell[2]);
  *pfAlpha = static_cast<float>(m_fCell[3]);
  *pfBeta = static_cast<float>(m_fCell[4]);
  *pfGamma = static_cast<float>(m_fCell[5]);
}
void Ccrystal::vGetRecipCell(float* pfCell) const {
  for (int i = 0; i < 6; i++) pfCell[i] = static_cast<float>(m_fRecipCell[i]);
}
void Ccrystal::vGetRecipCell(double* pfCell) const {
  for (int i = 0; i < 6; i++) pfCell[i] = m_fRecipCell[i];
}
// Copies in storage order, so elements 0 to 2 are a*, 3 to 5 are b* and 6 to 8 are c*, with the
// wavelength B was built with.
void Ccrystal::vGetBMatrix(float* pfMat) const {
  for (int i = 0; i < 9; i++) pfMat[i] = static_cast<float>((&m_fBMatrix[0][0])[i]);
}
void Ccrystal::vGetBMatrix(double* pfMat) const {
  for (int i = 0; i < 9; i++) pfMat[i] = (&m_fBMatrix[0][0])[i];
}
void Ccrystal::vGetOrientMatrix(float* pfMat) const {
  for (int i = 0; i < 9; i++) pfMat[i] = static_cast<float>((&m_fOrientMatrix[0][0])[i]);
}
void Ccrystal::vGetOrientMatrix(double* pfMat) const {
  for (int i = 0; i < 9; i++) pfMat[i] = (&m_fOrientMatrix[0][0])[i];
}
void Ccrystal::vGetRotMatrix(float* pfMat) const {
  for (int i = 0; i < 9; i++) pfMat[i] = static_cast<float>((&m_fRotMatrix[0][0])[i]);
}
void Ccrystal::vGetRotMatrix(double* pfMat) const {
  for (int i = 0; i < 9; i++) pfMat[i] = (&m_fRotMatrix[0][0])[i];
}
void Ccrystal::vGetOrientAngles(float* pfAngles) const {
  for (int i = 0; i < 3; i++) pfAngles[i] = static_cast<float>(m_fOrientAngles[i]);
}
void Ccrystal::vGetOrientAngles(double* pfAngles) const {
  for (int i = 0; i < 3; i++) pfAngles[i] = m_fOrientAngles[i];
}
void Ccrystal::vGetOrientAngles(float* pf0, float* pf1, float* pf2) const {
  *pf0 = static_cast<float>(m_fOrientAngles[0]);
  *pf1 = static_cast<float>(m_fOrientAngles[1]);
  *pf2 = static_cast<float>(m_fOrientAngles[2]);
}
void Ccrystal::vGetOrientAngles(double* pf0, double* pf1, double* pf2) const {
  *pf0 = m_fOrientAngles[0];
  *pf1 = m_fOrientAngles[1];
  *pf2 = m_fOrientAngles[2];
}

// ----------------------------------------------------------------- setters

void Ccrystal::vSetCell(const float* pfCell) {
  for (int i = 0; i < 6; i++) m_fCell[i] = pfCell[i];
  // Updates the volume and the reciprocal cell but neither B nor the orientation matrix.
  nCalcRecipCell();
}
void Ccrystal::vSetCell(const double* pfCell) {
  for (int i = 0; i < 6; i++) m_fCell[i] = pfCell[i];
  nCalcRecipCell();
}
void Ccrystal::vSetCell(double fA, double fB, double fC, double fAlpha, double fBeta, double fGamma) {
  const double a6d[6] = {fA, fB, fC, fAlpha, fBeta, fGamma};
  vSetCell(a6d);
}
void Ccrystal::vSetOrientAngles(const float* pfAngles) {
  for (int i = 0; i < 3; i++) m_fOrientAngles[i] = pfAngles[i];
  // Brings the rotation matrix in line with the angles; the orientation matrix still needs
  // nCalcOrientMatrix.
  nCalcRotMatrix();
}
void Ccrystal::vSetOrientAngles(const double* pfAngles) {
  for (int i = 0; i < 3; i++) m_fOrientAngles[i] = pfAngles[i];
  nCalcRotMatrix();
}
void Ccrystal::vSetOrientAngles(double f0, double f1, double f2) {
  const double a3d[3] = {f0, f1, f2};
  vSetOrientAngles(a3d);
}

// Real and reciprocal cells are reciprocal to each other, so the given cell is put in the place of
// the real one, inverted, and the results are exchanged. With right angles, a* = 0.02 yields 50,
// which the swap moves into m_fCell. The angles must form a cell for the swap to make sense.
void Ccrystal::vSetRecipCell(const double* pfRecipCell) {
  for (int i = 0; i < 6; i++) m_fCell[i] = pfRecipCell[i];
  nCalcRecipCell();
  // The computed "reciprocal" of the given cell is the real cell: swap.
  for (int i = 0; i < 6; i++) {
    double d = m_fCell[i];
    m_fCell[i] = m_fRecipCell[i];
    m_fRecipCell[i] = d;
  }
  // The volumes were computed with the roles reversed as well, so they need the same exchange.
  double d = m_fVolume;
  m_fVolume = m_fRecipVol;
  m_fRecipVol = d;
}

void Ccrystal::vSetRecipCell(const float* pfRecipCell) {
  double a6d[6];
  for (int i = 0; i < 6; i++) a6d[i] = pfRecipCell[i];
  vSetRecipCell(a6d);
  // Brings the derived real cell and volume down to the float precision of the input; m_fRecipCell
  // already holds the float values.
  for (int i = 0; i < 6; i++) m_fCell[i] = static_cast<float>(m_fCell[i]);
  m_fVolume = static_cast<float>(m_fVolume);
}
