// X-ray source: header reading and writing, the incident-beam vector S0 and
// its derivatives, polarisation and the listing.
#include "Csource.h"

#include <cstdio>
#include <iostream>

#include "pomrixvec.h"

const Cstring Csource::ms_sSourcePrefix("SOURCE_");
const Cstring Csource::ms_sSourceVectors("SOURCE_VECTORS");
const Cstring Csource::ms_sSourceValues("SOURCE_VALUES");
const Cstring Csource::ms_sSourcePolarz("SOURCE_POLARZ");
const Cstring Csource::ms_sSourceSpectralDispersion("SOURCE_SPECTRAL_DISPERSION");
const Cstring Csource::ms_sSourceCrossfire("SOURCE_CROSSFIRE");
const Cstring Csource::ms_sSourceSize("SOURCE_SIZE");
const Cstring Csource::ms_sSourceKey("SOURCE_KEY");
const Cstring Csource::ms_sSourceIntensity("SOURCE_INTENSITY");
const Cstring Csource::ms_sSourceRefineFlags("SOURCE_REFINE_FLAGS");

// The pointer must be null before nInitValues() runs, because that method deletes the old
// wavelength object before making a new one.
Csource::Csource() : m_poWavelength(nullptr) { nInitValues(); }

// The status of the header read is dropped here, so a caller learns of a failure from
// m_eThe_State, which is then eSource_unknown_state.
Csource::Csource(Cimage_header& oHeader) : m_poWavelength(nullptr) {
  nInitValues();
  nInitValues(oHeader);
}

Csource::~Csource() {
  delete m_poWavelength;
  m_poWavelength = nullptr;
  m_eThe_State = eSource_unknown_state;
}

int Csource::nInitValues() {
  m_eThe_State = eSource_unknown_state;
  m_sType = "";
  delete m_poWavelength;
  m_poWavelength = new Cwavelength();
  // Row 0 is the unrotated beam direction; rows 1 and 2 are the axes that vCalcGetS0 pairs with
  // rotation angles 0 and 1.
  static const float s_a3x3fDefault[3][3] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m_a3x3fVector[i][j] = s_a3x3fDefault[i][j];
  m_a2fSpectralDispersion[0] = m_a2fSpectralDispersion[1] = 0.0f;
  for (int i = 0; i < 4; ++i) {
    m_a4fCrossfire[i] = 0.0f;
    m_a4fSize[i] = 0.0f;
  }
  // Element 0 stands apart from elements 1 to 3, which form a vector that vGetPolarz normalises.
  m_a4fPolarz[0] = 0.5f;
  m_a4fPolarz[1] = 1.0f;
  m_a4fPolarz[2] = 0.0f;
  m_a4fPolarz[3] = 0.0f;
  m_fIntensity = 0.0f;
  m_a2fRotation[0] = m_a2fRotation[1] = 0.0f;
  m_sDescription = "unknown";
  m_sSource_key = "";
  return 0;
}

// Defaults are set first, so whatever the header lacks keeps its default. Any problem gives a
// return of 1 and the unknown state, but values already read stay: with only the crossfire and
// size keywords missing, nStat reaches 2, both arrays remain zero and the polarisation is still
// loaded.
int Csource::nInitValues(Cimage_header& oHeader) {
  nInitValues();
  int nStat = 0;
  if (!oHeader.bIsAvailable()) {
    std::printf("Csource ERROR: image header is not valid.  Cannot construct source!\n");
    nStat = 1;
  } else if (oHeader.bKeywordExists(ms_sSourceKey)) {
    std::printf("Csource ERROR: cannot use database key yet!\n");
    nStat = 2;
  } else {
    delete m_poWavelength;
    m_poWavelength = new Cwavelength(oHeader, ms_sSourcePrefix, true);
    if (m_poWavelength->m_eThe_Type == eWavelength_unknown_type) {
      std::printf("Csource WARNING: cannot construct wavelength!\n");
      ++nStat;
    }
    // Vectors and rotation angles are optional: the defaults stand.
    float a9fVec[9];
    // The nine values are stored row by row, so a9fVec[5] goes to row 1, column 2.
    if (oHeader.nGetWholeArray(ms_sSourceVectors, 9, a9fVec) == 0)
      for (int i = 0; i < 9; ++i) m_a3x3fVector[i / 3][i % 3] = a9fVec[i];
    float a2fRot[2];
    if (oHeader.nGetWholeArray(ms_sSourceValues, 2, a2fRot) == 0) {
      m_a2fRotation[0] = a2fRot[0];
      m_a2fRotation[1] = a2fRot[1];
    }
    // These four arrays are required: each one that cannot be read in full adds to nStat and so
    // fails the whole read.
    struct {
      const Cstring* psKey;
      int nNum;
      float* pfOut;
    } const aoRead[] = {{&ms_sSourcePolarz, 4, m_a4fPolarz},
                        {&ms_sSourceSpectralDispersion, 2, m_a2fSpectralDispersion},
                        {&ms_sSourceCrossfire, 4, m_a4fCrossfire},
                        {&ms_sSourceSize, 4, m_a4fSize}};
    for (const auto& oRead : aoRead) {
      // Reading into a temporary keeps a failed read from disturbing the default. Its size must
      // cover the largest nNum in the table.
      float a4fTmp[4];
      if (oHeader.nGetWholeArray(*oRead.psKey, oRead.nNum, a4fTmp) == 0) {
        for (int i = 0; i < oRead.nNum; ++i) oRead.pfOut[i] = a4fTmp[i];
      } else {
        std::printf("Csource WARNING: no %s keyword!\n", oRead.psKey->string());
        ++nStat;
      }
    }
  }
  if (nStat != 0) {
    m_eThe_State = eSource_unknown_state;
    return 1;
  }
  m_eThe_State = eSource_notrefined_state;
  return 0;
}

