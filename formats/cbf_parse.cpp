// CBFlib's parse of a CBF file, in the helper process under limits or in
// the calling process.
#include "cbf_parse.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <cbf.h>
#include <cbf_binary.h>
#include <cbf_file.h>

#include "pomrixsanitize.h"

namespace {

std::atomic<bool> g_bInHelper{true};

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

// What the parse found, as the helper sends it: plain data of fixed size.
// The fillers are named, so that every byte sent is one the helper set
// (the compiler's padding would carry whatever its stack held).
struct tParseAnswer {
  static constexpr uint32_t kMagic = 0x43424650;  // "CBFP"
  uint32_t uMagic = kMagic;
  int32_t nStep = kStepNone;
  int32_t nErr = 0;      // the status of the call that failed
  uint32_t uFill0 = 0;
  uint64_t uArrays = 0;  // rows of the column that hold a binary value
  uint8_t bBinary = 0, bEncoded = 0, bSigned = 0, bReal = 0, bBigEndian = 0;
  uint8_t acFill1[3] = {0, 0, 0};
  int64_t llStart = -1;
  uint64_t uSize = 0;
  int32_t nElBits = 0;
  uint32_t uFill2 = 0;
  uint64_t uElements = 0, uFast = 0, uMid = 0, uSlow = 0;
  uint32_t uiCompression = 0;
  char acDigest[64] = {0};
  uint32_t uFill3 = 0;
};
static_assert(std::is_trivially_copyable<tParseAnswer>::value, "the answer is sent as its bytes");
static_assert(std::has_unique_object_representations<tParseAnswer>::value, "no byte of the answer is padding");
static_assert(sizeof(tParseAnswer) == 160, "the answer is sent as its bytes");

// The version of the jobs and answers: a change of their layout or meaning
// changes it.
#define POMRIX_CBF_PARSE_VERSION "cbfparse.1.160"

// Takes what CBFlib reports of the binary value the handle stands on;
// false when it is none.  Nothing of the value is decoded: CBFlib noted
// all this when it parsed the section's MIME header.
bool bTakeValue(cbf_handle hCBF, FILE* pFile, tParseAnswer* ptAnswer) {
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

// CBFlib's parse itself: the stream read, "_array_data.data" found and its
// first row taken, the handle released (which closes pFile when the read
// took it over; a stream it leaves open is closed by its owner).  Nothing
// is printed here but CBFlib's own messages.
tParseAnswer tParse(FILE* pFile) {
  tParseAnswer tA;
  cbf_handle hCBF = nullptr;
  int nErr = cbf_make_handle(&hCBF);
  if (nErr != 0) {
    tA.nStep = kStepMakeHandle;
    tA.nErr = nErr;
    return tA;
  }
  // The digests are checked by the reader, for every section it reads.
  nErr = cbf_read_widefile(hCBF, pFile, MSG_NODIGEST);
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
  if (tA.nStep == kStepNone && nFree != 0) {
    tA.nStep = kStepFree;
    tA.nErr = nFree;
  }
  return tA;
}

// A parse job: the bytes the framing check judged, then the masked text
// ranges.
std::string sRequestOf(long long llCheckedBytes, const std::vector<tCbfTextRange>& vecMasked) {
  std::string s;
  const int64_t llChecked = llCheckedBytes;
  s.append(reinterpret_cast<const char*>(&llChecked), sizeof llChecked);
  for (const tCbfTextRange& t : vecMasked) {
    const int64_t all[2] = {t.llBegin, t.llEnd};
    s.append(reinterpret_cast<const char*>(all), sizeof all);
  }
  return s;
}

// The checked bytes and the ranges of a job; false when its bytes are none.
bool bJobOf(const std::string& sRequest, long long* pllChecked, std::vector<tCbfTextRange>* pvecMasked) {
  const size_t nPair = 2 * sizeof(int64_t);
  if (sRequest.size() < sizeof(int64_t) || (sRequest.size() - sizeof(int64_t)) % nPair != 0) return false;
  int64_t llChecked;
  std::memcpy(&llChecked, sRequest.data(), sizeof llChecked);
  if (llChecked < 0) return false;
  *pllChecked = llChecked;
  for (size_t n = sizeof(int64_t); n < sRequest.size(); n += nPair) {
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

// The helper that parses frame after frame for this process; made on first
// use and kept to the end of the program (its socket ends with the
// program).
ChelperProgram& rHelper() {
  static ChelperProgram* s_po = new ChelperProgram("pomrix_cbfparse", kCbfParseVersion);
  return *s_po;
}

// The limits of the parse, with the answer's own size.
tHelperLimits tWithAnswer(const tHelperLimits& rLimits) {
  tHelperLimits t = rLimits;
  t.nAnswerBytes = sizeof(tParseAnswer);
  return t;
}

// An answer as it came from the helper: false unless it is one, whole,
// with every field within what the parse can give.
bool bSoundAnswer(const std::string& sBytes, tParseAnswer* ptA) {
  if (sBytes.size() != sizeof(tParseAnswer)) return false;
  std::memcpy(ptA, sBytes.data(), sizeof(tParseAnswer));
  const auto bFlag = [](uint8_t u) { return u <= 1; };
  return ptA->uMagic == tParseAnswer::kMagic && ptA->nStep >= kStepNone && ptA->nStep < kStepCount &&
         bFlag(ptA->bBinary) && bFlag(ptA->bEncoded) && bFlag(ptA->bSigned) &&
         bFlag(ptA->bReal) && bFlag(ptA->bBigEndian) &&
         std::memchr(ptA->acDigest, '\0', sizeof(ptA->acDigest)) != nullptr &&
         ptA->llStart >= -1 && ptA->llStart <= static_cast<int64_t>(LONG_MAX) &&
         ptA->uSize <= SIZE_MAX && ptA->uElements <= SIZE_MAX && ptA->uFast <= SIZE_MAX &&
         ptA->uMid <= SIZE_MAX && ptA->uSlow <= SIZE_MAX;
}

// The message of a parse in the helper that gave no sound answer; always 1.
int nHelperFailed(const tHelperResult& rResult, const tHelperLimits& rLimits,
                  const Cstring& rsFilename) {
  const char* pcFile = rsFilename.string();
  switch (rResult.eOutcome) {
    case eHelperOutcome::kNotStarted:
      std::printf("ERROR in cbfpomrix: no process could be started to parse file %s!\n", pcFile);
      break;
    case eHelperOutcome::kSignal:
      if (rResult.nSignal == SIGSEGV || rResult.nSignal == SIGBUS)
        std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s ended by signal %d (%s: a fault,"
                    " or its stack passing %lld MiB)!\n",
                    pcFile, rResult.nSignal, strsignal(rResult.nSignal), rLimits.llStackBytes >> 20);
      else
        std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s ended by signal %d (%s)!\n",
                    pcFile, rResult.nSignal, strsignal(rResult.nSignal));
      break;
    case eHelperOutcome::kCpuLimit:
      std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s passed its limit of %d s of CPU"
                  " time!\n",
                  pcFile, rLimits.nCpuSeconds);
      break;
    case eHelperOutcome::kMemoryLimit:
      std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s passed its memory limit of %lld"
                  " MiB!\n",
                  pcFile, rLimits.llMemoryBytes >> 20);
      break;
    case eHelperOutcome::kWallClock:
      std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s gave no answer within %d s and was"
                  " stopped!\n",
                  pcFile, rLimits.nWallSeconds);
      break;
    case eHelperOutcome::kKilled:
      if (rResult.bEndUnknown)
        std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s was stopped: its helper process"
                    " ended without a word, twice!\n",
                    pcFile);
      else
        std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s was stopped: its helper process was"
                    " killed from outside, twice!\n",
                    pcFile);
      break;
    case eHelperOutcome::kNoAnswer:
      std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s gave no answer!\n", pcFile);
      break;
    case eHelperOutcome::kSanitizerReport:
      std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s was ended by a sanitizer's report"
                  " (on standard error)!\n",
                  pcFile);
      break;
    case eHelperOutcome::kAnswered:
      std::printf("ERROR in cbfpomrix: CBFlib's parse of file %s gave a damaged answer!\n", pcFile);
      break;
  }
  return 1;
}

