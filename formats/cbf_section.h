// The binary section of a CBF file: the framing of its MIME header, the
// byte-offset decoder and the MD5 digest of the section's bytes.
//
// The framing check and the decoder work on bytes in memory, so that
// damaged input can be tried on each of them alone; only the digest worker
// reads the file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// ---- byte-offset decoding ----------------------------------------------------

// Running state of a decode that is fed the section in pieces.
struct tCbfByteOffsetState {
  uint32_t uiLast = 0;   // the last value decoded (all arithmetic wraps at 32 bits)
  size_t nDecoded = 0;   // elements written so far
};

// Decodes byte-offset elements from pcData[0, nLen), element number
// st.nDecoded up to nElements, and hands each to rSink(index, value).  Each
// element is the previous one plus a delta: one signed byte; the byte -128
// escapes to a little-endian signed 16-bit delta, whose value -32768 escapes
// to a 32-bit delta, whose value INT32_MIN escapes to a 64-bit delta.
// Values are kept to their low 32 bits.  Stops when nElements are decoded
// or when the bytes left do not hold a whole element (an escape cut by the
// end of the piece).  Returns the bytes consumed; bytes after a cut element
// are for the next piece.
template <typename Sink>
size_t nCbfDecodeByteOffsetInto(const uint8_t* pcData, size_t nLen, size_t nElements,
                                tCbfByteOffsetState* pstState, Sink& rSink);

// The same, storing the elements in pnOut[st.nDecoded, nElements).
size_t nCbfDecodeByteOffsetPiece(const uint8_t* pcData, size_t nLen, int32_t* pnOut,
                                 size_t nElements, tCbfByteOffsetState* pstState);

// The value a pixel count v is stored as: 0 when v is negative, else
// v + nAdd (nAdd 0 or 1) kept within 32 bits.
inline int32_t nCbfStoredCount(int32_t nValue, int32_t nAdd) {
  return nValue < 0 ? 0 : (nValue > INT32_MAX - nAdd ? INT32_MAX : nValue + nAdd);
}

// The same, storing each element v as a pixel count does: 0 when v is
// negative, else v + nAdd (nAdd 0 or 1) kept within 32 bits; *pnMin and
// *pnMax follow the elements as decoded.  Runs of one-byte deltas are
// decoded sixteen at a time.
size_t nCbfDecodeByteOffsetCounts(const uint8_t* pcData, size_t nLen, size_t nElements,
                                  tCbfByteOffsetState* pstState, int32_t* pnOut, int32_t nAdd,
                                  int32_t* pnMin, int32_t* pnMax);

// Decodes a whole section: returns the elements written (at most
// nElements).  A delta that runs past nLen ends the decode before it.
size_t nCbfDecodeByteOffset(const uint8_t* pcData, size_t nLen, int32_t* pnOut,
                            size_t nElements);

// ---- MD5 ---------------------------------------------------------------------

class CcbfMd5 {
 public:
  CcbfMd5();
  void vUpdate(const uint8_t* pcData, size_t nLen);
  // The digest in base64, as a Content-MD5 field carries it (24 characters).
  std::string sFinalBase64();

 private:
  void vBlock(const uint8_t* pcBlock);
  uint32_t m_auiState[4];
  uint64_t m_ullBytes = 0;
  uint8_t m_aucBuffer[64];
  size_t m_nBuffered = 0;
};

// Reads up to nWant bytes at llOffset of the descriptor (by offset: its
// position is left alone); the bytes read.
size_t nCbfReadAt(int nFd, long long llOffset, uint8_t* pcBuffer, size_t nWant);

// The MD5 digest of llBytes bytes of an open file from llOffset on, read and
// hashed by a worker thread while the caller goes on: the digest is the
// longest single task of reading a section, so it starts as soon as the
// section is known.  The worker reads a piece at a time by offset into a
// buffer of its own.  When the thread cannot be started (or bThread is
// false) the bytes are read and hashed by sFinalBase64 on the calling
// thread.  The descriptor must stay open until sFinalBase64 has returned or
// the object is destroyed; the destructor stops the worker after its piece.
class CcbfFileMd5 {
 public:
  static constexpr size_t kPieceBytes = 65536;

  CcbfFileMd5(int nFd, long long llOffset, long long llBytes, bool bThread = true);
  ~CcbfFileMd5();
  CcbfFileMd5(const CcbfFileMd5&) = delete;
  CcbfFileMd5& operator=(const CcbfFileMd5&) = delete;

  // Waits for the digest and returns it in base64 (see CcbfMd5); an empty
  // text when the file ended before llBytes bytes.  Called once.
  std::string sFinalBase64();
  bool bThreaded() const { return m_oThread.joinable(); }

 private:
  void vHashAll();

  const int m_nFd;
  const long long m_llOffset;
  const long long m_llBytes;
  std::vector<uint8_t> m_vecPiece;
  std::atomic<bool> m_bAbandon{false};
  bool m_bShort = false;
  CcbfMd5 m_oMd5;
  std::thread m_oThread;
};

// ---- framing of the binary sections -----------------------------------------

// One binary section as its MIME header describes it.
struct tCbfSection {
  size_t nBoundary = 0;         // offset of the opening boundary line
  bool bBinaryEncoding = false; // Content-Transfer-Encoding BINARY
  bool bHasData = false;        // the start marker follows the header
  size_t nDataStart = 0;        // offset of the first data byte (after the marker)
  long long llSize = -1;        // X-Binary-Size, -1 when absent
  long long llElements = -1;    // X-Binary-Number-of-Elements
  long long llId = -1;          // X-Binary-ID
  std::string sConversions;     // the conversions parameter of Content-Type, unquoted
  std::string sElementType;     // X-Binary-Element-Type, unquoted
  std::string sByteOrder;       // X-Binary-Element-Byte-Order
  std::string sMd5;             // Content-MD5
};

