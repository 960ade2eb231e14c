// The crystal: defaults, reading and writing its header keywords, twin laws,
// mosaicity and residual records.

#include "Ccrystal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "pomrixvec.h"

// Keeps one crystal component in step with the "CRYSTAL_" keywords of an image header and works on
// its twin laws. Reading resets the object to defaults, counts the components in the header,
// selects the keyword names of the wanted one and loads its values; the state becomes not-refined
// only if the cell, angles, mosaicity and space group were all found. Writing goes the other way
// through the same names, and copying is a write followed by a read. Those names are static and so
// shared by all crystals, which is why reading and writing both reload them first. Residual
// records live in a single list keyword of the header, not in the object.
Cstring Ccrystal::ms_sCrystalPrefix("CRYSTAL_");
Cstring Ccrystal::ms_sCrystalKey("CRYSTAL_KEY");
Cstring Ccrystal::ms_sCrystalDescription("CRYSTAL_DESCRIPTION");
Cstring Ccrystal::ms_sCrystalXUnitCell("CRYSTAL_UNIT_CELL");
Cstring Ccrystal::ms_sCrystalXMosaicity("CRYSTAL_MOSAICITY");
Cstring Ccrystal::ms_sCrystalXOrientAngles("CRYSTAL_ORIENT_ANGLES");
Cstring Ccrystal::ms_sCrystalXOrientVectors("CRYSTAL_ORIENT_VECTORS");
Cstring Ccrystal::ms_sCrystalXSpacegroup("CRYSTAL_SPACEGROUP");
Cstring Ccrystal::ms_sCrystalXNumTwinLaws("CRYSTAL_NUM_TWIN_LAWS");
Cstring Ccrystal::ms_sCrystalXTwinLaws("CRYSTAL_TWINLAWS");
Cstring Ccrystal::ms_sCrystalXTwinFraction("CRYSTAL_TWINFRACTION");
Cstring Ccrystal::ms_sCrystalXRecipShift("CRYSTAL_RECIP_SHIFT");
Cstring Ccrystal::ms_sCrystalResidInfo("CRYSTAL_RESID_INFO");

namespace {

// Limits the whole list, not one record. A record takes 3 leading numbers plus 7 values, so 20
// full records fill the 200 places.
const int nMAX_RESID_NUMBERS = 200;
const int nRESID_VALUES = 7;

// The keyword prefix of component nTwin.
Cstring sComponentPrefix(int nTwin) {
  // Component 1 has the bare prefix and the others carry their number: component 2 gives
  // "CRYSTAL_2_", so its cell is found under "CRYSTAL_2_UNIT_CELL".
  if (nTwin == 1) return Ccrystal::ms_sCrystalPrefix;
  Cstring s(Ccrystal::ms_sCrystalPrefix);
  s.append(static_cast<long>(nTwin));
  s.append("_");
  return s;
}

void vWarnReading(const Cstring& sKeyword) {
  std::printf("Ccrystal WARNING: reading %s keyword!\n", sKeyword.string());
}

// The numbers of a residual-record value, at most nMAX_RESID_NUMBERS.  A
// value of exactly -1 ends the list only where a record's component number
// would stand (component numbers are never negative): inside a record it is
// a legitimate value, such as a mean intensity of -1.
std::vector<double> vecReadResid(Cimage_header& oHeader) {
  std::vector<double> vec;
  Cstring sValue;
  if (oHeader.nGetValue(Ccrystal::ms_sCrystalResidInfo, &sValue) != 0) return vec;
  const char* pc = sValue.string();
  // Tells a terminating -1 from a value of -1. With the numbers 1 0 2 5.0 -1, the count 2 stands
  // at index 2 and moves this to 0 + 3 + 2 = 5, so the -1 at index 4 is kept as a value, while a
  // -1 at index 5 would end the list.
  size_t nNextRecord = 0;  // index of the next record's component number
  while (pc && *pc && static_cast<int>(vec.size()) < nMAX_RESID_NUMBERS) {
    char* pcEnd = nullptr;
    double d = std::strtod(pc, &pcEnd);
    // No number could be read at this place, through the end of the text or a foreign character.
    // What was read so far is still returned.
    if (pcEnd == pc) break;
    if (vec.size() == nNextRecord) {
      if (d == -1.0) break;
    } else if (vec.size() == nNextRecord + 2) {
      // The count of values: the next record starts behind them.  A count
      // of 0 or less ends the walk of the records anyway.
      nNextRecord = (d >= 1.0 && d <= nMAX_RESID_NUMBERS)
                        ? nNextRecord + 3 + static_cast<size_t>(d)
                        : static_cast<size_t>(nMAX_RESID_NUMBERS);
    }
    vec.push_back(d);
    pc = pcEnd;
  }
  return vec;
}

}  // namespace

