// The converter: option parsing, output names, contrast window, grey
// mapping, progress bar, and whole conversions of generated frames whose
// JPEG files are decoded and compared block by block.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <jpeglib.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Cimage.h"
#include "pomrix2jpg.h"
#include "test_support.h"

namespace {

using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;

const std::string s_sUsage =
    "usage: pomrix2jpeg [-a] [-c min max] [-f type] [-h] [-s x y] image_filename\n"
    "         [image_filenames]\n"
    "\n"
    "-a           : Use automatic contrast values.  This is the default.\n"
    "-d directory : Name of output directory for JPEG files\n"
    "-c min max   : Use specified values as the miniumum and maximum contrast values.\n"
    "-f type      : Type of filter to use when resampling.  Valid values are\n"
    "               Bell,Box,BSpline,Triangle.  If not specified, Triangle is used.\n"
    "-h           : Prints this help output \n"
    "-s x y       : Size of output JPEG, in x and y directions.  If not specified,\n"
    "               the output JPEG will be 256x256 pixels. \n"
    "                  x,y < 0 => binned image (-2 => 2 pixel binning)\n"
    "                  x,y = 0 => use input image size\n"
    "                  x,y > 0 => size of output JPEG, in pixels\n"
    "\n"
    " Example: pomrix2jpeg -f Box -s 100 100 Image0001.osc\n"
    "          creates a 100x100 pixel JPEG from Image0001.osc, using a Box \n"
    "          resampling filter\n"
    "\n";

// Header keywords read by the image model must not come from the environment.
class ConverterTest : public ::testing::Test {
 protected:
  void SetUp() override { vResetOptions(); }
  void TearDown() override { vResetOptions(); }
  static void vResetOptions() {
    xSize = 256;
    ySize = 256;
    useAverage = true;
    filterType = 0;
    lowContrast = 0;
    highContrast = 0;
    OutputDirectory.clear();
  }
  ScopedEnv m_e1{"SIZE1", nullptr}, m_e2{"SIZE2", nullptr}, m_e3{"Data_type", nullptr},
      m_e4{"COMPRESSION", nullptr}, m_e5{"KORVA_COMPRESSION_RATIO", nullptr},
      m_e6{"SATURATED_VALUE", nullptr}, m_e7{"BYTE_ORDER", nullptr}, m_e8{"TYPE", nullptr},
      m_e9{"TMPDIR", nullptr}, m_e10{"POMRIX_IMAGE_APPLYMASK", nullptr};
};

std::vector<std::string> Parse(std::vector<std::string> asArgs) {
  asArgs.insert(asArgs.begin(), "pomrix2jpeg");
  std::vector<char*> apc;
  for (std::string& s : asArgs) apc.push_back(&s[0]);
  apc.push_back(nullptr);
  std::vector<std::string> asNames;
  ParseCommandLine(static_cast<int>(asArgs.size()), apc.data(), asNames);
  return asNames;
}

TEST_F(ConverterTest, OptionsAreParsedInOrder) {
  TempDir oDir;
  struct Case {
    std::vector<std::string> asArgs;
    std::vector<std::string> asNames;
    int nX, nY, nFilter, nLow, nHigh;
    bool bAverage;
    std::string sOutDir;
  };
  const std::string sFile = oDir.file("plain");
  ASSERT_TRUE(pomrix_test::WriteFile(sFile, std::string("x")));
  const std::vector<Case> aCases = {
      {{"a.img"}, {"a.img"}, 256, 256, 0, 0, 0, true, ""},
      {{"-c", "10x", "200", "a"}, {"a"}, 256, 256, 0, 10, 200, false, ""},
      {{"-c", " -3", "4", "-a", "a"}, {"a"}, 256, 256, 0, -3, 4, true, ""},
      {{"-f", "Bell", "a"}, {"a"}, 256, 256, 1, 0, 0, true, ""},
      {{"-f", "Box", "a", "-f", "bell"}, {"a"}, 256, 256, 2, 0, 0, true, ""},
      {{"-f", "BSpline", "a"}, {"a"}, 256, 256, 3, 0, 0, true, ""},
      {{"-f", "Box", "-f", "Triangle", "a"}, {"a"}, 256, 256, 0, 0, 0, true, ""},
      {{"-s", "0", "0", "a", "-s", "-7", "12"}, {"a"}, -7, 12, 0, 0, 0, true, ""},
      {{"-q", "a", "-", "b"}, {"-q", "a", "-", "b"}, 256, 256, 0, 0, 0, true, ""},
      {{"-d", oDir.path(), "a"}, {"a"}, 256, 256, 0, 0, 0, true, oDir.path()},
      {{"x", "-d", sFile, "y"}, {"x", "y"}, 256, 256, 0, 0, 0, true, sFile},
  };
  for (const Case& c : aCases) {
    vResetOptions();
    std::string sLabel;
    for (const std::string& s : c.asArgs) sLabel += s + " ";
    EXPECT_EQ(Parse(c.asArgs), c.asNames) << sLabel;
    EXPECT_EQ(xSize, c.nX) << sLabel;
    EXPECT_EQ(ySize, c.nY) << sLabel;
    EXPECT_EQ(filterType, c.nFilter) << sLabel;
    EXPECT_EQ(useAverage, c.bAverage) << sLabel;
    if (!c.bAverage || c.nLow != 0) {
      EXPECT_EQ(lowContrast, c.nLow) << sLabel;
      EXPECT_EQ(highContrast, c.nHigh) << sLabel;
    }
    EXPECT_EQ(OutputDirectory, c.sOutDir) << sLabel;
  }
}

#ifdef POMRIX2JPEG_PATH
TEST_F(ConverterTest, UsageErrorsEndWithStatusOne) {
  struct Case {
    std::vector<std::string> asArgs;
    std::string sMessage;  // before the usage text
  };
  const std::vector<Case> aCases = {
      {{}, "No image files to convert.\n\n"},
      {{"-a", "-s", "1", "1"}, "No image files to convert.\n\n"},
      {{"a.img", "-h", "b.img"}, ""},
      {{"-c", "10"}, "Missing value(s) specified for -c option.\n\n"},
      {{"a", "-c", "x", "1"}, ""},
      {{"a", "-c", "1", "y"}, ""},
      {{"a", "-s", "5"}, "Missing value(s) specified for -s option.\n\n"},
      {{"a", "-s", "5", "z"}, ""},
      {{"a", "-d"}, "No value specified for -d option.\n\n"},
      {{"a", "-f"}, "No value specified for -f option.\n\n"},
      {{"-d", "/no/such/dir", "a"}, "Output directory /no/such/dir does not exist.\n\n"},
  };
  for (const Case& c : aCases) {
    std::vector<std::string> asArgv = {POMRIX2JPEG_PATH};
    asArgv.insert(asArgv.end(), c.asArgs.begin(), c.asArgs.end());
    std::string sOut;
    EXPECT_EQ(pomrix_test::RunProgram(asArgv, &sOut), 1) << c.sMessage;
    EXPECT_EQ(sOut, c.sMessage + s_sUsage);
  }
}
#endif

TEST_F(ConverterTest, OutputDimensionsAndNames) {
  EXPECT_EQ(nOutputDimension(0, 3000), 3000);
  EXPECT_EQ(nOutputDimension(100, 3000), 100);
  EXPECT_EQ(nOutputDimension(-2, 3000), 1500);
  EXPECT_EQ(nOutputDimension(-7, 3000), 428);
  EXPECT_EQ(nOutputDimension(-2147483647 - 1, 3000), 0);

  char acCwd[4096];
  ASSERT_NE(getcwd(acCwd, sizeof acCwd), nullptr);
  const std::string sCwd = acCwd;
  EXPECT_STREQ(sJPEGOutputName(Cstring("scan.001.img")).string(), (sCwd + "/scan.jpg").c_str());
  EXPECT_STREQ(sJPEGOutputName(Cstring("/a/b/noext")).string(), "/a/b/noext.jpg");
  EXPECT_STREQ(sJPEGOutputName(Cstring("/a/b/.hidden")).string(), "/a/b/.jpg");
  EXPECT_STREQ(sJPEGOutputName(Cstring("sub/x.y.z")).string(), (sCwd + "/sub/x.jpg").c_str());
  OutputDirectory = "/out";
  EXPECT_STREQ(sJPEGOutputName(Cstring("/a/b/scan.001.img")).string(), "/out/scan.jpg");
  OutputDirectory = "/out/";
  EXPECT_STREQ(sJPEGOutputName(Cstring("scan.img")).string(), "/out/scan.jpg");
}

// An image that is not a regular file has its JPEG in the working folder
// (never in /dev or /proc), unless -d names another.
TEST_F(ConverterTest, AStreamsJPEGIsInTheWorkingFolder) {
  TempDir oDir;
  const std::string sFifo = oDir.file("feed.img");
  ASSERT_EQ(mkfifo(sFifo.c_str(), 0600), 0);
  int anPipe[2];
  ASSERT_EQ(pipe(anPipe), 0);
  const std::string sPipeFd = std::to_string(anPipe[0]);
  char acCwd[4096];
  ASSERT_NE(getcwd(acCwd, sizeof acCwd), nullptr);
  const std::string sCwd = acCwd;
  const std::pair<std::string, std::string> aCases[] = {
      {"/dev/stdin", "stdin.jpg"},
      {"stdin", "stdin.jpg"},
      {"/dev/null", "null.jpg"},
      {"/proc/self/fd/" + sPipeFd, sPipeFd + ".jpg"},
      {"/dev/fd/" + sPipeFd, sPipeFd + ".jpg"},
      {sFifo, "feed.jpg"},
      {oDir.path() + "/.", ".jpg"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.first);
    OutputDirectory.clear();
    EXPECT_EQ(sCwd + "/" + c.second, sJPEGOutputName(Cstring(c.first.c_str())).string());
    OutputDirectory = "/out";
    EXPECT_EQ("/out/" + c.second, sJPEGOutputName(Cstring(c.first.c_str())).string());
  }
  // A regular file's, and a missing name's, beside it.
  OutputDirectory.clear();
  const std::string sFile = oDir.file("frame.1.img");
  ASSERT_TRUE(pomrix_test::WriteFile(sFile, "x"));
  EXPECT_EQ(oDir.file("frame.jpg"), sJPEGOutputName(Cstring(sFile.c_str())).string());
  EXPECT_EQ(oDir.file("gone.jpg"),
            sJPEGOutputName(Cstring(oDir.file("gone.img").c_str())).string());
  close(anPipe[0]);
  close(anPipe[1]);
}

// The line that tells of n images whose JPEGs would each have the name
// sShared and so take their images' whole names (sFile for sFirst, ...).
std::string JPEGNamesNote(int n, const std::string& sShared, const std::string& sFile,
                          const std::string& sFirst) {
  return "JPEG names: " + std::to_string(n) + " images would each give " + sShared +
         ", so each JPEG takes its image's whole name (" + sFile + " for " + sFirst + ", ...)";
}

// The JPEGs of the images of one run: the short name where no other image
// shares it, the whole name where images would share one, a refusal where
// they still do or where the JPEG would be an image of the run, one
// conversion for the same image named twice, and no part in the names for
// a JPEG file named among the images.
TEST_F(ConverterTest, JPEGNamesOfARun) {
  TempDir oDir;
  const std::string D = oDir.path() + "/";
  for (const char* pc : {"run1", "run2", "out", "sub", "p", "q", "r"})
    ASSERT_EQ(mkdir((D + pc).c_str(), 0700), 0);
  for (const char* pc :
       {"scan.001.img", "xtal.0001", "xtal.0002", "xtal.0003", "other.img", "c.cbf", "c.cbf.gz",
        "run1/image_1.cbf", "d.img.Z", "d.2.img.bz2", "sub/a.1", "sub/a.2", "one.img", "w.img",
        "x.jpg", "a.0001.jpg", "a.0001", "a.0002", "k.img", "y.jpg", "y.img", "v.img",
        "xtal.0001.gz", "p/x.img", "q/x.img", "r/x.2.img", "scan_10:30:01.img",
        "other_11:00:01.img", "a]b.img", "c\\d.img", "s:1.0001", "s:1.0002", "q.0001", "q.0002"})
    ASSERT_TRUE(pomrix_test::WriteFile(D + pc, "x")) << pc;
  // Files that begin with the JPEG mark: earlier previews, or not.
  for (const char* pc : {"w.jpg", "v.cbf", "v.2.img"})
    ASSERT_TRUE(pomrix_test::WriteFile(D + pc, std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10)));
  // The same file in a second folder.
  ASSERT_EQ(link((D + "run1/image_1.cbf").c_str(), (D + "run2/image_1.cbf").c_str()), 0);
  ASSERT_TRUE(pomrix_test::WriteFile(D + "run2/image_2.cbf", "x"));
  ASSERT_TRUE(pomrix_test::WriteFile(D + "run1/image_2.cbf", "y"));
  // k.jpg is another name of the image k.img; lnk names the image y.jpg.
  ASSERT_EQ(link((D + "k.img").c_str(), (D + "k.jpg").c_str()), 0);
  ASSERT_EQ(symlink((D + "y.jpg").c_str(), (D + "lnk").c_str()), 0);
  char acCwd[4096];
  ASSERT_NE(getcwd(acCwd, sizeof acCwd), nullptr);
  const std::string C = std::string(acCwd) + "/";
  struct Want {
    std::string sPath;
    int nSameAs = -1, nTakenBy = -1, nIsImage = -1;
    bool bJPEGFile = false;
  };
  const Want kJPEGFile = {"", -1, -1, -1, true};
  const struct {
    const char* pcName;
    std::string sOutDir;
    std::vector<std::string> asNames;
    std::vector<Want> aoWant;
    std::vector<std::string> asNotes;
  } aCases[] = {
      {"a lone image", "", {D + "scan.001.img"}, {{D + "scan.jpg"}}, {}},
      {"frames numbered after a dot",
       "",
       {D + "xtal.0001", D + "other.img", D + "xtal.0002", D + "xtal.0003"},
       {{D + "xtal.0001.jpg"}, {D + "other.jpg"}, {D + "xtal.0002.jpg"}, {D + "xtal.0003.jpg"}},
       {JPEGNamesNote(3, D + "xtal.jpg", "xtal.0001.jpg", D + "xtal.0001")}},
      {"numbered frames, one of them twice in two forms",
       "",
       {D + "xtal.0001", D + "xtal.0002", D + "xtal.0001.gz"},
       {{D + "xtal.0001.jpg"}, {D + "xtal.0002.jpg"}, {D + "xtal.0001.jpg", -1, 0}},
       {JPEGNamesNote(2, D + "xtal.jpg", "xtal.0001.jpg", D + "xtal.0001")}},
      {"a frame beside its compressed copy",
       "",
       {D + "c.cbf", D + "c.cbf.gz"},
       {{D + "c.jpg"}, {D + "c.jpg", -1, 0}},
       {}},
      {"compression suffixes",
       "",
       {D + "d.img.Z", D + "d.2.img.bz2"},
       {{D + "d.img.jpg"}, {D + "d.2.img.jpg"}},
       {JPEGNamesNote(2, D + "d.jpg", "d.img.jpg", D + "d.img.Z")}},
      {"one base name in two folders",
       "",
       {D + "run1/image_2.cbf", D + "run2/image_2.cbf"},
       {{D + "run1/image_2.jpg"}, {D + "run2/image_2.jpg"}},
       {}},
      {"one base name in two folders, with -d",
       D + "out",
       {D + "run1/image_2.cbf", D + "run2/image_2.cbf"},
       {{D + "out/image_2.jpg"}, {D + "out/image_2.jpg", -1, 0}},
       {}},
      {"one base name in two folders and another name, with -d",
       D + "out",
       {D + "p/x.img", D + "q/x.img", D + "r/x.2.img"},
       {{D + "out/x.img.jpg"}, {D + "out/x.img.jpg", -1, 0}, {D + "out/x.2.img.jpg"}},
       {JPEGNamesNote(2, D + "out/x.jpg", "x.img.jpg", D + "p/x.img")}},
      {"one folder by two names",
       "",
       {D + "sub/a.1", D + "run1/../sub/a.2"},
       {{D + "sub/a.1.jpg"}, {D + "run1/../sub/a.2.jpg"}},
       {JPEGNamesNote(2, D + "sub/a.jpg", "a.1.jpg", D + "sub/a.1")}},
      {"the same image twice",
       "",
       {D + "one.img", D + "sub/../one.img", D + "one.img"},
       {{D + "one.jpg"}, {D + "one.jpg", 0}, {D + "one.jpg", 0}},
       {}},
      {"one file in two folders",
       "",
       {D + "run1/image_1.cbf", D + "run2/image_1.cbf"},
       {{D + "run1/image_1.jpg"}, {D + "run2/image_1.jpg"}},
       {}},
      {"one file in two folders, with -d",
       D + "out",
       {D + "run1/image_1.cbf", D + "run2/image_1.cbf"},
       {{D + "out/image_1.jpg"}, {D + "out/image_1.jpg", 0}},
       {}},
      {"a missing name twice",
       "",
       {D + "gone.img", D + "gone.img"},
       {{D + "gone.jpg"}, {D + "gone.jpg", 0}},
       {}},
      {"standard input twice",
       "",
       {"/dev/stdin", "/dev/stdin"},
       {{C + "stdin.jpg"}, {C + "stdin.jpg", -1, 0}},
       {}},
      // A JPEG path that is an image of the run is refused.
      {"an image whose JPEG is itself", "", {D + "x.jpg"}, {{D + "x.jpg", -1, -1, 0}}, {}},
      {"an image whose JPEG is itself, by another spelling",
       "",
       {D + "sub/../x.jpg"},
       {{D + "sub/../x.jpg", -1, -1, 0}},
       {}},
      {"an image whose JPEG is itself, with -d its folder",
       D + "sub/..",
       {D + "x.jpg"},
       {{D + "sub/../x.jpg", -1, -1, 0}},
       {}},
      {"an image whose JPEG is another name of its file",
       "",
       {D + "k.img"},
       {{D + "k.jpg", -1, -1, 0}},
       {}},
      {"an image whose JPEG is the file another image's link names",
       "",
       {D + "lnk", D + "y.img"},
       {{D + "lnk.jpg"}, {D + "y.jpg", -1, -1, 0}},
       {}},
      {"an image whose whole name is another image",
       "",
       {D + "a.0001.jpg", D + "a.0001", D + "a.0002"},
       {{D + "a.0001.jpg.jpg"}, {D + "a.0001.jpg", -1, -1, 0}, {D + "a.0002.jpg"}},
       {JPEGNamesNote(3, D + "a.jpg", "a.0001.jpg.jpg", D + "a.0001.jpg")}},
      {"an image whose whole name is a later image",
       "",
       {D + "a.0001", D + "a.0002", D + "a.0001.jpg"},
       {{D + "a.0001.jpg", -1, -1, 2}, {D + "a.0002.jpg"}, {D + "a.0001.jpg.jpg"}},
       {JPEGNamesNote(3, D + "a.jpg", "a.0002.jpg", D + "a.0002")}},
      {"an image whose whole name is a missing name of the run",
       "",
       {D + "q.0001", D + "q.0001.jpg", D + "q.0002"},
       {{D + "q.0001.jpg", -1, -1, 1}, {D + "q.0001.jpg.jpg"}, {D + "q.0002.jpg"}},
       {JPEGNamesNote(3, D + "q.jpg", "q.0001.jpg.jpg", D + "q.0001.jpg")}},
      // Files that begin with the JPEG mark are no images.
      {"an earlier preview named again",
       "",
       {D + "w.img", D + "w.jpg"},
       {{D + "w.jpg"}, kJPEGFile},
       {}},
      {"JPEG files whatever their names",
       "",
       {D + "v.cbf", D + "v.img", D + "v.2.img", D + "v.cbf"},
       {kJPEGFile, {D + "v.jpg"}, kJPEGFile, kJPEGFile},
       {}},
      // Only "/" separates folders.
      {"names with ':', ']' and '\\'",
       "",
       {D + "scan_10:30:01.img", D + "a]b.img", D + "c\\d.img", "t:1.img"},
       {{D + "scan_10:30:01.jpg"}, {D + "a]b.jpg"}, {D + "c\\d.jpg"}, {C + "t:1.jpg"}},
       {}},
      {"names with ':', with -d",
       D + "out",
       {D + "scan_10:30:01.img", D + "other_11:00:01.img"},
       {{D + "out/scan_10:30:01.jpg"}, {D + "out/other_11:00:01.jpg"}},
       {}},
      {"numbered frames with ':'",
       "",
       {D + "s:1.0001", D + "s:1.0002"},
       {{D + "s:1.0001.jpg"}, {D + "s:1.0002.jpg"}},
       {JPEGNamesNote(2, D + "s:1.jpg", "s:1.0001.jpg", D + "s:1.0001")}},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcName);
    OutputDirectory = c.sOutDir;
    std::vector<std::string> asNotes;
    const std::vector<JPEGPlan> aoPlan = PlanJPEGNames(c.asNames, &asNotes);
    ASSERT_EQ(c.aoWant.size(), aoPlan.size());
    for (size_t i = 0; i < aoPlan.size(); ++i) {
      EXPECT_EQ(c.aoWant[i].sPath, aoPlan[i].sPath.string()) << i;
      EXPECT_EQ(c.aoWant[i].nSameAs, aoPlan[i].nSameAs) << i;
      EXPECT_EQ(c.aoWant[i].nTakenBy, aoPlan[i].nTakenBy) << i;
      EXPECT_EQ(c.aoWant[i].nIsImage, aoPlan[i].nIsImage) << i;
      EXPECT_EQ(c.aoWant[i].bJPEGFile, aoPlan[i].bJPEGFile) << i;
    }
    EXPECT_EQ(c.asNotes, asNotes);
  }
}

