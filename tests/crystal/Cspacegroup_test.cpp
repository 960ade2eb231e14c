// Tests of the space groups: identities, classes, operator texts, systematic
// absences and the reduction of Miller indices.

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "Crefln.h"
#include "Cspacegroup.h"

namespace {

// Reduces one reflection that belongs to no list and passes back the status. A negative status
// means no usable reduction: -1 for a systematically absent reflection, -2 when there are no
// operators or an index is too large. The values 0, 10 and 12 in the tests below belong to
// reflections that are present. pnSign is handed on as it is, so it may be null.
int nReduce(Cspacegroup& oSG, int h, int k, int l, int* pnOut = nullptr, int* pnSign = nullptr) {
  Crefln oRefln(nullptr, h, k, l);
  int anOut[3] = {0, 0, 0};
  int nRet = oSG.nReduceHKL(&oRefln, anOut, pnSign);
  if (pnOut) {
    pnOut[0] = anOut[0];
    pnOut[1] = anOut[1];
    pnOut[2] = anOut[2];
  }
  return nRet;
}

TEST(Cspacegroup, DefaultAndNumberConstruction) {
  Cspacegroup oUnknown;
  EXPECT_EQ(eSpacegroup_unknown_state, oUnknown.m_eThe_State);
  EXPECT_EQ(eSpacegroup_unknown_class, oUnknown.m_eThe_Class);
  EXPECT_EQ(-1, oUnknown.nGet());
  EXPECT_STREQ("unknown", oUnknown.sGetName().string());
  EXPECT_EQ(0, oUnknown.nGetNumEquiv());
  EXPECT_EQ(1, oUnknown.nList(1));

  Cspacegroup o14(14);
  EXPECT_EQ(eSpacegroup_known_state, o14.m_eThe_State);
  EXPECT_STREQ("P21/c", o14.sGetName().string());
  EXPECT_EQ('P', o14.cGetCentFlag());
  EXPECT_EQ(2, o14.nGetNumLaue());
  EXPECT_EQ(4, o14.nGetNumEquiv());
  EXPECT_STREQ("X, Y, Z", o14.sGetEquivPos(0).string());
  EXPECT_STREQ("-X, Y+1/2, -Z+1/2", o14.sGetEquivPos(1).string());
  // Operators 2 and 3 are the first two followed by inversion, with translations brought back into
  // the cell. Inverting -X, Y+1/2, -Z+1/2 gives X, -Y-1/2, Z-1/2, which is the same as X, -Y+1/2,
  // Z+1/2.
  EXPECT_STREQ("-X, -Y, -Z", o14.sGetEquivPos(2).string());
  EXPECT_STREQ("X, -Y+1/2, Z+1/2", o14.sGetEquivPos(3).string());
  // A second argument of 1 asks for the rotation part, so the halves of the screw axis are gone.
  EXPECT_STREQ("-X, Y, -Z", o14.sGetEquivPos(1, 1).string());
  EXPECT_STREQ("", o14.sGetEquivPos(2, 1).string());
  EXPECT_STREQ("", o14.sGetEquivPos(4).string());
  EXPECT_STREQ("", o14.sGetEquivPos(-1).string());

  Cspacegroup o4(4);
  EXPECT_STREQ("-X, Y+1/2, -Z", o4.sGetEquivPos(1).string());

  // The constructor accepts 231 and 232 beyond the 230 standard groups. Here 231 has the name,
  // centring and 48 operators of group 230, but a different class. vSet(231) behaves differently,
  // as SetByNameAndNumber shows.
  Cspacegroup o231(231);
  EXPECT_EQ(231, o231.nGet());
  EXPECT_STREQ("Ia-3d", o231.sGetName().string());
  EXPECT_EQ('I', o231.cGetCentFlag());
  EXPECT_EQ(eSpacegroup_orthorhombic_class, o231.m_eThe_Class);
  EXPECT_EQ(48, o231.nGetNumEquiv());
  Cspacegroup o232(232);
  EXPECT_EQ(eSpacegroup_rhombohedral_class, o232.m_eThe_Class);
  for (int n : {0, 233, -5}) {
    Cspacegroup o(n);
    EXPECT_EQ(-1, o.nGet()) << n;
    EXPECT_EQ(eSpacegroup_unknown_state, o.m_eThe_State) << n;
  }
}

TEST(Cspacegroup, OperatorCountsAndCentring) {
  struct Row {
    int nNum;
    const char* pcName;
    int nLaue, nEquiv;
    // nLaue counts the operators without inversion, so groups with a centre have nEquiv = 2 x
    // nLaue, such as 6 and 12 for R-3c. Centring translations are not multiplied in: F222 has 4
    // operators, not 16.
    char cCent;
  } a[] = {{1, "P1", 1, 1, 'P'},        {2, "P-1", 1, 2, 'P'},      {5, "C2", 2, 2, 'C'},
           {19, "P212121", 4, 4, 'P'}, {22, "F222", 4, 4, 'F'},    {38, "Amm2", 4, 4, 'C'},
           {70, "Fddd", 4, 8, 'F'},    {96, "P43212", 8, 8, 'P'},  {146, "R3", 3, 3, 'R'},
           {167, "R-3c", 6, 12, 'R'},  {178, "P6122", 12, 12, 'P'}, {191, "P6/mmm", 12, 24, 'P'},
           {210, "F4132", 24, 24, 'F'}, {221, "Pm-3m", 24, 48, 'P'}, {230, "Ia-3d", 24, 48, 'I'}};
  for (const Row& r : a) {
    Cspacegroup o(r.nNum);
    EXPECT_STREQ(r.pcName, o.sGetName().string()) << r.nNum;
    EXPECT_EQ(r.nLaue, o.nGetNumLaue()) << r.nNum;
    EXPECT_EQ(r.nEquiv, o.nGetNumEquiv()) << r.nNum;
    EXPECT_EQ(r.cCent, o.cGetCentFlag()) << r.nNum;
  }
}

TEST(Cspacegroup, ClassesByNumber) {
  struct Row {
    int nNum;
    eSpacegroup_classes e;
    char c;
    const char* pc;
  } a[] = {{0, eSpacegroup_unknown_class, 'u', "unknown"},
           {2, eSpacegroup_triclinic_class, 'a', "triclinic"},
           {15, eSpacegroup_monoclinic_class, 'm', "monoclinic"},
           {16, eSpacegroup_orthorhombic_class, 'o', "orthorhombic"},
           {231, eSpacegroup_orthorhombic_class, 'o', "orthorhombic"},
           {142, eSpacegroup_tetragonal_class, 't', "tetragonal"},
           {146, eSpacegroup_trigonal_class, 'h', "rhomb/hexagonal"},
           {147, eSpacegroup_trigonal_class, 'h', "trig/hexagonal"},
           {168, eSpacegroup_hexagonal_class, 'h', "trig/hexagonal"},
           {230, eSpacegroup_cubic_class, 'c', "cubic"},
           {238, eSpacegroup_rhombohedral_class, 'h', "rhomb/hexagonal"},
           {239, eSpacegroup_unknown_class, 'u', "unknown"},
           {-3, eSpacegroup_unknown_class, 'u', "unknown"}};
  for (const Row& r : a) {
    Cspacegroup o;
    // The number is set directly, because the class is worked out from it on request. This also
    // reaches numbers such as 239 that construction would not keep.
    o.m_nNumber = r.nNum;
    EXPECT_EQ(r.e, o.eGetClass()) << r.nNum;
    EXPECT_EQ(r.c, o.cGetClass()) << r.nNum;
    EXPECT_STREQ(r.pc, o.sGetClass().string()) << r.nNum;
  }
}

TEST(Cspacegroup, SetByNameAndNumber) {
  Cspacegroup o(14);
  // Some symbols are known by name but have no number of their own. The number becomes -1 while
  // the operators are loaded, so calls that use the operators work and those that go by number do
  // not.
  o.vSet(Cstring("P21/n"));
  EXPECT_EQ(-1, o.nGet());
  EXPECT_EQ(4, o.nGetNumEquiv());
  EXPECT_STREQ("-X+1/2, Y+1/2, -Z+1/2", o.sGetEquivPos(1).string());
  EXPECT_FALSE(o.bIsExtinct(0, 1, 0));  // unsupported number: message, false
  EXPECT_EQ(eSpacegroup_known_state, o.m_eThe_State);  // vSet keeps the state

  o.vSet(Cstring("p21/c"));  // symbols are case-sensitive
  EXPECT_EQ(0, o.nGetNumEquiv());
  EXPECT_EQ(-2, nReduce(o, 1, 2, 3));

  o.vSet(Cstring("None"));
  EXPECT_EQ(0, o.nGet());
  EXPECT_STREQ("unknown", o.sGetName().string());

  o.vSet(Cstring("H3"));
  EXPECT_EQ(0, o.nGetCentFlag());
  EXPECT_EQ(3, o.nGetNumEquiv());
  o.vSet(Cstring("R3(h)"));
  EXPECT_EQ(6, o.nGetCentFlag());
  o.vSet(Cstring("PR-3m(r)"));
  EXPECT_EQ(0, o.nGetCentFlag());
  EXPECT_EQ(12, o.nGetNumEquiv());
  EXPECT_STREQ("Z, X, Y", o.sGetEquivPos(1).string());
  for (const char* pc : {"Pn21a*", "C2mb*", "Pnam*", "C1", "A1", "I2/a", "Pa"}) {
    o.vSet(Cstring(pc));
    EXPECT_GT(o.nGetNumEquiv(), 0) << pc;
    EXPECT_EQ(-1, o.nGet()) << pc;
  }
  o.vSet(200);
  EXPECT_STREQ("Pm-3", o.sGetName().string());
  EXPECT_EQ(24, o.nGetNumEquiv());
  // Unlike the constructor, vSet does not take 231. It leaves number 0 and clears the 24 operators
  // of group 200 set just before.
  o.vSet(231);
  EXPECT_EQ(0, o.nGet());
  EXPECT_EQ(0, o.nGetNumEquiv());
}

TEST(Cspacegroup, CopyIsDeep) {
  Cspacegroup o(62);
  Cspacegroup oCopy(o);
  // Changing the original after the copy would show any operator storage shared between the two.
  o.vSet(Cstring("none"));
  EXPECT_STREQ("Pnma", oCopy.sGetName().string());
  EXPECT_EQ(8, oCopy.nGetNumEquiv());
  Cspacegroup oAssigned;
  oAssigned = oCopy;
  EXPECT_STREQ(oCopy.sGetEquivPos(3).string(), oAssigned.sGetEquivPos(3).string());
}

TEST(Cspacegroup, CallersEntry) {
  Cspacegroup o;
  Cstring sEmpty(" \t\n");
  EXPECT_EQ(1, o.nReadEquivPos(sEmpty));
  // After the count come twelve numbers per operator: for each of the three rows a translation,
  // then the factors of X, Y and Z.
  Cstring sEntry(
      "NO. 4 anything 2.\r\n"
      " 0 +1 0 0  0 0 +1 0  0 0 0 +1\n"
      " 0.1 -1 0 0  0.5 0 +1 0  -0.25 0 0 -1\n");
  EXPECT_EQ(0, o.nReadEquivPos(sEntry));
  EXPECT_EQ(4, o.nGet());
  EXPECT_STREQ("unknown", o.sGetName().string());
  EXPECT_EQ(2, o.nGetNumEquiv());
  // A translation with no matching fraction prints its sign alone, so 0.1 gives "-X+". The values
  // 0.5 and -0.25 become +1/2 and -1/4.
  EXPECT_STREQ("-X+, Y+1/2, -Z-1/4", o.sGetEquivPos(1).string());

  // A negative count means that the inverse of each listed operator is to be added. One operator
  // is listed and two result. The inverse of Z+1/4 is -Z-1/4, stored as -Z+3/4.
  Cstring sNeg("NO. 2 x -1. 0 +1 0 0 0 0 +1 0 0.25 0 0 +1");
  EXPECT_EQ(0, o.nReadEquivPos(sNeg));
  EXPECT_EQ(2, o.nGetNumEquiv());
  EXPECT_EQ(1, o.nGetNumLaue());
  EXPECT_STREQ("-X, -Y, -Z+3/4", o.sGetEquivPos(1).string());

  // In turn: a wrong first word, no count, a count that is not a number, and an operator with 7 of
  // its 12 numbers.
  for (const char* pc : {"XX 4 a 1.", "NO. 4 a", "NO. 4 a b.", "NO. 4 a 1. 0 +1 0 0 0 0 +1"}) {
    Cstring s(pc);
    EXPECT_EQ(1, o.nReadEquivPos(s)) << pc;
  }

  // Counts beyond the operators the entry lists are refused with a message
  // and leave no operators, however large.
  const std::string sOne = " 0 +1 0 0  0 0 +1 0  0 0 0 +1";
  // One operator is listed, so even 2 is too many. The larger values do not fit an int, and
  // converting such a double, or nan, to int is undefined in C++, so the range has to be tested
  // before the conversion.
  for (const char* pcCount : {"1e12", "-1e12", "2.", "-2.", "2147483648", "nan", "inf", "1e308"}) {
    Cstring s(("NO. 4 a " + std::string(pcCount) + sOne).c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, o.nReadEquivPos(s)) << pcCount;
    std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, sOut.find("operator count")) << pcCount;
    EXPECT_EQ(0, o.nGetNumEquiv()) << pcCount;
  }
}

