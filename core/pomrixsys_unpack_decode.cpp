// The decoders of the unpacked copy: gzip by libdeflate, bzip2 by libbz2
// with its blocks in parallel.
#include "pomrixsys_unpack_decode.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>

#include "pomrixsanitize.h"
#include "pomrixsys_files.h"

namespace pomrix_unpack {

// ---------------------------------------------------------------------------
// The sink
// ---------------------------------------------------------------------------

long long CunpackSink::llRoom() const {
  return m_llMax < 0 ? std::numeric_limits<long long>::max() : m_llMax - m_llSize;
}

bool CunpackSink::bPut(const uint8_t* pu, size_t n) {
  if (n == 0) return true;
  if (static_cast<unsigned long long>(n) > static_cast<unsigned long long>(llRoom())) {
    m_bOverBound = true;
    return false;
  }
  if (m_nFd >= 0) {
    if (!bWriteAll(m_nFd, reinterpret_cast<const char*>(pu), n)) {
      m_nErrno = errno != 0 ? errno : EIO;
      return false;
    }
  } else {
    m_sHeld.append(reinterpret_cast<const char*>(pu), n);
  }
  m_llSize += static_cast<long long>(n);
  return true;
}

bool CunpackSink::bRewind(long long llSize) {
  if (llSize < 0 || llSize > m_llSize) return false;
  if (m_nFd >= 0) {
    if (ftruncate(m_nFd, llSize) != 0 || lseek(m_nFd, llSize, SEEK_SET) != llSize) {
      m_nErrno = errno != 0 ? errno : EIO;
      return false;
    }
  } else {
    m_sHeld.resize(static_cast<size_t>(llSize));
  }
  m_llSize = llSize;
  m_bOverBound = false;
  return true;
}

int nUsableCores() {
  cpu_set_t tSet;
  CPU_ZERO(&tSet);
  if (sched_getaffinity(0, sizeof tSet, &tSet) == 0) {
    const int n = CPU_COUNT(&tSet);
    if (n > 0) return n;
  }
  const unsigned u = std::thread::hardware_concurrency();
  return u > 0 ? static_cast<int>(u) : 1;
}

namespace {

// A thread of the decoders. Every signal is held back in it, so that the
// handlers (the removal of the copies) run in the thread that called the
// decoder. Its stack is small (the decoders need little, and the default
// of 8 MiB a thread would take the address space of a tight limit) and
// this object's own, given back when the thread has ended (the system's
// library would keep the stacks of ended threads for later ones).
class CdecoderThread {
 public:
  CdecoderThread() = default;
  ~CdecoderThread() { vJoin(); }
  CdecoderThread(const CdecoderThread&) = delete;
  CdecoderThread& operator=(const CdecoderThread&) = delete;

