// The in-memory image: a two-dimensional pixel buffer of one of several data
// types, its keyword header, and what is needed to turn stored words into
// counts (saturation, folding ratio and offset, pixel value offset, overflow
// table, masks).  Every consumer reads pixels through the member-function
// pointers prfGetPixel / prfCvtUItoFloat / prnSetPixel chosen by nSetHeader.
//
// The library serves one thread at a time: threads may take turns, but the
// string pool aside, its state is process-wide (the block file units, the
// readers' tables, the CBF reader's helper), and nothing makes calls of two
// threads at once safe.  A read or write of an image or a header file that
// starts while another thread's is under way is refused with
// kImageOtherThreadsTurn and a message, never done.
#pragma once

#include <cstdint>
#include <vector>

#include "Cstring.h"
#include "Cimage_header.h"  // also the data-type and compression enumerations
#include "pomrixsys.h"

class CGonioMask;
class C3Ddata;
class Crefln;

#ifndef POMRIX_WORD_DEFINED
#define POMRIX_WORD_DEFINED
typedef uint16_t POMRIX_WORD;
#endif

enum eImage_states {
  eImage_unknown_state = 0,
  eImage_scrambled_state = 1,
  eImage_unscrambled_state = 2,
  eImage_available_state = 3
};


enum eImage_orientations {
  eO_unknown = 0,
  eO12,
  eO_12,
  eO1_2,
  eO_1_2,
  eO21,
  eO_21,
  eO2_1,
  eO_2_1
};

// One bin of an intensity histogram.
struct _tagPIXEL_INTENSITY_BIN {
  int m_nBegin = 0;  // first value counted
  int m_nEnd = 0;    // first value not counted
  int m_nCount = 0;  // the count
};

// Views of the pixel buffer.  The "long" views are 32-bit: stored long
// pixels are 32-bit words on every platform.
union Cimage_pixel_pointers {
  int16_t* pi;        // short int
  uint16_t* pui;      // unsigned short int
  int32_t* pn;        // int
  uint32_t* pun;      // unsigned int
  int32_t* pl;        // long int (32-bit)
  uint32_t* pul;      // unsigned long int (32-bit)
  char* pc;           // signed char
  unsigned char* puc; // unsigned char
  float* pf;          // float IEEE
  void* pv;
};

class Cimage {
 public:
  // Verbosity of the image classes: level 1 messages appear when > 0,
  // level 2 messages when > 1.
  static int ms_nVerbose;

  // ---- fields (in this order) ----
  eImage_states m_eThe_State;
  int m_nDim[2];                       // width ("SIZE1"), height ("SIZE2")
  eImage_data_types m_eData_type;
  eImage_compression_types m_eCompression;
  int m_nSequence_number;
  Cstring m_sFilename;
  Cimage_header m_oHeader;
  float m_fSatVal;
  int64_t m_nData_size;                // bytes of pixel data
  int64_t m_nBytesAllocated;           // bytes of the allocated buffer
  int m_nDetNum;
  int m_nPixValOffset;                 // offset added to stored 32-bit counts
  eCPU_byte_orders m_eImgByteOrder;
  Cimage_pixel_pointers m_The_Data{};    // the pixel buffer, owned
  Cimage_pixel_pointers m_Next_Pixel{};  // sequential-access cursor
  int m_nOverflowCount;
  int* m_pnOverflowOffset = nullptr;   // owned
  float* m_pfOverflowValue = nullptr;  // owned
  unsigned short* m_puiBitmapMask = nullptr;  // owned embedded run-length mask
  int m_nBitmapMaskByteCount;
  char* m_pcHeader = nullptr;          // owned raw 1024-byte KORVA header, or null
  CGonioMask* m_poGonioMask = nullptr; // owned when set
  bool m_bReadApplyGonioMask;
  bool m_bReadApplyEmbeddedMask;
  bool m_bWriteKORVA;
  Cstring m_sDescription;
  Cstring m_sScan_key;
  int m_nSelection[10];
  float m_fCompressInfo[5];            // [0] ratio, [1] fold offset
  eImage_orientations m_eOrientation;
  float (Cimage::*prfGetPixel)(int nX, int nY);
  float (Cimage::*prfCvtUItoFloat)(unsigned short uiValue);
  int (Cimage::*prnSetPixel)(int nX, int nY, float fValue);
  int m_nRef;                          // reference count of the image pool

  // ---- construction and lifetime ----
  Cimage();
  Cimage(const int nDim0, const int nDim1);
  Cimage(const int nDim0, const int nDim1, const eImage_data_types eType,
         const Cstring& sName);
  Cimage(const int nDim0, const int nDim1, const eImage_data_types eType,
         void* pvData = nullptr);
  explicit Cimage(const Cstring& sFilename);
  Cimage(Cimage& oModel, void* pvData);
  Cimage(const char* pcHeaderText, void* pvData);
  Cimage(C3Ddata* po3Ddata, int nDirection, Crefln* poRefln);
  Cimage(const Cimage& oOther);
  ~Cimage();
  Cimage& operator=(const Cimage& oOther);

  // ---- values and sizes ----
  int nInitValues();
  int nGetDimension(const int nDimNum = 0) const;
  int nGetDimensions(int* pnDim0, int* pnDim1) const;
  float fGetSatValue() const { return m_fSatVal; }
  bool bIsAvailable() const { return m_eThe_State == eImage_available_state; }
  eImage_data_types nGetDataType() const { return m_eData_type; }
  Cstring sGetDataType() const;
  int nBytesPerPixel() const;
  // Bytes needed for the pixels: width x height x bytes per pixel, computed
  // in 64 bits; -1 when a dimension is not positive, the type has no size or
  // the size does not fit.
  int64_t nDataSizeNeeded() const;
  // Interprets the header (copied in first when given).  0 on success;
  // non-zero (with a message) when the dimensions are negative or give a
  // size that does not fit.
  int nSetHeader(Cimage_header* poHeader = nullptr);
  int nSwapByteOrder();

