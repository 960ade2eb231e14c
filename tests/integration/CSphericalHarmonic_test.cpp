// Spherical-harmonic absorption surface and spherical lookup mesh: terms at
// known angles, angle conversions, group codes, fits recovering known
// coefficients, group scaling and the lookup table.
#include "CSphericalHarmonic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const double kfPi = 3.14159265358979323846;
double fRad(double f) { return f * kfPi / 180.0; }

// Each order l fills the indices l*l to l*l + 2l, with k running from -l to l: a negative k takes
// the sine of the azimuth multiple, the others the cosine. Order 1 is therefore sine, polar,
// cosine at indices 1, 2 and 3.
TEST(CSphericalHarmonic, HarmonicTermsAtKnownAngles) {
  CSphericalHarmonic oH;
  oH.vSetHarmonics(0, 0);
  oH.nCalcHarmonics(33.0, 71.0);
  ASSERT_EQ(oH.m_nCoeffs, 1);
  EXPECT_EQ(oH.m_pfHarmonicCoeffs[0], 1.0);

  oH.vSetHarmonics(1, 0);
  oH.nCalcHarmonics(30.0, 60.0);
  const double s = std::sin(fRad(30)), c = std::cos(fRad(30));
  EXPECT_NEAR(oH.m_pfHarmonicCoeffs[0], 1.0, 1e-15);
  EXPECT_NEAR(oH.m_pfHarmonicCoeffs[1], s * std::sin(fRad(60)), 1e-15);
  EXPECT_NEAR(oH.m_pfHarmonicCoeffs[2], c, 1e-15);
  EXPECT_NEAR(oH.m_pfHarmonicCoeffs[3], s * std::cos(fRad(60)), 1e-15);

  // Orders 0 to 5 give (5 + 1) squared = 36 terms.
  oH.vSetHarmonics(7, 0);  // limited to 5
  EXPECT_EQ(oH.m_nHarmonicOrder, 5);
  EXPECT_EQ(oH.m_nCoeffs, 36);
  struct Case {
    double fPolar, fAzi;
    int l, k;
    double fExpected;
  };
  const double c60 = 0.5, s60 = std::sqrt(3.0) / 2;
  // The terms carry whole-number factors without the usual Legendre divisors: at polar 0 the l =
  // 5, k = 0 term is 63 - 70 + 15 = 8, and at polar 90 the l = 4, k = 0 term keeps just its
  // constant, 3.
  const Case aCases[] = {
      {90, 0, 5, 0, 0.0},  {90, 0, 5, 5, 1.0},  {90, 0, 2, 0, -1.0}, {90, 0, 4, 0, 3.0},
      {0, 0, 5, 0, 8.0},   {0, 0, 3, 0, 2.0},   {0, 45, 4, 3, 0.0},
      {60, 90, 3, -1, s60 * (5 * c60 * c60 - 1)},                    // sin(90) = 1
      {60, 30, 4, 2, (7 * c60 * c60 - 1) * s60 * s60 * std::cos(fRad(60))},
      {60, 30, 5, -3, (9 * c60 * c60 - 1) * s60 * s60 * s60 * std::sin(fRad(90))},
      {60, 10, 2, 1, c60 * s60 * std::cos(fRad(10))},
  };
  for (const Case& t : aCases) {
    oH.nCalcHarmonics(t.fPolar, t.fAzi);
    // For l = 3, k = -1 the index is 9 + 3 - 1 = 11.
    EXPECT_NEAR(oH.m_pfHarmonicCoeffs[t.l * t.l + t.l + t.k], t.fExpected, 1e-12)
        << t.l << " " << t.k << " at " << t.fPolar << " " << t.fAzi;
  }
}

