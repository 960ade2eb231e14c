// Images read from inputs that are not regular files (a FIFO, a pipe named
// as a process substitution names it, standard input by the block-file
// layer's name "stdin" and by /dev/stdin): every format, sound or hostile,
// reads exactly as the same bytes in a file do (status, pixels, mask,
// keywords and messages, the names in them apart), and no copy is left.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BitmapRLE.h"
#include "Cimage.h"
#include "../formats/bs_fixture.h"
#include "../formats/cbf_test_helpers.h"
#include "../formats/korva_fixture.h"
#include "test_support.h"

using pomrix_test::Listing;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::ScopedReadEnvironment;
using pomrix_test::ScopedStdin;
using pomrix_test::StreamFeed;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

// A FIFO under a name of the caller's, fed by a child process.
class NamedFifo {
 public:
  NamedFifo(const std::string& sPath, const std::string& sBytes) : m_sPath(sPath) {
    if (mkfifo(sPath.c_str(), 0600) != 0) return;
    std::fflush(stdout);
    m_nPid = fork();
    if (m_nPid == 0) {
      signal(SIGPIPE, SIG_DFL);
      const int nFd = open(sPath.c_str(), O_WRONLY);
      size_t nDone = 0;
      while (nFd >= 0 && nDone < sBytes.size()) {
        const ssize_t n = write(nFd, sBytes.data() + nDone, sBytes.size() - nDone);
        if (n <= 0) break;
        nDone += static_cast<size_t>(n);
      }
      _exit(0);
    }
  }
  ~NamedFifo() {
    if (m_nPid > 0) {
      const int nFd = open(m_sPath.c_str(), O_RDONLY | O_NONBLOCK);
      if (nFd >= 0) close(nFd);
      int nStatus = 0;
      waitpid(m_nPid, &nStatus, 0);
    }
    unlink(m_sPath.c_str());
  }

 private:
  std::string m_sPath;
  pid_t m_nPid = -1;
};

// What a read gives, with the input's name replaced by a mark.
struct Reading {
  int nStat = 0;
  int nW = 0, nH = 0;
  int nType = 0;
  bool bAvailable = false;
  std::string sPixels;
  std::string sMask;
  std::vector<std::pair<std::string, std::string>> vecKeywords;
  std::string sOut;
};

// The name as given, and the name of a copy where a message names the
// file read, stand for the input: a copy has a name only where /proc is
// not there, and the image model's line for an opened file names it then.
std::string Marked(std::string s, const std::string& sName) {
  auto Replace = [&s](const std::string& sFrom, const std::string& sTo) {
    for (size_t n = 0; !sFrom.empty() && (n = s.find(sFrom, n)) != std::string::npos;
         n += sTo.size())
      s.replace(n, sFrom.size(), sTo);
  };
  // A copy's name: a word that ends in "IMG" and six letters or digits.
  for (size_t n = 0; (n = s.find("IMG", n)) != std::string::npos; ++n) {
    size_t nEnd = n + 3;
    while (nEnd < s.size() && nEnd < n + 9 && std::isalnum(static_cast<unsigned char>(s[nEnd])))
      ++nEnd;
    if (nEnd != n + 9) continue;
    size_t nStart = n;
    while (nStart > 0 && s[nStart - 1] != ' ' && s[nStart - 1] != '\n') --nStart;
    s.replace(nStart, nEnd - nStart, sName);
    n = nStart;
  }
  const std::string sWas = "\n     (was " + sName + ") successfully opened";
  const size_t nWas = s.find(sWas);
  const size_t nFile = nWas == std::string::npos ? nWas : s.rfind("File ", nWas);
  if (nFile != std::string::npos)
    s.replace(nFile, nWas + sWas.size() - nFile, "File " + sName + " successfully opened");
  Replace(sName, "<input>");
  return s;
}

