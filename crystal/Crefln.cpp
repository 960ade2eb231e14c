// One reflection: field block layout, copying, text line, packed indices,
// re-indexing, spot ellipse and header export.

#include "Crefln.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "Cimage_header.h"
#include "Creflnlist.h"
#include "pomrixvec.h"

// Holds one reflection as a single block of bytes: integers first, then floats, then strings of 8
// bytes each. The counts and names of the fields come from the owning Creflnlist, or from a
// minimal schema of three integers and two floats when there is none. nInitValues sets offsets,
// block and defaults and must run before any field is touched. Copying takes the whole block when
// layouts agree and otherwise goes by section or by name. vWrite and nTextUnreadableString share
// one line formatter, so the check sees the text that would be written for nRead.
const int Crefln::ms_nErrorSpecial = 0;
const int Crefln::ms_nErrorOnEdge0 = 1;
const int Crefln::ms_nErrorOffEdge0 = 2;
const int Crefln::ms_nErrorOnEdge1 = 3;
const int Crefln::ms_nErrorOffEdge1 = 4;
const int Crefln::ms_nErrorOnEdge2 = 5;
const int Crefln::ms_nErrorOffEdge2 = 6;
const int Crefln::ms_nErrorHKLBound = 7;
const int Crefln::ms_nErrorRing = 8;
const int Crefln::ms_nErrorTooDark = 9;
const int Crefln::ms_nErrorBackground = 10;
const int Crefln::ms_nErrorBackgroundSD = 11;
const int Crefln::ms_nErrorNonunfA = 12;
const int Crefln::ms_nErrorNonunfB = 13;
const int Crefln::ms_nErrorPartialStart = 14;
const int Crefln::ms_nErrorPartialEnd = 15;
const int Crefln::ms_nErrorRotTooWide = 16;
const int Crefln::ms_nErrorIntProblem = 17;
const int Crefln::ms_nErrorTooFewPix = 18;
const int Crefln::ms_nErrorUnaccountedPix = 19;
const int Crefln::ms_nErrorOverlap = 20;

// The ms_nError numbers are indices into this table and the two after it, so 20 is Overlap in
// each. A new number needs an entry at the same index in all three; the entries after 20 are
// fillers.
Cstring Crefln::ms_asErrorsNames[32] = {
    "Special", "OnEdge0", "OffEdge0", "OnEdge1", "OffEdge1", "OnEdge2", "OffEdge2",
    "HKLBound", "Ring", "TooDark", "Background", "BackgroundSD", "NonunfA", "NonunfB",
    "PartialStart", "PartialEnd", "RotTooWide", "IntProblem", "TooFewPix", "UnaccountedPix",
    "Overlap", "", "", "", "", "", "", "", "", "", "", ""};

Cstring Crefln::ms_asErrorStrings[32] = {"Processed special",
                                         "On edge 0",
                                         "Off edge 0",
                                         "On edge 1",
                                         "Off edge 1",
                                         "On edge 2",
                                         "Off edge 2",
                                         "Outside HKL bounds",
                                         "Ring",
                                         "Too dark",
                                         "Bad background",
                                         "Bad background sd",
                                         "Bad non-uniformity A",
                                         "Bad non-uniformity B",
                                         "Partial at scan start",
                                         "Partial at scan end",
                                         "Rotation too wide",
                                         "Integration problem",
                                         "Too few pixels",
                                         "Fuzzy spot shape",
                                         "Overlap",
                                         "?", "?", "?", "?", "?", "?",
                                         "", "", "", "", ""};

Cstring Crefln::ms_asErrorPhrases[32] = {"Not processed as strong, but otherwise OK",
                                         "Some peak on box edge in 1st dim",
                                         "Some peak outside box edge in 1st dim",
                                         "Some peak on box edge in 2nd dim",
                                         "Some peak outside box edge in 2nd dim",
                                         "Some peak on box edge in 3rd dim",
                                         "Some peak outside box edge in 3rd dim",
                                         "Mask lies outside HKL bounds",
                                         "Intersection with excluded resolution ring",
                                         "Some peak pixels saturated",
                                         "Error in background determination",
                                         "Error in background sigma determination",
                                         "Any shoebox pixels flagged as bad",
                                         "Peak pixels flagged as bad or in shadow",
                                         "Reflns incomplete at start of the rotation",
                                         "Reflns incomplete at end of the rotation",
                                         "Reflns predicted to be on too many images",
                                         "Bad mask computation",
                                         "Too few pixels in peak mask",
                                         "Fuzzy spot profile",
                                         "Spatial overlaps (qmprofit)",
                                         "?", "?", "?", "?", "?", "?",
                                         "", "", "", "", ""};

namespace {

// Names of the minimal schema, used by a record that belongs to no list.
const char* const s_apcMinimalNames[2][3] = {{"nH", "nK", "nL"}, {"fIntensity", "fSigmaI", ""}};

// A record without a list has 3 integers, 2 floats and no strings, matching s_apcMinimalNames.
int nSchemaCount(const Creflnlist* poList, eReflnFieldType eType) {
  if (poList == NULL) {
    return eType == eReflnField_int_type ? 3 : (eType == eReflnField_float_type ? 2 : 0);
  }
  if (eType == eReflnField_int_type) return poList->m_nIntReflnFields;
  if (eType == eReflnField_float_type) return poList->m_nFloatReflnFields;
  return poList->m_nCstringReflnFields;
}

// Without a list, an index or type outside the minimal schema gives an empty name.
Cstring sSchemaName(const Creflnlist* poList, int nIndex, eReflnFieldType eType) {
  if (poList != NULL) return poList->sGetFieldName(nIndex, eType);
  if (eType == eReflnField_int_type && nIndex >= 0 && nIndex < 3)
    return Cstring(s_apcMinimalNames[0][nIndex]);
  if (eType == eReflnField_float_type && nIndex >= 0 && nIndex < 2)
    return Cstring(s_apcMinimalNames[1][nIndex]);
  return Cstring("");
}

// Returns -1 for a name the minimal schema lacks; callers treat a negative index as a field to
// pass over.
int nSchemaIndex(const Creflnlist* poList, const Cstring& sName, eReflnFieldType eType) {
  if (poList != NULL) return poList->nGetFieldIndex(sName, eType);
  int nCount = nSchemaCount(NULL, eType);
  for (int i = 0; i < nCount; i++)
    if (sSchemaName(NULL, i, eType) == sName) return i;
  return -1;
}

// Used mainly to limit loops to fields that both the list and this record's block have, since a
// list can gain fields after a record was built.
inline int nMin(int a, int b) { return a < b ? a : b; }

}  // namespace

