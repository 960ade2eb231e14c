// Detector peak-area profile: strong-spot records averaged over the detector.

#include <cstdio>
#include <cstdlib>

#include "C3Ddata.h"
#include "C3DdataDetectorProfile.h"
#include "C3Ddata_fit.h"
#include "Cimage_header.h"

// Keeps averaged peak shapes, intensities and backgrounds as a function of detector position. Spot
// records enter an interpolating mesh through nAddPeakArea, which drops them silently until
// nInitPeakAreas has run. Lookups try the mesh first, then a 5x5 grid, then a built-in default
// record. nPrintPeakAreas samples those lookups into the grid, nUpdateHeader writes the grid to an
// image header, and nInitValues restores it in a later run. The names below become header
// keywords, so their order must match the field indices and changing one breaks the reading of
// existing headers.
const char* const C3DdataDetectorArea::ms_apcFieldNames[C3DdataDetectorArea::ms_nNumFields] = {
    "EllipsoidA00", "EllipsoidA10", "EllipsoidA01",    "EllipsoidA11",
    "Ellipsoidb0",  "Ellipsoidb1",  "Ellipsoidc",      "Intensity",
    "Sigma",        "Background",   "BackgroundSigma", "Size0",
    "Size1",        "Size2",        "Shoebox0",        "Shoebox1"};

void C3DdataDetectorArea::vZero() {
  for (double& d : m_afField) d = 0.0;
}

// Fills in the stand-by record that nGetPeakArea hands out when neither mesh nor grid can answer.
// The fields not set here, such as the off-diagonal terms and the linear part, rely on the zeros
// from vZero.
void C3DdataDetectorArea::vDup() {
  vZero();
  m_afField[nSize0] = 12.0;
  // The circle of radius Size0.
  m_afField[nEllipsoidA00] = 1.0 / (m_afField[nSize0] * m_afField[nSize0]);
  // Both diagonal terms are 1/144, about 0.00694, so a point 12 pixels from the centre evaluates
  // to 1, the value that marks the ellipse edge.
  m_afField[nEllipsoidA11] = m_afField[nEllipsoidA00];
  m_afField[nIntensity] = 1000.0;
  m_afField[nSigma] = 100.0;
  m_afField[nBackground] = 10.0;
  m_afField[nBackgroundSigma] = 1.0;
  m_afField[nSize1] = 12.0;
  m_afField[nSize2] = 1.0;
  m_afField[nShoebox0] = 30.0;
  m_afField[nShoebox1] = 30.0;
}

// Moves one field between this record and a blank-separated value list. Writing appends to
// sValues; reading takes one token off its front, so repeated calls walk through the list. Returns
// 1 for a field index out of range or a token that is not a number.
int C3DdataDetectorArea::nReadWriteHeader(bool bRead, int nField, Cstring& sValues,
                                          Cstring& sName) {
  if (nField < 0 || nField >= ms_nNumFields) return 1;
  if (!bRead) {
    if (sName.length() == 0) sName = ms_apcFieldNames[nField];
    char acBuf[64];
    // The trailing blank separates this value from the next one. With five decimals, 1/144 is
    // written as 0.00694.
    snprintf(acBuf, sizeof(acBuf), "%.5lf ", m_afField[nField]);
    sValues += acBuf;
    return 0;
  }
  // When reading, an empty sName turns the call into a name query: nothing is taken from sValues
  // and the record stays as it is.
  if (sName.length() == 0) {
    sName = ms_apcFieldNames[nField];
    return 0;
  }
  const char* pc = sValues.string();
  while (*pc == ' ') pc++;
  const char* pcBlank = pc;
  while (*pcBlank != '\0' && *pcBlank != ' ') pcBlank++;
  Cstring sToken(pc, static_cast<int>(pcBlank - pc));
  // Steps over one separating blank but never past the terminating null. The copy is made before
  // sValues is overwritten because pcBlank was derived from its string.
  Cstring sRest(*pcBlank == ' ' ? pcBlank + 1 : pcBlank);
  double dValue = 0.0;
  int nRead = sscanf(sToken.string(), "%lf", &dValue);
  // The token is consumed even when it fails to parse, while the field keeps its old value.
  sValues = sRest;
  if (nRead != 1) return 1;
  m_afField[nField] = dValue;
  return 0;
}

