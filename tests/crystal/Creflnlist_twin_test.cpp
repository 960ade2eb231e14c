// Reflection list: reciprocal lattice points of observed spots, indexing
// against twin components and twin laws, and the per-twin listing.
//
// The spots are forward-predicted with the library's own geometry (crystal
// orientation, goniometer, Ewald-sphere rotation offset and detector), then
// handed back as observed pixel positions and rotation angles.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Ccrystal.h"
#include "Cdetector.h"
#include "Cgoniometer.h"
#include "Cimage_header.h"
#include "Creflnlist.h"
#include "Csource.h"
#include "pomrixvec.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;

namespace {

// ASSERT_EQ needs a void function and, when it fails, leaves just this helper. The calling test
// carries on with the failure recorded, so the key is streamed into the message to show which
// keyword was not stored.
void vSet(Cimage_header& oHeader, const std::string& sKey, const std::string& sValue) {
  ASSERT_EQ(0, oHeader.nReplaceValue(Cstring(sKey.c_str()), Cstring(sValue.c_str()))) << sKey;
}

// Component 1 has no number in its keywords. sPrefix(1) gives "CRYSTAL_" and sPrefix(3) gives
// "CRYSTAL_3_".
std::string sPrefix(int nComp) {
  return (nComp == 1) ? std::string("CRYSTAL_") : "CRYSTAL_" + std::to_string(nComp) + "_";
}

// Callers have to pass a cell that fits space group 19, which is orthorhombic: three free edges
// and angles of 90. Keywords that are already there get replaced, so calling this for component 1
// after oMakeHeader changes that crystal.
void vSetComponent(Cimage_header& oHeader, int nComp, const std::string& sCell,
                   const std::string& sAngles) {
  vSet(oHeader, sPrefix(nComp) + "UNIT_CELL", sCell);
  vSet(oHeader, sPrefix(nComp) + "ORIENT_ANGLES", sAngles);
  vSet(oHeader, sPrefix(nComp) + "MOSAICITY", "0.3 0 0");
  vSet(oHeader, sPrefix(nComp) + "SPACEGROUP", "19");
}

// A 1000 x 1000 plate of 0.1 mm pixels 100 mm downstream (beam along -z,
// S0 along +z, beam at pixel 500, 500), wavelength 1 A, an Eulerian
// goniometer rotating about phi, and one orthorhombic crystal.
Cimage_header oMakeHeader() {
  Cimage_header oHeader;
  vSet(oHeader, "DETECTOR_NUMBER", "1");
  vSet(oHeader, "DETECTOR_NAMES", "D1_");
  vSet(oHeader, "SIZE1", "1000");
  vSet(oHeader, "SIZE2", "1000");
  vSet(oHeader, "D1_GONIO_NUM_VALUES", "6");
  vSet(oHeader, "D1_GONIO_NAMES", "RotZ RotX RotY TransX TransY Distance");
  vSet(oHeader, "D1_GONIO_UNITS", "deg deg deg mm mm mm");
  // Three numbers per name, in the order of D1_GONIO_NAMES. The last triple, 0 0 -1, belongs to
  // Distance, so its value of 100 moves the plate to z = -100 mm.
  vSet(oHeader, "D1_GONIO_VECTORS", "0 0 1 1 0 0 0 1 0 1 0 0 0 1 0 0 0 -1");
  vSet(oHeader, "D1_GONIO_VALUES", "0 0 0 0 0 100");
  vSet(oHeader, "D1_SPATIAL_DISTORTION_TYPE", "Simple_spatial");
  // Beam pixel first, then the pixel size in mm. These have to agree with the plate below: 1000
  // pixels of 0.1 mm make the 100 mm of D1_DETECTOR_SIZE.
  vSet(oHeader, "D1_SPATIAL_DISTORTION_INFO", "500 500 0.1 0.1");
  vSet(oHeader, "D1_DETECTOR_DIMENSIONS", "1000 1000");
  vSet(oHeader, "D1_DETECTOR_SIZE", "100 100");
  vSet(oHeader, "D1_NONUNF_TYPE", "None");
  vSet(oHeader, "SOURCE_WAVELENGTH", "1 1.0");
  vSet(oHeader, "SOURCE_VECTORS", "0 0 1 1 0 0 0 1 0");
  vSet(oHeader, "SOURCE_VALUES", "0 0");
  vSet(oHeader, "SOURCE_POLARZ", "0.5 1 0 0");
  vSet(oHeader, "SOURCE_SPECTRAL_DISPERSION", "0.0002 0.0002");
  vSet(oHeader, "SOURCE_CROSSFIRE", "0 0 0 0");
  vSet(oHeader, "SOURCE_SIZE", "0 0 0 0");
  vSet(oHeader, "CRYSTAL_GONIO_NUM_VALUES", "3");
  vSet(oHeader, "CRYSTAL_GONIO_NAMES", "Omega Chi Phi");
  vSet(oHeader, "CRYSTAL_GONIO_UNITS", "deg deg deg");
  // Omega and Phi turn about x and Chi about z. With the chi of 30 degrees below, the phi axis no
  // longer lies along the omega axis, so a mix-up of the two rotations changes the predicted
  // spots.
  vSet(oHeader, "CRYSTAL_GONIO_VECTORS", "1 0 0 0 0 1 1 0 0");
  vSet(oHeader, "CRYSTAL_GONIO_VALUES", "5 30 0");
  vSet(oHeader, "ROTATION", "0 1 1 60 1 0 0 0 0 0");
  vSet(oHeader, "ROTATION_AXIS_NAME", "Phi");
  vSetComponent(oHeader, 1, "10 12 15 90 90 90", "10 20 30");
  return oHeader;
}

// Header lookups read the environment first: every keyword a test header
// holds, and those the code looks for, are unset while the test runs.
class TwinTest : public ::testing::Test {
 protected:
  // The keys are taken from a header built here, so a keyword added to oMakeHeader is covered
  // without a further edit. Keywords that single tests add, or that the library just looks up,
  // have to be named in the lists below.
  void SetUp() override {
    Cimage_header oHeader = oMakeHeader();
    std::vector<Cstring> vecKeys;
    oHeader.nFindKeywordMask("*", vecKeys);
    for (const Cstring& s : vecKeys) vUnset(s.string());
    for (const char* pc : {"CRYSTAL_RESID_INFO", "CRYSTAL_KEY", "SOURCE_KEY", "D1_DETECTOR_KEY",
                           "CRYSTAL_NUM_TWIN_LAWS", "CRYSTAL_TWINLAWS", "CRYSTAL_TWINFRACTION",
                           "CRYSTAL_RECIP_SHIFT", "CRYSTAL_ORIENT_VECTORS", "ROTATION_VECTOR",
                           "CRYSTAL_DESCRIPTION", "DETECTOR_TYPE", "D1_DETECTOR_TYPE"})
      vUnset(pc);
    // The largest twin count in these tests is 21, and the loop goes one component beyond it.
    // Raise the limit together with the counts in TwinCountsBeyondWhatIsHeldAreRefused.
    for (int c = 2; c <= 22; c++)
      for (const char* pc : {"UNIT_CELL", "ORIENT_ANGLES", "MOSAICITY", "SPACEGROUP",
                             "NUM_TWIN_LAWS", "TWINLAWS", "RECIP_SHIFT"})
        vUnset(sPrefix(c) + pc);
  }
  // The guard has to outlive this call, so it is kept in m_vecEnv until the fixture is destroyed.
  // GoogleTest builds a new fixture for each test, which limits the changed environment to one
  // test.
  void vUnset(const std::string& s) { m_vecEnv.emplace_back(new ScopedEnv(s, nullptr)); }
  // Pointers are stored so that the guards themselves stay in place when the vector grows.
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

// One predicted reflection with the answers the indexing should give back. Tests may shift fPx0,
// fPx1 or fRot to imitate a misplaced observation, while anHKL and adRecip keep the true values.
struct Spot {
  int anHKL[3];
  float fPx0, fPx1, fRot;
  double adRecip[3];  // the lattice point in the goniometer zero frame
  // Coded as component + 1000 x law, the same number the list stores in its twin ID field.
  // Component 1 without a law is 1, and component 1 with law 1 is 1001.
  int nTwinID;        // the component and law it came from
};

// Forward prediction: for every h, k, l in -n..n the lattice point O_t h
// (O_t = law t times the orientation of component nComp), turned by the
// goniometer and by the rotation about phi that brings it onto the Ewald
// sphere, projected onto the detector.  Only spots on the plate whose
// rotation lies within +-60 degrees are kept.
std::vector<Spot> vecPredict(Cimage_header& oHeader, int nComp, int nLaw, int nMax) {
  // The result is ordered by h, then k, then l, each rising from -nMax. Tests that cut the vector
  // with resize therefore get the same first spots in each run. Checks in here are EXPECT, because
  // ASSERT cannot be used in a function that returns a value.
  std::vector<Spot> vec;
  Ccrystal oCrystal(oHeader, nComp);
  EXPECT_NE(eCrystal_unknown_state, oCrystal.m_eThe_State);
  oCrystal.nCalcOrientMatrix(1.0);
  double adO[9], adLaw[9], adOt[9];
  oCrystal.vGetOrientMatrix(adO);
  oCrystal.nGetTwinLaw(nLaw, adLaw, true);
  // The law multiplies from the left, so it acts on the lattice after the crystal has been
  // oriented. Swapping the factors would turn the indices before orientation and give a different
  // twin lattice.
  vMulMat3DMat3D(adLaw, adO, adOt);
  Cgoniometer oGonio(oHeader, "CRYSTAL_");
  double adG[9];
  oGonio.vCalcGetRotMatrix(adG, 2, -999.0, -999.0, -999.0, -999.0);
  float afE[3];
  EXPECT_EQ(0, oGonio.nGetRotVector(Cstring("Phi"), afE));
  double adE[3] = {afE[0], afE[1], afE[2]};
  // The axis is fetched in single precision, so it is brought back to unit length in double before
  // the rotation is calculated.
  fNormVec3D(adE);
  double adS0[3] = {0.0, 0.0, 1.0};
  Cdetector oDet(oHeader, "D1_", true, true);
  EXPECT_TRUE(oDet.bIsAvailable());
  for (int h = -nMax; h <= nMax; h++)
    for (int k = -nMax; k <= nMax; k++)
      for (int l = -nMax; l <= nMax; l++) {
        // The origin of the lattice has zero length and gives no reflection.
        if (h == 0 && k == 0 && l == 0) continue;
        Spot o;
        o.anHKL[0] = h, o.anHKL[1] = k, o.anHKL[2] = l;
        const double adH[3] = {double(h), double(k), double(l)};
        double adX0[3], adP[3], adXR[3];
        // adX0 is the point before any goniometer turn, and it is what the list should report
        // later. adP is the same point at the goniometer setting, from which the rotation to the
        // Ewald sphere starts. Keep the two apart: comparing the list with adP would fail for
        // omega 5 and chi 30.
        vMulMat3DVec3D(adOt, adH, adX0);
        vMulMat3DVec3D(adG, adX0, adP);
        const double dRot = fCalcRotationOffset(adE, adS0, adP, adXR);
        // Values below -999 are taken as no crossing of the sphere. They would fail the 60 degree
        // limit as well, but the first test keeps the two reasons apart.
        if (dRot < -999.0 || std::fabs(dRot) > 60.0) continue;
        float afXR[3] = {float(adXR[0]), float(adXR[1]), float(adXR[2])};
        float afS0[3] = {0.0f, 0.0f, 1.0f};
        float fXmm, fYmm, fPx0, fPx1;
        if (oDet.nCalcDetCoords(afXR, afS0, &fXmm, &fYmm, &fPx0, &fPx1) != 0) continue;
        // Besides missing the plate, a spot within about 5 pixels of its edge is dropped, so the
        // unshifted spots are clear of the border.
        if (fPx0 < 5.0f || fPx1 < 5.0f || fPx0 > 994.0f || fPx1 > 994.0f) continue;
        o.fPx0 = fPx0;
        o.fPx1 = fPx1;
        o.fRot = float(dRot);
        for (int i = 0; i < 3; i++) o.adRecip[i] = adX0[i];
        o.nTwinID = nComp + 1000 * nLaw;
        vec.push_back(o);
      }
  return vec;
}

// A list of observed spots with intensity fInt and sigma fSig, all indices
// set to 0, with the extra fields the indexing fills.
void vFill(Creflnlist& oList, const std::vector<Spot>& vecSpots, float fInt = 100.0f,
           float fSig = 10.0f, bool bRotWidth = true) {
  const int nPx0 = oList.nExpandGetField(Creflnlist::ms_sfObsPx0);
  const int nPx1 = oList.nExpandGetField(Creflnlist::ms_sfObsPx1);
  const int nRot = oList.nExpandGetField(Creflnlist::ms_sfObsRotMid);
  // With bRotWidth false the list has no rotation width field, and -1 makes the loop below skip
  // the value.
  const int nWidth = bRotWidth ? oList.nExpandGetField(Creflnlist::ms_sfObsRotWidth) : -1;
  oList.nExpandGetField(Creflnlist::ms_sfHKLResid);
  oList.nExpandGetField(Creflnlist::ms_sfFloatH);
  oList.nExpandGetField(Creflnlist::ms_sfFloatK);
  oList.nExpandGetField(Creflnlist::ms_sfFloatL);
  oList.nExpandGetField(Creflnlist::ms_snPackedHKL);
  for (const Spot& s : vecSpots) {
    Crefln o(&oList, 0, 0, 0);
    o.vSetIntensity(fInt);
    o.vSetSigmaI(fSig);
    o.vSetField(nPx0, s.fPx0);
    o.vSetField(nPx1, s.fPx1);
    o.vSetField(nRot, s.fRot);
    if (nWidth >= 0) o.vSetField(nWidth, 1.0f);
    oList.nInsert(&o);
  }
}

// dInput goes in and comes out. A positive value is the largest index error accepted, -1.0 asks
// for lattice points without indexing, and a fraction such as -0.25 is the share to reject, which
// is replaced by the tolerance found from it. The capture is ended before returning, since
// GoogleTest allows one stdout capture at a time.
int nRun(Creflnlist& oList, Cimage_header& oHeader, double& dInput, std::string* psOut = nullptr) {
  testing::internal::CaptureStdout();
  const int nStat = oList.nCalcRecipLatticePoints(oHeader, dInput);
  const std::string sOut = testing::internal::GetCapturedStdout();
  if (psOut) *psOut = sOut;
  return nStat;
}

// Reads one stored record; the last argument of nGetSetResidValues is 0 to read and 1 to write.
// The seven values are the residuals in mm, index units and degrees, the number of spots, their
// fraction of the list, the mean intensity and the mean I/sigma. A record that is not found fails
// the test, but the vector still has seven elements, so callers can index it.
std::vector<double> vecResid(Cimage_header& oHeader, int nComp, int nLaw) {
  Ccrystal o;
  std::vector<double> vec(7, 0.0);
  EXPECT_EQ(0, o.nGetSetResidValues(oHeader, nComp, nLaw, vec.data(), 0))
      << "component " << nComp << " law " << nLaw;
  return vec;
}

// ------------------------------------------------------------ lattice points

TEST_F(TwinTest, LatticePointsAndIndicesComeBack) {
  // The prediction and the run use the same header, so the differences left are rounding, mostly
  // from the single precision fields.
  Cimage_header oHeader = oMakeHeader();
  std::vector<Spot> vecSpots = vecPredict(oHeader, 1, 0, 4);
  // A loop over an empty list would pass without checking anything, so a useful number of spots is
  // demanded first.
  ASSERT_GT(vecSpots.size(), 30u);
  Creflnlist oList;
  vFill(oList, vecSpots);
  // vFill does not add the derivative fields. They are requested here because the end of the loop
  // reads them.
  oList.nExpandGetField(Creflnlist::ms_sfRecipCoordD0);
  oList.nExpandGetField(Creflnlist::ms_sfRecipCoordD1);
  oList.nExpandGetField(Creflnlist::ms_sfRecipCoordD2);

  double dTol = 0.05;
  std::string sOut;
  ASSERT_EQ(0, nRun(oList, oHeader, dTol, &sOut)) << sOut;
  // The field index is negative as long as the field does not exist. Stopping here avoids reading
  // a field at index -1 in the loop below.
  ASSERT_GE(oList.m_nFI_nTwinID, 0);
  const double adCell[3] = {10.0, 12.0, 15.0};
  for (int i = 0; i < oList.nGetNumReflns(); i++) {
    const Crefln& o = oList[i];
    const Spot& s = vecSpots[size_t(i)];
    double dLen2 = 0.0, dWant2 = 0.0;
    for (int j = 0; j < 3; j++) {
      // Adding j relies on the three coordinate fields lying next to each other in the list. The
      // same holds for the derivative and the fractional index fields further down.
      const float fRecip = o.fGetField(oList.m_nFI_fRecipCoord0 + j);
      EXPECT_NEAR(s.adRecip[j], fRecip, 2e-4) << "spot " << i << " component " << j;
      dLen2 += double(fRecip) * fRecip;
      // With cell angles of 90 degrees, 1/d squared is the sum of (h/a)², (k/b)² and (l/c)². For 1
      // 1 1 that is 0.01 + 0.00694 + 0.00444 = 0.02139, so the length is about 0.1463 at
      // wavelength 1.
      dWant2 += (s.anHKL[j] / adCell[j]) * (s.anHKL[j] / adCell[j]);
      EXPECT_EQ(s.anHKL[j], o.nGetField(j)) << "spot " << i;
      EXPECT_NEAR(s.anHKL[j], o.fGetField(oList.m_nFI_fFloatH + j), 0.01);
    }
    // |X| = lambda / d, independently of the orientation.
    EXPECT_NEAR(std::sqrt(dWant2), std::sqrt(dLen2), 2e-4) << "spot " << i;
    EXPECT_EQ(1, o.nGetField(oList.m_nFI_nTwinID));
    // The packed index is compared with one made from the indices now in the reflection, so it
    // must be stored after h, k and l were assigned, not from the zeros vFill put there.
    EXPECT_EQ(o.nPackHKL(), o.nGetField(oList.m_nFI_nPackedHKL));
    EXPECT_LT(o.fGetField(oList.m_nFI_fHKLResid), 1e-3);
    // The derivative is perpendicular to the point and the rotation axis
    // turns the point about itself: |dX/dphi| <= |X|.
    double dDot = 0.0, dDer2 = 0.0;
    for (int j = 0; j < 3; j++) {
      const double dD = o.fGetField(oList.m_nFI_fRecipCoordD0 + j);
      dDot += dD * o.fGetField(oList.m_nFI_fRecipCoord0 + j);
      dDer2 += dD * dD;
    }
    EXPECT_NEAR(0.0, dDot, 1e-5);
    EXPECT_LE(std::sqrt(dDer2), std::sqrt(dLen2) + 1e-6);
  }
  // The predicted spots agree with the observed ones: all residuals vanish.
  std::vector<double> vec = vecResid(oHeader, 1, 0);
  EXPECT_LT(vec[0], 0.01);  // mm
  EXPECT_LT(vec[1], 0.01);  // index
  EXPECT_LT(vec[2], 0.01);  // degrees
  EXPECT_EQ(double(vecSpots.size()), vec[3]);
  // All spots belong to the one component, hence a fraction of 1. The next two values follow from
  // the defaults of vFill: intensity 100, and 100 / 10 = 10 for I/sigma.
  EXPECT_DOUBLE_EQ(1.0, vec[4]);
  EXPECT_DOUBLE_EQ(100.0, vec[5]);
  EXPECT_DOUBLE_EQ(10.0, vec[6]);
}

TEST_F(TwinTest, PointsOnlyModeLeavesIndicesAndHeaderAlone) {
  Cimage_header oHeader = oMakeHeader();
  std::vector<Spot> vecSpots = vecPredict(oHeader, 1, 0, 3);
  ASSERT_FALSE(vecSpots.empty());
  Creflnlist oList;
  vFill(oList, vecSpots);
  // The predicted h runs from -3 to 3, so 77 cannot come from indexing. If it is still there
  // afterwards, the index was left alone.
  for (int i = 0; i < oList.nGetNumReflns(); i++) oList[i].vSetH(77);
  double dInput = -1.0;
  ASSERT_EQ(0, nRun(oList, oHeader, dInput));
  EXPECT_DOUBLE_EQ(-1.0, dInput);
  // No twin assignment was asked for, so neither the twin field nor a residual record may appear.
  // The reciprocal coordinates are still filled, as the loop below checks.
  EXPECT_LT(oList.m_nFI_nTwinID, 0);
  EXPECT_FALSE(oHeader.bKeywordExists(Cstring("CRYSTAL_RESID_INFO")));
  for (int i = 0; i < oList.nGetNumReflns(); i++) {
    EXPECT_EQ(77, oList[i].nGetH());
    EXPECT_NEAR(vecSpots[size_t(i)].adRecip[0], oList[i].fGetField(oList.m_nFI_fRecipCoord0), 2e-4);
  }
}

// ------------------------------------------------------------ residual records

TEST_F(TwinTest, ResidualRecordsKeepValuesOfMinusOne) {
  Cimage_header oHeader;
  Ccrystal o;
  // The -1 values stand early and at the end of the record. A reader that took the first -1 as the
  // end of the list would lose the rest of this record and the one for component 2 behind it.
  double a7d1[7] = {0.1, 0.2, -1.0, 4, 0.5, -1.0, -1.0};
  double a7d2[7] = {11, 12, 13, 14, 15, 16, 17};
  ASSERT_EQ(0, o.nGetSetResidValues(oHeader, 1, 0, a7d1, 1));
  ASSERT_EQ(0, o.nGetSetResidValues(oHeader, 2, 0, a7d2, 1));
  double a7dOut[7];
  // The later record is read first, which makes the search step over the -1 values of component 1.
  ASSERT_EQ(0, o.nGetSetResidValues(oHeader, 2, 0, a7dOut, 0));
  EXPECT_DOUBLE_EQ(11.0, a7dOut[0]);
  EXPECT_DOUBLE_EQ(17.0, a7dOut[6]);
  ASSERT_EQ(0, o.nGetSetResidValues(oHeader, 1, 0, a7dOut, 0));
  for (int i = 0; i < 7; i++) EXPECT_DOUBLE_EQ(a7d1[i], a7dOut[i]) << i;
  // A record added after them lands behind them.
  ASSERT_EQ(0, o.nGetSetResidValues(oHeader, 3, 1, a7d2, 1));
  EXPECT_EQ(0, o.nGetSetResidValues(oHeader, 3, 1, a7dOut, 0));
  EXPECT_EQ(0, o.nGetSetResidValues(oHeader, 2, 0, a7dOut, 0));

  // Where a record's component number would stand, -1 still ends the list.
  Cimage_header oEnded;
  // A record is the component, the law, the number of values and then the values, ten numbers
  // here. The -1 stands where the next component would start, so component 1 is found and the
  // record of component 2 behind the mark gives status 1.
  oEnded.nReplaceValue(Cstring("CRYSTAL_RESID_INFO"), "1 0 7 1 2 3 4 5 6 7 -1 2 0 7 1 2 3 4 5 6 7");
  EXPECT_EQ(0, o.nGetSetResidValues(oEnded, 1, 0, a7dOut, 0));
  EXPECT_EQ(1, o.nGetSetResidValues(oEnded, 2, 0, a7dOut, 0));
}

// ------------------------------------------------------------ twins

TEST_F(TwinTest, EachSpotGoesToTheComponentItCameFrom) {
  Cimage_header oHeader = oMakeHeader();
  // The second lattice differs in both cell and orientation, so that the 0.05 tolerance can tell
  // the two sets of spots apart.
  vSetComponent(oHeader, 2, "9 11 14 90 90 90", "40 -15 70");
  std::vector<Spot> vecSpots = vecPredict(oHeader, 1, 0, 3);
  std::vector<Spot> vec2 = vecPredict(oHeader, 2, 0, 3);
  ASSERT_GT(vecSpots.size(), 10u);
  ASSERT_GT(vec2.size(), 10u);
  const size_t nFirst = vecSpots.size();
  // Interleave so that list order does not decide the assignment.
  std::vector<Spot> vecAll;
  // Runs to the longer of the two sets. When one is used up, the rest of the other follows without
  // partners.
  for (size_t i = 0; i < std::max(nFirst, vec2.size()); i++) {
    if (i < vec2.size()) vecAll.push_back(vec2[i]);
    if (i < nFirst) vecAll.push_back(vecSpots[i]);
  }
  Creflnlist oList;
  // Component 1's spots all have intensity -1: its mean intensity residual
  // is exactly -1.0, which must not hide the records stored after it.
  vFill(oList, vecAll);
  // The twin ID is read from vecAll rather than from the list, because the list has no assignment
  // before the run.
  for (int i = 0; i < oList.nGetNumReflns(); i++)
    if (vecAll[size_t(i)].nTwinID == 1) oList[i].vSetIntensity(-1.0f);

  double dTol = 0.05;
  std::string sOut;
  ASSERT_EQ(0, nRun(oList, oHeader, dTol, &sOut)) << sOut;
  for (int i = 0; i < oList.nGetNumReflns(); i++) {
    const Spot& s = vecAll[size_t(i)];
    EXPECT_EQ(s.nTwinID, oList[i].nGetField(oList.m_nFI_nTwinID)) << "spot " << i;
    for (int j = 0; j < 3; j++) EXPECT_EQ(s.anHKL[j], oList[i].nGetField(j)) << "spot " << i;
  }
  std::vector<double> vec1 = vecResid(oHeader, 1, 0);
  std::vector<double> v2 = vecResid(oHeader, 2, 0);
  EXPECT_DOUBLE_EQ(double(nFirst), vec1[3]);
  EXPECT_DOUBLE_EQ(-1.0, vec1[5]);
  EXPECT_DOUBLE_EQ(double(vec2.size()), v2[3]);
  // The fraction refers to the whole list, not to the component's own spots. With 30 of 100 spots
  // it would be 0.3.
  EXPECT_NEAR(double(vec2.size()) / vecAll.size(), v2[4], 1e-4);
  EXPECT_DOUBLE_EQ(100.0, v2[5]);
}

TEST_F(TwinTest, TwinLawSpotsGetTheLaw) {
  Cimage_header oHeader = oMakeHeader();
  vSet(oHeader, "CRYSTAL_NUM_TWIN_LAWS", "1");
  vSet(oHeader, "CRYSTAL_TWINLAWS", "60 0 0");
  vSet(oHeader, "CRYSTAL_TWINFRACTION", "0.4");
  std::vector<Spot> vecMain = vecPredict(oHeader, 1, 0, 3);
  // Law 1 uses the same cell and orientation as law 0, and just the 60 degree turn separates the
  // lattices. Its spots carry twin ID 1 + 1000 = 1001.
  std::vector<Spot> vecTwin = vecPredict(oHeader, 1, 1, 3);
  ASSERT_GT(vecMain.size(), 10u);
  ASSERT_GT(vecTwin.size(), 10u);
  // The law is a 60 degree turn about x of the goniometer zero frame.
  {
    Ccrystal oCrystal(oHeader, 1);
    double adLaw[9], adWant[9];
    oCrystal.nGetTwinLaw(1, adLaw, true);
    const double dC = std::cos(60.0 * Gs_dRADIANS_PER_DEGREE), dS = std::sin(60.0 * Gs_dRADIANS_PER_DEGREE);
    // Matrices are stored column by column. The second column, 0 dC dS, is where the turn takes
    // the y axis, so written out by rows this looks like the opposite rotation.
    const double adRx[9] = {1, 0, 0, 0, dC, dS, 0, -dS, dC};
    std::copy(adRx, adRx + 9, adWant);
    for (int i = 0; i < 9; i++) EXPECT_NEAR(adWant[i], adLaw[i], 1e-12) << i;
  }
  // The twin spots come first, so an assignment that followed list order or favoured the untwinned
  // lattice would show up.
  std::vector<Spot> vecAll = vecTwin;
  vecAll.insert(vecAll.end(), vecMain.begin(), vecMain.end());
  Creflnlist oList;
  vFill(oList, vecAll);
  double dTol = 0.05;
  std::string sOut;
  ASSERT_EQ(0, nRun(oList, oHeader, dTol, &sOut)) << sOut;
  for (int i = 0; i < oList.nGetNumReflns(); i++) {
    EXPECT_EQ(vecAll[size_t(i)].nTwinID, oList[i].nGetField(oList.m_nFI_nTwinID)) << "spot " << i;
    for (int j = 0; j < 3; j++) EXPECT_EQ(vecAll[size_t(i)].anHKL[j], oList[i].nGetField(j));
  }
  EXPECT_DOUBLE_EQ(double(vecMain.size()), vecResid(oHeader, 1, 0)[3]);
  EXPECT_DOUBLE_EQ(double(vecTwin.size()), vecResid(oHeader, 1, 1)[3]);
}

// ------------------------------------------------------------ reject fraction

TEST_F(TwinTest, RejectFractionTakesTheToleranceFromTheSortedErrors) {
  Cimage_header oHeader = oMakeHeader();
  std::vector<Spot> vecSpots = vecPredict(oHeader, 1, 0, 3);
  ASSERT_GE(vecSpots.size(), 9u);
  vecSpots.resize(9);
  // Spots moved by 0 to 8 pixels: nine different index errors, not in order.
  const int anShift[9] = {4, 0, 8, 2, 6, 1, 7, 3, 5};
  for (int i = 0; i < 9; i++) vecSpots[size_t(i)].fPx0 += 1.0f * anShift[i];

  Creflnlist oRef;
  vFill(oRef, vecSpots, 100.0f, 10.0f, false);
  // A tolerance this wide accepts all nine spots, which gives the true index error of each. These
  // serve as the reference for the second run.
  double dTol = 10.0;
  ASSERT_EQ(0, nRun(oRef, oHeader, dTol));
  std::vector<double> vecErr;
  for (int i = 0; i < 9; i++) vecErr.push_back(oRef[i].fGetField(oRef.m_nFI_fHKLResid));
  std::vector<double> vecSorted = vecErr;
  std::sort(vecSorted.begin(), vecSorted.end());
  // The errors must differ strictly. With a tie around the seventh place, fewer than six spots
  // could lie below the tolerance and the count at the end would not hold.
  for (int i = 1; i < 9; i++) ASSERT_LT(vecSorted[size_t(i) - 1], vecSorted[size_t(i)]);

  Creflnlist oList;
  vFill(oList, vecSpots, 100.0f, 10.0f, false);
  // Rejecting a quarter keeps 1 - 0.25 = 0.75 of the way through the sorted errors, counted over
  // the last position, 9 - 1 = 8.
  double dInput = -0.25;
  ASSERT_EQ(0, nRun(oList, oHeader, dInput));
  // Position trunc(0.75 x 8) = 6: the 7th smallest error.
  EXPECT_NEAR(vecSorted[6], dInput, 1e-6 * vecSorted[6] + 1e-9);
  int nAssigned = 0;
  for (int i = 0; i < 9; i++) {
    // An error of exactly the tolerance is not accepted.
    const int nWant = (vecErr[size_t(i)] < vecSorted[6] * (1.0 - 1e-6)) ? 1 : 0;
    EXPECT_EQ(nWant, oList[i].nGetField(oList.m_nFI_nTwinID)) << "spot " << i;
    nAssigned += nWant;
  }
  EXPECT_EQ(6, nAssigned);
  // The residual record counts the final pass only.
  EXPECT_DOUBLE_EQ(6.0, vecResid(oHeader, 1, 0)[3]);
}

// ------------------------------------------------------------ spot shape

TEST_F(TwinTest, SpotShapeCheckRejectsPredictionsOutsideTheSpot) {
  Cimage_header oHeader = oMakeHeader();
  std::vector<Spot> vecSpots = vecPredict(oHeader, 1, 0, 3);
  ASSERT_GE(vecSpots.size(), 3u);
  vecSpots.resize(3);
  // Observed centres moved by some pixels, or rotation angles by some
  // degrees, from where the lattice puts them.
  struct Case {
    float fShiftPx;
    float fShiftRot;
    bool bEllipse;
    int nTwinID;
  } aCases[] = {
      {0.0f, 0.0f, true, 1},   {1.0f, 0.0f, true, 1},   {10.0f, 0.0f, true, 0},
      {10.0f, 0.0f, false, 1}, {0.0f, 5.0f, true, 0},   {0.0f, 5.0f, false, 1},
  };
  for (const Case& oCase : aCases) {
    SCOPED_TRACE(std::to_string(oCase.fShiftPx) + " px, " + std::to_string(oCase.fShiftRot) +
                 " deg, ellipse " + std::to_string(oCase.bEllipse));
    // Each case starts from a fresh copy, since the shifts would otherwise add up from case to
    // case.
    std::vector<Spot> vec = vecSpots;
    for (Spot& s : vec) {
      s.fPx0 += oCase.fShiftPx;
      s.fRot += oCase.fShiftRot;
    }
    Creflnlist oList;
    vFill(oList, vec);
    // The shape fields are added just for the cases that need them. Their absence is what switches
    // the check off in the others.
    if (oCase.bEllipse) {
      for (const Cstring* ps : {&Creflnlist::ms_sfEllipsoidA00, &Creflnlist::ms_sfEllipsoidA01,
                                &Creflnlist::ms_sfEllipsoidA11, &Creflnlist::ms_sfEllipsoidb0,
                                &Creflnlist::ms_sfEllipsoidb1, &Creflnlist::ms_sfEllipsoidc})
        oList.nExpandGetField(*ps);
      // A circle of 3 pixels around the observed centre.
      double adA[4], adB[2], dC;
      ASSERT_EQ(0, nBuildEllipse(3.0, adA, adB, &dC));
      for (int i = 0; i < oList.nGetNumReflns(); i++)
        ASSERT_EQ(0, oList[i].nPutGetEllipse(true, adA, adB, &dC));
    }
    // Wide enough that the index error does not reject the shifted spots, which leaves the spot
    // shape as the deciding test.
    double dTol = 9.0;
    std::string sOut;
    ASSERT_EQ(0, nRun(oList, oHeader, dTol, &sOut)) << sOut;
    for (int i = 0; i < oList.nGetNumReflns(); i++) {
      EXPECT_EQ(oCase.nTwinID, oList[i].nGetField(oList.m_nFI_nTwinID)) << "spot " << i;
      // A reflection no pair explains keeps its indices (all 0 here).
      for (int j = 0; j < 3; j++)
        EXPECT_EQ(oCase.nTwinID ? vec[size_t(i)].anHKL[j] : 0, oList[i].nGetField(j));
    }
  }
}

// ------------------------------------------------------------ limits and failures

TEST_F(TwinTest, TwinCountsBeyondWhatIsHeldAreRefused) {
  struct Case {
    int nComponents;
    int nLawsEach;
    int nStat;
    const char* pcMessage;
  } aCases[] = {
      {20, 0, 0, nullptr},
      {21, 0, 1, "the header gives 21 twin components, at most 20 are handled!"},
      {1, 3, 0, nullptr},
      {1, 4, 1, "twin component 1 gives 4 twin laws, at most 3 are handled!"},
      {5, 3, 0, nullptr},
      {6, 3, 1, "need more than the 20 residual records"},
  };
  for (const Case& oCase : aCases) {
    SCOPED_TRACE(std::to_string(oCase.nComponents) + " components, " +
                 std::to_string(oCase.nLawsEach) + " laws");
    Cimage_header oHeader = oMakeHeader();
    for (int c = 1; c <= oCase.nComponents; c++) {
      // The first angle changes with c, from 11 degrees upward, so no two components share an
      // orientation. For c = 1 this replaces the crystal from oMakeHeader, which is why the spots
      // are predicted after the loop.
      vSetComponent(oHeader, c, "10 12 15 90 90 90", std::to_string(10 + c) + " 20 30");
      if (oCase.nLawsEach > 0) {
        vSet(oHeader, sPrefix(c) + "NUM_TWIN_LAWS", std::to_string(oCase.nLawsEach));
        // Three angles per law, enough for four laws. The cases with three laws use the first nine
        // numbers.
        vSet(oHeader, sPrefix(c) + "TWINLAWS", "60 0 0 0 60 0 0 0 60 0 0 0");
      }
    }
    std::vector<Spot> vecSpots = vecPredict(oHeader, 1, 0, 2);
    Creflnlist oList;
    vFill(oList, vecSpots);
    double dTol = 0.05;
    std::string sOut;
    EXPECT_EQ(oCase.nStat, nRun(oList, oHeader, dTol, &sOut));
    if (oCase.pcMessage) {
      EXPECT_NE(std::string::npos, sOut.find(oCase.pcMessage)) << sOut;
      // A refusal has to come before any record is written, so the header must not hold a partial
      // result.
      EXPECT_FALSE(oHeader.bKeywordExists(Cstring("CRYSTAL_RESID_INFO")));
    } else {
      // One record per component and law, each found.
      for (int c = 1; c <= oCase.nComponents; c++)
        for (int t = 0; t <= oCase.nLawsEach; t++) vecResid(oHeader, c, t);
    }
  }
}

TEST_F(TwinTest, SpotsWithoutADetectorAreSkippedAndCounted) {
  Cimage_header oHeader = oMakeHeader();
  std::vector<Spot> vecSpots = vecPredict(oHeader, 1, 0, 3);
  ASSERT_GE(vecSpots.size(), 6u);
  vecSpots.resize(6);
  vecSpots[4].fPx0 = 5000.0f;  // off the plate
  vecSpots[5].fPx1 = -3.0f;    // off the plate
  Creflnlist oList;
  vFill(oList, vecSpots);
  const int nDetField = oList.nExpandGetField(Creflnlist::ms_snDetNum);
  // The header describes one detector, number 0. The values 1, -1 and 1000000 therefore name none
  // and make the 3 skipped spots. Spots 4 and 5 have a valid number but lie off the plate, which
  // makes the other 2.
  const int anDet[6] = {0, 1, -1, 1000000, 0, 0};
  for (int i = 0; i < 6; i++) {
    oList[i].vSetField(nDetField, anDet[i]);
    // Presets a believable error, so that a skipped spot which simply kept its old value is
    // noticed. Skipping must replace it with 100, far above the tolerance.
    oList[i].vSetField(oList.m_nFI_fHKLResid, 0.5f);
  }
  double dTol = 0.05;
  std::string sOut;
  ASSERT_EQ(0, nRun(oList, oHeader, dTol, &sOut)) << sOut;
  EXPECT_NE(std::string::npos, sOut.find("3 reflections skipped, their detector number names no detector"))
      << sOut;
  EXPECT_NE(std::string::npos, sOut.find("2 reflections skipped, their spot lies off the detector"))
      << sOut;
  EXPECT_EQ(1, oList[0].nGetField(oList.m_nFI_nTwinID));
  for (int i = 1; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, oList[i].nGetField(oList.m_nFI_nTwinID));
    EXPECT_FLOAT_EQ(100.0f, oList[i].fGetField(oList.m_nFI_fHKLResid));
    for (int j = 0; j < 3; j++) EXPECT_FLOAT_EQ(0.0f, oList[i].fGetField(oList.m_nFI_fRecipCoord0 + j));
  }
  EXPECT_DOUBLE_EQ(1.0, vecResid(oHeader, 1, 0)[3]);
}

TEST_F(TwinTest, SetupFailures) {
  struct Case {
    const char* pcKey;
    const char* pcValue;  // nullptr deletes the keyword
    const char* pcMessage;
  } aCases[] = {
      {"DETECTOR_NUMBER", nullptr, ""},
      {"DETECTOR_NAMES", nullptr, ""},
      {"DETECTOR_NUMBER", "3", "DETECTOR_NUMBER 3 does not match the 1 names of DETECTOR_NAMES!"},
      {"DETECTOR_NUMBER", "0", "DETECTOR_NUMBER 0 does not match"},
      {"DETECTOR_NAMES", "D9_", "Could not load detector."},
      {"ROTATION_AXIS_NAME", "Kappa",
       "ERROR, check that ROTATION_AXIS_NAME value matches a CRYSTAL_GONIO_NAMES value!\n"},
      {"CRYSTAL_GONIO_NAMES", nullptr, ""},
      {"SOURCE_WAVELENGTH", nullptr, ""},
  };
  for (const Case& oCase : aCases) {
    SCOPED_TRACE(std::string(oCase.pcKey) + " = " + (oCase.pcValue ? oCase.pcValue : "<none>"));
    Cimage_header oHeader = oMakeHeader();
    if (oCase.pcValue)
      vSet(oHeader, oCase.pcKey, oCase.pcValue);
    else
      oHeader.nDelete(Cstring(oCase.pcKey));
    // The spots come from an intact header, because the altered one may lack what the prediction
    // needs. The run itself gets the altered header.
    Cimage_header oGood = oMakeHeader();
    Creflnlist oList;
    vFill(oList, vecPredict(oGood, 1, 0, 2));
    double dTol = 0.05;
    std::string sOut;
    // EXPECT instead of ASSERT lets the remaining cases run after a failure.
    EXPECT_EQ(1, nRun(oList, oHeader, dTol, &sOut));
    EXPECT_NE(std::string::npos, sOut.find(oCase.pcMessage)) << sOut;
  }

  // Without spot centres nothing is built.
  Cimage_header oHeader = oMakeHeader();
  Creflnlist oEmpty;
  double dTol = 0.05;
  std::string sOut;
  EXPECT_EQ(1, nRun(oEmpty, oHeader, dTol, &sOut));
  EXPECT_EQ("ERROR, missing spot centroids from reflection list!\n", sOut);
  // The refusal comes before the list is changed: no reciprocal coordinate field has been added.
  EXPECT_LT(oEmpty.m_nFI_fRecipCoord0, 0);
}

TEST_F(TwinTest, GoniometerFieldsOverrideTheHeader) {
  // Spots predicted with phi datum 0 and omega 5, listed with goniometer
  // fields that say so, come back the same under a header that says
  // omega 25; without the rotation axis field every spot is refused.
  Cimage_header oHeader = oMakeHeader();
  std::vector<Spot> vecSpots = vecPredict(oHeader, 1, 0, 3);
  ASSERT_GT(vecSpots.size(), 5u);
  Cimage_header oOther = oMakeHeader();
  // Just omega differs, by 20 degrees. If the run used the header instead of the list's fields,
  // the points would be turned by that much and miss the comparison below.
  vSet(oOther, "CRYSTAL_GONIO_VALUES", "25 30 0");

  Creflnlist oList;
  vFill(oList, vecSpots);
  const int anGonio[3] = {oList.nExpandGetField(Creflnlist::ms_sfGonio1),
                          oList.nExpandGetField(Creflnlist::ms_sfGonio2),
                          oList.nExpandGetField(Creflnlist::ms_sfGonio3)};
  const float afValues[3] = {5.0f, 30.0f, 0.0f};
  for (int i = 0; i < oList.nGetNumReflns(); i++)
    for (int j = 0; j < 3; j++) oList[i].vSetField(anGonio[j], afValues[j]);

  double dTol = 0.05;
  std::string sOut;
  // The same list is used again after this failed run, so the failure must leave it in a state
  // that can be indexed once the axis field is added.
  EXPECT_EQ(1, nRun(oList, oOther, dTol, &sOut));
  EXPECT_NE(std::string::npos, sOut.find("ERROR:  Goniometer rotation axis field is missing.\n"));

  const int nAxisField = oList.nExpandGetField(Creflnlist::ms_snGonioRotAxis);
  // Axes are numbered from 1 in the order of CRYSTAL_GONIO_NAMES, so 3 means Phi, the axis used
  // for the prediction.
  for (int i = 0; i < oList.nGetNumReflns(); i++) oList[i].vSetField(nAxisField, 3);
  ASSERT_EQ(0, nRun(oList, oOther, dTol, &sOut)) << sOut;
  for (int i = 0; i < oList.nGetNumReflns(); i++) {
    EXPECT_EQ(1, oList[i].nGetField(oList.m_nFI_nTwinID)) << i;
    for (int j = 0; j < 3; j++) {
      EXPECT_EQ(vecSpots[size_t(i)].anHKL[j], oList[i].nGetField(j));
      EXPECT_NEAR(vecSpots[size_t(i)].adRecip[j], oList[i].fGetField(oList.m_nFI_fRecipCoord0 + j), 2e-4);
    }
  }
  // An axis number the goniometer does not have is refused, not read.
  oList[0].vSetField(nAxisField, 9);
  // A bad axis number affects one reflection, so the call still returns 0. This differs from the
  // missing field above, where no reflection can be used and the status is 1.
  EXPECT_EQ(0, nRun(oList, oOther, dTol, &sOut));
  EXPECT_NE(std::string::npos, sOut.find("ERROR:  Goniometer rotation axis field is out of range.\n"));
}

// ------------------------------------------------------------ listing

// The text without the notes the detector's nonuniformity correction
// prints while it is built.
std::string sWithoutDetectorNotes(const std::string& sText) {
  std::string sOut;
  size_t n = 0;
  while (n < sText.size()) {
    // nEnd is moved past the newline, or set to the end of the text when the last line has none.
    // It thus lies beyond n in each pass and the loop ends.
    size_t nEnd = sText.find('\n', n);
    nEnd = (nEnd == std::string::npos) ? sText.size() : nEnd + 1;
    const std::string sLine = sText.substr(n, nEnd - n);
    // rfind with position 0 can match at the start of the line and nowhere else, so a line that
    // mentions these words further along is kept.
    if (sLine.rfind("D1_NONUNF_TYPE:", 0) != 0 && sLine.rfind("Min raw image pixel OK", 0) != 0)
      sOut += sLine;
    n = nEnd;
  }
  return sOut;
}

TEST_F(TwinTest, ListingOfOneComponent) {
  Cimage_header oHeader = oMakeHeader();
  std::vector<Spot> vecSpots = vecPredict(oHeader, 1, 0, 3);
  ASSERT_FALSE(vecSpots.empty());
  Creflnlist oList;
  vFill(oList, vecSpots);
  testing::internal::CaptureStdout();
  // No indexing run comes before this call. The list still has zero indices, so nList has to index
  // the spots itself to print the counts expected below.
  ASSERT_EQ(0, oList.nList(oHeader));
  const std::string sOut = sWithoutDetectorNotes(testing::internal::GetCapturedStdout());

  const std::string sDash(75, '-');
  char acLine1[200], acLine2[200], acLine3[200];
  // The law column counts from 1, so law 0 is printed as 1. The count is cast to int because %d
  // does not accept a size_t.
  std::snprintf(acLine1, sizeof(acLine1), " %2d law %2d %11d %10.2lf    %4d %c%c %9.4lf %9.4lf %9.4lf\n",
                1, 1, int(vecSpots.size()), 0.0, 19, 'o', 'P', 10.0, 12.0, 15.0);
  // The volume is 10 x 12 x 15 = 1800. The first column is blank because this block has no twin
  // law whose rotation could be shown.
  std::snprintf(acLine2, sizeof(acLine2), " %9s %11.0lf %10.2lf  %9.0lf %9.4lf %9.4lf %9.4lf\n", "",
                100.0, 0.0, 1800.0, 90.0, 90.0, 90.0);
  std::snprintf(acLine3, sizeof(acLine3), " %9s %11.2lf %10.2lf  %9.1lf %9.1lf %9.1lf %9.1lf\n", "",
                10.0, 0.0, 0.3, 10.0, 20.0, 30.0);
  const std::string sWant =
      "\nReflection listing\n" + sDash + "\n" +
      " Component Num Indexed   <MM-RMS>  Spgp/Latt         a         b         c \n"
      "  Rotation <Intensity>  <DEG-RMS>     Volume     alpha      beta     gamma \n"
      "    Vector     <I/sig>  <HKL-RMS>  Mosaicity      rot1      rot2      rot3 \n" +
      sDash + "\n" + acLine1 + acLine2 + acLine3 + sDash + "\n";
  EXPECT_EQ(sWant, sOut);
}

TEST_F(TwinTest, ListingOfATwinLaw) {
  Cimage_header oHeader = oMakeHeader();
  vSet(oHeader, "CRYSTAL_NUM_TWIN_LAWS", "1");
  vSet(oHeader, "CRYSTAL_TWINLAWS", "60 0 0");
  vSet(oHeader, "CRYSTAL_TWINFRACTION", "0.4");
  // Spots are made for law 1 alone. The untwinned block must still be printed, with a count of 0,
  // and the law's block must hold them all.
  std::vector<Spot> vecSpots = vecPredict(oHeader, 1, 1, 3);
  Creflnlist oList;
  vFill(oList, vecSpots);
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, oList.nList(oHeader));
  const std::string sOut = sWithoutDetectorNotes(testing::internal::GetCapturedStdout());
  // Two blocks, one empty line between them; the law's block carries its
  // angle and axis and all the spots.
  char acLaw[200];
  std::snprintf(acLaw, sizeof(acLaw), "  1 law  2 %11d ", int(vecSpots.size()));
  EXPECT_NE(std::string::npos, sOut.find("  1 law  1           0 ")) << sOut;
  EXPECT_NE(std::string::npos, sOut.find(acLaw)) << sOut;
  EXPECT_NE(std::string::npos, sOut.find("\n\n  1 law  2")) << sOut;
  // The twin block shows the law's angle of 60.00 where the untwinned block is blank. The cell
  // volume stays 1800, since a twin law turns the lattice without changing its cell.
  EXPECT_NE(std::string::npos, sOut.find("\n     60.00         100       0.00       1800 ")) << sOut;
}

}  // namespace
