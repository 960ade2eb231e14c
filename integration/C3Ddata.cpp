// The shoebox: settings and results records, the voxel block with its
// per-slice arrays, the shared scratch, filling from images, conversion to
// float and the whole-box operations.

#include "C3Ddata.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "Cimage.h"
#include "pomrixsys.h"

// ---------------------------------------------------------------------------
// Settings and results records
// ---------------------------------------------------------------------------

void C3DdataInput::vInit() {
  m_fDetectorGain = 2.5f;
  m_a2fShiftKa1[0] = m_a2fShiftKa1[1] = 0.0f;
  m_a2fShiftKa2[0] = m_a2fShiftKa2[1] = 0.0f;
  m_a2x2fEllipsoidAIn[0][0] = m_a2x2fEllipsoidAIn[0][1] = 0.0f;
  m_a2x2fEllipsoidAIn[1][0] = m_a2x2fEllipsoidAIn[1][1] = 0.0f;
  m_a2fEllipsoidbIn[0] = m_a2fEllipsoidbIn[1] = 0.0f;
  m_fEllipsoidcIn = 0.0f;
  m_fUseBackgroundBorder = 0.5f;
  m_fOnEdgeMaxPercent = 0.0f;
  m_fMinPercentBackground = 0.02f;
  m_fSigmaAboveBackground = 3.0f;
  m_fSigmaBelowBackground = 2.5f;
  m_nBackgroundBorder = 2;
  m_fFattening = 1.2f;
  m_fFractionIntense = 0.98f;
  m_fMosaicityLowestSpotIoverSig = 6.0f;
  m_nMinPeakRad = 2;
  m_nIntegrateWeakFlag = 1;
  m_bFitToPlanar = true;
  m_bPrint = false;
  m_bSpotChase = true;
  m_bUsePerSliceBackground = true;
  m_bProfileFitWeak = false;
  m_bIncludeSat = false;
  m_fMinProfitPeakIntensity = 0.0f;
  m_a3nHKL[0] = m_a3nHKL[1] = m_a3nHKL[2] = -999;
}

void C3DdataInput::vCopy(const C3DdataInput& oOther) {
  // Only the C3DdataInput part is assigned, even when nCopyFrom passes a whole shoebox, so block
  // pointers and extents are not affected.
  if (&oOther != this) *this = oOther;
}

void C3DdataOutput::vInit() {
  m_fAvgBackgroundAvg = 0.0f;
  m_fAvgBackgroundSigma = 0.0f;
  for (int i = 0; i < 3; i++) {
    m_a3fAvgBackground[i] = 0.0f;
    m_a3fCentroid[i] = 0.0f;
    m_a3fPeakSize[i] = 1.0f;
    m_a3fPeakMaxValue[i] = 0.0f;
    m_a3fAbsCentroid[i] = 0.0f;
  }
  m_fRotSigma = -999.0f;
  m_fPeakIntensity = -999.0f;
  m_fPeakIntensitySigma = -999.0f;
  m_fPeakBackgroundSigma = -999.0f;
  m_fPeakMinValue = -999.0f;
  m_fPeakMaxValue = -999.0f;
  m_fPeakSharpness = 0.0f;
  m_nPeakStart = -1;
  m_nPeakEnd = -1;
  m_nIntensePeakStart = -1;
  m_nIntensePeakEnd = -1;
  m_nCentroid = -1;
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++) {
      m_a2x2nEllipsoidRange[i][j] = 0;
      m_a2x2fEllipsoidA[i][j] = 0.0f;
    }
  m_nSatCount = 0;
  m_a2fEllipsoidb[0] = m_a2fEllipsoidb[1] = 0.0f;
  m_fEllipsoidc = 0.0f;
  m_fRotWidth = 0.0f;
}

void C3DdataOutput::vCopy(const C3DdataOutput& oOther) {
  // As with the settings, this assigns the results part alone.
  if (&oOther != this) *this = oOther;
}

// The caller's array must have room for three floats.
void C3DdataOutput::vGetCentroid(float* pfCentroid) const {
  for (int i = 0; i < 3; i++) pfCentroid[i] = m_a3fCentroid[i];
}

void C3DdataOutput::vGetPeakSize(float* pfSize) const {
  for (int i = 0; i < 3; i++) pfSize[i] = m_a3fPeakSize[i];
}

void C3DdataOutput::vGetPeakStartEnd(int* pnStart, int* pnEnd) const {
  *pnStart = m_nPeakStart;
  *pnEnd = m_nPeakEnd;
}

void C3DdataOutput::vGetIntensePeakStartEnd(int* pnStart, int* pnEnd) const {
  *pnStart = m_nIntensePeakStart;
  *pnEnd = m_nIntensePeakEnd;
}

// ---------------------------------------------------------------------------
// Process-wide state
// ---------------------------------------------------------------------------