// The pointer must be null before nInitValues runs, because that method deletes the old space
// group before it makes a new one. The other constructors depend on this too.
Ccrystal::Ccrystal() : m_poSpacegroup(nullptr) { nInitValues(); }

Ccrystal::Ccrystal(Cimage_header& oHeader, int nTwin) : m_poSpacegroup(nullptr) {
  nInitValues(oHeader, nTwin);
}

Ccrystal::Ccrystal(Ccrystal& oOther) : m_poSpacegroup(nullptr) {
  nInitValues();
  vCopyFrom(oOther);
}

Ccrystal& Ccrystal::operator=(Ccrystal& oOther) {
  if (this != &oOther) vCopyFrom(oOther);
  return *this;
}

// A copy carries exactly what the keywords carry: write the other crystal
// as component 1 into a scratch header and read it back.
void Ccrystal::vCopyFrom(Ccrystal& oOther) {
  Cimage_header oHeader;
  // The source is renumbered to 1 for the write so that its keywords match the component read back
  // below, then gets its own number back. This is why the source cannot be const. The shared
  // keyword names are left on component 1 afterwards.
  int nTwinSave = oOther.m_nTwin;
  oOther.m_nTwin = 1;
  oOther.nUpdateHeader(&oHeader);
  oOther.m_nTwin = nTwinSave;
  // Reading back creates a new space group from its number, so the two crystals never own the same
  // Cspacegroup object.
  nInitValues(oHeader, 1);
  // The scratch header knows just one component, so the component number and the counts found by
  // the read are replaced by those of the source.
  m_nTwin = oOther.m_nTwin;
  m_nTwins = oOther.m_nTwins;
  m_nMaxTwinLaws = oOther.m_nMaxTwinLaws;
}

Ccrystal::~Ccrystal() {
  delete m_poSpacegroup;
  m_poSpacegroup = nullptr;
  m_eThe_State = eCrystal_unknown_state;
}

// Puts every value to its default: zero cell, unit matrices, mosaicity 0.3, component 1 of 1 and
// no twin laws. It can be called again on a used object, since the old space group is freed before
// the new one is made.
int Ccrystal::nInitValues() {
  m_eThe_State = eCrystal_unknown_state;
  for (int i = 0; i < 6; i++) {
    m_fCell[i] = 0.0;
    m_fRecipCell[i] = 0.0;
  }
  for (int i = 0; i < 3; i++) {
    m_fOrientAngles[i] = 0.0;
    m_afTwinFraction[i] = 0.0;
    for (int j = 0; j < 3; j++) {
      double d = (i == j) ? 1.0 : 0.0;
      m_fOrientMatrix[i][j] = d;
      m_fOrientVectors[i][j] = d;
      m_fRotMatrix[i][j] = d;
      m_fBMatrix[i][j] = d;
      m_aa3fTwinLaw[i][j] = 0.0;
    }
  }
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 3; j++) m_aa3fRecipShift[i][j] = 0.0;
  m_nTwinLaws = 0;
  m_nMaxTwinLaws = 0;
  m_fVolume = 0.0;
  m_fExposureTime = 0.0;
  m_sDescription = "unknown";
  m_sCrystal_key = "";
  m_fRecipVol = 0.0;
  m_fMosaicity = 0.3;
  m_fEffictiveSpectralDispersion = 0.0;
  m_fMosaicityOffset = 0.0;
  m_nTwins = 1;
  m_nTwin = 1;
  delete m_poSpacegroup;
  m_poSpacegroup = new Cspacegroup();
  return 0;
}

// Points the nine per-component names at component nTwin for all Ccrystal objects at once. The
// names stay that way until the next call, so code using them directly must first load the
// component it means. The description, key and residual names have no component number and are not
// changed.
int Ccrystal::nLoadKeywords(int nTwin) {
  Cstring sPrefix = sComponentPrefix(nTwin);
  ms_sCrystalXUnitCell = sPrefix + "UNIT_CELL";
  ms_sCrystalXMosaicity = sPrefix + "MOSAICITY";
  ms_sCrystalXOrientAngles = sPrefix + "ORIENT_ANGLES";
  ms_sCrystalXOrientVectors = sPrefix + "ORIENT_VECTORS";
  ms_sCrystalXSpacegroup = sPrefix + "SPACEGROUP";
  ms_sCrystalXNumTwinLaws = sPrefix + "NUM_TWIN_LAWS";
  ms_sCrystalXTwinLaws = sPrefix + "TWINLAWS";
  ms_sCrystalXTwinFraction = sPrefix + "TWINFRACTION";
  ms_sCrystalXRecipShift = sPrefix + "RECIP_SHIFT";
  return 0;
}

