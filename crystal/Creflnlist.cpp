// Reflection list: field-name constants, construction, schema lookup and
// expansion, storage of the reflection pointers, insertion and deletion.

#include "Creflnlist.h"

#include <cstdlib>
#include <cstring>
#include <limits>

// Field names of the reflection files.
Cstring Creflnlist::ms_snDetNum("nDetector_number");
// These strings are built during static initialization and nInitValues copies some of them into
// each new list, so a global Creflnlist in another source file must not rely on being built after
// them.
Cstring Creflnlist::ms_snNonunfFlag("nNonunf_flag");
Cstring Creflnlist::ms_snH("nH");
Cstring Creflnlist::ms_snK("nK");
Cstring Creflnlist::ms_snL("nL");
Cstring Creflnlist::ms_sfIntensity("fIntensity");
Cstring Creflnlist::ms_sfSigmaI("fSigmaI");
Cstring Creflnlist::ms_sfProfitIntensity("fIntensityProfit");
Cstring Creflnlist::ms_sfProfitSigmaI("fSigmaIProfit");
Cstring Creflnlist::ms_snPartialFlag("nPartialFlag");
Cstring Creflnlist::ms_sfIntensityPlus("fIntensity+");
Cstring Creflnlist::ms_sfSigmaIPlus("fSigmaI+");
Cstring Creflnlist::ms_sfIntensityMinus("fIntensity-");
Cstring Creflnlist::ms_sfSigmaIMinus("fSigmaI-");
Cstring Creflnlist::ms_sfObsPx0("fObs_pixel0");
Cstring Creflnlist::ms_sfObsPx1("fObs_pixel1");
Cstring Creflnlist::ms_sfObsPxPeak0("fObs_pixel_peak0");
Cstring Creflnlist::ms_sfObsPxPeak1("fObs_pixel_peak1");
Cstring Creflnlist::ms_sfObsSharpness("fObs_sharpness");
Cstring Creflnlist::ms_sfObsPeakAreaCount("fObs_peak_area");
Cstring Creflnlist::ms_sfObsPeakBorderCount("fObs_peak_border_count");
Cstring Creflnlist::ms_sfObsRotMid("fObs_rot_mid");
Cstring Creflnlist::ms_sfObsRotEnd("fObs_rot_end");
Cstring Creflnlist::ms_sfObsRotWidth("fObs_rot_width");
Cstring Creflnlist::ms_sfObsRotSigma("fObs_rot_sigma");
Cstring Creflnlist::ms_sfObsImgMid("fObs_img_mid");
Cstring Creflnlist::ms_sfObsXmm("fObs_Xmm");
Cstring Creflnlist::ms_sfObsYmm("fObs_Ymm");
Cstring Creflnlist::ms_sfObsZmm("fObs_Zmm");
Cstring Creflnlist::ms_sfCalcPx0("fCalc_pixel0");
Cstring Creflnlist::ms_sfCalcPx1("fCalc_pixel1");
Cstring Creflnlist::ms_sfCalcXmm("fCalc_Xmm");
Cstring Creflnlist::ms_sfCalcYmm("fCalc_Ymm");
Cstring Creflnlist::ms_sfCalcZmm("fCalc_Zmm");
Cstring Creflnlist::ms_sfCalcRotStart("fCalc_rot_start");
Cstring Creflnlist::ms_sfCalcRotMid("fCalc_rot_mid");
Cstring Creflnlist::ms_sfCalcRotEnd("fCalc_rot_end");
Cstring Creflnlist::ms_sfCalcRotWidth("fCalc_rot_width");
Cstring Creflnlist::ms_sfCalcMosCoeffA("fCalc_mos_CoeffA");
Cstring Creflnlist::ms_sfCalcMosCoeffB("fCalc_mos_CoeffB");
Cstring Creflnlist::ms_sfPartiality("fCalc_partiality");
Cstring Creflnlist::ms_sfResolution("fResolution");
Cstring Creflnlist::ms_sfDetResolution("fDetResolution");
Cstring Creflnlist::ms_sfRecipCoord0("fRecip0");
Cstring Creflnlist::ms_sfRecipCoord1("fRecip1");
Cstring Creflnlist::ms_sfRecipCoord2("fRecip2");
Cstring Creflnlist::ms_sfRecipCoordD0("fRecipDeriv0");
Cstring Creflnlist::ms_sfRecipCoordD1("fRecipDeriv1");
Cstring Creflnlist::ms_sfRecipCoordD2("fRecipDeriv2");
Cstring Creflnlist::ms_snReflnNum1("nReflnNum1");
Cstring Creflnlist::ms_snReflnNum2("nReflnNum2");
Cstring Creflnlist::ms_snOrignlReflnNum("nOriginalReflnNum");
Cstring Creflnlist::ms_snRefineBatch("nRefineBatch");
Cstring Creflnlist::ms_snDiffFreq("nFrequency");
Cstring Creflnlist::ms_sfFloatH("fFloatH");
Cstring Creflnlist::ms_sfFloatK("fFloatK");
Cstring Creflnlist::ms_sfFloatL("fFloatL");
Cstring Creflnlist::ms_sfHKLResid("fHKLResid");
Cstring Creflnlist::ms_snTwinID("nTwinID");
Cstring Creflnlist::ms_sfGonio1("fGonioAxis1");
Cstring Creflnlist::ms_sfGonio2("fGonioAxis2");
Cstring Creflnlist::ms_sfGonio3("fGonioAxis3");
Cstring Creflnlist::ms_sfGonio4("fGonioAxis4");
Cstring Creflnlist::ms_sfGonio5("fGonioAxis5");
Cstring Creflnlist::ms_snGonioRotAxis("nGonioRotAxis");
Cstring Creflnlist::ms_sfPolarz("fCalc_polarz");
Cstring Creflnlist::ms_sfLorentz("fCalc_lorentz");
Cstring Creflnlist::ms_sfOblique("fCalc_oblique");
Cstring Creflnlist::ms_sfDeltaPx0("fDeltaPx0");
Cstring Creflnlist::ms_sfDeltaPx1("fDeltaPx1");
Cstring Creflnlist::ms_sfDeltaRot("fDeltaRot");
Cstring Creflnlist::ms_sfBackground("fBackground");
Cstring Creflnlist::ms_sfBackgroundSigma("fBackgroundSigma");
Cstring Creflnlist::ms_ssRejectString("sRejectString");
Cstring Creflnlist::ms_sfSvec0("fSvec0");
Cstring Creflnlist::ms_sfSvec1("fSvec1");
Cstring Creflnlist::ms_sfSvec2("fSvec2");
Cstring Creflnlist::ms_sfS0vec0("fS0vec0");
Cstring Creflnlist::ms_sfS0vec1("fS0vec1");
Cstring Creflnlist::ms_sfS0vec2("fS0vec2");
Cstring Creflnlist::ms_sfEllipsoidA00("fEllipsoidA00");
Cstring Creflnlist::ms_sfEllipsoidA01("fEllipsoidA01");
Cstring Creflnlist::ms_sfEllipsoidA11("fEllipsoidA11");
Cstring Creflnlist::ms_sfEllipsoidb0("fEllipsoidb1");
Cstring Creflnlist::ms_sfEllipsoidb1("fEllipsoidb0");
Cstring Creflnlist::ms_sfEllipsoidc("fEllipsoidc");
// nConvertToAxialEllipse stores one half-length here and hands back twice that value through
// pfMaxSize, so an axis field of 4.0 goes with a reported size of 8.0. The minor axis works the
// same way.
Cstring Creflnlist::ms_sfEllipseMajorAxis("fEllipseAxisMajor");
Cstring Creflnlist::ms_sfEllipseMinorAxis("fEllipseAxisMinor");
// Despite its name this field receives the tilt angle of the ellipse from nConvertToAxialEllipse,
// not a distance.
Cstring Creflnlist::ms_sfEllipseAxisMajorOffset("fEllipseAxisMajorOffset");
Cstring Creflnlist::ms_snSourceRefNum("nSourceRef");
Cstring Creflnlist::ms_snCompeteRefNum("nCompeteRef");
Cstring Creflnlist::ms_snPackedHKL("nPackedHKL");
Cstring Creflnlist::ms_snReducedH("nReducedH");
Cstring Creflnlist::ms_snReducedK("nReducedK");
Cstring Creflnlist::ms_snReducedL("nReducedL");
Cstring Creflnlist::ms_snFplusminusFlag("nAnomFlag");
Cstring Creflnlist::ms_snCentPhase("nCentPhase");
// Not a field name: this is the word that stands for an empty string in a text line, where a
// string has to be one word.
Cstring Creflnlist::ms_ssIsEmpty("?");
Cstring Creflnlist::ms_ssBatch("sBatch");
Cstring Creflnlist::ms_ssTag("sTag");

