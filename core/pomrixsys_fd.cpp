#include "pomrixsys_fd.h"

#include <fcntl.h>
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
