// Reflection list: the crystal in the embedded header, merging of the texts
// of two lists, and replacement of a file's header.

#include <cmath>
#include <cstring>
#include <vector>

#include "Ccrystal.h"
#include "Cimage_header.h"
#include "Creflnlist.h"
#include "pomrixsys.h"
#include "pomrixsys_fd.h"

namespace {

// Length of the difference of two vectors relative to the longer one; 0
// when both are of length 0.
double dRelDiff(const double* pdA, const double* pdB, int n) {
  double dDiff = 0.0, dA = 0.0, dB = 0.0;
  for (int i = 0; i < n; i++) {
    dDiff += (pdA[i] - pdB[i]) * (pdA[i] - pdB[i]);
    dA += pdA[i] * pdA[i];
    dB += pdB[i] * pdB[i];
  }
  double dMax = std::sqrt(dA > dB ? dA : dB);
  if (dMax == 0.0) return 0.0;
  return std::sqrt(dDiff) / dMax;
}

}  // namespace

// Returns a new Ccrystal that the caller must delete, or NULL when the embedded text is empty, has
// no "CRYSTAL_" in it, cannot be parsed, or yields a crystal in the unknown state.
Ccrystal* Creflnlist::poGetCrystal() {
  if (m_sEmbeddedHeader.length() == 0 || !m_sEmbeddedHeader.contains("CRYSTAL_")) return NULL;
  Cimage_header* poHeader = poGetHeader();
  if (poHeader == NULL) return NULL;
  Ccrystal* poCrystal = new Ccrystal(*poHeader, 1);
  delete poHeader;
  if (poCrystal->m_eThe_State == eCrystal_unknown_state) {
    delete poCrystal;
    return NULL;
  }
  return poCrystal;
}

// A crystal whose cell volume is 0 leaves the embedded header as it is, and this counts as
// success.
int Creflnlist::nPutCrystal(Ccrystal& oCrystal) {
  if (oCrystal.fCalcVolume() == 0.0) return 0;
  Cimage_header oHeader;
  // The crystal writes its keywords into a scratch header first; nPutHeaderInfo then copies those
  // matching the masks into the embedded text. With false, matching keywords already there are not
  // deleted beforehand.
  if (oCrystal.nUpdateHeader(&oHeader) != 0) return 1;
  if (nPutHeaderInfo(oHeader,
                     "CRYSTAL*MOSAICITY;CRYSTAL*ORIENT*;CRYSTAL*SPACEGROUP;CRYSTAL*UNIT_CELL;"
                     "CRYSTAL*NAME;CRYSTAL*SIGMA;CRYSTAL*NUM_TWIN_LAWS;CRYSTAL*TWINLAWS;"
                     "CRYSTAL*TWINFRACTION;CRYSTAL*RECIP_SHIFT",
                     false) != 0)
    return 1;
  return 0;
}

int Creflnlist::nAddExtra(Creflnlist& oList) {
  // Adding a list to itself would double both of its logs.
  if (&oList == this) return 0;
  m_sChildLog += oList.m_sChildLog;
  m_sCommentLog += oList.m_sCommentLog;
  if (m_sEmbeddedHeader.length() == 0) {
    m_sEmbeddedHeader = oList.m_sEmbeddedHeader;
  } else if (oList.m_sEmbeddedHeader.length() > 0) {
    Ccrystal* poThis = poGetCrystal();
    Ccrystal* poOther = oList.poGetCrystal();
    if (poThis != NULL && poOther != NULL) {
      // A crystal without a spacegroup object counts as number 0, so it differs from one with a
      // nonzero number. A mismatch only prints a warning and does not stop the merge.
      int nThis = poThis->m_poSpacegroup ? poThis->m_poSpacegroup->nGet() : 0;
      int nOther = poOther->m_poSpacegroup ? poOther->m_poSpacegroup->nGet() : 0;
      if (nThis != nOther)
        printf("WARNING:  Spacegroups %d and  %d do not match!\n", nThis, nOther);
      double adA[6], adB[6];
      poThis->vGetCell(adA);
      poOther->vGetCell(adB);
      // All six values are weighed as one vector: (100, 100, 100, 90, 90, 90) against (110, 100,
      // 100, 90, 90, 90) gives 10 / 237.5 = 0.042, which stays below the limit.
      if (dRelDiff(adA, adB, 6) > 0.05)
        printf("WARNING:  Cell parameters differ by more than 5 percent\n");
      poThis->vGetOrientAngles(adA);
      poOther->vGetOrientAngles(adB);
      if (dRelDiff(adA, adB, 3) > 0.05)
        printf("WARNING:  Cell orientation angles differ by more than 5 percent\n");
    }
    // When both lists yield a crystal, this list's header is kept, even after warnings.
    if (poThis == NULL) m_sEmbeddedHeader = oList.m_sEmbeddedHeader;
    delete poThis;
    delete poOther;
  }
  return 0;
}

