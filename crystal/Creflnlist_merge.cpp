// Reflection lists: merging by field name, re-indexing, resolution from the
// cell or the detector, and the spot edits of an interactive display.

#include <cmath>
#include <cstdio>
#include <vector>

#include "Ccrystal.h"
#include "Cdetector.h"
#include "Cimage_header.h"
#include "Crefln.h"
#include "Creflnlist.h"
#include "Csource.h"
#include "pomrixvec.h"

// Merges reflection lists whose field sets differ, and fills or edits fields of one list. Fields
// are matched by name and type: nExpandRefln adds the fields this list lacks, while
// nInsertListFrom maps this list's fields to those of the other list and passes each row to
// nInsertReflnFrom. A caller who wants the new fields filled has to expand first, since the
// mapping covers only fields this list already has. The resolution methods add their own float
// field on demand. The spot methods prefer observed to calculated pixel fields and set
// m_bNeedsSaving when they change the list.
int Creflnlist::nExpandRefln(const Creflnlist& oOther, const char* pcSelectIn) {
  const char* pcSel = pcSelectIn ? pcSelectIn : oOther.m_pcSelect;
  std::vector<Cstring> avecNames[3];
  const eReflnFieldType aeTypes[3] = {eReflnField_int_type, eReflnField_float_type, eReflnField_Cstring_type};
  const int anCounts[3] = {oOther.m_nIntReflnFields, oOther.m_nFloatReflnFields, oOther.m_nCstringReflnFields};
  const Cstring* apsNames[3] = {oOther.m_psIntNames, oOther.m_psFloatNames, oOther.m_psCstringNames};
  int nByte = 0;
  for (int t = 0; t < 3; t++) {
    // nByte advances in the loop header, so a field skipped by continue still uses up its
    // selection byte. With 3 int and 4 float fields, float field 1 is tested against byte 4.
    for (int i = 0; i < anCounts[t]; i++, nByte++) {
      // A field takes part when its byte in the given selection equals the one in the other list's
      // own m_pcSelect. Without an argument both are the same array, and no field is left out
      // here.
      if (pcSel && oOther.m_pcSelect && pcSel[nByte] != oOther.m_pcSelect[nByte]) continue;
      if (nGetFieldIndex(apsNames[t][i], aeTypes[t]) >= 0) continue;
      avecNames[t].push_back(apsNames[t][i]);
    }
  }
  if (avecNames[0].empty() && avecNames[1].empty() && avecNames[2].empty()) return 0;
  return nExpandRefln(static_cast<int>(avecNames[0].size()), avecNames[0].data(),
                      static_cast<int>(avecNames[1].size()), avecNames[1].data(),
                      static_cast<int>(avecNames[2].size()), avecNames[2].data());
}

