// The temporary copy of a compressed input or of a stream.
#include "pomrixsys_unpack.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {

// Most bytes of a stream taken at once.
const size_t kStreamPiece = size_t(1) << 20;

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
  std::vector<std::string> asArgv = m_asArgv;
  // A name beginning with "-" must not be taken as an option.
  std::string sArg = m_sInput.string();
  if (!sArg.empty() && sArg[0] == '-') sArg = "./" + sArg;
  asArgv.push_back(sArg);
  m_nStatus = nRunProgram(asArgv, m_sCopy.string(), false, nullptr, ms_llMaxBytes);
  if (m_nStatus == 0) {
    if (bVerbose) std::printf("...uncompress done.\n");
    return m_eOutcome = eUnpacked;
  }
  vRemove();
  if (m_nStatus == kRunProgramOverLimit)
    m_eOutcome = eOverBound;
  else if (m_nStatus == kRunProgramNoSpace)
    m_eOutcome = eNoSpace;
  else
    m_eOutcome = eFailed;
  return m_eOutcome;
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
