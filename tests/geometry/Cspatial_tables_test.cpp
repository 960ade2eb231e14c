// Tests of the fileset reader of the distortion tables: what it reads of
// each table file, and when it stops.  A table read is seen by the line
// "File NAME successfully opened." that every image read writes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Cimage.h"
#include "Cimage_header.h"
#include "Cspatial.h"
#include "ImagePool.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;

namespace {

const char* const kExt[4] = {".x_int", ".y_int", ".inv_x_int", ".inv_y_int"};

class SpatialTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* pcKey :
         {"SIZE1", "SIZE2", "Data_type", "COMPRESSION", "DETECTOR_NAMES", "POMRIX_IMAGE_APPLYMASK",
          "ZQ150_SPD_BADTABLE_OVERRIDE", "POMRIX_OVERWRITE", "PIXEL_SIZE", "PSCALE", "XINT_START",
          "YINT_START", "XINV_START", "YINV_START", "XINT_STEP", "YINT_STEP", "XINV_STEP",
          "YINV_STEP", "X_SIZE", "Y_SIZE", "X_BEAM", "Y_BEAM", "BAD_FLAG",
          "CRYSTAL_GONIO_NUM_SHADOWS", "D1_SPATIAL_DISTORTION_TYPE", "D1_SPATIAL_DISTORTION_INFO"})
      m_vecEnv.emplace_back(new ScopedEnv(pcKey, nullptr));
    m_sBase = m_oDir.file("det");
  }

  std::string sTable(int i) const { return m_sBase + kExt[i]; }

  // The parameter file of a linear fileset: 11 x 11 cells a step of 10
  // pixels apart, 0.1 mm pixels, the beam at pixel (51, 51) from 1.
  void vWriteCalpar() {
    Cimage_header oCalpar;
    for (const auto& oKey : std::vector<std::pair<const char*, const char*>>{
             {"PIXEL_SIZE", "0.1"}, {"PSCALE", "1"},      {"XINT_START", "1"},
             {"YINT_START", "1"},   {"XINV_START", "0"},  {"YINV_START", "0"},
             {"XINT_STEP", "10"},   {"YINT_STEP", "10"},  {"XINV_STEP", "10"},
             {"YINV_STEP", "10"},   {"X_SIZE", "101"},    {"Y_SIZE", "101"},
             {"X_BEAM", "51"},      {"Y_BEAM", "51"},     {"BAD_FLAG", "-99999"}})
      oCalpar.nReplaceValue(Cstring(oKey.first), oKey.second);
    ASSERT_EQ(0, oCalpar.nWrite(Cstring((m_sBase + ".calpar").c_str())));
  }

  // Table i of the linear fileset, with the keywords given added to its
  // header.
  void vWriteTable(int i, const std::vector<std::pair<std::string, std::string>>& vecKeys = {}) {
    Cimage oTable(11, 11, eImage_I4, Cstring("table"));
    for (int j = 0; j < 11; ++j)
      for (int k = 0; k < 11; ++k)
        oTable.m_The_Data.pn[j * 11 + k] = (i % 2 == 0 ? 10 * k : 10 * j) + (i >= 2 ? 1 : 0);
    for (const auto& oKey : vecKeys)
      oTable.m_oHeader.nReplaceValue(Cstring(oKey.first.c_str()), oKey.second.c_str());
    ASSERT_EQ(0, oTable.nWrite(Cstring(sTable(i).c_str())));
  }

  void vWriteFileset() {
    vWriteCalpar();
    for (int i = 0; i < 4; ++i) vWriteTable(i);
  }

  // nRead of the fileset: its status, its output in *psOut.
  int nReadFileset(Cspatial* po, std::string* psOut) {
    testing::internal::CaptureStdout();
    const int nStat = po->nRead(Cstring(m_sBase.c_str()));
    *psOut = testing::internal::GetCapturedStdout();
    return nStat;
  }

  static bool bOpened(const std::string& sOut, const std::string& sName) {
    return sOut.find("     File " + sName + " successfully opened.\n") != std::string::npos;
  }

  TempDir m_oDir;
  std::string m_sBase;
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