int Csource::nUpdateHeader(Cimage_header* poHeader) {
  if (!poHeader || !poHeader->bIsAvailable()) return -1;
  // The same prefix is used when the wavelength is read back in nInitValues.
  if (m_poWavelength) m_poWavelength->nUpdateHeader(poHeader, ms_sSourcePrefix);
  poHeader->nReplaceValue(ms_sSourceVectors, 9, &m_a3x3fVector[0][0], 3);
  poHeader->nReplaceValue(ms_sSourceValues, 2, m_a2fRotation, 4);
  poHeader->nReplaceValue(ms_sSourcePolarz, 4, m_a4fPolarz);
  poHeader->nReplaceValue(ms_sSourceSpectralDispersion, 2, m_a2fSpectralDispersion, 5);
  poHeader->nReplaceValue(ms_sSourceCrossfire, 4, m_a4fCrossfire, 4);
  poHeader->nReplaceValue(ms_sSourceSize, 4, m_a4fSize, 4);
  return 0;
}

// pfS0 receives three values. pfDeriv may be null; otherwise it needs room for 18, nine per
// rotation angle, which are passed on without being multiplied by the beam direction.
void Csource::vCalcGetS0(double* pfS0, double* pfDeriv) {
  double a3x3dVec[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a3x3dVec[i][j] = m_a3x3fVector[i][j];
  double a9dRot[9];
  // The third angle is fixed at zero about the beam direction itself, so no derivative is
  // requested for it.
  vConv3Rot3Vec3DMat3D(static_cast<double>(m_a2fRotation[0]),
                       static_cast<double>(m_a2fRotation[1]), 0.0, a3x3dVec[1],
                       a3x3dVec[2], a3x3dVec[0], a9dRot, pfDeriv,
                       pfDeriv ? pfDeriv + 9 : nullptr, nullptr);
  vMulMat3DVec3D(a9dRot, a3x3dVec[0], pfS0);
  // Row 0 may come from a header at any length; (0, 0, 2) at zero angles gives (0, 0, 1).
  fNormVec3D(pfS0);
}

void Csource::vCalcGetS0(float* pfS0, float* pfDeriv) {
  double a3dS0[3];
  double a18dDeriv[18];
  vCalcGetS0(a3dS0, pfDeriv ? a18dDeriv : nullptr);
  for (int i = 0; i < 3; ++i) pfS0[i] = static_cast<float>(a3dS0[i]);
  if (pfDeriv)
    for (int i = 0; i < 18; ++i) pfDeriv[i] = static_cast<float>(a18dDeriv[i]);
}

// Row 0 is copied as stored, without the normalisation that vCalcGetS0 applies.
void Csource::vCalcGetUnrotatedS0(double* pfS0) {
  for (int i = 0; i < 3; ++i) pfS0[i] = m_a3x3fVector[0][i];
}

// Normalises the stored vector in place, so later listings and header updates show the new values:
// 0.5, 0, 2, 0 becomes 0.5, 0, 1, 0.
void Csource::vGetPolarz(float* pfPol) {
  fNormVec3D(&m_a4fPolarz[1]);
  for (int i = 0; i < 4; ++i) pfPol[i] = m_a4fPolarz[i];
}

void Csource::vSetRotation(float fRot0, float fRot1) {
  m_a2fRotation[0] = fRot0;
  m_a2fRotation[1] = fRot1;
}

// Shifts only the two rotation angles: 1.0 with 0.5 added and 0.2 subtracted becomes 1.3.
int Csource::nDiff(Csource& oSourceAdd, Csource& oSourceSubtract) {
  for (int i = 0; i < 2; ++i)
    m_a2fRotation[i] += oSourceAdd.m_a2fRotation[i] - oSourceSubtract.m_a2fRotation[i];
  return 0;
}

namespace {

void vListValues(const char* pcLabel, int nNum, const float* pfValues) {
  std::cout << pcLabel;
  for (int i = 0; i < nNum; ++i) {
    if (i > 0) std::cout << ", ";
    std::cout << pfValues[i];
  }
  std::cout << std::endl;
}

}  // namespace

int Csource::nList(int nFlag) {
  // Flushing stdout first keeps earlier printf messages ahead of the stream output below.
  std::fflush(stdout);
  std::cout << "\nSource listing: \n\n";
  if (m_poWavelength) m_poWavelength->nList(nFlag);
  // A positive nFlag gives the short listing, without direction, dispersion, crossfire and size.
  if (nFlag <= 0) {
    vListValues("   Direction vector: ", 3, m_a3x3fVector[0]);
    vListValues("Spectral Dispersion: ", 2, m_a2fSpectralDispersion);
    vListValues("          Crossfire: ", 4, m_a4fCrossfire);
  }
  vListValues("       Polarization: ", 4, m_a4fPolarz);
  if (nFlag <= 0) vListValues("               Size: ", 4, m_a4fSize);
  vListValues("          Intensity: ", 1, &m_fIntensity);
  std::cout << std::flush;
  return 0;
}