// The look for the JPEG mark reads regular files only: a FIFO that holds
// the mark keeps it, and is an image (a stream) of the run.
TEST_F(ConverterTest, TheLookForTheJPEGMarkReadsNoStream) {
  TempDir oDir;
  const std::string sFifo = oDir.file("feed.jpg");
  ASSERT_EQ(mkfifo(sFifo.c_str(), 0600), 0);
  // Held open for reading and writing, so that no open of it waits.
  const int nFd = open(sFifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(nFd, 0);
  ASSERT_EQ(write(nFd, "\xFF\xD8\xFF", 3), 3);
  std::vector<std::string> asNotes;
  const std::vector<JPEGPlan> aoPlan = PlanJPEGNames({sFifo, "/dev/null"}, &asNotes);
  ASSERT_EQ(2u, aoPlan.size());
  EXPECT_FALSE(aoPlan[0].bJPEGFile);
  EXPECT_FALSE(aoPlan[1].bJPEGFile);
  char acBack[4] = {};
  EXPECT_EQ(3, read(nFd, acBack, sizeof acBack));
  EXPECT_EQ(std::string("\xFF\xD8\xFF"), std::string(acBack, 3));
  close(nFd);
}

TEST(GreyMapping, Table) {
  struct Case {
    float fValue;
    int nLow, nHigh;
    unsigned char auc[3];
  };
  const float fSat = 65535.0f;
  const Case aCases[] = {
      {65535.0f, 0, 70000, {255, 0, 0}},    // saturated, inside the window
      {65535.0f, 0, 100, {255, 0, 0}},      // saturated, above it
      {101.0f, 0, 100, {0, 0, 0}},          // above high
      {-1.0f, 0, 100, {255, 255, 255}},     // below low
      {0.0f, 0, 255, {255, 255, 255}},      // at low
      {100.0f, 0, 255, {155, 155, 155}},    // inside
      {100.9f, 0, 255, {155, 155, 155}},    // steps truncated
      {255.0f, 0, 255, {0, 0, 0}},          // at high: 255 steps
      {50.0f, 50, 50, {255, 255, 255}},     // zero-width window
      {51.0f, 50, 50, {0, 0, 0}},
      {75.0f, 100, 50, {0, 0, 0}},          // high below low: above 50 black
      {30.0f, 100, 50, {255, 255, 255}},    // below 50 white
      {50.0f, 100, 50, {255, 255, 255}},
  };
  for (const Case& c : aCases) {
    const float fStep = static_cast<float>(c.nHigh - c.nLow) / 255.0f;
    unsigned char auc[3] = {1, 2, 3};
    vMapGreyPixel(c.fValue, fSat, c.nLow, c.nHigh, fStep, auc);
    EXPECT_EQ(auc[0], c.auc[0]) << c.fValue << " in " << c.nLow << ".." << c.nHigh;
    EXPECT_EQ(auc[1], c.auc[1]) << c.fValue << " in " << c.nLow << ".." << c.nHigh;
    EXPECT_EQ(auc[2], c.auc[2]) << c.fValue << " in " << c.nLow << ".." << c.nHigh;
  }
  // At high the step count is 254 or 255, whichever the float step gives.
  unsigned char auc[3];
  const float fStep = 1000.0f / 255.0f;
  vMapGreyPixel(1000.0f, fSat, 0, 1000, fStep, auc);
  EXPECT_EQ(auc[0], 255 - static_cast<int>(1000.0f / fStep));
  EXPECT_LE(auc[0], 1);
}

std::unique_ptr<Cimage> MakeFloat(int nW, int nH, const std::vector<float>& af) {
  auto po = std::make_unique<Cimage>(nW, nH, eImage_realIEEE, Cstring(""));
  po->nSetHeader(nullptr);
  for (int i = 0; i < nW * nH; ++i) po->nSetPixel(i % nW, i / nW, af[static_cast<size_t>(i)]);
  return po;
}

std::string Contrast(Cimage& o, int* pnLow, int* pnHigh) {
  testing::internal::CaptureStdout();
  GetContrastValues(*pnLow, *pnHigh, o);
  std::cout.flush();
  return testing::internal::GetCapturedStdout();
}

TEST_F(ConverterTest, ContrastWindow) {
  // 4 x 4; the last column and row (5000) are not counted.  Inside: one 0,
  // seven 30, one 60: average 30, deviation 15, low nint(7.5) = 8, high
  // 30 + 75 = 105 narrowed to the maximum 60.
  auto po = MakeFloat(4, 4, {0, 30, 30, 5000, 30, 30, 30, 5000, 30, 30, 60, 5000, 5000, 5000, 5000, 5000});
  int nLow = 0, nHigh = 0;
  EXPECT_EQ(Contrast(*po, &nLow, &nHigh),
            "image stats: Avg, StDev, Min, Max = 30, 15, 0, 60\ncontrast set to : 8 <-> 60\n");
  EXPECT_EQ(nLow, 8);
  EXPECT_EQ(nHigh, 60);

  // Manual window narrowed to the image's range, truncated.
  useAverage = false;
  lowContrast = -100;
  highContrast = 70000;
  auto poRange = MakeFloat(3, 3, {12.7f, 500, 0, 65535.9f, 20, 0, 0, 0, 0});
  EXPECT_EQ(Contrast(*poRange, &nLow, &nHigh), "contrast set to : 12 <-> 65535\n");
  lowContrast = 20;
  highContrast = 30;
  EXPECT_EQ(Contrast(*poRange, &nLow, &nHigh), "contrast set to : 20 <-> 30\n");

  // Too few pixels inside 0 to saturation: the window is the range.
  useAverage = true;
  auto poNegative = MakeFloat(3, 3, {-5.5f, 3.9f, 0, -5, -5, 0, 0, 0, 0});
  EXPECT_EQ(Contrast(*poNegative, &nLow, &nHigh), "contrast set to : -5 <-> 3\n");
  auto poTiny = MakeFloat(1, 1, {42});
  EXPECT_EQ(Contrast(*poTiny, &nLow, &nHigh), "contrast set to : 42 <-> 42\n");
}

std::string ProgressLine(long nPercent) {
  std::string s(57, '\b');
  std::ostringstream o;
  o << std::setw(3) << nPercent << "% |";
  s += o.str();
  for (int i = 1; i <= 50; ++i) s += (2 * i <= nPercent) ? 'X' : ' ';
  return s + "|";
}

// The bar is drawn again only when its text changes: after the name and
// the empty bar, once for each percentage it reaches, whatever the number
// of rows, so that a terminal shows what it showed when every row drew it.
TEST_F(ConverterTest, ProgressBarBytes) {
  TempDir oDir;
  std::string sAllPercents;
  for (int n = 1; n <= 100; ++n) sAllPercents += ProgressLine(n);
  const struct {
    std::string sName;
    int nRows;
    std::string sBars;  // after the empty bar
  } aCases[] = {
      {"abc.jpg", 4, ProgressLine(25) + ProgressLine(50) + ProgressLine(75) + ProgressLine(100)},
      {"a_very_long_name_of_30_chars.jpg", 4,
       ProgressLine(25) + ProgressLine(50) + ProgressLine(75) + ProgressLine(100)},
      {"tall.jpg", 5000, sAllPercents},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.sName);
    const std::vector<unsigned char> auc(static_cast<size_t>(3) * 3 * c.nRows, 0);
    FILE* fp = fopen(oDir.file("p.jpg").c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    Cstring sFile(c.sName.c_str());
    testing::internal::CaptureStdout();
    const bool bOK = bWriteJPEG(fp, auc.data(), 3, c.nRows, sFile);
    fclose(fp);
    StopProgressMonitor(nullptr);
    std::cout << std::setw(4) << 7 << "\n";  // alignment left as it was
    std::cout.flush();
    const std::string sOut = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(bOK);
    std::string sShown = c.sName.substr(0, 20);
    sShown.resize(20, ' ');
    EXPECT_EQ(sOut, sShown + "   0% |" + std::string(50, ' ') + "|" + c.sBars + "\n\n   7\n");
  }
}

// ------------------------------------------------------------ whole runs

struct Decoded {
  int nW = 0, nH = 0;
  std::vector<unsigned char> auc;
  const unsigned char* at(int x, int y) const {
    return &auc[(static_cast<size_t>(y) * nW + x) * 3];
  }
};

bool Decode(const std::string& sPath, Decoded* po) {
  FILE* fp = fopen(sPath.c_str(), "rb");
  if (!fp) return false;
  jpeg_decompress_struct oInfo;
  jpeg_error_mgr oErr;
  oInfo.err = jpeg_std_error(&oErr);
  jpeg_create_decompress(&oInfo);
  jpeg_stdio_src(&oInfo, fp);
  jpeg_read_header(&oInfo, TRUE);
  jpeg_start_decompress(&oInfo);
  po->nW = static_cast<int>(oInfo.output_width);
  po->nH = static_cast<int>(oInfo.output_height);
  const bool bRGB = oInfo.output_components == 3;
  po->auc.resize(static_cast<size_t>(po->nW) * po->nH * 3);
  while (oInfo.output_scanline < oInfo.output_height) {
    JSAMPROW p = &po->auc[static_cast<size_t>(oInfo.output_scanline) * po->nW * 3];
    jpeg_read_scanlines(&oInfo, &p, 1);
  }
  jpeg_finish_decompress(&oInfo);
  jpeg_destroy_decompress(&oInfo);
  fclose(fp);
  return bRGB;
}

// A frame of square blocks of one value each; value(bx, by) gives them.
// Its header holds nKeywords keywords more (KEY_100000 = value 0, ...).
template <class F>
void WriteBlocks(const std::string& sPath, eImage_data_types eType, int nBlocksX, int nBlocksY,
                 int nBlock, float fSat, F fValue, int nKeywords = 0) {
  Cimage o(nBlocksX * nBlock, nBlocksY * nBlock, eType, Cstring(""));
  o.nSetHeader(nullptr);
  for (int y = 0; y < nBlocksY * nBlock; ++y)
    for (int x = 0; x < nBlocksX * nBlock; ++x)
      (o.*o.prnSetPixel)(x, y, fValue(x / nBlock, y / nBlock));
  o.m_fSatVal = fSat;
  for (int i = 0; i < nKeywords; ++i)
    o.m_oHeader.nReplaceValue(Cstring(("KEY_" + std::to_string(100000 + i)).c_str()),
                              Cstring(("value " + std::to_string(i)).c_str()));
  ScopedEnv oOverwrite("POMRIX_OVERWRITE", "1");
  ASSERT_EQ(o.nWrite(Cstring(sPath.c_str())), 0);
}

// Checks the centre pixel of every block against the grey of its value.
template <class F>
void ExpectBlocks(const Decoded& o, int nBlocksX, int nBlocksY, int nLow, int nHigh, float fSat,
                  F fValue) {
  ASSERT_EQ(o.nW % nBlocksX, 0);
  const int nBw = o.nW / nBlocksX, nBh = o.nH / nBlocksY;
  const float fStep = static_cast<float>(nHigh - nLow) / 255.0f;
  int nBad = 0;
  for (int by = 0; by < nBlocksY; ++by)
    for (int bx = 0; bx < nBlocksX; ++bx) {
      unsigned char aucWant[3];
      vMapGreyPixel(fValue(bx, by), fSat, nLow, nHigh, fStep, aucWant);
      const unsigned char* puc = o.at(bx * nBw + nBw / 2, by * nBh + nBh / 2);
      for (int c = 0; c < 3; ++c)
        if (std::abs(puc[c] - aucWant[c]) > 10) {
          ++nBad;
          ADD_FAILURE() << "block " << bx << "," << by << " channel " << c << ": "
                        << int(puc[c]) << " for " << int(aucWant[c]);
        }
    }
  EXPECT_EQ(nBad, 0);
}

#ifdef POMRIX2JPEG_PATH
float Ramp(int bx, int by) {
  if (bx == 3 && by == 1) return 65535.0f;  // saturated block
  return static_cast<float>(100 + 250 * (bx + 4 * by));
}

// Converts a 64 x 48 frame of Ramp blocks at its own size with the window
// 100 to 3000 into sOutDir/sJpeg and checks every block of the JPEG.
void ExpectRampConverted(const std::string& sOutDir, const std::string& sInput,
                         const std::string& sJpeg) {
  std::string sOut;
  ASSERT_EQ(pomrix_test::RunProgram(
                {POMRIX2JPEG_PATH, "-s", "0", "0", "-c", "0", "3000", "-d", sOutDir, sInput},
                &sOut),
            0);
  EXPECT_NE(sOut.find("Ouput image size = 64 x 48 pixels\n"), std::string::npos) << sOut;
  EXPECT_EQ(sOut.find("Resampling"), std::string::npos);
  EXPECT_NE(sOut.find("contrast set to : 100 <-> 3000\n"), std::string::npos) << sOut;
  Decoded o;
  ASSERT_TRUE(Decode(sOutDir + "/" + sJpeg, &o)) << sJpeg;
  EXPECT_EQ(o.nW, 64);
  EXPECT_EQ(o.nH, 48);
  ExpectBlocks(o, 4, 3, 100, 3000, 65535.0f, Ramp);
}

TEST_F(ConverterTest, ConvertsNativeAndCompressedFrames) {
  TempDir oDir;
  const std::string sImg = oDir.file("frame.001.img");
  WriteBlocks(sImg, eImage_uI2, 4, 3, 16, 65535.0f, Ramp);
  ASSERT_EQ(pomrix_test::RunProgram({"cp", sImg, oDir.file("zipped.img")}), 0);
  ASSERT_EQ(pomrix_test::RunProgram({"cp", sImg, oDir.file("bzipped.img")}), 0);
  ASSERT_EQ(pomrix_test::RunProgram({"gzip", oDir.file("zipped.img")}), 0);
  ASSERT_EQ(pomrix_test::RunProgram({"bzip2", oDir.file("bzipped.img")}), 0);
  const std::string sOutDir = oDir.file("out");
  ASSERT_EQ(mkdir(sOutDir.c_str(), 0700), 0);

  const std::pair<std::string, std::string> aoRuns[] = {
      {sImg, "frame.jpg"}, {oDir.file("zipped.img.gz"), "zipped.jpg"},
      {oDir.file("bzipped.img.bz2"), "bzipped.jpg"}};
  for (const auto& oRun : aoRuns) ExpectRampConverted(sOutDir, oRun.first, oRun.second);
  // No copy is made beside the images.
  EXPECT_FALSE(pomrix_test::FileExists(oDir.file("zipped.img")));
  EXPECT_FALSE(pomrix_test::FileExists(oDir.file("bzipped.img")));

  // Beside the image, resampled to half size with the default window.
  std::string sOut;
  ASSERT_EQ(pomrix_test::RunProgram({POMRIX2JPEG_PATH, "-s", "-2", "-2", "-f", "Box", sImg}, &sOut),
            0);
  EXPECT_NE(sOut.find("Ouput image size = 32 x 24 pixels\n"
                      "Resampling image (Box filter selected) ...  done\n"
                      "image stats: Avg, StDev, Min, Max = "),
            std::string::npos)
      << sOut;
  EXPECT_NE(sOut.find("frame.jpg              0% |"), std::string::npos);
  Decoded o;
  ASSERT_TRUE(Decode(oDir.file("frame.jpg"), &o));
  EXPECT_EQ(o.nW, 32);
  EXPECT_EQ(o.nH, 24);
}

// A frame whose header the writer made of 5,000 keywords more (over 100 KB,
// SIZE1 and SIZE2 after most of them) converts as any other, from its file
// and from a FIFO.
TEST_F(ConverterTest, ConvertsFramesWithHeadersOfThousandsOfKeywords) {
  TempDir oDir;
  const std::string sImg = oDir.file("many.img");
  WriteBlocks(sImg, eImage_uI2, 4, 3, 16, 65535.0f, Ramp, 5000);
  const std::string sFile = pomrix_test::ReadFile(sImg);
  ASSERT_GT(sFile.size(), 100000u);
  const std::string sOutDir = oDir.file("out");
  ASSERT_EQ(mkdir(sOutDir.c_str(), 0700), 0);
  pomrix_test::StreamFeed oFeed(pomrix_test::StreamFeed::kFifo, oDir.path(), sFile);
  ASSERT_FALSE(oFeed.path().empty());
  const std::pair<std::string, std::string> aoRuns[] = {{sImg, "many.jpg"},
                                                        {oFeed.path(), "feed.jpg"}};
  for (const auto& oRun : aoRuns) ExpectRampConverted(sOutDir, oRun.first, oRun.second);
}

// A frame on standard input, named as the block-file layer names it
// ("stdin") or by /dev/stdin, converts to the JPEG its file gives.
TEST_F(ConverterTest, ConvertsAFrameFromStandardInput) {
  TempDir oDir;
  const std::string sImg = oDir.file("frame.img");
  WriteBlocks(sImg, eImage_uI2, 4, 3, 16, 65535.0f, Ramp);
  const std::string sOutDir = oDir.file("out");
  ASSERT_EQ(mkdir(sOutDir.c_str(), 0700), 0);
  ExpectRampConverted(sOutDir, sImg, "frame.jpg");
  const std::string sJpeg = pomrix_test::ReadFile(sOutDir + "/frame.jpg");
  for (const char* pcName : {"stdin", "/dev/stdin"}) {
    SCOPED_TRACE(pcName);
    pomrix_test::ScopedStdin oStdin(pomrix_test::ScopedStdin::kPipe, oDir.path(),
                                    pomrix_test::ReadFile(sImg));
    ASSERT_TRUE(oStdin.ok());
    ExpectRampConverted(sOutDir, pcName, "stdin.jpg");
    EXPECT_TRUE(pomrix_test::ReadFile(sOutDir + "/stdin.jpg") == sJpeg);
    ASSERT_EQ(0, unlink((sOutDir + "/stdin.jpg").c_str()));
  }
}

TEST_F(ConverterTest, ResamplingKeepsCountsAboveTheWordRange) {
  // 32-bit counts up to 350000 with a saturation value of 500000, halved.
  TempDir oDir;
  const std::string sImg = oDir.file("big.img");
  auto fValue = [](int bx, int by) -> float {
    if (bx == 0 && by == 0) return 500000.0f;
    return static_cast<float>(50000 * (bx + 4 * by));
  };
  WriteBlocks(sImg, eImage_I4, 4, 2, 32, 500000.0f, fValue);
  std::string sOut;
  ASSERT_EQ(pomrix_test::RunProgram({POMRIX2JPEG_PATH, "-s", "64", "32", "-c", "0", "400000",
                                     "-d", oDir.path(), sImg},
                                    &sOut),
            0);
  EXPECT_NE(sOut.find("contrast set to : 50000 <-> 400000\n"), std::string::npos) << sOut;
  Decoded o;
  ASSERT_TRUE(Decode(oDir.file("big.jpg"), &o));
  ASSERT_EQ(o.nW, 64);
  ExpectBlocks(o, 4, 2, 50000, 400000, 500000.0f, fValue);
}

// Detector frames with counts above 65535: resampled at their own size
// (the Triangle then copies every pixel) they give the statistics and the
// window of the frame as read.
TEST_F(ConverterTest, FixtureCountsAboveTheWordRangeSurvive) {
  POMRIX_REQUIRE_FIXTURES();
  TempDir oDir;
  for (const char* pcFile : {"mar345_192.mar2300", "bruker100_192.sfrm", "cbf_192.cbf"}) {
    pomrix_test::ExpectedImage oWant;
    ASSERT_TRUE(pomrix_test::LoadExpected(pcFile, &oWant)) << pcFile;
    ASSERT_GT(oWant.count_above_65535, 0);
    std::string asStats[2];
    const std::vector<std::string> asSizes[2] = {
        {"-s", "0", "0"}, {"-s", std::to_string(oWant.size1), std::to_string(oWant.size2)}};
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> asArgv = {POMRIX2JPEG_PATH, "-d", oDir.path()};
      asArgv.insert(asArgv.end(), asSizes[i].begin(), asSizes[i].end());
      asArgv.push_back(pomrix_test::FixturePath(pcFile));
      std::string sOut;
      ASSERT_EQ(pomrix_test::RunProgram(asArgv, &sOut), 0);
      // Every one of these fixtures is read and converted: a fixture that
      // stops being readable is a failure, not a skip.
      const size_t nAt = sOut.find("image stats: ");
      ASSERT_NE(nAt, std::string::npos) << pcFile << " was not converted:\n" << sOut;
      const size_t nEnd = sOut.find(" <-> ", nAt);
      ASSERT_NE(nEnd, std::string::npos) << pcFile << ":\n" << sOut;
      asStats[i] = sOut.substr(nAt, sOut.find('\n', nEnd) - nAt);
      Decoded o;
      const std::string sBase = std::string(pcFile).substr(0, std::string(pcFile).find('.'));
      ASSERT_TRUE(Decode(oDir.file(sBase + ".jpg"), &o)) << pcFile;
      EXPECT_EQ(o.nW, oWant.size1);
      EXPECT_EQ(o.nH, oWant.size2);
    }
    EXPECT_EQ(asStats[1], asStats[0]) << pcFile;
    std::istringstream oLine(asStats[1].substr(asStats[1].find('=') + 1));
    double dAvg, dSD, dMin, dMax;
    char c;
    oLine >> dAvg >> c >> dSD >> c >> dMin >> c >> dMax;
    ASSERT_TRUE(oLine) << asStats[1];
    EXPECT_GT(dMax, 65535.0) << pcFile;
  }
}

