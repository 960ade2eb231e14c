// Space groups: class of a number, systematic absences, reduction of Miller
// indices over the symmetry operators and the operators as text.

#include "Cspacegroup.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Crefln.h"

namespace {


// Splits a text at blanks, tabs and line ends (and carriage returns).
std::vector<std::string> vecTokens(const char* pcText) {
  std::vector<std::string> vec;
  const char* pc = pcText;
  // A null text gives an empty vector instead of a crash.
  while (pc && *pc) {
    while (*pc == ' ' || *pc == '\t' || *pc == '\n' || *pc == '\r') ++pc;
    // Blanks at the end of the text leave pc on the terminator; without this test an empty token
    // would be appended.
    if (!*pc) break;
    const char* pcBeg = pc;
    while (*pc && *pc != ' ' && *pc != '\t' && *pc != '\n' && *pc != '\r') ++pc;
    vec.emplace_back(pcBeg, pc - pcBeg);
  }
  return vec;
}

// Succeeds as soon as strtol consumes at least one character, so trailing text is ignored: "19x"
// gives 19. On failure *pnOut keeps its old value.
bool bParseInt(const std::string& s, int* pnOut) {
  const char* pc = s.c_str();
  char* pcEnd = nullptr;
  long l = std::strtol(pc, &pcEnd, 10);
  if (pcEnd == pc) return false;
  *pnOut = static_cast<int>(l);
  return true;
}

// Same rule as bParseInt. strtod also accepts "nan" and "inf", so callers that use the result as a
// count must check its range before casting it to int.
bool bParseDouble(const std::string& s, double* pdOut) {
  const char* pc = s.c_str();
  char* pcEnd = nullptr;
  double d = std::strtod(pc, &pcEnd);
  if (pcEnd == pc) return false;
  *pdOut = d;
  return true;
}

// Value of a linear form such as "h+k", "2h+l" or "-h+k+l".
int nLinearForm(const char* pcBeg, const char* pcEnd, int nH, int nK, int nL) {
  // Traced for "2h+l" with h=1, l=3: the digit sets nCoef to 2, 'h' adds 2*1 and resets sign and
  // coefficient, 'l' then adds 1*3, giving 5. A letter without digits counts once, and an empty
  // range gives 0.
  int nSum = 0;
  int nSign = 1;
  int nCoef = 0;
  bool bCoef = false;
  for (const char* pc = pcBeg; pc < pcEnd; ++pc) {
    char c = *pc;
    if (c == '-') {
      nSign = -1;
    } else if (c == '+') {
      nSign = 1;
    } else if (c >= '0' && c <= '9') {
      nCoef = nCoef * 10 + (c - '0');
      bCoef = true;
    } else {
      // Anything that is not a sign, a digit, 'h' or 'k' is taken as l, blanks included, so the
      // condition texts must be written without them.
      int nVal = (c == 'h') ? nH : (c == 'k') ? nK : nL;
      nSum += nSign * (bCoef ? nCoef : 1) * nVal;
      nSign = 1;
      nCoef = 0;
      bCoef = false;
    }
  }
  return nSum;
}

// Patterns overlap on purpose of the caller's loop: (0,0,2) fits "hkl", "0kl", "h0l", "hhl",
// "h-hl" and "00l", so the conditions of all those items apply to it. An unlisted pattern matches
// nothing, and its item is then skipped.
bool bInPattern(const std::string& sPat, int nH, int nK, int nL) {
  if (sPat == "hkl") return true;
  if (sPat == "0kl") return nH == 0;
  if (sPat == "h0l") return nK == 0;
  if (sPat == "hk0") return nL == 0;
  if (sPat == "hhl") return nH == nK;
  if (sPat == "h-hl") return nK == -nH;
  if (sPat == "hkk") return nK == nL;
  if (sPat == "hkh") return nL == nH;
  if (sPat == "h-h0") return nK == -nH && nL == 0;
  if (sPat == "h00") return nK == 0 && nL == 0;
  if (sPat == "0k0") return nH == 0 && nL == 0;
  if (sPat == "00l") return nH == 0 && nK == 0;
  return false;
}

// Counts the messages printed by bIsExtinct for all Cspacegroup objects together, so that a loop
// over many reflections cannot flood the output.
int gs_nExtinctErrors = 0;

// Uses narrow bands rather than equality because the translations are stored as rounded floats:
// 0.3333 still gives "1/3". Expects the absolute value, as the caller writes the sign; a value
// outside the bands gives an empty text.
const char* pcFraction(double dAbs) {
  if (dAbs > 0.49 && dAbs < 0.51) return "1/2";
  if (dAbs > 0.24 && dAbs < 0.26) return "1/4";
  if (dAbs > 0.74 && dAbs < 0.76) return "3/4";
  if (dAbs > 0.332 && dAbs < 0.334) return "1/3";
  if (dAbs > 0.666 && dAbs < 0.668) return "2/3";
  if (dAbs > 0.166 && dAbs < 0.168) return "1/6";
  if (dAbs > 0.833 && dAbs < 0.834) return "5/6";
  return "";
}

}  // namespace

