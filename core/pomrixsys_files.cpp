// Environment, file-name expansion and file services.
//
// Everything here works on the system calls directly: moving, copying,
// deleting and creating directories never start a host program, so a file
// name can never be read as an option or as shell syntax.

#include "pomrixsys_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "pomrixsys_repeats.h"

static_assert(sizeof(LONG) == 8, "file sizes and process numbers need 64 bits");

const Cstring Gs_POMRIX_OVERWRITE("POMRIX_OVERWRITE");
Cstring Gs_sPomrixModuleName("Pomrix");

namespace {

const char kPathSeparators[] = "/]:\\";

// Error code of a copy whose source and target are one file (no errno value
// says that).
constexpr int kSameFile = -1;

std::string sStd(const Cstring& s) { return std::string(s.string()); }

Cstring sOut(const std::string& s) { return Cstring(s.c_str()); }

// getenv, with names that cannot be variable names ("=" inside) unset.
const char* pcEnv(const std::string& sName) {
  if (sName.find('=') != std::string::npos) return nullptr;
  return std::getenv(sName.c_str());
}

// Value of a variable when it is set and not empty, else null.
const char* pcEnvNonEmpty(const std::string& sName) {
  const char* pc = pcEnv(sName);
  return (pc != nullptr && pc[0] != '\0') ? pc : nullptr;
}

// The longest name of a variable in the environment: a longer name is set
// nowhere, so it need not be built to be looked up.
size_t nLongestVariableName() {
  size_t nLongest = 0;
  for (char** ppc = environ; ppc != nullptr && *ppc != nullptr; ++ppc) {
    const char* pcEquals = std::strchr(*ppc, '=');
    const size_t n = pcEquals != nullptr ? static_cast<size_t>(pcEquals - *ppc) : std::strlen(*ppc);
    if (n > nLongest) nLongest = n;
  }
  return nLongest;
}

// One expansion of a text, from its last "$(" to its first.
//
// Each "$(" is resolved against the text after it, already expanded (the
// rest), so the references are handled from the last to the first; this
// takes exactly the steps of expanding the remainder recursively, without
// recursion. The rest is never copied: it is a sequence of stretches of the
// text given and of the variables' values, each value held once however
// often it is substituted, so a step costs at most the length of the longest
// variable name, and memory grows with the references, not with what they
// make. The expansion is written out once, at the end.
//
// The rest is held as its front, the text before its first ")" (a chain of
// segments, with no ")" in it), and a stack of what follows. The stretch on
// top of the stack starts with that ")"; the others are stretches of a
// source (with the index of their first ")", if any) or earlier fronts,
// pushed under a stretch put in front of them.
//
// Positions and lengths are 32-bit: the text is a Cstring (under 2 GiB) and
// the values substituted are bounded far below.
class CsymbolExpansion {
 public:
  CsymbolExpansion(const char* pcText, size_t nText, size_t nMaxBytes)
      : m_nText(nText), m_nMaxBytes(nMaxBytes) {
    m_vecSources.push_back(tSource{pcText, static_cast<uint32_t>(nText), {}});
  }

