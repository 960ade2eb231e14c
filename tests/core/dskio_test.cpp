// Block file I/O by unit number: status and message of every operation.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dskio.h"
#include "test_support.h"

namespace {

using pomrix_test::ReadFile;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

// The status starts at 99, a value none of the tests expect, so a call that returned without
// setting it would show up as a mismatch. The name travels with an explicit length.
int nOpenRead(int nUnit, const std::string& sName) {
  int nLen = static_cast<int>(sName.size());
  int nStat = 99;
  dskbor(&nUnit, sName.c_str(), &nLen, &nStat);
  return nStat;
}

// Works like nOpenRead, with one more argument passed by address, nSize, which every test here
// leaves at 0.
int nOpenWrite(int nUnit, const std::string& sName) {
  int nLen = static_cast<int>(sName.size());
  int nSize = 0;
  int nStat = 99;
  dskbow(&nUnit, sName.c_str(), &nLen, &nSize, &nStat);
  return nStat;
}

// Hands back the raw status: 0 when all nBytes arrived, the byte count when fewer did, and -1 when
// none did or the read failed.
int nRead(int nUnit, char* pcBuf, int nBytes) {
  int nStat = 99;
  dskbr(&nUnit, pcBuf, &nBytes, &nStat);
  return nStat;
}

// Success is 0, not the number of bytes written, so callers compare with 0 and not with nBytes.
int nWrite(int nUnit, const char* pcBuf, int nBytes) {
  int nStat = 99;
  dskbw(&nUnit, pcBuf, &nBytes, &nStat);
  return nStat;
}

int nCloseRead(int nUnit) {
  int nStat = 99;
  dskbcr(&nUnit, &nStat);
  return nStat;
}

int nCloseWrite(int nUnit) {
  int nStat = 99;
  dskbcw(&nUnit, &nStat);
  return nStat;
}

// Runs f with standard error captured; returns what was written to it.
template <class F>
std::string sStderrOf(F f) {
  // Google Test allows one stderr capture at a time, so f must not start a capture of its own.
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

TEST(Dskio, ShortReadsReportEndOfFile) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.file("a.img"), std::string(100, 'q')));
  ASSERT_EQ(nOpenRead(1, dir.file("a.img")), 0);
  std::vector<char> buf(512, 0);
  int nStat = 0;
  // Asking 512 bytes of a 100-byte file gives status 100. A positive status is therefore a short
  // read with usable data, not an error code.
  std::string sErr = sStderrOf([&] { nStat = nRead(1, buf.data(), 512); });
  EXPECT_EQ(nStat, 100);
  EXPECT_EQ(sErr, "!***INFO in DSKBR, end-of-file!\n");
  EXPECT_EQ(buf[99], 'q');
  // With nothing left the status is -1 under the same INFO message, so only the status tells an
  // empty read from a partial one.
  sErr = sStderrOf([&] { nStat = nRead(1, buf.data(), 512); });
  EXPECT_EQ(nStat, -1);
  EXPECT_EQ(sErr, "!***INFO in DSKBR, end-of-file!\n");
  EXPECT_EQ(nCloseRead(1), 0);
}

TEST(Dskio, WriteThenReadBack) {
  TempDir dir;
  const std::string sName = dir.file("blocks.bin");
  std::string sData(1024, '\0');
  // Because 7 is odd, i * 7 modulo 256 runs through every byte value, zero and newline included,
  // so code that treated the data as text would damage it.
  for (size_t i = 0; i < sData.size(); ++i) sData[i] = static_cast<char>(i * 7);

  ASSERT_EQ(nOpenWrite(4, sName), 0);
  int nWriteUnit = 4;
  EXPECT_NE(pFdskfile(&nWriteUnit), nullptr);
  // The close runs inside the capture too, since a failed flush at that point would also have to
  // stay silent for the check below to pass.
  std::string sErr = sStderrOf([&] {
    EXPECT_EQ(nWrite(4, sData.data(), 512), 0);
    EXPECT_EQ(nWrite(4, sData.data() + 512, 512), 0);
    EXPECT_EQ(nCloseWrite(4), 0);
  });
  EXPECT_EQ(sErr, "");
  EXPECT_EQ(ReadFile(sName), sData);

  ASSERT_EQ(nOpenRead(2, sName), 0);
  int nUnit = 2;
  FILE* pF = pFdskfile(&nUnit);
  ASSERT_NE(pF, nullptr);
  // The seek moves the same stream that nRead uses, so the next read starts at byte 512 without
  // any call that sets a position.
  ASSERT_EQ(std::fseek(pF, 512, SEEK_SET), 0);  // callers position through the stream
  std::vector<char> buf(512);
  // This read ends exactly at the end of the file and still gives 0 with no message: end-of-file
  // is reported only when a read comes up short.
  sErr = sStderrOf([&] { EXPECT_EQ(nRead(2, buf.data(), 512), 0); });
  EXPECT_EQ(sErr, "");
  EXPECT_EQ(std::string(buf.data(), 512), sData.substr(512));
  EXPECT_EQ(nCloseRead(2), 0);
  EXPECT_EQ(pFdskfile(&nUnit), nullptr);
}