// The pointers must be null before nInitValues runs, since it starts by deleting both arrays.
Cspacegroup::Cspacegroup() : m_pfRotT(nullptr), m_pfTrans(nullptr) { nInitValues(); }

Cspacegroup::Cspacegroup(int nNum) : m_pfRotT(nullptr), m_pfTrans(nullptr) {
  nInitValues();
  if (nNum >= 1 && nNum <= 232) {
    // Order matters: the class and the name are derived from m_nNumber, and the centring flag and
    // the operator lookup are derived from m_sName.
    m_eThe_State = eSpacegroup_known_state;
    m_nNumber = nNum;
    m_eThe_Class = eGetClass();
    m_sName = sNameFromNumber();
    vSetCentFlagFromName();
    (void)nReadEquivPos();
  }
}

Cspacegroup::Cspacegroup(const Cspacegroup& oOther) : m_pfRotT(nullptr), m_pfTrans(nullptr) {
  // Gives the members defined values first, because the assignment frees the arrays of the target
  // before copying.
  nInitValues();
  *this = oOther;
}

Cspacegroup& Cspacegroup::operator=(const Cspacegroup& oOther) {
  // Without this test, self-assignment would delete the very arrays that are to be copied.
  if (this == &oOther) return *this;
  vFreeOperators();
  m_eThe_State = oOther.m_eThe_State;
  m_eThe_Class = oOther.m_eThe_Class;
  m_nNumber = oOther.m_nNumber;
  m_sName = oOther.m_sName;
  m_sEquiv = oOther.m_sEquiv;
  m_sDescription = oOther.m_sDescription;
  m_nNumEquiv = oOther.m_nNumEquiv;
  m_nNumLaue = oOther.m_nNumLaue;
  m_nCentFlag = oOther.m_nCentFlag;
  // Each object owns its arrays, so they are duplicated and not shared; a shared pointer would be
  // deleted twice. A source without operators leaves the pointers null.
  if (oOther.m_pfRotT && oOther.m_pfTrans && m_nNumEquiv > 0) {
    m_pfRotT = new float[9 * m_nNumEquiv];
    m_pfTrans = new float[3 * m_nNumEquiv];
    std::memcpy(m_pfRotT, oOther.m_pfRotT, sizeof(float) * 9 * m_nNumEquiv);
    std::memcpy(m_pfTrans, oOther.m_pfTrans, sizeof(float) * 3 * m_nNumEquiv);
  }
  return *this;
}

Cspacegroup::~Cspacegroup() { vFreeOperators(); }

// Resets the pointers after the delete, so repeated calls are harmless and other methods can test
// for null. The operator counts are left to the caller.
void Cspacegroup::vFreeOperators() {
  delete[] m_pfRotT;
  delete[] m_pfTrans;
  m_pfRotT = nullptr;
  m_pfTrans = nullptr;
}

