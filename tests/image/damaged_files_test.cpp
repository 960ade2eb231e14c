// Damaged image files: truncated copies, copies with bytes flipped at
// deterministic pseudo-random places and copies whose header numbers were
// overwritten with huge, negative or malformed values are read through
// Cimage::nRead (and a few through the converter).  Whatever the damage, a
// read must return, without a memory fault, a runaway allocation or an
// endless loop; and a read that reports success must leave an image whose
// dimensions are positive and whose buffer holds all its pixels.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BitmapRLE.h"
#include "Cimage.h"
#include "damaged_files.h"
#include "../formats/korva_fixture.h"
#include "test_support.h"

namespace {
const char kLeakSuppressions[] = "leak:cbf_lex\nleak:cbf_make_file\nleak:cbf_make_widefile\n";
}

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A read that asks for gigabytes because a header says so is a fault:
// allocations above 2 GiB end the run with a report instead of being served.
// (Full stacks for allocations, so that the suppression below can tell
// where a leaked block came from.)
extern "C" const char* __asan_default_options() {
  return "max_allocation_size_mb=2048:fast_unwind_on_malloc=0";
}
// The CBF library loses its file record and some token text when it meets a
// syntax error (the stream itself is closed by the reader); that memory is
// the library's own loss, not this system's.
extern "C" const char* __lsan_default_suppressions() { return kLeakSuppressions; }
#endif

using damaged_test::Mutant;
using damaged_test::Rng;
using pomrix_test::OpenDescriptors;
using pomrix_test::FixturePath;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

// Seconds one read may take before the run is declared hung.
const unsigned kWatchdogSeconds = 30;

// ------------------------------------------------------------- watchdog

char g_acCurrent[512];

void OnAlarm(int) {
  const char acText[] = "\n*** damaged-file read did not finish in time: ";
  ssize_t n = write(2, acText, sizeof(acText) - 1);
  n = write(2, g_acCurrent, strlen(g_acCurrent));
  n = write(2, "\n", 1);
  (void)n;
  _exit(3);
}

#if defined(__SANITIZE_ADDRESS__)
// Names the input being read when the run dies of a sanitizer report.
void OnSanitizerDeath() {
  const char acText[] = "\n*** damaged-file input being read: ";
  ssize_t n = write(2, acText, sizeof(acText) - 1);
  n = write(2, g_acCurrent, strlen(g_acCurrent));
  n = write(2, "\n", 1);
  (void)n;
}
#endif

// Arms an alarm for the duration of one read; the label names the input in
// the message printed when it fires.
class Watchdog {
 public:
  explicit Watchdog(const std::string& sLabel) {
    snprintf(g_acCurrent, sizeof(g_acCurrent), "%s", sLabel.c_str());
    signal(SIGALRM, OnAlarm);
#if defined(__SANITIZE_ADDRESS__)
    __asan_set_death_callback(OnSanitizerDeath);
#endif
    alarm(kWatchdogSeconds);
  }
  ~Watchdog() {
    alarm(0);
    g_acCurrent[0] = '\0';
  }
};

// Sends standard output to /dev/null while alive (the readers tell about
// every damaged field there); standard error, where sanitizer reports go,
// is left alone.
class QuietStdout {
 public:
  QuietStdout() {
    fflush(stdout);
    m_nSaved = dup(1);
    int nNull = open("/dev/null", O_WRONLY);
    if (nNull >= 0) {
      dup2(nNull, 1);
      close(nNull);
    }
  }
  ~QuietStdout() {
    fflush(stdout);
    if (m_nSaved >= 0) {
      dup2(m_nSaved, 1);
      close(m_nSaved);
    }
  }

 private:
  int m_nSaved = -1;
};