// Rotation order n gives 1 + 2n terms: the constant, then the cosines, then the sines. Order 0
// leaves the constant alone, so the total, directions times rotations, is 4 * 1.
TEST(CSphericalHarmonic, RotationTerms) {
  CSphericalHarmonic oH;
  oH.vSetHarmonics(1, 2);
  oH.nCalcIncidentHarmonics(30.0);
  ASSERT_EQ(oH.m_nIncidentCoeffs, 5);
  const double afExpected[5] = {1.0, std::cos(fRad(30)), std::cos(fRad(60)), std::sin(fRad(30)),
                                std::sin(fRad(60))};
  for (int i = 0; i < 5; i++) EXPECT_NEAR(oH.m_pfIncidentHarmonicCoeffs[i], afExpected[i], 1e-15);
  oH.vSetHarmonics(1, 0);
  oH.nCalcIncidentHarmonics(77.0);
  EXPECT_EQ(oH.m_nIncidentCoeffs, 1);
  EXPECT_EQ(oH.m_pfIncidentHarmonicCoeffs[0], 1.0);
  EXPECT_EQ(oH.m_nTotalCoeffs, 4);
}

// Polar is measured from z and azimuth from x towards y, reported from 0 up to 360, so -y gives
// 270 and not -90. At the pole, where azimuth has no meaning, 0 is expected.
TEST(CSphericalHarmonic, AnglesAndVectors) {
  CSphericalHarmonic oH;
  struct Case {
    double a3f[3];
    double fPolar, fAzi;
  };
  const double r = std::sqrt(0.5);
  const Case aCases[] = {{{0, 0, 1}, 0, 0},      {{1, 0, 0}, 90, 0},     {{0, 1, 0}, 90, 90},
                         {{0, -1, 0}, 90, 270},  {{-1, 0, 0}, 90, 180},  {{r, 0, -r}, 135, 0},
                         {{0.5, -0.5, r}, 45, 315}};
  for (const Case& c : aCases) {
    double a3f[3] = {c.a3f[0], c.a3f[1], c.a3f[2]};
    double fPolar, fAzi;
    oH.vVec3DToSpherical(a3f, fPolar, fAzi);
    EXPECT_NEAR(fPolar, c.fPolar, 1e-6);
    EXPECT_NEAR(fAzi, c.fAzi, 1e-6);
    double a3fBack[3];
    oH.vSphericalToVec3D(fPolar, fAzi, a3fBack);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(a3fBack[i], c.a3f[i], 1e-9);
  }
  // Axes given: x, y, z relabelled as z, x, y.
  double a9fAxes[9] = {0, 1, 0, 0, 0, 1, 1, 0, 0};
  // The nine numbers are three axis vectors in turn. The third, (1, 0, 0), is the pole, so x has
  // polar 0; the first, (0, 1, 0), is where azimuth starts; the second, (0, 0, 1), lies at azimuth
  // 90.
  double a3f[3] = {1, 0, 0}, fPolar, fAzi;
  oH.vVec3DToSpherical(a3f, fPolar, fAzi, a9fAxes);
  EXPECT_NEAR(fPolar, 0.0, 1e-9);
  double a3fY[3] = {0, 1, 0};
  oH.vVec3DToSpherical(a3fY, fPolar, fAzi, a9fAxes);
  EXPECT_NEAR(fPolar, 90.0, 1e-9);
  EXPECT_NEAR(fAzi, 0.0, 1e-9);
  double a3fOut[3];
  oH.vSphericalToVec3D(90.0, 90.0, a3fOut, a9fAxes);
  EXPECT_NEAR(a3fOut[2], 1.0, 1e-12);
}