int C3Ddata::ms_nNumObjects = 0;
// These three arrays are shared by all shoeboxes and hold ms_nAllocSmooth elements each. Any
// shoebox may overwrite them or, by growing them, move them.
int* C3Ddata::ms_pnMask = nullptr;
float* C3Ddata::ms_pfMask = nullptr;
float* C3Ddata::ms_pfPrint = nullptr;
int C3Ddata::ms_nAllocSmooth = 0;
// The first array has one int per pixel of a slice and the second sixteen; ms_nAllocScratchInt
// counts the pixels.
int* C3Ddata::ms_apnScratchInt[2] = {nullptr, nullptr};
int C3Ddata::ms_nAllocScratchInt = 0;
// -1 stands for not yet read; nInitValues replaces it from the environment.
int C3Ddata::ms_nSpecialOptions = -1;
Cprofit2DPerSlice* C3Ddata::m_poProfit = nullptr;
int C3Ddata::ms_a2nIP2Offsets[2] = {0, 0};
bool C3Ddata::ms_bIP2OffsetsRead = false;

// ---------------------------------------------------------------------------
// Construction and memory
// ---------------------------------------------------------------------------

C3Ddata::C3Ddata()
    : m_eType(e3Ddata_ushort), m_poImage(nullptr), m_nAlloc(0), m_pfData(nullptr),
      m_pflData(nullptr), m_puiData(nullptr), m_pnData(nullptr), m_lBlockDoubles(0) {
  // nInitValues releases m_pflData, so the initializer list has to set that pointer to null
  // beforehand.
  ms_nNumObjects++;
  nInitValues();
}

C3Ddata::C3Ddata(int nExt0, int nExt1, int nExt2, int nOrig0, int nOrig1, int nOrig2,
                 e3Ddata_types eType)
    : C3Ddata() {
  // A negative extent is taken as 0, which leaves the shoebox without a block.
  m_nExt[0] = nExt0 > 0 ? nExt0 : 0;
  m_nExt[1] = nExt1 > 0 ? nExt1 : 0;
  m_nExt[2] = nExt2 > 0 ? nExt2 : 0;
  m_nOrigOffset[0] = nOrig0;
  m_nOrigOffset[1] = nOrig1;
  m_nOrigOffset[2] = nOrig2;
  m_eType = eType;
  vGetMemory(eType);
}

// Takes over the shape, origin and type only. The voxels, fill counts, settings and results of
// oOther are not copied; the voxels of the new block are not initialised.
C3Ddata::C3Ddata(const C3Ddata& oOther) : C3Ddata() {
  for (int i = 0; i < 3; i++) {
    m_nExt[i] = oOther.m_nExt[i];
    m_nOrigOffset[i] = oOther.m_nOrigOffset[i];
  }
  m_eType = oOther.m_eType;
  vGetMemory(m_eType);
}

C3Ddata::~C3Ddata() {
  vFreeMemory(&m_pflData);
  vSetViews(nullptr);
  m_nAlloc = 0;
  ms_nNumObjects--;
  // The last shoebox to go takes the shared scratch with it, so pointers into it must not be kept
  // beyond that.
  if (ms_nNumObjects <= 0) {
    ms_nNumObjects = 0;
    vFreeScratch();
  }
}

// Returns the shoebox to its empty state, releasing any block it has. Settings and results records
// are not touched.
int C3Ddata::nInitValues() {
  vFreeMemory(&m_pflData);
  vSetViews(nullptr);
  for (int i = 0; i < 3; i++) {
    m_nExt[i] = 0;
    m_nFilled[i] = 0;
    m_nOrigOffset[i] = 0;
  }
  m_nAlloc = 0;
  m_eType = e3Ddata_ushort;
  m_poImage = nullptr;
  // Once a value other than -1 is stored, later objects skip the environment. An unset variable
  // gives 5 and an unreadable one 11.
  if (ms_nSpecialOptions == -1) {
    Cstring sValue = sGetEnv("POMRIX_C3DDATA_SPECIAL");
    int nValue = 0;
    if (sValue.length() == 0) {
      ms_nSpecialOptions = 5;
    } else if (sscanf(sValue.string(), "%d", &nValue) == 1) {
      ms_nSpecialOptions = nValue;
      printf("SPECIAL OPTIONS: %d\n", nValue);
    } else {
      printf("Could not read bitmask in POMRIX_C3DDATA_SPECIAL");
      ms_nSpecialOptions = 11;
    }
  }
  return 0;
}

int64_t C3Ddata::nVoxels() const {
  if (m_nExt[0] <= 0 || m_nExt[1] <= 0 || m_nExt[2] <= 0) return 0;
  return static_cast<int64_t>(m_nExt[0]) * m_nExt[1] * m_nExt[2];
}

