// Per-slice profile fitting and scan bitmaps.

#include "Cprofit2DPerSlice.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "C3Ddata.h"
#include "CScanBitmap.h"
#include "CinterpMesh.h"
#include "Cprofit2D.h"
#include "pomrixsys.h"

// Learns average spot profiles per detector region and image range, fits single slices with them,
// and records peak masks for a scan bitmap file. Both nAdd and nFit pass slices through
// nLoadProfile into one shared temporary record and ask nDetermineMesh for the mesh of the image;
// nAdd merges the record into it, nFit scales its cells onto the record. Separately, nAddBitmap
// packs each peak's mask into one growing byte buffer that nWriteScanBitmap later replays image by
// image. All paths count images from m_nCurrentImage, which must be set before they are called.
Cprofit2DPerSlice::Cprofit2DPerSlice()
    : m_nMaxImage(-1), m_nMinImage(-1), m_nCurrentImage(-1), m_nProfitNumReflections(10),
      m_nProfitMaxImageRange(10), m_nMaxMeshesToKeep(3), m_poTempProfitRec(nullptr),
      m_pcBitmaps(nullptr), m_nBitmapUsed(0), m_nBitmapAlloc(0), m_nDim0(0), m_nDim1(0),
      m_a2nProfileDim{30, 30}, m_nMaxProfilesLevel(8), m_fMinIoverSigForContributor(4.0) {}

// Entries of released batches are null, and deleting null does nothing.
Cprofit2DPerSlice::~Cprofit2DPerSlice() {
  for (int i = 0; i < m_apoProfiles.size(); i++) {
    delete m_apoProfiles[i];
    m_apoProfiles[i] = nullptr;
  }
  delete m_poTempProfitRec;
  m_poTempProfitRec = nullptr;
  delete[] m_pcBitmaps;
  m_pcBitmaps = nullptr;
}

// ---------------------------------------------------------------------------
// Batches and their meshes
// ---------------------------------------------------------------------------

int Cprofit2DPerSlice::nDetermineMesh(int nMode, int nImage) {
  // Mode 0 returns the batch for the image, mode 1 the preceding batch if it covers the image too,
  // and -1 means none. With a range of 10 and a first image of 0, batches cover 0 to 9, 5 to 14,
  // 10 to 19 and so on, so image 7 gives batch 1 in mode 0 and batch 0 in mode 1. Either mode may
  // append batches and release old meshes.
  if (nImage == -1) nImage = m_nCurrentImage;
  // Widens the image range that nWriteScanBitmap covers; -1 means no image yet. This happens even
  // when the call then returns -1.
  if (m_nCurrentImage >= 0) {
    if (m_nMinImage == -1 || m_nCurrentImage < m_nMinImage) m_nMinImage = m_nCurrentImage;
    if (m_nMaxImage == -1 || m_nCurrentImage > m_nMaxImage) m_nMaxImage = m_nCurrentImage;
  }
  if (nImage < 0 || nMode > 1) return -1;
  // A batch covers at least one image and the next one starts at least one
  // image later, so the batches always advance.
  const int nRange = m_nProfitMaxImageRange > 0 ? m_nProfitMaxImageRange : 1;
  const int nHalf = nRange / 2 > 0 ? nRange / 2 : 1;
  // Values, variances and one contributor count: 1801 doubles for a 30 x 30 profile.
  const int nWidth = 2 * m_a2nProfileDim[0] * m_a2nProfileDim[1] + 1;
  const int nFirstNew = m_apoProfiles.size();  // first batch appended by this call
  while (m_anImageStart.size() == 0 ||
         static_cast<int64_t>(nImage) > static_cast<int64_t>(m_anImageEnd.last()) - nRange / 2) {
    int nStart = m_anImageStart.size() == 0 ? nImage : m_anImageEnd.last() - nRange / 2 + 1;
    if (m_anImageStart.size() > 0 && nStart <= m_anImageStart.last())
      nStart = m_anImageStart.last() + 1;
    int nIndex = m_anImageStart.size();
    // A batch that falls out of the kept ones as soon as it is made gets no
    // mesh (a jump far ahead would otherwise build every batch between).
    int64_t lTarget = 0;
    // Index of the batch the image will end up in. For a jump from image 0 to 100 with a range of
    // 10 it is 20, and with 3 meshes to keep, batches 1 to 16 are entered without a mesh.
    if (nIndex > 0) lTarget = (static_cast<int64_t>(nImage) - m_anImageStart[0]) / nHalf;
    CinterpMesh* poMesh = nullptr;
    if (nIndex >= lTarget - m_nMaxMeshesToKeep) {
      poMesh = new CinterpMesh;
      poMesh->vSetInterpConditions(m_nProfitNumReflections, 0.0);
      poMesh->vInit(m_nMaxProfilesLevel, nWidth, 0.0, m_nDim0, 0.0, m_nDim1);
    }
    // The + appends in place, and the loop condition relies on it to advance. The three arrays
    // must grow together because one index names a batch in all of them; a batch without a mesh
    // still takes its slot.
    m_anImageStart + nStart;
    m_anImageEnd + (nStart + nRange - 1);
    m_apoProfiles + poMesh;
  }
  int i = static_cast<int>((static_cast<int64_t>(nImage) - m_anImageStart[0]) / nHalf);
  if (i < 0) i = 0;
  if (i >= m_apoProfiles.size()) i = m_apoProfiles.size() - 1;
  // Going down from the oldest batch not to keep, meshes are released as
  // long as they are present. A batch appended just now without a mesh
  // counts as present (its mesh would have been released here at once), so
  // a jump ahead releases the older meshes too.
  for (int k = i - m_nMaxMeshesToKeep; k >= 0; k--) {
    if (m_apoProfiles[k] == nullptr) {
      if (k < nFirstNew) break;
      continue;
    }
    delete m_apoProfiles[k];
    m_apoProfiles[k] = nullptr;
  }
  while (i < m_apoProfiles.size() && m_apoProfiles[i] == nullptr) i++;
  // An image whose own mesh is gone has just been moved on to the next batch that still has one;
  // only when there is none does the call fail.
  if (i >= m_apoProfiles.size()) {
    printf("WARNING:  Missmatch of images during profile fitting.\n");
    return -1;
  }
  if (nMode == 0) return i;
  if (i - 1 >= 0 && m_anImageStart[i - 1] <= nImage && m_anImageEnd[i - 1] >= nImage &&
      m_apoProfiles[i - 1] != nullptr)
    return i - 1;
  return -1;
}

