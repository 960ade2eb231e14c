// The bzip2 decoder: libbz2, the blocks of the planned streams by a pool of
// threads, the rest one block after another as bunzip2 decodes.
#include <bzlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "pomrixsys_unpack_decode.h"
#include "pomrixsys_unpack_memory.h"
#include "pomrixsys_unpack_words.h"

namespace pomrix_unpack {

namespace {

const uint64_t kBlockMarker = 0x314159265359ULL;
const uint64_t kEndMarker = 0x177245385090ULL;
const uint64_t kMarkerMask = (uint64_t(1) << 48) - 1;

// Most blocks (and streams) planned for the pool (some ten thousand make
// the largest copy at the smallest block size).
const size_t kMaxPlannedBlocks = 65536;

// Most output of a block that a thread of the pool holds; a block that
// gives more (runs of one byte) is decoded again by the writing thread
// straight into the sink.
const size_t kBlockCap = size_t(4) << 20;

// The piece of output through which one block after another is decoded.
const size_t kSerialPiece = size_t(1) << 20;

// A stream whose blocks take fewer compressed bytes than this, on
// average, is small: its decoding is over in microseconds, which the
// hand-over to a thread and back would cost as much again.
const size_t kSmallBlockBytes = 4096;

// A run of small streams with this many blocks or more is decoded by the
// writing thread, one after another; a shorter run (the streams of a frame
// whose blocks compress very well, as a parallel bzip2 writes them) goes
// to the pool, where each block may still take long.
const size_t kSerialRunBlocks = 16;

// The 32 bits at bit ullBit (big-endian bit order, as bzip2 writes);
// bits past the input's n bytes read as zeros.
uint32_t uBitsAt(const uint8_t* pu, size_t n, uint64_t ullBit) {
  const uint64_t ullByte = ullBit / 8;
  const unsigned nShift = static_cast<unsigned>(ullBit % 8);
  uint64_t ull = 0;
  for (uint64_t i = ullByte; i < ullByte + 5; ++i) ull = ull << 8 | (i < n ? pu[i] : 0);
  // Bits [nShift, nShift + 32) of the 40 bits read.
  return static_cast<uint32_t>(ull >> (8 - nShift));
}

// ---------------------------------------------------------------------------
// libbz2's memory
// ---------------------------------------------------------------------------

// libbz2's memory for one thread: the blocks it frees (a decoder's state
// and its tables, two a stream) are kept for its next streams and given
// back to the system when this goes, so that a stream costs no mapping.
class CbzMemory {
 public:
  CbzMemory() = default;
  ~CbzMemory() {
    for (tKept& t : m_at) vUnmapped(t.pv, t.n);
  }
  CbzMemory(const CbzMemory&) = delete;
  CbzMemory& operator=(const CbzMemory&) = delete;

  void* pvTake(size_t n) {
    tKept* ptBest = nullptr;
    for (tKept& t : m_at)
      if (t.pv != nullptr && !t.bInUse && t.n >= n && (ptBest == nullptr || t.n < ptBest->n))
        ptBest = &t;
    if (ptBest != nullptr) {
      ptBest->bInUse = true;
      return ptBest->pv;
    }
    void* pv = pvMapped(n);
    if (pv == nullptr) return nullptr;
    // Kept in a free place, or in place of a kept block too small.
    for (tKept& t : m_at)
      if (t.pv == nullptr || !t.bInUse) {
        vUnmapped(t.pv, t.n);
        t = {pv, n, true};
        break;
      }
    return pv;
  }
  void vGive(void* pv, size_t n) {
    for (tKept& t : m_at)
      if (t.pv == pv) {
        t.bInUse = false;
        return;
      }
    vUnmapped(pv, n);
  }

