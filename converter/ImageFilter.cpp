// Separable resampling with a reconstruction kernel.
//
// The result is that of the plain two-pass scheme: for every destination
// column x, column[y] = sum over the column's contributions of
// source(index, y) x weight for every source row y, then
// destination(x, y) = sum over row y's contributions of column[index] x weight,
// each sum in double precision in list order.  The work is organised for
// memory instead: each source row needed is read once, filtered horizontally
// into a small ring of intermediate rows, and every destination row is then
// formed from the ring.  Source counts are read through CimageRows (direct
// buffer reads for plain pixel types), and plain float and 16-bit
// destinations are written directly.
#include "ImageFilter.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "Cimage.h"
#include "Cimage_rows.h"

namespace {

// Mirrors an index at both edges, then clamps it into 0 to n - 1 so that
// sources shorter than the kernel's reach are never read outside.
int nMirrorIndex(int j, int n) {
  int64_t k = j;
  if (k < 0)
    k = -k;
  else if (k >= n)
    k = 2 * static_cast<int64_t>(n) - k - 1;
  if (k < 0) k = 0;
  if (k > n - 1) k = n - 1;
  return static_cast<int>(k);
}

// The horizontal contributions of every destination column, flattened.
struct ColumnTable {
  std::vector<int> anStart;      // wd + 1 offsets into the arrays below
  std::vector<int> anIndex;      // source columns
  std::vector<double> adWeight;  // their weights
};

// Pairs of doubles, the width of the baseline vector registers.  A batch
// of four source rows is held as two pairs per source column; lane r
// carries source row y0 + r, so each lane sums exactly as the scalar scheme
// would, in the same order.
typedef double v2d __attribute__((vector_size(16)));
const int s_nBatch = 4;

struct TileEntry {
  v2d oLow;   // rows y0, y0 + 1
  v2d oHigh;  // rows y0 + 2, y0 + 3
};

// Horizontal pass of source rows y0 to y0 + nRows - 1 (nRows 1 to 4):
// apdOut[r] receives the wd values of row y0 + r.  aoTile is scratch of at
// least ws entries.
template <class Load>
void vFilterRows(const Load& oLoad, int y0, int nRows, int nWs, const ColumnTable& oCols,
                 int nWd, std::vector<TileEntry>& aoTile, double* const* apdOut) {
  // Interleave the rows so that one source column is two pairs.
  const auto oRow0 = oLoad.row(y0);
  const auto oRow1 = oLoad.row(y0 + (nRows > 1 ? 1 : 0));
  const auto oRow2 = oLoad.row(y0 + (nRows > 2 ? 2 : 0));
  const auto oRow3 = oLoad.row(y0 + (nRows > 3 ? 3 : 0));
  TileEntry* poTile = aoTile.data();
  for (int x = 0; x < nWs; ++x) {
    const v2d oLow = {static_cast<double>(oRow0[x]), static_cast<double>(oRow1[x])};
    const v2d oHigh = {static_cast<double>(oRow2[x]), static_cast<double>(oRow3[x])};
    poTile[x].oLow = oLow;
    poTile[x].oHigh = oHigh;
  }
  const int* pnStart = oCols.anStart.data();
  const int* pnIndex = oCols.anIndex.data();
  const double* pdWeight = oCols.adWeight.data();
  auto vPut = [&](int x, v2d oLow, v2d oHigh) {
    apdOut[0][x] = oLow[0];
    if (nRows > 1) apdOut[1][x] = oLow[1];
    if (nRows > 2) apdOut[2][x] = oHigh[0];
    if (nRows > 3) apdOut[3][x] = oHigh[1];
  };
  int x = 0;
  // Two columns at a time, so that their chains of sums overlap.
  for (; x + 1 < nWd; x += 2) {
    const int b0 = pnStart[x], e0 = pnStart[x + 1], e1 = pnStart[x + 2];
    const int n0 = e0 - b0, n1 = e1 - e0;
    const int nCommon = n0 < n1 ? n0 : n1;
    v2d s0l = {0.0, 0.0}, s0h = {0.0, 0.0}, s1l = {0.0, 0.0}, s1h = {0.0, 0.0};
    int k = 0;
    for (; k < nCommon; ++k) {
      const TileEntry& o0 = poTile[pnIndex[b0 + k]];
      const TileEntry& o1 = poTile[pnIndex[e0 + k]];
      const double w0 = pdWeight[b0 + k], w1 = pdWeight[e0 + k];
      s0l += o0.oLow * w0;
      s0h += o0.oHigh * w0;
      s1l += o1.oLow * w1;
      s1h += o1.oHigh * w1;
    }
    for (int m = k; m < n0; ++m) {
      const TileEntry& o0 = poTile[pnIndex[b0 + m]];
      s0l += o0.oLow * pdWeight[b0 + m];
      s0h += o0.oHigh * pdWeight[b0 + m];
    }
    for (int m = k; m < n1; ++m) {
      const TileEntry& o1 = poTile[pnIndex[e0 + m]];
      s1l += o1.oLow * pdWeight[e0 + m];
      s1h += o1.oHigh * pdWeight[e0 + m];
    }
    vPut(x, s0l, s0h);
    vPut(x + 1, s1l, s1h);
  }
  for (; x < nWd; ++x) {
    v2d sl = {0.0, 0.0}, sh = {0.0, 0.0};
    for (int k = pnStart[x]; k < pnStart[x + 1]; ++k) {
      const TileEntry& o = poTile[pnIndex[k]];
      sl += o.oLow * pdWeight[k];
      sh += o.oHigh * pdWeight[k];
    }
    vPut(x, sl, sh);
  }
}

// Stores destination rows: directly for plain float and 16-bit images,
// otherwise through the destination's setter, clamped to its range.
class RowStore {
 public:
  explicit RowStore(Cimage& oDst) : m_roDst(oDst) {
    m_nWidth = oDst.nGetDimension(0);
    const int nHeight = oDst.nGetDimension(1);
    const int64_t nPixels = static_cast<int64_t>(m_nWidth) * nHeight;
    const bool bPlainSetter = oDst.prnSetPixel == static_cast<int (Cimage::*)(int, int, float)>(
                                                      &Cimage::nSetPixel);
    const float fRatio = oDst.m_fCompressInfo[0];
    const float fOffset = oDst.m_fCompressInfo[1];
    const bool bFolded = oDst.m_eCompression == eImage_NQS1_compression || fRatio > 1.0f;
    m_eKind = eThroughSetter;
    m_dLow = -FLT_MAX;
    m_dHigh = FLT_MAX;
    m_bInteger = true;
    if (oDst.prnSetPixel == &Cimage::nSetCBFPixel) {
      m_dLow = -2147483520.0;
      m_dHigh = 2147483520.0 - oDst.m_nPixValOffset;
    } else if (bPlainSetter) {
      switch (oDst.m_eData_type) {
        case eImage_realIEEE:
          m_bInteger = false;
          if (oDst.m_The_Data.pv && oDst.m_nBytesAllocated >= nPixels * 4) m_eKind = eFloat;
          break;
        case eImage_uI2:
          m_dLow = 0.0;
          if (bFolded) {
            const double dRatio = fRatio > 1.0f ? fRatio : 1.0;
            m_dHigh = (65535.0 - fOffset) * dRatio;
            if (m_dHigh < 0.0) m_dHigh = 0.0;
          } else {
            m_dHigh = 65535.0;
            if (oDst.m_The_Data.pv && oDst.m_nBytesAllocated >= nPixels * 2) m_eKind = eU16;
          }
          break;
        case eImage_I2: m_dLow = -32768.0; m_dHigh = 32767.0; break;
        case eImage_byte: m_dLow = -128.0; m_dHigh = 127.0; break;
        case eImage_ubyte: m_dLow = 0.0; m_dHigh = 255.0; break;
        case eImage_I4: m_dLow = -2147483520.0; m_dHigh = 2147483520.0; break;
        case eImage_uI4: m_dLow = 0.0; m_dHigh = 4294967040.0; break;
        default: m_bInteger = false; break;  // the setter stores nothing
      }
    } else {
      m_bInteger = false;
    }
  }

