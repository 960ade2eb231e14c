// Images and header files written in a folder that other accounts may
// write: an image's temporary file is the one made exclusively for it,
// written through the descriptor of that making, and only that file takes
// the image's name; a link (or another file) put under the temporary name
// meanwhile is never written through, and never becomes the image. A file
// written under its own name never goes through another account's link
// planted there.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <thread>

#include "Cimage.h"
#include "Cimage_header.h"
#include "dskio.h"
#include "pomrixsys_fd.h"
#include "pomrixsys_files.h"
#include "test_support.h"

namespace {

using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::ScopedReadEnvironment;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

// A small image whose pixels tell it from another.
void vFill(Cimage& o, unsigned short uBase) {
  for (int i = 0; i < 4 * 3; ++i) o.m_The_Data.pui[i] = static_cast<unsigned short>(uBase + i);
}

// Quiet: the writes tell what they do on standard output.
template <class F>
int nQuiet(F f) {
  testing::internal::CaptureStdout();
  const int n = f();
  testing::internal::GetCapturedStdout();
  return n;
}

// The temporary file is opened exactly once (by its exclusive making) and
// written through that descriptor: no second open of the name, which
// another account could by then have turned into a link.
TEST(ImageWriteLinks, TemporaryFileOpenedOnceByItsMaking) {
  ScopedReadEnvironment oEnv;
  TempDir oDir;
  const int nWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(nWatch, 0);
  ASSERT_GE(inotify_add_watch(nWatch, oDir.path().c_str(), IN_OPEN | IN_CREATE | IN_MOVED_FROM), 0);
  Cimage oOut(4, 3);
  vFill(oOut, 100);
  const std::string sName = oDir.file("w.img");
  ASSERT_EQ(0, nQuiet([&] { return oOut.nWrite(Cstring(sName.c_str())); }));
  int nCreates = 0, nOpens = 0, nMoves = 0;
  alignas(struct inotify_event) char acEvents[8192];
  ssize_t nGot;
  while ((nGot = read(nWatch, acEvents, sizeof acEvents)) > 0) {
    for (char* pc = acEvents; pc < acEvents + nGot;) {
      const struct inotify_event* p = reinterpret_cast<const struct inotify_event*>(pc);
      if (p->len > 0 && std::string(p->name) == "w.imgTMP") {
        if (p->mask & IN_CREATE) ++nCreates;
        if (p->mask & IN_OPEN) ++nOpens;
        if (p->mask & IN_MOVED_FROM) ++nMoves;
      }
      pc += sizeof(struct inotify_event) + p->len;
    }
  }
  close(nWatch);
  EXPECT_EQ(1, nCreates);
  EXPECT_EQ(1, nOpens) << "the temporary name was opened again after its making";
  EXPECT_EQ(1, nMoves);
  Cimage oIn(Cstring(sName.c_str()));
  ASSERT_TRUE(oIn.bIsAvailable());
  EXPECT_EQ(0, std::memcmp(oOut.m_The_Data.pv, oIn.m_The_Data.pv, 4 * 3 * 2));
}

// Another account's program puts a link to a file of root's under the
// temporary name, again and again, while images are written: the linked
// file is never written, and a write that succeeds leaves the image
// itself (a regular file) under the name; one that meets the link fails.
TEST(ImageWriteLinks, LinkPutUnderTheTemporaryNameIsNeverWritten) {
  ScopedReadEnvironment oEnv;
  ScopedEnv oOverwrite("POMRIX_OVERWRITE", "1");  // no backups to pile up
  TempDir oDir;
  TempDir oElsewhere;
  const std::string sVictim = oElsewhere.file("precious");
  ASSERT_TRUE(WriteFile(sVictim, "root's own bytes\n"));
  const std::string sName = oDir.file("w.img");
  const std::string sTemp = sName + "TMP";
  std::atomic<bool> bStop(false);
  const int nWatch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(nWatch, 0);
  ASSERT_GE(inotify_add_watch(nWatch, oDir.path().c_str(), IN_CREATE | IN_CLOSE_WRITE), 0);
  // Whenever the temporary name is made or closed, a link takes its place
  // (a rename, as another account may do in a folder without the sticky
  // bit). Bounded: it ends when the writes are done.
  std::thread oRacer([&] {
    const std::string sLink = oDir.file("link");
    alignas(struct inotify_event) char acEvents[4096];
    while (!bStop.load()) {
      struct pollfd tPoll = {nWatch, POLLIN, 0};
      if (poll(&tPoll, 1, 100) <= 0) continue;
      const ssize_t nGot = read(nWatch, acEvents, sizeof acEvents);
      bool bSeen = false;
      for (char* pc = acEvents; nGot > 0 && pc < acEvents + nGot;) {
        const struct inotify_event* p = reinterpret_cast<const struct inotify_event*>(pc);
        if (p->len > 0 && std::string(p->name) == "w.imgTMP") bSeen = true;
        pc += sizeof(struct inotify_event) + p->len;
      }
      if (!bSeen) continue;
      unlink(sLink.c_str());
      if (symlink(sVictim.c_str(), sLink.c_str()) == 0) rename(sLink.c_str(), sTemp.c_str());
    }
  });
  int nSucceeded = 0;
  for (int i = 0; i < 300; ++i) {
    Cimage oOut(4, 3);
    vFill(oOut, static_cast<unsigned short>(i));
    if (nQuiet([&] { return oOut.nWrite(Cstring(sName.c_str())); }) != 0) continue;
    ++nSucceeded;
    struct stat tStat;
    ASSERT_EQ(0, lstat(sName.c_str(), &tStat));
    EXPECT_TRUE(S_ISREG(tStat.st_mode)) << "write " << i << " left a link as the image";
    Cimage oIn(Cstring(sName.c_str()));
    ASSERT_TRUE(oIn.bIsAvailable()) << "write " << i;
    EXPECT_EQ(0, std::memcmp(oOut.m_The_Data.pv, oIn.m_The_Data.pv, 4 * 3 * 2)) << "write " << i;
    if (ReadFile(sVictim) != "root's own bytes\n") break;
  }
  bStop.store(true);
  oRacer.join();
  close(nWatch);
  EXPECT_EQ("root's own bytes\n", ReadFile(sVictim));
  // (How many writes met the link depends on the machine's timing; none
  // may have written through it.)
  std::printf("%d of 300 writes succeeded beside the racer\n", nSucceeded);
}

// The pieces: the exclusive making never opens what is planted under the
// name, and a unit given its descriptor writes that file, whatever the
// name comes to name.
TEST(ImageWriteLinks, ExclusiveDescriptorWrittenWhateverItsNameBecomes) {
  TempDir oDir;
  const std::string sVictim = oDir.file("victim");
  ASSERT_TRUE(WriteFile(sVictim, "keep"));
  const std::string sTemp = oDir.file("t.imgTMP");
  ASSERT_EQ(0, symlink(sVictim.c_str(), sTemp.c_str()));
  errno = 0;
  EXPECT_EQ(-1, nFileCreateExclusiveOpen(Cstring(sTemp.c_str()), 0666));
  EXPECT_EQ(EEXIST, errno);
  ASSERT_EQ(0, unlink(sTemp.c_str()));

  const int nFd = nFileCreateExclusiveOpen(Cstring(sTemp.c_str()), 0666);
  ASSERT_GE(nFd, 3);
  const int nFlags = fcntl(nFd, F_GETFD);
  EXPECT_TRUE(nFlags >= 0 && (nFlags & FD_CLOEXEC) != 0);
  const CownedFd oKept(dup(nFd));
  EXPECT_TRUE(bFileNameIsFd(Cstring(sTemp.c_str()), oKept.n()));
  // The name is taken over by a link before a byte is written.
  const std::string sLink = oDir.file("l");
  ASSERT_EQ(0, symlink(sVictim.c_str(), sLink.c_str()));
  ASSERT_EQ(0, rename(sLink.c_str(), sTemp.c_str()));
  EXPECT_FALSE(bFileNameIsFd(Cstring(sTemp.c_str()), oKept.n()));
  int nUnit = 1, nStat = 99;
  dskbowfd(&nUnit, nFd, &nStat);
  ASSERT_EQ(0, nStat);
  int nLen = 5;
  dskbw(&nUnit, "bytes", &nLen, &nStat);
  EXPECT_EQ(0, nStat);
  dskbcw(&nUnit, &nStat);
  EXPECT_EQ(0, nStat);
  EXPECT_EQ("keep", ReadFile(sVictim));
  struct stat tStat;
  ASSERT_EQ(0, fstat(oKept.n(), &tStat));
  EXPECT_EQ(5, tStat.st_size);

  // A descriptor that is none is refused with a status, as a failed open.
  nStat = 99;
  testing::internal::CaptureStderr();
  dskbowfd(&nUnit, -1, &nStat);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(-2, nStat);
}

// A temporary file had with its descriptor is read and written through it;
// its name is only for removing it.
TEST(ImageWriteLinks, TemporaryNameWithItsDescriptor) {
  TempDir oDir;
  ScopedEnv oTmp("TMPDIR", nullptr);
  int nFd = -7;
  const Cstring sName = sFileGetTempName(oDir.path().c_str(), "QMKIL", &nFd);
  ASSERT_GT(sName.length(), 0);
  ASSERT_GE(nFd, 3);
  const CownedFd oFd(nFd);
  struct stat tStat;
  ASSERT_EQ(0, fstat(nFd, &tStat));
  EXPECT_EQ(0600u, tStat.st_mode & 0777);
  EXPECT_TRUE(bFileNameIsFd(sName, nFd));
  EXPECT_EQ(0, nFileDeleteLiteral(sName));
  int nNone = -7;
  EXPECT_EQ(0, sFileGetTempName("/no/such/dir", "X", &nNone).length());
  EXPECT_EQ(-1, nNone);
}

// A header file written in a shared folder where another account has put
// a link under its name: to a file that does not exist yet (which the
// versioned backup does not move aside), and, with backups off, to one
// that does. The link's target is neither made nor written; the write
// fails. The account's own link is followed as ever.
TEST(ImageWriteLinks, HeaderFileNeverWrittenThroughAnotherAccountsLink) {
  if (geteuid() != 0) GTEST_SKIP() << "links of another account are made by the super-user";
  ScopedReadEnvironment oEnv;
  TempDir oDir;
  TempDir oElsewhere;
  const std::string sShared = oDir.file("beamline");
  ASSERT_EQ(0, mkdir(sShared.c_str(), 0700));
  ASSERT_EQ(0, chmod(sShared.c_str(), 0775));
  const std::string sName = sShared + "/run.head";
  struct tCase {
    const char* pcWhat;
    bool bVictimExists;
    bool bOverwrite;
    uid_t nLinkOwner;
    bool bWritten;
  };
  const tCase atCases[] = {{"another account's link to a new file", false, false, 54321, false},
                           {"another account's link to a file, backups off", true, true, 54321, false},
                           {"own link to a new file", false, false, 0, true}};
  for (const tCase& c : atCases) {
    SCOPED_TRACE(c.pcWhat);
    const std::string sVictim = oElsewhere.file("victim");
    unlink(sVictim.c_str());
    unlink(sName.c_str());
    if (c.bVictimExists) {
      ASSERT_TRUE(WriteFile(sVictim, "root's own bytes\n"));
    }
    ASSERT_EQ(0, symlink(sVictim.c_str(), sName.c_str()));
    ASSERT_EQ(0, lchown(sName.c_str(), c.nLinkOwner, c.nLinkOwner));
    std::unique_ptr<ScopedEnv> poOverwrite(c.bOverwrite ? new ScopedEnv("POMRIX_OVERWRITE", "1") : nullptr);
    Cimage_header oH;
    oH.nReplaceValue(Cstring("PROBE_TEXT"), Cstring("kept text"));
    testing::internal::CaptureStderr();
    const int nStat = nQuiet([&] { return oH.nWrite(Cstring(sName.c_str())); });
    testing::internal::GetCapturedStderr();
    if (c.bWritten) {
      EXPECT_EQ(0, nStat);
      EXPECT_NE(std::string::npos, ReadFile(sVictim).find("PROBE_TEXT=kept text;"));
    } else {
      EXPECT_NE(0, nStat);
      EXPECT_EQ(c.bVictimExists, access(sVictim.c_str(), F_OK) == 0);
      if (c.bVictimExists) {
        EXPECT_EQ("root's own bytes\n", ReadFile(sVictim));
      }
    }
  }
}

}  // namespace
