// Interpolation mesh over a rectangular two-dimensional domain.
#include "CinterpMesh.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Cimage.h"

// Averages vectors of values scattered over a rectangle, at several resolutions at once. Level L
// splits the domain into (L + 1) x (L + 1) cells, and the cells of the levels lie one after
// another in flat arrays addressed through static tables. nAdd enters an item in one cell per
// level; nGet climbs from the coarsest level while cells hold enough items, then pfCalcGetItem
// turns the last such cell into a mean. Cells keep either running sums or, for outlier rejection,
// linked lists of the stored items. vInit picks between the two from the rejection limit, so
// vSetInterpConditions has to set that limit before vInit.
bool CinterpMesh::ms_bInitialized = false;
int CinterpMesh::ms_nLevelGridStep[CinterpMesh::ms_nMaxLevels];
double CinterpMesh::ms_fLevelGridStep[CinterpMesh::ms_nMaxLevels];
int CinterpMesh::ms_nLevelPointers[CinterpMesh::ms_nMaxLevels];

namespace {
// The finest level a mesh may use; its cells end at the start of level 21.
const int knMaxMeshLevel = 20;
}  // namespace

// Fills the tables shared by every mesh, once. The pointer of a level is the number of cells in
// the coarser levels: 0, 1, 5, 14 for levels 0 to 3.
void CinterpMesh::vInitTables() {
  if (ms_bInitialized) return;
  int nPointer = 0;
  for (int nL = 0; nL < ms_nMaxLevels; nL++) {
    ms_nLevelGridStep[nL] = nL + 1;
    ms_fLevelGridStep[nL] = 1.0 / (nL + 1);
    ms_nLevelPointers[nL] = nPointer;
    nPointer += (nL + 1) * (nL + 1);
  }
  ms_bInitialized = true;
}

CinterpMesh::CinterpMesh()
    : m_pfTempBuf(nullptr),
      m_pfItems(nullptr),
      m_pnCounts(nullptr),
      m_pnFirst(nullptr),
      m_nNumContrib(0),
      m_nMinimumToInterp(1),
      m_nWidth(1),
      m_nMaxLevel(0),
      m_bSaveOriginals(false),
      m_fSigmaReject(0.0) {
  vInitTables();
  for (int i = 0; i < 3; i++) {
    m_fDim0Range[i] = 0.0;
    m_fDim1Range[i] = 0.0;
  }
}

CinterpMesh::~CinterpMesh() { vFreeCells(); }

// The null pointers matter as much as the deletes: vInit then allocates either m_pfItems or
// m_pnFirst, and other methods test them for null to see what storage exists.
void CinterpMesh::vFreeCells() {
  delete[] m_pfItems;
  delete[] m_pnCounts;
  delete[] m_pnFirst;
  m_pfItems = nullptr;
  m_pnCounts = nullptr;
  m_pnFirst = nullptr;
}

// The start of the level after the finest one equals the total cell count; with m_nMaxLevel 2 that
// is 1 + 4 + 9 = 14. The tables therefore need one entry beyond the finest level in use.
int CinterpMesh::nNumCells() const { return ms_nLevelPointers[m_nMaxLevel + 1]; }

void CinterpMesh::vSetInterpConditions(int nMinimumToInterp, double fSigmaReject) {
  m_nMinimumToInterp = nMinimumToInterp;
  m_fSigmaReject = fSigmaReject;
  m_bSaveOriginals = (fSigmaReject > 0.0);
}

// Drops the old contents and sizes storage for the new levels. A width of 0 or less gives a mesh
// that only counts contributions.
void CinterpMesh::vInit(int nMaxLevel, int nWidth, double fDim0Min, double fDim0Max,
                        double fDim1Min, double fDim1Max) {
  m_fDim0Range[0] = fDim0Min;
  m_fDim0Range[1] = fDim0Max;
  m_fDim0Range[2] = fDim0Max - fDim0Min;
  m_fDim1Range[0] = fDim1Min;
  m_fDim1Range[1] = fDim1Max;
  m_fDim1Range[2] = fDim1Max - fDim1Min;
  if (nMaxLevel > knMaxMeshLevel) nMaxLevel = knMaxMeshLevel;
  if (nMaxLevel < 0) nMaxLevel = 0;
  m_nMaxLevel = nMaxLevel;
  m_nWidth = (nWidth > 0) ? nWidth : 0;

  vFreeCells();
  // Depends on m_nMaxLevel, so the clamped level has to be stored first.
  const int nCells = nNumCells();
  if (m_bSaveOriginals) {
    m_pnFirst = new int[nCells];
    m_afTempBuf.setsize(4 * m_nWidth);
    m_pfTempBuf = m_afTempBuf.d;
  } else if (m_nWidth > 0) {
    m_pfItems = new double[static_cast<size_t>(nCells) * m_nWidth];
  }
  m_pnCounts = new int[nCells];
  vClear();
}