// A native header of the text given, padded to 512 bytes, and the bytes
// after it.
std::string sNative(const std::string& sKeys, const std::string& sAfter) {
  std::string s = "{\nHEADER_BYTES=  512;\n" + sKeys + "}\n";
  s.resize(512, '\0');
  return s + sAfter;
}

// A sound fileset reads each of its tables once, in order, and prints what
// the reads print and nothing more.
TEST_F(SpatialTablesTest, SoundFilesetReadsEachTableOnceAndPrintsNothingMore) {
  ScopedEnv oOverwrite("POMRIX_OVERWRITE", "1");
  testing::internal::CaptureStdout();
  vWriteFileset();
  testing::internal::GetCapturedStdout();
  Cspatial oSpatial;
  std::string sOut;
  ASSERT_EQ(0, nReadFileset(&oSpatial, &sOut)) << sOut;
  std::string sWant = "...reading spatial distortion tables...\n     Header of file " + m_sBase +
                      ".calpar successfully read.\n";
  for (int i = 0; i < 4; ++i) sWant += "\n     File " + sTable(i) + " successfully opened.\n";
  EXPECT_EQ(sWant + "\n", sOut);
  ASSERT_TRUE(oSpatial.bIsAvailable());
  float fX = 0, fY = 0, fZ = 0;
  ASSERT_EQ(0, oSpatial.nPixeltoMM(20.0f, 35.0f, &fX, &fY, &fZ));
  EXPECT_NEAR(-3.0f, fX, 1e-5);
  EXPECT_NEAR(-1.5f, fY, 1e-5);
}

// A table that cannot serve the lookups, as its header shows, is refused
// before its pixels are read, with a message that says why, and no table
// after it is read; those before it are given back.
TEST_F(SpatialTablesTest, UnusableTableIsRefusedByItsHeaderBeforeItsPixels) {
  ScopedEnv oOverwrite("POMRIX_OVERWRITE", "1");
  struct Case {
    int nTable;
    std::string sBytes;
    const char* pcMessage;
  };
  const std::string sOneLine(20000, '\1');
  const Case aoCases[] = {
      // A partial KORVA image of 10^8 pixels in 20 KB: blank rows take no
      // bytes, its 16-bit pixels 200 MB.
      {0,
       sNative("SIZE1=10000;\nSIZE2=10000;\nCOMPRESSION=KORVA;\nKORVA_READ_START=0;\n"
               "KORVA_READ_LINES=1;\nKORVA_RECORD_SIZE=20000;\n",
               sOneLine),
       ": its pixels are not 32-bit integers!\n"},
      {1, sNative("SIZE1=11;\nSIZE2=11;\nData_type=unsigned short int;\n", std::string(242, '\0')),
       ": its pixels are not 32-bit integers!\n"},
      {1, sNative("SIZE1=11;\nSIZE2=11;\nData_type=float IEEE;\n", std::string(484, '\0')),
       ": its pixels are not 32-bit integers!\n"},
      // A CBF array is read as 32-bit integers only when its header says
      // so.
      {2, sNative("SIZE1=11;\nSIZE2=11;\nData_type=unsigned long int;\nCOMPRESSION=CBF;\n", ""),
       ": its pixels are not 32-bit integers!\n"},
      {2, sNative("SIZE1=1;\nSIZE2=11;\nData_type=long int;\n", std::string(44, '\0')),
       ": 1 by 11 cells cannot be interpolated!\n"},
      {3, sNative("SIZE1=11;\nSIZE2=0;\nData_type=long int;\n", ""),
       ": 11 by 0 cells cannot be interpolated!\n"},
      {3, sNative("SIZE1=100000;\nSIZE2=100000;\nData_type=long int;\n", ""),
       ": 100000 by 100000 cells cannot be interpolated!\n"},
      {3, std::string(600, '\x7f'), ": its header cannot be read!\n"},
  };
  for (const Case& oCase : aoCases) {
    SCOPED_TRACE(oCase.nTable);
    SCOPED_TRACE(oCase.pcMessage);
    testing::internal::CaptureStdout();
    vWriteFileset();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(pomrix_test::WriteFile(sTable(oCase.nTable), oCase.sBytes));
    Cspatial oSpatial;
    std::string sOut;
    EXPECT_EQ(-5, nReadFileset(&oSpatial, &sOut));
    EXPECT_NE(std::string::npos,
              sOut.find("ERROR Cspatial::nRead() table " + sTable(oCase.nTable) + oCase.pcMessage))
        << sOut;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(i < oCase.nTable, bOpened(sOut, sTable(i))) << sOut;
    EXPECT_FALSE(oSpatial.bIsAvailable());
    EXPECT_EQ(nullptr, oSpatial.m_poX_int);
    EXPECT_EQ(nullptr, oSpatial.m_poCalpar);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(0u, CImagePool::poGetInstance()->m_map_pImages.count(Cstring(sTable(i).c_str())));
  }
}

