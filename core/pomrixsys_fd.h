// Descriptors that the library opens and keeps for itself.
#pragma once

#include <sys/types.h>

#include <cstdio>

// Moves a descriptor the library keeps (a socket, a work file, a copy it
// reads through its descriptor) to a number of 3 or above, closed on exec.
// A program that has closed its standard descriptors (as many daemons do)
// would otherwise find the library's file or socket under 0, 1 or 2, where
// what the program, CBFlib or the C library writes to standard output or
// error would go into it.  Returns the descriptor to keep: nFd itself when
// it is negative or already 3 or above, else a new one, nFd being closed;
// -1 with errno when no other descriptor can be had (nFd is closed then).
int nFdOffStandard(int nFd);

// Every descriptor the library opens is closed on exec (a program that
// another thread of the host starts meanwhile gets none of them) and at 3
// or above (see nFdOffStandard): the two calls below open a file so.
//
// open(pcName, nFlags | O_CLOEXEC, nMode), moved off the standard numbers:
// the descriptor, or -1 with errno.
int nOpenKept(const char* pcName, int nFlags, mode_t nMode = 0);
// fopen(pcName, pcMode) with the descriptor closed on exec and at 3 or
// above: the same modes, the same creation and truncation, the same
// failures (null with errno).
FILE* pFopenKept(const char* pcName, const char* pcMode);

// Which open file a descriptor is: its device and inode, taken when the
// library opened it.  A program that closes the descriptors it does not
// know of (as one that turns into a daemon does) may since have the same
// number for a file of its own, which the library must then leave alone:
// the descriptor is the library's only while it is still that file.
struct tFdIdentity {
  unsigned long long uDev = 0, uIno = 0;
  long long llPid = 0;  // a pidfd's process (0: not taken as a pidfd)
  bool bKnown = false;
};
// The identity of nFd now (unknown when it is not open).
tFdIdentity tFdIdentityOf(int nFd);
// The identity of the pidfd nFd of the process nPid: on Linux 5.3 to 6.8
// every pidfd, eventfd, epoll and timerfd has the same device and inode,
// so a pidfd is known by the process /proc/self/fdinfo names for it as
// well (unknown when that is not nPid, or cannot be read).  Once the
// process has been reaped its pidfd names none: look before the reap.
tFdIdentity tPidFdIdentityOf(int nFd, long long llPid);
// Whether nFd is still the file of t.  Async-signal-safe (one fstat; for
// a pidfd, the read of its fdinfo as well).
bool bFdStillOurs(int nFd, const tFdIdentity& t);
// Closes nFd when it is still the file of t: true when closed.
// Async-signal-safe.
bool bCloseIfStillOurs(int nFd, const tFdIdentity& t);

// An open descriptor, closed with its scope.
class CownedFd {
 public:
  explicit CownedFd(int n = -1) : m_n(n) {}
  ~CownedFd() { vClose(); }
  CownedFd(const CownedFd&) = delete;
  CownedFd& operator=(const CownedFd&) = delete;
  int n() const { return m_n; }
  // Takes nFd in place of the descriptor held, which is closed.
  void vSet(int n) {
    vClose();
    m_n = n;
  }
  // Gives the descriptor up to the caller, open.
  int nRelease() {
    const int n = m_n;
    m_n = -1;
    return n;
  }
  // Closes the descriptor; the close's result (a file system may report a
  // full disk only then), 0 when none was held.
  int nClose();

 private:
  void vClose() { (void)nClose(); }
  int m_n;
};
