// Entry functions of the fuzz targets (see fuzz_entries.h).

#include "fuzz_entries.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CScanBitmap.h"
#include "cbf_byteoffset.h"
#include "cbf_canonical.h"
#include "cbf_elements.h"
#include "cbf_encoding.h"
#include "cbf_nibble.h"
#include "cbf_packed.h"
#include "cbf_uncompressed.h"
#include "Cimage.h"
#include "Cimage_header.h"
#include "Creflnlist.h"
#include "Cspatial.h"
#include "Cstring.h"
#include "pck.h"
#include "pomrixsys_unpack_decode.h"
#include "pomrixsys_unpack_deflate.h"

extern char** environ;

namespace pomrix_fuzz {

const char kSpatialSeparator[] = "\n@@next@@\n";

namespace {

// The folder for the private files: $TMPDIR when it is set, else /tmp.
std::string sTempFolder() {
  const char* pc = getenv("TMPDIR");
  std::string s = (pc != nullptr && *pc != '\0') ? pc : "/tmp";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool bWriteAll(int nFd, const uint8_t* puc, size_t n) {
  while (n > 0) {
    ssize_t nDone = write(nFd, puc, n);
    if (nDone <= 0) return false;
    puc += nDone;
    n -= static_cast<size_t>(nDone);
  }
  return true;
}

// Keeps the decoded-pixel walk bounded on very large images.
const int64_t kMaxPixelsVisited = int64_t(1) << 22;

// Reads every pixel (or an even sample of a very large image) through the
// image's own getter, as a program that shows or analyses it would.
void vVisitPixels(Cimage& oImage) {
  if (!oImage.bIsAvailable() || oImage.prfGetPixel == nullptr) return;
  const int nDim0 = oImage.m_nDim[0], nDim1 = oImage.m_nDim[1];
  if (nDim0 <= 0 || nDim1 <= 0) return;
  const int64_t nPixels = static_cast<int64_t>(nDim0) * nDim1;
  const int64_t nStep = nPixels > kMaxPixelsVisited ? nPixels / kMaxPixelsVisited + 1 : 1;
  volatile float fSum = 0.0f;
  for (int64_t k = 0; k < nPixels; k += nStep) {
    const int nX = static_cast<int>(k % nDim0), nY = static_cast<int>(k / nDim0);
    fSum = fSum + (oImage.*oImage.prfGetPixel)(nX, nY);
  }
}

const size_t kMaxPipedBytes = size_t(64) << 10;

// Reads the bytes as an image through a pipe, named as a shell's process
// substitution names it, that a thread of its own fills; the read's status.
int nReadThroughPipe(const uint8_t* pucData, size_t nSize, Cimage* poImage) {
  int anPipe[2] = {-1, -1};
  if (pipe2(anPipe, O_CLOEXEC) != 0) return -1000;
  std::thread oWriter([&] {
    // A read that stops early closes the pipe: the write then fails.
    sigset_t tPipe;
    sigemptyset(&tPipe);
    sigaddset(&tPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &tPipe, nullptr);
    bWriteAll(anPipe[1], pucData, nSize);
    close(anPipe[1]);
  });
  const std::string sName = "/dev/fd/" + std::to_string(anPipe[0]);
  const int nStat = poImage->nRead(Cstring(sName.c_str()));
  close(anPipe[0]);
  oWriter.join();
  return nStat;
}

// Whether two reads of the same bytes came to the same image.
bool bSameImage(int nStat, Cimage& oImage, int nOtherStat, Cimage& oOther) {
  if (nStat != nOtherStat || oImage.bIsAvailable() != oOther.bIsAvailable()) return false;
  if (!oImage.bIsAvailable()) return true;
  return oImage.m_nDim[0] == oOther.m_nDim[0] && oImage.m_nDim[1] == oOther.m_nDim[1] &&
         oImage.m_eData_type == oOther.m_eData_type &&
         oImage.m_nData_size == oOther.m_nData_size &&
         (oImage.m_nData_size <= 0 ||
          std::memcmp(oImage.m_The_Data.pc, oOther.m_The_Data.pc,
                      static_cast<size_t>(oImage.m_nData_size)) == 0);
}

}  // namespace

void vPrepareProcess(bool bQuiet) {
  // Header lookups and the readers take values from the environment first:
  // keep only what the process itself needs.
  static const char* const apcKeep[] = {"PATH", "HOME", "TMPDIR", "ASAN_OPTIONS",
                                        "UBSAN_OPTIONS", "LSAN_OPTIONS", "LLVM_PROFILE_FILE"};
  std::vector<std::string> vecDrop;
  for (char** pp = environ; pp != nullptr && *pp != nullptr; ++pp) {
    std::string sEntry(*pp);
    std::string sName = sEntry.substr(0, sEntry.find('='));
    bool bKeep = false;
    for (const char* pcKeep : apcKeep) bKeep = bKeep || sName == pcKeep;
    if (!bKeep) vecDrop.push_back(sName);
  }
  for (const std::string& s : vecDrop) unsetenv(s.c_str());
  if (bQuiet) {
    // The readers report every damaged field on standard output.
    int nNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nNull >= 0) {
      fflush(stdout);
      dup2(nNull, STDOUT_FILENO);
      close(nNull);
    }
  }
}

CFuzzFile::CFuzzFile(const uint8_t* pucData, size_t nSize, const char* pcSuffix) {
  std::string sTemplate = sTempFolder() + "/pomrix-fuzz-XXXXXX" + pcSuffix;
  std::vector<char> vecName(sTemplate.begin(), sTemplate.end());
  vecName.push_back('\0');
  int nFd = mkstemps(vecName.data(), static_cast<int>(std::strlen(pcSuffix)));
  if (nFd < 0) return;
  m_sName = vecName.data();
  bool bOk = bWriteAll(nFd, pucData, nSize);
  if (close(nFd) != 0) bOk = false;
  if (!bOk) {
    unlink(m_sName.c_str());
    m_sName.clear();
  }
}

CFuzzFile::~CFuzzFile() {
  if (!m_sName.empty()) unlink(m_sName.c_str());
}

CFuzzDir::CFuzzDir() {
  std::string sTemplate = sTempFolder() + "/pomrix-fuzz-XXXXXX";
  std::vector<char> vecName(sTemplate.begin(), sTemplate.end());
  vecName.push_back('\0');
  if (mkdtemp(vecName.data()) != nullptr) m_sPath = vecName.data();
}

CFuzzDir::~CFuzzDir() {
  if (m_sPath.empty()) return;
  for (const std::string& s : m_vecFiles) unlink(s.c_str());
  rmdir(m_sPath.c_str());
}

std::string CFuzzDir::sAdd(const std::string& sName, const uint8_t* pucData, size_t nSize) {
  if (m_sPath.empty()) return "";
  std::string sFull = m_sPath + "/" + sName;
  int nFd = open(sFull.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (nFd < 0) return "";
  m_vecFiles.push_back(sFull);
  bool bOk = bWriteAll(nFd, pucData, nSize);
  if (close(nFd) != 0) bOk = false;
  return bOk ? sFull : "";
}

std::string CFuzzDir::sReserve(const std::string& sName) {
  if (m_sPath.empty()) return "";
  std::string sFull = m_sPath + "/" + sName;
  m_vecFiles.push_back(sFull);
  return sFull;
}

// ----------------------------------------------------------------- images

int nFuzzImage(const uint8_t* pucData, size_t nSize) {
  // The suffix is none of the compressed ones (".Z", ".gz", ".bz2"), so the
  // read never starts a decompressing child, and not ".img", the name of a
  // CBF frame's companion header.
  CFuzzFile oFile(pucData, nSize, ".frm");
  if (oFile.name().empty()) return -1;
  Cimage oImage;
  int nStat = oImage.nRead(Cstring(oFile.name().c_str()));
  // The same bytes through a pipe read exactly as the file (inputs of at
  // most 64 KiB, so that the slowest texts, read twice, stay within the
  // time a run gives one input).
  if (nSize <= kMaxPipedBytes) {
    Cimage oPiped;
    const int nPiped = nReadThroughPipe(pucData, nSize, &oPiped);
    if (nPiped != -1000 && !bSameImage(nStat, oImage, nPiped, oPiped)) std::abort();
  }
  if (nStat == 0) {
    vVisitPixels(oImage);
    // The goniometer shadows of the header, as a read with masks requested
    // applies them (the environment that asks for it is not read here).
    oImage.m_bReadApplyGonioMask = true;
    oImage.m_bReadApplyEmbeddedMask = false;
    oImage.nComputeApplyActiveMask();
  }
  return nStat;
}

// ------------------------------------------------------ CBF section decoders

namespace {

// Takes the elements of a decode, stopping the run at any element out of
// order or past the count: no decoder may hand on one.
template <typename Elem>
struct tCheckedSink {
  size_t m_nNext = 0;
  size_t m_nElements = 0;
  volatile uint64_t m_uSum = 0;
  void operator()(size_t i, typename Elem::T v) {
    if (i != m_nNext || i >= m_nElements) std::abort();
    ++m_nNext;
    m_uSum = m_uSum + static_cast<uint64_t>(v);
  }
};

template <typename Elem>
eCbfDecode eFuzzDecode(unsigned uKind, const uint8_t* puc, size_t n, size_t nElements,
                       const tCbfArrayShape& rShape, bool bBigEndian, bool bFlat,
                       bool bUncorrelated) {
  tCheckedSink<Elem> tSink;
  tSink.m_nElements = nElements;
  eCbfDecode e = eCbfDecode::kGood;
  switch (uKind) {
    case 0: {
      size_t nDecoded = 0;
      const size_t nUsed = nCbfDecodeUncompressedPiece<Elem>(puc, n, nElements, bBigEndian,
                                                             &nDecoded, tSink);
      if (nUsed > n || nDecoded != tSink.m_nNext) std::abort();
      break;
    }
    case 1:
      e = eCbfDecodeCanonical<Elem>(puc, n, nElements, tSink);
      break;
    case 2:
    case 3: {
      tCbfPackedMode tMode;
      tMode.bV2 = uKind == 3;
      tMode.bFlat = bFlat;
      tMode.bUncorrelatedSections = bUncorrelated;
      e = eCbfDecodePacked<Elem>(puc, n, nElements, rShape, tMode, tSink);
      break;
    }
    case 4: {
      tCbfByteOffsetState64 tState;
      const size_t nUsed = nCbfDecodeByteOffsetElements<Elem>(puc, n, nElements, &tState, tSink);
      if (nUsed > n || tState.nDecoded != tSink.m_nNext) std::abort();
      break;
    }
    default:
      e = eCbfDecodeNibbleOffset<Elem>(puc, n, nElements, tSink);
      break;
  }
  // A good decode has handed on every element.
  if (e == eCbfDecode::kGood && uKind != 0 && uKind != 4 && tSink.m_nNext != nElements)
    std::abort();
  return e;
}

// The inflating by gunzip's rules takes no deflate data that libdeflate
// refuses, and where it takes them, comes to libdeflate's bytes from as
// much input.
void vInflateAsLibdeflate(const uint8_t* pu, size_t n) {
  const size_t nCap = size_t(1) << 20;
  const std::vector<uint8_t> vecIn(pu, pu + n);
  // (Not cleared: only what each decoder made is compared.)
  const std::unique_ptr<uint8_t[]> puOurs(new uint8_t[nCap]), puTheirs(new uint8_t[nCap]);
  static const std::unique_ptr<pomrix_unpack::CgunzipInflater> s_poInflater(
      new pomrix_unpack::CgunzipInflater);
  size_t nOurUse = 0, nOurs = 0, nTheirUse = 0, nTheirs = 0;
  const pomrix_unpack::CgunzipInflater::eEnd eOurs =
      s_poInflater->eInflate(vecIn.data(), n, puOurs.get(), nCap, &nOurUse, &nOurs);
  libdeflate_decompressor* p = libdeflate_alloc_decompressor();
  if (p == nullptr) return;
  const libdeflate_result eTheirs = libdeflate_deflate_decompress_ex(
      p, vecIn.data(), n, puTheirs.get(), nCap, &nTheirUse, &nTheirs);
  libdeflate_free_decompressor(p);
  if (eOurs == pomrix_unpack::CgunzipInflater::kInflated &&
      (eTheirs != LIBDEFLATE_SUCCESS || nOurUse != nTheirUse || nOurs != nTheirs ||
       std::memcmp(puOurs.get(), puTheirs.get(), nOurs) != 0))
    std::abort();
  if (eTheirs == LIBDEFLATE_BAD_DATA && eOurs == pomrix_unpack::CgunzipInflater::kInflated)
    std::abort();
}

}  // namespace

int nFuzzUnpack(const uint8_t* pucData, size_t nSize) {
  if (nSize < 1) return -1;
  const long long llBound = 16LL << 20;
  // A heap copy of exactly the input, so that a read past it shows.
  const std::vector<uint8_t> vecIn(pucData + 1, pucData + nSize);
  if ((pucData[0] & 1) == 0) {
    pomrix_unpack::CunpackSink oSink(-1, llBound);
    const pomrix_unpack::tDecoded t =
        pomrix_unpack::tGunzip(vecIn.data(), vecIn.size(), "in.gz", oSink, size_t(1) << 20);
    if (oSink.llSize() > llBound) std::abort();
    // The member's data as deflate data (after a header of ten bytes, as
    // the seeds' members have), and the whole input as such.
    if (vecIn.size() > 10) vInflateAsLibdeflate(vecIn.data() + 10, vecIn.size() - 10);
    vInflateAsLibdeflate(vecIn.data(), vecIn.size());
    return t.nStatus;
  }
  // Bits 1 and 2: the threads. Bits 3 to 7: the least part of the input in
  // which a thread looks for block markers; 0 the library's (no input here
  // is large enough to be split then), else 1 byte to 32 KiB, with more
  // threads, so that parts without a marker, parts that end inside one and
  // markers across parts are met.
  const unsigned uPart = pucData[0] >> 3;
  const int nThreads = uPart == 0 ? 2 + ((pucData[0] >> 1) & 3) : 4 + 4 * ((pucData[0] >> 1) & 3);
  const size_t nPartBytes =
      uPart == 0 ? pomrix_unpack::kMarkerPartBytes : size_t(1) << ((uPart - 1) % 16);
  pomrix_unpack::CunpackSink oSerial(-1, llBound), oParallel(-1, llBound);
  const pomrix_unpack::tDecoded tSerial =
      pomrix_unpack::tBunzip2(vecIn.data(), vecIn.size(), "in.bz2", oSerial, 1);
  const pomrix_unpack::tDecoded tParallel = pomrix_unpack::tBunzip2(
      vecIn.data(), vecIn.size(), "in.bz2", oParallel, nThreads, nPartBytes);
  // The plan of the input split into parts is the plan of it whole.
  if (uPart != 0) {
    size_t nWholeRest = 0, nSplitRest = 0;
    const std::vector<pomrix_unpack::tBzipStream> vecWhole =
        pomrix_unpack::vecPlanBzip2(vecIn.data(), vecIn.size(), &nWholeRest, 64, 1);
    const std::vector<pomrix_unpack::tBzipStream> vecSplit = pomrix_unpack::vecPlanBzip2(
        vecIn.data(), vecIn.size(), &nSplitRest, 64, nThreads, nPartBytes);
    if (nWholeRest != nSplitRest || vecWhole.size() != vecSplit.size()) std::abort();
    for (size_t k = 0; k < vecWhole.size(); ++k)
      if (vecWhole[k].nStart != vecSplit[k].nStart || vecWhole[k].aullBlocks != vecSplit[k].aullBlocks ||
          vecWhole[k].ullEnd != vecSplit[k].ullEnd || vecWhole[k].nNext != vecSplit[k].nNext)
        std::abort();
  }
  // The two agree on what the library keeps: how the decoding ended and,
  // for a decoding to the end, the program's status and words, and the
  // copy when it is sound. (Past the bound, or when the program fails, the
  // copy is removed: where each stopped writing is no outcome.)
  if (tSerial.eEnd != tParallel.eEnd) std::abort();
  if (tSerial.eEnd == pomrix_unpack::tDecoded::kDone &&
      (tSerial.nStatus != tParallel.nStatus || tSerial.sMessages != tParallel.sMessages ||
       (tSerial.nStatus == 0 && oSerial.sHeld() != oParallel.sHeld())))
    std::abort();
  if (oSerial.llSize() > llBound || oParallel.llSize() > llBound) std::abort();
  return tSerial.nStatus;
}

int nFuzzCbfDecode(const uint8_t* pucData, size_t nSize) {
  constexpr size_t kHead = 8;
  if (nSize < kHead) return -1;
  const unsigned uKind = (pucData[0] & 0x3fu) % 6;
  const bool bFlat = (pucData[0] & 0x40) != 0, bUncorrelated = (pucData[0] & 0x80) != 0;
  const unsigned uType = (pucData[1] & 0x7fu) % 10;
  const bool bBigEndian = (pucData[1] & 0x80) != 0;
  const unsigned uEncoding = pucData[2] % 8;
  tCbfArrayShape tShape;
  tShape.nFast = 1 + pucData[3] % 128u;
  tShape.nMid = pucData[4] % 64u;
  tShape.nSlow = pucData[5] % 4u;
  const size_t nElements =
      tShape.nFast * (tShape.nMid == 0 ? 1 : tShape.nMid) * (tShape.nSlow == 0 ? 1 : tShape.nSlow);
  const size_t nExpected = static_cast<size_t>(pucData[6]) << 8 | pucData[7];
  // A heap copy of exactly the section's bytes, so that a read past them
  // shows.
  std::vector<uint8_t> vecBytes(pucData + kHead, pucData + nSize);
  if (uEncoding > 0) {
    const eCbfEncoding aeEncodings[] = {eCbfEncoding::kBase64, eCbfEncoding::kQuotedPrintable,
                                        eCbfEncoding::kBase8,  eCbfEncoding::kBase10,
                                        eCbfEncoding::kBase16, eCbfEncoding::kBase32k,
                                        eCbfEncoding::kBase64};
    std::vector<uint8_t> vecDecoded;
    const eCbfDecode eText = eCbfDecodeText(aeEncodings[uEncoding - 1], vecBytes.data(),
                                            vecBytes.size(), nExpected, &vecDecoded);
    if (vecDecoded.size() > nExpected || (eText == eCbfDecode::kGood && vecDecoded.size() != nExpected))
      std::abort();
    if (eText != eCbfDecode::kGood) return 1;
    vecBytes.swap(vecDecoded);
    vecBytes.shrink_to_fit();
  }
  const uint8_t* puc = vecBytes.empty() ? nullptr : vecBytes.data();
  const size_t n = vecBytes.size();
  eCbfDecode e = eCbfDecode::kGood;
  auto fn = [&](auto tElem) {
    using Elem = decltype(tElem);
    e = eFuzzDecode<Elem>(uKind, puc, n, nElements, tShape, bBigEndian, bFlat, bUncorrelated);
  };
  switch (uType) {
    case 0: fn(tCbfElement<8, false>()); break;
    case 1: fn(tCbfElement<8, true>()); break;
    case 2: fn(tCbfElement<16, false>()); break;
    case 3: fn(tCbfElement<16, true>()); break;
    case 4: fn(tCbfElement<24, false>()); break;
    case 5: fn(tCbfElement<24, true>()); break;
    case 6: fn(tCbfElement<32, false>()); break;
    case 7: fn(tCbfElement<32, true>()); break;
    case 8: fn(tCbfElement<64, false>()); break;
    default: fn(tCbfElement<64, true>()); break;
  }
  return e == eCbfDecode::kGood ? 0 : 1;
}

// ---------------------------------------------------------------- headers

int nFuzzHeader(const uint8_t* pucData, size_t nSize) {
  // Header text as a program builds it in memory (up to its first NUL).
  std::string sText(reinterpret_cast<const char*>(pucData), nSize);
  Cimage_header oText(sText.c_str());
  int nStat = oText.bIsAvailable() ? 0 : 1;
  if (nStat == 0) {
    // The rebuilt text must parse again.
    Cstring sBuilt;
    oText.nParse(sBuilt, true);
    Cimage_header oAgain(sBuilt.string());
    std::vector<double> vecValues;
    Cstring sValue;
    int nValue = 0;
    oAgain.nGetValue(Cstring("SIZE1"), &nValue);
    oAgain.nGetValue(Cstring("DETECTOR_NAMES"), &sValue);
    oAgain.nGetValue(Cstring("ROTATION"), vecValues, " ");
    float afValues[3] = {0.0f, 0.0f, 0.0f};
    oAgain.nGetValue(Cstring("SOURCE_VECTORS"), 3, afValues);
  }

  // The same bytes as a header file, recognised by its contents.
  CFuzzFile oFile(pucData, nSize, ".head");
  if (oFile.name().empty()) return -1;
  Cimage_header oFileHeader{Cstring(oFile.name().c_str())};
  if (!oFileHeader.bIsAvailable()) nStat |= 2;
  return nStat;
}

// ----------------------------------------------------- packed image codec

int nFuzzPck(const uint8_t* pucData, size_t nSize) {
  // The buffer is as large as the size line asks (within a bound), so that
  // whole images decode; otherwise a small one.
  const long kMaxWords = 1L << 22;
  long lWords = 256;
  std::string sText(reinterpret_cast<const char*>(pucData), nSize < 4096 ? nSize : 4096);
  size_t nLine = sText.find("CCP4 packed image, X: ");
  if (nLine != std::string::npos) {
    long lX = 0, lY = 0;
    if (std::sscanf(sText.c_str() + nLine, "CCP4 packed image, X: %ld, Y: %ld", &lX, &lY) == 2 &&
        lX > 0 && lY > 0 && lX <= kMaxWords && lY <= kMaxWords && lX * lY <= kMaxWords)
      lWords = lX * lY;
  }
  CFuzzFile oFile(pucData, nSize, ".pck");
  if (oFile.name().empty()) return -1;
  FILE* pFile = std::fopen(oFile.name().c_str(), "rb");
  if (pFile == nullptr) return -1;
  std::vector<unsigned short> vecImage(static_cast<size_t>(lWords), 0);
  int nStat = get_pck(pFile, vecImage.data(), lWords);
  std::fclose(pFile);
  return nStat;
}

// -------------------------------------------------------- reflection lists

int nFuzzReflnlist(const uint8_t* pucData, size_t nSize) {
  CFuzzDir oDir;
  std::string sIn = oDir.sAdd("in.ref", pucData, nSize);
  if (sIn.empty()) return -1;
  Creflnlist oList;
  int nStat = oList.nRead(Cstring(sIn.c_str()));
  if (nStat != 0) return nStat;
  // What was read is written in both forms and read back.
  const eReflnoutput aeModes[2] = {eReflnoutput_text, eReflnoutput_binary};
  const char* const apcNames[2] = {"out_text.ref", "out_binary.ref"};
  for (int i = 0; i < 2; ++i) {
    std::string sOut = oDir.sReserve(apcNames[i]);
    oList.eSetWriteBinary(aeModes[i]);
    oList.vSetOverwrite(true);
    if (oList.nWrite(Cstring(sOut.c_str())) != 0) continue;
    Creflnlist oBack;
    oBack.nRead(Cstring(sOut.c_str()));
  }
  return 0;
}

// ------------------------------------------------------------ scan bitmaps

int nFuzzScanBitmap(const uint8_t* pucData, size_t nSize) {
  CFuzzFile oFile(pucData, nSize, ".bitmap");
  if (oFile.name().empty()) return -1;
  CScanBitmap oMap;
  Cstring sName(oFile.name().c_str());
  int nStat = oMap.nOpenInput(sName);
  if (nStat != 0) return nStat;
  // Every record in turn (a record costs its bytes and the pixels looked
  // at), with a few pixels read and one written, then the first and the
  // last again by number.
  const int nFirst = oMap.m_a2nScanRange[0], nLast = oMap.m_a2nScanRange[1];
  const int nDim0 = oMap.m_a2nImageDim[0], nDim1 = oMap.m_a2nImageDim[1];
  for (int n = nFirst; n <= nLast; ++n) {
    if (oMap.nReadNextBitmap() != 0) {
      nStat = 1;
      break;
    }
    oMap.nGetLocalBitmap(0, 0);
    oMap.nGetLocalBitmap(nDim0 / 2, nDim1 / 2);
    oMap.nGetLocalBitmap(nDim0 - 1, nDim1 - 1);
    oMap.vSetLocalBitmap(n % nDim0, (n / nDim0) % nDim1, n);
    oMap.nGetLocalBitmap(nDim0 - 1, nDim1 - 1);
  }
  oMap.nReadBitmapForScan(nFirst);
  oMap.nReadBitmapForScan(nLast);
  oMap.nCloseInput();
  return nStat;
}

// ------------------------------------------------------ spatial distortion

namespace {

// Maps a few pixels across the detector both ways, so the table lookups
// run at the edges and in the middle.
void vUseSpatial(Cspatial& oSpatial, int nDim0, int nDim1) {
  if (nDim0 < 1) nDim0 = 1;
  if (nDim1 < 1) nDim1 = 1;
  for (int i = 0; i <= 4; ++i) {
    for (int j = 0; j <= 4; ++j) {
      float fPx0 = static_cast<float>(nDim0) * i / 4.0f;
      float fPx1 = static_cast<float>(nDim1) * j / 4.0f;
      float fX = 0.0f, fY = 0.0f, fZ = 0.0f;
      if (oSpatial.nPixeltoMM(fPx0, fPx1, &fX, &fY, &fZ) != 0) continue;
      float fBack0 = 0.0f, fBack1 = 0.0f;
      oSpatial.nMMtoPixel(fX, fY, fZ, &fBack0, &fBack1);
    }
  }
}

}  // namespace

int nFuzzSpatial(const uint8_t* pucData, size_t nSize) {
  if (nSize < 1) return -1;
  CFuzzDir oDir;
  if (oDir.path().empty()) return -1;
  Cspatial oSpatial;
  int nStat = 0;
  if ((pucData[0] & 1) != 0) {
    // The Bruker tables are recognised by the name of their file.
    std::string sName = oDir.sAdd("table.spin", pucData + 1, nSize - 1);
    if (sName.empty()) return -1;
    nStat = oSpatial.nRead(Cstring(sName.c_str()));
  } else {
    // The parameter file and the four tables, in that order.
    static const char* const apcExt[5] = {".calpar", ".x_int", ".y_int", ".inv_x_int",
                                          ".inv_y_int"};
    std::string sAll(reinterpret_cast<const char*>(pucData + 1), nSize - 1);
    const size_t nSepLen = std::strlen(kSpatialSeparator);
    size_t nPos = 0;
    for (int i = 0; i < 5; ++i) {
      size_t nEnd = i < 4 ? sAll.find(kSpatialSeparator, nPos) : std::string::npos;
      if (nEnd == std::string::npos) nEnd = sAll.size();
      if (nPos > sAll.size()) nPos = sAll.size();
      std::string sPart = sAll.substr(nPos, nEnd - nPos);
      if (oDir.sAdd(std::string("set") + apcExt[i],
                    reinterpret_cast<const uint8_t*>(sPart.data()), sPart.size())
              .empty())
        return -1;
      nPos = nEnd + nSepLen;
    }
    nStat = oSpatial.nRead(Cstring((oDir.path() + "/set").c_str()));
  }
  if (nStat == 0 && oSpatial.bIsAvailable())
    vUseSpatial(oSpatial, oSpatial.m_n0ImageSize, oSpatial.m_n1ImageSize);
  return nStat;
}

}  // namespace pomrix_fuzz