// ---------------------------------------------------------------------------
// Profiles
// ---------------------------------------------------------------------------

int Cprofit2DPerSlice::nLoadProfile(int nSlice, C3Ddata& oData, bool bAddToLast,
                                    bool bLoadProfitRec, double* pfCOG) {
  // Subtracts the background from one slice and leaves the result in m_afFloatBuf. With bAddToLast
  // the slice is added to what the previous call left there, so the calls must follow each other
  // on the same shoebox. bLoadProfitRec then turns the buffer into the temporary record, and is
  // wanted only on the last slice of a series.
  const int nExt0 = oData.m_nExt[0], nExt1 = oData.m_nExt[1];
  if (oData.m_eType != e3Ddata_float || oData.m_pfData == nullptr || nSlice < 0 ||
      nSlice >= oData.m_nExt[2] || C3Ddata::ms_pnMask == nullptr ||
      oData.nVoxels() > C3Ddata::ms_nAllocSmooth)
    return 1;
  const int64_t lPixels = static_cast<int64_t>(nExt0) * nExt1;
  if (m_afFloatBuf.size() < 2 * lPixels) m_afFloatBuf.setsize(static_cast<int>(2 * lPixels));
  // The buffer's first half holds the values, its second half the variances.
  float* pfX = &m_afFloatBuf[0];
  float* pfVar = pfX + lPixels;
  const int* pnM = C3Ddata::ms_pnMask + lPixels * nSlice;
  const float* pfV = oData.m_pfData + lPixels * nSlice;
  const float* pfPlane = oData.pfGetPerSliceBackground() + 3 * nSlice;
  const double dBackVar =
      static_cast<double>(oData.m_fAvgBackgroundSigma) * oData.m_fAvgBackgroundSigma;
  for (int nY = 0; nY < nExt1; nY++)
    for (int nX = 0; nX < nExt0; nX++) {
      int64_t l = nX + static_cast<int64_t>(nExt0) * nY;
      if (pnM[l] & C3Ddata::ms_nEllipsoidMask) {
        // One saturated or bad pixel inside the ellipsoid rejects the slice; outside it such
        // pixels do not matter. The half-written buffer is of no use afterwards, and the next call
        // without bAddToLast rewrites it.
        if (pnM[l] & (C3Ddata::ms_nSatMask | C3Ddata::ms_nBadMask)) return 1;
        // The plane is evaluated at fractions of the box size, not at pixel numbers.
        double dB = oData.m_bFitToPlanar ? pfPlane[0] * (static_cast<double>(nX) / nExt0) +
                                               pfPlane[1] * (static_cast<double>(nY) / nExt1) +
                                               pfPlane[2]
                                         : oData.m_a3fAvgBackground[2];
        double dR = pfV[l] - dB;
        // Background variance plus gain times the net signal: sigma 3, gain 2 and a net 50 give 9
        // + 100 = 109. A negative net signal adds nothing, so the variance never drops below the
        // background's.
        double dVar = dBackVar + oData.m_fDetectorGain * (dR > 0.0 ? dR : 0.0);
        // A pixel still holding the outside marker must be overwritten, or the marker would be
        // summed into the signal.
        if (bAddToLast && pfX[l] != tProfitRec::ms_fOutsideValue) {
          pfX[l] += static_cast<float>(dR);
          pfVar[l] += static_cast<float>(dVar);
        } else {
          pfX[l] = static_cast<float>(dR);
          pfVar[l] = static_cast<float>(dVar);
        }
      } else if (!bAddToLast) {
        pfX[l] = tProfitRec::ms_fOutsideValue;
        pfVar[l] = 0.0f;
      }
    }
  // Creating this record also sets the process-wide grid, so ms_a3nDim is to be read only after
  // this point.
  if (m_poTempProfitRec == nullptr) m_poTempProfitRec = new tProfitRec(m_a2nProfileDim);
  if (bLoadProfitRec) {
    int anDim[2] = {nExt0, nExt1};
    if (m_poTempProfitRec->nLoad(pfX, pfVar, static_cast<float>(dBackVar), anDim, pfCOG) != 0)
      return 1;
  }
  return 0;
}