 private:
  struct tKept {
    void* pv;
    size_t n;
    bool bInUse;
  };
  tKept m_at[4] = {};
};

// libbz2's allocations (the size kept before them).
const size_t kBzHeader = 16;

void* pvBzAlloc(void* pvMemory, int nItems, int nSize) {
  if (nItems < 0 || nSize < 0) return nullptr;
  const size_t n = static_cast<size_t>(nItems) * static_cast<size_t>(nSize) + kBzHeader;
  void* pv = static_cast<CbzMemory*>(pvMemory)->pvTake(n);
  if (pv == nullptr) return nullptr;
  std::memcpy(pv, &n, sizeof n);
  return static_cast<uint8_t*>(pv) + kBzHeader;
}

void vBzFree(void* pvMemory, void* pv) {
  if (pv == nullptr) return;
  uint8_t* pu = static_cast<uint8_t*>(pv) - kBzHeader;
  size_t n;
  std::memcpy(&n, pu, sizeof n);
  static_cast<CbzMemory*>(pvMemory)->vGive(pu, n);
}

// A libbz2 decompressor, ended with its scope.
class Cbz2Stream {
 public:
  explicit Cbz2Stream(CbzMemory& oMemory) {
    std::memset(&m_t, 0, sizeof m_t);
    m_t.bzalloc = pvBzAlloc;
    m_t.bzfree = vBzFree;
    m_t.opaque = &oMemory;
    m_nInit = BZ2_bzDecompressInit(&m_t, 0, 0);
  }
  ~Cbz2Stream() {
    if (m_nInit == BZ_OK) BZ2_bzDecompressEnd(&m_t);
  }
  Cbz2Stream(const Cbz2Stream&) = delete;
  Cbz2Stream& operator=(const Cbz2Stream&) = delete;
  bool bReady() const { return m_nInit == BZ_OK; }
  bz_stream& t() { return m_t; }

