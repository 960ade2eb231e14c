// File parts and output of the post-integration analysis: record ranges of
// the parts from the integration's cut points, part file names, writing a
// part, merging the parts into the full files, and the axial reflections.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "Cimage_header.h"
#include "Cprofit2DSlices.h"
#include "Crefln.h"
#include "Creflnlist.h"
#include "pomrixsys_files.h"

namespace {

// One 0 byte per field and a last 0 (the select value): every field, and
// the reflections whose select mark is 0.
std::vector<char> acAllZeroSelect(const Creflnlist& oList) {
  return std::vector<char>(static_cast<size_t>(oList.nGetNumFields()) + 1, 0);
}

// A token is counted at its first character, so "4 0 0" gives 3 and an empty or all-blank string
// gives 0.
int nCountTokens(const Cstring& sValue) {
  int nCount = 0;
  bool bInToken = false;
  for (const char* pc = sValue.string(); *pc != '\0'; pc++) {
    const bool bBlank = (*pc == ' ' || *pc == '\t' || *pc == '\n' || *pc == '\r');
    if (!bBlank && !bInToken) nCount++;
    bInToken = !bBlank;
  }
  return nCount;
}

bool bFitsInt(int64_t l) {
  return l >= std::numeric_limits<int>::min() && l <= std::numeric_limits<int>::max();
}

}  // namespace

int Cprofit2DSlices::nSplitFileProcessSize(Cstring& sIntegrateHeader, int nMaxSize) {
  Cimage_header oHeader(sIntegrateHeader);
  if (!oHeader.bIsAvailable()) return -1;
  return nSplitFileProcessSize(oHeader, nMaxSize);
}

// Reads the keyword as a count nN followed by nN numbers in pairs, an integrate cut point and then
// its partial cut point, and turns them into inclusive record ranges, one per file part. Returns
// the number of parts, or -1 when the header is unusable or the records fit in one part. A failure
// while reading the header leaves the earlier ranges as they were; a later one leaves them empty.
int Cprofit2DSlices::nSplitFileProcessSize(Cimage_header& oHeader, int nMaxSize) {
  const Cstring sKeyword("VAZIREDE_CUTPOINTS");
  int nN = 0;
  if (oHeader.nGetValue(sKeyword, 1, &nN) != 0) return -1;
  // Two pairs are the minimum because lP below divides by nN / 2 - 1. An even nN cannot be the
  // largest int, so nN + 1 does not overflow.
  if (nN % 2 != 0 || nN / 2 <= 1) return -1;
  // The count comes from the file: it must match the values present before
  // anything is sized by it.
  Cstring sValue;
  if (oHeader.nGetValue(sKeyword, &sValue) != 0 || nCountTokens(sValue) < nN + 1) return -1;
  // The count itself lands in anC[0], so the odd indexes hold the integrate cut points and the
  // even ones from 2 the partial cut points.
  std::vector<int> anC(static_cast<size_t>(nN) + 1, 0);
  if (oHeader.nGetValue(sKeyword, nN + 1, anC.data()) != 0) return -1;

  -m_anIntegrateFilePartStart;
  -m_anIntegrateFilePartEnd;
  -m_anPartialFilePartStart;
  -m_anPartialFilePartEnd;

  const int64_t lT = anC[nN - 1];
  const int64_t lS = static_cast<int64_t>(anC[3]) - anC[1];
  const int64_t lP = (static_cast<int64_t>(anC[nN]) - anC[2]) / (nN / 2 - 1);
  if (nMaxSize < 1 || lT <= nMaxSize) return -1;
  const int nK = static_cast<int>(std::ceil(static_cast<double>(lT) / nMaxSize));

  // Gathered in locals first, so that an end that does not fit an int leaves the member arrays
  // empty rather than partly filled.
  std::vector<int> anIntStart, anIntEnd, anPartStart, anPartEnd;
  int64_t lLastInt = 0, lLastPartial = 0;
  int nLastPart = 0;
  for (int i = 3; i <= nN - 1; i += 2) {
    // A part closes at the first cut point that reaches a new nK-th of the total, so it can hold
    // more than nMaxSize records. With integrate cut points 0, 90, 170, 250 and a limit of 100, nK
    // is 3, nPart becomes 1, 2 and 3, and the ranges are 0-89, 90-169 and 170-339.
    const int nPart =
        static_cast<int>(static_cast<double>(anC[i]) / static_cast<double>(lT) * nK);
    const bool bLast = (i == nN - 1);
    if (nPart > nLastPart || bLast) {
      // Ends are inclusive, hence the - 1; the next part starts at the cut point itself. The last
      // part is lengthened by the first integrate gap, or by three mean partial gaps.
      const int64_t lIntEnd = static_cast<int64_t>(anC[i]) - 1 + (bLast ? lS : 0);
      const int64_t lPartEnd = static_cast<int64_t>(anC[i + 1]) - 1 + (bLast ? 3 * lP : 0);
      if (!bFitsInt(lIntEnd) || !bFitsInt(lPartEnd)) return -1;
      anIntStart.push_back(static_cast<int>(lLastInt));
      anIntEnd.push_back(static_cast<int>(lIntEnd));
      anPartStart.push_back(static_cast<int>(lLastPartial));
      anPartEnd.push_back(static_cast<int>(lPartEnd));
      lLastInt = anC[i];
      lLastPartial = anC[i + 1];
      nLastPart = nPart;
    }
  }
  for (size_t n = 0; n < anIntStart.size(); n++) {
    m_anIntegrateFilePartStart + anIntStart[n];
    m_anIntegrateFilePartEnd + anIntEnd[n];
    m_anPartialFilePartStart + anPartStart[n];
    m_anPartialFilePartEnd + anPartEnd[n];
  }
  return m_anIntegrateFilePartStart.size();
}