// Goes through the first nNumToInsert reflections of oReflnlist, in pnSortOrder if given, and
// inserts those with the wanted selection value. The count limits the rows looked at, not the rows
// inserted: of 10 requested with 3 unselected, 7 go in. The first nonzero status ends the loop and
// is returned.
int Creflnlist::nInsertListFrom(Creflnlist& oReflnlist, const char* pcSelectIn, const int* pnSortOrder,
                                int nNumToInsert) {
  // One scratch reflection serves all rows. The copying never writes a field that has no
  // counterpart in the other list.
  Crefln oScratch(this);

  delete[] m_pnIntFieldsRelative;
  delete[] m_pnFloatFieldsRelative;
  delete[] m_pnCstringFieldsRelative;
  // At least one element is allocated even for a type without fields, because nInsertReflnFrom
  // takes a null pointer to mean that there is no map.
  m_pnIntFieldsRelative = new int[m_nIntReflnFields > 0 ? m_nIntReflnFields : 1];
  m_pnFloatFieldsRelative = new int[m_nFloatReflnFields > 0 ? m_nFloatReflnFields : 1];
  m_pnCstringFieldsRelative = new int[m_nCstringReflnFields > 0 ? m_nCstringReflnFields : 1];
  // A name the other list does not have gives a negative index, which nInsertReflnFrom skips.
  for (int i = 0; i < m_nIntReflnFields; i++)
    m_pnIntFieldsRelative[i] = oReflnlist.nGetFieldIndex(m_psIntNames[i], eReflnField_int_type);
  for (int i = 0; i < m_nFloatReflnFields; i++)
    m_pnFloatFieldsRelative[i] = oReflnlist.nGetFieldIndex(m_psFloatNames[i], eReflnField_float_type);
  for (int i = 0; i < m_nCstringReflnFields; i++)
    m_pnCstringFieldsRelative[i] = oReflnlist.nGetFieldIndex(m_psCstringNames[i], eReflnField_Cstring_type);

  const char* pcSel = pcSelectIn ? pcSelectIn : oReflnlist.m_pcSelect;
  // The last selection byte, after those of the fields, is the value a reflection's m_nSelect must
  // equal to be taken. Without selection bytes that value is 0.
  const char cSelect = pcSel ? pcSel[oReflnlist.m_nTotalFieldsPlus1 - 1] : 0;
  // A negative or too large count means the whole list. The count is fixed before anything is
  // inserted, so a list inserted into itself does not chase its own growth, and the copy of the
  // sort order below stays within one entry per reflection.
  if (nNumToInsert < 0 || nNumToInsert > oReflnlist.nGetNumReflns()) nNumToInsert = oReflnlist.nGetNumReflns();
  int nStat = nExpand(nNumToInsert + 200);
  // Inserting drops this list's own sort index: an order given as that
  // index is copied first.
  std::vector<int> anOrder;
  if (pnSortOrder != NULL && pnSortOrder == m_pnSortIndex) {
    anOrder.assign(pnSortOrder, pnSortOrder + nNumToInsert);
    pnSortOrder = anOrder.data();
  }
  for (int i = 0; i < nNumToInsert && nStat == 0; i++) {
    int nRef = pnSortOrder ? pnSortOrder[i] : i;
    Crefln* poOther = oReflnlist.poGetReflnSafe(nRef);
    if (!poOther) continue;
    if (poOther->m_nSelect == cSelect) nStat = nInsertReflnFrom(oScratch, *poOther);
  }
  vUpdateFieldIndices();
  nAddExtra(oReflnlist);
  return nStat;
}

// Copies the mapped fields into oReflnNative and inserts it. The maps are those nInsertListFrom
// built last, so they fit only reflections of that other list, and only while the fields of both
// lists stay the same.
int Creflnlist::nInsertReflnFrom(Crefln& oReflnNative, Crefln& oReflnOther) {
  const int nOtherInts = oReflnOther.nGetNumIntFields();
  const int nOtherStrings = oReflnOther.nGetNumStringFields();
  if (m_pnIntFieldsRelative)
    for (int i = 0; i < m_nIntReflnFields; i++) {
      int n = m_pnIntFieldsRelative[i];
      if (n >= 0 && n < nOtherInts) oReflnNative.vSetField(i, oReflnOther.nGetField(n));
    }
  if (m_pnFloatFieldsRelative)
    for (int i = 0; i < m_nFloatReflnFields; i++) {
      int n = m_pnFloatFieldsRelative[i];
      if (n >= 0 && n < oReflnOther.nGetNumFloatSlots()) oReflnNative.vSetField(i, oReflnOther.fGetField(n));
    }
  if (m_pnCstringFieldsRelative)
    for (int i = 0; i < m_nCstringReflnFields; i++) {
      int n = m_pnCstringFieldsRelative[i];
      if (n >= 0 && n < nOtherStrings) oReflnNative.vSetField(i, oReflnOther.sGetField(n));
    }
  return nInsert(&oReflnNative, -1);
}

int Creflnlist::nReindex(const float* pfMatIn) {
  for (int i = 0; i < m_nNumReflns; i++) m_ppoTheReflns[i]->vReindex(pfMatIn);
  return 0;
}

// The matrix is narrowed to float for the other overload, so double input brings no extra
// precision.
int Creflnlist::nReindex(const double* pfMatIn) {
  float a9f[9];
  vCopyMat3D(pfMatIn, a9f);
  return nReindex(a9f);
}

