// Cscan operations over several images of a scan: overlay, underlay, tile
// and average with standard deviation.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "Cimage.h"
#include "Cscan.h"

namespace {

inline float fGet(Cimage* po, int nX, int nY) { return (po->*po->prfGetPixel)(nX, nY); }
inline void vSet(Cimage* po, int nX, int nY, float f) { (po->*po->prnSetPixel)(nX, nY, f); }

// True when both images hold all of the first one's pixels as 16-bit words
// of the same layout, so that their buffers can be walked together.
bool bWalk16Bit(const Cimage* poA, const Cimage* poB) {
  int64_t n = static_cast<int64_t>(poA->nGetDimension(0)) * poA->nGetDimension(1);
  return poA->nBytesPerPixel() == 2 && poB->nBytesPerPixel() == 2 &&
         poA->nGetDimension(0) == poB->nGetDimension(0) &&
         poA->nGetDimension(1) == poB->nGetDimension(1) && poA->m_The_Data.pv != nullptr &&
         poB->m_The_Data.pv != nullptr && poA->m_nBytesAllocated >= 2 * n &&
         poB->m_nBytesAllocated >= 2 * n;
}

// The frame shared by the four operations: reads the first image into
// poImage, calls fnFirst, then reads each further image into a work image
// and hands it to fnCombine with its place k (1, 2, ...). Returns the
// number of images read (nNum when all were), 0 for a first image that is
// not available and -1 when the progress function cancelled.
template <class FFirst, class FCombine>
int nForImages(Cscan& oScan, Cimage* poImage, int nNum, Cscan::tProgressCallback pfnProgress,
               void* pObj, FFirst fnFirst, FCombine fnCombine) {
  oScan.vInitSeqNum();
  oScan.nGetImage(poImage);
  if (poImage == nullptr || !poImage->bIsAvailable()) return 0;
  fnFirst();
  int nRead = 1;
  Cimage oWork;
  for (int i = 1; i < nNum; i++) {
    if (pfnProgress != nullptr) {
      int nValue = i;
      pfnProgress(pObj, &nValue);
      if (nValue != i) return -1;
    }
    // A sequence number beyond the int range names no image: the scan
    // ends there, as at a missing image.
    const long long llNext = static_cast<long long>(oScan.nGetSeqNum()) + oScan.nGetSeqInc();
    if (llNext != nClampToInt(llNext)) break;
    oScan.vNextSeqNum();
    oScan.nGetImage(&oWork);
    if (!oWork.bIsAvailable()) break;
    nRead++;
    fnCombine(&oWork, i);
  }
  return nRead;
}

int nResult(int nRead, int nNum) {
  if (nRead < 0) return -1;
  if (nRead == 0) return 1;
  return (nRead >= nNum) ? 0 : nRead;
}

// Overlay and underlay: bKeepNew(kept, new) says whether the new value
// replaces the kept one.
template <class FKeep>
void vCombine(Cimage* poImage, Cimage* poNew, FKeep bTakeNew) {
  int nDim0 = 0, nDim1 = 0;
  poImage->nGetDimensions(&nDim0, &nDim1);
  if (bWalk16Bit(poImage, poNew)) {
    poImage->nSetNextPixel(0, 0);
    poNew->nSetNextPixel(0, 0);
    uint16_t* puiKept = poImage->m_Next_Pixel.pui;
    const uint16_t* puiNew = poNew->m_Next_Pixel.pui;
    int64_t n = static_cast<int64_t>(nDim0) * nDim1;
    for (int64_t i = 0; i < n; i++)
      if (bTakeNew(static_cast<float>(puiKept[i]), static_cast<float>(puiNew[i])))
        puiKept[i] = puiNew[i];
    return;
  }
  for (int nY = 0; nY < nDim1; nY++) {
    for (int nX = 0; nX < nDim0; nX++) {
      float fKept = fGet(poImage, nX, nY);
      float fNew = fGet(poNew, nX, nY);
      if (bTakeNew(fKept, fNew)) vSet(poImage, nX, nY, fNew);
    }
  }
}

}  // namespace

int Cscan::nOverlay(Cimage* poImage, int nNum, tProgressCallback prvProgressCallbackProc,
                    void* pObj) {
  int nRead = nForImages(
      *this, poImage, nNum, prvProgressCallbackProc, pObj, [] {},
      [&](Cimage* poNew, int) {
        vCombine(poImage, poNew, [](float fKept, float fNew) { return fNew > fKept; });
      });
  return nResult(nRead, nNum);
}

int Cscan::nUnderlay(Cimage* poImage, int nNum, tProgressCallback prvProgressCallbackProc,
                     void* pObj) {
  int nRead = nForImages(
      *this, poImage, nNum, prvProgressCallbackProc, pObj, [] {},
      [&](Cimage* poNew, int) {
        vCombine(poImage, poNew, [](float fKept, float fNew) {
          return fKept == 0.0f || (fNew != 0.0f && fNew <= fKept);
        });
      });
  return nResult(nRead, nNum);
}