// A code is group + 10000000 * (16 * scan + reject): 123, 2 and 5 give 37 * 10000000 + 123. Codes
// of the higher scans exceed a signed int, so the 32 bits must be read as unsigned.
TEST(CSphericalHarmonic, GroupCodes) {
  CSphericalHarmonic oH;
  struct Case {
    int nGroup, nScan, nReject;
  };
  const Case aCases[] = {{123, 2, 5}, {0, 0, 0}, {9999999, 25, 15}, {4000000, 26, 13}, {42, 13, 8}};
  for (const Case& c : aCases) {
    int nCode = 0, nG, nS, nR;
    oH.vSetGroupInfo(nCode, c.nGroup, c.nScan, c.nReject);
    oH.vGetGroupInfo(nCode, nG, nS, nR);
    EXPECT_EQ(nG, c.nGroup);
    EXPECT_EQ(nS, c.nScan);
    EXPECT_EQ(nR, c.nReject);
  }
  int nCode;
  oH.vSetGroupInfo(nCode, 123, 2, 5);
  EXPECT_EQ(nCode, 370000123);
  // The widest code of the last scan, and values no code can hold: those
  // are refused and leave the code as it was.
  {
    int nG, nS, nR;
    oH.vSetGroupInfo(nCode, 4967295, 26, 13);
    // 26 * 16 + 13 = 429, and 4290000000 + 4967295 is the largest 32-bit value.
    EXPECT_EQ(static_cast<uint32_t>(nCode), 4294967295u);
    oH.vGetGroupInfo(nCode, nG, nS, nR);
    EXPECT_EQ(nG, 4967295);
    EXPECT_EQ(nS, 26);
    EXPECT_EQ(nR, 13);
  }
  // The first four fit each field's own range or nearly so but overflow the 32 bits; 4967296 is
  // one past the widest code. The others put a single field outside its range: group up to
  // 9999999, reject 0 to 15, nothing negative.
  const Case aRefused[] = {{9999999, 26, 15}, {4967296, 26, 13}, {0, 26, 14}, {0, 27, 0},
                           {10000000, 0, 0}, {-1, 0, 0}, {0, -1, 0}, {0, 0, 16}, {0, 0, -1}};
  for (const Case& c : aRefused) {
    // Set again for every case, so that a partly written code would show.
    nCode = 370000123;
    testing::internal::CaptureStdout();
    oH.vSetGroupInfo(nCode, c.nGroup, c.nScan, c.nReject);
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(nCode, 370000123) << c.nGroup << " " << c.nScan << " " << c.nReject;
    EXPECT_NE(sOut.find("cannot be packed"), std::string::npos);
  }
}

// Random unit directions, as polar angles and azimuths.
void vRandomDirections(int nCount, itr<double>& afPolar, itr<double>& afAzi, itr<double>& afRot) {
  // Points are drawn in a cube and kept only inside the unit sphere, since the cube's corners
  // would favour the diagonals. Very short vectors are dropped because their length is a divisor.
  for (int i = 0; i < nCount; i++) {
    double a3f[3], fLen;
    do {
      for (int j = 0; j < 3; j++) a3f[j] = 2.0 * rand() / RAND_MAX - 1.0;
      fLen = std::sqrt(a3f[0] * a3f[0] + a3f[1] * a3f[1] + a3f[2] * a3f[2]);
    } while (fLen < 0.1 || fLen > 1.0);
    // The + of itr appends, so arrays already filled grow: a call for 20 directions after one for
    // 13 leaves 33.
    afPolar + std::acos(a3f[2] / fLen) * 180.0 / kfPi;
    // The inner parentheses are needed: without them the array would take the angle first and 180
    // would be added to the result of that append. The shift moves the atan2 range to 0 to 360.
    afAzi + (std::atan2(a3f[1], a3f[0]) * 180.0 / kfPi + 180.0);
    afRot + static_cast<double>(rand() % 360);
  }
}