namespace {

// The shoebox's centre pixel in detector terms, clamped to the detector.
void vCentrePixel(const C3Ddata& oData, int nDim0, int nDim1, double* pdX, double* pdY) {
  // The half extent is an integer division: an extent of 7 gives pixel 3.
  double dX = oData.m_nExt[0] / 2 + static_cast<double>(oData.m_nOrigOffset[0]);
  double dY = oData.m_nExt[1] / 2 + static_cast<double>(oData.m_nOrigOffset[1]);
  if (dX > nDim0 - 1) dX = nDim0 - 1;
  if (dY > nDim1 - 1) dY = nDim1 - 1;
  if (dX < 0) dX = 0;
  if (dY < 0) dY = 0;
  *pdX = dX;
  *pdY = dY;
}

}  // namespace

// Adds the strong part of a slice range to the models as one summed profile. Weak slices are
// trimmed from both ends, but a weak one between two strong ones stays in. Returns 1 without
// touching a mesh if no slice is strong or one fails to load.
int Cprofit2DPerSlice::nAdd(int nSliceStart, int nSliceEnd, C3Ddata& oData) {
  if (nSliceEnd < nSliceStart) return 1;
  if (nSliceStart < 0 || nSliceEnd >= oData.m_nExt[2] || oData.m_apfScratchFloat[0] == nullptr)
    return 1;
  const float* pfI = oData.pfGetPerSliceIntensity();
  const float* pfSig = oData.pfGetPerSliceSigma();
  auto bStrong = [&](int z) {
    // The sigma is floored at 1, so an intensity of 3 with sigma 0.5 counts as 3 rather than 6 and
    // misses a threshold of 4.
    return pfI[z] / std::fmax(pfSig[z], 1.0f) >= m_fMinIoverSigForContributor;
  };
  int s = nSliceStart;
  while (s <= nSliceEnd && !bStrong(s)) s++;
  if (s > nSliceEnd) return 1;
  int e = nSliceEnd;
  while (e > s && !bStrong(e)) e--;
  // The first slice restarts the buffer, the later ones add to it, and only the last builds the
  // record from the sum.
  for (int z = s; z <= e; z++)
    if (nLoadProfile(z, oData, z != s, z == e, nullptr) != 0) return 1;
  const int nImage = m_nCurrentImage + (s + e) / 2;
  double dX, dY;
  vCentrePixel(oData, m_nDim0, m_nDim1, &dX, &dY);
  int nMesh = nDetermineMesh(0, nImage);
  if (nMesh < 0) return 1;
  // The cast only carries the record's address through the mesh's double pointer; the callback
  // casts it back. Without that callback the mesh would treat the record's bytes as numbers.
  m_apoProfiles[nMesh]->nAdd(dX, dY, reinterpret_cast<double*>(m_poTempProfitRec),
                             tProfitRec_nAddFunctionPerSlice);
  // In the overlap of two batches the profile goes into both, so the newer batch already has
  // contributors when the older one ends.
  int nPrev = nDetermineMesh(1, nImage);
  if (nPrev >= 0)
    m_apoProfiles[nPrev]->nAdd(dX, dY, reinterpret_cast<double*>(m_poTempProfitRec),
                               tProfitRec_nAddFunctionPerSlice);
  return 0;
}