// A table whose header shows it usable is read; one that its read finds
// unusable (here: the file holds too few of its pixels) stops the reading
// there.
TEST_F(SpatialTablesTest, TableFoundUnusableByItsReadStopsTheReading) {
  ScopedEnv oOverwrite("POMRIX_OVERWRITE", "1");
  testing::internal::CaptureStdout();
  vWriteFileset();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(pomrix_test::WriteFile(
      sTable(1), sNative("SIZE1=11;\nSIZE2=11;\nData_type=long int;\n", std::string(100, '\0'))));
  Cspatial oSpatial;
  std::string sOut;
  EXPECT_EQ(-5, nReadFileset(&oSpatial, &sOut));
  EXPECT_TRUE(bOpened(sOut, sTable(0))) << sOut;
  EXPECT_TRUE(bOpened(sOut, sTable(1))) << sOut;
  EXPECT_FALSE(bOpened(sOut, sTable(2))) << sOut;
  EXPECT_FALSE(bOpened(sOut, sTable(3))) << sOut;
  EXPECT_EQ(std::string::npos, sOut.find("ERROR Cspatial::nRead() table")) << sOut;
  EXPECT_EQ(0u, CImagePool::poGetInstance()->m_map_pImages.count(Cstring(sTable(1).c_str())));
}

// A table the pool holds already is taken as it is, and refused when it
// does not hold 32-bit integers; the pool's image stays with its holder.
TEST_F(SpatialTablesTest, PooledTableOfOtherPixelsIsRefused) {
  ScopedEnv oOverwrite("POMRIX_OVERWRITE", "1");
  testing::internal::CaptureStdout();
  vWriteFileset();
  testing::internal::GetCapturedStdout();
  CImagePool* poPool = CImagePool::poGetInstance();
  Cstring sKey(sTable(0).c_str());
  Cimage* poHeld = poPool->poGetImage(11, 11, eImage_uI2, sKey, false);
  ASSERT_EQ(1, poHeld->m_nRef);
  poHeld->m_eThe_State = eImage_available_state;  // as a read leaves it
  {
    Cspatial oSpatial;
    std::string sOut;
    EXPECT_EQ(-5, nReadFileset(&oSpatial, &sOut));
    EXPECT_NE(std::string::npos, sOut.find("ERROR Cspatial::nRead() table " + sTable(0) +
                                           ": its pixels are not 32-bit integers!\n"))
        << sOut;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(bOpened(sOut, sTable(i))) << sOut;
  }
  EXPECT_EQ(1, poHeld->m_nRef);
  EXPECT_TRUE(poPool->bFreeImage(sKey, true));
}

// Without its parameter file a fileset is refused before any table is
// read.
TEST_F(SpatialTablesTest, NoTableIsReadWithoutTheParameterFile) {
  ScopedEnv oOverwrite("POMRIX_OVERWRITE", "1");
  testing::internal::CaptureStdout();
  vWriteFileset();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(0, unlink((m_sBase + ".calpar").c_str()));
  Cspatial oSpatial;
  std::string sOut;
  EXPECT_EQ(-5, nReadFileset(&oSpatial, &sOut));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(bOpened(sOut, sTable(i))) << sOut;
}