// Empties the mesh but keeps its cell arrays. vInit relies on it to give freshly allocated arrays
// their starting values; before vInit the cell count is taken as 0 and the loops do nothing.
void CinterpMesh::vClear() {
  const int nCells = (m_pnCounts != nullptr) ? nNumCells() : 0;
  for (int i = 0; i < nCells; i++) m_pnCounts[i] = 0;
  if (m_pfItems != nullptr) {
    const size_t nValues = static_cast<size_t>(nCells) * m_nWidth;
    for (size_t i = 0; i < nValues; i++) m_pfItems[i] = 0.0;
  }
  if (m_pnFirst != nullptr) {
    // -1 marks an empty list, since 0 is a valid node index.
    for (int i = 0; i < nCells; i++) m_pnFirst[i] = -1;
  }
  m_nNumContrib = 0;
  -m_afOrigItems;
  // Every cell's list is empty now, so the nodes can go too.
  -m_anNextItem;
  -m_anOrigItem;
}

// Both bounds are inclusive, and a NaN coordinate fails the comparisons and counts as outside.
bool CinterpMesh::bInside(double fDim0, double fDim1) const {
  return fDim0 >= m_fDim0Range[0] && fDim0 <= m_fDim0Range[1] && fDim1 >= m_fDim1Range[0] &&
         fDim1 <= m_fDim1Range[1];
}

// Column (or row) of a coordinate on a level: trunc((x - min) / (step x
// extent)), kept inside the level's grid (a point on the upper bound falls
// in the last column or row).
static int nLevelColumn(double fX, const double* pfRange, double fStep, int nSide) {
  const double fCell = fStep * pfRange[2];
  double fCol = 0.0;
  // A domain without extent skips the division and puts everything in column 0.
  if (fCell > 0.0) fCol = std::trunc((fX - pfRange[0]) / fCell);
  if (!(fCol >= 0.0)) fCol = 0.0;  // also catches NaN
  if (fCol > nSide - 1) fCol = nSide - 1;
  return static_cast<int>(fCol);
}

// Cells run along dimension 0 first. With both ranges 0 to 1000, the point (500, 1000) on level 2
// gets column 1 and row 2 (held back from 3), so its index is 5 + 1 + 2 x 3 = 12.
int CinterpMesh::nCellIndex(int nLevel, double fDim0, double fDim1) const {
  const int nSide = ms_nLevelGridStep[nLevel];
  const int nCol = nLevelColumn(fDim0, m_fDim0Range, ms_fLevelGridStep[nLevel], nSide);
  const int nRow = nLevelColumn(fDim1, m_fDim1Range, ms_fLevelGridStep[nLevel], nSide);
  return ms_nLevelPointers[nLevel] + nCol + nRow * nSide;
}

// Returns 0 when the item was taken and 1 when it was refused; the refusals come before anything
// is changed. A callback replaces the summing and combines the item with the cell's slot itself,
// but the count still rises, so reading the cell divides the slot by the number of calls.
int CinterpMesh::nAdd(double fDim0, double fDim1, double* pfItems, nInterpCallback pxCallback) {
  if (!bInside(fDim0, fDim1)) return 1;
  // A mesh without storage (no vInit yet, or a callback where no items are
  // kept) cannot take the item.
  if (m_pnCounts == nullptr) return 1;
  if (pxCallback != nullptr && m_pfItems == nullptr) return 1;
  if (pfItems == nullptr && m_nWidth > 0 && pxCallback == nullptr) return 1;

  for (int nL = 0; nL <= m_nMaxLevel; nL++) {
    const int nCell = nCellIndex(nL, fDim0, fDim1);
    if (pxCallback != nullptr) {
      pxCallback(m_nWidth, pfItems, m_pfItems + static_cast<size_t>(nCell) * m_nWidth);
    } else if (m_bSaveOriginals) {
      // The values are stored once per item; the nodes of the other levels refer to the same copy.
      if (nL == 0) {
        for (int i = 0; i < m_nWidth; i++) m_afOrigItems + pfItems[i];
      }
      // The new node goes to the head of the cell's list. The two node arrays grow in step, so one
      // index serves both, and each item uses m_nMaxLevel + 1 nodes.
      const int nNode = m_anNextItem.size();
      m_anNextItem[nNode] = m_pnFirst[nCell];
      m_anOrigItem[nNode] = m_nNumContrib;  // the item just stored
      m_pnFirst[nCell] = nNode;
    } else if (m_nWidth > 0) {
      double* pfSlot = m_pfItems + static_cast<size_t>(nCell) * m_nWidth;
      if (m_pnCounts[nCell] != 0) {
        for (int i = 0; i < m_nWidth; i++) pfSlot[i] += pfItems[i];
      } else {
        for (int i = 0; i < m_nWidth; i++) pfSlot[i] = pfItems[i];
      }
    }
    m_pnCounts[nCell]++;
  }
  m_nNumContrib++;
  return 0;
}