// Gives the index, in 4-byte words, of the first word after the voxels. 5 x 3 x 3 = 45 voxels need
// 23 words as unsigned shorts, 45 as floats or ints and 90 as doubles.
int64_t C3Ddata::lScratchWord(const int* pnExt, e3Ddata_types eType) {
  int64_t lVox = static_cast<int64_t>(pnExt[0]) * pnExt[1] * pnExt[2];
  int64_t lWords;
  if (eType == e3Ddata_ushort)
    lWords = (lVox + 1) / 2;
  else if (eType == e3Ddata_double)
    lWords = 2 * lVox;
  else
    lWords = lVox;
  // Rounding up to an even count makes the per-slice arrays start on a double boundary: 23 becomes
  // 24 and 45 becomes 46.
  if (lWords % 2) lWords++;
  return lWords;
}

// Gives the block size in doubles: the voxels, the per-slice arrays and 16 spare words. A 5 x 3 x
// 3 unsigned short box takes (24 + 57 + 16) / 2 = 48 doubles; the word lost in the division comes
// out of the spare ones. Returns 0 for an empty box and -1 for one that is too large.
int64_t C3Ddata::lBlockDoubles(const int* pnExt, e3Ddata_types eType) {
  if (pnExt[0] <= 0 || pnExt[1] <= 0 || pnExt[2] <= 0) return 0;
  // The capacity (columns x rows + 19) x slices must fit an int; every
  // index into the block is then below 2^31 floats (doubles use 2n words).
  int64_t lCap = (static_cast<int64_t>(pnExt[0]) * pnExt[1] + ms_nNumScratch) * pnExt[2];
  if (lCap > std::numeric_limits<int>::max()) return -1;
  return (lScratchWord(pnExt, eType) + static_cast<int64_t>(ms_nNumScratch) * pnExt[2] + 16) / 2;
}

// The four typed pointers are views of one block and must change together. Nothing is freed here,
// so the old block must already be released or saved. For a new block the caller still has to set
// its size and call vSetScratchPointers.
void C3Ddata::vSetViews(double* pdBlock) {
  m_pflData = pdBlock;
  m_pfData = reinterpret_cast<float*>(pdBlock);
  m_puiData = reinterpret_cast<unsigned short*>(pdBlock);
  m_pnData = reinterpret_cast<int*>(pdBlock);
  if (pdBlock == nullptr) {
    for (int i = 0; i < ms_nNumScratch; i++) m_apfScratchFloat[i] = nullptr;
    m_lBlockDoubles = 0;
  }
}

// The positions depend on both the extents and the type, so this must run again whenever either
// changes. In a 5 x 3 x 3 unsigned short box, array 4 starts at word 24 + 4 * 3 = 36.
void C3Ddata::vSetScratchPointers() {
  if (m_pfData == nullptr || nVoxels() == 0) {
    for (int i = 0; i < ms_nNumScratch; i++) m_apfScratchFloat[i] = nullptr;
    return;
  }
  int64_t lWord = lScratchWord(m_nExt, m_eType);
  for (int i = 0; i < ms_nNumScratch; i++)
    m_apfScratchFloat[i] = m_pfData + lWord + static_cast<int64_t>(i) * m_nExt[2];
}

// Expects the extents to be set and the old block to be freed or held elsewhere, because it
// overwrites the pointers. The new voxels are uninitialised, while the per-slice arrays start at
// zero.
void C3Ddata::vNewBlock(e3Ddata_types eType) {
  m_eType = eType;
  vSetViews(nullptr);
  m_nAlloc = 0;
  int64_t lDoubles = lBlockDoubles(m_nExt, eType);
  if (lDoubles < 0) {
    printf("ERROR: C3Ddata shoebox of %d x %d x %d is too large!\n", m_nExt[0], m_nExt[1],
           m_nExt[2]);
    // With the extents at 0 nVoxels returns 0, so loops over the voxels do nothing instead of
    // running without a block.
    m_nExt[0] = m_nExt[1] = m_nExt[2] = 0;
    return;
  }
  if (lDoubles == 0) return;
  vSetViews(new double[static_cast<size_t>(lDoubles)]);
  m_lBlockDoubles = lDoubles;
  // Counts elements, not bytes. The int product cannot overflow, since lBlockDoubles has already
  // refused larger capacities.
  m_nAlloc = (m_nExt[0] * m_nExt[1] + ms_nNumScratch) * m_nExt[2];
  vSetScratchPointers();
  // The per-slice arrays lie one after another, so a single call from the first one clears them
  // all.
  std::memset(m_apfScratchFloat[0], 0,
              sizeof(float) * static_cast<size_t>(ms_nNumScratch) * m_nExt[2]);
}

