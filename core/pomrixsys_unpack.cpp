// The temporary copy of a compressed input or of a stream.
#include "pomrixsys_unpack.h"

#include <fcntl.h>
#include <signal.h>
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

// The folders a copy may go to, in order: "$(TMPDIR)" when set and not
// empty, then the system's temporary folder.
std::vector<std::string> vecCopyFolders() {
  std::vector<std::string> vecFolders;
  const Cstring sTmpDir = sGetEnv("TMPDIR");
  if (sTmpDir.length() > 0) vecFolders.push_back(sTmpDir.string());
  if (vecFolders.empty() || vecFolders[0] != P_tmpdir) vecFolders.push_back(P_tmpdir);
  return vecFolders;
}

// The template of a fresh private name in sFolder, as mkstemp takes it.
std::string sFreshName(const std::string& sFolder) { return sFolder + "/IMGXXXXXX"; }

// A private file with no name in sFolder, open for reading and writing at
// a descriptor of 3 or above: made unnamed, or where the file system (or
// the kernel) cannot, made under a fresh name and unlinked at once, the
// signals that end the program held back meanwhile, so that they come
// before the name is made or after it has gone. -1 with errno.
int nUnnamedFileIn(const std::string& sFolder) {
  int nFd = nOpenKept(sFolder.c_str(), O_TMPFILE | O_RDWR | O_EXCL, 0600);
  if (nFd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string sName = sFreshName(sFolder);
    CcleanupSignalsHeld oHeld;
    nFd = nMkostempKept(&sName[0], 0);
    if (nFd >= 0) unlink(sName.c_str());
  }
  return nFd;
}

// True when the name sName opens the file of the descriptor nFd.
bool bNamesTheFile(const std::string& sName, int nFd) {
  struct stat tByName, tByFd;
  return stat(sName.c_str(), &tByName) == 0 && fstat(nFd, &tByFd) == 0 &&
         tByName.st_dev == tByFd.st_dev && tByName.st_ino == tByFd.st_ino;
}

// Closes a second descriptor of the file nFd: a file system may report a
// full disk (or another failure of a write it kept back) only when a
// descriptor of the file is closed. 0, or the close's errno.
int nFlushed(int nFd) {
  const int nDup = fcntl(nFd, F_DUPFD_CLOEXEC, 3);
  if (nDup < 0) return 0;
  return close(nDup) == 0 ? 0 : errno;
}

// A private file with no name in sFolder (as the copy is), holding the
// bytes given and then what the stream nStream (-1: none) still gives, at
// most llMax bytes in all (no bound when negative); *pllHeld the bytes it
// holds. Its descriptor at the file's start, or -1 with *pnErrno; *pbOver
// when the bound was passed.
int nSpill(const std::string& sFolder, const uint8_t* pu, size_t n, int nStream, long long llMax,
           long long* pllHeld, bool* pbOver, int* pnErrno) {
  *pbOver = false;
  *pllHeld = 0;
  *pnErrno = 0;
  if (llMax >= 0 && static_cast<long long>(n) > llMax) {
    *pbOver = true;
    return -1;
  }
  std::vector<char> acPiece(nStream >= 0 ? kStreamPiece : 0);
  CownedFd oFd(nUnnamedFileIn(sFolder));
  auto Failed = [&] {
    *pnErrno = errno;
    return -1;
  };
  if (oFd.n() < 0) return Failed();
  if (!bWriteAll(oFd.n(), reinterpret_cast<const char*>(pu), n)) return Failed();
  *pllHeld = static_cast<long long>(n);
  while (nStream >= 0) {
    const ssize_t nGot = read(nStream, acPiece.data(), acPiece.size());
    if (nGot < 0 && errno == EINTR) continue;
    if (nGot < 0) return Failed();
    if (nGot == 0) break;
    if (llMax >= 0 && *pllHeld + nGot > llMax) {
      *pbOver = true;
      return -1;
    }
    if (!bWriteAll(oFd.n(), acPiece.data(), static_cast<size_t>(nGot))) return Failed();
    *pllHeld += nGot;
  }
  if (lseek(oFd.n(), 0, SEEK_SET) != 0) return Failed();
  return oFd.nRelease();
}

