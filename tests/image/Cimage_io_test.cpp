// Reading and writing image files: native files in both byte orders,
// compressed input, error paths, masks, versioned backups and the packed
// (PCK) folding.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BitmapRLE.h"
#include "Cimage.h"
#include "test_support.h"

using pomrix_test::Listing;
using pomrix_test::ReadFile;
using pomrix_test::RunProgram;
using pomrix_test::ScopedEnv;
using pomrix_test::ScopedReadEnvironment;
using pomrix_test::ScopedUnpackBound;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

class ImageIO : public ::testing::Test {
 protected:
  ScopedReadEnvironment m_oEnv;
};

float Get(Cimage& o, int x, int y) { return (o.*o.prfGetPixel)(x, y); }

// Runs f with standard output captured into *psOut; returns f's result.
template <class F>
int Captured(std::string* psOut, F f) {
  testing::internal::CaptureStdout();
  int nResult = f();
  *psOut = testing::internal::GetCapturedStdout();
  return nResult;
}

// A native file made by hand: the keyword lines, padded to 512 bytes, then
// the payload.
std::string NativeFile(const std::string& sKeywords, const std::string& sPayload) {
  std::string s = "{\nHEADER_BYTES=  512;\n" + sKeywords + "}\n\f\n";
  s.resize(512, ' ');
  return s + sPayload;
}

int HeaderBytes(const std::string& sFile) {
  size_t n = sFile.find("HEADER_BYTES=");
  return n == std::string::npos ? -1 : atoi(sFile.c_str() + n + 13);
}

// The same file in the other byte order: pixels swapped, "BYTE_ORDER" changed
// (padded with blanks so that the header keeps its length).
std::string OtherByteOrder(const std::string& sFile, int nBytesPerPixel, size_t nPixelBytes) {
  std::string s = sFile;
  const bool bLittle = nGetByteOrderCPU() == eCPU_little_endian;
  const std::string sOld = bLittle ? "BYTE_ORDER=little_endian;" : "BYTE_ORDER=big_endian;";
  std::string sNew = bLittle ? "BYTE_ORDER=big_endian;" : "BYTE_ORDER=little_endian;";
  size_t n = s.find(sOld);
  EXPECT_NE(std::string::npos, n);
  if (sNew.size() < sOld.size()) sNew.append(sOld.size() - sNew.size(), ' ');
  s.replace(n, sOld.size(), sNew);
  size_t nStart = static_cast<size_t>(HeaderBytes(s));
  for (size_t i = nStart; i + nBytesPerPixel <= nStart + nPixelBytes; i += nBytesPerPixel)
    std::reverse(s.begin() + i, s.begin() + i + nBytesPerPixel);
  return s;
}

TEST_F(ImageIO, NativeRoundTripEveryTypeBothByteOrders) {
  TempDir oDir;
  for (eImage_data_types e : {eImage_byte, eImage_ubyte, eImage_I2, eImage_uI2, eImage_I4,
                              eImage_uI4, eImage_realIEEE}) {
    SCOPED_TRACE(e);
    Cimage oOut(5, 3, e, Cstring("mem"));
    for (int64_t i = 0; i < oOut.m_nBytesAllocated; i++)
      oOut.m_The_Data.puc[i] = static_cast<unsigned char>(i * 37 + 11);
    std::string sName = oDir.file("t" + std::to_string(e) + ".img");
    ASSERT_EQ(0, oOut.nWrite(Cstring(sName.c_str()), false));
    std::string sFile = ReadFile(sName);
    EXPECT_EQ(0, HeaderBytes(sFile) % 512);
    EXPECT_EQ(static_cast<size_t>(HeaderBytes(sFile) + oOut.m_nBytesAllocated), sFile.size());

    Cimage oIn(Cstring(sName.c_str()));
    ASSERT_TRUE(oIn.bIsAvailable());
    EXPECT_EQ(e, oIn.nGetDataType());
    EXPECT_EQ(sName, std::string(oIn.m_sFilename.string()));
    ASSERT_EQ(oOut.m_nBytesAllocated, oIn.m_nBytesAllocated);
    EXPECT_EQ(0, memcmp(oOut.m_The_Data.pv, oIn.m_The_Data.pv, oOut.m_nBytesAllocated));

    std::string sSwapped = oDir.file("s" + std::to_string(e) + ".img");
    ASSERT_TRUE(WriteFile(sSwapped, OtherByteOrder(sFile, oOut.nBytesPerPixel(),
                                                   static_cast<size_t>(oOut.m_nBytesAllocated))));
    Cimage oSwapped(Cstring(sSwapped.c_str()));
    ASSERT_TRUE(oSwapped.bIsAvailable());
    EXPECT_EQ(nGetByteOrderCPU(), oSwapped.m_eImgByteOrder);
    EXPECT_EQ(0, memcmp(oOut.m_The_Data.pv, oSwapped.m_The_Data.pv, oOut.m_nBytesAllocated));
  }
}

TEST_F(ImageIO, WrittenHeaderAndSaturationPrecedence) {
  TempDir oDir;
  Cimage oOut(2, 2);
  oOut.m_fSatVal = 5000.0f;
  oOut.m_The_Data.pui[3] = 4000;
  std::string sName = oDir.file("sat.img");
  ASSERT_EQ(0, oOut.nWrite(Cstring(sName.c_str())));
  std::string sFile = ReadFile(sName);
  for (const char* pc : {"COMPRESSION=None;", "SIZE1=2;", "SIZE2=2;",
                         "Data_type=unsigned short int;", "SATURATED_VALUE= 5000.0000;"})
    EXPECT_NE(std::string::npos, sFile.find(pc)) << pc;
  EXPECT_NE(std::string::npos, sFile.find("FILENAME=" + sName + ";"));
  Cimage oIn(Cstring(sName.c_str()));
  EXPECT_FLOAT_EQ(5000.0f, oIn.fGetSatValue());
  EXPECT_FLOAT_EQ(4000.0f, Get(oIn, 1, 1));

  // Offset count data of "DODI_" detectors: the branch sets its own
  // saturation, the header's value wins.
  Cimage oDodi(2, 1, eImage_I4, Cstring("d"));
  oDodi.m_oHeader.nReplaceValue("DETECTOR_NAMES", Cstring("DODI_"));
  oDodi.m_The_Data.pl[1] = 101;
  oDodi.m_fSatVal = 777.0f;
  std::string sDodi = oDir.file("dodi.img");
  ASSERT_EQ(0, oDodi.nWrite(Cstring(sDodi.c_str())));
  Cimage oDodiIn(Cstring(sDodi.c_str()));
  ASSERT_TRUE(oDodiIn.bIsAvailable());
  EXPECT_FLOAT_EQ(100.0f, Get(oDodiIn, 1, 0));
  EXPECT_EQ(1, oDodiIn.m_nPixValOffset);
  EXPECT_FLOAT_EQ(777.0f, oDodiIn.fGetSatValue());
  // Without the keyword the branch's value stands.
  std::string sNoSat = oDir.file("nosat.img");
  std::string sPix(8, '\0');
  ASSERT_TRUE(WriteFile(sNoSat, NativeFile("SIZE1=2;\nSIZE2=1;\nData_type=long int;\n"
                                           "DETECTOR_NAMES=DODI_;\n",
                                           sPix)));
  Cimage oNoSat(Cstring(sNoSat.c_str()));
  EXPECT_FLOAT_EQ(1048511.0f, oNoSat.fGetSatValue());
}