int Cspacegroup::nInitValues() {
  vFreeOperators();
  m_eThe_State = eSpacegroup_unknown_state;
  m_eThe_Class = eSpacegroup_unknown_class;
  m_nNumber = -1;
  m_sName = "unknown";
  m_sEquiv = "";
  m_sDescription = "unknown";
  m_nNumEquiv = 0;
  m_nNumLaue = 0;
  m_nCentFlag = 0;
  return 0;
}

// Accepts only numbers that have an entry in g_cpSpaceGroupNames; anything else resets number,
// name, centring and operators. The name has to be set before the two calls that read it.
void Cspacegroup::vSet(int nNumberIn) {
  if (nNumberIn >= 1 && nNumberIn <= 230) {
    m_nNumber = nNumberIn;
    m_sName = g_cpSpaceGroupNames[nNumberIn - 1];
    vSetCentFlagFromName();
    (void)nReadEquivPos();
  } else {
    m_nNumber = 0;
    m_sName = "unknown";
    m_nCentFlag = 0;
    vFreeOperators();
    m_nNumEquiv = 0;
    m_nNumLaue = 0;
  }
}

void Cspacegroup::vSet(const Cstring& sNameIn) {
  // The lower-case copy serves only the test for "unknown" and "none". The name is stored as
  // given, because the lookups by name and the centring letter are case-sensitive.
  Cstring sLower(sNameIn);
  sLower.downcase();
  if (sLower == "unknown" || sLower == "none") {
    vSet(0);
    return;
  }
  m_sName = sNameIn;
  // A name missing from the list gives number -1, yet the operator table is still searched, since
  // that search goes by name.
  m_nNumber = nNumberFromName();
  vSetCentFlagFromName();
  (void)nReadEquivPos();
}

// Inverse of sNameFromNumber for 1 to 230: entry i holds group i + 1. The comparison is exact,
// including case and blanks.
int Cspacegroup::nNumberFromName() {
  for (int i = 0; i < 230; i++) {
    if (std::strcmp(m_sName.string(), g_cpSpaceGroupNames[i]) == 0) return i + 1;
  }
  return -1;
}

Cstring Cspacegroup::sNameFromNumber() {
  static Cstring s_sName;
  if (m_nNumber <= 0) {
    s_sName = "unknown";
  } else {
    int nIndex = m_nNumber - 1;
    // Numbers above 230 are accepted elsewhere in the class but have no name entry, so the index
    // is held at the last one to stay inside the array.
    if (nIndex > 229) nIndex = 229;
    s_sName = g_cpSpaceGroupNames[nIndex];
  }
  return s_sName;
}

// Sets up the operator arrays from the 12 numbers per listed operator that
// follow the count.  bCheck: every number must be present and parse.
int Cspacegroup::nLoadEntry(const char* const* ppcTokens, int nTokens, int nCount, bool bCheck) {
  // A negative count means that the inverted partners are not listed and have to be generated: -4
  // stands for 4 listed operators, m_nNumLaue = 4 and m_nNumEquiv = 8. The arrays are sized for
  // the full set.
  int nListed = std::abs(nCount);
  m_nNumLaue = nListed;
  m_nNumEquiv = (nCount < 0) ? 2 * nListed : nListed;
  vFreeOperators();
  if (m_nNumEquiv > 0) {
    m_pfRotT = new float[9 * m_nNumEquiv]();
    m_pfTrans = new float[3 * m_nNumEquiv]();
  }
  int nTok = 0;
  for (int nOp = 0; nOp < nListed; nOp++) {
    for (int nRow = 0; nRow < 3; nRow++) {
      double a4d[4];
      for (int n = 0; n < 4; n++) {
        // With bCheck false, a missing or unreadable number counts as 0 and loading goes on.
        if (nTok >= nTokens || !bParseDouble(ppcTokens[nTok], &a4d[n])) {
          if (bCheck) return 1;
          a4d[n] = 0.0;
        }
        nTok++;
      }
      // Each row is listed as translation first, then the three coefficients. The element for row
      // r and column c is stored at 9 * nOp + r + 3 * c, column by column, and nReduceHKL and
      // sGetEquivPos rely on this layout.
      m_pfTrans[3 * nOp + nRow] = static_cast<float>(a4d[0]);
      for (int nCol = 0; nCol < 3; nCol++)
        m_pfRotT[9 * nOp + nRow + 3 * nCol] = static_cast<float>(a4d[1 + nCol]);
    }
  }
  if (nCount < 0) {
    // The partner of operator nOp lands at nListed + nOp, with rotation and translation negated. A
    // negative translation is moved back into the cell: 0.25 becomes -0.25 and then 0.75, while 0
    // stays 0.
    for (int nOp = 0; nOp < nListed; nOp++) {
      int nPart = nListed + nOp;
      for (int n = 0; n < 9; n++) m_pfRotT[9 * nPart + n] = -m_pfRotT[9 * nOp + n];
      for (int n = 0; n < 3; n++) {
        float fT = -m_pfTrans[3 * nOp + n];
        if (fT < 0.0f) fT = 1.0f - m_pfTrans[3 * nOp + n];
        m_pfTrans[3 * nPart + n] = fT;
      }
    }
  }
  return 0;
}

