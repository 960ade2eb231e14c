// Command line, text wrapping, tokens, tables and formatted printing.

#include "pomrixsys_cmdline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "pomrixsys_fd.h"

Cstring g_sCommandLine;
Cstring g_sModifiedCommandLine;
itr<char*> g_apcModifiedCommandLine;
Cstring* g_psPrintfLog = nullptr;

const double g_fTableAverage = 1.123456e-90;
const double g_fTableMax = 2.123456e-90;
const double g_fTableMin = 3.123456e-90;
const double g_fTableSum = 4.123456e-90;

namespace {

const char* pcArg(char** argv, int i) { return argv[i] ? argv[i] : ""; }

}  // namespace

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

Cstring sGetCommandLine(int argc, char** argv, int nMaxWidth) {
  g_sCommandLine = "";
  Cstring sResult;
  if (argc <= 0 || argv == nullptr) return sResult;

  for (int i = 0; i < argc; ++i) {
    g_sCommandLine += pcArg(argv, i);
    g_sCommandLine += ' ';
  }

  sResult = pcArg(argv, 0);
  long long nLineLength = sResult.length();
  for (int i = 1; i < argc; ++i) {
    const char* pcPiece = pcArg(argv, i);
    const long long nPieceLength = 1 + static_cast<long long>(std::strlen(pcPiece));
    if (nMaxWidth != 0 && nLineLength + nPieceLength > nMaxWidth) {
      sResult += " \\\n   ";
      nLineLength = 3;
    }
    sResult += ' ';
    sResult += pcPiece;
    nLineLength += nPieceLength;
  }
  return sResult;
}

namespace {

// Words of one recorded line of a log's command-line section: the text
// before the first blank is dropped, the rest is cut at blanks, newlines are
// removed and empty words ignored; a lone "\" marks the line as continued.
// Returns the number of words added.
int nAddLogLineWords(const Cstring& sLine, std::vector<std::string>& asWords,
                     bool& bContinued) {
  bContinued = false;
  const char* pc = sLine.string();
  const int nLength = sLine.length();
  const int nBlank = sLine.find(' ');
  if (nBlank < 0) return 0;
  int nAdded = 0;
  std::string sWord;
  for (int i = nBlank + 1; i <= nLength; ++i) {
    const char c = (i < nLength) ? pc[i] : ' ';
    if (c != ' ') {
      if (c != '\n') sWord += c;
      continue;
    }
    if (sWord == "\\") {
      bContinued = true;
    } else if (!sWord.empty()) {
      asWords.push_back(sWord);
      ++nAdded;
    }
    sWord.clear();
  }
  return nAdded;
}

}  // namespace