Reading Read(const std::string& sName) {
  Reading r;
  Cimage oImage;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.nStat = oImage.nRead(Cstring(sName.c_str()));
  r.sOut = Marked(testing::internal::GetCapturedStdout(), sName);
  testing::internal::GetCapturedStderr();
  r.bAvailable = oImage.bIsAvailable();
  r.nW = oImage.m_nDim[0];
  r.nH = oImage.m_nDim[1];
  r.nType = oImage.m_eData_type;
  if (r.bAvailable && oImage.m_The_Data.pc != nullptr && oImage.m_nData_size > 0)
    r.sPixels.assign(oImage.m_The_Data.pc, static_cast<size_t>(oImage.m_nData_size));
  if (oImage.m_puiBitmapMask != nullptr)
    r.sMask.assign(reinterpret_cast<const char*>(oImage.m_puiBitmapMask),
                   static_cast<size_t>(oImage.m_nBitmapMaskByteCount));
  // (The scan template and the sequence number are made from the name.)
  for (const auto& o : oImage.m_oHeader.m_oKeywords)
    if (o.first != "SCAN_TEMPLATE" && o.first != "SCAN_SEQ_INFO")
      r.vecKeywords.emplace_back(o.first.string(), Marked(o.second.string(), sName));
  return r;
}

void ExpectSame(const Reading& oFile, const Reading& oStream) {
  EXPECT_EQ(oFile.nStat, oStream.nStat);
  EXPECT_EQ(oFile.bAvailable, oStream.bAvailable);
  EXPECT_EQ(oFile.nW, oStream.nW);
  EXPECT_EQ(oFile.nH, oStream.nH);
  EXPECT_EQ(oFile.nType, oStream.nType);
  EXPECT_TRUE(oFile.sPixels == oStream.sPixels) << "the pixels differ";
  EXPECT_TRUE(oFile.sMask == oStream.sMask) << "the masks differ";
  EXPECT_EQ(oFile.vecKeywords, oStream.vecKeywords);
  EXPECT_EQ(oFile.sOut, oStream.sOut);
}

// ---- inputs of every format

std::string NativeImage(const std::string& sPath, eImage_data_types eType, bool bMask,
                        int nExtraKeywords) {
  Cimage oImage(37, 23, eType, Cstring("native"));
  for (int64_t i = 0; i < oImage.m_nBytesAllocated; ++i)
    oImage.m_The_Data.puc[i] = static_cast<unsigned char>(i * 37 + i / 5);
  if (eType == eImage_realIEEE)
    for (int64_t i = 0; i < oImage.m_nBytesAllocated / 4; ++i)
      oImage.m_The_Data.pf[i] = static_cast<float>(i % 11);
  if (bMask) {
    BitmapRLE oMask;
    if (!oMask.Generate(oImage)) return "";
    oImage.m_nBitmapMaskByteCount = static_cast<int>(oMask.SizeOf() * 2);
    oImage.m_puiBitmapMask = new unsigned short[oMask.SizeOf()];
    oMask.Get(oImage.m_puiBitmapMask);
  }
  for (int i = 0; i < nExtraKeywords; ++i)
    oImage.m_oHeader.nReplaceValue(Cstring(("KEY_" + std::to_string(100000 + i)).c_str()),
                                   Cstring("a value of some length"));
  if (oImage.nWrite(Cstring(sPath.c_str())) != 0) return "";
  return ReadFile(sPath);
}

// A native file made by hand: the keyword lines, padded to 512 bytes, then
// the payload.
std::string NativeText(const std::string& sKeywords, const std::string& sPayload) {
  std::string s = "{\nHEADER_BYTES=  512;\n" + sKeywords + "}\n\f\n";
  s.resize(512, ' ');
  return s + sPayload;
}

std::string Korva() {
  std::vector<uint16_t> vecWords(100 * 50);
  for (size_t i = 0; i < vecWords.size(); ++i) vecWords[i] = static_cast<uint16_t>(i * 7);
  return korva_test::FileBytes(
      korva_test::StoredHeader(korva_test::MakeHeader(100, 50), false, korva_test::kFloatNative),
      1024, vecWords, 100, 50);
}

