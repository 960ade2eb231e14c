#include "pomrixsys_fd.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The holds of the standard numbers, shared by the library's opens that
// run at the same time (plain data, ready before any constructor runs).
struct tStandardHolds {
  pthread_mutex_t tLock;
  int nUsers;
  bool abHeld[3];
  struct stat atHeld[3];
};
tStandardHolds g_tHolds = {PTHREAD_MUTEX_INITIALIZER, 0, {false, false, false}, {}};

bool bNumberClosed(int n) { return fcntl(n, F_GETFD) < 0 && errno == EBADF; }

// Whether n still is the hold put there (the host may have closed it and
// taken the number for a file of its own since).
bool bStillTheHold(int n) {
  struct stat tNow;
  const int nFlags = fcntl(n, F_GETFL);
  return nFlags >= 0 && (nFlags & O_PATH) != 0 && fstat(n, &tNow) == 0 &&
         tNow.st_dev == g_tHolds.atHeld[n].st_dev && tNow.st_ino == g_tHolds.atHeld[n].st_ino;
}

// Gives every hold back (the lock held, or in a child alone).
void vGiveHoldsBack() {
  for (int n = 0; n < 3; ++n) {
    if (!g_tHolds.abHeld[n]) continue;
    g_tHolds.abHeld[n] = false;
    const int nErrno = errno;
    if (bStillTheHold(n)) close(n);
    errno = nErrno;
  }
}

// A fork while another thread opens: the child has no open under way, so
// its holds (copies of the parent's) go at once, and the lock is fresh.
void vLockForFork() { pthread_mutex_lock(&g_tHolds.tLock); }
void vUnlockInParent() { pthread_mutex_unlock(&g_tHolds.tLock); }
void vFreshInChild() {
  if (g_tHolds.nUsers > 0) vGiveHoldsBack();
  g_tHolds.nUsers = 0;
  pthread_mutex_init(&g_tHolds.tLock, nullptr);
}

void vKnowForks() {
  static const bool s_bKnown =
      pthread_atfork(vLockForFork, vUnlockInParent, vFreshInChild) == 0;
  (void)s_bKnown;
}

}  // namespace

CstandardNumbersHeld::CstandardNumbersHeld() {
  vKnowForks();
  const int nErrno = errno;
  pthread_mutex_lock(&g_tHolds.tLock);
  ++g_tHolds.nUsers;
  for (int n = 0; n < 3; ++n) {
    if (g_tHolds.abHeld[n] || !bNumberClosed(n)) continue;
    // The lowest free number: n, the ones below being open.
    const int nHold = open("/", O_PATH | O_CLOEXEC);
    if (nHold < 0) break;
    if (nHold < 3 && !g_tHolds.abHeld[nHold] && fstat(nHold, &g_tHolds.atHeld[nHold]) == 0)
      g_tHolds.abHeld[nHold] = true;
    else
      close(nHold);  // another thread of the host took the number meanwhile
  }
  pthread_mutex_unlock(&g_tHolds.tLock);
  errno = nErrno;
}

CstandardNumbersHeld::~CstandardNumbersHeld() {
  const int nErrno = errno;
  pthread_mutex_lock(&g_tHolds.tLock);
  if (--g_tHolds.nUsers == 0) vGiveHoldsBack();
  pthread_mutex_unlock(&g_tHolds.tLock);
  errno = nErrno;
}

int nFdOffStandard(int nFd) {
  if (nFd < 0 || nFd > 2) return nFd;
  const int nMoved = fcntl(nFd, F_DUPFD_CLOEXEC, 3);
  const int nErrno = errno;
  close(nFd);
  if (nMoved < 0) errno = nErrno;
  return nMoved;
}