// Failing operations: each gives its status and its message.
TEST(Dskio, StatusTable) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.file("x"), std::string("abc")));
  char acBuf[16];
  // A row holds its call as a function so that it runs later, inside the stderr capture, and not
  // while the table is being built.
  struct Case {
    const char* pcWhat;
    std::function<int()> call;
    int nStatus;
    std::string sMessage;
  };
  const std::string sMissing = dir.file("missing.img");
  const std::string sNoDir = dir.file("nodir/out.img");
  // The rows form one sequence on unit 3 and depend on their order: each starts from the state the
  // row before it left. The read after the failed open, for instance, shows that such an open
  // leaves the unit closed.
  const std::vector<Case> cases = {
      {"read, unit not open", [&] { return nRead(3, acBuf, 4); }, -1,
       "!***ERROR in DSKBR, no file open!\n"},
      {"write, unit not open", [&] { return nWrite(3, acBuf, 4); }, -1,
       "!***ERROR in DSKBW, no file open!\n"},
      {"close read, never opened", [&] { return nCloseRead(3); }, -1,
       "!***ERROR in DSKBCR, file not open, cannot close!\n"},
      {"close write, never opened", [&] { return nCloseWrite(3); }, -1,
       "!***ERROR in DSKBCW, file not open, cannot close!\n"},
      {"open missing file", [&] { return nOpenRead(3, sMissing); }, -2,
       "!***ERROR in DSKBOR, could not open file " + sMissing + "\n"},
      {"read after failed open", [&] { return nRead(3, acBuf, 4); }, -1,
       "!***ERROR in DSKBR, no file open!\n"},
      {"open for writing fails", [&] { return nOpenWrite(3, sNoDir); }, -2,
       "!***ERROR in DSKBOW, could not open file " + sNoDir + "\n"},
      {"open for read", [&] { return nOpenRead(3, dir.file("x")); }, 0, ""},
      {"close read", [&] { return nCloseRead(3); }, 0, ""},
      {"close read twice", [&] { return nCloseRead(3); }, -1,
       "!***ERROR in DSKBCR, file not open, cannot close!\n"},
      {"open for write", [&] { return nOpenWrite(3, dir.file("w")); }, 0, ""},
      {"write of 0 bytes", [&] { return nWrite(3, acBuf, 0); }, -1,
       "!***ERROR in DSKBW, writing error\n"},
      {"write of 3 bytes", [&] { return nWrite(3, "xyz", 3); }, 0, ""},
      {"close write", [&] { return nCloseWrite(3); }, 0, ""},
      {"close write twice", [&] { return nCloseWrite(3); }, -1,
       "!***ERROR in DSKBCW, file not open, cannot close!\n"},
  };
  for (const Case& c : cases) {
    int nStat = 0;
    std::string sErr = sStderrOf([&] { nStat = c.call(); });
    EXPECT_EQ(nStat, c.nStatus) << c.pcWhat;
    EXPECT_EQ(sErr, c.sMessage) << c.pcWhat;
  }
  // Only the 3-byte write reached the file. The 0-byte write before it returned -1 but left the
  // unit open and usable.
  EXPECT_EQ(ReadFile(dir.file("w")), "xyz");
}

