// Goniometer: axes read from and written to an image header, rotation
// matrices, translations, limits by axis name and the offset table.
#include "Cgoniometer.h"

#include <cstdio>
#include <iostream>
#include <vector>

#include "pomrixvec.h"

// The count, names, units, vectors and description are looked up under the relative prefix; the
// datum values, limits and collision offsets under the full prefix. Reading and writing must keep
// to the same split.
const Cstring Cgoniometer::ms_sGonioKey("GONIO_KEY");
const Cstring Cgoniometer::ms_sGonioNumValues("GONIO_NUM_VALUES");
const Cstring Cgoniometer::ms_sGonioNames("GONIO_NAMES");
const Cstring Cgoniometer::ms_sGonioUnits("GONIO_UNITS");
const Cstring Cgoniometer::ms_sGonioVectors("GONIO_VECTORS");
const Cstring Cgoniometer::ms_sGonioDescription("GONIO_DESCRIPTION");
const Cstring Cgoniometer::ms_sGonioValues("GONIO_VALUES");
const Cstring Cgoniometer::ms_sGonioValuesMin("GONIO_VALUES_MIN");
const Cstring Cgoniometer::ms_sGonioValuesMax("GONIO_VALUES_MAX");
const Cstring Cgoniometer::ms_sGonioCollisionOffsets("GONIO_COLLISION_OFFSET");

namespace {

// Marks a current value, limit or collision offset that is not known. It is tested with ==, which
// works because -9999 is exact in a float.
const float s_fUnknown = -9999.0f;

// Offset-table keywords (relative prefix).
const char* const s_pcOffsetEntries = "GONIO_OFFSET_TABLE_ENTRIES";
// One number per set, the rotation axis counted from 1, while the methods count axes from 0.
const char* const s_pcOffsetRotAxis = "GONIO_OFFSET_TABLE_ROT_AXIS";
// The offsets, and the goniometer values below, hold one number per entry, with the sets laid end
// to end.
const char* const s_pcOffsetOffset = "GONIO_OFFSET_TABLE_OFFSET";
const char* const s_pcOffsetGonio = "GONIO_OFFSET_TABLE_GONIO";

// The relative prefix: from the first "CRYSTAL_" on, or the whole prefix.
Cstring sRelativePrefix(const Cstring& sPre) {
  // For example, "A_CRYSTAL_" gives "CRYSTAL_", while "A_" has no match and comes back whole.
  const int nPos = sPre.find("CRYSTAL_");
  return (nPos >= 0) ? sPre.from(nPos) : sPre;
}

// Folds ASCII letters by hand, so the result does not depend on the locale. Strings of different
// length differ at the shorter one's terminator, so neither is read past its end. Both pointers
// must be non-null.
bool bEqualNoCase(const char* pcA, const char* pcB) {
  for (;; ++pcA, ++pcB) {
    unsigned char cA = static_cast<unsigned char>(*pcA);
    unsigned char cB = static_cast<unsigned char>(*pcB);
    if (cA >= 'A' && cA <= 'Z') cA = static_cast<unsigned char>(cA - 'A' + 'a');
    if (cB >= 'A' && cB <= 'Z') cB = static_cast<unsigned char>(cB - 'A' + 'a');
    if (cA != cB) return false;
    if (cA == '\0') return true;
  }
}

// Right-handed rotation by dAngle degrees about a stored float axis.
void vRotation(double dAngle, const float* pfAxis, double* pdMat) {
  double adAxis[3] = {pfAxis[0], pfAxis[1], pfAxis[2]};
  vConvRotVec3DMat3D(dAngle, adAxis, pdMat);
}

// Elements 0, 4 and 8 are the diagonal, in row or column order alike.
void vIdentity(double* pdMat) {
  for (int i = 0; i < 9; ++i) pdMat[i] = (i % 4 == 0) ? 1.0 : 0.0;
}

// The error line of a zero-length axis vector.
void vPrintZeroVector(const char* pcLead, const Cstring& sRelPrefix, int nAxis,
                      const float* pfVec) {
  std::cout << pcLead << sRelPrefix.string() << "GONIO_VECTORS" << " " << nAxis
            << " length <= 0 [" << pfVec[0] << ", " << pfVec[1] << ", " << pfVec[2]
            << "]!\n";
}

}  // namespace

// ------------------------------------------------------------ construction

Cgoniometer::Cgoniometer()
    : m_pfCurrentValue(nullptr),
      m_pfHardwareMinLimit(nullptr),
      m_pfHardwareMaxLimit(nullptr),
      m_pfRequestedValue(nullptr),
      m_pfDatumValue(nullptr),
      m_pfDatumCollisionOffset(nullptr),
      m_pfSetValue(nullptr),
      m_psName(nullptr),
      m_psUnits(nullptr),
      m_pfRequestedRate(nullptr),
      m_pfSetRate(nullptr),
      m_pfVector(nullptr) {
  // nInitValues starts by deleting the arrays, so the pointers must already be null here.
  nInitValues();
}

// Copies one value per axis into the current, requested, datum and set arrays alike. A null names
// or units array leaves "UNKNOWN", and null values become 0. Null axes leave zero vectors, which
// are reported below but do not stop the construction. The state stays unknown, unlike after a
// good header read.
Cgoniometer::Cgoniometer(int nNumValues, const float* pfAxes, const float* pfValues,
                         const Cstring* psNames, const Cstring* psUnits)
    : Cgoniometer() {
  vAllocate(nNumValues > 0 ? nNumValues : 0);
  for (int i = 0; i < m_nNumValues; ++i) {
    const float fValue = pfValues ? pfValues[i] : 0.0f;
    m_pfCurrentValue[i] = fValue;
    m_pfRequestedValue[i] = fValue;
    m_pfDatumValue[i] = fValue;
    m_pfSetValue[i] = fValue;
    if (psNames) m_psName[i] = psNames[i];
    if (psUnits) m_psUnits[i] = psUnits[i];
    if (pfAxes)
      for (int j = 0; j < 3; ++j) m_pfVector[3 * i + j] = pfAxes[3 * i + j];
  }
  // The negated test also catches a NaN length, which a plain "<= 0" would let through.
  for (int i = 0; i < m_nNumValues; ++i)
    if (!(fLenVec3D(&m_pfVector[3 * i]) > 0.0f))
      vPrintZeroVector("ERROR, Cgoniometer: the vector ", m_sRelPrefix, i, &m_pfVector[3 * i]);
  m_eThe_Type = eGoniometer_other_type;
  // Counts by the unit strings, so it must follow the copy of the units.
  vGetNumRotTransValues();
}

