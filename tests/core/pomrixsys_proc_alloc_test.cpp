// nRunProgram when the memory it needs cannot be had: the allocation fails
// before anything is opened or started, so no descriptor stays open and no
// child is left running unwaited for.  This program's allocations of a
// megabyte or more fail while a test asks for it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "pomrixsys.h"
#include "test_support.h"

using pomrix_test::FileExists;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

std::atomic<bool> g_bRefuseLarge{false};

}  // namespace

// The replacements below hand out malloc's memory and give it back to free;
// g++ takes the free of what its inlined operator new returned for a
// mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t nBytes) {
  if (g_bRefuseLarge.load() && nBytes >= (std::size_t(1) << 20)) throw std::bad_alloc();
  if (void* p = std::malloc(nBytes == 0 ? 1 : nBytes)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }

TEST(RunProgramOutOfMemory, NothingIsLeftOpenOrRunning) {
  TempDir oDir;
  const std::string sIn = oDir.file("in");
  ASSERT_TRUE(WriteFile(sIn, "x\n"));
  struct {
    const char* pcWhat;
    bool bStderrToo;
    bool bStdin;
  } astCases[] = {
      {"bounded output", false, false},
      {"bounded output and error", true, false},
      {"bounded output, input from a file", false, true},
  };
  for (const auto& st : astCases) {
    SCOPED_TRACE(st.pcWhat);
    const std::string sOut = oDir.file("out");
    const int nBefore = pomrix_test::OpenDescriptors();
    ASSERT_GT(nBefore, 0);
    g_bRefuseLarge = true;
    bool bThrown = false;
    try {
      nRunProgram({"sleep", "1"}, sOut.c_str(), st.bStderrToo, st.bStdin ? sIn.c_str() : nullptr,
                  1 << 20);
    } catch (const std::bad_alloc&) {
      bThrown = true;
    }
    g_bRefuseLarge = false;
    EXPECT_TRUE(bThrown);
    int nStatus = 0;
    errno = 0;
    EXPECT_EQ(-1, waitpid(-1, &nStatus, WNOHANG)) << "a child was started";
    EXPECT_EQ(ECHILD, errno);
    EXPECT_EQ(nBefore, pomrix_test::OpenDescriptors());
    EXPECT_FALSE(FileExists(sOut));
  }
  // With memory, the same call runs.
  const std::string sOut = oDir.file("out");
  EXPECT_EQ(0, nRunProgram({"sh", "-c", "echo done"}, sOut.c_str(), false, nullptr, 1 << 20));
  EXPECT_EQ("done\n", pomrix_test::ReadFile(sOut));
}