// Finds the operators of m_sName in the built-in tables. An entry reads "NO.", number, symbol,
// count, then 12 numbers per listed operator. The symbol decides the match, not the number.
// Returns 0 when found; otherwise the old operators are already gone and m_nNumEquiv is 0.
int Cspacegroup::nReadEquivPos() {
  std::string sTable;
  sTable.reserve(80000);
  sTable += g_pcSpacegroupTable_1_49;
  sTable += g_pcSpacegroupTable_50_99;
  sTable += g_pcSpacegroupTable_100_149;
  sTable += g_pcSpacegroupTable_150_199;
  sTable += g_pcSpacegroupTable_200_230;
  vFreeOperators();
  m_nNumEquiv = 0;

  std::vector<std::string> vecTok = vecTokens(sTable.c_str());
  size_t nTok = 0;
  const size_t nNum = vecTok.size();
  while (nTok < nNum) {
    if (vecTok[nTok] != "NO.") {
      nTok++;
      continue;
    }
    int nNumber = 0;
    double dCount = 0.0;
    int nFail = 0;
    if (nTok + 1 >= nNum || !bParseInt(vecTok[nTok + 1], &nNumber)) nFail++;
    if (nTok + 3 >= nNum || !bParseDouble(vecTok[nTok + 3], &dCount)) nFail++;
    if (nFail) return nFail;
    const std::string& sSymbol = vecTok[nTok + 2];
    // Bounds the count by the complete operators that the remaining tokens could hold, before it
    // is cast and used as a size. Written as a negated <= so that NaN, for which every comparison
    // is false, is rejected as well.
    if (!(std::fabs(dCount) <= static_cast<double>((nNum - nTok - 4) / 12))) return 1;
    int nCount = static_cast<int>(dCount);
    nTok += 4;
    // The sign of the count only marks generated partners, so the entry length uses its absolute
    // value: a count of -4 is followed by 48 numbers.
    size_t nOpTokens = static_cast<size_t>(12) * static_cast<size_t>(std::abs(nCount));
    if (sSymbol != m_sName.string()) {
      nTok += nOpTokens;
      continue;
    }
    std::vector<const char*> vecPc;
    for (size_t n = nTok; n < nTok + nOpTokens && n < nNum; n++) vecPc.push_back(vecTok[n].c_str());
    nLoadEntry(vecPc.data(), static_cast<int>(vecPc.size()), nCount, false);
    return 0;
  }
  return 1;
}