// Set once the warning that CBFlib parses in this process has been given.
std::atomic<bool> g_bWarnedInProcess{false};

}  // namespace

const char* const kCbfParseVersion = POMRIX_CBF_PARSE_VERSION;

std::string sCbfParseJob(const std::string& sRequest, int nFd) {
  tParseAnswer tA;
  long long llChecked = 0;
  std::vector<tCbfTextRange> vecMasked;
  // The stream reads the descriptor by offset and leaves it open; it is
  // closed here when CBFlib left it open, after CBFlib's handle is gone.
  CcbfParserStream oStream;
  FILE* pFile = nullptr;
  if (nFd >= 0 && bJobOf(sRequest, &llChecked, &vecMasked)) pFile = oStream.pOpen(nFd, vecMasked, llChecked);
  if (pFile == nullptr)
    tA.nStep = kStepOpen;
  else
    tA = tParse(pFile);
  return std::string(reinterpret_cast<const char*>(&tA), sizeof(tA));
}

tHelperLimits tCbfParseLimits() {
  tHelperLimits t;
  t.nCpuSeconds = 10 * kSlowdown;
  t.llMemoryBytes = 1LL << 30;
  t.llStackBytes = 8LL << 20;
  t.nWallSeconds = 60 * kSlowdown;
  t.nAnswerBytes = sizeof(tParseAnswer);
  t.nMessageLines = 100;
  t.nMessageBytes = 16384;
  return t;
}