Cgoniometer::Cgoniometer(Cimage_header& oHeader, const Cstring& sPre) : Cgoniometer() {
  nInitValues(oHeader, sPre);
}

Cgoniometer::~Cgoniometer() {
  vRelease();
  m_eThe_State = eGoniometer_unknown_state;
  m_eThe_Type = eGoniometer_unknown_type;
}

// Deletes the arrays, then nulls the pointers and zeroes the counts. The nulls let vAllocate,
// nInitValues and the destructor call this in any order without deleting an array twice, and the
// zero counts keep the axis loops from running over arrays that are gone.
void Cgoniometer::vRelease() {
  delete[] m_pfCurrentValue;
  delete[] m_pfHardwareMinLimit;
  delete[] m_pfHardwareMaxLimit;
  delete[] m_pfRequestedValue;
  delete[] m_pfDatumValue;
  delete[] m_pfDatumCollisionOffset;
  delete[] m_pfSetValue;
  delete[] m_psName;
  delete[] m_psUnits;
  delete[] m_pfRequestedRate;
  delete[] m_pfSetRate;
  delete[] m_pfVector;
  m_pfCurrentValue = m_pfHardwareMinLimit = m_pfHardwareMaxLimit = nullptr;
  m_pfRequestedValue = m_pfDatumValue = m_pfDatumCollisionOffset = nullptr;
  m_pfSetValue = m_pfRequestedRate = m_pfSetRate = m_pfVector = nullptr;
  m_psName = m_psUnits = nullptr;
  m_nNumValues = m_nNumRotValues = m_nNumTransValues = 0;
}

// Arrays for n axes with the values of a freshly read goniometer: current
// values, limits and collision offsets unknown, the rest 0, names and units
// "UNKNOWN", vectors zero.
void Cgoniometer::vAllocate(int nNumValues) {
  // Whatever the old arrays held is lost, and a count of 0 or less leaves the object with no axes
  // and null arrays.
  vRelease();
  if (nNumValues <= 0) return;
  const int n = nNumValues;
  m_pfCurrentValue = new float[n];
  m_pfHardwareMinLimit = new float[n];
  m_pfHardwareMaxLimit = new float[n];
  m_pfRequestedValue = new float[n];
  m_pfDatumValue = new float[n];
  m_pfDatumCollisionOffset = new float[n];
  m_pfSetValue = new float[n];
  m_psName = new Cstring[n];
  m_psUnits = new Cstring[n];
  m_pfRequestedRate = new float[n];
  m_pfSetRate = new float[n];
  // Axis i has its x, y and z at 3 * i, 3 * i + 1 and 3 * i + 2.
  m_pfVector = new float[3 * n];
  for (int i = 0; i < n; ++i) {
    m_pfCurrentValue[i] = s_fUnknown;
    m_pfHardwareMinLimit[i] = s_fUnknown;
    m_pfHardwareMaxLimit[i] = s_fUnknown;
    m_pfDatumCollisionOffset[i] = s_fUnknown;
    m_pfRequestedValue[i] = 0.0f;
    m_pfDatumValue[i] = 0.0f;
    m_pfSetValue[i] = 0.0f;
    m_pfRequestedRate[i] = 0.0f;
    m_pfSetRate[i] = 0.0f;
    m_psName[i] = "UNKNOWN";
    m_psUnits[i] = "UNKNOWN";
  }
  for (int i = 0; i < 3 * n; ++i) m_pfVector[i] = 0.0f;
  // Set once the arrays are filled. The rotation and translation counts remain 0 until
  // vGetNumRotTransValues runs on the real units.
  m_nNumValues = n;
}

// Returns the object to the state of an empty goniometer and clears the offset table. The header
// version calls it first, so nothing from an earlier read survives a failed one.
int Cgoniometer::nInitValues() {
  vRelease();
  m_eThe_State = eGoniometer_unknown_state;
  m_eThe_Type = eGoniometer_unknown_type;
  m_sKey = "";
  m_sDescription = "UNKNOWN";
  m_sPrefix = "";
  m_sRelPrefix = "";
  for (int i = 0; i < ms_nMaxOffsetEntries; ++i) {
    m_afGonioOffsetTableOffset[i] = 0.0;
    m_afGonioOffsetTableGonio[i] = 0.0;
  }
  // The counts array has one element more than the largest number of sets, so a full table still
  // ends in a 0, the mark that stops the loops over sets.
  for (int i = 0; i <= ms_nMaxOffsetSets; ++i) m_anGonioOffsetTableEntries[i] = 0;
  for (int i = 0; i < ms_nMaxOffsetSets; ++i) m_anGonioOffsetTableRotAxis[i] = 0;
  return 0;
}