TEST_F(ImageIO, ExpandedNamesAndOpenErrors) {
  TempDir oDir;
  Cimage oOut(1, 1);
  ASSERT_EQ(0, oOut.nWrite(Cstring(oDir.file("img.osc").c_str())));
  ScopedEnv oData("DATA", oDir.path().c_str());
  Cimage oIn;
  std::string sOut;
  EXPECT_EQ(0, Captured(&sOut, [&] { return oIn.nRead(Cstring("$(DATA)/img.osc")); }));
  EXPECT_NE(std::string::npos, sOut.find("\n     File " + oDir.file("img.osc") +
                                         "\n     (was $(DATA)/img.osc) successfully opened.\n"));
  EXPECT_EQ(oDir.file("img.osc"), std::string(oIn.m_sFilename.string()));

  EXPECT_NE(0, Captured(&sOut, [&] { return oIn.nRead(Cstring(oDir.file("missing.img").c_str())); }));
  EXPECT_NE(std::string::npos, sOut.find("     Error opening file " + oDir.file("missing.img")));
  EXPECT_FALSE(oIn.bIsAvailable());
}

// A name that holds "$(" and exists as it is written (a file, a link even
// when it leads nowhere) is read as it is, with no word of its references;
// a name that does not exist as written is expanded, as always. A read of a
// name as written (nReadAsWritten) never expands it.
TEST_F(ImageIO, NamesThatExistAsWrittenAreNotExpanded) {
  TempDir oDir;
  ScopedEnv oVar("POMRIX_TEST_S", "y");
  const std::string D = oDir.path() + "/";
  // Frames of one pixel, n, written under plain names (the writer expands
  // names) and moved to theirs; a gzip form of each beside it.
  const auto fnFrame = [&](const std::string& sName, unsigned short n) {
    Cimage oOut(1, 1);
    oOut.m_The_Data.pui[0] = n;
    ASSERT_EQ(0, oOut.nWrite(Cstring((D + "plain").c_str())));
    std::string sZipped;
    ASSERT_EQ(0, RunProgram({"gzip", "-c", D + "plain"}, &sZipped));
    ASSERT_TRUE(WriteFile(D + sName + ".gz", sZipped));
    ASSERT_EQ(0, rename((D + "plain").c_str(), (D + sName).c_str()));
  };
  fnFrame("$(POMRIX_TEST_S)a.osc", 1);
  fnFrame("ya.osc", 2);
  fnFrame("yb.osc", 3);
  fnFrame("$(POMRIX_TEST_S.osc", 4);
  fnFrame("yd.osc", 5);
  ASSERT_EQ(0, symlink("gone.osc", (D + "$(POMRIX_TEST_S)d.osc").c_str()));
  const std::string kUnclosed = "WARNING in sTransSymbol: no ')' found!\n";
  const struct {
    std::string sName;
    bool bAsWritten;   // read by nReadAsWritten
    int nPixel;        // the frame read; 0 when the read fails
    std::string sRead;  // the image's name after the read
    bool bWarns;
  } aCases[] = {
      {"$(POMRIX_TEST_S)a.osc", false, 1, "$(POMRIX_TEST_S)a.osc", false},
      {"$(POMRIX_TEST_S)a.osc.gz", false, 1, "$(POMRIX_TEST_S)a.osc.gz", false},
      {"$(POMRIX_TEST_S)b.osc", false, 3, "yb.osc", false},
      {"$(POMRIX_TEST_S)b.osc.gz", false, 3, "yb.osc.gz", false},
      {"$(POMRIX_TEST_S)b.osc", true, 0, "$(POMRIX_TEST_S)b.osc", false},
      {"$(POMRIX_TEST_S)a.osc", true, 1, "$(POMRIX_TEST_S)a.osc", false},
      {"$(POMRIX_TEST_S)d.osc", false, 0, "$(POMRIX_TEST_S)d.osc", false},
      {"$(POMRIX_TEST_S.osc", false, 4, "$(POMRIX_TEST_S.osc", false},
      {"$(POMRIX_TEST_S.img", false, 0, "$(POMRIX_TEST_S.img", true},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.sName + (c.bAsWritten ? " as written" : ""));
    Cimage oIn;
    std::string sOut;
    const Cstring sName((D + c.sName).c_str());
    const int nStat = Captured(&sOut, [&] {
      return c.bAsWritten ? oIn.nReadAsWritten(sName) : oIn.nRead(sName);
    });
    EXPECT_EQ(c.nPixel != 0, nStat == 0) << sOut;
    EXPECT_EQ(c.nPixel != 0, oIn.bIsAvailable());
    if (c.nPixel != 0) {
      EXPECT_FLOAT_EQ(static_cast<float>(c.nPixel), Get(oIn, 0, 0));
      EXPECT_EQ(D + c.sRead, std::string(oIn.m_sFilename.string()));
    }
    EXPECT_EQ(c.bWarns, sOut.find(kUnclosed) != std::string::npos) << sOut;
  }
  // Nothing made or changed beside the frames.
  EXPECT_EQ(std::set<std::string>({"$(POMRIX_TEST_S)a.osc", "$(POMRIX_TEST_S)a.osc.gz", "ya.osc",
                                   "ya.osc.gz", "yb.osc", "yb.osc.gz", "$(POMRIX_TEST_S.osc",
                                   "$(POMRIX_TEST_S.osc.gz", "yd.osc", "yd.osc.gz",
                                   "$(POMRIX_TEST_S)d.osc"}),
            Listing(oDir.path()));
}

TEST_F(ImageIO, HeaderOnlyAndTruncatedFiles) {
  TempDir oDir;
  // An image without pixels writes and reads as a header-only file.
  Cimage oEmpty;
  std::string sEmpty = oDir.file("empty.head");
  ASSERT_EQ(0, oEmpty.nWrite(Cstring(sEmpty.c_str())));
  EXPECT_EQ(512u, ReadFile(sEmpty).size());
  Cimage oIn;
  std::string sOut;
  EXPECT_EQ(0, Captured(&sOut, [&] { return oIn.nRead(Cstring(sEmpty.c_str())); }));
  EXPECT_NE(std::string::npos, sOut.find(
                                   "     WARNING in Cimage::nRead, data size is <= 0.\n"));
  EXPECT_TRUE(oIn.bIsAvailable());
  EXPECT_EQ(0, oIn.nGetDimension(0));

  struct {
    const char* pcName;
    std::string sFile;
    int nStat;  // 0: any non-zero
    const char* pcMessage;
  } aCases[] = {
      {"size0.img", NativeFile("SIZE1=100;\nSIZE2=0;\n", ""), 3,
       "     WARNING in Cimage::nRead, data size is <= 0.\n"},
      {"short.img", NativeFile("SIZE1=100;\nSIZE2=100;\nData_type=unsigned short int;\n",
                               std::string(10, 'x')),
       0, "     Error in Cimage::nRead, file "},
      {"mask.img", NativeFile("SIZE1=2;\nSIZE2=2;\nData_type=unsigned short int;\n"
                              "BitmapSize=200;\n",
                              std::string(8 + 100, '\1')),
       0, "WARNING:    Error in Cimage::nRead reading bitmap mask!\n"},
      {"huge.img", NativeFile("SIZE1=2000000000;\nSIZE2=2000000000;\n"
                              "Data_type=float IEEE;\n", ""),
       0, "     Error in Cimage::nSetHeader, invalid image dimensions"},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcName);
    std::string sName = oDir.file(c.pcName);
    ASSERT_TRUE(WriteFile(sName, c.sFile));
    Cimage oBad;
    testing::internal::CaptureStdout();
    int nStat = oBad.nRead(Cstring(sName.c_str()));
    std::string sOut = testing::internal::GetCapturedStdout();
    if (c.nStat != 0)
      EXPECT_EQ(c.nStat, nStat);
    else
      EXPECT_NE(0, nStat);
    EXPECT_NE(std::string::npos, sOut.find(c.pcMessage)) << sOut;
    EXPECT_FALSE(oBad.bIsAvailable());
    EXPECT_EQ(0, oBad.m_nBitmapMaskByteCount);
  }
}