// Keywords the header lookups would take from the environment.
const char* const kEnvironment[] = {
    "SIZE1", "SIZE2", "Data_type", "TYPE", "DIM", "COMPRESSION", "BYTE_ORDER",
    "BYTE_ORDER_ORIGINAL", "SATURATED_VALUE", "KORVA_COMPRESSION_RATIO", "KORVA_READ_LINES",
    "KORVA_READ_START", "KORVA_RECORD_SIZE", "KORVA_DETNUM", "BitmapSize", "DETECTOR_NAMES",
    "FILENAME", "HEADER_BYTES", "POMRIX_IMAGE_APPLYMASK", "POMRIX_OVERWRITE",
    "POMRIX_FILE_VERSIONING", "TMPDIR", "CRYSTAL_GONIO_NUM_SHADOWS", "OVERFLOW_COUNT",
    "OVERFLOW_VALUES", "OVERFLOW_OFFSET", "DIP2030_TRAILER", "DIP2030_Compression", "DATA",
    "POMRIX_KORVA_DEJIT", "POMRIX_KORVA_IGNORE", "POMRIX_SIEMENS_IGNORE",
    "POMRIX_CBFPOMRIX_IGNORE", "POMRIX_IMAGE_TERN_SOLEN", "POMRIX_IGNORE_ROTATION",
    "POMRIX_CBF_PIXDATATYPE", "POMRIX_CBF_HEADER_OTHER", "POMRIX_CBF_HEADER_OTHERDIR",
    "DODI_DO_NOT_ADD_1", "ROTATION", "SCAN_TEMPLATE", "SCAN_SEQINFO", "OSC_START", "OSC_RANGE",
    "PHIST", "PHIINC", "ORIGINAL_IMAGE_FORMAT", "POMRIX_PREFIX"};

class DamagedFiles : public ::testing::Test {
 protected:
  DamagedFiles() {
    for (const char* pc : kEnvironment) m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  }
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
  TempDir m_oDir;
  int m_nReads = 0;
  int m_nSuccesses = 0;

  // Reads one file and checks what a successful read promises.
  void ReadOne(const std::string& sPath, const std::string& sLabel);
  // Writes every mutant to one scratch file in turn and reads it.
  void ReadAll(const std::vector<Mutant>& vecMutants, const std::string& sSuffix);
};

// bNative: the file begins with the native keyword header, the one form
// that may hold keywords without pixels.
void CheckImage(Cimage& oImage, bool bNative) {
  EXPECT_TRUE(oImage.bIsAvailable());
  const int nW = oImage.nGetDimension(0);
  const int nH = oImage.nGetDimension(1);
  if (nW == 0 && nH == 0) {
    // A native file of keywords only; a damaged vendor file is no image.
    EXPECT_TRUE(bNative) << "a file that is not a native header read as an image of 0 x 0";
    EXPECT_EQ(0, oImage.m_nData_size);
    return;
  }
  ASSERT_GT(nW, 0);
  ASSERT_GT(nH, 0);
  const int nBytes = oImage.nBytesPerPixel();
  ASSERT_GT(nBytes, 0);
  const int64_t nNeeded = static_cast<int64_t>(nW) * nH * nBytes;
  ASSERT_NE(nullptr, oImage.m_The_Data.pv);
  ASSERT_GE(oImage.m_nBytesAllocated, nNeeded);
  EXPECT_EQ(nNeeded, oImage.m_nData_size);
  // Every pixel through the image's own getter (small images only: the
  // large frame is read many times).
  if (static_cast<int64_t>(nW) * nH <= (1 << 20)) {
    double dSum = 0;
    for (int y = 0; y < nH; ++y)
      for (int x = 0; x < nW; ++x) dSum += (oImage.*oImage.prfGetPixel)(x, y);
    volatile double dKeep = dSum;
    (void)dKeep;
  }
}

void DamagedFiles::ReadOne(const std::string& sPath, const std::string& sLabel) {
  SCOPED_TRACE(sLabel);
  Cimage oImage;
  int nStat = 0;
  {
    Watchdog oDog(sLabel);
    QuietStdout oQuiet;
    nStat = oImage.nRead(Cstring(sPath.c_str()));
  }
  ++m_nReads;
  if (nStat == 0) {
    ++m_nSuccesses;
    CheckImage(oImage, damaged_test::bIsNative(ReadFile(sPath).substr(0, 15)));
  }
}

void DamagedFiles::ReadAll(const std::vector<Mutant>& vecMutants, const std::string& sSuffix) {
  const std::string sPath = m_oDir.file("mutant" + sSuffix);
  for (const Mutant& o : vecMutants) {
    ASSERT_TRUE(WriteFile(sPath, o.sBytes));
    ReadOne(sPath, o.sLabel);
  }
}

// ------------------------------------------------------------- native files

// Native images of several types, some with an embedded mask, one with a
// header longer than one block.
struct NativeCase {
  const char* pcName;
  eImage_data_types eType;
  int nW, nH;
  bool bMask;
  bool bLongHeader;
};