void C3Ddata::vGetMemory(e3Ddata_types eType) {
  if (m_pflData != nullptr) {
    printf("ERROR is C3Ddata memory leak in vGetMemory!\n");
    vFreeMemory(&m_pflData);
  }
  vNewBlock(eType);
  // Has to follow vNewBlock, as the shared arrays are sized from m_nAlloc.
  vAllocScratch(1);
}

// Makes the block fit the current extents and type. A block that is large enough stays, with its
// contents; otherwise it is replaced and the old voxels are lost.
void C3Ddata::vCheckMemory() {
  int64_t lNeed = lBlockDoubles(m_nExt, m_eType);
  int64_t lCap = (static_cast<int64_t>(m_nExt[0]) * m_nExt[1] + ms_nNumScratch) * m_nExt[2];
  if (m_pflData == nullptr || m_nAlloc < lCap || m_lBlockDoubles < lNeed) {
    vFreeMemory(&m_pflData);
    vNewBlock(m_eType);
    vAllocScratch(1);
  } else {
    // The extents or type may have changed although the block did not, which moves the per-slice
    // arrays.
    vSetScratchPointers();
  }
}

void C3Ddata::vFreeMemory(double** ppBlock) {
  if (ppBlock == nullptr) return;
  delete[] * ppBlock;
  *ppBlock = nullptr;
  // For the shoebox's own block the other views would dangle, so they are cleared too. m_nAlloc is
  // left alone: callers reset it or go on to vNewBlock.
  if (ppBlock == &m_pflData) vSetViews(nullptr);
}

// Grows the shared arrays when this shoebox needs more than any before it, and never shrinks them.
// Growing discards their contents and invalidates pointers taken earlier. Modes other than 1 do
// nothing.
void C3Ddata::vAllocScratch(int nMode) {
  if (nMode != 1) return;
  int64_t lPixels = static_cast<int64_t>(m_nExt[0]) * m_nExt[1];
  // The second condition skips a shoebox whose block was not allocated and keeps the count within
  // an int.
  if (lPixels > ms_nAllocScratchInt && lPixels <= m_nAlloc) {
    delete[] ms_apnScratchInt[0];
    delete[] ms_apnScratchInt[1];
    ms_apnScratchInt[0] = new int[static_cast<size_t>(lPixels)]();
    ms_apnScratchInt[1] = new int[static_cast<size_t>(lPixels) * 16]();
    ms_nAllocScratchInt = static_cast<int>(lPixels);
  }
  if (m_nAlloc > ms_nAllocSmooth) {
    delete[] ms_pnMask;
    delete[] ms_pfMask;
    delete[] ms_pfPrint;
    ms_pnMask = new int[static_cast<size_t>(m_nAlloc)];
    ms_pfMask = new float[static_cast<size_t>(m_nAlloc)];
    ms_pfPrint = new float[static_cast<size_t>(m_nAlloc)];
    ms_nAllocSmooth = m_nAlloc;
  }
}

void C3Ddata::vFreeScratch() {
  delete[] ms_pnMask;
  delete[] ms_pfMask;
  delete[] ms_pfPrint;
  delete[] ms_apnScratchInt[0];
  delete[] ms_apnScratchInt[1];
  ms_pnMask = nullptr;
  ms_pfMask = nullptr;
  ms_pfPrint = nullptr;
  ms_apnScratchInt[0] = ms_apnScratchInt[1] = nullptr;
  // With the sizes back at 0 the next vAllocScratch allocates anew instead of relying on freed
  // arrays.
  ms_nAllocSmooth = 0;
  ms_nAllocScratchInt = 0;
}

// ---------------------------------------------------------------------------
// Per-slice arrays
// ---------------------------------------------------------------------------

void C3Ddata::vSetCompetingSpot(int nSlice, float fX, float fY) {
  // Per-slice arrays 4 and 5 hold the two coordinates. A slice out of range, or a shoebox without
  // a block, is ignored silently.
  if (m_apfScratchFloat[4] == nullptr || nSlice < 0 || nSlice >= m_nExt[2]) return;
  m_apfScratchFloat[4][nSlice] = fX;
  m_apfScratchFloat[5][nSlice] = fY;
}

void C3Ddata::vGetCompetingSpot(int nSlice, float* pfX, float* pfY) const {
  *pfX = *pfY = 0.0f;
  // The answer stays 0, 0 here, the same as for a slice that was never set, because new arrays
  // start at zero.
  if (m_apfScratchFloat[4] == nullptr || nSlice < 0 || nSlice >= m_nExt[2]) return;
  *pfX = m_apfScratchFloat[4][nSlice];
  *pfY = m_apfScratchFloat[5][nSlice];
}

// ---------------------------------------------------------------------------
// Filling and conversion
// ---------------------------------------------------------------------------

