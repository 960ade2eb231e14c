// Wildcard matcher: a backtracking walk over pattern and string that records
// the variables, white-space runs and numbers of the match.
#include "Stringreg.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char kNumberChars[] = "0123456789.-+";

bool bIsNumberChar(char c) { return c != '\0' && std::strchr(kNumberChars, c) != nullptr; }

bool bIsWhite(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Where a "*" can hand over to the rest of the pattern: the pattern and
// string positions to resume at and the record counts to restore.
struct tChoicePoint {
  int nPat;
  int nStr;
  int nVars;
  int nNums;
  int nWhite;
};

// The characters at which a "*" at pattern position p stops to let the
// element after it try to match.  nNext is the position after the "*".
void vStopChars(const char* pcPat, int nPatLen, int nNext, char* pcStop) {
  int n = 0;
  auto vAdd = [&](char c) { pcStop[n++] = c; };
  const char cNext = pcPat[nNext];
  if (cNext == '.') {
    vAdd('\t');
    vAdd('\n');
    vAdd(' ');
    if (nNext + 1 < nPatLen) {
      const char cAfter = pcPat[nNext + 1];
      if (cAfter == '#') {
        for (const char* pc = "0123456789-+"; *pc; ++pc) vAdd(*pc);
      } else if (cAfter == '\\') {
        if (nNext + 2 < nPatLen) vAdd(pcPat[nNext + 2]);
      } else if (cAfter != '?' && cAfter != '*') {
        vAdd(cAfter);
      }
    }
  } else if (cNext == '#') {
    for (const char* pc = kNumberChars; *pc; ++pc) vAdd(*pc);
  } else if (cNext == '\\') {
    if (nNext + 1 < nPatLen) vAdd(pcPat[nNext + 1]);
  } else {
    vAdd(cNext);
  }
  pcStop[n] = '\0';
}

bool bIsStop(const char* pcStop, char c) {
  for (; *pcStop; ++pcStop)
    if (*pcStop == c) return true;
  return false;
}

}  // namespace

Stringreg::Stringreg()
    : strreg_nums_ct(0), strreg_loc(0), strwht_loc(0), first_pat_loc(0) {
  for (int i = 0; i < kMaxRecords; ++i) {
    strreg_locs[i] = 0;
    strreg_lens[i] = 0;
    strwht_locs[i] = 0;
    strwht_lens[i] = 0;
    strreg_nums[i].type = 1;
    strreg_nums[i].l = 0;
  }
}

void Stringreg::vRecordVariable(int nStart, int nLength) {
  strreg_locs[strreg_loc] = nStart;
  strreg_lens[strreg_loc] = nLength;
  ++strreg_loc;
  // The next variable has not begun yet.
  if (strreg_loc < kMaxRecords) strreg_locs[strreg_loc] = -1;
}