// Counts components upwards from 1 and stops at the first without a readable six-number cell, so a
// gap hides what follows: with cells for 1, 2 and 4 the count is 2. It overwrites m_nTwins and
// m_nMaxTwinLaws of this object, which callers may have to save.
int Ccrystal::nFindNumTwins(Cimage_header& oHeader) {
  m_nMaxTwinLaws = 0;
  int nCount = 0;
  for (int i = 1;; i++) {
    Cstring sPrefix = sComponentPrefix(i);
    int nLaws = 0;
    if (oHeader.nGetValue(sPrefix + "NUM_TWIN_LAWS", &nLaws) == 0 && nLaws > m_nMaxTwinLaws)
      m_nMaxTwinLaws = nLaws;
    double a6d[6];
    if (oHeader.nGetValue(sPrefix + "UNIT_CELL", 6, a6d) != 0) break;
    nCount = i;
  }
  m_nTwins = nCount;
  return 0;
}

// Returns 0 when the crystal is usable and 1 otherwise. Because the defaults are set first, a
// failed read leaves defaults wherever no keyword was found, not values from an earlier header.
int Ccrystal::nInitValues(Cimage_header& oHeader, int nTwin) {
  nInitValues();
  m_nTwin = nTwin;
  if (!oHeader.bIsAvailable()) {
    std::printf("Ccrystal ERROR: image header is not valid.  Cannot construct crystal!\n");
    return 1;
  }
  Cstring sKey;
  if (oHeader.nGetValue(ms_sCrystalKey, &sKey) == 0) {
    // Crystals cannot be taken from a database by key.
    m_eThe_State = eCrystal_unknown_state;
    return 1;
  }
  nFindNumTwins(oHeader);
  // Must come after nFindNumTwins, which has just set m_nTwins from this header. A header without
  // any cell has a count of 0, so even component 1 is refused here.
  if (nTwin > m_nTwins) {
    m_eThe_State = eCrystal_unknown_state;
    return 1;
  }
  nLoadKeywords(nTwin);
  // A missing required keyword is counted instead of ending the read, so each one gets its warning
  // and the remaining values are still loaded.
  int nErrors = 0;

  if (oHeader.nGetValue(ms_sCrystalXUnitCell, 6, m_fCell) != 0) {
    vWarnReading(ms_sCrystalXUnitCell);
    nErrors++;
  } else {
    fCalcVolume();
  }
  if (oHeader.nGetValue(ms_sCrystalXOrientAngles, 3, m_fOrientAngles) != 0) {
    vWarnReading(ms_sCrystalXOrientAngles);
    nErrors++;
  }
  double a3dMosaic[3] = {0.0, 0.0, 0.0};
  // The keyword may hold three numbers (mosaicity, spectral dispersion, offset) or a single
  // mosaicity. If three cannot be read, one is tried; a single value of 0 or less becomes 0.3, and
  // the other two are then set to zero. Three numbers are taken as they stand.
  if (oHeader.nGetValue(ms_sCrystalXMosaicity, 3, a3dMosaic) == 0) {
    vSetMosaicity(a3dMosaic[0], a3dMosaic[1], a3dMosaic[2]);
  } else {
    double dMosaic = 0.0;
    int nStat = oHeader.nGetValue(ms_sCrystalXMosaicity, &dMosaic);
    if (nStat != 0 || dMosaic <= 0.0) dMosaic = 0.3;
    if (nStat == 0) {
      vSetMosaicity(dMosaic);
    } else {
      vWarnReading(ms_sCrystalXMosaicity);
      nErrors++;
    }
  }
  double a9dVecs[9];
  // Optional: without this keyword the vectors stay the unit axes set by nInitValues, and no error
  // is counted.
  if (oHeader.nGetValue(ms_sCrystalXOrientVectors, 9, a9dVecs) == 0) {
    for (int i = 0; i < 9; i++) m_fOrientVectors[i / 3][i % 3] = a9dVecs[i];
  }
  Cstring sDescription;
  if (oHeader.nGetValue(ms_sCrystalDescription, &sDescription) == 0) m_sDescription = sDescription;

  int nSpacegroup = 0;
  if (oHeader.nGetValue(ms_sCrystalXSpacegroup, &nSpacegroup) != 0) {
    vWarnReading(ms_sCrystalXSpacegroup);
    nErrors++;
  } else {
    delete m_poSpacegroup;
    m_poSpacegroup = new Cspacegroup(nSpacegroup);
  }

  int nLaws = 0;
  if (oHeader.nGetValue(ms_sCrystalXNumTwinLaws, &nLaws) != 0) {
    m_nTwinLaws = 0;
  } else {
    // The object holds at most three twin laws.
    m_nTwinLaws = (nLaws < 0) ? 0 : (nLaws > 3 ? 3 : nLaws);
    if (nLaws != 0 && nLaws != 1) {
      std::printf("Ccrystal WARNING:  There should be only 0 or 1 twin laws!\n");
    } else if (nLaws == 1) {
      if (oHeader.nGetValue(ms_sCrystalXTwinLaws, 3, m_aa3fTwinLaw[0]) != 0)
        vWarnReading(ms_sCrystalXTwinLaws);
      if (oHeader.nGetValue(ms_sCrystalXTwinFraction, 1, m_afTwinFraction) != 0)
        vWarnReading(ms_sCrystalXTwinFraction);
    }
  }
  (void)oHeader.nGetValue(ms_sCrystalXRecipShift, 3 * m_nTwinLaws + 3, &m_aa3fRecipShift[0][0]);

  if (nErrors > 0) {
    m_eThe_State = eCrystal_unknown_state;
    return 1;
  }
  m_eThe_State = eCrystal_notrefined_state;
  return 0;
}