  void vStore(int nY, const double* pdRow) {
    const size_t nBase = static_cast<size_t>(nY) * static_cast<size_t>(m_nWidth);
    switch (m_eKind) {
      case eFloat: {
        float* pf = m_roDst.m_The_Data.pf + nBase;
        for (int x = 0; x < m_nWidth; ++x) pf[x] = static_cast<float>(dClamp(pdRow[x]));
        break;
      }
      case eU16: {
        uint16_t* pu = m_roDst.m_The_Data.pui + nBase;
        for (int x = 0; x < m_nWidth; ++x) {
          const float f = static_cast<float>(dClamp(pdRow[x]));
          pu[x] = static_cast<uint16_t>(static_cast<int32_t>(f));
        }
        break;
      }
      case eThroughSetter:
      default:
        for (int x = 0; x < m_nWidth; ++x)
          (m_roDst.*m_roDst.prnSetPixel)(x, nY, static_cast<float>(dClamp(pdRow[x])));
        break;
    }
  }

 private:
  enum eKind { eThroughSetter, eFloat, eU16 };

  double dClamp(double d) const {
    if (std::isnan(d)) return m_bInteger ? 0.0 : d;
    if (d < m_dLow) return m_dLow;
    if (d > m_dHigh) return m_dHigh;
    return d;
  }

