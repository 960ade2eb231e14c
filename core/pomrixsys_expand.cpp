// Expansion of "$(" NAME ")" references: the engine that expands a text
// within a bound on the values substituted, and the bounds of its callers.

#include "pomrixsys_expand.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "pomrixsys_files.h"
#include "pomrixsys_repeats.h"

namespace {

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
// What the bound counts is the bytes of values that end in the expansion.
// A value substituted into a part that is then given back as written (a
// "$(" before it finds no ")") or that becomes part of the name of a set
// variable makes nothing, so the bound is checked once, on the rest as it
// is at the end.
//
// The rest is held as its front, the text before its first ")" (a chain of
// segments, with no ")" in it), and a stack of what follows. The stretch on
// top of the stack starts with that ")"; the others are stretches of a
// source (with the index of their first ")", if any) or earlier fronts,
// pushed under a stretch put in front of them.
//
// Positions are 32-bit: the text is a Cstring (under 2 GiB), and a value
// of more than 1 GiB (which the bound never admits) makes the text pass the
// bound when it is substituted. Lengths of the rest's parts are 32-bit and
// saturate: the rest may hold many times the bound on its way, and a part
// that long is longer than any expansion given back.
class CsymbolExpansion {
 public:
  // The largest bound the expansion takes.
  static constexpr size_t kMaxBound = size_t(1) << 30;

  CsymbolExpansion(const char* pcText, size_t nText, size_t nMaxBytes)
      : m_nText(nText), m_nMaxBytes(nMaxBytes) {
    m_vecSources.push_back(tSource{pcText, static_cast<uint32_t>(nText), {}});
  }

  // Expands the text into *psOut; false, with *psOut untouched, when the
  // values in the expansion would pass the bound.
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
        const char* pcValue = m_oFront.nLength <= nLongest ? pcGetEnvNonEmpty(sFrontText(&sName)) : nullptr;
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

  static uint32_t nAddSaturated(uint32_t n, uint32_t nMore) {
    return nMore > UINT32_MAX - n ? UINT32_MAX : n + nMore;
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
    m_oFront.nLength = nAddSaturated(m_oFront.nLength, o.nLength);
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
      m_oFront.nLength = nAddSaturated(m_oFront.nLength, nEnd - nBegin);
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

  // Puts a variable's value in front; false when it is longer than any
  // bound.
  bool bPushValue(const char* pcValue) {
    const size_t nValue = std::strlen(pcValue);
    if (nValue > kMaxBound) return false;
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

  // The bytes of values in the segments of a chain.
  size_t nValueBytes(uint32_t nHead) const {
    size_t n = 0;
    for (uint32_t i = nHead; i != kNone; i = m_dqSegments[i].nNext)
      if (m_dqSegments[i].nSource != 0) n += m_dqSegments[i].nEnd - m_dqSegments[i].nBegin;
    return n;
  }

  // Writes out the rest; false when the values in it pass the bound or it
  // is longer than a Cstring holds.
  bool bWrite(std::string* psOut, size_t* pnSubstituted) const {
    size_t nLength = m_oFront.nLength;
    size_t nValues = nValueBytes(m_oFront.nHead);
    for (const tStretch& o : m_vecStack) {
      nLength += o.nSource == kChain ? o.nClose : o.nEnd - o.nBegin;
      if (o.nSource == kChain)
        nValues += nValueBytes(o.nBegin);
      else if (o.nSource != 0)
        nValues += o.nEnd - o.nBegin;
    }
    if (nValues > m_nMaxBytes || nLength > static_cast<size_t>(INT_MAX)) return false;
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
    *pnSubstituted = nValues;
    return true;
  }

  const uint32_t m_nText;
  const size_t m_nMaxBytes;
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
    // The 32-bit positions of the expansion hold a text of 2 GiB and values
    // of 1 GiB.
    const size_t nBound = std::min(nMaxBytes, CsymbolExpansion::kMaxBound);
    CsymbolExpansion oExpansion(pc, nText, nBound);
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

}  // namespace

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

bool bNameExistsAsWritten(const Cstring& rsName) {
  if (std::strstr(rsName.string(), "$(") == nullptr) return false;
  struct stat tStat;
  return lstat(rsName.string(), &tStat) == 0;
}

Cstring sInputFileName(const Cstring& rsName) {
  return bNameExistsAsWritten(rsName) ? rsName : sTransSymbol(rsName);
}

namespace {
// The budget of the read going on. The library is used from one thread; a
// read on another thread keeps its own.
thread_local CsymbolReadBudget* g_poReadBudget = nullptr;
}  // namespace

CsymbolReadBudget::CsymbolReadBudget() : m_bFirst(g_poReadBudget == nullptr) {
  if (m_bFirst) g_poReadBudget = this;
}

CsymbolReadBudget::~CsymbolReadBudget() {
  if (m_bFirst) g_poReadBudget = nullptr;
}

CsymbolReadBudget* CsymbolReadBudget::poCurrent() { return g_poReadBudget; }

Cstring CsymbolLookups::sTrans(const Cstring& rsText) {
  if (std::strstr(rsText.string(), "$(") == nullptr) return rsText;
  CsymbolReadBudget* poRead = g_poReadBudget;
  const size_t nAllowed =
      poRead != nullptr && poRead->m_nLeft < kTransSymbolMaxBytes ? poRead->m_nLeft : kTransSymbolMaxBytes;
  tTransSymbolResult oResult = oExpandBounded(rsText.string(), nAllowed);
  if (oResult.bOverBound && nAllowed < kTransSymbolMaxBytes) {
    if (!poRead->m_bSpentWarned)
      std::printf("WARNING in sTransSymbol: the values substituted into this header pass %zu bytes, "
                  "values left unexpanded!\n",
                  kTransSymbolReadBytes);
    poRead->m_bSpentWarned = true;
  } else if (oResult.bOverBound && bFirstWarning(rsText, 1)) {
    vWarnOverBound();
  }
  if (oResult.bUnclosed && bFirstWarning(rsText, 0)) vWarnUnclosed();
  if (poRead != nullptr) poRead->m_nLeft -= oResult.nSubstituted;
  return oResult.sText;
}

bool CsymbolLookups::bFirstWarning(const Cstring& rsText, int nKind) {
  const size_t nHash = std::hash<std::string_view>()(std::string_view(rsText.string(), rsText.length()));
  return m_setWarned.insert(std::make_pair(nHash, nKind)).second;
}

void CsymbolLookups::vReset() { m_setWarned.clear(); }