int Ccrystal::nUpdateHeader(Cimage_header* poHeader) {
  // A component number of 0 or less asks for the next free one. If the header already holds
  // components 1 and 2, this crystal becomes 3 and keeps that number for later writes. The two
  // counts are saved and restored because nFindNumTwins would replace them with those of the
  // target header.
  if (m_nTwin <= 0) {
    int nTwinsSave = m_nTwins;
    int nMaxSave = m_nMaxTwinLaws;
    nFindNumTwins(*poHeader);
    m_nTwin = m_nTwins + 1;
    m_nTwins = nTwinsSave;
    m_nMaxTwinLaws = nMaxSave;
  }
  // Needed even if this object loaded its names before, since any other crystal may have switched
  // the shared names to another component.
  nLoadKeywords(m_nTwin);
  int nStat = 0;
  double a3dMosaic[3] = {m_fMosaicity, m_fEffictiveSpectralDispersion, m_fMosaicityOffset};
  nStat += poHeader->nReplaceValue(ms_sCrystalXUnitCell, 6, m_fCell, 4);
  nStat += poHeader->nReplaceValue(ms_sCrystalXMosaicity, 3, a3dMosaic, 4);
  nStat += poHeader->nReplaceValue(ms_sCrystalXOrientAngles, 3, m_fOrientAngles, 4);
  nStat += poHeader->nReplaceValue(ms_sCrystalXSpacegroup, m_poSpacegroup ? m_poSpacegroup->nGet() : 0);
  nStat += poHeader->nReplaceValue(ms_sCrystalDescription, m_sDescription);
  if (m_nTwinLaws != 0) {
    nStat += poHeader->nReplaceValue(ms_sCrystalXNumTwinLaws, m_nTwinLaws);
    nStat += poHeader->nReplaceValue(ms_sCrystalXTwinLaws, 3 * m_nTwinLaws, &m_aa3fTwinLaw[0][0]);
    nStat += poHeader->nReplaceValue(ms_sCrystalXTwinFraction, m_nTwinLaws, m_afTwinFraction);
  } else {
    // Removing the count is enough to switch off the laws of an earlier write, since a reader that
    // finds no count takes zero twin laws.
    poHeader->nDelete(ms_sCrystalXNumTwinLaws);
  }
  // One row of three for the crystal and one for each law: one law gives 6 numbers, three laws
  // give 12, the full size of the array. The range is tested before the rows are walked through a
  // plain pointer, and all-zero shifts are not written.
  int nShifts = 3 * m_nTwinLaws + 3;
  if (m_nTwinLaws != -1 && nShifts >= 0 && nShifts <= 12) {
    const double* pd = &m_aa3fRecipShift[0][0];
    bool bAny = false;
    for (int i = 0; i < nShifts; i++)
      if (pd[i] != 0.0) bAny = true;
    if (bAny) nStat += poHeader->nReplaceValue(ms_sCrystalXRecipShift, nShifts, pd);
  }
  return nStat;
}

