#include "pomrixsys_fd.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int nFdOffStandard(int nFd) {
  if (nFd < 0 || nFd > 2) return nFd;
  const int nMoved = fcntl(nFd, F_DUPFD_CLOEXEC, 3);
  const int nErrno = errno;
  close(nFd);
  if (nMoved < 0) errno = nErrno;
  return nMoved;
}

int nOpenKept(const char* pcName, int nFlags, mode_t nMode) {
  return nFdOffStandard(open(pcName, nFlags | O_CLOEXEC, nMode));
}

FILE* pFopenKept(const char* pcName, const char* pcMode) {
  // The caller's mode with "e" (O_CLOEXEC): the C library's own parse of
  // the mode opens the file, so every mode means what it means to fopen.
  char acMode[16];
  const size_t nMode = pcMode != nullptr ? std::strlen(pcMode) : sizeof acMode;
  if (nMode + 2 > sizeof acMode) {
    errno = EINVAL;
    return nullptr;
  }
  std::memcpy(acMode, pcMode, nMode + 1);
  if (std::strchr(acMode, 'e') == nullptr) std::strcat(acMode, "e");
  FILE* pF = std::fopen(pcName, acMode);
  if (pF == nullptr) return nullptr;
  const int nFd = fileno(pF);
  if (nFd > 2) return pF;
  // At 0, 1 or 2 (the host had closed it): the same open file under a
  // number of 3 or above, in a stream of the same mode. The file was
  // made or truncated by the open already; fdopen changes neither.
  const int nMoved = fcntl(nFd, F_DUPFD_CLOEXEC, 3);
  FILE* pMoved = nMoved >= 0 ? fdopen(nMoved, acMode) : nullptr;
  const int nErrno = errno;
  std::fclose(pF);  // nothing was buffered in it
  if (pMoved == nullptr) {
    if (nMoved >= 0) close(nMoved);
    errno = nErrno;
  }
  return pMoved;
}

int CownedFd::nClose() {
  const int nResult = m_n >= 0 ? close(m_n) : 0;
  m_n = -1;
  return nResult;
}

tFdIdentity tFdIdentityOf(int nFd) {
  tFdIdentity t;
  struct stat tStat;
  if (nFd >= 0 && fstat(nFd, &tStat) == 0) {
    t.uDev = static_cast<unsigned long long>(tStat.st_dev);
    t.uIno = static_cast<unsigned long long>(tStat.st_ino);
    t.bKnown = true;
  }
  return t;
}

namespace {

// The process the fdinfo of nFd names ("Pid:" line); 0 when it names none
// or cannot be read.  Only system calls: async-signal-safe.
long long llFdInfoPid(int nFd) {
  char acName[48] = "/proc/self/fdinfo/";
  size_t n = std::strlen(acName);
  char acDigits[16];
  size_t nDigits = 0;
  for (unsigned u = static_cast<unsigned>(nFd); nDigits == 0 || u != 0; u /= 10) acDigits[nDigits++] = char('0' + u % 10);
  while (nDigits > 0) acName[n++] = acDigits[--nDigits];
  acName[n] = '\0';
  const int nInfo = open(acName, O_RDONLY | O_CLOEXEC);
  if (nInfo < 0) return 0;
  char ac[512];
  ssize_t nGot;
  do {
    nGot = read(nInfo, ac, sizeof ac - 1);
  } while (nGot < 0 && errno == EINTR);
  close(nInfo);
  if (nGot <= 0) return 0;
  ac[nGot] = '\0';
  for (const char* pc = ac; pc != nullptr && *pc != '\0';) {
    if (std::strncmp(pc, "Pid:", 4) == 0) {
      pc += 4;
      while (*pc == ' ' || *pc == '\t') ++pc;
      long long ll = 0;
      bool bDigits = false;
      for (; *pc >= '0' && *pc <= '9' && ll < (1LL << 40); ++pc, bDigits = true) ll = ll * 10 + (*pc - '0');
      return bDigits && (*pc == '\n' || *pc == '\0') ? ll : 0;
    }
    pc = std::strchr(pc, '\n');
    if (pc != nullptr) ++pc;
  }
  return 0;
}

}  // namespace

tFdIdentity tPidFdIdentityOf(int nFd, long long llPid) {
  tFdIdentity t = tFdIdentityOf(nFd);
  if (!t.bKnown) return t;
  // Where pidfds have a file system of their own (Linux 6.9 and later),
  // each process's has an inode of its own: no other file is the same.
  static const unsigned long long s_uAnonDev = []() {
    const int n = eventfd(0, EFD_CLOEXEC);
    const tFdIdentity tAnon = tFdIdentityOf(n);
    if (n >= 0) close(n);
    return tAnon.bKnown ? tAnon.uDev : ~0ULL;
  }();
  if (t.uDev != s_uAnonDev) return t;
  t.llPid = llPid;
  if (llPid <= 0 || llFdInfoPid(nFd) != llPid) t = tFdIdentity();
  return t;
}

bool bFdStillOurs(int nFd, const tFdIdentity& t) {
  struct stat tStat;
  return t.bKnown && nFd >= 0 && fstat(nFd, &tStat) == 0 &&
         static_cast<unsigned long long>(tStat.st_dev) == t.uDev &&
         static_cast<unsigned long long>(tStat.st_ino) == t.uIno && (t.llPid == 0 || llFdInfoPid(nFd) == t.llPid);
}

bool bCloseIfStillOurs(int nFd, const tFdIdentity& t) {
  if (!bFdStillOurs(nFd, t)) return false;
  close(nFd);
  return true;
}
