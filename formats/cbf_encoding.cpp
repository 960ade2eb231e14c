// The text encodings of CBF binary sections: base64, quoted-printable,
// octal, decimal and hexadecimal words, and base32k.
#include "cbf_encoding.h"

#include <algorithm>

namespace {

// ---- the decoded bytes ----------------------------------------------------------

// The bytes of a decode: the first nExpected stored in the vector, all of
// them counted.  The vector starts at the size the text is likely to give
// and grows, never past nExpected, when a text gives more.
class CtextBytes {
 public:
  CtextBytes(std::vector<uint8_t>* pvec, size_t nExpected, size_t nLikely)
      : m_pvec(pvec), m_nExpected(nExpected) {
    pvec->clear();
    pvec->resize(std::min(nExpected, nLikely));
    m_pc = pvec->data();
    m_nSize = pvec->size();
  }

  void vPut(uint8_t c) {
    if (m_nCount < m_nSize)
      m_pc[m_nCount] = c;
    else if (m_nCount < m_nExpected)
      vGrowAndPut(c);
    ++m_nCount;
  }
  // Room for bytes stored straight at pcNext(), then counted by vAdvance.
  size_t nRoom() const { return m_nCount < m_nSize ? m_nSize - m_nCount : 0; }
  uint8_t* pcNext() { return m_pc + std::min(m_nCount, m_nSize); }
  void vAdvance(size_t n) { m_nCount += n; }
  size_t nCount() const { return m_nCount; }

  // The outcome when the data are the first nBytes bytes decoded (those
  // after them are padding), the vector cut to the bytes it holds of them.
  eCbfDecode eFinish(size_t nBytes) {
    m_pvec->resize(std::min(std::min(nBytes, m_nCount), m_nSize));
    if (nBytes > m_nExpected) return eCbfDecode::kLong;
    if (nBytes < m_nExpected) return eCbfDecode::kShort;
    return eCbfDecode::kGood;
  }
  eCbfDecode eFinish() { return eFinish(m_nCount); }
  // A fault at the text's end (a group or character cut off there): the
  // data cut short when fewer bytes than expected came before it.
  eCbfDecode eCutOrBad(size_t nBytes) {
    return nBytes < m_nExpected ? eFinish(nBytes) : eCbfDecode::kBadCode;
  }

 private:
  void vGrowAndPut(uint8_t c) {
    const size_t nNew = std::min(m_nExpected, std::max<size_t>(4096, m_nSize / 2 * 3));
    m_pvec->resize(nNew);
    m_pc = m_pvec->data();
    m_nSize = nNew;
    m_pc[m_nCount] = c;
  }