// Writes the uncertainties under the value keywords with "_SIGMA" added. A null pointer skips its
// group, and the result is 0 whatever the header calls return. Call it after nUpdateHeader when
// the component number is still 0 or less, because the number is assigned there and not here.
int Ccrystal::nUpdateHeaderSigmaValues(Cimage_header* poHeader, float* pfCellSigmas, float* pfRotSigmas,
                                       float* pfMosaicitySigmas, float* pfRecipShiftSigmas,
                                       float* pfTwinLaw1Sigmas, float* pfTwinFraction1Sigmas) {
  nLoadKeywords(m_nTwin);
  const Cstring sSigma("_SIGMA");
  if (pfCellSigmas) poHeader->nReplaceValue(ms_sCrystalXUnitCell + sSigma, 6, pfCellSigmas, 5);
  if (pfRotSigmas) poHeader->nReplaceValue(ms_sCrystalXOrientAngles + sSigma, 3, pfRotSigmas, 4);
  if (pfMosaicitySigmas) poHeader->nReplaceValue(ms_sCrystalXMosaicity + sSigma, 3, pfMosaicitySigmas, 4);
  if (m_nTwinLaws > 0 && m_nTwinLaws <= 3) {
    if (pfTwinLaw1Sigmas)
      poHeader->nReplaceValue(ms_sCrystalXTwinLaws + sSigma, 3 * m_nTwinLaws, pfTwinLaw1Sigmas, 4);
    if (pfTwinFraction1Sigmas)
      poHeader->nReplaceValue(ms_sCrystalXTwinFraction + sSigma, m_nTwinLaws, pfTwinFraction1Sigmas, 4);
  }
  int nShifts = 3 * m_nTwinLaws + 3;
  if (pfRecipShiftSigmas && nShifts > 0 && nShifts <= 12) {
    const double* pd = &m_aa3fRecipShift[0][0];
    bool bAny = false;
    for (int i = 0; i < nShifts; i++)
      if (pd[i] != 0.0) bAny = true;
    if (bAny) poHeader->nReplaceValue(ms_sCrystalXRecipShift + sSigma, nShifts, pfRecipShiftSigmas);
  }
  return 0;
}

// nAddDelete selects the action: -1 deletes the whole list, whatever the two identifiers are, 1
// appends a record, and any other value looks one up. Appending does not search for an equal pair
// of identifiers, and a lookup returns the first match, so a repeated pair yields its oldest
// record.
int Ccrystal::nGetSetResidValues(Cimage_header& oHeader, int nTwinID, int nTwinLaw, double* pfValues,
                                 int nAddDelete) {
  if (nAddDelete == -1) {
    oHeader.nDelete(ms_sCrystalResidInfo);
    return 0;
  }
  std::vector<double> vec = vecReadResid(oHeader);
  if (nAddDelete == 1) {
    // A record that would not fit in the list is refused.
    if (static_cast<int>(vec.size()) + 3 + nRESID_VALUES > nMAX_RESID_NUMBERS) return 1;
    vec.push_back(nTwinID);
    vec.push_back(nTwinLaw);
    vec.push_back(nRESID_VALUES);
    for (int i = 0; i < nRESID_VALUES; i++) vec.push_back(pfValues[i]);
    return oHeader.nReplaceValue(ms_sCrystalResidInfo, static_cast<int>(vec.size()), vec.data());
  }
  // Preset so that values missing from a short or cut-off record read as -1, as do all seven when
  // no record matches and 1 is returned.
  for (int i = 0; i < nRESID_VALUES; i++) pfValues[i] = -1.0;
  size_t n = 0;
  while (n + 2 < vec.size()) {
    int nCount = static_cast<int>(vec[n + 2]);
    // Without a positive count the start of the next record cannot be found, so the search ends as
    // not found.
    if (nCount <= 0) return 1;
    if (static_cast<int>(vec[n]) == nTwinID && static_cast<int>(vec[n + 1]) == nTwinLaw) {
      // A record announcing more values than the caller's array holds is refused.
      if (nCount > nRESID_VALUES) return 1;
      for (int i = 0; i < nCount && n + 3 + i < vec.size(); i++) pfValues[i] = vec[n + 3 + i];
      return 0;
    }
    n += 3 + static_cast<size_t>(nCount);
  }
  return 1;
}