 private:
  bz_stream m_t;
  int m_nInit;
};

// What one thread decodes with, kept from one stream or block to the
// next: libbz2's memory, the piece of output of the decoding one block
// after another, and a block made a stream of its own.
struct tWork {
  CbzMemory oMemory;
  CmappedBuffer oPiece;
  CmappedBuffer oAlone;
};

// libbz2 takes its counts as unsigned int: an input is fed in pieces.
const size_t kBzFeed = size_t(1) << 30;

// How one stream's decoding by libbz2 ended.
enum eBzEnd {
  kBzStreamEnd,   // the stream's end (*pnUsed: the input it took)
  kBzInputEnds,   // the input ended inside the stream
  kBzRefused,     // the output was not taken
  kBzNoRoom,      // no room could be had for more output
  kBzNotAStream,  // the input starts no stream
  kBzNoMemory,    // libbz2 had no memory
  kBzDamaged      // any other failure of the data
};

// The one loop around BZ2_bzDecompress: decodes the stream that starts
// at pu (n bytes, fed in pieces libbz2 can count) with the decompressor
// t, fresh. Room(&puOut, &nOut) gives the space for the next output
// (at most what an unsigned int counts), false when there is none;
// Made(puOut, nMade) takes what a call made there, false when it is not
// taken. Output is taken only from calls that succeeded. *pnUsed: the
// input consumed so far.
template <class Room, class Made>
eBzEnd eBzDecompress(bz_stream& t, const uint8_t* pu, size_t n, size_t* pnUsed, Room&& fnRoom,
                     Made&& fnMade) {
  size_t nFed = 0;
  *pnUsed = 0;
  for (;;) {
    if (t.avail_in == 0 && nFed < n) {
      const size_t nPiece = std::min(n - nFed, kBzFeed);
      t.next_in = const_cast<char*>(reinterpret_cast<const char*>(pu + nFed));
      t.avail_in = static_cast<unsigned>(nPiece);
      nFed += nPiece;
    }
    uint8_t* puOut = nullptr;
    size_t nOut = 0;
    if (!fnRoom(&puOut, &nOut)) return kBzNoRoom;
    t.next_out = reinterpret_cast<char*>(puOut);
    t.avail_out = static_cast<unsigned>(nOut);
    const int nRet = BZ2_bzDecompress(&t);
    *pnUsed = nFed - t.avail_in;
    if ((nRet == BZ_OK || nRet == BZ_STREAM_END) && !fnMade(puOut, nOut - t.avail_out))
      return kBzRefused;
    if (nRet == BZ_STREAM_END) return kBzStreamEnd;
    if (nRet == BZ_OK) {
      // Everything given, and room left for more output: the input ends
      // inside the stream.
      if (t.avail_in == 0 && nFed == n && t.avail_out > 0) return kBzInputEnds;
      continue;
    }
    if (nRet == BZ_DATA_ERROR_MAGIC) return kBzNotAStream;
    if (nRet == BZ_MEM_ERROR) return kBzNoMemory;
    return kBzDamaged;
  }
}

// Output through one fixed piece, each piece's bytes handed on.
struct tPieceOut {
  uint8_t* pu;
  size_t n;
  bool operator()(uint8_t** ppu, size_t* pn) const {
    *ppu = pu;
    *pn = n;
    return true;
  }
};

// Decodes the streams from byte nPos on as bunzip2 does, one block after
// another; nStreamsBefore streams were decoded already (bytes after a
// stream that start no stream are trailing garbage, which bunzip2 ignores,
// while an input that starts no stream is no bzip2 file). With pbStopped,
// the decoding stops where a stream ends at byte nStop (*pbStopped set):
// the caller goes on from there.
tDecoded tBunzip2Serial(const uint8_t* pu, size_t n, size_t nPos, size_t nStreamsBefore,
                        const std::string& sName, CunpackSink& oSink, tWork& oWork,
                        size_t nStop = std::numeric_limits<size_t>::max(),
                        bool* pbStopped = nullptr) {
  if (!oWork.oPiece.bReserveEmpty(kSerialPiece)) return tBunzip2NoMemory(sName);
  uint8_t* const puPiece = oWork.oPiece.pu();
  size_t nStream = nStreamsBefore;
  for (;;) {
    if (nStream > 0 && nPos == n) return tDecoded();
    if (nPos == nStop && pbStopped != nullptr) {
      *pbStopped = true;
      return tDecoded();
    }
    Cbz2Stream oStream(oWork.oMemory);
    if (!oStream.bReady()) return tBunzip2NoMemory(sName);
    ++nStream;
    size_t nUsed = 0;
    switch (eBzDecompress(oStream.t(), pu + nPos, n - nPos, &nUsed, tPieceOut{puPiece, kSerialPiece},
                          [&oSink](const uint8_t* puMade, size_t nMade) { return oSink.bPut(puMade, nMade); })) {
      case kBzStreamEnd:
        nPos += nUsed;
        continue;
      case kBzRefused:
        return oSink.tRefused();
      case kBzInputEnds:
        return tBunzip2Ends(sName);
      case kBzNotAStream:
        return nStream == 1 ? tBunzip2NotBzip2(sName) : tBunzip2TrailingGarbage(sName);
      case kBzNoMemory:
      case kBzNoRoom:
        return tBunzip2NoMemory(sName);
      case kBzDamaged:
        break;
    }
    return tBunzip2Damaged(sName);
  }
}

// One block as a stream of its own, into o: the stream's header, the
// block's bits from its marker to the next marker, an end marker and, as
// the stream's CRC, the block's own (which a stream of one block has).
// False when there is no memory for it.
bool bBlockAlone(const uint8_t* pu, size_t n, int nLevel, uint64_t ullFrom, uint64_t ullTo,
                 CmappedBuffer& o) {
  const uint64_t ullBits = ullTo - ullFrom;
  const size_t nSize = 4 + static_cast<size_t>((ullBits + 80 + 7) / 8);
  if (!o.bReserveEmpty(nSize)) return false;
  uint8_t* const puAlone = o.pu();
  std::memset(puAlone, 0, nSize);
  o.vSetSize(nSize);
  puAlone[0] = 'B';
  puAlone[1] = 'Z';
  puAlone[2] = 'h';
  puAlone[3] = static_cast<uint8_t>('0' + nLevel);
  // The block's bits, shifted to start at a byte.
  const size_t nFirst = static_cast<size_t>(ullFrom / 8);
  const unsigned nShift = static_cast<unsigned>(ullFrom % 8);
  const size_t nWhole = static_cast<size_t>(ullBits / 8);
  uint8_t* puTo = puAlone + 4;
  if (nShift == 0) {
    std::memcpy(puTo, pu + nFirst, nWhole);
  } else {
    for (size_t i = 0; i < nWhole; ++i)
      puTo[i] = static_cast<uint8_t>(pu[nFirst + i] << nShift | pu[nFirst + i + 1] >> (8 - nShift));
  }
  uint64_t ullAt = uint64_t(nWhole) * 8;
  auto Put = [&](uint64_t ullValue, unsigned nCount) {
    for (unsigned k = nCount; k-- > 0; ++ullAt)
      if (ullValue >> k & 1) puTo[ullAt / 8] |= static_cast<uint8_t>(0x80u >> (ullAt % 8));
  };
  for (uint64_t ullBit = ullFrom + ullAt; ullBit < ullTo; ++ullBit)
    Put(pu[ullBit / 8] >> (7 - ullBit % 8) & 1, 1);
  Put(kEndMarker, 48);
  Put(uBitsAt(pu, n, ullFrom + 48), 32);
  return true;
}

// How the decoding of one block went.
enum eBlockEnd { kBlockSound, kBlockTooLarge, kBlockFailed };

// Decodes a stream of one block (bBlockAlone) into oOut, at most nCap
// bytes.
eBlockEnd eDecodeBlock(const CmappedBuffer& oIn, CmappedBuffer& oOut, size_t nCap,
                       CbzMemory& oMemory) {
  Cbz2Stream oStream(oMemory);
  if (!oStream.bReady()) return kBlockTooLarge;
  oOut.vSetSize(0);
  // The room after the bytes held, grown (at least doubled) up to nCap.
  auto Room = [&oOut, nCap](uint8_t** ppu, size_t* pn) {
    if (oOut.nRoom() == 0 || oOut.n() >= nCap) {
      if (oOut.n() >= nCap) return false;
      const size_t nTo = std::min(nCap, std::max(oOut.nCapacity() * 2, size_t(1) << 20));
      if (!oOut.bRoomFor(nTo - oOut.n())) return false;
    }
    *ppu = oOut.puEnd();
    *pn = std::min(oOut.nRoom(), nCap - oOut.n());
    return true;
  };
  auto Made = [&oOut](const uint8_t*, size_t nMade) {
    oOut.vGrew(nMade);
    return true;
  };
  size_t nUsed = 0;
  switch (eBzDecompress(oStream.t(), oIn.pu(), oIn.n(), &nUsed, Room, Made)) {
    case kBzStreamEnd:
      // A stream of one block and nothing after it.
      return nUsed == oIn.n() ? kBlockSound : kBlockFailed;
    case kBzNoRoom:
    case kBzNoMemory:
      return kBlockTooLarge;
    default:
      return kBlockFailed;
  }
}

// Decodes a stream of one block into the sink, through a piece of
// output at a time; false when it failed (the sink's state says whether
// it was the sink).
eBlockEnd eDecodeBlockInto(const CmappedBuffer& oIn, CunpackSink& oSink, tWork& oWork) {
  if (!oWork.oPiece.bReserveEmpty(kSerialPiece)) return kBlockFailed;
  uint8_t* const puPiece = oWork.oPiece.pu();
  Cbz2Stream oStream(oWork.oMemory);
  if (!oStream.bReady()) return kBlockFailed;
  size_t nUsed = 0;
  const eBzEnd e =
      eBzDecompress(oStream.t(), oIn.pu(), oIn.n(), &nUsed, tPieceOut{puPiece, kSerialPiece},
                    [&oSink](const uint8_t* puMade, size_t nMade) { return oSink.bPut(puMade, nMade); });
  return e == kBzStreamEnd && nUsed == oIn.n() ? kBlockSound : kBlockFailed;
}

// ---------------------------------------------------------------------------
// The plan
// ---------------------------------------------------------------------------

// Which shifts of which marker a pair of bytes can be part of: a marker
// whose last bit falls in byte i at shift s (that many low bits of byte i
// follow it) covers bytes i - 2 and i - 1 wholly, which then hold one of
// eight values for each marker (bit s: the block marker, bit 8 + s: the
// end marker). Most pairs are none of these and start no check.
struct tMarkerPairs {
  uint16_t au[65536] = {};
  tMarkerPairs() {
    for (unsigned s = 0; s < 8; ++s) {
      au[(kBlockMarker >> (8 - s)) & 0xffff] |= uint16_t(1u << s);
      au[(kEndMarker >> (8 - s)) & 0xffff] |= uint16_t(1u << (8 + s));
    }
  }
};

// Markers in order: each its first bit, times two, plus one for the end
// of a stream (its block markers plus none). In mapped memory: the parts
// are looked through by threads of the decoders.
class Cmarkers {
 public:
  size_t n() const { return m_o.n() / sizeof(uint64_t); }
  uint64_t operator[](size_t i) const {
    uint64_t ull;
    std::memcpy(&ull, m_o.pu() + i * sizeof ull, sizeof ull);
    return ull;
  }
  static uint64_t ullBit(uint64_t ull) { return ull >> 1; }
  static bool bEnd(uint64_t ull) { return (ull & 1) != 0; }
  bool bAdd(uint64_t ullBitAt, bool bEndMarker) {
    const uint64_t ull = ullBitAt << 1 | (bEndMarker ? 1 : 0);
    if (!m_o.bRoomFor(sizeof ull)) return false;
    std::memcpy(m_o.puEnd(), &ull, sizeof ull);
    m_o.vGrew(sizeof ull);
    return true;
  }
  // Appends the markers of o (from the part after this one's).
  bool bAppend(const Cmarkers& o, size_t nMost) {
    const size_t nTaken = std::min(o.n(), nMost);
    // A part without markers has no buffer to copy from.
    if (nTaken == 0) return true;
    if (!m_o.bRoomFor(nTaken * sizeof(uint64_t))) return false;
    std::memcpy(m_o.puEnd(), o.m_o.pu(), nTaken * sizeof(uint64_t));
    m_o.vGrew(nTaken * sizeof(uint64_t));
    return true;
  }
  // Orders the markers of [nFrom, n()) by bit.
  void vSortFrom(size_t nFrom) {
    uint64_t* const pull = reinterpret_cast<uint64_t*>(m_o.pu());
    std::sort(pull + nFrom, pull + n());
  }
  void vKeep(size_t nCount) { m_o.vSetSize(nCount * sizeof(uint64_t)); }