// Loads the operators from one entry given as text, in the layout of the built-in tables, but
// strictly: each number must be present and parse. The number is taken over from the entry,
// whereas its symbol is not stored, so m_sName and m_nCentFlag keep their values.
int Cspacegroup::nReadEquivPos(Cstring& sDef) {
  std::vector<std::string> vecTok = vecTokens(sDef.string());
  if (vecTok.empty()) return 1;
  vFreeOperators();
  m_nNumEquiv = 0;
  if (vecTok[0] != "NO.") return 1;
  if (vecTok.size() < 2) return 1;
  int nNumber = 0;
  if (bParseInt(vecTok[1], &nNumber)) m_nNumber = nNumber;
  if (vecTok.size() < 4) return 1;
  double dCount = 0.0;
  if (!bParseDouble(vecTok[3], &dCount)) return 1;
  // The count may not promise more operators than the entry lists: 12
  // numbers each.  (It sizes the operator arrays.)
  const size_t nListed = (vecTok.size() - 4) / 12;
  // The negated comparison also refuses "nan" and "inf", which strtod accepts.
  if (!(std::fabs(dCount) <= static_cast<double>(nListed))) {
    std::printf("ERROR in Cspacegroup::nReadEquivPos: operator count %s, but the entry lists "
                "%d operators!\n",
                vecTok[3].c_str(), static_cast<int>(nListed));
    return 1;
  }
  std::vector<const char*> vecPc;
  for (size_t n = 4; n < vecTok.size(); n++) vecPc.push_back(vecTok[n].c_str());
  return nLoadEntry(vecPc.data(), static_cast<int>(vecPc.size()), static_cast<int>(dCount), true);
}

// Takes the lattice type from the first, upper-case letter of the name. nReduceHKL tests these
// codes by value, so the numbering must stay in step with it; P, an empty name and other letters
// give 0.
void Cspacegroup::vSetCentFlagFromName() {
  char c = (m_sName.length() > 0) ? m_sName.string()[0] : '\0';
  switch (c) {
    case 'A': m_nCentFlag = 1; break;
    case 'B': m_nCentFlag = 2; break;
    case 'C': m_nCentFlag = 3; break;
    case 'F': m_nCentFlag = 4; break;
    case 'I': m_nCentFlag = 5; break;
    case 'R': m_nCentFlag = 6; break;
    default: m_nCentFlag = 0; break;
  }
}

// A, B and C centring are all reported as 'C', so the letter does not tell which face is centred;
// use m_nCentFlag for that.
char Cspacegroup::cGetCentFlag() const {
  switch (m_nCentFlag) {
    case 0: return 'P';
    case 1:
    case 2:
    case 3: return 'C';
    case 4: return 'F';
    case 5: return 'I';
    case 6: return 'R';
    default: return 'U';
  }
}

// Works from m_nNumber at each call and does not read m_eThe_Class. Besides the standard 230
// groups it accepts 231 as orthorhombic and 232 to 238 as rhombohedral.
eSpacegroup_classes Cspacegroup::eGetClass() const {
  int n = m_nNumber;
  if (n >= 1 && n <= 2) return eSpacegroup_triclinic_class;
  if (n >= 3 && n <= 15) return eSpacegroup_monoclinic_class;
  if ((n >= 16 && n <= 74) || n == 231) return eSpacegroup_orthorhombic_class;
  if (n >= 75 && n <= 142) return eSpacegroup_tetragonal_class;
  if (n >= 143 && n <= 167) return eSpacegroup_trigonal_class;
  if (n >= 168 && n <= 194) return eSpacegroup_hexagonal_class;
  if (n >= 195 && n <= 230) return eSpacegroup_cubic_class;
  if (n >= 232 && n <= 238) return eSpacegroup_rhombohedral_class;
  return eSpacegroup_unknown_class;
}

// Trigonal, hexagonal and rhombohedral groups share the letter 'h'.
char Cspacegroup::cGetClass() const {
  switch (eGetClass()) {
    case eSpacegroup_triclinic_class: return 'a';
    case eSpacegroup_monoclinic_class: return 'm';
    case eSpacegroup_orthorhombic_class: return 'o';
    case eSpacegroup_tetragonal_class: return 't';
    case eSpacegroup_trigonal_class:
    case eSpacegroup_hexagonal_class:
    case eSpacegroup_rhombohedral_class: return 'h';
    case eSpacegroup_cubic_class: return 'c';
    default: return 'u';
  }
}