  // Starts fn in the thread; false when no thread could be had (fn is
  // then the caller's to run). fn is kept here, not in the thread: nothing
  // is allocated or freed on the heap by the thread itself.
  bool bStart(std::function<void()> fn) {
    if (m_bRunning) return false;
    m_fn = std::move(fn);
    // The stack, with a page below it that no access may reach.
    void* pvStack = mmap(nullptr, kStack + kGuard, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (pvStack == MAP_FAILED) return false;
    m_pvStack = pvStack;
    mprotect(m_pvStack, kGuard, PROT_NONE);
    pthread_attr_t tAttr;
    if (pthread_attr_init(&tAttr) != 0 ||
        pthread_attr_setstack(&tAttr, static_cast<uint8_t*>(m_pvStack) + kGuard, kStack) != 0) {
      vFreeStack();
      return false;
    }
    sigset_t tAll, tBefore;
    sigfillset(&tAll);
    const bool bHeld = pthread_sigmask(SIG_SETMASK, &tAll, &tBefore) == 0;
    const int nErr = pthread_create(&m_t, &tAttr, pvRun, &m_fn);
    if (bHeld) pthread_sigmask(SIG_SETMASK, &tBefore, nullptr);
    pthread_attr_destroy(&tAttr);
    if (nErr != 0) {
      vFreeStack();
      return false;
    }
    m_bRunning = true;
    return true;
  }
  void vJoin() {
    if (m_bRunning) pthread_join(m_t, nullptr);
    m_bRunning = false;
    vFreeStack();
  }

 private:
  static constexpr size_t kStack = size_t(1) << 20;
  static constexpr size_t kGuard = 4096;
  void vFreeStack() {
    if (m_pvStack != nullptr) munmap(m_pvStack, kStack + kGuard);
    m_pvStack = nullptr;
  }
  static void* pvRun(void* pv) {
    (*static_cast<std::function<void()>*>(pv))();
    return nullptr;
  }
  std::function<void()> m_fn;
  pthread_t m_t{};
  bool m_bRunning = false;
  void* m_pvStack = nullptr;
};

// Memory of the decoders' threads, mapped from the system and given back
// to it when freed: what a thread allocates through the heap would bring it
// an arena of its own, address space and memory that stay with the
// process after the thread has ended (and that a tight limit on the
// address space leaves the reads after it without). Under
// AddressSanitizer the heap is used, so that every access is watched.
void* pvMapped(size_t n) {
  if (kAddressSanitizer) return std::malloc(n);
  void* pv = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pv == MAP_FAILED ? nullptr : pv;
}

void vUnmapped(void* pv, size_t n) {
  if (kAddressSanitizer)
    std::free(pv);
  else
    munmap(pv, n);
}

template <class T>
struct tMappedAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  tMappedAllocator() = default;
  template <class U>
  tMappedAllocator(const tMappedAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    void* pv = pvMapped(n * sizeof(T));
    if (pv == nullptr) throw std::bad_alloc();
    return static_cast<T*>(pv);
  }
  void deallocate(T* p, size_t n) { vUnmapped(p, n * sizeof(T)); }
};
template <class T, class U>
bool operator==(const tMappedAllocator<T>&, const tMappedAllocator<U>&) {
  return true;
}
template <class T, class U>
bool operator!=(const tMappedAllocator<T>&, const tMappedAllocator<U>&) {
  return false;
}

using tMappedBytes = std::vector<uint8_t, tMappedAllocator<uint8_t>>;

// libbz2's allocations, mapped the same way (the size kept before them).
void* pvBzAlloc(void*, int nItems, int nSize) {
  if (nItems < 0 || nSize < 0) return nullptr;
  const size_t n = static_cast<size_t>(nItems) * static_cast<size_t>(nSize) + 16;
  void* pv = pvMapped(n);
  if (pv == nullptr) return nullptr;
  *static_cast<size_t*>(pv) = n;
  return static_cast<uint8_t*>(pv) + 16;
}

void vBzFree(void*, void* pv) {
  if (pv == nullptr) return;
  uint8_t* pu = static_cast<uint8_t*>(pv) - 16;
  vUnmapped(pu, *reinterpret_cast<size_t*>(pu));
}

// ---------------------------------------------------------------------------
// gzip
// ---------------------------------------------------------------------------

// Anonymous memory for a member's output, returned to the system when it
// goes (a heap block of that size might stay with the process). It asks
// for huge pages where the system gives them on request: a frame's tens of
// megabytes then take a few page faults, not thousands.
class CmappedBuffer {
 public:
  CmappedBuffer() = default;
  ~CmappedBuffer() { vFree(); }
  CmappedBuffer(const CmappedBuffer&) = delete;
  CmappedBuffer& operator=(const CmappedBuffer&) = delete;
  // At least n bytes (their contents not kept); false when the system has
  // no memory for them. Pages the output does not reach are never made.
  bool bReserve(size_t n) {
    if (n <= m_nSize) return true;
    vFree();
    // Aligned to a huge page: over-asked, the ends given back.
    const size_t kHuge = size_t(2) << 20;
    if (n > std::numeric_limits<size_t>::max() - kHuge) return false;
    const size_t nAsked = n + kHuge;
    void* pv = mmap(nullptr, nAsked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pv == MAP_FAILED) return false;
    uint8_t* const puAsked = static_cast<uint8_t*>(pv);
    uint8_t* const pu = reinterpret_cast<uint8_t*>(
        (reinterpret_cast<uintptr_t>(puAsked) + kHuge - 1) & ~uintptr_t(kHuge - 1));
    const size_t nSize = (n + 4095) & ~size_t(4095);
    if (pu > puAsked) munmap(puAsked, static_cast<size_t>(pu - puAsked));
    if (puAsked + nAsked > pu + nSize)
      munmap(pu + nSize, static_cast<size_t>(puAsked + nAsked - pu - nSize));
    m_pu = pu;
    m_nSize = nSize;
    madvise(m_pu, m_nSize, MADV_HUGEPAGE);
    return true;
  }
  uint8_t* pu() const { return m_pu; }