// Transfers that fail outright, and a write unit whose buffered data cannot
// reach the file: the failure shows in the status, never as success.
TEST(Dskio, FailedTransfersAndCloses) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.file("r"), std::string("abcdef")));
  char acBuf[8];
  struct Case {
    const char* pcWhat;
    std::function<int()> call;
    int nStatus;
    std::string sMessage;
  };
  // Unit 2 stays open for writing through the whole table and is closed only after the loop, while
  // unit 1 is closed in the last fixed row so that the rows added below can reuse it.
  std::vector<Case> cases = {
      {"open for write", [&] { return nOpenWrite(2, dir.file("w")); }, 0, ""},
      {"read from a write unit", [&] { return nRead(2, acBuf, 4); }, -1,
       "!***ERROR in DSKBR, reading error.\n"},
      {"open for read", [&] { return nOpenRead(1, dir.file("r")); }, 0, ""},
      {"write to a read unit", [&] { return nWrite(1, "xyz", 3); }, -1,
       "!***ERROR in DSKBW, writing error\n"},
      {"close read", [&] { return nCloseRead(1); }, 0, ""},
  };
  // A device that takes no data: the write is only buffered, and the data is
  // lost when the buffer is flushed, here by a flush of every stream made
  // elsewhere in the program before the unit is closed.
  if (pomrix_test::FileExists("/dev/full")) {
    cases.push_back({"open a full device", [&] { return nOpenWrite(1, "/dev/full"); }, 0, ""});
    // The three bytes fit in the stream's buffer, so nothing has reached the device yet and the
    // write still reports 0.
    cases.push_back({"buffered write", [&] { return nWrite(1, "xyz", 3); }, 0, ""});
    // A failed flush sets the stream's error indicator, and a later fclose with nothing left to
    // write need not report that failure itself. The row always returns 0 because only the
    // following close is under test.
    cases.push_back({"flush of every stream", [] { std::fflush(nullptr); return 0; }, 0, ""});
    cases.push_back({"close reports the lost data", [&] { return nCloseWrite(1); }, -1,
                     "!***ERROR in DSKBCW, writing error on close!\n"});
    cases.push_back({"unit is free afterwards", [&] { return nCloseWrite(1); }, -1,
                     "!***ERROR in DSKBCW, file not open, cannot close!\n"});
  }
  for (const Case& c : cases) {
    int nStat = 0;
    std::string sErr = sStderrOf([&] { nStat = c.call(); });
    EXPECT_EQ(nStat, c.nStatus) << c.pcWhat;
    EXPECT_EQ(sErr, c.sMessage) << c.pcWhat;
  }
  // Frees unit 2 for later tests, since units are shared by the whole process. Its status and any
  // message are dropped.
  sStderrOf([] { nCloseWrite(2); });
  EXPECT_EQ(ReadFile(dir.file("r")), "abcdef");
}

// Opening a unit that is still open releases its earlier stream, so repeated
// opens without a close do not use up descriptors.
TEST(Dskio, ReopeningAUnitReleasesTheEarlierStream) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.file("a"), std::string("AAAA")));
  ASSERT_TRUE(WriteFile(dir.file("b"), std::string("BBBB")));
  // F_GETFD fails on a descriptor that is not open and changes nothing on one that is, so adding
  // up the comparisons counts the open descriptors below 1024.
  auto nOpenFds = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
    return n;
  };
  ASSERT_EQ(nOpenRead(1, dir.file("a")), 0);
  // The baseline already includes unit 1's stream, so the count must stay equal after the reopens
  // and fall by one after the close.
  const int nBefore = nOpenFds();
  // Odd i opens "a" and the last i is 49, which is why the read below expects "AAAA".
  for (int i = 0; i < 50; ++i) ASSERT_EQ(nOpenRead(1, dir.file(i % 2 ? "a" : "b")), 0);
  EXPECT_EQ(nOpenFds(), nBefore);
  char acBuf[4];
  EXPECT_EQ(nRead(1, acBuf, 4), 0);
  EXPECT_EQ(std::string(acBuf, 4), "AAAA");  // the last open wins
  EXPECT_EQ(nCloseRead(1), 0);
  EXPECT_EQ(nOpenFds(), nBefore - 1);
}