 private:
  CmappedBuffer m_o;
};

// The markers whose last bit falls in bytes [nFrom, nTo) of the input,
// into o: all of them (true), or when nMost are found (or no memory is
// left for more) those that end in the bytes looked at so far (false).
bool bFindMarkers(const uint8_t* pu, size_t nFrom, size_t nTo, size_t nMost, Cmarkers& o) {
  static const tMarkerPairs s_tPairs;
  // The 64 bits ending with byte i.
  uint64_t ullWindow = 0;
  for (size_t i = nFrom >= 7 ? nFrom - 7 : 0; i < nFrom; ++i) ullWindow = ullWindow << 8 | pu[i];
  for (size_t i = nFrom; i < nTo; ++i) {
    ullWindow = ullWindow << 8 | pu[i];
    const unsigned uWhere = s_tPairs.au[(ullWindow >> 8) & 0xffff];
    if (uWhere == 0) continue;
    // Within one byte the shifts run backwards; ordered by bit after it.
    const size_t nBefore = o.n();
    for (unsigned s = 0; s < 8; ++s) {
      const uint64_t ull = (ullWindow >> s) & kMarkerMask;
      const bool bBlock = (uWhere >> s & 1) && ull == kBlockMarker;
      const bool bEnd = (uWhere >> (8 + s) & 1) && ull == kEndMarker;
      if (!bBlock && !bEnd) continue;
      const uint64_t ullEndBit = uint64_t(i) * 8 + 8 - s;
      if (ullEndBit >= 48 && !o.bAdd(ullEndBit - 48, bEnd)) {
        o.vKeep(nBefore);
        return false;
      }
    }
    if (o.n() - nBefore > 1) o.vSortFrom(nBefore);
    if (o.n() >= nMost) return i + 1 == nTo;
  }
  return true;
}

// The markers of the input from its start, in order, the input's parts
// (of nPartBytes or more) looked through by up to nThreads threads: all
// of them, or the first nMost when there are more (fewer when no memory
// is left for them).
// Each marker is found in the part where its last bit falls, its earlier
// bytes read from the part before; a part may hold none.
void vFindMarkers(const uint8_t* pu, size_t n, int nThreads, size_t nPartBytes, size_t nMost,
                  Cmarkers& oAll) {
  const size_t nParts = std::max<size_t>(
      1, std::min<size_t>(static_cast<size_t>(std::max(nThreads, 1)),
                          n / std::max<size_t>(nPartBytes, 1)));
  std::unique_ptr<Cmarkers[]> poParts(new Cmarkers[nParts]);
  std::unique_ptr<bool[]> pbWhole(new bool[nParts]);
  auto Scan = [&](size_t k) {
    pbWhole[k] = bFindMarkers(pu, n * k / nParts, n * (k + 1) / nParts, nMost, poParts[k]);
  };
  {
    std::unique_ptr<CdecoderThread[]> poThreads(new CdecoderThread[nParts]);
    size_t nStarted = 0;
    while (nStarted + 1 < nParts &&
           poThreads[nStarted].bStart([&Scan, nStarted] { Scan(nStarted + 1); }))
      ++nStarted;
    Scan(0);
    for (size_t k = 0; k < nStarted; ++k) poThreads[k].vJoin();
    for (size_t k = nStarted + 1; k < nParts; ++k) Scan(k);
  }
  oAll = std::move(poParts[0]);
  // The parts after one cut short are of no use: the markers between
  // would be missing.
  for (size_t k = 1; k < nParts && pbWhole[k - 1] && oAll.n() < nMost; ++k)
    if (!oAll.bAppend(poParts[k], nMost - oAll.n())) return;
  // A part may stop a few markers past nMost (those ending in one byte):
  // the first nMost, however the input was split.
  if (oAll.n() > nMost) oAll.vKeep(nMost);
}

}  // namespace

std::vector<tBzipStream> vecPlanBzip2(const uint8_t* pu, size_t n, size_t* pnRest,
                                      size_t nMaxBlocks, int nThreads, size_t nPartBytes) {
  std::vector<tBzipStream> vecStreams;
  *pnRest = 0;
  // Each planned stream takes one marker for each block and one for its
  // end.
  Cmarkers oMarkers;
  const size_t nMostMarkers = nMaxBlocks > (std::numeric_limits<size_t>::max() - 2) / 2
                                  ? std::numeric_limits<size_t>::max()
                                  : 2 * nMaxBlocks + 2;
  vFindMarkers(pu, n, nThreads, nPartBytes, nMostMarkers, oMarkers);
  const size_t nMarkers = oMarkers.n();
  // Room for as many streams as there are ends (many small streams would
  // otherwise move the plan again and again).
  size_t nEnds = 0;
  for (size_t k = 0; k < nMarkers; ++k) nEnds += Cmarkers::bEnd(oMarkers[k]) ? 1 : 0;
  vecStreams.reserve(std::min(nEnds, nMaxBlocks));
  size_t nMarker = 0;
  size_t nBlocks = 0;
  size_t nAt = 0;
  while (nAt < n && vecStreams.size() < nMaxBlocks) {
    if (n - nAt < 4 || pu[nAt] != 'B' || pu[nAt + 1] != 'Z' || pu[nAt + 2] != 'h' ||
        pu[nAt + 3] < '1' || pu[nAt + 3] > '9')
      break;
    tBzipStream t;
    t.nStart = nAt;
    t.nLevel = pu[nAt + 3] - '0';
    const uint64_t ullFirst = uint64_t(nAt + 4) * 8;
    while (nMarker < nMarkers && Cmarkers::ullBit(oMarkers[nMarker]) < ullFirst) ++nMarker;
    // The first block (or the end) follows the header at once.
    if (nMarker == nMarkers || Cmarkers::ullBit(oMarkers[nMarker]) != ullFirst) break;
    const size_t nFirstBlock = nMarker;
    while (nMarker < nMarkers && !Cmarkers::bEnd(oMarkers[nMarker])) ++nMarker;
    if (nMarker == nMarkers) break;
    // Past the cap, the stream is not planned.
    if (nMarker - nFirstBlock > nMaxBlocks - nBlocks) break;
    t.ullEnd = Cmarkers::ullBit(oMarkers[nMarker]);
    // The stream's CRC after its end marker, then the padding to a byte.
    if (t.ullEnd + 80 > uint64_t(n) * 8) break;
    t.uCombinedCrc = uBitsAt(pu, n, t.ullEnd + 48);
    t.nNext = static_cast<size_t>((t.ullEnd + 80 + 7) / 8);
    t.aullBlocks.reserve(nMarker - nFirstBlock);
    for (size_t k = nFirstBlock; k < nMarker; ++k)
      t.aullBlocks.push_back(Cmarkers::ullBit(oMarkers[k]));
    nBlocks += t.aullBlocks.size();
    nAt = t.nNext;
    vecStreams.push_back(std::move(t));
  }
  *pnRest = nAt;
  return vecStreams;
}

namespace {

// The blocks of the planned streams, decoded by a pool of threads, taken
// by the writing thread in order. The pool runs at most nWindow blocks
// ahead of the writing, which bounds what it holds; the buffers of the
// blocks written come back to it for later blocks.
class CblockPool {
 public:
  struct tJob {
    const tBzipStream* ptStream;
    uint64_t ullFrom, ullTo;
  };
  struct tResult {
    bool bDone = false;
    eBlockEnd eEnd = kBlockFailed;
    CmappedBuffer oOut;
  };