namespace {

// The folder part of a name, "." when it has none.
std::string sFolderOf(const std::string& sName) {
  const size_t n = sName.find_last_of('/');
  if (n == std::string::npos) return ".";
  return n == 0 ? "/" : sName.substr(0, n);
}

// Whether an account other than this process's (and the super-user) may
// put a link under a name in the folder: a folder that its group or
// everyone may write (a beamline's or project's shared folder, a 0777
// share, /tmp), or one owned by another account.
bool bOthersMayPlant(const struct stat& tFolder) {
  return (tFolder.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
         (tFolder.st_uid != geteuid() && tFolder.st_uid != 0);
}

bool bOpensForWriting(int nFlags) {
  return (nFlags & O_ACCMODE) != O_RDONLY || (nFlags & (O_CREAT | O_TRUNC)) != 0;
}

// open(sName, nFlags, nMode) for writing, never through another account's
// link: in a folder where others may put one, a link under the name is
// followed only when it is this process's own or that of the folder's
// owner (as the system's own rule for sticky folders has it). Links are
// followed here one by one, each read from the very link that was judged,
// so that every folder a link leads to is judged alike; the system's own
// links in /proc (a descriptor's name) are left to the system. A link
// refused fails with EACCES.
int nOpenForWriting(const std::string& sName, int nFlags, mode_t nMode, int nLinks) {
  if ((nFlags & O_NOFOLLOW) != 0 || ((nFlags & O_CREAT) != 0 && (nFlags & O_EXCL) != 0))
    return nOpenedKept([&] { return open(sName.c_str(), nFlags, nMode); });
  const int nFd = nOpenedKept([&] { return open(sName.c_str(), nFlags | O_NOFOLLOW, nMode); });
  if (nFd >= 0 || errno != ELOOP) return nFd;
  // A link (or a loop of them) under the name: the link itself.
  const std::string sFolder = sFolderOf(sName);
  struct stat tFolder;
  const bool bShared = stat(sFolder.c_str(), &tFolder) == 0 && bOthersMayPlant(tFolder);
  const int nLink = nOpenedKept([&] { return open(sName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); });
  if (nLink < 0) return -1;
  struct stat tLink;
  struct statfs tWhere;
  char acTarget[4096];
  ssize_t nText = -1;
  int nErrno = ELOOP;
  if (fstatfs(nLink, &tWhere) == 0 && tWhere.f_type == PROC_SUPER_MAGIC) {
    // A descriptor's name (/dev/stdout, /dev/fd/N lead there): its text
    // names no path for a pipe or socket, the system follows it.
    close(nLink);
    return nOpenedKept([&] { return open(sName.c_str(), nFlags, nMode); });
  }
  if (fstat(nLink, &tLink) == 0 && S_ISLNK(tLink.st_mode)) {
    nErrno = EACCES;
    if (!bShared || tLink.st_uid == geteuid() || tLink.st_uid == tFolder.st_uid) {
      nText = readlinkat(nLink, "", acTarget, sizeof acTarget - 1);
      nErrno = nText < 0 ? errno : 0;
    }
  }
  close(nLink);
  if (nText < 0 || nLinks >= 40) {
    errno = nText < 0 ? nErrno : ELOOP;
    return -1;
  }
  acTarget[nText] = '\0';
  const std::string sTarget = acTarget[0] == '/' ? std::string(acTarget) : sFolder + "/" + acTarget;
  return nOpenForWriting(sTarget, nFlags, nMode, nLinks + 1);
}

}  // namespace

int nOpenKept(const char* pcName, int nFlags, mode_t nMode) {
  // (Each open there is made with the standard numbers held; nothing is
  // allocated while they are.)
  if (pcName != nullptr && bOpensForWriting(nFlags))
    return nOpenForWriting(pcName, nFlags | O_CLOEXEC, nMode, 0);
  return nOpenedKept([&] { return open(pcName, nFlags | O_CLOEXEC, nMode); });
}

namespace {

// Both ends of a pair just made, moved off the standard numbers: 0, or -1
// with errno and neither left open.
int nPairOffStandard(int nMade, int anFds[2]) {
  if (nMade != 0) return -1;
  anFds[0] = nFdOffStandard(anFds[0]);
  const int nErrno = errno;
  anFds[1] = nFdOffStandard(anFds[1]);
  if (anFds[0] >= 0 && anFds[1] >= 0) return 0;
  const int nWhy = anFds[0] < 0 ? nErrno : errno;
  for (int i = 0; i < 2; ++i)
    if (anFds[i] >= 0) close(anFds[i]);
  anFds[0] = anFds[1] = -1;
  errno = nWhy;
  return -1;
}

}  // namespace

int nPipeKept(int anFds[2], int nFlags) {
  int nMade;
  {
    const CstandardNumbersHeld oHeld;
    nMade = pipe2(anFds, nFlags | O_CLOEXEC);
  }
  return nPairOffStandard(nMade, anFds);
}

int nSocketpairKept(int nDomain, int nType, int nProtocol, int anFds[2]) {
  int nMade;
  {
    const CstandardNumbersHeld oHeld;
    nMade = socketpair(nDomain, nType | SOCK_CLOEXEC, nProtocol, anFds);
  }
  return nPairOffStandard(nMade, anFds);
}

int nMkostempKept(char* pcTemplate, int nFlags) {
  int nMade;
  {
    const CstandardNumbersHeld oHeld;
    nMade = mkostemp(pcTemplate, nFlags | O_CLOEXEC);
  }
  const int nFd = nFdOffStandard(nMade);
  if (nFd < 0 && nMade >= 0) {
    const int nErrno = errno;
    unlink(pcTemplate);  // made, but no descriptor to keep it by
    errno = nErrno;
  }
  return nFd;
}

DIR* pOpendirKept(const char* pcName) {
  const int nFd = nOpenKept(pcName, O_RDONLY | O_DIRECTORY);
  if (nFd < 0) return nullptr;
  DIR* pDir = fdopendir(nFd);
  if (pDir == nullptr) {
    const int nErrno = errno;
    close(nFd);
    errno = nErrno;
  }
  return pDir;
}

namespace {

// The open flags of an fopen mode that writes ("w", "a", "r+", with "b",
// "x", "e" and the C library's other letters after the first): true with
// *pnFlags then; false for a mode that only reads or that is not one.
bool bWriteMode(const char* pcMode, int* pnFlags) {
  int nFlags;
  switch (pcMode[0]) {
    case 'r':
      nFlags = O_RDONLY;
      break;
    case 'w':
      nFlags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case 'a':
      nFlags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    default:
      return false;
  }
  for (const char* pc = pcMode + 1; *pc != '\0' && *pc != ','; ++pc) {
    if (*pc == '+') nFlags = (nFlags & ~O_ACCMODE) | O_RDWR;
    if (*pc == 'x') nFlags |= O_EXCL;
  }
  *pnFlags = nFlags;
  return bOpensForWriting(nFlags);
}

}  // namespace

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
  // A write is opened as open(2) would, never through another account's
  // link (see nOpenForWriting), then made a stream of the same mode.
  int nFlags = 0;
  if (pcName != nullptr && bWriteMode(acMode, &nFlags)) {
    const int nFd = nOpenKept(pcName, nFlags, 0666);
    FILE* pF = nFd >= 0 ? fdopen(nFd, acMode) : nullptr;
    if (pF == nullptr && nFd >= 0) {
      const int nErrno = errno;
      close(nFd);
      errno = nErrno;
    }
    return pF;
  }
  FILE* pF;
  {
    const CstandardNumbersHeld oHeld;
    pF = std::fopen(pcName, acMode);
  }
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
    const int n = nOpenedKept([] { return eventfd(0, EFD_CLOEXEC); });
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