// An image whose embedded mask zeroes pixels 1 and 2.
void MakeMasked(Cimage& oImage) {
  const unsigned short aui[6] = {10, 20, 30, 40, 50, 60};
  memcpy(oImage.m_The_Data.pui, aui, sizeof(aui));
  Cimage oPattern(3, 2);
  const unsigned short auiMask[6] = {1, 0, 0, 1, 1, 1};
  memcpy(oPattern.m_The_Data.pui, auiMask, sizeof(auiMask));
  BitmapRLE oMask;
  ASSERT_TRUE(oMask.Generate(oPattern));
  oImage.m_nBitmapMaskByteCount = static_cast<int>(oMask.SizeOf() * 2);
  oImage.m_puiBitmapMask = new unsigned short[oMask.SizeOf()];
  oMask.Get(oImage.m_puiBitmapMask);
}

TEST_F(ImageIO, EmbeddedMaskIsWrittenAndApplied) {
  TempDir oDir;
  Cimage oOut(3, 2);
  MakeMasked(oOut);
  std::string sName = oDir.file("masked.img");
  ASSERT_EQ(0, oOut.nWrite(Cstring(sName.c_str())));
  EXPECT_NE(std::string::npos, ReadFile(sName).find("BitmapSize=" +
                                                    std::to_string(oOut.m_nBitmapMaskByteCount)));
  Cimage oPlain(Cstring(sName.c_str()));
  ASSERT_TRUE(oPlain.bIsAvailable());
  EXPECT_EQ(oOut.m_nBitmapMaskByteCount, oPlain.m_nBitmapMaskByteCount);
  EXPECT_FLOAT_EQ(20.0f, Get(oPlain, 1, 0));

  ScopedEnv oApply("POMRIX_IMAGE_APPLYMASK", "1");
  Cimage oMasked(Cstring(sName.c_str()));
  const float afExpected[6] = {10, 0, 0, 40, 50, 60};
  for (int i = 0; i < 6; i++) EXPECT_FLOAT_EQ(afExpected[i], Get(oMasked, i % 3, i / 3)) << i;

  // A mask that does not fit the image is reported and leaves the pixels.
  Cimage oWide(4, 2);
  oWide.m_The_Data.pui[1] = 9;
  Cimage oSmall(3, 2);
  MakeMasked(oSmall);
  oWide.m_nBitmapMaskByteCount = oSmall.m_nBitmapMaskByteCount;
  oWide.m_puiBitmapMask = new unsigned short[oSmall.m_nBitmapMaskByteCount / 2];
  memcpy(oWide.m_puiBitmapMask, oSmall.m_puiBitmapMask, oSmall.m_nBitmapMaskByteCount);
  std::string sWide = oDir.file("wide.img");
  ASSERT_EQ(0, oWide.nWrite(Cstring(sWide.c_str())));
  Cimage oWideIn;
  std::string sOut;
  EXPECT_EQ(0, Captured(&sOut, [&] { return oWideIn.nRead(Cstring(sWide.c_str())); }));
  EXPECT_NE(std::string::npos, sOut.find(
                                   "ERROR: Embedded bitmap Mask found, but unusable.\n"));
  EXPECT_FLOAT_EQ(9.0f, Get(oWideIn, 1, 0));
}

TEST_F(ImageIO, GoniometerShadowsAreErasedWhenMasksAreAsked) {
  TempDir oDir;
  Cimage oOut(4, 3, eImage_uI2, Cstring("mem"));
  for (int i = 0; i < 12; i++) oOut.m_The_Data.pui[i] = 5;
  oOut.m_oHeader.nReplaceValue("CRYSTAL_GONIO_NUM_SHADOWS", 1);
  oOut.m_oHeader.nReplaceValue("CRYSTAL_GONIO_VALUES", "0 0 0");
  oOut.m_oHeader.nReplaceValue("SCAN_ROTATION", "0 0 1");
  // A square over the pixels (1, 1) and (2, 1) at every setting.
  oOut.m_oHeader.nReplaceValue(
      "CRYSTAL_GONIO_SHADOW_1",
      "0 -999 999 -999 999 -999 999 0 0 0 1000 -999 999 0.1 0.1 1 1 3 1 3 2 1 2");
  std::string sName = oDir.file("shadow.img");
  ASSERT_EQ(0, oOut.nWrite(Cstring(sName.c_str())));
  std::vector<std::unique_ptr<ScopedEnv>> vecEnv;
  for (const char* pc : {"CRYSTAL_GONIO_VALUES", "SCAN_ROTATION", "CRYSTAL_GONIO_SHADOW_1"})
    vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  Cimage oPlain;
  std::string sOut;
  EXPECT_EQ(0, Captured(&sOut, [&] { return oPlain.nRead(Cstring(sName.c_str())); }));
  EXPECT_EQ(5, oPlain.m_The_Data.pui[5]);  // masks not asked for
  ScopedEnv oApply("POMRIX_IMAGE_APPLYMASK", "1");
  Cimage oIn;
  EXPECT_EQ(0, Captured(&sOut, [&] { return oIn.nRead(Cstring(sName.c_str())); }));
  for (int i = 0; i < 12; i++)
    EXPECT_EQ((i == 5 || i == 6) ? 0 : 5, oIn.m_The_Data.pui[i]) << i;
  EXPECT_EQ(nullptr, oIn.m_poGonioMask);
}

// Compresses a copy of src into dst with the given program (output to dst).
bool Compress(const std::string& sProgram, const std::string& sSrc, const std::string& sDst) {
  std::string sOut;
  if (RunProgram({sProgram, "-c", sSrc}, &sOut) != 0) return false;
  return WriteFile(sDst, sOut);
}

