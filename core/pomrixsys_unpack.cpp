// The unpacked copy of a compressed input file, and the removal of the
// current copies on SIGINT, SIGTERM and SIGHUP.
#include "pomrixsys_unpack.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "pomrixsys_files.h"
#include "pomrixsys_proc.h"

namespace {

// ---------------------------------------------------------------------------
// The copies a signal removes
// ---------------------------------------------------------------------------

const int kCopySignals[] = {SIGINT, SIGTERM, SIGHUP};
const int kCopySignalCount = sizeof kCopySignals / sizeof kCopySignals[0];

// Room for a name: no longer path can be created (PATH_MAX).
const size_t kNameBytes = 4096;

// An entry is free, being filled or emptied, or ready: only a ready entry's
// name is read by the handler, so it never sees half a name.
enum : int { kEntryFree = 0, kEntryBusy = 1, kEntryReady = 2 };

struct tCopyEntry {
  std::atomic<int> nState;
  char acName[kNameBytes];
};
static_assert(std::atomic<int>::is_always_lock_free,
              "the signal handler reads the entries' states without a lock");

// Static storage, all free at start: the handler allocates nothing.
tCopyEntry g_aCopies[CunpackedCopy::kMaxCopiesRemovedOnSignal];

// The entries in use and the signals whose handler is ours, changed only
// outside the handler.
std::mutex g_oCopiesMutex;
int g_nCopiesKnown = 0;
bool g_abOurHandler[kCopySignalCount] = {};

// Removes every current copy, then ends the process by the same signal:
// with the default disposition back, the signal raised here is delivered
// as soon as the handler returns (it is blocked while the handler runs).
void vRemoveCopiesAndEnd(int nSignal) {
  for (tCopyEntry& rEntry : g_aCopies)
    if (rEntry.nState.load() == kEntryReady) unlink(rEntry.acName);
  signal(nSignal, SIG_DFL);
  raise(nSignal);
}

bool bIsDefault(const struct sigaction& tAction) {
  return !(tAction.sa_flags & SA_SIGINFO) && tAction.sa_handler == SIG_DFL;
}

bool bIsOurs(const struct sigaction& tAction) {
  return !(tAction.sa_flags & SA_SIGINFO) && tAction.sa_handler == vRemoveCopiesAndEnd;
}

// Takes over the signals left at their default; called when the first copy
// becomes known.
void vInstallHandlers() {
  struct sigaction tOurs;
  std::memset(&tOurs, 0, sizeof tOurs);
  tOurs.sa_handler = vRemoveCopiesAndEnd;
  sigemptyset(&tOurs.sa_mask);
  for (int nSignal : kCopySignals) sigaddset(&tOurs.sa_mask, nSignal);
  tOurs.sa_flags = SA_RESTART;
  for (int i = 0; i < kCopySignalCount; ++i) {
    struct sigaction tNow;
    if (sigaction(kCopySignals[i], nullptr, &tNow) == 0 && bIsDefault(tNow))
      g_abOurHandler[i] = sigaction(kCopySignals[i], &tOurs, nullptr) == 0;
  }
}

// Gives the signals back their default when the last copy is gone, unless
// the program has set its own disposition meanwhile.
void vRestoreHandlers() {
  for (int i = 0; i < kCopySignalCount; ++i) {
    if (!g_abOurHandler[i]) continue;
    g_abOurHandler[i] = false;
    struct sigaction tNow;
    if (sigaction(kCopySignals[i], nullptr, &tNow) == 0 && bIsOurs(tNow))
      signal(kCopySignals[i], SIG_DFL);
  }
}

// Makes the copy's name known to the handler; the entry, or -1 when every
// entry is taken.
int nMakeKnown(const Cstring& sName) {
  const size_t nBytes = static_cast<size_t>(sName.length()) + 1;
  if (nBytes > kNameBytes) return -1;
  std::lock_guard<std::mutex> oLock(g_oCopiesMutex);
  for (int i = 0; i < CunpackedCopy::kMaxCopiesRemovedOnSignal; ++i) {
    int nFree = kEntryFree;
    if (!g_aCopies[i].nState.compare_exchange_strong(nFree, kEntryBusy)) continue;
    std::memcpy(g_aCopies[i].acName, sName.string(), nBytes);
    g_aCopies[i].nState.store(kEntryReady);
    if (g_nCopiesKnown++ == 0) vInstallHandlers();
    return i;
  }
  return -1;
}

void vForget(int nEntry) {
  std::lock_guard<std::mutex> oLock(g_oCopiesMutex);
  g_aCopies[nEntry].nState.store(kEntryFree);
  if (--g_nCopiesKnown == 0) vRestoreHandlers();
}

// Holds the copy signals back in this thread while a copy is created and
// made known, or forgotten and removed, so that a signal comes before or
// after the pair, never between: the handler never finds a copy on disk
// that it does not know, nor a known name that is not a copy of ours.
class CcopySignalsHeld {
 public:
  CcopySignalsHeld() {
    sigset_t tHeld;
    sigemptyset(&tHeld);
    for (int nSignal : kCopySignals) sigaddset(&tHeld, nSignal);
    m_bHeld = pthread_sigmask(SIG_BLOCK, &tHeld, &m_tBefore) == 0;
  }
  ~CcopySignalsHeld() {
    if (m_bHeld) pthread_sigmask(SIG_SETMASK, &m_tBefore, nullptr);
  }
  CcopySignalsHeld(const CcopySignalsHeld&) = delete;
  CcopySignalsHeld& operator=(const CcopySignalsHeld&) = delete;