// -1 gives the full file name and -2 a name with * in place of the number. Other values go into
// the name, so part 2 of out.ref is Part2_out.ref in the same directory. The merge finds the
// written parts because both sides build their names here.
Cstring Cprofit2DSlices::sCreatePartName(Cstring& sName, int nPart) {
  if (nPart == -1) return sName;
  Cstring sBase("Part");
  if (nPart == -2)
    sBase.append("*");
  else
    sBase.append(static_cast<long>(nPart));
  sBase.append("_");
  sBase.append(sFileGetBasename(sName));
  return sFileBuildName(sFileGetDirectory(sName), sBase);
}

// Writes the lists now in memory under the names of part nPart. The partial list has to go out
// before the ellipsoid branch, which overwrites positions and rotation widths in that same list.
int Cprofit2DSlices::nWrite(int nPart, bool bWriteIntegrate, bool bWriteProfit,
                            bool bWriteEllipsoid) {
  if (bWriteIntegrate && m_poIntegrate != nullptr) {
    std::vector<char> acSelect = acAllZeroSelect(*m_poIntegrate);
    m_poIntegrate->nWrite(sCreatePartName(m_sIntegrate, nPart), nullptr, acSelect.data());
  }
  if (bWriteProfit && m_poPartial != nullptr)
    m_poPartial->nWrite(sCreatePartName(m_sPartial, nPart));
  if (bWriteEllipsoid && m_poPartial != nullptr) {
    Creflnlist& oPart = *m_poPartial;
    oPart.nExpandGetField(Creflnlist::ms_sfEllipseMajorAxis, eReflnField_float_type);
    oPart.nExpandGetField(Creflnlist::ms_sfEllipseMinorAxis, eReflnField_float_type);
    oPart.nExpandGetField(Creflnlist::ms_sfEllipseAxisMajorOffset, eReflnField_float_type);
    const int nFP_Px0 = oPart.nExpandGetField(Creflnlist::ms_sfObsPx0, eReflnField_float_type);
    const int nFP_Px1 = oPart.nExpandGetField(Creflnlist::ms_sfObsPx1, eReflnField_float_type);
    const int nFP_Width =
        oPart.nExpandGetField(Creflnlist::ms_sfObsRotWidth, eReflnField_float_type);
    const int nSlices = oPart.nGetNumReflns();
    if (m_poIntegrate != nullptr && nFP_Px0 >= 0 && nFP_Px1 >= 0) {
      Creflnlist& oInt = *m_poIntegrate;
      const int nFI_Px0 = oInt.nGetFieldIndex(Creflnlist::ms_sfObsPx0, eReflnField_float_type);
      const int nFI_Px1 = oInt.nGetFieldIndex(Creflnlist::ms_sfObsPx1, eReflnField_float_type);
      const int nLinked = std::min(std::min(m_anPartialStart.size(), m_anPartialEnd.size()),
                                   oInt.nGetNumReflns());
      for (int j = 0; j < nLinked; j++) {
        const int nStart = m_anPartialStart.d[j];
        const int nEnd = std::min(m_anPartialEnd.d[j], nSlices - 1);
        // Gives each slice the position of its integrated reflection: start 10 and end 14 fill
        // records 10 to 14. For a negative start the loop begins at nEnd + 1 and does nothing.
        for (int p = (nStart < 0 ? nEnd + 1 : nStart); p <= nEnd; p++) {
          if (nFI_Px0 >= 0) oPart[p].vSetField(nFP_Px0, oInt[j].fGetField(nFI_Px0));
          if (nFI_Px1 >= 0) oPart[p].vSetField(nFP_Px1, oInt[j].fGetField(nFI_Px1));
        }
      }
    }
    for (int p = 0; p < nSlices; p++) {
      oPart[p].nConvertToAxialEllipse();
      if (nFP_Width >= 0) oPart[p].vSetField(nFP_Width, 0.01f);
    }
    // Built only now because its length follows the field count, which the nExpandGetField calls
    // above may have raised.
    std::vector<char> acSelect = acAllZeroSelect(oPart);
    oPart.nWrite(sCreatePartName(m_sEllipsoid, nPart), nullptr, acSelect.data());
  }
  return 0;
}