TEST_F(ImageIO, CompressedInputIsReadThroughATemporaryCopy) {
  TempDir oDir;
  TempDir oTmp;
  Cimage oOut(4, 4);
  for (int i = 0; i < 16; i++) oOut.m_The_Data.pui[i] = static_cast<unsigned short>(i * 1000);
  std::string sPlain = oDir.file("frame.osc");
  ASSERT_EQ(0, oOut.nWrite(Cstring(sPlain.c_str())));
  struct {
    const char* pcProgram;
    const char* pcSuffix;
  } aKinds[] = {{"gzip", ".gz"}, {"bzip2", ".bz2"}, {"compress", ".Z"}};
  for (const auto& k : aKinds) {
    SCOPED_TRACE(k.pcSuffix);
    std::string sComp = sPlain + k.pcSuffix;
    if (!Compress(k.pcProgram, sPlain, sComp)) {
      if (std::string(k.pcSuffix) == ".Z") continue;  // compress may be absent
      FAIL() << "cannot run " << k.pcProgram;
    }
    std::string sSaved = ReadFile(sPlain);
    ASSERT_EQ(0, unlink(sPlain.c_str()));
    // Nothing beside the input: the copy goes to the system's folder.
    Cimage oIn;
    ASSERT_EQ(0, oIn.nRead(Cstring(sComp.c_str())));
    EXPECT_EQ(sComp, std::string(oIn.m_sFilename.string()));
    EXPECT_FLOAT_EQ(15000.0f, Get(oIn, 3, 3));
    EXPECT_EQ(std::set<std::string>({"frame.osc" + std::string(k.pcSuffix)}),
              Listing(oDir.path()));
    // Into TMPDIR, with no name: a file of the plain name there stays.
    ScopedEnv oTmpDir("TMPDIR", oTmp.path().c_str());
    ASSERT_TRUE(WriteFile(oTmp.file("frame.osc"), "keep me"));
    Cimage oIn2;
    ASSERT_EQ(0, oIn2.nRead(Cstring(sComp.c_str())));
    EXPECT_FLOAT_EQ(14000.0f, Get(oIn2, 2, 3));
    EXPECT_EQ(std::set<std::string>({"frame.osc"}), Listing(oTmp.path()));
    EXPECT_EQ("keep me", ReadFile(oTmp.file("frame.osc")));
    ASSERT_EQ(0, unlink(oTmp.file("frame.osc").c_str()));
    ASSERT_EQ(0, unlink(sComp.c_str()));
    ASSERT_TRUE(WriteFile(sPlain, sSaved));
  }
}

TEST_F(ImageIO, FailedDecompressionRemovesTheCopy) {
  TempDir oDir;
  std::string sBad = oDir.file("broken.img.gz");
  ASSERT_TRUE(WriteFile(sBad, "this is not gzip data"));
  Cimage oIn;
  testing::internal::CaptureStdout();
  int nBad = oIn.nRead(Cstring(sBad.c_str()));
  testing::internal::GetCapturedStdout();
  EXPECT_NE(0, nBad);
  EXPECT_FALSE(oIn.bIsAvailable());
  EXPECT_EQ(std::set<std::string>({"broken.img.gz"}), Listing(oDir.path()));
  // A truncated archive: the decompressor fails part way, after writing
  // part of the copy; the read fails and the copy goes.
  Cimage oOut(64, 64);
  std::string sPlain = oDir.file("cut.img");
  ASSERT_EQ(0, oOut.nWrite(Cstring(sPlain.c_str())));
  ASSERT_TRUE(Compress("gzip", sPlain, sPlain + ".gz"));
  ASSERT_EQ(0, unlink(sPlain.c_str()));
  std::string sGz = ReadFile(sPlain + ".gz");
  ASSERT_TRUE(WriteFile(sPlain + ".gz", sGz.substr(0, sGz.size() / 2)));
  int nStat = 0;
  testing::internal::CaptureStdout();
  nStat = oIn.nRead(Cstring((sPlain + ".gz").c_str()));
  testing::internal::GetCapturedStdout();
  EXPECT_NE(0, nStat);
  EXPECT_FALSE(oIn.bIsAvailable());
  EXPECT_EQ(std::set<std::string>({"broken.img.gz", "cut.img.gz"}), Listing(oDir.path()));
  // A whole archive of a file whose pixels are short: unpacking works, the
  // read fails, and the copy goes all the same.
  std::string sShort = oDir.file("short.img");
  ASSERT_TRUE(WriteFile(sShort, NativeFile("SIZE1=64;\nSIZE2=64;\n"
                                           "Data_type=unsigned short int;\n",
                                           std::string(100, 'x'))));
  ASSERT_TRUE(Compress("gzip", sShort, sShort + ".gz"));
  ASSERT_EQ(0, unlink(sShort.c_str()));
  testing::internal::CaptureStdout();
  nStat = oIn.nRead(Cstring((sShort + ".gz").c_str()));
  std::string sOut = testing::internal::GetCapturedStdout();
  EXPECT_NE(0, nStat);
  EXPECT_NE(std::string::npos, sOut.find("     Error in Cimage::nRead, file ")) << sOut;
  EXPECT_EQ(std::set<std::string>({"broken.img.gz", "cut.img.gz", "short.img.gz"}),
            Listing(oDir.path()));
}

TEST_F(ImageIO, WildcardAndOptionLikeNamesAreTakenLiterally) {
  TempDir oDir;
  Cimage oOut(2, 1);
  oOut.m_The_Data.pui[0] = 42;
  std::string sKeep = oDir.file("scan_001.img");
  ASSERT_EQ(0, oOut.nWrite(Cstring(sKeep.c_str())));
  ASSERT_TRUE(Compress("gzip", sKeep, oDir.file("scan_???.img.gz")));
  ASSERT_TRUE(Compress("gzip", sKeep, oDir.file("scan_*.img.gz")));
  for (const char* pc : {"scan_???.img.gz", "scan_*.img.gz"}) {
    Cimage oIn;
    ASSERT_EQ(0, oIn.nRead(Cstring(oDir.file(pc).c_str()))) << pc;
    EXPECT_FLOAT_EQ(42.0f, Get(oIn, 0, 0));
  }
  EXPECT_EQ(std::set<std::string>({"scan_001.img", "scan_???.img.gz", "scan_*.img.gz"}),
            Listing(oDir.path()));

  // A relative name beginning with "-" reaches the decompressor as a name.
  ASSERT_TRUE(Compress("gzip", sKeep, oDir.file("-c.img.gz")));
  char acCwd[4096];
  ASSERT_NE(nullptr, getcwd(acCwd, sizeof(acCwd)));
  ASSERT_EQ(0, chdir(oDir.path().c_str()));
  Cimage oDash;
  int nStat = oDash.nRead(Cstring("-c.img.gz"));
  ASSERT_EQ(0, chdir(acCwd));
  EXPECT_EQ(0, nStat);
  EXPECT_FLOAT_EQ(42.0f, Get(oDash, 0, 0));
  EXPECT_EQ(0u, Listing(oDir.path()).count("-c.img"));
}