// A resampling target the image model cannot build fails that image with a
// message, at once; the other images of the batch are still converted.
TEST_F(ConverterTest, TargetThatCannotBeBuiltFailsOnlyThatImage) {
  TempDir oDir;
  const std::string sFirst = oDir.file("first.img");
  const std::string sSecond = oDir.file("second.img");
  WriteBlocks(sFirst, eImage_uI2, 2, 2, 16, 65535.0f, Ramp);
  WriteBlocks(sSecond, eImage_uI2, 2, 2, 16, 65535.0f, Ramp);
  struct {
    const char* pcX;
    const char* pcY;
  } const aSizes[] = {{"65500", "65500"}, {"65500", "40000"}, {"50000", "50000"}};
  for (const auto& c : aSizes) {
    SCOPED_TRACE(std::string(c.pcX) + " x " + c.pcY);
    std::string sOut;
    const auto tStart = std::chrono::steady_clock::now();
    ASSERT_EQ(pomrix_test::RunProgram({POMRIX2JPEG_PATH, "-d", oDir.path(), "-s", c.pcX, c.pcY,
                                       sFirst, sSecond},
                                      &sOut),
              1);
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    EXPECT_LT(dSeconds, 10.0);
    for (const std::string& s : {sFirst, sSecond})
      EXPECT_NE(sOut.find(std::string("ERROR Unable to build the resampled image of ") + c.pcX +
                          " x " + c.pcY + " pixels for file: " + s + "\n"),
                std::string::npos)
          << sOut;
    EXPECT_FALSE(pomrix_test::FileExists(oDir.file("first.jpg")));
    EXPECT_FALSE(pomrix_test::FileExists(oDir.file("second.jpg")));
  }
  // The same batch at a size that can be built converts both.
  std::string sOut;
  ASSERT_EQ(pomrix_test::RunProgram(
                {POMRIX2JPEG_PATH, "-d", oDir.path(), "-s", "40", "30", sFirst, sSecond}, &sOut),
            0);
  EXPECT_TRUE(pomrix_test::FileExists(oDir.file("first.jpg")));
  EXPECT_TRUE(pomrix_test::FileExists(oDir.file("second.jpg")));
}