void vPrepareCbfParseProcess() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void vSetCbfParseInHelper(bool bInHelper) { g_bInHelper = bInHelper; }
bool bCbfParseInHelper() { return g_bInHelper; }

long lCbfParseHelperPid() { return rHelper().lPid(); }

int nCbflibValue(int nFd, long long llCheckedBytes, const std::vector<tCbfTextRange>& vecMasked,
                 const Cstring& rsFilename, tCbfValue* ptValue, size_t* pnArrays) {
  return nCbflibValue(nFd, llCheckedBytes, vecMasked, rsFilename, ptValue, pnArrays, tCbfParseLimits());
}

int nCbflibValue(int nFd, long long llCheckedBytes, const std::vector<tCbfTextRange>& vecMasked,
                 const Cstring& rsFilename, tCbfValue* ptValue, size_t* pnArrays,
                 const tHelperLimits& rLimits) {
  tParseAnswer tA;
  const std::string sRequest = sRequestOf(llCheckedBytes, vecMasked);
  bool bHere = !g_bInHelper;
  if (!bHere) {
    const std::string sWhat = std::string("CBFlib's parse of ") + rsFilename.string();
    const tHelperResult tResult = rHelper().tRun(sRequest, nFd, tWithAnswer(rLimits), sWhat.c_str());
    if (tResult.eOutcome == eHelperOutcome::kNotStarted) {
      // No helper: the frame is parsed here, and the run told why once.
      if (!g_bWarnedInProcess.exchange(true))
        std::printf("WARNING in cbfpomrix: CBFlib parses CBF files in this process, without its time"
                    " and memory limits: %s!\n",
                    tResult.sWhyNotStarted.c_str());
      bHere = true;
    } else if (tResult.eOutcome != eHelperOutcome::kAnswered || !bSoundAnswer(tResult.sAnswer, &tA)) {
      return nHelperFailed(tResult, rLimits, rsFilename);
    } else if (tA.nStep != kStepNone && (tA.nErr & CBF_ALLOC) != 0) {
      // CBFlib reports a failed allocation as such: under the limit, it is
      // the limit that was passed.
      tHelperResult tMemory;
      tMemory.eOutcome = eHelperOutcome::kMemoryLimit;
      nHelperFailed(tMemory, rLimits, rsFilename);
    }
  }
  if (bHere) {
    const std::string sAnswer = sCbfParseJob(sRequest, nFd);
    std::memcpy(&tA, sAnswer.data(), sizeof tA);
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