TEST(Cspacegroup, ReductionKnownAnswers) {
  struct Row {
    int nNum;
    int h, k, l;
    // Group 144 has a threefold screw axis, so 0 0 l is present for l a multiple of 3: 3 and -6
    // pass and 1 is absent. Group 5 needs h + k even, which 1 0 0 breaks. Group 146 needs -h + k +
    // l divisible by 3, which holds for 1 1 0.
    int nResult;
  } a[] = {{144, 0, 0, 3, 0},  {144, 0, 0, -6, 0}, {144, 0, 0, 1, -1}, {178, 1, 1, 1, 10},
           {105, 1, 1, 1, -1}, {105, 1, -1, 1, -1}, {2, 3, -2, 5, 12},  {2, 0, 0, 1, 12},
           {14, 0, 1, 0, -1},  {14, 1, 0, 1, -1},  {14, 0, 2, 0, 12},  {5, 1, 0, 0, -1},
           {146, 1, 0, 0, -1}, {146, 1, 1, 0, 0},  {16, 600, 0, 0, -2}, {1, 1, 2, 3, 0}};
  for (const Row& r : a) {
    Cspacegroup o(r.nNum);
    EXPECT_EQ(r.nResult, nReduce(o, r.h, r.k, r.l)) << r.nNum << " " << r.h << r.k << r.l;
  }
  // The two ways of finding absences differ here. The fixed condition for group 105 marks 1 1 1
  // but not 1 -1 1, while the reduction by operators above finds both absent.
  Cspacegroup o105(105);
  EXPECT_TRUE(o105.bIsExtinct(1, 1, 1));
  EXPECT_FALSE(o105.bIsExtinct(1, -1, 1));
}