// Each image that fails is reported and the next one converted; the
// status is 1 when any image of the batch failed, wherever it stood.
TEST_F(ConverterTest, FailedImagesAreSkippedAndMakeTheStatusOne) {
  TempDir oDir;
  const std::string sGood = oDir.file("good.img");
  WriteBlocks(sGood, eImage_uI2, 2, 2, 16, 65535.0f, Ramp);
  const std::string sWide = oDir.file("wide.img");
  WriteBlocks(sWide, eImage_uI2, 16, 2, 16, 65535.0f, Ramp);
  // A header without pixels reads as an image of 0 x 0.
  const std::string sEmpty = oDir.file("empty.img");
  {
    Cimage oEmpty(0, 0, eImage_uI2, Cstring(""));
    ScopedEnv oOverwrite("POMRIX_OVERWRITE", "1");
    ASSERT_EQ(oEmpty.nWrite(Cstring(sEmpty.c_str())), 0);
  }
  const std::string sMissing = oDir.file("missing.img");
  std::string sOut;
  ASSERT_EQ(pomrix_test::RunProgram(
                {POMRIX2JPEG_PATH, "-d", oDir.path(), sMissing, sEmpty, "-q", sGood}, &sOut),
            1);
  for (const std::string& s : {sMissing, sEmpty, std::string("-q")})
    EXPECT_NE(sOut.find("ERROR Unable to read image from file: " + s + "\n"), std::string::npos)
        << s;
  EXPECT_TRUE(pomrix_test::FileExists(oDir.file("good.jpg")));
  EXPECT_FALSE(pomrix_test::FileExists(oDir.file("empty.jpg")));

  // Sizes the JPEG library refuses fail that image only, leaving no file:
  // 32 / 100 is 0, while 256 / 100 is 2.
  const std::string sOutDir = oDir.file("out");
  ASSERT_EQ(mkdir(sOutDir.c_str(), 0700), 0);
  ASSERT_EQ(pomrix_test::RunProgram(
                {POMRIX2JPEG_PATH, "-s", "-100", "0", "-d", sOutDir, sGood, sWide}, &sOut),
            1);
  EXPECT_NE(sOut.find("ERROR Unable to write JPEG output file: " + sOutDir + "/good.jpg\n"),
            std::string::npos)
      << sOut;
  EXPECT_FALSE(pomrix_test::FileExists(sOutDir + "/good.jpg"));
  Decoded o;
  ASSERT_TRUE(Decode(sOutDir + "/wide.jpg", &o));
  EXPECT_EQ(o.nW, 2);
  EXPECT_EQ(o.nH, 32);
  ASSERT_EQ(pomrix_test::RunProgram({POMRIX2JPEG_PATH, "-s", "70000", "2", "-d", sOutDir, sGood},
                                    &sOut),
            1);
  EXPECT_NE(sOut.find("ERROR Unable to write JPEG output file: " + sOutDir + "/good.jpg\n"),
            std::string::npos)
      << sOut;
  EXPECT_FALSE(pomrix_test::FileExists(sOutDir + "/good.jpg"));

  // An output file that cannot be opened: the folder is a plain file.
  ASSERT_EQ(pomrix_test::RunProgram({POMRIX2JPEG_PATH, "-d", sGood, sGood}, &sOut), 1);
  EXPECT_EQ(
      "Output directory " + sGood + " cannot be written: " + strerror(ENOTDIR) + ".\n\n" + s_sUsage,
      sOut);
}

// Starts the converter as a shell would: the three signals that remove an
// unpacked copy at their default, whatever the test runner left.
void DefaultSignals() {
  for (int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(nSignal, SIG_DFL);
}

bool Gzip(const std::string& sPlain, const std::string& sPacked) {
  std::string sOut;
  return pomrix_test::RunProgram({"gzip", "-c", sPlain}, &sOut) == 0 &&
         pomrix_test::WriteFile(sPacked, sOut);
}

bool EmptyDir(const std::string& sDir) { return std::filesystem::is_empty(sDir); }

// The names in a directory, sorted.
std::vector<std::string> Names(const std::string& sDir) {
  std::vector<std::string> as;
  for (const auto& oEntry : std::filesystem::directory_iterator(sDir))
    as.push_back(oEntry.path().filename().string());
  std::sort(as.begin(), as.end());
  return as;
}

TEST_F(ConverterTest, ABatchSurvivesRunningOutOfMemory) {
  if (pomrix_test::SanitizerBuild())
    GTEST_SKIP() << "the sanitizer's shadow memory needs an unlimited address space";
  TempDir oDir;
  TempDir oTmp;
  // Under an address space of 96 MiB: a sound compressed frame of 8192 x
  // 8192 pixels (128 MiB) cannot be read; a frame of 4096 x 4096 (32 MiB)
  // is read, but its resampling to 4096 x 1 needs 128 MiB of filtered rows.
  // Each fails alone, and the small frame after it is converted.
  const std::string sBig = oDir.file("big.img.gz");
  ASSERT_TRUE(pomrix_test::WriteZeroFrame(sBig, 8192, 8192, "gzip"));
  const std::string sTall = oDir.file("tall.img");
  ASSERT_TRUE(pomrix_test::WriteZeroFrame(sTall, 4096, 4096, "cat"));
  const std::string sSmallPlain = oDir.file("small.img");
  WriteBlocks(sSmallPlain, eImage_uI2, 2, 2, 16, 65535.0f, Ramp);
  const std::string sSmall = sSmallPlain + ".gz";
  ASSERT_TRUE(Gzip(sSmallPlain, sSmall));
  const std::string sOutDir = oDir.file("out");
  ASSERT_EQ(mkdir(sOutDir.c_str(), 0700), 0);
  const std::string sLog = oDir.file("log");
  const auto fnLimited = [&] {
    DefaultSignals();
    setenv("TMPDIR", oTmp.path().c_str(), 1);
    const struct rlimit tLimit = {96 << 20, 96 << 20};
    setrlimit(RLIMIT_AS, &tLimit);
  };
  struct {
    std::vector<std::string> asOptions;
    std::string sFails;
    std::string sMessage;
  } aCases[] = {
      {{}, sBig,
       "     Error in Cimage::nRead, not enough memory to read file " + sBig +
           "!\nERROR Unable to read image from file: " + sBig + "\n"},
      {{"-s", "4096", "1"}, sTall,
       "\nERROR Unable to convert image file: " + sTall + " (not enough memory)\n"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.sFails);
    std::vector<std::string> asArgv = {POMRIX2JPEG_PATH, "-d", sOutDir};
    asArgv.insert(asArgv.end(), c.asOptions.begin(), c.asOptions.end());
    asArgv.push_back(c.sFails);
    asArgv.push_back(sSmall);
    pomrix_test::StartedProgram oRun(asArgv, sLog, fnLimited);
    const int nStatus = oRun.Wait();
    const std::string sOut = pomrix_test::ReadFile(sLog);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 1)
        << "wait status " << nStatus << "\n" << sOut;
    EXPECT_NE(sOut.find(c.sMessage), std::string::npos) << sOut;
    EXPECT_TRUE(pomrix_test::FileExists(sOutDir + "/small.jpg")) << sOut;
    EXPECT_EQ(std::vector<std::string>{"small.jpg"}, Names(sOutDir));
    EXPECT_TRUE(EmptyDir(oTmp.path()));
    ASSERT_EQ(unlink((sOutDir + "/small.jpg").c_str()), 0);
  }
}

TEST_F(ConverterTest, ASignalInTheMiddleOfAnUnpackLeavesNoCopy) {
  TempDir oDir;
  TempDir oTmp;
  TempDir oPrograms;
  // A decompressor program (that of .Z inputs) that writes until its
  // output goes away stands in for a long unpack, so that the signal surely
  // comes in the middle of it.
  pomrix_test::WriteSlowDecompressor(oPrograms.file("zcat"));
  const std::string sInput = oDir.file("frame.img.Z");
  ASSERT_TRUE(pomrix_test::WriteFile(sInput, "stands for a long unpack"));
  const std::string sPath = oPrograms.path() + ":" + std::getenv("PATH");
  for (int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(nSignal));
    pomrix_test::StartedProgram oRun({POMRIX2JPEG_PATH, "-d", oDir.path(), sInput},
                                     oDir.file("log"), [&] {
                                       DefaultSignals();
                                       setenv("TMPDIR", oTmp.path().c_str(), 1);
                                       setenv("PATH", sPath.c_str(), 1);
                                     });
    // The copy, which has no name in TMPDIR, is being filled.
    std::string sCopy;
    EXPECT_TRUE(pomrix_test::WaitForHeldFile(oRun.pid(), oTmp.path(), &sCopy));
    EXPECT_NE(std::string::npos, sCopy.find(" (deleted)")) << sCopy;
    EXPECT_TRUE(EmptyDir(oTmp.path()));
    kill(oRun.pid(), nSignal);
    const int nStatus = oRun.Wait();
    EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == nSignal)
        << "wait status " << nStatus << "\n" << pomrix_test::ReadFile(oDir.file("log"));
    EXPECT_TRUE(EmptyDir(oTmp.path()));
  }
}

TEST_F(ConverterTest, CompressedImagesReadWithSigchldIgnored) {
  // A parent may leave SIGCHLD ignored, and that survives exec.
  TempDir oDir;
  const std::string sPlain = oDir.file("first.img");
  WriteBlocks(sPlain, eImage_uI2, 2, 2, 16, 65535.0f, Ramp);
  ASSERT_TRUE(Gzip(sPlain, sPlain + ".gz"));
  std::string sBzipped;
  ASSERT_EQ(pomrix_test::RunProgram({"bzip2", "-c", sPlain}, &sBzipped), 0);
  ASSERT_TRUE(pomrix_test::WriteFile(oDir.file("second.img.bz2"), sBzipped));
  const std::string sOutDir = oDir.file("out");
  ASSERT_EQ(mkdir(sOutDir.c_str(), 0700), 0);
  pomrix_test::StartedProgram oRun(
      {POMRIX2JPEG_PATH, "-d", sOutDir, sPlain + ".gz", oDir.file("second.img.bz2")},
      oDir.file("log"), [] { signal(SIGCHLD, SIG_IGN); });
  const int nStatus = oRun.Wait();
  const std::string sOut = pomrix_test::ReadFile(oDir.file("log"));
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << sOut;
  EXPECT_EQ(sOut.find("Error"), std::string::npos) << sOut;
  EXPECT_EQ((std::vector<std::string>{"first.jpg", "second.jpg"}), Names(sOutDir));
}
// ------------------------------------------------ replacing an older JPEG

// A frame of 512 x 40 pixels of scattered counts: its JPEG at full size
// takes tens of kilobytes, its log one kilobyte or two.
void WriteNoise(const std::string& sPath) {
  WriteBlocks(sPath, eImage_uI2, 512, 40, 1, 65535.0f, [](int x, int y) {
    return static_cast<float>((static_cast<unsigned>(x) * 2654435761u ^ y * 40503u) % 3000);
  });
}

// An earlier preview, as the converter replaces it: a file that begins
// with the JPEG mark, then sText.
std::string EarlierPreview(const std::string& sText) { return "\xFF\xD8\xFF\xE0" + sText; }

// A JPEG is replaced only by a complete one: a conversion that fails on
// the way (the JPEG library's error exit, a write that fails) leaves the
// older JPEG of the same name as it was, and no temporary file.
TEST_F(ConverterTest, AnOlderJPEGIsReplacedOnlyByACompleteOne) {
  TempDir oDir;
  const std::string sFrame = oDir.file("good.img");
  WriteNoise(sFrame);
  const std::string sOutDir = oDir.file("out");
  ASSERT_EQ(mkdir(sOutDir.c_str(), 0700), 0);
  const std::string sJpeg = sOutDir + "/good.jpg";
  const std::string sOld = EarlierPreview("the older JPEG of this frame");
  const struct {
    const char* pcName;
    std::vector<std::string> asOptions;
    rlim_t nFileBytes;  // the largest file the converter may write
  } aCases[] = {
      // 512 / 1000 is 0 pixels: the JPEG library refuses the image.
      {"error exit", {"-s", "-1000", "0"}, RLIM_INFINITY},
      {"write error", {"-s", "0", "0"}, 8192},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcName);
    ASSERT_TRUE(pomrix_test::WriteFile(sJpeg, sOld));
    std::vector<std::string> asArgv = {POMRIX2JPEG_PATH, "-d", sOutDir};
    asArgv.insert(asArgv.end(), c.asOptions.begin(), c.asOptions.end());
    asArgv.push_back(sFrame);
    pomrix_test::StartedProgram oRun(asArgv, oDir.file("log"), [&] {
      DefaultSignals();
      // A write past the limit fails (EFBIG) instead of ending the process.
      signal(SIGXFSZ, SIG_IGN);
      const struct rlimit tLimit = {c.nFileBytes, c.nFileBytes};
      setrlimit(RLIMIT_FSIZE, &tLimit);
    });
    const int nStatus = oRun.Wait();
    const std::string sOut = pomrix_test::ReadFile(oDir.file("log"));
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 1) << nStatus << "\n" << sOut;
    EXPECT_NE(sOut.find("ERROR Unable to write JPEG output file: " + sJpeg + "\n"),
              std::string::npos)
        << sOut;
    EXPECT_EQ(sOld, pomrix_test::ReadFile(sJpeg));
    EXPECT_EQ(std::vector<std::string>{"good.jpg"}, Names(sOutDir));
  }
  // A name that an open for writing refuses is refused as before, with
  // the reason.
  ASSERT_EQ(unlink(sJpeg.c_str()), 0);
  ASSERT_EQ(mkdir(sJpeg.c_str(), 0700), 0);
  std::string sOut;
  ASSERT_EQ(pomrix_test::RunProgram({POMRIX2JPEG_PATH, "-d", sOutDir, sFrame}, &sOut), 1);
  EXPECT_NE(sOut.find("ERROR Unable to open JPEG output file: " + sJpeg + " (" + strerror(EISDIR) +
                      ")\n"),
            std::string::npos)
      << sOut;
  EXPECT_EQ(std::vector<std::string>{"good.jpg"}, Names(sOutDir));
  EXPECT_TRUE(EmptyDir(sJpeg));
  ASSERT_EQ(rmdir(sJpeg.c_str()), 0);
  if (geteuid() != 0) {
    ASSERT_TRUE(pomrix_test::WriteFile(sJpeg, sOld));
    ASSERT_EQ(chmod(sJpeg.c_str(), 0444), 0);
    ASSERT_EQ(pomrix_test::RunProgram({POMRIX2JPEG_PATH, "-d", sOutDir, sFrame}, &sOut), 1);
    EXPECT_NE(sOut.find("ERROR Unable to open JPEG output file: " + sJpeg + " (" +
                        strerror(EACCES) + ")\n"),
              std::string::npos)
        << sOut;
    EXPECT_EQ(sOld, pomrix_test::ReadFile(sJpeg));
    EXPECT_EQ(std::vector<std::string>{"good.jpg"}, Names(sOutDir));
  }
}

