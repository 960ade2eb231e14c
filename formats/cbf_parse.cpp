// CBFlib's parse of a CBF file, in a child process under limits or in the
// calling process.
#include "cbf_parse.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>

#include <cbf.h>
#include <cbf_binary.h>
#include <cbf_file.h>

#include "pomrixsanitize.h"

namespace {

const int kSlowdown = kSanitized ? 10 : 1;

std::atomic<bool> g_bInChild{true};

// The step of the parse that failed.
enum eStep : int32_t {
  kStepNone = 0,
  kStepMakeHandle,
  kStepRead,
  kStepFindTag,
  kStepFindColumn,
  kStepNotBinary,
  kStepFree,
  kStepOpen,  // no stream could be made of the file
  kStepCount
};

// What the parse found, as the child sends it: plain data of fixed size.
struct tAnswer {
  static constexpr uint32_t kMagic = 0x43424650;  // "CBFP"
  uint32_t uMagic = kMagic;
  int32_t nStep = kStepNone;
  int32_t nErr = 0;      // the status of the call that failed
  uint64_t uArrays = 0;  // rows of the column that hold a binary value
  uint8_t bBinary = 0, bEncoded = 0, bSigned = 0, bReal = 0, bBigEndian = 0;
  int64_t llStart = -1;
  uint64_t uSize = 0;
  int32_t nElBits = 0;
  uint64_t uElements = 0, uFast = 0, uMid = 0, uSlow = 0;
  uint32_t uiCompression = 0;
  char acDigest[64] = {0};
};
static_assert(std::is_trivially_copyable<tAnswer>::value, "the answer is sent as its bytes");

// Whether the descriptor is still open on the file it was opened on.
bool bStillOpenOn(int nFd, const struct stat& rsOpened) {
  struct stat oNow;
  return fstat(nFd, &oNow) == 0 && oNow.st_dev == rsOpened.st_dev &&
         oNow.st_ino == rsOpened.st_ino;
}

// Takes what CBFlib reports of the binary value the handle stands on;
// false when it is none.  Nothing of the value is decoded: CBFlib noted
// all this when it parsed the section's MIME header.
bool bTakeValue(cbf_handle hCBF, FILE* pFile, tAnswer* ptAnswer) {
  if (hCBF == nullptr || hCBF->node == nullptr || hCBF->row < 0) return false;
  const unsigned int uiRow = static_cast<unsigned int>(hCBF->row);
  if (!cbf_is_binary(hCBF->node, uiRow)) return false;
  int nType = 0, nId = 0, nChecked = 0, nElSign = 0, nReal = 0, nElBits = 0;
  cbf_file* pcbfFile = nullptr;
  long lStart = -1;
  size_t nSize = 0, nDimOver = 0, nDim1 = 0, nDim2 = 0, nDim3 = 0, nPadding = 0;
  unsigned int uiCompression = 0;
  char acDigest[sizeof(ptAnswer->acDigest)] = {0};
  const char* pcByteOrder = nullptr;
  if (cbf_get_bintext(hCBF->node, uiRow, &nType, &nId, &pcbfFile, &lStart, &nSize, &nChecked,
                      acDigest, &nElBits, &nElSign, &nReal, &pcByteOrder, &nDimOver, &nDim1,
                      &nDim2, &nDim3, &nPadding, &uiCompression) != 0)
    return false;
  const bool bInStream =
      pcbfFile != nullptr && pcbfFile->temporary == 0 && pcbfFile->stream == pFile && lStart >= 0;
  ptAnswer->bBinary = bInStream && static_cast<char>(nType) == CBF_TOKEN_BIN;
  ptAnswer->bEncoded = bInStream && static_cast<char>(nType) == CBF_TOKEN_MIME_BIN;
  ptAnswer->llStart = lStart;
  ptAnswer->uSize = nSize;
  // CBFlib holds a section without a digest as a row of dashes.
  acDigest[sizeof(acDigest) - 1] = '\0';
  if (std::strspn(acDigest, "-") != std::strlen(acDigest))
    std::memcpy(ptAnswer->acDigest, acDigest, sizeof(acDigest));
  ptAnswer->nElBits = nElBits;
  ptAnswer->bSigned = nElSign != 0;
  ptAnswer->bReal = nReal != 0;
  ptAnswer->bBigEndian = pcByteOrder != nullptr && std::strcmp(pcByteOrder, "big_endian") == 0;
  ptAnswer->uElements = nDimOver;
  ptAnswer->uFast = nDim1;
  ptAnswer->uMid = nDim2;
  ptAnswer->uSlow = nDim3;
  ptAnswer->uiCompression = uiCompression;
  // The column's rows that hold a binary value: the arrays of the frame.
  unsigned int uiRows = 0;
  if (cbf_count_children(&uiRows, hCBF->node) == 0)
    for (unsigned int ui = 0; ui < uiRows; ++ui)
      if (cbf_is_binary(hCBF->node, ui)) ++ptAnswer->uArrays;
  return true;
}

// CBFlib's parse itself: the file read, "_array_data.data" found and its
// first row taken, the handle released (which closes pFile when the read
// took it over).  Nothing is printed here but CBFlib's own messages.
tAnswer tParse(FILE* pFile) {
  tAnswer tA;
  cbf_handle hCBF = nullptr;
  int nErr = cbf_make_handle(&hCBF);
  if (nErr != 0) {
    std::fclose(pFile);
    tA.nStep = kStepMakeHandle;
    tA.nErr = nErr;
    return tA;
  }
  struct stat oOpened;
  const int nFd = fileno(pFile);
  const bool bOpenedKnown = fstat(nFd, &oOpened) == 0;
  // The digests are checked by the reader, for every section it reads.
  nErr = cbf_read_widefile(hCBF, pFile, MSG_NODIGEST);
  const bool bReadFailed = nErr != 0;
  if (nErr != 0) {
    tA.nStep = kStepRead;
  } else if ((nErr = cbf_find_tag(hCBF, "_array_data.data")) != 0) {
    tA.nStep = kStepFindTag;
  } else if ((nErr = cbf_find_column(hCBF, "data")) != 0) {
    tA.nStep = kStepFindColumn;
  } else if (!bTakeValue(hCBF, pFile, &tA)) {
    tA.nStep = kStepNotBinary;
  }
  tA.nErr = nErr;
  const int nFree = cbf_free_handle(hCBF);
  // A read that fails on a damaged file can leave the stream it was given
  // open, with no reference left to release it by: close it here when its
  // descriptor still stands on the file, so that damaged files do not use
  // up the descriptors of a long run.
  if (bReadFailed && bOpenedKnown && bStillOpenOn(nFd, oOpened)) std::fclose(pFile);
  if (tA.nStep == kStepNone && nFree != 0) {
    tA.nStep = kStepFree;
    tA.nErr = nFree;
  }
  return tA;
}

// A parse job: the masked text ranges, as the child is sent them.
std::string sRequestOf(const std::vector<tCbfTextRange>& vecMasked) {
  std::string s;
  for (const tCbfTextRange& t : vecMasked) {
    const int64_t all[2] = {t.llBegin, t.llEnd};
    s.append(reinterpret_cast<const char*>(all), sizeof all);
  }
  return s;
}

// The ranges of a job; false when its bytes are none.
bool bRangesOf(const std::string& sRequest, std::vector<tCbfTextRange>* pvecMasked) {
  const size_t nPair = 2 * sizeof(int64_t);
  if (sRequest.size() % nPair != 0) return false;
  for (size_t n = 0; n < sRequest.size(); n += nPair) {
    int64_t all[2];
    std::memcpy(all, sRequest.data() + n, sizeof all);
    if (all[0] < 0 || all[1] < all[0]) return false;
    tCbfTextRange t;
    t.llBegin = all[0];
    t.llEnd = all[1];
    pvecMasked->push_back(t);
  }
  return true;
}

// One parse, where it runs: the file of nFd (a descriptor of the parse's
// own, closed here) read by CBFlib from its start, through a stream that
// masks the ranges of the request when it names any.
std::string sParseJob(const std::string& sRequest, int nFd) {
  tAnswer tA;
  std::vector<tCbfTextRange> vecMasked;
  FILE* pFile = nullptr;
  CcbfParserStream oMasked;
  if (nFd >= 0 && bRangesOf(sRequest, &vecMasked)) {
    if (vecMasked.empty()) {
      if (lseek(nFd, 0, SEEK_SET) == 0) pFile = fdopen(nFd, "rb");
    } else {
      pFile = oMasked.pOpen(nFd, vecMasked);
    }
  }
  if (pFile == nullptr) {
    tA.nStep = kStepOpen;
  } else {
    tA = tParse(pFile);
  }
  // The masking stream reads the descriptor by offset and leaves it open;
  // a stream of the descriptor itself was closed by the parse.
  if (nFd >= 0 && (pFile == nullptr || !vecMasked.empty())) close(nFd);
  return std::string(reinterpret_cast<const char*>(&tA), sizeof(tA));
}

// The child that parses frame after frame, made for the limits asked for.
// When the program ends, the child is let end on its own: waiting for it
// to give back its copy of the program's memory would only delay the end.
std::mutex g_oWorkerMutex;
struct CworkerHolder {
  std::unique_ptr<CchildWorker> po;
  ~CworkerHolder() {
    if (po) po->vRelease();
  }
};
std::unique_ptr<CchildWorker>& rpoWorker() {
  static CworkerHolder s_oHolder;
  return s_oHolder.po;
}

bool bSameLimits(const tChildLimits& a, const tChildLimits& b) {
  return a.nCpuSeconds == b.nCpuSeconds && a.llMemoryBytes == b.llMemoryBytes &&
         a.llStackBytes == b.llStackBytes && a.nWallSeconds == b.nWallSeconds &&
         a.nAnswerBytes == b.nAnswerBytes && a.nMessageLines == b.nMessageLines &&
         a.nMessageBytes == b.nMessageBytes;
}

// The worker for these limits (a new one when the one there has others).
CchildWorker& rWorkerFor(const tChildLimits& rLimits) {
  std::unique_ptr<CchildWorker>& rpo = rpoWorker();
  if (!rpo || !bSameLimits(rpo->rLimits(), rLimits)) {
    rpo.reset();
    rpo.reset(new CchildWorker(
        [](const std::string& sRequest, int nFd) {
          vPrepareCbfParseProcess();
          return sParseJob(sRequest, nFd);
        },
        rLimits));
  }
  return *rpo;
}

// The limits of the parse, with the answer's own size.
tChildLimits tWithAnswer(const tChildLimits& rLimits) {
  tChildLimits t = rLimits;
  t.nAnswerBytes = sizeof(tAnswer);
  return t;
}

// An answer as it came from the child: false unless it is one, whole, with
// every field within what the parse can give.
bool bSoundAnswer(const std::string& sBytes, tAnswer* ptA) {
  if (sBytes.size() != sizeof(tAnswer)) return false;
  std::memcpy(ptA, sBytes.data(), sizeof(tAnswer));
  const auto bFlag = [](uint8_t u) { return u <= 1; };
  return ptA->uMagic == tAnswer::kMagic && ptA->nStep >= kStepNone && ptA->nStep < kStepCount &&
         bFlag(ptA->bBinary) && bFlag(ptA->bEncoded) && bFlag(ptA->bSigned) &&
         bFlag(ptA->bReal) && bFlag(ptA->bBigEndian) &&
         std::memchr(ptA->acDigest, '\0', sizeof(ptA->acDigest)) != nullptr &&
         ptA->llStart >= -1 && ptA->llStart <= static_cast<int64_t>(LONG_MAX) &&
         ptA->uSize <= SIZE_MAX && ptA->uElements <= SIZE_MAX && ptA->uFast <= SIZE_MAX &&
         ptA->uMid <= SIZE_MAX && ptA->uSlow <= SIZE_MAX;
}

// The message of a child that gave no sound answer; always 1.
int nChildFailed(const tChildResult& rResult, const tChildLimits& rLimits,
                 const Cstring& rsFilename) {
  const char* pcFile = rsFilename.string();
  switch (rResult.eOutcome) {
    case eChildOutcome::kNotStarted:
      std::printf("ERROR in cbfpomrix: no process could be started to parse file %s!\n", pcFile);
      break;
    case eChildOutcome::kSignal:
      if (rResult.nSignal == SIGSEGV || rResult.nSignal == SIGBUS)
        std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s ended by signal %d (%s: a fault,"
                    " or its stack passing %lld MiB)!\n",
                    pcFile, rResult.nSignal, strsignal(rResult.nSignal), rLimits.llStackBytes >> 20);
      else
        std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s ended by signal %d (%s)!\n",
                    pcFile, rResult.nSignal, strsignal(rResult.nSignal));
      break;
    case eChildOutcome::kCpuLimit:
      std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s passed its limit of %d s of CPU"
                  " time!\n",
                  pcFile, rLimits.nCpuSeconds);
      break;
    case eChildOutcome::kMemoryLimit:
      std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s passed its memory limit of %lld"
                  " MiB!\n",
                  pcFile, rLimits.llMemoryBytes >> 20);
      break;
    case eChildOutcome::kWallClock:
      std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s gave no answer within %d s and was"
                  " stopped!\n",
                  pcFile, rLimits.nWallSeconds);
      break;
    case eChildOutcome::kNoAnswer:
      std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s gave no answer (exit status %d)!\n",
                  pcFile, rResult.nExit);
      break;
    case eChildOutcome::kAnswered:
      std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s gave a damaged answer!\n", pcFile);
      break;
  }
  return 1;
}

}  // namespace