TEST(Cspacegroup, EquivalentsShareOneRepresentative) {
  struct Row {
    int nNum;
    int anOut[3];
    // Includes Friedel mates, so the sign may have to change on the way. For group 143, 1 2 3
    // turns into -3 1 3, and its negative 3 -1 -3 is the representative.
    std::vector<std::array<int, 3>> vecEquiv;
  } a[] = {
      {3, {1, 2, 3}, {{1, 2, 3}, {-1, 2, -3}, {-1, -2, -3}, {1, -2, 3}}},
      {75, {2, -1, 3}, {{1, 2, 3}, {-2, 1, 3}, {-1, -2, 3}, {2, -1, 3}, {-2, 1, -3}}},
      {16, {1, 2, 3}, {{1, 2, 3}, {-1, -2, 3}, {1, -2, -3}, {-1, 2, -3}}},
      {195, {3, 1, 2}, {{1, 2, 3}, {2, 3, 1}, {3, 1, 2}, {-1, -2, 3}, {-3, 1, -2}}},
      {143, {3, -1, -3}, {{1, 2, 3}, {2, -3, 3}, {-3, 1, 3}, {-1, -2, -3}}},
  };
  for (const Row& r : a) {
    Cspacegroup o(r.nNum);
    for (const auto& h : r.vecEquiv) {
      int anOut[3];
      int nSign = 0;
      EXPECT_EQ(0, nReduce(o, h[0], h[1], h[2], anOut, &nSign)) << r.nNum;
      EXPECT_EQ(r.anOut[0], anOut[0]) << r.nNum << " from " << h[0] << h[1] << h[2];
      EXPECT_EQ(r.anOut[1], anOut[1]) << r.nNum;
      EXPECT_EQ(r.anOut[2], anOut[2]) << r.nNum;
    }
  }
  // Friedel mates: the I+ member reduces without negation.
  Cspacegroup o1(1);
  int anOut[3], nSign = 0;
  nReduce(o1, 1, 2, 3, anOut, &nSign);
  EXPECT_EQ(1, nSign);
  nReduce(o1, -1, -2, -3, anOut, &nSign);
  // Group 1 has the identity as its single operator, so -1 -2 -3 reaches 1 2 3 by negation alone,
  // which the sign reports.
  EXPECT_EQ(-1, nSign);
  EXPECT_EQ(1, anOut[0]);
}