// ---------------------------------------------------------------------------
// Construction and copying
// ---------------------------------------------------------------------------

Crefln::Crefln(Creflnlist* poReflnlistIn, int nHval, int nKval, int nLval)
    : m_nTotalDataSize(0), m_poData(NULL), m_poReflnlist(poReflnlistIn) {
  m_nSelect = 0;
  // Must come before the index setters, which write into the block allocated here. m_poData starts
  // as NULL so that the delete in vAllocate has nothing to free.
  nInitValues();
  vSetH(nHval);
  vSetK(nKval);
  vSetL(nLval);
}

Crefln::Crefln(const Crefln& oOther)
    : m_nTotalDataSize(0), m_poData(NULL), m_poReflnlist(oOther.m_poReflnlist) {
  // Sizes the block by the list's present schema, which may be larger than the one oOther was
  // built with.
  nInitValues();
  vCopySameLayout(oOther, nGetNumStringFields());
  // These follow nInitValues because it resets both. The user data pointer itself is copied, so
  // both records then point to the same data.
  m_eThe_State = oOther.m_eThe_State;
  m_pvUserData = oOther.m_pvUserData;
  m_nSelect = 0;
}

Crefln::Crefln(Creflnlist& oReflnlist, const Crefln& oOther)
    : m_nTotalDataSize(0), m_poData(NULL), m_poReflnlist(&oReflnlist) {
  // The warning does not stop the copy.
  if (&oReflnlist == oOther.m_poReflnlist)
    printf("Warning in Crefln:: FROM and TO Creflnlists are the same!\n");
  nInitValues();
  // Equal offsets and total size mean that both blocks have the same shape. The fields are then
  // matched by position, without a look at their names.
  if (m_a2cOffsets[0] == oOther.m_a2cOffsets[0] && m_a2cOffsets[1] == oOther.m_a2cOffsets[1] &&
      m_nTotalDataSize == oOther.m_nTotalDataSize) {
    std::memcpy(m_poData, oOther.m_poData, static_cast<size_t>(m_nTotalDataSize));
    vCheckStrings();
  } else {
    // A block of another layout cannot be copied as is: copy by field name.
    vCopyByName(oOther);
  }
  m_eThe_State = oOther.m_eThe_State;
  m_pvUserData = oOther.m_pvUserData;
  m_nSelect = 0;
}

Crefln& Crefln::operator=(const Crefln& oOther) {
  // Needed for correctness and not just for speed: vCopySameLayout clears this record's block
  // before reading the other one.
  if (this == &oOther) return *this;
  if (m_poReflnlist == oOther.m_poReflnlist) {
    m_eThe_State = oOther.m_eThe_State;
    m_nSelect = 0;
    vCopySameLayout(oOther,
                    nMin(nGetNumStringFields(), nSchemaCount(m_poReflnlist, eReflnField_Cstring_type)));
  } else {
    // This branch leaves state and m_nSelect as they are, and fields unknown to the source keep
    // their present values.
    vCopyByName(oOther);
  }
  // A source without user data does not clear a pointer already held here.
  if (oOther.m_pvUserData != NULL) m_pvUserData = oOther.m_pvUserData;
  return *this;
}

Crefln::~Crefln() {
  // The user data is not owned by the record and is not freed.
  m_pvUserData = NULL;
  delete[] m_poData;
  m_poData = NULL;
}

// Needs m_nTotalDataSize from nComputeOffsets and discards the previous contents.
void Crefln::vAllocate() {
  delete[] m_poData;
  // Rounds down to a multiple of 4 and adds 4, so 40 becomes 44. There are always zero bytes
  // behind the last string, and a size of 0 still gives a block.
  size_t nBytes = static_cast<size_t>((m_nTotalDataSize / 4) * 4 + 4);
  m_poData = new CreflnData[nBytes];
  std::memset(m_poData, 0, nBytes);
}

// The first offset counts 4-byte units up to the floats, the second 8-byte units up to the
// strings, rounded up to keep them aligned. Four integers, three floats and one string give 4 and
// (28 + 7) / 8 = 4, and a total of 8 * (1 + 4) = 40 bytes. Both offsets are kept as signed char,
// so neither may exceed 127.
int Crefln::nComputeOffsets(int nInts, int nFloats, int nStrings) {
  m_a2cOffsets[0] = static_cast<signed char>(nInts);
  m_a2cOffsets[1] = static_cast<signed char>((4 * (nInts + nFloats) + 7) / 8);
  m_nTotalDataSize = 8 * (nStrings + m_a2cOffsets[1]);
  return 0;
}