// The length of B times (h, k, l) is the inverse of the lattice spacing, so the inverse of that
// length is stored as the resolution.
int Creflnlist::nAddResol(Ccrystal& oCrystal) {
  int nField = nExpandGetField(ms_sfResolution, eReflnField_float_type);
  if (oCrystal.m_eThe_State == eCrystal_unknown_state) return -1;
  if (nField < 0) return -1;
  oCrystal.nCalcBMatrix(1.0);
  double a9dB[9];
  oCrystal.vGetBMatrix(a9dB);
  for (int i = 0; i < m_nNumReflns; i++) {
    Crefln* po = m_ppoTheReflns[i];
    double a3dH[3] = {static_cast<double>(po->nGetH()), static_cast<double>(po->nGetK()),
                      static_cast<double>(po->nGetL())};
    double a3dX[3];
    vMulMat3DVec3D(a9dB, a3dH, a3dX);
    double dLen = fLenVec3D(a3dX);
    // A length of 0.25 gives 4.0. Indices 0 0 0 give length zero, and 99999.99 then stands for the
    // infinite spacing.
    po->vSetField(nField, static_cast<float>(dLen == 0.0 ? 99999.99 : 1.0 / dLen));
  }
  return 0;
}

// Takes the resolution from where each spot lies on the detector, not from its indices. Detector
// and source are both built from the header, so the result depends on the geometry stored there.
int Creflnlist::nAddDetResol(Cimage_header* poHeader) {
  if (!poHeader || !poHeader->bIsAvailable()) return -1;
  Cstring sPrefix;
  if (poHeader->nGetValue(Cdetector::ms_sDetectorNames, 1, &sPrefix) != 0) sPrefix = "";
  Cdetector oDetector(*poHeader, sPrefix, true, true);
  Csource oSource(*poHeader);
  if (!oDetector.bIsAvailable() || !oSource.bIsAvailable()) return -1;
  float a3fS0[3];
  oSource.vCalcGetS0(a3fS0);
  const double dWave = oSource.fGetWavelength(0);
  float fMin = 0.0f, fMax = 0.0f, fMaxEdge = 0.0f;
  (void)oDetector.nGetResolution(a3fS0, &fMin, &fMax, &fMaxEdge);
  int nField = nExpandGetField(ms_sfDetResolution, eReflnField_float_type);
  if (nField < 0) return -1;
  int nPx0 = m_nFI_fCalcPx0;
  int nPx1 = m_nFI_fCalcPx1;
  if (m_nFI_fObsPx0 > 0) nPx0 = m_nFI_fObsPx0;
  if (m_nFI_fObsPx1 > 0) nPx1 = m_nFI_fObsPx1;
  if (nPx0 < 0 || nPx1 < 0) return -1;
  for (int i = 0; i < m_nNumReflns; i++) {
    Crefln* po = m_ppoTheReflns[i];
    double dReso = oDetector.fCalcGetResolution(po->fGetField(nPx0), po->fGetField(nPx1), a3fS0);
    // The detector's value is scaled by the wavelength before it is stored: 2.0 at a wavelength of
    // 1.5 becomes 3.0.
    po->vSetField(nField, static_cast<float>(dReso * dWave));
  }
  return 0;
}

void Creflnlist::LoadViewOptions(Cstring csInColor, Cstring csBeforeColor, Cstring csAfterColor, Cstring csObsShape,
                                 Cstring csCalShape) {
  m_csInColor = csInColor;
  m_csBeforeColor = csBeforeColor;
  m_csAfterColor = csAfterColor;
  m_csObsShape = csObsShape;
  m_csCalShape = csCalShape;
}

namespace {

// Position of the reflection nearest to (x, y) in two float fields (the
// second left out when -1), strictly closer than the starting distance.
int nClosest(const Creflnlist& oList, float x, float y, int nField0, int nField1, double dStart) {
  int nBest = -1;
  // Distances stay squared, so dStart has to be a squared distance too. The comparison below is
  // strict: of two equally near reflections the earlier one wins, and -1 remains when none gets
  // below dStart.
  double dBest = dStart;
  for (int i = 0; i < oList.nGetNumReflns(); i++) {
    const Crefln& o = oList[i];
    double d0 = o.fGetField(nField0) - x;
    double dDist = d0 * d0;
    if (nField1 >= 0) {
      double d1 = o.fGetField(nField1) - y;
      dDist += d1 * d1;
    }
    if (dDist < dBest) {
      dBest = dDist;
      nBest = i;
    }
  }
  return nBest;
}

}  // namespace