const NativeCase kNative[] = {
    {"u16_mask", eImage_uI2, 37, 23, true, false},
    {"u16_long", eImage_uI2, 20, 12, false, true},
    {"i32", eImage_I4, 19, 11, false, false},
    {"float_mask", eImage_realIEEE, 16, 9, true, false},
    {"u8", eImage_ubyte, 33, 7, false, false},
    {"i16", eImage_I2, 8, 30, false, false},
};

std::string WriteNative(const NativeCase& oCase, const std::string& sPath) {
  Cimage oImage(oCase.nW, oCase.nH, oCase.eType, Cstring("native"));
  Rng oRng(1000 + oCase.nW);
  for (int64_t i = 0; i < oImage.m_nBytesAllocated; ++i)
    oImage.m_The_Data.puc[i] = static_cast<unsigned char>(oRng.Next());
  if (oCase.eType == eImage_realIEEE)
    for (int64_t i = 0; i < oImage.m_nBytesAllocated / 4; ++i)
      oImage.m_The_Data.pf[i] = static_cast<float>(i % 7);
  if (oCase.bMask) {
    BitmapRLE oMask;
    if (!oMask.Generate(oImage)) return "";
    oImage.m_nBitmapMaskByteCount = static_cast<int>(oMask.SizeOf() * 2);
    oImage.m_puiBitmapMask = new unsigned short[oMask.SizeOf()];
    oMask.Get(oImage.m_puiBitmapMask);
  }
  if (oCase.bLongHeader)
    for (int i = 0; i < 40; ++i)
      oImage.m_oHeader.nReplaceValue(Cstring(("EXTRA_KEYWORD_" + std::to_string(i)).c_str()),
                                     Cstring("a value long enough to need a second block"));
  if (oImage.nWrite(Cstring(sPath.c_str())) != 0) return "";
  return ReadFile(sPath);
}

TEST_F(DamagedFiles, NativeImages) {
  for (const NativeCase& oCase : kNative) {
    SCOPED_TRACE(oCase.pcName);
    std::string sFile;
    {
      QuietStdout oQuiet;
      sFile = WriteNative(oCase, m_oDir.file(std::string(oCase.pcName) + ".img"));
    }
    ASSERT_FALSE(sFile.empty());
    // The undamaged file reads.
    {
      Cimage oImage;
      QuietStdout oQuiet;
      ASSERT_EQ(0, oImage.nRead(Cstring(m_oDir.file(std::string(oCase.pcName) + ".img").c_str())));
    }
    const size_t nHeader = damaged_test::NativeHeaderEnd(sFile);
    ASSERT_GT(nHeader, 0u);
    std::vector<Mutant> vec = damaged_test::Truncations(oCase.pcName, sFile, nHeader);
    damaged_test::AddFlips(&vec, oCase.pcName, sFile, nHeader, 40, 77 + oCase.nW);
    damaged_test::AddNativeEdits(&vec, oCase.pcName, sFile);
    ReadAll(vec, ".img");
  }
  EXPECT_GT(m_nReads, 400);
}

// ------------------------------------------------------------- fixtures

struct FixtureCase {
  const char* pcFile;
  int nFlips;
};

const FixtureCase kFixtures[] = {
    {"adsc_192_little_endian.img", 50}, {"adsc_192_big_endian.img", 30},
    {"TIMEPIX_SU_512-stdgoni_0001.img", 25}, {"bruker100_192.sfrm", 60},
    {"cbf_192.cbf", 50}, {"mar345_192.mar2300", 70},
    {"grey8_130x96.bmp", 50}, {"rgb24_130x96.bmp", 50},
};

TEST_F(DamagedFiles, OutsideFixtures) {
  POMRIX_REQUIRE_FIXTURES();
  for (const FixtureCase& oCase : kFixtures) {
    SCOPED_TRACE(oCase.pcFile);
    const std::string sFile = ReadFile(FixturePath(oCase.pcFile));
    if (sFile.empty()) continue;
    const std::string sName = oCase.pcFile;
    const size_t nHeader = damaged_test::HeaderEnd(sFile);
    std::vector<Mutant> vec = damaged_test::Truncations(sName, sFile, nHeader);
    damaged_test::AddFlips(&vec, sName, sFile, nHeader, oCase.nFlips, 4242 + sFile.size());
    damaged_test::AddFieldEdits(&vec, sName, sFile);
    // Each keeps its suffix: some readers look at the name.
    ReadAll(vec, "_" + sName);
  }
  EXPECT_GT(m_nReads, 500);
}