// Note: the value that the ellipse operations treat as b[0] is stored under
// the name "fEllipsoidb1" (and b[1] under "fEllipsoidb0"); files depend on it.

Cstring Creflnlist::ms_sOpEqual("==");
Cstring Creflnlist::ms_sOpLessEqual("<=");
Cstring Creflnlist::ms_sOpGreaterEqual(">=");
Cstring Creflnlist::ms_sOpNotEqual("!=");
Cstring Creflnlist::ms_sOpLess("<");
Cstring Creflnlist::ms_sOpGreater(">");
Cstring Creflnlist::ms_sOpAnd("&");
Cstring Creflnlist::ms_sOpOr("|");
Cstring Creflnlist::ms_sOpEqual_Fortran(".EQ.");
Cstring Creflnlist::ms_sOpLessEqual_Fortran(".LE.");
Cstring Creflnlist::ms_sOpGreaterEqual_Fortran(".GE.");
Cstring Creflnlist::ms_sOpNotEqual_Fortran(".NE.");
Cstring Creflnlist::ms_sOpLess_Fortran(".LT.");
Cstring Creflnlist::ms_sOpGreater_Fortran(".GT.");
Cstring Creflnlist::ms_sOpAnd_Fortran(".AND.");
Cstring Creflnlist::ms_sOpOr_Fortran(".OR.");
// One string that holds four one-character operators, unlike its neighbours, which hold one
// operator each.
Cstring Creflnlist::ms_sOpASMD("+-*/");
Cstring Creflnlist::ms_sOpAddEqual("+=");
Cstring Creflnlist::ms_sOpSubEqual("-=");
Cstring Creflnlist::ms_sOpMulEqual("*=");
Cstring Creflnlist::ms_sOpDivEqual("/=");
Cstring Creflnlist::ms_sOpSetEqual("=");

// Entry i has the width that entry i of ms_asTableFormat prints, so the two arrays must be changed
// together. Entry 2, for instance, is 7 characters wide in both: " reflns" and " %6d". The line
// break splits a heading over two rows.
Cstring Creflnlist::ms_asTableHeaders[10] = {
    " Resolution  \n    range", "     Int/sigmaI\n        range", "    Num\n reflns",
    "  Num\n rejs",              "  I/sig\n    avg",               "  Reso\n   max",
    " Backgnd\n     avg",        " B/sig(B)\n      avg",           " sharpness\n       avg",
    ""};
// The number and types of arguments differ by entry: entry 0 takes two doubles, entry 1 takes a
// character and a double twice, and entries 2 and 3 take an int. A value wider than its field
// pushes the later columns to the right.
Cstring Creflnlist::ms_asTableFormat[10] = {" %5.2lf -%5.2lf", " %c%4.0lf -  %c%4.0lf",
                                            " %6d",            " %4d",
                                            " %6.1lf",         " %5.2lf",
                                            " %7.2lf",         " %8.1lf",
                                            " %9.2lf",         ""};

// The values are set in the class; these definitions give the constants storage for uses that need
// an address. The limits protect the signed 8-bit offsets of Crefln: offset 0 equals the number of
// ints and can't pass 127, while offset 1 counts 8-byte slots, two ints or floats to a slot.
const int Creflnlist::ms_nMaxIntFields;
const int Creflnlist::ms_nMaxIntAndFloatFields;