TEST(Cspacegroup, ExtinctionNumbersBeyondTheStandardOnes) {
  Cspacegroup o;
  for (int n : {232, 233, 234, 235, 237}) {
    o.m_nNumber = n;
    EXPECT_FALSE(o.bIsExtinct(1, 2, 3)) << n;
    EXPECT_FALSE(o.bIsExtinct(1, 1, 1)) << n;
  }
  // These behave like group 218 for h h l, which is absent when l is odd: 1 1 1 is marked and 1 1
  // 2 is not.
  for (int n : {218, 236, 238}) {
    o.m_nNumber = n;
    EXPECT_TRUE(o.bIsExtinct(1, 1, 1)) << n;
    EXPECT_FALSE(o.bIsExtinct(1, 1, 2)) << n;
  }
  o.m_nNumber = 239;
  EXPECT_FALSE(o.bIsExtinct(1, 1, 1));
}

// Every standard group: the operators form a group (modulo lattice and
// centring translations), and every reflection the fixed conditions mark
// absent is also found absent by the operators.
TEST(Cspacegroup, TablesAgreeWithReflectionConditions) {
  for (int nNum = 1; nNum <= 230; nNum++) {
    Cspacegroup o(nNum);
    ASSERT_GT(o.nGetNumEquiv(), 0) << nNum;
    const int nOps = o.nGetNumEquiv();
    // Closure of the rotation parts.
    std::set<std::string> setRot;
    auto key = [](const float* pf) {
      std::string s;
      // The factors are -1, 0 or 1 and become the characters '0', '1' and '2', so the identity
      // gives "211121112". Whole numbers this small are exact in float, so equal rotations give
      // equal keys.
      for (int i = 0; i < 9; i++) s += static_cast<char>('1' + static_cast<int>(pf[i]));
      return s;
    };
    for (int i = 0; i < nOps; i++) setRot.insert(key(o.m_pfRotT + 9 * i));
    // A smaller set would mean that a rotation is listed twice, for instance once more with a
    // centring translation.
    ASSERT_EQ(static_cast<size_t>(nOps), setRot.size()) << nNum;
    for (int i = 0; i < nOps; i++) {
      for (int j = 0; j < nOps; j++) {
        float afProd[9];
        const float* pA = o.m_pfRotT + 9 * i;
        const float* pB = o.m_pfRotT + 9 * j;
        for (int r = 0; r < 3; r++)
          for (int c = 0; c < 3; c++) {
            float f = 0;
            // Nine floats per operator are read column by column. Reading them by rows would
            // multiply the transposed matrices in reverse order, which does not change whether the
            // set is closed.
            for (int m = 0; m < 3; m++) f += pA[r + 3 * m] * pB[m + 3 * c];
            afProd[r + 3 * c] = f;
          }
        ASSERT_TRUE(setRot.count(key(afProd))) << nNum;
      }
    }
    for (int h = -3; h <= 3; h++)
      for (int k = -3; k <= 3; k++)
        for (int l = -3; l <= 3; l++) {
          if (o.bIsExtinct(h, k, l)) {
            // The check goes one way. The operators can find absences that the fixed conditions do
            // not mark, such as 1 -1 1 in group 105, so demanding the reverse would fail.
            ASSERT_EQ(-1, nReduce(o, h, k, l)) << nNum << " " << h << " " << k << " " << l;
          }
        }
  }
}

}  // namespace
