// Reflection list files: the shared text header, text bodies, and binary
// bodies behind a 64-byte binary header (any byte order, or VAX floats).

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Creflnlist.h"
#include "pomrixsys.h"
#include "pomrixsys_fd.h"

const unsigned char tagBinary_Ref_Header::ms_pcId[15] = {0x1A, 0x0A, 0x0C, 0x0A, 0x04,
                                                         'P',  'O',  'M',  'R',  'I',
                                                         'X',  '_',  'B',  'I',  'N'};
const CReffloat tagBinary_Ref_Header::ms_fCodeFloat = 1234.2f;
const int tagBinary_Ref_Header::ms_nCodeInt = 1234;
bool tagBinary_Ref_Header::ms_bVax2IEEE = false;
bool tagBinary_Ref_Header::ms_bSwapFloat = false;
bool tagBinary_Ref_Header::ms_bSwapLong = false;
Cstring tagBinary_Ref_Header::ms_sFields;

namespace {

const int s_nMaxHeaderBytes = 10240;

int32_t nSwap32(int32_t n) {
  uint32_t u = static_cast<uint32_t>(n);
  u = (u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24);
  return static_cast<int32_t>(u);
}

// Whether field f (schema order) is written under the select array.
inline bool bWritten(const char* pcSelectIn, int f) {
  return pcSelectIn == NULL || pcSelectIn[f] == 0;
}

// The fields of a binary header that the reader puts into the machine's
// byte order when the file's integers are in the other one.
void vSwapHeaderInts(tagBinary_Ref_Header& o) {
  o.nNumRefs = nSwap32(o.nNumRefs);
  o.nMaxString = nSwap32(o.nMaxString);
  o.nExtraSize = nSwap32(o.nExtraSize);
  o.nVersion = nSwap32(o.nVersion);
  for (int i = 0; i < 3; i++) o.a3nFields[i] = nSwap32(o.a3nFields[i]);
}

// The writer of an earlier version, given a stream opened for appending,
// wrote the binary header a second time after the records: it meant to put
// the count of the records written into the header, but the stream put the
// 64 bytes at the end of the file. That copy is the file's own header byte
// for byte, but for its count, which is the number of records before it,
// and its extra size where the header was replaced in place since. Returns
// the copy's count when the last 64 bytes of the file are such a copy of
// oHeader, the file's header as nReadHeader decoded it (a count no larger
// than the header's, which counted the whole list, unless the header
// counts none), else -1. Whether that many records end where the copy
// begins is for the caller to check.
int64_t nHeaderCopyCount(FILE* pF, int64_t nFileSize, int64_t nDataSize,
                         const tagBinary_Ref_Header& oHeader) {
  tagBinary_Ref_Header oTail;
  const int64_t nSize = static_cast<int64_t>(sizeof(oTail));
  if (nDataSize < nSize || fseek(pF, static_cast<long>(nFileSize - nSize), SEEK_SET) != 0 ||
      fread(&oTail, 1, sizeof(oTail), pF) != sizeof(oTail))
    return -1;
  // Decoded as the header was, the copy equals it but for those two fields.
  if (tagBinary_Ref_Header::ms_bSwapLong) vSwapHeaderInts(oTail);
  const int64_t nCount = oTail.nNumRefs;
  oTail.nNumRefs = oHeader.nNumRefs;
  oTail.nExtraSize = oHeader.nExtraSize;
  if (std::memcmp(&oTail, &oHeader, sizeof(oTail)) != 0) return -1;
  if (nCount < 0 || (oHeader.nNumRefs != 0 && nCount > oHeader.nNumRefs)) return -1;
  return nCount;
}

// The text with its control characters and quotes written as C escapes,
// for messages.
std::string sEscaped(const char* pc) {
  std::string s;
  for (; *pc != '\0'; pc++) {
    const unsigned char c = static_cast<unsigned char>(*pc);
    if (c == '\n') s += "\\n";
    else if (c == '\t') s += "\\t";
    else if (c == '\r') s += "\\r";
    else if (c == '"' || c == '\\') s += std::string("\\") + static_cast<char>(c);
    else if (c < 0x20 || c == 0x7F) {
      char ac[8];
      snprintf(ac, sizeof(ac), "\\x%02X", c);
      s += ac;
    } else s += static_cast<char>(c);
  }
  return s;
}

bool bIsDecimal(const std::string& s) {
  if (s.empty() || s.size() > 9) return false;
  for (size_t i = 0; i < s.size(); i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Binary header
// ---------------------------------------------------------------------------

tagBinary_Ref_Header::tagBinary_Ref_Header() { std::memset(this, 0, sizeof(*this)); }

int tagBinary_Ref_Header::nLoadHeader(Creflnlist& oReflnlist, const char* pcSelectIn) {
  std::memset(this, 0, sizeof(*this));
  cSizeFloat = 4;
  cSizeInt = 4;
  nVersion = 0;
  nNumRefs = oReflnlist.nGetNumReflns();
  const int nI = oReflnlist.m_nIntReflnFields;
  const int nF = oReflnlist.m_nFloatReflnFields;
  const int nS = oReflnlist.m_nCstringReflnFields;
  ms_sFields = "";
  for (int i = 0; i < nI; i++)
    if (bWritten(pcSelectIn, i)) {
      a3nFields[0]++;
      ms_sFields += oReflnlist.m_psIntNames[i] + " ";
    }
  for (int i = 0; i < nF; i++)
    if (bWritten(pcSelectIn, nI + i)) {
      a3nFields[1]++;
      ms_sFields += oReflnlist.m_psFloatNames[i] + " ";
    }
  int nMax = 100;
  for (int i = 0; i < nS; i++)
    if (bWritten(pcSelectIn, nI + nF + i)) {
      a3nFields[2]++;
      ms_sFields += oReflnlist.m_psCstringNames[i] + " ";
      for (int r = 0; r < oReflnlist.nGetNumReflns(); r++) {
        int nLen = static_cast<int>(std::strlen(oReflnlist[r].pcGetField(i))) + 1;
        if (nLen > nMax) nMax = nLen;
      }
    }
  nMaxString = nMax;
  nExtraSize = 0;
  std::memcpy(a16cSampleFloat, &ms_fCodeFloat, 4);
  int32_t nCode = ms_nCodeInt;
  std::memcpy(a16cSampleInt, &nCode, 4);
  return 0;
}

int tagBinary_Ref_Header::nWriteHeader(FILE* pFOut) {
  fwrite("\n\n", 1, 2, pFOut);
  fwrite(ms_pcId, 1, sizeof(ms_pcId), pFOut);
  fwrite(this, 1, sizeof(*this), pFOut);
  return 0;
}

bool tagBinary_Ref_Header::bRewriteAt(FILE* pFOut, long lPos) {
  const long lEnd = ftell(pFOut);
  return lEnd >= 0 && lPos >= 0 && fseek(pFOut, lPos, SEEK_SET) == 0 &&
         fwrite(this, 1, sizeof(*this), pFOut) == sizeof(*this) &&
         fseek(pFOut, lEnd, SEEK_SET) == 0;
}

int tagBinary_Ref_Header::nWrite(FILE* pFOut, Crefln& oRefln, const char* pcSelectIn) {
  Creflnlist* poList = oRefln.m_poReflnlist;
  if (poList == NULL || !oRefln.bWrittenUnder(pcSelectIn)) return 0;
  static std::vector<char> s_acRecord;  // grow-only record buffer
  s_acRecord.clear();
  const int nI = poList->m_nIntReflnFields;
  const int nF = poList->m_nFloatReflnFields;
  const int nS = poList->m_nCstringReflnFields;
  char ac[4];
  for (int i = 0; i < nI; i++)
    if (bWritten(pcSelectIn, i)) {
      int32_t n = oRefln.nGetField(i);
      std::memcpy(ac, &n, 4);
      s_acRecord.insert(s_acRecord.end(), ac, ac + 4);
    }
  for (int i = 0; i < nF; i++)
    if (bWritten(pcSelectIn, nI + i)) {
      float f = oRefln.fGetField(i);
      std::memcpy(ac, &f, 4);
      s_acRecord.insert(s_acRecord.end(), ac, ac + 4);
    }
  size_t nStringBytes = 0;
  for (int i = 0; i < nS; i++)
    if (bWritten(pcSelectIn, nI + nF + i)) {
      const char* pc = oRefln.pcGetField(i);
      size_t nLen = std::strlen(pc) + 1;
      s_acRecord.insert(s_acRecord.end(), pc, pc + nLen);
      nStringBytes += nLen;
    }
  s_acRecord.insert(s_acRecord.end(), (3 * nStringBytes) % 4, '\0');
  fwrite(s_acRecord.data(), 1, s_acRecord.size(), pFOut);
  return 0;
}

int tagBinary_Ref_Header::nReadHeader(const Cstring& sFilename, char** ppcBuffer, char** ppcExtra,
                                      int nMaxSearch, int& nCharsRead) {
  if (ppcBuffer == NULL || *ppcBuffer == NULL) return -1;
  const char* pcBuf = *ppcBuffer;
  int nLimit = nMaxSearch < nCharsRead ? nMaxSearch : nCharsRead;
  int nMatched = 0;
  int nIdEnd = -1;
  for (int i = 0; i < nLimit; i++) {
    if (static_cast<unsigned char>(pcBuf[i]) == ms_pcId[nMatched]) {
      if (++nMatched == static_cast<int>(sizeof(ms_pcId))) {
        nIdEnd = i + 1;
        break;
      }
    } else {
      nMatched = 0;
    }
  }
  if (nIdEnd < 0) return -1;
  if (nIdEnd + static_cast<int>(sizeof(*this)) > nCharsRead) {
    printf("ERROR: Binary reflection list header is incomplete\n");
    return 1;
  }
  std::memcpy(this, pcBuf + nIdEnd, sizeof(*this));
  int64_t nDataOffset = nIdEnd + static_cast<int>(sizeof(*this));

  int nErrors = 0;
  ms_bVax2IEEE = ms_bSwapFloat = ms_bSwapLong = false;
  if (cSizeFloat == 8) {
    double d;
    std::memcpy(&d, a16cSampleFloat, 8);
    if (d != static_cast<double>(ms_fCodeFloat)) {
      printf("ERROR:  Did not find floating point conversion for 8 byte floats.\n");
      nErrors++;
    }
  } else {
    float f;
    std::memcpy(&f, a16cSampleFloat, 4);
    int32_t nRaw;
    std::memcpy(&nRaw, a16cSampleFloat, 4);
    int32_t nSwapped = nSwap32(nRaw);
    float fSwapped;
    std::memcpy(&fSwapped, &nSwapped, 4);
    if (f == ms_fCodeFloat) {
    } else if (fSwapped == ms_fCodeFloat) {
      ms_bSwapFloat = true;
    } else if (fVAXtoIEEE(&f) == ms_fCodeFloat) {
      ms_bVax2IEEE = true;
    } else {
      printf("ERROR:  Did not find floating point conversion for 4 byte floats.\n");
      nErrors++;
    }
  }
  int32_t nCode;
  std::memcpy(&nCode, a16cSampleInt, 4);
  if (nCode == ms_nCodeInt) {
  } else if (nSwap32(nCode) == ms_nCodeInt) {
    ms_bSwapLong = true;
    vSwapHeaderInts(*this);
  } else {
    printf("ERROR:  Did not find conversion for 4 byte integers.\n");
    nErrors++;
  }
  // The sizes and counts decide how every record is decoded: they are
  // checked whatever the conversions found.
  if (cSizeFloat != 4 && cSizeFloat != 8) nErrors++;
  if (a3nFields[2] > 0 && nMaxString < 1) nErrors++;
  if (a3nFields[0] < 0 || a3nFields[1] < 0 || a3nFields[2] < 0) nErrors++;
  if (cSizeInt != 4) {
    printf("ERROR: Binary reflection list is incompatible with integers\n");
    nErrors++;
  }
  if (nNumRefs < 0) {
    printf("ERROR: Bad number of reflections in binary list\n");
    nErrors++;
  }
  if (nExtraSize < 0) {
    printf("ERROR: Bad 'extra size' field\n");
    nErrors++;
  }
  if (nErrors > 0) return nErrors;

  int nResult = 0;
  if (nExtraSize > 0 && ppcExtra != NULL) {
    Cstring sName = sTransSymbol(sFilename);
    int64_t nNeeded = nDataOffset + nExtraSize;
    if (nNeeded > nCharsRead) {
      // The block lies beyond the bytes read: check it against the file
      // before reading it.
      LONG lSize = lFileGetSize(sName);
      if (lSize < 0 || nNeeded > lSize) {
        printf("ERROR: Bad 'extra size' field\n");
        return 1;
      }
      FILE* pF = pFopenKept(sName.string(), "rb");
      if (pF == NULL) {
        printf("ERROR: could not open %s\n", sFilename.string());
        return 1;
      }
      char* pcNew = new char[static_cast<size_t>(nNeeded) + 1];
      std::memset(pcNew, 0, static_cast<size_t>(nNeeded) + 1);
      size_t nGot = fread(pcNew, 1, static_cast<size_t>(nNeeded), pF);
      fclose(pF);
      if (nGot < static_cast<size_t>(nNeeded)) nResult = 1;
      delete[] *ppcBuffer;
      *ppcBuffer = pcNew;
      pcBuf = pcNew;
    }
    // Two NULs behind the block keep its two texts terminated even when the
    // file's block lacks them.
    char* pcExtra = new char[static_cast<size_t>(nExtraSize) + 2];
    std::memcpy(pcExtra, pcBuf + nDataOffset, static_cast<size_t>(nExtraSize));
    pcExtra[nExtraSize] = '\0';
    pcExtra[nExtraSize + 1] = '\0';
    *ppcExtra = pcExtra;
  }
  nDataOffset += nExtraSize;
  if (nDataOffset > INT32_MAX) return 1;
  nCharsRead = static_cast<int>(nDataOffset);
  return nResult;
}

int tagBinary_Ref_Header::nRead(char* pcBuf, Crefln& oRefln, int64_t nAvail) {
  const Creflnlist* poList = oRefln.m_poReflnlist;
  if (poList == NULL) return -1;
  int64_t nPos = 0;
  const int nFloatBytes = (cSizeFloat == 8) ? 8 : 4;
  for (int i = 0; i < poList->m_nIntReflnFields; i++) {
    if (nPos + 4 > nAvail) return -1;
    int32_t n;
    std::memcpy(&n, pcBuf + nPos, 4);
    if (ms_bSwapLong) n = nSwap32(n);
    oRefln.vSetField(i, static_cast<int>(n));
    nPos += 4;
  }
  for (int i = 0; i < poList->m_nFloatReflnFields; i++) {
    if (nPos + nFloatBytes > nAvail) return -1;
    float f;
    if (nFloatBytes == 8) {
      double d;
      std::memcpy(&d, pcBuf + nPos, 8);
      f = static_cast<float>(d);
    } else {
      int32_t nRaw;
      std::memcpy(&nRaw, pcBuf + nPos, 4);
      if (ms_bVax2IEEE) {
        float fRaw;
        std::memcpy(&fRaw, &nRaw, 4);
        f = fVAXtoIEEE(&fRaw);
      } else {
        if (ms_bSwapFloat) nRaw = nSwap32(nRaw);
        std::memcpy(&f, &nRaw, 4);
      }
    }
    oRefln.vSetField(i, f);
    nPos += nFloatBytes;
  }
  int64_t nStringBytes = 0;
  for (int i = 0; i < poList->m_nCstringReflnFields; i++) {
    const char* pcStart = pcBuf + nPos;
    const void* pvNul = std::memchr(pcStart, '\0', static_cast<size_t>(nAvail - nPos));
    if (pvNul == NULL) return -1;
    int64_t nLen = static_cast<const char*>(pvNul) - pcStart + 1;
    char ac[8];
    std::memset(ac, 0, sizeof(ac));
    std::memcpy(ac, pcStart, static_cast<size_t>(nLen < 8 ? nLen : 7));
    oRefln.vSetField(i, ac);
    nPos += nLen;
    nStringBytes += nLen;
  }
  nPos += (3 * nStringBytes) % 4;
  if (nPos > nAvail) return -1;
  return static_cast<int>(nPos);
}

// ---------------------------------------------------------------------------
// Text header
// ---------------------------------------------------------------------------

int Creflnlist::nWriteHeader(FILE* pFOut, const char* pcSelectIn, bool bBinary) {
  if (m_nNoWriteHeader != 0) return 0;
  const int nI = m_nIntReflnFields, nF = m_nFloatReflnFields, nS = m_nCstringReflnFields;
  int an[3] = {0, 0, 0};
  for (int i = 0; i < nI; i++) an[0] += bWritten(pcSelectIn, i) ? 1 : 0;
  for (int i = 0; i < nF; i++) an[1] += bWritten(pcSelectIn, nI + i) ? 1 : 0;
  for (int i = 0; i < nS; i++) an[2] += bWritten(pcSelectIn, nI + nF + i) ? 1 : 0;
  fprintf(pFOut, "%d %d %d", an[0], an[1], an[2]);
  if (!bBinary && m_sEmbeddedHeader.length() > 0) {
    // The reader takes the header text as the number of lines given, so
    // the text must end with a line end.
    Cstring sText = m_sEmbeddedHeader;
    char cLast = sText.GetAt(sText.length() - 1);
    if (cLast != '\n' && cLast != '\r') sText += "\n";
    // Its lines as the reader cuts them: at "\n", "\r" and "\r\n". For a
    // text of one kind of line end that is the larger of its counts of
    // "\r" and "\n"; where a text mixes them, that count would leave lines
    // for the field names.
    int nLines = 0;
    for (const char* pc = sText.string(); *pc != '\0'; pc++) {
      if (*pc == '\n') nLines++;
      if (*pc == '\r') {
        nLines++;
        if (pc[1] == '\n') pc++;
      }
    }
    fprintf(pFOut, " %d\n", nLines);
    fputs(sText.string(), pFOut);
  } else {
    fputs("\n", pFOut);
  }
  for (int i = 0; i < nI; i++)
    if (bWritten(pcSelectIn, i)) fprintf(pFOut, "%s\n", m_psIntNames[i].string());
  for (int i = 0; i < nF; i++)
    if (bWritten(pcSelectIn, nI + i)) fprintf(pFOut, "%s\n", m_psFloatNames[i].string());
  for (int i = 0; i < nS; i++)
    if (bWritten(pcSelectIn, nI + nF + i)) fprintf(pFOut, "%s\n", m_psCstringNames[i].string());
  return ferror(pFOut);
}

int Creflnlist::nReadHeader(const Cstring& sFilename, char** ppcBuffer, int nMaxCharsInBuffer,
                            char** ppcExtraData, tagBinary_Ref_Header& oHeader,
                            int& nBytesOrLinesRead) {
  if (ppcBuffer == NULL || *ppcBuffer == NULL || nMaxCharsInBuffer <= 0) return 1;
  const char* pcBuf = *ppcBuffer;
  // The lines of the buffer, cut at "\n", "\r" or "\r\n", empty lines
  // included: the embedded header's line count counts them as the writer
  // does. The count line and the field names skip empty lines.
  // vecEnd holds the offset behind each line's end. A last line without
  // one that runs to the end of the buffer ends at -1 - that offset; one
  // that a NUL byte or the end of the file's bytes ends at INT64_MIN.
  std::vector<std::string> vecAll;
  std::vector<int64_t> vecEnd;
  {
    std::string sLine;
    bool bOpen = false;
    int i = 0;
    for (; i < nMaxCharsInBuffer && pcBuf[i] != '\0'; i++) {
      char c = pcBuf[i];
      if (c == '\n' || c == '\r') {
        if (c == '\r' && i + 1 < nMaxCharsInBuffer && pcBuf[i + 1] == '\n') i++;
        vecAll.push_back(sLine);
        vecEnd.push_back(i + 1);
        sLine.clear();
        bOpen = false;
      } else {
        sLine += c;
        bOpen = true;
      }
    }
    if (bOpen) {
      vecAll.push_back(sLine);
      vecEnd.push_back(i < nMaxCharsInBuffer ? INT64_MIN : -1 - static_cast<int64_t>(i));
    }
  }
  size_t nNext = 0;
  while (nNext < vecAll.size() && vecAll[nNext].empty()) nNext++;
  if (nNext >= vecAll.size()) return 1;
  std::vector<std::string> vecLines;
  vecLines.push_back(vecAll[nNext++]);
  std::vector<std::string> vecCount;
  {
    std::string sTok;
    const std::string& s = vecLines[0];
    for (size_t i = 0; i <= s.size(); i++) {
      if (i == s.size() || s[i] == ' ' || s[i] == '\t') {
        if (!sTok.empty()) vecCount.push_back(sTok);
        sTok.clear();
      } else {
        sTok += s[i];
      }
    }
  }
  if (vecCount.size() < 3 || !bIsDecimal(vecCount[0]) || !bIsDecimal(vecCount[1]) ||
      !bIsDecimal(vecCount[2]))
    return 1;
  const int nI = std::atoi(vecCount[0].c_str());
  const int nF = std::atoi(vecCount[1].c_str());
  const int nS = std::atoi(vecCount[2].c_str());
  int nHeaderLines = 0;
  if (vecCount.size() >= 4 && bIsDecimal(vecCount[3])) nHeaderLines = std::atoi(vecCount[3].c_str());
  // The record layout needs h, k, l, intensity and sigma and holds at most
  // 127 ints and 254 ints and floats.
  if (nI < 3 || nF < 2 || nI > ms_nMaxIntFields || nI + nF > ms_nMaxIntAndFloatFields) return 1;
  const int64_t nTotal = static_cast<int64_t>(nI) + nF + nS;
  if (static_cast<int64_t>(nHeaderLines) > static_cast<int64_t>(vecAll.size() - nNext)) return 1;
  for (int i = 0; i < nHeaderLines; i++) vecLines.push_back(vecAll[nNext++]);
  for (; nNext < vecAll.size() && static_cast<int64_t>(vecLines.size()) < 1 + nHeaderLines + nTotal;
       nNext++)
    if (!vecAll[nNext].empty()) vecLines.push_back(vecAll[nNext]);
  if (1 + static_cast<int64_t>(nHeaderLines) + nTotal > static_cast<int64_t>(vecLines.size()))
    return 1;

  std::string sHeader;
  for (int i = 1; i <= nHeaderLines; i++) sHeader += vecLines[i] + "\n";
  for (int64_t i = 0; i < nTotal; i++) {
    const std::string& s = vecLines[static_cast<size_t>(1 + nHeaderLines + i)];
    if (s.find(' ') != std::string::npos || s.find('\t') != std::string::npos) return 1;
  }

  nDeleteFree();
  delete[] m_psIntNames;
  delete[] m_psFloatNames;
  delete[] m_psCstringNames;
  delete[] m_pcSelect;
  m_psIntNames = new Cstring[nI];
  m_psFloatNames = new Cstring[nF];
  m_psCstringNames = nS > 0 ? new Cstring[nS] : NULL;
  size_t nLine = static_cast<size_t>(1 + nHeaderLines);
  for (int i = 0; i < nI; i++) m_psIntNames[i] = vecLines[nLine++].c_str();
  for (int i = 0; i < nF; i++) m_psFloatNames[i] = vecLines[nLine++].c_str();
  for (int i = 0; i < nS; i++) m_psCstringNames[i] = vecLines[nLine++].c_str();
  m_nIntReflnFields = nI;
  m_nFloatReflnFields = nF;
  m_nCstringReflnFields = nS;
  m_nTotalFieldsPlus1 = static_cast<int>(nTotal) + 1;
  m_pcSelect = new char[m_nTotalFieldsPlus1];
  std::memset(m_pcSelect, 0, static_cast<size_t>(m_nTotalFieldsPlus1));
  if (nHeaderLines > 0) m_sEmbeddedHeader = sHeader.c_str();
  vUpdateFieldIndices();

  int nChars = nMaxCharsInBuffer;
  // Where the text header ends: behind the line of the last field name.
  const int64_t nTextEnd = vecEnd[nNext - 1];
  int nStat = oHeader.nReadHeader(sFilename, ppcBuffer, ppcExtraData, nMaxCharsInBuffer, nChars);
  if (nStat < 0) {
    nBytesOrLinesRead = static_cast<int>(1 + nHeaderLines + nTotal);
    m_nTextHeaderEnd = nTextEnd;
    return -1;
  }
  if (nStat > 0) return 1;
  if (oHeader.a3nFields[0] != nI || oHeader.a3nFields[1] != nF || oHeader.a3nFields[2] != nS) {
    printf("ERROR: Binary reflection list fields do not match its text header\n");
    return 1;
  }
  nBytesOrLinesRead = nChars;
  return 0;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

int Creflnlist::nRead(const Cstring& sFilename, int nMaxToRead, int nFirstToRead,
                      bool bIgnoreReadError) {
  if (m_nNumReflns > 0) {
    printf("Creflnlist::nRead must read into an EMPTY Creflnlist!\n");
    return 1;
  }
  if (m_nVerbose > 0) printf("Creflnlist::nRead with filename: %s\n", sFilename.string());
  if (nFirstToRead < 0) nFirstToRead = 0;
  const bool bAll = (nMaxToRead == -1);
  if (nMaxToRead < -1) nMaxToRead = 0;
  const int64_t nWanted = bAll ? INT64_MAX : static_cast<int64_t>(nFirstToRead) + nMaxToRead;

  const Cstring sName = sTransSymbol(sFilename);
  FILE* pF = pFopenKept(sName.string(), "rb");
  if (pF == NULL) {
    printf("ERROR: could not open %s\n", sFilename.string());
    return 1;
  }
  const LONG lFileSize = lFileGetSize(sName);
  int nSize = static_cast<int>(lFileSize > s_nMaxHeaderBytes ? s_nMaxHeaderBytes : lFileSize);
  if (nSize < 200) nSize = 200;
  char* pcBuffer = new char[nSize];
  std::memset(pcBuffer, 0, static_cast<size_t>(nSize));
  size_t nGot = fread(pcBuffer, 1, static_cast<size_t>(nSize - 1), pF);
  fclose(pF);
  // A small file (a list of a few reflections, or of none) is read whole;
  // only a read that gives less than the file holds fails here.
  const int64_t nExpected = lFileSize < nSize - 1 ? static_cast<int64_t>(lFileSize) : nSize - 1;
  if (lFileSize <= 0 || static_cast<int64_t>(nGot) < nExpected) {
    printf("ERROR in Creflnlist::nRead opening: %s\n", sFilename.string());
    delete[] pcBuffer;
    return 1;
  }

  tagBinary_Ref_Header oHeader;
  char* pcExtra = NULL;
  int nStat = nReadHeader(sFilename, &pcBuffer, nSize - 1, &pcExtra, oHeader,
                          m_nBytesOrLinesReadInHeader);
  delete[] pcBuffer;
  if (nStat > 0) {
    delete[] pcExtra;
    printf("Could not read text header for file %s\n", sFilename.string());
    return nStat;
  }
  if (m_nVerbose > 1) nListFields();

  if (nStat == 0) {
    // Binary body.
    nParseExtra(pcExtra);
    delete[] pcExtra;
    pcExtra = NULL;
    pF = pFopenKept(sName.string(), "rb");
    if (pF == NULL) return 1;
    eSetWriteBinary(eReflnoutput_binary);
    const int64_t nOffset = m_nBytesOrLinesReadInHeader;
    const int64_t nHeaderSize = static_cast<int64_t>(sizeof(tagBinary_Ref_Header));
    // The caller asks for the number of records the file holds.
    const bool bCount = (m_nNumReflnsAvail == -1);
    // The count of a copy of the header after the records (see
    // nHeaderCopyCount), or -1; looked for only where records are read or
    // counted.
    int64_t nCopyCount = -1;
    if (nOffset <= lFileSize && (nMaxToRead != 0 || bCount))
      nCopyCount = nHeaderCopyCount(pF, lFileSize, lFileSize - nOffset, oHeader);
    if (nOffset > lFileSize) {
      nStat = static_cast<int>(nOffset - lFileSize);
    } else if (fseek(pF, static_cast<long>(nOffset), SEEK_SET) != 0) {
      nStat = 1;
    }
    if (nStat == 0 && (nMaxToRead != 0 || bCount)) {
      const int64_t nDataSize = lFileSize - nOffset;
      // Ints and floats of a record; a record without string fields is
      // exactly that long.
      const int64_t nFixed = 4 * static_cast<int64_t>(oHeader.a3nFields[0]) +
                             static_cast<int64_t>(oHeader.cSizeFloat) * oHeader.a3nFields[1];
      const int64_t nBound =
          nFixed + static_cast<int64_t>(oHeader.a3nFields[2]) * oHeader.nMaxString;
      // Records of string fields differ in size: to count them, every
      // record is decoded, the ones not asked for dropped.
      const bool bWalk = bCount && oHeader.a3nFields[2] > 0;
      int64_t nBufSize =
          (bAll || bWalk) ? nDataSize + nBound : static_cast<int64_t>(nMaxToRead) * nBound;
      if (nBufSize > 1000000) nBufSize = 1000000;
      if (nBufSize < 1) nBufSize = 1;
      std::vector<char> acBuf(static_cast<size_t>(nBufSize) + 10);
      // The copy of the header is not read as records: the records end
      // where it begins when as many records as it counts end there.
      // Records without string fields are counted by their size; the others
      // are decoded up to it.
      const int64_t nCopyAt = nDataSize - nHeaderSize;
      bool bCopy = false;
      if (nCopyCount >= 0 && oHeader.a3nFields[2] == 0) {
        bCopy = nFixed > 0 && nCopyAt == nCopyCount * nFixed;
        if (!bCopy) nCopyCount = -1;
      }
      int64_t nDataEnd = bCopy ? nCopyAt : nDataSize;  // where the records end
      int64_t nFilled = 0, nPos = 0, nDataRead = 0, nDecodedBytes = 0, nDecoded = 0;
      const int64_t nToDecode = nMaxToRead == 0 ? 0 : nWanted;  // records asked for
      Crefln oRefln(this);
      while ((nDecoded < nToDecode || bWalk) && nDecodedBytes < nDataEnd) {
        if (nCopyCount >= 0 && nDecodedBytes == nCopyAt && nDecoded == nCopyCount) {
          bCopy = true;
          nDataEnd = nCopyAt;
          break;
        }
        int nLen = oHeader.nRead(acBuf.data() + nPos, oRefln, nFilled - nPos);
        if (nLen < 0) {
          // The record runs past the bytes in the buffer: move the rest to
          // the front and read more, unless the data is used up.
          if (nDataRead >= nDataSize) break;
          if (nPos == 0 && nFilled == nBufSize) {
            // A record larger than the whole buffer cannot be decoded.
            break;
          }
          std::memmove(acBuf.data(), acBuf.data() + nPos, static_cast<size_t>(nFilled - nPos));
          nFilled -= nPos;
          nPos = 0;
          size_t nRead = fread(acBuf.data() + nFilled, 1, static_cast<size_t>(nBufSize - nFilled), pF);
          if (nRead == 0) {
            printf(
                "ERROR:  Could not read in all data.  Had to terminate after %d reflections!\n",
                static_cast<int>(nDecoded));
            break;
          }
          nFilled += static_cast<int64_t>(nRead);
          nDataRead += static_cast<int64_t>(nRead);
          continue;
        }
        nPos += nLen;
        nDecodedBytes += nLen;
        if (nDecoded >= nFirstToRead && nDecoded < nToDecode) {
          if (nInsert(&oRefln) != 0) {
            printf("ERROR in Creflnlist::nRead inserting.");
            break;
          }
        }
        nDecoded++;
      }
      // Whether the records decoded end exactly at the end of the data (or
      // where the copy of the header begins), and the number of records the
      // data holds when it ends at the end of a record (-1 otherwise):
      // records without string fields all have the size nFixed, the others
      // were decoded to the end.
      const bool bWholeRecords = (nDecodedBytes == nDataEnd);
      int64_t nInData = -1;
      if (bCopy)
        nInData = nCopyCount;
      else if (bWholeRecords && (bAll || bWalk))
        nInData = nDecoded;
      else if (oHeader.a3nFields[2] == 0 && nFixed > 0 && nDataSize % nFixed == 0)
        nInData = nDataSize / nFixed;
      // A header count of 0 is that of a header written without its
      // reflections (a header replaced in place). Writers before the
      // present one counted the whole list, or the span of positions, also
      // where a select array, a sort index or a first or last position left
      // reflections out: their files hold fewer records than the header
      // counts and end at the end of a record. Their extra block holds just
      // its two texts (one that holds more has taken in records that the
      // header counts). A record at their end that merely resembles a
      // header is one of their records.
      const bool bOldCount =
          !bCopy && nInData >= 0 && nInData < oHeader.nNumRefs &&
          static_cast<int64_t>(m_sChildLog.length()) + m_sEmbeddedHeader.length() + 2 ==
              oHeader.nExtraSize;
      const bool bCountDiffers =
          !bCopy && bAll && oHeader.nNumRefs != 0 && nDecoded != oHeader.nNumRefs;
      if (bCopy) {
        if (bAll)
          printf(
              "WARNING:  Binary reflection list ends in a second copy of its header, which an "
              "earlier writer put there; the copy is left out, %d reflections are read (header "
              "%d).\n",
              static_cast<int>(nCopyCount), oHeader.nNumRefs);
      } else if (bCountDiffers && bWholeRecords && bOldCount) {
        printf(
            "WARNING:  Binary reflection list holds %d reflections, its header %d; all are read.\n",
            static_cast<int>(nDecoded), oHeader.nNumRefs);
      } else if ((!bWholeRecords && nDecoded < nToDecode) || bCountDiffers) {
        if (bCountDiffers)
          printf("ERROR:  Binary reflection list holds %d reflections, its header %d!\n",
                 static_cast<int>(nDecoded), oHeader.nNumRefs);
        printf("ERROR:  Could not read entire reflection list!\n");
        nStat = 1;
        if (bIgnoreReadError) {
          printf("INFO in Creflnlist::nRead read error ignored.\n");
          nStat = 0;
        }
      }
      if (bCount) {
        // The header's count, but the records the data holds where the
        // header counts none (the whole records before a cut), is that of a
        // previous writer, or is followed by a copy of the header.
        int64_t nHeld = oHeader.nNumRefs;
        if (bCopy)
          nHeld = nCopyCount;
        else if (oHeader.nNumRefs == 0)
          nHeld = (bWalk || nFixed <= 0) ? nDecoded : nDataSize / nFixed;
        else if (bOldCount)
          nHeld = nInData;
        if (nHeld > INT32_MAX) {
          printf("ERROR:  Binary reflection list holds more reflections than can be counted!\n");
          nStat = 1;
        } else {
          m_nNumReflnsAvail = static_cast<int>(nHeld);
        }
      }
      if (m_nVerbose > 0 && nMaxToRead != 0) {
        printf("INFO in Creflnlist::nRead, EOF after %d reflections read in\n", m_nNumReflns);
        printf("                                    (%d total now in list).\n", m_nNumReflns);
      }
    }
    fclose(pF);
  } else {
    // Text body.
    nStat = 0;
    eSetWriteBinary(eReflnoutput_text);
    pF = pFopenKept(sName.string(), "r");
    if (pF == NULL) return 1;
    // The reflections begin where the header parser found the header's end:
    // its lines end at "\n", "\r" or "\r\n", and it skips empty lines
    // before the count line and among the names. A last header line that
    // goes on past the bytes parsed is skipped to its end; one without an
    // end, or with a NUL byte in it, is an unreadable line.
    const int64_t nAt = m_nTextHeaderEnd >= 0 ? m_nTextHeaderEnd : -1 - m_nTextHeaderEnd;
    if (m_nTextHeaderEnd == INT64_MIN) {
      nStat = 1;
    } else if (fseek(pF, static_cast<long>(nAt), SEEK_SET) != 0) {
      nStat = 1;
    } else if (m_nTextHeaderEnd < 0) {
      int c;
      while ((c = fgetc(pF)) != EOF && c != '\n' && c != '\r') {
      }
      if (c == EOF) {
        nStat = 1;
      } else if (c == '\r') {
        const int cNext = fgetc(pF);
        if (cNext != '\n' && cNext != EOF) ungetc(cNext, pF);
      }
    }
    int nInserted = 0;
    Crefln oRefln(this);
    char acSkip[1000];
    for (int64_t nLine = 0; nStat == 0 && nLine < nWanted; nLine++) {
      if (nLine < nFirstToRead) {
        if (fgets(acSkip, sizeof(acSkip), pF) == NULL || std::strchr(acSkip, '\n') == NULL)
          nStat = 1;
        continue;
      }
      int nRead = oRefln.nRead(pF);
      if (nRead != 0) {
        // Only a record of which nothing was read ends the file normally;
        // a record cut short is an error.
        if (nRead == 10 && feof(pF)) {
          if (m_nVerbose > 0) {
            printf("INFO in Creflnlist::nRead, EOF after %d reflections read in\n", nInserted);
            printf("                                    (%d total now in list).\n", m_nNumReflns);
          }
        } else {
          printf(
              "ERROR in Creflnlist::nRead, error after %d reflections read in (%d total now in "
              "list).\n",
              nInserted, m_nNumReflns);
          nStat = 3;
        }
        break;
      }
      if (nInsert(&oRefln) != 0) {
        nStat = 3;
        break;
      }
      nInserted++;
    }
    if (m_nNumReflnsAvail == -1 && nStat == 0) {
      int nCount = 0;
      while (fgets(acSkip, sizeof(acSkip), pF) != NULL && std::strchr(acSkip, '\n') != NULL)
        nCount++;
      m_nNumReflnsAvail = nCount;
    }
    fclose(pF);
  }
  vUpdateFieldIndices();
  m_nObservedSpotsExist = (m_nFI_fObsPx0 > 0) ? 1 : 0;
  m_nCalculatedSpotsExist = (m_nFI_fCalcPx0 > 0) ? 1 : 0;
  return nStat;
}

int Creflnlist::nGetNumReflns(const Cstring& sFilename) {
  // The reader counts the records of a binary file from its data (Reading).
  Creflnlist oScratch;
  oScratch.m_nNumReflnsAvail = -1;
  oScratch.nRead(sFilename, 1, 0, false);
  return oScratch.m_nNumReflnsAvail;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

int Creflnlist::nWrite(const Cstring& sFilename, int* pnIndex, const char* pcSelectIn,
                       FILE* pFOutUser, int nFirst, int nLast) {
  int* pnOrder = pnIndex ? pnIndex : m_pnSortIndex;
  const int nLastPos = m_nNumReflns - 1;
  int nFrom = 0, nTo = nLastPos;
  if (nFirst >= 0) nFrom = nFirst > nLastPos ? nLastPos : nFirst;
  if (nLast >= 0) nTo = nLast > nLastPos ? nLastPos : nLast;
  if (nFrom < 0) nFrom = 0;

  const bool bBinary = (m_eWriteBinary == eReflnoutput_binary) ||
                       (m_eWriteBinary == eReflnoutput_default &&
                        sGetEnv("POMRIX_REFLN_BINARY").length() > 0);

  // The reflection at position p of the order; NULL where the index names
  // none.
  auto poAt = [&](int p) -> Crefln* {
    const int nRefln = pnOrder ? pnOrder[p] : p;
    return (nRefln >= 0 && nRefln < m_nNumReflns) ? m_ppoTheReflns[nRefln] : NULL;
  };

  // A list whose file would not read back as written is refused before
  // anything is written, renamed or opened.
  if (nUnwritable(sFilename, bBinary, pcSelectIn, nFrom, nTo, pnOrder) != 0) return 3;

  FILE* pFOut = pFOutUser;
  if (pFOut == NULL) {
    if (!m_bOverwrite) {
      int nBackup = nFileAppendVersion(sFilename, true);
      if (nBackup != 0) {
        printf("FATAL ERROR renaming reflnlist file: %s!\n", sFilename.string());
        std::exit(nBackup);
      }
    }
    pFOut = pFopenKept(sTransSymbol(sFilename).string(), "wb");
    if (pFOut == NULL) {
      printf("ERROR in Creflnlist::nWrite opening: %s\n", sFilename.string());
      return 2;
    }
  }

  delete m_poBinaryHeader;
  m_poBinaryHeader = NULL;

  int nStat = nWriteHeader(pFOut, pcSelectIn, bBinary);
  int nWritten = 0;
  if (nStat != 0) {
    printf("ERROR writing header in Creflnlist::nWrite\n");
  } else {
    if (bBinary) {
      m_poBinaryHeader = new tagBinary_Ref_Header;
      m_poBinaryHeader->nLoadHeader(*this, pcSelectIn);
      // The header counts the records that follow it: those of the range
      // that the order names and the select array lets through. They are
      // counted before the header is written, so that it is written once,
      // in order, to any stream (a pipe or an append stream included).
      int nRecords = 0;
      for (int p = nFrom; p <= nTo; p++) {
        const Crefln* poRefln = poAt(p);
        if (poRefln != NULL && poRefln->bWrittenUnder(pcSelectIn)) nRecords++;
      }
      m_poBinaryHeader->nNumRefs = nRecords;
      Cstring sLog;
      nGenerateLog(sLog, sFilename, *m_poBinaryHeader);
      m_poBinaryHeader->nExtraSize = sLog.length() + m_sEmbeddedHeader.length() + 2;
      m_poBinaryHeader->nWriteHeader(pFOut);
      fwrite(sLog.string(), 1, static_cast<size_t>(sLog.length()) + 1, pFOut);
      fwrite(m_sEmbeddedHeader.string(), 1, static_cast<size_t>(m_sEmbeddedHeader.length()) + 1,
             pFOut);
    }
    for (int p = nFrom; p <= nTo && nStat == 0; p++) {
      Crefln* poRefln = poAt(p);
      if (poRefln == NULL) continue;
      poRefln->vWrite(pFOut, pcSelectIn);
      if (ferror(pFOut)) {
        printf("ERROR in Creflnlist::nWrite writing: %s\n", sFilename.string());
        nStat = 1;
      } else {
        nWritten++;
      }
    }
  }
  if (pFOutUser == NULL) {
    if (fclose(pFOut) != 0 && nStat == 0) {
      printf("ERROR in Creflnlist::nWrite writing: %s\n", sFilename.string());
      nStat = 1;
    }
  } else {
    fflush(pFOut);
  }
  m_bNeedsSaving = false;
  if (pFOutUser == NULL || nWritten > 0)
    printf("Number of reflections written in '%s': %d\n", sFilename.string(), nWritten);
  else
    printf("... reflnlist %s prepared for writing.\n", sFilename.string());
  return nStat;
}

int Creflnlist::nUnwritable(const Cstring& sFilename, bool bBinary, const char* pcSelectIn,
                            int nFrom, int nTo, const int* pnOrder) {
  const int nI = m_nIntReflnFields, nF = m_nFloatReflnFields, nS = m_nCstringReflnFields;
  // The reader takes one field name a line, without blanks or tabs, and
  // skips empty lines.
  for (int f = 0; m_nNoWriteHeader == 0 && f < nI + nF + nS; f++) {
    if (!bWritten(pcSelectIn, f)) continue;
    const Cstring& sName = f < nI ? m_psIntNames[f]
                           : f < nI + nF ? m_psFloatNames[f - nI]
                                         : m_psCstringNames[f - nI - nF];
    if (sName.length() == 0 || std::strpbrk(sName.string(), " \t\r\n") != NULL) {
      printf(
          "ERROR in Creflnlist::nWrite: the field name \"%s\" is empty or holds a blank, a tab or "
          "a line end, which a reflection file cannot hold; %s is not written.\n",
          sEscaped(sName.string()).c_str(), sFilename.string());
      return 1;
    }
  }
  if (m_nNoWriteHeader == 0) {
    // The reader finds a binary header by its identification bytes and
    // takes the text header from the first bytes of the file.
    char* pcHeader = NULL;
    size_t nHeader = 0;
    FILE* pMem = open_memstream(&pcHeader, &nHeader);
    if (pMem == NULL) return 0;  // not checked; the write shows its own errors
    nWriteHeader(pMem, pcSelectIn, bBinary);
    fclose(pMem);
    const std::string sHeader(pcHeader != NULL ? pcHeader : "", nHeader);
    free(pcHeader);
    const std::string sId(reinterpret_cast<const char*>(tagBinary_Ref_Header::ms_pcId),
                          sizeof(tagBinary_Ref_Header::ms_pcId));
    if (sHeader.find(sId) != std::string::npos) {
      printf(
          "ERROR in Creflnlist::nWrite: the field names%s hold the identification bytes of a "
          "binary reflection file, which would end the text header there; %s is not written.\n",
          bBinary ? "" : " or the embedded header", sFilename.string());
      return 1;
    }
    // The text header, and in a binary file the identification and the
    // 64-byte header with it, in the bytes the reader takes first.
    const size_t nLimit =
        static_cast<size_t>(s_nMaxHeaderBytes - 1) -
        (bBinary ? 2 + sizeof(tagBinary_Ref_Header::ms_pcId) + sizeof(tagBinary_Ref_Header) : 0);
    if (sHeader.size() > nLimit) {
      printf(
          "ERROR in Creflnlist::nWrite: the text header would take %d bytes, more than the %d "
          "that the reader takes%s; %s is not written.\n",
          static_cast<int>(sHeader.size()), static_cast<int>(nLimit),
          bBinary ? "" : " (a binary file keeps the embedded header behind it)",
          sFilename.string());
      return 1;
    }
  }
  if (bBinary) return 0;
  // A text line holds a string as one word (Crefln::nTextUnreadableString).
  bool bStrings = false;
  for (int k = 0; k < nS; k++) bStrings = bStrings || bWritten(pcSelectIn, nI + nF + k);
  if (!bStrings) return 0;
  for (int p = nFrom; p <= nTo; p++) {
    const int nRefln = pnOrder ? pnOrder[p] : p;
    if (nRefln < 0 || nRefln >= m_nNumReflns) continue;
    const Crefln& oRefln = *m_ppoTheReflns[nRefln];
    if (!oRefln.bWrittenUnder(pcSelectIn)) continue;
    const int k = oRefln.nTextUnreadableString(pcSelectIn);
    if (k < 0) continue;
    const char* pcFixed =
        m_pnFortranFormat != NULL ? ", no wider than its column and apart from the text before it"
                                  : "";
    printf(
        "ERROR in Creflnlist::nWrite: reflection %d holds \"%s\" in its string field %s, which "
        "would not read back from a text reflection file, where a string is one word (no blank, "
        "tab or line end%s); %s is not written. A binary reflection file keeps the value.\n",
        nRefln, sEscaped(oRefln.pcGetField(k)).c_str(), m_psCstringNames[k].string(), pcFixed,
        sFilename.string());
    return 1;
  }
  return 0;
}

void Creflnlist::vWritePartial(const Cstring& sFilename) {
  int nLastPos = static_cast<int>(static_cast<double>(m_nNumReflns) *
                                  static_cast<double>(m_fPercentRefToDisplay));
  if (nLastPos > m_nNumReflns - 1) nLastPos = m_nNumReflns - 1;
  if (nLastPos < 0) nLastPos = 0;
  nWrite(sFilename, NULL, NULL, NULL, 0, nLastPos);
}