// Reads the axes under sPre, then the offset table. Each failed keyword is printed and counted
// instead of stopping at the first, so one run shows all of them. The exception is a missing axis
// count, which returns at once because nothing can be sized without it. Every failure returns 1
// with the state left unknown.
int Cgoniometer::nInitValues(Cimage_header& oHeader, const Cstring& sPre) {
  nInitValues();
  m_sPrefix = sPre;
  m_sRelPrefix = sRelativePrefix(sPre);
  const Cstring& sRel = m_sRelPrefix;
  int nStat = 0;
  Cstring sTemp;

  if (!oHeader.bIsAvailable()) {
    std::printf("Cgoniometer ERROR: image header is not valid.  Cannot construct goniometer!\n");
    nStat = 1;
  } else if (oHeader.nGetValue(sRel + ms_sGonioKey, &sTemp) == 0) {
    std::printf("Cgoniometer ERROR: cannot use database key yet!\n");
    nStat = 2;
  } else {
    int nNum = 0;
    if (oHeader.nGetValue(sRel + ms_sGonioNumValues, &nNum) != 0) {
      std::printf("Cgoniometer ERROR: reading %s%s keyword!\n", sRel.string(),
                  ms_sGonioNumValues.string());
      m_nNumValues = 0;
      return 1;
    }
    // A count of 0 is accepted and gives a goniometer without axes.
    if (nNum < 0 || nNum > ms_nMaxNumValues) {
      // The count sizes every axis array and every list read below.
      std::printf("Cgoniometer ERROR: %s%s value %d is not in 0 to %d!\n", sRel.string(),
                  ms_sGonioNumValues.string(), nNum, ms_nMaxNumValues);
      nStat = 1;
    } else {
      vAllocate(nNum);
      const int n = m_nNumValues;
      // The three reads run while the array is built, and the loop after it reports them, so a
      // failure in one does not hide the others.
      struct {
        const Cstring* psKeyword;
        int nStat;
      } aoRead[3] = {
          {&ms_sGonioNames, oHeader.nGetValue(sRel + ms_sGonioNames, n, m_psName)},
          {&ms_sGonioUnits, oHeader.nGetValue(sRel + ms_sGonioUnits, n, m_psUnits)},
          {&ms_sGonioVectors,
           oHeader.nGetWholeArray(sRel + ms_sGonioVectors, 3 * n, m_pfVector)}};
      for (const auto& oRead : aoRead) {
        if (oRead.nStat != 0) {
          std::printf("Cgoniometer ERROR: reading %s%s keyword!\n", sRel.string(),
                      oRead.psKeyword->string());
          ++nStat;
        }
      }
      // The description is optional; without it the "UNKNOWN" set by nInitValues stays.
      if (oHeader.nGetValue(sRel + ms_sGonioDescription, &sTemp) == 0) m_sDescription = sTemp;
      if (oHeader.nGetWholeArray(m_sPrefix + ms_sGonioValues, n, m_pfDatumValue) != 0) {
        std::printf("ERROR Cgoniometer: reading %s%s keyword!\n", m_sPrefix.string(),
                    ms_sGonioValues.string());
        ++nStat;
      }
      // Limits and collision offsets are optional, so their statuses are dropped. vAllocate has
      // already filled these arrays with the unknown value, which the limit and offset getters
      // test for.
      oHeader.nGetWholeArray(m_sPrefix + ms_sGonioValuesMin, n, m_pfHardwareMinLimit);
      oHeader.nGetWholeArray(m_sPrefix + ms_sGonioValuesMax, n, m_pfHardwareMaxLimit);
      oHeader.nGetWholeArray(m_sPrefix + ms_sGonioCollisionOffsets, n,
                      m_pfDatumCollisionOffset);
      for (int i = 0; i < n; ++i) {
        if (!(fLenVec3D(&m_pfVector[3 * i]) > 0.0f)) {
          vPrintZeroVector("ERROR Cgoniometer: the vector ", sRel, i, &m_pfVector[3 * i]);
          ++nStat;
        }
      }
      // Needs the units just read from the header.
      vGetNumRotTransValues();
    }
  }

  // The offsets are loaded after an error-free axis read, because nLoadOffsets checks its set
  // sizes against the number of axes. A header without an offset table counts as success there.
  if (nStat != 0 || nLoadOffsets(&oHeader) != 0) {
    std::printf("ERROR Cgoniometer::nInitValues(Cimage_header,...): object not valid!\n");
    m_eThe_State = eGoniometer_unknown_state;
    return 1;
  }
  m_eThe_State = eGoniometer_not_ready_to_move_state;
  // The type follows from the number of axes alone, whatever their units: 1 is single, 3 is
  // eulerian, and the rest, 0 included, are other.
  if (m_nNumValues == 1)
    m_eThe_Type = eGoniometer_single_type;
  else if (m_nNumValues == 3)
    m_eThe_Type = eGoniometer_eulerian_type;
  else
    m_eThe_Type = eGoniometer_other_type;
  return 0;
}

// Counts the leading axes whose unit is exactly "deg" and takes the rest as translations. The
// units deg, deg, mm, deg give 2 rotations and 2 translations, so rotation axes have to come
// first. vCalcGetRotMatrix uses the rotation count to choose its axes.
void Cgoniometer::vGetNumRotTransValues() {
  int nRot = 0;
  while (nRot < m_nNumValues && m_psUnits[nRot] == "deg") ++nRot;
  m_nNumRotValues = nRot;
  m_nNumTransValues = m_nNumValues - nRot;
}

// ------------------------------------------------------------- persistence

int Cgoniometer::nUpdateHeader(Cimage_header* poHeader, const Cstring& sPre) {
  // The relative prefix comes from the sPre passed in, not from the stored one, so a goniometer
  // can be written under another prefix than it was read from. The offset table is written
  // separately by nSaveOffsets.
  if (!poHeader) return 1;
  const Cstring sRel = sRelativePrefix(sPre);
  const int n = m_nNumValues;
  Cstring sVectors;
  for (int i = 0; i < 3 * n; ++i) {
    const double dComp = m_pfVector[i];
    // The common components 0, 1 and -1 are written with one decimal and others with five, so the
    // vector 0, 0.70711, -1 becomes "0.0 0.70711 -1.0 ".
    const int nDec = (dComp == 0.0 || dComp == 1.0 || dComp == -1.0) ? 1 : 5;
    sVectors += Cstring(dComp, 0, nDec);
    sVectors += ' ';
  }
  // The statuses are summed, so a failed write does not keep the later ones from being tried.
  int nStat = poHeader->nReplaceValue(sRel + ms_sGonioNames, n, m_psName);
  nStat += poHeader->nReplaceValue(sRel + ms_sGonioUnits, n, m_psUnits);
  nStat += poHeader->nReplaceValue(sRel + ms_sGonioVectors, sVectors);
  nStat += poHeader->nReplaceValue(sRel + ms_sGonioDescription, m_sDescription);
  nStat += poHeader->nReplaceValue(sPre + ms_sGonioValues, n, m_pfDatumValue, 4);
  return nStat;
}