// A run over thousands of frames must not run out of descriptors because
// some files were damaged: every failed read gives its file back.
TEST_F(DamagedFiles, FailedReadsReleaseTheirFiles) {
  POMRIX_REQUIRE_FIXTURES();
  std::vector<Mutant> vec;
  for (const char* pc : {"cbf_192.cbf", "mar345_192.mar2300", "bruker100_192.sfrm",
                         "grey8_130x96.bmp", "adsc_192_little_endian.img"}) {
    std::string s = ReadFile(FixturePath(pc));
    if (s.size() < 600) continue;
    // Text the header parsers cannot take, and the file cut in half.
    std::string t = s;
    for (size_t i = 128; i < 134; ++i) t[i] = '\xff';
    vec.push_back({std::string(pc) + " bytes 128-133 set to 255", t});
    vec.push_back({std::string(pc) + " half", s.substr(0, s.size() / 2)});
  }
  // The first round starts the CBF parse's helper process, whose socket
  // stays open for the rounds after it.
  ReadAll(vec, ".cbf");
  const int nBefore = OpenDescriptors();
  for (int nRound = 0; nRound < 10; ++nRound) ReadAll(vec, ".cbf");
  EXPECT_EQ(nBefore, OpenDescriptors());
}

// The large compressed frame: through the gzip path as it is, damaged in
// its compressed form, and decompressed then cut or given wrong dimensions
// (a few of each: every read unpacks 18 million pixels; the small frame
// takes the byte flips).
TEST_F(DamagedFiles, CompressedLargeFrame) {
  POMRIX_REQUIRE_FIXTURES();
  const std::string sGz = ReadFile(FixturePath("dlsnxs2cbf_therm_0001.cbf.gz"));
  if (sGz.empty()) GTEST_SKIP() << "large frame absent";
  ScopedEnv oTmp("TMPDIR", m_oDir.path().c_str());
  std::vector<Mutant> vecGz;
  vecGz.push_back({"gz whole", sGz});
  for (size_t n : {size_t(10), sGz.size() / 2})
    vecGz.push_back({"gz truncated to " + std::to_string(n), sGz.substr(0, n)});
  damaged_test::AddFlips(&vecGz, "gz", sGz, 0, 1, 99);
  ReadAll(vecGz, "_frame.cbf.gz");

  // Decompressed, then damaged.
  const std::string sPlainGz = m_oDir.file("frame.cbf.gz");
  ASSERT_TRUE(WriteFile(sPlainGz, sGz));
  std::vector<std::string> asArgv = {"gunzip", "-k", "-f", sPlainGz};
  ASSERT_EQ(0, pomrix_test::RunProgram(asArgv));
  const std::string sCbf = ReadFile(m_oDir.file("frame.cbf"));
  ASSERT_FALSE(sCbf.empty());
  const size_t nHeader = damaged_test::HeaderEnd(sCbf);
  std::vector<Mutant> vec;
  for (size_t n : {nHeader + 1, sCbf.size() / 2})
    vec.push_back({"frame truncated to " + std::to_string(n), sCbf.substr(0, n)});
  std::string sDims = sCbf;
  if (damaged_test::ReplaceLineValue(&sDims, "X-Binary-Size-Second-Dimension:", "4361", nHeader))
    vec.push_back({"frame one row short", sDims});
  ReadAll(vec, "_frame.cbf");
  EXPECT_GT(m_nSuccesses, 0);
}

// ------------------------------------------------------------- KORVA files