// ---------------------------------------------------------------------------

C3DdataDetectorProfile::C3DdataDetectorProfile(int nDim0, int nDim1)
    : m_bMeshReady(false), m_bAreasLoaded(false), m_nLastNumContrib(0) {
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 5; j++) {
      m_aoPeakArea[i][j].vZero();
      m_aoPeakAreaSigma[i][j].vZero();
    }
  m_a2nDetDim[0] = nDim0;
  m_a2nDetDim[1] = nDim1;
  // Without a positive first dimension no mesh is set up, and lookups return defaults until
  // nInitPeakAreas or nInitValues supplies something.
  if (nDim0 > 0) nInitPeakAreas(nDim0, nDim1);
}

int C3DdataDetectorProfile::nInitPeakAreas(int nDim0, int nDim1) {
  m_a2nDetDim[0] = nDim0;
  m_a2nDetDim[1] = nDim1;
  m_oMesh.vSetInterpConditions(10, 0.0);
  m_oMesh.vInit(10, C3DdataDetectorArea::ms_nNumFields, 0.0, nDim0, 0.0, nDim1);
  m_bMeshReady = true;
  return 0;
}

// Returns 1 and stores nothing when the first ellipse term is zero, which is taken as no ellipse.
// A return of 0 does not prove storage, since the mesh may not be ready.
int C3DdataDetectorProfile::nAddPeakArea(int nX, int nY, C3Ddata& oShoebox) {
  if (oShoebox.m_a2x2fEllipsoidA[0][0] == 0.0f) return 1;
  C3DdataDetectorArea oRec;
  double* pd = oRec.m_afField;
  pd[C3DdataDetectorArea::nEllipsoidA00] = oShoebox.m_a2x2fEllipsoidA[0][0];
  pd[C3DdataDetectorArea::nEllipsoidA10] = oShoebox.m_a2x2fEllipsoidA[0][1];
  pd[C3DdataDetectorArea::nEllipsoidA01] = oShoebox.m_a2x2fEllipsoidA[1][0];
  pd[C3DdataDetectorArea::nEllipsoidA11] = oShoebox.m_a2x2fEllipsoidA[1][1];
  pd[C3DdataDetectorArea::nEllipsoidb0] = oShoebox.m_a2fEllipsoidb[0];
  pd[C3DdataDetectorArea::nEllipsoidb1] = oShoebox.m_a2fEllipsoidb[1];
  pd[C3DdataDetectorArea::nEllipsoidc] = oShoebox.m_fEllipsoidc;
  pd[C3DdataDetectorArea::nIntensity] = oShoebox.m_fPeakIntensity;
  pd[C3DdataDetectorArea::nSigma] = oShoebox.m_fPeakIntensitySigma;
  pd[C3DdataDetectorArea::nBackground] = oShoebox.m_fAvgBackgroundAvg;
  pd[C3DdataDetectorArea::nBackgroundSigma] = oShoebox.m_fAvgBackgroundSigma;
  // Relies on the three size fields having consecutive indices.
  for (int i = 0; i < 3; i++) pd[C3DdataDetectorArea::nSize0 + i] = oShoebox.m_a3fPeakSize[i];
  pd[C3DdataDetectorArea::nShoebox0] = oShoebox.m_nExt[0];
  pd[C3DdataDetectorArea::nShoebox1] = oShoebox.m_nExt[1];
  if (m_bMeshReady) m_oMesh.nAdd(nX, nY, pd, nullptr);
  return 0;
}