// Returns the level used, or -1 when no level qualifies. With nLevelToUse other than -1 the answer
// must be exactly that level, and the coarser ones must qualify on the way. A null pfItems asks
// for the level alone.
int CinterpMesh::nGet(double fDim0, double fDim1, double* pfItems, double* pfItemsSigma,
                      int nLevelToUse) {
  // Clearing first means a failed lookup leaves zeros in the buffer, which the image writers below
  // rely on for empty spots.
  if (pfItems != nullptr) {
    for (int i = 0; i < m_nWidth; i++) pfItems[i] = 0.0;
  }
  if (!bInside(fDim0, fDim1)) return -1;
  -m_anInterpOffset;
  -m_anInterpCounts;
  if (m_pnCounts == nullptr) return -1;

  int nAnswer = -1;
  for (int nL = 0; nL <= m_nMaxLevel; nL++) {
    const int nCell = nCellIndex(nL, fDim0, fDim1);
    // The climb ends at the first sparse cell. Cells of neighbouring levels do not nest (halves
    // against thirds), so a finer cell could hold more items, but it is not looked at.
    if (m_pnCounts[nCell] < m_nMinimumToInterp) break;
    m_anInterpOffset + nCell;
    m_anInterpCounts + m_pnCounts[nCell];
    nAnswer = nL;
    if (nLevelToUse != -1 && nL >= nLevelToUse) break;
  }
  if (nAnswer < 0) return -1;
  if (nLevelToUse != -1 && nAnswer < nLevelToUse) return -1;
  // One offset was appended per level from 0 up, so the level number is also the index into the
  // list.
  if (pfItems != nullptr) pfCalcGetItem(m_anInterpOffset[nAnswer], pfItems, pfItemsSigma);
  return nAnswer;
}