TEST_F(DamagedFiles, KorvaFiles) {
  struct {
    const char* pcName;
    bool bSwap;
    korva_test::StoredFloat eFloat;
    int nRecord;
  } const kCases[] = {{"korva_native", false, korva_test::kFloatNative, 1024},
                      {"korva_swapped", true, korva_test::kFloatSwapped, 2048}};
  for (const auto& oCase : kCases) {
    SCOPED_TRACE(oCase.pcName);
    const int nW = 100, nH = 50;
    std::vector<uint16_t> vecWords(static_cast<size_t>(nW) * nH);
    for (size_t i = 0; i < vecWords.size(); ++i)
      vecWords[i] = static_cast<uint16_t>(i * 2654435761u >> 16);
    if (oCase.bSwap)
      for (uint16_t& w : vecWords) w = static_cast<uint16_t>((w << 8) | (w >> 8));
    KORVA_header oHeader =
        korva_test::StoredHeader(korva_test::MakeHeader(nW, nH), oCase.bSwap, oCase.eFloat);
    const std::string sFile = korva_test::FileBytes(oHeader, oCase.nRecord, vecWords, nW, nH);
    {
      const std::string sPath = m_oDir.file(std::string(oCase.pcName) + ".img");
      ASSERT_TRUE(WriteFile(sPath, sFile));
      Cimage oImage;
      QuietStdout oQuiet;
      ASSERT_EQ(0, oImage.nRead(Cstring(sPath.c_str())));
    }
    const size_t nHeader = static_cast<size_t>(oCase.nRecord);
    std::vector<Mutant> vec = damaged_test::Truncations(oCase.pcName, sFile, nHeader);
    damaged_test::AddFlips(&vec, oCase.pcName, sFile, nHeader, 60, 31 + oCase.nRecord);
    damaged_test::AddKorvaEdits(&vec, oCase.pcName, sFile, oCase.bSwap);
    ReadAll(vec, ".img");
  }
  EXPECT_GT(m_nReads, 150);
}

// ------------------------------------------------------------- MAR CCD files

// A 4096-byte MAR CCD header (little-endian) and 64 x 48 16-bit pixels.
std::string MarccdFile() {
  std::string s(4096, '\0');
  damaged_test::PutInt32(&s, 1052, 1234, false);  // header byte order
  damaged_test::PutInt32(&s, 1056, 1234, false);  // pixel byte order
  damaged_test::PutInt32(&s, 1104, 64, false);    // fast pixels
  damaged_test::PutInt32(&s, 1108, 48, false);    // slow pixels
  damaged_test::PutInt32(&s, 1112, 2, false);     // bytes per pixel
  damaged_test::PutInt32(&s, 1128, 65535, false);  // saturation
  damaged_test::PutInt32(&s, 1664, 150000, false);  // distance
  damaged_test::PutInt32(&s, 1796, 79000, false);   // pixel size
  damaged_test::PutInt32(&s, 1800, 79000, false);
  for (int i = 0; i < 64 * 48; ++i) {
    s.push_back(static_cast<char>(i * 7));
    s.push_back(static_cast<char>(i >> 5));
  }
  return s;
}

TEST_F(DamagedFiles, MarccdFiles) {
  const std::string sFile = MarccdFile();
  {
    const std::string sPath = m_oDir.file("marccd.img");
    ASSERT_TRUE(WriteFile(sPath, sFile));
    Cimage oImage;
    QuietStdout oQuiet;
    ASSERT_EQ(0, oImage.nRead(Cstring(sPath.c_str())));
    ASSERT_EQ(64, oImage.nGetDimension(0));
  }
  std::vector<Mutant> vec = damaged_test::Truncations("marccd", sFile, 4096);
  damaged_test::AddFlips(&vec, "marccd", sFile, 4096, 40, 61);
  for (size_t nOff : {1052, 1056, 1072, 1104, 1108, 1112, 1128, 1668, 1672, 1756, 1760})
    for (int64_t v : {int64_t(0), int64_t(-1), int64_t(INT32_MIN), int64_t(INT32_MAX),
                      int64_t(10000), int64_t(10001), int64_t(4)}) {
      std::string t = sFile;
      damaged_test::PutInt32(&t, nOff, v, false);
      vec.push_back({"marccd int32 at " + std::to_string(nOff) + " = " + std::to_string(v), t});
    }
  {
    std::string t = sFile;
    damaged_test::PutInt32(&t, 1104, 10000, false);
    damaged_test::PutInt32(&t, 1108, 10000, false);
    vec.push_back({"marccd 10000 x 10000", t});
  }
  ReadAll(vec, ".mccd");
}

