// Reflection list: embedded header text, comments and the processing log
// carried in binary reflection files.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Cimage_header.h"
#include "Creflnlist.h"
#include "pomrixsys.h"

namespace {

// Tokens of a text split at blanks and tabs (a newline stays a character of
// its token, so a lone newline is a token of its own).
std::vector<std::string> vecTokens(const char* pc) {
  // A NULL pointer gives an empty vector. For "a \n b\n" the tokens are "a", "\n" and "b\n": only
  // a newline with blanks on both sides stands alone.
  std::vector<std::string> vec;
  std::string sTok;
  for (; pc != NULL && *pc != '\0'; pc++) {
    if (*pc == ' ' || *pc == '\t') {
      if (!sTok.empty()) vec.push_back(sTok);
      sTok.clear();
    } else {
      sTok += *pc;
    }
  }
  if (!sTok.empty()) vec.push_back(sTok);
  return vec;
}

}  // namespace

int Creflnlist::nEraseExtra() {
  m_sChildLog = "";
  m_sCommentLog = "";
  m_sEmbeddedHeader = "";
  return 0;
}

// The input holds two zero-terminated texts back to back, the log and then the header, so both
// terminators must be present. The comment text is left alone in either case.
int Creflnlist::nParseExtra(char* pcInputLog) {
  if (pcInputLog == NULL) {
    m_sChildLog = "";
    m_sEmbeddedHeader = "";
    return 0;
  }
  m_sChildLog = pcInputLog;
  // For "ab", a zero byte and "X=1;", strlen gives 2 and the header text starts at offset 3.
  m_sEmbeddedHeader = pcInputLog + std::strlen(pcInputLog) + 1;
  return 0;
}

// The caller must delete the result. An empty text gives an empty header, not NULL, so NULL means
// a failed parse and nPutHeaderInfo can start from a list that has no header yet.
Cimage_header* Creflnlist::poGetHeader() {
  Cimage_header* poHeader = new Cimage_header();
  if (m_sEmbeddedHeader.length() == 0) return poHeader;
  Cstring sText = m_sEmbeddedHeader;
  if (poHeader->nParse(sText, false) != 0) {
    delete poHeader;
    return NULL;
  }
  return poHeader;
}

// Rebuilds the whole embedded text from the parsed header plus the keywords copied from oHeader.
// The member is assigned only at the end, so a failure keeps the old text.
int Creflnlist::nPutHeaderInfo(Cimage_header& oHeader, Cstring sPattern, bool bDeleteOld) {
  Cimage_header* poHeader = poGetHeader();
  if (poHeader == NULL) return 1;
  if (bDeleteOld) poHeader->nDeleteMask(sPattern);
  poHeader->nCopyMask(oHeader, sPattern);
  std::vector<Cstring> vecKeywords;
  if (poHeader->nFindKeywordMask(Cstring("*"), vecKeywords) != 0) {
    delete poHeader;
    return 1;
  }
  Cstring sText;
  for (size_t i = 0; i < vecKeywords.size(); i++) {
    Cimage_header::tKeywordMap::const_iterator it = poHeader->m_oKeywords.find(vecKeywords[i]);
    if (it == poHeader->m_oKeywords.end()) continue;
    const Cstring& sValue = it->second;
    int nNewline = sValue.find('\n');
    // A newline is accepted only as the last character of a value: "ab\n" is kept, while "a\nb" is
    // left out of the new text.
    if (nNewline >= 0 && nNewline + 1 < sValue.length()) continue;
    sText += vecKeywords[i];
    sText += "=";
    sText += sValue;
    sText += ";\n";
  }
  delete poHeader;
  m_sEmbeddedHeader = sText;
  return 0;
}

// The blanks around each newline matter: vecTokens then returns it as a token of its own, which is
// where nGenerateLog ends a remark.
int Creflnlist::nLogComment(const Cstring& sLog, bool bAdd) {
  if (bAdd && m_sCommentLog.length() == 0)
    m_sCommentLog = Cstring(" \n ") + sLog + " \n ";
  else
    m_sCommentLog = sLog + " \n ";
  return 0;
}

