// Reflection list: reduction to the asymmetric unit of a space group,
// merging of tag flags within groups of equivalent observations, and the
// split of anomalous pairs into separate reflections.

#include <cmath>
#include <cstring>

#include "Creflnlist.h"
#include "Cspacegroup.h"

// Rewrites the list in three ways. nReduce works out the reduced index, plus/minus sign and
// centric value of each reflection, stores them in int fields beside a packed key, and rebuilds
// m_pnSortIndex on that key. nDiffs builds on this: it calls nReduce with space group 1, then
// walks the sort index, where equal keys lie side by side, and merges tags inside each run.
// nConvertFromAnom replaces the reflection array itself and drops the sort index, so nReduce has
// to run again before that index can be used.
int Creflnlist::nReduce(Cspacegroup& oSpace, int nAnomFlag, int nCentricCheck) {
  const Cstring* apsNames[6] = {&ms_snPackedHKL, &ms_snReducedH,      &ms_snReducedK,
                                &ms_snReducedL,  &ms_snFplusminusFlag, &ms_snCentPhase};
  Cstring asMissing[6];
  int nMissing = 0;
  for (int i = 0; i < 6; i++)
    if (nGetFieldIndex(*apsNames[i], eReflnField_int_type) < 0) asMissing[nMissing++] = *apsNames[i];
  if (nMissing > 0 && nExpandRefln(nMissing, asMissing) != 0) return -1;
  int anFI[6];
  // The lookup is repeated after the expansion because a field added there had no index before it.
  for (int i = 0; i < 6; i++) {
    anFI[i] = nGetFieldIndex(*apsNames[i], eReflnField_int_type);
    if (anFI[i] < 0) {
      printf("Creflnlist::nReduce - Error expanding reflection field!\n");
      return -1;
    }
  }
  for (int n = 0; n < m_nNumReflns; n++) {
    Crefln* po = m_ppoTheReflns[n];
    int anHKL[3] = {0, 0, 0};
    int nFPlusMinus = 1;
    int nCent = oSpace.nReduceHKL(po, anHKL, &nFPlusMinus);
    int nPacked = po->nPackHKL(anHKL);
    // The two signs of one reduced index get keys one apart and so sort into separate groups: a
    // packed 500 stays 500 for minus and becomes 501 for plus. Centric reflections are kept out of
    // the split only when nCentricCheck is nonzero.
    if (nAnomFlag != 0 && (nCent == 0 || nCentricCheck == 0)) {
      // An index that cannot be packed keeps its key of -1.
      if (nFPlusMinus == 1 && nPacked >= 0) nPacked += 1;
      if (nFPlusMinus == -1)
        for (int i = 0; i < 3; i++) anHKL[i] = -anHKL[i];
    }
    po->vSetField(anFI[0], nPacked);
    po->vSetField(anFI[1], anHKL[0]);
    po->vSetField(anFI[2], anHKL[1]);
    po->vSetField(anFI[3], anHKL[2]);
    po->vSetField(anFI[4], nFPlusMinus);
    po->vSetField(anFI[5], nCent);
  }
  delete[] m_pnSortIndex;
  m_pnSortIndex = new int[static_cast<size_t>(m_nNumReflns) + 1];
  m_pnSortIndex[m_nNumReflns] = 0;
  if (m_nFI_sBatch >= 0)
    vSort2(eReflnField_int_type, anFI[0], eReflnField_Cstring_type, m_nFI_sBatch, m_pnSortIndex);
  else
    vSort(eReflnField_int_type, anFI[0], m_pnSortIndex);
  return 0;
}