std::string Bruker() {
  bs_test::Records vec = {{"FORMAT", "86"}, {"NPIXELB", "2"}, {"NOVERFL", "0"},
                          {"NCOLS", "24"},  {"NROWS", "16"}};
  std::vector<uint32_t> vecPixels(24 * 16);
  for (size_t i = 0; i < vecPixels.size(); ++i) vecPixels[i] = static_cast<uint32_t>(i * 31);
  return bs_test::Header(vec) + bs_test::Table16(vecPixels, false);
}

// A 24-bit bitmap of 13 x 7 pixels (rows padded to 4 bytes).
std::string Bitmap() {
  const int nW = 13, nH = 7, nRow = (3 * nW + 3) / 4 * 4;
  std::string s(54, '\0');
  auto Put = [&](size_t nAt, uint32_t u, int nBytes) {
    for (int i = 0; i < nBytes; ++i) s[nAt + i] = static_cast<char>((u >> (8 * i)) & 0xff);
  };
  s[0] = 'B';
  s[1] = 'M';
  Put(2, 54 + nRow * nH, 4);
  Put(10, 54, 4);
  Put(14, 40, 4);
  Put(18, nW, 4);
  Put(22, nH, 4);
  Put(26, 1, 2);
  Put(28, 24, 2);
  Put(34, nRow * nH, 4);
  for (int y = 0; y < nH; ++y) {
    std::string sRow(static_cast<size_t>(nRow), '\0');
    for (int x = 0; x < 3 * nW; ++x) sRow[x] = static_cast<char>(17 * x + 5 * y);
    s += sRow;
  }
  return s;
}

std::string Cbf(const std::string& sPath) {
  std::vector<int32_t> vec(24 * 16);
  for (size_t i = 0; i < vec.size(); ++i) vec[i] = static_cast<int32_t>(i * i % 9000);
  return pomrix_test::CbflibWrite(sPath, vec, 24, 16) ? ReadFile(sPath) : "";
}

struct Input {
  std::string sWhat;
  std::string sBytes;
  std::string sSuffix;  // of the file's name
};

class StreamInput : public ::testing::Test {
 protected:
  StreamInput() {
    m_poTmpDir.reset(new ScopedEnv("TMPDIR", m_oTmp.path().c_str()));
  }

  // Reads the bytes as a file, then through every kind of stream (a name
  // with a compressed form's suffix: through a FIFO of that name only,
  // which its decompressor reads), and holds each to the file's reading.
  void ExpectEveryStreamReadsAsTheFile(const Input& oInput) {
    SCOPED_TRACE(oInput.sWhat);
    const std::string sFile = m_oDir.file("frame" + oInput.sSuffix);
    ASSERT_TRUE(WriteFile(sFile, oInput.sBytes));
    const Reading oFile = Read(sFile);
    ASSERT_EQ(0, unlink(sFile.c_str()));
    const bool bCompressed = oInput.sSuffix.find(".gz") != std::string::npos ||
                             oInput.sSuffix.find(".bz2") != std::string::npos;
    for (const char* pcKind : {"FIFO", "pipe", "stdin", "/dev/stdin"}) {
      SCOPED_TRACE(pcKind);
      const std::string sKind = pcKind;
      if (bCompressed && sKind != "FIFO") continue;
      std::unique_ptr<StreamFeed> poFeed;
      std::unique_ptr<NamedFifo> poFifo;
      std::unique_ptr<ScopedStdin> poStdin;
      std::string sName;
      if (sKind == "FIFO") {
        sName = m_oDir.file("fifo" + oInput.sSuffix);
        poFifo.reset(new NamedFifo(sName, oInput.sBytes));
      } else if (sKind == "pipe") {
        poFeed.reset(new StreamFeed(StreamFeed::kPipe, m_oDir.path(), oInput.sBytes));
        sName = poFeed->path();
      } else {
        poStdin.reset(new ScopedStdin(ScopedStdin::kPipe, m_oDir.path(), oInput.sBytes));
        ASSERT_TRUE(poStdin->ok());
        sName = sKind;
      }
      const Reading oStream = Read(sName);
      ExpectSame(oFile, oStream);
      EXPECT_EQ(std::set<std::string>(), Listing(m_oTmp.path()));
    }
  }

