// Mapped memory and threads of the unpacked copy's decoders.
#include "pomrixsys_unpack_memory.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "pomrixsanitize.h"

namespace pomrix_unpack {

namespace {

// The system's page size, asked once: 4 KiB on most machines, 16 or
// 64 KiB on some AArch64 and POWER kernels. Mappings, their ends and the
// guard page below a stack are in whole pages of this size.
size_t nPageBytes() {
  static const size_t s_n = [] {
    const long l = sysconf(_SC_PAGESIZE);
    // A power of two, as every page size is; 4 KiB when none is told.
    return l > 0 && (l & (l - 1)) == 0 ? static_cast<size_t>(l) : size_t(4096);
  }();
  return s_n;
}

// The alignment asked for a block that can take a huge page (the huge
// page of 4 KiB pages; never less than a page).
size_t nHugeAlign() { return std::max(size_t(2) << 20, nPageBytes()); }

// Most bytes one buffer may be asked to grow by at once.
const size_t kMostAsked = size_t(1) << 40;

size_t nWholePages(size_t n) {
  const size_t nPage = nPageBytes();
  return (n + nPage - 1) & ~(nPage - 1);
}

// nSize bytes (whole pages) of anonymous memory, aligned to a huge page
// when they take one (over-asked, the ends given back) and asking for huge
// pages then; nullptr when the system has none.
uint8_t* puMapAligned(size_t nSize) {
  const size_t nPage = nPageBytes();
  const size_t nHuge = nHugeAlign();
  const size_t nAlign = nSize >= nHuge ? nHuge : nPage;
  const size_t nAsked = nSize + nAlign - nPage;
  void* pv = mmap(nullptr, nAsked, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pv == MAP_FAILED) return nullptr;
  uint8_t* const puAsked = static_cast<uint8_t*>(pv);
  uint8_t* const pu = reinterpret_cast<uint8_t*>(
      (reinterpret_cast<uintptr_t>(puAsked) + nAlign - 1) & ~uintptr_t(nAlign - 1));
  if (pu > puAsked) munmap(puAsked, static_cast<size_t>(pu - puAsked));
  if (puAsked + nAsked > pu + nSize)
    munmap(pu + nSize, static_cast<size_t>(puAsked + nAsked - pu - nSize));
  if (nAlign == nHuge) madvise(pu, nSize, MADV_HUGEPAGE);
  return pu;
}

}  // namespace

void* pvMapped(size_t n) {
  if (kAddressSanitizer) return std::malloc(n);
  if (n > std::numeric_limits<size_t>::max() - nHugeAlign()) return nullptr;
  return puMapAligned(nWholePages(n));
}

void vUnmapped(void* pv, size_t n) {
  if (pv == nullptr) return;
  if (kAddressSanitizer)
    std::free(pv);
  else
    munmap(pv, n);
}

// ---------------------------------------------------------------------------
// The growable buffer
// ---------------------------------------------------------------------------

void CmappedBuffer::vFree() {
  vUnmapped(m_pu, m_nCap);
  m_pu = nullptr;
  m_n = m_nCap = 0;
}

bool CmappedBuffer::bMapFresh(size_t nCap) {
  vFree();
  if (nCap == 0) return true;
  m_pu = static_cast<uint8_t*>(pvMapped(nCap));
  if (m_pu == nullptr) return false;
  // Under AddressSanitizer exactly the capacity, so that an access past it
  // shows; else the whole pages mapped.
  m_nCap = kAddressSanitizer ? nCap : nWholePages(nCap);
  return true;
}

bool CmappedBuffer::bReserveEmpty(size_t nCap) {
  m_n = 0;
  return nCap <= m_nCap || bMapFresh(nCap);
}

bool CmappedBuffer::bRoomFor(size_t nMore) {
  if (m_nCap - m_n >= nMore) return true;
  if (nMore > kMostAsked) return false;
  const size_t nCap = std::max(m_n + nMore, m_nCap * 2);
  if (m_pu == nullptr) return bMapFresh(nCap);
  if (kAddressSanitizer) {
    void* pv = std::realloc(m_pu, nCap);
    if (pv == nullptr) return false;
    m_pu = static_cast<uint8_t*>(pv);
    m_nCap = nCap;
    return true;
  }
  // The pages move; their contents are not copied.
  const size_t nSize = nWholePages(nCap);
  void* pv = mremap(m_pu, m_nCap, nSize, MREMAP_MAYMOVE);
  if (pv == MAP_FAILED) return false;
  m_pu = static_cast<uint8_t*>(pv);
  m_nCap = nSize;
  return true;
}

// ---------------------------------------------------------------------------
// The thread
// ---------------------------------------------------------------------------

namespace {
// The stack (1 MiB, whole pages) and the page below it.
size_t nStack() { return nWholePages(size_t(1) << 20); }
size_t nGuard() { return nPageBytes(); }
}  // namespace

CdecoderThread::~CdecoderThread() {
  vJoin();
  if (m_pvStack != nullptr) munmap(m_pvStack, nStack() + nGuard());
}

bool CdecoderThread::bStart(std::function<void()> fn) {
  vJoin();
  if (m_pvStack == nullptr) {
    // The stack, with a page below it that no access may reach.
    void* pvStack = mmap(nullptr, nStack() + nGuard(), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (pvStack == MAP_FAILED) return false;
    m_pvStack = pvStack;
    mprotect(m_pvStack, nGuard(), PROT_NONE);
  }
  m_fn = std::move(fn);
  pthread_attr_t tAttr;
  if (pthread_attr_init(&tAttr) != 0) return false;
  if (pthread_attr_setstack(&tAttr, static_cast<uint8_t*>(m_pvStack) + nGuard(), nStack()) != 0) {
    pthread_attr_destroy(&tAttr);
    return false;
  }
  sigset_t tAll, tBefore;
  sigfillset(&tAll);
  const bool bHeld = pthread_sigmask(SIG_SETMASK, &tAll, &tBefore) == 0;
  const int nErr = pthread_create(&m_t, &tAttr, pvRun, &m_fn);
  if (bHeld) pthread_sigmask(SIG_SETMASK, &tBefore, nullptr);
  pthread_attr_destroy(&tAttr);
  if (nErr != 0) return false;
  m_bRunning = true;
  return true;
}

void CdecoderThread::vJoin() {
  if (m_bRunning) pthread_join(m_t, nullptr);
  m_bRunning = false;
}

void* CdecoderThread::pvRun(void* pv) {
  (*static_cast<std::function<void()>*>(pv))();
  return nullptr;
}

}  // namespace pomrix_unpack