  std::vector<uint8_t>* m_pvec;
  uint8_t* m_pc = nullptr;
  size_t m_nSize = 0;
  size_t m_nCount = 0;
  size_t m_nExpected;
};

// The size a text of nText bytes likely decodes to: the vector starts at
// it (at most the bytes expected) so that the usual text does not make it
// grow.
size_t nLikelyBytes(size_t nText) { return nText > SIZE_MAX - 16 ? SIZE_MAX : nText + 16; }

inline bool bBlank(int c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
inline bool bLineEnd(int c) { return c == '\r' || c == '\n'; }

// The significant bytes of an 8-bit text: NUL bytes (which CBFlib's parser
// drops from all text) and byte-order marks skipped, which also makes
// ASCII in UTF-16 read as its ASCII.
struct tText {
  const uint8_t* pc;
  size_t n;
  size_t i = 0;

  // The next significant byte, -1 at the end; what is skipped before it
  // is consumed.
  int nPeek() {
    while (i < n) {
      const uint8_t c = pc[i];
      if (c == 0) {
        ++i;
      } else if (c == 0xef && n - i >= 3 && pc[i + 1] == 0xbb && pc[i + 2] == 0xbf) {
        i += 3;
      } else if ((c == 0xfe || c == 0xff) && n - i >= 2 && pc[i + 1] == (c ^ 0x01)) {
        i += 2;
      } else {
        return c;
      }
    }
    return -1;
  }
  // Consumes the byte nPeek returned.
  void vTake() { ++i; }
  // Skips blanks; the byte after them.
  int nSkipBlanks() {
    int c = nPeek();
    while (bBlank(c)) {
      vTake();
      c = nPeek();
    }
    return c;
  }
  // Consumes one line end at a CR or LF: CR LF, LF CR, or either alone,
  // as CBFlib's parser takes them.
  void vTakeLineEnd() {
    const int c = nPeek();
    vTake();
    const int c2 = nPeek();
    if (bLineEnd(c2) && c2 != c) vTake();
  }
  // Consumes the rest of the line, its line end too.
  void vSkipLine() {
    int c = nPeek();
    while (c >= 0 && !bLineEnd(c)) {
      vTake();
      c = nPeek();
    }
    if (c >= 0) vTakeLineEnd();
  }
};

// The value of each byte as a hexadecimal digit (either case), 16 for
// those that are none.
struct tDigitTable {
  uint8_t auc[256];
  constexpr tDigitTable() : auc() {
    for (uint8_t& u : auc) u = 16;
    for (int c = 0; c < 10; ++c) auc['0' + c] = static_cast<uint8_t>(c);
    for (int c = 0; c < 6; ++c) {
      auc['A' + c] = static_cast<uint8_t>(10 + c);
      auc['a' + c] = static_cast<uint8_t>(10 + c);
    }
  }
};
constexpr tDigitTable s_tDigits;

// The digit c is (-1 at the text's end), 16 when it is none.
inline unsigned uDigit(int c) { return c < 0 ? 16 : s_tDigits.auc[c]; }

// ---- base64 -----------------------------------------------------------------

constexpr uint8_t kB64Pad = 64;    // "="
constexpr uint8_t kB64Skip = 128;  // outside the alphabet: skipped

// The value of each byte as a base64 character.
struct tBase64Table {
  uint8_t auc[256];
  constexpr tBase64Table() : auc() {
    for (uint8_t& u : auc) u = kB64Skip;
    const char* pc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t u = 0; u < 64; ++u) auc[static_cast<uint8_t>(pc[u])] = u;
    auc[static_cast<uint8_t>('=')] = kB64Pad;
  }
};
constexpr tBase64Table s_tBase64;

eCbfDecode eDecodeBase64(const uint8_t* pc, size_t n, CtextBytes* pOut) {
  const uint8_t* puc = s_tBase64.auc;
  size_t i = 0;
  unsigned q = 0;  // characters of the group so far
  uint32_t uAcc = 0;
  while (i < n) {
    if (q == 0) {
      // Whole groups of the alphabet, while their bytes fit where they go.
      size_t nRoom = pOut->nRoom();
      uint8_t* pcDst = pOut->pcNext();
      const size_t nFrom = i;
      while (n - i >= 4 && nRoom >= 3) {
        const uint32_t a = puc[pc[i]], b = puc[pc[i + 1]], c = puc[pc[i + 2]], d = puc[pc[i + 3]];
        if ((a | b | c | d) & 0xc0) break;
        const uint32_t v = a << 18 | b << 12 | c << 6 | d;
        pcDst[0] = static_cast<uint8_t>(v >> 16);
        pcDst[1] = static_cast<uint8_t>(v >> 8);
        pcDst[2] = static_cast<uint8_t>(v);
        pcDst += 3;
        nRoom -= 3;
        i += 4;
      }
      pOut->vAdvance((i - nFrom) / 4 * 3);
      if (i >= n) break;
    }
    const uint8_t v = puc[pc[i++]];
    if (v < 64) {
      uAcc = uAcc << 6 | v;
      if (++q == 4) {
        pOut->vPut(static_cast<uint8_t>(uAcc >> 16));
        pOut->vPut(static_cast<uint8_t>(uAcc >> 8));
        pOut->vPut(static_cast<uint8_t>(uAcc));
        q = 0;
        uAcc = 0;
      }
      continue;
    }
    if (v == kB64Skip) continue;
    // Padding: "==" after two characters, "=" after three; their spare
    // bits zero, and nothing of the alphabet after it.
    if (q < 2) return eCbfDecode::kBadCode;
    if (q == 2) {
      while (i < n && puc[pc[i]] == kB64Skip) ++i;
      if (i == n) return pOut->eCutOrBad(pOut->nCount() + 1);
      if (puc[pc[i++]] != kB64Pad) return eCbfDecode::kBadCode;
      if (uAcc & 0x0f) return eCbfDecode::kBadCode;
      pOut->vPut(static_cast<uint8_t>(uAcc >> 4));
    } else {
      if (uAcc & 0x03) return eCbfDecode::kBadCode;
      pOut->vPut(static_cast<uint8_t>(uAcc >> 10));
      pOut->vPut(static_cast<uint8_t>(uAcc >> 2));
    }
    for (; i < n; ++i)
      if (puc[pc[i]] != kB64Skip) return eCbfDecode::kBadCode;
    return pOut->eFinish();
  }
  // A last group without its padding, or a lone character.
  if (q != 0) return pOut->eCutOrBad(pOut->nCount() + (q - 1));
  return pOut->eFinish();
}

// ---- quoted-printable -------------------------------------------------------

eCbfDecode eDecodeQuotedPrintable(const uint8_t* pc, size_t n, CtextBytes* pOut) {
  const uint8_t* puc = s_tDigits.auc;
  tText t{pc, n};
  while (true) {
    // Literals and escapes of plain bytes straight from the text; the rest
    // one by one below.
    size_t i = t.i;
    while (n - i >= 3) {
      const uint8_t c = pc[i];
      if (c > ' ' && c < 0x7f && c != '=') {
        pOut->vPut(c);
        ++i;
      } else if (c == '=' && (puc[pc[i + 1]] | puc[pc[i + 2]]) < 16) {
        pOut->vPut(static_cast<uint8_t>(puc[pc[i + 1]] << 4 | puc[pc[i + 2]]));
        i += 3;
      } else {
        break;
      }
    }
    t.i = i;
    int c = t.nPeek();
    if (c < 0) break;
    if (c == '=') {
      t.vTake();
      int c1 = t.nPeek();
      const unsigned uHigh = uDigit(c1);
      if (uHigh < 16) {
        t.vTake();
        const unsigned uLow = uDigit(t.nPeek());
        if (uLow >= 16) return t.nPeek() < 0 ? pOut->eCutOrBad(pOut->nCount()) : eCbfDecode::kBadCode;
        t.vTake();
        pOut->vPut(static_cast<uint8_t>(uHigh << 4 | uLow));
        continue;
      }
      // A soft break: blanks may stand between the "=" and the line end.
      while (c1 == ' ' || c1 == '\t') {
        t.vTake();
        c1 = t.nPeek();
      }
      if (c1 < 0) break;
      if (!bLineEnd(c1)) return eCbfDecode::kBadCode;
      t.vTakeLineEnd();
    } else if (c == ' ' || c == '\t') {
      // Blanks before a line end were added on the way and are dropped;
      // others stand for themselves.
      const size_t nFrom = t.i;
      while (c == ' ' || c == '\t') {
        t.vTake();
        c = t.nPeek();
      }
      if (c >= 0 && !bLineEnd(c)) {
        for (size_t k = nFrom; k < t.i; ++k)
          if (pc[k] == ' ' || pc[k] == '\t') pOut->vPut(pc[k]);
      }
    } else if (bLineEnd(c)) {
      // A line without a soft break ends the data: every line the writer
      // writes has one, and a line break in the data has no byte to stand
      // for.  Blank lines may follow, up to the boundary.
      for (c = t.nPeek(); c >= 0; c = t.nPeek()) {
        if (!bBlank(c) && !bLineEnd(c)) return eCbfDecode::kBadCode;
        t.vTake();
      }
      break;
    } else if (c > ' ' && c < 0x7f) {
      pOut->vPut(static_cast<uint8_t>(c));
      t.vTake();
    } else {
      return eCbfDecode::kBadCode;  // a control character or an 8-bit byte
    }
  }
  return pOut->eFinish();
}

// ---- octal, decimal and hexadecimal words ----------------------------------

// The uBytes bytes of a word's value u, most significant first or last.
inline void vPutWord(uint64_t u, unsigned uBytes, bool bMostFirst, CtextBytes* pOut) {
  if (pOut->nRoom() >= uBytes) {
    uint8_t* pcDst = pOut->pcNext();
    for (unsigned k = 0; k < uBytes; ++k)
      pcDst[k] = static_cast<uint8_t>(u >> (8 * (bMostFirst ? uBytes - 1 - k : k)));
    pOut->vAdvance(uBytes);
    return;
  }
  for (unsigned k = 0; k < uBytes; ++k)
    pOut->vPut(static_cast<uint8_t>(u >> (8 * (bMostFirst ? uBytes - 1 - k : k))));
}

// Lines "H4> 12348001 605====": the prefix of the encoding's letter, the
// bytes per word and the order of the bytes in a word, then the words.
eCbfDecode eDecodeWords(const uint8_t* pc, size_t n, char cLetter, unsigned uBase,
                        CtextBytes* pOut) {
  tText t{pc, n};
  bool bLastWord = false;  // a word cut short was read: the data have ended
  while (true) {
    int c = t.nSkipBlanks();
    if (c < 0) break;
    if (bLineEnd(c)) {
      t.vTakeLineEnd();
      continue;
    }
    if (c == '#') {
      t.vSkipLine();
      continue;
    }
    // The prefix.
    if ((c & ~0x20) != cLetter) return eCbfDecode::kBadCode;
    t.vTake();
    c = t.nPeek();
    if (c < '1' || c > '8') return eCbfDecode::kBadCode;
    const unsigned uWord = static_cast<unsigned>(c - '0');
    t.vTake();
    c = t.nPeek();
    if (c != '<' && c != '>') return eCbfDecode::kBadCode;
    const bool bMostFirst = c == '<';
    t.vTake();
    const uint64_t uWordMax = uWord == 8 ? UINT64_MAX : (uint64_t{1} << (8 * uWord)) - 1;
    // A word's value stays within uWordMax: at most uBeforeMax before its
    // last digit, which then is at most uLastMax if it is uBeforeMax.
    const uint64_t uBeforeMax = uWordMax / uBase;
    const uint64_t uLastMax = uWordMax - uBeforeMax * uBase;
    // The words up to the line's end or a comment.
    while (true) {
      if (!bLastWord) {
        // Whole words of plain digits straight from the text; any other
        // word, and what nPeek skips, one by one below.
        size_t i = t.i;
        while (true) {
          while (i < n && (pc[i] == ' ' || pc[i] == '\t')) ++i;
          size_t j = i;
          uint64_t u = 0;
          for (unsigned d; j < n && (d = s_tDigits.auc[pc[j]]) < uBase; ++j) {
            if (u > uBeforeMax || (u == uBeforeMax && d > uLastMax)) return eCbfDecode::kBadCode;
            u = u * uBase + d;
          }
          if (j == i || (j < n && pc[j] != ' ' && pc[j] != '\t' && !bLineEnd(pc[j]))) break;
          vPutWord(u, uWord, bMostFirst, pOut);
          i = j;
        }
        t.i = i;
      }
      c = t.nSkipBlanks();
      if (c < 0 || bLineEnd(c) || c == '#') break;
      if (bLastWord) return eCbfDecode::kBadCode;
      size_t nLeadPad = 0;
      for (; c == '='; c = t.nPeek()) {
        ++nLeadPad;
        t.vTake();
      }
      uint64_t u = 0;
      size_t nDigits = 0;
      while (uDigit(c) < uBase) {
        // The digits straight from the text, then past what nPeek skips.
        size_t i = t.i;
        for (unsigned d; i < n && (d = s_tDigits.auc[pc[i]]) < uBase; ++i) {
          if (u > uBeforeMax || (u == uBeforeMax && d > uLastMax)) return eCbfDecode::kBadCode;
          u = u * uBase + d;
        }
        nDigits += i - t.i;
        t.i = i;
        c = t.nPeek();
      }
      size_t nTrailPad = 0;
      for (; c == '='; c = t.nPeek()) {
        ++nTrailPad;
        t.vTake();
      }
      if (c >= 0 && !bBlank(c) && !bLineEnd(c) && c != '#') return eCbfDecode::kBadCode;
      // "==" for each byte missing from the last word: after the digits on
      // ">" lines, before them on "<" lines.
      const size_t nPad = bMostFirst ? nLeadPad : nTrailPad;
      if (nDigits == 0 || (bMostFirst ? nTrailPad : nLeadPad) != 0 || nPad % 2 != 0 ||
          nPad / 2 >= uWord)
        return c < 0 ? pOut->eCutOrBad(pOut->nCount()) : eCbfDecode::kBadCode;
      const unsigned uBytes = uWord - static_cast<unsigned>(nPad / 2);
      if (uBytes < 8 && u >> (8 * uBytes) != 0) return eCbfDecode::kBadCode;
      if (nPad != 0) bLastWord = true;
      vPutWord(u, uBytes, bMostFirst, pOut);
    }
    if (c < 0) break;
    if (c == '#')
      t.vSkipLine();
    else
      t.vTakeLineEnd();
  }
  return pOut->eFinish();
}

// ---- base32k ----------------------------------------------------------------

// ASCII that base32k text skips: printable characters and white space.
inline bool bAsciiSkipped(unsigned u) {
  return (u >= ' ' && u < 0x7f) || bBlank(static_cast<int>(u)) || bLineEnd(static_cast<int>(u));
}

eCbfDecode eDecodeBase32k(const uint8_t* pc, size_t n, CtextBytes* pOut) {
  enum { k8Bit, kBigEndian, kLittleEndian } eMode = k8Bit;
  uint32_t uAcc = 0;  // the bits not yet in a byte, nBits of them
  unsigned nBits = 0;
  size_t nChars = 0;
  size_t nPads = 0;    // trailing "="
  uint8_t ucLast = 0;  // the last byte decoded
  bool bCut = false;   // half a character at the end
  size_t i = 0;
  while (i < n) {
    if (eMode == k8Bit) {
      const uint8_t c = pc[i];
      if (c == 0xfe && n - i >= 2 && pc[i + 1] == 0xff) {
        eMode = kBigEndian;
        i += 2;
      } else if (c == 0xff && n - i >= 2 && pc[i + 1] == 0xfe) {
        eMode = kLittleEndian;
        i += 2;
      } else if (c == 0xef && n - i >= 3 && pc[i + 1] == 0xbb && pc[i + 2] == 0xbf) {
        i += 3;
      } else if (c == '=') {
        ++nPads;
        ++i;
      } else if (c == 0 || bAsciiSkipped(c)) {
        ++i;
      } else {
        // Base32k characters in UTF-8, or a byte no text holds.
        return eCbfDecode::kBadCode;
      }
      continue;
    }
    if (nBits == 0 && nPads == 0) {
      // Eight characters, 120 bits, at a time: fifteen bytes.
      const bool bBig = eMode == kBigEndian;
      size_t nRoom = pOut->nRoom();
      uint8_t* pcDst = pOut->pcNext();
      const size_t nFrom = i;
      while (n - i >= 16 && nRoom >= 15) {
        uint64_t au[8];
        uint64_t uOutside = 0;
        for (int k = 0; k < 8; ++k) {
          const uint8_t* p = pc + i + 2 * k;
          au[k] = (bBig ? (unsigned{p[0]} << 8 | p[1]) : (unsigned{p[1]} << 8 | p[0])) - 0x100u;
          uOutside |= au[k];
        }
        if (uOutside > 0x7fff) break;  // not eight characters of the range
        const uint64_t uHigh = au[0] << 45 | au[1] << 30 | au[2] << 15 | au[3];
        const uint64_t uLow = (uHigh & 0x0f) << 60 | au[4] << 45 | au[5] << 30 | au[6] << 15 | au[7];
        for (int k = 0; k < 7; ++k) pcDst[k] = static_cast<uint8_t>(uHigh >> (52 - 8 * k));
        for (int k = 0; k < 8; ++k) pcDst[7 + k] = static_cast<uint8_t>(uLow >> (56 - 8 * k));
        pcDst += 15;
        nRoom -= 15;
        i += 16;
      }
      if (i != nFrom) {
        pOut->vAdvance((i - nFrom) / 16 * 15);
        nChars += (i - nFrom) / 2;
        ucLast = pcDst[-1];
        continue;
      }
    }
    if (n - i < 2) {
      bCut = true;
      break;
    }
    const unsigned u = eMode == kBigEndian ? (unsigned{pc[i]} << 8 | pc[i + 1])
                                           : (unsigned{pc[i + 1]} << 8 | pc[i]);
    if (u >= 0x100 && u <= 0x80ff) {
      if (nPads != 0) return eCbfDecode::kBadCode;  // "=" before the data's end
      uAcc = uAcc << 15 | (u - 0x100);
      nBits += 15;
      ++nChars;
      while (nBits >= 8) {
        nBits -= 8;
        ucLast = static_cast<uint8_t>(uAcc >> nBits);
        pOut->vPut(ucLast);
      }
      uAcc &= (1u << nBits) - 1;
      i += 2;
      continue;
    }
    // A UTF-8 byte-order mark (never within the characters) returns to
    // 8-bit text.
    if (n - i >= 3 && pc[i] == 0xef && pc[i + 1] == 0xbb && pc[i + 2] == 0xbf) {
      eMode = k8Bit;
      i += 3;
      continue;
    }
    i += 2;
    if (u == 0xfeff) continue;
    if (u == 0xfffe) {
      eMode = eMode == kBigEndian ? kLittleEndian : kBigEndian;
      continue;
    }
    if (u == '=') {
      ++nPads;
      continue;
    }
    if (u == 0 || !bAsciiSkipped(u)) return eCbfDecode::kBadCode;
  }
  // The characters hold the data and less than a character of zero bits;
  // a "=" drops the last byte, which the writer fills with padding when
  // eight bits of it or more are left.
  const size_t nDecoded = pOut->nCount();
  auto bWhole = [nChars](size_t nBytes) {
    return nBytes <= SIZE_MAX / 16 && (nBytes * 8 + 14) / 15 == nChars;
  };
  if (nPads != 0) {
    if (bCut || nPads > 1 || nDecoded == 0 || !bWhole(nDecoded - 1) || uAcc != 0 || ucLast != 0)
      return eCbfDecode::kBadCode;
    return pOut->eFinish(nDecoded - 1);
  }
  // Without the "=" a text cut off anywhere looks whole, its last bits
  // those of a byte cut off.
  if (bCut || uAcc != 0) return pOut->eCutOrBad(nDecoded);
  return pOut->eFinish(nDecoded);
}

}  // namespace