int Ccrystal::nList(int nFlag) {
  std::printf("\nCrystal listing:\n\n");
  std::printf(" Unit cell lengths: %9.4f %9.4f %9.4f\n", m_fCell[0], m_fCell[1], m_fCell[2]);
  std::printf(" Unit cell  angles: %9.4f %9.4f %9.4f\n", m_fCell[3], m_fCell[4], m_fCell[5]);
  std::printf(" Unit cell  volume: %.3f\n", m_fVolume);
  if (nFlag <= 1) {
    std::printf("Orientation angles: %9.4f %9.4f %9.4f\n", m_fOrientAngles[0], m_fOrientAngles[1],
                m_fOrientAngles[2]);
    std::printf("         Mosaicity:  %8.3f\n", m_fMosaicity);
    std::printf("       Description: %s\n", m_sDescription.string());
  }
  std::fflush(stdout);
  if (m_poSpacegroup) m_poSpacegroup->nList(nFlag);
  std::printf("\n");
  return 0;
}

void Ccrystal::vGetMosaicity(double* pfMosaicity) const {
  pfMosaicity[0] = m_fMosaicity;
  pfMosaicity[1] = m_fEffictiveSpectralDispersion;
  pfMosaicity[2] = m_fMosaicityOffset;
}

void Ccrystal::vGetMosaicity(float* pfMosaicity) const {
  pfMosaicity[0] = static_cast<float>(m_fMosaicity);
  pfMosaicity[1] = static_cast<float>(m_fEffictiveSpectralDispersion);
  pfMosaicity[2] = static_cast<float>(m_fMosaicityOffset);
}

// Also clears the spectral dispersion and the offset. To keep them, pass all three values to the
// other overload.
void Ccrystal::vSetMosaicity(double fMosaicity) { vSetMosaicity(fMosaicity, 0.0, 0.0); }

void Ccrystal::vSetMosaicity(double fMosaicity, double fSpectralDispersion, double fMosaicityOffset) {
  m_fMosaicity = fMosaicity;
  m_fEffictiveSpectralDispersion = fSpectralDispersion;
  m_fMosaicityOffset = fMosaicityOffset;
}

// The matrix of a twin law (and optionally its angle derivatives): the
// rotation of its three angles about the three orientation vectors.
void Ccrystal::vTwinLawMatrix(int nTwinLawIndex, double* pfMat, double* pfD0, double* pfD1, double* pfD2) {
  // Law numbers start at 1 and rows at 0. The index is not tested here, so callers must have
  // confined it to 1 to 3.
  const double* pd = m_aa3fTwinLaw[nTwinLawIndex - 1];
  vConv3Rot3Vec3DMat3D(pd[0], pd[1], pd[2], m_fOrientVectors[0], m_fOrientVectors[1], m_fOrientVectors[2],
                       pfMat, pfD0, pfD1, pfD2);
}

void Ccrystal::vSetTwinLaw(int nTwinLawIndex, double* pfTwinLaw, bool bIsMatrix) {
  if (nTwinLawIndex < 1 || nTwinLawIndex > 3) return;
  // Setting a law beyond those in use raises the count to its number: setting law 2 on a crystal
  // with none gives a count of 2, with law 1 keeping the angles it has. Setting a lower law leaves
  // the count alone.
  if (nTwinLawIndex > m_nTwinLaws) m_nTwinLaws = nTwinLawIndex;
  double* pd = m_aa3fTwinLaw[nTwinLawIndex - 1];
  if (bIsMatrix) {
    vDeconvMat3D3XYZ(pfTwinLaw, &pd[0], &pd[1], &pd[2]);
  } else {
    pd[0] = pfTwinLaw[0];
    pd[1] = pfTwinLaw[1];
    pd[2] = pfTwinLaw[2];
  }
}

int Ccrystal::nGetTwinLaw(int nTwinLawIndex, double* pfTwinLaw, bool bIsMatrix) {
  if (nTwinLawIndex >= 1 && nTwinLawIndex <= 3) {
    if (bIsMatrix) {
      vTwinLawMatrix(nTwinLawIndex, pfTwinLaw, nullptr, nullptr, nullptr);
    } else {
      for (int i = 0; i < 3; i++) pfTwinLaw[i] = m_aa3fTwinLaw[nTwinLawIndex - 1][i];
    }
  } else if (bIsMatrix) {
    // A number outside 1 to 3, such as 0 for the crystal itself, yields no rotation: the identity
    // matrix here, or three zero angles below.
    vIdentMat3D(pfTwinLaw);
  } else {
    pfTwinLaw[0] = pfTwinLaw[1] = pfTwinLaw[2] = 0.0;
  }
  return 0;
}

