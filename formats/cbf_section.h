// The binary section of a CBF file: the framing of its MIME header, the
// byte-offset decoder and the MD5 digest of the section's bytes.
//
// Every function here works on bytes in memory, so that damaged input can
// be tried on each of them alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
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

// The MD5 digest of a stream that the calling thread reads in pieces,
// computed by a worker thread while the caller goes on with the piece it
// has just read.  The pieces go through a ring of kSlots buffers of
// kSlotBytes each; the caller waits for a buffer only when the worker is
// kSlots pieces behind.  Each buffer has kSlotHeadroom bytes before its
// start that the caller may write at any time and the digest never sees
// (room to put the end of the previous piece in front of the new one).
// When the thread cannot be started (or bThread is false) each piece is
// hashed as it is handed over, on the calling thread, in a single buffer.
// The worker touches nothing but the ring and its digest; sFinalBase64 or,
// failing that, the destructor stops and joins it.
// The ring is one 2 MiB block, a huge page where the system gives one: on a
// virtual machine the faults of 512 fresh small pages cost more than the
// digest saves.
class CcbfMd5Ring {
 public:
  static constexpr size_t kSlots = 32;
  static constexpr size_t kSlotHeadroom = 64;
  static constexpr size_t kSlotBytes = 65536 - kSlotHeadroom;

  explicit CcbfMd5Ring(bool bThread = true);
  ~CcbfMd5Ring();
  CcbfMd5Ring(const CcbfMd5Ring&) = delete;
  CcbfMd5Ring& operator=(const CcbfMd5Ring&) = delete;

  // The buffer for the next piece: kSlotBytes bytes, with kSlotHeadroom
  // writable bytes before it.  Waits until the worker is done with it.
  uint8_t* pcNextBuffer();
  // Hands the first nLen bytes (at most kSlotBytes) of the buffer the last
  // pcNextBuffer gave to the digest.  The buffer's bytes are not to be
  // changed after that (its headroom may be).
  void vSubmit(size_t nLen);
  // Waits until every piece handed over is hashed and returns the digest in
  // base64 (see CcbfMd5).  Nothing is handed over after it.
  std::string sFinalBase64();
  bool bThreaded() const { return m_oThread.joinable(); }

 private:
  uint8_t* pcBuffer(size_t nPiece) {
    return m_pcRing + (nPiece % m_nSlots) * (kSlotHeadroom + kSlotBytes) + kSlotHeadroom;
  }
  void vWork();
  void vStop(bool bAbandon);

  uint8_t* m_pcRing = nullptr;
  size_t m_nSlots = 1;
  size_t m_anLength[kSlots] = {};
  // Pieces handed over and pieces hashed (both under m_oMutex while the
  // worker runs).
  size_t m_nSubmitted = 0;
  size_t m_nHashed = 0;
  bool m_bFinish = false;   // hash what is handed over, then stop
  bool m_bAbandon = false;  // stop now
  std::mutex m_oMutex;
  std::condition_variable m_oWorkReady;
  std::condition_variable m_oBufferFree;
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

// Checks the framing of the binary sections that open in pcHead[0, nHead),
// the first bytes of a file of llFileBytes bytes: each opening boundary line
// "--CIF-BINARY-FORMAT-SECTION--" stands on a line of its own, the MIME
// header after it is made of "Name: value" lines (and continuation lines)
// ended by an empty line, its counts and sizes are plain decimal numbers,
// a binary section has its start marker right after that empty line, and
// its X-Binary-Size fits in the file.  A start marker in the head that no
// well-formed header precedes is damage too.  The sections found go to
// *pvecSections.  Text after the first section's data is not in the head;
// see nCbfClosingBoundaryEnd.
// llBase is the file offset of pcHead[0]; the offsets of the sections are
// file offsets too.
eCbfFraming eCbfCheckFraming(const uint8_t* pcHead, size_t nHead, long long llBase,
                             long long llFileBytes, std::vector<tCbfSection>* pvecSections);

// The offset in pcTail[0, nTail), the bytes from the end of a section's
// data on, just past its closing boundary "--CIF-BINARY-FORMAT-SECTION----";
// 0 when the bytes hold none.
size_t nCbfClosingBoundaryEnd(const uint8_t* pcTail, size_t nTail);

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
      const uint16_t u16 = uiLoad16(pcData + i + 1);
      if (u16 != 0x8000u) {
        v += uiWiden16(u16);
        i += 3;
      } else {
        const uint32_t u32 = uiLoad32(pcData + i + 3);
        if (u32 != 0x80000000u) {
          v += u32;
          i += 7;
        } else {
          v += uiLoad32(pcData + i + 7);  // the low half of the 64-bit delta
          i += 15;
        }
      }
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