int Creflnlist::nDiffs(int nNumConstantFields, eReflnFieldType* peConstantFields,
                       int* pnConstantFields, float* pfConstantFieldTolerances) {
  if (m_nFI_sTag < 0 || m_nNumReflns <= 0) return 1;
  const char* pcFirst = m_ppoTheReflns[0]->pcGetField(m_nFI_sTag);
  const char* pcUnder = std::strchr(pcFirst, '_');
  if (pcUnder == NULL) return 1;
  // The first reflection's tag sets the number of flag characters for the whole list: "010_" gives
  // 3.
  const int nWidth = static_cast<int>(pcUnder - pcFirst);

  Cspacegroup oP1(1);
  printf("Sorting HKL's into unique groups...");
  nReduce(oP1, 1, 0);
  printf("done.\n");
  // Read only after nReduce, which may have just created the field.
  const int nFIKey = m_nFI_nPackedHKL;
  const int* pnIndex = m_pnSortIndex;
  if (nFIKey < 0 || pnIndex == NULL) return 1;

  // 0: the two agree on every constant field, 1: they do not, -1: a field
  // of no known type (or outside the list).
  auto nAgree = [&](const Crefln* pa, const Crefln* pb) {
    for (int c = 0; c < nNumConstantFields; c++) {
      int nF = pnConstantFields[c];
      switch (peConstantFields[c]) {
        case eReflnField_int_type:
          if (nF < 0 || nF >= m_nIntReflnFields) return -1;
          if (pa->nGetField(nF) != pb->nGetField(nF)) return 1;
          break;
        case eReflnField_float_type: {
          if (nF < 0 || nF >= m_nFloatReflnFields) return -1;
          float a = pa->fGetField(nF), b = pb->fGetField(nF);
          // The tolerance is relative to the sum of the two values, not their mean: with 0.05, 100
          // and 110 agree (10 <= 10.5) but 100 and 120 do not (20 > 11). The negated test makes a
          // NaN count as disagreement.
          if (!(std::fabs(a - b) <= pfConstantFieldTolerances[c] * std::fabs(a + b))) return 1;
          break;
        }
        case eReflnField_Cstring_type:
          if (nF < 0 || nF >= m_nCstringReflnFields) return -1;
          if (std::strcmp(pa->pcGetField(nF), pb->pcGetField(nF)) != 0) return 1;
          break;
        default:
          return -1;
      }
    }
    return 0;
  };

  int nStart = 0;
  // x runs one past the last reflection so that the final run of equal keys is closed too; the
  // bound is tested first, which keeps that last step from comparing keys.
  for (int x = 1; x <= m_nNumReflns; x++) {
    if (x < m_nNumReflns && m_ppoTheReflns[pnIndex[x]]->nGetField(nFIKey) ==
                                m_ppoTheReflns[pnIndex[x - 1]]->nGetField(nFIKey))
      continue;
    for (int q = nStart; q < x; q++) {
      Crefln* poQ = m_ppoTheReflns[pnIndex[q]];
      char acTag[8];
      std::memcpy(acTag, poQ->pcGetField(m_nFI_sTag), 8);
      int nLenQ = static_cast<int>(std::strlen(acTag));
      for (int i = nStart; i < x; i++) {
        if (i == q) continue;
        const Crefln* poI = m_ppoTheReflns[pnIndex[i]];
        int nA = nAgree(poQ, poI);
        if (nA < 0) return 1;
        if (nA != 0) continue;
        const char* pcI = poI->pcGetField(m_nFI_sTag);
        int nLenI = static_cast<int>(std::strlen(pcI));
        // Flags are only ever switched on, and the text from the underscore on stays as it was:
        // agreeing tags "010_" and "100_" both end as "110_".
        for (int j = 0; j < nWidth && j < nLenQ && j < nLenI; j++)
          if (pcI[j] == '1') acTag[j] = '1';
      }
      poQ->vSetField(m_nFI_sTag, acTag);
    }
    nStart = x;
  }
  return 0;
}

int Creflnlist::nConvertFromAnom() {
  const int nFIp = m_nFI_fIntensityPlus, nFSp = m_nFI_fSigmaIPlus;
  const int nFIm = m_nFI_fIntensityMinus, nFSm = m_nFI_fSigmaIMinus;
  if (nFIp < 0 || nFSp < 0 || nFIm < 0 || nFSm < 0) {
    printf("ERROR in Creflnlist::nConvertFromAnom(), required fields missing.\n\n");
    return -1;
  }
  // Each reflection yields at most two, one per sign.
  int nAlloc = 2 * m_nNumReflns;
  if (nAlloc < 1) nAlloc = 1;
  Crefln** ppoNew = new Crefln*[static_cast<size_t>(nAlloc)];
  for (int i = 0; i < nAlloc; i++) ppoNew[i] = NULL;
  int nNew = 0;
  for (int n = 0; n < m_nNumReflns; n++) {
    const Crefln* po = m_ppoTheReflns[n];
    int h = po->nGetH(), k = po->nGetK(), l = po->nGetL();
    // A value of -1 in either the intensity or the sigma marks that half as unmeasured. A
    // reflection with neither half measured leaves nothing in the new list.
    if (po->fGetField(nFIp) != -1.0f && po->fGetField(nFSp) != -1.0f) {
      Crefln* poPlus = new Crefln(this, h, k, l);
      poPlus->vSetIntensity(po->fGetField(nFIp));
      poPlus->vSetSigmaI(po->fGetField(nFSp));
      ppoNew[nNew++] = poPlus;
    }
    if (po->fGetField(nFIm) != -1.0f && po->fGetField(nFSm) != -1.0f) {
      Crefln* poMinus = new Crefln(this, -h, -k, -l);
      poMinus->vSetIntensity(po->fGetField(nFIm));
      poMinus->vSetSigmaI(po->fGetField(nFSm));
      ppoNew[nNew++] = poMinus;
    }
  }
  // The old reflections can go only now, since the loop above reads its values from them.
  for (int n = 0; n < m_nNumReflns; n++) delete m_ppoTheReflns[n];
  delete[] m_ppoTheReflns;
  m_ppoTheReflns = ppoNew;
  m_nNumAlloc = nAlloc;
  m_nNumReflns = nNew;
  // The old sort index names reflections that no longer exist.
  delete[] m_pnSortIndex;
  m_pnSortIndex = NULL;
  vUpdateFieldIndices();
  return 0;
}