// A complete JPEG replaces the older one with the mode a file created by
// the converter has (0666 less its umask), whatever the older one's.
TEST_F(ConverterTest, ACompleteJPEGHasTheModeOfANewFile) {
  TempDir oDir;
  const std::string sFrame = oDir.file("good.img");
  WriteBlocks(sFrame, eImage_uI2, 4, 3, 16, 65535.0f, Ramp);
  const std::string sJpeg = oDir.file("good.jpg");
  for (const mode_t nUmask : {mode_t(022), mode_t(027), mode_t(0), mode_t(077)}) {
    SCOPED_TRACE(nUmask);
    ASSERT_TRUE(pomrix_test::WriteFile(sJpeg, EarlierPreview("older")));
    ASSERT_EQ(chmod(sJpeg.c_str(), 0604), 0);
    pomrix_test::StartedProgram oRun({POMRIX2JPEG_PATH, "-s", "0", "0", "-c", "0", "3000", sFrame},
                                     oDir.file("log"), [&] { umask(nUmask); });
    const int nStatus = oRun.Wait();
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0)
        << pomrix_test::ReadFile(oDir.file("log"));
    struct stat tStat;
    ASSERT_EQ(stat(sJpeg.c_str(), &tStat), 0);
    EXPECT_EQ(0666 & ~nUmask, tStat.st_mode & 07777);
    Decoded o;
    ASSERT_TRUE(Decode(sJpeg, &o));
    ExpectBlocks(o, 4, 3, 100, 3000, 65535.0f, Ramp);
    EXPECT_EQ((std::vector<std::string>{"good.img", "good.jpg", "log"}), Names(oDir.path()));
  }
}

// Waits (up to a minute) until the folder holds a regular file with data
// other than sExcept; its name, or "" when none came.
std::string WaitForOtherFileWithData(const std::string& sDir, const std::string& sExcept) {
  for (int i = 0; i < 60000; ++i) {
    for (const std::string& sName : Names(sDir)) {
      struct stat tStat;
      if (sName != sExcept && lstat((sDir + "/" + sName).c_str(), &tStat) == 0 &&
          S_ISREG(tStat.st_mode) && tStat.st_size > 0)
        return sName;
    }
    usleep(1000);
  }
  return "";
}

// A signal while the JPEG is written leaves the older JPEG whole and no
// temporary file, and ends the converter by that signal. (A signal that
// comes after the JPEG took its name finds a complete JPEG there; the run
// is then made again, so that each signal is seen in the middle of a
// write.)
TEST_F(ConverterTest, ASignalWhileTheJPEGIsWrittenLeavesTheOlderOne) {
  TempDir oDir;
  // A picture of 36 million pixels takes the JPEG library long enough that
  // the signal comes while its file is written.
  const std::string sFrame = oDir.file("frame.img");
  ASSERT_TRUE(pomrix_test::WriteZeroFrame(sFrame, 6000, 6000, "cat"));
  const std::string sOutDir = oDir.file("out");
  ASSERT_EQ(mkdir(sOutDir.c_str(), 0700), 0);
  const std::string sJpeg = sOutDir + "/frame.jpg";
  const std::string sOld = EarlierPreview("the older JPEG of this frame");
  for (int nSignal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(nSignal));
    bool bInTheMiddle = false;
    for (int nRun = 0; nRun < 5 && !bInTheMiddle; ++nRun) {
      ASSERT_TRUE(pomrix_test::WriteFile(sJpeg, sOld));
      pomrix_test::StartedProgram oRun({POMRIX2JPEG_PATH, "-s", "0", "0", "-d", sOutDir, sFrame},
                                       oDir.file("log"), DefaultSignals);
      const std::string sTemp = WaitForOtherFileWithData(sOutDir, "frame.jpg");
      ASSERT_NE("", sTemp);
      kill(oRun.pid(), nSignal);
      const int nStatus = oRun.Wait();
      EXPECT_EQ(std::vector<std::string>{"frame.jpg"}, Names(sOutDir));
      bInTheMiddle = pomrix_test::ReadFile(sJpeg) == sOld;
      if (bInTheMiddle) {
        EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == nSignal)
            << "wait status " << nStatus << "\n" << pomrix_test::ReadFile(oDir.file("log"));
      } else {
        // A whole JPEG: from its start marker to its end marker.
        const std::string sNew = pomrix_test::ReadFile(sJpeg);
        ASSERT_GT(sNew.size(), 4u);
        EXPECT_EQ("\xff\xd8", sNew.substr(0, 2));
        EXPECT_EQ("\xff\xd9", sNew.substr(sNew.size() - 2));
      }
    }
    EXPECT_TRUE(bInTheMiddle);
  }
}
// What stands at a JPEG's path is looked at where the JPEG replaces it:
// a frame put there while the JPEG is written (the path free before, or
// holding an earlier preview) is kept, and the image fails with the line
// that names it. (A frame that comes after the JPEG took its name finds
// the JPEG there; the run is then made again, so that the frame comes in
// the middle of a write.)
TEST_F(ConverterTest, AFrameThatComesWhileTheJPEGIsWrittenIsKept) {
  TempDir oDir;
  const std::string sFrame = oDir.file("frame.img");
  ASSERT_TRUE(pomrix_test::WriteZeroFrame(sFrame, 6000, 6000, "cat"));
  const std::string sOutDir = oDir.file("out");
  ASSERT_EQ(mkdir(sOutDir.c_str(), 0700), 0);
  const std::string sJpeg = sOutDir + "/frame.jpg";
  const std::string sPlanted = "###CBF: VERSION 1.5\r\n\r\ndata_frame_saved_here\r\n";
  for (const bool bPreview : {false, true}) {
    SCOPED_TRACE(bPreview ? "an earlier preview there before" : "nothing there before");
    bool bInTheMiddle = false;
    for (int nRun = 0; nRun < 5 && !bInTheMiddle; ++nRun) {
      unlink(sJpeg.c_str());
      if (bPreview) {
        ASSERT_TRUE(pomrix_test::WriteFile(sJpeg, EarlierPreview("older")));
      }
      ASSERT_TRUE(pomrix_test::WriteFile(oDir.file("planted"), sPlanted));
      pomrix_test::StartedProgram oRun({POMRIX2JPEG_PATH, "-s", "0", "0", "-d", sOutDir, sFrame},
                                       oDir.file("log"), DefaultSignals);
      const std::string sTemp = WaitForOtherFileWithData(sOutDir, "frame.jpg");
      ASSERT_NE("", sTemp);
      ASSERT_EQ(0, rename(oDir.file("planted").c_str(), sJpeg.c_str()));
      const int nStatus = oRun.Wait();
      const std::string sOut = pomrix_test::ReadFile(oDir.file("log"));
      ASSERT_TRUE(WIFEXITED(nStatus)) << "wait status " << nStatus << "\n" << sOut;
      EXPECT_EQ(std::vector<std::string>{"frame.jpg"}, Names(sOutDir));
      EXPECT_EQ(sPlanted, pomrix_test::ReadFile(sJpeg));
      bInTheMiddle = WEXITSTATUS(nStatus) == 1;
      if (bInTheMiddle) {
        EXPECT_NE(std::string::npos, sOut.find("\nERROR Unable to convert image file: " + sFrame +
                                               " (its JPEG " + sJpeg + " is a file that is no JPEG)\n"))
            << sOut;
      }
    }
    EXPECT_TRUE(bInTheMiddle);
  }
}

// The converter's standard output goes into a pipe that holds one page
// (the progress bar of a JPEG of 200 rows takes three); *pnRead is the
// pipe's read end. The converter's messages are discarded.
pid_t StartIntoPipe(const std::vector<std::string>& asArgv, int* pnRead,
                    const std::function<void()>& fnBeforeExec) {
  int anPipe[2];
  if (pipe2(anPipe, O_CLOEXEC) != 0) return -1;
  if (fcntl(anPipe[0], F_SETPIPE_SZ, 4096) != 4096) {
    close(anPipe[0]);
    close(anPipe[1]);
    return -1;
  }
  std::vector<char*> apc;
  for (const std::string& s : asArgv) apc.push_back(const_cast<char*>(s.c_str()));
  apc.push_back(nullptr);
  const pid_t nPid = fork();
  if (nPid == 0) {
    dup2(anPipe[1], 1);
    const int nNull = open("/dev/null", O_WRONLY);
    dup2(nNull, 2);
    fnBeforeExec();
    execv(apc[0], apc.data());
    _exit(127);
  }
  close(anPipe[1]);
  *pnRead = anPipe[0];
  return nPid;
}

// A reader of the converter's output that goes away while a JPEG is
// written (`pomrix2jpeg ... | head`): SIGPIPE ends the converter, and
// neither the temporary file nor a partial JPEG stays; the older JPEG is
// as it was. With SIGPIPE ignored (as under nohup), the converter loses
// its messages only and completes the JPEG.
TEST_F(ConverterTest, AReaderThatGoesAwayLeavesNoTemporaryFile) {
  TempDir oDir;
  const std::string sFrame = oDir.file("frame.img");
  WriteBlocks(sFrame, eImage_uI2, 2, 2, 100, 65535.0f, Ramp);
  const std::string sOutDir = oDir.file("out");
  ASSERT_EQ(mkdir(sOutDir.c_str(), 0700), 0);
  const std::string sJpeg = sOutDir + "/frame.jpg";
  const std::string sOld = EarlierPreview("the older JPEG of this frame");
  for (const bool bIgnored : {false, true}) {
    SCOPED_TRACE(bIgnored ? "SIGPIPE ignored" : "SIGPIPE at its default");
    ASSERT_TRUE(pomrix_test::WriteFile(sJpeg, sOld));
    int nRead = -1;
    const pid_t nPid =
        StartIntoPipe({POMRIX2JPEG_PATH, "-s", "0", "0", "-d", sOutDir, sFrame}, &nRead, [&] {
          DefaultSignals();
          if (bIgnored) signal(SIGPIPE, SIG_IGN);
        });
    ASSERT_GT(nPid, 0);
    // Read up to the start of the progress bar: the JPEG is being written,
    // and the converter soon waits for the full pipe.
    std::string sOut;
    char ac[16];
    ssize_t n;
    while (sOut.find("   0% |") == std::string::npos && (n = read(nRead, ac, sizeof ac)) > 0)
      sOut.append(ac, static_cast<size_t>(n));
    EXPECT_EQ(2u, Names(sOutDir).size()) << sOut;
    close(nRead);
    int nStatus = 0;
    ASSERT_EQ(waitpid(nPid, &nStatus, 0), nPid);
    EXPECT_EQ(std::vector<std::string>{"frame.jpg"}, Names(sOutDir));
    if (bIgnored) {
      EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << "wait status " << nStatus;
      Decoded o;
      ASSERT_TRUE(Decode(sJpeg, &o));
      EXPECT_EQ(200, o.nW);
    } else {
      EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGPIPE)
          << "wait status " << nStatus;
      EXPECT_EQ(sOld, pomrix_test::ReadFile(sJpeg));
    }
  }
}

// Drops CAP_FOWNER for good (the bounding set too, so that the program
// executed next does not get it back): root that may not act as the
// owner of any file. False where this process may not.
bool DropOwnerOverride() {
  if (prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0) != 0) return false;
  __user_cap_header_struct tHead = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct atData[2];
  if (syscall(SYS_capget, &tHead, atData) != 0) return false;
  const __u32 nBit = 1u << CAP_FOWNER;
  atData[0].effective &= ~nBit;
  atData[0].permitted &= ~nBit;
  atData[0].inheritable &= ~nBit;
  return syscall(SYS_capset, &tHead, atData) == 0;
}