  CblockPool(const uint8_t* pu, size_t n, std::vector<tJob> vecJobs, int nThreads,
             tWork& oWriter)
      : m_pu(pu), m_n(n), m_vecJobs(std::move(vecJobs)), m_vecResults(m_vecJobs.size()),
        m_nWindow(static_cast<size_t>(nThreads) + 1), m_oWriter(oWriter),
        m_nThreads(static_cast<size_t>(nThreads)),
        m_poWork(new tWork[m_nThreads]), m_poThreads(new CdecoderThread[m_nThreads]) {
    m_vecSpare.reserve(m_nWindow + m_nThreads + 1);
    // Fewer threads, or none, when no more can be had: the writing thread
    // decodes what no thread has taken.
    for (size_t k = 0; k < m_nThreads; ++k)
      if (!m_poThreads[k].bStart([this, k] { vWork(m_poWork[k]); })) break;
  }
  ~CblockPool() {
    {
      std::lock_guard<std::mutex> oLock(m_oMutex);
      m_bStop = true;
    }
    m_oAhead.notify_all();
    for (size_t k = 0; k < m_nThreads; ++k) m_poThreads[k].vJoin();
  }
  CblockPool(const CblockPool&) = delete;
  CblockPool& operator=(const CblockPool&) = delete;