int Cgoniometer::nList(int /*nFlag*/) {
  const Cstring sLine('=', 69);
  std::printf("\n%s Goniometer listing: \n\n", m_sPrefix.string());
  std::printf("        Description: %s\n", m_sDescription.string());
  std::printf("   Number of values: %d\n\n", m_nNumValues);
  std::printf("         Name    Datum   Current  Units   Vector\n");
  std::printf("%s\n", sLine.string());
  for (int i = 0; i < m_nNumValues; ++i) {
    std::printf("%13s", m_psName[i].before(13).string());
    std::printf(" %8.3f  ", m_pfDatumValue[i]);
    // Header reads fill in no current values, so after one this column shows "Unknown".
    if (m_pfCurrentValue[i] == s_fUnknown)
      std::printf("%8s", "Unknown");
    else
      std::printf("%8.3f", m_pfCurrentValue[i]);
    std::printf(" %6s   (%7.3f, %7.3f, %7.3f)\n", m_psUnits[i].string(), m_pfVector[3 * i],
                m_pfVector[3 * i + 1], m_pfVector[3 * i + 2]);
  }
  std::printf("%s\n", sLine.string());
  std::fflush(stdout);
  return 0;
}

// ------------------------------------------------------------ axis access

namespace {

// Copies the smaller of the two axis counts, nPer numbers for each axis, converting the type on
// the way. The result is the axes held minus the axes asked for: asking for 2 of 3 vectors copies
// 6 numbers and returns 1, while asking for 4 copies all 3 vectors and returns -1. With a null
// pointer nothing is copied but the difference is still returned, so a count of 0 yields the
// number of axes.
template <typename TOut, typename TIn>
int nCopyCount(int nNum, int nHave, const TIn* ptIn, TOut* ptOut, int nPer) {
  const int nCopy = (nNum < nHave) ? nNum : nHave;
  if (ptIn && ptOut)
    for (int i = 0; i < nCopy * nPer; ++i) ptOut[i] = static_cast<TOut>(ptIn[i]);
  return nHave - nNum;
}

}  // namespace

int Cgoniometer::nGetDatum(int nNum, float* pfValues) {
  return nCopyCount(nNum, m_nNumValues, m_pfDatumValue, pfValues, 1);
}
int Cgoniometer::nGetDatum(int nNum, double* pfValues) {
  return nCopyCount(nNum, m_nNumValues, m_pfDatumValue, pfValues, 1);
}
// Setting fewer values than there are axes changes the first ones and leaves the others as they
// were.
int Cgoniometer::nSetDatum(int nNum, const float* pfValues) {
  return nCopyCount(nNum, m_nNumValues, pfValues, m_pfDatumValue, 1);
}
int Cgoniometer::nSetDatum(int nNum, const double* pfValues) {
  return nCopyCount(nNum, m_nNumValues, pfValues, m_pfDatumValue, 1);
}
int Cgoniometer::nGetVectors(int nNum, float* pfVectors) {
  return nCopyCount(nNum, m_nNumValues, m_pfVector, pfVectors, 3);
}
int Cgoniometer::nGetVectors(int nNum, double* pfVectors) {
  return nCopyCount(nNum, m_nNumValues, m_pfVector, pfVectors, 3);
}
// Follows the rules of nCopyCount, including the signed return value and the null output.
int Cgoniometer::nGetNames(int nNum, Cstring* psNames) {
  const int nCopy = (nNum < m_nNumValues) ? nNum : m_nNumValues;
  if (psNames)
    for (int i = 0; i < nCopy; ++i) psNames[i] = m_psName[i];
  return m_nNumValues - nNum;
}

// A bad index gives the text "Illegal axis" instead of an error status, so callers that need to
// tell the difference must check the index themselves.
Cstring Cgoniometer::sGetName(int nNum) {
  if (nNum < 0 || nNum >= m_nNumValues) return Cstring("Illegal axis");
  return m_psName[nNum];
}

// Compares whole names without regard to case and takes the first match, or -1. The searches
// through nFindAxisContaining differ: they match fragments and respect case.
int Cgoniometer::nGetNum(Cstring sName) {
  for (int i = 0; i < m_nNumValues; ++i)
    if (bEqualNoCase(m_psName[i].string(), sName.string())) return i;
  return -1;
}

// ---------------------------------------------------------------- geometry