TEST_F(ImageIO, CompressedInputPastTheUnpackBoundIsRefused) {
  TempDir oDir;
  TempDir oTmp;
  // A sound frame, and the same frame followed by 2 MiB of zeros: it reads
  // as the frame, but its unpacked copy passes a bound of 1 MiB.
  Cimage oOut(64, 48);
  for (int i = 0; i < 64 * 48; i++) oOut.m_The_Data.pui[i] = static_cast<unsigned short>(i * 7);
  const std::string sPlain = oDir.file("plain.img");
  ASSERT_EQ(0, oOut.nWrite(Cstring(sPlain.c_str())));
  const std::string sFrame = ReadFile(sPlain);
  const std::string sBombPlain = sFrame + std::string(size_t(2) << 20, '\0');
  ASSERT_EQ(0, unlink(sPlain.c_str()));
  const long long llBomb = static_cast<long long>(sBombPlain.size());
  const long long llBound = 1 << 20;
  ScopedUnpackBound oBound(llBound);

  struct {
    const char* pcProgram;
    const char* pcSuffix;
    const char* pcDecompressor;
  } aKinds[] = {{"gzip", ".gz", "gunzip"}, {"bzip2", ".bz2", "bunzip2"}, {"compress", ".Z", "zcat"}};
  for (const auto& k : aKinds) {
    SCOPED_TRACE(k.pcSuffix);
    // The inputs: the bomb under a plain name and under one holding "?",
    // and the sound frame.
    const std::string sStage = oTmp.file("stage");
    std::set<std::string> oInputs;
    bool bMade = true;
    for (const auto& oInput : {std::make_pair(std::string("bomb.img"), &sBombPlain),
                               std::make_pair(std::string("scan_?.img"), &sBombPlain),
                               std::make_pair(std::string("sound.img"), &sFrame)}) {
      ASSERT_TRUE(WriteFile(sStage, *oInput.second));
      bMade = bMade && Compress(k.pcProgram, sStage, oDir.file(oInput.first + k.pcSuffix));
      oInputs.insert(oInput.first + k.pcSuffix);
    }
    ASSERT_EQ(0, unlink(sStage.c_str()));
    if (!bMade) {
      if (std::string(k.pcSuffix) == ".Z") continue;  // compress may be absent
      FAIL() << "cannot run " << k.pcProgram;
    }
    const std::string sBomb = oDir.file(std::string("bomb.img") + k.pcSuffix);
    const std::string sMessage = "     Error uncompressing file " + sBomb + " with " +
                                 k.pcDecompressor + "!  The unpacked image exceeds " +
                                 std::to_string(llBound) + " bytes.\n";

    // Without TMPDIR and with it, beside files of the plain name and of
    // names that a pattern made from it would match: refused with the
    // message, nothing left, and the files that were there stay.
    struct {
      bool bTmpDir;
      const char* pcName;
      const char* pcPlanted;  // a file already in TMPDIR, which must stay
    } aPlaces[] = {{false, "bomb.img", nullptr},
                   {true, "bomb.img", nullptr},
                   {true, "bomb.img", "bomb.img"},
                   {true, "scan_?.img", "scan_1.img"}};
    for (const auto& p : aPlaces) {
      SCOPED_TRACE(std::string(p.pcName) + (p.bTmpDir ? " in TMPDIR" : " beside"));
      std::unique_ptr<ScopedEnv> poTmpDir;
      if (p.bTmpDir) poTmpDir.reset(new ScopedEnv("TMPDIR", oTmp.path().c_str()));
      if (p.pcPlanted) {
        ASSERT_TRUE(WriteFile(oTmp.file(p.pcPlanted), "keep me"));
      }
      const std::string sInput = oDir.file(std::string(p.pcName) + k.pcSuffix);
      Cimage oIn;
      std::string sOut;
      EXPECT_NE(0, Captured(&sOut, [&] { return oIn.nRead(Cstring(sInput.c_str())); }));
      EXPECT_FALSE(oIn.bIsAvailable());
      std::string sExpected = sMessage;
      sExpected.replace(sExpected.find(sBomb), sBomb.size(), sInput);
      EXPECT_NE(std::string::npos, sOut.find(sExpected)) << sOut;
      EXPECT_EQ(oInputs, Listing(oDir.path()));
      if (p.pcPlanted) {
        EXPECT_EQ(std::set<std::string>({p.pcPlanted}), Listing(oTmp.path()));
        EXPECT_EQ("keep me", ReadFile(oTmp.file(p.pcPlanted)));
        ASSERT_EQ(0, unlink(oTmp.file(p.pcPlanted).c_str()));
      }
      EXPECT_EQ(std::set<std::string>(), Listing(oTmp.path()));
    }

    // Under the bound, the same inputs read as they always have: the bomb
    // at exactly its unpacked size, one byte less refused; the sound frame.
    for (long long llAt : {llBomb, llBomb - 1}) {
      ScopedUnpackBound oAt(llAt);
      Cimage oIn;
      std::string sOut;
      const int nStat = Captured(&sOut, [&] { return oIn.nRead(Cstring(sBomb.c_str())); });
      EXPECT_EQ(llAt == llBomb, nStat == 0) << sOut;
      if (nStat == 0) {
        EXPECT_EQ(0, memcmp(oIn.m_The_Data.pui, oOut.m_The_Data.pui, 64 * 48 * 2));
      }
    }
    Cimage oSound;
    ASSERT_EQ(0, oSound.nRead(Cstring(oDir.file(std::string("sound.img") + k.pcSuffix).c_str())));
    EXPECT_EQ(64, oSound.nGetDimension(0));
    EXPECT_EQ(0, memcmp(oSound.m_The_Data.pui, oOut.m_The_Data.pui, 64 * 48 * 2));
    EXPECT_EQ(oInputs, Listing(oDir.path()));
    for (const std::string& sInput : oInputs) ASSERT_EQ(0, unlink(oDir.file(sInput).c_str()));
  }
}

// The address space this process has mapped, in bytes (0 when unknown).
long long MappedBytes() {
  const std::string sStatus = ReadFile("/proc/self/status");
  const size_t n = sStatus.find("VmSize:");
  return n == std::string::npos ? 0 : atoll(sStatus.c_str() + n + 7) * 1024;
}

TEST_F(ImageIO, AReadThatRunsOutOfMemoryRefusesThatImageOnly) {
  if (pomrix_test::SanitizerBuild()) GTEST_SKIP() << "the sanitizer's shadow memory needs an unlimited address space";
  TempDir oDir;
  TempDir oTmp;
  ScopedEnv oTmpDir("TMPDIR", oTmp.path().c_str());
  // A sound 8192 x 8192 frame (128 MiB of pixels) and a small one, both
  // compressed; the reads run in a child whose address space has room for
  // 64 MiB more than it holds.
  const std::string sBig = oDir.file("big.img.gz");
  ASSERT_TRUE(pomrix_test::WriteZeroFrame(sBig, 8192, 8192, "gzip"));
  Cimage oOut(64, 48);
  for (int i = 0; i < 64 * 48; i++) oOut.m_The_Data.pui[i] = static_cast<unsigned short>(i * 7);
  const std::string sSmallPlain = oDir.file("small.img");
  ASSERT_EQ(0, oOut.nWrite(Cstring(sSmallPlain.c_str())));
  const std::string sSmall = sSmallPlain + ".gz";
  ASSERT_TRUE(Compress("gzip", sSmallPlain, sSmall));
  ASSERT_EQ(0, unlink(sSmallPlain.c_str()));
  const std::string sLog = oDir.file("log");

  const int nStatus = pomrix_test::WaitStatusOfChild([&] {
    const int nLog = open(sLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (nLog < 0 || dup2(nLog, 1) != 1) return 1;
    const long long llMapped = MappedBytes();
    const struct rlimit tLimit = {static_cast<rlim_t>(llMapped + (64LL << 20)),
                                  static_cast<rlim_t>(llMapped + (64LL << 20))};
    if (llMapped <= 0 || setrlimit(RLIMIT_AS, &tLimit) != 0) return 2;
    // Refused, and left empty: no buffer, no size, not available.
    Cimage oIn;
    if (oIn.nRead(Cstring(sBig.c_str())) == 0) return 3;
    if (oIn.bIsAvailable() || oIn.m_The_Data.pv != nullptr || oIn.m_nData_size != 0 ||
        oIn.nGetDimension(0) != 0 || oIn.nGetDimension(1) != 0)
      return 4;
    if (!Listing(oTmp.path()).empty()) return 5;
    // The next read, into the same image, is whole.
    if (oIn.nRead(Cstring(sSmall.c_str())) != 0 || !oIn.bIsAvailable() ||
        std::memcmp(oIn.m_The_Data.pui, oOut.m_The_Data.pui, 64 * 48 * 2) != 0)
      return 6;
    return Listing(oTmp.path()).empty() ? 0 : 7;
  });
  const std::string sMessages = ReadFile(sLog);
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0)
      << "wait status " << nStatus << "\n" << sMessages;
  EXPECT_NE(std::string::npos,
            sMessages.find("     Error in Cimage::nRead, not enough memory to read file " + sBig +
                           "!\n"))
      << sMessages;
  EXPECT_EQ(std::set<std::string>(), Listing(oTmp.path()));
}