// Fits one slice with the models near its position. The two outputs are written only when 0 is
// returned.
int Cprofit2DPerSlice::nFit(int nSlice, C3Ddata& oData, double* a2fOverallCent,
                            float& fIntensity, float& fSigma) {
  const int nImage = m_nCurrentImage + nSlice;
  int nMesh = nDetermineMesh(0, nImage);
  if (nMesh < 0) return 1;
  int nPrev = nDetermineMesh(1, nImage);
  // The older batch is preferred while it covers the image, since it began collecting earlier: at
  // image 5, with a range of 10, batch 1 has only just started while batch 0 dates from image 0.
  CinterpMesh* poMesh = m_apoProfiles[nPrev >= 0 ? nPrev : nMesh];
  // The reflection's centroid is counted from pixel centres (pixel n spans
  // n to n + 1); the model profiles are placed by pixel index, as their own
  // centres of gravity are. The centroid is registered to that convention,
  // or the slice would be fitted half a pixel off.
  double a2fCOG[2] = {0.0, 0.0};
  double* pfCOG = nullptr;
  if (a2fOverallCent != nullptr) {
    a2fCOG[0] = a2fOverallCent[0] - 0.5;
    a2fCOG[1] = a2fOverallCent[1] - 0.5;
    pfCOG = a2fCOG;
  }
  if (nLoadProfile(nSlice, oData, false, true, pfCOG) != 0) return 1;
  const int nPoints = tProfitRec::ms_a3nDim[2];
  // This check has to follow nLoadProfile, which may set the grid. The cells are cut up by nPoints
  // below, so a mesh of another width cannot be used.
  if (poMesh->m_pfItems == nullptr || poMesh->m_nWidth != 2 * nPoints + 1) return 1;
  double dX, dY;
  vCentrePixel(oData, m_nDim0, m_nDim1, &dX, &dY);
  // Called for its side effect: it fills m_anInterpOffset with the cells that qualified, coarsest
  // first. The averages are not needed, as nScale works on sums.
  if (poMesh->nGet(dX, dY, nullptr, nullptr, -1) < 0) return 1;
  const int nQualified = poMesh->m_anInterpOffset.size();
  bool bAny = false;
  double dBestI = 0.0, dBestVar = 1e20, dBestCorr = 0.0;
  int nTried = 0;
  // Tries at most the four finest qualifying cells, starting with the finest.
  for (int k = nQualified - 1; k >= 0 && nTried < 4; k--, nTried++) {
    double* pdCell =
        poMesh->m_pfItems + static_cast<int64_t>(poMesh->m_anInterpOffset[k]) * poMesh->m_nWidth;
    // Wraps the cell's memory without copying; nScale only reads the model.
    tProfitRec oModel(pdCell, pdCell + nPoints, pdCell[2 * nPoints]);
    double dI = 0.0, dVar = 1e20, dCorr = -1.0;
    if (oModel.nScale(*m_poTempProfitRec, dI, dVar, dCorr) != 0) {
      dI = 0.0;
      dVar = 1e20;
      dCorr = -1.0;
    } else {
      bAny = true;
    }
    // A coarser cell wins only with a strictly higher correlation, so ties stay with the finer
    // one.
    if (nTried == 0 || dCorr > dBestCorr) {
      dBestI = dI;
      dBestVar = dVar;
      dBestCorr = dCorr;
    }
  }
  if (!bAny) return 1;
  fIntensity = static_cast<float>(dBestI);
  fSigma = static_cast<float>(std::sqrt(dBestVar > 0.0 ? dBestVar : 0.0));
  return 0;
}

// ---------------------------------------------------------------------------
// Peak bitmaps and the scan bitmap file
// ---------------------------------------------------------------------------

