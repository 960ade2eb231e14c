// A crystallographic space group: its number, symbol, lattice centring and
// symmetry operators, read from the operator table built into the library.
//
// Operator table format (one text, entries in ascending number order):
//   "NO." number symbol count
// followed by, for each listed operator, three rows (x', y', z'), each of
// four numbers: the translation of that coordinate, then the coefficients of
// x, y and z.  The count is written as a decimal with a trailing point; a
// negative count marks a centrosymmetric group of which only the half
// without inversion is listed (the inverted partners are derived).  The
// first operator of every entry is the identity.  Centring translations are
// never stored as operators: the centring is carried by the centring flag.
#pragma once

#include "Cstring.h"

class Crefln;

enum eSpacegroup_states { eSpacegroup_unknown_state = 0, eSpacegroup_known_state = 1 };

enum eSpacegroup_classes {
  eSpacegroup_unknown_class = 0,
  eSpacegroup_triclinic_class = 1,
  eSpacegroup_monoclinic_class = 2,
  eSpacegroup_orthorhombic_class = 3,
  eSpacegroup_tetragonal_class = 4,
  eSpacegroup_trigonal_class = 5,
  eSpacegroup_hexagonal_class = 6,
  eSpacegroup_rhombohedral_class = 7,
  eSpacegroup_cubic_class = 8
};

// The 230 standard symbols, index = number - 1.
extern const char* const g_cpSpaceGroupNames[230];
// The operator table, in five parts that are joined in this order.
extern const char* const g_pcSpacegroupTable_1_49;
extern const char* const g_pcSpacegroupTable_50_99;
extern const char* const g_pcSpacegroupTable_100_149;
extern const char* const g_pcSpacegroupTable_150_199;
extern const char* const g_pcSpacegroupTable_200_230;
// Fixed reflection conditions by number (index = number, 0 to 238).
extern const char* const g_apcSpacegroupReflnConditions[239];

class Cspacegroup {
 public:
  eSpacegroup_states m_eThe_State;
  eSpacegroup_classes m_eThe_Class;
  int m_nNumber;          // -1 (after construction) or 0 (after vSet) when unknown
  Cstring m_sName;        // "unknown" when unknown
  Cstring m_sEquiv;       // not used further
  Cstring m_sDescription; // not used further
  int m_nNumEquiv;        // stored operators (both halves when centrosymmetric)
  int m_nNumLaue;         // operators listed in the table entry
  int m_nCentFlag;        // 0 P, 1 A, 2 B, 3 C, 4 F, 5 I, 6 R (hexagonal axes)
  float* m_pfRotT;        // 9 floats per operator, column-major, owned
  float* m_pfTrans;       // 3 floats per operator, owned

  Cspacegroup();
  explicit Cspacegroup(int nNum);
  Cspacegroup(const Cspacegroup& oOther);
  Cspacegroup& operator=(const Cspacegroup& oOther);
  ~Cspacegroup();

  int nInitValues();
  void vSet(int nNumberIn);
  void vSet(const Cstring& sNameIn);
  int nNumberFromName();
  Cstring sNameFromNumber();
  int nReadEquivPos();
  int nReadEquivPos(Cstring& sDef);
  void vSetCentFlagFromName();
  char cGetCentFlag() const;
  eSpacegroup_classes eGetClass() const;
  char cGetClass() const;
  Cstring sGetClass() const;
  bool bIsExtinct(int nH, int nK, int nL);
  int nReduceHKL(Crefln* poRefln, int* pnHKLOut, int* pnFPlusMinus = nullptr);
  Cstring sGetEquivPos(int nPosn, int nLaueFlag = 0);
  int nList(int nFlag = 0);

  int nGet() const { return m_nNumber; }
  int nGetNumEquiv() const { return m_nNumEquiv; }
  int nGetNumLaue() const { return m_nNumLaue; }
  int nGetCentFlag() const { return m_nCentFlag; }
  Cstring sGetName() const { return m_sName; }

 private:
  void vFreeOperators();
  int nLoadEntry(const char* const* ppcTokens, int nTokens, int nCount, bool bCheck);
};