// A table that is not a regular file (here a pipe) cannot be read twice:
// it is read once, as any other input of its kind, and serves as well.
TEST_F(SpatialTablesTest, TableThroughAPipeIsReadOnce) {
  ScopedEnv oOverwrite("POMRIX_OVERWRITE", "1");
  testing::internal::CaptureStdout();
  vWriteFileset();
  testing::internal::GetCapturedStdout();
  const std::string sBytes = pomrix_test::ReadFile(sTable(0));
  ASSERT_FALSE(sBytes.empty());
  pomrix_test::StreamFeed oFeed(pomrix_test::StreamFeed::kPipe, m_oDir.path(), sBytes);
  ASSERT_FALSE(oFeed.path().empty());
  ASSERT_EQ(0, unlink(sTable(0).c_str()));
  ASSERT_EQ(0, symlink(oFeed.path().c_str(), sTable(0).c_str()));
  Cspatial oSpatial;
  std::string sOut;
  EXPECT_EQ(0, nReadFileset(&oSpatial, &sOut)) << sOut;
  EXPECT_TRUE(oSpatial.bIsAvailable());
}

// Read with masks applied, a table whose header names goniometer shadows
// and its own fileset as its distortion tables builds a detector that
// would read them again within their read, without end: the tables are
// not read within the read of tables, the shadows are applied without
// them, and the fileset reads.
TEST_F(SpatialTablesTest, TablesNamingTheirFilesetUnderMasksAreNotReadWithinTheirRead) {
  ScopedEnv oOverwrite("POMRIX_OVERWRITE", "1");
  testing::internal::CaptureStdout();
  vWriteCalpar();
  for (int i = 0; i < 4; ++i)
    vWriteTable(i, {{"DETECTOR_NAMES", "D1_"},
                    {"D1_DETECTOR_DIMENSIONS", "11 11"},
                    {"D1_DETECTOR_SIZE", "1.1 1.1"},
                    {"D1_SPATIAL_DISTORTION_TYPE", "Interp_spatial"},
                    {"D1_SPATIAL_DISTORTION_INFO", m_sBase},
                    {"CRYSTAL_GONIO_NUM_VALUES", "3"},
                    {"CRYSTAL_GONIO_NAMES", "Omega Chi Phi"},
                    {"CRYSTAL_GONIO_UNITS", "deg deg deg"},
                    {"CRYSTAL_GONIO_VECTORS", "1 0 0 0 1 0 1 0 0"},
                    {"CRYSTAL_GONIO_VALUES", "0 0 0"},
                    {"SCAN_ROTATION", "0 1 1"},
                    {"CRYSTAL_GONIO_NUM_SHADOWS", "1"},
                    // A box beyond the table's cells: it erases none.
                    {"CRYSTAL_GONIO_SHADOW_1",
                     "0 -99999 99999 -999 999 -999 999 0 0 0 1000 -999 999 0.1 0.1 "
                     "40 40 50 40 50 50 40 50"}});
  testing::internal::GetCapturedStdout();
  ScopedEnv oMasks("POMRIX_IMAGE_APPLYMASK", "1");
  Cspatial oSpatial;
  std::string sOut;
  ASSERT_EQ(0, nReadFileset(&oSpatial, &sOut)) << sOut;
  const std::string sRefused = "ERROR Cspatial::nRead() tables of " + m_sBase +
                               " not read within the read of the tables of " + m_sBase + "!\n";
  size_t nRefused = 0;
  for (size_t n = sOut.find(sRefused); n != std::string::npos; n = sOut.find(sRefused, n + 1))
    ++nRefused;
  EXPECT_EQ(4u, nRefused) << sOut;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(bOpened(sOut, sTable(i))) << sOut;
  float fX = 0, fY = 0, fZ = 0;
  ASSERT_EQ(0, oSpatial.nPixeltoMM(20.0f, 35.0f, &fX, &fY, &fZ));
  EXPECT_NEAR(-3.0f, fX, 1e-5);
  EXPECT_NEAR(-1.5f, fY, 1e-5);
}

}  // namespace