int Cprofit2DPerSlice::nAllocBitmaps(int nDesiredSize) {
  // Makes room for that many bytes beyond m_nBitmapUsed. The new size is twice the used bytes, at
  // least 100000 and at least the need: 80000 used plus 30000 wanted gives 160000. Growing moves
  // the buffer, which is why records keep offsets and not pointers.
  if (nDesiredSize < 0) nDesiredSize = 0;
  const int64_t lNeed = static_cast<int64_t>(m_nBitmapUsed) + nDesiredSize;
  if (m_nBitmapAlloc >= lNeed) return 0;
  if (lNeed > std::numeric_limits<int>::max()) {
    printf("ERROR: Cprofit2DPerSlice peak bitmaps too large!\n");
    return 1;
  }
  int64_t lNew = 2 * static_cast<int64_t>(m_nBitmapUsed);
  if (lNew < 100000) lNew = 100000;
  if (lNew < lNeed) lNew = lNeed;
  if (lNew > std::numeric_limits<int>::max()) lNew = lNeed;
  unsigned char* pcNew = new unsigned char[static_cast<size_t>(lNew)]();
  if (m_pcBitmaps != nullptr && m_nBitmapUsed > 0)
    std::memcpy(pcNew, m_pcBitmaps, static_cast<size_t>(m_nBitmapUsed));
  delete[] m_pcBitmaps;
  m_pcBitmaps = pcNew;
  m_nBitmapAlloc = static_cast<int>(lNew);
  return 0;
}

// Appends the ellipsoid mask of the peak, cut to its bounding box, as one bit per voxel. Ranges
// are inclusive at both ends.
int Cprofit2DPerSlice::nAddBitmap(C3Ddata& oData) {
  // Without an analysed peak (or its mask) there is no box to record.
  if (oData.m_nPeakStart < 0 || oData.m_nPeakEnd < oData.m_nPeakStart ||
      oData.m_nPeakEnd >= oData.m_nExt[2] || C3Ddata::ms_pnMask == nullptr ||
      oData.nVoxels() > C3Ddata::ms_nAllocSmooth)
    return 1;
  int nX0 = oData.m_a2x2nEllipsoidRange[0][0], nX1 = oData.m_a2x2nEllipsoidRange[0][1];
  int nY0 = oData.m_a2x2nEllipsoidRange[1][0], nY1 = oData.m_a2x2nEllipsoidRange[1][1];
  if (nX0 < 0) nX0 = 0;
  if (nY0 < 0) nY0 = 0;
  if (nX1 > oData.m_nExt[0] - 1) nX1 = oData.m_nExt[0] - 1;
  if (nY1 > oData.m_nExt[1] - 1) nY1 = oData.m_nExt[1] - 1;
  if (nX1 < nX0 || nY1 < nY0) return 1;
  const int anExt[3] = {nX1 - nX0 + 1, nY1 - nY0 + 1, oData.m_nPeakEnd - oData.m_nPeakStart + 1};
  const int64_t lBits = static_cast<int64_t>(anExt[0]) * anExt[1] * anExt[2];
  // Rounded up to whole bytes, so each record starts on a byte: a 5 x 4 x 3 box has 60 bits and
  // takes 8 bytes.
  const int64_t lBytes = (lBits + 7) / 8;
  if (lBytes > std::numeric_limits<int>::max() || nAllocBitmaps(static_cast<int>(lBytes)) != 0)
    return 1;
  // The size of m_anBitmapOffset is the number of records, and n is the new record's slot in all
  // seven arrays.
  const int n = m_anBitmapOffset.size();
  m_a3nExt[0][n] = anExt[0];
  m_a3nExt[1][n] = anExt[1];
  m_a3nExt[2][n] = anExt[2];
  m_a3nOrigOffset[0][n] = oData.m_nOrigOffset[0] + nX0;
  m_a3nOrigOffset[1][n] = oData.m_nOrigOffset[1] + nY0;
  m_a3nOrigOffset[2][n] = m_nCurrentImage + oData.m_nPeakStart;
  m_anBitmapOffset[n] = m_nBitmapUsed;
  unsigned char* pc = m_pcBitmaps + m_nBitmapUsed;
  std::memset(pc, 0, static_cast<size_t>(lBytes));
  // Bits run x fastest, then y, then z, lowest bit first; nGetBitmapPixel must use the same order.
  int64_t k = 0;
  for (int z = oData.m_nPeakStart; z <= oData.m_nPeakEnd; z++)
    for (int y = nY0; y <= nY1; y++)
      for (int x = nX0; x <= nX1; x++, k++) {
        int64_t l = x + static_cast<int64_t>(oData.m_nExt[0]) * (y + static_cast<int64_t>(oData.m_nExt[1]) * z);
        if (C3Ddata::ms_pnMask[l] & C3Ddata::ms_nEllipsoidMask)
          pc[k / 8] = static_cast<unsigned char>(pc[k / 8] | (1 << (k % 8)));
      }
  m_nBitmapUsed += static_cast<int>(lBytes);
  // The scan bitmap file covers every image of the recorded peak, not only
  // the image of the shoebox's first slice.
  for (int nImage : {m_a3nOrigOffset[2][n], m_a3nOrigOffset[2][n] + anExt[2] - 1}) {
    if (nImage < 0) continue;
    if (m_nMinImage == -1 || nImage < m_nMinImage) m_nMinImage = nImage;
    if (m_nMaxImage == -1 || nImage > m_nMaxImage) m_nMaxImage = nImage;
  }
  return 0;
}