int C3Ddata::nFill2D(Cimage* poImage, int nSlice) {
  // Copies the part of the image that starts at m_nOrigOffset into one slice. Returns 1 without a
  // block or an image and 2 when the slice does not exist.
  if (m_nAlloc <= 0 || m_pflData == nullptr) {
    printf("ERROR: 3Ddata No space allocated!\n");
    return 1;
  }
  if (poImage == nullptr) return 1;
  // -1 asks for the next free slice. With 3 slices and 2 filled, slice 2 is used and the counter
  // becomes 3, so the next such call returns 2. Naming a slice explicitly leaves the counter
  // alone.
  if (nSlice == -1) {
    if (m_nFilled[2] < 0 || m_nFilled[2] >= m_nExt[2]) {
      printf("ERROR: 3Ddata request to fill beyond allocated space!\n");
      return 2;
    }
    nSlice = m_nFilled[2]++;
  } else if (nSlice < 0 || nSlice >= m_nExt[2]) {
    printf("ERROR: 3Ddata request to fill beyond allocated space!\n");
    return 2;
  }
  // nConvertToFloat later uses this pointer for its conversion, so the image must still exist
  // then.
  m_poImage = poImage;
  if (reinterpret_cast<void*>(m_puiData) != reinterpret_cast<void*>(m_pflData) ||
      reinterpret_cast<void*>(m_pnData) != reinterpret_cast<void*>(m_pflData)) {
    printf("ERROR in C3Ddata::nFill2D address problems!\n");
    m_puiData = reinterpret_cast<unsigned short*>(m_pflData);
    m_pnData = reinterpret_cast<int*>(m_pflData);
  }
  // The offsets come from the first image filled in the process and serve all later ones. The flag
  // is set before the lookup, so a header without the entry is not followed by further attempts.
  if (!ms_bIP2OffsetsRead) {
    ms_bIP2OffsetsRead = true;
    int a2nOffsets[2] = {0, 0};
    if (poImage->m_oHeader.nGetValue("KORVA_IP2_OFFSETS", 2, a2nOffsets) == 0) {
      ms_a2nIP2Offsets[0] = a2nOffsets[0];
      ms_a2nIP2Offsets[1] = a2nOffsets[1];
      printf("INFO: Pixel offsets for IP2 set to %d, %d\n", a2nOffsets[0], a2nOffsets[1]);
    }
  }
  int64_t lX0 = m_nOrigOffset[0];
  int64_t lY0 = m_nOrigOffset[1];
  if (poImage->m_nDetNum == 2) {
    lX0 += ms_a2nIP2Offsets[0];
    lY0 += ms_a2nIP2Offsets[1];
  }
  const int64_t lSlice = static_cast<int64_t>(m_nExt[0]) * m_nExt[1];
  // Columns run fastest, then rows, then slices: in a 5 x 3 slice, column 4 of row 1 in slice 2 is
  // element 30 + 5 + 4 = 39.
  const int64_t lBase = lSlice * nSlice;
  if (m_eType == e3Ddata_int) printf("CBF e3Data_int type\n");
  for (int nY = 0; nY < m_nExt[1]; nY++) {
    int64_t lSrcY = lY0 + nY;
    int64_t lRow = lBase + static_cast<int64_t>(nY) * m_nExt[0];
    for (int nX = 0; nX < m_nExt[0]; nX++) {
      int64_t lSrcX = lX0 + nX;
      // Pixels off the image (or beyond int coordinates) read as the image
      // answers outside it; raw 16-bit words outside it are 0.
      bool bInt = lSrcX >= std::numeric_limits<int>::min() &&
                  lSrcX <= std::numeric_limits<int>::max() &&
                  lSrcY >= std::numeric_limits<int>::min() &&
                  lSrcY <= std::numeric_limits<int>::max();
      // A coordinate that an int cannot hold is replaced by -1, which is also off the image.
      int nSX = bInt ? static_cast<int>(lSrcX) : -1;
      int nSY = bInt ? static_cast<int>(lSrcY) : -1;
      int64_t lIndex = lRow + nX;
      switch (m_eType) {
        case e3Ddata_ushort: {
          unsigned short uiValue = 0;
          if (poImage->nGetPixel(nSX, nSY, &uiValue) != 0) uiValue = 0;
          m_puiData[lIndex] = uiValue;
          break;
        }
        case e3Ddata_float:
          m_pfData[lIndex] = (poImage->*(poImage->prfGetPixel))(nSX, nSY);
          break;
        case e3Ddata_double:
          m_pflData[lIndex] = (poImage->*(poImage->prfGetPixel))(nSX, nSY);
          break;
        case e3Ddata_int: {
          float fValue = (poImage->*(poImage->prfGetPixel))(nSX, nSY);
          // Casting a NaN or a value beyond the int range is undefined, so these are settled
          // first. 2147483520 is the largest float below 2^31; from there on the int maximum is
          // stored.
          if (fValue != fValue)
            m_pnData[lIndex] = 0;
          else if (fValue >= 2147483520.0f)
            m_pnData[lIndex] = std::numeric_limits<int>::max();
          else if (fValue <= -2147483648.0f)
            m_pnData[lIndex] = std::numeric_limits<int>::min();
          else
            m_pnData[lIndex] = static_cast<int>(fValue);
          break;
        }
      }
    }
  }
  return 0;
}