  const tJob& rJob(size_t i) const { return m_vecJobs[i]; }

  // The result of job i (waited for; decoded here when no thread took
  // it); its output is moved to the caller, who gives the buffer back.
  // Jobs are taken in order, each once.
  tResult tTake(size_t i) {
    CmappedBuffer oOut;
    {
      std::unique_lock<std::mutex> oLock(m_oMutex);
      m_nTaken = i + 1;
      m_oAhead.notify_one();
      if (m_nNext > i) {
        m_oDone.wait(oLock, [&] { return m_vecResults[i].bDone; });
        return std::move(m_vecResults[i]);
      }
      // No thread has started it (there is none, or all are busy): this
      // thread decodes it.
      m_nNext = i + 1;
      oOut = oSpare();
    }
    tResult t;
    t.oOut = std::move(oOut);
    vDecode(i, t, m_oWriter);
    return t;
  }

  // A buffer of a result written, for a later block.
  void vGiveBack(CmappedBuffer&& o) {
    if (o.nCapacity() == 0) return;
    std::lock_guard<std::mutex> oLock(m_oMutex);
    if (m_vecSpare.size() < m_vecSpare.capacity()) m_vecSpare.push_back(std::move(o));
  }

 private:
  // A buffer given back, or none (the mutex held).
  CmappedBuffer oSpare() {
    CmappedBuffer o;
    if (!m_vecSpare.empty()) {
      o = std::move(m_vecSpare.back());
      m_vecSpare.pop_back();
    }
    return o;
  }