// Maps a pixel to its grid cell. With a dimension of 3000, pixel 1500 gives 7500 / 3000 = 2; pixel
// 3000 gives 5 and is clamped to 4. The product is formed in 64 bits so large coordinates cannot
// overflow, and an unset dimension selects cell 0.
void C3DdataDetectorProfile::vGridCell(int nX, int nY, int* pnI, int* pnJ) const {
  int nI = m_a2nDetDim[0] > 0 ? static_cast<int>(static_cast<int64_t>(nX) * 5 / m_a2nDetDim[0]) : 0;
  int nJ = m_a2nDetDim[1] > 0 ? static_cast<int>(static_cast<int64_t>(nY) * 5 / m_a2nDetDim[1]) : 0;
  *pnI = nI < 0 ? 0 : (nI > 4 ? 4 : nI);
  *pnJ = nJ < 0 ? 0 : (nJ > 4 ? 4 : nJ);
}

// Returns the mesh level that answered, 0 for a grid value, or -1 when oArea holds only defaults.
// Also sets m_nLastNumContrib, which the table printer reads right after each call.
int C3DdataDetectorProfile::nGetPeakArea(int nX, int nY, C3DdataDetectorArea& oArea,
                                         C3DdataDetectorArea* poSigma, int nLevelToUse) {
  if (poSigma != nullptr) poSigma->vZero();
  if (m_bMeshReady) {
    double* pdSigma = poSigma != nullptr ? poSigma->m_afField : nullptr;
    int nLevel = m_oMesh.nGet(nX, nY, oArea.m_afField, pdSigma, nLevelToUse);
    // A specific level that yields nothing is retried with -1, the same value the detector-centre
    // overload passes.
    if (nLevel < 0 && nLevelToUse >= 0)
      nLevel = m_oMesh.nGet(nX, nY, oArea.m_afField, pdSigma, -1);
    if (nLevel >= 0) {
      m_nLastNumContrib = m_oMesh.m_anInterpCounts.size() > 0 ? m_oMesh.m_anInterpCounts.last() : 0;
      return nLevel;
    }
  }
  if (m_bAreasLoaded) {
    int nI, nJ;
    vGridCell(nX, nY, &nI, &nJ);
    oArea = m_aoPeakArea[nI][nJ];
    if (poSigma != nullptr) *poSigma = m_aoPeakAreaSigma[nI][nJ];
    m_nLastNumContrib = 1;
    return 0;
  }
  m_nLastNumContrib = 0;
  oArea.vDup();
  if (poSigma != nullptr) poSigma->vZero();
  return -1;
}

int C3DdataDetectorProfile::nGetPeakArea(C3DdataDetectorArea& oArea) {
  return nGetPeakArea(m_a2nDetDim[0] / 2, m_a2nDetDim[1] / 2, oArea, nullptr, -1);
}