void Cgoniometer::vCalcGetRotMatrix(double* pfMatrix, int nVecNum, double fRot1,
                                    double fRot2, double fRot3, double fRot4) {
  if (!pfMatrix) return;
  // An angle above -998 is used as given. Any lower one asks for the axis's datum value instead,
  // with the stored offset added when a set matches nVecNum. A negative nVecNum switches the
  // offsets off.
  const int nRot = m_nNumRotValues;
  // Work copy of the datum values of every axis: the offset sets compared
  // here hold one value per axis, so the copy must cover all of them.
  std::vector<float> afWork(m_pfDatumValue, m_pfDatumValue + m_nNumValues);
  // The status is ignored because having no matching set simply means no correction. The offsets
  // go into the copy, so the datum values themselves are not changed.
  if (nVecNum >= 0 && m_nNumValues > 0) nApplyAllGonioOffsets(afWork.data(), nVecNum);
  auto dAngle = [&afWork](double dRot, int nAxis) {
    // Angles passed in explicitly bypass the work copy and so receive no offset.
    return (dRot > -998.0) ? dRot : static_cast<double>(afWork[nAxis]);
  };

  int anAxis[3];
  double adRot[3];
  // With four rotation axes, axis 0 is set aside and the slots take axes 1 to 3; otherwise they
  // take axes 0 to 2.
  if (nRot == 4) {
    anAxis[0] = 1, anAxis[1] = 2, anAxis[2] = 3;
    adRot[0] = fRot2, adRot[1] = fRot3, adRot[2] = fRot4;
  } else {
    anAxis[0] = 0, anAxis[1] = 1, anAxis[2] = 2;
    adRot[0] = fRot1, adRot[1] = fRot2, adRot[2] = fRot3;
  }
  // M = R(slot 0) R(slot 1) R(slot 2): slot 0 is outermost.
  double adM[9], adR[9];
  vIdentity(adM);
  for (int k = 0; k < 3; ++k) {
    const int nAxis = anAxis[k];
    // With two rotation axes, slot 2 is skipped and M = R(0) R(1). Translation axes are skipped in
    // the same way because they come after the rotations.
    if (nAxis >= nRot) continue;  // identity slot
    vRotation(dAngle(adRot[k], nAxis), &m_pfVector[3 * nAxis], adR);
    // The result goes back into an input, so the multiplication must allow its output to overlap
    // its operands.
    vMulMat3DMat3D(adM, adR, adM);
  }
  // Axis 0 goes on the left, as the outermost rotation: M = R(0) R(1) R(2) R(3).
  if (nRot == 4) {
    vRotation(dAngle(fRot1, 0), &m_pfVector[0], adR);
    vMulMat3DMat3D(adR, adM, adM);
  }
  for (int i = 0; i < 9; ++i) pfMatrix[i] = adM[i];
}

// Works in double through the other overload and rounds once at the end, instead of repeating the
// product in float.
void Cgoniometer::vCalcGetRotMatrix(float* pfMatrix, int nVecNum, float fRot1, float fRot2,
                                    float fRot3, float fRot4) {
  if (!pfMatrix) return;
  for (int i = 0; i < 9; ++i) pfMatrix[i] = 0.0f;
  double adM[9];
  vCalcGetRotMatrix(adM, nVecNum, static_cast<double>(fRot1), static_cast<double>(fRot2),
                    static_cast<double>(fRot3), static_cast<double>(fRot4));
  for (int i = 0; i < 9; ++i) pfMatrix[i] = static_cast<float>(adM[i]);
}

// Gives the direction of an axis as carried by the axes before it, each at its datum value. For
// axis 2 the angles are datum 0, datum 1, 0 and 0, so its stored vector is turned by R(0) R(1).
// Its own angle can be 0 because a rotation leaves its own axis in place. The index is limited to
// 3 by the four angles.
int Cgoniometer::nGetRotVector(int nVecNum, float* pfVec) {
  if (nVecNum < 0 || nVecNum >= m_nNumValues || nVecNum > 3 || !pfVec) return -1;
  float afAngle[4];
  for (int i = 0; i < 4; ++i)
    afAngle[i] = (i < nVecNum && i < m_nNumValues) ? m_pfDatumValue[i] : 0.0f;
  float afM[9];
  // These angles are explicit, so stored offsets do not enter the result.
  vCalcGetRotMatrix(afM, nVecNum, afAngle[0], afAngle[1], afAngle[2], afAngle[3]);
  vMulMat3DVec3D(afM, &m_pfVector[3 * nVecNum], pfVec);
  return 0;
}

// Finds the axis by name first and prints a message if that or the rotation fails. A null output
// also returns -1, but without a message.
int Cgoniometer::nGetRotVector(const Cstring& sName, float* pfVec) {
  float afVec[3];
  const int nNum = nGetNum(sName);
  if (nNum < 0 || nGetRotVector(nNum, afVec) != 0) {
    std::printf("ERROR:  Could not find rotation vector '%s'\n", sName.string());
    return -1;
  }
  if (!pfVec) return -1;
  vCopyVec3D(afVec, pfVec);
  return 0;
}

// Adds up datum value times vector over the axes whose unit is "mm": a value of 100 along (0, 0,
// -1) gives (0, 0, -100). Without such an axis the output is the zero vector and the result is 1.
int Cgoniometer::nCalcGetTransVector(float* pfVecOut) {
  double adSum[3] = {0.0, 0.0, 0.0};
  bool bFound = false;
  for (int i = 0; i < m_nNumValues; ++i) {
    if (m_psUnits[i] != "mm") continue;
    bFound = true;
    for (int j = 0; j < 3; ++j)
      adSum[j] += static_cast<double>(m_pfDatumValue[i]) * m_pfVector[3 * i + j];
  }
  if (pfVecOut)
    for (int j = 0; j < 3; ++j) pfVecOut[j] = static_cast<float>(adSum[j]);
  return bFound ? 0 : 1;
}

// The translation is linear in each datum value, so its derivative is simply that axis's vector.
// nTransComp counts the "mm" axes from 0: with units deg, mm, mm, component 1 is axis 2. If there
// is no such component, the output is zero and the result is 1.
int Cgoniometer::nCalcGetTransVectorDeriv(int nTransComp, double* pfVecOut) {
  int nSeen = 0;
  for (int i = 0; i < m_nNumValues; ++i) {
    if (m_psUnits[i] != "mm") continue;
    if (nSeen++ == nTransComp) {
      if (pfVecOut)
        for (int j = 0; j < 3; ++j) pfVecOut[j] = m_pfVector[3 * i + j];
      return 0;
    }
  }
  if (pfVecOut)
    for (int j = 0; j < 3; ++j) pfVecOut[j] = 0.0;
  return 1;
}