Cstring Cspacegroup::sGetClass() const {
  int n = m_nNumber;
  switch (eGetClass()) {
    case eSpacegroup_triclinic_class: return "triclinic";
    case eSpacegroup_monoclinic_class: return "monoclinic";
    case eSpacegroup_orthorhombic_class: return "orthorhombic";
    case eSpacegroup_tetragonal_class: return "tetragonal";
    case eSpacegroup_trigonal_class:
      // These are the trigonal groups with an R lattice; the other trigonal ones are reported
      // together with the hexagonal class.
      if (n == 146 || n == 148 || n == 155 || n == 160 || n == 161 || n == 166 || n == 167)
        return "rhomb/hexagonal";
      return "trig/hexagonal";
    case eSpacegroup_hexagonal_class: return "trig/hexagonal";
    case eSpacegroup_rhombohedral_class: return "rhomb/hexagonal";
    case eSpacegroup_cubic_class: return "cubic";
    default: return "unknown";
  }
}

// Tests a reflection against the textual conditions of the group and returns true at the first one
// it violates. For an item "hkl:h+k=2", (1,2,0) gives 3, and 3 % 2 is not 0, so it is extinct. An
// unsupported number yields false. Unlike nReduceHKL, this needs no operators.
bool Cspacegroup::bIsExtinct(int nH, int nK, int nL) {
  if (m_nNumber <= 0 || m_nNumber > 238) {
    if (gs_nExtinctErrors < 49) {
      gs_nExtinctErrors++;
      std::printf("ERROR in Cspacegroup::bExtinct, unsupported spacegroup number: %d\n", m_nNumber);
    }
    return false;
  }
  // Indexed by the group number itself, whereas g_cpSpaceGroupNames is indexed by number - 1.
  const char* pc = g_apcSpacegroupReflnConditions[m_nNumber];
  while (*pc) {
    // One item: pattern ':' condition ('&' condition)* ended by ';' or the end.
    const char* pcColon = std::strchr(pc, ':');
    if (!pcColon) break;
    std::string sPat(pc, pcColon - pc);
    const char* pcItemEnd = std::strchr(pcColon, ';');
    if (!pcItemEnd) pcItemEnd = pcColon + std::strlen(pcColon);
    if (bInPattern(sPat, nH, nK, nL)) {
      const char* pcCond = pcColon + 1;
      while (pcCond < pcItemEnd) {
        const char* pcCondEnd = pcCond;
        while (pcCondEnd < pcItemEnd && *pcCondEnd != '&') ++pcCondEnd;
        const char* pcEq = pcCond;
        while (pcEq < pcCondEnd && *pcEq != '=') ++pcEq;
        int nValue = nLinearForm(pcCond, pcEq, nH, nK, nL);
        // atoi stops at the first non-digit, so the following '&' or ';' does no harm.
        int nMod = std::atoi(pcEq + 1);
        // The test for nMod > 1 also keeps a modulus of 0 out of the division. A negative sum
        // works too, since only a nonzero remainder counts.
        if (nMod > 1 && (nValue % nMod) != 0) return true;
        pcCond = (pcCondEnd < pcItemEnd) ? pcCondEnd + 1 : pcItemEnd;
      }
    }
    pc = (*pcItemEnd == ';') ? pcItemEnd + 1 : pcItemEnd;
  }
  return false;
}