// Values are simulated from chosen coefficients without noise, then fitted from nothing, so the
// fit must return the same numbers.
TEST(CSphericalHarmonic, FitRecoversKnownCoefficients) {
  srand(7);
  struct Case {
    int nL, nN, nCentro;
  };
  const Case aCases[] = {{2, 1, 0}, {3, 0, 0}, {2, 1, 1}, {5, 0, 1}};
  for (const Case& c : aCases) {
    CSphericalHarmonic oH;
    oH.vSetHarmonics(c.nL, c.nN);
    oH.vSetCentroSymmetric(c.nCentro);
    // Known coefficients; with mates only the even orders can be seen.
    itr<double> afTrue;
    for (int j = 0; j < oH.m_nCoeffs; j++) {
      // Order l starts at index l*l, so the whole part of the root gives it back: 8 gives 2 and 9
      // gives 3.
      const int l = static_cast<int>(std::sqrt(static_cast<double>(j)));
      for (int i = 0; i < oH.m_nIncidentCoeffs; i++) {
        // Odd orders change sign under inversion, so averaging with the mate cancels them; a
        // nonzero value here could not be recovered.
        const double f = (c.nCentro && (l % 2)) ? 0.0 : 1.0 + ((3 * j + 5 * i) % 7) * 0.5;
        // The rotation term runs fastest, within each direction term.
        afTrue[i + j * oH.m_nIncidentCoeffs] = f;
      }
    }
    oH.m_afFit = afTrue;
    itr<double> afPolar, afAzi, afRot, afValues, afSigma;
    itr<int> anUse;
    vRandomDirections(400, afPolar, afAzi, afRot);
    ASSERT_EQ(oH.nSimulate(afValues, afPolar, afAzi, afRot), 0);
    ASSERT_EQ(afValues.size(), 400);
    // Emptied so that the comparison cannot pass on the coefficients used for the simulation.
    oH.m_afFit.setsize(0);
    ASSERT_EQ(oH.nFit(afValues, afSigma, afPolar, afAzi, afRot, anUse), 0);
    ASSERT_EQ(oH.m_afFit.size(), oH.m_nTotalCoeffs);
    for (int n = 0; n < oH.m_nTotalCoeffs; n++)
      EXPECT_NEAR(oH.m_afFit[n], afTrue[n], 1e-6) << "L " << c.nL << " coefficient " << n;
    EXPECT_EQ(oH.m_anOutlierReject.size(), 400);
  }
}

TEST(CSphericalHarmonic, FitRefusals) {
  CSphericalHarmonic oH;
  oH.vSetHarmonics(2, 1);  // 27 coefficients
  itr<double> afValues, afSigma, afPolar, afAzi, afRot;
  itr<int> anUse;
  EXPECT_EQ(oH.nFit(afValues, afSigma, afPolar, afAzi, afRot, anUse), 1);
  oH.m_afFit.setsize(27);
  // A marker value: a refused fit must leave the earlier coefficients alone.
  oH.m_afFit[0] = 42.0;
  vRandomDirections(13, afPolar, afAzi, afRot);
  for (int i = 0; i < 13; i++) afValues + 1.0;
  // 13 points with mates give 26 rows: fewer than the coefficients.
  EXPECT_EQ(oH.nFit(afValues, afSigma, afPolar, afAzi, afRot, anUse), 1);
  EXPECT_EQ(oH.m_afFit[0], 42.0);
  // Use flags leave points out.
  vRandomDirections(20, afPolar, afAzi, afRot);
  for (int i = 0; i < 20; i++) afValues + 1.0;
  // All 33 points would be enough; the 13 flagged ones again give 26 rows for 27 coefficients.
  for (int i = 0; i < 33; i++) anUse + (i < 13 ? 1 : 0);
  EXPECT_EQ(oH.nFit(afValues, afSigma, afPolar, afAzi, afRot, anUse), 1);
  EXPECT_EQ(oH.m_afFit[0], 42.0);
}