TEST_F(ImageIO, AFullTmpdirSaysSo) {
  TempDir oDir;
  TempDir oTmp;
  pomrix_test::ScopedTmpfs oSmall(oTmp.path(), 1 << 20);
  if (!oSmall.mounted()) GTEST_SKIP() << "no memory file system can be mounted here";
  ScopedEnv oTmpDir("TMPDIR", oTmp.path().c_str());
  // 1024 x 1024 pixels take 2 MiB: more than the file system holds.
  const std::string sBig = oDir.file("big.img.gz");
  ASSERT_TRUE(pomrix_test::WriteZeroFrame(sBig, 1024, 1024, "gzip"));
  Cimage oIn;
  std::string sOut;
  EXPECT_EQ(-1, Captured(&sOut, [&] { return oIn.nRead(Cstring(sBig.c_str())); }));
  EXPECT_FALSE(oIn.bIsAvailable());
  EXPECT_EQ("     Error uncompressing file " + sBig +
                " with gunzip!  No space left on the device for the unpacked copy in " +
                oTmp.path() + ".\n",
            sOut);
  EXPECT_EQ(std::set<std::string>(), Listing(oTmp.path()));
  // 512 x 512 fit.
  const std::string sFits = oDir.file("fits.img.gz");
  ASSERT_TRUE(pomrix_test::WriteZeroFrame(sFits, 512, 512, "gzip"));
  EXPECT_EQ(0, Captured(&sOut, [&] { return oIn.nRead(Cstring(sFits.c_str())); })) << sOut;
  EXPECT_EQ(512, oIn.nGetDimension(0));
  EXPECT_EQ(std::set<std::string>(), Listing(oTmp.path()));
}

TEST_F(ImageIO, WriteKeepsVersionedBackups) {
  TempDir oDir;
  std::string sName = oDir.file("v.img");
  Cimage oFirst(1, 1);
  oFirst.m_The_Data.pui[0] = 1;
  ASSERT_EQ(0, oFirst.nWrite(Cstring(sName.c_str())));
  Cimage oSecond(1, 1);
  oSecond.m_The_Data.pui[0] = 2;
  ASSERT_EQ(0, oSecond.nWrite(Cstring(sName.c_str())));
  EXPECT_EQ(std::set<std::string>({"v.img", "v.img.1"}), Listing(oDir.path()));
  EXPECT_FLOAT_EQ(1.0f, Get(*std::make_unique<Cimage>(Cstring((sName + ".1").c_str())), 0, 0));
  EXPECT_FLOAT_EQ(2.0f, Get(*std::make_unique<Cimage>(Cstring(sName.c_str())), 0, 0));
  {
    ScopedEnv oOverwrite("POMRIX_OVERWRITE", "yes");
    Cimage oThird(1, 1);
    oThird.m_The_Data.pui[0] = 3;
    ASSERT_EQ(0, oThird.nWrite(Cstring(sName.c_str())));
  }
  EXPECT_EQ(std::set<std::string>({"v.img", "v.img.1"}), Listing(oDir.path()));
  EXPECT_FLOAT_EQ(3.0f, Get(*std::make_unique<Cimage>(Cstring(sName.c_str())), 0, 0));
  // The image takes the name as given.
  ScopedEnv oData("DATA", oDir.path().c_str());
  Cimage oFourth(1, 1);
  ASSERT_EQ(0, oFourth.nWrite(Cstring("$(DATA)/w.img")));
  EXPECT_EQ("$(DATA)/w.img", std::string(oFourth.m_sFilename.string()));
  EXPECT_TRUE(pomrix_test::FileExists(oDir.file("w.img")));
}

// Limits the size of files this process writes, so that writes past the
// limit fail (the signal that would end the process is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t nBytes) {
    m_pfOld = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &m_oOld);
    struct rlimit oNew = m_oOld;
    oNew.rlim_cur = nBytes;
    setrlimit(RLIMIT_FSIZE, &oNew);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_oOld);
    signal(SIGXFSZ, m_pfOld);
  }

 private:
  struct rlimit m_oOld;
  void (*m_pfOld)(int);
};