 private:
  void vFree() {
    if (m_pu != nullptr) munmap(m_pu, m_nSize);
    m_pu = nullptr;
    m_nSize = 0;
  }
  uint8_t* m_pu = nullptr;
  size_t m_nSize = 0;
};

struct tDeflater {
  libdeflate_decompressor* p = libdeflate_alloc_decompressor();
  ~tDeflater() {
    if (p != nullptr) libdeflate_free_decompressor(p);
  }
};

uint32_t uLe32(const uint8_t* pu) {
  return uint32_t(pu[0]) | uint32_t(pu[1]) << 8 | uint32_t(pu[2]) << 16 | uint32_t(pu[3]) << 24;
}

// Magic numbers of the older formats gunzip also reads (pack, compress,
// LZH, and, as a whole input only, zip): those are the program's to read.
bool bOlderGzipForm(int n0, int n1) {
  return n0 == 0x1f && (n1 == 0x1e || n1 == 0x9d || n1 == 0xa0);
}

tDecoded tGzipFailure(int nStatus, const std::string& sText) {
  tDecoded t;
  t.nStatus = nStatus;
  t.sMessages = sText;
  return t;
}

}  // namespace

tDecoded tGunzip(const uint8_t* pu, size_t n, const std::string& sName, CunpackSink& oSink,
                 size_t nBudget) {
  const std::string sAt = "gzip: " + sName;
  const std::string sEof = "\n" + sAt + ": unexpected end of file\n";
  tDecoded tForProgram;
  tForProgram.eEnd = tDecoded::kForProgram;
  tDeflater oDeflater;
  if (oDeflater.p == nullptr) return tForProgram;
  CmappedBuffer oOut;
  // The last four bytes are the size of the last member (modulo 2^32) when
  // the input is one sound member: the first guess of a member's size.
  const size_t nGuess = n >= 4 ? uLe32(pu + n - 4) : 0;
  size_t nPos = 0;
  for (int nPart = 0;; ++nPart) {
    // What starts here: a member, another format, trailing bytes.
    int n0 = -1, n1 = -1;
    if (nPos < n) n0 = pu[nPos];
    if (nPos + 1 < n) n1 = pu[nPos + 1];
    if (n0 < 0 || (n0 != 0 && n1 < 0)) return tGzipFailure(1, sEof);
    const bool bMember = n0 == 0x1f && (n1 == 0x8b || n1 == 0x9e);
    if (!bMember) {
      if (bOlderGzipForm(n0, n1) ||
          (nPart == 0 && n >= 4 && std::memcmp(pu, "PK\003\004", 4) == 0))
        return tForProgram;
      if (nPart == 0) return tGzipFailure(1, "\n" + sAt + ": not in gzip format\n");
      // After a member: zeros to the end are passed over; anything else is
      // trailing garbage, which gunzip ignores with a warning (status 2).
      size_t nAt = nPos;
      while (nAt < n && pu[nAt] == 0) ++nAt;
      if (nAt == n) return tDecoded();
      return tGzipFailure(2, "\n" + sAt + ": decompression OK, trailing garbage ignored\n");
    }
    // The member's header.
    const size_t nHeader = nPos;
    nPos += 2;
    if (nPos >= n) return tGzipFailure(1, sEof);
    const int nMethod = pu[nPos++];
    if (nMethod != 8)
      return tGzipFailure(1, sAt + ": unknown method " + std::to_string(nMethod) +
                                 " -- not supported\n");
    if (nPos >= n) return tGzipFailure(1, sEof);
    const int nFlags = pu[nPos++];
    if (nFlags & 0x20) return tGzipFailure(1, sAt + " is encrypted -- not supported\n");
    if (nFlags & 0xc0) {
      char ac[16];
      std::snprintf(ac, sizeof ac, "0x%x", nFlags);
      return tGzipFailure(1, sAt + " has flags " + ac + " -- not supported\n");
    }
    // Time, extra flags, system.
    if (n - nPos < 6) return tGzipFailure(1, sEof);
    nPos += 6;
    if (nFlags & 0x04) {
      if (n - nPos < 2) return tGzipFailure(1, sEof);
      const size_t nExtra = pu[nPos] | size_t(pu[nPos + 1]) << 8;
      nPos += 2;
      if (n - nPos < nExtra) return tGzipFailure(1, sEof);
      nPos += nExtra;
    }
    // Name and comment, each up to its NUL.
    for (const int nFlag : {0x08, 0x10}) {
      if ((nFlags & nFlag) == 0) continue;
      const void* pvNul = std::memchr(pu + nPos, 0, n - nPos);
      if (pvNul == nullptr) return tGzipFailure(1, sEof);
      nPos = static_cast<size_t>(static_cast<const uint8_t*>(pvNul) - pu) + 1;
    }
    if (nFlags & 0x02) {
      if (n - nPos < 2) return tGzipFailure(1, sEof);
      const unsigned uStored = pu[nPos] | unsigned(pu[nPos + 1]) << 8;
      const unsigned uComputed = libdeflate_crc32(0, pu + nHeader, nPos - nHeader) & 0xffff;
      if (uStored != uComputed) {
        char ac[96];
        std::snprintf(ac, sizeof ac, ": header checksum 0x%04x != computed checksum 0x%04x\n",
                      uStored, uComputed);
        return tGzipFailure(1, sAt + ac);
      }
      nPos += 2;
    }

    // The compressed data, inflated whole: into a buffer of the guessed
    // size, doubled while it is too small, up to the room under the bound
    // (plus one byte, to know that the output passes it) or the budget.
    const unsigned long long ullRoom = static_cast<unsigned long long>(oSink.llRoom());
    const bool bBoundFirst = ullRoom < nBudget;
    const size_t nLimit = bBoundFirst ? static_cast<size_t>(ullRoom) + 1 : nBudget;
    // (Memory of the buffer that the output does not reach is never
    // touched: a guess too large costs address space only.) A guess past
    // the budget (a size the program alone unpacks, or bytes after the
    // member that are no trailer) is tried with a megabyte: what does not
    // fit is taken for as large as it says.
    const bool bGuessTooLarge = !bBoundFirst && nGuess > nBudget;
    size_t nCap = bGuessTooLarge ? std::min(size_t(1) << 20, nLimit)
                                 : std::min(std::max(nGuess, size_t(1) << 20), nLimit);
    size_t nUsed = 0, nMade = 0;
    for (;;) {
      if (!oOut.bReserve(nCap)) return tForProgram;
      const libdeflate_result eResult = libdeflate_deflate_decompress_ex(
          oDeflater.p, pu + nPos, n - nPos, oOut.pu(), nCap, &nUsed, &nMade);
      if (eResult == LIBDEFLATE_SUCCESS) break;
      // Damaged or cut short: the decoder cannot tell which, the program
      // can, and says it in its own words.
      if (eResult != LIBDEFLATE_INSUFFICIENT_SPACE) return tForProgram;
      if (bGuessTooLarge) return tForProgram;
      if (nCap >= nLimit) {
        if (!bBoundFirst) return tForProgram;
        tDecoded t;
        t.eEnd = tDecoded::kOverBound;
        return t;
      }
      nCap = nCap > nLimit / 2 ? nLimit : nCap * 2;
    }
    if (static_cast<unsigned long long>(nMade) > ullRoom) {
      tDecoded t;
      t.eEnd = tDecoded::kOverBound;
      return t;
    }
    nPos += nUsed;
    if (n - nPos < 8) return tGzipFailure(1, sEof);
    // The output is written while another thread sums its CRC (the copy
    // goes when the sum does not match); a small one is summed here.
    uint32_t uCrc = 0;
    const uint8_t* puMade = oOut.pu();
    CdecoderThread oSum;
    const bool bSumming =
        nMade >= (size_t(4) << 20) &&
        oSum.bStart([&uCrc, puMade, nMade] { uCrc = libdeflate_crc32(0, puMade, nMade); });
    if (!bSumming) uCrc = libdeflate_crc32(0, puMade, nMade);
    const bool bWritten = oSink.bPut(puMade, nMade);
    oSum.vJoin();
    if (!bWritten) {
      tDecoded t;
      t.eEnd = oSink.bOverBound() ? tDecoded::kOverBound : tDecoded::kWriteFailed;
      return t;
    }
    std::string sDamage;
    if (uLe32(pu + nPos) != uCrc) sDamage += "\n" + sAt + ": invalid compressed data--crc error\n";
    if (uLe32(pu + nPos + 4) != static_cast<uint32_t>(nMade))
      sDamage += "\n" + sAt + ": invalid compressed data--length error\n";
    if (!sDamage.empty()) return tGzipFailure(1, sDamage);
    nPos += 8;
    if (nPos == n) return tDecoded();
  }
}

// ---------------------------------------------------------------------------
// bzip2
// ---------------------------------------------------------------------------

namespace {

const uint64_t kBlockMarker = 0x314159265359ULL;
const uint64_t kEndMarker = 0x177245385090ULL;
const uint64_t kMarkerMask = (uint64_t(1) << 48) - 1;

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

// The bit offsets of every block and end-of-stream marker from byte
// nFrom on, in order (bEnd for the latter).
struct tMarker {
  uint64_t ullBit;
  bool bEnd;
};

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

// The markers whose last bit falls in bytes [nFrom, nTo) of the input.
using tMarkers = std::vector<tMarker, tMappedAllocator<tMarker>>;

tMarkers vecFindMarkers(const uint8_t* pu, size_t nFrom, size_t nTo) {
  static const tMarkerPairs s_tPairs;
  tMarkers vec;
  // The 64 bits ending with byte i.
  uint64_t ullWindow = 0;
  for (size_t i = nFrom >= 7 ? nFrom - 7 : 0; i < nFrom; ++i) ullWindow = ullWindow << 8 | pu[i];
  for (size_t i = nFrom; i < nTo; ++i) {
    ullWindow = ullWindow << 8 | pu[i];
    const unsigned uWhere = s_tPairs.au[(ullWindow >> 8) & 0xffff];
    if (uWhere == 0) continue;
    for (unsigned s = 0; s < 8; ++s) {
      const uint64_t ull = (ullWindow >> s) & kMarkerMask;
      const bool bBlock = (uWhere >> s & 1) && ull == kBlockMarker;
      const bool bEnd = (uWhere >> (8 + s) & 1) && ull == kEndMarker;
      if (!bBlock && !bEnd) continue;
      const uint64_t ullEndBit = uint64_t(i) * 8 + 8 - s;
      if (ullEndBit >= 48) vec.push_back({ullEndBit - 48, bEnd});
    }
  }
  // Within one byte the shifts run backwards; order by bit.
  std::sort(vec.begin(), vec.end(),
            [](const tMarker& a, const tMarker& b) { return a.ullBit < b.ullBit; });
  return vec;
}

// Every marker of the input, in order, the input's parts scanned by up to
// nThreads threads.
tMarkers vecFindMarkers(const uint8_t* pu, size_t n, int nThreads) {
  // A part of less than 256 KiB is not worth a thread.
  const size_t nParts =
      std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(std::max(nThreads, 1)), n >> 18));
  std::vector<tMarkers> vecParts(nParts);
  auto Scan = [&](size_t k) {
    vecParts[k] = vecFindMarkers(pu, n * k / nParts, n * (k + 1) / nParts);
  };
  std::vector<CdecoderThread> vecThreads(nParts - 1);
  size_t nStarted = 0;
  while (nStarted + 1 < nParts &&
         vecThreads[nStarted].bStart([&Scan, nStarted] { Scan(nStarted + 1); }))
    ++nStarted;
  Scan(0);
  for (CdecoderThread& o : vecThreads) o.vJoin();
  for (size_t k = nStarted + 1; k < nParts; ++k) Scan(k);
  tMarkers vec = std::move(vecParts[0]);
  for (size_t k = 1; k < nParts; ++k) vec.insert(vec.end(), vecParts[k].begin(), vecParts[k].end());
  return vec;
}