// Without poDest the shoebox itself is converted, except that doubles stay doubles. With poDest
// the result goes there and the voxels here are unchanged. Returns 4 when no image is known,
// otherwise 0.
int C3Ddata::nConvertToFloat(Cimage* poImage, C3Ddata* poDest) {
  // A shoebox given as its own destination is converted in place; otherwise its block could be
  // freed before it was read.
  if (poDest == this) poDest = nullptr;
  if (m_eType == e3Ddata_float && poDest == nullptr) return 0;
  if (poImage != nullptr) m_poImage = poImage;
  const int64_t lVox = nVoxels();
  if (poDest == nullptr) {
    // Integer voxels need no image to become floats: same size, in place.
    if (m_eType == e3Ddata_int) {
      // Int and float are both 4 bytes, so each voxel is rewritten where it lies and the per-slice
      // arrays stay put. Beyond 2^24 a float cannot hold every integer: 16777217 becomes 16777216.
      for (int64_t i = 0; i < lVox; i++) {
        float fValue = static_cast<float>(m_pnData[i]);
        m_pfData[i] = fValue;
      }
      m_eType = e3Ddata_float;
      return 0;
    }
    if (m_eType == e3Ddata_double) return 0;
  }
  if (m_poImage == nullptr) {
    printf("C3Ddata ERROR, no image properties available for conversion!\n");
    return 4;
  }
  Cimage* poImg = m_poImage;
  if (poDest != nullptr) {
    int64_t lNeed = lBlockDoubles(m_nExt, e3Ddata_float);
    if (poDest->m_eType != e3Ddata_float || poDest->m_pflData == nullptr ||
        poDest->m_lBlockDoubles < lNeed) {
      // Called on poDest so that the pointer is recognised as its own block and all its views are
      // cleared.
      poDest->vFreeMemory(&poDest->m_pflData);
      // The extents must be in place before vNewBlock, which computes the size from them.
      for (int i = 0; i < 3; i++) poDest->m_nExt[i] = m_nExt[i];
      poDest->vNewBlock(e3Ddata_float);
      poDest->vAllocScratch(1);
    }
    // Brings over the extents, records and per-slice arrays but no voxels; the switch below
    // converts those.
    poDest->nCopyFrom(*this);
    poDest->m_poImage = (poImage != nullptr) ? poImage : m_poImage;
    if (poDest->m_pfData == nullptr) return 0;
    float* pfOut = poDest->m_pfData;
    switch (m_eType) {
      case e3Ddata_float:
        std::memcpy(pfOut, m_pfData, sizeof(float) * static_cast<size_t>(lVox));
        break;
      case e3Ddata_ushort:
        for (int64_t i = 0; i < lVox; i++) pfOut[i] = (poImg->*(poImg->prfCvtUItoFloat))(m_puiData[i]);
        break;
      case e3Ddata_int:
        for (int64_t i = 0; i < lVox; i++) pfOut[i] = static_cast<float>(m_pnData[i]);
        break;
      case e3Ddata_double:
        for (int64_t i = 0; i < lVox; i++) pfOut[i] = static_cast<float>(m_pflData[i]);
        break;
    }
    return 0;
  }
  // Unsigned 16-bit in place: a new float block of the same extents.
  if (m_eType != e3Ddata_ushort) return 0;
  // A 5 x 3 x 3 box needs 48 doubles for unsigned shorts but 59 for floats, so the voxels go into
  // a new block. The old pointers are saved first, because vNewBlock clears the views.
  double* pdOld = m_pflData;
  unsigned short* puiOld = m_puiData;
  float* pfOldScratch = m_apfScratchFloat[0];
  m_pflData = nullptr;
  vNewBlock(e3Ddata_float);
  vAllocScratch(1);
  if (m_pfData != nullptr) {
    for (int64_t i = 0; i < lVox; i++) m_pfData[i] = (poImg->*(poImg->prfCvtUItoFloat))(puiOld[i]);
    // The per-slice arrays start at a different word in the float block, hence a copy from one
    // array start to the other.
    if (pfOldScratch != nullptr)
      std::memcpy(m_apfScratchFloat[0], pfOldScratch,
                  sizeof(float) * static_cast<size_t>(ms_nNumScratch) * m_nExt[2]);
  }
  // The old block may go only now, after its voxels and per-slice arrays have been read.
  delete[] pdOld;
  return 0;
}