// The reverse of nCalcGetTransVector: finds the datum values whose weighted axis vectors add up to
// pfVecIn. With axes (1, 0, 0), (0, 1, 0) and (0, 0, -1), the translation (0, 0, -100) gives 0, 0
// and 100. It needs exactly three "mm" axes.
int Cgoniometer::nSetTransVector(int nDim, const float* pfVecIn) {
  if (nDim != 3 || !pfVecIn) return 1;
  int anAxis[3];
  int nMM = 0;
  for (int i = 0; i < m_nNumValues; ++i) {
    if (m_psUnits[i] != "mm") continue;
    // Counting goes on past three, so that a fourth "mm" axis is noticed and refused without
    // writing beyond anAxis.
    if (nMM < 3) anAxis[nMM] = i;
    ++nMM;
  }
  if (nMM != 3) return 1;
  float afBasis[9], afInverse[9], afCoeff[3];
  // Each axis vector fills three consecutive elements. This layout must agree with the one
  // vMulMat3DVec3D expects, or the coefficients would belong to the transposed system.
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j < 3; ++j) afBasis[j + 3 * k] = m_pfVector[3 * anAxis[k] + j];
  // Axes that do not span space cannot take an arbitrary translation; the
  // datum values are then left as they are.
  if (fInvMat3D(afBasis, afInverse) == 0.0f) return 1;
  vMulMat3DVec3D(afInverse, pfVecIn, afCoeff);
  for (int k = 0; k < 3; ++k) m_pfDatumValue[anAxis[k]] = afCoeff[k];
  return 0;
}

// Returns the first axis whose name holds the fragment, so where several names match, axis order
// decides. A null fragment gives -1.
int Cgoniometer::nFindAxisContaining(const char* pcFragment) const {
  if (!pcFragment) return -1;
  for (int i = 0; i < m_nNumValues; ++i)
    if (m_psName[i].contains(pcFragment)) return i;
  return -1;
}

// Leaving out the first letter lets "ist" match both "Distance" and "distance". Without such an
// axis the result is 0, which looks the same as a true distance of 0; nSetDistance does report the
// missing axis.
float Cgoniometer::fGetDistance() {
  const int nAxis = nFindAxisContaining("ist");
  return (nAxis >= 0) ? m_pfDatumValue[nAxis] : 0.0f;
}

int Cgoniometer::nSetDistance(float fDist) {
  const int nAxis = nFindAxisContaining("ist");
  if (nAxis < 0) return 1;
  m_pfDatumValue[nAxis] = fDist;
  return 0;
}

namespace {

// Fragments without their first letter again, so "Swing", "swing", "2Theta" and "theta" are all
// found. The first axis matching either fragment is taken.
int nSwingAxis(const Cstring* psName, int nNum) {
  for (int i = 0; i < nNum; ++i)
    if (psName[i].contains("wing") || psName[i].contains("heta")) return i;
  return -1;
}

}  // namespace

float Cgoniometer::fGetSwing() {
  const int nAxis = nSwingAxis(m_psName, m_nNumValues);
  return (nAxis >= 0) ? m_pfDatumValue[nAxis] : 0.0f;
}

int Cgoniometer::nSetSwing(float fSwing) {
  const int nAxis = nSwingAxis(m_psName, m_nNumValues);
  if (nAxis < 0) return 1;
  m_pfDatumValue[nAxis] = fSwing;
  return 0;
}

// Both limits must be known. On false the caller's fMin and fMax are left untouched.
bool Cgoniometer::bGetHardwareLimits(const char* ccAxisName, float& fMin, float& fMax) {
  const int nAxis = nFindAxisContaining(ccAxisName);
  if (nAxis < 0) return false;
  if (m_pfHardwareMinLimit[nAxis] == s_fUnknown || m_pfHardwareMaxLimit[nAxis] == s_fUnknown)
    return false;
  fMin = m_pfHardwareMinLimit[nAxis];
  fMax = m_pfHardwareMaxLimit[nAxis];
  return true;
}

bool Cgoniometer::bGetHardwareLimits(const char* ccAxisName, CSegment& segLimits) {
  float fMin = 0.0f, fMax = 0.0f;
  if (!bGetHardwareLimits(ccAxisName, fMin, fMax)) return false;
  // The limits are put in ascending order here, so the segment has m_dBeg <= m_dEnd even when the
  // header lists them the other way round.
  segLimits.m_dBeg = (fMin <= fMax) ? fMin : fMax;
  segLimits.m_dEnd = (fMin <= fMax) ? fMax : fMin;
  return true;
}

bool Cgoniometer::bGetCollisionOffset(const char* ccAxisName, float& fOffset) {
  const int nAxis = nFindAxisContaining(ccAxisName);
  if (nAxis < 0 || m_pfDatumCollisionOffset[nAxis] == s_fUnknown) return false;
  fOffset = m_pfDatumCollisionOffset[nAxis];
  return true;
}

// Shifts each datum value by the difference between the two other goniometers: 10 with 5 added and
// 3 subtracted becomes 12. Axes are paired by index, not by name, so all three must list them in
// the same order.
int Cgoniometer::nDiff(Cgoniometer& oGoniometerAdd, Cgoniometer& oGoniometerSubtract) {
  // Both others must hold a value for each of this goniometer's axes.
  if (oGoniometerAdd.m_nNumValues < m_nNumValues ||
      oGoniometerSubtract.m_nNumValues < m_nNumValues)
    return 1;
  for (int i = 0; i < m_nNumValues; ++i)
    m_pfDatumValue[i] += oGoniometerAdd.m_pfDatumValue[i] - oGoniometerSubtract.m_pfDatumValue[i];
  return 0;
}

// Takes over the axis vectors alone; datum values, names and units stay. The axis counts must be
// equal, and axes are again paired by index.
int Cgoniometer::nReconcileHeaderWithImageGoniometer(Cgoniometer* poHeaderGoniometer) {
  if (!poHeaderGoniometer || poHeaderGoniometer->m_nNumValues != m_nNumValues) return 1;
  for (int i = 0; i < 3 * m_nNumValues; ++i) m_pfVector[i] = poHeaderGoniometer->m_pfVector[i];
  return 0;
}

