// Interpolation mesh: vectors of numbers (items) collected at points of a
// rectangular two-dimensional domain, answered for any point of the domain as
// the average of the items that fell near it.
//
// Nearness is decided by a pyramid of levels: level L divides the domain into
// (L+1) x (L+1) equal cells.  Every item is added to its cell on every level;
// a query walks from level 0 towards finer levels while the cells under the
// point hold enough contributors and answers from the finest such cell.
//
// All cells of all levels live in flat arrays: cell (column c, row r) of
// level L has index ms_nLevelPointers[L] + c + r x (L + 1).
#pragma once

#include "Cstring.h"
#include "qmarray.h"

// Merge callback: (width, new item, the cell's stored item); result ignored.
typedef int (*nInterpCallback)(int nWidth, double* pfNewItem, double* pfCellItem);

class CinterpMesh {
 public:
  // Level tables shared by all meshes, for levels 0 to 21.
  static const int ms_nMaxLevels = 22;
  static bool ms_bInitialized;
  static int ms_nLevelGridStep[ms_nMaxLevels];      // L + 1 cells per side
  static double ms_fLevelGridStep[ms_nMaxLevels];   // 1 / (L + 1)
  static int ms_nLevelPointers[ms_nMaxLevels];      // first cell of level L

  itr<double> m_afOrigItems;  // raw items as added (rejection mode)
  itr<int> m_anNextItem;      // per list node: next node of the cell, -1 at the end
  itr<int> m_anOrigItem;      // per list node: number of its raw item
  itr<double> m_afTempBuf;    // scratch of 4 x width doubles (rejection mode)
  double* m_pfTempBuf;
  double* m_pfItems;          // per cell, width doubles: sums or merged item; owned
  int* m_pnCounts;            // per cell: items added; owned
  int* m_pnFirst;             // per cell: first list node or -1 (rejection mode); owned
  double m_fDim0Range[3];     // minimum, maximum, extent of the first coordinate
  double m_fDim1Range[3];     // the same for the second coordinate
  int m_nNumContrib;          // items added since the last clear
  int m_nMinimumToInterp;     // contributors a cell needs to be used
  int m_nWidth;               // doubles per item
  int m_nMaxLevel;            // finest level, 0 to 20
  bool m_bSaveOriginals;      // rejection mode
  double m_fSigmaReject;      // rejection threshold in standard deviations
  itr<int> m_anInterpOffset;  // per query: cell index of every level that qualified
  itr<int> m_anInterpCounts;  // per query: contributor count of those cells

  CinterpMesh();
  ~CinterpMesh();
  CinterpMesh(const CinterpMesh&) = delete;
  CinterpMesh& operator=(const CinterpMesh&) = delete;

  // Rejection mode is on exactly when fSigmaReject > 0; call before vInit.
  void vSetInterpConditions(int nMinimumToInterp, double fSigmaReject);
  void vInit(int nMaxLevel, int nWidth, double fDim0Min, double fDim0Max,
             double fDim1Min, double fDim1Max);
  void vClear();

  // Adds one item at a point; 0, or 1 when the point lies outside the domain
  // (or the mesh has no storage for it) and nothing changed.
  int nAdd(double fDim0, double fDim1, double* pfItems, nInterpCallback pxCallback = nullptr);
  // Answers a point: the level used, or -1.  pfItems (may be null) receives
  // width averages, pfItemsSigma (may be null) variances in rejection mode.
  // nLevelToUse -1 asks for the finest level that qualifies.
  int nGet(double fDim0, double fDim1, double* pfItems, double* pfItemsSigma = nullptr,
           int nLevelToUse = -1);
  // Average (and in rejection mode variance) of one cell; returns pfBuffer.
  double* pfCalcGetItem(int nOffset, double* pfBuffer, double* pfVarBuffer);

  // Writes a width-1 mesh as an unsigned 16-bit image of nDim0 x nDim1 pixels.
  int nPrint(Cstring& sTestImage, int nDim0, int nDim1);
  // Self-test: fills the mesh with a triangle point pattern and writes a
  // 1000 x 1000 image of the answers.
  int nTest(Cstring& sTestImage);
  // Coverage-weighted mean level number.
  double fGetAverageLevel();

  // Number of cells of all levels for the current maximum level.
  int nNumCells() const;

 private:
  static void vInitTables();
  bool bInside(double fDim0, double fDim1) const;
  int nCellIndex(int nLevel, double fDim0, double fDim1) const;
  void vFreeCells();
};

// Positions of the nToFind smallest of nCount values (in no particular order;
// of equal values the earlier position wins); slots stay -1 when
// nCount < nToFind.  Always 0.
int nFindMinimum(int nCount, int nToFind, double* pfOrder, int* pnIndices);