// The input's name as its decompressor is given it and says it: a name
// that begins with "-" goes after "./", so that it is not taken for an
// option.
std::string sProgramsName(const Cstring& sInput) {
  std::string s = sInput.string();
  if (!s.empty() && s[0] == '-') s = "./" + s;
  return s;
}

// Why the library's own write of a file failed (a full disk aside, which
// is told on its own), with the system's reason: "File too large" past the
// file size limit.
std::string sNotWritten(const char* pcWhat, int nErrno) {
  return std::string(pcWhat) + " could not be written: " + std::strerror(nErrno != 0 ? nErrno : EIO);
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
  m_nCreateErrno = 0;
  m_sCopy = "";
  m_sFolder.clear();
  m_bNamed = false;
  // A failure says why the last folder failed.
  for (const std::string& sFolder : vecCopyFolders()) {
    CownedFd oFd(nUnnamedFileIn(sFolder));
    if (oFd.n() < 0) {
      m_nCreateErrno = errno;
      continue;
    }
    const std::string sByFd = "/proc/self/fd/" + std::to_string(oFd.n());
    if (bNamesTheFile(sByFd, oFd.n())) {
      m_oCopy.vSet(oFd.nRelease());
      m_sCopy = sByFd.c_str();
      m_sFolder = sFolder;
      return true;
    }
    // No /proc: a private copy under a fresh name, known to the signal
    // handler from its creation on.
    oFd.vSet(-1);
    const int nFd = nFdOffStandard(m_oNamed.nCreate(Cstring(sFreshName(sFolder).c_str())));
    if (nFd < 0) {
      m_nCreateErrno = errno;
      m_oNamed.vRemove();
      continue;
    }
    m_oCopy.vSet(nFd);
    m_sCopy = m_oNamed.sName();
    m_sFolder = sFolder;
    m_bNamed = true;
    return true;
  }
  return false;
}

// Where the copy is, for the messages: " NAME" for a named copy, " in
// FOLDER" for an unnamed one.
std::string CunpackedCopy::sWhere() const {
  return m_bNamed ? std::string(" ") + m_sCopy.string() : " in " + m_sFolder;
}

// The copy emptied, for a decoding that starts afresh.
bool CunpackedCopy::bEmptyCopy() {
  return ftruncate(m_oCopy.n(), 0) == 0 && lseek(m_oCopy.n(), 0, SEEK_SET) == 0;
}