// Removes a law and closes the gap, so later laws are renumbered. Clearing law 1 of 3 moves laws 2
// and 3 to 1 and 2, then zeroes the last place and sets the count to 2. A number not in use
// changes nothing.
int Ccrystal::nClearTwinLaw(int nTwinLawIndex) {
  if (nTwinLawIndex < 1 || nTwinLawIndex > m_nTwinLaws || m_nTwinLaws > 3) return 0;
  for (int i = nTwinLawIndex; i < m_nTwinLaws; i++) {
    for (int j = 0; j < 3; j++) {
      m_aa3fTwinLaw[i - 1][j] = m_aa3fTwinLaw[i][j];
      // Shift rows are one ahead of the law rows because row 0 belongs to the crystal: law i + 1
      // has its angles in row i but its shift in row i + 1. Row 0 is never moved.
      m_aa3fRecipShift[i][j] = m_aa3fRecipShift[i + 1][j];
    }
    m_afTwinFraction[i - 1] = m_afTwinFraction[i];
  }
  for (int j = 0; j < 3; j++) {
    m_aa3fTwinLaw[m_nTwinLaws - 1][j] = 0.0;
    m_aa3fRecipShift[m_nTwinLaws][j] = 0.0;
  }
  m_afTwinFraction[m_nTwinLaws - 1] = 0.0;
  m_nTwinLaws--;
  return 0;
}

int Ccrystal::nGetRecipShift(int nTwinLawIndex, double* pfRecipShift) {
  // Index 0 is the crystal's own shift. For an index beyond the laws in use the caller's array is
  // left untouched although 0 is returned, so it should be initialised beforehand.
  if (nTwinLawIndex >= 0 && nTwinLawIndex <= m_nTwinLaws && nTwinLawIndex <= 3)
    for (int j = 0; j < 3; j++) pfRecipShift[j] = m_aa3fRecipShift[nTwinLawIndex][j];
  return 0;
}

void Ccrystal::vSetRecipShift(int nTwinLawIndex, double* pfRecipShift) {
  if (nTwinLawIndex >= 0 && nTwinLawIndex <= m_nTwinLaws && nTwinLawIndex <= 3)
    for (int j = 0; j < 3; j++) m_aa3fRecipShift[nTwinLawIndex][j] = pfRecipShift[j];
}

int Ccrystal::nCalcTwinLawDeriv(int nTwinLawIndex, double pfDeriv[3][3][3]) {
  // With a number out of range pfDeriv is not written. Otherwise pfDeriv[n] receives the
  // derivative of the law's matrix by its angle n.
  if (nTwinLawIndex < 1 || nTwinLawIndex > 3) return 0;
  double a9dMat[9];
  vTwinLawMatrix(nTwinLawIndex, a9dMat, &pfDeriv[0][0][0], &pfDeriv[1][0][0], &pfDeriv[2][0][0]);
  return 0;
}