int Stringreg::nParse(const Cstring& sString, const Cstring& sPat) {
  strreg_str = sString;
  strreg_loc = 0;
  strwht_loc = 0;
  strreg_nums_ct = 0;
  strreg_locs[0] = -1;
  strwht_locs[0] = -1;

  const char* pcStr = strreg_str.string();
  const int nStrLen = strreg_str.length();
  const char* pcPat = sPat.string();
  const int nPatLen = sPat.length();

  // At most one choice point per "*", and every "*" records a variable.
  tChoicePoint aoStack[kMaxRecords];
  int nStack = 0;
  // Choice points already resumed. Everything the walk does from a choice
  // point depends only on its "*" (told apart by its variable number) and
  // its string position; the record counts and the stack below it are the
  // same on every road that reaches it. So a choice point met again after
  // its first resumption ended in failure fails again and is passed over;
  // this keeps the walk polynomial without changing which match is found
  // first, or what it records.
  std::vector<bool> abResumed;
  int p = 0;
  int s = 0;

  for (;;) {
    if (strreg_loc >= kMaxRecords) return 1;
    bool bBacktrack = false;
    if (p >= nPatLen) {
      if (s >= nStrLen) return 0;
      bBacktrack = true;
    } else if (s >= nStrLen && pcPat[p] != '*') {
      bBacktrack = true;
    } else {
      const char c = pcPat[p];
      switch (c) {
        case '?':
          vRecordVariable(s, 1);
          ++p;
          ++s;
          break;

        case '*': {
          // On a return here after backtracking the start is kept.
          if (strreg_locs[strreg_loc] == -1) strreg_locs[strreg_loc] = s;
          const int nStart = strreg_locs[strreg_loc];
          if (p + 1 >= nPatLen) {
            vRecordVariable(nStart, nStrLen - nStart);
            return 0;
          }
          if (pcPat[p + 1] == '*' || pcPat[p + 1] == '?') return 1;
          char acStop[20];
          vStopChars(pcPat, nPatLen, p + 1, acStop);
          while (s < nStrLen && !bIsStop(acStop, pcStr[s])) ++s;
          if (s >= nStrLen) {
            bBacktrack = true;
            break;
          }
          if (nStack >= kMaxRecords) return 1;
          aoStack[nStack++] = {p, s + 1, strreg_loc, strreg_nums_ct, strwht_loc};
          vRecordVariable(nStart, s - nStart);
          ++p;  // the stop character is matched by the next element
          break;
        }

        case '#': {
          int nRun = 0;
          while (s + nRun < nStrLen && bIsNumberChar(pcStr[s + nRun])) ++nRun;
          if (nRun < 1 || nRun > 19 || (nRun == 1 && pcStr[s] == '.')) {
            bBacktrack = true;
            break;
          }
          char acNum[20];
          std::memcpy(acNum, pcStr + s, static_cast<size_t>(nRun));
          acNum[nRun] = '\0';
          char* pcEnd = nullptr;
          strreg_num oNum;
          errno = 0;
          if (std::memchr(acNum, '.', static_cast<size_t>(nRun)) != nullptr) {
            oNum.type = 0;
            oNum.d = std::strtod(acNum, &pcEnd);
          } else {
            oNum.type = 1;
            oNum.l = std::strtol(acNum, &pcEnd, 10);
          }
          if (pcEnd == acNum || errno == ERANGE) {
            bBacktrack = true;
            break;
          }
          if (strreg_nums_ct >= kMaxRecords) return 1;
          strreg_nums[strreg_nums_ct++] = oNum;
          s += nRun;
          ++p;
          break;
        }

        case '.': {
          if (strwht_loc >= kMaxRecords) return 1;
          int nRun = 0;
          while (s + nRun < nStrLen && bIsWhite(pcStr[s + nRun])) ++nRun;
          strwht_locs[strwht_loc] = s;
          strwht_lens[strwht_loc] = nRun;
          ++strwht_loc;
          s += nRun;
          ++p;
          break;
        }

        case '\\':
          ++p;
          if (p < nPatLen) {
            if (pcPat[p] == pcStr[s]) {
              ++p;
              ++s;
            } else {
              bBacktrack = true;
            }
          }
          break;

        default:
          if (c == pcStr[s]) {
            if (p == 0) first_pat_loc = s;
            ++p;
            ++s;
          } else {
            bBacktrack = true;
          }
          break;
      }
    }

    if (bBacktrack) {
      const tChoicePoint* poTop = nullptr;
      while (nStack > 0 && poTop == nullptr) {
        const tChoicePoint& oCandidate = aoStack[--nStack];
        if (abResumed.empty())
          abResumed.assign(static_cast<size_t>(kMaxRecords) * (static_cast<size_t>(nStrLen) + 1), false);
        const size_t nKey = static_cast<size_t>(oCandidate.nVars) * (static_cast<size_t>(nStrLen) + 1) +
                            static_cast<size_t>(oCandidate.nStr);
        if (abResumed[nKey]) continue;
        abResumed[nKey] = true;
        poTop = &oCandidate;
      }
      if (poTop == nullptr) return 1;
      const tChoicePoint& oTop = *poTop;
      p = oTop.nPat;
      s = oTop.nStr;
      strreg_loc = oTop.nVars;
      strreg_nums_ct = oTop.nNums;
      strwht_loc = oTop.nWhite;
    }
  }
}