  Cimage& m_roDst;
  int m_nWidth = 0;
  eKind m_eKind = eThroughSetter;
  double m_dLow = 0.0;
  double m_dHigh = 0.0;
  bool m_bInteger = true;
};

}  // namespace

ImageFilter::ImageFilter()
    : rowCount(0),
      rowCapacity(0),
      filterWidth(0.0),
      xScale(0.0),
      yScale(0.0),
      rowContributions(nullptr) {}

ImageFilter::~ImageFilter() { delete[] rowContributions; }

void ImageFilter::SetFilterWidth(double dWidth) { filterWidth = dWidth; }

void ImageFilter::vNormalise(ImageFilterContributions& oList, size_t nFirst, double dCentre,
                             int n) {
  double dSum = 0.0;
  for (size_t k = nFirst; k < oList.size(); ++k) dSum += oList[k].second;
  if (dSum > 0.0 && std::isfinite(dSum)) {
    for (size_t k = nFirst; k < oList.size(); ++k) oList[k].second /= dSum;
    return;
  }
  // No usable weights: take the nearest source pixel.
  oList.resize(nFirst);
  const double dNearest = std::floor(dCentre + 0.5);
  int nIndex = 0;
  if (dNearest >= n - 1)
    nIndex = n - 1;
  else if (dNearest > 0.0)
    nIndex = static_cast<int>(dNearest);
  oList.emplace_back(nIndex, 1.0);
}

void ImageFilter::CalcContribS(ImageFilterContributions& oList, int i, double dScale, int n) {
  if (n <= 0 || !(dScale > 0.0)) return;
  const double dWidth = filterWidth / dScale;
  const double dF = 1.0 / dScale;
  const double dCentre = i / dScale;
  const double dLeft = std::ceil(dCentre - dWidth);
  const double dRight = std::floor(dCentre + dWidth);
  const size_t nFirst = oList.size();
  oList.reserve(nFirst + static_cast<size_t>(std::max(0.0, dRight - dLeft + 1.0)));
  for (int j = static_cast<int>(dLeft); j <= dRight; ++j) {
    const double dWeight = Filter((dCentre - j) / dF) / dF;
    oList.emplace_back(nMirrorIndex(j, n), dWeight);
  }
  vNormalise(oList, nFirst, dCentre, n);
}

void ImageFilter::CalcContribE(ImageFilterContributions& oList, int i, double dScale, int n) {
  if (n <= 0 || !(dScale > 0.0)) return;
  const double dCentre = i / dScale;
  const double dLeft = std::ceil(dCentre - filterWidth);
  const double dRight = std::floor(dCentre + filterWidth);
  const size_t nFirst = oList.size();
  for (int j = static_cast<int>(dLeft); j <= dRight; ++j)
    oList.emplace_back(nMirrorIndex(j, n), Filter(dCentre - j));
  vNormalise(oList, nFirst, dCentre, n);
}

void ImageFilter::CalcYContrib(int nSrcHeight, int nDstHeight) {
  const int nRows = std::max(0, nDstHeight);
  if (rowCapacity < nRows) {
    delete[] rowContributions;
    rowContributions = nullptr;
    rowCapacity = 0;
  }
  if (rowContributions == nullptr && nRows > 0) {
    rowContributions = new ImageFilterContributions[static_cast<size_t>(nRows)];
    rowCapacity = nRows;
  }
  for (int k = 0; k < rowCapacity; ++k) rowContributions[k].clear();
  rowCount = nRows;
  for (int k = 0; k < nRows; ++k) {
    if (yScale < 1.0)
      CalcContribS(rowContributions[k], k, yScale, nSrcHeight);
    else
      CalcContribE(rowContributions[k], k, yScale, nSrcHeight);
  }
}

