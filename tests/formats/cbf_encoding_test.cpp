// The text encodings of CBF sections: CBFlib's writer's text in every
// encoding and option decoded to the bytes the same section holds in
// binary form, CBFlib's reader on the same text, and damaged texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <cbf.h>

#include "cbf_encoding.h"
#include "cbf_test_helpers.h"
#include "test_support.h"

using pomrix_test::CbflibDecodeAtStoredSize;
using pomrix_test::CbflibElements;
using pomrix_test::CbflibWriteElements;
using pomrix_test::ReadFile;
using pomrix_test::TempDir;

namespace {

const std::string kBoundary = "--CIF-BINARY-FORMAT-SECTION--";
const std::string kClosing = "--CIF-BINARY-FORMAT-SECTION----";

// The offset of the line after the one at nPos (its line end CR LF, CR or
// LF), npos when the line has no end; *pbEmpty whether the line is empty.
size_t NextLine(const std::string& s, size_t nPos, bool* pbEmpty) {
  const size_t nEnd = s.find_first_of("\r\n", nPos);
  if (nEnd == std::string::npos) return nEnd;
  *pbEmpty = nEnd == nPos;
  return nEnd + (s.compare(nEnd, 2, "\r\n") == 0 ? 2 : 1);
}

// A section of a file CBFlib wrote: the value of a MIME header line, the
// encoded text (after the empty line that ends the header, up to the
// closing boundary line) and, for a binary section, its X-Binary-Size bytes
// after the start marker.
struct tWrittenSection {
  std::string sFile;
  size_t nHeader = 0;
  size_t nText = 0;
  size_t nTextEnd = 0;