  void vDecode(size_t i, tResult& t, tWork& oWork) {
    const tJob& j = m_vecJobs[i];
    t.eEnd = bBlockAlone(m_pu, m_n, j.ptStream->nLevel, j.ullFrom, j.ullTo, oWork.oAlone)
                 ? eDecodeBlock(oWork.oAlone, t.oOut, kBlockCap, oWork.oMemory)
                 : kBlockTooLarge;
    t.bDone = true;
  }

  void vWork(tWork& oWork) {
    for (;;) {
      size_t i;
      tResult t;
      {
        std::unique_lock<std::mutex> oLock(m_oMutex);
        m_oAhead.wait(oLock, [&] {
          return m_bStop || m_nNext >= m_vecJobs.size() || m_nNext < m_nTaken + m_nWindow;
        });
        if (m_bStop || m_nNext >= m_vecJobs.size()) return;
        i = m_nNext++;
        t.oOut = oSpare();
      }
      vDecode(i, t, oWork);
      {
        std::lock_guard<std::mutex> oLock(m_oMutex);
        m_vecResults[i] = std::move(t);
      }
      m_oDone.notify_all();
    }
  }

  const uint8_t* m_pu;
  const size_t m_n;
  std::vector<tJob> m_vecJobs;
  std::vector<tResult> m_vecResults;
  const size_t m_nWindow;
  tWork& m_oWriter;
  const size_t m_nThreads;
  std::unique_ptr<tWork[]> m_poWork;
  std::mutex m_oMutex;
  std::condition_variable m_oAhead, m_oDone;
  size_t m_nNext = 0;   // the next job to start
  size_t m_nTaken = 0;  // jobs the writer has asked for
  bool m_bStop = false;
  std::vector<CmappedBuffer> m_vecSpare;
  std::unique_ptr<CdecoderThread[]> m_poThreads;  // last: ended first
};

// Whether a planned stream is small (see kSmallBlockBytes).
bool bSmallStream(const tBzipStream& t) {
  return t.nNext - t.nStart < kSmallBlockBytes * std::max<size_t>(1, t.aullBlocks.size());
}

// The blocks of the well-formed streams by a pool of threads (see
// tBunzip2), but for runs of small streams, decoded here; what follows
// them, and any stream that surprises, as tBunzip2Serial decodes it.
tDecoded tBunzip2Parallel(const uint8_t* pu, size_t n, const std::string& sName,
                          CunpackSink& oSink, int nThreads, size_t nPartBytes, tWork& oWork) {
  size_t nRest = 0;
  const std::vector<tBzipStream> vecStreams =
      vecPlanBzip2(pu, n, &nRest, kMaxPlannedBlocks, nThreads, nPartBytes);
  const size_t nStreams = vecStreams.size();
  // The streams for the pool: all but the runs of small ones that are
  // long enough.
  std::vector<bool> vecPooled(nStreams, true);
  for (size_t s = 0; s < nStreams;) {
    size_t e = s, nRunBlocks = 0;
    while (e < nStreams && bSmallStream(vecStreams[e]))
      nRunBlocks += vecStreams[e++].aullBlocks.size();
    if (nRunBlocks >= kSerialRunBlocks)
      for (size_t k = s; k < e; ++k) vecPooled[k] = false;
    s = e == s ? s + 1 : e;
  }
  std::vector<CblockPool::tJob> vecJobs;
  for (size_t s = 0; s < nStreams; ++s) {
    if (!vecPooled[s]) continue;
    const tBzipStream& t = vecStreams[s];
    for (size_t k = 0; k < t.aullBlocks.size(); ++k)
      vecJobs.push_back(
          {&t, t.aullBlocks[k], k + 1 < t.aullBlocks.size() ? t.aullBlocks[k + 1] : t.ullEnd});
  }
  // A single block gains nothing from a pool.
  if (vecJobs.size() < 2) return tBunzip2Serial(pu, n, 0, 0, sName, oSink, oWork);

  const int nPool =
      static_cast<int>(std::min<size_t>(static_cast<size_t>(nThreads), vecJobs.size()));
  size_t nJob = 0;
  std::unique_ptr<CblockPool> poPool(new CblockPool(pu, n, std::move(vecJobs), nPool, oWork));
  CblockPool& oPool = *poPool;
  for (size_t s = 0; s < nStreams;) {
    if (!vecPooled[s]) {
      // A run of small streams, one after another here, up to the next
      // stream for the pool (while the pool decodes its first blocks).
      size_t e = s;
      while (e < nStreams && !vecPooled[e]) ++e;
      if (e == nStreams) break;
      bool bStopped = false;
      tDecoded t = tBunzip2Serial(pu, n, vecStreams[s].nStart, s, sName, oSink, oWork,
                                  vecStreams[e].nStart, &bStopped);
      if (!bStopped) return t;  // the pool ends (its threads joined) on the way out
      s = e;
      continue;
    }
    const tBzipStream& t = vecStreams[s];
    const long long llStreamOut = oSink.llSize();
    uint32_t uCombined = 0;
    bool bSound = true;
    for (size_t k = 0; k < t.aullBlocks.size(); ++k, ++nJob) {
      CblockPool::tResult r = oPool.tTake(nJob);
      if (r.eEnd == kBlockTooLarge) {
        // Decoded again here, straight into the sink.
        const CblockPool::tJob& j = oPool.rJob(nJob);
        r.eEnd = bBlockAlone(pu, n, t.nLevel, j.ullFrom, j.ullTo, oWork.oAlone)
                     ? eDecodeBlockInto(oWork.oAlone, oSink, oWork)
                     : kBlockFailed;
        if (r.eEnd != kBlockSound && (oSink.bOverBound() || oSink.nErrno() != 0))
          return oSink.tRefused();
      } else if (r.eEnd == kBlockSound && !oSink.bPut(r.oOut.pu(), r.oOut.n())) {
        return oSink.tRefused();
      }
      oPool.vGiveBack(std::move(r.oOut));
      if (r.eEnd != kBlockSound) {
        bSound = false;
        break;
      }
      uCombined = (uCombined << 1 | uCombined >> 31) ^ uBitsAt(pu, n, t.aullBlocks[k] + 48);
    }
    if (!bSound || uCombined != t.uCombinedCrc) {
      // What bunzip2 would do from the start of this stream on; the pool
      // ends (its threads joined) before the redo.
      poPool.reset();
      if (!oSink.bRewind(llStreamOut)) return oSink.tRefused();
      return tBunzip2Serial(pu, n, t.nStart, s, sName, oSink, oWork);
    }
    ++s;
  }
  poPool.reset();
  // What follows the last stream for the pool (the last run of small
  // streams, nothing, trailing bytes, a stream the plan passed over) as
  // bunzip2 reads it.
  size_t nFrom = nRest, nBefore = nStreams;
  for (size_t s = nStreams; s > 0 && !vecPooled[s - 1]; --s) {
    nFrom = vecStreams[s - 1].nStart;
    nBefore = s - 1;
  }
  return tBunzip2Serial(pu, n, nFrom, nBefore, sName, oSink, oWork);
}

}  // namespace

tDecoded tBunzip2(const uint8_t* pu, size_t n, const std::string& sName, CunpackSink& oSink,
                  int nThreads, size_t nPartBytes) {
  tWork oWork;
  tDecoded t;
  bool bDecoded = false;
  if (nThreads > 1) {
    try {
      t = tBunzip2Parallel(pu, n, sName, oSink, nThreads, nPartBytes, oWork);
      bDecoded = true;
    } catch (const std::bad_alloc&) {
      // The plan or the pool found no memory (its threads have ended):
      // one block after another, from the start, needs little.
      if (!oSink.bRewind(0)) return oSink.tRefused();
    }
  }
  if (!bDecoded) t = tBunzip2Serial(pu, n, 0, 0, sName, oSink, oWork);
  if (t.eEnd == tDecoded::kDone && !oSink.bFlush()) return oSink.tRefused();
  return t;
}

}  // namespace pomrix_unpack