// In a shared folder with the sticky bit (mode 1777, owned by a third
// account), an older JPEG that is another account's file cannot be
// replaced: the image fails with the reason, the status is 1, and the
// older file keeps its bytes, owner, mode and links, whether it is the
// only name of its file or a hard link to a file of that account's in a
// folder of its own, and whether the converter may write it or not (as
// another user, or as root without CAP_FOWNER, which may write any file).
TEST_F(ConverterTest, InAStickyFolderAnotherAccountsJPEGIsNotReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as several users";
  const uid_t nOther = 65534, nConverting = 1000, nFolderOwner = 2000;
  TempDir oDir;
  ASSERT_EQ(chmod(oDir.path().c_str(), 0755), 0);
  const std::string sFrame = oDir.file("frame.img");
  WriteBlocks(sFrame, eImage_uI2, 4, 3, 16, 65535.0f, Ramp);
  ASSERT_EQ(chmod(sFrame.c_str(), 0644), 0);
  const std::string sShared = oDir.file("shared");
  ASSERT_EQ(mkdir(sShared.c_str(), 0700), 0);
  ASSERT_EQ(chown(sShared.c_str(), nFolderOwner, nFolderOwner), 0);
  ASSERT_EQ(chmod(sShared.c_str(), 01777), 0);
  const std::string sPrivate = oDir.file("private");
  ASSERT_EQ(mkdir(sPrivate.c_str(), 0700), 0);
  ASSERT_EQ(chown(sPrivate.c_str(), nOther, nOther), 0);
  const std::string sKept = sPrivate + "/kept";
  const std::string sJpeg = sShared + "/frame.jpg";
  const std::string sOld = EarlierPreview("another account's file");
  const std::string sRefused =
      "ERROR Unable to replace JPEG output file: " + sJpeg +
      " (another account's file in a folder with the sticky bit: " + strerror(EPERM) + ")\n";
  const std::string sUnopened =
      "ERROR Unable to open JPEG output file: " + sJpeg + " (" + strerror(EACCES) + ")\n";
  const auto fnAsUser = [&] {
    if (setgroups(0, nullptr) != 0 || setgid(nConverting) != 0 || setuid(nConverting) != 0)
      _exit(100);
  };
  const auto fnAsRootWithoutFowner = [&] {
    if (!DropOwnerOverride()) _exit(101);
  };
  const struct {
    const char* pcName;
    std::function<void()> fnAs;
    mode_t nMode;
    bool bLinked;
    std::string sLine;
  } aCases[] = {
      {"another user, a file it may write", fnAsUser, 0666, false, sRefused},
      {"another user, a hard link it may write", fnAsUser, 0666, true, sRefused},
      {"another user, a file it may not write", fnAsUser, 0644, false, sUnopened},
      {"root without CAP_FOWNER, a file", fnAsRootWithoutFowner, 0644, false, sRefused},
      {"root without CAP_FOWNER, a hard link to a read-only file", fnAsRootWithoutFowner, 0444,
       true, sRefused},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcName);
    const std::string sOlder = c.bLinked ? sKept : sJpeg;
    ASSERT_TRUE(pomrix_test::WriteFile(sOlder, sOld));
    ASSERT_EQ(chown(sOlder.c_str(), nOther, nOther), 0);
    ASSERT_EQ(chmod(sOlder.c_str(), c.nMode), 0);
    if (c.bLinked) {
      ASSERT_EQ(link(sKept.c_str(), sJpeg.c_str()), 0);
    }
    const std::string sBefore = pomrix_test::FileState(sJpeg);
    pomrix_test::StartedProgram oRun(
        {POMRIX2JPEG_PATH, "-s", "0", "0", "-c", "0", "3000", "-d", sShared, sFrame},
        oDir.file("log"), [&] {
          DefaultSignals();
          c.fnAs();
        });
    const int nStatus = oRun.Wait();
    const std::string sOut = pomrix_test::ReadFile(oDir.file("log"));
    if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 101) {
      GTEST_SKIP() << "CAP_FOWNER cannot be dropped here";
    }
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 1)
        << "wait status " << nStatus << "\n"
        << sOut;
    EXPECT_NE(sOut.find(c.sLine), std::string::npos) << sOut;
    EXPECT_EQ(sBefore, pomrix_test::FileState(sJpeg));
    EXPECT_EQ(std::vector<std::string>{"frame.jpg"}, Names(sShared));
    ASSERT_EQ(unlink(sJpeg.c_str()), 0);
    if (c.bLinked) {
      ASSERT_EQ(unlink(sKept.c_str()), 0);
    }
  }
  // The converting user's own older JPEG there is replaced.
  ASSERT_TRUE(pomrix_test::WriteFile(sJpeg, sOld));
  ASSERT_EQ(chown(sJpeg.c_str(), nConverting, nConverting), 0);
  pomrix_test::StartedProgram oRun(
      {POMRIX2JPEG_PATH, "-s", "0", "0", "-c", "0", "3000", "-d", sShared, sFrame},
      oDir.file("log"), [&] {
        DefaultSignals();
        fnAsUser();
      });
  const int nStatus = oRun.Wait();
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0)
      << "wait status " << nStatus << "\n"
      << pomrix_test::ReadFile(oDir.file("log"));
  Decoded o;
  ASSERT_TRUE(Decode(sJpeg, &o));
  ExpectBlocks(o, 4, 3, 100, 3000, 65535.0f, Ramp);
  EXPECT_EQ(std::vector<std::string>{"frame.jpg"}, Names(sShared));
}

// Frames of one run that the short JPEG name would put in one file each
// get a JPEG of their own (a run of xtal.000N frames, a frame beside its
// compressed copy), and what still shares a name (one base name in two
// folders with -d) is refused, not written over: every JPEG written is
// that of its own frame. The same frame named twice is converted once.
TEST_F(ConverterTest, EveryJPEGOfARunIsKept) {
  TempDir oDir;
  const std::string D = oDir.path() + "/";
  for (const char* pc : {"run1", "run2", "out", "same"})
    ASSERT_EQ(mkdir((D + pc).c_str(), 0700), 0);
  // Frame n: the ramp raised by 40 n, so that each JPEG shows whose it is.
  const auto fnFrame = [](int n) {
    return
        [n](int bx, int by) { return Ramp(bx, by) == 65535.0f ? 65535.0f : Ramp(bx, by) + 40 * n; };
  };
  const struct {
    const char* pcName;
    int n;
  } aFrames[] = {{"xtal.0001", 1},    {"xtal.0002", 2},        {"xtal.0003", 3},       {"c.cbf", 4},
                 {"scan.001.img", 8}, {"run1/image_1.cbf", 6}, {"run2/image_1.cbf", 7}};
  for (const auto& f : aFrames)
    WriteBlocks(D + f.pcName, eImage_uI2, 4, 3, 16, 65535.0f, fnFrame(f.n));
  const std::string sPacked = D + "packed";
  WriteBlocks(sPacked, eImage_uI2, 4, 3, 16, 65535.0f, fnFrame(5));
  ASSERT_TRUE(Gzip(sPacked, D + "c.cbf.gz"));
  ASSERT_EQ(unlink(sPacked.c_str()), 0);
  const std::vector<std::string> asOptions = {POMRIX2JPEG_PATH, "-s", "0", "0", "-c", "0", "3000"};
  const auto fnRun = [&](std::vector<std::string> asArgs, std::string* psOut) {
    asArgs.insert(asArgs.begin(), asOptions.begin(), asOptions.end());
    return pomrix_test::RunProgram(asArgs, psOut);
  };
  const auto fnExpect = [&](const std::string& sJpeg, int n) {
    SCOPED_TRACE(sJpeg);
    Decoded o;
    ASSERT_TRUE(Decode(sJpeg, &o));
    // The window 0 to 3000 narrowed to the frame's least count.
    ExpectBlocks(o, 4, 3, 100 + 40 * n, 3000, 65535.0f, fnFrame(n));
  };
  const auto fnCount = [](const std::string& sOut, const std::string& sWhat) {
    size_t n = 0;
    for (size_t nAt = sOut.find(sWhat); nAt != std::string::npos; nAt = sOut.find(sWhat, nAt + 1))
      ++n;
    return n;
  };

  std::string sOut;
  EXPECT_EQ(1, fnRun({D + "xtal.0001", D + "xtal.0002", D + "xtal.0003", D + "c.cbf",
                      D + "c.cbf.gz", D + "scan.001.img"},
                     &sOut));
  EXPECT_NE(sOut.find(JPEGNamesNote(3, D + "xtal.jpg", "xtal.0001.jpg", D + "xtal.0001") + "\n"),
            std::string::npos)
      << sOut;
  // The whole names do not tell c.cbf from c.cbf.gz: c.cbf keeps its
  // short name, and no line says that either was renamed.
  EXPECT_EQ(1u, fnCount(sOut, "JPEG names")) << sOut;
  EXPECT_NE(sOut.find("ERROR Unable to convert image file: " + D + "c.cbf.gz (its JPEG " + D +
                      "c.jpg is that of " + D + "c.cbf)\n"),
            std::string::npos)
      << sOut;
  // The refused frame is not read.
  EXPECT_EQ(5u, fnCount(sOut, "Ouput image size")) << sOut;
  for (int n = 1; n <= 3; ++n) fnExpect(D + "xtal.000" + std::to_string(n) + ".jpg", n);
  fnExpect(D + "c.jpg", 4);
  fnExpect(D + "scan.jpg", 8);
  EXPECT_FALSE(pomrix_test::FileExists(D + "xtal.jpg"));
  EXPECT_FALSE(pomrix_test::FileExists(D + "c.cbf.jpg"));

  EXPECT_EQ(1, fnRun({"-d", D + "out", D + "run1/image_1.cbf", D + "run2/image_1.cbf"}, &sOut));
  EXPECT_NE(sOut.find("ERROR Unable to convert image file: " + D + "run2/image_1.cbf (its JPEG " +
                      D + "out/image_1.jpg is that of " + D + "run1/image_1.cbf)\n"),
            std::string::npos)
      << sOut;
  EXPECT_EQ(std::string::npos, sOut.find("JPEG names")) << sOut;
  fnExpect(D + "out/image_1.jpg", 6);
  EXPECT_EQ(std::vector<std::string>{"image_1.jpg"}, Names(D + "out"));

  // Without -d each folder holds its own.
  EXPECT_EQ(0, fnRun({D + "run1/image_1.cbf", D + "run2/image_1.cbf"}, &sOut));
  EXPECT_EQ(std::string::npos, sOut.find("JPEG names")) << sOut;
  fnExpect(D + "run1/image_1.jpg", 6);
  fnExpect(D + "run2/image_1.jpg", 7);

  EXPECT_EQ(0, fnRun({"-d", D + "same", D + "scan.001.img", D + "run1/../scan.001.img"}, &sOut));
  EXPECT_NE(sOut.find("Image file " + D + "run1/../scan.001.img was named before (as " + D +
                      "scan.001.img): skipped.\n"),
            std::string::npos)
      << sOut;
  EXPECT_EQ(1u, fnCount(sOut, "Ouput image size")) << sOut;
  EXPECT_EQ(std::vector<std::string>{"scan.jpg"}, Names(D + "same"));
  fnExpect(D + "same/scan.jpg", 8);
}

// Frame n of the name tests: the ramp raised by 40 n (saturated block
// kept), so that each JPEG shows whose it is.
float NamedFrame(int n, int bx, int by) {
  return Ramp(bx, by) == 65535.0f ? 65535.0f : Ramp(bx, by) + 40 * n;
}

void WriteNamedFrame(const std::string& sPath, int n) {
  WriteBlocks(sPath, eImage_uI2, 4, 3, 16, 65535.0f,
              [n](int bx, int by) { return NamedFrame(n, bx, by); });
}

// Checks that the JPEG sPath shows frame n (-s 0 0 -c 0 3000).
void ExpectNamedFrame(const std::string& sPath, int n) {
  SCOPED_TRACE(sPath);
  Decoded o;
  ASSERT_TRUE(Decode(sPath, &o));
  ExpectBlocks(o, 4, 3, 100 + 40 * n, 3000, 65535.0f,
               [n](int bx, int by) { return NamedFrame(n, bx, by); });
}

// The regular files and links below sDir, by their names relative to it.
std::set<std::string> FilesBelow(const std::string& sDir) {
  std::set<std::string> as;
  for (const auto& oEntry : std::filesystem::recursive_directory_iterator(sDir))
    if (!oEntry.is_directory()) as.insert(oEntry.path().lexically_relative(sDir).string());
  return as;
}

