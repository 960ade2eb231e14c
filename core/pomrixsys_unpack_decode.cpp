// The decoders' sink, and the gzip decoder: each member inflated by
// gunzip's rules (pomrixsys_unpack_deflate.h), its CRC summed by libdeflate.
#include "pomrixsys_unpack_decode.h"

#include <libdeflate.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>

#include "pomrixsys_files.h"
#include "pomrixsys_unpack_deflate.h"
#include "pomrixsys_unpack_memory.h"
#include "pomrixsys_unpack_words.h"

namespace pomrix_unpack {

// ---------------------------------------------------------------------------
// The sink
// ---------------------------------------------------------------------------

namespace {
// Pieces smaller than this are gathered up to this many bytes.
const size_t kGathered = size_t(64) << 10;
}  // namespace

long long CunpackSink::llRoom() const {
  return m_llMax < 0 ? std::numeric_limits<long long>::max() : m_llMax - m_llSize;
}

bool CunpackSink::bPut(const uint8_t* pu, size_t n) {
  if (n == 0) return true;
  if (static_cast<unsigned long long>(n) > static_cast<unsigned long long>(llRoom())) {
    m_bOverBound = true;
    return false;
  }
  if (m_nFd < 0) {
    m_sHeld.append(reinterpret_cast<const char*>(pu), n);
  } else if (n < kGathered) {
    if (m_aucGathered.size() + n > kGathered && !bFlush()) return false;
    if (m_aucGathered.capacity() < kGathered) m_aucGathered.reserve(kGathered);
    m_aucGathered.insert(m_aucGathered.end(), pu, pu + n);
  } else {
    if (!bFlush()) return false;
    if (!bWriteAll(m_nFd, reinterpret_cast<const char*>(pu), n)) {
      m_nErrno = errno != 0 ? errno : EIO;
      return false;
    }
  }
  m_llSize += static_cast<long long>(n);
  return true;
}

bool CunpackSink::bFlush() {
  if (m_aucGathered.empty()) return true;
  if (!bWriteAll(m_nFd, reinterpret_cast<const char*>(m_aucGathered.data()),
                 m_aucGathered.size())) {
    m_nErrno = errno != 0 ? errno : EIO;
    return false;
  }
  m_aucGathered.clear();
  return true;
}

bool CunpackSink::bRewind(long long llSize) {
  if (llSize < 0 || llSize > m_llSize) return false;
  if (m_nFd >= 0) {
    const long long llWritten = m_llSize - static_cast<long long>(m_aucGathered.size());
    if (llSize >= llWritten) {
      m_aucGathered.resize(static_cast<size_t>(llSize - llWritten));
    } else {
      m_aucGathered.clear();
      if (ftruncate(m_nFd, llSize) != 0 || lseek(m_nFd, llSize, SEEK_SET) != llSize) {
        m_nErrno = errno != 0 ? errno : EIO;
        return false;
      }
    }
  } else {
    m_sHeld.resize(static_cast<size_t>(llSize));
  }
  m_llSize = llSize;
  m_bOverBound = false;
  return true;
}

tDecoded CunpackSink::tRefused() const {
  tDecoded t;
  t.eEnd = m_bOverBound ? tDecoded::kOverBound : tDecoded::kWriteFailed;
  return t;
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

// ---------------------------------------------------------------------------
// gzip
// ---------------------------------------------------------------------------

namespace {

uint32_t uLe32(const uint8_t* pu) {
  return uint32_t(pu[0]) | uint32_t(pu[1]) << 8 | uint32_t(pu[2]) << 16 | uint32_t(pu[3]) << 24;
}

// Magic numbers of the older formats gunzip also reads (pack, compress,
// LZH, and, as a whole input only, zip): those are the program's to read.
bool bOlderGzipForm(int n0, int n1) {
  return n0 == 0x1f && (n1 == 0x1e || n1 == 0x9d || n1 == 0xa0);
}

// Output from which its CRC is summed in another thread while it is
// written (on more than one core).
const size_t kSummedAside = size_t(4) << 20;

tDecoded tGunzipMembers(const uint8_t* pu, size_t n, const std::string& sName,
                        CunpackSink& oSink, size_t nBudget) {
  tDecoded tForProgram;
  tForProgram.eEnd = tDecoded::kForProgram;
  // The inflating, whose tables (some 50 KiB) serve every member.
  std::unique_ptr<CgunzipInflater> poInflater(new (std::nothrow) CgunzipInflater);
  if (poInflater == nullptr) return tForProgram;
  CmappedBuffer oOut;
  // The sum of a large member's output.
  CdecoderThread oAside;
  const bool bCoresAside = nUsableCores() > 1;
  // The last four bytes are the size of the last member (modulo 2^32) when
  // the input is one sound member: the first guess of a member's size.
  const size_t nGuess = n >= 4 ? uLe32(pu + n - 4) : 0;
  size_t nPos = 0;
  for (int nPart = 0;; ++nPart) {
    // What starts here: a member, another format, trailing bytes.
    int n0 = -1, n1 = -1;
    if (nPos < n) n0 = pu[nPos];
    if (nPos + 1 < n) n1 = pu[nPos + 1];
    if (n0 < 0 || (n0 != 0 && n1 < 0)) return tGunzipEnds(sName);
    const bool bMember = n0 == 0x1f && (n1 == 0x8b || n1 == 0x9e);
    if (!bMember) {
      if (bOlderGzipForm(n0, n1) ||
          (nPart == 0 && n >= 4 && std::memcmp(pu, "PK\003\004", 4) == 0))
        return tForProgram;
      if (nPart == 0) return tGunzipNotGzip(sName);
      // After a member: zeros to the end are passed over; anything else is
      // trailing garbage, which gunzip ignores with a warning (status 2).
      size_t nAt = nPos;
      while (nAt < n && pu[nAt] == 0) ++nAt;
      if (nAt == n) return tDecoded();
      return tGunzipTrailingGarbage(sName);
    }
    // The member's header.
    const size_t nHeader = nPos;
    nPos += 2;
    if (nPos >= n) return tGunzipEnds(sName);
    const int nMethod = pu[nPos++];
    if (nMethod != 8) return tGunzipUnknownMethod(sName, nMethod);
    if (nPos >= n) return tGunzipEnds(sName);
    const int nFlags = pu[nPos++];
    if (nFlags & 0x20) return tGunzipEncrypted(sName);
    if (nFlags & 0xc0) return tGunzipFlags(sName, nFlags);
    // Time, extra flags, system.
    if (n - nPos < 6) return tGunzipEnds(sName);
    nPos += 6;
    if (nFlags & 0x04) {
      if (n - nPos < 2) return tGunzipEnds(sName);
      const size_t nExtra = pu[nPos] | size_t(pu[nPos + 1]) << 8;
      nPos += 2;
      if (n - nPos < nExtra) return tGunzipEnds(sName);
      nPos += nExtra;
    }
    // Name and comment, each up to its NUL.
    for (const int nFlag : {0x08, 0x10}) {
      if ((nFlags & nFlag) == 0) continue;
      const void* pvNul = std::memchr(pu + nPos, 0, n - nPos);
      if (pvNul == nullptr) return tGunzipEnds(sName);
      nPos = static_cast<size_t>(static_cast<const uint8_t*>(pvNul) - pu) + 1;
    }
    if (nFlags & 0x02) {
      if (n - nPos < 2) return tGunzipEnds(sName);
      const unsigned uStored = pu[nPos] | unsigned(pu[nPos + 1]) << 8;
      const unsigned uComputed = libdeflate_crc32(0, pu + nHeader, nPos - nHeader) & 0xffff;
      if (uStored != uComputed) return tGunzipHeaderCrc(sName, uStored, uComputed);
      nPos += 2;
    }

    const uint8_t* const puData = pu + nPos;
    const size_t nData = n - nPos;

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
    // fit is taken for as large as it says. The buffer is offered whole,
    // with what an earlier member grew it to: a member larger than the
    // guess (which is the last member's size) is then inflated once, not
    // again after each doubling.
    const bool bGuessTooLarge = !bBoundFirst && nGuess > nBudget;
    size_t nCap = bGuessTooLarge ? std::min(size_t(1) << 20, nLimit)
                                 : std::min(std::max(nGuess, size_t(1) << 20), nLimit);
    size_t nUsed = 0, nMade = 0;
    for (;;) {
      if (!oOut.bReserveEmpty(nCap)) return tForProgram;
      nCap = std::min(oOut.nCapacity(), nLimit);
      const CgunzipInflater::eEnd eResult =
          poInflater->eInflate(puData, nData, oOut.pu(), nCap, &nUsed, &nMade);
      if (eResult == CgunzipInflater::kInflated) break;
      // Damaged or cut short (the decoder cannot tell which, the program
      // can), or a shape gunzip refuses: the program's, in its own words.
      if (eResult == CgunzipInflater::kRefused) return tForProgram;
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
    if (n - nPos < 8) return tGunzipEnds(sName);
    // The output is written while another thread sums its CRC (the copy
    // goes when the sum does not match); a small one is summed here.
    uint32_t uCrc = 0;
    const uint8_t* puMade = oOut.pu();
    const bool bSumming =
        bCoresAside && nMade >= kSummedAside &&
        oAside.bStart([&uCrc, puMade, nMade] { uCrc = libdeflate_crc32(0, puMade, nMade); });
    if (!bSumming) uCrc = libdeflate_crc32(0, puMade, nMade);
    const bool bWritten = oSink.bPut(puMade, nMade);
    oAside.vJoin();
    if (!bWritten) return oSink.tRefused();
    const bool bCrcWrong = uLe32(pu + nPos) != uCrc;
    const bool bLengthWrong = uLe32(pu + nPos + 4) != static_cast<uint32_t>(nMade);
    if (bCrcWrong || bLengthWrong) return tGunzipTrailerWrong(sName, bCrcWrong, bLengthWrong);
    nPos += 8;
    if (nPos == n) return tDecoded();
  }
}

}  // namespace

tDecoded tGunzip(const uint8_t* pu, size_t n, const std::string& sName, CunpackSink& oSink,
                 size_t nBudget) {
  const tDecoded t = tGunzipMembers(pu, n, sName, oSink, nBudget);
  if (t.eEnd == tDecoded::kDone && !oSink.bFlush()) return oSink.tRefused();
  return t;
}

}  // namespace pomrix_unpack