// Vendor files cut inside their header or pixels are refused: they are not
// read again as keyword text and given back as images without pixels.
TEST_F(DamagedFiles, CutVendorFilesAreRefused) {
  const std::string sKorva = korva_test::FileBytes(
      korva_test::StoredHeader(korva_test::MakeHeader(100, 50), false, korva_test::kFloatNative),
      1024, std::vector<uint16_t>(5000, 7), 100, 50);
  std::vector<std::pair<std::string, std::string>> vecCases = {
      {"korva cut at 1199", sKorva.substr(0, 1199)},
      {"korva cut at 600", sKorva.substr(0, 600)},
      {"korva cut at 300", sKorva.substr(0, 300)},
      {"marccd cut at 3000", MarccdFile().substr(0, 3000)},
      {"marccd cut at 600", MarccdFile().substr(0, 600)},
  };
  if (!pomrix_test::FixturesDir().empty()) {
    const std::string sBmp = ReadFile(FixturePath("grey8_130x96.bmp"));
    if (sBmp.size() > 600) {
      vecCases.push_back({"bitmap cut at 600", sBmp.substr(0, 600)});
      vecCases.push_back({"bitmap cut at 100", sBmp.substr(0, 100)});
    }
  }
  const std::string sPath = m_oDir.file("cut.img");
  for (const auto& o : vecCases) {
    ASSERT_TRUE(WriteFile(sPath, o.second));
    Cimage oImage;
    int nStat = 0;
    {
      QuietStdout oQuiet;
      nStat = oImage.nRead(Cstring(sPath.c_str()));
    }
    EXPECT_NE(0, nStat) << o.first;
    EXPECT_FALSE(oImage.bIsAvailable()) << o.first;
  }
}

// ------------------------------------------------------------- formats known by size

// Files recognised by their exact size alone: every byte but a few is
// zero, the few are random.
TEST_F(DamagedFiles, FilesRecognisedBySize) {
  const long alSizes[] = {2097162, 524298, 18001024};
  Rng oRng(5);
  for (long lSize : alSizes) {
    std::vector<Mutant> vec;
    for (int k = 0; k < (lSize > 4000000 ? 2 : 4); ++k) {
      std::string s(static_cast<size_t>(lSize), '\0');
      const int nRandom = k == 0 ? 0 : 2048;
      for (int i = 0; i < nRandom; ++i) s[i] = static_cast<char>(oRng.Next());
      // The last 1024 bytes hold a trailer in some of these forms.
      if (k % 2 == 1)
        for (size_t i = s.size() - 1024; i < s.size(); ++i) s[i] = static_cast<char>(oRng.Next());
      vec.push_back({"size " + std::to_string(lSize) + " variant " + std::to_string(k), s});
    }
    ReadAll(vec, ".img");
  }
}

// ------------------------------------------------------------- hang check

// Headers claiming enormous images fail at once: no read allocates what
// the header claims before finding the file cannot hold it, nor loops over
// a claimed count.
TEST_F(DamagedFiles, EnormousClaimsFailFast) {
#if !defined(__SANITIZE_ADDRESS__)
  // Without the sanitizer's allocation limit, a soft address-space limit
  // turns a runaway allocation into a failure of this run.
  struct rlimit oOld;
  getrlimit(RLIMIT_AS, &oOld);
  struct rlimit oNew = oOld;
  const rlim_t nLimit = static_cast<rlim_t>(6) << 30;
  if (oOld.rlim_cur == RLIM_INFINITY || oOld.rlim_cur > nLimit) oNew.rlim_cur = nLimit;
  setrlimit(RLIMIT_AS, &oNew);
#endif
  std::string sNative;
  {
    QuietStdout oQuiet;
    sNative = WriteNative(kNative[0], m_oDir.file("base.img"));
  }
  ASSERT_FALSE(sNative.empty());
  std::vector<Mutant> vec;
  damaged_test::AddHugeClaims(&vec, sNative);
  const std::string sKorva = korva_test::FileBytes(
      korva_test::StoredHeader(korva_test::MakeHeader(100, 50), false, korva_test::kFloatNative),
      1024, std::vector<uint16_t>(5000, 7), 100, 50);
  // KORVA: the largest dimensions the format allows with 50 lines stored,
  // and huge line, record and start counts.
  const std::vector<std::vector<std::pair<size_t, int64_t>>> vecKorva = {
      {{768, 10000}, {772, 10000}},       {{772, INT32_MAX}},
      {{784, INT32_MAX}},                 {{788, INT32_MAX}},
      {{788, INT32_MAX}, {784, 1}},       {{792, INT32_MAX}},
      {{856, INT32_MAX}, {852, 1}},       {{980, INT32_MIN}, {852, 1}}};
  for (const auto& vecEdits : vecKorva) {
    std::string t = sKorva;
    std::string sLabel = "korva huge";
    for (const auto& o : vecEdits) {
      damaged_test::PutInt32(&t, o.first, o.second, false);
      sLabel += " int32 at " + std::to_string(o.first) + " = " + std::to_string(o.second);
    }
    vec.push_back({sLabel, t});
  }
  const std::string sPath = m_oDir.file("huge.img");
  for (const Mutant& o : vec) {
    ASSERT_TRUE(WriteFile(sPath, o.sBytes));
    // A read that loops over a claimed count is caught by the watchdog of
    // every read; a runaway allocation by the address-space limit above.
    ReadOne(sPath, o.sLabel);
  }
#if !defined(__SANITIZE_ADDRESS__)
  setrlimit(RLIMIT_AS, &oOld);
#endif
}