int Cscan::nTile(Cimage* poImage, int nNum, tProgressCallback prvProgressCallbackProc,
                 void* pObj) {
  if (nNum < 1) return 1;
  int nCols = static_cast<int>(std::sqrt(static_cast<float>(nNum)) + 0.5f);
  int nRows = nNum / nCols;
  if (nCols * nRows < nNum) nRows++;
  int nW = 0, nH = 0;
  float fStep = static_cast<float>(nCols > nRows ? nCols : nRows);
  auto source = [&](int n) { return static_cast<int>(fStep * static_cast<float>(n)); };
  int nCol = 0, nRow = 0;
  int nRead = nForImages(
      *this, poImage, nNum, prvProgressCallbackProc, pObj,
      [&] {
        nW = poImage->nGetDimension(0) / nCols;
        nH = poImage->nGetDimension(1) / nRows;
        // Rows in increasing order: every source pixel is read before it is
        // overwritten.
        for (int nY = 0; nY < nH; nY++)
          for (int nX = 0; nX < nW; nX++)
            vSet(poImage, nX, nY, fGet(poImage, source(nX), source(nY)));
      },
      [&](Cimage* poNew, int) {
        if (++nCol >= nCols) {
          nCol = 0;
          nRow++;
        }
        for (int nY = 0; nY < nH; nY++)
          for (int nX = 0; nX < nW; nX++)
            vSet(poImage, nCol * nW + nX, nRow * nH + nY, fGet(poNew, source(nX), source(nY)));
      });
  int nStat = nResult(nRead, nNum);
  if (nStat == 0) {
    int a2nTile[2] = {nRows, nCols};
    poImage->m_oHeader.nReplaceValue(Cstring("VIZIZEVOR_TILE"), 2, a2nTile);
  }
  return nStat;
}

int Cscan::nAvgSD(Cimage* poImage, int nNum, tProgressCallback prvProgressCallbackProc,
                  void* pObj) {
  int nDim0 = 0, nDim1 = 0;
  Cimage* poSum = nullptr;
  Cimage* poSquares = nullptr;
  auto add = [&](Cimage* poNew, bool bFirst) {
    for (int nY = 0; nY < nDim1; nY++) {
      for (int nX = 0; nX < nDim0; nX++) {
        float fV = fGet(poNew, nX, nY);
        int64_t n = static_cast<int64_t>(nY) * nDim0 + nX;
        if (bFirst) {
          poSum->m_The_Data.pf[n] = fV;
          poSquares->m_The_Data.pf[n] = fV * fV;
        } else {
          poSum->m_The_Data.pf[n] += fV;
          poSquares->m_The_Data.pf[n] += fV * fV;
        }
      }
    }
  };
  int nRead = nForImages(
      *this, poImage, nNum, prvProgressCallbackProc, pObj,
      [&] {
        poImage->nGetDimensions(&nDim0, &nDim1);
        poSum = new Cimage(nDim0, nDim1, eImage_realIEEE, Cstring(""));
        poSquares = new Cimage(nDim0, nDim1, eImage_realIEEE, Cstring(""));
        add(poImage, true);
      },
      [&](Cimage* poNew, int) { add(poNew, false); });

  if (nRead > 1 && poSum->m_The_Data.pv != nullptr) {
    float fN = static_cast<float>(nRead);
    for (int nY = 0; nY < nDim1; nY++) {
      for (int nX = 0; nX < nDim0; nX++) {
        int64_t n = static_cast<int64_t>(nY) * nDim0 + nX;
        float fS = poSum->m_The_Data.pf[n];
        float fQ = poSquares->m_The_Data.pf[n];
        float fVar = (fN * fQ - fS * fS) / ((fN - 1.0f) * fN);
        float fSD = (fVar > 0.0f) ? std::sqrt(fVar) : std::sqrt(-fVar);
        poImage->nSetPixel(nX, nY, fS / fN);
        poSquares->m_The_Data.pf[n] = fSD;
      }
    }
    // The texts are built without a length limit.
    std::string sDesc = " of " + std::to_string(nRead) + " images with template: " +
                        m_sFileTemplate.string() + ", start: " +
                        std::to_string(m_nFileStartSeqNum) +
                        " and incr: " + std::to_string(m_nFileStepNum);
    poSquares->m_oHeader.nReplaceValue(Cimage_header::ms_sComment,
                                       Cstring(("Standard deviation" + sDesc).c_str()));
    nUpdateHeader(&poSquares->m_oHeader, Cstring(""));
    vInitSeqNum();
    Cstring sName = sGetImageName() + "sd";
    int nCut = -1;
    for (int i = 0; i < sName.length(); i++) {
      char c = sName.GetAt(i);
      if (c == '/' || c == ']' || c == ':' || c == '\\') nCut = i;
    }
    if (nCut >= 0) sName = sName.after(nCut);
    poSquares->nWrite(sName, true);
    poImage->m_oHeader.nReplaceValue(Cimage_header::ms_sComment,
                                     Cstring(("Average" + sDesc).c_str()));
  }
  delete poSum;
  delete poSquares;
  return nResult(nRead, nNum);
}