// Maps a reflection to its representative among all equivalents and Friedel mates. Returns -2 if
// unpacking fails, -1 if systematically absent, 1 to 12 for a centric reflection and 0 otherwise.
// The indices and the sign are written before the status is decided, so an absent reflection gets
// them too.
int Cspacegroup::nReduceHKL(Crefln* poRefln, int* pnHKLOut, int* pnFPlusMinus) {
  const int* pnHKL = poRefln->pnGetHKL();
  const int a3nH[3] = {pnHKL[0], pnHKL[1], pnHKL[2]};
  const int a3nMinus[3] = {-a3nH[0], -a3nH[1], -a3nH[2]};
  const int nPackH = poRefln->nPackHKL(a3nH);
  const int nPackMinus = poRefln->nPackHKL(a3nMinus);
  bool bAbsent = false;
  int nCentricOp = -1;
  int nBest = -1;
  int nBestSign = 1;
  for (int nOp = 0; nOp < m_nNumEquiv && m_pfRotT && m_pfTrans; nOp++) {
    const float* pfR = m_pfRotT + 9 * nOp;
    const float* pfT = m_pfTrans + 3 * nOp;
    int a3nP[3];
    for (int j = 0; j < 3; j++) {
      // Indices transform as a row vector times the rotation matrix; with column-wise storage, the
      // elements of column j are neighbours at 3 * j.
      a3nP[j] = a3nH[0] * static_cast<int>(pfR[0 + 3 * j]) + a3nH[1] * static_cast<int>(pfR[1 + 3 * j]) +
                a3nH[2] * static_cast<int>(pfR[2 + 3 * j]);
    }
    int nPackP = poRefln->nPackHKL(a3nP);
    if (nPackP == nPackH) {
      // The operator maps the reflection onto itself, so its phase shift h.t must be a whole
      // cycle, or the contributions cancel. Counted in twelfths: a translation of 1/2 along l
      // gives 6 for (0,0,1), which is absent, and 12 for (0,0,2), which is allowed. Rounding
      // absorbs inexact thirds: 12 * 0.3333 becomes 4.
      double dPhase = 12.0 * (a3nH[0] * static_cast<double>(pfT[0]) + a3nH[1] * static_cast<double>(pfT[1]) +
                              a3nH[2] * static_cast<double>(pfT[2]));
      long lP = std::lround(dPhase);
      if (lP % 12 != 0) {
        bAbsent = true;
      } else {
        const int h = a3nH[0], k = a3nH[1], l = a3nH[2];
        int nC = m_nCentFlag;
        // The operator list does not contain the centring translations, so their absences are
        // tested here by rule. F (4) takes part in all three face tests and thus needs h, k and l
        // all even or all odd.
        if ((nC == 1 || nC == 4) && ((k + l) % 2 != 0)) bAbsent = true;
        if ((nC == 2 || nC == 4) && ((h + l) % 2 != 0)) bAbsent = true;
        if ((nC == 3 || nC == 4) && ((h + k) % 2 != 0)) bAbsent = true;
        if (nC == 5 && ((h + k + l) % 2 != 0)) bAbsent = true;
        // Tests the R centring shifts (2/3,1/3,1/3) and (1/3,2/3,2/3): (1,0,1) gives 3 and 3 and
        // passes, (1,0,0) gives 2 and 1 and is absent.
        if (nC == 6 && (((2 * h + k + l) % 3 != 0) || ((h + 2 * k + 2 * l) % 3 != 0))) bAbsent = true;
      }
    }
    // An operator that turns hkl into -h-k-l makes the reflection centric. This must be tested
    // before the sign change below alters a3nP.
    if (nPackP == nPackMinus) nCentricOp = nOp;
    int nSign = 1;
    // Selects the Friedel mate whose first nonzero index is positive and remembers the flip:
    // (0,-1,2) becomes (0,1,-2) with sign -1.
    if (a3nP[0] < 0 || (a3nP[0] == 0 && a3nP[1] < 0) || (a3nP[0] == 0 && a3nP[1] == 0 && a3nP[2] < 0)) {
      for (int j = 0; j < 3; j++) a3nP[j] = -a3nP[j];
      nSign = -1;
    }
    nPackP = poRefln->nPackHKL(a3nP);
    // The largest packed value is the representative, which makes the result the same for all
    // equivalents. The strict comparison keeps the sign of the first operator that reaches it, so
    // the operator order matters for centric reflections, where both signs occur.
    if (nPackP > nBest) {
      nBest = nPackP;
      nBestSign = nSign;
    }
  }
  int nCentric = 0;
  if (nCentricOp >= 0) {
    const float* pfT = m_pfTrans + 3 * nCentricOp;
    double dPhase = 12.0 * (a3nH[0] * static_cast<double>(pfT[0]) + a3nH[1] * static_cast<double>(pfT[1]) +
                            a3nH[2] * static_cast<double>(pfT[2]));
    long lP = std::lround(dPhase) % 12;
    // Brings the shift into 1 to 12, so that 0 remains free to mean "not centric": a shift of 0 is
    // returned as 12, and -3 as 9.
    if (lP <= 0) lP += 12;
    nCentric = static_cast<int>(lP);
  }
  int a3nOut[3] = {0, 0, 0};
  // Without operators the loop does not run and nBest is still -1 here.
  int nStat = poRefln->nUnPackHKL(nBest, a3nOut);
  if (pnHKLOut) {
    pnHKLOut[0] = a3nOut[0];
    pnHKLOut[1] = a3nOut[1];
    pnHKLOut[2] = a3nOut[2];
  }
  if (pnFPlusMinus) *pnFPlusMinus = nBestSign;
  if (nStat != 0) return -2;
  if (bAbsent) return -1;
  if (nCentricOp >= 0) return nCentric;
  return 0;
}