int Stringreg::nLoadString(int nVarnum, Cstring& sBuf) {
  if (nVarnum < 0 || nVarnum >= strreg_loc || nVarnum >= kMaxRecords) return 1;
  const int nStart = strreg_locs[nVarnum];
  const int nLen = strreg_lens[nVarnum];
  if (nStart < 0 || nLen < 0 || nStart > strreg_str.length() - nLen) return 1;
  sBuf.append(strreg_str.string() + nStart, nLen);
  return 0;
}

int Stringreg::nLoadInt(int nVarnum, int& nValue) {
  if (nVarnum < 0 || nVarnum >= strreg_nums_ct || nVarnum >= kMaxRecords) return 1;
  const strreg_num& oNum = strreg_nums[nVarnum];
  if (oNum.type == 1) {
    if (oNum.l < INT_MIN || oNum.l > INT_MAX) return 1;
    nValue = static_cast<int>(oNum.l);
  } else {
    // Truncation toward zero must land inside the int range.
    if (!(oNum.d > static_cast<double>(INT_MIN) - 1.0 &&
          oNum.d < static_cast<double>(INT_MAX) + 1.0))
      return 1;
    nValue = static_cast<int>(oNum.d);
  }
  return 0;
}

int Stringreg::nLoadFloat(int nVarnum, float& fValue) {
  if (nVarnum < 0 || nVarnum >= strreg_nums_ct || nVarnum >= kMaxRecords) return 1;
  const strreg_num& oNum = strreg_nums[nVarnum];
  fValue = (oNum.type == 1) ? static_cast<float>(oNum.l) : static_cast<float>(oNum.d);
  return 0;
}

int Stringreg::nPrint(const Cstring& sFormat, Cstring& sBuf) {
  // Built apart so that sBuf may be the format itself.
  Cstring sOut;
  const char* pcFmt = sFormat.string();
  const int nFmtLen = sFormat.length();
  int nNextVar = 0;
  int nNextWhite = 0;
  int nStatus = 0;

  for (int i = 0; i < nFmtLen && nStatus == 0; ++i) {
    const char c = pcFmt[i];
    if (c == '*' || c == '?') {
      if (nLoadString(nNextVar++, sOut) != 0) nStatus = 1;
      continue;
    }
    if (c != '%') {
      sOut.append(c, 1);
      continue;
    }
    const char cRef = (i + 1 < nFmtLen) ? pcFmt[++i] : '\0';
    if (cRef == '.') {
      if (nNextWhite >= strwht_loc || nNextWhite >= kMaxRecords) {
        nStatus = 1;
      } else {
        const int nStart = strwht_locs[nNextWhite];
        const int nLen = strwht_lens[nNextWhite];
        ++nNextWhite;
        if (nStart < 0 || nLen < 0 || nStart > strreg_str.length() - nLen)
          nStatus = 1;
        else
          sOut.append(strreg_str.string() + nStart, nLen);
      }
    } else if (cRef == '#') {
      const char cDigit = (i + 1 < nFmtLen) ? pcFmt[++i] : '\0';
      const int nNum = cDigit - '0';
      if (cDigit < '0' || cDigit > '9' || nNum >= strreg_nums_ct) {
        nStatus = 1;
      } else {
        char acNum[400];
        const strreg_num& oNum = strreg_nums[nNum];
        if (oNum.type == 1)
          std::snprintf(acNum, sizeof(acNum), "%ld", oNum.l);
        else
          std::snprintf(acNum, sizeof(acNum), "%lf", oNum.d);
        sOut.append(acNum);
      }
    } else if (cRef == '0') {
      sOut.append(strreg_str.string(), strreg_str.length());
    } else if (cRef >= '1' && cRef <= '9') {
      if (nLoadString(cRef - '1', sOut) != 0) nStatus = 1;
    } else {
      nStatus = 1;
    }
  }
  sBuf = sOut;
  return nStatus;
}

int Stringreg::nGetPatternStart() {
  if (strreg_loc > 0 && strreg_locs[0] < first_pat_loc) return strreg_locs[0];
  return first_pat_loc;
}

bool NQSString::bRegularMatch(const NQSString& sPattern) const {
  // One matcher for the whole process, made at the first call.
  static Stringreg s_oMatcher;
  return s_oMatcher.nParse(*this, sPattern) == 0;
}
