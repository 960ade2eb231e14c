#include "pomrixsys_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int nFdOffStandard(int nFd) {
  if (nFd < 0 || nFd > 2) return nFd;
  const int nMoved = fcntl(nFd, F_DUPFD_CLOEXEC, 3);
  const int nErrno = errno;
  close(nFd);
  if (nMoved < 0) errno = nErrno;
  return nMoved;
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