namespace {

// Unit axis and angle (degrees, 0 to 180) of a rotation matrix.
void vAxisAngle(const double* pdMat, double* pdAxis, double* pdAngle) {
  // Element (i, j) at i + 3 j.
  double dTrace = pdMat[0] + pdMat[4] + pdMat[8];
  // The trace of a rotation is 1 + 2 cos(angle): a trace of 0 gives a cosine of -0.5 and so 120
  // degrees. The clamping that follows matters because rounding can push the value just past 1 or
  // -1, where acos gives NaN.
  double dCos = (dTrace - 1.0) / 2.0;
  if (dCos > 1.0) dCos = 1.0;
  if (dCos < -1.0) dCos = -1.0;
  *pdAngle = std::acos(dCos) / Gs_dRADIANS_PER_DEGREE;
  // The differences of opposite off-diagonal elements give the axis times 2 sin(angle). For 90
  // degrees about z they are 0, 0 and 1 - (-1) = 2, which normalises to the z axis. Near 0 and 180
  // degrees this vector vanishes and the cases below take over.
  double a3d[3] = {pdMat[5] - pdMat[7], pdMat[6] - pdMat[2], pdMat[1] - pdMat[3]};
  double dLen = fLenVec3D(a3d);
  if (dLen > 1e-8) {
    for (int i = 0; i < 3; i++) pdAxis[i] = a3d[i] / dLen;
    return;
  }
  // With no rotation every axis fits, so z is taken to give the caller a valid unit vector.
  if (dCos > 0.0) {
    pdAxis[0] = 0.0;
    pdAxis[1] = 0.0;
    pdAxis[2] = 1.0;
    return;
  }
  // A half-turn: the axis from the largest diagonal of (R + I) / 2.
  double a3dDiag[3] = {(pdMat[0] + 1.0) / 2.0, (pdMat[4] + 1.0) / 2.0, (pdMat[8] + 1.0) / 2.0};
  // For a half-turn (R + I) / 2 holds the products of the axis components, so its diagonal holds
  // their squares. Starting from the largest avoids dividing by a component near zero. The overall
  // sign is free, since both directions describe the same half-turn.
  int nMax = 0;
  for (int i = 1; i < 3; i++)
    if (a3dDiag[i] > a3dDiag[nMax]) nMax = i;
  double dMax = std::sqrt(a3dDiag[nMax] > 0.0 ? a3dDiag[nMax] : 0.0);
  for (int i = 0; i < 3; i++) {
    if (i == nMax)
      pdAxis[i] = dMax;
    else
      pdAxis[i] = (dMax > 0.0) ? (pdMat[i + 3 * nMax] + pdMat[nMax + 3 * i]) / (4.0 * dMax) : 0.0;
  }
  fNormVec3D(pdAxis);
}

}  // namespace

// Describes a twin law as a rotation about the reciprocal-lattice direction closest to its axis.
// It depends on m_fOrientMatrix, which must be up to date because it is not calculated here. The
// search tries (2n + 1) cubed index triples, 9261 for a limit of 10.
int Ccrystal::nGetTwinLawRotAndVector(int nTwinLawIndex, int nMaxHKLToSearch, double* pfRot, double* pfRotErr,
                                      double* /*pfVector*/, int* pnHKL) {
  double a9dMat[9];
  nGetTwinLaw(nTwinLawIndex, a9dMat, true);
  double a3dAxis[3];
  double dAngle = 0.0;
  vAxisAngle(a9dMat, a3dAxis, &dAngle);
  // Distances are between the tips of two unit vectors, so 1.0 corresponds to 60 degrees. If no
  // direction is closer than that, the indices stay 0 0 0 and the reported error is 1.0.
  double dBest = 1.0;
  int a3nBest[3] = {0, 0, 0};
  const int nMax = nMaxHKLToSearch;
  for (int h = -nMax; h <= nMax; h++)
    for (int k = -nMax; k <= nMax; k++)
      for (int l = -nMax; l <= nMax; l++) {
        // Leaves one triple for each direction: 2 0 0 is skipped as a multiple of 1 0 0, and 0 0 0
        // drops out because its gcd is 0.
        if (std::gcd(std::gcd(std::abs(h), std::abs(k)), std::abs(l)) != 1) continue;
        double a3dH[3] = {static_cast<double>(h), static_cast<double>(k), static_cast<double>(l)};
        double a3dX[3];
        vMulMat3DVec3D(m_fOrientMatrix, a3dH, a3dX);
        if (fNormVec3D(a3dX) <= 0.0) continue;
        double a3dD[3] = {a3dX[0] - a3dAxis[0], a3dX[1] - a3dAxis[1], a3dX[2] - a3dAxis[2]};
        double dDist = fLenVec3D(a3dD);
        // The strict comparison keeps the first triple found when two are equally close.
        if (dDist < dBest) {
          dBest = dDist;
          a3nBest[0] = h;
          a3nBest[1] = k;
          a3nBest[2] = l;
        }
      }
  int nNeg = 0, nPos = 0;
  for (int i = 0; i < 3; i++) {
    if (a3nBest[i] < 0) nNeg++;
    if (a3nBest[i] > 0) nPos++;
  }
  // Prefers indices with fewer negative signs. Reversing an axis turns the angle into its
  // complement to 360, so -1 0 0 with 120 degrees becomes 1 0 0 with 240. The reported angle can
  // therefore exceed 180; on a tie such as 1 -1 0 nothing is changed.
  if (nNeg > nPos) {
    for (int i = 0; i < 3; i++) a3nBest[i] = -a3nBest[i];
    dAngle = 360.0 - dAngle;
  }
  *pfRot = dAngle;
  *pfRotErr = dBest;
  for (int i = 0; i < 3; i++) pnHKL[i] = a3nBest[i];
  return 0;
}
