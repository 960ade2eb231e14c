// The registry of the files that a signal ending the program removes, and
// its signal handler.
#include "pomrixsys_cleanup.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "pomrixsys_fd.h"
#include "pomrixsys_files.h"

namespace {

// ---------------------------------------------------------------------------
// The files a signal removes
// ---------------------------------------------------------------------------

// SIGPIPE comes from a write to a pipe whose reader has gone: it ends the
// program as the others do, and the files go as well.
const int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
const int kCleanupSignalCount = sizeof kCleanupSignals / sizeof kCleanupSignals[0];

// Room for a name: no longer path can be created (PATH_MAX).
const size_t kNameBytes = 4096;

// An entry is free, being filled or emptied, or ready: only a ready entry's
// name is read by the handler, so it never sees half a name.
enum : int { kEntryFree = 0, kEntryBusy = 1, kEntryReady = 2 };

struct tFileEntry {
  std::atomic<int> nState;
  char acName[kNameBytes];
};
static_assert(std::atomic<int>::is_always_lock_free,
              "the signal handler reads the entries' states without a lock");

// Static storage, all free at start: the handler allocates nothing.
tFileEntry g_aFiles[kMaxFilesRemovedOnSignal];

// The entries in use and the signals whose handler is ours, changed only
// outside the handler.
std::mutex g_oFilesMutex;
int g_nFilesKnown = 0;
bool g_abOurHandler[kCleanupSignalCount] = {};

// Removes every known file, then ends the process by the same signal:
// with the default disposition back, the signal raised here is delivered
// as soon as the handler returns (it is blocked while the handler runs).
void vRemoveFilesAndEnd(int nSignal) {
  for (tFileEntry& rEntry : g_aFiles)
    if (rEntry.nState.load() == kEntryReady) unlink(rEntry.acName);
  signal(nSignal, SIG_DFL);
  raise(nSignal);
}

bool bIsDefault(const struct sigaction& tAction) {
  return !(tAction.sa_flags & SA_SIGINFO) && tAction.sa_handler == SIG_DFL;
}

bool bIsOurs(const struct sigaction& tAction) {
  return !(tAction.sa_flags & SA_SIGINFO) && tAction.sa_handler == vRemoveFilesAndEnd;
}

// Takes over the signals left at their default; called when the first file
// becomes known.
void vInstallHandlers() {
  struct sigaction tOurs;
  std::memset(&tOurs, 0, sizeof tOurs);
  tOurs.sa_handler = vRemoveFilesAndEnd;
  sigemptyset(&tOurs.sa_mask);
  for (int nSignal : kCleanupSignals) sigaddset(&tOurs.sa_mask, nSignal);
  tOurs.sa_flags = SA_RESTART;
  for (int i = 0; i < kCleanupSignalCount; ++i) {
    struct sigaction tNow;
    if (sigaction(kCleanupSignals[i], nullptr, &tNow) == 0 && bIsDefault(tNow))
      g_abOurHandler[i] = sigaction(kCleanupSignals[i], &tOurs, nullptr) == 0;
  }
}

// Gives the signals back their default when the last file is gone, unless
// the program has set its own disposition meanwhile.
void vRestoreHandlers() {
  for (int i = 0; i < kCleanupSignalCount; ++i) {
    if (!g_abOurHandler[i]) continue;
    g_abOurHandler[i] = false;
    struct sigaction tNow;
    if (sigaction(kCleanupSignals[i], nullptr, &tNow) == 0 && bIsOurs(tNow))
      signal(kCleanupSignals[i], SIG_DFL);
  }
}

}  // namespace

int nCleanupMakeKnown(const Cstring& sName) {
  const size_t nBytes = static_cast<size_t>(sName.length()) + 1;
  if (nBytes > kNameBytes) return -1;
  std::lock_guard<std::mutex> oLock(g_oFilesMutex);
  for (int i = 0; i < kMaxFilesRemovedOnSignal; ++i) {
    int nFree = kEntryFree;
    if (!g_aFiles[i].nState.compare_exchange_strong(nFree, kEntryBusy)) continue;
    std::memcpy(g_aFiles[i].acName, sName.string(), nBytes);
    g_aFiles[i].nState.store(kEntryReady);
    if (g_nFilesKnown++ == 0) vInstallHandlers();
    return i;
  }
  return -1;
}