// The order is fixed: counts, then offsets, then allocation, then defaults. Integers start at 0
// and strings empty because the block is zeroed; state and user data are reset too.
int Crefln::nInitValues() {
  int nInts = nSchemaCount(m_poReflnlist, eReflnField_int_type);
  int nFloats = nSchemaCount(m_poReflnlist, eReflnField_float_type);
  int nStrings = nSchemaCount(m_poReflnlist, eReflnField_Cstring_type);
  nComputeOffsets(nInts, nFloats, nStrings);
  vAllocate();
  // Floats start at -999, which tells a field that was never set from a real zero.
  for (int j = 0; j < nFloats; j++) vSetField(j, -999.0f);
  m_nSelect = 0;
  m_eThe_State = eRefln_unknown_state;
  m_pvUserData = NULL;
  return 0;
}

// Copies a record of the same list.  When the schema was expanded between
// the two records' constructions the layouts differ: each type's common
// fields are copied and the rest of this block stays zero.
void Crefln::vCopySameLayout(const Crefln& oOther, int nStringsToCheck) {
  std::memset(m_poData, 0, static_cast<size_t>(m_nTotalDataSize));
  if (m_a2cOffsets[0] == oOther.m_a2cOffsets[0] && m_a2cOffsets[1] == oOther.m_a2cOffsets[1] &&
      m_nTotalDataSize == oOther.m_nTotalDataSize) {
    std::memcpy(m_poData, oOther.m_poData, static_cast<size_t>(m_nTotalDataSize));
  } else {
    // With different offsets one copy would shift floats and strings, so each section is copied
    // from its own start and cut to the shorter of the two.
    int nInts = nMin(nGetNumIntFields(), oOther.nGetNumIntFields());
    std::memcpy(m_poData, oOther.m_poData, static_cast<size_t>(4 * nInts));
    int nFloats = nMin(nGetNumFloatSlots(), oOther.nGetNumFloatSlots());
    if (nFloats > 0)
      std::memcpy(m_poData + 4 * m_a2cOffsets[0], oOther.m_poData + 4 * oOther.m_a2cOffsets[0],
                  static_cast<size_t>(4 * nFloats));
    int nStrings = nMin(nGetNumStringFields(), oOther.nGetNumStringFields());
    if (nStrings > 0)
      std::memcpy(pcGetField(0), oOther.pcGetField(0), static_cast<size_t>(8 * nStrings));
    // String fields that the source did not have stay empty and get no marker.
    if (nStringsToCheck > nStrings) nStringsToCheck = nStrings;
  }
  // Gives empty strings the list's marker, because a blank field would leave no token in a text
  // line.
  for (int k = 0; k < nStringsToCheck; k++)
    if (pcGetField(k)[0] == '\0') vSetField(k, Creflnlist::ms_ssIsEmpty);
}

// Copies the fields of a record of another list by name and type.
void Crefln::vCopyByName(const Crefln& oOther) {
  // Walks the fields of this record and looks each one up in the source, so source fields unknown
  // here are dropped and the order of the fields may differ.
  const Creflnlist* poSrc = oOther.m_poReflnlist;
  int nCount = nMin(nSchemaCount(m_poReflnlist, eReflnField_int_type), nGetNumIntFields());
  for (int i = 0; i < nCount; i++) {
    int j = nSchemaIndex(poSrc, sSchemaName(m_poReflnlist, i, eReflnField_int_type),
                         eReflnField_int_type);
    // The source's list may know more fields than its record has room for, so the index found is
    // also tested against the record itself.
    if (j >= 0 && j < oOther.nGetNumIntFields()) vSetField(i, oOther.nGetField(j));
  }
  nCount = nMin(nSchemaCount(m_poReflnlist, eReflnField_float_type), nGetNumFloatSlots());
  for (int i = 0; i < nCount; i++) {
    int j = nSchemaIndex(poSrc, sSchemaName(m_poReflnlist, i, eReflnField_float_type),
                         eReflnField_float_type);
    if (j >= 0 && j < oOther.nGetNumFloatSlots()) vSetField(i, oOther.fGetField(j));
  }
  nCount = nMin(nSchemaCount(m_poReflnlist, eReflnField_Cstring_type), nGetNumStringFields());
  for (int i = 0; i < nCount; i++) {
    int j = nSchemaIndex(poSrc, sSchemaName(m_poReflnlist, i, eReflnField_Cstring_type),
                         eReflnField_Cstring_type);
    if (j >= 0 && j < oOther.nGetNumStringFields())
      vSetField(i, oOther.pcGetField(j));
    else if (pcGetField(i)[0] == '\0')
      vSetField(i, Creflnlist::ms_ssIsEmpty);
  }
}

// Does nothing without a list, as the minimal schema has no strings.
void Crefln::vCheckStrings() {
  if (m_poReflnlist == NULL) return;
  int nCount = nMin(m_poReflnlist->m_nCstringReflnFields, nGetNumStringFields());
  for (int k = 0; k < nCount; k++)
    if (pcGetField(k)[0] == '\0') vSetField(k, Creflnlist::ms_ssIsEmpty);
}

// ---------------------------------------------------------------------------
// Listing and header export
// ---------------------------------------------------------------------------

int Crefln::nList(int nType) {
  if (nType == 0) {
    if (m_poReflnlist != NULL) m_poReflnlist->nListFields();
  } else if (nType == 1) {
    printf("HKL: %d %d %d\n", nGetH(), nGetK(), nGetL());
  } else if (nType == 2) {
    int nInts = nMin(nSchemaCount(m_poReflnlist, eReflnField_int_type), nGetNumIntFields());
    int nFloats = nMin(nSchemaCount(m_poReflnlist, eReflnField_float_type), nGetNumFloatSlots());
    int nStrings =
        nMin(nSchemaCount(m_poReflnlist, eReflnField_Cstring_type), nGetNumStringFields());
    for (int i = 0; i < nInts; i++)
      printf("%s: %d\n", sSchemaName(m_poReflnlist, i, eReflnField_int_type).string(),
             nGetField(i));
    for (int i = 0; i < nFloats; i++)
      printf("%s: %f\n", sSchemaName(m_poReflnlist, i, eReflnField_float_type).string(),
             static_cast<double>(fGetField(i)));
    for (int i = 0; i < nStrings; i++)
      printf("%s: %s\n", sSchemaName(m_poReflnlist, i, eReflnField_Cstring_type).string(),
             pcGetField(i));
  }
  return 0;
}