  bool bFind(const std::string& sPath) {
    sFile = ReadFile(sPath);
    nHeader = sFile.find(kBoundary);
    if (nHeader == std::string::npos) return false;
    bool bEmpty = false;
    size_t nLine = NextLine(sFile, nHeader, &bEmpty);
    while (nLine != std::string::npos) {
      const size_t nNext = NextLine(sFile, nLine, &bEmpty);
      if (bEmpty) break;
      nLine = nNext;
    }
    if (nLine == std::string::npos) return false;
    nText = NextLine(sFile, nLine, &bEmpty);
    nTextEnd = sFile.find(kClosing, nText);
    return nTextEnd != std::string::npos;
  }
  std::string sHeader(const std::string& sName) const {
    const size_t nAt = sFile.find("\n" + sName + ":", nHeader);
    const size_t nAtCr = sFile.find("\r" + sName + ":", nHeader);
    const size_t n = std::min(nAt, nAtCr);
    if (n == std::string::npos || n > nText) return "";
    size_t nValue = n + sName.size() + 2;
    while (sFile[nValue] == ' ') ++nValue;
    return sFile.substr(nValue, sFile.find_first_of("\r\n", nValue) - nValue);
  }
  std::string sText() const { return sFile.substr(nText, nTextEnd - nText); }
  std::string sBinaryData() const {
    const size_t nSize = std::strtoull(sHeader("X-Binary-Size").c_str(), nullptr, 10);
    const size_t nMarker = sFile.find("\x0c\x1a\x04\xd5", nHeader);
    if (nMarker == std::string::npos) return "";
    return sFile.substr(nMarker + 4, nSize);
  }
};

// Ours on the exact bytes of the text (a heap copy of their size, so that
// a read past them shows under the address sanitizer).
eCbfDecode Decode(eCbfEncoding e, const std::string& sText, size_t nExpected,
                  std::vector<uint8_t>* pvecOut) {
  std::vector<uint8_t> vecText(sText.begin(), sText.end());
  return eCbfDecodeText(e, vecText.empty() ? nullptr : vecText.data(), vecText.size(), nExpected,
                        pvecOut);
}

std::string AsString(const std::vector<uint8_t>& vec) { return std::string(vec.begin(), vec.end()); }

// Counts of a frame: mostly small, some flagged negative, a few large,
// in the element's width.
std::vector<int64_t> Counts(size_t n, size_t nElSize, uint32_t uSeed) {
  std::vector<int64_t> vec(n);
  uint32_t u = uSeed;
  for (int64_t& v : vec) {
    u = u * 1664525u + 1013904223u;
    const uint32_t r = u >> 8;
    v = r % 90;
    if (r % 41 == 0) v = -1;
    if (r % 67 == 0) v = r % 30000;
    if (r % 211 == 0 && nElSize >= 4) v = static_cast<int64_t>(r) * 977;
    if (r % 509 == 0 && nElSize == 8) v = static_cast<int64_t>(uint64_t{r} << 33);
    if (nElSize < 8) v &= (int64_t{1} << (8 * nElSize)) - 1;
  }
  return vec;
}

struct tEncodingCase {
  int nFlag;
  eCbfEncoding e;
};
const tEncodingCase kEncodings[] = {
    {ENC_BASE64, eCbfEncoding::kBase64}, {ENC_QP, eCbfEncoding::kQuotedPrintable},
    {ENC_BASE8, eCbfEncoding::kBase8},   {ENC_BASE10, eCbfEncoding::kBase10},
    {ENC_BASE16, eCbfEncoding::kBase16}, {ENC_BASE32K, eCbfEncoding::kBase32k},
};

// ---- CBFlib's writer's text -------------------------------------------------------

// Every encoding, word order and line end of the writer, on every element
// size and compression (the words of the octal, decimal and hexadecimal
// forms follow the element size uncompressed, four bytes compressed, so
// the last word of a compressed section is often cut short), with and
// without padding: the text decodes to the bytes the section has when the
// writer writes it in binary form.
TEST(CbfEncoding, DecodesTheWritersTextToTheBinarySectionsBytes) {
  TempDir dir;
  const std::string sCif = dir.file("a.cif");
  const std::string sCbf = dir.file("a.cbf");
  const unsigned int auCompressions[] = {CBF_NONE,          CBF_BYTE_OFFSET, CBF_PACKED,
                                         CBF_PACKED_V2,     CBF_CANONICAL,   CBF_NIBBLE_OFFSET};
  const struct {
    int nFlags;
    const char* pcName;
  } atOptions[] = {{ENC_FORWARD | ENC_LFTERM, "forward, LF"},
                   {ENC_BACKWARD | ENC_LFTERM, "backward, LF"},
                   {ENC_FORWARD | ENC_CRTERM, "forward, CR"},
                   {ENC_BACKWARD | ENC_CRTERM | ENC_LFTERM, "backward, CR LF"}};
  int nCase = 0;
  for (size_t nElSize : {1, 2, 4, 8}) {
    for (unsigned int uCompression : auCompressions) {
      // CBFlib's writer fails (CBF_ARGUMENT) on the canonical codes of most
      // arrays of eight-byte elements.
      if (uCompression == CBF_CANONICAL && nElSize == 8) continue;
      const std::vector<int64_t> values = Counts(37 + 29 * nElSize, nElSize, 7u + nCase);
      const size_t nPadding = nCase % 3 == 0 ? 9 : 0;
      ++nCase;
      SCOPED_TRACE("element size " + std::to_string(nElSize) + ", compression " +
                   std::to_string(uCompression));
      ASSERT_TRUE(CbflibWriteElements(sCbf, values, nElSize, true, values.size(), 1, uCompression,
                                      CBF, 0, nPadding));
      tWrittenSection tBinary;
      ASSERT_TRUE(tBinary.bFind(sCbf));
      const std::string sData = tBinary.sBinaryData();
      for (const tEncodingCase& tEnc : kEncodings) {
        for (const auto& tOption : atOptions) {
          SCOPED_TRACE(std::string(pcCbfEncodingName(tEnc.e)) + ", " + tOption.pcName);
          ASSERT_TRUE(CbflibWriteElements(sCif, values, nElSize, true, values.size(), 1,
                                          uCompression, CIF, tEnc.nFlag | tOption.nFlags,
                                          nPadding));
          tWrittenSection tText;
          ASSERT_TRUE(tText.bFind(sCif));
          ASSERT_EQ(eCbfEncodingOf(tText.sHeader("Content-Transfer-Encoding")), tEnc.e);
          ASSERT_EQ(tText.sHeader("X-Binary-Size"), std::to_string(sData.size()));
          std::vector<uint8_t> vecOut;
          EXPECT_EQ(Decode(tEnc.e, tText.sText(), sData.size(), &vecOut), eCbfDecode::kGood);
          EXPECT_EQ(AsString(vecOut), sData);
        }
      }
    }
  }
}

// Long sections: many lines, every byte value, runs the quoted-printable
// form escapes (";" at a line's start, "=") and byte pairs that are line
// ends and ";" in base32k's UTF-16.
TEST(CbfEncoding, DecodesLongSections) {
  TempDir dir;
  const std::string sCif = dir.file("a.cif");
  const std::string sCbf = dir.file("a.cbf");
  std::vector<int64_t> values(200003);
  uint32_t u = 99;
  for (size_t i = 0; i < values.size(); ++i) {
    u = u * 1103515245u + 12345u;
    values[i] = i % 5000 < 300 ? (i % 2 ? ';' : '=') : (u >> 16) & 0xff;
  }
  ASSERT_TRUE(CbflibWriteElements(sCbf, values, 1, false, values.size(), 1, CBF_NONE, CBF, 0, 0));
  tWrittenSection tBinary;
  ASSERT_TRUE(tBinary.bFind(sCbf));
  const std::string sData = tBinary.sBinaryData();
  ASSERT_EQ(sData.size(), values.size());
  for (const tEncodingCase& tEnc : kEncodings) {
    SCOPED_TRACE(pcCbfEncodingName(tEnc.e));
    ASSERT_TRUE(CbflibWriteElements(sCif, values, 1, false, values.size(), 1, CBF_NONE, CIF,
                                    tEnc.nFlag, 0));
    tWrittenSection tText;
    ASSERT_TRUE(tText.bFind(sCif));
    std::vector<uint8_t> vecOut;
    EXPECT_EQ(Decode(tEnc.e, tText.sText(), sData.size(), &vecOut), eCbfDecode::kGood);
    EXPECT_TRUE(AsString(vecOut) == sData);
  }
}

// CBFlib's reader gives the same bytes from the same text, where it reads
// its writer's text: not quoted-printable text of more than one line (its
// reader takes a soft line break for a line-feed byte) and not a file of
// CR LF line ends (its reader does not find the section behind a boundary
// line ended by CR LF), and not base32k: its reader fails on that in a
// process where CBFlib has written a file or read base32k before.
TEST(CbfEncoding, AgreesWithCbflibsReader) {
  TempDir dir;
  const std::string sCif = dir.file("a.cif");
  for (size_t nElSize : {1, 4}) {
    const std::vector<int64_t> values = Counts(nElSize == 1 ? 19 : 400, nElSize, 5);
    for (const tEncodingCase& tEnc : kEncodings) {
      for (int nOrder : {ENC_FORWARD, ENC_BACKWARD}) {
        if (tEnc.e == eCbfEncoding::kQuotedPrintable && nElSize != 1) continue;
        if (tEnc.e == eCbfEncoding::kBase32k) continue;
        SCOPED_TRACE(std::string(pcCbfEncodingName(tEnc.e)) + " element size " +
                     std::to_string(nElSize) + (nOrder == ENC_FORWARD ? " forward" : " backward"));
        ASSERT_TRUE(CbflibWriteElements(sCif, values, nElSize, false, values.size(), 1, CBF_NONE,
                                        CIF,
                                        tEnc.nFlag | nOrder |
                                            (nOrder == ENC_FORWARD ? ENC_LFTERM : ENC_CRTERM),
                                        0));
        const CbflibElements r = CbflibDecodeAtStoredSize(sCif);
        ASSERT_EQ(r.nStatus, 0);
        ASSERT_EQ(r.nRead, values.size());
        std::string sLib;
        for (uint64_t v : r.vecUnsigned)
          for (size_t b = 0; b < nElSize; ++b) sLib.push_back(static_cast<char>(v >> (8 * b)));
        tWrittenSection tText;
        ASSERT_TRUE(tText.bFind(sCif));
        std::vector<uint8_t> vecOut;
        EXPECT_EQ(Decode(tEnc.e, tText.sText(), sLib.size(), &vecOut), eCbfDecode::kGood);
        EXPECT_EQ(AsString(vecOut), sLib);
      }
    }
  }
}

// ---- damaged and hand-made text ---------------------------------------------------

struct tTextCase {
  const char* pcName;
  eCbfEncoding e;
  std::string sText;
  size_t nExpected;
  eCbfDecode eOutcome;
  std::string sBytes;  // the bytes decoded, for kGood
};

const std::string k012 = std::string("\x00\x01\x02", 3);
const std::string k01234 = std::string("\x00\x01\x02\x03\x04", 5);
const std::string k123456 = "\x01\x02\x03\x04\x05\x06";

// Strings with NUL bytes in them.
std::string Nul(const char* pc, size_t n) { return std::string(pc, n); }

// ASCII text in UTF-16, its byte-order mark first.
std::string Utf16(const std::string& s, bool bBig) {
  std::string o = bBig ? "\xfe\xff" : "\xff\xfe";
  for (char c : s) o += bBig ? std::string(1, '\0') + c : std::string(1, c) + '\0';
  return o;
}

// What CBFlib's writer writes in base32k for the 17 bytes 01 02 .. 11:
// the UTF-16 characters, "=", a UTF-8 byte-order mark and the line end.
const std::string k32kMark = "\xfe\xff";
const std::string k32kChars = Nul("\x01\x81\x01\xc1\x01\xa0\x61\x70\x41\x48\x29\x2c\x19\x1a\x0f\x0f\x09\x08\x41\x00", 20);
const std::string k32kEnd = Nul("\x00=\xef\xbb\xbf\n", 6);
const std::string k17 = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11";

// The characters in little-endian order.
std::string Swapped(const std::string& s) {
  std::string o = s;
  for (size_t i = 0; i + 1 < o.size(); i += 2) std::swap(o[i], o[i + 1]);
  return o;
}

std::vector<tTextCase> TextCases() {
  using E = eCbfEncoding;
  using D = eCbfDecode;
  const std::string k32k = k32kMark + k32kChars + k32kEnd;
  return {
      // Base64: white space and every character outside the alphabet are
      // skipped, the padding is strict.
      {"base64", E::kBase64, "AAECAwQ=\n\n", 5, D::kGood, k01234},
      {"base64 CR LF", E::kBase64, "AAECAwQ=\r\n\r\n", 5, D::kGood, k01234},
      {"base64 CR", E::kBase64, "AAECAwQ=\r\r", 5, D::kGood, k01234},
      {"base64 line break in a group", E::kBase64, "AAE\r\nCA\nwQ=\n", 5, D::kGood, k01234},
      {"base64 NUL bytes", E::kBase64, Nul("AA\0ECAwQ=\n\0", 11), 5, D::kGood, k01234},
      {"base64 in UTF-16", E::kBase64, Utf16("AAECAwQ=\n", false), 5, D::kGood, k01234},
      {"base64 other characters", E::kBase64, "AA*EC\x01\xc3-AwQ=\n", 5, D::kGood, k01234},
      {"base64 whole groups", E::kBase64, "AAECAwQF\n", 6, D::kGood, k01234 + "\x05"},
      {"base64 nothing", E::kBase64, "\n", 0, D::kGood, ""},
      {"base64 cut in a group", E::kBase64, "AAECA", 5, D::kShort, ""},
      {"base64 cut after a group", E::kBase64, "AAEC\n\n", 5, D::kShort, ""},
      {"base64 cut in the padding", E::kBase64, "AAECAw=", 5, D::kShort, ""},
      {"base64 empty", E::kBase64, "", 5, D::kShort, ""},
      {"base64 more data", E::kBase64, "AAECAwQFBgc=\n", 5, D::kLong, ""},
      {"base64 data where none is expected", E::kBase64, "AAECAwQF\n", 0, D::kLong, ""},
      {"base64 padding left out", E::kBase64, "AAECAwQ\n", 5, D::kBadCode, ""},
      {"base64 one padding of two", E::kBase64, "AAECAw=\n", 4, D::kBadCode, ""},
      {"base64 lone character", E::kBase64, "AAECAwQFB\n", 6, D::kBadCode, ""},
      {"base64 padding in a group", E::kBase64, "AA=CAwQ=\n", 5, D::kBadCode, ""},
      {"base64 padding after a group", E::kBase64, "AAECAwQF=\n", 6, D::kBadCode, ""},
      {"base64 padding too long", E::kBase64, "AAECAwQ==\n", 5, D::kBadCode, ""},
      {"base64 data after the padding", E::kBase64, "AAECAwQ=AAAA\n", 5, D::kBadCode, ""},
      {"base64 spare bits set", E::kBase64, "AAECAwR=\n", 5, D::kBadCode, ""},
      {"base64 spare bits set, one byte", E::kBase64, "AAECAx==\n", 4, D::kBadCode, ""},

      // Quoted-printable.
      {"qp", E::kQuotedPrintable, "=00=01=02=\n\n", 3, D::kGood, k012},
      {"qp CR LF", E::kQuotedPrintable, "=00=01=02=\r\n\r\n", 3, D::kGood, k012},
      {"qp CR", E::kQuotedPrintable, "=00=\r=01=02=\r\r", 3, D::kGood, k012},
      {"qp LF CR", E::kQuotedPrintable, "=00=\n\r=01=02=\n\r\n", 3, D::kGood, k012},
      {"qp soft breaks", E::kQuotedPrintable, "=00=\n=01=\r\n=02=\n\n", 3, D::kGood, k012},
      {"qp blanks after a soft break", E::kQuotedPrintable, "=00= \t\n=01=02=\n", 3, D::kGood, k012},
      {"qp last line without soft break", E::kQuotedPrintable, "=00=01=02\n\n", 3, D::kGood, k012},
      {"qp literals", E::kQuotedPrintable, ";A b\t~=3D=\n", 7, D::kGood, ";A b\t~="},
      {"qp blanks before a line end", E::kQuotedPrintable, "AB  \n\n", 2, D::kGood, "AB"},
      {"qp lower-case hex", E::kQuotedPrintable, "=0a=fF=\n", 2, D::kGood, "\x0a\xff"},
      {"qp NUL bytes", E::kQuotedPrintable, Nul("=0\0" "0=01\0=02=\n", 13), 3, D::kGood, k012},
      {"qp in UTF-16", E::kQuotedPrintable, Utf16("=00=01=02=\n", true), 3, D::kGood, k012},
      {"qp UTF-8 mark", E::kQuotedPrintable, "\xef\xbb\xbf=00=01=02=\n", 3, D::kGood, k012},
      {"qp cut in an escape", E::kQuotedPrintable, "=00=01=0", 3, D::kShort, ""},
      {"qp cut", E::kQuotedPrintable, "=00=01=\n\n", 3, D::kShort, ""},
      {"qp more data", E::kQuotedPrintable, "=00=01=02=03=\n", 3, D::kLong, ""},
      {"qp line break in the data", E::kQuotedPrintable, "=00\n=01=02=\n", 3, D::kBadCode, ""},
      {"qp CR CR after a soft break", E::kQuotedPrintable, "=00=\r\r=01=02=\r", 3, D::kBadCode, ""},
      {"qp not hex", E::kQuotedPrintable, "=0G=01=02=\n", 3, D::kBadCode, ""},
      {"qp = before text", E::kQuotedPrintable, "=00=x=01=\n", 3, D::kBadCode, ""},
      {"qp 8-bit byte", E::kQuotedPrintable, "=00\xc6=02=\n", 3, D::kBadCode, ""},
      {"qp control character", E::kQuotedPrintable, "=00\x01=02=\n", 3, D::kBadCode, ""},
      {"qp UTF-16 mark alone", E::kQuotedPrintable, "=00\xfe=01=02=\n", 3, D::kBadCode, ""},

      // Octal, decimal and hexadecimal words.
      {"hex as written", E::kBase16,
       "# Hexadecimal encoding, byte 0, byte order 1234...\n#\nH4> 4030201 605====\n\n", 6,
       D::kGood, k123456},
      {"hex backward", E::kBase16, "H4< 1020304 ====506\n\n", 6, D::kGood, k123456},
      {"hex lines of other words", E::kBase16, "H1> 1 2\nH2< 304\n\nH2> 605\n", 6, D::kGood,
       k123456},
      {"hex CR LF and comments", E::kBase16, "#\r\nH2> 201 403 # a note\r\n#\r\nH2> 605\r\n\r\n", 6,
       D::kGood, k123456},
      {"hex CR", E::kBase16, "#\rH2> 201 403\rH2> 605\r\r", 6, D::kGood, k123456},
      {"hex leading zeros and lower case", E::kBase16, "h2> 0201 0403 00fA\n", 6, D::kGood,
       Nul("\x01\x02\x03\x04\xfa", 6)},
      {"hex tabs, no blank after the prefix", E::kBase16, "H2>201\t403\t605\n", 6, D::kGood, k123456},
      {"hex eight-byte words", E::kBase16, "H8< FFFFFFFFFFFFFFFF ==============01\n", 9, D::kGood,
       std::string(8, '\xff') + "\x01"},
      {"hex NUL bytes", E::kBase16, Nul("H2> 2\0" "01 403 605\n", 17), 6, D::kGood, k123456},
      {"hex in UTF-16", E::kBase16, Utf16("H2> 201 403 605\n", false), 6, D::kGood, k123456},
      {"hex only comments", E::kBase16, "# Hexadecimal encoding\n#\n\n", 0, D::kGood, ""},
      {"hex cut", E::kBase16, "H2> 201 403\n", 6, D::kShort, ""},
      {"hex cut in the padding", E::kBase16, "H4> 4030201 605===", 6, D::kShort, ""},
      {"hex more data", E::kBase16, "H2> 201 403 605 7\n", 6, D::kLong, ""},
      {"hex word too large", E::kBase16, "H1> 1 2 3 4 5 106\n", 6, D::kBadCode, ""},
      {"hex word too large, NUL in it", E::kBase16, Nul("H8> 1000000000000000\0" "0\n", 23), 8,
       D::kBadCode, ""},
      {"hex padding on the wrong side", E::kBase16, "H4> 4030201 ====605\n", 6, D::kBadCode, ""},
      {"hex padding of half a byte", E::kBase16, "H4> 4030201 605===\n", 6, D::kBadCode, ""},
      {"hex padding in the digits", E::kBase16, "H2> 201 403 6=5\n", 6, D::kBadCode, ""},
      {"hex a word of padding", E::kBase16, "H2> 201 403 605 ====\n", 6, D::kBadCode, ""},
      {"hex word after the last", E::kBase16, "H2> 201 3==\nH2> 605\n", 5, D::kBadCode, ""},
      {"hex partial word too large", E::kBase16, "H2> 201 403 105==\n", 5, D::kBadCode, ""},
      {"hex line without prefix", E::kBase16, "H2> 201 403\n605\n", 6, D::kBadCode, ""},
      {"hex prefix of another base", E::kBase16, "D2> 201 403 605\n", 6, D::kBadCode, ""},
      {"hex prefix without order", E::kBase16, "H2 201 403 605\n", 6, D::kBadCode, ""},
      {"hex nine-byte words", E::kBase16, "H9> 1\n", 9, D::kBadCode, ""},
      {"hex not a digit", E::kBase16, "H2> 201 4G3 605\n", 6, D::kBadCode, ""},
      {"hex 0x", E::kBase16, "H2> 0x201 403 605\n", 6, D::kBadCode, ""},
      {"hex sign", E::kBase16, "H2> +201 403 605\n", 6, D::kBadCode, ""},
      {"decimal", E::kBase10, "D2> 513 1027 1541\n", 6, D::kGood, k123456},
      {"decimal eight-byte word", E::kBase10, "D8< 18446744073709551615\n", 8, D::kGood,
       std::string(8, '\xff')},
      {"decimal eight-byte word too large", E::kBase10, "D8< 18446744073709551616\n", 8,
       D::kBadCode, ""},
      {"decimal word too large", E::kBase10, "D1> 256\n", 1, D::kBadCode, ""},
      {"decimal partial word", E::kBase10, "D4> 67305985 1541====\n", 6, D::kGood, k123456},
      {"decimal hex digit", E::kBase10, "D2> 513 1027 15A1\n", 6, D::kBadCode, ""},
      {"octal", E::kBase8, "O2> 1001 2003 3005\n", 6, D::kGood, k123456},
      {"octal digit 8", E::kBase8, "O2> 1001 2003 3008\n", 6, D::kBadCode, ""},
      {"octal word too large", E::kBase8, "O1> 400\n", 1, D::kBadCode, ""},

      // Base32k.
      {"base32k as written", E::kBase32k, k32k, 17, D::kGood, k17},
      {"base32k little-endian", E::kBase32k, "\xff\xfe" + Swapped(k32kChars + k32kEnd.substr(0, 2)) + k32kEnd.substr(2), 17,
       D::kGood, k17},
      {"base32k white space and ASCII", E::kBase32k,
       k32kMark + k32kChars.substr(0, 6) + Nul("\0 \0\n\0\r\0a", 8) + k32kChars.substr(6) + k32kEnd,
       17, D::kGood, k17},
      {"base32k CR LF", E::kBase32k, k32kMark + k32kChars + Nul("\0=\xef\xbb\xbf\r\n", 7), 17,
       D::kGood, k17},
      {"base32k without the UTF-8 mark", E::kBase32k, k32kMark + k32kChars + Nul("\0=\0\n", 4),
       17, D::kGood, k17},
      {"base32k nothing", E::kBase32k, "\xfe\xff\xef\xbb\xbf\n", 0, D::kGood, ""},
      {"base32k cut", E::kBase32k, k32kMark + k32kChars.substr(0, 12), 17, D::kShort, ""},
      {"base32k cut in a character", E::kBase32k, k32kMark + k32kChars.substr(0, 19), 17, D::kShort, ""},
      {"base32k half a character after the data", E::kBase32k, k32kMark + k32kChars.substr(0, 17),
       15, D::kBadCode, ""},
      {"base32k more data", E::kBase32k, k32kMark + k32kChars + k32kChars + k32kEnd, 17, D::kLong, ""},
      {"base32k without the =", E::kBase32k, k32kMark + k32kChars + k32kEnd.substr(2), 17,
       D::kLong, ""},
      {"base32k two =", E::kBase32k, k32kMark + k32kChars + Nul("\0=\0=", 4) + k32kEnd.substr(2),
       17, D::kBadCode, ""},
      {"base32k = before a character", E::kBase32k,
       k32kMark + k32kChars.substr(0, 18) + Nul("\0=", 2) + k32kChars.substr(18) + k32kEnd, 17,
       D::kBadCode, ""},
      {"base32k padding bits set", E::kBase32k,
       k32kMark + k32kChars.substr(0, 18) + Nul("\x41\x01", 2) + k32kEnd, 17, D::kBadCode, ""},
      {"base32k a character more", E::kBase32k,
       k32kMark + k32kChars + Nul("\x01\x00", 2) + k32kEnd, 17, D::kLong, ""},
      {"base32k character above the range", E::kBase32k,
       k32kMark + k32kChars.substr(0, 6) + Nul("\x81\x00", 2) + k32kChars.substr(8) + k32kEnd, 17,
       D::kBadCode, ""},
      {"base32k character below the range", E::kBase32k,
       k32kMark + k32kChars.substr(0, 6) + Nul("\x00\xff", 2) + k32kChars.substr(8) + k32kEnd, 17,
       D::kBadCode, ""},
      {"base32k NUL character", E::kBase32k,
       k32kMark + Nul("\0\0", 2) + k32kChars + k32kEnd, 17, D::kBadCode, ""},
      {"base32k NUL byte put in", E::kBase32k,
       k32kMark + k32kChars.substr(0, 5) + Nul("\0", 1) + k32kChars.substr(5) + k32kEnd, 17,
       D::kBadCode, ""},
      {"base32k without a byte-order mark", E::kBase32k, k32kChars + k32kEnd, 17, D::kBadCode, ""},
      {"base32k in UTF-8", E::kBase32k, "\xc6\x81\xc7\x81=\n", 3, D::kBadCode, ""},

      // Not text encodings.
      {"binary", E::kBinary, "abc", 3, D::kBadCode, ""},
      {"unknown", E::kUnknown, "abc", 3, D::kBadCode, ""},
  };
}

TEST(CbfEncoding, DamagedAndHandMadeText) {
  for (const tTextCase& t : TextCases()) {
    SCOPED_TRACE(t.pcName);
    // Into an empty vector (no storage at all) and into one whose contents
    // are replaced.
    for (std::vector<uint8_t> vecOut : {std::vector<uint8_t>(), std::vector<uint8_t>(40, 7)}) {
      EXPECT_EQ(Decode(t.e, t.sText, t.nExpected, &vecOut), t.eOutcome);
      EXPECT_LE(vecOut.size(), t.nExpected);
      if (t.eOutcome == eCbfDecode::kGood) {
        EXPECT_EQ(AsString(vecOut), t.sBytes);
      }
    }
  }
}

// The size a section announces is not trusted: a text of a few bytes
// under a huge X-Binary-Size is short, and nothing is stored past the
// bytes expected however much the text holds.
TEST(CbfEncoding, SizeIsNotTrusted) {
  for (const tEncodingCase& tEnc : kEncodings) {
    SCOPED_TRACE(pcCbfEncodingName(tEnc.e));
    std::vector<uint8_t> vecOut;
    const std::string sText = tEnc.e == eCbfEncoding::kBase32k ? k32kMark + k32kChars + k32kEnd
                              : tEnc.e == eCbfEncoding::kBase64 ? "AAECAwQ=\n"
                              : tEnc.e == eCbfEncoding::kQuotedPrintable ? "=00=01=\n"
                              : tEnc.e == eCbfEncoding::kBase8 ? "O1> 1 2\n"
                              : tEnc.e == eCbfEncoding::kBase10 ? "D1> 1 2\n"
                                                                : "H1> 1 2\n";
    EXPECT_EQ(Decode(tEnc.e, sText, SIZE_MAX, &vecOut), eCbfDecode::kShort);
    EXPECT_EQ(Decode(tEnc.e, sText, 1, &vecOut), eCbfDecode::kLong);
    EXPECT_EQ(vecOut.size(), 1u);
  }
  // Words of zeros give eight bytes a character: more than the text's size.
  std::string sZeros = "H8>";
  for (int i = 0; i < 5000; ++i) sZeros += " 0";
  std::vector<uint8_t> vecOut;
  EXPECT_EQ(Decode(eCbfEncoding::kBase16, sZeros, 40000, &vecOut), eCbfDecode::kGood);
  EXPECT_EQ(vecOut, std::vector<uint8_t>(40000, 0));
}

// ---- the encoding a header names ---------------------------------------------------

TEST(CbfEncoding, EncodingOfTheHeaderValue) {
  const struct {
    const char* pcValue;
    eCbfEncoding e;
  } atCases[] = {
      {"BASE64", eCbfEncoding::kBase64},
      {"base64", eCbfEncoding::kBase64},
      {"  Base64\r", eCbfEncoding::kBase64},
      {"BASE64 (a comment)", eCbfEncoding::kBase64},
      {"BASE64(a comment)", eCbfEncoding::kBase64},
      {"BASE64; charset=us-ascii", eCbfEncoding::kBase64},
      {"BASE64 ;charset=utf-8", eCbfEncoding::kBase64},
      {"Quoted-Printable", eCbfEncoding::kQuotedPrintable},
      {"X-BASE8", eCbfEncoding::kBase8},
      {"x-base10", eCbfEncoding::kBase10},
      {"X-Base16", eCbfEncoding::kBase16},
      {"X-BASE32K\tcharset=utf-16", eCbfEncoding::kBase32k},
      {"BINARY", eCbfEncoding::kBinary},
      {"\"BASE64\"", eCbfEncoding::kUnknown},
      {"BASE64,", eCbfEncoding::kUnknown},
      {"BASE6", eCbfEncoding::kUnknown},
      {"X-BASE64", eCbfEncoding::kUnknown},
      {"BASE16", eCbfEncoding::kUnknown},
      {"BASE32K", eCbfEncoding::kUnknown},
      {"7bit", eCbfEncoding::kUnknown},
      {"", eCbfEncoding::kUnknown},
  };
  for (const auto& t : atCases) {
    SCOPED_TRACE(t.pcValue);
    EXPECT_EQ(eCbfEncodingOf(t.pcValue), t.e);
  }
  for (const tEncodingCase& t : kEncodings)
    EXPECT_EQ(eCbfEncodingOf(pcCbfEncodingName(t.e)), t.e);
}

}  // namespace