// Runs the converter (-s 0 0 -c 0 3000) in the folder sDir with the names
// as given, and the variables aoEnv set; its status, and what it wrote in
// *psOut.
int RunIn(const std::string& sDir, const std::vector<std::string>& asArgs, std::string* psOut,
          const std::vector<std::pair<std::string, std::string>>& aoEnv = {}) {
  TempDir oLog;
  std::vector<std::string> asArgv = {POMRIX2JPEG_PATH, "-s", "0", "0", "-c", "0", "3000"};
  asArgv.insert(asArgv.end(), asArgs.begin(), asArgs.end());
  int nStatus = -1;
  {
    pomrix_test::StartedProgram oRun(asArgv, oLog.file("log"), [&] {
      if (chdir(sDir.c_str()) != 0) _exit(100);
      for (const auto& oVar : aoEnv)
        if (setenv(oVar.first.c_str(), oVar.second.c_str(), 1) != 0) _exit(101);
    });
    nStatus = oRun.Wait();
  }
  *psOut = pomrix_test::ReadFile(oLog.file("log"));
  return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

bool HasLine(const std::string& sOut, const std::string& sLine) {
  return ("\n" + sOut).find("\n" + sLine + "\n") != std::string::npos;
}

// Each of asLines, with "@" standing for the folder sDir, is a line of sOut.
void ExpectLines(const std::string& sOut, const std::vector<std::string>& asLines, const std::string& sDir) {
  for (std::string sLine : asLines) {
    for (size_t n = sLine.find('@'); n != std::string::npos; n = sLine.find('@', n + sDir.size()))
      sLine.replace(n, 1, sDir);
    EXPECT_TRUE(HasLine(sOut, sLine)) << sLine << "\n" << sOut;
  }
}

// Each JPEG of aoJpegs below sDir shows its frame; their names join *pasNames.
void ExpectJpegs(const std::string& sDir, const std::vector<std::pair<std::string, int>>& aoJpegs,
                 std::set<std::string>* pasNames) {
  for (const auto& oJpeg : aoJpegs) {
    ExpectNamedFrame(sDir + "/" + oJpeg.first, oJpeg.second);
    pasNames->insert(oJpeg.first);
  }
}

// The JPEGs of runs as users start them, in the folder of the frames: which
// JPEGs are written and what each shows, which images fail with which
// lines, and that no image is changed (every file of the folder that is
// not a JPEG of the run is as it was).
TEST_F(ConverterTest, JPEGNamesAsUsersRunTheConverter) {
  // A file of the folder: frame n (n > 0), or a file that begins with the
  // JPEG mark (n = 0).
  struct File {
    std::string sName;
    int n;
  };
  const std::string kMark("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11);
  const struct {
    const char* pcName;
    std::vector<File> aoFiles;
    std::vector<std::string> asArgs;
    int nStatus;
    std::vector<std::pair<std::string, int>> aoJpegs;  // the JPEGs and their frames
    std::vector<std::string> asLines;                 // "@" stands for the folder
    std::vector<std::string> asAbsent;
  } aCases[] = {
      {"a frame named as a JPEG",
       {{"x.jpg", 1}},
       {"x.jpg"},
       1,
       {},
       {"ERROR Unable to convert image file: x.jpg (its JPEG @/x.jpg is the image file x.jpg)"},
       {}},
      {"a frame named as a JPEG, by another spelling",
       {{"x.jpg", 1}},
       {"./x.jpg"},
       1,
       {},
       {"ERROR Unable to convert image file: ./x.jpg (its JPEG @/./x.jpg is the image file "
        "./x.jpg)"},
       {}},
      {"a frame whose name holds \".jpg\" before numbered frames",
       {{"a.0001.jpg", 1}, {"a.0001", 2}, {"a.0002", 3}},
       {"a.0001.jpg", "a.0001", "a.0002"},
       1,
       {{"a.0001.jpg.jpg", 1}, {"a.0002.jpg", 3}},
       {"JPEG names: 3 images would each give @/a.jpg, so each JPEG takes its image's whole "
        "name (a.0001.jpg.jpg for a.0001.jpg, ...)",
        "ERROR Unable to convert image file: a.0001 (its JPEG @/a.0001.jpg is the image file "
        "a.0001.jpg)"},
       {}},
      {"a frame whose name holds \".jpg\" after numbered frames",
       {{"a.0001.jpg", 1}, {"a.0001", 2}, {"a.0002", 3}},
       {"a.0001", "a.0002", "a.0001.jpg"},
       1,
       {{"a.0001.jpg.jpg", 1}, {"a.0002.jpg", 3}},
       {"JPEG names: 3 images would each give @/a.jpg, so each JPEG takes its image's whole "
        "name (a.0002.jpg for a.0002, ...)",
        "ERROR Unable to convert image file: a.0001 (its JPEG @/a.0001.jpg is the image file "
        "a.0001.jpg)"},
       {}},
      {"one base name in two folders, with -d",
       {{"p/x.img", 1}, {"q/x.img", 2}},
       {"-d", "out", "p/x.img", "q/x.img"},
       1,
       {{"out/x.jpg", 1}},
       {"ERROR Unable to convert image file: q/x.img (its JPEG out/x.jpg is that of p/x.img)"},
       {"JPEG names"}},
      {"one base name in two folders and another name, with -d",
       {{"p/x.img", 1}, {"q/x.img", 2}, {"r/x.2.img", 3}},
       {"-d", "out", "p/x.img", "q/x.img", "r/x.2.img"},
       1,
       {{"out/x.img.jpg", 1}, {"out/x.2.img.jpg", 3}},
       {"JPEG names: 2 images would each give out/x.jpg, so each JPEG takes its image's whole "
        "name (x.img.jpg for p/x.img, ...)",
        "ERROR Unable to convert image file: q/x.img (its JPEG out/x.img.jpg is that of "
        "p/x.img)"},
       {}},
      {"names with ':', ']' and '\\'",
       {{"scan_10:30:01.img", 1}, {"a]b.img", 2}, {"c\\d.img", 3}},
       {"scan_10:30:01.img", "a]b.img", "c\\d.img"},
       0,
       {{"scan_10:30:01.jpg", 1}, {"a]b.jpg", 2}, {"c\\d.jpg", 3}},
       {},
       {"ERROR", "JPEG names"}},
      {"frames named by time stamps, with -d",
       {{"scan_10:30:01.img", 1}, {"other_11:00:01.img", 2}},
       {"-d", "out", "scan_10:30:01.img", "other_11:00:01.img"},
       0,
       {{"out/scan_10:30:01.jpg", 1}, {"out/other_11:00:01.jpg", 2}},
       {},
       {"ERROR", "JPEG names"}},
      {"a JPEG file among the images",
       {{"w.img", 1}, {"w.cbf", 0}},
       {"w.img", "w.cbf"},
       1,
       {{"w.jpg", 1}},
       {"     File w.cbf is a JPEG file, not a detector image.",
        "ERROR Unable to read image from file: w.cbf"},
       {"JPEG names", "w.img.jpg"}},
      {"numbered frames and a lone scan",
       {{"xtal.0001", 1}, {"xtal.0002", 2}, {"scan.001.img", 3}},
       {"xtal.0001", "xtal.0002", "scan.001.img"},
       0,
       {{"xtal.0001.jpg", 1}, {"xtal.0002.jpg", 2}, {"scan.jpg", 3}},
       {"JPEG names: 2 images would each give @/xtal.jpg, so each JPEG takes its image's "
        "whole name (xtal.0001.jpg for xtal.0001, ...)"},
       {}},
      {"the same frame named twice",
       {{"one.img", 1}},
       {"one.img", "./one.img"},
       0,
       {{"one.jpg", 1}},
       {"Image file ./one.img was named before (as one.img): skipped."},
       {"ERROR"}},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcName);
    TempDir oDir;
    const std::string D = std::filesystem::canonical(oDir.path()).string();
    std::set<std::string> asWant;
    std::vector<std::pair<std::string, std::string>> aoBytes;
    for (const char* pc : {"p", "q", "r", "out"})
      ASSERT_EQ(mkdir((D + "/" + pc).c_str(), 0700), 0);
    for (const File& f : c.aoFiles) {
      const std::string sPath = D + "/" + f.sName;
      if (f.n > 0)
        WriteNamedFrame(sPath, f.n);
      else
        ASSERT_TRUE(pomrix_test::WriteFile(sPath, kMark));
      aoBytes.emplace_back(sPath, pomrix_test::ReadFile(sPath));
      asWant.insert(f.sName);
    }
    std::string sOut;
    EXPECT_EQ(c.nStatus, RunIn(D, c.asArgs, &sOut)) << sOut;
    ExpectLines(sOut, c.asLines, D);
    for (const std::string& sText : c.asAbsent)
      EXPECT_EQ(std::string::npos, sOut.find(sText)) << sText << "\n" << sOut;
    ExpectJpegs(D, c.aoJpegs, &asWant);
    EXPECT_EQ(asWant, FilesBelow(D));
    for (const auto& oFile : aoBytes)
      EXPECT_TRUE(pomrix_test::ReadFile(oFile.first) == oFile.second) << oFile.first;
  }
}

// Names that hold "$(", as "*" gives them from a folder that others may
// write: a name that exists as it is written is that file (a frame, a link,
// a folder), its JPEG is named from it and written beside it, and the file
// its expansion points at is neither read nor given a JPEG. A name that
// exists only by its expansion is read by its expansion, as always. Runs
// are made in D/inner, with PWD, HOME, X and FRAMES set as a shell there
// would have them. The frames of a case are 4 apart, so that each JPEG
// shows which one it is.
TEST_F(ConverterTest, ANameThatExistsAsWrittenIsThatFile) {
  enum Kind { kFrame, kGzipped, kLink, kFolder };
  struct File {
    std::string sName;  // below the case's folder
    Kind eKind;
    int n = 0;                 // the frame, for kFrame and kGzipped
    std::string sTarget = "";  // for kLink
  };
  const struct {
    const char* pcName;
    std::vector<File> aoFiles;
    std::vector<std::string> asArgs;
    int nStatus;
    std::vector<std::pair<std::string, int>> aoJpegs;  // the JPEGs and their frames
    std::vector<std::string> asLines;                 // "@" stands for the folder
  } aCases[] = {
      {"$(PWD)x.img beside the file its expansion names",
       {{"inner/$(PWD)x.img", kFrame, 1}, {"innerx.img", kFrame, 5}},
       {"$(PWD)x.img"},
       0,
       {{"inner/$(PWD)x.jpg", 1}},
       {}},
      {"$(HOME)a.img, whose expansion names nothing",
       {{"inner/$(HOME)a.img", kFrame, 1}},
       {"$(HOME)a.img"},
       0,
       {{"inner/$(HOME)a.jpg", 1}},
       {}},
      {"a name that exists only by its expansion",
       {{"frames/b.img", kFrame, 9}},
       {"$(FRAMES)/b.img"},
       0,
       {{"frames/b.jpg", 9}},
       {}},
      {"a compressed frame named as written",
       {{"inner/$(X)y.img.gz", kGzipped, 1}, {"inner/oy.img.gz", kGzipped, 5}},
       {"$(X)y.img.gz"},
       0,
       {{"inner/$(X)y.jpg", 1}},
       {}},
      {"a link named as written, to a frame in another folder",
       {{"frames/b.img", kFrame, 9}, {"inner/$(HOME)l.img", kLink, 0, "../frames/b.img"},
        {"hl.img", kFrame, 13}},
       {"$(HOME)l.img"},
       0,
       {{"inner/$(HOME)l.jpg", 9}},
       {}},
      {"a link named as written that leads nowhere",
       {{"inner/$(HOME)d.img", kLink, 0, "gone.img"}, {"hd.img", kFrame, 13}},
       {"$(HOME)d.img"},
       1,
       {},
       {"ERROR Unable to read image from file: $(HOME)d.img"}},
      {"a frame in a folder named as written",
       {{"inner/$(HOME)s/c.img", kFrame, 1}, {"hs/c.img", kFrame, 5}},
       {"$(HOME)s/c.img"},
       0,
       {{"inner/$(HOME)s/c.jpg", 1}},
       {}},
      {"a -d folder named as written",
       {{"inner/$(PWD)out", kFolder}, {"innerout", kFolder}, {"inner/f.img", kFrame, 1}},
       {"-d", "$(PWD)out", "f.img"},
       0,
       {{"inner/$(PWD)out/f.jpg", 1}},
       {}},
      {"numbered frames named as written",
       {{"inner/$(PWD)x.0001", kFrame, 1}, {"inner/$(PWD)x.0002", kFrame, 5},
        {"innerx.0001", kFrame, 9}},
       {"$(PWD)x.0001", "$(PWD)x.0002"},
       0,
       {{"inner/$(PWD)x.0001.jpg", 1}, {"inner/$(PWD)x.0002.jpg", 5}},
       {JPEGNamesNote(2, "@/inner/$(PWD)x.jpg", "$(PWD)x.0001.jpg", "$(PWD)x.0001")}},
      {"names as written and by expansion in one run",
       {{"inner/$(PWD)x.img", kFrame, 1}, {"innerx.img", kFrame, 5}, {"frames/b.img", kFrame, 9}},
       {"$(PWD)x.img", "$(FRAMES)/b.img", "$(PWD)x.img"},
       0,
       {{"inner/$(PWD)x.jpg", 1}, {"frames/b.jpg", 9}},
       {"Image file $(PWD)x.img was named before (as $(PWD)x.img): skipped."}},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcName);
    TempDir oDir;
    const std::string D = std::filesystem::canonical(oDir.path()).string();
    for (const char* pc : {"inner", "frames", "inner/$(HOME)s", "hs"})
      ASSERT_EQ(mkdir((D + "/" + pc).c_str(), 0700), 0);
    std::set<std::string> asWant;
    std::vector<std::pair<std::string, std::string>> aoStates;
    for (const File& f : c.aoFiles) {
      const std::string sPath = D + "/" + f.sName;
      if (f.eKind == kFolder) {
        ASSERT_EQ(mkdir(sPath.c_str(), 0700), 0);
        continue;
      }
      if (f.eKind == kLink) {
        ASSERT_EQ(symlink(f.sTarget.c_str(), sPath.c_str()), 0);
      } else {
        // Written under a plain name (the image writer expands names) and
        // moved to its own.
        WriteNamedFrame(oDir.file("plain"), f.n);
        if (f.eKind == kGzipped) {
          std::string sZipped;
          ASSERT_EQ(0, pomrix_test::RunProgram({"gzip", "-c", oDir.file("plain")}, &sZipped));
          ASSERT_TRUE(pomrix_test::WriteFile(oDir.file("plain"), sZipped));
        }
        ASSERT_EQ(0, rename(oDir.file("plain").c_str(), sPath.c_str()));
      }
      aoStates.emplace_back(sPath, pomrix_test::FileState(sPath) + pomrix_test::ReadFile(sPath));
      asWant.insert(f.sName);
    }
    std::string sOut;
    EXPECT_EQ(c.nStatus, RunIn(D + "/inner", c.asArgs, &sOut,
                               {{"PWD", D + "/inner"},
                                {"HOME", D + "/h"},
                                {"X", "o"},
                                {"FRAMES", D + "/frames"}}))
        << sOut;
    ExpectLines(sOut, c.asLines, D);
    ExpectJpegs(D, c.aoJpegs, &asWant);
    // No other JPEG, above all none beside the files the expansions name.
    EXPECT_EQ(asWant, FilesBelow(D));
    for (const auto& oFile : aoStates)
      EXPECT_EQ(oFile.second, pomrix_test::FileState(oFile.first) +
                                  pomrix_test::ReadFile(oFile.first))
          << oFile.first;
  }
}

// The name an image is read by is settled once, when its JPEG is planned:
// a file of the name as written that goes before the conversion is not
// replaced by the file the expansion names, and one that comes after a
// plan made by the expansion does not take its place either.
TEST_F(ConverterTest, TheNameReadIsTheOnePlanned) {
  TempDir oDir;
  const std::string D = oDir.path();
  xSize = ySize = 0;
  useAverage = false;
  highContrast = 3000;
  ScopedEnv oVar("POMRIX_TEST_S", "y");
  const std::string sName = D + "/$(POMRIX_TEST_S)x.img";
  const std::string sExpansion = D + "/yx.img";
  // Frames written under plain names (the image writer expands names).
  WriteNamedFrame(D + "/plain", 1);
  ASSERT_EQ(0, rename((D + "/plain").c_str(), sName.c_str()));
  WriteNamedFrame(sExpansion, 9);
  std::vector<std::string> asNotes;
  const std::vector<JPEGPlan> aoAsWritten = PlanJPEGNames({sName}, &asNotes);
  ASSERT_EQ(1u, aoAsWritten.size());
  EXPECT_EQ(sName, aoAsWritten[0].sRead.string());
  EXPECT_EQ(D + "/$(POMRIX_TEST_S)x.jpg", aoAsWritten[0].sPath.string());
  // The frame of that name goes: the conversion fails, the expansion's
  // frame is not read.
  ASSERT_EQ(0, unlink(sName.c_str()));
  testing::internal::CaptureStdout();
  const bool bGone = bConvertOne(sName, aoAsWritten[0].sRead, aoAsWritten[0].sPath);
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(bGone);
  EXPECT_TRUE(HasLine(sOut, "ERROR Unable to read image from file: " + sName)) << sOut;
  EXPECT_EQ((std::vector<std::string>{"yx.img"}), Names(D));
  // Planned by the expansion; a frame of the name as written comes before
  // the conversion: the expansion's frame is read, into the planned JPEG.
  const std::vector<JPEGPlan> aoExpanded = PlanJPEGNames({sName}, &asNotes);
  ASSERT_EQ(1u, aoExpanded.size());
  EXPECT_EQ(sExpansion, aoExpanded[0].sRead.string());
  EXPECT_EQ(D + "/yx.jpg", aoExpanded[0].sPath.string());
  WriteNamedFrame(D + "/plain", 1);
  ASSERT_EQ(0, rename((D + "/plain").c_str(), sName.c_str()));
  testing::internal::CaptureStdout();
  const bool bRead = bConvertOne(sName, aoExpanded[0].sRead, aoExpanded[0].sPath);
  sOut = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(bRead) << sOut;
  ExpectNamedFrame(D + "/yx.jpg", 9);
  EXPECT_EQ((std::vector<std::string>{"$(POMRIX_TEST_S)x.img", "yx.img", "yx.jpg"}), Names(D));
}