TEST_F(ImageIO, FailedWriteLeavesNoBrokenTarget) {
  TempDir oDir;
  // No data to write.
  Cimage oNoData;
  oNoData.m_nDim[0] = 4;
  oNoData.m_nDim[1] = 4;
  std::string sOut;
  EXPECT_EQ(1, Captured(&sOut, [&] { return oNoData.nWrite(Cstring(oDir.file("none.img").c_str())); }));
  EXPECT_EQ("     Error in Cimage::nWrite, no data available to write!\n", sOut);
  EXPECT_TRUE(Listing(oDir.path()).empty());

  // Writes that fail part way (the pixels, or the buffered rest at the
  // close): the target is not there, the old file is its backup and no
  // temporary file is left.
  struct {
    rlim_t nLimit;
    int nSide;
  } aCases[] = {{2048, 100}, {1024, 20}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.nLimit);
    std::string sName = oDir.file("g" + std::to_string(c.nSide) + ".img");
    Cimage oGood(4, 4);
    oGood.m_The_Data.pui[5] = 55;
    ASSERT_EQ(0, Captured(&sOut, [&] { return oGood.nWrite(Cstring(sName.c_str())); }));
    Cimage oNew(c.nSide, c.nSide);
    int nStat = 0;
    {
      FileSizeLimit oLimit(c.nLimit);
      nStat = Captured(&sOut, [&] { return oNew.nWrite(Cstring(sName.c_str())); });
    }
    EXPECT_NE(0, nStat);
    EXPECT_NE(std::string::npos, sOut.find("     Error writing file " + sName + "!  Error is: "))
        << sOut;
    std::set<std::string> oLeft = Listing(oDir.path());
    EXPECT_EQ(0u, oLeft.count(sName.substr(oDir.path().size() + 1)));
    EXPECT_EQ(0u, oLeft.count(sName.substr(oDir.path().size() + 1) + "TMP"));
    Cimage oBackup(Cstring((sName + ".1").c_str()));
    ASSERT_TRUE(oBackup.bIsAvailable());
    EXPECT_FLOAT_EQ(55.0f, Get(oBackup, 1, 1));
  }

  // A final move that fails: the target is a directory that already holds
  // a non-empty directory of the temporary file's name.
  ScopedEnv oOverwrite("POMRIX_OVERWRITE", "1");
  std::string sTarget = oDir.file("t.img");
  ASSERT_EQ(0, mkdir(sTarget.c_str(), 0755));
  ASSERT_EQ(0, mkdir((sTarget + "/t.imgTMP").c_str(), 0755));
  ASSERT_TRUE(WriteFile(sTarget + "/t.imgTMP/x", "x"));
  Cimage oImage(2, 2);
  EXPECT_NE(0, Captured(&sOut, [&] { return oImage.nWrite(Cstring(sTarget.c_str())); }));
  EXPECT_NE(std::string::npos, sOut.find("     Error renaming file " + sTarget + "TMP to " +
                                         sTarget + " !\n"));
  struct stat st;
  ASSERT_EQ(0, stat(sTarget.c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ImageIO, PackedWordsFoldLikeEveryFoldedWord) {
  Cimage oImage(5, 1);
  const unsigned short aui[5] = {40000, 100, 65535, 32768, 7};
  memcpy(oImage.m_The_Data.pui, aui, sizeof(aui));
  oImage.m_nData_size = 10;
  oImage.m_fSatVal = 262136.0f;
  oImage.m_oHeader.nReplaceValue("OVERFLOW_COUNT", 5);
  oImage.m_oHeader.nReplaceValue("OVERFLOW_VALUES", Cstring("70000 1000000 5 300000"));
  oImage.m_oHeader.nReplaceValue("OVERFLOW_OFFSET", Cstring("1 2 9 4"));
  testing::internal::CaptureStdout();
  oImage.vFoldPackedWords();
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("OVERFLOW_COUNT 5"));
  EXPECT_EQ(4, oImage.m_nOverflowCount);
  EXPECT_EQ(37768, oImage.m_The_Data.pui[0]);
  EXPECT_FLOAT_EQ(40000.0f, Get(oImage, 0, 0));
  EXPECT_EQ(41518, oImage.m_The_Data.pui[1]);
  EXPECT_FLOAT_EQ(70000.0f, Get(oImage, 1, 0));
  // Values above what the fold holds read as saturated; indices outside
  // the image are ignored.
  EXPECT_EQ(65535, oImage.m_The_Data.pui[2]);
  EXPECT_FLOAT_EQ(262136.0f, Get(oImage, 2, 0));
  EXPECT_FLOAT_EQ(32768.0f, Get(oImage, 3, 0));
  // Overflow values are capped at the saturation value.
  EXPECT_EQ(65535, oImage.m_The_Data.pui[4]);
  EXPECT_FLOAT_EQ(262136.0f, Get(oImage, 4, 0));
  EXPECT_FLOAT_EQ(8.0f, oImage.m_fCompressInfo[0]);
  // The fold is monotone.
  float fPrev = -1.0f;
  for (int w = 0; w < 65536; w += 3) {
    Cimage oOne(1, 1);
    oOne.m_The_Data.pui[0] = static_cast<unsigned short>(w);
    oOne.m_nData_size = 2;
    oOne.vFoldPackedWords();
    float f = Get(oOne, 0, 0);
    ASSERT_GE(f, fPrev) << w;
    ASSERT_LE(f, w);
    ASSERT_GT(f, w - 8);
    fPrev = f;
  }
}

}  // namespace

namespace {

TEST_F(ImageIO, FoldedImagesWrittenNativelyReadBackAsTheSameCounts) {
  TempDir oDir;
  Cimage oImage(3, 1);
  const unsigned short aui[3] = {40000, 100, 65535};
  memcpy(oImage.m_The_Data.pui, aui, sizeof(aui));
  oImage.m_nData_size = 6;
  oImage.m_fSatVal = 262136.0f;
  oImage.m_eCompression = eImage_PCK1_compression;
  oImage.vFoldPackedWords();
  std::string sName = oDir.file("folded.img");
  ASSERT_EQ(0, oImage.nWrite(Cstring(sName.c_str())));
  Cimage oIn(Cstring(sName.c_str()));
  ASSERT_TRUE(oIn.bIsAvailable());
  for (int x = 0; x < 3; x++) EXPECT_FLOAT_EQ(Get(oImage, x, 0), Get(oIn, x, 0)) << x;
  EXPECT_FLOAT_EQ(262136.0f, oIn.fGetSatValue());
}

// A folding ratio from a header may be any float: a whole one beyond the
// int range is written as a float, not converted to an int.
TEST_F(ImageIO, FoldingRatioBeyondTheIntRangeIsWrittenAsAFloat) {
  TempDir oDir;
  for (const char* pcRatio : {"3e9", "1e30", "8"}) {
    SCOPED_TRACE(pcRatio);
    Cimage oImage(3, 1);
    oImage.m_oHeader.nReplaceValue(Cimage_header::ms_sKorvaCompressionRatio, Cstring(pcRatio));
    ASSERT_EQ(0, oImage.nSetHeader(nullptr));
    ASSERT_TRUE(oImage.prfGetPixel == &Cimage::fGetKORVAPixel);
    const std::string sName = oDir.file(std::string("ratio") + pcRatio + ".img");
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, oImage.nWrite(Cstring(sName.c_str())));
    testing::internal::GetCapturedStdout();
    Cimage_header oHeader{Cstring(sName.c_str())};
    float fRatio = 0.0f;
    ASSERT_EQ(0, oHeader.nGetValue(Cimage_header::ms_sKorvaCompressionRatio, &fRatio));
    EXPECT_FLOAT_EQ(static_cast<float>(std::atof(pcRatio)), fRatio);
  }
}