// Builds the log text in sLogbuf without changing the stored logs. A new entry at level 0 comes
// first, followed by the entries of m_sChildLog; nDisplayLog reads the same layout back.
int Creflnlist::nGenerateLog(Cstring& sLogbuf, const Cstring& sFilename,
                             tagBinary_Ref_Header& oBinaryHeader) {
  // By default an entry is added unless the environment variable is set to a non-empty value.
  // Without a new entry the older ones keep their levels.
  bool bAdd = (m_eWriteLog == eLogoutput_log) ||
              (m_eWriteLog == eLogoutput_default && sGetEnv("POMRIX_REFLN_NOLOG").length() == 0);
  std::string sOut;
  char acNum[32];
  if (bAdd) {
    sOut += "0 FIELDS ";
    sOut += sFilename.string();
    snprintf(acNum, sizeof(acNum), " %d ", m_nNumReflns);
    sOut += acNum;
    for (int i = 0; i < 3; i++) {
      snprintf(acNum, sizeof(acNum), "%d ", static_cast<int>(oBinaryHeader.a3nFields[i]));
      sOut += acNum;
    }
    // nDisplayLog reads as many names as the three counts add up to, so this text must hold
    // exactly that many tokens.
    sOut += tagBinary_Ref_Header::ms_sFields.string();

    if (g_sCommandLine.length() > 0) {
      std::vector<std::string> vecWords;
      std::string sWord;
      // The end of the string is tested inside the loop so that the last word is stored before
      // leaving.
      for (const char* pc = g_sCommandLine.string(); ; pc++) {
        if (*pc == '\0' || *pc == ' ' || *pc == '\t' || *pc == '\n') {
          if (!sWord.empty()) vecWords.push_back(sWord);
          sWord.clear();
          if (*pc == '\0') break;
        } else {
          sWord += *pc;
        }
      }
      if (!vecWords.empty()) {
        // The directory goes first, so that a dot in a folder name cannot cut the program name:
        // "/opt/v1.2/prog.exe" becomes "prog".
        std::string sProg = vecWords[0];
        size_t nSep = sProg.find_last_of("\\/");
        if (nSep != std::string::npos) sProg = sProg.substr(nSep + 1);
        size_t nDot = sProg.find('.');
        if (nDot != std::string::npos) sProg = sProg.substr(0, nDot);
        // The count includes the program itself: "prog a b" gives "PROG 3 prog a b ".
        snprintf(acNum, sizeof(acNum), "PROG %d ", static_cast<int>(vecWords.size()));
        sOut += acNum;
        sOut += sProg + " ";
        for (size_t i = 1; i < vecWords.size(); i++) sOut += vecWords[i] + " ";
      }
    }

    if (m_sCommentLog.length() > 0) {
      std::vector<std::string> vecTok = vecTokens(m_sCommentLog.string());
      std::vector<std::string> vecComment;
      // The index runs one past the last token so that a remark without a closing newline is still
      // written; the size test must come before vecTok[i] is read. The comment " \n one two \n "
      // gives " REM 2 one two ".
      for (size_t i = 0; i <= vecTok.size(); i++) {
        if (i == vecTok.size() || vecTok[i] == "\n") {
          if (!vecComment.empty()) {
            snprintf(acNum, sizeof(acNum), " REM %d ", static_cast<int>(vecComment.size()));
            sOut += acNum;
            for (size_t w = 0; w < vecComment.size(); w++) sOut += vecComment[w] + " ";
          }
          vecComment.clear();
        } else {
          vecComment.push_back(vecTok[i]);
        }
      }
    }
    // This lone newline token closes the entry; the loop below and nDisplayLog both rely on it to
    // find the next level number.
    sOut += " \n ";
  }

  // The older entries, their levels raised by one when an entry was added.
  std::vector<std::string> vecOld = vecTokens(m_sChildLog.string());
  bool bLevelNext = true;
  for (size_t i = 0; i < vecOld.size(); i++) {
    if (vecOld[i] == "\n") {
      sOut += " \n ";
      bLevelNext = true;
    } else if (bLevelNext) {
      // The first token of each older entry is its level, so "0 FIELDS" becomes "1 FIELDS" beneath
      // a new entry.
      snprintf(acNum, sizeof(acNum), "%d ", std::atoi(vecOld[i].c_str()) + (bAdd ? 1 : 0));
      sOut += acNum;
      bLevelNext = false;
    } else {
      sOut += vecOld[i] + " ";
    }
  }
  sLogbuf = sOut.c_str();
  return 0;
}

