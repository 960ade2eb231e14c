#include "pomrixsys_fd.h"

#include <fcntl.h>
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

bool bFdStillOurs(int nFd, const tFdIdentity& t) {
  struct stat tStat;
  return t.bKnown && nFd >= 0 && fstat(nFd, &tStat) == 0 &&
         static_cast<unsigned long long>(tStat.st_dev) == t.uDev &&
         static_cast<unsigned long long>(tStat.st_ino) == t.uIno;
}

bool bCloseIfStillOurs(int nFd, const tFdIdentity& t) {
  if (!bFdStillOurs(nFd, t)) return false;
  close(nFd);
  return true;
}
