// A start past its deadline whose program does not end when it is killed:
// its exec waits on a file system that took the read of the program's file
// and never answers (as a hung network file system does), where even
// SIGKILL waits.  The start still returns, with ETIMEDOUT, within the
// bound it gives the kill (two seconds), and the program ends once the file
// system lets go of it.  The file system is one of the test's own, in a
// mount namespace of the test's host: a FUSE server that answers what an
// exec asks before the read, and holds the read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pomrixsys_spawn.h"
#include "test_support.h"

using pomrix_test::ProcessEndsWithin;
using pomrix_test::ReadFile;
using pomrix_test::TempDir;
using pomrix_test::WaitStatusOfChild;
using pomrix_test::WriteFile;

namespace {

const uint64_t kFileNode = 2;
const char kFileName[] = "program";

// Sends the answer to request uUnique: an error, or the bytes of pv.
void Answer(int nFuse, uint64_t uUnique, int nError, const void* pv = nullptr, size_t n = 0) {
  struct fuse_out_header tHead;
  tHead.len = static_cast<uint32_t>(sizeof tHead + n);
  tHead.error = -nError;
  tHead.unique = uUnique;
  struct iovec atIo[2] = {{&tHead, sizeof tHead}, {const_cast<void*>(pv), n}};
  if (writev(nFuse, atIo, n > 0 ? 2 : 1) < 0) {
    // (The request was interrupted meanwhile: nothing to answer.)
  }
}

void FillAttr(uint64_t uNode, struct fuse_attr* pt) {
  std::memset(pt, 0, sizeof *pt);
  pt->ino = uNode;
  pt->mode = uNode == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0755);
  pt->nlink = uNode == FUSE_ROOT_ID ? 2 : 1;
  pt->size = uNode == FUSE_ROOT_ID ? 0 : 4096;
  pt->blocks = pt->size / 512;
  pt->uid = getuid();
  pt->gid = getgid();
  pt->blksize = 4096;
}

// The file system's server: a root folder that holds one executable file,
// whose reads it takes and never answers.  The first read's process goes
// to nTell.  It ends nHoldSeconds after its start, or when the file system
// is gone; its end aborts what is still asked of it.
int ServeAFileThatIsNeverRead(int nFuse, int nTell, int nHoldSeconds) {
  std::vector<char> ac(256 * 1024);
  const long long llUntil = llMonotonicNs() + nHoldSeconds * 1000000000LL;
  bool bTold = false;
  for (;;) {
    const long long llLeft = llUntil - llMonotonicNs();
    if (llLeft <= 0) return 0;
    struct pollfd tPoll = {nFuse, POLLIN, 0};
    const int nReady = poll(&tPoll, 1, static_cast<int>(std::min<long long>(llLeft / 1000000 + 1, 1000)));
    if (nReady < 0 && errno != EINTR) return 1;
    if (nReady <= 0) continue;
    const ssize_t nGot = read(nFuse, ac.data(), ac.size());
    if (nGot < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
    if (nGot < static_cast<ssize_t>(sizeof(struct fuse_in_header))) return 0;  // unmounted
    struct fuse_in_header tIn;
    std::memcpy(&tIn, ac.data(), sizeof tIn);
    const char* pcArg = ac.data() + sizeof tIn;
    switch (tIn.opcode) {
      case FUSE_INIT: {
        struct fuse_init_in tInit;
        std::memcpy(&tInit, pcArg, sizeof tInit);
        struct fuse_init_out tOut;
        std::memset(&tOut, 0, sizeof tOut);
        tOut.major = FUSE_KERNEL_VERSION;
        tOut.minor = std::min<uint32_t>(tInit.minor, FUSE_KERNEL_MINOR_VERSION);
        tOut.max_readahead = tInit.max_readahead;
        tOut.max_background = 1;
        tOut.congestion_threshold = 1;
        tOut.max_write = 4096;
        Answer(nFuse, tIn.unique, 0, &tOut, sizeof tOut);
        break;
      }
      case FUSE_LOOKUP: {
        if (tIn.nodeid != FUSE_ROOT_ID || std::strcmp(pcArg, kFileName) != 0) {
          Answer(nFuse, tIn.unique, ENOENT);
          break;
        }
        struct fuse_entry_out tOut;
        std::memset(&tOut, 0, sizeof tOut);
        tOut.nodeid = kFileNode;
        tOut.entry_valid = 3600;
        tOut.attr_valid = 3600;
        FillAttr(kFileNode, &tOut.attr);
        Answer(nFuse, tIn.unique, 0, &tOut, sizeof tOut);
        break;
      }
      case FUSE_GETATTR: {
        struct fuse_attr_out tOut;
        std::memset(&tOut, 0, sizeof tOut);
        tOut.attr_valid = 3600;
        FillAttr(tIn.nodeid, &tOut.attr);
        Answer(nFuse, tIn.unique, 0, &tOut, sizeof tOut);
        break;
      }
      case FUSE_OPEN: {
        struct fuse_open_out tOut;
        std::memset(&tOut, 0, sizeof tOut);
        tOut.fh = 1;
        Answer(nFuse, tIn.unique, 0, &tOut, sizeof tOut);
        break;
      }
      case FUSE_READ:
        // Held: never answered.
        if (!bTold) {
          const int32_t nPid = static_cast<int32_t>(tIn.pid);
          bTold = write(nTell, &nPid, sizeof nPid) == static_cast<ssize_t>(sizeof nPid);
        }
        break;
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        break;  // no answer is wanted
      case FUSE_FLUSH:
      case FUSE_RELEASE:
        Answer(nFuse, tIn.unique, 0);
        break;
      default:
        Answer(nFuse, tIn.unique, ENOSYS);
        break;
    }
  }
}

// The process the server says read the file, or -1 when it tells none
// within a minute.
pid_t ReaderFrom(int nTold) {
  struct pollfd tPoll = {nTold, POLLIN, 0};
  int32_t nPid = -1;
  if (poll(&tPoll, 1, 60000) != 1 || read(nTold, &nPid, sizeof nPid) != static_cast<ssize_t>(sizeof nPid)) return -1;
  return static_cast<pid_t>(nPid);
}

}  // namespace