// Joins the part files of each chosen kind into its full file, so nWrite must have written all
// parts before. With fewer than two parts the lists in memory are left alone.
int Cprofit2DSlices::nWriteParts(bool bWriteIntegrate, bool bWritePartial, bool bWriteEllipsoid) {
  const int nParts = m_anIntegrateFilePartStart.size();
  if (nParts < 2) return 0;
  // The parts are read back from disk, so the lists in memory are dropped first. Clearing the
  // pointers makes a later nWrite or nPrintAxial skip its work; axial reflections must therefore
  // be gathered before this call.
  delete m_poIntegrate;
  delete m_poPartial;
  delete m_poScaleList;
  m_poIntegrate = nullptr;
  m_poPartial = nullptr;
  m_poScaleList = nullptr;
  const bool abChosen[3] = {bWriteIntegrate, bWritePartial, bWriteEllipsoid};
  Cstring* apsName[3] = {&m_sIntegrate, &m_sPartial, &m_sEllipsoid};
  for (int nKind = 0; nKind < 3; nKind++) {
    if (!abChosen[nKind]) continue;
    Cstring& sName = *apsName[nKind];
    std::unique_ptr<Creflnlist> poAll(new Creflnlist(sCreatePartName(sName, 0)));
    // A part that cannot be read leaves every part file in place and the
    // full file unwritten, so that no records are lost.
    bool bComplete = poAll->m_eThe_State != eReflnlist_unknown_state;
    for (int n = 1; n < nParts && bComplete; n++) {
      Creflnlist oPart(sCreatePartName(sName, n));
      if (oPart.m_eThe_State == eReflnlist_unknown_state) {
        bComplete = false;
        break;
      }
      std::vector<char> acSelect = acAllZeroSelect(oPart);
      poAll->nInsertListFrom(oPart, acSelect.data());
    }
    if (!bComplete) continue;
    poAll->nWrite(sName);
    // The part files written, each by its exact name.
    for (int n = 0; n < nParts; n++) nFileDeleteLiteral(sCreatePartName(sName, n));
  }
  return 0;
}