// The overflow lists of a header are read token by token in place: the
// entries, their count and the warning are those of splitting both lists
// into tokens and scanning each with "%f" and "%d", over lists of every
// kind of token (short and long integers, signs, floats, NaN, hexadecimal,
// words), separators and lengths.
TEST_F(ImageIO, OverflowListsReadAsTheirTokensScan) {
  auto Tokens = [](const std::string& s) {
    std::vector<std::string> vec;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && strchr(" \t\n\r", s[i]) != nullptr) ++i;
      const size_t nStart = i;
      while (i < s.size() && strchr(" \t\n\r", s[i]) == nullptr) ++i;
      if (i > nStart) vec.push_back(s.substr(nStart, i - nStart));
    }
    return vec;
  };
  const char* const apcTokens[] = {
      "0",  "7",         "-1",     "123456789", "-123456789", "1234567890", "99999999999",
      "+5", "0012",      "1e3",    "1e",        "2.5",        "-0",         "nan",
      "inf", "0x1p3",    "abc",    "12abc",     "-",          "000000000000000000042",
      "2147483647",      "-2147483648",         "2147483648", "3.4e39",     "1.0e-50"};
  const char* const apcBlanks[] = {" ", "  ", "\t", "\n", "\r\n", " \t "};
  uint32_t u = 12345u;
  auto Draw = [&](uint32_t n) {
    u = u * 1103515245u + 12345u;
    return (u >> 8) % n;
  };
  auto List = [&](int nTokens) {
    std::string s = Draw(3) == 0 ? " " : "";
    for (int i = 0; i < nTokens; ++i) {
      if (i > 0) s += apcBlanks[Draw(6)];
      s += Draw(2) == 0 ? std::to_string(Draw(100000)) : apcTokens[Draw(25)];
    }
    return s;
  };
  for (int nCase = 0; nCase < 400; ++nCase) {
    const int nCount = static_cast<int>(Draw(40));
    const std::string sValues = List(static_cast<int>(Draw(45)));
    const std::string sOffsets = List(static_cast<int>(Draw(45)));
    const std::vector<std::string> vecValues = Tokens(sValues), vecOffsets = Tokens(sOffsets);
    int nWant = std::min<int>(nCount, std::min(vecValues.size(), vecOffsets.size()));

    Cimage oImage(4, 4);
    oImage.m_nData_size = 32;
    oImage.m_oHeader.nReplaceValue("OVERFLOW_COUNT", nCount);
    oImage.m_oHeader.nReplaceValue("OVERFLOW_VALUES", Cstring(sValues.c_str()));
    oImage.m_oHeader.nReplaceValue("OVERFLOW_OFFSET", Cstring(sOffsets.c_str()));
    std::string sOut;
    Captured(&sOut, [&] {
      oImage.vFoldPackedWords();
      return 0;
    });
    SCOPED_TRACE(nCase);
    ASSERT_EQ(nWant, oImage.m_nOverflowCount) << sValues << " | " << sOffsets;
    const std::string sWarning = "OVERFLOW_COUNT " + std::to_string(nCount) + " but " +
                                 std::to_string(std::min(vecValues.size(), vecOffsets.size())) +
                                 " overflow entries given!";
    EXPECT_EQ(nCount > nWant, sOut.find(sWarning) != std::string::npos) << sOut;
    for (int i = 0; i < nWant; ++i) {
      float fWant = 0.0f;
      int nOffsetWant = -1;
      if (sscanf(vecValues[i].c_str(), "%f", &fWant) != 1) fWant = -1.0f;
      if (sscanf(vecOffsets[i].c_str(), "%d", &nOffsetWant) != 1) nOffsetWant = -1;
      EXPECT_EQ(0, memcmp(&fWant, &oImage.m_pfOverflowValue[i], sizeof(float)))
          << vecValues[i] << " read as " << oImage.m_pfOverflowValue[i];
      EXPECT_EQ(nOffsetWant, oImage.m_pnOverflowOffset[i]) << vecOffsets[i];
    }
  }
}

// The environment and "$(" references act on the lists as on every lookup.
TEST_F(ImageIO, OverflowListsComeThroughTheLookup) {
  ScopedEnv oSymbol("POMRIX_TEST_OFFSETS", "2 3");
  ScopedEnv oValues("OVERFLOW_VALUES", "70000 80000");
  Cimage oImage(4, 1);
  oImage.m_nData_size = 8;
  oImage.m_fSatVal = 262136.0f;
  oImage.m_oHeader.nReplaceValue("OVERFLOW_COUNT", 2);
  oImage.m_oHeader.nReplaceValue("OVERFLOW_VALUES", Cstring("5 6"));
  oImage.m_oHeader.nReplaceValue("OVERFLOW_OFFSET", Cstring("$(POMRIX_TEST_OFFSETS)"));
  oImage.vFoldPackedWords();
  ASSERT_EQ(2, oImage.m_nOverflowCount);
  EXPECT_EQ(2, oImage.m_pnOverflowOffset[0]);
  EXPECT_EQ(3, oImage.m_pnOverflowOffset[1]);
  EXPECT_FLOAT_EQ(70000.0f, Get(oImage, 2, 0));
  EXPECT_FLOAT_EQ(80000.0f, Get(oImage, 3, 0));
}

// The writer writes a header of any length (its length field takes more
// than five characters when it must); the reader reads it back whole: a
// header of thousands of keywords, sorted so that SIZE1 and SIZE2 come
// after most of them, from a file, its compressed copy, a FIFO and a pipe.
TEST_F(ImageIO, HeadersOfManyKeywordsTheWriterWritesReadBack) {
  TempDir oDir;
  ScopedEnv oOverwrite("POMRIX_OVERWRITE", "1");
  for (int nKeywords : {5000, 50000}) {
    SCOPED_TRACE(nKeywords);
    Cimage oImage(24, 16);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 24; ++x) (oImage.*oImage.prnSetPixel)(x, y, 100.0f * y + x);
    for (int i = 0; i < nKeywords; ++i)
      oImage.m_oHeader.nReplaceValue(Cstring(("KEY_" + std::to_string(100000 + i)).c_str()),
                                     Cstring(("value " + std::to_string(i)).c_str()));
    const std::string sPath = oDir.file("many.img");
    ASSERT_EQ(0, oImage.nWrite(Cstring(sPath.c_str())));
    const std::string sFile = ReadFile(sPath);
    const int nHeaderBytes = HeaderBytes(sFile);
    ASSERT_GT(nHeaderBytes, 99840);
    ASSERT_EQ(0, nHeaderBytes % 512);
    ASSERT_EQ(sFile.size(), static_cast<size_t>(nHeaderBytes) + 24 * 16 * 2);
    ASSERT_EQ(0, RunProgram({"gzip", "-k", "-f", sPath}));

    for (const char* pcKind : {"file", "gzip", "FIFO", "pipe"}) {
      SCOPED_TRACE(pcKind);
      std::unique_ptr<pomrix_test::StreamFeed> poFeed;
      std::string sRead = sPath;
      if (pcKind[0] == 'g') sRead = sPath + ".gz";
      if (pcKind[0] == 'F' || pcKind[0] == 'p') {
        poFeed.reset(new pomrix_test::StreamFeed(pcKind[0] == 'F'
                                                     ? pomrix_test::StreamFeed::kFifo
                                                     : pomrix_test::StreamFeed::kPipe,
                                                 oDir.path(), sFile));
        sRead = poFeed->path();
      }
      Cimage oBack;
      std::string sOut;
      ASSERT_EQ(0, Captured(&sOut, [&] { return oBack.nRead(Cstring(sRead.c_str())); })) << sOut;
      ASSERT_EQ(24, oBack.m_nDim[0]);
      ASSERT_EQ(16, oBack.m_nDim[1]);
      int nBad = 0;
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x)
          if (Get(oBack, x, y) != 100.0f * y + x) ++nBad;
      EXPECT_EQ(0, nBad);
      for (int i : {0, nKeywords / 2, nKeywords - 1}) {
        Cstring sValue;
        EXPECT_EQ(0, oBack.m_oHeader.nGetValue(
                         Cstring(("KEY_" + std::to_string(100000 + i)).c_str()), &sValue));
        EXPECT_EQ("value " + std::to_string(i), std::string(sValue.string()));
      }
    }
  }
}

}  // namespace