// Through a keeper: at the deadline the keeper is killed and its program
// with it, but a program held in its exec by the file system stays, and
// with it the pipe that tells the keeper's end; the start returns within
// its bound all the same, tells ETIMEDOUT, and the program ends once the
// file system lets it go.  (A plain start cannot be bounded so: its
// deadline is looked at once posix_spawn returns, at the program's exec.)
TEST(SpawnDeadline, AProgramThatOutlivesTheKillAtItsDeadlineDoesNotHoldTheStart) {
  if (eSpawnWayNow() == eSpawnWay::kPlain) GTEST_SKIP() << "programs start plainly here";
  // The server holds the read far longer than the start may take.
  const int nHoldSeconds = 90;
  const long long llMostStartNs = 30 * 1000000000LL;
  TempDir dir;
  const std::string sReport = dir.file("report"), sMount = dir.file("mnt");
  ASSERT_EQ(mkdir(sMount.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(sReport, ""));
  std::string sWhy;
  const int nStatus = WaitStatusOfChild([&]() {
    alarm(nHoldSeconds + 60);
    // The file system is seen in this host's mount namespace only.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    const int nFuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (nFuse < 0) return 77;
    const std::string sOptions = "fd=" + std::to_string(nFuse) + ",rootmode=40000,user_id=" + std::to_string(getuid()) +
                                 ",group_id=" + std::to_string(getgid()) + ",default_permissions";
    if (mount("pomrix-test", sMount.c_str(), "fuse", MS_NOSUID | MS_NODEV, sOptions.c_str()) != 0) return 77;
    int anTell[2];
    if (pipe2(anTell, O_CLOEXEC) != 0) return 1;
    const pid_t nServer = fork();
    if (nServer < 0) return 2;
    if (nServer == 0) {
      close(anTell[0]);
      _exit(ServeAFileThatIsNeverRead(nFuse, anTell[1], nHoldSeconds));
    }
    close(nFuse);
    close(anTell[1]);

    const std::string sProgram = sMount + "/" + kFileName;
    const CspawnProgram oProgram(sProgram, {sProgram}, false);
    CchildProcess oChild;
    const long long llFrom = llMonotonicNs();
    const int nErr = oChild.nStart(oProgram, nullptr, 0, llFrom + 500 * 1000000LL);
    const long long llTook = llMonotonicNs() - llFrom;
    std::string s = "start: " + std::to_string(nErr) + "\n";
    s += llTook < llMostStartNs ? std::string("returned within the bound\n")
                                : "returned after " + std::to_string(llTook / 1000000) + " ms\n";
    s += oChild.bRunning() ? "running\n" : "not running\n";
    // The program, held in its exec, ends once the server is gone.
    const pid_t nReader = ReaderFrom(anTell[0]);
    kill(nServer, SIGKILL);
    waitpid(nServer, nullptr, 0);
    umount2(sMount.c_str(), MNT_DETACH);
    if (nReader <= 0) s += "no read of the program's file\n";
    else s += ProcessEndsWithin(nReader, 60000) ? "program ended\n" : "program still running\n";
    return WriteFile(sReport, s) ? 0 : 3;
  });
  if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 77)
    GTEST_SKIP() << "no file system of the test's own can be mounted here";
  ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "wait status " << nStatus;
  EXPECT_EQ(ReadFile(sReport), "start: " + std::to_string(ETIMEDOUT) +
                                   "\nreturned within the bound\nnot running\nprogram ended\n");
}