int ImageFilter::Apply(Cimage& oSrc, Cimage& oDst) {
  const int nWs = oSrc.nGetDimension(0);
  const int nHs = oSrc.nGetDimension(1);
  const int nWd = oDst.nGetDimension(0);
  const int nHd = oDst.nGetDimension(1);
  if (nWs <= 0 || nHs <= 0 || nWd <= 0 || nHd <= 0) return 1;

  xScale = static_cast<double>(nWd) / nWs;
  yScale = static_cast<double>(nHd) / nHs;
  CalcYContrib(nHs, nHd);

  // Horizontal contributions, built once per destination column.
  ColumnTable oCols;
  oCols.anStart.resize(static_cast<size_t>(nWd) + 1);
  ImageFilterContributions oList;
  for (int x = 0; x < nWd; ++x) {
    oList.clear();
    if (xScale < 1.0)
      CalcContribS(oList, x, xScale, nWs);
    else
      CalcContribE(oList, x, xScale, nWs);
    oCols.anStart[static_cast<size_t>(x)] = static_cast<int>(oCols.anIndex.size());
    for (const auto& oC : oList) {
      oCols.anIndex.push_back(oC.first);
      oCols.adWeight.push_back(oC.second);
    }
  }
  oCols.anStart[static_cast<size_t>(nWd)] = static_cast<int>(oCols.anIndex.size());

  // Ring of horizontally filtered source rows, filled four rows at a time.
  // The indices of one row list lie within nSpan consecutive rows, and a
  // batch adds at most three rows after one of them, so with nRing =
  // nSpan + 3 slots, slot (index mod nRing) never evicts a row that the
  // current list still needs.
  int nSpan = 1;
  for (int y = 0; y < nHd; ++y) {
    const ImageFilterContributions& oRow = rowContributions[y];
    if (oRow.empty()) continue;
    int nMin = oRow[0].first, nMax = oRow[0].first;
    for (const auto& oC : oRow) {
      nMin = std::min(nMin, oC.first);
      nMax = std::max(nMax, oC.first);
    }
    nSpan = std::max(nSpan, nMax - nMin + 1);
  }
  const int nRing = std::min(nSpan + s_nBatch - 1, nHs);
  std::vector<double> adRing(static_cast<size_t>(nRing) * static_cast<size_t>(nWd));
  std::vector<int> anSlotRow(static_cast<size_t>(nRing), -1);
  std::vector<double> adAcc(static_cast<size_t>(nWd));
  std::vector<TileEntry> aoTile(static_cast<size_t>(nWs));

  RowStore oStore(oDst);
  CimageRows oRows(oSrc);
  oRows.vVisit([&](const auto& oLoad) {
    for (int y = 0; y < nHd; ++y) {
      std::fill(adAcc.begin(), adAcc.end(), 0.0);
      for (const auto& oC : rowContributions[y]) {
        const int nSlot = oC.first % nRing;
        if (anSlotRow[static_cast<size_t>(nSlot)] != oC.first) {
          const int nRows = std::min(s_nBatch, nHs - oC.first);
          double* apdOut[s_nBatch];
          for (int r = 0; r < nRows; ++r) {
            const int nRowSlot = (oC.first + r) % nRing;
            apdOut[r] = adRing.data() + static_cast<size_t>(nRowSlot) * static_cast<size_t>(nWd);
            anSlotRow[static_cast<size_t>(nRowSlot)] = oC.first + r;
          }
          vFilterRows(oLoad, oC.first, nRows, nWs, oCols, nWd, aoTile, apdOut);
        }
        const double* pdRow =
            adRing.data() + static_cast<size_t>(nSlot) * static_cast<size_t>(nWd);
        const double dW = oC.second;
        double* pdAcc = adAcc.data();
        for (int x = 0; x < nWd; ++x) pdAcc[x] += pdRow[x] * dW;
      }
      oStore.vStore(y, adAcc.data());
    }
  });
  return 0;
}