// bunzip2's messages.
const char kAdvice[] =
    "\nIt is possible that the compressed file(s) have become corrupted.\n"
    "You can use the -tvv option to test integrity of such files.\n\n"
    "You can use the `bzip2recover' program to attempt to recover\n"
    "data from undamaged sections of corrupted files.\n\n";

std::string sNames(const std::string& sName) {
  return "\tInput file = " + sName + ", output file = (stdout)\n";
}

tDecoded tBzipDamaged(const std::string& sName) {
  tDecoded t;
  t.nStatus = 2;
  t.sMessages = "\nbunzip2: Data integrity error when decompressing.\n" + sNames(sName) + kAdvice;
  return t;
}

tDecoded tBzipEnds(const std::string& sName) {
  tDecoded t;
  t.nStatus = 2;
  // bunzip2 adds what errno says then: nothing went wrong in a read.
  t.sMessages = "\nbunzip2: Compressed file ends unexpectedly;\n\tperhaps it is corrupted?  "
                "*Possible* reason follows.\nbunzip2: Success\n" +
                sNames(sName) + kAdvice;
  return t;
}

tDecoded tBzipNoMemory(const std::string& sName) {
  tDecoded t;
  t.nStatus = 1;
  t.sMessages = "\nbunzip2: couldn't allocate enough memory\n" + sNames(sName);
  return t;
}