// Returns 0 for a pixel outside the box or the used bytes. In a 5 x 4 x 3 box, pixel (2, 1, 1) is
// bit (1 x 4 + 1) x 5 + 2 = 27, which is bit 3 of byte 3.
int Cprofit2DPerSlice::nGetBitmapPixel(int nOffset, int* a3nPixel, int* a3nExt) {
  for (int d = 0; d < 3; d++)
    if (a3nPixel[d] < 0 || a3nPixel[d] >= a3nExt[d]) return 0;
  const int64_t lBit = (static_cast<int64_t>(a3nPixel[2]) * a3nExt[1] + a3nPixel[1]) * a3nExt[0] +
                       a3nPixel[0];
  const int64_t lByte = nOffset + lBit / 8;
  if (nOffset < 0 || m_pcBitmaps == nullptr || lByte >= m_nBitmapUsed) return 0;
  return (m_pcBitmaps[lByte] >> (lBit % 8)) & 1;
}

int Cprofit2DPerSlice::nWriteScanBitmap(Cstring& sName, Cimage_header* poHeader) {
  printf("Writing scan bitmap.\n");
  nFileAppendVersion(sName, true);
  const int nRefs = m_anBitmapOffset.size();
  // With nothing recorded, no output is opened and the call still succeeds.
  if (m_nMaxImage == -1 || nRefs == 0) return 0;
  CScanBitmap oBitmap;
  if (oBitmap.nOpenOutput(sName, m_nDim0, m_nDim1, m_nMinImage, m_nMaxImage, 3, 0) != 0) return 1;
  for (int nImage = m_nMinImage; nImage <= m_nMaxImage; nImage++) {
    oBitmap.vClearLocalBitmap();
    for (int r = 0; r < nRefs; r++) {
      int anExt[3] = {m_a3nExt[0][r], m_a3nExt[1][r], m_a3nExt[2][r]};
      const int nX0 = m_a3nOrigOffset[0][r], nY0 = m_a3nOrigOffset[1][r];
      const int nZ = nImage - m_a3nOrigOffset[2][r];
      if (nZ < 0 || nZ >= anExt[2]) continue;
      // Picks the lowest code from 1 to 6 not yet present in the peak's rectangle, so that
      // neighbours differ: if 1 and 3 are there, it takes 2. When all six are taken it falls back
      // to 6.
      bool abUsed[8] = {false};
      for (int y = 0; y < anExt[1]; y++)
        for (int x = 0; x < anExt[0]; x++) {
          int nValue = oBitmap.nGetLocalBitmap(nX0 + x, nY0 + y);
          if (nValue >= 0 && nValue < 8) abUsed[nValue] = true;
        }
      int nCode = 6;
      for (int b = 1; b <= 6; b++)
        if (!abUsed[b]) {
          nCode = b;
          break;
        }
      for (int y = 0; y < anExt[1]; y++)
        for (int x = 0; x < anExt[0]; x++) {
          int anPix[3] = {x, y, nZ};
          if (!nGetBitmapPixel(m_anBitmapOffset[r], anPix, anExt)) continue;
          int nOld = oBitmap.nGetLocalBitmap(nX0 + x, nY0 + y);
          // Code 7 marks a pixel claimed by more than one peak.
          oBitmap.vSetLocalBitmap(nX0 + x, nY0 + y, nOld > 0 ? 7 : nCode);
        }
    }
    if (oBitmap.nWriteNextBitmap() != 0) {
      oBitmap.nCloseOutput();
      return 1;
    }
  }
  printf("Finished writing scan bitmap.\n");
  if (poHeader != nullptr) oBitmap.nUpdateHeader(*poHeader);
  return oBitmap.nCloseOutput() != 0 ? 1 : 0;
}