// Does more than print: it resamples all 25 cells and replaces the stored grid, which
// nUpdateHeader depends on. bNoPrint silences the table but not the first warning. Returns 1, with
// the grid unchanged, when the detector centre has only defaults to offer.
int C3DdataDetectorProfile::nPrintPeakAreas(bool bNoPrint, double fRotScale) {
  C3DdataDetectorArea oArea, oSigma, oSum;
  if (nGetPeakArea(oArea) == -1) {
    printf("WARNING:  No strong spots found on first pass of integration:  Using estimated defaults!\n");
    if (!bNoPrint) printf("WARNING: Cannot Print strong peak table.\n");
    return 1;
  }
  const char* pcRule =
      "===============================================================================\n";
  if (!bNoPrint) {
    printf("\nStrong peak info listing\n");
    printf("%s", pcRule);
    printf("  Pix  Pix  Num  Counts  Sigma Back Back Box Box Major Minor  Rot. Shift Shift\n");
    printf("  [0]  [1]                      Avg  Sig [0] [1]  Axis  Axis  Axis   [0]   [1]\n");
    printf("%s", pcRule);
  }
  // New mesh records make the old grid obsolete, so cells the mesh cannot answer now get defaults
  // instead of stale values. Without new records the loaded grid stays active and is sampled back
  // into itself.
  if (m_oMesh.m_nNumContrib > 0) m_bAreasLoaded = false;
  oSum.vZero();
  // Results are collected aside because nGetPeakArea may still be reading the stored grid during
  // the loop.
  C3DdataDetectorArea aoNew[5][5], aoNewSigma[5][5];
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 5; j++) {
      int nX = static_cast<int>(m_a2nDetDim[0] * (i + 0.5) / 5.0);
      int nY = static_cast<int>(m_a2nDetDim[1] * (j + 0.5) / 5.0);
      nGetPeakArea(nX, nY, aoNew[i][j], &aoNewSigma[i][j], 4);
      if (!bNoPrint) {
        printf(" %4d %4d %4d", nX, nY, m_nLastNumContrib);
        const double* pd = aoNew[i][j].m_afField;
        double adA[4] = {pd[0], pd[1], pd[2], pd[3]}, adB[2] = {pd[4], pd[5]};
        double adCentre[2] = {0.0, 0.0}, adAxes[2] = {0.0, 0.0}, dTilt = 0.0;
        if (!c3dfit::bEllipseAxes(adA, adB, pd[6], adCentre, adAxes, &dTilt))
          adCentre[0] = adCentre[1] = adAxes[0] = adAxes[1] = 0.0;
        // The axes are semi-axes and are doubled to full lengths, so the default record prints as
        // 24.0 by 24.0.
        printf(" %7.0f %6.0f %4.0f %4.0f %3d %3d %5.1f %5.1f %5.1f %5.1f %5.1f\n",
               pd[C3DdataDetectorArea::nIntensity], pd[C3DdataDetectorArea::nSigma],
               pd[C3DdataDetectorArea::nBackground], pd[C3DdataDetectorArea::nBackgroundSigma],
               static_cast<int>(pd[C3DdataDetectorArea::nShoebox0]),
               static_cast<int>(pd[C3DdataDetectorArea::nShoebox1]), 2.0 * adAxes[0],
               2.0 * adAxes[1], fRotScale * pd[C3DdataDetectorArea::nSize2], adCentre[0],
               adCentre[1]);
      }
      for (int f = 0; f < C3DdataDetectorArea::ms_nNumFields; f++)
        oSum.m_afField[f] += aoNew[i][j].m_afField[f];
    }
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 5; j++) {
      m_aoPeakArea[i][j] = aoNew[i][j];
      m_aoPeakAreaSigma[i][j] = aoNewSigma[i][j];
    }
  if (!bNoPrint) {
    // The ellipse in the summary row comes from averaged coefficients, not from averaging the 25
    // printed axes. Cells that fell back to defaults count as well.
    for (double& d : oSum.m_afField) d /= 25.0;
    const double* pd = oSum.m_afField;
    double adA[4] = {pd[0], pd[1], pd[2], pd[3]}, adB[2] = {pd[4], pd[5]};
    double adCentre[2] = {0.0, 0.0}, adAxes[2] = {0.0, 0.0}, dTilt = 0.0;
    if (!c3dfit::bEllipseAxes(adA, adB, pd[6], adCentre, adAxes, &dTilt))
      adCentre[0] = adCentre[1] = adAxes[0] = adAxes[1] = 0.0;
    printf("%s", pcRule);
    printf(" %4s %4s %4s %7.0f %6.0f %4.0f %4.0f %3d %3d %5.1f %5.1f %5.1f %5.1f %5.1f\n", " All",
           "area", "avg:", pd[C3DdataDetectorArea::nIntensity], pd[C3DdataDetectorArea::nSigma],
           pd[C3DdataDetectorArea::nBackground], pd[C3DdataDetectorArea::nBackgroundSigma],
           static_cast<int>(pd[C3DdataDetectorArea::nShoebox0]),
           static_cast<int>(pd[C3DdataDetectorArea::nShoebox1]), 2.0 * adAxes[0],
           2.0 * adAxes[1], fRotScale * pd[C3DdataDetectorArea::nSize2], adCentre[0],
           adCentre[1]);
    printf("%s", pcRule);
    fflush(stdout);
  }
  m_bAreasLoaded = true;
  return 0;
}