tDecoded tSinkFailed(const CunpackSink& oSink) {
  tDecoded t;
  t.eEnd = oSink.bOverBound() ? tDecoded::kOverBound : tDecoded::kWriteFailed;
  return t;
}

// A libbz2 decompressor, ended with its scope.
class Cbz2Stream {
 public:
  Cbz2Stream() {
    std::memset(&m_t, 0, sizeof m_t);
    m_t.bzalloc = pvBzAlloc;
    m_t.bzfree = vBzFree;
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

// libbz2 takes its counts as unsigned int: an input is fed in pieces.
const size_t kBzFeed = size_t(1) << 30;

// Decodes the streams from byte nPos on as bunzip2 does, one block after
// another; nStreamsBefore streams were decoded already (bytes after a
// stream that start no stream are trailing garbage, which bunzip2 ignores,
// while an input that starts no stream is no bzip2 file).
tDecoded tBunzip2Serial(const uint8_t* pu, size_t n, size_t nPos, int nStreamsBefore,
                        const std::string& sName, CunpackSink& oSink,
                        std::vector<uint8_t>& aucOut) {
  int nStream = nStreamsBefore;
  for (;;) {
    if (nStream > 0 && nPos == n) return tDecoded();
    Cbz2Stream oStream;
    if (!oStream.bReady()) return tBzipNoMemory(sName);
    bz_stream& t = oStream.t();
    ++nStream;
    size_t nFed = nPos;
    for (;;) {
      if (t.avail_in == 0 && nFed < n) {
        const size_t nPiece = std::min(n - nFed, kBzFeed);
        t.next_in = const_cast<char*>(reinterpret_cast<const char*>(pu + nFed));
        t.avail_in = static_cast<unsigned>(nPiece);
        nFed += nPiece;
      }
      t.next_out = reinterpret_cast<char*>(aucOut.data());
      t.avail_out = static_cast<unsigned>(aucOut.size());
      const int nRet = BZ2_bzDecompress(&t);
      const size_t nMade = aucOut.size() - t.avail_out;
      if ((nRet == BZ_OK || nRet == BZ_STREAM_END) && !oSink.bPut(aucOut.data(), nMade))
        return tSinkFailed(oSink);
      if (nRet == BZ_STREAM_END) break;
      if (nRet == BZ_OK) {
        // Everything given, and room left for more output: the input ends
        // inside the stream.
        if (t.avail_in == 0 && nFed == n && t.avail_out > 0) return tBzipEnds(sName);
        continue;
      }
      if (nRet == BZ_DATA_ERROR_MAGIC) {
        if (nStream == 1) {
          tDecoded tNot;
          tNot.nStatus = 2;
          tNot.sMessages = "bunzip2: " + sName + " is not a bzip2 file.\n";
          return tNot;
        }
        tDecoded tGarbage;
        tGarbage.sMessages = "\nbunzip2: " + sName + ": trailing garbage after EOF ignored\n";
        return tGarbage;
      }
      if (nRet == BZ_MEM_ERROR) return tBzipNoMemory(sName);
      return tBzipDamaged(sName);
    }
    nPos = nFed - t.avail_in;
  }
}

// One block as a stream of its own: the stream's header, the block's bits
// from its marker to the next marker, an end marker and, as the stream's
// CRC, the block's own (which a stream of one block has).
tMappedBytes aucBlockAlone(const uint8_t* pu, size_t n, int nLevel, uint64_t ullFrom,
                           uint64_t ullTo) {
  const uint64_t ullBits = ullTo - ullFrom;
  tMappedBytes auc(4 + static_cast<size_t>((ullBits + 80 + 7) / 8), 0);
  auc[0] = 'B';
  auc[1] = 'Z';
  auc[2] = 'h';
  auc[3] = static_cast<uint8_t>('0' + nLevel);
  // The block's bits, shifted to start at a byte.
  const size_t nFirst = static_cast<size_t>(ullFrom / 8);
  const unsigned nShift = static_cast<unsigned>(ullFrom % 8);
  const size_t nWhole = static_cast<size_t>(ullBits / 8);
  uint8_t* puTo = auc.data() + 4;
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
  return auc;
}

// How the decoding of one block went.
enum eBlockEnd { kBlockSound, kBlockTooLarge, kBlockFailed };

// Decodes a stream of one block (aucBlockAlone) into aucOut, at most
// nCap bytes.
eBlockEnd eDecodeBlock(const tMappedBytes& aucIn, tMappedBytes& aucOut,
                       size_t nCap) {
  Cbz2Stream oStream;
  if (!oStream.bReady()) return kBlockTooLarge;
  bz_stream& t = oStream.t();
  t.next_in = const_cast<char*>(reinterpret_cast<const char*>(aucIn.data()));
  t.avail_in = static_cast<unsigned>(aucIn.size());
  size_t nMade = 0;
  for (;;) {
    if (nMade == aucOut.size()) {
      if (aucOut.size() >= nCap) return kBlockTooLarge;
      aucOut.resize(std::min(nCap, std::max(aucOut.size() * 2, size_t(1) << 20)));
    }
    t.next_out = reinterpret_cast<char*>(aucOut.data() + nMade);
    t.avail_out = static_cast<unsigned>(aucOut.size() - nMade);
    const int nRet = BZ2_bzDecompress(&t);
    nMade = aucOut.size() - t.avail_out;
    if (nRet == BZ_STREAM_END) {
      aucOut.resize(nMade);
      return t.avail_in == 0 ? kBlockSound : kBlockFailed;
    }
    if (nRet == BZ_MEM_ERROR) return kBlockTooLarge;
    if (nRet != BZ_OK) return kBlockFailed;
    if (t.avail_in == 0 && t.avail_out > 0) return kBlockFailed;
  }
}

// Decodes a stream of one block into the sink, through a piece of
// output at a time; false when it failed (the sink's state says whether
// it was the sink).
eBlockEnd eDecodeBlockInto(const tMappedBytes& aucIn, CunpackSink& oSink,
                           std::vector<uint8_t>& aucPiece) {
  Cbz2Stream oStream;
  if (!oStream.bReady()) return kBlockFailed;
  bz_stream& t = oStream.t();
  t.next_in = const_cast<char*>(reinterpret_cast<const char*>(aucIn.data()));
  t.avail_in = static_cast<unsigned>(aucIn.size());
  for (;;) {
    t.next_out = reinterpret_cast<char*>(aucPiece.data());
    t.avail_out = static_cast<unsigned>(aucPiece.size());
    const int nRet = BZ2_bzDecompress(&t);
    if ((nRet == BZ_OK || nRet == BZ_STREAM_END) &&
        !oSink.bPut(aucPiece.data(), aucPiece.size() - t.avail_out))
      return kBlockFailed;
    if (nRet == BZ_STREAM_END) return t.avail_in == 0 ? kBlockSound : kBlockFailed;
    if (nRet != BZ_OK || (t.avail_in == 0 && t.avail_out > 0)) return kBlockFailed;
  }
}

// Most output of a block that a thread of the pool holds; a block that
// gives more (runs of one byte) is decoded again by the writing thread
// straight into the sink.
const size_t kBlockCap = size_t(4) << 20;

// Most blocks planned for the pool (some ten thousand make the largest
// copy at the smallest block size).
const size_t kMaxPlannedBlocks = 65536;

// The blocks of the planned streams, decoded by a pool of threads, taken
// by this thread in order. The pool runs at most nWindow blocks ahead of
// the writing, which bounds what it holds.
class CblockPool {
 public:
  struct tJob {
    const tBzipStream* ptStream;
    uint64_t ullFrom, ullTo;
  };
  struct tResult {
    bool bDone = false;
    eBlockEnd eEnd = kBlockFailed;
    tMappedBytes auc;
  };

  CblockPool(const uint8_t* pu, size_t n, std::vector<tJob> vecJobs, int nThreads)
      : m_pu(pu), m_n(n), m_vecJobs(std::move(vecJobs)), m_vecResults(m_vecJobs.size()),
        m_nWindow(static_cast<size_t>(nThreads) + 1), m_vecThreads(static_cast<size_t>(nThreads)) {
    // Fewer threads, or none, when no more can be had: the writing thread
    // decodes what no thread has taken.
    for (CdecoderThread& o : m_vecThreads)
      if (!o.bStart([this] { vWork(); })) break;
  }
  ~CblockPool() {
    {
      std::lock_guard<std::mutex> oLock(m_oMutex);
      m_bStop = true;
    }
    m_oAhead.notify_all();
    for (CdecoderThread& o : m_vecThreads) o.vJoin();
  }
  CblockPool(const CblockPool&) = delete;
  CblockPool& operator=(const CblockPool&) = delete;

  size_t nJobs() const { return m_vecJobs.size(); }
  const tJob& rJob(size_t i) const { return m_vecJobs[i]; }

  // The result of job i (waited for; decoded here when no thread took
  // it); its output is moved to the caller.
  // Jobs are taken in order, each once.
  tResult tTake(size_t i) {
    {
      std::unique_lock<std::mutex> oLock(m_oMutex);
      m_nTaken = i + 1;
      m_oAhead.notify_all();
      if (m_nNext > i) {
        m_oDone.wait(oLock, [&] { return m_vecResults[i].bDone; });
        return std::move(m_vecResults[i]);
      }
      // No thread has started it (there is none, or all are busy): this
      // thread decodes it.
      m_nNext = i + 1;
    }
    tResult t;
    vDecode(i, t);
    return t;
  }

 private:
  void vDecode(size_t i, tResult& t) {
    const tJob& j = m_vecJobs[i];
    try {
      const tMappedBytes auc = aucBlockAlone(m_pu, m_n, j.ptStream->nLevel, j.ullFrom, j.ullTo);
      t.eEnd = eDecodeBlock(auc, t.auc, kBlockCap);
    } catch (const std::bad_alloc&) {
      t.eEnd = kBlockTooLarge;
    }
    if (t.eEnd != kBlockSound) tMappedBytes().swap(t.auc);
    t.bDone = true;
  }

  void vWork() {
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> oLock(m_oMutex);
        m_oAhead.wait(oLock, [&] {
          return m_bStop || m_nNext >= m_vecJobs.size() || m_nNext < m_nTaken + m_nWindow;
        });
        if (m_bStop || m_nNext >= m_vecJobs.size()) return;
        i = m_nNext++;
      }
      tResult t;
      vDecode(i, t);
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
  std::mutex m_oMutex;
  std::condition_variable m_oAhead, m_oDone;
  size_t m_nNext = 0;   // the next job to start
  size_t m_nTaken = 0;  // jobs the writer has asked for
  bool m_bStop = false;
  std::vector<CdecoderThread> m_vecThreads;
};

}  // namespace

std::vector<tBzipStream> vecPlanBzip2(const uint8_t* pu, size_t n, size_t* pnRest,
                                      size_t nMaxBlocks, int nThreads) {
  std::vector<tBzipStream> vecStreams;
  *pnRest = 0;
  const tMarkers vecMarkers = vecFindMarkers(pu, n, nThreads);
  size_t nMarker = 0;
  size_t nBlocks = 0;
  size_t nAt = 0;
  while (nAt < n) {
    if (n - nAt < 4 || pu[nAt] != 'B' || pu[nAt + 1] != 'Z' || pu[nAt + 2] != 'h' ||
        pu[nAt + 3] < '1' || pu[nAt + 3] > '9')
      break;
    tBzipStream t;
    t.nStart = nAt;
    t.nLevel = pu[nAt + 3] - '0';
    const uint64_t ullFirst = uint64_t(nAt + 4) * 8;
    while (nMarker < vecMarkers.size() && vecMarkers[nMarker].ullBit < ullFirst) ++nMarker;
    // The first block (or the end) follows the header at once.
    if (nMarker == vecMarkers.size() || vecMarkers[nMarker].ullBit != ullFirst) break;
    while (nMarker < vecMarkers.size() && !vecMarkers[nMarker].bEnd)
      t.aullBlocks.push_back(vecMarkers[nMarker++].ullBit);
    if (nMarker == vecMarkers.size()) break;
    t.ullEnd = vecMarkers[nMarker].ullBit;
    // The stream's CRC after its end marker, then the padding to a byte.
    if (t.ullEnd + 80 > uint64_t(n) * 8) break;
    t.uCombinedCrc = uBitsAt(pu, n, t.ullEnd + 48);
    t.nNext = static_cast<size_t>((t.ullEnd + 80 + 7) / 8);
    if (nBlocks + t.aullBlocks.size() > nMaxBlocks) break;
    nBlocks += t.aullBlocks.size();
    nAt = t.nNext;
    vecStreams.push_back(std::move(t));
  }
  *pnRest = nAt;
  return vecStreams;
}

namespace {

// The blocks of the well-formed streams by a pool of threads (see
// tBunzip2); what follows them, and any stream that surprises, as
// tBunzip2Serial decodes it.
tDecoded tBunzip2Parallel(const uint8_t* pu, size_t n, const std::string& sName,
                          CunpackSink& oSink, int nThreads, std::vector<uint8_t>& aucPiece) {
  size_t nRest = 0;
  const std::vector<tBzipStream> vecStreams =
      vecPlanBzip2(pu, n, &nRest, kMaxPlannedBlocks, nThreads);
  std::vector<CblockPool::tJob> vecJobs;
  for (const tBzipStream& t : vecStreams)
    for (size_t k = 0; k < t.aullBlocks.size(); ++k)
      vecJobs.push_back(
          {&t, t.aullBlocks[k], k + 1 < t.aullBlocks.size() ? t.aullBlocks[k + 1] : t.ullEnd});
  // A single block gains nothing from a pool.
  if (vecJobs.size() < 2) return tBunzip2Serial(pu, n, 0, 0, sName, oSink, aucPiece);

  // What bunzip2 would do from the start of stream s on.
  auto Serial = [&](size_t s, long long llStreamOut) {
    if (!oSink.bRewind(llStreamOut)) return tSinkFailed(oSink);
    return tBunzip2Serial(pu, n, vecStreams[s].nStart, static_cast<int>(s), sName, oSink,
                          aucPiece);
  };
  const int nPool =
      static_cast<int>(std::min<size_t>(static_cast<size_t>(nThreads), vecJobs.size()));
  size_t nJob = 0;
  {
    std::unique_ptr<CblockPool> poPool(new CblockPool(pu, n, std::move(vecJobs), nPool));
    CblockPool& oPool = *poPool;
    for (size_t s = 0; s < vecStreams.size(); ++s) {
      const tBzipStream& t = vecStreams[s];
      const long long llStreamOut = oSink.llSize();
      uint32_t uCombined = 0;
      bool bSound = true;
      for (size_t k = 0; k < t.aullBlocks.size(); ++k, ++nJob) {
        CblockPool::tResult r = oPool.tTake(nJob);
        if (r.eEnd == kBlockTooLarge) {
          // Decoded again here, straight into the sink.
          const CblockPool::tJob& j = oPool.rJob(nJob);
          r.eEnd = eDecodeBlockInto(aucBlockAlone(pu, n, t.nLevel, j.ullFrom, j.ullTo), oSink,
                                    aucPiece);
          if (r.eEnd != kBlockSound && (oSink.bOverBound() || oSink.nErrno() != 0))
            return tSinkFailed(oSink);
        } else if (r.eEnd == kBlockSound && !oSink.bPut(r.auc.data(), r.auc.size())) {
          return tSinkFailed(oSink);
        }
        if (r.eEnd != kBlockSound) {
          bSound = false;
          break;
        }
        uCombined = (uCombined << 1 | uCombined >> 31) ^ uBitsAt(pu, n, t.aullBlocks[k] + 48);
      }
      if (!bSound || uCombined != t.uCombinedCrc) {
        // The pool ends (its threads joined) before the redo.
        poPool.reset();
        return Serial(s, llStreamOut);
      }
    }
  }
  // What follows the last planned stream (nothing, trailing bytes, a
  // stream the plan passed over) as bunzip2 reads it.
  return tBunzip2Serial(pu, n, nRest, static_cast<int>(vecStreams.size()), sName, oSink, aucPiece);
}

}  // namespace

tDecoded tBunzip2(const uint8_t* pu, size_t n, const std::string& sName, CunpackSink& oSink,
                  int nThreads) {
  std::vector<uint8_t> aucPiece(size_t(1) << 20);
  if (nThreads > 1) {
    try {
      return tBunzip2Parallel(pu, n, sName, oSink, nThreads, aucPiece);
    } catch (const std::bad_alloc&) {
      // The plan or the pool found no memory (its threads have ended):
      // one block after another, from the start, needs little.
      if (!oSink.bRewind(0)) return tSinkFailed(oSink);
    }
  }
  return tBunzip2Serial(pu, n, 0, 0, sName, oSink, aucPiece);
}

}  // namespace pomrix_unpack
