// Inputs that once crashed, hung or overran a reader under the fuzzer are
// kept under regressions/<target>/ and fed again to the same entry function
// the fuzz target calls; each must come back (with any status) cleanly,
// which the sanitizer build checks for memory faults as well.

#include <dirent.h>
#include <bzlib.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <cstdlib>
#include <string>
#include <vector>

#include "Cimage.h"
#include "fuzz_entries.h"
#include "test_support.h"

namespace {

struct Target {
  const char* pcName;
  int (*pfnEntry)(const uint8_t*, size_t);
};

const Target s_aoTargets[] = {
    {"image", pomrix_fuzz::nFuzzImage},           {"header", pomrix_fuzz::nFuzzHeader},
    {"pck", pomrix_fuzz::nFuzzPck},               {"reflnlist", pomrix_fuzz::nFuzzReflnlist},
    {"scanbitmap", pomrix_fuzz::nFuzzScanBitmap}, {"spatial", pomrix_fuzz::nFuzzSpatial},
    {"cbfdecode", pomrix_fuzz::nFuzzCbfDecode},   {"unpack", pomrix_fuzz::nFuzzUnpack}};

void PrintTo(const Target& oTarget, std::ostream* pOut) { *pOut << oTarget.pcName; }

std::vector<std::string> FilesIn(const std::string& sDir) {
  std::vector<std::string> vec;
  DIR* pDir = opendir(sDir.c_str());
  if (pDir == nullptr) return vec;
  while (dirent* pEntry = readdir(pDir)) {
    std::string sName = pEntry->d_name;
    if (sName.empty() || sName[0] == '.') continue;
    vec.push_back(sDir + "/" + sName);
  }
  closedir(pDir);
  std::sort(vec.begin(), vec.end());
  return vec;
}

int Feed(const Target& oTarget, const std::string& sBytes) {
  testing::internal::CaptureStdout();
  int nStat =
      oTarget.pfnEntry(reinterpret_cast<const uint8_t*>(sBytes.data()), sBytes.size());
  testing::internal::GetCapturedStdout();
  return nStat;
}

class FuzzRegressions : public testing::TestWithParam<Target> {
 protected:
  void SetUp() override { pomrix_fuzz::vPrepareProcess(false); }
};

TEST_P(FuzzRegressions, SavedInputsAreHandled) {
  const Target& oTarget = GetParam();
  std::vector<std::string> vecFiles =
      FilesIn(std::string(POMRIX_FUZZ_REGRESSIONS) + "/" + oTarget.pcName);
  if (vecFiles.empty()) GTEST_SKIP() << "no saved inputs for " << oTarget.pcName;
  for (const std::string& sFile : vecFiles) {
    SCOPED_TRACE(sFile);
    std::string sBytes = pomrix_test::ReadFile(sFile);
    ASSERT_FALSE(sBytes.empty());
    Feed(oTarget, sBytes);
  }
}

// Whatever the input, the private files an entry makes are gone afterwards,
// and no reader leaves a file of its own beside them.
TEST_P(FuzzRegressions, LeavesNoFilesBehind) {
  const Target& oTarget = GetParam();
  pomrix_test::TempDir oDir;
  pomrix_test::ScopedEnv oTmp("TMPDIR", oDir.path().c_str());
  const std::string asInputs[] = {
      "", std::string(1, '\0'), "{\nHEADER_BYTES=  512;\nSIZE1=2;\nSIZE2=2;\n}\n",
      std::string("\x01") + "DATA 1 2 3 4 5 6 7 SPATIAL 512\n1 2 3\n",
      std::string(600, '\xff')};
  for (const std::string& sInput : asInputs) {
    Feed(oTarget, sInput);
    EXPECT_TRUE(FilesIn(oDir.path()).empty()) << oTarget.pcName << " left files";
  }
}

// The image entry reads what it is given as it stands: whatever the bytes
// (a gzip stream here), no decompressing child is started.  Stand-ins for
// the decompressors that leave a mark show it, and show that a read of a
// name ending in ".Z" (whose decompressor is a program) does start one.
TEST(FuzzImageEntry, CompressedBytesStartNoDecompressor) {
  pomrix_fuzz::vPrepareProcess(false);
  pomrix_test::TempDir oDir;
  const std::string sMark = oDir.file("decompressor-ran");
  mkdir(oDir.file("bin").c_str(), 0700);
  for (const char* pcTool : {"gunzip", "zcat", "bunzip2"}) {
    const std::string sTool = oDir.file(std::string("bin/") + pcTool);
    ASSERT_TRUE(pomrix_test::WriteFile(sTool, "#!/bin/sh\ntouch '" + sMark + "'\nexit 1\n"));
    ASSERT_EQ(0, chmod(sTool.c_str(), 0700));
  }
  const char* pcPath = std::getenv("PATH");
  const std::string sPath = oDir.file("bin") + ":" + (pcPath != nullptr ? pcPath : "/usr/bin:/bin");
  pomrix_test::ScopedEnv oPath("PATH", sPath.c_str());

  const std::string sImage = oDir.file("small.img");
  const std::string sBytes = "{\nHEADER_BYTES=  512;\nSIZE1=2;\nSIZE2=2;\n}\n";
  ASSERT_TRUE(pomrix_test::WriteFile(sImage, sBytes));
  ASSERT_EQ(0, pomrix_test::RunProgram({"gzip", "-n", "-k", sImage}));
  Feed(s_aoTargets[0], pomrix_test::ReadFile(sImage + ".gz"));
  EXPECT_FALSE(pomrix_test::FileExists(sMark));

  ASSERT_TRUE(pomrix_test::WriteFile(sImage + ".Z", pomrix_test::ReadFile(sImage + ".gz")));
  Cimage oImage;
  testing::internal::CaptureStdout();
  EXPECT_NE(0, oImage.nRead(Cstring((sImage + ".Z").c_str())));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(pomrix_test::FileExists(sMark));
}

// A bzip2 input whose copy passes the unpack entry's bound of 16 MiB with
// its blocks in the pool: the decoding of one block after another and the
// parallel one stop writing at different sizes (pieces against blocks),
// which the library throws away with the copy; the entry holds them to
// what it keeps (the outcome), not to where each stopped.
TEST(FuzzUnpackEntry, BothDecodingsPastTheBoundAgree) {
  // Blocks of 100 kB of two bits a byte: some 25 kB each compressed, enough
  // to be the pool's.
  std::string sPlain = pomrix_test::Pattern(size_t(17) << 20);
  for (char& c : sPlain) c = static_cast<char>('a' + (c & 3));
  std::string sPacked(sPlain.size() / 3, '\0');
  unsigned nPacked = static_cast<unsigned>(sPacked.size());
  ASSERT_EQ(BZ_OK, BZ2_bzBuffToBuffCompress(&sPacked[0], &nPacked, &sPlain[0],
                                            static_cast<unsigned>(sPlain.size()), 1, 0, 0));
  sPacked.resize(nPacked);
  // The first byte: bzip2, and two threads besides.
  const std::string sInput = std::string(1, '\1') + sPacked;
  EXPECT_EXIT(
      {
        pomrix_fuzz::nFuzzUnpack(reinterpret_cast<const uint8_t*>(sInput.data()), sInput.size());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressions, testing::ValuesIn(s_aoTargets),
                         [](const testing::TestParamInfo<Target>& oInfo) {
                           return std::string(oInfo.param.pcName);
                         });

}  // namespace