  ScopedReadEnvironment m_oEnv;
  TempDir m_oDir;
  TempDir m_oTmp;
  std::unique_ptr<ScopedEnv> m_poTmpDir;
};

TEST_F(StreamInput, EveryFormatReadsAsFromAFile) {
  int nScratch = 0;
  auto Scratch = [&] { return m_oDir.file("scratch" + std::to_string(++nScratch)); };
  std::vector<Input> vecInputs = {
      {"native, 16-bit, with a mask", NativeImage(Scratch(), eImage_uI2, true, 0), ".img"},
      {"native, float, header of many blocks",
       NativeImage(Scratch(), eImage_realIEEE, false, 300), ".img"},
      {"native, 32-bit, header of 5000 keywords",
       NativeImage(Scratch(), eImage_I4, false, 5000), ".img"},
      {"KORVA", Korva(), ".img"},
      {"Bruker", Bruker(), ".sfrm"},
      {"bitmap", Bitmap(), ".bmp"},
      {"CBF", Cbf(Scratch()), ".cbf"},
      // Known by its size alone.
      {"MedOptics size", std::string(524298, '\0'), ".img"},
      {"native, compressed", "", ".img.gz"},
  };
  {
    const std::string sPlain = Scratch();
    ASSERT_TRUE(WriteFile(sPlain, vecInputs[0].sBytes));
    std::string sPacked;
    ASSERT_EQ(0, pomrix_test::RunProgram({"gzip", "-c", sPlain}, &sPacked));
    vecInputs.back().sBytes = sPacked;
  }
  for (const Input& o : vecInputs) {
    ASSERT_FALSE(o.sBytes.empty()) << o.sWhat;
    ExpectEveryStreamReadsAsTheFile(o);
  }
}

// The shapes that, through a pipe, once passed every check that rests on
// the file's size: each is refused as its file is.
TEST_F(StreamInput, HostileShapesAreRefusedAsTheirFilesAre) {
  // A small CBF frame followed by 60,000 data blocks.
  std::string sBlocks = Cbf(m_oDir.file("scratch.cbf"));
  ASSERT_FALSE(sBlocks.empty());
  for (int i = 0; i < 60000; ++i) sBlocks += "data_b" + std::to_string(i) + "\n";
  const std::string sPixels(37 * 23 * 2, '\x11');
  const std::string sKeywords = "SIZE1=37;\nSIZE2=23;\nData_type=unsigned short int;\n";
  const std::vector<Input> vecInputs = {
      {"CBF frame and 60000 data blocks", sBlocks, ".cbf"},
      // A later keyword holding HEADER_BYTES gives the length; the stream
      // goes on far beyond it.
      {"native, a later length past the header limit",
       NativeText(sKeywords + "XHEADER_BYTES=999999999999;\n", sPixels + std::string(8 << 20, ' ')),
       ".img"},
      {"native, a mask of 2000000000 bytes claimed",
       NativeText(sKeywords + "BitmapSize=2000000000;\n", sPixels + std::string(6500, '\1')),
       ".img"},
  };
  for (const Input& o : vecInputs) ExpectEveryStreamReadsAsTheFile(o);
}

// The inputs that once broke a reader, and the outside fixtures.
TEST_F(StreamInput, SavedAndOutsideInputsReadAsFromAFile) {
  std::vector<std::string> vecPaths;
  for (const std::string& sDir :
       {std::string(POMRIX_SOURCE_DIR) + "/tests/fuzz/regressions/image", pomrix_test::FixturesDir()}) {
    if (sDir.empty()) continue;
    for (const std::string& sName : Listing(sDir))
      if (sName != "expected.json" && sName != "README.md") vecPaths.push_back(sDir + "/" + sName);
  }
  ASSERT_FALSE(vecPaths.empty());
  for (const std::string& sPath : vecPaths) {
    const size_t nDot = sPath.find('.', sPath.rfind('/'));
    ExpectEveryStreamReadsAsTheFile(
        {sPath, ReadFile(sPath), nDot == std::string::npos ? "" : sPath.substr(nDot)});
  }
}

}  // namespace