CunpackedCopy::eOutcome CunpackedCopy::eUnpack(bool bVerbose) {
  if (!bNeedsCopy()) return m_eOutcome = eNotCompressed;
  vRemove();
  m_nStatus = 0;
  m_nReadErrno = 0;
  m_sRunWhy.clear();
  m_llSpilled = 0;
  m_bAtSpill = false;
  auto sTo = [&] {
    return m_bNamed ? std::string(m_sCopy.string()) : "an unnamed file in " + m_sFolder;
  };
  if (m_bStream) {
    // The piece is had before the copy exists: a failed allocation leaves
    // nothing behind.
    std::vector<char> acPiece(kStreamPiece);
    if (!bCreate()) return m_eOutcome = eNoCopy;
    if (bVerbose) std::printf("...copying %s to %s...\n", m_sInput.string(), sTo().c_str());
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
    std::printf("...uncompressing %s to %s...\n", m_sInput.string(), sTo().c_str());
  m_eOutcome = eUnpackInput();
  if (m_eOutcome == eUnpacked) {
    if (bVerbose) std::printf("...uncompress done.\n");
    return m_eOutcome;
  }
  vRemove();
  return m_eOutcome;
}

// Whether a decompressor's status is a warning only, the copy whole: gzip's
// (gunzip's and zcat's) status 2, "decompression OK, trailing garbage
// ignored". bunzip2's 2 is damaged data.
bool bWarnedOnly(unsigned nForm, int nStatus) {
  return nStatus == 2 && nForm != CunpackedCopy::kBzip2;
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
  CownedFd oIn(nOpenKept(m_sInput.string(), O_RDONLY));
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
  // The spill and the copy, beside each other in the copy's folder, count
  // against the one bound together.
  auto ByTheProgram = [&](bool bRestOfStream) {
    if (!bEmptyCopy()) {
      m_nStatus = -1;
      return eFailed;
    }
    if (bRegular) return eRunProgram(oIn.n(), true);
    bool bOver = false;
    int nSpillErrno = 0;
    CownedFd oSpill(nSpill(m_sFolder, oHeld.pu(), oHeld.n(), bRestOfStream ? oIn.n() : -1,
                           ms_llMaxBytes, &m_llSpilled, &bOver, &nSpillErrno));
    if (oSpill.n() < 0) {
      m_nStatus = -1;
      m_bAtSpill = true;
      if (!bOver && nSpillErrno != ENOSPC) m_sRunWhy = sNotWritten("the compressed stream", nSpillErrno);
      return bOver ? eOverBound : nSpillErrno == ENOSPC ? eNoSpace : eFailed;
    }
    return eRunProgram(oSpill.n(), false);
  };
  if (eHow == kReadTooLong || eHow == kReadNoMemory) return ByTheProgram(true);

  pomrix_unpack::CunpackSink oSink(m_oCopy.n(), ms_llMaxBytes);
  const pomrix_unpack::tDecoded tDone =
      bBzip ? pomrix_unpack::tBunzip2(oHeld.pu(), oHeld.n(), sName, oSink,
                                      pomrix_unpack::nUsableCores())
            : pomrix_unpack::tGunzip(oHeld.pu(), oHeld.n(), sName, oSink);
  if (tDone.eEnd == pomrix_unpack::tDecoded::kForProgram) return ByTheProgram(false);
  const int nFlushErrno = nFlushed(m_oCopy.n());
  vSayOnStderr(tDone.sMessages);
  switch (tDone.eEnd) {
    case pomrix_unpack::tDecoded::kOverBound:
      m_nStatus = kRunProgramOverLimit;
      return eOverBound;
    case pomrix_unpack::tDecoded::kWriteFailed:
      m_nStatus = oSink.nErrno() == ENOSPC ? kRunProgramNoSpace : -1;
      if (oSink.nErrno() != ENOSPC) m_sRunWhy = sNotWritten("the unpacked copy", oSink.nErrno());
      return oSink.nErrno() == ENOSPC ? eNoSpace : eFailed;
    default:
      break;
  }
  m_nStatus = tDone.nStatus;
  if (m_nStatus != 0 && !bWarnedOnly(m_nForm, m_nStatus)) return eFailed;
  if (nFlushErrno != 0) {
    m_nStatus = nFlushErrno == ENOSPC ? kRunProgramNoSpace : -1;
    if (nFlushErrno != ENOSPC) m_sRunWhy = sNotWritten("the unpacked copy", nFlushErrno);
    return nFlushErrno == ENOSPC ? eNoSpace : eFailed;
  }
  return eUnpacked;
}

// Runs the decompressor into the copy, within the bound (less what a
// stream's spill holds): on the input by its name when it is a regular
// file (a file opens alike a second time, and the program's messages name
// it), else on nInFd as its standard input (what a stream gave has been
// read once and is there only).
CunpackedCopy::eOutcome CunpackedCopy::eRunProgram(int nInFd, bool bByName) {
  std::vector<std::string> asArgv = m_asArgv;
  if (bByName) {
    asArgv.push_back(sProgramsName(m_sInput));
    nInFd = -1;
  }
  const long long llRoom = ms_llMaxBytes < 0 ? -1 : ms_llMaxBytes - m_llSpilled;
  m_nStatus = nRunProgram(asArgv, nullptr, false, nullptr, llRoom, nInFd, m_oCopy.n(), &m_sRunWhy);
  if (m_nStatus == 0 || bWarnedOnly(m_nForm, m_nStatus)) return eUnpacked;
  if (m_nStatus == kRunProgramOverLimit) return eOverBound;
  if (m_nStatus == kRunProgramNoSpace) return eNoSpace;
  return eFailed;
}

// Copies what the stream holds into the copy, at most ms_llMaxBytes bytes
// (an input of exactly the bound is whole). The standard input is read
// through its stream, as the block-file layer reads it, so that nothing
// already buffered there is passed over.
CunpackedCopy::eOutcome CunpackedCopy::eCopyStream(std::vector<char>& acPiece) {
  FILE* pIn = stdin;
  if (!m_bStdin) {
    const int nIn = nOpenKept(m_sInput.string(), O_RDONLY);
    pIn = nIn >= 0 ? fdopen(nIn, "rb") : nullptr;
    if (pIn == nullptr) {
      m_nReadErrno = errno;
      if (nIn >= 0) close(nIn);
      return eFailed;
    }
  }
  const int nOut = m_oCopy.n();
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
  const int nFlushErrno = eResult == eUnpacked ? nFlushed(nOut) : 0;
  if (nFlushErrno != 0) {
    m_nReadErrno = nFlushErrno;
    eResult = nFlushErrno == ENOSPC ? eNoSpace : eFailed;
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
  // "Error uncompressing file INPUT with PROGRAM!  " for an image,
  // "Error uncompressing file INPUT!  " for a header file.
  const std::string sHead = std::string("     Error uncompressing file ") + pcInput +
                            (bImage ? " with " + std::string(pcProgram) : std::string()) + "!  ";
  const char* pcWhat = bImage ? "image" : "file";
  switch (m_eOutcome) {
    case eNoCopy:
      // The reason the copy could not be made (a full file system, no
      // inode left, no folder), as the system tells it.
      if (m_nCreateErrno != 0)
        std::printf("     Error creating a temporary file to uncompress %s!  %s.\n", pcInput,
                    std::strerror(m_nCreateErrno));
      else
        std::printf("     Error creating a temporary file to uncompress %s!\n", pcInput);
      break;
    case eOverBound:
      if (m_bAtSpill)
        std::printf("%sThe compressed stream exceeds %lld bytes.\n", sHead.c_str(), ms_llMaxBytes);
      else if (m_llSpilled > 0)
        std::printf("%sThe compressed stream and the unpacked %s exceed %lld bytes together.\n",
                    sHead.c_str(), pcWhat, ms_llMaxBytes);
      else
        std::printf("%sThe unpacked %s exceeds %lld bytes.\n", sHead.c_str(), pcWhat,
                    ms_llMaxBytes);
      break;
    case eNoSpace:
      std::printf("%sNo space left on the device for the %s%s.\n", sHead.c_str(),
                  m_bAtSpill ? "compressed stream" : "unpacked copy",
                  m_bAtSpill ? (" in " + m_sFolder).c_str() : sWhere().c_str());
      break;
    case eFailed: {
      // A program that could not be run, or whose end is not known, is
      // told with the system's reason.
      std::string sWhy = m_nStatus == -1 && !m_sRunWhy.empty() ? " (" + m_sRunWhy + ")" : std::string();
      // A decompressor that wrote the copy itself and passed the file
      // size limit was ended by SIGXFSZ.
      if (m_nStatus == 128 + SIGXFSZ)
        sWhy = std::string(" (") + pcProgram + " passed the file size limit: " + std::strerror(EFBIG) + ")";
      if (bImage)
        std::printf("     Error uncompressing file %s with %s!  Error is: %d%s\n", pcInput, pcProgram,
                    m_nStatus, sWhy.c_str());
      else
        std::printf("     Error uncompressing file %s, status %d%s\n", pcInput, m_nStatus, sWhy.c_str());
      break;
    }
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
      std::printf("     Error copying file %s!  No space left on the device for the copy%s.\n",
                  pcInput, sWhere().c_str());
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
  if (m_oCopy.n() < 0) return;
  if (m_bNamed) {
    // Forgotten and removed together, by its exact name; the name stays
    // for the messages.
    m_oNamed.vRemove();
    m_oCopy.vSet(-1);
    return;
  }
  // An unnamed copy goes with its descriptor; its /proc name would name
  // whatever takes the descriptor's number next.
  m_oCopy.vSet(-1);
  m_sCopy = "";
}