namespace {

// Opens a fixed-name output file in the current directory for writing from
// its start.  A symbolic link planted under the name is not followed, and
// an existing file is only truncated when it is a regular file of this
// user with no other name; anything else is refused (null, with a warning).
FILE* pFOpenOwnOutput(const char* pcName) {
  int nFd = nOpenKept(pcName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (nFd < 0) {
    if (errno == ELOOP)
      std::printf("WARNING: %s not written: the name is a symbolic link!\n", pcName);
    else if (errno == ENXIO)
      std::printf("WARNING: %s not written: not a regular file of this user!\n", pcName);
    return nullptr;
  }
  struct stat st;
  if (::fstat(nFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1 || ::ftruncate(nFd, 0) != 0) {
    std::printf("WARNING: %s not written: not a regular file of this user!\n", pcName);
    ::close(nFd);
    return nullptr;
  }
  int nFlags = ::fcntl(nFd, F_GETFL);
  if (nFlags >= 0) ::fcntl(nFd, F_SETFL, nFlags & ~O_NONBLOCK);
  FILE* pF = ::fdopen(nFd, "w");
  if (pF == nullptr) ::close(nFd);
  return pF;
}

}  // namespace

int nModifyCommandLine(unsigned int& nArgc, char*** pargv) {
  if (nArgc != 2 || pargv == nullptr || *pargv == nullptr || (*pargv)[1] == nullptr)
    return 0;
  const Cstring sLogName((*pargv)[1]);
  if (!sLogName.contains(".log")) return 0;

  FILE* pFLog = pFopenKept(sLogName.string(), "r");
  if (pFLog == nullptr) return 0;

  // Lines are read whole, whatever their length, so that a long recorded
  // line keeps its words intact; at most 200 lines are read.
  const int nMaxLines = 200;
  std::vector<std::string> asWords;
  Cstring sLine;
  bool bRecording = false;
  for (int nLine = 0; nLine < nMaxLines; ++nLine) {
    if (sLine.nRead(pFLog) != 0 || sLine.length() == 0) break;
    if (!bRecording) {
      bRecording = sLine.contains("Command line:");
      continue;
    }
    bool bContinued = false;
    const int nAdded = nAddLogLineWords(sLine, asWords, bContinued);
    if (nAdded == 0 || !bContinued) break;
  }
  std::fclose(pFLog);

  if (asWords.empty()) return 0;

  std::printf("INFO:  Log file '%s' is for Pomrix module '%s'!\n", sLogName.string(),
              asWords[0].c_str());

  // The arguments one after the other, each ending in a NUL; the pointers
  // are taken once the text is complete, so its buffer no longer moves.
  // The text is gathered first and copied into the string once: appending
  // word by word would move the whole text at each word.
  std::string sArguments;
  std::vector<int> anStart;
  anStart.reserve(asWords.size());
  for (const std::string& sWord : asWords) {
    anStart.push_back(static_cast<int>(sArguments.size()));
    sArguments += sWord;
    sArguments += '\0';
  }
  g_sModifiedCommandLine.assign(' ', static_cast<int>(sArguments.size()));
  for (size_t i = 0; i < sArguments.size(); ++i)
    g_sModifiedCommandLine.SetAt(static_cast<int>(i), sArguments[i]);
  char* pcBase = const_cast<char*>(g_sModifiedCommandLine.string());
  const int nCount = static_cast<int>(asWords.size());
  g_apcModifiedCommandLine.clear();
  for (int i = 0; i < nCount; ++i) g_apcModifiedCommandLine.add(pcBase + anStart[i]);
  // A null pointer after the last argument, outside the array's size.
  g_apcModifiedCommandLine.increase(nCount + 1);
  g_apcModifiedCommandLine.d[nCount] = nullptr;

  nArgc = static_cast<unsigned int>(nCount);
  *pargv = g_apcModifiedCommandLine.d;

  FILE* pFCmd = pFOpenOwnOutput("logcmd");
  if (pFCmd != nullptr) {
    for (const std::string& sWord : asWords) {
      std::fputs(sWord.c_str(), pFCmd);
      std::fputc(' ', pFCmd);
    }
    std::fputc('\n', pFCmd);
    std::fclose(pFCmd);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Re-wrapping and tokens
// ---------------------------------------------------------------------------

Cstring sTabFormat(const Cstring& sString, int nTabCount, int nMaxWidth) {
  static Cstring s_sResult;
  static Cstring s_sIndent;
  if (nTabCount < 0) nTabCount = 0;
  s_sIndent = replicate(' ', nTabCount);
  s_sResult = s_sIndent;

  const char* pc = sString.string();
  const int nLength = sString.length();
  long long nWidth = nTabCount;
  int nBreakInResult = -1;  // place of the line's last blank in the result
  int nBreakInText = -1;    // and in the text
  int i = 0;
  while (i < nLength) {
    const char c = pc[i];
    if (c == '\n') {
      s_sResult += '\n';
      s_sResult += s_sIndent;
      nWidth = nTabCount;
      nBreakInResult = nBreakInText = -1;
      ++i;
    } else if (c == ' ') {
      nBreakInResult = s_sResult.length();
      nBreakInText = i;
      s_sResult += ' ';
      ++nWidth;
      ++i;
    } else if (nWidth <= nMaxWidth || nBreakInResult < 0) {
      s_sResult.append(c, 1);
      ++nWidth;
      ++i;
    } else {
      // Break the line at its last blank and read the text again from the
      // character after that blank.
      s_sResult.remove(nBreakInResult, -1);
      s_sResult += '\n';
      s_sResult += s_sIndent;
      nWidth = nTabCount;
      i = nBreakInText + 1;
      nBreakInResult = nBreakInText = -1;
    }
  }
  return s_sResult;
}

int nTokenize(Cstring& sStringIn, std::vector<Cstring>& asTokensOut,
              std::vector<Cstring>* pasSymbols) {
  asTokensOut.clear();
  const int nLength = sStringIn.length();
  auto bIsSeparator = [](char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '\0';
  };

  std::vector<Cstring> asWords;
  {
    const char* pc = sStringIn.string();
    int i = 0;
    while (i < nLength) {
      while (i < nLength && bIsSeparator(pc[i])) ++i;
      const int nStart = i;
      while (i < nLength && !bIsSeparator(pc[i])) ++i;
      if (i > nStart) asWords.push_back(Cstring(pc + nStart, i - nStart));
    }
  }
  for (int i = 0; i < nLength; ++i)
    if (bIsSeparator(sStringIn.GetAt(i))) sStringIn.SetAt(i, '\0');

  for (const Cstring& sWord : asWords) {
    if (pasSymbols == nullptr || pasSymbols->empty()) {
      asTokensOut.push_back(sWord);
      continue;
    }
    const int nWordLength = sWord.length();
    int nPos = 0;
    while (nPos < nWordLength) {
      int nBest = -1;
      size_t nBestSymbol = 0;
      for (size_t j = 0; j < pasSymbols->size(); ++j) {
        const Cstring& sSymbol = (*pasSymbols)[j];
        if (sSymbol.length() == 0) continue;  // would match everywhere
        const int nAt = sWord.find(sSymbol, nPos);
        if (nAt >= 0 && (nBest < 0 || nAt < nBest)) {
          nBest = nAt;
          nBestSymbol = j;
        }
      }
      if (nBest < 0) {
        asTokensOut.push_back(sWord.from(nPos));
        break;
      }
      if (nBest > nPos) asTokensOut.push_back(sWord.substr(nPos, nBest - nPos));
      const Cstring& sSymbol = (*pasSymbols)[nBestSymbol];
      asTokensOut.push_back(sSymbol);
      nPos = nBest + sSymbol.length();
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

namespace {

// One piece of a column format: plain text, or a printf format holding one
// conversion that takes a value of the given kind.
struct TableFragment {
  std::string sText;  // plain text, or the format of one conversion
  char cType;         // 0: plain text; 'c', 'd' or 'f': takes a value
};

// True when the text between "%" and the conversion character is a valid
// printf specification without "*": flags, then a width, then optionally "."
// and a precision ("%-08.3f", "%.f"). "%.-5f", "%5.3.2f" or "%..f" are not.
bool bIsConversionSpec(const std::string& sSpec) {
  size_t i = sSpec.find_first_not_of("-+ #0");
  if (i == std::string::npos) return true;
  while (i < sSpec.size() && sSpec[i] >= '0' && sSpec[i] <= '9') ++i;
  if (i < sSpec.size() && sSpec[i] == '.') {
    ++i;
    while (i < sSpec.size() && sSpec[i] >= '0' && sSpec[i] <= '9') ++i;
  }
  return i == sSpec.size();
}

// Cuts a column format into fragments. A fragment ends at the first "%",
// "c", "f" or "d" after its first "%"; only "%%" and conversions made of
// flags, width, precision, an optional "l" and "c", "d" or "f" are taken,
// so a fragment never asks printf for other arguments. False when the
// format cannot be used.
bool bCutTableFormat(const Cstring& sFormat, std::vector<TableFragment>& aoFragments) {
  std::string sRest(sFormat.string(), static_cast<size_t>(sFormat.length()));
  for (;;) {
    const size_t nPercent = sRest.find('%');
    if (nPercent == std::string::npos) break;
    const size_t nEnd = sRest.find_first_of("%cfd", nPercent + 1);
    if (nEnd == std::string::npos) return false;
    const char cEnd = sRest[nEnd];
    std::string sSpec = sRest.substr(nPercent + 1, nEnd - nPercent - 1);
    if (cEnd == '%') {
      if (!sSpec.empty()) return false;
      aoFragments.push_back({sRest.substr(0, nPercent) + "%", 0});
    } else {
      if (!sSpec.empty() && sSpec.back() == 'l') sSpec.pop_back();
      if (!bIsConversionSpec(sSpec)) return false;
      aoFragments.push_back({sRest.substr(0, nPercent + 1) + sSpec + cEnd, cEnd});
    }
    sRest.erase(0, nEnd + 1);
  }
  aoFragments.push_back({sRest, 0});
  return true;
}

// A double truncated to an int; values outside the int range give its
// nearest end, a NaN gives 0.
int nTruncateToInt(double dValue) {
  if (std::isnan(dValue)) return 0;
  if (dValue >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (dValue <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(dValue);
}

template <class T>
void vAppendFormatted(std::string& sOut, const std::string& sFormat, T tValue) {
  char acSmall[128];
  const int nNeeded = std::snprintf(acSmall, sizeof(acSmall), sFormat.c_str(), tValue);
  if (nNeeded < 0) return;
  if (static_cast<size_t>(nNeeded) < sizeof(acSmall)) {
    sOut.append(acSmall, static_cast<size_t>(nNeeded));
    return;
  }
  std::vector<char> acBig(static_cast<size_t>(nNeeded) + 1);
  std::snprintf(acBig.data(), acBig.size(), sFormat.c_str(), tValue);
  sOut.append(acBig.data(), static_cast<size_t>(nNeeded));
}

}  // namespace

int nPrintTable(Cstring& sTableTitle, std::vector<Cstring>& asTableHeaders,
                std::vector<Cstring>& asTableFormat, itr<double>& afValues,
                bool bLastRowIsSummary) {
  (void)bLastRowIsSummary;

  // Formats first: nothing is printed when they or the values do not fit.
  std::vector<std::vector<TableFragment>> aaoColumns(asTableFormat.size());
  size_t nFragments = 0;
  int nDataColumns = 0;
  for (size_t j = 0; j < asTableFormat.size(); ++j) {
    if (!bCutTableFormat(asTableFormat[j], aaoColumns[j])) return 1;
    nFragments += aaoColumns[j].size();
    for (const TableFragment& oFragment : aaoColumns[j])
      if (oFragment.cType != 0) ++nDataColumns;
  }
  const int nValues = afValues.size();
  if (nFragments == 0 || nDataColumns == 0 || nValues % nDataColumns != 0) return 1;
  const int nRows = nValues / nDataColumns;

  // Headers: first and second row of each, and the table width.
  std::string sHeader1, sHeader2;
  long long nTableWidth = 0;
  for (const Cstring& sHeader : asTableHeaders) {
    const Cstring sFirst = sHeader.before('\n');
    const Cstring sSecond = sHeader.after('\n');
    sHeader1.append(sFirst.string(), static_cast<size_t>(sFirst.length()));
    sHeader2.append(sSecond.string(), static_cast<size_t>(sSecond.length()));
    if (sSecond.length() < sFirst.length())
      sHeader2.append(static_cast<size_t>(sFirst.length() - sSecond.length()), ' ');
    nTableWidth += sFirst.length();
  }
  const std::string sDashes(static_cast<size_t>(nTableWidth), '-');

  std::string sOut;
  sOut.append(sTableTitle.string(), static_cast<size_t>(sTableTitle.length()));
  sOut += '\n';
  sOut += sDashes + '\n';
  sOut += sHeader1 + '\n';
  sOut += sHeader2 + '\n';
  sOut += sDashes + '\n';

  // Running summaries of each data column over the rows printed so far.
  std::vector<double> adSum(static_cast<size_t>(nDataColumns), 0.0);
  std::vector<double> adMax(static_cast<size_t>(nDataColumns), 0.0);
  std::vector<double> adMin(static_cast<size_t>(nDataColumns), 0.0);

  for (int nRow = 0; nRow < nRows; ++nRow) {
    if (nRow == nRows - 1 && nRows >= 2) sOut += sDashes + '\n';
    int nColumn = 0;
    for (const std::vector<TableFragment>& aoFragments : aaoColumns) {
      for (const TableFragment& oFragment : aoFragments) {
        if (oFragment.cType == 0) {
          sOut += oFragment.sText;
          continue;
        }
        const size_t k = static_cast<size_t>(nColumn);
        double dValue = afValues.d[static_cast<size_t>(nRow) * nDataColumns + k];
        if (dValue == g_fTableAverage)
          dValue = (nRow > 0) ? adSum[k] / nRow : 0.0;
        else if (dValue == g_fTableMax)
          dValue = (nRow > 0) ? adMax[k] : 0.0;
        else if (dValue == g_fTableMin)
          dValue = (nRow > 0) ? adMin[k] : 0.0;
        else if (dValue == g_fTableSum)
          dValue = adSum[k];
        // Later summary rows see the value as printed.
        adSum[k] += dValue;
        if (nRow == 0 || dValue > adMax[k]) adMax[k] = dValue;
        if (nRow == 0 || dValue < adMin[k]) adMin[k] = dValue;

        if (oFragment.cType == 'f')
          vAppendFormatted(sOut, oFragment.sText, dValue);
        else if (oFragment.cType == 'd')
          vAppendFormatted(sOut, oFragment.sText, nTruncateToInt(dValue));
        else
          vAppendFormatted(sOut, oFragment.sText,
                           static_cast<int>(static_cast<char>(nTruncateToInt(dValue))));
        ++nColumn;
      }
    }
    sOut += '\n';
  }
  sOut += sDashes + '\n';

  std::fwrite(sOut.data(), 1, sOut.size(), stdout);
  return 0;
}

// ---------------------------------------------------------------------------
// Formatted printing
// ---------------------------------------------------------------------------

int lprintf(const char* pcFormat, ...) {
  if (pcFormat == nullptr) return -1;
  va_list vaArgs;
  va_start(vaArgs, pcFormat);
  va_list vaCopy;
  va_copy(vaCopy, vaArgs);
  const int nLength = std::vsnprintf(nullptr, 0, pcFormat, vaArgs);
  va_end(vaArgs);
  if (nLength < 0) {
    va_end(vaCopy);
    return -1;
  }
  std::vector<char> acText(static_cast<size_t>(nLength) + 1);
  std::vsnprintf(acText.data(), acText.size(), pcFormat, vaCopy);
  va_end(vaCopy);

  std::fwrite(acText.data(), 1, static_cast<size_t>(nLength), stdout);
  if (g_psPrintfLog != nullptr) {
    // The text may hold NUL characters (a "%c" of 0): copy it piece by piece.
    const char* pc = acText.data();
    const char* pcEnd = pc + nLength;
    while (pc < pcEnd) {
      const size_t nPiece = strnlen(pc, static_cast<size_t>(pcEnd - pc));
      g_psPrintfLog->append(pc, static_cast<int>(nPiece));
      pc += nPiece;
      if (pc < pcEnd) {
        g_psPrintfLog->append('\0', 1);
        ++pc;
      }
    }
  }
  return nLength;
}