// Copies everything about the shape, fill state, settings, results and per-slice arrays. The
// voxels, the type and the image pointer are not taken over. Returns the number of voxels the
// extents imply.
int C3Ddata::nCopyFrom(const C3Ddata& oOther) {
  if (&oOther == this) return static_cast<int>(nVoxels());
  for (int i = 0; i < 3; i++) {
    m_nExt[i] = oOther.m_nExt[i];
    m_nFilled[i] = oOther.m_nFilled[i];
    m_nOrigOffset[i] = oOther.m_nOrigOffset[i];
  }
  C3DdataInput::vCopy(oOther);
  C3DdataOutput::vCopy(oOther);
  // The block must hold the new extents in this shoebox's type; a block too
  // small for them is replaced rather than overrun.
  int64_t lNeed = lBlockDoubles(m_nExt, m_eType);
  int64_t lCap = (static_cast<int64_t>(m_nExt[0]) * m_nExt[1] + ms_nNumScratch) * m_nExt[2];
  // Tests both the bytes and the element capacity, since the same extents need different sizes in
  // different types.
  if (lNeed != 0 && (m_pflData == nullptr || m_lBlockDoubles < lNeed || m_nAlloc < lCap)) {
    vFreeMemory(&m_pflData);
    vNewBlock(m_eType);
    vAllocScratch(1);
  } else {
    vSetScratchPointers();
  }
  if (m_apfScratchFloat[0] != nullptr && oOther.m_apfScratchFloat[0] != nullptr)
    std::memcpy(m_apfScratchFloat[0], oOther.m_apfScratchFloat[0],
                sizeof(float) * static_cast<size_t>(ms_nNumScratch) * m_nExt[2]);
  return static_cast<int>(nVoxels());
}

// ---------------------------------------------------------------------------
// Whole-box operations
// ---------------------------------------------------------------------------

bool C3Ddata::bIntersect(const C3Ddata& oOther, int* pnBounds) const {
  // Compares the boxes by position in the image series. pnBounds receives the three first and then
  // the three last shared indices, both inclusive, and is written only when the boxes meet.
  int64_t alFirst[3], alLast[3];
  for (int d = 0; d < 3; d++) {
    // Origin 10 with extent 5 covers 10 to 14. A box starting at 14 shares index 14; one starting
    // at 15 shares nothing. An extent of 0 ends before it starts and so never intersects.
    int64_t lS1 = m_nOrigOffset[d], lE1 = lS1 + m_nExt[d] - 1;
    int64_t lS2 = oOther.m_nOrigOffset[d], lE2 = lS2 + oOther.m_nExt[d] - 1;
    alFirst[d] = lS1 > lS2 ? lS1 : lS2;
    alLast[d] = lE1 < lE2 ? lE1 : lE2;
    if (alFirst[d] > alLast[d]) return false;
  }
  if (pnBounds != nullptr)
    for (int d = 0; d < 3; d++) {
      pnBounds[d] = static_cast<int>(alFirst[d]);
      pnBounds[3 + d] = static_cast<int>(alLast[d]);
    }
  return true;
}

// Despite the operator, the shared voxels are overwritten with those of oOther, not summed. Boxes
// of different types, or without overlap, leave this one unchanged.
C3Ddata& C3Ddata::operator+=(C3Ddata& oOther) {
  int anB[6];
  if (&oOther == this || oOther.m_eType != m_eType || !bIntersect(oOther, anB)) return *this;
  if (m_pflData != nullptr && oOther.m_pflData != nullptr) {
    for (int nZ = anB[2]; nZ <= anB[5]; nZ++)
      for (int nY = anB[1]; nY <= anB[4]; nY++)
        for (int nX = anB[0]; nX <= anB[3]; nX++) {
          // The bounds are absolute, so each box subtracts its own origin: with origin 10, index
          // 14 is local column 4.
          int64_t lTo = (nX - m_nOrigOffset[0]) +
                        static_cast<int64_t>(m_nExt[0]) *
                            ((nY - m_nOrigOffset[1]) +
                             static_cast<int64_t>(m_nExt[1]) * (nZ - m_nOrigOffset[2]));
          int64_t lFrom = (nX - oOther.m_nOrigOffset[0]) +
                          static_cast<int64_t>(oOther.m_nExt[0]) *
                              ((nY - oOther.m_nOrigOffset[1]) +
                               static_cast<int64_t>(oOther.m_nExt[1]) *
                                   (nZ - oOther.m_nOrigOffset[2]));
          switch (m_eType) {
            case e3Ddata_ushort: m_puiData[lTo] = oOther.m_puiData[lFrom]; break;
            case e3Ddata_int: m_pnData[lTo] = oOther.m_pnData[lFrom]; break;
            case e3Ddata_float: m_pfData[lTo] = oOther.m_pfData[lFrom]; break;
            case e3Ddata_double: m_pflData[lTo] = oOther.m_pflData[lFrom]; break;
          }
        }
  }
  for (int d = 0; d < 3; d++) {
    // A last shared index of 14 with origin 10 means 5 filled. The count is only ever raised.
    int nUp = anB[3 + d] - m_nOrigOffset[d] + 1;
    if (nUp > m_nFilled[d]) m_nFilled[d] = nUp;
  }
  return *this;
}