// Writes the mean of one cell into pfBuffer. pfVarBuffer, if given, receives sample variances
// rather than standard deviations, and only in rejection mode; plain sums leave it untouched.
double* CinterpMesh::pfCalcGetItem(int nOffset, double* pfBuffer, double* pfVarBuffer) {
  if (pfBuffer == nullptr || m_pnCounts == nullptr || nOffset < 0 || nOffset >= nNumCells())
    return pfBuffer;
  const int nCount = m_pnCounts[nOffset];

  if (!m_bSaveOriginals) {
    if (m_pfItems == nullptr) return pfBuffer;
    const double* pfSlot = m_pfItems + static_cast<size_t>(nOffset) * m_nWidth;
    for (int i = 0; i < m_nWidth; i++) pfBuffer[i] = (nCount != 0) ? pfSlot[i] / nCount : 0.0;
    return pfBuffer;
  }

  // Rejection mode: per element accepted count C, sum X, sum of squares X2.
  m_afTempBuf.setsize(4 * m_nWidth);
  m_pfTempBuf = m_afTempBuf.d;
  double* pfC = m_pfTempBuf;
  double* pfX = m_pfTempBuf + m_nWidth;
  double* pfX2 = m_pfTempBuf + 2 * m_nWidth;
  double* pfVar = m_pfTempBuf + 3 * m_nWidth;
  for (int i = 0; i < m_nWidth; i++) pfC[i] = pfX[i] = pfX2[i] = 0.0;

  const int nItems = m_afOrigItems.size();
  auto pfValuesOf = [&](int nNode) -> const double* {
    const int nItem = m_anOrigItem.d[nNode];
    // A node whose item lies outside the stored values yields null, which ends the first walk and
    // shows up as a count mismatch.
    if (nItem < 0 || static_cast<int64_t>(nItem + 1) * m_nWidth > nItems) return nullptr;
    return m_afOrigItems.d + static_cast<size_t>(nItem) * m_nWidth;
  };

  int nNodes = 0;
  for (int nNode = m_pnFirst[nOffset]; nNode >= 0; nNode = m_anNextItem.d[nNode]) {
    // Stopping once the list outruns the cell's count keeps a looped list from running forever.
    if (nNode >= m_anNextItem.size() || nNodes > nCount) break;
    const double* pfV = pfValuesOf(nNode);
    if (pfV == nullptr) break;
    for (int i = 0; i < m_nWidth; i++) {
      pfC[i] += 1.0;
      pfX[i] += pfV[i];
      pfX2[i] += pfV[i] * pfV[i];
    }
    nNodes++;
  }
  if (nNodes != nCount) {
    printf("ERROR:  In CinterpMesh.\n");
    return pfBuffer;
  }

  // Rejection needs at least five items; smaller cells use the plain mean. For 10, 10, 10, 10, 20
  // the mean is 12 and the variance 20. With a limit of 1.5 the bound is 2.25 x 20 = 45, so 20
  // (squared distance 64) is dropped, the 10s (4) stay, and the result is 10.
  if (nNodes >= 5) {
    const double fN = nNodes;
    for (int i = 0; i < m_nWidth; i++) {
      pfBuffer[i] = pfX[i] / fN;
      pfVar[i] = (fN * pfX2[i] - pfX[i] * pfX[i]) / fN / (fN - 1.0);
    }
    // Second pass: keep a value only when it lies strictly within
    // fSigmaReject standard deviations of the first-pass mean.  An element
    // whose values are all equal (no spread) keeps them all.
    const double fSig2 = m_fSigmaReject * m_fSigmaReject;
    for (int i = 0; i < m_nWidth; i++) {
      if (pfVar[i] > 0.0) pfC[i] = pfX[i] = pfX2[i] = 0.0;
    }
    for (int nNode = m_pnFirst[nOffset]; nNode >= 0; nNode = m_anNextItem.d[nNode]) {
      const double* pfV = pfValuesOf(nNode);
      for (int i = 0; i < m_nWidth; i++) {
        if (!(pfVar[i] > 0.0)) continue;
        const double fD = pfV[i] - pfBuffer[i];
        if (fSig2 * pfVar[i] > fD * fD) {
          pfC[i] += 1.0;
          pfX[i] += pfV[i];
          pfX2[i] += pfV[i] * pfV[i];
        }
      }
    }
  }

  for (int i = 0; i < m_nWidth; i++) {
    // If every value of an element was rejected, its sum is 0 and the divisor 1 gives 0 instead of
    // NaN.
    const double fC = (pfC[i] < 1.0) ? 1.0 : pfC[i];
    pfBuffer[i] = pfX[i] / fC;
    if (pfVarBuffer != nullptr) {
      pfVarBuffer[i] =
          (pfC[i] > 1.0) ? (pfC[i] * pfX2[i] - pfX[i] * pfX[i]) / pfC[i] / (pfC[i] - 1.0) : 0.0;
    }
  }
  return pfBuffer;
}

// Samples the mesh at the lower corner of each pixel, so the upper bounds are not reached, and
// writes the result as an image. Only meshes one value wide can be drawn.
int CinterpMesh::nPrint(Cstring& sTestImage, int nDim0, int nDim1) {
  if (m_nWidth != 1) {
    printf("ERROR: CinterpMesh::nPrint() called with non unity field width.\n");
    return 0;
  }
  if (nDim0 < 1 || nDim1 < 1) return 0;
  Cimage oImage(nDim0, nDim1, eImage_uI2, Cstring(""));
  double fValue = 0.0;
  for (int ny = 0; ny < nDim1; ny++) {
    for (int nx = 0; nx < nDim0; nx++) {
      const double fD0 = static_cast<double>(nx) / nDim0 * m_fDim0Range[2] + m_fDim0Range[0];
      const double fD1 = static_cast<double>(ny) / nDim1 * m_fDim1Range[2] + m_fDim1Range[0];
      nGet(fD0, fD1, &fValue, nullptr, -1);
      if (fValue < 0.0) fValue = 0.0;
      (oImage.*oImage.prnSetPixel)(nx, ny, static_cast<float>(fValue));
    }
  }
  oImage.nWrite(sTestImage, false);
  return 0;
}