TEST(Dskio, UnitsOutsideOneToFourAreRefused) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.file("x"), std::string("abc")));
  char acBuf[4];
  // 0 and 5 lie just outside the range, while -1 and INT_MAX would upset index arithmetic done
  // before a range check.
  for (int nUnit : {0, 5, -1, INT_MAX}) {
    std::vector<std::function<int()>> calls = {
        [&] { return nOpenRead(nUnit, dir.file("x")); },
        [&] { return nOpenWrite(nUnit, dir.file("y")); },
        [&] { return nRead(nUnit, acBuf, 4); },
        [&] { return nWrite(nUnit, acBuf, 4); },
        [&] { return nCloseRead(nUnit); },
        [&] { return nCloseWrite(nUnit); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
      int nStat = 0;
      std::string sErr = sStderrOf([&] { nStat = calls[i](); });
      EXPECT_EQ(nStat, -1) << "unit " << nUnit << " call " << i;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The rest of the message is left open because it differs between the functions.
      EXPECT_EQ(sErr.rfind("!***ERROR in ", 0), 0u) << "unit " << nUnit << " call " << i;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(pFdskfile(&nUnit), nullptr);
    testing::internal::GetCapturedStderr();
  }
  // A refused open for writing must not create the file either.
  EXPECT_FALSE(pomrix_test::FileExists(dir.file("y")));
}

TEST(Dskio, NameIsTheGivenLengthAndTheBufferIsKept) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.file("img"), std::string("data")));
  // The extra text follows the name with no terminator between them, so code that ignored nLen
  // would look for a file ending in "imgGARBAGE", which does not exist.
  std::string sBuf = dir.file("img") + "GARBAGE";
  const std::string sBefore = sBuf;
  int nUnit = 1;
  int nLen = static_cast<int>(dir.file("img").size());
  int nStat = 99;
  dskbor(&nUnit, &sBuf[0], &nLen, &nStat);
  EXPECT_EQ(nStat, 0);
  EXPECT_EQ(sBuf, sBefore);
  char acBuf[4];
  EXPECT_EQ(nRead(1, acBuf, 4), 0);
  EXPECT_EQ(std::string(acBuf, 4), "data");
  EXPECT_EQ(nCloseRead(1), 0);
}

TEST(Dskio, OnlyTheExactNameStdinAttachesStandardInput) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.file("stdin_0001.img"), std::string("file")));
  ASSERT_TRUE(WriteFile(dir.file("stdin.img"), std::string("file")));
  char acCwd[4096];
  ASSERT_NE(getcwd(acCwd, sizeof(acCwd)), nullptr);
  // The names must begin with "stdin" itself, so they are given without a directory and the test
  // moves to where the files are.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  int nUnit = 2;
  for (const char* pcName : {"stdin_0001.img", "stdin.img"}) {
    EXPECT_EQ(nOpenRead(2, pcName), 0) << pcName;
    FILE* pF = pFdskfile(&nUnit);
    EXPECT_NE(pF, stdin) << pcName;
    char acBuf[4];
    EXPECT_EQ(nRead(2, acBuf, 4), 0) << pcName;
    EXPECT_EQ(nCloseRead(2), 0);
  }
  ASSERT_EQ(chdir(acCwd), 0);

  EXPECT_EQ(nOpenRead(2, "stdin"), 0);
  EXPECT_EQ(pFdskfile(&nUnit), stdin);
  // Closing leaves standard input attached and open, with status 0.
  EXPECT_EQ(nCloseRead(2), 0);
  // The stream is still reachable through the unit here, unlike an ordinary file or standard
  // output, where pFdskfile gives null after the close.
  EXPECT_EQ(pFdskfile(&nUnit), stdin);
  EXPECT_NE(fcntl(0, F_GETFD), -1);
  // A new open of the unit replaces the attachment.
  ASSERT_EQ(nOpenWrite(2, dir.file("z")), 0);
  EXPECT_NE(pFdskfile(&nUnit), stdin);
  EXPECT_EQ(nCloseWrite(2), 0);
}