enum eCbfFraming {
  eCbfFramingGood = 0,
  eCbfFramingDamaged = 1,   // a boundary, header line or field that is not well formed
  eCbfFramingSizeDoesNotFit = 2,  // an announced size that the file cannot hold
};

// Checks the framing of every binary section of a file, following its text
// as CBFlib's parser meets it: a text field (from a line starting with ";"
// to the next such line) holding a line that is the opening boundary
// "--CIF-BINARY-FORMAT-SECTION--" (any other line of a text field that
// starts with the boundary text is damage); a MIME header of "Name: value"
// lines without control characters and continuation lines, none of them
// nor a field longer than 64 KiB, ended by a line of nothing but blanks,
// its counts and sizes plain decimal numbers (a leading "+" allowed); a
// binary section's start marker right after that line and its
// X-Binary-Size data within the file; after the data, past any padding, a
// "----", as at the end of the closing boundary
// "--CIF-BINARY-FORMAT-SECTION----": CBFlib skips to the first one, then
// the rest of the text field, whatever it holds.  A start marker anywhere
// else in the text is damage: binary data that CBFlib's parser would read
// as text.
// Lines end at CR, LF, CR LF or LF CR.  The whole file is followed, however
// far apart its sections lie; the data of a section is not read.  The
// sections found go to *pvecSections, their offsets file offsets.
// On the bytes pcFile[0, nFile), the whole file:
eCbfFraming eCbfCheckFraming(const uint8_t* pcFile, size_t nFile,
                             std::vector<tCbfSection>* pvecSections);
// On a file of llFileBytes bytes open on nFd, read by offset (its position
// is left alone):
eCbfFraming eCbfCheckFileFraming(int nFd, long long llFileBytes,
                                 std::vector<tCbfSection>* pvecSections);

// ---- the decoder's body -------------------------------------------------------

namespace cbf_detail {

inline uint32_t uiLoad32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint16_t uiLoad16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t uiWiden8(uint8_t c) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
}

inline uint32_t uiWiden16(uint16_t u) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(u)));
}

// The longest element: escape byte, 16-bit escape, 32-bit escape, 64-bit delta.
constexpr size_t kLongestElement = 1 + 2 + 4 + 8;

// Adds the delta of the escaped element at pc (its escape byte first, all
// kLongestElement bytes there) to *puiValue; the element's length.
inline size_t nWholeEscape(const uint8_t* pc, uint32_t* puiValue) {
  const uint16_t u16 = uiLoad16(pc + 1);
  if (u16 != 0x8000u) {
    *puiValue += uiWiden16(u16);
    return 3;
  }
  const uint32_t u32 = uiLoad32(pc + 3);
  if (u32 != 0x80000000u) {
    *puiValue += u32;
    return 7;
  }
  *puiValue += uiLoad32(pc + 7);  // the low half of the 64-bit delta
  return 15;
}

// The two bodies of nCbfDecodeByteOffsetCounts, which takes the AVX2 one
// where the processor has AVX2 (bAvx2Decoder); both are here for the tests.
// Without AVX2 in the build, nDecodeCountsAvx2 is the SSE2 one.
bool bAvx2Decoder();
size_t nDecodeCountsSse2(const uint8_t* pcData, size_t nLen, size_t nElements,
                         tCbfByteOffsetState* pstState, int32_t* pnOut, int32_t nAdd,
                         int32_t* pnMin, int32_t* pnMax);
size_t nDecodeCountsAvx2(const uint8_t* pcData, size_t nLen, size_t nElements,
                         tCbfByteOffsetState* pstState, int32_t* pnOut, int32_t nAdd,
                         int32_t* pnMin, int32_t* pnMax);

}  // namespace cbf_detail

template <typename Sink>
size_t nCbfDecodeByteOffsetInto(const uint8_t* pcData, size_t nLen, size_t nElements,
                                tCbfByteOffsetState* pstState, Sink& rSink) {
  using namespace cbf_detail;
  size_t i = 0;
  size_t n = pstState->nDecoded;
  uint32_t v = pstState->uiLast;
  if (pcData == nullptr) nLen = 0;
  // While a whole element of any width fits, no element needs a bounds check.
  while (n < nElements && nLen - i >= kLongestElement) {
    const uint8_t c = pcData[i];
    if (c != 0x80) {
      v += uiWiden8(c);
      ++i;
    } else {
      i += nWholeEscape(pcData + i, &v);
    }
    rSink(n++, v);
  }
  // The last bytes: an element that does not fit is left for the next piece.
  while (n < nElements && i < nLen) {
    const size_t nLeft = nLen - i;
    const uint8_t c = pcData[i];
    size_t nStep = 1;
    uint32_t uiDelta = 0;
    if (c != 0x80) {
      uiDelta = uiWiden8(c);
    } else {
      if (nLeft < 3) break;
      const uint16_t u16 = uiLoad16(pcData + i + 1);
      if (u16 != 0x8000u) {
        uiDelta = uiWiden16(u16);
        nStep = 3;
      } else {
        if (nLeft < 7) break;
        const uint32_t u32 = uiLoad32(pcData + i + 3);
        if (u32 != 0x80000000u) {
          uiDelta = u32;
          nStep = 7;
        } else {
          if (nLeft < 15) break;
          uiDelta = uiLoad32(pcData + i + 7);
          nStep = 15;
        }
      }
    }
    v += uiDelta;
    i += nStep;
    rSink(n++, v);
  }
  pstState->nDecoded = n;
  pstState->uiLast = v;
  return i;
}