// Reinitialises the mesh, discarding its contents, and feeds it points made by repeatedly moving
// halfway to a random triangle corner: from (0, 0) towards (1000, 0) gives (500, 0). Halving keeps
// the points inside the triangle and so inside the domain.
int CinterpMesh::nTest(Cstring& sTestImage) {
  vInit(8, 1, 0.0, 1000.0, 0.0, 1000.0);
  vSetInterpConditions(3, 0.0);
  const float a3x2fCorner[3][2] = {
      {static_cast<float>(m_fDim0Range[0]), static_cast<float>(m_fDim1Range[0])},
      {static_cast<float>(m_fDim0Range[1]), static_cast<float>(m_fDim1Range[0])},
      {static_cast<float>((m_fDim0Range[0] + m_fDim0Range[1]) / 2.0),
       static_cast<float>(m_fDim1Range[1])}};
  float fX = a3x2fCorner[0][0];
  float fY = a3x2fCorner[0][1];
  double fItem = 1000.0;
  for (int i = 0; i < 10000; i++) {
    nAdd(fX, fY, &fItem, nullptr);
    const int nCorner = rand() % 3;
    fX = (fX + a3x2fCorner[nCorner][0]) / 2.0f;
    fY = (fY + a3x2fCorner[nCorner][1]) / 2.0f;
  }
  Cimage oImage(1000, 1000, eImage_uI2, Cstring(""));
  double fValue = 0.0;
  for (int ny = 0; ny < 1000; ny++) {
    for (int nx = 0; nx < 1000; nx++) {
      nGet(nx, ny, &fValue, nullptr, -1);
      if (fValue < 0.0) fValue = 0.0;
      (oImage.*oImage.prnSetPixel)(nx, ny, static_cast<float>(fValue));
    }
  }
  oImage.nWrite(sTestImage, false);
  return 0;
}

// Mean level weighted by the fraction of cells that hold enough items. Fractions of 1 on level 0
// and 0.5 on level 1 give 0.5 / 1.5 = 0.33. The result is 0 in rejection mode, where no sums are
// kept.
double CinterpMesh::fGetAverageLevel() {
  if (m_pnCounts == nullptr || m_pfItems == nullptr) return 0.0;
  double fSumF = 0.0;
  double fSumFL = 0.0;
  for (int nL = 0; nL < m_nMaxLevel; nL++) {
    const int nCells = ms_nLevelGridStep[nL] * ms_nLevelGridStep[nL];
    int nUsed = 0;
    for (int i = 0; i < nCells; i++) {
      if (m_pnCounts[ms_nLevelPointers[nL] + i] >= m_nMinimumToInterp) nUsed++;
    }
    const double fF = static_cast<double>(nUsed) / nCells;
    fSumF += fF;
    fSumFL += fF * nL;
  }
  return (fSumF != 0.0) ? fSumFL / fSumF : 0.0;
}

// Collects the indices of the nToFind smallest values, in no particular order; unused slots stay
// -1 when nCount is smaller. For 5, 2, 8, 1 and two slots, indices 0 and 1 fill them, 8 is passed
// over, and 1 displaces 5, leaving 3 and 1.
int nFindMinimum(int nCount, int nToFind, double* pfOrder, int* pnIndices) {
  for (int j = 0; j < nToFind; j++) pnIndices[j] = -1;
  if (nToFind < 1) return 0;
  for (int i = 0; i < nCount; i++) {
    int nSlot = -1;
    for (int j = 0; j < nToFind; j++) {
      if (pnIndices[j] == -1) {
        nSlot = j;
        break;
      }
    }
    // With the slots full, the one holding the largest value is the candidate for replacement.
    if (nSlot == -1) {
      nSlot = 0;
      for (int j = 1; j < nToFind; j++) {
        if (pfOrder[pnIndices[j]] > pfOrder[pnIndices[nSlot]]) nSlot = j;
      }
    }
    // The -1 test must come first, as it keeps an empty slot from being used as an index. On a tie
    // the earlier index stays.
    if (pnIndices[nSlot] == -1 || pfOrder[pnIndices[nSlot]] > pfOrder[i]) pnIndices[nSlot] = i;
  }
  return 0;
}