// Adds the axial reflections of the current integrate list to m_poAxialRefs, which outlives the
// call. Calls made part by part thus build up one list, and the call with bPrint set reports it.
int Cprofit2DSlices::nPrintAxial(bool bPrint) {
  if (m_poIntegrate == nullptr) return 0;
  Creflnlist& oInt = *m_poIntegrate;
  const int nInt = oInt.nGetNumReflns();
  for (int j = 0; j < nInt; j++) {
    Crefln& o = oInt[j];
    const int h = o.nGetH(), k = o.nGetK(), l = o.nGetL();
    // 0 keeps a reflection for the insert below and 1 leaves it out: 4 0 0 gets 0, 4 1 0 gets 1.
    o.m_nSelect = ((k == 0 && l == 0) || (h == 0 && l == 0) || (h == 0 && k == 0)) ? 0 : 1;
  }
  if (m_poAxialRefs == nullptr) m_poAxialRefs = new Creflnlist(oInt);
  {
    std::vector<char> acSelect = acAllZeroSelect(oInt);
    m_poAxialRefs->nInsertListFrom(oInt, acSelect.data());
  }
  // Back to 0, since nWrite selects the reflections whose mark is 0 and would otherwise leave out
  // the non-axial ones.
  for (int j = 0; j < nInt; j++) oInt[j].m_nSelect = 0;
  if (!bPrint) return 0;

  Creflnlist& oAxial = *m_poAxialRefs;
  const int nFA_I = oAxial.nGetFieldIndex(Creflnlist::ms_sfIntensity, eReflnField_float_type);
  const int nFA_Sig = oAxial.nGetFieldIndex(Creflnlist::ms_sfSigmaI, eReflnField_float_type);
  const int nFA_Px0 = oAxial.nGetFieldIndex(Creflnlist::ms_sfObsPx0, eReflnField_float_type);
  const int nFA_Px1 = oAxial.nGetFieldIndex(Creflnlist::ms_sfObsPx1, eReflnField_float_type);
  const int nFA_Rot = oAxial.nGetFieldIndex(Creflnlist::ms_sfObsRotMid, eReflnField_float_type);
  auto fGet = [](const Crefln& o, int n) { return (n >= 0) ? o.fGetField(n) : 0.0f; };
  const char* const pcDashes = "--------------------------------------------------------------";
  printf("\nh00, 0k0, 00l (axial) reflections. Examine them for systematic absences.\n%s\n"
         "    h     k     l Intensity SigmaInt I/sigI  Pix0  Pix1  Angle\n%s\n",
         pcDashes, pcDashes);
  int nPrinted = 0;
  for (int nAxis = 0; nAxis < 3; nAxis++) {
    for (int j = 0; j < oAxial.nGetNumReflns(); j++) {
      const Crefln& o = oAxial[j];
      const int a3n[3] = {o.nGetH(), o.nGetK(), o.nGetL()};
      if (a3n[(nAxis + 1) % 3] != 0 || a3n[(nAxis + 2) % 3] != 0) continue;
      const float fI = fGet(o, nFA_I);
      const float fSig = fGet(o, nFA_Sig);
      // The ratio uses a sigma of at least 1, which also avoids dividing by 0: intensity 50 with
      // sigma 0.5 shows 50.0, not 100.0.
      printf("%5d %5d %5d %9.0f %8.0f %6.1f %5.0f %5.0f %6.2f\n", a3n[0], a3n[1], a3n[2], fI, fSig,
             fI / ((fSig < 1.0f) ? 1.0f : fSig), fGet(o, nFA_Px0), fGet(o, nFA_Px1),
             fGet(o, nFA_Rot));
      nPrinted++;
    }
  }
  printf("%s\n", pcDashes);
  if (nPrinted == 0) {
    printf("INFO: There were no axial reflns in the integrated results.\n\n");
  } else {
    oAxial.nWrite(sPomrixGetPrefix() + "axial.ref");
    printf("INFO: Use qmdisplay and File>Read refln list ... to view these axial reflns.\n\n");
  }
  return 0;
}