int Creflnlist::nDisplayLog(int nVerbose) {
  printf("\nReflection Log\n--------------\n");
  std::vector<std::string> vecTok = vecTokens(m_sChildLog.string());
  size_t nPos = 0;
  bool bBad = false;
  // Running out of tokens inside an entry marks the log as bad.
  auto bNext = [&](std::string& s) {
    if (nPos >= vecTok.size()) {
      bBad = true;
      return false;
    }
    s = vecTok[nPos++];
    return true;
  };
  // Looks at the next token without consuming it, so an absent FIELDS, PROG or REM section can be
  // passed over.
  auto bPeek = [&](const char* pc) { return nPos < vecTok.size() && vecTok[nPos] == pc; };
  auto bEndsInNewline = [](const std::string& s) { return !s.empty() && s.back() == '\n'; };

  std::string sTok;
  while (nPos < vecTok.size() && !bBad) {
    bNext(sTok);
    int nLevel = std::atoi(sTok.c_str());
    if (nLevel < 0) {
      bBad = true;
      break;
    }
    // Four columns per level up to 5, then a fixed 24: level 3 gives 12, level 5 gives 20, level 9
    // gives 24.
    int nIndent = (nLevel > 5) ? 24 : 4 * nLevel;
    std::string sText;
    if (bPeek("FIELDS")) {
      nPos++;
      std::string sName, sCount, asF[3];
      if (!bNext(sName) || !bNext(sCount) || !bNext(asF[0]) || !bNext(asF[1]) || !bNext(asF[2]))
        break;
      sText += "Name:    " + sName + " ( " + sCount + " Reflns) ( ";
      for (int i = 0; i < 3; i++) sText += asF[i] + " ";
      sText += ") ";
      long nNames = std::atol(asF[0].c_str()) + std::atol(asF[1].c_str()) + std::atol(asF[2].c_str());
      if (nNames < 0) nNames = 0;
      if (nVerbose > 1) sText += " \nFields:  ";
      // The names are consumed even when they are not shown, since the PROG test below must see
      // the token after them. Counts 3, 2 and 1 consume six tokens.
      for (long i = 0; i < nNames; i++) {
        if (!bNext(sTok)) break;
        if (nVerbose > 1) sText += sTok + " ";
      }
      if (bBad) break;
    } else {
      sText += "Name: ??? ";
    }
    if (nVerbose >= 1 && !bEndsInNewline(sText)) sText += " \n";
    if (bPeek("PROG")) {
      nPos++;
      std::string sCount, sProg;
      if (!bNext(sCount) || !bNext(sProg)) break;
      sText += "Program: " + sProg + " ";
      // The stored count includes the program name, which has already been read.
      long nArgs = std::atol(sCount.c_str()) - 1;
      for (long i = 0; i < nArgs; i++) {
        // This leaves only the inner loop; the bBad test after it ends the entry.
        if (!bNext(sTok)) break;
        if (nVerbose >= 1) sText += sTok + " ";
      }
      if (bBad) break;
      if (nVerbose >= 1) sText += " \n";
    } else {
      sText += "Program: ??? ";
    }
    while (bPeek("REM")) {
      nPos++;
      std::string sCount;
      if (!bNext(sCount)) break;
      if (!bEndsInNewline(sText)) sText += " \n";
      sText += "Remarks: ";
      long nWords = std::atol(sCount.c_str());
      for (long i = 0; i < nWords; i++) {
        if (!bNext(sTok)) break;
        sText += sTok + " ";
      }
      if (bBad) break;
    }
    // An entry that breaks off before this point is not printed, though the entries ahead of it
    // already have been.
    if (bBad) break;
    printf("%s\n", sTabFormat(Cstring(sText.c_str()), nIndent, 72).string());
    // Skip to the entry's newline token.
    for (;;) {
      // An entry without its closing newline token also counts as bad format, even though its text
      // has been printed.
      if (!bNext(sTok)) break;
      if (sTok == "\n") break;
    }
  }
  printf("\nEnd Log\n-------\n");
  if (bBad) {
    printf("Bad log format!\n");
    return 1;
  }
  return 0;
}
