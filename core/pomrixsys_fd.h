// Descriptors that the library opens and keeps for itself.
#pragma once

#include <sys/types.h>

#include <cstdio>

#include <dirent.h>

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
// or above, not even for a moment at 0, 1 or 2: in a host that has closed
// its standard output, what another thread or a signal handler writes to
// it in that moment would go into the library's file, pipe or socket.
//
// Holds the standard numbers that are not open for the object's life, so
// that whatever the library opens meanwhile gets a number of 3 or above.
// Each one not open is taken by a descriptor of the root folder opened
// only as a path (closed on exec): a write or read there fails with EBADF
// as on a closed number, and a program started meanwhile by another thread
// finds it closed. The holds are shared by the library's opens that run at
// the same time and given back, each only while it still is the hold (a
// number the host has taken meanwhile stays the host's), when the last of
// them ends: a host's own open gets 0, 1 or 2 again right after. Keep the
// object's life to the opening call itself.
class CstandardNumbersHeld {
 public:
  CstandardNumbersHeld();
  ~CstandardNumbersHeld();
  CstandardNumbersHeld(const CstandardNumbersHeld&) = delete;
  CstandardNumbersHeld& operator=(const CstandardNumbersHeld&) = delete;
};

// The descriptor that fOpen() returns (an open, a socket, a descriptor made
// by any call), made with the standard numbers held and moved off them
// (nFdOffStandard) if one was taken from the host meanwhile anyway.
template <class F>
int nOpenedKept(F fOpen) {
  int nFd;
  {
    const CstandardNumbersHeld oHeld;
    nFd = fOpen();
  }
  return nFdOffStandard(nFd);
}

// pipe2(anFds, nFlags | O_CLOEXEC) with both ends at 3 or above: 0, or -1
// with errno (no descriptor left open then).
int nPipeKept(int anFds[2], int nFlags);
// socketpair(nDomain, nType | SOCK_CLOEXEC, nProtocol, anFds) so: 0 or -1.
int nSocketpairKept(int nDomain, int nType, int nProtocol, int anFds[2]);
// mkostemp(pcTemplate, nFlags | O_CLOEXEC) so: the descriptor, or -1 with
// errno (a file made without a descriptor kept for it is removed again).
int nMkostempKept(char* pcTemplate, int nFlags);

// The two calls below open a file so.
//
// open(pcName, nFlags | O_CLOEXEC, nMode), at 3 or above: the descriptor,
// or -1 with errno.
//
// An open that may write (write access, O_CREAT or O_TRUNC) never goes
// through another account's link: in a folder that its group or everyone
// may write, or that another account owns, a link under the name is
// followed only when it is this process's own or the folder owner's (the
// rule the system itself keeps in sticky folders, when it is switched on,
// here in every folder others may write); else the open fails with EACCES
// and the link's target is neither made nor written. Links are followed
// one at a time, every folder on the way judged alike; the system's links
// under /proc (a descriptor's name, /dev/stdout) are followed as ever.
// Only the name's last part is judged: a folder on the way that another
// account has replaced by a link is followed.
int nOpenKept(const char* pcName, int nFlags, mode_t nMode = 0);
// fopen(pcName, pcMode) with the descriptor closed on exec and at 3 or
// above: the same modes, the same creation and truncation, the same
// failures (null with errno). A mode that writes is opened as nOpenKept
// opens it, never through another account's link.
FILE* pFopenKept(const char* pcName, const char* pcMode);
// opendir(pcName) so: null with errno when it cannot be read.
DIR* pOpendirKept(const char* pcName);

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
