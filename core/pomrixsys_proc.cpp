// Processes, timed waits, time and date texts, the X display setting, the
// host's network address, the debug file and the start-up banner.
#include "pomrixsys_proc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <utility>

#include "pomrixsys_cleanup.h"
#include "pomrixsys_fd.h"
#include "pomrixsys_files.h"
#include "pomrixsys_spawn.h"
#include "pomrixversion.h"

// ---------------------------------------------------------------------------
// Child processes
// ---------------------------------------------------------------------------

namespace {

// Most bytes taken from the pipe at once, and the pipe's size asked for.
const size_t kCopyPiece = size_t(1) << 20;

// How long the copy waits on a silent pipe before it looks again whether
// the child has ended, when the child's end cannot be polled.
const int kPollMilliseconds = 100;

// Copies the child's output from the pipe into the file, at most llMax
// bytes. Returns 0 when the output ended within the limit (every writer
// closed the pipe, or the child ended and the pipe is empty),
// kRunProgramOverLimit when a byte past the limit came, kRunProgramNoSpace
// when the file's file system is full, and -1 when the pipe could not be
// read or the file not written otherwise. The child is waited for on the
// way when it is seen to end. acPiece is the buffer of one piece,
// allocated before the child started.
int nCopyBounded(int nPipe, int nOut, long long llMax, CchildProcess* poChild, std::vector<char>& acPiece) {
  long long llCopied = 0;
  bool bEnded = false;
  // The child's end is polled through its keeper's pidfd, which stays the
  // same for the whole copy.
  const int nEndFd = poChild->nWaitFd();
  for (;;) {
    struct pollfd atPoll[2] = {{nPipe, POLLIN, 0}, {bEnded ? -1 : nEndFd, POLLIN, 0}};
    const int nReady = poll(atPoll, 2, bEnded ? 0 : atPoll[1].fd >= 0 ? -1 : kPollMilliseconds);
    if (nReady < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if ((atPoll[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      // Nothing to read: the copy is done once the child has ended (a
      // process it left running may hold the pipe open).
      if (bEnded) return 0;
      bEnded = poChild->bWaitEnd(llMonotonicNs());
      continue;
    }
    const ssize_t nRead = read(nPipe, acPiece.data(), acPiece.size());
    if (nRead < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (nRead == 0) return 0;
    if (nRead > llMax - llCopied) return kRunProgramOverLimit;
    if (!bWriteAll(nOut, acPiece.data(), static_cast<size_t>(nRead)))
      return errno == ENOSPC ? kRunProgramNoSpace : -1;
    llCopied += nRead;
  }
}

// The reason of a failure with errno nErr, for psWhy.
void vSayWhy(std::string* psWhy, const std::string& sWhat, int nErr) {
  if (psWhy != nullptr) *psWhy = sWhat + ": " + std::strerror(nErr);
}

}  // namespace

int nRunProgram(const std::vector<std::string>& asArgv, const char* pcStdoutFile,
                bool bStderrToo, const char* pcStdinFile, long long llMaxStdoutBytes,
                int nStdinFd, int nStdoutFd, std::string* psWhy) {
  if (psWhy != nullptr) psWhy->clear();
  if (asArgv.empty() || asArgv[0].empty()) {
    if (psWhy != nullptr) *psWhy = "no program was named";
    return -1;
  }
  const bool bBounded = (pcStdoutFile != nullptr || nStdoutFd >= 0) && llMaxStdoutBytes >= 0;
  // Our own pending output comes before anything the child writes.
  std::fflush(stdout);
  std::fflush(stderr);

  // What the call allocates is had before any file is opened or the child
  // started: a failed allocation (std::bad_alloc) leaves no descriptor open
  // and no child running unwaited for.
  const CspawnProgram oProgram(asArgv[0], asArgv, true);
  std::vector<char> acPiece(bBounded ? kCopyPiece : 0);
  const std::string& sName = asArgv[0];

  // The descriptors kept while the child runs are at 3 or above: a caller
  // that closed its standard descriptors would otherwise find them there.
  CownedFd oOut, oIn, oPipeRead, oPipeWrite;
  if (pcStdoutFile) {
    oOut.vSet(nOpenKept(pcStdoutFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
    if (oOut.n() < 0) {
      vSayWhy(psWhy, std::string("the output of ") + sName + ", " + pcStdoutFile + ", could not be opened", errno);
      return -1;
    }
  } else if (nStdoutFd >= 0) {
    oOut.vSet(fcntl(nStdoutFd, F_DUPFD_CLOEXEC, 3));
    if (oOut.n() < 0) {
      vSayWhy(psWhy, "the output of " + sName + " could not be had", errno);
      return -1;
    }
  }
  if (pcStdinFile) {
    oIn.vSet(nOpenKept(pcStdinFile, O_RDONLY));
    if (oIn.n() < 0) {
      vSayWhy(psWhy, std::string("the input of ") + sName + ", " + pcStdinFile + ", could not be opened", errno);
      return -1;
    }
  }
  // A bounded output goes through a pipe that only the child writes.
  if (bBounded) {
    int anPipe[2] = {-1, -1};
    if (nPipeKept(anPipe, O_CLOEXEC) != 0) {
      vSayWhy(psWhy, "no pipe for the output of " + sName, errno);
      return -1;
    }
    oPipeRead.vSet(nFdOffStandard(anPipe[0]));
    oPipeWrite.vSet(nFdOffStandard(anPipe[1]));
    if (oPipeRead.n() < 0 || oPipeWrite.n() < 0) {
      vSayWhy(psWhy, "no pipe for the output of " + sName, errno);
      return -1;
    }
    // A pipe of one piece lets a fast child run ahead while this process
    // writes, so the copy adds little wall time; when the system refuses,
    // the default pipe works as well, only slower.
    fcntl(oPipeRead.n(), F_SETPIPE_SZ, static_cast<int>(kCopyPiece));
  }
  const int nChildOut = bBounded ? oPipeWrite.n() : oOut.n();

  tSpawnFd atFds[3];
  int nFds = 0;
  if (oIn.n() >= 0) atFds[nFds++] = {0, oIn.n()};
  else if (nStdinFd >= 0) atFds[nFds++] = {0, nStdinFd};
  if (nChildOut >= 0) {
    atFds[nFds++] = {1, nChildOut};
    if (bStderrToo) atFds[nFds++] = {2, nChildOut};
  }
  CchildProcess oChild;
  const int nErr =
      oChild.nStart(oProgram, atFds, nFds, llMonotonicNs() + kRunProgramStartSeconds * 1000000000LL);
  // The parent's write end goes, so the pipe ends when the child's does.
  oPipeWrite.vSet(-1);
  oIn.vSet(-1);
  if (!bBounded) oOut.vSet(-1);
  if (nErr != 0) {
    if (nErr == ETIMEDOUT && psWhy != nullptr)
      *psWhy = sName + " did not start within " + std::to_string(kRunProgramStartSeconds) + " s";
    else
      vSayWhy(psWhy, sName + " could not be started", nErr);
    return -1;
  }

  int nCopy = 0;
  int nCopyErrno = 0;
  if (bBounded) {
    {
      // SIGPIPE does not end this process while it writes the copy (an
      // output name may be a FIFO whose reader goes away): the write's
      // EPIPE is all that is seen.
      CsignalTakenBack oNoSigpipe(SIGPIPE);
      nCopy = nCopyBounded(oPipeRead.n(), oOut.n(), llMaxStdoutBytes, &oChild, acPiece);
      nCopyErrno = errno;
    }
    // Past the limit, or with nowhere to put the output, the child is
    // stopped; it is waited for below in either case.
    if (nCopy != 0) oChild.bSignal(SIGKILL);
    oPipeRead.vSet(-1);
    // A file system may report a full disk only when the file is closed.
    if (oOut.nClose() != 0 && nCopy == 0) {
      nCopyErrno = errno;
      nCopy = errno == ENOSPC ? kRunProgramNoSpace : -1;
    }
  }
  // The program's end, which its keeper's end tells.
  oChild.bWaitEnd(0);
  if (nCopy == -1) vSayWhy(psWhy, "the output of " + sName + " could not be copied", nCopyErrno);
  if (nCopy != 0) return nCopy;
  const int nResult = oChild.nResult();
  if (nResult == -1 && psWhy != nullptr) {
    if (oChild.nKeeperSignal() > 0)
      *psWhy = "the end of " + sName + " is not known: the process that waited for it was killed by signal " +
               std::to_string(oChild.nKeeperSignal()) + " (" + strsignal(oChild.nKeeperSignal()) + ")";
    else
      *psWhy = "the end of " + sName + " is not known: its status was taken by another wait";
  }
  return nResult;
}

// ---------------------------------------------------------------------------
// Waits and time
// ---------------------------------------------------------------------------

int nWait(int nMillSecond) {
  int nSeconds = nMillSecond / 1000;
  if (nSeconds <= 0) return 0;
  struct timespec tLeft;
  tLeft.tv_sec = nSeconds;
  tLeft.tv_nsec = 0;
  while (nanosleep(&tLeft, &tLeft) != 0 && errno == EINTR) {
  }
  return 0;
}

double dGetTimeOfDay() {
  struct timeval tNow;
  if (gettimeofday(&tNow, nullptr) != 0) return 0.0;
  return static_cast<double>(tNow.tv_sec) + static_cast<double>(tNow.tv_usec / 1000) / 1000.0;
}

// ---------------------------------------------------------------------------
// Command lines through the command interpreter
// ---------------------------------------------------------------------------

int nDoSystemCommand(const Cstring& rsCommand, int* /*pnPID*/) {
  std::fflush(stdout);
  const int nStatus = std::system(rsCommand.string());
  if (nStatus == -1) return -1;
  if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
  return -1;
}

int nDoSystemCommand(const Cstring& rsCommand, FILE** ppSubprocessStdIn, int* /*pnPID*/) {
  std::fflush(stdout);
  // The stream's descriptor is closed on exec; in a program that has
  // closed its standard descriptors it would also be one of them (and
  // what the program writes to standard output would go to the command),
  // so those are held while it is made.
  FILE* pPipe;
  {
    const CstandardNumbersHeld oHeld;
    pPipe = popen(rsCommand.string(), "we");
  }
  if (ppSubprocessStdIn) *ppSubprocessStdIn = pPipe;
  if (!pPipe) {
    std::printf("ERROR in nDoSystemCommand popen failed!\n");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Killing a process tree
// ---------------------------------------------------------------------------

namespace {

typedef std::vector<std::pair<long, long> > tProcessTable;  // (pid, parent pid)

bool bParseLong(const char* pc, long* plValue) {
  if (!pc || !*pc) return false;
  char* pcEnd = nullptr;
  errno = 0;
  const long l = std::strtol(pc, &pcEnd, 10);
  if (errno != 0 || pcEnd == pc || *pcEnd != '\0') return false;
  *plValue = l;
  return true;
}

// The process table from /proc: every process with its parent.
bool bReadProcTable(tProcessTable* poTable) {
  const int nDir = nOpenKept("/proc", O_RDONLY | O_DIRECTORY);
  DIR* pDir = nDir >= 0 ? fdopendir(nDir) : nullptr;
  if (!pDir) {
    if (nDir >= 0) close(nDir);
    return false;
  }
  while (struct dirent* pEntry = readdir(pDir)) {
    long lPid = 0;
    if (!bParseLong(pEntry->d_name, &lPid)) continue;
    const std::string sStat = std::string("/proc/") + pEntry->d_name + "/stat";
    FILE* pStat = pFopenKept(sStat.c_str(), "r");
    if (!pStat) continue;  // the process ended meanwhile
    char acLine[1024];
    const size_t nRead = std::fread(acLine, 1, sizeof acLine - 1, pStat);
    std::fclose(pStat);
    acLine[nRead] = '\0';
    // "pid (command) state ppid ...": the command may hold blanks and
    // parentheses, so the fields are counted from the last ")".
    const char* pcClose = std::strrchr(acLine, ')');
    if (!pcClose) continue;
    char cState = 0;
    long lParent = 0;
    if (std::sscanf(pcClose + 1, " %c %ld", &cState, &lParent) != 2) continue;
    poTable->push_back(std::make_pair(lPid, lParent));
  }
  closedir(pDir);
  return !poTable->empty();
}

// The process table from the process-status program, for systems without
// /proc: every process ("-A"), one line of process number and parent's
// number each (the POSIX output form, so no column guessing and no process
// left out for want of a terminal).
bool bReadPsTable(tProcessTable* poTable) {
  int nListing = -1;
  const Cstring sListing = sFileGetTempName(".", "QMKIL", &nListing);
  if (sListing.length() == 0) return false;
  nRunProgram({"ps", "-A", "-o", "pid=", "-o", "ppid="}, nullptr, false, nullptr, -1, -1, nListing);
  FILE* pList = lseek(nListing, 0, SEEK_SET) == 0 ? fdopen(nListing, "r") : nullptr;
  if (pList == nullptr) close(nListing);
  if (pList) {
    char acLine[256];
    while (std::fgets(acLine, sizeof acLine, pList)) {
      // A line cut off by the buffer or the end of the file is not used.
      if (!std::strchr(acLine, '\n')) {
        int c;
        while ((c = std::fgetc(pList)) != EOF && c != '\n') {
        }
        continue;
      }
      long lPid = 0, lParent = 0;
      char acRest[2];
      if (std::sscanf(acLine, " %ld %ld %1s", &lPid, &lParent, acRest) == 2)
        poTable->push_back(std::make_pair(lPid, lParent));
    }
    std::fclose(pList);
  }
  nFileDeleteLiteral(sListing);
  return pList != nullptr;
}

}  // namespace

int nKillProcess(LONG lPID, int nSignal) {
  // Process 1 (and the group and "every process" forms 0 and below) are
  // never signalled from here.
  if (lPID <= 1 || lPID != static_cast<long>(static_cast<pid_t>(lPID))) return -1;

  // Take the table before any signal is sent: a parent that ends at once
  // still leads to its children.
  tProcessTable oTable;
  if (!bReadProcTable(&oTable)) {
    oTable.clear();
    bReadPsTable(&oTable);
  }

  const int nResult = kill(static_cast<pid_t>(lPID), nSignal) == 0 ? 0 : -1;

  std::multimap<long, long> oChildren;
  for (const auto& oEntry : oTable) oChildren.insert(std::make_pair(oEntry.second, oEntry.first));

  // Parents before their children, each process once.
  std::set<long> oSeen;
  oSeen.insert(lPID);
  std::vector<long> alQueue(1, lPID);
  for (size_t i = 0; i < alQueue.size(); ++i) {
    const auto oRange = oChildren.equal_range(alQueue[i]);
    for (auto it = oRange.first; it != oRange.second; ++it) {
      const long lChild = it->second;
      if (lChild <= 1 || !oSeen.insert(lChild).second) continue;
      kill(static_cast<pid_t>(lChild), nSignal);
      alQueue.push_back(lChild);
    }
  }
  return nResult;
}

// ---------------------------------------------------------------------------
// Time and date texts
// ---------------------------------------------------------------------------

namespace {

bool bLocalTime(struct tm* ptTime) {
  const time_t tNow = std::time(nullptr);
  if (tNow == static_cast<time_t>(-1)) return false;
  const CstandardNumbersHeld oHeld;  // (the first call reads the time zone's file)
  return localtime_r(&tNow, ptTime) != nullptr;
}

}  // namespace

Cstring sGetTime() {
  struct tm tTime;
  if (!bLocalTime(&tTime)) return Cstring("??:??:??");
  char acText[32];
  std::snprintf(acText, sizeof acText, "%02d:%02d:%02d", tTime.tm_hour, tTime.tm_min,
                tTime.tm_sec);
  return Cstring(acText);
}

Cstring sGetDate() {
  static const char* const apcMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tTime;
  if (!bLocalTime(&tTime) || tTime.tm_mon < 0 || tTime.tm_mon > 11)
    return Cstring("??" "-???" "-????");
  char acText[48];
  std::snprintf(acText, sizeof acText, "%2d-%s-%04d", tTime.tm_mday, apcMonths[tTime.tm_mon],
                tTime.tm_year + 1900);
  return Cstring(acText);
}

// ---------------------------------------------------------------------------
// X display
// ---------------------------------------------------------------------------

void vModifyDISPLAY() {
  if (sGetEnv("XKEYSYMDB").length() == 0 && !bFileExists("/usr/X11R6/lib/X11/XKeysymDB") &&
      bFileExists("/usr/share/X11/XKeysymDB"))
    nPutEnv("XKEYSYMDB", "/usr/share/X11/XKeysymDB");

  const Cstring sDisplay = sGetEnv("DISPLAY");
  const std::string sValue(sDisplay.string(), sDisplay.length());
  const size_t nColon = sValue.find(':');
  if (nColon == std::string::npos || nColon == 0) return;
  const std::string sHost = sValue.substr(0, nColon);
  const std::string sScreen = sValue.substr(nColon + 1);

  // Only "." to "9" (dots and digits): already an address.
  bool bAddress = true;
  for (char c : sHost)
    if (c < '.' || c > '9') bAddress = false;
  if (bAddress) return;

  // A host name never begins with "-"; such a text would reach the lookup
  // program as an option.
  if (sHost[0] == '-') {
    std::printf("ERROR setting DISPLAY, left unchanged as %s\n", sValue.c_str());
    return;
  }

  int nAnswer = -1;
  const Cstring sAnswerFile = sFileGetTempName(".", "TMPDPY", &nAnswer);
  if (sAnswerFile.length() == 0 ||
      nRunProgram({"host", sHost}, nullptr, true, nullptr, -1, -1, nAnswer) < 0) {
    // No answer could be had (no temporary file, or the lookup program
    // could not be run): keep what is there.
    if (sAnswerFile.length() > 0) nFileDeleteLiteral(sAnswerFile);
    if (nAnswer >= 0) close(nAnswer);
    std::printf("ERROR setting DISPLAY, left unchanged as %s\n", sValue.c_str());
    return;
  }

  std::string sAnswer;
  FILE* pAnswer = lseek(nAnswer, 0, SEEK_SET) == 0 ? fdopen(nAnswer, "r") : nullptr;
  if (pAnswer == nullptr) close(nAnswer);
  if (pAnswer) {
    char acLine[80];
    if (std::fgets(acLine, sizeof acLine, pAnswer)) sAnswer = acLine;
    std::fclose(pAnswer);
  }
  nFileDeleteLiteral(sAnswerFile);

  std::string sNewAddress;
  const bool bNotFound = sAnswer.find("not found") != std::string::npos;
  if (sAnswer.empty() || sAnswer == "\n") {
    std::printf("WARNING setting display IP to 127.0.0.1.\n");
    sNewAddress = "127.0.0.1";
  } else if (!bNotFound) {
    const size_t nAt = sAnswer.find("address ");
    if (nAt != std::string::npos) {
      sNewAddress = sAnswer.substr(nAt + 8);
      const size_t nEnd = sNewAddress.find('\n');
      if (nEnd != std::string::npos) sNewAddress.resize(nEnd);
    }
  } else if (sAnswer.find("local") == std::string::npos) {
    std::printf("ERROR setting DISPLAY, left unchanged as %s\n", sValue.c_str());
    return;
  } else {
    std::printf("WARNING setting DISPLAY to 127.0.0.1:%s\n", sScreen.c_str());
    sNewAddress = "127.0.0.1";
  }

  if (sNewAddress.size() > 5)
    nPutEnv("DISPLAY", Cstring((sNewAddress + ":" + sScreen).c_str()));
}

// ---------------------------------------------------------------------------
// Network address
// ---------------------------------------------------------------------------

ifreq* POMRIX_next_ifreq(ifreq* req) { return req + 1; }

int nPOMRIXGetIPAddress(Cstring* psIPAddress, int* a4nIPField) {
  Cstring sLocal;
  Cstring* psText = psIPAddress ? psIPAddress : &sLocal;
  *psText = "128.0.0.1";

  const int nMaxEntries = 20;
  int nStatus = -1;
  int nLastErrno = 0;
  const int nSocket = nOpenedKept([] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  if (nSocket < 0) {
    nLastErrno = errno;
    nStatus = -2;
  } else {
    struct ifreq aEntries[nMaxEntries];
    std::memset(aEntries, 0, sizeof aEntries);
    struct ifconf tConf;
    std::memset(&tConf, 0, sizeof tConf);
    tConf.ifc_len = static_cast<int>(sizeof aEntries);
    tConf.ifc_req = aEntries;
    if (ioctl(nSocket, SIOCGIFCONF, &tConf) < 0) {
      nLastErrno = errno;
      nStatus = -2;
    } else {
      int nCount = tConf.ifc_len / static_cast<int>(sizeof(struct ifreq));
      if (nCount > nMaxEntries) nCount = nMaxEntries;
      ifreq* pEntry = aEntries;
      for (int i = 0; i < nCount; ++i, pEntry = POMRIX_next_ifreq(pEntry)) {
        if (pEntry->ifr_addr.sa_family != AF_INET) continue;
        struct ifreq tQuery;
        std::memcpy(&tQuery, pEntry, sizeof tQuery);
        if (ioctl(nSocket, SIOCGIFFLAGS, &tQuery) < 0) {
          nLastErrno = errno;
          continue;
        }
        const int nFlags = tQuery.ifr_flags;
        if (!(nFlags & IFF_UP) || (nFlags & IFF_LOOPBACK) || (nFlags & IFF_POINTOPOINT)) continue;
        std::memcpy(&tQuery, pEntry, sizeof tQuery);
        if (ioctl(nSocket, SIOCGIFADDR, &tQuery) < 0) {
          nLastErrno = errno;
          nStatus = -1;
          continue;
        }
        struct sockaddr_in tAddr;
        std::memcpy(&tAddr, &tQuery.ifr_addr, sizeof tAddr);
        char acText[INET_ADDRSTRLEN];
        if (!inet_ntop(AF_INET, &tAddr.sin_addr, acText, sizeof acText)) {
          nLastErrno = errno;
          nStatus = -1;
          continue;
        }
        *psText = acText;
        nStatus = 0;
        break;
      }
    }
  }

  if (nStatus != 0)
    std::printf("ERROR in nPOMRIXGetIPAddress: %s (%d)\n", std::strerror(nLastErrno), nLastErrno);
  if (nSocket >= 0 && close(nSocket) != 0) {
    nLastErrno = errno;
    std::printf("ERROR in nPOMRIXGetIPAddress: %s (%d)\n", std::strerror(nLastErrno), nLastErrno);
    nStatus = -1;
  }

  if (a4nIPField) {
    const std::string sText(psText->string(), psText->length());
    size_t nStart = 0;
    for (int i = 0; i < 4; ++i) {
      a4nIPField[i] = 0;
      if (nStart == std::string::npos || nStart > sText.size()) continue;
      const size_t nDot = sText.find('.', nStart);
      a4nIPField[i] = std::atoi(sText.substr(nStart, nDot == std::string::npos ? std::string::npos
                                                                             : nDot - nStart)
                                    .c_str());
      nStart = nDot == std::string::npos ? std::string::npos : nDot + 1;
    }
  }
  return nStatus;
}

// ---------------------------------------------------------------------------
// Debug file
// ---------------------------------------------------------------------------

namespace {

FILE* s_fpDebugFile = nullptr;

Cstring s_sDebugFilePath;
Cstring s_sDebugEnvVarName;  // empty: debug output always enabled

bool bDebugEnabled() {
  if (s_sDebugEnvVarName.length() == 0) return true;
  double dValue = 0.0;
  return bGetEnv(s_sDebugEnvVarName, dValue);
}

}  // namespace

void set_debug_file_path(const Cstring& sPath) { s_sDebugFilePath = sPath; }

void set_debug_env_var_name(const Cstring& sVar) { s_sDebugEnvVarName = sVar; }

void create_debug_file() {
  if (!bDebugEnabled() || s_fpDebugFile || s_sDebugFilePath.length() == 0) return;
  nFileAppendVersion(s_sDebugFilePath, false);
  s_fpDebugFile = pFopenKept(s_sDebugFilePath.string(), "w");
}

void print_debug_string(const char* pc) {
  if (!bDebugEnabled() || !s_fpDebugFile) return;
  std::fprintf(s_fpDebugFile, "%s\n", pc ? pc : "");
  std::fflush(s_fpDebugFile);
}

void print_debug_string(const Cstring& s) { print_debug_string(s.string()); }

void close_debug_file() {
  if (!bDebugEnabled() || !s_fpDebugFile) return;
  std::fclose(s_fpDebugFile);
  s_fpDebugFile = nullptr;
}

void delete_debug_file() {
  if (!bDebugEnabled()) return;
  // Closed first when still open; deleted whether or not it was closed
  // before.
  if (s_fpDebugFile) {
    std::fclose(s_fpDebugFile);
    s_fpDebugFile = nullptr;
  }
  // The exact name only: a path holding "*" or "?" is not a pattern here.
  if (s_sDebugFilePath.length() > 0) nFileDeleteLiteral(s_sDebugFilePath);
}

// ---------------------------------------------------------------------------
// Banner
// ---------------------------------------------------------------------------

void vPrintCopyrightInfo() {
  const Cstring sModule = sPomrixGetModuleName();
  std::printf("\n%s:  Copyright (c) the Pomrix developers. All rights reserved.\n",
              sModule.string());
  std::printf("%s\n", g_pcPomrixVersion);
  std::printf("Acknowledgements are listed in the file ACKNOWLEDGEMENTS of the Pomrix installation.\n");
  std::printf("\n");
}
