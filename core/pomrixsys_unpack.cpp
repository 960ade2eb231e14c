// The temporary copy of a compressed input or of a stream.
#include "pomrixsys_unpack.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dskio.h"
#include "pomrixsys_bytes.h"
#include "pomrixsys_files.h"
#include "pomrixsys_proc.h"
#include "pomrixsys_cleanup.h"
#include "pomrixsys_fd.h"
#include "pomrixsys_unpack_decode.h"
#include "pomrixsys_unpack_memory.h"
#include "pomrixsys_unpack_words.h"

namespace {

// Most bytes of a stream taken at once.
const size_t kStreamPiece = size_t(1) << 20;

// A compressed input held whole in memory, in anonymous memory given back
// to the system when it goes (a heap block might stay with the process).
using CheldInput = pomrix_unpack::CmappedBuffer;

// Whether the first bytes of an input settle its decoding (it is no gzip
// or bzip2 stream at all, which the decompressor says from them alone),
// so that a device that never ends is not read further.
bool bRefusedByItsStart(unsigned nForm, const uint8_t* pu, size_t n) {
  if (n < 4) return false;
  if (nForm == CunpackedCopy::kBzip2)
    return !(pu[0] == 'B' && pu[1] == 'Z' && pu[2] == 'h' && pu[3] >= '1' && pu[3] <= '9');
  if (pu[0] == 0x1f) return !(pu[1] == 0x8b || pu[1] == 0x9e || pu[1] == 0x1e || pu[1] == 0x9d ||
                              pu[1] == 0xa0);
  return std::memcmp(pu, "PK\003\004", 4) != 0;
}

// How the reading of an input into memory ended.
enum eRead { kReadWhole, kReadTooLong, kReadFailed, kReadNoMemory };

// Reads the input from nFd to its end into oHeld, at most nMost bytes (one
// more tells that it is longer), or until its first bytes refuse it.
// nHint is the size a regular file has (0 for a stream).
eRead eReadInput(int nFd, size_t nHint, size_t nMost, unsigned nForm, CheldInput& oHeld,
                 int* pnErrno) {
  if (!oHeld.bRoomFor(std::min(nHint, nMost) + 1)) return kReadNoMemory;
  for (;;) {
    if (oHeld.nRoom() == 0 && !oHeld.bRoomFor(std::min(oHeld.n(), nMost) + 1)) return kReadNoMemory;
    const size_t nWant = std::min(oHeld.nRoom(), nMost + 1 - oHeld.n());
    const ssize_t nGot = read(nFd, oHeld.puEnd(), nWant);
    if (nGot < 0) {
      if (errno == EINTR) continue;
      *pnErrno = errno;
      return kReadFailed;
    }
    if (nGot == 0) return kReadWhole;
    const bool bFirst = oHeld.n() < 4;
    oHeld.vGrew(static_cast<size_t>(nGot));
    if (oHeld.n() > nMost) return kReadTooLong;
    if (bFirst && bRefusedByItsStart(nForm, oHeld.pu(), oHeld.n())) return kReadWhole;
  }
}

// A private file in the folder of sBeside, removed from the folder at
// once (its descriptor keeps it until closed), holding the bytes given and
// then what the stream nStream (-1: none) still gives, at most llMax bytes
// in all (no bound when negative). Its descriptor at the file's start, or
// -1 with errno; *pbOver when the bound was passed.
int nSpill(const Cstring& sBeside, const uint8_t* pu, size_t n, int nStream, long long llMax,
           bool* pbOver) {
  *pbOver = false;
  const std::string sCopy = sBeside.string();
  const size_t nSlash = sCopy.rfind('/');
  std::string sTemplate =
      (nSlash == std::string::npos ? std::string(".") : sCopy.substr(0, nSlash)) +
      "/.pomrix-unpack.XXXXXX";
  std::vector<char> acTemplate(sTemplate.begin(), sTemplate.end());
  acTemplate.push_back('\0');
  std::vector<char> acPiece(nStream >= 0 ? kStreamPiece : 0);
  CownedFd oFd;
  {
    CcleanupSignalsHeld oHeld;
    const int nMade = mkostemp(acTemplate.data(), O_CLOEXEC);
    if (nMade >= 0) unlink(acTemplate.data());
    oFd.vSet(nFdOffStandard(nMade));
    if (oFd.n() < 0) return -1;
  }
  long long llHeld = static_cast<long long>(n);
  if (llMax >= 0 && llHeld > llMax) {
    *pbOver = true;
    return -1;
  }
  if (!bWriteAll(oFd.n(), reinterpret_cast<const char*>(pu), n)) return -1;
  while (nStream >= 0) {
    const ssize_t nGot = read(nStream, acPiece.data(), acPiece.size());
    if (nGot < 0 && errno == EINTR) continue;
    if (nGot < 0) return -1;
    if (nGot == 0) break;
    llHeld += nGot;
    if (llMax >= 0 && llHeld > llMax) {
      *pbOver = true;
      return -1;
    }
    if (!bWriteAll(oFd.n(), acPiece.data(), static_cast<size_t>(nGot))) return -1;
  }
  if (lseek(oFd.n(), 0, SEEK_SET) != 0) return -1;
  return oFd.nRelease();
}

// The input's name as its decompressor says it: a name that begins with
// "-" was given to it after "./".
std::string sProgramsName(const Cstring& sInput) {
  std::string s = sInput.string();
  if (!s.empty() && s[0] == '-') s = "./" + s;
  return s;
}

// A decompressor's message, where the program would have written it.
void vSayOnStderr(const std::string& s) {
  if (s.empty()) return;
  std::fflush(stdout);
  std::fputs(s.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

// ---------------------------------------------------------------------------
// The copy
// ---------------------------------------------------------------------------

long long CunpackedCopy::ms_llMaxBytes = CunpackedCopy::kDefaultMaxBytes;

CunpackedCopy::CunpackedCopy(const Cstring& sInput, unsigned nForms) : m_sInput(sInput) {
  struct tForm {
    unsigned nForm;
    const char* pcSuffix;
    std::vector<std::string> asArgv;
  };
  const tForm atForms[] = {{kZ, ".Z", {"zcat"}},
                           {kGzip, ".gz", {"gunzip", "-c"}},
                           {kBzip2, ".bz2", {"bunzip2", "-k", "-c"}}};
  for (const tForm& tThis : atForms) {
    if ((nForms & tThis.nForm) == 0 || !bEndsWith(sInput, tThis.pcSuffix)) continue;
    m_asArgv = tThis.asArgv;
    m_nForm = tThis.nForm;
    m_nSuffix = static_cast<int>(std::strlen(tThis.pcSuffix));
    return;
  }
  // The checks of the readers rest on the file's size and on reading it
  // again by name, which only a regular file gives. A directory fails to
  // read as it is; a name that names nothing fails to open.
  const int nLen = sInput.length();
  m_bStdin = dskbstdin(sInput.string(), &nLen) != 0;
  struct stat tStat;
  m_bStream = m_bStdin || (stat(sInput.string(), &tStat) == 0 && !S_ISREG(tStat.st_mode) &&
                           !S_ISDIR(tStat.st_mode));
}

CunpackedCopy::~CunpackedCopy() { vRemove(); }

bool CunpackedCopy::bCreate() {
  CcleanupSignalsHeld oHeld;
  m_nCreateErrno = 0;
  bool bMade = false;
  if (!m_bStream) {
    Cstring sPlain = m_sInput.before(m_sInput.length() - m_nSuffix);
    if (sGetEnv("TMPDIR").length() > 0)
      sPlain = sTransSymbol(Cstring("$(TMPDIR)")) + "/" + sFileGetBasename(sPlain);
    m_sCopy = sPlain;
    // The plain name only when this process makes it new: an existing file
    // of that name is never written over, and never removed afterwards.
    bMade = bFileCreateExclusive(m_sCopy, 0600);
    if (!bMade) m_nCreateErrno = errno;
  }
  if (!bMade) {
    // A failure says why the last attempt failed (a stream's copy has no
    // other).
    errno = 0;
    m_sCopy = sFileGetTempName(".", "IMG");
    if (m_sCopy.length() == 0 && errno != 0) m_nCreateErrno = errno;
  }
  if (m_sCopy.length() == 0) return false;
  m_bExists = true;
  m_nSlot = nCleanupMakeKnown(m_sCopy);
  return true;
}

CunpackedCopy::eOutcome CunpackedCopy::eUnpack(bool bVerbose) {
  if (!bNeedsCopy()) return m_eOutcome = eNotCompressed;
  vRemove();
  m_nStatus = 0;
  m_nReadErrno = 0;
  if (m_bStream) {
    // The piece is had before the copy exists: a failed allocation leaves
    // nothing behind.
    std::vector<char> acPiece(kStreamPiece);
    if (!bCreate()) return m_eOutcome = eNoCopy;
    if (bVerbose) std::printf("...copying %s to %s...\n", m_sInput.string(), m_sCopy.string());
    m_eOutcome = eCopyStream(acPiece);
    if (m_eOutcome != eUnpacked) {
      m_nStatus = -1;
      vRemove();
    } else if (bVerbose) {
      std::printf("...copy done.\n");
    }
    return m_eOutcome;
  }
  if (!bCreate()) return m_eOutcome = eNoCopy;
  if (bVerbose)
    std::printf("...uncompressing %s to %s...\n", m_sInput.string(), m_sCopy.string());
  m_eOutcome = eUnpackInput();
  if (m_eOutcome == eUnpacked) {
    if (bVerbose) std::printf("...uncompress done.\n");
    return m_eOutcome;
  }
  vRemove();
  return m_eOutcome;
}

// Opens the input once and unpacks it into the copy: decoded here (gzip,
// bzip2), or by the decompressor reading that descriptor.
CunpackedCopy::eOutcome CunpackedCopy::eUnpackInput() {
  // What the program wrote before comes first, on a shared stream too,
  // as when a decompressor was started for every input.
  std::fflush(stdout);
  const std::string sName = sProgramsName(m_sInput);
  const bool bBzip = m_nForm == kBzip2;
  // A failure in the decompressor's words, with its status.
  auto eSaid = [this](const pomrix_unpack::tDecoded& t) {
    vSayOnStderr(t.sMessages);
    m_nStatus = t.nStatus;
    return eFailed;
  };
  // The decompressors' own words when the input cannot be read at all.
  CownedFd oIn(nFdOffStandard(open(m_sInput.string(), O_RDONLY | O_CLOEXEC)));
  struct stat tStat;
  if (oIn.n() < 0 || fstat(oIn.n(), &tStat) != 0) {
    const int nErrno = errno;
    return eSaid(bBzip ? pomrix_unpack::tBunzip2CannotOpen(sName, nErrno)
                       : pomrix_unpack::tGunzipCannotOpen(sName, nErrno));
  }
  if (S_ISDIR(tStat.st_mode))
    return eSaid(bBzip ? pomrix_unpack::tBunzip2IsDirectory(sName)
                       : pomrix_unpack::tGunzipIsDirectory(sName));
  if (m_nForm == kZ) return eRunProgram(oIn.n(), S_ISREG(tStat.st_mode));

  // The input, held whole: a regular file up to its size, a stream to its
  // end; longer than the decoder holds, it is the program's to read (a
  // stream from a private file that takes what was read of it and the rest).
  const bool bRegular = S_ISREG(tStat.st_mode);
  if (bRegular && static_cast<unsigned long long>(tStat.st_size) > pomrix_unpack::kGzipMemoryBudget)
    return eRunProgram(oIn.n(), true);
  CheldInput oHeld;
  int nReadErrno = 0;
  const eRead eHow =
      eReadInput(oIn.n(), bRegular ? static_cast<size_t>(std::max<off_t>(tStat.st_size, 0)) : 0,
                 pomrix_unpack::kGzipMemoryBudget, m_nForm, oHeld, &nReadErrno);
  if (eHow == kReadFailed)
    return eSaid(bBzip ? pomrix_unpack::tBunzip2ReadFailed(sName, nReadErrno)
                       : pomrix_unpack::tGunzipReadFailed(sName, nReadErrno));
  // Handed to the program: from the file's start, or from a private file
  // that holds what the stream gave (and, past the budget, the rest of it).
  auto ByTheProgram = [&](bool bRestOfStream) {
    if (bRegular) return eRunProgram(oIn.n(), true);
    bool bOver = false;
    CownedFd oSpill(nSpill(m_sCopy, oHeld.pu(), oHeld.n(), bRestOfStream ? oIn.n() : -1,
                           ms_llMaxBytes, &bOver));
    if (oSpill.n() < 0) {
      m_nStatus = -1;
      return bOver ? eOverBound : errno == ENOSPC ? eNoSpace : eFailed;
    }
    return eRunProgram(oSpill.n(), false);
  };
  if (eHow == kReadTooLong || eHow == kReadNoMemory) return ByTheProgram(true);

  CownedFd oOut(
      nFdOffStandard(open(m_sCopy.string(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC)));
  if (oOut.n() < 0) {
    m_nStatus = -1;
    return eFailed;
  }
  pomrix_unpack::CunpackSink oSink(oOut.n(), ms_llMaxBytes);
  const pomrix_unpack::tDecoded tDone =
      bBzip ? pomrix_unpack::tBunzip2(oHeld.pu(), oHeld.n(), sName, oSink,
                                      pomrix_unpack::nUsableCores())
            : pomrix_unpack::tGunzip(oHeld.pu(), oHeld.n(), sName, oSink);
  const int nClosed = oOut.nClose();
  const int nCloseErrno = errno;
  if (tDone.eEnd == pomrix_unpack::tDecoded::kForProgram) return ByTheProgram(false);
  vSayOnStderr(tDone.sMessages);
  switch (tDone.eEnd) {
    case pomrix_unpack::tDecoded::kOverBound:
      m_nStatus = kRunProgramOverLimit;
      return eOverBound;
    case pomrix_unpack::tDecoded::kWriteFailed:
      m_nStatus = oSink.nErrno() == ENOSPC ? kRunProgramNoSpace : -1;
      return oSink.nErrno() == ENOSPC ? eNoSpace : eFailed;
    default:
      break;
  }
  m_nStatus = tDone.nStatus;
  if (m_nStatus != 0) return eFailed;
  if (nClosed != 0) {
    m_nStatus = nCloseErrno == ENOSPC ? kRunProgramNoSpace : -1;
    return nCloseErrno == ENOSPC ? eNoSpace : eFailed;
  }
  return eUnpacked;
}

// Runs the decompressor into the copy, within the bound: on the input by
// its name when it is a regular file (a file opens alike a second time,
// and the program's messages name it), else on nInFd as its standard
// input (what a stream gave has been read once and is there only).
CunpackedCopy::eOutcome CunpackedCopy::eRunProgram(int nInFd, bool bByName) {
  std::vector<std::string> asArgv = m_asArgv;
  if (bByName) {
    // A name beginning with "-" must not be taken as an option.
    std::string sArg = m_sInput.string();
    if (!sArg.empty() && sArg[0] == '-') sArg = "./" + sArg;
    asArgv.push_back(sArg);
    nInFd = -1;
  }
  m_nStatus = nRunProgram(asArgv, m_sCopy.string(), false, nullptr, ms_llMaxBytes, nInFd);
  if (m_nStatus == 0) return eUnpacked;
  if (m_nStatus == kRunProgramOverLimit) return eOverBound;
  if (m_nStatus == kRunProgramNoSpace) return eNoSpace;
  return eFailed;
}

// Copies what the stream holds into the copy, at most ms_llMaxBytes bytes
// (an input of exactly the bound is whole). The standard input is read
// through its stream, as the block-file layer reads it, so that nothing
// already buffered there is passed over.
CunpackedCopy::eOutcome CunpackedCopy::eCopyStream(std::vector<char>& acPiece) {
  FILE* pIn = m_bStdin ? stdin : std::fopen(m_sInput.string(), "rbe");
  if (pIn == nullptr) {
    m_nReadErrno = errno;
    return eFailed;
  }
  const int nOut = open(m_sCopy.string(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (nOut < 0) {
    m_nReadErrno = errno;
    if (pIn != stdin) std::fclose(pIn);
    return eFailed;
  }
  const long long llMax = ms_llMaxBytes;
  long long llCopied = 0;
  eOutcome eResult = eUnpacked;
  for (;;) {
    size_t nWant = acPiece.size();
    // One byte past the bound is asked for, to know whether the input ends
    // at the bound.
    if (llMax >= 0 && static_cast<long long>(nWant) > llMax - llCopied + 1)
      nWant = static_cast<size_t>(llMax - llCopied + 1);
    const size_t nGot = std::fread(acPiece.data(), 1, nWant, pIn);
    if (nGot > 0) {
      if (llMax >= 0 && static_cast<long long>(nGot) > llMax - llCopied) {
        eResult = eOverBound;
        break;
      }
      if (!bWriteAll(nOut, acPiece.data(), nGot)) {
        m_nReadErrno = errno;
        eResult = errno == ENOSPC ? eNoSpace : eFailed;
        break;
      }
      llCopied += static_cast<long long>(nGot);
    }
    if (nGot == nWant) continue;
    if (std::ferror(pIn)) {
      // A handler of the program's own may interrupt a read; it goes on.
      if (errno == EINTR) {
        std::clearerr(pIn);
        continue;
      }
      m_nReadErrno = errno;
      eResult = eFailed;
    }
    break;
  }
  if (pIn != stdin) std::fclose(pIn);
  // A file system may report a full disk only when the file is closed.
  if (close(nOut) != 0 && eResult == eUnpacked) {
    m_nReadErrno = errno;
    eResult = errno == ENOSPC ? eNoSpace : eFailed;
  }
  return eResult;
}

void CunpackedCopy::vReportFailure(eTexts eWording) const {
  const char* pcInput = m_sInput.string();
  const char* pcProgram = m_asArgv.empty() ? "" : m_asArgv[0].c_str();
  const bool bImage = eWording == eImageTexts;
  if (m_bStream) {
    vReportStreamFailure(bImage);
    return;
  }
  switch (m_eOutcome) {
    case eNoCopy:
      // The reason the copy's own name could not be made (a full file
      // system, no inode left, no folder), as the system tells it.
      if (m_nCreateErrno != 0)
        std::printf("     Error creating a temporary file to uncompress %s!  %s.\n", pcInput,
                    std::strerror(m_nCreateErrno));
      else
        std::printf("     Error creating a temporary file to uncompress %s!\n", pcInput);
      break;
    case eOverBound:
      if (bImage)
        std::printf("     Error uncompressing file %s with %s!  The unpacked image exceeds %lld"
                    " bytes.\n",
                    pcInput, pcProgram, ms_llMaxBytes);
      else
        std::printf("     Error uncompressing file %s!  The unpacked file exceeds %lld bytes.\n",
                    pcInput, ms_llMaxBytes);
      break;
    case eNoSpace:
      if (bImage)
        std::printf("     Error uncompressing file %s with %s!  No space left on the device for"
                    " the unpacked copy %s.\n",
                    pcInput, pcProgram, m_sCopy.string());
      else
        std::printf("     Error uncompressing file %s!  No space left on the device for the"
                    " unpacked copy %s.\n",
                    pcInput, m_sCopy.string());
      break;
    case eFailed:
      if (bImage)
        std::printf("     Error uncompressing file %s with %s!  Error is: %d\n", pcInput, pcProgram,
                    m_nStatus);
      else
        std::printf("     Error uncompressing file %s, status %d\n", pcInput, m_nStatus);
      break;
    case eNotCompressed:
    case eUnpacked:
      break;
  }
}

void CunpackedCopy::vReportStreamFailure(bool bImage) const {
  const char* pcInput = m_sInput.string();
  switch (m_eOutcome) {
    case eNoCopy:
      if (m_nCreateErrno != 0)
        std::printf("     Error creating a temporary file to copy %s!  %s.\n", pcInput,
                    std::strerror(m_nCreateErrno));
      else
        std::printf("     Error creating a temporary file to copy %s!\n", pcInput);
      break;
    case eOverBound:
      std::printf("     Error copying file %s!  The %s exceeds %lld bytes.\n", pcInput,
                  bImage ? "image" : "file", ms_llMaxBytes);
      break;
    case eNoSpace:
      std::printf("     Error copying file %s!  No space left on the device for the copy %s.\n",
                  pcInput, m_sCopy.string());
      break;
    case eFailed:
      if (m_nReadErrno != 0)
        std::printf("     Error copying file %s!  %s.\n", pcInput, std::strerror(m_nReadErrno));
      else
        std::printf("     Error copying file %s!\n", pcInput);
      break;
    case eNotCompressed:
    case eUnpacked:
      break;
  }
}

void CunpackedCopy::vRemove() {
  if (!m_bExists) return;
  CcleanupSignalsHeld oHeld;
  if (m_nSlot >= 0) vCleanupForget(m_nSlot);
  m_nSlot = -1;
  nFileDeleteLiteral(m_sCopy);
  m_bExists = false;
}