  // Expands the text into *psOut; false, with *psOut untouched, when the
  // values substituted would pass the bound.
  bool bExpand(std::string* psOut, size_t* pnSubstituted, bool* pbUnclosed) {
    vIndexCloses();
    const size_t nLongest = nLongestVariableName();
    std::string sName;
    uint32_t nRef = nReferenceBefore(m_nText);
    vPushText(nRef + 2, m_nText);
    for (;;) {
      // The rest becomes the expansion of the text from this "$(" on.
      if (m_vecStack.empty()) {
        // No ")": the text from here is kept as given.
        *pbUnclosed = true;
        m_oFront = tChain();
        m_vecStack.clear();
        m_dqSegments.clear();
        m_nFreeSegments = kNone;
        vPushText(nRef, m_nText);
      } else {
        // A name longer than any variable's is unset: it stays as text.
        const char* pcValue = m_oFront.nLength <= nLongest ? pcEnvNonEmpty(sFrontText(&sName)) : nullptr;
        vTakeClose(pcValue != nullptr);
        if (pcValue != nullptr && !bPushValue(pcValue)) return false;
      }
      const uint32_t nPrevious = nReferenceBefore(nRef);
      vPushText(nPrevious == kNone ? 0 : nPrevious + 2, nRef);
      if (nPrevious == kNone) return bWrite(psOut, pnSubstituted);
      nRef = nPrevious;
    }
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr uint32_t kChain = UINT32_MAX;  // source of a stack entry that is a chain

  struct tSource {
    const char* pc;
    uint32_t nLength;
    std::vector<uint32_t> anCloses;  // positions of its ")"
  };
  // A stretch [nBegin, nEnd) of a source; nClose indexes its first ")" at
  // or after nBegin among the source's. With nSource kChain it is a chain
  // instead: nBegin and nEnd its first and last segment, nClose its length.
  struct tStretch {
    uint32_t nSource;
    uint32_t nBegin;
    uint32_t nEnd;
    uint32_t nClose;
  };
  // Text without ")", as linked stretches of the sources.
  struct tSegment {
    uint32_t nSource;
    uint32_t nBegin;
    uint32_t nEnd;
    uint32_t nNext;
  };
  struct tChain {
    uint32_t nHead = kNone;
    uint32_t nTail = kNone;
    uint32_t nLength = 0;
  };

  // The positions of the text's ")".
  void vIndexCloses() {
    const char* pc = m_vecSources[0].pc;
    std::vector<uint32_t>& anCloses = m_vecSources[0].anCloses;
    anCloses.reserve(static_cast<size_t>(std::count(pc, pc + m_nText, ')')));
    for (uint32_t i = 0; i < m_nText; ++i)
      if (pc[i] == ')') anCloses.push_back(i);
    m_nCloseIndex = static_cast<uint32_t>(anCloses.size());
  }

  // The last "$(" wholly before nEnd, kNone when there is none. Two "$("
  // cannot overlap, so these are the ones a search from the start finds;
  // as the references are taken from the last to the first, the searches
  // together read the text once.
  uint32_t nReferenceBefore(uint32_t nEnd) const {
    const char* pc = m_vecSources[0].pc;
    for (uint32_t i = nEnd; i >= 2; --i)
      if (pc[i - 2] == '$' && pc[i - 1] == '(') return i - 2;
    return kNone;
  }

  // Puts [nBegin, nEnd) of the text in front; the stretches are put from
  // the end of the text to its start, so the index of the first ")" moves
  // back once over the text.
  void vPushText(uint32_t nBegin, uint32_t nEnd) {
    const std::vector<uint32_t>& anCloses = m_vecSources[0].anCloses;
    while (m_nCloseIndex > 0 && anCloses[m_nCloseIndex - 1] >= nBegin) --m_nCloseIndex;
    vPush(0, nBegin, nEnd, m_nCloseIndex);
  }

  uint32_t nFirstClose(const tStretch& o) const {
    const std::vector<uint32_t>& an = m_vecSources[o.nSource].anCloses;
    return o.nClose < an.size() ? an[o.nClose] : kNone;
  }

  uint32_t nNewSegment(uint32_t nSource, uint32_t nBegin, uint32_t nEnd, uint32_t nNext) {
    const tSegment oNew{nSource, nBegin, nEnd, nNext};
    if (m_nFreeSegments != kNone) {
      const uint32_t n = m_nFreeSegments;
      m_nFreeSegments = m_dqSegments[n].nNext;
      m_dqSegments[n] = oNew;
      return n;
    }
    m_dqSegments.push_back(oNew);
    return static_cast<uint32_t>(m_dqSegments.size() - 1);
  }
  void vAppendChain(const tChain& o) {
    if (o.nHead == kNone) return;
    if (m_oFront.nHead == kNone)
      m_oFront.nHead = o.nHead;
    else
      m_dqSegments[m_oFront.nTail].nNext = o.nHead;
    m_oFront.nTail = o.nTail;
    m_oFront.nLength += o.nLength;
  }
  void vAppendToFront(uint32_t nSource, uint32_t nBegin, uint32_t nEnd) {
    if (nBegin >= nEnd) return;
    const uint32_t n = nNewSegment(nSource, nBegin, nEnd, kNone);
    vAppendChain(tChain{n, n, nEnd - nBegin});
  }

  // Puts [nBegin, nEnd) of a source in front of the rest; nClose indexes its
  // first ")" among the source's.
  void vPush(uint32_t nSource, uint32_t nBegin, uint32_t nEnd, uint32_t nClose) {
    if (nBegin >= nEnd) return;
    const tStretch oNew{nSource, nBegin, nEnd, nClose};
    const uint32_t nAt = nFirstClose(oNew);
    if (nAt >= nEnd) {
      // No ")": it joins the front.
      const uint32_t n = nNewSegment(nSource, nBegin, nEnd, m_oFront.nHead);
      if (m_oFront.nHead == kNone) m_oFront.nTail = n;
      m_oFront.nHead = n;
      m_oFront.nLength += nEnd - nBegin;
      return;
    }
    // The front goes under the new text, whose part before its ")" is the
    // new front.
    if (m_oFront.nHead != kNone)
      m_vecStack.push_back(tStretch{kChain, m_oFront.nHead, m_oFront.nTail, m_oFront.nLength});
    m_oFront = tChain();
    vAppendToFront(nSource, nBegin, nAt);
    m_vecStack.push_back(tStretch{nSource, nAt, nEnd, nClose});
  }

  // Removes the first ")" of the rest, and with bName the name before it
  // (its segments are kept for reuse); what follows up to the next ")"
  // joins the front.
  void vTakeClose(bool bName) {
    if (bName && m_oFront.nHead != kNone) {
      m_dqSegments[m_oFront.nTail].nNext = m_nFreeSegments;
      m_nFreeSegments = m_oFront.nHead;
      m_oFront = tChain();
    }
    tStretch& oTop = m_vecStack.back();
    ++oTop.nBegin;
    ++oTop.nClose;
    while (!m_vecStack.empty()) {
      tStretch& o = m_vecStack.back();
      if (o.nSource == kChain) {
        vAppendChain(tChain{o.nBegin, o.nEnd, o.nClose});
        m_vecStack.pop_back();
        continue;
      }
      const uint32_t nAt = nFirstClose(o);
      if (nAt < o.nEnd) {
        vAppendToFront(o.nSource, o.nBegin, nAt);
        o.nBegin = nAt;
        return;
      }
      vAppendToFront(o.nSource, o.nBegin, o.nEnd);
      m_vecStack.pop_back();
    }
  }

  // Puts a variable's value in front; false when it passes the bound.
  bool bPushValue(const char* pcValue) {
    const size_t nValue = std::strlen(pcValue);
    if (nValue > m_nMaxBytes - m_nSubstituted) return false;
    m_nSubstituted += nValue;
    auto oNew = m_mapValues.emplace(pcValue, static_cast<uint32_t>(m_vecSources.size()));
    if (oNew.second) {
      tSource oValue{pcValue, static_cast<uint32_t>(nValue), {}};
      for (uint32_t i = 0; i < oValue.nLength; ++i)
        if (pcValue[i] == ')') oValue.anCloses.push_back(i);
      m_vecSources.push_back(std::move(oValue));
    }
    vPush(oNew.first->second, 0, static_cast<uint32_t>(nValue), 0);
    return true;
  }

  void vAppendSegments(uint32_t nHead, std::string* ps) const {
    for (uint32_t n = nHead; n != kNone; n = m_dqSegments[n].nNext) {
      const tSegment& o = m_dqSegments[n];
      ps->append(m_vecSources[o.nSource].pc + o.nBegin, o.nEnd - o.nBegin);
    }
  }
  const std::string& sFrontText(std::string* ps) const {
    ps->clear();
    vAppendSegments(m_oFront.nHead, ps);
    return *ps;
  }

  // Writes out the rest; false when it is longer than a Cstring holds.
  bool bWrite(std::string* psOut, size_t* pnSubstituted) const {
    size_t nLength = m_oFront.nLength;
    for (const tStretch& o : m_vecStack) nLength += o.nSource == kChain ? o.nClose : o.nEnd - o.nBegin;
    if (nLength > static_cast<size_t>(INT_MAX)) return false;
    psOut->clear();
    psOut->reserve(nLength);
    vAppendSegments(m_oFront.nHead, psOut);
    for (size_t i = m_vecStack.size(); i-- > 0;) {
      const tStretch& o = m_vecStack[i];
      if (o.nSource == kChain)
        vAppendSegments(o.nBegin, psOut);
      else
        psOut->append(m_vecSources[o.nSource].pc + o.nBegin, o.nEnd - o.nBegin);
    }
    *pnSubstituted = m_nSubstituted;
    return true;
  }

  const uint32_t m_nText;
  const size_t m_nMaxBytes;
  size_t m_nSubstituted = 0;
  std::vector<tSource> m_vecSources;  // the text, then each value substituted
  std::unordered_map<const char*, uint32_t> m_mapValues;  // value -> its source
  uint32_t m_nCloseIndex = 0;  // the text's first ")" at or after the last stretch put
  tChain m_oFront;
  std::vector<tStretch> m_vecStack;  // the last entry is nearest the front
  std::deque<tSegment> m_dqSegments;
  uint32_t m_nFreeSegments = kNone;  // segments of names taken, for reuse
};

// The bounded expansion of the text pc; what went wrong is reported, not
// written.
tTransSymbolResult oExpandBounded(const char* pc, size_t nMaxBytes) {
  tTransSymbolResult oResult;
  if (std::strstr(pc, "$(") == nullptr) {
    oResult.sText = pc;
    return oResult;
  }
  const size_t nText = std::strlen(pc);
  std::string sOut;
  bool bMade = false;
  if (nText <= static_cast<size_t>(INT_MAX)) {
    // The 32-bit positions of the expansion hold a text of 2 GiB and 1 GiB
    // of values.
    CsymbolExpansion oExpansion(pc, nText, nMaxBytes < (1u << 30) ? nMaxBytes : (1u << 30));
    bMade = oExpansion.bExpand(&sOut, &oResult.nSubstituted, &oResult.bUnclosed);
  }
  if (!bMade) {
    oResult.sText = pc;
    oResult.nSubstituted = 0;
    oResult.bUnclosed = false;
    oResult.bOverBound = true;
    return oResult;
  }
  oResult.sText.assign(sOut.data(), static_cast<int>(sOut.size()));
  return oResult;
}

// Given for a value, so perhaps for each of a file's keywords: once per
// read, with the count of the others.
void vWarnUnclosed() { vPrintRepeatable("WARNING in sTransSymbol: no ')' found!\n"); }

void vWarnOverBound() {
  vPrintRepeatable("WARNING in sTransSymbol: the values substituted pass %zu bytes, text left unexpanded!\n",
                   kTransSymbolMaxBytes);
}

std::string sExpand(const std::string& s) { return sStd(sTransSymbol(sOut(s))); }

std::string sCurrentDir() {
  std::vector<char> acBuf(4096);
  for (;;) {
    if (getcwd(acBuf.data(), acBuf.size()) != nullptr) return std::string(acBuf.data()) + "/";
    if (errno != ERANGE || acBuf.size() > (1u << 20)) return std::string();
    acBuf.resize(acBuf.size() * 2);
  }
}

bool bStatOK(const std::string& sPath, struct stat* pst) { return ::stat(sPath.c_str(), pst) == 0; }

bool bIsDirectory(const std::string& sPath) {
  struct stat st;
  return bStatOK(sPath, &st) && S_ISDIR(st.st_mode);
}

// Last component of a path the way the move and copy programs take it
// (trailing "/" ignored).
std::string sLastComponent(std::string sPath) {
  while (sPath.size() > 1 && sPath.back() == '/') sPath.pop_back();
  const size_t n = sPath.rfind('/');
  return n == std::string::npos ? sPath : sPath.substr(n + 1);
}

// Where a move or copy to sTarget puts the file: into an existing directory
// under the source's own name, else sTarget itself.
std::string sPlaceTarget(const std::string& sSource, const std::string& sTarget) {
  if (!sTarget.empty() && bIsDirectory(sTarget)) {
    std::string s = sTarget;
    if (s.back() != '/') s += '/';
    return s + sLastComponent(sSource);
  }
  return sTarget;
}

// Errors of the file operations go to standard error, as the programs with
// the same effect would write them.
void vReport(const char* pcWho, const char* pcWhat, const std::string& sName, int nErr) {
  std::fprintf(stderr, "%s: cannot %s '%s': %s\n", pcWho, pcWhat, sName.c_str(), std::strerror(nErr));
}

void vReport2(const char* pcWho, const char* pcWhat, const std::string& sFrom, const std::string& sTo,
              int nErr) {
  const char* pcWhy = nErr == kSameFile ? "they are the same file" : std::strerror(nErr);
  std::fprintf(stderr, "%s: cannot %s '%s' to '%s': %s\n", pcWho, pcWhat, sFrom.c_str(), sTo.c_str(), pcWhy);
}

bool bWriteAll(int fd, const char* pc, size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, pc, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    pc += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Copies the regular file sFrom to sTo (created or truncated), refusing to
// copy a file onto itself. Returns 0 or an errno value.
int nCopyRegular(const std::string& sFrom, const std::string& sTo) {
  const int fdIn = ::open(sFrom.c_str(), O_RDONLY | O_CLOEXEC);
  if (fdIn < 0) return errno;
  struct stat stIn;
  if (::fstat(fdIn, &stIn) != 0) {
    const int e = errno;
    ::close(fdIn);
    return e;
  }
  if (S_ISDIR(stIn.st_mode)) {
    ::close(fdIn);
    return EISDIR;
  }
  struct stat stOut;
  if (bStatOK(sTo, &stOut) && stOut.st_dev == stIn.st_dev && stOut.st_ino == stIn.st_ino) {
    // Truncating the target would destroy the source.
    ::close(fdIn);
    return kSameFile;
  }
  const int fdOut = ::open(sTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, stIn.st_mode & 0777);
  if (fdOut < 0) {
    const int e = errno;
    ::close(fdIn);
    return e;
  }
  int nErr = 0;
  std::vector<char> acBuf(1 << 16);
  for (;;) {
    const ssize_t k = ::read(fdIn, acBuf.data(), acBuf.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      nErr = errno;
      break;
    }
    if (k == 0) break;
    if (!bWriteAll(fdOut, acBuf.data(), static_cast<size_t>(k))) {
      nErr = errno;
      break;
    }
  }
  ::close(fdIn);
  if (::close(fdOut) != 0 && nErr == 0) nErr = errno;
  return nErr;
}

// Moves across file systems: copy, then remove the source. Regular files and
// symbolic links are handled; anything else is refused.
int nMoveAcross(const std::string& sFrom, const std::string& sTo) {
  struct stat st;
  if (::lstat(sFrom.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> acLink(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1);
    const ssize_t k = ::readlink(sFrom.c_str(), acLink.data(), acLink.size() - 1);
    if (k < 0) return errno;
    acLink[static_cast<size_t>(k)] = '\0';
    if (::unlink(sTo.c_str()) != 0 && errno != ENOENT) return errno;
    if (::symlink(acLink.data(), sTo.c_str()) != 0) return errno;
  } else if (S_ISREG(st.st_mode)) {
    // The target is replaced, not written into, as a rename would do.
    if (::unlink(sTo.c_str()) != 0 && errno != ENOENT) return errno;
    const int e = nCopyRegular(sFrom, sTo);
    if (e != 0) {
      ::unlink(sTo.c_str());
      return e;
    }
    const struct timespec aoTimes[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, sTo.c_str(), aoTimes, 0);
  } else {
    return EXDEV;
  }
  if (::unlink(sFrom.c_str()) != 0) return errno;
  return 0;
}

// mkdir with all missing parents; 0 or an errno value.
int nMakeDirectories(const std::string& sPath) {
  if (sPath.empty()) return ENOENT;
  for (size_t i = 1; i <= sPath.size(); ++i) {
    if (i < sPath.size() && sPath[i] != '/') continue;
    if (sPath[i - 1] == '/') continue;  // runs of "/" and a trailing "/"
    const std::string sPart = sPath.substr(0, i);
    if (::mkdir(sPart.c_str(), 0777) != 0) {
      const int e = errno;
      if (e != EEXIST || !bIsDirectory(sPart)) return e == EEXIST ? ENOTDIR : e;
    }
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- environment

Cstring sTransSymbol(const Cstring& rsStringIn) {
  if (std::strstr(rsStringIn.string(), "$(") == nullptr) return rsStringIn;
  const tTransSymbolResult oResult = oExpandBounded(rsStringIn.string(), kTransSymbolMaxBytes);
  if (oResult.bUnclosed) vWarnUnclosed();
  if (oResult.bOverBound) vWarnOverBound();
  return oResult.sText;
}

tTransSymbolResult tTransSymbolBounded(const Cstring& rsText, size_t nMaxBytes) {
  return oExpandBounded(rsText.string(), nMaxBytes);
}

Cstring CsymbolBudget::sTrans(const Cstring& rsText) {
  if (std::strstr(rsText.string(), "$(") == nullptr) return rsText;
  const size_t nAllowed = m_nLeft < kTransSymbolMaxBytes ? m_nLeft : kTransSymbolMaxBytes;
  tTransSymbolResult oResult = oExpandBounded(rsText.string(), nAllowed);
  if (oResult.bOverBound && nAllowed < kTransSymbolMaxBytes) {
    if (!m_bSpentWarned)
      std::printf("WARNING in sTransSymbol: the values substituted into this header pass %zu bytes, "
                  "values left unexpanded!\n",
                  kTransSymbolHeaderBytes);
    m_bSpentWarned = true;
  } else if (oResult.bOverBound && bFirstWarning(rsText, 1)) {
    vWarnOverBound();
  }
  if (oResult.bUnclosed && bFirstWarning(rsText, 0)) vWarnUnclosed();
  m_nLeft -= oResult.nSubstituted;
  return oResult.sText;
}

bool CsymbolBudget::bFirstWarning(const Cstring& rsText, int nKind) {
  const size_t nHash = std::hash<std::string_view>()(std::string_view(rsText.string(), rsText.length()));
  return m_setWarned.insert(std::make_pair(nHash, nKind)).second;
}

void CsymbolBudget::vReset() { *this = CsymbolBudget(); }

Cstring sGetEnv(const Cstring& rsStringIn) {
  const char* pc = pcEnv(sStd(rsStringIn));
  return Cstring(pc != nullptr ? pc : "");
}

std::vector<std::string> vecEnvNamesWithPrefix(const char* pcPrefix) {
  std::vector<std::string> vecNames;
  const size_t nPrefix = std::strlen(pcPrefix);
  for (char** ppc = environ; ppc != nullptr && *ppc != nullptr; ++ppc) {
    const char* pcEquals = std::strchr(*ppc, '=');
    if (pcEquals == nullptr || std::strncmp(*ppc, pcPrefix, nPrefix) != 0 ||
        static_cast<size_t>(pcEquals - *ppc) < nPrefix)
      continue;
    std::string sName(*ppc, static_cast<size_t>(pcEquals - *ppc));
    // A name the environment holds twice is read as its first entry is.
    if (pcEnvNonEmpty(sName) != nullptr) vecNames.push_back(std::move(sName));
  }
  return vecNames;
}

bool bGetEnv(const Cstring& rsStringIn, double& dValue) {
  const char* pc = pcEnvNonEmpty(sStd(rsStringIn));
  if (pc == nullptr) return false;
  const Cstring sValue(pc);
  if (!sValue.bIsNumeric()) return false;
  dValue = std::atof(pc);
  return true;
}

int nPutEnv(const Cstring& rsKeyword, const Cstring& rsValue) {
  const std::string sName = sStd(rsKeyword);
  if (sName.empty() || sName.find('=') != std::string::npos) return -1;
  // putenv keeps the very text it is given, so the string lives on for the
  // rest of the process; the list keeps every entry reachable even after the
  // variable has been set again or removed.
  static std::vector<Cstring*>* s_papsEntries = new std::vector<Cstring*>;
  Cstring* psEntry = new Cstring(rsKeyword);
  s_papsEntries->push_back(psEntry);
  *psEntry += "=";
  *psEntry += rsValue;
  return ::putenv(const_cast<char*>(psEntry->string())) == 0 ? 0 : -1;
}

// ---------------------------------------------------------- working directory

Cstring sGetCWD() { return sOut(sCurrentDir()); }

int nSetCWD(const Cstring& rsNewCWD) {
  std::string sDir = sStd(rsNewCWD);
  const size_t nStart = sDir.find_first_not_of(" \t");
  sDir = nStart == std::string::npos ? std::string() : sDir.substr(nStart);
  if (sDir.empty()) sDir = "$(HOME)";
  sDir = sExpand(sDir);
  return ::chdir(sDir.c_str()) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------- files

bool bFileExists(const Cstring& rsFilename) {
  struct stat st;
  return bStatOK(rsFilename.string(), &st);
}

LONG lFileGetSize(const Cstring& rsFilename) {
  struct stat st;
  if (!bStatOK(rsFilename.string(), &st)) return -1;
  return static_cast<LONG>(st.st_size);
}

int nFileDelete(const Cstring& rsFilename) {
  const char* pcName = rsFilename.string();
  if (std::strpbrk(pcName, "*?") == nullptr) return std::remove(pcName) == 0 ? 0 : -1;

  glob_t oGlob;
  std::memset(&oGlob, 0, sizeof(oGlob));
  const int nGlob = ::glob(pcName, 0, nullptr, &oGlob);
  if (nGlob == GLOB_NOMATCH) {
    ::globfree(&oGlob);
    return 0;
  }
  int nStatus = nGlob == 0 ? 0 : 1;
  for (size_t i = 0; nGlob == 0 && i < oGlob.gl_pathc; ++i) {
    if (::unlink(oGlob.gl_pathv[i]) != 0 && errno != ENOENT) {
      vReport("nFileDelete", "remove", oGlob.gl_pathv[i], errno);
      nStatus = 1;
    }
  }
  ::globfree(&oGlob);
  return nStatus;
}

int nFileDeleteLiteral(const Cstring& rsFilename) {
  return ::unlink(rsFilename.string()) == 0 ? 0 : -1;
}

int nFileRename(const Cstring& rsFilenameOld, const Cstring& rsFilenameNew) {
  const std::string sOld = sExpand(sStd(rsFilenameOld));
  const std::string sTarget = sPlaceTarget(sOld, sExpand(sStd(rsFilenameNew)));
  if (::rename(sOld.c_str(), sTarget.c_str()) != 0) {
    int e = errno;
    if (e == EXDEV) e = nMoveAcross(sOld, sTarget);
    if (e != 0) vReport2("nFileRename", "move", sOld, sTarget, e);
  }
  struct stat st;
  return ::lstat(sOld.c_str(), &st) == 0 ? 1 : 0;
}

int nFileCopy(const Cstring& rsFilenameOld, const Cstring& rsFilenameNew) {
  const std::string sOld = sExpand(sStd(rsFilenameOld));
  const std::string sTarget = sPlaceTarget(sOld, sExpand(sStd(rsFilenameNew)));
  const int e = nCopyRegular(sOld, sTarget);
  if (e != 0) {
    vReport2("nFileCopy", "copy", sOld, sTarget, e);
    return 1;
  }
  return 0;
}

int nFileCreateDirectory(const Cstring& rsDirName) {
  if (bFileExists(rsDirName)) return bFileExists(rsDirName + "/.") ? -1 : 2;
  const std::string sDir = sExpand(sStd(rsDirName));
  const int e = nMakeDirectories(sDir);
  if (e != 0) {
    vReport("nFileCreateDirectory", "create directory", sDir, e);
    return 1;
  }
  return 0;
}

int nFileAppendVersion(const Cstring& rsFilename, const bool bCheckEnv) {
  if (bCheckEnv && pcEnvNonEmpty(sStd(Gs_POMRIX_OVERWRITE)) != nullptr) return 0;
  if (!bFileExists(rsFilename)) return 0;

  const char* pcMethod = pcEnvNonEmpty("POMRIX_FILE_VERSIONING");
  const bool bUnderscore = pcMethod != nullptr && std::strtol(pcMethod, nullptr, 10) == 1;

  // The underscore method's extension is the one of the base name: a "." in
  // a directory part never moves the file into another directory.
  const std::string sName = sStd(rsFilename);
  std::string sStem = sName;
  std::string sExt;
  if (bUnderscore) {
    const size_t nSep = sName.find_last_of(kPathSeparators);
    const size_t nBase = nSep == std::string::npos ? 0 : nSep + 1;
    const size_t nDot = sName.rfind('.');
    if (nDot != std::string::npos && nDot >= nBase && nDot + 1 < sName.size()) {
      sStem = sName.substr(0, nDot);
      sExt = sName.substr(nDot);  // with its "."
    }
  }

  Cstring sCandidate;
  for (unsigned long long n = 1;; ++n) {
    const std::string sN = std::to_string(n);
    sCandidate = sOut(bUnderscore ? sStem + "_" + sN + sExt : sName + "." + sN);
    if (!bFileExists(sCandidate)) break;
  }
  for (int nTry = 0; nTry < 10; ++nTry)
    if (nFileRename(rsFilename, sCandidate) == 0) return 0;
  std::printf("ERROR renaming file %s to %s\n", sName.c_str(), sCandidate.string());
  return 1;
}

// ----------------------------------------------------------- paths and names

Cstring sFileGetDirectory(const Cstring& rsFilename) {
  const std::string sName = sExpand(sStd(rsFilename));
  const size_t nSep = sName.find_last_of(kPathSeparators);
  if (nSep == std::string::npos) return sOut(sCurrentDir());
  std::string sDir = sName.substr(0, nSep + 1);
  const bool bAbsolute = sDir[0] == '/' || sDir[0] == '\\' || (sDir.size() > 1 && sDir[1] == ':');
  if (!bAbsolute) sDir = sCurrentDir() + sDir;
  return sOut(sDir);
}

Cstring sFileGetExtension(const Cstring& rsFilename) {
  const std::string sName = sExpand(sStd(rsFilename));
  const size_t nDot = sName.rfind('.');
  return nDot == std::string::npos ? Cstring() : sOut(sName.substr(nDot + 1));
}

Cstring sFileGetBasename(const Cstring& rsFilename) {
  const std::string sName = sExpand(sStd(rsFilename));
  const size_t nSep = sName.find_last_of(kPathSeparators);
  if (nSep == std::string::npos) return rsFilename;
  return sOut(sName.substr(nSep + 1));
}

Cstring sFileBuildName(const Cstring& rsDirectory, const Cstring& rsFilename) {
  std::string sName = sExpand(sStd(rsDirectory));
  if (sName.empty() || sName.back() != '/') sName += '/';
  sName += rsFilename.string();
  return sOut(sName);
}

Cstring sFileBuildName(const char* pcDirectory, const Cstring& rsFilename) {
  return sFileBuildName(Cstring(pcDirectory != nullptr ? pcDirectory : ""), rsFilename);
}

Cstring sFileBuildName(const Cstring& rsDirectory, const char* pcFilename) {
  return sFileBuildName(rsDirectory, Cstring(pcFilename != nullptr ? pcFilename : ""));
}

Cstring sFileBuildName(const char* pcDirectory, const char* pcFilename) {
  return sFileBuildName(Cstring(pcDirectory != nullptr ? pcDirectory : ""),
                        Cstring(pcFilename != nullptr ? pcFilename : ""));
}

Cstring sFileGetFullPath(const Cstring& sRelPath) {
  char* pcReal = ::realpath(sRelPath.string(), nullptr);
  if (pcReal == nullptr) return sRelPath;
  const Cstring sResult(pcReal);
  std::free(pcReal);
  return sResult;
}

Cstring sFileGetTempName(const char* dir, const char* pfx) {
  std::string sDir = dir != nullptr ? dir : ".";
  const char* pcTmp = pcEnvNonEmpty("TMPDIR");
  if (pcTmp != nullptr && bFileExists(Cstring(pcTmp))) sDir = pcTmp;
  std::string sTemplate = sDir + "/" + (pfx != nullptr ? pfx : "") + "XXXXXX";
  std::vector<char> acName(sTemplate.begin(), sTemplate.end());
  acName.push_back('\0');
  // mkstemp creates the file exclusively with mode 0600; it stays, so the
  // name cannot be taken over before its user writes to it.
  const int fd = ::mkstemp(acName.data());
  if (fd < 0) return Cstring();
  ::close(fd);
  return Cstring(acName.data());
}

bool bFileCreateExclusive(const Cstring& rsName, unsigned int nMode) {
  const int fd = ::open(rsName.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(nMode));
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

double dGetFreeSpaceOnDisk(const Cstring& sFileOnDisk) { return dGetFreeSpaceOnDisk(sFileOnDisk.string()); }

double dGetFreeSpaceOnDisk(const char* pcFileOnDisk) {
  const char* pcPath = (pcFileOnDisk == nullptr || pcFileOnDisk[0] == '\0') ? "." : pcFileOnDisk;
  struct statfs oFs;
  if (::statfs(pcPath, &oFs) != 0) return 0.0;
  return static_cast<double>(oFs.f_bfree) * static_cast<double>(oFs.f_bsize);
}

// ------------------------------------------------------ module name and prefix

Cstring sPomrixGetModuleName() { return Gs_sPomrixModuleName; }

void vPomrixSetModuleName(const Cstring& rsString) {
  if (rsString.length() > 0) Gs_sPomrixModuleName = rsString;
}

Cstring sPomrixGetPrefix() { return sGetEnv("POMRIX_PREFIX"); }