// ------------------------------------------------------------ offset table

int Cgoniometer::nFindGonioOffsets(float* pfDatumValue, int nRotVector, int& nSet,
                                   int& nPoint) {
  // Walks through the sets until one matches, with nPoint running along as the index of the set's
  // first entry. With counts 3, 3, 0 the second set starts at point 3, and a search without a
  // match ends at nSet = 2, nPoint = 6. That is the first free place, where the save methods then
  // put a new set.
  if (!pfDatumValue) pfDatumValue = m_pfDatumValue;
  nSet = 0;
  nPoint = 0;
  while (nSet < ms_nMaxOffsetSets && m_anGonioOffsetTableEntries[nSet] != 0) {
    const int nEntries = m_anGonioOffsetTableEntries[nSet];
    // A set is compared value by value with the datum values, so it can
    // only match when it holds no more entries than there are axes.
    bool bMatch = m_anGonioOffsetTableRotAxis[nSet] == nRotVector + 1 && nEntries > 0 &&
                  nEntries <= m_nNumValues && pfDatumValue != nullptr &&
                  nPoint + nEntries <= ms_nMaxOffsetEntries;
    for (int i = 0; bMatch && i < nEntries; ++i) {
      // Values within 0.001 count as equal, so a stored 45.0 matches 45.0005 but not 45.002. The
      // rotation axis's own value is compared too. Testing for being inside the range makes a NaN
      // fail to match.
      const double dDiff =
          m_afGonioOffsetTableGonio[nPoint + i] - static_cast<double>(pfDatumValue[i]);
      if (!(dDiff >= -0.001 && dDiff <= 0.001)) bMatch = false;
    }
    if (bMatch) return 0;
    nPoint += nEntries;
    ++nSet;
  }
  return 1;
}

// Adds a matching set's offsets in place, for the rotation axis as well as the others. With a null
// pointer the goniometer's own datum values are changed. An array passed in must cover every axis,
// since a set can hold that many entries.
int Cgoniometer::nApplyAllGonioOffsets(float* pfDatumValue, int nRotVector) {
  if (!pfDatumValue) pfDatumValue = m_pfDatumValue;
  int nSet = 0, nPoint = 0;
  if (nFindGonioOffsets(pfDatumValue, nRotVector, nSet, nPoint) != 0) return 1;
  for (int i = 0; i < m_anGonioOffsetTableEntries[nSet]; ++i)
    pfDatumValue[i] = static_cast<float>(pfDatumValue[i] + m_afGonioOffsetTableOffset[nPoint + i]);
  return 0;
}

int Cgoniometer::nGetGonioRotOffset(float* pfDatumValue, int nRotVector, double& fRotOffset) {
  int nSet = 0, nPoint = 0;
  // Cleared first, so the caller gets an offset of 0 when no set matches.
  fRotOffset = 0.0;
  if (nFindGonioOffsets(pfDatumValue, nRotVector, nSet, nPoint) != 0) return 1;
  if (nRotVector < 0 || nRotVector >= m_anGonioOffsetTableEntries[nSet]) return 1;
  fRotOffset = m_afGonioOffsetTableOffset[nPoint + nRotVector];
  return 0;
}

// Makes a new set at nSet (point nPoint) with nNumDatum entries for
// rotation axis nRotVector: the gonio values from pfDatumValue, the offsets
// from pfRotOffsets (or 0 when null) with fRotOffset at entry nRotVector.
// 1 when the table has no room for it or the entries do not fit the axes.
int Cgoniometer::nNewOffsetSet(const float* pfDatumValue, int nRotVector, int nNumDatum,
                               int nSet, int nPoint, const double* pfRotOffsets,
                               double fRotOffset) {
  // Everything is checked before the first write, so a refused set leaves the table unchanged. A
  // search through a full table arrives here with nSet at the maximum.
  if (nSet >= ms_nMaxOffsetSets) return 1;
  if (!pfDatumValue || nNumDatum < 1 || nNumDatum > m_nNumValues) return 1;
  if (nRotVector < 0 || nRotVector >= nNumDatum) return 1;
  if (nPoint + nNumDatum > ms_nMaxOffsetEntries) return 1;
  m_anGonioOffsetTableEntries[nSet] = nNumDatum;
  // Stored counting from 1, as the header keeps it; nFindGonioOffsets adds 1 before comparing.
  m_anGonioOffsetTableRotAxis[nSet] = nRotVector + 1;
  for (int i = 0; i < nNumDatum; ++i) {
    m_afGonioOffsetTableGonio[nPoint + i] = pfDatumValue[i];
    if (i == nRotVector)
      m_afGonioOffsetTableOffset[nPoint + i] = fRotOffset;
    else
      m_afGonioOffsetTableOffset[nPoint + i] = pfRotOffsets ? pfRotOffsets[i] : 0.0;
  }
  return 0;
}

// Overwrites the rotation axis's offset in the matching set and keeps that set's other offsets.
// With no match it makes a new set whose other offsets are 0.
int Cgoniometer::nSaveGonioRotOffset(float* pfDatumValue, int nRotVector, int nNumDatum,
                                     double fRotOffset) {
  if (!pfDatumValue) pfDatumValue = m_pfDatumValue;
  int nSet = 0, nPoint = 0;
  if (nFindGonioOffsets(pfDatumValue, nRotVector, nSet, nPoint) == 0) {
    if (nRotVector < 0 || nRotVector >= m_anGonioOffsetTableEntries[nSet]) return 1;
    m_afGonioOffsetTableOffset[nPoint + nRotVector] = fRotOffset;
    return 0;
  }
  return nNewOffsetSet(pfDatumValue, nRotVector, nNumDatum, nSet, nPoint, nullptr, fRotOffset);
}