namespace {

// The first letter of a field name decides its type: "nH" is an int, "fSigmaI" a float and
// "sBatch" a string. A new field name must keep to this, or a lookup that derives the type from
// the name will search the wrong group or give up.
eReflnFieldType eTypeOfName(const Cstring& sName) {
  char c = sName.GetAt(0);
  if (c == 'n') return eReflnField_int_type;
  if (c == 'f') return eReflnField_float_type;
  if (c == 's') return eReflnField_Cstring_type;
  return eReflnField_unknown_type;
}

// Returns NULL for an empty group, which delete[] accepts, so callers need no special case for a
// schema without strings. The caller owns the array.
Cstring* psNewNames(int nCount) { return nCount > 0 ? new Cstring[nCount] : NULL; }

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

Creflnlist::Creflnlist() {
  nInitValues();
  m_eThe_State = eReflnlist_available_state;
}

// A constructor can't return the read status, so it is kept in m_eThe_State: callers have to test
// for the available state before they use the list.
Creflnlist::Creflnlist(const Cstring& sFilename, int nMaxToRead, int nFirstToRead,
                       bool bIgnoreReadError) {
  nInitValues();
  if (nRead(sFilename, nMaxToRead, nFirstToRead, bIgnoreReadError) == 0)
    m_eThe_State = eReflnlist_available_state;
  else
    m_eThe_State = eReflnlist_unknown_state;
}

// Builds a list with exactly the given field names, replacing the default schema. At least three
// int and two float names are copied even when smaller counts are passed, so the name arrays must
// hold that many. With unusable arguments the list keeps the default schema from nInitValues and
// has no storage yet.
Creflnlist::Creflnlist(int nIntFields, const Cstring* psIntNewNames, int nFloatFields,
                       const Cstring* psFloatNewNames, int nCstringNewFields,
                       const Cstring* psCstringNewNames, int nNum) {
  nInitValues();
  m_eThe_State = eReflnlist_unknown_state;
  int nInts = nIntFields > 3 ? nIntFields : 3;
  int nFloats = nFloatFields > 2 ? nFloatFields : 2;
  int nStrings = nCstringNewFields > 0 ? nCstringNewFields : 0;
  if (nInts > ms_nMaxIntFields || nInts + nFloats > ms_nMaxIntAndFloatFields ||
      psIntNewNames == NULL || psFloatNewNames == NULL ||
      (nStrings > 0 && psCstringNewNames == NULL)) {
    printf("ERROR in Creflnlist::Creflnlist: unusable field names or counts!\n");
    return;
  }
  // The default names and select array from nInitValues are freed only after the arguments have
  // passed the checks, so the early return above leaves a consistent schema.
  delete[] m_psIntNames;
  delete[] m_psFloatNames;
  delete[] m_psCstringNames;
  delete[] m_pcSelect;
  m_psIntNames = psNewNames(nInts);
  m_psFloatNames = psNewNames(nFloats);
  m_psCstringNames = psNewNames(nStrings);
  for (int i = 0; i < nInts; i++) m_psIntNames[i] = psIntNewNames[i];
  for (int i = 0; i < nFloats; i++) m_psFloatNames[i] = psFloatNewNames[i];
  for (int i = 0; i < nStrings; i++) m_psCstringNames[i] = psCstringNewNames[i];
  m_nIntReflnFields = nInts;
  m_nFloatReflnFields = nFloats;
  m_nCstringReflnFields = nStrings;
  m_nTotalFieldsPlus1 = nInts + nFloats + nStrings + 1;
  m_pcSelect = new char[m_nTotalFieldsPlus1];
  std::memset(m_pcSelect, 0, static_cast<size_t>(m_nTotalFieldsPlus1));

  static const char* const apcPos[5] = {"first integer", "second integer", "third integer",
                                        "first float", "second float"};
  const Cstring* apsGiven[5] = {&m_psIntNames[0], &m_psIntNames[1], &m_psIntNames[2],
                                &m_psFloatNames[0], &m_psFloatNames[1]};
  const Cstring* apsWanted[5] = {&ms_snH, &ms_snK, &ms_snL, &ms_sfIntensity, &ms_sfSigmaI};
  // Crefln reads H, K and L as ints 0 to 2 and intensity and sigma as floats 0 and 1 by position,
  // whatever the names say. Other names in these places are allowed but earn a warning, because
  // those accessors would then return other fields.
  for (int i = 0; i < 5; i++)
    if (*apsGiven[i] != *apsWanted[i])
      printf("WARNING in Creflnlist::... %s field is not %s!\n", apcPos[i],
             apsWanted[i]->string());

  // m_ppoTheReflns is still NULL from nInitValues, so there is no older array to free here.
  m_nNumAlloc = (nNum <= 0) ? 10000 : nNum;
  m_ppoTheReflns = new Crefln*[m_nNumAlloc];
  for (int i = 0; i < m_nNumAlloc; i++) m_ppoTheReflns[i] = NULL;
  m_nNoWriteHeader = 0;
  vUpdateFieldIndices();
}

// nExpand reserves room without adding reflections. For nNum of 0 or less the need is 0, but the
// allocated count is 0 too, so the array still gets the initial step of 10000 slots.
Creflnlist::Creflnlist(int nNum) {
  nInitValues();
  if (nExpand(nNum) == 0) m_eThe_State = eReflnlist_available_state;
  vUpdateFieldIndices();
}

// Takes over the schema of the other list: nInitValues has already set up the three int and two
// float base fields, so only the names after them are passed to nExpandRefln. This relies on the
// other list having the same base fields in the same places.
Creflnlist::Creflnlist(Creflnlist& oReflnlistIn, bool bSelect) {
  nInitValues();
  int nI = oReflnlistIn.m_nIntReflnFields - 3;
  int nF = oReflnlistIn.m_nFloatReflnFields - 2;
  int nS = oReflnlistIn.m_nCstringReflnFields;
  int nStat = nExpandRefln(nI > 0 ? nI : 0, nI > 0 ? oReflnlistIn.m_psIntNames + 3 : NULL,
                           nF > 0 ? nF : 0, nF > 0 ? oReflnlistIn.m_psFloatNames + 2 : NULL,
                           nS, nS > 0 ? oReflnlistIn.m_psCstringNames : NULL);
  if (nStat == 0) m_eThe_State = eReflnlist_available_state;
  if (bSelect) m_eThe_State = eReflnlist_unknown_state;
  vUpdateFieldIndices();
  nAddExtra(oReflnlistIn);
}

// The list owns its reflections, those on the free list included, so pointers to them end with it.
// The user data a reflection points to is not owned and is left alone.
Creflnlist::~Creflnlist() {
  nDeleteFree();
  if (m_ppoTheReflns != NULL) {
    for (int i = 0; i < m_nNumReflns; i++) delete m_ppoTheReflns[i];
    delete[] m_ppoTheReflns;
    m_ppoTheReflns = NULL;
  }
  delete m_poReflnMin;
  delete m_poReflnMax;
  delete[] m_psIntNames;
  delete[] m_psFloatNames;
  delete[] m_psCstringNames;
  delete[] m_pcSelect;
  delete[] m_pnSortIndex;
  delete m_poBinaryHeader;
  delete[] m_pnIntFieldsRelative;
  delete[] m_pnFloatFieldsRelative;
  delete[] m_pnCstringFieldsRelative;
  m_poReflnMin = m_poReflnMax = NULL;
  m_psIntNames = m_psFloatNames = m_psCstringNames = NULL;
  m_pcSelect = NULL;
  m_pnSortIndex = NULL;
  m_poBinaryHeader = NULL;
  m_nNumReflns = m_nNumAlloc = 0;
  m_nIntReflnFields = m_nFloatReflnFields = m_nCstringReflnFields = 0;
}

// Overwrites the pointers without freeing what they held, so it is meant for an object that owns
// nothing yet; each constructor calls it first. It leaves the smallest schema, H, K, L, intensity
// and sigma, with no storage for reflections.
int Creflnlist::nInitValues() {
  m_eThe_State = eReflnlist_unknown_state;
  m_sReflnlist_key = "unknown";
  m_fPercentRefToDisplay = 1.0f;
  m_bNeedsSaving = false;
  m_bOverwrite = false;
  m_eWriteBinary = eReflnoutput_default;
  m_eWriteLog = eLogoutput_default;
  m_nVerbose = 1;
  m_nNumReflns = 0;
  m_nNumReflnsAvail = 0;
  m_nNumAlloc = 0;
  m_nAllocSize = 10000;
  m_nNumFree = 0;
  m_nNumAllocFree = 0;
  m_nBytesOrLinesReadInHeader = 0;
  m_nCalculatedSpotsExist = 0;
  m_nObservedSpotsExist = 0;
  m_poReflnMin = m_poReflnMax = NULL;
  m_pnFortranFormat = m_pnFortranFormat2 = NULL;
  m_poBinaryHeader = NULL;
  m_pnIntFieldsRelative = m_pnFloatFieldsRelative = m_pnCstringFieldsRelative = NULL;
  m_pnSortIndex = NULL;
  m_ppoTheReflns = NULL;
  m_ppoFreeReflns = NULL;

  m_nIntReflnFields = 3;
  m_nFloatReflnFields = 2;
  m_nCstringReflnFields = 0;
  m_psIntNames = new Cstring[3];
  m_psIntNames[0] = ms_snH;
  m_psIntNames[1] = ms_snK;
  m_psIntNames[2] = ms_snL;
  m_psFloatNames = new Cstring[2];
  m_psFloatNames[0] = ms_sfIntensity;
  m_psFloatNames[1] = ms_sfSigmaI;
  m_psCstringNames = NULL;
  // Three ints, two floats and no strings, plus one last entry that holds the select mark for the
  // reflection as a whole.
  m_nTotalFieldsPlus1 = 6;
  m_pcSelect = new char[6];
  std::memset(m_pcSelect, 0, 6);
  m_nNoWriteHeader = 0;
  // The names have to be in place by now, since the cached indices are found by searching them.
  vUpdateFieldIndices();
  nEraseExtra();
  return 0;
}

// ---------------------------------------------------------------------------
// Schema
// ---------------------------------------------------------------------------

int Creflnlist::nGetFieldIndex(const Cstring& sFieldName, eReflnFieldType eType) const {
  // With an unknown type the first letter of the name picks the group to search. The result counts
  // within that group, as the accessors of Crefln expect: in the smallest schema "fSigmaI" gives
  // 1, not 4. It is -1 when the name is absent and -2 when no type can be derived.
  if (eType == eReflnField_unknown_type) eType = eTypeOfName(sFieldName);
  const Cstring* psNames;
  int nCount;
  if (eType == eReflnField_int_type) {
    psNames = m_psIntNames;
    nCount = m_nIntReflnFields;
  } else if (eType == eReflnField_float_type) {
    psNames = m_psFloatNames;
    nCount = m_nFloatReflnFields;
  } else if (eType == eReflnField_Cstring_type) {
    psNames = m_psCstringNames;
    nCount = m_nCstringReflnFields;
  } else {
    return -2;
  }
  for (int i = 0; i < nCount; i++)
    if (psNames[i] == sFieldName) return i;
  return -1;
}

// The reverse of nGetFieldIndex. The type must be given here, because index 0 exists in more than
// one group; an unknown type or an index out of range gives an empty name.
Cstring Creflnlist::sGetFieldName(int nFieldIndex, eReflnFieldType eType) const {
  if (nFieldIndex < 0) return Cstring("");
  if (eType == eReflnField_int_type && nFieldIndex < m_nIntReflnFields)
    return m_psIntNames[nFieldIndex];
  if (eType == eReflnField_float_type && nFieldIndex < m_nFloatReflnFields)
    return m_psFloatNames[nFieldIndex];
  if (eType == eReflnField_Cstring_type && nFieldIndex < m_nCstringReflnFields)
    return m_psCstringNames[nFieldIndex];
  return Cstring("");
}

// Finds a field and adds it when it is absent. A result of 0 or more is the index, and a negative
// one means that the field could not be had. Adding a field rebuilds the reflections, so pointers
// to them taken before the call may no longer be valid.
int Creflnlist::nExpandGetField(const Cstring& sFieldName, eReflnFieldType eType) {
  if (eType == eReflnField_unknown_type) eType = eTypeOfName(sFieldName);
  int nIndex = nGetFieldIndex(sFieldName, eType);
  // Only -1, a known type with no such name, leads to an expansion. The value -2 passes through
  // untouched, as there is no group to add the field to.
  if (nIndex == -1) {
    int nStat = 0;
    if (eType == eReflnField_int_type)
      nStat = nExpandRefln(1, &sFieldName);
    else if (eType == eReflnField_float_type)
      nStat = nExpandRefln(0, NULL, 1, &sFieldName);
    else
      nStat = nExpandRefln(0, NULL, 0, NULL, 1, &sFieldName);
    // A failed expansion reports a positive count or code; it is negated so that it can't be taken
    // for an index.
    if (nStat > 0)
      nIndex = -nStat;
    else
      nIndex = nGetFieldIndex(sFieldName, eType);
  }
  vUpdateFieldIndices();
  return nIndex;
}

// Adds fields to the schema and rebuilds the stored reflections to match. It returns 0 on success,
// the number of names that already exist, or 1 when the layout limits would be passed. The new
// names are compared with the present schema only, so the caller must not repeat a name among
// them.
int Creflnlist::nExpandRefln(int nIntNewFields, const Cstring* psIntNewNames, int nFloatNewFields,
                             const Cstring* psFloatNewNames, int nCstringNewFields,
                             const Cstring* psCstringNewNames) {
  // A count without names, or a negative one, is treated as no new fields of that type rather than
  // as an error.
  if (nIntNewFields < 0 || (nIntNewFields > 0 && psIntNewNames == NULL)) nIntNewFields = 0;
  if (nFloatNewFields < 0 || (nFloatNewFields > 0 && psFloatNewNames == NULL))
    nFloatNewFields = 0;
  if (nCstringNewFields < 0 || (nCstringNewFields > 0 && psCstringNewNames == NULL))
    nCstringNewFields = 0;

  // Reflections on the free list have the old layout.
  nDeleteFree();

  int nExisting = 0;
  for (int i = 0; i < nIntNewFields; i++)
    if (nGetFieldIndex(psIntNewNames[i], eReflnField_int_type) >= 0) {
      printf("WARNING expanding reflection list fields: %s already is a field name!\n",
             psIntNewNames[i].string());
      nExisting++;
    }
  for (int i = 0; i < nFloatNewFields; i++)
    if (nGetFieldIndex(psFloatNewNames[i], eReflnField_float_type) >= 0) {
      printf("WARNING expanding reflection list fields: %s already is a field name!\n",
             psFloatNewNames[i].string());
      nExisting++;
    }
  for (int i = 0; i < nCstringNewFields; i++)
    if (nGetFieldIndex(psCstringNewNames[i], eReflnField_Cstring_type) >= 0) {
      printf("WARNING expanding reflection list fields: %s already is a field name!\n",
             psCstringNewNames[i].string());
      nExisting++;
    }
  // A single clash stops the whole call, so the schema is never extended by only some of the
  // names. The free list has been emptied by then, but names, select array and reflections are
  // unchanged.
  if (nExisting > 0) return nExisting;

  const int nOldI = m_nIntReflnFields, nOldF = m_nFloatReflnFields, nOldS = m_nCstringReflnFields;
  const int nNewI = nOldI + nIntNewFields, nNewF = nOldF + nFloatNewFields,
            nNewS = nOldS + nCstringNewFields;
  // The record layout addresses floats and strings with signed 8-bit offsets.
  if (nNewI > ms_nMaxIntFields || nNewI + nNewF > ms_nMaxIntAndFloatFields) {
    printf("ERROR expanding reflection list fields: too many int and float fields!\n");
    return 1;
  }
  if (nIntNewFields + nFloatNewFields + nCstringNewFields == 0) return 0;

  Cstring* psI = psNewNames(nNewI);
  Cstring* psF = psNewNames(nNewF);
  Cstring* psS = psNewNames(nNewS);
  // New names go after the old ones of their type, so an old field keeps its index within the type
  // even though floats and strings move inside the block.
  for (int i = 0; i < nOldI; i++) psI[i] = m_psIntNames[i];
  for (int i = 0; i < nIntNewFields; i++) psI[nOldI + i] = psIntNewNames[i];
  for (int i = 0; i < nOldF; i++) psF[i] = m_psFloatNames[i];
  for (int i = 0; i < nFloatNewFields; i++) psF[nOldF + i] = psFloatNewNames[i];
  for (int i = 0; i < nOldS; i++) psS[i] = m_psCstringNames[i];
  for (int i = 0; i < nCstringNewFields; i++) psS[nOldS + i] = psCstringNewNames[i];

  const int nNewTotal = nNewI + nNewF + nNewS + 1;
  char* pcSel = new char[nNewTotal];
  std::memset(pcSel, 0, static_cast<size_t>(nNewTotal));
  // The select array is laid out as ints, floats, strings and the select mark, so a new field
  // shifts what follows it. Adding one int to the smallest schema makes 7 entries: the ints stay
  // at 0 to 2, the new one at 3 is 0, the floats move from 3 and 4 to 4 and 5, and the mark moves
  // from 5 to 6.
  for (int i = 0; i < nOldI; i++) pcSel[i] = m_pcSelect[i];
  for (int i = 0; i < nOldF; i++) pcSel[nNewI + i] = m_pcSelect[nOldI + i];
  for (int i = 0; i < nOldS; i++) pcSel[nNewI + nNewF + i] = m_pcSelect[nOldI + nOldF + i];
  pcSel[nNewTotal - 1] = m_pcSelect[m_nTotalFieldsPlus1 - 1];

  delete[] m_psIntNames;
  delete[] m_psFloatNames;
  delete[] m_psCstringNames;
  delete[] m_pcSelect;
  m_psIntNames = psI;
  m_psFloatNames = psF;
  m_psCstringNames = psS;
  m_pcSelect = pcSel;
  // The new counts and names must be in place before the loop below, because a new Crefln takes
  // its layout from the list it is given.
  m_nIntReflnFields = nNewI;
  m_nFloatReflnFields = nNewF;
  m_nCstringReflnFields = nNewS;
  m_nTotalFieldsPlus1 = nNewTotal;

  // Rebuild every reflection in the new layout: old values kept, new ints
  // 0, new floats 0.0, new strings empty.  The select mark is kept too.
  for (int n = 0; n < m_nNumReflns; n++) {
    Crefln* poOld = m_ppoTheReflns[n];
    if (poOld == NULL) continue;
    Crefln* poNew = new Crefln(this);
    *poNew = *poOld;
    // The select mark and the caller's data pointer are not fields of the block, so they are
    // carried over explicitly.
    poNew->m_nSelect = poOld->m_nSelect;
    poNew->m_pvUserData = poOld->m_pvUserData;
    // Each reflection is replaced by a new object, so a pointer to a reflection held from before
    // the expansion is dangling from here on.
    delete poOld;
    m_ppoTheReflns[n] = poNew;
  }
  vUpdateFieldIndices();
  return 0;
}

// Caches the index of each known field name so that code working on many reflections needs no
// string search. It has to run after a change of the names. An absent field gets -1, which users
// test for, as nConvertToAxialEllipse does with the observed position. In the smallest schema
// m_nFI_fSigmaI is 1 and m_nFI_fObsPx0 is -1. A new m_nFI member needs its own line here.
void Creflnlist::vUpdateFieldIndices() {
  m_nFI_nDetNum = nGetFieldIndex(ms_snDetNum);
  m_nFI_nNonunfFlag = nGetFieldIndex(ms_snNonunfFlag);
  m_nFI_nH = nGetFieldIndex(ms_snH);
  m_nFI_nK = nGetFieldIndex(ms_snK);
  m_nFI_nL = nGetFieldIndex(ms_snL);
  m_nFI_fIntensity = nGetFieldIndex(ms_sfIntensity);
  m_nFI_fSigmaI = nGetFieldIndex(ms_sfSigmaI);
  m_nFI_fProfitIntensity = nGetFieldIndex(ms_sfProfitIntensity);
  m_nFI_fProfitSigmaI = nGetFieldIndex(ms_sfProfitSigmaI);
  m_nFI_nPartialFlag = nGetFieldIndex(ms_snPartialFlag);
  m_nFI_fIntensityPlus = nGetFieldIndex(ms_sfIntensityPlus);
  m_nFI_fSigmaIPlus = nGetFieldIndex(ms_sfSigmaIPlus);
  m_nFI_fIntensityMinus = nGetFieldIndex(ms_sfIntensityMinus);
  m_nFI_fSigmaIMinus = nGetFieldIndex(ms_sfSigmaIMinus);
  m_nFI_fObsPx0 = nGetFieldIndex(ms_sfObsPx0);
  m_nFI_fObsPx1 = nGetFieldIndex(ms_sfObsPx1);
  m_nFI_fObsPxPeak0 = nGetFieldIndex(ms_sfObsPxPeak0);
  m_nFI_fObsPxPeak1 = nGetFieldIndex(ms_sfObsPxPeak1);
  m_nFI_fObsSharpness = nGetFieldIndex(ms_sfObsSharpness);
  m_nFI_fObsPeakAreaCount = nGetFieldIndex(ms_sfObsPeakAreaCount);
  m_nFI_fObsPeakBorderCount = nGetFieldIndex(ms_sfObsPeakBorderCount);
  m_nFI_fObsRotMid = nGetFieldIndex(ms_sfObsRotMid);
  m_nFI_fObsRotEnd = nGetFieldIndex(ms_sfObsRotEnd);
  m_nFI_fObsRotWidth = nGetFieldIndex(ms_sfObsRotWidth);
  m_nFI_fObsRotSigma = nGetFieldIndex(ms_sfObsRotSigma);
  m_nFI_fObsImgMid = nGetFieldIndex(ms_sfObsImgMid);
  m_nFI_fObsXmm = nGetFieldIndex(ms_sfObsXmm);
  m_nFI_fObsYmm = nGetFieldIndex(ms_sfObsYmm);
  m_nFI_fObsZmm = nGetFieldIndex(ms_sfObsZmm);
  m_nFI_fCalcPx0 = nGetFieldIndex(ms_sfCalcPx0);
  m_nFI_fCalcPx1 = nGetFieldIndex(ms_sfCalcPx1);
  m_nFI_fCalcXmm = nGetFieldIndex(ms_sfCalcXmm);
  m_nFI_fCalcYmm = nGetFieldIndex(ms_sfCalcYmm);
  m_nFI_fCalcZmm = nGetFieldIndex(ms_sfCalcZmm);
  m_nFI_fCalcRotStart = nGetFieldIndex(ms_sfCalcRotStart);
  m_nFI_fCalcRotMid = nGetFieldIndex(ms_sfCalcRotMid);
  m_nFI_fCalcRotEnd = nGetFieldIndex(ms_sfCalcRotEnd);
  m_nFI_fCalcRotWidth = nGetFieldIndex(ms_sfCalcRotWidth);
  m_nFI_fCalcMosCoeffA = nGetFieldIndex(ms_sfCalcMosCoeffA);
  m_nFI_fCalcMosCoeffB = nGetFieldIndex(ms_sfCalcMosCoeffB);
  m_nFI_fPartiality = nGetFieldIndex(ms_sfPartiality);
  m_nFI_fResolution = nGetFieldIndex(ms_sfResolution);
  m_nFI_fDetResolution = nGetFieldIndex(ms_sfDetResolution);
  m_nFI_fRecipCoord0 = nGetFieldIndex(ms_sfRecipCoord0);
  m_nFI_fRecipCoord1 = nGetFieldIndex(ms_sfRecipCoord1);
  m_nFI_fRecipCoord2 = nGetFieldIndex(ms_sfRecipCoord2);
  m_nFI_fRecipCoordD0 = nGetFieldIndex(ms_sfRecipCoordD0);
  m_nFI_fRecipCoordD1 = nGetFieldIndex(ms_sfRecipCoordD1);
  m_nFI_fRecipCoordD2 = nGetFieldIndex(ms_sfRecipCoordD2);
  m_nFI_nReflnNum1 = nGetFieldIndex(ms_snReflnNum1);
  m_nFI_nReflnNum2 = nGetFieldIndex(ms_snReflnNum2);
  m_nFI_nOrignlReflnNum = nGetFieldIndex(ms_snOrignlReflnNum);
  m_nFI_nRefineBatch = nGetFieldIndex(ms_snRefineBatch);
  m_nFI_nDiffFreq = nGetFieldIndex(ms_snDiffFreq);
  m_nFI_fFloatH = nGetFieldIndex(ms_sfFloatH);
  m_nFI_fFloatK = nGetFieldIndex(ms_sfFloatK);
  m_nFI_fFloatL = nGetFieldIndex(ms_sfFloatL);
  m_nFI_fHKLResid = nGetFieldIndex(ms_sfHKLResid);
  m_nFI_nTwinID = nGetFieldIndex(ms_snTwinID);
  m_nFI_fGonio1 = nGetFieldIndex(ms_sfGonio1);
  m_nFI_fGonio2 = nGetFieldIndex(ms_sfGonio2);
  m_nFI_fGonio3 = nGetFieldIndex(ms_sfGonio3);
  m_nFI_fGonio4 = nGetFieldIndex(ms_sfGonio4);
  m_nFI_fGonio5 = nGetFieldIndex(ms_sfGonio5);
  m_nFI_nGonioRotAxis = nGetFieldIndex(ms_snGonioRotAxis);
  m_nFI_fPolarz = nGetFieldIndex(ms_sfPolarz);
  m_nFI_fLorentz = nGetFieldIndex(ms_sfLorentz);
  m_nFI_fOblique = nGetFieldIndex(ms_sfOblique);
  m_nFI_fDeltaPx0 = nGetFieldIndex(ms_sfDeltaPx0);
  m_nFI_fDeltaPx1 = nGetFieldIndex(ms_sfDeltaPx1);
  m_nFI_fDeltaRot = nGetFieldIndex(ms_sfDeltaRot);
  m_nFI_fBackground = nGetFieldIndex(ms_sfBackground);
  m_nFI_fBackgroundSigma = nGetFieldIndex(ms_sfBackgroundSigma);
  m_nFI_sRejectString = nGetFieldIndex(ms_ssRejectString);
  m_nFI_fEllipsoidA00 = nGetFieldIndex(ms_sfEllipsoidA00);
  m_nFI_fEllipsoidA01 = nGetFieldIndex(ms_sfEllipsoidA01);
  m_nFI_fEllipsoidA11 = nGetFieldIndex(ms_sfEllipsoidA11);
  m_nFI_fEllipsoidb0 = nGetFieldIndex(ms_sfEllipsoidb0);
  m_nFI_fEllipsoidb1 = nGetFieldIndex(ms_sfEllipsoidb1);
  m_nFI_fEllipsoidc = nGetFieldIndex(ms_sfEllipsoidc);
  m_nFI_fEllipseMajorAxis = nGetFieldIndex(ms_sfEllipseMajorAxis);
  m_nFI_fEllipseMinorAxis = nGetFieldIndex(ms_sfEllipseMinorAxis);
  m_nFI_fEllipseAxisMajorOffset = nGetFieldIndex(ms_sfEllipseAxisMajorOffset);
  m_nFI_nSourceRefNum = nGetFieldIndex(ms_snSourceRefNum);
  m_nFI_nCompeteRefNum = nGetFieldIndex(ms_snCompeteRefNum);
  m_nFI_nPackedHKL = nGetFieldIndex(ms_snPackedHKL);
  m_nFI_nReducedH = nGetFieldIndex(ms_snReducedH);
  m_nFI_nReducedK = nGetFieldIndex(ms_snReducedK);
  m_nFI_nReducedL = nGetFieldIndex(ms_snReducedL);
  m_nFI_nFplusminusFlag = nGetFieldIndex(ms_snFplusminusFlag);
  m_nFI_nCentPhase = nGetFieldIndex(ms_snCentPhase);
  m_nFI_sBatch = nGetFieldIndex(ms_ssBatch);
  m_nFI_sTag = nGetFieldIndex(ms_ssTag);
  m_nFI_fSvec[0] = nGetFieldIndex(ms_sfSvec0);
  m_nFI_fSvec[1] = nGetFieldIndex(ms_sfSvec1);
  m_nFI_fSvec[2] = nGetFieldIndex(ms_sfSvec2);
  m_nFI_fS0vec[0] = nGetFieldIndex(ms_sfS0vec0);
  m_nFI_fS0vec[1] = nGetFieldIndex(ms_sfS0vec1);
  m_nFI_fS0vec[2] = nGetFieldIndex(ms_sfS0vec2);
}

int Creflnlist::nListFields() {
  printf(" Names of reflection fields:\n");
  for (int i = 0; i < m_nIntReflnFields; i++) printf("   %s (int)\n", m_psIntNames[i].string());
  for (int i = 0; i < m_nFloatReflnFields; i++)
    printf("   %s (float)\n", m_psFloatNames[i].string());
  for (int i = 0; i < m_nCstringReflnFields; i++)
    printf("   %s (Cstring)\n", m_psCstringNames[i].string());
  return 0;
}

int Creflnlist::nList(int nNum) {
  printf("Creflnlist::nList called.\n");
  printf("     There are %d reflections in the list.\n", m_nNumReflns);
  // A request for more than the list holds is cut to its length; 0 or less prints just the count.
  int nMax = nNum < m_nNumReflns ? nNum : m_nNumReflns;
  for (int i = 0; i < nMax; i++) {
    Crefln* po = m_ppoTheReflns[i];
    printf("Refln %d: %d %d %d\n", i, po->nGetH(), po->nGetK(), po->nGetL());
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Storage
// ---------------------------------------------------------------------------

int Creflnlist::nExpand(int nAdditional) {
  // The sums are done in 64 bits so that they can't overflow before they are compared with the int
  // limit.
  int64_t nNeed = static_cast<int64_t>(m_nNumReflns) + (nAdditional > 0 ? nAdditional : 0);
  // The comparison is strict, so an insertion that would just fill the array makes it grow.
  if (nNeed < m_nNumAlloc) return 0;
  int64_t nNew = nNeed;
  int64_t nStep = static_cast<int64_t>(m_nNumAlloc) + m_nAllocSize;
  if (nStep > nNew) nNew = nStep;
  // The tenth keeps growth in proportion for long lists. With 200000 reflections in 200000 slots
  // and a step of 10000, one more needs 200001, the step gives 210000 and the tenth gives 220000,
  // so 220000 slots are allocated.
  int64_t nTenth = static_cast<int64_t>(m_nNumReflns) + m_nNumReflns / 10;
  if (nTenth > nNew) nNew = nTenth;
  if (nNew > std::numeric_limits<int>::max()) {
    // Near the int limit the growth is cut to what an int can count; only a need that reaches the
    // limit itself is refused, with the list unchanged.
    if (nNeed >= std::numeric_limits<int>::max()) {
      printf("ERROR in Creflnlist::nExpand: too many reflections!\n");
      return 1;
    }
    nNew = std::numeric_limits<int>::max();
  }
  Crefln** ppoNew = new Crefln*[static_cast<size_t>(nNew)];
  // Only the pointers are copied. The reflections stay where they are in memory, so pointers to
  // them remain valid, while a pointer into the old array does not.
  for (int i = 0; i < m_nNumReflns; i++) ppoNew[i] = m_ppoTheReflns[i];
  for (int64_t i = m_nNumReflns; i < nNew; i++) ppoNew[i] = NULL;
  delete[] m_ppoTheReflns;
  m_ppoTheReflns = ppoNew;
  m_nNumAlloc = static_cast<int>(nNew);
  return 0;
}

// Compares layout, not field names. The string offset is the size of the ints and floats rounded
// up to whole 8-byte slots: 3 ints and 2 floats take 20 bytes, so strings start at slot (20 + 7) /
// 8 = 3 and the block has 24 bytes, or 32 with one string.
bool Creflnlist::bSameLayout(const Crefln& oRefln) const {
  int nOff1 = (4 * (m_nIntReflnFields + m_nFloatReflnFields) + 7) / 8;
  return oRefln.m_a2cOffsets[0] == m_nIntReflnFields && oRefln.m_a2cOffsets[1] == nOff1 &&
         oRefln.m_nTotalDataSize == 8 * (m_nCstringReflnFields + nOff1);
}

// Stores a copy of poRefln, which stays the caller's. Index -1 appends, and an index equal to the
// count does the same. The copy reuses a deleted reflection if there is one, otherwise it is made
// directly when the layouts agree and through a new reflection of this list when they don't.
int Creflnlist::nInsert(Crefln* poRefln, int nIndex) {
  if (poRefln == NULL) return 1;
  if (nIndex == -1) nIndex = m_nNumReflns;
  if (nIndex < 0 || nIndex > m_nNumReflns) return 1;
  if (nExpand(1) != 0) return 1;
  // Runs from the end downwards so that no pointer is overwritten before it has been moved. Room
  // was made first, so a failed nExpand leaves the order untouched.
  for (int i = m_nNumReflns; i > nIndex; i--) m_ppoTheReflns[i] = m_ppoTheReflns[i - 1];
  Crefln* poNew;
  if (m_nNumFree > 0) {
    // The slot is cleared once the reflection has left the free list, which keeps it from having
    // two owners.
    poNew = m_ppoFreeReflns[--m_nNumFree];
    m_ppoFreeReflns[m_nNumFree] = NULL;
    if (poRefln->m_poReflnlist != this) {
      // A copy by field name leaves unmatched fields as they are: start
      // from the defaults, not from the deleted reflection's values.
      poNew->nInitValues();
    }
    *poNew = *poRefln;
    // The stored copy must point to this list, whose schema its fields are read by, even when the
    // source came from another one.
    poNew->m_poReflnlist = this;
  } else if (poRefln->m_poReflnlist == this || bSameLayout(*poRefln)) {
    poNew = new Crefln(*poRefln);
    poNew->m_poReflnlist = this;
  } else {
    // A block of another layout would not fit this list's field indices.
    poNew = new Crefln(this);
    *poNew = *poRefln;
  }
  m_ppoTheReflns[nIndex] = poNew;
  m_nNumReflns++;
  // A sort index holds one entry per reflection of the list it was built
  // on: it cannot order the grown list, and reading it there would run
  // past its end.
  delete[] m_pnSortIndex;
  m_pnSortIndex = NULL;
  return 0;
}

int Creflnlist::nInsert(int nH, int nK, int nL) {
  // The temporary takes this list's layout, and nInsert copies it before it goes out of scope.
  Crefln oRefln(this, nH, nK, nL);
  return nInsert(&oRefln, -1);
}

// Finds the place for poRefln by its value in one field, then inserts it there. The same nField is
// used on the reflection and on the list, so both must number their fields alike, and the list
// must already be in order of that field. An unknown type leaves the position at 0, which puts the
// reflection in front.
int Creflnlist::nInsertSorted(Crefln* poRefln, eReflnFieldType eType, int nField) {
  delete[] m_pnSortIndex;
  m_pnSortIndex = NULL;
  if (poRefln == NULL) return 1;
  int nPos = 0;
  if (eType == eReflnField_int_type)
    nPos = nFindFirst(nField, poRefln->nGetField(nField), NULL, true);
  else if (eType == eReflnField_float_type)
    nPos = nFindFirst(nField, static_cast<double>(poRefln->fGetField(nField)), 0.0, NULL, true);
  else if (eType == eReflnField_Cstring_type)
    nPos = nFindFirst(nField, poRefln->sGetField(nField), NULL, true);
  // No position found means that the reflection goes to the end.
  if (nPos == -1) nPos = m_nNumReflns;
  return nInsert(poRefln, nPos);
}

// The free list takes over ownership of a deleted reflection until nInsert reuses it or
// nDeleteFree frees it. Its array grows by m_nAllocSize slots at a time, from nothing on first
// use.
void Creflnlist::vToFreeList(Crefln* poRefln) {
  if (m_nNumFree >= m_nNumAllocFree) {
    int nNewAlloc = m_nNumAllocFree + m_nAllocSize;
    Crefln** ppoNew = new Crefln*[nNewAlloc];
    for (int i = 0; i < m_nNumFree; i++) ppoNew[i] = m_ppoFreeReflns[i];
    for (int i = m_nNumFree; i < nNewAlloc; i++) ppoNew[i] = NULL;
    delete[] m_ppoFreeReflns;
    m_ppoFreeReflns = ppoNew;
    m_nNumAllocFree = nNewAlloc;
  }
  m_ppoFreeReflns[m_nNumFree++] = poRefln;
}

// Removes one reflection and closes the gap, so later indices fall by one. The object is kept for
// reuse: an old pointer to it would still reach memory, but the next insertion may fill that with
// another reflection.
int Creflnlist::nDelete(int nReflnNum) {
  if (nReflnNum < 0 || nReflnNum >= m_nNumReflns) {
    printf("Reflection index %d not in reflection list!\n", nReflnNum);
    return 1;
  }
  vToFreeList(m_ppoTheReflns[nReflnNum]);
  for (int i = nReflnNum; i < m_nNumReflns - 1; i++) m_ppoTheReflns[i] = m_ppoTheReflns[i + 1];
  m_ppoTheReflns[m_nNumReflns - 1] = NULL;
  m_nNumReflns--;
  delete[] m_pnSortIndex;
  m_pnSortIndex = NULL;
  // The extra data goes with the last reflection, as it does when the flagged form of nDelete
  // empties the list.
  if (m_nNumReflns == 0) nEraseExtra();
  return 0;
}

// Removes the reflections whose entry in pnArray equals nFlag, in one pass that keeps the order of
// the rest. The array needs an entry for each reflection, in list order. This avoids the repeated
// shifting that single deletions would cost.
int Creflnlist::nDelete(int nFlag, int* pnArray) {
  if (pnArray == NULL || m_nNumReflns == 0) return 0;
  Crefln** ppoNew = new Crefln*[m_nNumAlloc];
  int nKept = 0;
  for (int i = 0; i < m_nNumReflns; i++) {
    Crefln* po = m_ppoTheReflns[i];
    if (po == NULL) {
      printf("WARNING! nDelete NULL refln i= %d\n", i);
    } else if (pnArray[i] == nFlag) {
      vToFreeList(po);
    } else {
      ppoNew[nKept++] = po;
    }
  }
  for (int i = nKept; i < m_nNumAlloc; i++) ppoNew[i] = NULL;
  delete[] m_ppoTheReflns;
  m_ppoTheReflns = ppoNew;
  // Taken from the difference in length, so NULL entries, which are dropped as well, count as
  // removed.
  int nRemoved = m_nNumReflns - nKept;
  m_nNumReflns = nKept;
  if (nRemoved > 0) {
    delete[] m_pnSortIndex;
    m_pnSortIndex = NULL;
  }
  if (m_nNumReflns == 0) nEraseExtra();
  return nRemoved;
}

// Deletes by select mark. With bIncExc true the reflections whose mark equals the last entry of
// the select array go; with false these stay and the others go. NULL stands for the list's own
// select array.
int Creflnlist::nDelete(const char* pcSelectIn, bool bIncExc) {
  if (pcSelectIn == NULL) pcSelectIn = m_pcSelect;
  if (m_nNumReflns == 0) return 0;
  // Plain char is unsigned on some platforms. The cast makes a stored -1 compare equal to a mark
  // of -1 there too, instead of turning into 255.
  int nValue = static_cast<signed char>(pcSelectIn[m_nTotalFieldsPlus1 - 1]);
  int* pnFlags = new int[m_nNumReflns];
  int nMarked = 0;
  for (int i = 0; i < m_nNumReflns; i++) {
    Crefln* po = m_ppoTheReflns[i];
    bool bEqual = (po != NULL) && po->m_nSelect == nValue;
    pnFlags[i] = (bEqual == bIncExc) ? 1 : 0;
    nMarked += pnFlags[i];
  }
  int nRemoved = nDelete(1, pnFlags);
  delete[] pnFlags;
  // The counts can differ when the list holds a NULL entry, which is removed without having been
  // marked.
  if (nRemoved != nMarked) printf("WARNING, inconsistent number of reflections eleted!\n");
  return nRemoved;
}

// Deletes the reflection at one position of a sorted index array and keeps up to three such arrays
// usable. The arrays must be distinct, because each is shifted separately. For {2, 0, 1} and
// position 1, reflection 0 goes: closing the gap gives {2, 1}, and lowering the numbers above 0
// gives {1, 0}.
int Creflnlist::nDeleteSorted(int nReflnNumSorted1, int* pnArray1, int* pnArray2,
                              int* pnArray3) {
  if (pnArray1 == NULL || nReflnNumSorted1 < 0 || nReflnNumSorted1 >= m_nNumReflns) return 1;
  const int nCount = m_nNumReflns;
  const int nRefln = pnArray1[nReflnNumSorted1];
  if (nRefln < 0 || nRefln >= nCount) return 1;
  int anPos[3] = {nReflnNumSorted1, -1, -1};
  int* apnArrays[3] = {pnArray1, pnArray2, pnArray3};
  // The position is looked up in the other arrays before anything is changed, so a reflection
  // missing from one of them returns 1 with the arrays and the list intact.
  for (int a = 1; a < 3; a++) {
    if (apnArrays[a] == NULL) continue;
    for (int p = 0; p < nCount; p++)
      if (apnArrays[a][p] == nRefln) {
        anPos[a] = p;
        break;
      }
    if (anPos[a] < 0) return 1;
  }
  for (int a = 0; a < 3; a++) {
    int* pn = apnArrays[a];
    if (pn == NULL) continue;
    for (int p = anPos[a]; p < nCount - 1; p++) pn[p] = pn[p + 1];
    // Reflections behind the deleted one move down by one in the list, so their numbers are
    // lowered to match. The last slot is left with an old value and no longer counts.
    for (int p = 0; p < nCount - 1; p++)
      if (pn[p] > nRefln) pn[p]--;
  }
  // nDelete frees the sort index because it can't keep it in step. Here the index is set aside and
  // put back, since the caller may have passed it as one of the arrays just updated; otherwise it
  // would be freed under the caller's hands.
  int* pnKeep = m_pnSortIndex;
  m_pnSortIndex = NULL;
  nDelete(nRefln);
  delete[] m_pnSortIndex;
  m_pnSortIndex = pnKeep;
  return 0;
}

void Creflnlist::vDeleteAll() {
  // Deleting from the end means that no pointers have to be shifted. The reflections go to the
  // free list, so their memory is held until nDeleteFree runs or later insertions reuse them.
  for (int i = m_nNumReflns - 1; i >= 0; i--) nDelete(i);
  // Needed for a list that was empty already, where no nDelete has run to erase the extra data.
  nEraseExtra();
}

// Frees the deleted reflections for good. Pointer and counts are reset together, so the call can
// be repeated and the next vToFreeList starts with a new array. nExpandRefln depends on it,
// because a kept reflection of the old layout would not fit the new schema.
int Creflnlist::nDeleteFree() {
  for (int i = 0; i < m_nNumFree; i++) delete m_ppoFreeReflns[i];
  delete[] m_ppoFreeReflns;
  m_ppoFreeReflns = NULL;
  m_nNumFree = 0;
  m_nNumAllocFree = 0;
  return 0;
}