// Returns the position the deleted reflection had, or -1 when the pixel fields are missing or no
// spot is near enough.
int Creflnlist::nDeleteSpot(float fPx0, float fPx1) {
  int nF0, nF1;
  if (nGetFieldIndex(ms_sfObsPx0, eReflnField_float_type) >= 0) {
    nF0 = m_nFI_fObsPx0;
    nF1 = m_nFI_fObsPx1;
  } else {
    nF0 = m_nFI_fCalcPx0;
    nF1 = m_nFI_fCalcPx1;
  }
  if (nF0 < 0 || nF1 < 0) return -1;
  // 625 is 25 squared. An offset of (15, 20) gives 225 + 400 = 625 and is just too far; (15, 19)
  // gives 586 and is found.
  int nBest = nClosest(*this, fPx0, fPx1, nF0, nF1, 625.0);
  if (nBest < 0) return -1;
  nDelete(nBest);
  m_bNeedsSaving = true;
  return nBest;
}

// Two coordinates of -1 select the pixel fields as nDeleteSpot does; otherwise they are indices of
// the float fields to search. The result points to the list's own reflection, so changes made
// through it change the list.
Crefln* Creflnlist::poGetClosestRefln(float x, float y, int nCoord1, int nCoord2) {
  int nF0 = nCoord1, nF1 = nCoord2;
  if (nCoord1 == -1 && nCoord2 == -1) {
    if (nGetFieldIndex(ms_sfObsPx0, eReflnField_float_type) >= 0) {
      nF0 = m_nFI_fObsPx0;
      nF1 = m_nFI_fObsPx1;
    } else {
      nF0 = m_nFI_fCalcPx0;
      nF1 = m_nFI_fCalcPx1;
    }
    if (nF0 < 0 || nF1 < 0) return NULL;
  }
  // A negative nF1 is let through, since nClosest then compares the first field alone; nF0 has to
  // be a valid index.
  if (nF0 < 0 || nF0 >= m_nFloatReflnFields || nF1 >= m_nFloatReflnFields) return NULL;
  // The limit is squared and lies just under 100 units: an offset of 100 in one field gives 10000
  // and finds nothing.
  int nBest = nClosest(*this, x, y, nF0, nF1, 9999.9);
  return (nBest < 0) ? NULL : m_ppoTheReflns[nBest];
}

// A list with neither observed nor calculated pixel fields is left unchanged, without a message.
void Creflnlist::vAddSpot(float fPx0, float fPx1, float fIntensity, float fSigmaI, float fReso, float fRotMid,
                          float fRotWidth) {
  int nF0, nF1;
  if (m_nFI_fObsPx0 >= 0) {
    nF0 = m_nFI_fObsPx0;
    nF1 = m_nFI_fObsPx1;
  } else if (m_nFI_fCalcPx0 >= 0) {
    nF0 = m_nFI_fCalcPx0;
    nF1 = m_nFI_fCalcPx1;
  } else {
    return;
  }
  Crefln oRefln(this, 0, 0, 0);
  // Intensity and sigma go by position into float fields 0 and 1, not by name.
  if (m_nFloatReflnFields > 0) oRefln.vSetField(0, fIntensity);
  if (m_nFloatReflnFields > 1) oRefln.vSetField(1, fSigmaI);
  oRefln.vSetField(nF0, fPx0);
  if (nF1 >= 0) oRefln.vSetField(nF1, fPx1);
  if (m_nFI_fDetResolution >= 0) oRefln.vSetField(m_nFI_fDetResolution, fReso);
  if (m_nFI_fObsRotMid >= 0)
    oRefln.vSetField(m_nFI_fObsRotMid, fRotMid);
  else if (m_nFI_fCalcRotMid >= 0)
    oRefln.vSetField(m_nFI_fCalcRotMid, fRotMid);
  if (m_nFI_fObsRotWidth >= 0) {
    oRefln.vSetField(m_nFI_fObsRotWidth, fRotWidth);
  } else if (m_nFI_fCalcRotWidth >= 0) {
    oRefln.vSetField(m_nFI_fCalcRotWidth, fRotWidth);
    // Start and end are derived only when the width goes to the calculated field. A middle of 10.0
    // and a width of 0.5 give 9.75 and 10.25.
    if (m_nFI_fCalcRotStart >= 0) oRefln.vSetField(m_nFI_fCalcRotStart, fRotMid - fRotWidth / 2.0f);
    if (m_nFI_fCalcRotEnd >= 0) oRefln.vSetField(m_nFI_fCalcRotEnd, fRotMid + fRotWidth / 2.0f);
  }
  nInsert(&oRefln, 0);
  m_bNeedsSaving = true;
}
