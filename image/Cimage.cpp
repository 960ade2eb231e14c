// Cimage: construction, header interpretation, typed pixel access, sizes,
// byte swapping and the shoebox mosaic.

#include "Cimage.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "C3Ddata.h"
#include "Crefln.h"
#include "pomrixmem.h"
#include "pomrixsys.h"

#if __has_include("CGonioMask.h")
#include "CGonioMask.h"
// Set only when the mask class is available, because vReleaseOwned needs the complete type to
// delete m_poGonioMask.
#define POMRIX_HAVE_GONIOMASK 1
#endif

// Above 1, nSetHeader also prints how it interprets the header. Error messages do not depend on
// this level.
int Cimage::ms_nVerbose = 1;

namespace {

// Truncates toward zero into a 64-bit integer; values beyond its range are
// clamped and NaN gives 0, so no conversion is undefined.
int64_t nTruncToInt64(double dValue) {
  if (!(dValue == dValue)) return 0;
  // The cutoff lies a little below 2^63 (about 9.223e18), so the cast further down stays within
  // range. Values between the cutoff and 2^63 are clamped too.
  if (dValue >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (dValue <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(dValue);
}

// Keeps the low 16 bits, so a value that does not fit wraps instead of saturating: 65537.9 is
// truncated to 65537 and gives 1, and -1 gives 65535.
inline uint16_t uiLow16(double dValue) {
  return static_cast<uint16_t>(static_cast<uint64_t>(nTruncToInt64(dValue)) & 0xFFFFu);
}

// The 32-bit counterpart: -1 gives 4294967295, which is -1 again when the caller casts it to
// int32_t.
inline uint32_t ulLow32(double dValue) {
  return static_cast<uint32_t>(static_cast<uint64_t>(nTruncToInt64(dValue)) & 0xFFFFFFFFu);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and lifetime
// ---------------------------------------------------------------------------

Cimage::Cimage() { nInitValues(); }

// The data type stays the unsigned 16-bit default of nInitValues, so the buffer takes two bytes
// per pixel.
Cimage::Cimage(const int nDim0, const int nDim1) {
  nInitValues();
  // A refused size leaves a 0 by 0 image without a buffer, its state still unknown. A dimension of
  // exactly 0 is accepted and gives an empty image.
  if (nDim0 < 0 || nDim1 < 0) {
    printf("     Error constructing image, invalid dimensions!\n");
    return;
  }
  m_nDim[0] = nDim0;
  m_nDim[1] = nDim1;
  int64_t nSize = nDataSizeNeeded();
  // nDataSizeNeeded also returns -1 when a dimension is 0, so both must be positive before -1 can
  // mean "too large".
  if (nSize < 0 && nDim0 > 0 && nDim1 > 0) {
    // Dimensions whose size does not fit are refused like negative ones.
    printf("     Error constructing image, invalid dimensions!\n");
    m_nDim[0] = m_nDim[1] = 0;
    return;
  }
  vResizeBuffer(nSize);
  m_nData_size = (nSize > 0) ? nSize : 0;
  // The header must describe the buffer just made, since nSetHeader derives dimensions and type
  // from these same keywords.
  m_oHeader.nReplaceValue(Cimage_header::ms_sSize1, m_nDim[0]);
  m_oHeader.nReplaceValue(Cimage_header::ms_sSize2, m_nDim[1]);
  m_oHeader.nReplaceValue(Cimage_header::ms_sDataType, sGetDataType());
  m_oHeader.nReplaceValue(Cimage_header::ms_sByteOrder, sGetByteOrderCPU());
  m_oHeader.nReplaceValue(Cimage_header::ms_sCompression, Cstring("None"));
  m_eThe_State = eImage_available_state;
}

Cimage::Cimage(const int nDim0, const int nDim1, const eImage_data_types eType,
               const Cstring& sName) {
  nInitValues();
  m_sFilename = sName;
  if (nDim0 < 0 || nDim1 < 0) {
    printf("     Error constructing image, invalid dimensions!\n");
    return;
  }
  m_nDim[0] = nDim0;
  m_nDim[1] = nDim1;
  m_eData_type = eType;
  int64_t nSize = nDataSizeNeeded();
  // Types without a fixed pixel size also yield -1 here. They are not an error: the image keeps
  // its dimensions but gets no buffer.
  if (nSize < 0 && nDim0 > 0 && nDim1 > 0 && nBytesPerPixel() > 0) {
    printf("     Error constructing image, invalid dimensions!\n");
    m_nDim[0] = m_nDim[1] = 0;
    return;
  }
  vResizeBuffer(nSize);
  m_nData_size = (nSize > 0) ? nSize : 0;
  m_oHeader.nReplaceValue(Cimage_header::ms_sSize1, m_nDim[0]);
  m_oHeader.nReplaceValue(Cimage_header::ms_sSize2, m_nDim[1]);
  m_oHeader.nReplaceValue(Cimage_header::ms_sDataType, sGetDataType());
  m_oHeader.nReplaceValue(Cimage_header::ms_sByteOrder, sGetByteOrderCPU());
  m_oHeader.nReplaceValue(Cimage_header::ms_sCompression, Cstring("None"));
}

Cimage::Cimage(const int nDim0, const int nDim1, const eImage_data_types eType,
               void* pvData)
    : Cimage(nDim0, nDim1, eType, Cstring("Internally represented")) {
  // pvData must hold at least m_nData_size bytes. They are copied, so the caller keeps ownership,
  // and a null pointer leaves the pixels at zero.
  if (pvData != nullptr && m_The_Data.pv != nullptr && m_nData_size > 0)
    memcpy(m_The_Data.pv, pvData, static_cast<size_t>(m_nData_size));
}

Cimage::Cimage(const Cstring& sFilename) {
  nInitValues();
  // There is no exception on failure: a nonzero status puts the object back to its defaults, with
  // no buffer and an unknown state.
  if (nRead(sFilename) != 0) {
    vFreeBuffer();
    nInitValues();
  }
}

// Takes the settings, header, overflow table and mask from the model, but pixels only from pvData.
// With a null pvData the new buffer stays zero-filled.
Cimage::Cimage(Cimage& oModel, void* pvData) {
  nInitValues();
  m_nDim[0] = oModel.m_nDim[0];
  m_nDim[1] = oModel.m_nDim[1];
  m_eData_type = oModel.m_eData_type;
  m_eCompression = oModel.m_eCompression;
  m_nSequence_number = oModel.m_nSequence_number;
  m_sFilename = oModel.m_sFilename;
  m_oHeader = oModel.m_oHeader;
  m_fSatVal = oModel.m_fSatVal;
  m_nPixValOffset = oModel.m_nPixValOffset;
  m_nData_size = oModel.m_nData_size;
  m_nDetNum = oModel.m_nDetNum;
  m_sDescription = oModel.m_sDescription;
  m_sScan_key = oModel.m_sScan_key;
  memcpy(m_nSelection, oModel.m_nSelection, sizeof(m_nSelection));
  memcpy(m_fCompressInfo, oModel.m_fCompressInfo, sizeof(m_fCompressInfo));
  m_eOrientation = oModel.m_eOrientation;
  m_eImgByteOrder = eCPU_other_endian;
  // The copy reads its words as the model does: same accessors and fold.
  prfGetPixel = oModel.prfGetPixel;
  prfCvtUItoFloat = oModel.prfCvtUItoFloat;
  prnSetPixel = oModel.prnSetPixel;
  // This is only reported; construction goes on with the values as they are.
  if (m_fCompressInfo[0] > 1.0f && m_eData_type != eImage_uI2)
    printf("SEVERE ERROR in m_eData_type and m_fCompressInfo!\n");
  // The table is duplicated because each image deletes its own arrays in vReleaseOwned; a shared
  // pointer would be deleted twice.
  if (oModel.m_nOverflowCount > 0 && oModel.m_pnOverflowOffset && oModel.m_pfOverflowValue) {
    m_nOverflowCount = oModel.m_nOverflowCount;
    m_pnOverflowOffset = new int[m_nOverflowCount];
    m_pfOverflowValue = new float[m_nOverflowCount];
    memcpy(m_pnOverflowOffset, oModel.m_pnOverflowOffset, sizeof(int) * m_nOverflowCount);
    memcpy(m_pfOverflowValue, oModel.m_pfOverflowValue, sizeof(float) * m_nOverflowCount);
  }
  int64_t nSize = nDataSizeNeeded();
  vResizeBuffer(nSize);
  if (pvData != nullptr && m_The_Data.pv != nullptr) {
    // The smaller of the two buffer sizes limits the copy, so pvData must be readable for that
    // many bytes. If the model has no buffer, nothing is copied.
    int64_t nCopy = m_nBytesAllocated;
    if (oModel.m_nBytesAllocated < nCopy) nCopy = oModel.m_nBytesAllocated;
    if (nCopy > 0) memcpy(m_The_Data.pv, pvData, static_cast<size_t>(nCopy));
  }
  if (oModel.m_puiBitmapMask != nullptr && oModel.m_nBitmapMaskByteCount > 0) {
    m_nBitmapMaskByteCount = oModel.m_nBitmapMaskByteCount;
    // The count is in bytes but the storage is in 16-bit words, so it is rounded up: 5 bytes take
    // 3 words.
    m_puiBitmapMask = new unsigned short[(m_nBitmapMaskByteCount + 1) / 2];
    memcpy(m_puiBitmapMask, oModel.m_puiBitmapMask, static_cast<size_t>(m_nBitmapMaskByteCount));
  }
  m_eThe_State = oModel.m_eThe_State;
}

Cimage::Cimage(const char* pcHeaderText, void* pvData) {
  nInitValues();
  m_oHeader = Cimage_header(pcHeaderText != nullptr ? pcHeaderText : "");
  m_eThe_State = eImage_available_state;
  // With a null argument nSetHeader interprets the header already stored in m_oHeader and does not
  // allocate, so the buffer is sized below from the dimensions and type it found.
  nSetHeader(nullptr);
  int64_t nSize = nDataSizeNeeded();
  vResizeBuffer(nSize);
  m_nData_size = (nSize > 0) ? nSize : 0;
  if (pvData != nullptr && m_The_Data.pv != nullptr && m_nData_size > 0)
    memcpy(m_The_Data.pv, pvData, static_cast<size_t>(m_nData_size));
}

Cimage::Cimage(const Cimage& oOther) {
  // The assignment deletes the arrays this object owns and does not copy m_nRef or the goniometer
  // mask, so these members need their starting values first.
  nInitValues();
  *this = oOther;
}

Cimage::~Cimage() { vReleaseOwned(); }

Cimage& Cimage::operator=(const Cimage& oOther) {
  // Without this test a self-assignment would free the pixel buffer before copying from it.
  if (this == &oOther) return *this;
  m_eThe_State = oOther.m_eThe_State;
  m_nDim[0] = oOther.m_nDim[0];
  m_nDim[1] = oOther.m_nDim[1];
  m_eData_type = oOther.m_eData_type;
  m_eCompression = oOther.m_eCompression;
  m_nSequence_number = oOther.m_nSequence_number;
  m_sFilename = oOther.m_sFilename;
  m_oHeader = oOther.m_oHeader;
  m_fSatVal = oOther.m_fSatVal;
  m_nData_size = oOther.m_nData_size;
  m_sDescription = oOther.m_sDescription;
  m_sScan_key = oOther.m_sScan_key;
  m_eImgByteOrder = oOther.m_eImgByteOrder;
  memcpy(m_nSelection, oOther.m_nSelection, sizeof(m_nSelection));
  memcpy(m_fCompressInfo, oOther.m_fCompressInfo, sizeof(m_fCompressInfo));
  m_eOrientation = oOther.m_eOrientation;

  // Pixel buffer, and the cursor at the same offset.
  vFreeBuffer();
  // The size follows from the dimensions and type copied above, so those assignments must come
  // first. Because the old buffer is already gone, vResizeBuffer makes a zero-filled one, and
  // bytes beyond the copied part are zero.
  int64_t nSize = nDataSizeNeeded();
  vResizeBuffer(nSize);
  if (m_The_Data.pv != nullptr && oOther.m_The_Data.pv != nullptr) {
    int64_t nCopy = m_nBytesAllocated;
    if (oOther.m_nBytesAllocated < nCopy) nCopy = oOther.m_nBytesAllocated;
    if (nCopy > 0) memcpy(m_The_Data.pv, oOther.m_The_Data.pv, static_cast<size_t>(nCopy));
  }
  m_Next_Pixel.pv = nullptr;
  if (oOther.m_Next_Pixel.pv != nullptr && oOther.m_The_Data.pv != nullptr &&
      m_The_Data.pv != nullptr) {
    // The cursor is carried over as a byte distance, since the two buffers have different
    // addresses. One past the last byte is allowed; a distance outside the new buffer leaves the
    // cursor null.
    int64_t nOffset = oOther.m_Next_Pixel.puc - oOther.m_The_Data.puc;
    if (nOffset >= 0 && nOffset <= m_nBytesAllocated) m_Next_Pixel.puc = m_The_Data.puc + nOffset;
  }

  // Overflow table.
  delete[] m_pnOverflowOffset;
  delete[] m_pfOverflowValue;
  m_pnOverflowOffset = nullptr;
  m_pfOverflowValue = nullptr;
  m_nOverflowCount = 0;
  if (oOther.m_nOverflowCount > 0 && oOther.m_pnOverflowOffset && oOther.m_pfOverflowValue) {
    m_nOverflowCount = oOther.m_nOverflowCount;
    m_pnOverflowOffset = new int[m_nOverflowCount];
    m_pfOverflowValue = new float[m_nOverflowCount];
    memcpy(m_pnOverflowOffset, oOther.m_pnOverflowOffset, sizeof(int) * m_nOverflowCount);
    memcpy(m_pfOverflowValue, oOther.m_pfOverflowValue, sizeof(float) * m_nOverflowCount);
  }

  prfGetPixel = oOther.prfGetPixel;
  prfCvtUItoFloat = oOther.prfCvtUItoFloat;
  prnSetPixel = oOther.prnSetPixel;
  m_nPixValOffset = oOther.m_nPixValOffset;
  m_nDetNum = oOther.m_nDetNum;

  // Embedded mask.
  delete[] m_puiBitmapMask;
  m_puiBitmapMask = nullptr;
  m_nBitmapMaskByteCount = 0;
  if (oOther.m_puiBitmapMask != nullptr && oOther.m_nBitmapMaskByteCount > 0) {
    m_nBitmapMaskByteCount = oOther.m_nBitmapMaskByteCount;
    m_puiBitmapMask = new unsigned short[(m_nBitmapMaskByteCount + 1) / 2];
    memcpy(m_puiBitmapMask, oOther.m_puiBitmapMask, static_cast<size_t>(m_nBitmapMaskByteCount));
  }

  // Raw KORVA header block.
  if (oOther.m_pcHeader != nullptr) {
    // The block has a fixed size of 1024 bytes, so one that exists already can be overwritten in
    // place.
    if (m_pcHeader == nullptr) m_pcHeader = new char[1024];
    memcpy(m_pcHeader, oOther.m_pcHeader, 1024);
  } else {
    delete[] m_pcHeader;
    m_pcHeader = nullptr;
  }

  m_bReadApplyGonioMask = oOther.m_bReadApplyGonioMask;
  m_bReadApplyEmbeddedMask = oOther.m_bReadApplyEmbeddedMask;
  m_bWriteKORVA = oOther.m_bWriteKORVA;
  // The goniometer mask is owned by each image on its own: it is not shared.
  return *this;
}

void Cimage::vFreeBuffer() {
  // The block is released with the size it was allocated with, so m_nBytesAllocated may be cleared
  // only afterwards. The cursor points into the same block and has to go with it.
  vFreeZeroedBlock(m_The_Data.pv, static_cast<size_t>(m_nBytesAllocated));
  m_The_Data.pv = nullptr;
  m_Next_Pixel.pv = nullptr;
  m_nBytesAllocated = 0;
}

// Zero or a negative size, such as the -1 of nDataSizeNeeded, frees the buffer and leaves none.
// Any change of size discards the old pixels: going from 200 to 400 bytes gives 400 zero bytes.
// m_nData_size is left to the caller.
void Cimage::vResizeBuffer(int64_t nBytes) {
  // A buffer of the right size is kept with its contents, so it is not zeroed in this case.
  if (nBytes > 0 && m_The_Data.pv != nullptr && m_nBytesAllocated == nBytes) return;
  vFreeBuffer();
  if (nBytes <= 0) return;
  // The buffer is zero-filled and aligned for every typed view of it.
  m_The_Data.pv = pvAllocZeroedBlock(static_cast<size_t>(nBytes));
  m_nBytesAllocated = nBytes;
}

// Shared by the destructor and nInitValues. Pointers and counts are reset together, so a repeated
// call finds nothing left to delete, and no count outlives its array.
void Cimage::vReleaseOwned() {
  vFreeZeroedBlock(m_The_Data.pv, static_cast<size_t>(m_nBytesAllocated));
  m_The_Data.pv = nullptr;
  m_Next_Pixel.pv = nullptr;
  m_nBytesAllocated = 0;
  delete[] m_pnOverflowOffset;
  m_pnOverflowOffset = nullptr;
  delete[] m_pfOverflowValue;
  m_pfOverflowValue = nullptr;
  m_nOverflowCount = 0;
  delete[] m_puiBitmapMask;
  m_puiBitmapMask = nullptr;
  m_nBitmapMaskByteCount = 0;
  delete[] m_pcHeader;
  m_pcHeader = nullptr;
#ifdef POMRIX_HAVE_GONIOMASK
  delete m_poGonioMask;
#endif
  m_poGonioMask = nullptr;
}

// ---------------------------------------------------------------------------
// Values and sizes
// ---------------------------------------------------------------------------

int Cimage::nInitValues() {
  // This runs before the members are reset because freeing the buffer needs the old
  // m_nBytesAllocated. The owned pointers must therefore be valid or null on entry, also when a
  // constructor calls this.
  vReleaseOwned();
  m_eThe_State = eImage_unknown_state;
  m_eImgByteOrder = eCPU_other_endian;
  m_nDim[0] = 0;
  m_nDim[1] = 0;
  m_eData_type = eImage_uI2;
  m_eCompression = eImage_no_compression;
  m_nSequence_number = -1;
  m_sFilename = "Internally represented";
  m_fSatVal = 65535.0f;
  m_sDescription = "Just initialized image";
  m_nDetNum = 0;
  m_nData_size = 0;
  m_nBytesAllocated = 0;
  m_nPixValOffset = 0;
  prfGetPixel = &Cimage::fGetPixel;
  prfCvtUItoFloat = &Cimage::fCvtUItoFloat;
  // nSetPixel is overloaded; the cast picks the converting version that takes a float.
  prnSetPixel = static_cast<int (Cimage::*)(int, int, float)>(&Cimage::nSetPixel);
  m_sScan_key = "unknown";
  for (int i = 0; i < 10; i++) m_nSelection[i] = 0;
  // A ratio of 1 in the first element means that words are not folded: fCvtKORVAtoFloat and
  // nSetPixel compare it with 1.
  for (int i = 0; i < 5; i++) m_fCompressInfo[i] = 1.0f;
  m_eOrientation = eO_unknown;
  m_bReadApplyGonioMask = false;
  m_bReadApplyEmbeddedMask = false;
  m_bWriteKORVA = true;
  // Any text that is not empty switches both masks on, even "0".
  if (sGetEnv("POMRIX_IMAGE_APPLYMASK").length() > 0) {
    m_bReadApplyGonioMask = true;
    m_bReadApplyEmbeddedMask = true;
  }
  // nSetHeader reads this type as unsigned 16-bit when the header has no data type keyword, which
  // agrees with the default set above.
  m_oHeader.nAddValue(Cimage_header::ms_sType, Cstring("mad"));
  m_oHeader.nAddValue(Cimage_header::ms_sDim, 2);
  m_nRef = 0;
  return 0;
}

// Any number other than 1 gives the first dimension; there is no error value.
int Cimage::nGetDimension(const int nDimNum) const {
  if (nDimNum == 1) return m_nDim[1];
  return m_nDim[0];
}

int Cimage::nGetDimensions(int* pnDim0, int* pnDim1) const {
  if (pnDim0 != nullptr) *pnDim0 = m_nDim[0];
  if (pnDim1 != nullptr) *pnDim1 = m_nDim[1];
  // The product is formed in 64 bits and then clamped to int: 50000 by 50000 is 2500000000 and is
  // returned as 2147483647.
  int64_t nProduct = static_cast<int64_t>(m_nDim[0]) * m_nDim[1];
  if (nProduct > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (nProduct < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(nProduct);
}

// The names of the known types are the strings that nSetHeader compares with, so a header written
// from here leads back to the same type. Change both places together.
Cstring Cimage::sGetDataType() const {
  switch (m_eData_type) {
    case eImage_byte: return Cstring("signed char");
    case eImage_ubyte: return Cstring("unsigned char");
    case eImage_I2: return Cstring("short int");
    case eImage_I4: return Cstring("long int");
    case eImage_uI2: return Cstring("unsigned short int");
    case eImage_uI4: return Cstring("unsigned long int");
    case eImage_realIEEE: return Cstring("float IEEE");
    case eImage_compressed: return Cstring("Compressed");
    default: return Cstring("Other_type");
  }
}

// -1 means that the type has no fixed pixel size. Callers have to test for it before using the
// result in a product or as an access width.
int Cimage::nBytesPerPixel() const {
  switch (m_eData_type) {
    case eImage_byte:
    case eImage_ubyte: return 1;
    case eImage_I2:
    case eImage_uI2: return 2;
    case eImage_I4:
    case eImage_uI4:
    case eImage_realIEEE: return 4;
    default: return -1;
  }
}

// Returns -1 for an empty image, for a type without a pixel size and for a size that does not fit;
// callers tell these apart by looking at the dimensions and the type. A 1000 by 2000 image of
// 16-bit words needs 4000000 bytes.
int64_t Cimage::nDataSizeNeeded() const {
  if (m_nDim[0] <= 0 || m_nDim[1] <= 0) return -1;
  int nBytes = nBytesPerPixel();
  if (nBytes <= 0) return -1;
  int64_t nSize = 0;
  // The builtin returns true on overflow, so a product that wrapped is never used as a size.
  if (__builtin_mul_overflow(static_cast<int64_t>(m_nDim[0]), static_cast<int64_t>(m_nDim[1]),
                             &nSize) ||
      __builtin_mul_overflow(nSize, static_cast<int64_t>(nBytes), &nSize))
    return -1;
  // Pixel indices are ints: a buffer must be addressable by them.
  if (nSize / nBytes > std::numeric_limits<int>::max()) return -1;
  return nSize;
}

// The bounds check behind the typed accessors. nBytes is the width of the access, not of the image
// type, so both the dimensions and the buffer are tested. For a 10 by 10 image of 16-bit words
// (200 bytes), a 4-byte access at index 49 ends at byte 200 and passes; index 50 is refused.
bool Cimage::bPixelIndex(int nX, int nY, int nBytes, int64_t* pnIndex) const {
  if (nX < 0 || nY < 0 || nX >= m_nDim[0] || nY >= m_nDim[1]) return false;
  // Pixels lie row by row with nX running fastest. In an image 100 wide, pixel (5, 2) has index
  // 205.
  int64_t nIndex = static_cast<int64_t>(nY) * m_nDim[0] + nX;
  // (The first test keeps the product below from overflowing.)
  if (nIndex >= m_nBytesAllocated || (nIndex + 1) * nBytes > m_nBytesAllocated ||
      m_The_Data.pv == nullptr)
    return false;
  *pnIndex = nIndex;
  return true;
}

// The setter is left alone because nSetPixel folds large counts itself when the ratio is above 1.
void Cimage::vSetKORVAAccess() {
  prfGetPixel = &Cimage::fGetKORVAPixel;
  prfCvtUItoFloat = &Cimage::fCvtKORVAtoFloat;
}

// Getter, setter and offset must change together: nSetCBFPixel adds the offset and fGetCBFPixel
// takes it off again. With an offset of 1, a count of 0 is stored as 1.
void Cimage::vSetCBFAccess() {
  prfGetPixel = &Cimage::fGetCBFPixel;
  prfCvtUItoFloat = static_cast<float (Cimage::*)(unsigned short)>(&Cimage::fCvtCBFtoFloat);
  prnSetPixel = &Cimage::nSetCBFPixel;
  m_nPixValOffset = 1;
}

int Cimage::nSetHeader(Cimage_header* poHeader) {
  // A null argument means that the stored header is interpreted again. The order of the steps
  // matters: the type sets a default saturation value, which the header and then the folding ratio
  // may override.
  if (poHeader != nullptr) m_oHeader = *poHeader;
  int nStat = 0;

  // 1. Dimensions.
  int nDim = m_nDim[0];
  // A lookup status other than 0 leaves the dimension as it was.
  if (m_oHeader.nGetValue(Cimage_header::ms_sSize1, &nDim) == 0) m_nDim[0] = nDim;
  nDim = m_nDim[1];
  if (m_oHeader.nGetValue(Cimage_header::ms_sSize2, &nDim) == 0) m_nDim[1] = nDim;
  if (ms_nVerbose > 1)
    printf("     Image is %d by %d pixels.\n", m_nDim[0], m_nDim[1]);

  // 2. Data type, saturation and pixel access.
  Cstring sValue;
  // The general type keyword is consulted only when there is no usable data type keyword.
  if (m_oHeader.nGetValue(Cimage_header::ms_sDataType, &sValue) != 0) {
    Cstring sType;
    int nTypeStat = m_oHeader.nGetValue(Cimage_header::ms_sType, &sType);
    if (nTypeStat != 0 || sType == "mad" || sType == "unsigned_short") {
      m_eData_type = eImage_uI2;
      m_fSatVal = 65535.0f;
      prfGetPixel = &Cimage::fGetuiPixel;
    } else if (sType == "long_integer" || sType == "signed_long") {
      m_eData_type = eImage_I4;
      m_fSatVal = 4294967296.0f;
      // Signed 32-bit images are read with the offset, so their stored words are one higher than
      // the counts.
      vSetCBFAccess();
    } else {
      m_eData_type = eImage_other_type;
      m_fSatVal = 65535.0f;
    }
  } else {
    // Types that install no getter of their own keep the current one. After nInitValues that is
    // fGetPixel, which looks at m_eData_type on each call.
    if (sValue == "short int") {
      m_eData_type = eImage_I2;
      m_fSatVal = 32767.0f;
    } else if (sValue == "unsigned short int") {
      m_eData_type = eImage_uI2;
      m_fSatVal = 65535.0f;
      prfGetPixel = &Cimage::fGetuiPixel;
    } else if (sValue == "long int") {
      m_eData_type = eImage_I4;
      m_fSatVal = 4294967296.0f;
      vSetCBFAccess();
    } else if (sValue == "unsigned long int") {
      m_eData_type = eImage_uI4;
      m_fSatVal = 2147483648.0f;
    } else if (sValue == "signed char") {
      m_eData_type = eImage_byte;
      m_fSatVal = 127.0f;
    } else if (sValue == "unsigned char") {
      m_eData_type = eImage_ubyte;
      m_fSatVal = 255.0f;
    } else if (sValue == "float IEEE") {
      m_eData_type = eImage_realIEEE;
      m_fSatVal = 65535.0f;
      prfGetPixel = &Cimage::fGetfPixel;
    } else if (sValue == "Compressed") {
      m_eData_type = eImage_compressed;
      m_fSatVal = 65535.0f;
    } else {
      m_eData_type = eImage_other_type;
      m_fSatVal = 65535.0f;
    }
  }
  if (ms_nVerbose > 1) printf("     Data_type is %s.\n", sGetDataType().string());

  // 3. Compression.
  if (m_oHeader.nGetValue(Cimage_header::ms_sCompression, &sValue) != 0) {
    m_eCompression = eImage_no_compression;
  } else {
    if (ms_nVerbose > 1) printf("     Compression_type is %s.\n", sValue.string());
    if (sValue == "NQS1") {
      m_eCompression = eImage_NQS1_compression;
    } else if (sValue == "None") {
      m_eCompression = eImage_no_compression;
    } else if (sValue == "PCK") {
      m_eCompression = eImage_PCK1_compression;
    } else if (sValue == "WinBMP") {
      m_eCompression = eImage_other_compression;
    } else if (sValue == "KORVA") {
      // KORVA shares the NQS1 code, which nSetPixel also tests before folding. If the header has
      // no detector number, m_nDetNum keeps its value.
      m_eCompression = eImage_NQS1_compression;
      int nDetNum = m_nDetNum;
      if (m_oHeader.nGetValue(Cstring("KORVA_DETNUM"), &nDetNum) == 0) m_nDetNum = nDetNum;
    } else if (sValue == "BS1") {
      m_eCompression = eImage_BS1_compression;
    } else if (sValue == "CBF") {
      m_eCompression = eImage_CBF_compression;
    } else {
      m_eCompression = eImage_other_compression;
    }
  }

  // 4. Byte order.
  if (m_oHeader.nGetValue(Cimage_header::ms_sByteOrder, &sValue) != 0) {
    if (ms_nVerbose > 1) {
      printf("     No BYTE_ORDER keyword in image header!\n");
      printf("        Byte order is assumed to be the byte order of this CPU.\n");
    }
    m_eImgByteOrder = static_cast<eCPU_byte_orders>(nGetByteOrderCPU());
  } else {
    if (ms_nVerbose > 1) printf("     Byte_order is %s.\n", sValue.string());
    if (sValue == "big_endian")
      m_eImgByteOrder = eCPU_big_endian;
    else if (sValue == "little_endian")
      m_eImgByteOrder = eCPU_little_endian;
    else
      m_eImgByteOrder = eCPU_other_endian;
  }

  // 5. Saturation value.
  float fValue = m_fSatVal;
  if (m_oHeader.nGetValue(Cimage_header::ms_sSaturatedValue, &fValue) == 0) m_fSatVal = fValue;

  // 6. Folding ratio of 16-bit words.
  fValue = m_fCompressInfo[0];
  if (m_oHeader.nGetValue(Cimage_header::ms_sKorvaCompressionRatio, &fValue) == 0) {
    m_fCompressInfo[0] = fValue;
    // The second element is the offset that marks a folded word: adding 32768 sets the top bit of
    // the 16-bit word.
    m_fCompressInfo[1] = (fValue <= 1.0f) ? 0.0f : 32768.0f;
    float fSat = 0.0f;
    if (m_oHeader.nGetValue(Cimage_header::ms_sSaturatedValue, &fSat) == 2) {
      // These are the largest 15-bit word times the ratio: 32767 * 8 = 262136, 32767 * 32 =
      // 1048544 and 32767 * 128 = 4194176. Other ratios keep the saturation value found so far.
      if (fValue == 8.0f)
        m_fSatVal = 262136.0f;
      else if (fValue == 32.0f)
        m_fSatVal = 1048544.0f;
      else if (fValue == 128.0f)
        m_fSatVal = 4194176.0f;
    }
    // Folded words exist only in unsigned 16-bit images.
    if (m_eData_type == eImage_uI2) vSetKORVAAccess();
  }

  // 7. Buffer large enough for the data the header describes.
  int64_t nNeeded = nDataSizeNeeded();
  // Negative dimensions are invalid, and so is a size that does not fit. A dimension of 0, or a
  // type without a pixel size, is not an error even though nNeeded is -1.
  if (m_nDim[0] < 0 || m_nDim[1] < 0 ||
      (nNeeded < 0 && m_nDim[0] > 0 && m_nDim[1] > 0 && nBytesPerPixel() > 0)) {
    printf("     Error in Cimage::nSetHeader, invalid image dimensions %d by %d!\n",
           m_nDim[0], m_nDim[1]);
    nStat = -1;
  } else if (poHeader != nullptr && m_nBytesAllocated < nNeeded) {
    // The buffer only grows here: a larger one is kept with its pixels, while growing discards
    // them. m_nData_size is not changed.
    vResizeBuffer(nNeeded);
  }
  return nStat;
}

// ---------------------------------------------------------------------------
// Getters
// ---------------------------------------------------------------------------

float Cimage::fGetPixel(int nX, int nY) {
  int64_t n;
  // A position outside the image and a type without a pixel size both give 0, which a caller
  // cannot tell from a pixel that holds 0.
  switch (m_eData_type) {
    case eImage_I2:
      return bPixelIndex(nX, nY, 2, &n) ? static_cast<float>(m_The_Data.pi[n]) : 0.0f;
    case eImage_byte:
      // Whether plain char is signed depends on the platform, hence the cast: the byte 255 has to
      // read as -1.
      return bPixelIndex(nX, nY, 1, &n) ? static_cast<float>(static_cast<signed char>(m_The_Data.pc[n]))
                                        : 0.0f;
    case eImage_ubyte:
      return bPixelIndex(nX, nY, 1, &n) ? static_cast<float>(m_The_Data.puc[n]) : 0.0f;
    case eImage_uI2:
      return bPixelIndex(nX, nY, 2, &n) ? static_cast<float>(m_The_Data.pui[n]) : 0.0f;
    case eImage_I4:
      // A float holds integers exactly only up to 16777216; larger 32-bit pixels are rounded.
      return bPixelIndex(nX, nY, 4, &n) ? static_cast<float>(m_The_Data.pl[n]) : 0.0f;
    case eImage_uI4:
      return bPixelIndex(nX, nY, 4, &n) ? static_cast<float>(m_The_Data.pul[n]) : 0.0f;
    case eImage_realIEEE:
      return bPixelIndex(nX, nY, 4, &n) ? m_The_Data.pf[n] : 0.0f;
    default:
      return 0.0f;
  }
}

float Cimage::fGetuiPixel(int nX, int nY) {
  int64_t n;
  // Reads 16-bit words without looking at m_eData_type, so the image type has to match when this
  // getter is installed.
  if (!bPixelIndex(nX, nY, 2, &n)) return 0.0f;
  return static_cast<float>(m_The_Data.pui[n]);
}

float Cimage::fGetfPixel(int nX, int nY) {
  int64_t n;
  if (!bPixelIndex(nX, nY, 4, &n)) return 0.0f;
  return m_The_Data.pf[n];
}

float Cimage::fGetKORVAPixel(int nX, int nY) {
  int64_t n;
  // Outside the image this returns -1 instead of 0. Unfolded counts are not negative, so the two
  // cannot be confused.
  if (!bPixelIndex(nX, nY, 2, &n)) return -1.0f;
  return fCvtKORVAtoFloat(m_The_Data.pui[n]);
}

float Cimage::fGetCBFPixel(int nX, int nY) {
  int64_t n;
  if (!bPixelIndex(nX, nY, 4, &n)) return -1.0f;
  // Subtracting in 64 bits keeps the lowest 32-bit value from overflowing when the offset is taken
  // off.
  return static_cast<float>(static_cast<int64_t>(m_The_Data.pl[n]) - m_nPixValOffset);
}

float Cimage::fGetDIP2030Pixel(int nX, int nY) {
  int64_t n;
  if (!bPixelIndex(nX, nY, 2, &n)) return -1.0f;
  return fCvtDIP2030toFloat(m_The_Data.pui[n]);
}

float Cimage::fGetSiemensPixel(int nX, int nY) {
  int64_t n;
  if (!bPixelIndex(nX, nY, 2, &n)) return -1.0f;
  unsigned short uiValue = m_The_Data.pui[n];
  // 65535 is both the highest direct value and the mark for a count kept in the overflow table.
  if (uiValue != 65535) return static_cast<float>(uiValue);
  if (m_pnOverflowOffset != nullptr && m_pfOverflowValue != nullptr) {
    // The table is keyed by pixel index and searched from the start, so the first match wins and
    // the cost for a marked pixel grows with m_nOverflowCount.
    for (int i = 0; i < m_nOverflowCount; i++)
      if (m_pnOverflowOffset[i] == n) return m_pfOverflowValue[i];
  }
  // A marked pixel without a table entry keeps 65535.
  return 65535.0f;
}

// ---------------------------------------------------------------------------
// Converters
// ---------------------------------------------------------------------------

float Cimage::fCvtUItoFloat(unsigned short uiValue) { return static_cast<float>(uiValue); }

float Cimage::fCvtKORVAtoFloat(unsigned short uiValue) {
  // Without a ratio above 1 no word is folded: the word is the count.
  if (m_fCompressInfo[0] <= 1.0f) return static_cast<float>(uiValue);
  short iValue = static_cast<short>(uiValue);
  if (iValue >= 0) return static_cast<float>(iValue);
  // Undoes the folding of nSetPixel. With ratio 8 and offset 32768, the word 37768 is -27768 as a
  // short; adding 32768 gives 5000, and times 8 the count is 40000.
  return (static_cast<float>(iValue) + m_fCompressInfo[1]) * m_fCompressInfo[0];
}

float Cimage::fCvtCBFtoFloat(unsigned short uiValue) {
  // The word is taken as signed, so 65535 becomes -1. Unlike fGetCBFPixel, neither overload takes
  // m_nPixValOffset off.
  return static_cast<float>(static_cast<short>(uiValue));
}

float Cimage::fCvtCBFtoFloat(int32_t lValue) { return static_cast<float>(lValue); }

float Cimage::fCvtDIP2030toFloat(unsigned short uiValue) {
  short iValue = static_cast<short>(uiValue);
  // Words up to 32767 are the count itself; the top bit marks a scaled one, which counts down from
  // 65535.
  if (iValue >= 0) return static_cast<float>(iValue);
  // With a ratio of 5 the step is 32: the word 64511 gives 1024 * 32 = 32768.
  if (m_fCompressInfo[0] == 5.0f) return static_cast<float>((65535 - uiValue) * 32);
  // Otherwise the step is 256 and the scale starts at 32768: the word 65535 gives 32768, and the
  // word 32768 gives 32767 * 256 + 32768 = 8421120.
  return static_cast<float>((65535 - uiValue) * 256 + 32768);
}

// The overflow table cannot be used here because it needs the pixel's position, so 65535 stays
// 65535. fGetSiemensPixel does the lookup.
float Cimage::fCvtSiemenstoFloat(unsigned short uiValue) { return static_cast<float>(uiValue); }

// ---------------------------------------------------------------------------
// Converting setters
// ---------------------------------------------------------------------------

int Cimage::nSetPixel(int nX, int nY, float fValue) {
  int64_t n;
  int nBytes = nBytesPerPixel();
  // Without a pixel size bPixelIndex cannot be asked, so the position is checked by hand. The
  // result is 1 for a position outside the image and 2 for a type that cannot be stored.
  if (nBytes <= 0) {
    if (nX < 0 || nY < 0 || nX >= m_nDim[0] || nY >= m_nDim[1]) return 1;
    return 2;
  }
  if (!bPixelIndex(nX, nY, nBytes, &n)) return 1;
  switch (m_eData_type) {
    case eImage_I2:
      m_The_Data.pi[n] = static_cast<int16_t>(uiLow16(fValue));
      break;
    case eImage_uI2:
      if (m_eCompression != eImage_NQS1_compression && m_fCompressInfo[0] <= 1.0f) {
        m_The_Data.pui[n] = uiLow16(fValue);
      } else if (fValue > 32767.0f) {
        // Folding loses the remainder: with ratio 8 the count 40003 becomes 5000.375 + 32768, is
        // stored as 37768 and reads back as 40000. At that ratio, counts from 262144 on no longer
        // fit and wrap.
        m_The_Data.pui[n] = uiLow16(fValue / m_fCompressInfo[0] + m_fCompressInfo[1]);
      } else {
        m_The_Data.pui[n] = uiLow16(fValue);
      }
      break;
    case eImage_byte:
    case eImage_ubyte:
      // Both byte types share the same bits: -1 is stored as 255 and reads back as -1 in a signed
      // image.
      m_The_Data.puc[n] = static_cast<unsigned char>(uiLow16(fValue) & 0xFF);
      break;
    case eImage_I4:
      m_The_Data.pl[n] = static_cast<int32_t>(ulLow32(fValue));
      break;
    case eImage_uI4:
      m_The_Data.pul[n] = ulLow32(fValue);
      break;
    case eImage_realIEEE:
      m_The_Data.pf[n] = fValue;
      break;
    default:
      return 2;
  }
  return 0;
}

int Cimage::nSetCBFPixel(int nX, int nY, float fValue) {
  int64_t n;
  // This setter writes 4-byte words whatever m_eData_type says; vSetCBFAccess installs it together
  // with the matching getter.
  if (!bPixelIndex(nX, nY, 4, &n)) return 1;
  // Unsigned arithmetic: a clamped huge value plus the offset cannot overflow.
  m_The_Data.pl[n] = static_cast<int32_t>(static_cast<uint32_t>(
      static_cast<uint64_t>(nTruncToInt64(fValue)) + static_cast<uint64_t>(m_nPixValOffset)));
  return 0;
}

// ---------------------------------------------------------------------------
// Raw typed access
// ---------------------------------------------------------------------------

int Cimage::nGetPixel(int nX, int nY, short* piValue) {
  int64_t n;
  // In these overloads the pointer type, not m_eData_type, decides the width and the view. No
  // offset or folding is undone, and the output is left untouched when 1 is returned.
  if (!bPixelIndex(nX, nY, 2, &n)) return 1;
  *piValue = m_The_Data.pi[n];
  return 0;
}

int Cimage::nGetPixel(int nX, int nY, unsigned short* puiValue) {
  int64_t n;
  if (!bPixelIndex(nX, nY, 2, &n)) return 1;
  *puiValue = m_The_Data.pui[n];
  return 0;
}

int Cimage::nGetPixel(int nX, int nY, int* pnValue) {
  int64_t n;
  if (!bPixelIndex(nX, nY, 4, &n)) return 1;
  *pnValue = m_The_Data.pn[n];
  return 0;
}

int Cimage::nGetPixel(int nX, int nY, long* plValue) {
  int64_t n;
  // The pixel is a 4-byte word even where long has 8 bytes, so the width is fixed here and not
  // taken from the argument.
  if (!bPixelIndex(nX, nY, 4, &n)) return 1;
  *plValue = m_The_Data.pl[n];
  return 0;
}

int Cimage::nGetPixel(int nX, int nY, unsigned int* punValue) {
  int64_t n;
  if (!bPixelIndex(nX, nY, 4, &n)) return 1;
  *punValue = m_The_Data.pun[n];
  return 0;
}

int Cimage::nGetPixel(const int* pnPixel, short* piValue) {
  // pnPixel holds the two coordinates, nX first.
  return nGetPixel(pnPixel[0], pnPixel[1], piValue);
}
int Cimage::nGetPixel(const int* pnPixel, unsigned short* puiValue) {
  return nGetPixel(pnPixel[0], pnPixel[1], puiValue);
}
int Cimage::nGetPixel(const int* pnPixel, int* pnValue) {
  return nGetPixel(pnPixel[0], pnPixel[1], pnValue);
}
int Cimage::nGetPixel(const int* pnPixel, long* plValue) {
  return nGetPixel(pnPixel[0], pnPixel[1], plValue);
}
int Cimage::nGetPixel(const int* pnPixel, unsigned int* punValue) {
  return nGetPixel(pnPixel[0], pnPixel[1], punValue);
}

// The type of the value selects the overload: a short is stored bit for bit, while a float goes
// through the conversion to the image type. Changing an argument's type can therefore change what
// is written.
int Cimage::nSetPixel(int nX, int nY, short iValue) {
  int64_t n;
  if (!bPixelIndex(nX, nY, 2, &n)) return 1;
  m_The_Data.pi[n] = iValue;
  return 0;
}

int Cimage::nSetPixel(int nX, int nY, unsigned short uiValue) {
  int64_t n;
  if (!bPixelIndex(nX, nY, 2, &n)) return 1;
  m_The_Data.pui[n] = uiValue;
  return 0;
}

int Cimage::nSetPixel(int nX, int nY, int32_t lValue) {
  int64_t n;
  // The index counts 4-byte words. In a 16-bit image, index 3 covers bytes 12 to 15, which are
  // pixels 6 and 7, so the overload has to match the image type.
  if (!bPixelIndex(nX, nY, 4, &n)) return 1;
  m_The_Data.pl[n] = lValue;
  return 0;
}

int Cimage::nSetPixel(int nX, int nY, uint32_t ulValue) {
  int64_t n;
  if (!bPixelIndex(nX, nY, 4, &n)) return 1;
  m_The_Data.pul[n] = ulValue;
  return 0;
}

int Cimage::nSetPixel(const int* pnPixel, short iValue) {
  return nSetPixel(pnPixel[0], pnPixel[1], iValue);
}

int Cimage::nSetNextPixel(int nX, int nY) {
  int nBytes = nBytesPerPixel();
  // For types without a pixel size the cursor moves in single bytes.
  if (nBytes <= 0) nBytes = 1;
  int64_t n;
  if (!bPixelIndex(nX, nY, nBytes, &n)) return 1;
  // The cursor is a raw pointer into the buffer: freeing or resizing the buffer invalidates it.
  // When the position is refused, the old cursor stays.
  m_Next_Pixel.puc = m_The_Data.puc + n * nBytes;
  return 0;
}

int Cimage::nSetNextPixel(const int* pnPixel) { return nSetNextPixel(pnPixel[0], pnPixel[1]); }

// ---------------------------------------------------------------------------
// Byte swapping
// ---------------------------------------------------------------------------

int Cimage::nSwapByteOrder() {
  if (m_The_Data.pv == nullptr || m_nData_size <= 0 || m_nBytesAllocated <= 0) {
    printf("     Error in Cimage::nSwapByteOrder: no data to swap!\n.");
    return -1;
  }
  int nBytes = nBytesPerPixel();
  // The smaller size counts, so a buffer larger than its data is swapped only as far as the data
  // goes. Trailing bytes that do not fill a word stay as they are.
  int64_t nSize = m_nData_size < m_nBytesAllocated ? m_nData_size : m_nBytesAllocated;
  if (nBytes == 2) {
    printf("     Info in Cimage::nSwapByteOrder: swapping short int.\n");
    int64_t nWords = nSize / 2;
    uint16_t* pui = m_The_Data.pui;
    // 0x1234 becomes 0x3412. A second call restores the data, and m_eImgByteOrder and the header
    // are not updated, so the caller has to keep track of the order.
    for (int64_t i = 0; i < nWords; i++) pui[i] = static_cast<uint16_t>((pui[i] << 8) | (pui[i] >> 8));
  } else if (nBytes == 4) {
    int64_t nWords = nSize / 4;
    uint32_t* pul = m_The_Data.pul;
    // Float pixels are swapped through the unsigned view as well, so their half-swapped bits are
    // never handled as float values.
    for (int64_t i = 0; i < nWords; i++) pul[i] = __builtin_bswap32(pul[i]);
  } else if (nBytes == 1) {
    // Nothing to swap.
  } else {
    printf("     Error in CIMAGE::nSwapByteOrder unknown bytes\n.");
    return 2;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Shoebox mosaic
// ---------------------------------------------------------------------------

Cimage::Cimage(C3Ddata* po3Ddata, int nDirection, Crefln* poRefln) {
  nInitValues();
  // A null argument gives the same empty image as the default constructor.
  if (po3Ddata == nullptr) return;
  int nSlices = po3Ddata->m_nExt[2];
  int nExt0 = po3Ddata->m_nExt[0];
  int nExt1 = po3Ddata->m_nExt[1];
  if (nSlices < 0) nSlices = 0;
  if (nExt0 < 0) nExt0 = 0;
  if (nExt1 < 0) nExt1 = 0;

  // Near-square grid of tiles.
  int nCols = static_cast<int>(std::sqrt(static_cast<double>(nSlices)) + 0.5);
  if (nCols < 1) nCols = 1;
  int nRows = nSlices / nCols;
  // One more row or column always suffices. 7 slices in 3 columns and 2 rows leave one over: tiles
  // wider than high get a third row (3 by 3), others a fourth column (4 by 2), so the mosaic grows
  // along the shorter side of a tile.
  if (nRows * nCols < nSlices) {
    if (nExt1 < nExt0)
      nRows++;
    else
      nCols++;
  }

  // The products are formed in 64 bits so that they can be compared with the int range before they
  // are narrowed.
  int64_t nWidth = static_cast<int64_t>(nCols) * nExt0;
  int64_t nHeight = static_cast<int64_t>(nRows) * nExt1;
  if (nWidth > std::numeric_limits<int>::max() || nHeight > std::numeric_limits<int>::max()) {
    printf("     Error constructing image, invalid dimensions!\n");
    return;
  }
  m_nDim[0] = static_cast<int>(nWidth);
  m_nDim[1] = static_cast<int>(nHeight);
  // Double and int voxels also go into a float image, so very large or very precise values are
  // rounded.
  bool bFloat = (po3Ddata->m_eType != e3Ddata_ushort);
  if (bFloat) {
    m_eData_type = eImage_realIEEE;
    prfGetPixel = &Cimage::fGetfPixel;
  } else {
    m_eData_type = eImage_uI2;
  }
  int64_t nSize = nDataSizeNeeded();
  // Without slices or with an empty extent the size is also -1; that is accepted and gives a
  // mosaic with a header but no pixels.
  if (nSize < 0 && m_nDim[0] > 0 && m_nDim[1] > 0) {
    printf("     Error constructing image, invalid dimensions!\n");
    m_nDim[0] = m_nDim[1] = 0;
    return;
  }
  m_eThe_State = eImage_available_state;
  vResizeBuffer(nSize);
  m_nData_size = (nSize > 0) ? nSize : 0;

  m_oHeader.nReplaceValue(Cimage_header::ms_sSize1, m_nDim[0]);
  m_oHeader.nReplaceValue(Cimage_header::ms_sSize2, m_nDim[1]);
  m_oHeader.nReplaceValue(Cimage_header::ms_sDataType, sGetDataType());
  m_oHeader.nReplaceValue(Cimage_header::ms_sByteOrder, sGetByteOrderCPU());
  m_oHeader.nReplaceValue(Cimage_header::ms_sCompression, Cstring("None"));
  m_oHeader.nReplaceValue(Cimage_header::ms_sVizizevorOrientation, Cstring("-X+Y"));
  // The extents and the origin go into the header because the mosaic's own dimensions do not show
  // where one slice ends and the next begins.
  m_oHeader.nReplaceValue(Cimage_header::ms_sShoeboxSize, 3, po3Ddata->m_nExt);
  m_oHeader.nReplaceValue(Cimage_header::ms_sShoeboxOrig, 3, po3Ddata->m_nOrigOffset);
  m_oHeader.nReplaceValue(Cimage_header::ms_sShoeboxDir, nDirection);
  if (poRefln != nullptr) poRefln->nUpdateHeader(&m_oHeader, Cstring(""));

  if (m_The_Data.pv == nullptr) return;
  int64_t nPixels = static_cast<int64_t>(m_nDim[0]) * m_nDim[1];
  if (bFloat) {
    // Tiles after the last slice keep this fill, one above the highest 16-bit value. The 16-bit
    // mosaic uses 65535, the highest value it can hold.
    for (int64_t i = 0; i < nPixels; i++) m_The_Data.pf[i] = 65536.0f;
  } else {
    for (int64_t i = 0; i < nPixels; i++) m_The_Data.pui[i] = 65535;
  }

  // Slice k goes to tile (k % columns, k / columns).
  if (po3Ddata->nVoxels() <= 0) return;
  int64_t nSliceSize = static_cast<int64_t>(nExt0) * nExt1;
  for (int k = 0; k < nSlices; k++) {
    // With 4 columns and tiles 8 wide and 10 high, slice 5 goes to column 1, row 1, so its first
    // voxel lands on pixel (8, 10).
    int nC = k % nCols;
    int nR = k / nCols;
    for (int j = 0; j < nExt1; j++) {
      for (int i = 0; i < nExt0; i++) {
        // In the voxel array i runs fastest, then j, then k: with extents 8 by 10, voxel (3, 2) of
        // slice 1 has index 80 + 16 + 3 = 99.
        int64_t nIndex = k * nSliceSize + static_cast<int64_t>(j) * nExt0 + i;
        int nX = nC * nExt0 + i;
        int nY = nR * nExt1 + j;
        switch (po3Ddata->m_eType) {
          case e3Ddata_double:
            // The cast to float selects the converting setter, which stores the value as it is in
            // the float image made for this voxel type.
            nSetPixel(nX, nY, static_cast<float>(po3Ddata->m_pflData[nIndex]));
            break;
          case e3Ddata_int:
            // Integer voxels are converted to their values, not reinterpreted.
            nSetPixel(nX, nY, static_cast<float>(po3Ddata->m_pnData[nIndex]));
            break;
          case e3Ddata_float:
            nSetPixel(nX, nY, po3Ddata->m_pfData[nIndex]);
            break;
          default:
            // The cast selects the raw 16-bit setter, which suits the unsigned 16-bit image made
            // for these voxels.
            nSetPixel(nX, nY, static_cast<unsigned short>(po3Ddata->m_puiData[nIndex]));
            break;
        }
      }
    }
  }
}