// The index is not checked; the caller must keep it below nVoxels and make sure there is a block.
float C3Ddata::fVoxel(int64_t lIndex) const {
  switch (m_eType) {
    case e3Ddata_ushort: return m_puiData[lIndex];
    case e3Ddata_int: return static_cast<float>(m_pnData[lIndex]);
    case e3Ddata_float: return m_pfData[lIndex];
    case e3Ddata_double: return static_cast<float>(m_pflData[lIndex]);
  }
  return 0.0f;
}

// Finds the largest voxel and its position inside the box, not in the image. Returns -1 for an
// empty box.
int C3Ddata::nCalcGetMax(int* pnX, int* pnY, int* pnZ, float* pfMax) const {
  *pnX = *pnY = *pnZ = 0;
  *pfMax = 0.0f;
  const int64_t lVox = nVoxels();
  if (lVox == 0 || m_pflData == nullptr) return -1;
  *pfMax = fVoxel(0);
  // Int boxes are not searched: the caller gets -2, position 0, 0, 0 and the value of the first
  // voxel.
  if (m_eType == e3Ddata_int) return -2;
  int64_t lBest = 0;
  float fBest = *pfMax;
  for (int64_t i = 1; i < lVox; i++) {
    float fValue = fVoxel(i);
    // The strict comparison keeps the first of several equal maxima.
    if (fValue > fBest) {
      fBest = fValue;
      lBest = i;
    }
  }
  *pfMax = fBest;
  // Undoes the index order of nFill2D: with 5 x 3 slices, element 39 is slice 39 / 15 = 2, row 9 /
  // 5 = 1 and column 39 % 5 = 4.
  int64_t lSlice = static_cast<int64_t>(m_nExt[0]) * m_nExt[1];
  *pnZ = static_cast<int>(lBest / lSlice);
  *pnY = static_cast<int>((lBest % lSlice) / m_nExt[0]);
  *pnX = static_cast<int>(lBest % m_nExt[0]);
  return 0;
}

// Clears the voxels only; the per-slice arrays behind them keep their values.
void C3Ddata::vZero() {
  const int64_t lVox = nVoxels();
  if (lVox == 0 || m_pflData == nullptr) return;
  size_t nSize = 4;
  if (m_eType == e3Ddata_ushort) nSize = 2;
  if (m_eType == e3Ddata_double) nSize = 8;
  std::memset(m_pflData, 0, nSize * static_cast<size_t>(lVox));
}

int C3Ddata::nCountZeros(long* plCount) {
  if (m_eType != e3Ddata_float) {
    printf("WARNING: converting to float in C3Ddata::nCountZeros()!\n");
    // Converts the shoebox itself, so an unsigned short or int box is a float box afterwards.
    // Unsigned shorts without a known image end here with status 4.
    int nStat = nConvertToFloat(nullptr, nullptr);
    if (nStat != 0) return nStat;
  }
  long lCount = 0;
  const int64_t lVox = m_pflData != nullptr ? nVoxels() : 0;
  // A double shoebox stays double through the conversion and is counted as such.
  for (int64_t i = 0; i < lVox; i++)
    if ((m_eType == e3Ddata_double) ? (m_pflData[i] == 0.0) : (m_pfData[i] == 0.0f)) lCount++;
  if (plCount != nullptr) *plCount = lCount;
  return 0;
}

// Replaces every voxel at or below fLimit and returns how many there were. When the conversion
// fails its status is returned instead and no voxel has changed.
int C3Ddata::nResetLowValues(float fLimit, float fValue) {
  if (m_eType != e3Ddata_float) {
    printf("WARNING: converting to float in C3Ddata::nResetLowValues()!\n");
    int nStat = nConvertToFloat(nullptr, nullptr);
    if (nStat != 0) return nStat;
  }
  int nCount = 0;
  const int64_t lVox = m_pflData != nullptr ? nVoxels() : 0;
  for (int64_t i = 0; i < lVox; i++) {
    if (m_eType == e3Ddata_double) {
      if (m_pflData[i] <= fLimit) {
        m_pflData[i] = fValue;
        nCount++;
      }
    } else if (m_pfData[i] <= fLimit) {
      m_pfData[i] = fValue;
      nCount++;
    }
  }
  return nCount;
}

int C3Ddata::nWrite(const Cstring& sName, int nDir, Crefln* poRefln) {
  Cimage oImage(this, nDir, poRefln);
  return oImage.nWrite(sName, false);
}

int C3Ddata::nList(int /* nType */) { return 0; }