// The converter replaces only its own earlier previews: what stands at a
// JPEG's path and is neither empty nor a JPEG file (a frame saved under a
// JPEG's name, a FIFO, a link to such a file) is kept as it is, and that
// image fails with a line that names it, while the other images go on. An
// earlier preview, an empty file, a link that leads nowhere or to a preview
// are replaced (a link by the JPEG itself; the file it leads to stays).
// No FIFO is opened in a way that waits: a converter that waited would be
// ended by its alarm.
TEST_F(ConverterTest, OnlyAnEarlierPreviewIsReplaced) {
  enum Kind { kBytes, kFrame, kLink, kFolder, kFifo };
  const std::string kReplaced = "";  // the case's line when a.jpg is replaced
  const struct {
    const char* pcName;
    Kind eKind;
    std::string sBytes;  // kBytes: the file's bytes; kLink: the link's target
    std::string sLine;   // "@" stands for the folder
  } aCases[] = {
      {"a CBF frame", kBytes, "###CBF: VERSION 1.5\r\n\r\ndata_a\r\n", "is a file that is no JPEG"},
      {"a native frame", kFrame, "", "is a file that is no JPEG"},
      {"two bytes of the mark", kBytes, "\xFF\xD8", "is a file that is no JPEG"},
      {"an earlier preview", kBytes, EarlierPreview("an earlier preview"), kReplaced},
      {"an empty file", kBytes, "", kReplaced},
      {"a link to a frame", kLink, "kept/f.cbf", "is a file that is no JPEG"},
      {"a link to a preview", kLink, "kept/p.jpg", kReplaced},
      {"a link that leads nowhere", kLink, "kept/gone.jpg", kReplaced},
      {"a link to a FIFO", kLink, "kept/fifo", "is a file that is no JPEG"},
      {"a FIFO", kFifo, "", "is a file that is no JPEG"},
      {"a folder", kFolder, "", ""},
  };
  // What a name stands for, and the bytes of the regular file it leads to
  // (no FIFO is opened here either).
  const auto fnState = [](const std::string& sPath) {
    struct stat tStat;
    const bool bRegular = stat(sPath.c_str(), &tStat) == 0 && S_ISREG(tStat.st_mode);
    return pomrix_test::FileState(sPath) + (bRegular ? pomrix_test::ReadFile(sPath) : "");
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcName);
    TempDir oDir;
    const std::string D = std::filesystem::canonical(oDir.path()).string();
    ASSERT_EQ(mkdir((D + "/kept").c_str(), 0700), 0);
    WriteNamedFrame(D + "/a.img", 1);
    WriteNamedFrame(D + "/b.img", 5);
    // What links lead to: a frame, a preview, a FIFO.
    ASSERT_TRUE(pomrix_test::WriteFile(D + "/kept/f.cbf", "###CBF: VERSION 1.5\r\n"));
    ASSERT_TRUE(pomrix_test::WriteFile(D + "/kept/p.jpg", EarlierPreview("linked preview")));
    ASSERT_EQ(mkfifo((D + "/kept/fifo").c_str(), 0600), 0);
    const std::string sJpeg = D + "/a.jpg";
    if (c.eKind == kBytes) {
      ASSERT_TRUE(pomrix_test::WriteFile(sJpeg, c.sBytes));
    } else if (c.eKind == kFrame) {
      WriteNamedFrame(D + "/plain", 9);
      ASSERT_EQ(0, rename((D + "/plain").c_str(), sJpeg.c_str()));
    } else if (c.eKind == kLink) {
      ASSERT_EQ(symlink(c.sBytes.c_str(), sJpeg.c_str()), 0);
    } else if (c.eKind == kFolder) {
      ASSERT_EQ(mkdir(sJpeg.c_str(), 0700), 0);
    } else {
      ASSERT_EQ(mkfifo(sJpeg.c_str(), 0600), 0);
    }
    const std::string sBefore = fnState(sJpeg);
    std::vector<std::pair<std::string, std::string>> aoKept;
    for (const char* pc : {"kept/f.cbf", "kept/p.jpg", "kept/fifo"})
      aoKept.emplace_back(D + "/" + pc, fnState(D + "/" + pc));
    TempDir oLog;
    int nStatus = -1;
    {
      pomrix_test::StartedProgram oRun(
          {POMRIX2JPEG_PATH, "-s", "0", "0", "-c", "0", "3000", "a.img", "b.img"},
          oLog.file("log"), [&] {
            if (chdir(D.c_str()) != 0) _exit(100);
            alarm(120);
          });
      nStatus = oRun.Wait();
    }
    const std::string sOut = pomrix_test::ReadFile(oLog.file("log"));
    ASSERT_TRUE(WIFEXITED(nStatus)) << "wait status " << nStatus << "\n" << sOut;
    // The other image goes on.
    ExpectNamedFrame(D + "/b.jpg", 5);
    if (c.eKind != kFolder && c.sLine == kReplaced) {
      EXPECT_EQ(0, WEXITSTATUS(nStatus)) << sOut;
      struct stat tStat;
      ASSERT_EQ(0, lstat(sJpeg.c_str(), &tStat));
      EXPECT_TRUE(S_ISREG(tStat.st_mode));
      ExpectNamedFrame(sJpeg, 1);
    } else {
      EXPECT_EQ(1, WEXITSTATUS(nStatus)) << sOut;
      const std::string sLine =
          c.eKind == kFolder
              ? "ERROR Unable to open JPEG output file: " + sJpeg + " (" + strerror(EISDIR) + ")"
              : "ERROR Unable to convert image file: a.img (its JPEG " + sJpeg + " " + c.sLine +
                    ")";
      EXPECT_TRUE(HasLine(sOut, sLine)) << sLine << "\n" << sOut;
      EXPECT_EQ(sBefore, fnState(sJpeg));
    }
    // What links lead to stays as it was, and no temporary file is left.
    for (const auto& oKept : aoKept) EXPECT_EQ(oKept.second, fnState(oKept.first)) << oKept.first;
    std::set<std::string> asWant = {"a.img", "b.img", "b.jpg", "kept/f.cbf", "kept/p.jpg",
                                    "kept/fifo"};
    if (c.eKind != kFolder) asWant.insert("a.jpg");
    EXPECT_EQ(asWant, FilesBelow(D));
  }
}

// A file at a JPEG's path that the converter may write but not read
// cannot be told to be a preview: it is kept, and the image fails with the
// reason.
TEST_F(ConverterTest, AFileAtTheJPEGsPathThatCannotBeReadIsKept) {
  TempDir oDir;
  const std::string D = std::filesystem::canonical(oDir.path()).string();
  ASSERT_EQ(chmod(D.c_str(), 0777), 0);
  WriteNamedFrame(D + "/a.img", 1);
  ASSERT_EQ(chmod((D + "/a.img").c_str(), 0644), 0);
  const std::string sJpeg = D + "/a.jpg";
  ASSERT_TRUE(pomrix_test::WriteFile(sJpeg, EarlierPreview("may be a preview")));
  ASSERT_EQ(chmod(sJpeg.c_str(), 0222), 0);
  const std::string sBefore = pomrix_test::FileState(sJpeg);
  TempDir oLog;
  int nStatus = -1;
  {
    pomrix_test::StartedProgram oRun(
        {POMRIX2JPEG_PATH, "-s", "0", "0", "-c", "0", "3000", "a.img"}, oLog.file("log"), [&] {
          // Root may read any file: a user may not.
          if (geteuid() == 0 &&
              (setgroups(0, nullptr) != 0 || setgid(1000) != 0 || setuid(1000) != 0))
            _exit(100);
          if (chdir(D.c_str()) != 0) _exit(101);
        });
    nStatus = oRun.Wait();
  }
  const std::string sOut = pomrix_test::ReadFile(oLog.file("log"));
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 1) << nStatus << "\n" << sOut;
  EXPECT_TRUE(HasLine(sOut, "ERROR Unable to convert image file: a.img (its JPEG " + sJpeg +
                                " is a file that cannot be read: " + strerror(EACCES) + ")"))
      << sOut;
  EXPECT_EQ(sBefore, pomrix_test::FileState(sJpeg));
  ASSERT_EQ(chmod(sJpeg.c_str(), 0644), 0);
  EXPECT_EQ(EarlierPreview("may be a preview"), pomrix_test::ReadFile(sJpeg));
  EXPECT_EQ((std::set<std::string>{"a.img", "a.jpg"}), FilesBelow(D));
}

// One image converted by the library's call: as a run of that one name.
TEST_F(ConverterTest, OneImageConvertedAloneIsNeverWrittenOver) {
  TempDir oDir;
  xSize = ySize = 0;
  useAverage = false;
  highContrast = 3000;
  WriteNamedFrame(oDir.file("x.jpg"), 1);
  WriteNamedFrame(oDir.file("y.img"), 2);
  const std::string sFrame = pomrix_test::ReadFile(oDir.file("x.jpg"));
  testing::internal::CaptureStdout();
  const bool bItself = GenerateJPEG(oDir.file("x.jpg"));
  const bool bOther = GenerateJPEG(oDir.file("y.img"));
  const bool bPreview = GenerateJPEG(oDir.file("y.jpg"));
  const std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(bItself);
  EXPECT_TRUE(pomrix_test::ReadFile(oDir.file("x.jpg")) == sFrame);
  EXPECT_TRUE(HasLine(sOut, "ERROR Unable to convert image file: " + oDir.file("x.jpg") +
                                " (its JPEG " + oDir.file("x.jpg") + " is the image file " +
                                oDir.file("x.jpg") + ")"))
      << sOut;
  EXPECT_TRUE(bOther);
  ExpectNamedFrame(oDir.file("y.jpg"), 2);
  EXPECT_FALSE(bPreview);
  EXPECT_TRUE(HasLine(sOut, "ERROR Unable to read image from file: " + oDir.file("y.jpg")))
      << sOut;
}

// A second run in the folder of the first, over every name in it (as "*"
// gives them): the earlier previews among the names are no images, so each
// frame's preview is refreshed under its own name, and no further JPEG
// appears.
TEST_F(ConverterTest, ASecondRunRefreshesThePreviews) {
  TempDir oDir;
  const std::string D = oDir.path();
  WriteNamedFrame(D + "/a.img", 1);
  WriteNamedFrame(D + "/b.img", 2);
  std::string sOut;
  ASSERT_EQ(0, RunIn(D, {"a.img", "b.img"}, &sOut)) << sOut;
  const std::string sFirstA = pomrix_test::ReadFile(D + "/a.jpg");
  const std::string sFirstB = pomrix_test::ReadFile(D + "/b.jpg");
  ASSERT_FALSE(sFirstA.empty());
  ExpectNamedFrame(D + "/a.jpg", 1);
  // a.img collected again.
  WriteNamedFrame(D + "/a.img", 3);
  for (int nRun = 0; nRun < 2; ++nRun) {
    SCOPED_TRACE(nRun);
    std::vector<std::string> asAll;
    for (const std::string& s : FilesBelow(D)) asAll.push_back(s);
    ASSERT_EQ((std::vector<std::string>{"a.img", "a.jpg", "b.img", "b.jpg"}), asAll);
    // The previews among the names fail to read, as any file that holds no frame.
    EXPECT_EQ(1, RunIn(D, asAll, &sOut));
    EXPECT_TRUE(HasLine(sOut, "ERROR Unable to read image from file: a.jpg")) << sOut;
    EXPECT_TRUE(HasLine(sOut, "ERROR Unable to read image from file: b.jpg")) << sOut;
    EXPECT_EQ(std::string::npos, sOut.find("JPEG names")) << sOut;
    EXPECT_EQ(std::string::npos, sOut.find("a.img.jpg")) << sOut;
    EXPECT_NE(sFirstA, pomrix_test::ReadFile(D + "/a.jpg"));
    ExpectNamedFrame(D + "/a.jpg", 3);
    EXPECT_EQ(sFirstB, pomrix_test::ReadFile(D + "/b.jpg"));
    ExpectNamedFrame(D + "/b.jpg", 2);
  }
}

// A frame on standard input or through a pipe named by its descriptor,
// converted without -d: its JPEG is in the working folder, and nothing is
// written into /dev or /proc (as root, /dev could take it).
TEST_F(ConverterTest, AStreamsJPEGIsNotWrittenIntoDev) {
  TempDir oDir, oWork;
  const std::string sFrame = oDir.file("frame.img");
  WriteBlocks(sFrame, eImage_uI2, 4, 3, 16, 65535.0f, Ramp);
  const std::string sBytes = pomrix_test::ReadFile(sFrame);
  const struct {
    const char* pcName;
    pomrix_test::ScopedStdin::Kind eKind;
    std::string sJpeg;
  } aCases[] = {
      {"/dev/stdin", pomrix_test::ScopedStdin::kPipe, "stdin.jpg"},
      {"/dev/stdin", pomrix_test::ScopedStdin::kFile, "stdin.jpg"},
      {"/proc/self/fd/0", pomrix_test::ScopedStdin::kPipe, "0.jpg"},
      {"/dev/fd/0", pomrix_test::ScopedStdin::kFile, "0.jpg"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(std::string(c.pcName) +
                 (c.eKind == pomrix_test::ScopedStdin::kPipe ? " from a pipe" : " from a file"));
    ASSERT_FALSE(pomrix_test::FileExists("/dev/" + c.sJpeg));
    pomrix_test::ScopedStdin oStdin(c.eKind, oDir.path(), sBytes);
    ASSERT_TRUE(oStdin.ok());
    pomrix_test::StartedProgram oRun(
        {POMRIX2JPEG_PATH, "-s", "0", "0", "-c", "0", "3000", c.pcName}, oDir.file("log"), [&] {
          if (chdir(oWork.path().c_str()) != 0) _exit(100);
        });
    const int nStatus = oRun.Wait();
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0)
        << "wait status " << nStatus << "\n"
        << pomrix_test::ReadFile(oDir.file("log"));
    EXPECT_EQ(std::vector<std::string>{c.sJpeg}, Names(oWork.path()));
    Decoded o;
    ASSERT_TRUE(Decode(oWork.file(c.sJpeg), &o));
    ExpectBlocks(o, 4, 3, 100, 3000, 65535.0f, Ramp);
    ASSERT_EQ(unlink(oWork.file(c.sJpeg).c_str()), 0);
    EXPECT_FALSE(pomrix_test::FileExists("/dev/" + c.sJpeg));
  }
}

// A -d folder in which no file can be made is refused before any image is
// read, with the reason and the usage text, status 1.
TEST_F(ConverterTest, AnOutputFolderThatCannotBeWrittenIsRefusedFirst) {
  TempDir oDir;
  ASSERT_EQ(chmod(oDir.path().c_str(), 0755), 0);
  const std::string sFrame = oDir.file("frame.img");
  WriteBlocks(sFrame, eImage_uI2, 2, 2, 16, 65535.0f, Ramp);
  const std::string sPlain = oDir.file("plain");
  ASSERT_TRUE(pomrix_test::WriteFile(sPlain, "x"));
  const std::string sReadOnly = oDir.file("ro");
  ASSERT_EQ(mkdir(sReadOnly.c_str(), 0555), 0);
  const struct {
    std::string sFolder;
    int nErrno;
  } aCases[] = {{sPlain, ENOTDIR}, {sReadOnly, EACCES}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.sFolder);
    pomrix_test::StartedProgram oRun(
        {POMRIX2JPEG_PATH, "-d", c.sFolder, sFrame}, oDir.file("log"), [] {
          // Root may write any folder: a user may not.
          if (geteuid() == 0 &&
              (setgroups(0, nullptr) != 0 || setgid(1000) != 0 || setuid(1000) != 0))
            _exit(100);
        });
    const int nStatus = oRun.Wait();
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 1) << "wait status " << nStatus;
    EXPECT_EQ("Output directory " + c.sFolder + " cannot be written: " + strerror(c.nErrno) +
                  ".\n\n" + s_sUsage,
              pomrix_test::ReadFile(oDir.file("log")));
    EXPECT_EQ((std::vector<std::string>{"frame.img", "log", "plain", "ro"}), Names(oDir.path()));
    EXPECT_TRUE(EmptyDir(sReadOnly));
  }
}
#endif

}  // namespace