// Groups of equivalent reflections seen through an absorption surface
// 1 + 0.3 cos(polar), every group at the same four polar angles (random
// azimuths): the scale factors follow the surface exactly.
TEST(CSphericalHarmonic, ScaleGroupsFollowsAbsorption) {
  srand(11);
  CSphericalHarmonic oH;
  oH.vSetHarmonics(1, 0);
  oH.vSetCentroSymmetric(0);
  oH.vSetScaleInfo(3.0, 50.0, 3, 0.005);
  oH.vSetPrint(0);
  itr<double> afValues, afSigma, afPolar, afAzi, afRot, afScale;
  itr<int> anCode;
  int nRef = 0;
  for (int g = 0; g < 60; g++) {
    const double fTrue = 1000.0 + 50.0 * g;
    // With the same angles in each group, the plain mean is about 1.03 times fTrue in all of them,
    // so the groups' different intensities cannot leak into the surface.
    const double afGroupPolar[4] = {20.0, 60.0, 100.0, 150.0};
    for (int m = 0; m < 4; m++) {
      const double fAbs = 1.0 + 0.3 * std::cos(fRad(afGroupPolar[m]));
      afPolar + afGroupPolar[m];
      afAzi + static_cast<double>(rand() % 360);
      afRot + 0.0;
      afValues + fTrue * fAbs;
      afSigma + 10.0;
      int nCode;
      oH.vSetGroupInfo(nCode, g, 0, 0);
      anCode + nCode;
      nRef++;
    }
  }
  // A lone reflection, a weak one and one the caller excludes.
  int nCode;
  afPolar + 10.0; afAzi + 10.0; afRot + 0.0; afValues + 500.0; afSigma + 10.0;
  oH.vSetGroupInfo(nCode, 100, 0, 0);
  anCode + nCode;
  // Intensity is half of sigma. This record and the next use group 59, which already has four good
  // members, so only their flags set them apart.
  afPolar + 20.0; afAzi + 20.0; afRot + 0.0; afValues + 5.0; afSigma + 10.0;
  oH.vSetGroupInfo(nCode, 59, 0, 0);
  anCode + nCode;
  // Far above the group's true 3950, so using it would spoil the scale of group 59.
  afPolar + 30.0; afAzi + 30.0; afRot + 0.0; afValues + 99999.0; afSigma + 10.0;
  oH.vSetGroupInfo(nCode, 59, 0, 2);
  anCode + nCode;

  ASSERT_EQ(oH.nScale(afValues, afSigma, afPolar, afAzi, anCode, afRot, afScale), 0);
  ASSERT_EQ(afScale.size(), nRef + 3);
  // Factors relative to the one at polar 90 follow the surface.
  for (int r = 0; r < nRef; r++) {
    const double fExpected = 1.0 + 0.3 * std::cos(fRad(afPolar[r]));
    // Dividing by the first factor, at polar 20, removes the overall constant and compares the
    // shape alone.
    EXPECT_NEAR(afScale[r] / afScale[0], fExpected / (1.0 + 0.3 * std::cos(fRad(afPolar[0]))), 1e-6)
        << r;
  }
  // Both are at polar 20 but differ in group and azimuth.
  EXPECT_NEAR(afScale[0], afScale[4], 1e-9);
  int nG, nS, nR;
  oH.vGetGroupInfo(anCode[nRef], nG, nS, nR);
  // The reject field is a set of bits, so each is tested by mask: 8 for the lone reflection, 1 for
  // the weak one, 2 for the caller's own exclusion, which survives the scaling.
  EXPECT_EQ(nR & 8, 8);
  oH.vGetGroupInfo(anCode[nRef + 1], nG, nS, nR);
  EXPECT_EQ(nR & 1, 1);
  EXPECT_EQ(nG, 59);
  oH.vGetGroupInfo(anCode[nRef + 2], nG, nS, nR);
  EXPECT_EQ(nR & 2, 2);
  oH.vGetGroupInfo(anCode[5], nG, nS, nR);
  EXPECT_EQ(nR & (1 | 2 | 8), 0);

  oH.vSetPrint(1);
  oH.vSetScaleInfo(3.0, 50.0, 1, 0.005);
  testing::internal::CaptureStdout();
  ASSERT_EQ(oH.nScale(afValues, afSigma, afPolar, afAzi, anCode, afRot, afScale), 0);
  const std::string sOut = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 tests that the output starts with this text.
  EXPECT_EQ(sOut.rfind("Scan 1 Maximum Absorb = ", 0), 0u) << sOut;
  EXPECT_NE(sOut.find("%\n"), std::string::npos);
}