int Creflnlist::nUpdateCrystal(Cstring& sFileName, Ccrystal* poCrystal, Cstring* psCommentLog) {
  vDeleteAll();
  // The number of reflections the file holds, for the new binary header.
  const int nInFile = nGetNumReflns(sFileName);
  if (nRead(sFileName, 0, 0, false) != 0) return 1;
  if (poCrystal != NULL) nPutCrystal(*poCrystal);
  if (psCommentLog != NULL) nLogComment(*psCommentLog, false);

  const Cstring sName = sTransSymbol(sFileName);
  FILE* pF = pFopenKept(sName.string(), "rb");
  if (pF == NULL) return 1;
  if (m_eWriteBinary == eReflnoutput_binary) {
    // The member counts bytes for a binary file and lines for a text file, hence the seek here and
    // the line loop below.
    if (fseek(pF, m_nBytesOrLinesReadInHeader, SEEK_SET) != 0) {
      fclose(pF);
      return 1;
    }
  } else {
    char acLine[200];
    for (int i = 0; i < m_nBytesOrLinesReadInHeader; i++) {
      // A header line must fit the buffer with its newline, so one of more than 198 characters
      // before the newline ends the update while the file is still untouched.
      if (fgets(acLine, sizeof(acLine), pF) == NULL || std::strchr(acLine, '\n') == NULL) {
        fclose(pF);
        return 1;
      }
    }
  }
  // The reflection data, kept unchanged.
  std::vector<char> acData;
  char acBuf[65536];
  size_t nGot;
  while ((nGot = fread(acBuf, 1, sizeof(acBuf), pF)) > 0) acData.insert(acData.end(), acBuf, acBuf + nGot);
  bool bReadError = ferror(pF) != 0;
  fclose(pF);
  if (bReadError) return 1;

  // Opening with "wb" empties the file, so the data must already be in acData; every read failure
  // has returned before this point.
  pF = pFopenKept(sName.string(), "wb");
  if (pF == NULL) return 1;
  int nStat = nWrite(sFileName, NULL, NULL, pF, -1, -1);
  if (nStat == 0 && m_poBinaryHeader != NULL && nInFile > 0) {
    // The header was written for an empty list: it is given the count of
    // the reflections that follow it, which the reader checks.
    const long lEnd = ftell(pF);
    // The fixed header sits just before the nExtraSize bytes that end at the current position, so
    // its start is found by counting back from there.
    const long lHeader =
        lEnd - m_poBinaryHeader->nExtraSize - static_cast<long>(sizeof(tagBinary_Ref_Header));
    m_poBinaryHeader->nNumRefs = nInFile;
    if (lEnd < 0 || !m_poBinaryHeader->bRewriteAt(pF, lHeader)) nStat = 1;
  }
  // The data goes in at the stream's current position, directly behind the new header.
  if (!acData.empty() && fwrite(acData.data(), 1, acData.size(), pF) != acData.size()) nStat = 1;
  if (fclose(pF) != 0) nStat = 1;
  return nStat == 0 ? 0 : 1;
}