// Writes one header entry per field, keyed by the prefix plus the field name, so prefix X_ gives
// X_nH. It stops at the first nonzero status and returns it; entries replaced before that stay in
// the header.
int Crefln::nUpdateHeader(Cimage_header* poHeader, const Cstring& sPre) {
  if (poHeader == NULL) return 1;
  int nStat;
  int nInts = nMin(nSchemaCount(m_poReflnlist, eReflnField_int_type), nGetNumIntFields());
  int nFloats = nMin(nSchemaCount(m_poReflnlist, eReflnField_float_type), nGetNumFloatSlots());
  int nStrings = nMin(nSchemaCount(m_poReflnlist, eReflnField_Cstring_type), nGetNumStringFields());
  for (int i = 0; i < nInts; i++) {
    nStat = poHeader->nReplaceValue(sPre + sSchemaName(m_poReflnlist, i, eReflnField_int_type),
                                    nGetField(i));
    if (nStat != 0) return nStat;
  }
  for (int i = 0; i < nFloats; i++) {
    nStat = poHeader->nReplaceValue(sPre + sSchemaName(m_poReflnlist, i, eReflnField_float_type),
                                    fGetField(i));
    if (nStat != 0) return nStat;
  }
  for (int i = 0; i < nStrings; i++) {
    nStat = poHeader->nReplaceValue(
        sPre + sSchemaName(m_poReflnlist, i, eReflnField_Cstring_type), sGetField(i));
    if (nStat != 0) return nStat;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Text line
// ---------------------------------------------------------------------------

namespace {

// Decimals of a free-form float: fewer as the integer part grows.
int nFreeDecimals(float fValue) {
  double dAbs = std::fabs(static_cast<double>(fValue));
  // Written as a negated comparison so that NaN lands here too. It also keeps NaN, infinity and
  // huge values away from the cast to long below, which could not hold them.
  if (!(dAbs < 1000000.0)) return std::isnan(dAbs) ? 6 : 1;
  long nInt = static_cast<long>(dAbs);
  // Keeps about six significant digits: 0.25 is printed with 6 decimals, 12.5 with 4 and 1234.5
  // with 2. The sign plays no part.
  if (nInt < 1) return 6;
  if (nInt < 10) return 5;
  if (nInt < 100) return 4;
  if (nInt < 1000) return 3;
  if (nInt < 10000) return 2;
  return 1;
}

// The characters accepted in the numeric part of a line. Letters are not among them, which is how
// nan and inf are found.
bool bNumericChar(char c) {
  return c == ' ' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' ||
         (c >= '0' && c <= '9');
}

}  // namespace

// The entry after the flags of all fields in pcSelectIn holds a selection value; the record is
// written when its own m_nSelect equals it. Without a selector or a list each record passes.
bool Crefln::bWrittenUnder(const char* pcSelectIn) const {
  return pcSelectIn == NULL || m_poReflnlist == NULL ||
         m_nSelect ==
             static_cast<signed char>(pcSelectIn[m_poReflnlist->m_nTotalFieldsPlus1 - 1]);
}

// Builds the line without a newline and returns the number of warnings; any above zero means the
// line must not be written. A nonzero entry in pcSelectIn leaves that field out. Without a width
// table the fields are free-form, each after a blank; with one, they fill fixed columns.
int Crefln::nFormatTextLine(const char* pcSelectIn, std::string& sLine, bool bQuiet,
                            bool& bRepaired) const {
  const int nInts = nMin(nSchemaCount(m_poReflnlist, eReflnField_int_type), nGetNumIntFields());
  const int nFloats =
      nMin(nSchemaCount(m_poReflnlist, eReflnField_float_type), nGetNumFloatSlots());
  const int nStrings =
      nMin(nSchemaCount(m_poReflnlist, eReflnField_Cstring_type), nGetNumStringFields());
  const int* pnWidth = m_poReflnlist ? m_poReflnlist->m_pnFortranFormat : NULL;
  const int* pnDec = m_poReflnlist ? m_poReflnlist->m_pnFortranFormat2 : NULL;
  // Selector and width table are indexed over all fields in the order integers, floats, strings.
  // With 3 integers and 2 floats the second float is entry 4 and the first string entry 5. The
  // bases use the list's counts, so they hold even for a record with fewer fields.
  const int nFloatBase = m_poReflnlist ? m_poReflnlist->m_nIntReflnFields : 3;
  const int nStringBase = m_poReflnlist ? nFloatBase + m_poReflnlist->m_nFloatReflnFields : 5;

  sLine.clear();
  bRepaired = false;
  int nWarnings = 0;
  char acBuf[512];

  for (int i = 0; i < nInts; i++) {
    int nF = i;
    if (pcSelectIn != NULL && pcSelectIn[nF] != 0) continue;
    int nValue = nGetField(i);
    int nLen;
    // The three indices get five columns so that they line up in free-form output.
    if (pnWidth == NULL) {
      nLen = snprintf(acBuf, sizeof(acBuf), (i < 3) ? " %5d" : " %d", nValue);
    } else {
      // A negative width is treated as 0. No blank is added between fixed columns, so the widths
      // themselves have to provide the separation.
      int nW = pnWidth[nF] < 0 ? 0 : pnWidth[nF];
      nLen = snprintf(acBuf, sizeof(acBuf), "%*d", nW, nValue);
      if (nLen > nW && nLen < static_cast<int>(sizeof(acBuf))) {
        if (!bQuiet)
          printf("WARNING in Crefln:  could not format integer %d\n for formated output.\n",
                 nValue);
        acBuf[nW] = '\0';
        nLen = nW;
      }
    }
    if (nLen < 0 || nLen >= static_cast<int>(sizeof(acBuf))) {
      if (!bQuiet) printf("WARNING in Crefln: error transferring int %d: %d\n", i, nValue);
      nWarnings++;
      continue;
    }
    sLine.append(acBuf, static_cast<size_t>(nLen));
  }

  for (int j = 0; j < nFloats; j++) {
    int nF = nFloatBase + j;
    if (pcSelectIn != NULL && pcSelectIn[nF] != 0) continue;
    float fValue = fGetField(j);
    int nLen;
    if (pnWidth == NULL) {
      // The precision depends on the size of the value, as chosen by nFreeDecimals.
      nLen = snprintf(acBuf, sizeof(acBuf), " %.*f", nFreeDecimals(fValue),
                      static_cast<double>(fValue));
      if (nLen < 0 || nLen >= static_cast<int>(sizeof(acBuf))) {
        if (!bQuiet)
          printf("WARNING in Crefln: error transferring float %d: %f\n", j,
                 static_cast<double>(fValue));
        nWarnings++;
        continue;
      }
      sLine.append(acBuf, static_cast<size_t>(nLen));
    } else {
      int nW = pnWidth[nF] < 0 ? 0 : pnWidth[nF];
      int nDec = (pnDec != NULL) ? pnDec[nF] : 0;
      if (nDec < 0) nDec = 0;
      // The number is printed once with eight decimals, and the wanted characters are then cut
      // from it. Decimals are therefore cut off and not rounded: 0.999 with two decimals becomes
      // 0.99.
      nLen = snprintf(acBuf, sizeof(acBuf), "%-38.8f", static_cast<double>(fValue));
      if (nLen < 0 || nLen >= static_cast<int>(sizeof(acBuf))) {
        if (!bQuiet)
          printf("WARNING in Crefln: error transferring float %d: %f\n", j,
                 static_cast<double>(fValue));
        nWarnings++;
        continue;
      }
      // The text without the padding blanks of the left alignment.
      int nText = nLen;
      while (nText > 0 && acBuf[nText - 1] == ' ') nText--;
      const char* pcPoint = static_cast<const char*>(std::memchr(acBuf, '.', nText));
      // Without a point, as for nan, the whole text counts as the integer part.
      int nPoint = pcPoint ? static_cast<int>(pcPoint - acBuf) : nText;
      // The integer part must be shorter than the column, so 1234.5 does not fit a width of 4.
      if (nPoint >= nW) {
        if (!bQuiet)
          printf("WARNING in Crefln:  could not format float %f\n for formated output.\n",
                 static_cast<double>(fValue));
        // Leaving the field out would shift every later column of the line;
        // the record is not written at all instead.
        nWarnings++;
        continue;
      }
      // With no decimals wanted the point is dropped as well. Otherwise 12.3456 with two decimals
      // takes 2 + 1 + 2 = 5 characters, giving 12.34.
      int nCopy = (nDec == 0 || pcPoint == NULL) ? nPoint : nPoint + 1 + nDec;
      if (nCopy > nText) nCopy = nText;
      // Decimals give way when the column is narrow: 123.456 with three decimals in a width of 5
      // is written as 123.4.
      if (nCopy > nW) nCopy = nW;
      sLine.append(static_cast<size_t>(nW - nCopy), ' ');
      sLine.append(acBuf, static_cast<size_t>(nCopy));
    }
  }

  // Values that are not numbers ("nan", "inf", with or without a sign)
  // would not read back: the whole token is replaced by the marker -9 and
  // the reflection's sigma is made negative.
  for (size_t p = 0; p < sLine.size(); p++) {
    // This scan has to run before the strings are appended, since their letters would be taken for
    // bad numbers.
    if (bNumericChar(sLine[p])) continue;
    if (!bQuiet)
      printf("WARNING Removing bogus characters in numeric fields: %d\n%s\n", 2, sLine.c_str());
    // The token starts after the blank before it; a sign of its own is
    // overwritten too, so that no "--9" comes out.
    size_t nStart = p;
    while (nStart > 0 && sLine[nStart - 1] != ' ') nStart--;
    size_t nEnd = p;
    while (nEnd < sLine.size() && sLine[nEnd] != ' ') nEnd++;
    // The token keeps its length, with blanks behind the marker, so fixed columns do not move:
    // three blanks and nan become three blanks, -9 and one blank.
    for (size_t q = nStart; q < nEnd; q++) sLine[q] = ' ';
    sLine[nStart] = '-';
    if (nStart + 1 < nEnd) sLine[nStart + 1] = '9';
    if (!bQuiet) printf("REPAIRED: %d\n%s\n", 2, sLine.c_str());
    bRepaired = true;
    // Continues behind the replaced token, so one bad value is reported once and not for each of
    // its letters.
    p = nEnd;
  }

  for (int k = 0; k < nStrings; k++) {
    int nF = nStringBase + k;
    if (pcSelectIn != NULL && pcSelectIn[nF] != 0) continue;
    // An empty string would leave no token in the line: it is written as
    // the empty-string marker.
    const char* pcValue = pcGetField(k);
    if (pcValue[0] == '\0') pcValue = Creflnlist::ms_ssIsEmpty.string();
    int nLen;
    if (pnWidth == NULL) {
      nLen = snprintf(acBuf, sizeof(acBuf), " %s", pcValue);
    } else {
      int nW = pnWidth[nF] < 0 ? 0 : pnWidth[nF];
      nLen = snprintf(acBuf, sizeof(acBuf), "%*s", nW, pcValue);
      if (nLen > nW && nLen < static_cast<int>(sizeof(acBuf))) {
        if (!bQuiet)
          printf("WARNING in Crefln:  could not format string %s\n for formated output.\n",
                 pcValue);
        acBuf[nW] = '\0';
        nLen = nW;
      }
    }
    if (nLen < 0 || nLen >= static_cast<int>(sizeof(acBuf))) {
      if (!bQuiet) printf("WARNING in Crefln: error transferring string %d: %s\n", k, pcValue);
      nWarnings++;
      continue;
    }
    sLine.append(acBuf, static_cast<size_t>(nLen));
  }

  // A line above 2047 characters counts as a warning, which makes vWrite drop it.
  if (sLine.size() > 2047) nWarnings++;
  return nWarnings;
}

void Crefln::vWrite(FILE* pFOut, const char* pcSelectIn) {
  // With a binary header the record goes to it together with the selector, and none of the text
  // steps below apply.
  if (m_poReflnlist != NULL && m_poReflnlist->m_poBinaryHeader != NULL) {
    m_poReflnlist->m_poBinaryHeader->nWrite(pFOut, *this, pcSelectIn);
    return;
  }
  if (!bWrittenUnder(pcSelectIn)) return;
  // Static so that the buffer is reused from call to call; two threads must therefore not write
  // reflections at the same time.
  static std::string s_sLine;
  bool bRepaired = false;
  const int nWarnings = nFormatTextLine(pcSelectIn, s_sLine, false, bRepaired);
  const int nFloats =
      nMin(nSchemaCount(m_poReflnlist, eReflnField_float_type), nGetNumFloatSlots());
  // Marks the record in memory as well, provided it has a second float field. An already negative
  // sigma keeps its sign, so writing the record again does not turn it positive.
  if (bRepaired && nFloats > 1) {
    float fSigma = fGetField(1);
    // A sigma that is not a number takes the marker's value: negating it
    // would give "-nan", which is no more a number.
    if (std::isnan(fSigma))
      vSetField(1, -9.0f);
    else if (!std::signbit(fSigma))
      vSetField(1, -fSigma);
  }
  if (nWarnings > 0) {
    printf("WARNING in Crefln: refln not written because of previous warning(s).\n");
    return;
  }
  s_sLine += '\n';
  // A null file counts as nothing written and ends in the same message as a failed write.
  size_t nWritten = (pFOut != NULL) ? fwrite(s_sLine.data(), 1, s_sLine.size(), pFOut) : 0;
  if (nWritten < s_sLine.size()) {
    // Takes the newline off again, as the message adds its own.
    s_sLine.resize(s_sLine.size() - 1);
    printf("WARNING in Crefln: error writing refln:\n%s\n", s_sLine.c_str());
  }
}

// Returns the index of a string field that would not survive writing and reading back, or -1 if
// there is none. It formats the line quietly and parses it the way nRead does, without changing
// the record.
int Crefln::nTextUnreadableString(const char* pcSelectIn) const {
  const int nInts = nMin(nSchemaCount(m_poReflnlist, eReflnField_int_type), nGetNumIntFields());
  const int nFloats =
      nMin(nSchemaCount(m_poReflnlist, eReflnField_float_type), nGetNumFloatSlots());
  const int nStrings =
      nMin(nSchemaCount(m_poReflnlist, eReflnField_Cstring_type), nGetNumStringFields());
  const int nFloatBase = m_poReflnlist ? m_poReflnlist->m_nIntReflnFields : 3;
  const int nStringBase = m_poReflnlist ? nFloatBase + m_poReflnlist->m_nFloatReflnFields : 5;
  // Must skip the same fields as nFormatTextLine, or the parse below would run out of step with
  // the line.
  auto bSkipped = [&](int nF) { return pcSelectIn != NULL && pcSelectIn[nF] != 0; };
  int nFirstString = -1, nLastString = -1;
  for (int k = 0; k < nStrings; k++)
    if (!bSkipped(nStringBase + k)) {
      if (nFirstString < 0) nFirstString = k;
      nLastString = k;
    }
  // With no string written there is nothing to report.
  if (nFirstString < 0) return -1;
  if (m_poReflnlist == NULL || m_poReflnlist->m_pnFortranFormat == NULL) {
    // Free-form numbers are tokens of their own, each after a blank: a
    // string after its blank reads back unless it holds white space.
    bool bSpace = false;
    for (int k = 0; k < nStrings && !bSpace; k++) {
      if (bSkipped(nStringBase + k)) continue;
      for (const char* pc = pcGetField(k); *pc != '\0' && !bSpace; pc++)
        bSpace = std::isspace(static_cast<unsigned char>(*pc)) != 0;
    }
    // Free-form strings without white space need no trial line. Fixed columns always go through
    // it, because a string can touch the field before it.
    if (!bSpace) return -1;
  }
  std::string sLine;
  bool bRepaired = false;
  // A line that is not written holds nothing to read back.
  if (nFormatTextLine(pcSelectIn, sLine, true, bRepaired) > 0) return -1;
  // The line read as nRead reads it: one token per field, "%d", "%f" and
  // "%s" in turn.
  const char* pc = sLine.c_str();
  // Filled by %n with the characters consumed, which moves pc on to the next field.
  int nUsed = 0;
  for (int i = 0; i < nInts; i++) {
    if (bSkipped(i)) continue;
    int nValue;
    // A number that no longer parses is reported against the first string written, as the function
    // can only name string fields.
    if (std::sscanf(pc, "%d%n", &nValue, &nUsed) != 1) return nFirstString;
    pc += nUsed;
  }
  for (int j = 0; j < nFloats; j++) {
    if (bSkipped(nFloatBase + j)) continue;
    float fValue;
    if (std::sscanf(pc, "%f%n", &fValue, &nUsed) != 1) return nFirstString;
    pc += nUsed;
  }
  char acToken[200];
  for (int k = 0; k < nStrings; k++) {
    if (bSkipped(nStringBase + k)) continue;
    const char* pcValue = pcGetField(k);
    if (pcValue[0] == '\0') pcValue = Creflnlist::ms_ssIsEmpty.string();
    // The limit of 199 characters is the same as in nRead. A string such as A B reads back as A,
    // differs from the field and is reported.
    if (std::sscanf(pc, "%199s%n", acToken, &nUsed) != 1 || std::strcmp(acToken, pcValue) != 0)
      return k;
    pc += nUsed;
  }
  // Anything left would be read as the next reflection's first fields.
  for (; *pc != '\0'; pc++)
    if (!std::isspace(static_cast<unsigned char>(*pc))) return nLastString;
  return -1;
}

// Reads every field in schema order, with no selector. The error code tells where reading stopped:
// 30 for the third integer, 2000 for the second float, 100000 for the first string. A null file
// and a failure at the first integer, which includes the end of the file, both give 10. Fields
// read before the failure stay stored.
int Crefln::nRead(FILE* pFIn) {
  if (pFIn == NULL) return 10;
  const int nInts = nMin(nSchemaCount(m_poReflnlist, eReflnField_int_type), nGetNumIntFields());
  const int nFloats =
      nMin(nSchemaCount(m_poReflnlist, eReflnField_float_type), nGetNumFloatSlots());
  const int nStrings =
      nMin(nSchemaCount(m_poReflnlist, eReflnField_Cstring_type), nGetNumStringFields());
  for (int i = 0; i < nInts; i++) {
    int nValue;
    if (fscanf(pFIn, "%d", &nValue) != 1) return 10 * (i + 1);
    vSetField(i, nValue);
  }
  for (int j = 0; j < nFloats; j++) {
    float fValue;
    if (fscanf(pFIn, "%f", &fValue) != 1) return 1000 * (j + 1);
    vSetField(j, fValue);
  }
  char acToken[200];
  for (int k = 0; k < nStrings; k++) {
    if (fscanf(pFIn, "%199s", acToken) != 1) return 100000 * (k + 1);
    vSetField(k, acToken);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Packed indices and re-indexing
// ---------------------------------------------------------------------------

int Crefln::nPackHKL(const int* pnHKL) const {
  int an[3];
  if (pnHKL == NULL) {
    an[0] = nGetH();
    an[1] = nGetK();
    an[2] = nGetL();
    pnHKL = an;
  }
  for (int i = 0; i < 3; i++)
    if (pnHKL[i] < -511 || pnHKL[i] > 511) return -1;
  // Adding 512 makes each index 1 to 1023, which fits ten bits, and bit 0 stays zero. For 1, 2, 3
  // this is (513 << 21) + (514 << 11) + (515 << 1) = 1076892678, and the largest sum still fits a
  // positive 32-bit integer.
  return ((pnHKL[0] + 512) << 21) + ((pnHKL[1] + 512) << 11) + ((pnHKL[2] + 512) << 1);
}

// Reverses nPackHKL into pnHKL, or into the record itself when pnHKL is null. The indices are
// stored even for a negative value: -1 unpacks to 511, 511, 511, so the status has to be checked.
int Crefln::nUnPackHKL(int nPacked, int* pnHKL) {
  int an[3];
  // Shifting an unsigned value brings in zeros from the left also when nPacked is negative.
  unsigned int u = static_cast<unsigned int>(nPacked);
  an[0] = static_cast<int>((u >> 21) & 1023u) - 512;
  an[1] = static_cast<int>((u >> 11) & 1023u) - 512;
  an[2] = static_cast<int>((u >> 1) & 1023u) - 512;
  if (pnHKL == NULL) {
    vSetH(an[0]);
    vSetK(an[1]);
    vSetL(an[2]);
  } else {
    pnHKL[0] = an[0];
    pnHKL[1] = an[1];
    pnHKL[2] = an[2];
  }
  return nPacked < 0 ? -1 : 0;
}

// Multiplies the indices by a 3 x 3 matrix and stores the result in integer fields 0 to 2, so h, k
// and l must be the first three integers of the schema.
void Crefln::vReindex(const float* pfMatIn) {
  float afHKL[3] = {static_cast<float>(nGetH()), static_cast<float>(nGetK()),
                    static_cast<float>(nGetL())};
  float afOut[3];
  vMulMatNDVecND(3, pfMatIn, afHKL, afOut);
  for (int i = 0; i < 3; i++) {
    float f = afOut[i];
    // The cast cuts towards zero, so half a unit is added in the direction of the sign: 2.9999
    // becomes 3 and -1.5 becomes -2.
    vSetField(i, (f < 0.0f) ? static_cast<int>(f - 0.5f) : static_cast<int>(f + 0.5f));
  }
}

// ---------------------------------------------------------------------------
// Spot ellipse
// ---------------------------------------------------------------------------

bool Crefln::bEllipsoidAvailable(bool bCheckParamFieldsAlso) {
  const Creflnlist* po = m_poReflnlist;
  if (po == NULL) return false;
  if (po->m_nFI_fEllipsoidA00 < 0 || po->m_nFI_fEllipsoidA01 < 0 || po->m_nFI_fEllipsoidA11 < 0 ||
      po->m_nFI_fEllipsoidb0 < 0 || po->m_nFI_fEllipsoidb1 < 0 || po->m_nFI_fEllipsoidc < 0)
    return false;
  if (po->m_nFI_fObsPx0 < 0 && po->m_nFI_fCalcPx0 < 0) return false;
  if (po->m_nFI_fObsPx1 < 0 && po->m_nFI_fCalcPx1 < 0) return false;
  if (bCheckParamFieldsAlso &&
      (po->m_nFI_fEllipseMajorAxis < 0 || po->m_nFI_fEllipseMinorAxis < 0 ||
       po->m_nFI_fEllipseAxisMajorOffset < 0))
    return false;
  return true;
}

// Moves the ellipse between the caller's arrays and the record, in the direction given by
// bPutToRefln. Status 1 means that a coefficient field is missing and nothing has been moved.
int Crefln::nPutGetEllipse(bool bPutToRefln, double* a2x2fEllipseA, double* a2fEllipseb,
                           double* pfEllipsec, double* a2fOffset) {
  const Creflnlist* po = m_poReflnlist;
  if (po == NULL || po->m_nFI_fEllipsoidA00 < 0 || po->m_nFI_fEllipsoidA01 < 0 ||
      po->m_nFI_fEllipsoidA11 < 0 || po->m_nFI_fEllipsoidb0 < 0 || po->m_nFI_fEllipsoidb1 < 0 ||
      po->m_nFI_fEllipsoidc < 0)
    return 1;
  // Both coordinates come from the same source, observed before calculated. If neither pair is
  // complete, the offset is passed over and the status is still 0.
  int nPx0 = -1, nPx1 = -1;
  if (po->m_nFI_fObsPx0 >= 0 && po->m_nFI_fObsPx1 >= 0) {
    nPx0 = po->m_nFI_fObsPx0;
    nPx1 = po->m_nFI_fObsPx1;
  } else if (po->m_nFI_fCalcPx0 >= 0 && po->m_nFI_fCalcPx1 >= 0) {
    nPx0 = po->m_nFI_fCalcPx0;
    nPx1 = po->m_nFI_fCalcPx1;
  }
  if (bPutToRefln) {
    vSetField(po->m_nFI_fEllipsoidA00, static_cast<float>(a2x2fEllipseA[0]));
    // The matrix is symmetric and has one field for both off-diagonal elements, so their mean is
    // stored: 0.2 and 0.4 become 0.3, which reading returns in both places.
    vSetField(po->m_nFI_fEllipsoidA01,
              static_cast<float>((a2x2fEllipseA[1] + a2x2fEllipseA[2]) / 2.0));
    vSetField(po->m_nFI_fEllipsoidA11, static_cast<float>(a2x2fEllipseA[3]));
    vSetField(po->m_nFI_fEllipsoidb0, static_cast<float>(a2fEllipseb[0]));
    vSetField(po->m_nFI_fEllipsoidb1, static_cast<float>(a2fEllipseb[1]));
    vSetField(po->m_nFI_fEllipsoidc, static_cast<float>(pfEllipsec[0]));
    if (a2fOffset != NULL && nPx0 >= 0) {
      vSetField(nPx0, static_cast<float>(a2fOffset[0]));
      vSetField(nPx1, static_cast<float>(a2fOffset[1]));
    }
  } else {
    a2x2fEllipseA[0] = fGetField(po->m_nFI_fEllipsoidA00);
    a2x2fEllipseA[1] = fGetField(po->m_nFI_fEllipsoidA01);
    a2x2fEllipseA[2] = a2x2fEllipseA[1];
    a2x2fEllipseA[3] = fGetField(po->m_nFI_fEllipsoidA11);
    a2fEllipseb[0] = fGetField(po->m_nFI_fEllipsoidb0);
    a2fEllipseb[1] = fGetField(po->m_nFI_fEllipsoidb1);
    pfEllipsec[0] = fGetField(po->m_nFI_fEllipsoidc);
    if (a2fOffset != NULL && nPx0 >= 0) {
      a2fOffset[0] = fGetField(nPx0);
      a2fOffset[1] = fGetField(nPx1);
    }
  }
  return 0;
}

int Crefln::nPutGetEllipse(bool bPutToRefln, float* a2x2fEllipseA, float* a2fEllipseb,
                           float* pfEllipsec, float* a2fOffset) {
  double adA[4] = {0, 0, 0, 0}, adb[2] = {0, 0}, dc = 0, adOff[2] = {0, 0};
  // The coefficients are read from the caller only when storing; on a get they may not be set yet.
  if (bPutToRefln) {
    for (int i = 0; i < 4; i++) adA[i] = a2x2fEllipseA[i];
    adb[0] = a2fEllipseb[0];
    adb[1] = a2fEllipseb[1];
    dc = pfEllipsec[0];
  }
  // Copied in for both directions, so when the list has no position fields a get hands the
  // caller's own offset back unchanged.
  if (a2fOffset != NULL) {
    adOff[0] = a2fOffset[0];
    adOff[1] = a2fOffset[1];
  }
  int nStat = nPutGetEllipse(bPutToRefln, adA, adb, &dc, a2fOffset ? adOff : NULL);
  // On a failure, or after storing, the caller's arrays are left as they were.
  if (nStat != 0 || bPutToRefln) return nStat;
  for (int i = 0; i < 4; i++) a2x2fEllipseA[i] = static_cast<float>(adA[i]);
  a2fEllipseb[0] = static_cast<float>(adb[0]);
  a2fEllipseb[1] = static_cast<float>(adb[1]);
  pfEllipsec[0] = static_cast<float>(dc);
  if (a2fOffset != NULL) {
    a2fOffset[0] = static_cast<float>(adOff[0]);
    a2fOffset[1] = static_cast<float>(adOff[1]);
  }
  return 0;
}