// Writes operator nPosn, counted from 0, as text. A row with coefficients 1, -1, 0 and translation
// 0.3333 becomes "X-Y+1/3". With nLaueFlag set, only the listed operators are available and
// translations are left out. A position out of range gives an empty text.
Cstring Cspacegroup::sGetEquivPos(int nPosn, int nLaueFlag) {
  int nAvail = nLaueFlag ? m_nNumLaue : m_nNumEquiv;
  // The extra test against m_nNumEquiv is needed in the Laue case: nReadEquivPos can clear that
  // count and the arrays while m_nNumLaue keeps its old value.
  if (nPosn < 0 || nPosn >= nAvail || nPosn >= m_nNumEquiv || !m_pfRotT || !m_pfTrans) return Cstring("");
  static const char* const s_apcAxis[3] = {"X", "Y", "Z"};
  std::string s;
  for (int nRow = 0; nRow < 3; nRow++) {
    if (nRow > 0) s += ", ";
    bool bAny = false;
    for (int nCol = 0; nCol < 3; nCol++) {
      float f = m_pfRotT[9 * nPosn + nRow + 3 * nCol];
      if (f == 0.0f) continue;
      // Only the sign of a coefficient is written, not its size, so the elements are expected to
      // be -1, 0 or 1. A '+' is left out before the first axis of a row.
      if (f < 0.0f)
        s += "-";
      else if (bAny)
        s += "+";
      s += s_apcAxis[nCol];
      bAny = true;
    }
    if (!nLaueFlag) {
      double dT = m_pfTrans[3 * nPosn + nRow];
      // The small threshold keeps rounding noise around zero from being printed as a translation.
      if (dT < -0.001) {
        s += "-";
        s += pcFraction(-dT);
      } else if (dT > 0.001) {
        s += "+";
        s += pcFraction(dT);
      }
    }
  }
  return Cstring(s.c_str());
}

// Prints the group to stdout; the operators follow only for nFlag <= 0. The return value reflects
// m_eThe_State, not whether operators were available: 0 for a known group, otherwise 1.
int Cspacegroup::nList(int nFlag) {
  std::printf("\nSpacegroup number: %d", m_nNumber);
  std::printf("\n             name: %s", m_sName.string());
  std::printf("\nNum. equiv. posns: %d", m_nNumEquiv);
  if (m_nCentFlag != 0) {
    std::printf("  (without centering)");
    std::printf("\n        Centering: %c", cGetCentFlag());
  }
  std::printf("\n");
  if (nFlag <= 0) {
    if (m_pfRotT && m_pfTrans) {
      for (int nOp = 0; nOp < m_nNumEquiv; nOp++) {
        std::printf("Equival. position %2d:\n", nOp + 1);
        for (int j = 0; j < 3; j++) {
          std::printf("     %6f, %6f, %6f      %6f\n", m_pfRotT[9 * nOp + 3 * j], m_pfRotT[9 * nOp + 3 * j + 1],
                      m_pfRotT[9 * nOp + 3 * j + 2], m_pfTrans[3 * nOp + j]);
        }
        std::printf("\n");
      }
    } else {
      std::printf("Equiv. positions: unavailable\n\n");
    }
  }
  std::fflush(stdout);
  return (m_eThe_State == eSpacegroup_known_state) ? 0 : 1;
}