 private:
  sigset_t m_tBefore;
  bool m_bHeld = false;
};

bool bEndsWith(const Cstring& sText, const char* pcSuffix) {
  const int nLen = static_cast<int>(std::strlen(pcSuffix));
  return sText.length() >= nLen &&
         std::strcmp(sText.string() + sText.length() - nLen, pcSuffix) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The copy
// ---------------------------------------------------------------------------

long long CunpackedCopy::ms_llMaxBytes = CunpackedCopy::kDefaultMaxBytes;

CunpackedCopy::CunpackedCopy(const Cstring& sInput, unsigned nForms) : m_sInput(sInput) {
  struct tForm {
    unsigned nForm;
    const char* pcSuffix;
    std::vector<std::string> asArgv;
  };
  const tForm atForms[] = {{kZ, ".Z", {"zcat"}},
                           {kGzip, ".gz", {"gunzip", "-c"}},
                           {kBzip2, ".bz2", {"bunzip2", "-k", "-c"}}};
  for (const tForm& tThis : atForms) {
    if ((nForms & tThis.nForm) == 0 || !bEndsWith(sInput, tThis.pcSuffix)) continue;
    m_asArgv = tThis.asArgv;
    m_nSuffix = static_cast<int>(std::strlen(tThis.pcSuffix));
    break;
  }
}

CunpackedCopy::~CunpackedCopy() { vRemove(); }

bool CunpackedCopy::bCreate() {
  Cstring sPlain = m_sInput.before(m_sInput.length() - m_nSuffix);
  if (sGetEnv("TMPDIR").length() > 0)
    sPlain = sTransSymbol(Cstring("$(TMPDIR)")) + "/" + sFileGetBasename(sPlain);
  m_sCopy = sPlain;
  CcopySignalsHeld oHeld;
  // The plain name only when this process makes it new: an existing file
  // of that name is never written over, and never removed afterwards.
  m_nCreateErrno = 0;
  if (!bFileCreateExclusive(m_sCopy, 0600)) {
    m_nCreateErrno = errno;
    m_sCopy = sFileGetTempName(".", "IMG");
  }
  if (m_sCopy.length() == 0) return false;
  m_bExists = true;
  m_nSlot = nMakeKnown(m_sCopy);
  return true;
}

CunpackedCopy::eOutcome CunpackedCopy::eUnpack(bool bVerbose) {
  if (!bCompressed()) return m_eOutcome = eNotCompressed;
  vRemove();
  m_nStatus = 0;
  if (!bCreate()) return m_eOutcome = eNoCopy;
  if (bVerbose)
    std::printf("...uncompressing %s to %s...\n", m_sInput.string(), m_sCopy.string());
  std::vector<std::string> asArgv = m_asArgv;
  // A name beginning with "-" must not be taken as an option.
  std::string sArg = m_sInput.string();
  if (!sArg.empty() && sArg[0] == '-') sArg = "./" + sArg;
  asArgv.push_back(sArg);
  m_nStatus = nRunProgram(asArgv, m_sCopy.string(), false, nullptr, ms_llMaxBytes);
  if (m_nStatus == 0) {
    if (bVerbose) std::printf("...uncompress done.\n");
    return m_eOutcome = eUnpacked;
  }
  vRemove();
  if (m_nStatus == kRunProgramOverLimit)
    m_eOutcome = eOverBound;
  else if (m_nStatus == kRunProgramNoSpace)
    m_eOutcome = eNoSpace;
  else
    m_eOutcome = eFailed;
  return m_eOutcome;
}

void CunpackedCopy::vReportFailure(eTexts eWording) const {
  const char* pcInput = m_sInput.string();
  const char* pcProgram = m_asArgv.empty() ? "" : m_asArgv[0].c_str();
  const bool bImage = eWording == eImageTexts;
  switch (m_eOutcome) {
    case eNoCopy:
      // The reason the copy's own name could not be made (a full file
      // system, no inode left, no folder), as the system tells it.
      if (m_nCreateErrno != 0)
        std::printf("     Error creating a temporary file to uncompress %s!  %s.\n", pcInput,
                    std::strerror(m_nCreateErrno));
      else
        std::printf("     Error creating a temporary file to uncompress %s!\n", pcInput);
      break;
    case eOverBound:
      if (bImage)
        std::printf("     Error uncompressing file %s with %s!  The unpacked image exceeds %lld"
                    " bytes.\n",
                    pcInput, pcProgram, ms_llMaxBytes);
      else
        std::printf("     Error uncompressing file %s!  The unpacked file exceeds %lld bytes.\n",
                    pcInput, ms_llMaxBytes);
      break;
    case eNoSpace:
      if (bImage)
        std::printf("     Error uncompressing file %s with %s!  No space left on the device for"
                    " the unpacked copy %s.\n",
                    pcInput, pcProgram, m_sCopy.string());
      else
        std::printf("     Error uncompressing file %s!  No space left on the device for the"
                    " unpacked copy %s.\n",
                    pcInput, m_sCopy.string());
      break;
    case eFailed:
      if (bImage)
        std::printf("     Error uncompressing file %s with %s!  Error is: %d\n", pcInput, pcProgram,
                    m_nStatus);
      else
        std::printf("     Error uncompressing file %s, status %d\n", pcInput, m_nStatus);
      break;
    case eNotCompressed:
    case eUnpacked:
      break;
  }
}

void CunpackedCopy::vRemove() {
  if (!m_bExists) return;
  CcopySignalsHeld oHeld;
  if (m_nSlot >= 0) vForget(m_nSlot);
  m_nSlot = -1;
  nFileDeleteLiteral(m_sCopy);
  m_bExists = false;
}

void CunpackedCopy::vForgetCopiesInChild() {
  // No lock: another thread of the parent may have held it at the fork,
  // and the child has only the thread that forked.
  for (tCopyEntry& rEntry : g_aCopies) rEntry.nState.store(kEntryFree);
}