// Writes one keyword per field, DA_ for values and DAV_ for their sigmas, each with 25 numbers and
// the first grid index varying slowest. Fails before touching the header when there is nothing to
// store.
int C3DdataDetectorProfile::nUpdateHeader(Cimage_header& oHeader) {
  if (nPrintPeakAreas(true, 1.0) != 0) return 1;
  for (int nPrefix = 0; nPrefix < 2; nPrefix++) {
    const char* pcPrefix = nPrefix == 0 ? "DA_" : "DAV_";
    C3DdataDetectorArea(*paoGrid)[5] = nPrefix == 0 ? m_aoPeakArea : m_aoPeakAreaSigma;
    for (int f = 0; f < C3DdataDetectorArea::ms_nNumFields; f++) {
      // sName starts empty so that the first write call fills in the field name.
      Cstring sValues, sName;
      for (int i = 0; i < 5; i++)
        for (int j = 0; j < 5; j++) paoGrid[i][j].nReadWriteHeader(false, f, sValues, sName);
      if (oHeader.nReplaceValue(Cstring(pcPrefix) + sName, sValues) != 0) return 1;
    }
  }
  if (oHeader.nReplaceValue(Cstring("DA_DIM0"), m_a2nDetDim[0]) != 0) return 1;
  if (oHeader.nReplaceValue(Cstring("DA_DIM1"), m_a2nDetDim[1]) != 0) return 1;
  return 0;
}

int C3DdataDetectorProfile::nInitValues(Cimage_header& oHeader) {
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 5; j++) {
      m_aoPeakArea[i][j].vZero();
      m_aoPeakAreaSigma[i][j].vZero();
    }
  // Cleared up front so that a failed read leaves the grid unused by lookups.
  m_bAreasLoaded = false;
  if (oHeader.nGetValue(Cstring("DA_DIM0"), &m_a2nDetDim[0]) != 0) return 1;
  if (oHeader.nGetValue(Cstring("DA_DIM1"), &m_a2nDetDim[1]) != 0) return 1;
  for (int nPrefix = 0; nPrefix < 2; nPrefix++) {
    const char* pcPrefix = nPrefix == 0 ? "DA_" : "DAV_";
    C3DdataDetectorArea(*paoGrid)[5] = nPrefix == 0 ? m_aoPeakArea : m_aoPeakAreaSigma;
    bool bEnd = false;
    for (int f = 0; f < C3DdataDetectorArea::ms_nNumFields && !bEnd; f++) {
      Cstring sKeyword = Cstring(pcPrefix) + C3DdataDetectorArea::ms_apcFieldNames[f];
      Cstring sValues;
      if (oHeader.nGetValue(sKeyword, &sValues) != 0) {
        // The sigma set is optional: if its first keyword is absent the sigmas stay zero. A
        // missing DA_ keyword, or a gap later in the DAV_ set, is an error.
        if (nPrefix == 1 && f == 0) {
          bEnd = true;
          break;
        }
        return 1;
      }
      const char* pc = sValues.string();
      while (*pc == ' ') pc++;
      if (*pc == '\0') break;  // empty from the start: no more fields of this prefix
      // The name must not be empty here, or nReadWriteHeader would only report the name and
      // consume no value.
      Cstring sName(C3DdataDetectorArea::ms_apcFieldNames[f]);
      // Same order as nUpdateHeader writes, so value 7 goes to cell [1][2]. Fewer than 25 values
      // is an error; extra ones are ignored.
      for (int n = 0; n < 25; n++) {
        const char* pcLeft = sValues.string();
        while (*pcLeft == ' ') pcLeft++;
        if (*pcLeft == '\0') return 1;
        if (paoGrid[n / 5][n % 5].nReadWriteHeader(true, f, sValues, sName) != 0) return 1;
      }
    }
  }
  m_bAreasLoaded = true;
  return 0;
}