eCbfEncoding eCbfEncodingOf(const std::string& sValue) {
  size_t i = 0;
  while (i < sValue.size() && (bBlank(sValue[i]) || bLineEnd(sValue[i]))) ++i;
  size_t nEnd = i;
  while (nEnd < sValue.size() && !bBlank(sValue[nEnd]) && !bLineEnd(sValue[nEnd]) &&
         sValue[nEnd] != ';' && sValue[nEnd] != '(')
    ++nEnd;
  std::string sWord = sValue.substr(i, nEnd - i);
  for (char& c : sWord)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static const struct {
    const char* pcName;
    eCbfEncoding e;
  } s_atNames[] = {
      {"BINARY", eCbfEncoding::kBinary},   {"BASE64", eCbfEncoding::kBase64},
      {"QUOTED-PRINTABLE", eCbfEncoding::kQuotedPrintable},
      {"X-BASE8", eCbfEncoding::kBase8},   {"X-BASE10", eCbfEncoding::kBase10},
      {"X-BASE16", eCbfEncoding::kBase16}, {"X-BASE32K", eCbfEncoding::kBase32k},
  };
  for (const auto& t : s_atNames)
    if (sWord == t.pcName) return t.e;
  return eCbfEncoding::kUnknown;
}

const char* pcCbfEncodingName(eCbfEncoding e) {
  switch (e) {
    case eCbfEncoding::kBinary: return "BINARY";
    case eCbfEncoding::kBase64: return "BASE64";
    case eCbfEncoding::kQuotedPrintable: return "QUOTED-PRINTABLE";
    case eCbfEncoding::kBase8: return "X-BASE8";
    case eCbfEncoding::kBase10: return "X-BASE10";
    case eCbfEncoding::kBase16: return "X-BASE16";
    case eCbfEncoding::kBase32k: return "X-BASE32K";
    case eCbfEncoding::kUnknown: break;
  }
  return "unknown";
}

eCbfDecode eCbfDecodeText(eCbfEncoding e, const uint8_t* pcText, size_t nText,
                          size_t nExpectedBytes, std::vector<uint8_t>* pvecOut) {
  if (pcText == nullptr) nText = 0;
  CtextBytes tOut(pvecOut, nExpectedBytes, nLikelyBytes(nText));
  switch (e) {
    case eCbfEncoding::kBase64: return eDecodeBase64(pcText, nText, &tOut);
    case eCbfEncoding::kQuotedPrintable: return eDecodeQuotedPrintable(pcText, nText, &tOut);
    case eCbfEncoding::kBase8: return eDecodeWords(pcText, nText, 'O', 8, &tOut);
    case eCbfEncoding::kBase10: return eDecodeWords(pcText, nText, 'D', 10, &tOut);
    case eCbfEncoding::kBase16: return eDecodeWords(pcText, nText, 'H', 16, &tOut);
    case eCbfEncoding::kBase32k: return eDecodeBase32k(pcText, nText, &tOut);
    case eCbfEncoding::kBinary:
    case eCbfEncoding::kUnknown: break;
  }
  pvecOut->clear();
  return eCbfDecode::kBadCode;
}