TEST(CSphericalMesh, DefaultsAndLimits) {
  CSphericalMesh oMesh;
  EXPECT_EQ(oMesh.m_nDim0Azi, 72);
  EXPECT_EQ(oMesh.m_nDim1Polar, 18);
  EXPECT_EQ(oMesh.m_nWidth, 1);
  EXPECT_EQ(oMesh.m_oHarmonics.m_nHarmonicOrder, 3);
  EXPECT_EQ(oMesh.m_oHarmonics.m_nIncidentHarmonicOrder, 0);
  double fOut = -1;
  EXPECT_EQ(oMesh.nGet(10, 10, &fOut), 1);
  double f = 2.0;
  EXPECT_EQ(oMesh.nAdd(10, 10, 1.0, &f), 0);
  // Adding only stores the contribution; there is no table to read until nRecompute has run.
  EXPECT_EQ(oMesh.nGet(10, 10, &fOut), 1);
  EXPECT_EQ(oMesh.nGetNumContribSinceLastCompute(), 1);
  struct Case {
    int nOrder;
    double fMaxPolar, fPolarStep, fAziStep;
    int nOrderUsed, nPolarCells, nAziCells;
  };
  // Orders are held to 1 to 5. Cells are the range over the step, rounded down (360 / 7 gives 51),
  // with at least 2, which also covers zero and negative steps.
  const Case aCases[] = {{7, 90, 5, 5, 5, 18, 72},
                         {0, 90, 100, 400, 1, 2, 2},
                         {2, 180, 10, 7, 2, 18, 51},
                         {4, 90, 0, -1, 4, 2, 2}};
  for (const Case& c : aCases) {
    oMesh.vInit(c.nOrder, 2, c.fMaxPolar, c.fPolarStep, c.fAziStep);
    EXPECT_EQ(oMesh.m_oHarmonics.m_nHarmonicOrder, c.nOrderUsed);
    EXPECT_EQ(oMesh.m_nDim1Polar, c.nPolarCells);
    EXPECT_EQ(oMesh.m_nDim0Azi, c.nAziCells);
    // The contribution added before the loop is gone after vInit.
    EXPECT_EQ(oMesh.nGetNumContrib(), 0);
  }
}

TEST(CSphericalMesh, TabulatesFittedSurface) {
  srand(3);
  CSphericalMesh oMesh;
  oMesh.vInit(2, 2, 90.0, 5.0, 5.0);
  itr<double> afP, afA, afR;
  vRandomDirections(300, afP, afA, afR);
  for (int i = 0; i < 300; i++) {
    // Component 0 constant, component 1 an even surface 2 + cos^2(polar).
    const double c = std::cos(fRad(afP[i]));
    // Order 2 holds this surface exactly: 2 + cos^2 = 7/3 + (3 cos^2 - 1)/3. Being even, it is the
    // same for directions beyond the mesh's polar limit of 90 and for their mates.
    double a2f[2] = {5.0, 2.0 + c * c};
    ASSERT_EQ(oMesh.nAdd(afP[i], afA[i], 1.0, a2f), 0);
  }
  ASSERT_EQ(oMesh.nRecompute(), 0);
  EXPECT_EQ(oMesh.m_afMeshValues.size(), 2 * 72 * 18);
  struct Case {
    double fPolar, fAzi;
  };
  const Case aCases[] = {{0.0, 0.0}, {2.5, 2.5}, {47.0, 123.0}, {89.9, 359.9}, {90.0, 360.0}};
  for (const Case& t : aCases) {
    double a2fOut[2] = {0, 0};
    ASSERT_EQ(oMesh.nGet(t.fPolar, t.fAzi, a2fOut), 0);
    EXPECT_NEAR(a2fOut[0], 5.0, 1e-6);
    // The cell's value is the surface at its centre.
    double fCentre = (std::floor(t.fPolar / 5.0) + 0.5) * 5.0;
    // The upper edge belongs to the last cell: polar 90 would give a centre of 92.5, but the last
    // one is 87.5.
    if (fCentre > 87.5) fCentre = 87.5;
    const double c = std::cos(fRad(fCentre));
    EXPECT_NEAR(a2fOut[1], 2.0 + c * c, 1e-6) << t.fPolar;
  }
  // The components of a cell are stored side by side, so index 1 is component 1 of the first cell,
  // centred at polar 2.5.
  EXPECT_NEAR(oMesh.m_afMeshValues[1], 2.0 + std::pow(std::cos(fRad(2.5)), 2), 1e-6);
}

}  // namespace