tChildLimits tCbfParseLimits() {
  tChildLimits t;
  t.nCpuSeconds = 10 * kSlowdown;
  t.llMemoryBytes = 1LL << 30;
  t.llStackBytes = 8LL << 20;
  t.nWallSeconds = 60 * kSlowdown;
  t.nAnswerBytes = sizeof(tAnswer);
  t.nMessageLines = 100;
  t.nMessageBytes = 16384;
  return t;
}

void vPrepareCbfParseProcess() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void vSetCbfParseInChild(bool bInChild) { g_bInChild = bInChild; }
bool bCbfParseInChild() { return g_bInChild; }

bool bStartCbfParse() {
  if (!g_bInChild) return true;
  std::lock_guard<std::mutex> oLock(g_oWorkerMutex);
  return rWorkerFor(tWithAnswer(tCbfParseLimits())).bStart();
}

int nCbflibValue(int nFd, const std::vector<tCbfTextRange>& vecMasked, const Cstring& rsFilename,
                 tCbfValue* ptValue, size_t* pnArrays) {
  return nCbflibValue(nFd, vecMasked, rsFilename, ptValue, pnArrays, tCbfParseLimits());
}

int nCbflibValue(int nFd, const std::vector<tCbfTextRange>& vecMasked, const Cstring& rsFilename,
                 tCbfValue* ptValue, size_t* pnArrays, const tChildLimits& rLimits) {
  tAnswer tA;
  if (!g_bInChild) {
    const std::string sAnswer = sParseJob(sRequestOf(vecMasked), dup(nFd));
    std::memcpy(&tA, sAnswer.data(), sizeof tA);
  } else {
    const std::string sWhat = std::string("CBFlib's parse of ") + rsFilename.string();
    tChildResult tResult;
    {
      std::lock_guard<std::mutex> oLock(g_oWorkerMutex);
      tResult = rWorkerFor(tWithAnswer(rLimits)).tRun(sRequestOf(vecMasked), nFd, sWhat.c_str());
    }
    if (tResult.eOutcome != eChildOutcome::kAnswered || !bSoundAnswer(tResult.sAnswer, &tA))
      return nChildFailed(tResult, rLimits, rsFilename);
    // CBFlib reports a failed allocation as such: under the limit, it is
    // the limit that was passed.
    if (tA.nStep != kStepNone && (tA.nErr & CBF_ALLOC) != 0) {
      tChildResult tMemory;
      tMemory.eOutcome = eChildOutcome::kMemoryLimit;
      nChildFailed(tMemory, rLimits, rsFilename);
    }
  }
  switch (tA.nStep) {
    case kStepNone:
      break;
    case kStepOpen:
      std::printf("     Error opening file %s\n", rsFilename.string());
      return 1;
    case kStepMakeHandle:
      std::printf("ERROR in cbf_make_handle\n");
      return tA.nErr;
    case kStepRead:
      std::printf("ERROR in cbf_read_widefile\n");
      return tA.nErr;
    case kStepFindTag:
      std::printf("ERROR in cbf_find_tag\n");
      return tA.nErr;
    case kStepFindColumn:
      std::printf("ERROR in cbf_find_column data\n");
      return tA.nErr;
    case kStepNotBinary:
      std::printf("ERROR in cbfpomrix: _array_data.data is no binary array in file %s!\n",
                  rsFilename.string());
      return 1;
    case kStepFree:
      std::printf("ERROR in cbf_free_handle\n");
      return tA.nErr;
    default:
      return 1;
  }
  ptValue->bBinary = tA.bBinary != 0;
  ptValue->bEncoded = tA.bEncoded != 0;
  ptValue->lStart = static_cast<long>(tA.llStart);
  ptValue->nSize = static_cast<size_t>(tA.uSize);
  ptValue->sDigest = tA.acDigest;
  ptValue->nElBits = tA.nElBits;
  ptValue->bSigned = tA.bSigned != 0;
  ptValue->bReal = tA.bReal != 0;
  ptValue->bBigEndian = tA.bBigEndian != 0;
  ptValue->nElements = static_cast<size_t>(tA.uElements);
  ptValue->tShape.nFast = static_cast<size_t>(tA.uFast);
  ptValue->tShape.nMid = static_cast<size_t>(tA.uMid);
  ptValue->tShape.nSlow = static_cast<size_t>(tA.uSlow);
  ptValue->uiCompression = tA.uiCompression;
  *pnArrays = static_cast<size_t>(tA.uArrays);
  return 0;
}