  // ---- pixel getters (installed in prfGetPixel) ----
  float fGetPixel(int nX, int nY);
  float fGetuiPixel(int nX, int nY);
  float fGetfPixel(int nX, int nY);
  float fGetKORVAPixel(int nX, int nY);
  float fGetCBFPixel(int nX, int nY);
  float fGetDIP2030Pixel(int nX, int nY);
  float fGetSiemensPixel(int nX, int nY);

  // ---- converters of a stored 16-bit word (installed in prfCvtUItoFloat) ----
  float fCvtUItoFloat(unsigned short uiValue);
  float fCvtKORVAtoFloat(unsigned short uiValue);
  float fCvtCBFtoFloat(unsigned short uiValue);
  float fCvtCBFtoFloat(int32_t lValue);
  float fCvtDIP2030toFloat(unsigned short uiValue);
  float fCvtSiemenstoFloat(unsigned short uiValue);

  // ---- converting setters (installed in prnSetPixel) ----
  int nSetPixel(int nX, int nY, float fValue);
  int nSetCBFPixel(int nX, int nY, float fValue);

  // ---- raw typed access, no conversion; 0, or 1 outside the image ----
  int nGetPixel(int nX, int nY, short* piValue);
  int nGetPixel(int nX, int nY, unsigned short* puiValue);
  int nGetPixel(int nX, int nY, int* pnValue);
  int nGetPixel(int nX, int nY, long* plValue);
  int nGetPixel(int nX, int nY, unsigned int* punValue);
  int nGetPixel(const int* pnPixel, short* piValue);
  int nGetPixel(const int* pnPixel, unsigned short* puiValue);
  int nGetPixel(const int* pnPixel, int* pnValue);
  int nGetPixel(const int* pnPixel, long* plValue);
  int nGetPixel(const int* pnPixel, unsigned int* punValue);
  int nSetPixel(int nX, int nY, short iValue);
  int nSetPixel(int nX, int nY, unsigned short uiValue);
  int nSetPixel(int nX, int nY, int32_t lValue);
  int nSetPixel(int nX, int nY, uint32_t ulValue);
  int nSetPixel(const int* pnPixel, short iValue);
  int nSetNextPixel(int nX, int nY);
  int nSetNextPixel(const int* pnPixel);

  // ---- files ----
  // Reads the image file sName. A name that holds "$(" and exists as it is
  // written is that file; any other name has its "$(" references expanded
  // first (sInputFileName). The expanded name becomes the image's name.
  int nRead(const Cstring& sName);
  int nRead();
  // Reads the file sPath as it is written, with no expansion of its name:
  // for a caller that has settled the name already (sInputFileName), so
  // that the file read is the one it planned for.
  int nReadAsWritten(const Cstring& sPath);
  int nWrite(const Cstring& sName, bool bMustWritePomrixHeader = false);
  int nWrite();
  int nComputeApplyActiveMask();

  // ---- statistics, regions and conversions ----
  // a4nRect is {x0, y0, nx, ny}.
  int nAvgSD(const int* a4nRect, float fExcludeMin, float fExcludeMax,
             float* pfAvg, float* pfSD, float* pfMin, float* pfMax);
  void vBuildIntensityHistogram(std::vector<_tagPIXEL_INTENSITY_BIN>& aoBins,
                                std::vector<int>& anBitBins, int& nPMT1,
                                int& nPMT2, POMRIX_WORD wCtrl);
  int nGetRect(const int* a4nRect, char** ppcBuffer);
  int nCopyRect(Cimage& oSource, const int* a4nRect, const int* a2nOrig);
  // a4nRect is {centre x, centre y, width, height}.
  int nList(const int* a4nRect);
  int nConvertIntToUIShort(int nZeroValue);

  // ---- internal helpers ----
  // Makes the buffer exactly nBytes long (kept when already that size,
  // released for 0 or less); contents of a new buffer are zero.
  void vResizeBuffer(int64_t nBytes);
  void vFreeBuffer();
  void vReleaseOwned();
  // True when (x, y) lies inside the image and its nBytes-wide word lies
  // inside the allocated buffer; *pnIndex receives the pixel index.
  bool bPixelIndex(int nX, int nY, int nBytes, int64_t* pnIndex) const;
  void vSetKORVAAccess();
  void vSetCBFAccess();
  void vSetDIP2030Ratio();
  // Packed images after decoding: reads the overflow table from the header
  // ("OVERFLOW_COUNT", "OVERFLOW_VALUES", "OVERFLOW_OFFSET"), folds every
  // word of 32768 or more to word / 8 + 32768, stores each valid overflow
  // value folded at its pixel and installs the folded-pixel access (ratio 8).
  void vFoldPackedWords();

 private:
  // nRead and nReadAsWritten: the name expanded (sInputFileName) or not.
  int nReadNamed(const Cstring& sNameIn, bool bExpand);
  int nReadNoCompression(const Cstring& sNameRead, bool* pbUnitOpen);
  int nReadKORVA(const Cstring& sExpanded);
  int nReadPCK(const Cstring& sNameRead, const Cstring& sExpanded);
  int nReadBS1(const Cstring& sExpanded);
  int nReadCBF(const Cstring& sNameRead, const Cstring& sExpanded);
  int nReadOther(const Cstring& sNameRead, bool* pbUnitOpen);
  void vSwapToCPU();
};