void vCleanupForget(int nEntry) {
  if (nEntry < 0 || nEntry >= kMaxFilesRemovedOnSignal) return;
  std::lock_guard<std::mutex> oLock(g_oFilesMutex);
  g_aFiles[nEntry].nState.store(kEntryFree);
  if (--g_nFilesKnown == 0) vRestoreHandlers();
}

CcleanupSignalsHeld::CcleanupSignalsHeld() {
  sigset_t tHeld;
  sigemptyset(&tHeld);
  for (int nSignal : kCleanupSignals) sigaddset(&tHeld, nSignal);
  m_bHeld = pthread_sigmask(SIG_BLOCK, &tHeld, &m_tBefore) == 0;
}

CcleanupSignalsHeld::~CcleanupSignalsHeld() {
  if (m_bHeld) pthread_sigmask(SIG_SETMASK, &m_tBefore, nullptr);
}

CsignalTakenBack::CsignalTakenBack(int nSignal) : m_nSignal(nSignal) {
  sigemptyset(&m_tOne);
  sigaddset(&m_tOne, nSignal);
  m_bHeld = pthread_sigmask(SIG_BLOCK, &m_tOne, &m_tBefore) == 0;
  m_bPendingBefore = m_bHeld && bPending();
}

CsignalTakenBack::~CsignalTakenBack() { bEnd(); }

bool CsignalTakenBack::bEnd() {
  if (!m_bHeld) return false;
  m_bHeld = false;
  bool bTook = false;
  if (!m_bPendingBefore && bPending()) {
    const struct timespec tNoWait = {0, 0};
    int nGot;
    while ((nGot = sigtimedwait(&m_tOne, nullptr, &tNoWait)) < 0 && errno == EINTR) {
    }
    bTook = nGot == m_nSignal;
  }
  pthread_sigmask(SIG_SETMASK, &m_tBefore, nullptr);
  return bTook;
}

bool CsignalTakenBack::bPending() const {
  sigset_t tPending;
  return sigpending(&tPending) == 0 && sigismember(&tPending, m_nSignal) == 1;
}

// ---------------------------------------------------------------------------
// A program's own temporary file
// ---------------------------------------------------------------------------

CfileRemovedOnSignal::~CfileRemovedOnSignal() { vRemove(); }

int CfileRemovedOnSignal::nCreate(const Cstring& sTemplate) {
  vRemove();
  std::vector<char> acName(sTemplate.string(), sTemplate.string() + sTemplate.length() + 1);
  CcleanupSignalsHeld oHeld;
  const int nFd = nMkostempKept(acName.data(), 0);
  if (nFd < 0) return -1;
  m_sName = Cstring(acName.data());
  m_bExists = true;
  m_nSlot = nCleanupMakeKnown(m_sName);
  return nFd;
}

bool CfileRemovedOnSignal::bRenameTo(const Cstring& sFinal) {
  if (!m_bExists) {
    errno = ENOENT;
    return false;
  }
  // Renamed and forgotten with the signals held: the handler never
  // removes the name once the final file is in place.
  CcleanupSignalsHeld oHeld;
  if (std::rename(m_sName.string(), sFinal.string()) != 0) return false;
  if (m_nSlot >= 0) vCleanupForget(m_nSlot);
  m_nSlot = -1;
  m_bExists = false;
  m_sName = "";
  return true;
}

void CfileRemovedOnSignal::vRemove() {
  if (!m_bExists) return;
  CcleanupSignalsHeld oHeld;
  if (m_nSlot >= 0) vCleanupForget(m_nSlot);
  m_nSlot = -1;
  nFileDeleteLiteral(m_sName);
  m_bExists = false;
  m_sName = "";
}