TEST(Dskio, StdoutUnitIsFlushedAndDetachedNotClosed) {
  TempDir dir;
  char acCwd[4096];
  ASSERT_NE(getcwd(acCwd, sizeof(acCwd)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  int nUnit = 3;
  // A name that only begins with "stdout" is a file.
  EXPECT_EQ(nOpenWrite(3, "stdout_x.img"), 0);
  EXPECT_NE(pFdskfile(&nUnit), stdout);
  EXPECT_EQ(nWrite(3, "abc", 3), 0);
  EXPECT_EQ(nCloseWrite(3), 0);
  ASSERT_EQ(chdir(acCwd), 0);
  EXPECT_EQ(ReadFile(dir.file("stdout_x.img")), "abc");

  // The capture redirects descriptor 1 and leaves the stdout stream object the same, so the
  // pointer comparison below still holds.
  testing::internal::CaptureStdout();
  EXPECT_EQ(nOpenWrite(3, "stdout"), 0);
  EXPECT_EQ(pFdskfile(&nUnit), stdout);
  EXPECT_EQ(nWrite(3, "hello", 5), 0);
  EXPECT_EQ(nCloseWrite(3), 0);
  EXPECT_EQ(pFdskfile(&nUnit), nullptr);
  // Writing after the unit is closed shows that the stream itself survived. The captured text must
  // hold both parts in order.
  std::fputs(" still open", stdout);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello still open");
  EXPECT_NE(fcntl(1, F_GETFD), -1);
}

}  // namespace

// The files of the units are closed on exec, so that a program another
// thread starts gets none of them, and at 3 or above: in a program that
// has closed its standard descriptors (as daemons do), what it writes to
// standard output or error would otherwise go into the unit's file.
TEST(Dskio, UnitFilesAreClosedOnExecAndAtThreeOrAbove) {
  TempDir oDir;
  const std::string sOut = oDir.file("out.bin");
  const std::string sIn = oDir.file("in.bin");
  ASSERT_TRUE(WriteFile(sIn, "input bytes"));
  // Takes the unit by value so that its address can go to pFdskfile. A unit without a stream
  // counts as a failure.
  auto Kept = [](int nUnit) {
    FILE* pF = pFdskfile(&nUnit);
    if (pF == nullptr) return false;
    const int nFlags = fcntl(fileno(pF), F_GETFD);
    return fileno(pF) >= 3 && nFlags >= 0 && (nFlags & FD_CLOEXEC) != 0;
  };
  for (const bool bClosed : {false, true}) {
    SCOPED_TRACE(bClosed ? "standard descriptors closed" : "standard descriptors open");
    // The closes happen in a child so that the test process keeps its own standard descriptors.
    // The return values 1 to 6 mark the step that failed.
    const int nStatus = pomrix_test::WaitStatusOfChild([&] {
      if (bClosed) {
        // A new descriptor takes the lowest free number, so after these closes a plain open would
        // get 0, 1 or 2.
        close(0);
        close(1);
        close(2);
      }
      if (nOpenWrite(1, sOut) != 0 || !Kept(1)) return 1;
      if (nOpenRead(2, sIn) != 0 || !Kept(2)) return 2;
      // Output of the program's own while both are open.
      if (bClosed) {
        std::printf("program output\n");
        std::fflush(stdout);
        // Both raw writes must fail, because descriptors 1 and 2 should still be closed. Success
        // would mean that a file had landed on one of them.
        if (write(1, "raw output\n", 11) != -1 || write(2, "raw error\n", 10) != -1) return 3;
      }
      const char acData[] = "unit data";
      if (nWrite(1, acData, 9) != 0 || nCloseWrite(1) != 0) return 4;
      char acIn[11] = {};
      if (nRead(2, acIn, 11) != 0 || std::string(acIn, 11) != "input bytes") return 5;
      if (nCloseRead(2) != 0) return 6;
      return 0;
    });
    EXPECT_EQ(0, nStatus) << "wait status " << nStatus;
    // Both rounds write the same file, so the second also shows that opening for writing replaces
    // the old contents: appending would leave "unit data" twice.
    EXPECT_EQ("unit data", ReadFile(sOut));
  }
}