// The counterpart of nSaveGonioRotOffset: stores the offsets of the other axes and leaves the
// rotation axis's entry alone, or at 0 in a new set. The two can therefore be called in either
// order for the same datum values without undoing each other's work.
int Cgoniometer::nSaveGonioOffsets(float* pfDatumValue, int nRotVector, int nNumDatum,
                                   double* pfRotOffsets) {
  if (!pfDatumValue) pfDatumValue = m_pfDatumValue;
  if (!pfRotOffsets) return 1;
  int nSet = 0, nPoint = 0;
  if (nFindGonioOffsets(pfDatumValue, nRotVector, nSet, nPoint) == 0) {
    // Only the offsets the caller handed over are replaced.
    const int nEntries = m_anGonioOffsetTableEntries[nSet];
    const int nCopy = (nNumDatum < nEntries) ? nNumDatum : nEntries;
    for (int i = 0; i < nCopy; ++i)
      if (i != nRotVector) m_afGonioOffsetTableOffset[nPoint + i] = pfRotOffsets[i];
    return 0;
  }
  return nNewOffsetSet(pfDatumValue, nRotVector, nNumDatum, nSet, nPoint, pfRotOffsets, 0.0);
}

// Checks all counts before reading the lists. The table's own counts are cleared at the start and
// filled in at the very end, so after any failure the table reads as empty even if some of its
// lists were already overwritten.
int Cgoniometer::nLoadOffsets(Cimage_header* poHeader) {
  for (int i = 0; i <= ms_nMaxOffsetSets; ++i) m_anGonioOffsetTableEntries[i] = 0;
  if (!poHeader) return 1;
  const Cstring sEntries = m_sRelPrefix + s_pcOffsetEntries;
  // One count more than the table holds, to see a header that asks for more.
  int anCounts[ms_nMaxOffsetSets + 1] = {0};
  // The status is not needed: the counts start at 0, and a first count of 0 means there is no
  // table, which is a success.
  poHeader->nGetValue(sEntries, ms_nMaxOffsetSets + 1, anCounts);
  if (anCounts[0] == 0) return 0;

  int nSets = 0;
  int nEntries = 0;
  while (nSets < ms_nMaxOffsetSets && anCounts[nSets] != 0) {
    const int nCount = anCounts[nSets];
    // nFindGonioOffsets compares entry i with axis i, so a set cannot have more entries than there
    // are axes.
    if (nCount < 0 || nCount > m_nNumValues) {
      std::printf("ERROR Cgoniometer: %s set %d has %d entries, not 1 to %d!\n",
                  sEntries.string(), nSets + 1, nCount, m_nNumValues);
      return 1;
    }
    nEntries += nCount;
    ++nSets;
  }
  if (nSets == ms_nMaxOffsetSets && anCounts[ms_nMaxOffsetSets] != 0) {
    std::printf("ERROR Cgoniometer: %s holds more than %d sets!\n", sEntries.string(),
                ms_nMaxOffsetSets);
    return 1;
  }
  // The offset and goniometer lists are read straight into fixed arrays, so the total has to fit
  // before they are read.
  if (nEntries > ms_nMaxOffsetEntries) {
    std::printf("ERROR Cgoniometer: %s holds %d entries, more than %d!\n", sEntries.string(),
                nEntries, ms_nMaxOffsetEntries);
    return 1;
  }

  const int anStat[3] = {
      poHeader->nGetWholeArray(m_sRelPrefix + s_pcOffsetRotAxis, nSets,
                      m_anGonioOffsetTableRotAxis),
      poHeader->nGetWholeArray(m_sRelPrefix + s_pcOffsetOffset, nEntries,
                      m_afGonioOffsetTableOffset),
      poHeader->nGetWholeArray(m_sRelPrefix + s_pcOffsetGonio, nEntries,
                      m_afGonioOffsetTableGonio)};
  // Statuses of different signs must not cancel out, so count the failures.
  int nFailed = 0;
  for (int nStat : anStat)
    if (nStat != 0) ++nFailed;
  if (nFailed != 0) return nFailed;
  for (int i = 0; i < nSets; ++i) m_anGonioOffsetTableEntries[i] = anCounts[i];
  return 0;
}

// Writes the sets in use under the relative prefix, the same place nLoadOffsets reads from.
int Cgoniometer::nSaveOffsets(Cimage_header* poHeader) {
  if (!poHeader) return 1;
  int nSets = 0;
  int nEntries = 0;
  // Steps to the next set inside the sum, so nSets ends as the number of sets and nEntries as the
  // length of both lists.
  while (nSets < ms_nMaxOffsetSets && m_anGonioOffsetTableEntries[nSets] != 0)
    nEntries += m_anGonioOffsetTableEntries[nSets++];
  if (nEntries > ms_nMaxOffsetEntries) nEntries = ms_nMaxOffsetEntries;
  if (nSets > 0) {
    poHeader->nReplaceValue(m_sRelPrefix + s_pcOffsetEntries, nSets, m_anGonioOffsetTableEntries);
    poHeader->nReplaceValue(m_sRelPrefix + s_pcOffsetRotAxis, nSets, m_anGonioOffsetTableRotAxis);
    poHeader->nReplaceValue(m_sRelPrefix + s_pcOffsetOffset, nEntries,
                            m_afGonioOffsetTableOffset, 4);
    poHeader->nReplaceValue(m_sRelPrefix + s_pcOffsetGonio, nEntries,
                            m_afGonioOffsetTableGonio, 4);
  } else {
    // An empty table removes its keywords; otherwise sets left in the header from before would
    // come back at the next load.
    poHeader->nDelete(m_sRelPrefix + s_pcOffsetEntries);
    poHeader->nDelete(m_sRelPrefix + s_pcOffsetGonio);
    poHeader->nDelete(m_sRelPrefix + s_pcOffsetOffset);
    poHeader->nDelete(m_sRelPrefix + s_pcOffsetRotAxis);
  }
  return 0;
}