// ------------------------------------------------------------- the converter

#ifdef POMRIX2JPEG_PATH
TEST_F(DamagedFiles, ConverterSurvivesDamagedInput) {
  std::vector<Mutant> vec;
  std::string sNative;
  {
    QuietStdout oQuiet;
    sNative = WriteNative(kNative[0], m_oDir.file("conv_base.img"));
  }
  ASSERT_FALSE(sNative.empty());
  const size_t nHeader = damaged_test::NativeHeaderEnd(sNative);
  for (const Mutant& o : damaged_test::Truncations("native", sNative, nHeader)) vec.push_back(o);
  damaged_test::AddFlips(&vec, "native", sNative, nHeader, 6, 8);
  damaged_test::AddHugeClaims(&vec, sNative);
  // Dimensions cut down to a line or a single pixel.
  damaged_test::TextHeader oHeader;
  ASSERT_TRUE(damaged_test::SplitText(sNative, &oHeader));
  for (const auto& oDims : std::vector<std::pair<std::string, std::string>>{
           {"1", "1"}, {"1", "23"}, {"37", "1"}, {"2", "2"}})
    damaged_test::AddTextEdit(&vec, "small", oHeader,
                              {{"SIZE1", oDims.first}, {"SIZE2", oDims.second}});
  if (!pomrix_test::FixturesDir().empty()) {
    for (const char* pc : {"cbf_192.cbf", "mar345_192.mar2300", "bruker100_192.sfrm"}) {
      const std::string s = ReadFile(FixturePath(pc));
      if (s.empty()) continue;
      damaged_test::AddFlips(&vec, pc, s, damaged_test::HeaderEnd(s), 4, 17);
      vec.push_back({std::string(pc) + " half", s.substr(0, s.size() / 2)});
    }
  }
  // One converter run over all of them; a sanitizer report ends the run
  // with its own status. The cut files cannot be read, so the run ends
  // with status 1 (some image failed) after converting every one.
  const std::string sSuppressions = m_oDir.file("leaks.supp");
  ASSERT_TRUE(WriteFile(sSuppressions, kLeakSuppressions));
  ScopedEnv oAsan("ASAN_OPTIONS",
                  "exitcode=86:max_allocation_size_mb=2048:fast_unwind_on_malloc=0");
  ScopedEnv oLsan("LSAN_OPTIONS", ("suppressions=" + sSuppressions).c_str());
  ScopedEnv oUbsan("UBSAN_OPTIONS", "exitcode=86:print_stacktrace=1");
  const std::string sOut = m_oDir.file("jpeg");
  ASSERT_EQ(0, mkdir(sOut.c_str(), 0700));
  std::vector<std::string> asArgv = {POMRIX2JPEG_PATH, "-d", sOut};
  for (size_t i = 0; i < vec.size(); ++i) {
    const std::string sPath = m_oDir.file("conv" + std::to_string(i) + ".img");
    ASSERT_TRUE(WriteFile(sPath, vec[i].sBytes));
    asArgv.push_back(sPath);
  }
  std::string sStdout;
  const int nExit = pomrix_test::RunProgram(asArgv, &sStdout);
  EXPECT_EQ(1, nExit) << "the converter failed on damaged input (86: sanitizer report, -1: "
                         "killed by a signal)";
}
#endif

}  // namespace
