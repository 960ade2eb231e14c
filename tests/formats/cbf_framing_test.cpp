// The framing check of CBF sections on its own: good headers field by
// field, damaged boundaries, headers and binary data in the text, and the
// layouts CBFlib reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <cbf.h>
#include <cbf_binary.h>
#include <cbf_file.h>
#include <cbf_tree.h>

#include "Cimage.h"
#include "cbf_byteoffset.h"
#include "cbf_framing.h"
#include "cbf_md5.h"
#include "cbf_test_helpers.h"
#include "test_support.h"

using pomrix_test::ByteOffsetEncoded;
using pomrix_test::Bytes;
using pomrix_test::MiniCbf;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

std::string HandEncoded(const std::vector<int32_t>& values) { return ByteOffsetEncoded(values); }

// ---- framing ---------------------------------------------------------------------

eCbfFraming Check(const std::string& file, std::vector<tCbfSection>* pvec = nullptr) {
  std::vector<tCbfSection> vec;
  const std::vector<uint8_t> bytes = Bytes(file);
  return eCbfCheckFraming(bytes.empty() ? nullptr : bytes.data(), bytes.size(), pvec ? pvec : &vec);
}

TEST(CbfFraming, GoodHeaderIsReadFieldByField) {
  const std::string data = HandEncoded({1, 2, 300});
  const std::string file = MiniCbf(data, 3, "Content-MD5: PLeosxX24B0+dGO8xErkTg==\r\n");
  std::vector<tCbfSection> vec;
  ASSERT_EQ(Check(file, &vec), eCbfFramingGood);
  ASSERT_EQ(vec.size(), 1u);
  const tCbfSection& s = vec[0];
  EXPECT_TRUE(s.bHasData);
  EXPECT_TRUE(s.bBinaryEncoding);
  EXPECT_EQ(s.nBoundary, file.find("--CIF-BINARY-FORMAT-SECTION--"));
  EXPECT_EQ(s.nDataStart, file.find(std::string("\x0c\x1a\x04\xd5", 4)) + 4);
  EXPECT_EQ(s.llSize, static_cast<long long>(data.size()));
  EXPECT_EQ(s.llElements, 3);
  EXPECT_EQ(s.llId, 1);
  EXPECT_EQ(s.sConversions, "x-CBF_BYTE_OFFSET");
  EXPECT_EQ(s.sElementType, "signed 32-bit integer");
  EXPECT_EQ(s.sByteOrder, "LITTLE_ENDIAN");
  EXPECT_EQ(s.sMd5, "PLeosxX24B0+dGO8xErkTg==");
  EXPECT_EQ(s.sEncoding, "BINARY");
  EXPECT_EQ(s.llFast, 3);
  EXPECT_EQ(s.llMid, 1);
  EXPECT_EQ(s.llSlow, -1);
  EXPECT_EQ(s.llPadding, 1);
  EXPECT_EQ(s.nAfterBoundary, s.nBoundary + 30);
  // A text-only file has no sections and nothing to refuse.
  EXPECT_EQ(Check("###CBF: VERSION 1.5\r\ndata_t\r\n_array_data.header_contents\r\n;\r\n# x\r\n;\r\n"),
            eCbfFramingGood);
}

// CBFlib's own decode of a file's bytes (written to a file of dir).
pomrix_test::CbflibDecode CbflibOn(const TempDir& dir, const std::string& file) {
  const std::string path = dir.file("framing.cbf");
  EXPECT_TRUE(WriteFile(path, file));
  return pomrix_test::CbflibDecodeOf(path);
}

// The text parts of a one-section file (before the start marker and after
// the data) with their CR LF line ends replaced.
std::string WithLineEnds(const std::string& file, size_t nData, const std::string& sEnd) {
  const size_t nMarker = file.find(std::string("\x0c\x1a\x04\xd5", 4));
  auto fnReplace = [&](std::string t) {
    for (size_t n = t.find("\r\n"); n != std::string::npos; n = t.find("\r\n", n + sEnd.size()))
      t.replace(n, 2, sEnd);
    return t;
  };
  return fnReplace(file.substr(0, nMarker)) + file.substr(nMarker, 4 + nData) +
         fnReplace(file.substr(nMarker + 4 + nData));
}

// Every damaged byte of the boundary line, of the ";" line that opens its
// text field and of their line ends: refused, or a layout CBFlib parses
// too, and reads rightly where the section is still a byte-offset one.
TEST(CbfFraming, DamagedBoundaryLinesAreRefusedUnlessCbflibReadsThem) {
  TempDir dir;
  const std::vector<int32_t> values = {1, 2, 300};
  const std::string file = MiniCbf(HandEncoded(values), 3);
  const size_t nLine = file.find("--CIF-BINARY-FORMAT-SECTION--");
  long nRefused = 0;
  for (size_t nPos = nLine - 3; nPos < nLine + 31; ++nPos) {
    for (char c : {'X', '\0', '\n', '-', ' '}) {
      if (file[nPos] == c) continue;
      std::string bad = file;
      bad[nPos] = c;
      SCOPED_TRACE("byte " + std::to_string(static_cast<long>(nPos - nLine)) + " as " +
                   std::to_string(int(c)));
      std::vector<tCbfSection> vec;
      const eCbfFraming e = Check(bad, &vec);
      // The ";" and the boundary itself: no section CBFlib would see.
      if (nPos == nLine - 3 || (nPos >= nLine && nPos < nLine + 29)) {
        EXPECT_NE(e, eCbfFramingGood);
      }
      // Text after the ";" on its line, or an empty line after it: the
      // field's first line, before the boundary line.
      if (nPos == nLine - 2) {
        EXPECT_EQ(e, eCbfFramingGood);
      }
      if (e != eCbfFramingGood) {
        ++nRefused;
        continue;
      }
      const pomrix_test::CbflibDecode lib = CbflibOn(dir, bad);
      EXPECT_EQ(lib.nStatus, 0);
      ASSERT_EQ(vec.size(), 1u);
      // (A CR alone ending the boundary line, then a field of another name
      // where "Content-Type" stood: a section that declares no compression.)
      if (vec[0].sConversions == "x-CBF_BYTE_OFFSET") {
        EXPECT_EQ(lib.values, values);
        EXPECT_EQ(lib.nRead, values.size());
      }
    }
  }
  EXPECT_GT(nRefused, 29 * 4);
}

TEST(CbfFraming, DamagedHeaderFieldsAreRefused) {
  const std::string data = HandEncoded({1, 2, 300});
  const std::string good = MiniCbf(data, 3);
  ASSERT_EQ(Check(good), eCbfFramingGood);
  const struct {
    const char* pcFrom;
    std::string sTo;
    eCbfFraming eWant;
  } kCases[] = {
      // a line end inside a field ends the header before the marker
      {"X-Binary-Size: ", "X-Binary-Size:\r\n\r\n ", eCbfFramingDamaged},
      {"X-Binary-ID: 1\r\n", "X-Binary-ID: 1\r\n\r\n", eCbfFramingDamaged},
      {"\r\nX-Binary-ID", "\n\nX-Binary-ID", eCbfFramingDamaged},
      // a field without its name or colon
      {"X-Binary-ID: 1", "X-Binary-ID 1", eCbfFramingDamaged},
      {"X-Binary-ID: 1", ": 1", eCbfFramingDamaged},
      {"X-Binary-ID: 1", "X-Binary\x01ID: 1", eCbfFramingDamaged},
      {"X-Binary-ID: 1", "X-Binary-ID: 1\x04", eCbfFramingDamaged},
      // a start marker in a continuation line
      {"     conversions", "     \x0c\x1a\x04\xd5 conversions", eCbfFramingDamaged},
      {"Content-Type: ", " Content-Type: ", eCbfFramingDamaged},
      // counts and sizes that are not plain numbers
      {"X-Binary-Size: ", "X-Binary-Size: x", eCbfFramingDamaged},
      {"X-Binary-Size: ", "X-Binary-Size: -", eCbfFramingDamaged},
      {"X-Binary-Size: ", "X-Binary-Size: + ", eCbfFramingDamaged},
      {"X-Binary-Size: ", "X-Binary-Size: ++", eCbfFramingDamaged},
      {"X-Binary-Number-of-Elements: 3", "X-Binary-Number-of-Elements: 3x", eCbfFramingDamaged},
      {"Fastest-Dimension: 3", "Fastest-Dimension: 0x3", eCbfFramingDamaged},
      {"X-Binary-Size-Padding: 1", "X-Binary-Size-Padding: 1e3", eCbfFramingDamaged},
      {"X-Binary-ID: 1", "X-Binary-ID: 99999999999999999999", eCbfFramingDamaged},
      // no size, no encoding, an encoding that is not binary before the marker
      {"X-Binary-Size: ", "X-Binary-Sizf: ", eCbfFramingDamaged},
      {"Content-Transfer-Encoding: BINARY", "Content-Transfer-Encodinf: BINARY", eCbfFramingDamaged},
      {"Content-Transfer-Encoding: BINARY", "Content-Transfer-Encoding: BINARZ", eCbfFramingDamaged},
      // the marker damaged: binary text after the header
      {"\x0c\x1a\x04\xd5", "\x0c\x1a\x05\xd5", eCbfFramingDamaged},
      // no empty line before the marker: LF CR is one line end
      {"Padding: 1\r\n\r\n", "Padding: 1\n\r", eCbfFramingDamaged},
      // a line that starts with the boundary text but is not the boundary
      {"--CIF-BINARY-FORMAT-SECTION--\r\n", "--CIF-BINARY-FORMAT-SECTION-- \r\n", eCbfFramingDamaged},
      {"--CIF-BINARY-FORMAT-SECTION--\r\n", "--CIF-BINARY-FORMAT-SECTION----\r\n", eCbfFramingDamaged},
      // a header line that runs on for more than 64 KiB
      {"X-Binary-ID: 1\r\n", "X-Binary-ID: 1\r\nX-Other: " + std::string(70000, 'a') + "\r\n",
       eCbfFramingDamaged},
      // a size beyond the file
      {"X-Binary-Size: ", "X-Binary-Size: 99999", eCbfFramingSizeDoesNotFit},
      // a field of its own kind, and letter case of the names, are fine
      {"X-Binary-ID: 1\r\n", "X-Binary-ID: 1\r\nX-Other: yes\r\n", eCbfFramingGood},
      {"X-Binary-Size: ", "x-binary-size: ", eCbfFramingGood},
  };
  for (const auto& c : kCases) {
    std::string bad = good;
    const size_t n = bad.find(c.pcFrom);
    ASSERT_NE(n, std::string::npos) << c.pcFrom;
    bad.replace(n, std::strlen(c.pcFrom), c.sTo);
    EXPECT_EQ(Check(bad), c.eWant) << c.pcFrom << " -> " << c.sTo.substr(0, 60);
  }
  // A marker in the text with no header before it, and a header cut by the
  // end of the bytes.
  EXPECT_EQ(Check("###CBF\r\ntext " + std::string("\x0c\x1a\x04\xd5", 4) + "abc"), eCbfFramingDamaged);
  EXPECT_EQ(Check(good.substr(0, good.find("X-Binary-ID") + 5)), eCbfFramingDamaged);
  // After the data CBFlib skips to the first "----": no closing boundary,
  // a damaged one without it, or an opening one.
  const size_t nEnd = good.find(std::string("\x0c\x1a\x04\xd5", 4)) + 4 + data.size();
  const std::string kTails[] = {std::string("\0\r\n;\r\n", 6),
                                std::string("\0\r\n--CIF-BINARY-FORMAT-SECTION-X--\r\n;\r\n", 40),
                                std::string("\0\r\n--CIF-BINARY-FORMAT-SECTION--\r\n;\r\n", 37)};
  for (const std::string& tail : kTails)
    EXPECT_EQ(Check(good.substr(0, nEnd) + tail), eCbfFramingDamaged) << tail.substr(1);
}

// Binary data that CBFlib's parser would take as text: a section whose text
// field, boundary and first header lines are lost (its remaining header
// lines and data stand in the CIF text), and a start marker in a text
// field that no boundary line opens.  CBFlib fails on each; with a data
// block name in front of the header lines its parser also leaks what it
// has read.
TEST(CbfFraming, BinaryDataInTheTextIsRefused) {
  TempDir dir;
  const std::string good = MiniCbf(HandEncoded({1, 2, 300}), 3);
  const size_t nHeader = good.find("X-Binary-Element-Byte-Order");
  const std::string kFiles[] = {
      good.substr(0, good.find("_array_data.data")) + good.substr(nHeader),
      "###CBF: VERSION 1.5\r\ndata_" + good.substr(nHeader + std::strlen("X-Binary-Eleme")),
      // the boundary line damaged: header and data inside the text field
      std::string(good).replace(good.find("--CIF-BINARY-FORMAT-SECTION--"), 2, "- "),
      "###CBF: VERSION 1.5\r\ndata_t\r\n_x.y\r\n;\r\nabc" + std::string("\x0c\x1a\x04\xd5", 4) +
          "\r\n;\r\n",
  };
  for (const std::string& file : kFiles) {
    SCOPED_TRACE(file.substr(0, 60));
    EXPECT_EQ(Check(file), eCbfFramingDamaged);
  }
  // The same marker bytes in the padding after a section's data are skipped,
  // as CBFlib skips them.
  std::string padded = good;
  padded.insert(good.find("\r\n--CIF-BINARY-FORMAT-SECTION----"),
                std::string(70000, '\0') + std::string("\x0c\x1a\x04\xd5", 4));
  EXPECT_EQ(Check(padded), eCbfFramingGood);
  EXPECT_EQ(CbflibOn(dir, padded).nStatus, 0);
}

// Layouts other than the writer's that CBFlib reads rightly: each is
// accepted, its section found where it is, and CBFlib reads the values.
TEST(CbfFraming, LayoutsCbflibReadsAreAccepted) {
  TempDir dir;
  const std::vector<int32_t> values = {1, 2, 300, -5, 70000, 0};
  const std::string data = HandEncoded(values);
  const std::string good = MiniCbf(data, values.size());
  const std::string sSize = "X-Binary-Size: " + std::to_string(data.size());
  const std::string sTextHeader =
      "_array_data.header_contents\r\n;\r\n# Detector: a comment --CIF-BINARY-FORMAT-SECTION-- in "
      "it\r\n#--CIF-BINARY-FORMAT-SECTION--\r\n;\r\n# --CIF-BINARY-FORMAT-SECTION--\r\n"
      "_array_data.data";
  const struct {
    const char* pcName;
    std::string sFrom, sTo;
  } kCases[] = {
      {"a blank after the \";\"", ";\r\n--CIF", "; \r\n--CIF"},
      {"blanks and text after the \";\"", ";\r\n--CIF", "; \t x\r\n--CIF"},
      {"an empty line before the boundary", ";\r\n--CIF", ";\r\n\r\n--CIF"},
      {"text lines before the boundary", ";\r\n--CIF", ";\r\nsome text\r\n\r\n--CIF"},
      {"a header ended by blanks", "Padding: 1\r\n\r\n", "Padding: 1\r\n   \r\n"},
      {"a header ended by a blank and a tab", "Padding: 1\r\n\r\n", "Padding: 1\r\n \t\r\n"},
      {"\"_\" and \".\" in field names", "X-Binary-ID: 1\r\n", "X_Binary.ID: 1\r\nX_Other.f: yes\r\n"},
      {"a size with a plus sign", sSize, "X-Binary-Size: +" + std::to_string(data.size())},
      {"counts with plus signs", "Elements: 6", "Elements: +6"},
      {"the boundary text in comments", "_array_data.data", sTextHeader},
      {"CR LF and LF CR ending header lines", "X-Binary-ID: 1\r\n", "X-Binary-ID: 1\n\r"},
      {"CR, LF and LF CR ending the header", "Padding: 1\r\n\r\n", "Padding: 1\r\n\n\r"},
      {"CR alone ending the header", "Padding: 1\r\n\r\n", "Padding: 1\r\n\r"},
      {"the closing boundary right after the data", std::string("\0\r\n--CIF", 8), "--CIF"},
      {"text after the closing boundary", "SECTION----\r\n;", "SECTION----\r\nmore text\r\n;"},
      {"boundaries and a marker after the closing boundary", "SECTION----\r\n;",
       "SECTION----\r\n--CIF-BINARY-FORMAT-SECTION----\r\n--CIF-BINARY-FORMAT-SECTION--\r\n\x0c\x1a\x04"
       "\xd5\r\n;"},
      {"a damaged closing boundary", "SECTION----", "SECTIOX----"},
      {"dashes before the closing boundary", std::string("\0\r\n--CIF", 8),
       std::string("\0\r\n;\r\n----\r\n--CIF", 14)},
      {"a control character in a continuation line", "BYTE_OFFSET\"\r\n", "BYTE_OFFSET\" \x04\r\n"},
  };
  std::vector<std::pair<std::string, std::string>> vecFiles;
  for (const auto& c : kCases) {
    std::string file = good;
    const size_t n = file.find(c.sFrom);
    ASSERT_NE(n, std::string::npos) << c.pcName;
    file.replace(n, c.sFrom.size(), c.sTo);
    vecFiles.emplace_back(c.pcName, file);
  }
  for (const char* pcEnd : {"\r", "\n", "\n\r"})
    vecFiles.emplace_back(std::string("line ends ") + (pcEnd[0] == '\r' ? "CR" : pcEnd[1] ? "LF CR" : "LF"),
                          WithLineEnds(good, data.size(), pcEnd));
  for (const auto& f : vecFiles) {
    SCOPED_TRACE(f.first);
    const std::string& file = f.second;
    std::vector<tCbfSection> vec;
    ASSERT_EQ(Check(file, &vec), eCbfFramingGood);
    const pomrix_test::CbflibDecode lib = CbflibOn(dir, file);
    EXPECT_EQ(lib.nStatus, 0);
    EXPECT_EQ(lib.values, values);
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_EQ(vec[0].nDataStart, file.find(std::string("\x0c\x1a\x04\xd5", 4)) + 4);
    EXPECT_EQ(vec[0].llSize, static_cast<long long>(data.size()));
    EXPECT_EQ(vec[0].llElements, static_cast<long long>(values.size()));
  }
}

// Sections are found however far apart they lie: a second section behind a
// long text field, its header at and across every place of a 64 KiB piece,
// and padding longer than a piece.
TEST(CbfFraming, EverySectionOfTheFileIsFollowed) {
  TempDir dir;
  const std::vector<int32_t> values = {4, 5, 6, 1000};
  const std::string data = HandEncoded(values);
  const std::string first = MiniCbf(data, values.size());
  const std::string second =
      first.substr(first.find("_array_data.data")).replace(0, 16, "_array_data_2.data");
  for (size_t nText : {size_t{0}, size_t{60000}, size_t{64900}, size_t{65300}, size_t{65536},
                       size_t{70000}, size_t{200000}}) {
    for (size_t nPadding : {size_t{0}, size_t{70000}}) {
      SCOPED_TRACE(std::to_string(nText) + " bytes of text, padding " + std::to_string(nPadding));
      std::string file = first;
      file.insert(file.find("\r\n--CIF-BINARY-FORMAT-SECTION----"), std::string(nPadding, '\0'));
      std::string text = "_note.text\r\n;\r\n";
      while (text.size() < nText) text += "# a line of text between the sections\r\n";
      file += text + ";\r\n" + second;
      std::vector<tCbfSection> vec;
      ASSERT_EQ(Check(file, &vec), eCbfFramingGood);
      ASSERT_EQ(vec.size(), 2u);
      EXPECT_EQ(vec[1].nBoundary, file.rfind("--CIF-BINARY-FORMAT-SECTION--\r\n"));
      EXPECT_EQ(vec[1].nDataStart, file.rfind(std::string("\x0c\x1a\x04\xd5", 4)) + 4);
      const pomrix_test::CbflibDecode lib = CbflibOn(dir, file);
      EXPECT_EQ(lib.nStatus, 0);
      EXPECT_EQ(lib.values, values);
      // The second section's header damaged, however far from the first.
      std::string bad = file;
      bad.replace(bad.rfind("X-Binary-ID: 1"), 14, "X-Binary-ID 1");
      EXPECT_EQ(Check(bad), eCbfFramingDamaged);
      // ... or its size beyond the file.
      bad = file;
      bad.replace(bad.rfind("X-Binary-Size: "), 15, "X-Binary-Size: 99999999");
      EXPECT_EQ(Check(bad), eCbfFramingSizeDoesNotFit);
    }
  }
}

// ---- CBFlib's text rules -----------------------------------------------------------

// A mini-CBF file with a header_contents text field before its section.
std::string WithHeaderContents(const std::string& file) {
  std::string t = file;
  t.insert(t.find("_array_data.data"), "_array_data.header_contents\r\n;\r\n# a\r\n# b\r\n;\r\n\r\n");
  return t;
}

struct TextCase {
  const char* pcName;
  std::string sFrom, sTo;
};

std::string Applied(const std::string& base, const TextCase& c) {
  std::string file = base;
  const size_t n = file.find(c.sFrom);
  EXPECT_NE(n, std::string::npos) << c.pcName;
  if (n != std::string::npos) file.replace(n, c.sFrom.size(), c.sTo);
  return file;
}

const std::string kMarker("\x0c\x1a\x04\xd5", 4);

// Where CBFlib's parser and the check could part, each layout CBFlib reads
// rightly is accepted with its one section where CBFlib finds it: a text
// field ends only at a ";" followed by white space or the end of the file,
// NUL bytes are dropped from the text, the boundary is matched in any
// letter case, the start marker is whatever CBFlib takes for one up to its
// 0xd5, a MIME header ends at a line of any white space.
TEST(CbfFraming, TextRulesOfCbflibAreFollowed) {
  TempDir dir;
  const std::vector<int32_t> values = {1, 2, 300, -5, 70000, 0};
  const std::string data = HandEncoded(values);
  const std::string good = WithHeaderContents(MiniCbf(data, values.size()));
  const std::string nul(1, '\0');
  const TextCase kCases[] = {
      {"a field line \";note: beam refilled\"", "# b\r\n", ";note: beam refilled\r\n# b\r\n"},
      {"field lines \";x\", \";;\", \";#\"", "# b\r\n", ";x\r\n;;\r\n;#\r\n# b\r\n"},
      {"a field line \";\" then a NUL and a letter", "# b\r\n", ";" + nul + "x\r\n# b\r\n"},
      {"a field line \";\" then a byte above 0x7f", "# b\r\n", ";\xe9t\xe9\r\n# b\r\n"},
      {"a field line \";\" then a control character", "# b\r\n", ";\x01\r\n# b\r\n"},
      {"NULs before the \";\" that opens a field", "data\r\n;\r\n--CIF", "data\r\n" + nul + nul + ";\r\n--CIF"},
      {"a NUL before the \";\" that closes a field", "# b\r\n;\r\n", "# b\r\n" + nul + ";\r\n"},
      {"a NUL between a closing \";\" and its line end", "# b\r\n;\r\n", "# b\r\n;" + nul + "\r\n"},
      {"the boundary in lower case", "--CIF-BINARY-FORMAT-SECTION--\r\nContent",
       "--cif-binary-format-section--\r\nContent"},
      {"the boundary in mixed case", "--CIF-BINARY-FORMAT-SECTION--\r\nContent",
       "--Cif-Binary-Format-Section--\r\nContent"},
      {"a NUL in the boundary line", "--CIF-BINARY-FORMAT-SECTION--\r\nContent",
       "--CIF-BINARY" + nul + "-FORMAT-SECTION--\r\nContent"},
      {"a NUL before the boundary line", "--CIF-BINARY-FORMAT-SECTION--\r\nContent",
       nul + "--CIF-BINARY-FORMAT-SECTION--\r\nContent"},
      {"the closing boundary in lower case", "--CIF-BINARY-FORMAT-SECTION----",
       "--cif-binary-format-section----"},
      {"a NUL among the four dashes after the data", "SECTION----", "SECTION--" + nul + "--"},
      {"NULs between each of the four dashes", "SECTION----",
       "SECTIO" + nul + "-" + nul + "-" + nul + "-" + nul + "-"},
      {"the start marker as d5 alone", kMarker, "\xd5"},
      {"the start marker as 04 d5", kMarker, "\x04\xd5"},
      {"the start marker as 1a 04 d5", kMarker, "\x1a\x04\xd5"},
      {"the start marker as 0c 04 d5", kMarker, "\x0c\x04\xd5"},
      {"the start marker with its first bytes twice", kMarker, "\x0c\x1a\x0c\x1a\x04\xd5"},
      {"blank lines and blanks before the start marker", "\r\n\r\n" + kMarker,
       "\r\n\r\n\r\n \t\r\n" + kMarker},
      {"a header ended by a line of NULs", "Padding: 1\r\n\r\n", "Padding: 1\r\n" + nul + nul + "\r\n"},
      {"a header ended by blanks and a NUL", "Padding: 1\r\n\r\n", "Padding: 1\r\n " + nul + " \r\n"},
      {"a header ended by a form feed", "Padding: 1\r\n\r\n", "Padding: 1\r\n\x0c\r\n"},
      {"a header ended by a vertical tab", "Padding: 1\r\n\r\n", "Padding: 1\r\n\x0b\r\n"},
      {"NULs in a header field's name and value", "X-Binary-ID: 1", "X-Binary-" + nul + "ID: " + nul + "1"},
      {"a NUL inside a header line end", "X-Binary-ID: 1\r\n", "X-Binary-ID: 1\r" + nul + "\n"},
      {"a line \";x\" after the closing boundary", "SECTION----\r\n;", "SECTION----\r\n;x\r\n;"},
      {"the last field closed by \";\" at the end of the file", "SECTION----\r\n;\r\n\r\n",
       "SECTION----\r\n;"},
      {"the last field closed by \";\" and a NUL at the end", "SECTION----\r\n;\r\n\r\n",
       "SECTION----\r\n;" + nul},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.pcName);
    const std::string file = Applied(good, c);
    std::vector<tCbfSection> vec;
    ASSERT_EQ(Check(file, &vec), eCbfFramingGood);
    const pomrix_test::CbflibDecode lib = CbflibOn(dir, file);
    EXPECT_EQ(lib.nStatus, 0);
    EXPECT_EQ(lib.values, values);
    ASSERT_EQ(vec.size(), 1u);
    // The data starts after the first 0xd5 after the header.
    EXPECT_EQ(vec[0].nDataStart, file.find("\xd5" + data) + 1);
    EXPECT_EQ(vec[0].llSize, static_cast<long long>(data.size()));
    EXPECT_TRUE(vec[0].bHasData);
  }
}

// Layouts CBFlib fails on are refused.  A ";" followed by white space
// (blank, tab, VT, FF, a line end, or a NUL and a line end) closes the
// field it starts, so the binary section after it lands in the CIF text;
// so do a ";" after NULs.  Bytes between the header and the 0xd5 that
// CBFlib does not take for the marker.
TEST(CbfFraming, LayoutsCbflibFailsOnAreRefused) {
  TempDir dir;
  const std::vector<int32_t> values = {1, 2, 300, -5, 70000, 0};
  const std::string data = HandEncoded(values);
  const std::string good = WithHeaderContents(MiniCbf(data, values.size()));
  const std::string nul(1, '\0');
  const TextCase kCases[] = {
      {"a field line \"; note\"", "# b\r\n", "; note\r\n# b\r\n"},
      {"a field line \";\" and a tab", "# b\r\n", ";\t\r\n# b\r\n"},
      {"a field line \";\" and a vertical tab", "# b\r\n", ";\x0b\r\n# b\r\n"},
      {"a field line \";\" and a form feed", "# b\r\n", ";\x0c\r\n# b\r\n"},
      {"a field line \";\" alone", "# b\r\n", ";\r\n# b\r\n"},
      {"a field line \";\" ended by LF", "# b\r\n", ";\n# b\r\n"},
      {"a field line \";\" ended by CR", "# b\r\n", ";\r# b\r\n"},
      {"a field line \";\", a NUL, a line end", "# b\r\n", ";" + nul + "\r\n# b\r\n"},
      {"a field line of NULs and \";\"", "# b\r\n", nul + nul + ";\r\n# b\r\n"},
      {"the boundary in lower case and a letter", "--CIF-BINARY-FORMAT-SECTION--\r\nContent",
       "--cif-binary-format-section--x\r\nContent"},
      {"the boundary on the \";\" line", ";\r\n--CIF-BINARY-FORMAT-SECTION--\r\n",
       ";--CIF-BINARY-FORMAT-SECTION--\r\n"},
      {"a NUL before the start marker", kMarker, nul + kMarker},
      {"a NUL inside the start marker", kMarker, "\x0c\x1a\x04" + nul + "\xd5"},
      {"a byte above 0x7f before the start marker", kMarker, "\x80" + kMarker},
      {"the start marker without its d5", kMarker, "\x0c\x1a\x04"},
      {"the start marker ending in d4", kMarker, "\x0c\x1a\x04\xd4"},
      {"no line of white space before the marker", "Padding: 1\r\n\r\n", "Padding: 1\r\n"},
      // A form feed after the ";" ends the field and is the marker's first byte.
      {"a start marker after the \";\" that ends a field", "# b\r\n;\r\n", "# b\r\n;" + kMarker + "\r\n"},
      {"a start marker after the \";\" that ends a section's field", "SECTION----\r\n;\r\n",
       "SECTION----\r\n;" + kMarker + "\r\n"},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.pcName);
    const std::string file = Applied(good, c);
    EXPECT_NE(Check(file), eCbfFramingGood);
    EXPECT_NE(CbflibOn(dir, file).nStatus, 0);
  }
  // Text between the header's end and the marker, which CBFlib skips up to
  // the 0xd5: no writer puts it there, and a damaged header (its line of
  // blanks too early, the marker lost) looks like it, so it stays refused.
  const TextCase kTextBeforeMarker[] = {
      {"text before the marker", kMarker, "x" + kMarker},
      {"a text line before the marker", kMarker, "abc: d\r\n" + kMarker},
      {"text before a d5", kMarker, "xyz\xd5"},
  };
  for (const TextCase& c : kTextBeforeMarker) {
    SCOPED_TRACE(c.pcName);
    const std::string file = Applied(good, c);
    EXPECT_EQ(Check(file), eCbfFramingDamaged);
    EXPECT_EQ(CbflibOn(dir, file).values, values);
  }
}

// Two sections, the first "_calibration.data", the second
// "_array_data.data": each is found where CBFlib finds it, however the
// first one's framing is written among the layouts CBFlib reads.
TEST(CbfFraming, EachOfTwoSectionsIsFoundWhereCbflibFindsIt) {
  TempDir dir;
  const std::vector<int32_t> first = {9, 8, 7}, second = {1, 2, 300, -5};
  const std::string data1 = HandEncoded(first), data2 = HandEncoded(second);
  const std::string one = MiniCbf(data1, first.size());
  const std::string two = MiniCbf(data2, second.size());
  const std::string calibration =
      one.substr(0, one.find("\r\n;\r\n\r\n", one.find("SECTION----")) + 5)
          .replace(one.find("_array_data.data"), 16, "_calibration.data");
  const std::string base = calibration + two.substr(two.find("_array_data.data"));
  const std::string nul(1, '\0');
  const struct {
    TextCase tChange;
    bool bShortMarker;  // the first section's start marker "1a 04 d5"
  } kCases[] = {
      {{"as written", "_calibration.data", "_calibration.data"}, false},
      {{"a NUL among the dashes that close the first", "SECTION----", "SECTION--" + nul + "--"}, false},
      {{"the first boundary in lower case, a short marker", "--CIF-BINARY-FORMAT-SECTION--\r\nContent",
        "--cif-binary-format-section--\r\nContent"},
       true},
      {{"a line \";x\" in the first section's field", "SECTION----\r\n;", "SECTION----\r\n;x\r\n;"},
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tChange.pcName);
    std::string file = Applied(base, c.tChange);
    if (c.bShortMarker) file.replace(file.find(kMarker), 4, "\x1a\x04\xd5");
    std::vector<tCbfSection> vec;
    ASSERT_EQ(Check(file, &vec), eCbfFramingGood);
    ASSERT_EQ(vec.size(), 2u);
    EXPECT_EQ(vec[0].nDataStart, file.find("\xd5" + data1) + 1);
    EXPECT_EQ(vec[1].nDataStart, file.rfind(kMarker + data2) + 4);
    EXPECT_EQ(vec[1].nBoundary, file.rfind("--CIF-BINARY-FORMAT-SECTION--\r\n"));
    const pomrix_test::CbflibDecode lib = CbflibOn(dir, file);
    EXPECT_EQ(lib.nStatus, 0);
    EXPECT_EQ(lib.values, second);
  }
}

// ---- text that CBFlib's parser rescans at each dash --------------------------------

std::string Repeated(const std::string& sLine, size_t nBytes) {
  std::string s;
  while (s.size() < nBytes) s += sLine;
  return s;
}

std::vector<tCbfTextRange> CostlyText(const std::string& file, eCbfFraming* pe = nullptr) {
  std::vector<tCbfSection> vecSections;
  std::vector<tCbfTextRange> vecCostly;
  const std::vector<uint8_t> bytes = Bytes(file);
  const eCbfFraming e = eCbfCheckFraming(bytes.data(), bytes.size(), &vecSections, &vecCostly);
  if (pe != nullptr) *pe = e;
  return vecCostly;
}

// The text of each field whose dashes would make CBFlib rescan it is found,
// from the byte after its opening ";" up to the line that closes it (or
// its boundary line, or the end of the file); CIF comments, a section's
// header and data and the rest of its field after the data are not text
// CBFlib rescans.
TEST(CbfFraming, TextCbflibWouldRescanAtEachDashIsFound) {
  const std::vector<int32_t> values = {1, 2, 300, -5};
  const std::string good = MiniCbf(HandEncoded(values), values.size());
  const std::string sRules = Repeated("# ----\r\n", 100000);
  const std::string sHeader =
      "# Detector: PILATUS3 6M, S/N 60-0123\r\n# 2016-11-06T12:34:56.789\r\n"
      "# Pixel_size 172e-6 m x 172e-6 m\r\n# Silicon sensor, thickness 0.001000 m\r\n"
      "# Exposure_time 0.0990000 s\r\n# Exposure_period 0.1000000 s\r\n# Tau = 0 s\r\n"
      "# Count_cutoff 1048574 counts\r\n# Threshold_setting: 6344 eV\r\n"
      "# Gain_setting: autog (vrf = 1.000)\r\n# N_excluded_pixels = 1231\r\n"
      "# Excluded_pixels: badpix_mask.tif\r\n# Flat_field: FF_p60-0123_E12688_T6344_vrf_m0p100.tif\r\n"
      "# Trim_file: p60-0123_E12688_T6344.bin\r\n# Image_path: /ramdisk/\r\n"
      "# Wavelength 0.97625 A\r\n# Detector_distance 0.31000 m\r\n# Beam_xy (1231.50, 1263.50) pixels\r\n"
      "# Start_angle -10.0000 deg.\r\n# Angle_increment 0.1000 deg.\r\n# Detector_2theta 0.0000 deg.\r\n";
  const auto fnField = [](const std::string& sName, const std::string& sText) {
    return sName + "\r\n;" + sText + ";\r\n";
  };
  const size_t nData = good.find("_array_data.data");
  struct Case {
    const char* pcName;
    std::string sFile;
    std::string sText;  // the text found, empty for none
  };
  const std::string sPlain = Repeated("# a line of text without a dash in it ....\r\n", 100000);
  std::vector<Case> vecCases = {
      {"a real detector header", std::string(good).insert(nData, fnField("_array_data.header_contents", "\r\n" + sHeader)), ""},
      {"100 KB of \"# ----\" lines in header_contents",
       std::string(good).insert(nData, fnField("_array_data.header_contents", "\r\n" + sRules)), "\r\n" + sRules},
      {"the same after the section", good + fnField("_note.text", "\r\n" + sRules), "\r\n" + sRules},
      {"100 KB without dashes, then one line of them",
       good + fnField("_note.text", "\r\n" + sPlain + "# ----\r\n"), "\r\n" + sPlain + "# ----\r\n"},
      {"the same as CIF comments", std::string(good).insert(nData, sRules), ""},
      {"the same between a section's \";\" and its boundary",
       std::string(good).replace(good.find(";\r\n--CIF"), 3, ";\r\n" + sRules), "\r\n" + sRules},
      {"the same in a section's field after its data",
       std::string(good).replace(good.find("SECTION----\r\n;"), 14, "SECTION----\r\n" + sRules + ";"), ""},
      {"the same in a field the end of the file leaves open", good + "_note.text\r\n;\r\n" + sRules,
       "\r\n" + sRules},
      {"the same in a field closed by \";\" at the end of the file",
       good + "_note.text\r\n;\r\n" + sRules + ";", "\r\n" + sRules},
  };
  // A field whose one dash stands at offset kCbfCostlyField - 1 of its text,
  // and one whose dash stands at kCbfCostlyField: the first side of the
  // threshold and the second.
  const size_t nLimit = static_cast<size_t>(kCbfCostlyField);
  const std::string sBelow = "\r\n" + std::string(nLimit - 3, 'a') + "-\r\n";
  const std::string sAt = "\r\n" + std::string(nLimit - 2, 'a') + "-\r\n";
  ASSERT_EQ(sBelow.find('-'), nLimit - 1);
  ASSERT_EQ(sAt.find('-'), nLimit);
  vecCases.push_back({"a dash just below the threshold", good + fnField("_note.text", sBelow), ""});
  vecCases.push_back({"a dash at the threshold", good + fnField("_note.text", sAt), sAt});
  for (const Case& c : vecCases) {
    SCOPED_TRACE(c.pcName);
    eCbfFraming e = eCbfFramingDamaged;
    const std::vector<tCbfTextRange> vec = CostlyText(c.sFile, &e);
    ASSERT_EQ(e, eCbfFramingGood);
    if (c.sText.empty()) {
      EXPECT_TRUE(vec.empty());
      continue;
    }
    ASSERT_EQ(vec.size(), 1u);
    const size_t nAt = c.sFile.find(c.sText);
    EXPECT_EQ(vec[0].llBegin, static_cast<long long>(nAt));
    EXPECT_EQ(vec[0].llEnd, static_cast<long long>(nAt + c.sText.size()));
  }
  // Several fields, in file order.
  const std::string sTwo =
      std::string(good).insert(nData, fnField("_a.b", "\r\n" + sRules) + fnField("_c.d", "\r\n" + sHeader) +
                                          fnField("_e.f", sRules));
  const std::vector<tCbfTextRange> vec = CostlyText(sTwo);
  ASSERT_EQ(vec.size(), 2u);
  EXPECT_EQ(vec[0].llBegin, static_cast<long long>(sTwo.find("\r\n" + sRules)));
  EXPECT_EQ(vec[1].llEnd, static_cast<long long>(sTwo.find(";\r\n_array_data.data")));
  EXPECT_LT(vec[0].llEnd, vec[1].llBegin);
}

// The stream CBFlib's parser reads: the file's bytes up to the end given,
// every "-" of the ranges given read as "+", from any offset a seek
// reaches.
TEST(CbfFraming, ParserStreamShowsTheDashesOfTheRangesAsPlusSigns) {
  TempDir dir;
  std::string file;
  for (int i = 0; i < 30000; ++i) file += "-a-" + std::to_string(i) + "--\r\n";
  const std::vector<tCbfTextRange> vecRanges = {{1, 2}, {5000, 9000}, {65530, 65541}, {100000, 300000}};
  std::string want = file;
  for (const tCbfTextRange& r : vecRanges)
    for (long long ll = r.llBegin; ll < r.llEnd; ++ll)
      if (want[static_cast<size_t>(ll)] == '-') want[static_cast<size_t>(ll)] = '+';
  const std::string path = dir.file("stream.txt");
  ASSERT_TRUE(WriteFile(path, file));
  const int nFd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(nFd, 0);
  {
    CcbfParserStream oStream;
    FILE* pFile = oStream.pOpen(nFd, vecRanges, static_cast<long long>(file.size()));
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(CcbfParserStream::nOpenStreams(), 1);
    std::string got;
    char ac[7000];
    for (size_t n; (n = std::fread(ac, 1, sizeof(ac), pFile)) > 0;) got.append(ac, n);
    EXPECT_TRUE(got == want);
    // Seeks from the start, the position and the end.
    ASSERT_EQ(std::fseek(pFile, 4990, SEEK_SET), 0);
    EXPECT_EQ(std::ftell(pFile), 4990);
    ASSERT_EQ(std::fread(ac, 1, 40, pFile), 40u);
    EXPECT_EQ(std::string(ac, 40), want.substr(4990, 40));
    ASSERT_EQ(std::fseek(pFile, 65500, SEEK_CUR), 0);
    ASSERT_EQ(std::fread(ac, 1, 60, pFile), 60u);
    EXPECT_EQ(std::string(ac, 60), want.substr(4990 + 40 + 65500, 60));
    ASSERT_EQ(std::fseek(pFile, -100, SEEK_END), 0);
    ASSERT_EQ(std::fread(ac, 1, 200, pFile), 100u);
    EXPECT_EQ(std::string(ac, 100), want.substr(want.size() - 100));
    EXPECT_NE(std::fseek(pFile, -1, SEEK_SET), 0);
    // Closed by its user (as CBFlib closes it) it is not closed again; a
    // new one is opened at the file's start.
    std::fclose(pFile);
    EXPECT_EQ(CcbfParserStream::nOpenStreams(), 0);
    // A stream of the file's first 1000 bytes ends there, its end is
    // there, whatever follows in the file.
    pFile = oStream.pOpen(nFd, {}, 1000);
    ASSERT_NE(pFile, nullptr);
    EXPECT_EQ(CcbfParserStream::nOpenStreams(), 1);
    ASSERT_EQ(std::fread(ac, 1, 10, pFile), 10u);
    EXPECT_EQ(std::string(ac, 10), file.substr(0, 10));
    EXPECT_EQ(std::fread(ac, 1, sizeof ac, pFile), 990u);
    EXPECT_EQ(std::string(ac, 990), file.substr(10, 990));
    ASSERT_EQ(std::fseek(pFile, -5, SEEK_END), 0);
    EXPECT_EQ(std::ftell(pFile), 995);
    EXPECT_EQ(std::fread(ac, 1, sizeof ac, pFile), 5u);
    ASSERT_EQ(std::fseek(pFile, 5000, SEEK_SET), 0);
    EXPECT_EQ(std::fread(ac, 1, sizeof ac, pFile), 0u);
    // Left open, it is closed when the object goes.
  }
  EXPECT_EQ(CcbfParserStream::nOpenStreams(), 0);
  // The descriptor is the caller's and still open.
  EXPECT_NE(fcntl(nFd, F_GETFD), -1);
  close(nFd);
}

// ---- text CBFlib's parser must not see ---------------------------------------------
//
// CBFlib builds its messages from the names of a file in a 512-byte buffer
// and takes a text field with a 0x04 or 0x1a in it for an old-style binary
// value up to the next 0xd5, whose byte order and digest it never sets.  The
// check refuses names longer than CIF allows, as CBFlib's tokens split the
// text, and those old-style binary starts.

// A text of n bytes of c.
std::string Chars(size_t n, char c) { return std::string(n, c); }

// A data name of nLength bytes, its "_" counted: "_hh...h.x".
std::string DataName(size_t nLength) { return "_" + Chars(nLength - 3, 'h') + ".x"; }

// The mini file with text before its "_array_data.data".
std::string WithText(const std::string& sText) {
  std::string s = MiniCbf(HandEncoded({1, 2, 300}), 3);
  return s.insert(s.find("_array_data.data"), sText);
}

struct CbflibTextCase {
  const char* pcName;
  std::string sFile;
  eCbfFraming eWant;
  bool bCbflibReads;  // a file CBFlib parses and decodes without complaint
};

void ExpectCases(const std::vector<CbflibTextCase>& vecCases) {
  TempDir dir;
  for (const CbflibTextCase& c : vecCases) {
    SCOPED_TRACE(c.pcName);
    EXPECT_EQ(Check(c.sFile), c.eWant);
    if (c.bCbflibReads) {
      // (Under the sanitizers with CBFlib built instrumented, CBFlib shows
      // here that it parses what the check lets through cleanly.)
      EXPECT_EQ(CbflibOn(dir, c.sFile).nStatus, 0);
    }
  }
}

// CBFlib warns about a data name longer than 75 bytes, fails on a category
// name longer than 73 or a block or frame name longer than 75 after its
// prefix; a category name of 233 bytes overruns its message buffer.
TEST(CbfFramingText, NamesLongerThanCifAllowsAreRefused) {
  const std::string sMini = MiniCbf(HandEncoded({1, 2, 300}), 3);
  const auto fnBlock = [&](const std::string& sHeader) {
    return std::string(sMini).replace(sMini.find("data_t"), 6, sHeader);
  };
  const std::string sFrame = "\r\n_s.x 1\r\nsave_\r\n";
  const std::string sNuls(40, '\0');
  ExpectCases({
      {"a data name of 75 bytes", WithText(DataName(75) + " 1\r\n"), eCbfFramingGood, true},
      {"a data name of 76 bytes", WithText(DataName(76) + " 1\r\n"), eCbfFramingLongName, false},
      {"an item name of 75 bytes without a category", WithText("_" + Chars(74, 'i') + " 1\r\n"),
       eCbfFramingGood, true},
      {"the same of 76 bytes", WithText("_" + Chars(75, 'i') + " 1\r\n"), eCbfFramingLongName, false},
      {"a category name of 250 bytes", WithText(DataName(253) + " 1\r\n"), eCbfFramingLongName,
       false},
      {"an incomplete loop row under a category name of 600 bytes",
       WithText("loop_\r\n" + DataName(603) + "a\r\n" + DataName(603) + "b\r\n1 2 3\r\n"),
       eCbfFramingLongName, false},
      {"a repeated item under a category name of 600 bytes",
       WithText(DataName(603) + " 1\r\n" + DataName(603) + " 2\r\n"), eCbfFramingLongName, false},
      {"a data name of 76 bytes in a loop header", WithText("loop_\r\n" + DataName(76) + "\r\n1\r\n"),
       eCbfFramingLongName, false},
      {"a data name of 75 bytes and NUL bytes, which CBFlib drops",
       WithText("_" + Chars(30, 'h') + sNuls + Chars(42, 'h') + ".x 1\r\n"), eCbfFramingGood, true},
      {"a data name of 76 bytes and NUL bytes",
       WithText("_" + Chars(30, 'h') + sNuls + Chars(43, 'h') + ".x 1\r\n"), eCbfFramingLongName, false},
      {"a data name of 76 bytes at the end of the file", sMini + DataName(76), eCbfFramingLongName,
       false},
      {"a data block name of 75 bytes", fnBlock("data_" + Chars(75, 'b')), eCbfFramingGood, true},
      {"a data block name of 76 bytes", fnBlock("data_" + Chars(76, 'b')), eCbfFramingLongName, false},
      {"the same after \"DATA_\"", fnBlock("DATA_" + Chars(76, 'b')), eCbfFramingLongName, false},
      {"a save frame name of 75 bytes", WithText("save_" + Chars(75, 's') + sFrame), eCbfFramingGood,
       true},
      {"a save frame name of 76 bytes", WithText("save_" + Chars(76, 's') + sFrame),
       eCbfFramingLongName, false},
      {"the same after \"Save_\"", WithText("Save_" + Chars(76, 's') + sFrame), eCbfFramingLongName,
       false},
      // Where CBFlib's tokens hold no names.
      {"a long value", WithText("_q.v " + Chars(300, 'v') + "\r\n"), eCbfFramingGood, true},
      {"a long name in a comment", WithText("# " + DataName(300) + " 1\r\n"), eCbfFramingGood, true},
      {"the same in a comment at the start of a line", WithText("#" + DataName(300) + "\r\n"),
       eCbfFramingGood, true},
      {"the same in a quoted value", WithText("_q.v 'a " + DataName(300) + " b'\r\n"),
       eCbfFramingGood, true},
      {"the same in a double-quoted value", WithText("_q.v \"a " + DataName(300) + " b\"\r\n"),
       eCbfFramingGood, true},
      {"the same in a quoted value whose quote before it is no end",
       WithText("_q.v 'a'b " + DataName(300) + " 1'\r\n"), eCbfFramingGood, true},
      {"the same glued to a value with a \"#\"", WithText("_q.v x#" + DataName(300) + "\r\n"),
       eCbfFramingGood, true},
      {"the same in a text field", WithText("_q.v\r\n;\r\n" + DataName(300) + " 1\r\n;\r\n"),
       eCbfFramingGood, true},
      {"the same in a section's field after its data",
       std::string(sMini).insert(sMini.find("--CIF-BINARY-FORMAT-SECTION----") + 33,
                                 DataName(300) + " 1\r\n"),
       eCbfFramingGood, true},
      // Where CBFlib's tokens do hold them.
      {"a long name after a quoted value", WithText("_q.v 'a' " + DataName(300) + " 1\r\n"),
       eCbfFramingLongName, false},
      {"a long name on the line after a quote left open",
       WithText("_q.v 'a\r\n" + DataName(300) + " 1\r\n"), eCbfFramingLongName, false},
      {"the same after a lone CR", WithText("_q.v 'a\r" + DataName(300) + " 1\r\n"),
       eCbfFramingLongName, false},
      {"a long name after a quoted \"#\"", WithText("_q.v 'a #' " + DataName(300) + " 1\r\n"),
       eCbfFramingLongName, false},
      {"a long name after a word with a \"#\"", WithText("_q.v a#b " + DataName(300) + " 1\r\n"),
       eCbfFramingLongName, false},
      {"a long name after a VT", WithText("_q.v 1\v" + DataName(300) + " 1\r\n"),
       eCbfFramingLongName, false},
      {"a long name after an FF", WithText("_q.v 1\f" + DataName(300) + " 1\r\n"),
       eCbfFramingLongName, false},
      {"a long name after a text field's end on its line",
       WithText("_q.v\r\n;\r\nx\r\n; " + DataName(300) + " 1\r\n"), eCbfFramingLongName, false},
      {"a long name in brackets, which CBFlib reads as words",
       WithText("_q.v [a " + DataName(300) + " b]\r\n"), eCbfFramingLongName, false},
  });
}

// A 0x04 or 0x1a in a text field, then a 0xd5 anywhere after it: CBFlib
// reads from that byte to the 0xd5 as an old-style binary value.  The same
// bytes anywhere else, or with no 0xd5 after them, CBFlib reads as text
// (the last it fails on by itself).
TEST(CbfFramingText, OldStyleBinaryStartsInTextFieldsAreRefused) {
  const std::string sMini = MiniCbf(HandEncoded({1, 2, 300}), 3);
  const auto fnField = [](const std::string& sText) { return "_h.c\r\n;\r\n" + sText + "\r\n;\r\n"; };
  const std::string sD5 = fnField("text \xd5 with a 0xd5");
  const std::string sSub("\x1a", 1);
  const std::string sEot("\x04", 1);
  ExpectCases({
      {"0x1a in a field before a section", WithText(fnField("# Detector" + sSub)), eCbfFramingOldBinary,
       false},
      {"0x04 in a field before a section", WithText(fnField(sEot + "# Detector")), eCbfFramingOldBinary,
       false},
      {"0x1a on the line of the \";\"", WithText("_h.c\r\n;" + sSub + "\r\nx\r\n;\r\n"),
       eCbfFramingOldBinary, false},
      {"0x1a in a section's field before its boundary",
       std::string(sMini).replace(sMini.find(";\r\n--CIF"), 3, ";" + sSub + "\r\n"),
       eCbfFramingOldBinary, false},
      {"0x1a in a field after the last section, a 0xd5 in a later one",
       sMini + fnField(sSub) + sD5, eCbfFramingOldBinary, false},
      {"0x1a in a field after the last section, no 0xd5 after", sMini + fnField(sSub) + "_q.v 1\r\n",
       eCbfFramingGood, false},
      {"a 0xd5 before the 0x1a only", sMini + sD5 + fnField(sSub), eCbfFramingGood, false},
      {"0x1a in a comment", WithText("# a" + sSub + " b\r\n"), eCbfFramingGood, true},
      {"0x1a in a value", WithText("_q.v a" + sSub + "b\r\n"), eCbfFramingGood, true},
      {"0x1a in a section's field after its data, a 0xd5 after",
       std::string(sMini).insert(sMini.find("--CIF-BINARY-FORMAT-SECTION----") + 33, sSub + "\r\n") +
           sD5,
       eCbfFramingGood, true},
      {"other control bytes and 0xd5 in a field", WithText(fnField("\x01\x0c\x7f")) + sD5,
       eCbfFramingGood, true},
      // A whole start marker in a field is binary data in the text.
      {"a start marker in a field", WithText(fnField(std::string("\x0c\x1a\x04\xd5", 4))),
       eCbfFramingDamaged, false},
  });
  // The text of an encoded section is not read as a text field.
  TempDir dir;
  const std::string path = dir.file("base64.cbf");
  pomrix_test::CbflibWriterOptions o;
  o.nCifOrCbf = CIF;
  o.nEncoding = ENC_BASE64 | ENC_CRTERM | ENC_LFTERM;
  ASSERT_TRUE(pomrix_test::CbflibWrite(path, {1, 2, 300, 4}, 2, 2, o));
  std::string sBase64 = pomrix_test::ReadFile(path);
  const size_t nText = sBase64.find("\r\n\r\n", sBase64.find("X-Binary-Size-Second")) + 4;
  ASSERT_LT(nText, sBase64.size());
  sBase64.insert(nText + 2, sSub);
  EXPECT_EQ(Check(sBase64 + sD5), eCbfFramingGood);
}

// A "loop_" must be followed by a data name ("_" and more, the second byte
// no "."): CBFlib fails on anything else, and when it stands before the
// first data block and nothing fills that block after it, CBFlib frees the
// block's node and reads it.  In a save frame, a loop whose first data name
// has no category makes CBFlib follow a null pointer.
TEST(CbfFramingText, LoopsCbflibMisparsesAreRefused) {
  const std::string sMini = MiniCbf(HandEncoded({1, 2, 300}), 3);
  const std::string sBeforeBlock = "###CBF: VERSION 1.5\r\n# a frame without a data block\r\n";
  const std::string sLoop = "loop_\r\n_atom_type_symbol\r\n_atom_type_number\r\nC 6\r\nO 8\r\n";
  ExpectCases({
      {"a loop_ followed by a value", WithText("loop_ x\r\n"), eCbfFramingBadLoop, false},
      {"the same before any data block", sBeforeBlock + "loop_ x\r\n", eCbfFramingBadLoop, false},
      {"a loop_ with a value glued to it", WithText("loop_x\r\n_a.b 1\r\n"), eCbfFramingBadLoop, false},
      {"a LOOP_ followed by stop_", WithText("LOOP_ stop_\r\n"), eCbfFramingBadLoop, false},
      {"a loop_ followed by a quoted value", WithText("loop_ 'x y'\r\n"), eCbfFramingBadLoop, false},
      {"a loop_ followed by a text field", WithText("loop_\r\n;\r\nq\r\n;\r\n"), eCbfFramingBadLoop,
       false},
      {"a loop_ followed by a \"_\" alone", WithText("loop_ _ _a.b 1\r\n"), eCbfFramingBadLoop, false},
      {"the same at the end of the file", sBeforeBlock + "loop_ _", eCbfFramingBadLoop, false},
      {"a loop_ followed by \"_.\" and more", WithText("loop_ _.x 1\r\n"), eCbfFramingBadLoop, false},
      {"a loop_ with a data name glued to it", WithText("loop__a.b 1\r\n"), eCbfFramingBadLoop, false},
      {"a loop with a comment before its first data name",
       WithText("loop_\r\n# the axes\r\n_axis.id\r\n_axis.type\r\nphi rotation\r\n"), eCbfFramingGood,
       true},
      {"a loop of data names without a category", WithText(sLoop), eCbfFramingGood, true},
      {"the words loop_ and save_ as values", WithText("_q.v 'loop_'\r\n_q.w \"save_x\"\r\n"),
       eCbfFramingGood, true},
      {"a data name ending in loop_", WithText("_q.loop_ 1\r\n"), eCbfFramingGood, true},
      // Save frames.
      {"a loop in a save frame, its data names with a category",
       WithText("save_s\r\nloop_\r\n_axis.id\r\n_axis.type\r\nphi rotation\r\nsave_\r\n"),
       eCbfFramingGood, true},
      {"a loop in a save frame, its first data name without one",
       WithText("save_s\r\n" + sLoop + "save_\r\n"), eCbfFramingSaveFrameLoop, false},
      {"the same with only its later data names with one",
       WithText("save_s\r\nloop_\r\n_id\r\n_axis.type\r\nphi rotation\r\nsave_\r\n"),
       eCbfFramingSaveFrameLoop, false},
      {"the same in a SAVE_ frame left open at the end of the file",
       sMini + "SAVE_s\r\nloop_ _a", eCbfFramingSaveFrameLoop, false},
      {"the same after the save frame's end", WithText("save_s\r\n_s.x 1\r\nsave_\r\n" + sLoop),
       eCbfFramingGood, true},
      {"a data name without a category in a save frame, no loop",
       WithText("save_s\r\n_id 1\r\nsave_\r\n"), eCbfFramingGood, true},
  });
}

// Every file CBFlib's writer makes passes: every compression and element
// type, in binary sections with either line end and in each text encoding,
// behind a Pilatus header; and names of 75 bytes written by it.
TEST(CbfFramingText, FilesOfCbflibsWriterPass) {
  TempDir dir;
  const std::string path = dir.file("written.cbf");
  const unsigned int auCompressions[] = {CBF_NONE,
                                         CBF_CANONICAL,
                                         CBF_PACKED,
                                         CBF_PACKED_V2,
                                         CBF_PACKED_V2 | CBF_UNCORRELATED_SECTIONS,
                                         CBF_PACKED_V2 | CBF_FLAT_IMAGE,
                                         CBF_BYTE_OFFSET,
                                         CBF_NIBBLE_OFFSET};
  const struct {
    int nCifOrCbf;
    int nEncoding;
  } aoForms[] = {{CBF, ENC_NONE | ENC_CRTERM | ENC_LFTERM}, {CBF, ENC_NONE | ENC_LFTERM},
                 {CIF, ENC_BASE64 | ENC_CRTERM | ENC_LFTERM}, {CIF, ENC_QP | ENC_LFTERM},
                 {CIF, ENC_BASE16 | ENC_CRTERM | ENC_LFTERM}};
  const char kHeader[] =
      "\n# Detector: PILATUS3 6M, S/N 60-0128\n# 2024-03-05T12:34:56.789\n"
      "# Pixel_size 172e-6 m x 172e-6 m\n# Exposure_time 0.0997500 s\n"
      "# Threshold_setting: 6344 eV\n# Gain_setting: autog (vrf = 1.000)\n"
      "# Beam_xy (31.50, 23.25) pixels\n# Start_angle 12.3000 deg.\n";
  int nWritten = 0;
  for (unsigned int uCompression : auCompressions)
    for (size_t nElSize : {size_t{1}, size_t{2}, size_t{4}, size_t{8}})
      for (bool bSigned : {false, true})
        for (const auto& oForm : aoForms) {
          SCOPED_TRACE(std::to_string(uCompression) + " " + std::to_string(nElSize) +
                       (bSigned ? " signed " : " unsigned ") + std::to_string(oForm.nEncoding));
          std::vector<unsigned char> vecBytes(16 * 12 * nElSize);
          for (size_t i = 0; i < vecBytes.size(); ++i)
            vecBytes[i] = i % nElSize == 0 ? static_cast<unsigned char>(i * 37 % 101) : 0;
          cbf_handle h = nullptr;
          ASSERT_EQ(cbf_make_handle(&h), 0);
          bool bOk = cbf_new_datablock(h, "image_1") == 0 && cbf_new_category(h, "array_data") == 0 &&
                     cbf_new_column(h, "header_convention") == 0 &&
                     cbf_set_value(h, "PILATUS_1.2") == 0 &&
                     cbf_new_column(h, "header_contents") == 0 && cbf_set_value(h, kHeader) == 0 &&
                     cbf_set_typeofvalue(h, "text") == 0 && cbf_new_column(h, "data") == 0 &&
                     cbf_set_integerarray_wdims_fs(h, uCompression, 1, vecBytes.data(), nElSize,
                                                   bSigned ? 1 : 0, 16 * 12, "little_endian", 16,
                                                   12, 0, 0) == 0;
          FILE* pFile = bOk ? std::fopen(path.c_str(), "wb+") : nullptr;
          bOk = pFile != nullptr && cbf_write_widefile(h, pFile, 1, oForm.nCifOrCbf,
                                                       MIME_HEADERS | MSG_DIGEST, oForm.nEncoding) == 0;
          cbf_free_handle(h);  // also closes the file
          if (!bOk) continue;  // (canonical 64-bit arrays CBFlib's writer refuses)
          ++nWritten;
          EXPECT_EQ(Check(pomrix_test::ReadFile(path)), eCbfFramingGood);
        }
  EXPECT_GE(nWritten, 8 * 8 * 5 - 2 * 5);

  // Long names: a block and a save frame name of 75 bytes after their
  // prefixes, a data name of 73 bytes, the longest the writer writes (on
  // one of 74 or 75 it calls its logger without a file and crashes).
  cbf_handle h = nullptr;
  ASSERT_EQ(cbf_make_handle(&h), 0);
  const std::string sCategory = Chars(70, 'c'), sColumn = "x";
  bool bOk = cbf_new_datablock(h, Chars(75, 'b').c_str()) == 0 &&
             cbf_new_category(h, sCategory.c_str()) == 0 && cbf_new_column(h, sColumn.c_str()) == 0 &&
             cbf_set_value(h, "1") == 0 && cbf_new_saveframe(h, Chars(75, 's').c_str()) == 0 &&
             cbf_new_category(h, "s") == 0 && cbf_new_column(h, "x") == 0 && cbf_set_value(h, "2") == 0;
  FILE* pFile = bOk ? std::fopen(path.c_str(), "wb+") : nullptr;
  bOk = pFile != nullptr && cbf_write_widefile(h, pFile, 1, CBF, MIME_HEADERS, 0) == 0;
  cbf_free_handle(h);
  ASSERT_TRUE(bOk);
  const std::string sWritten = pomrix_test::ReadFile(path);
  ASSERT_NE(sWritten.find("_" + sCategory + ".x"), std::string::npos);
  ASSERT_NE(sWritten.find("data_" + Chars(75, 'b')), std::string::npos);
  ASSERT_NE(sWritten.find("save_" + Chars(75, 's')), std::string::npos);
  EXPECT_EQ(Check(sWritten), eCbfFramingGood);
}

// The reader says which refusal it met.
TEST(CbfFramingText, ReaderNamesTheRefusal) {
  TempDir dir;
  const struct {
    std::string sFile;
    const char* pcWant;
  } aoCases[] = {
      {WithText(DataName(300) + " 1\r\n"),
       "ERROR in cbfpomrix: data name, data block or save frame name longer than 75 characters in file "},
      {WithText("_h.c\r\n;\r\n\x1a\r\n;\r\n"),
       "ERROR in cbfpomrix: old-style binary section start (0x04 or 0x1a) in a text field in file "},
      {WithText("loop_ x\r\n"), "ERROR in cbfpomrix: loop_ without a data name after it in file "},
      {WithText("save_s\r\nloop_ _id 1\r\nsave_\r\n"),
       "ERROR in cbfpomrix: loop in a save frame whose first data name has no category in file "},
      {MiniCbf(HandEncoded({1, 2, 300}), 3) + "# " + std::string(100000, '\xe9') + "\r\n",
       "ERROR in cbfpomrix: CIF text beyond what CBFlib parses in a second (data names, data blocks, "
       "save frames, loop rows, values, invalid characters, binary sections) in file "},
  };
  for (const auto& o : aoCases) {
    const std::string path = dir.file("refused.cbf");
    ASSERT_TRUE(WriteFile(path, o.sFile + std::string(3000, '\0')));
    Cimage oImage;
    int nStat = 0;
    const std::string sOut = pomrix_test::Captured([&] { nStat = oImage.nRead(Cstring(path.c_str())); });
    EXPECT_NE(nStat, 0);
    EXPECT_NE(sOut.find(std::string(o.pcWant) + path + "!"), std::string::npos) << sOut;
  }
}

}  // namespace

namespace {

// Where CBFlib's parser places the value of a tag: the offset it reports
// (for binary data its first byte, for a section in a text encoding the
// byte after the boundary and the first byte of its line end), or -1.
long CbflibValueStart(const std::string& path, const char* pcTag) {
  cbf_handle h = nullptr;
  if (cbf_make_handle(&h) != 0) return -1;
  FILE* pFile = std::fopen(path.c_str(), "rb");
  long lStart = -1;
  if (pFile != nullptr && cbf_read_widefile(h, pFile, MSG_NODIGEST) == 0 && cbf_find_tag(h, pcTag) == 0) {
    int nType = 0, nId = 0, nChecked = 0, nBits = 0, nSign = 0, nReal = 0;
    cbf_file* pcbfFile = nullptr;
    size_t nSize = 0, nOver = 0, n1 = 0, n2 = 0, n3 = 0, nPad = 0;
    char acDigest[64] = {0};
    const char* pcOrder = nullptr;
    unsigned int uiCompression = 0;
    if (cbf_get_bintext(h->node, static_cast<unsigned int>(h->row), &nType, &nId, &pcbfFile, &lStart,
                        &nSize, &nChecked, acDigest, &nBits, &nSign, &nReal, &pcOrder, &nOver, &n1,
                        &n2, &n3, &nPad, &uiCompression) != 0)
      lStart = -1;
  }
  cbf_free_handle(h);  // also closes the file
  return lStart;
}

}  // namespace

// Sections of CBFlib's writer in every text encoding, with LF and CR LF line
// ends: each section is where CBFlib's parser places it, and its text runs
// from the line after its MIME header to its closing boundary line.
TEST(CbfFraming, SectionsInTextEncodingsAreFoundWhereCbflibFindsThem) {
  TempDir dir;
  const std::string path = dir.file("encoded.cif");
  for (int nEncoding : {ENC_NONE, ENC_BASE64, ENC_QP, ENC_BASE8, ENC_BASE10, ENC_BASE16, ENC_BASE32K,
                        ENC_BASE64 | ENC_CRTERM | ENC_LFTERM, ENC_BASE16 | ENC_CRTERM | ENC_LFTERM}) {
    SCOPED_TRACE(nEncoding);
    cbf_handle h = nullptr;
    ASSERT_EQ(cbf_make_handle(&h), 0);
    ASSERT_EQ(cbf_new_datablock(h, "image_1"), 0);
    for (int nSection = 0; nSection < 2; ++nSection) {
      std::vector<int32_t> vec(100 + 50 * static_cast<size_t>(nSection));
      for (size_t i = 0; i < vec.size(); ++i) vec[i] = static_cast<int32_t>(i * 37 % 1000) + nSection;
      ASSERT_EQ(cbf_new_category(h, nSection == 0 ? "other" : "array_data"), 0);
      ASSERT_EQ(cbf_new_column(h, "data"), 0);
      ASSERT_EQ(cbf_set_integerarray_wdims_fs(h, CBF_BYTE_OFFSET, 1 + nSection, vec.data(), 4, 1,
                                              vec.size(), "little_endian", vec.size(), 1, 0, 0),
                0);
    }
    FILE* pFile = std::fopen(path.c_str(), "wb+");
    ASSERT_NE(pFile, nullptr);
    ASSERT_EQ(cbf_write_file(h, pFile, 1, nEncoding == ENC_NONE ? CBF : CIF, MIME_HEADERS | MSG_DIGEST,
                             nEncoding),
              0);
    cbf_free_handle(h);
    const std::string file = pomrix_test::ReadFile(path);
    std::vector<tCbfSection> vec;
    ASSERT_EQ(Check(file, &vec), eCbfFramingGood);
    ASSERT_EQ(vec.size(), 2u);
    const long lStart = CbflibValueStart(path, "_array_data.data");
    const tCbfSection& s = vec[1];
    if (nEncoding == ENC_NONE) {
      EXPECT_TRUE(s.bHasData);
      EXPECT_EQ(static_cast<long>(s.nDataStart), lStart);
      continue;
    }
    EXPECT_FALSE(s.bHasData);
    EXPECT_EQ(static_cast<long>(s.nAfterBoundary), lStart);
    for (const tCbfSection& r : vec) {
      // The text follows the header's empty line and ends at the line of
      // the closing boundary.
      ASSERT_LT(r.nTextStart, r.nTextEnd);
      ASSERT_LE(r.nTextEnd, file.size());
      const std::string sHeader = file.substr(r.nAfterBoundary, r.nTextStart - r.nAfterBoundary);
      EXPECT_TRUE(sHeader.size() >= 2 && (sHeader.substr(sHeader.size() - 2) == "\n\n" ||
                                          sHeader.substr(sHeader.size() - 4) == "\r\n\r\n"))
          << sHeader;
      EXPECT_EQ(file.compare(r.nTextEnd, 31, "--CIF-BINARY-FORMAT-SECTION----"), 0);
      EXPECT_EQ(file.substr(r.nTextStart, r.nTextEnd - r.nTextStart).find("--CIF"), std::string::npos);
    }
  }
}

// Whether CBFlib's parser reads the file and finds the tag in it.
bool CbflibFindsTag(const std::string& path, const char* pcTag) {
  cbf_handle h = nullptr;
  if (cbf_make_handle(&h) != 0) return false;
  FILE* pFile = std::fopen(path.c_str(), "rb");
  const bool bFound = pFile != nullptr && cbf_read_widefile(h, pFile, MSG_NODIGEST) == 0 &&
                      cbf_find_tag(h, pcTag) == 0;
  cbf_free_handle(h);  // also closes the file
  return bFound;
}

// CBFlib's parser skips the text of an encoded section by the size it
// reckons from X-Binary-Size, then reads on to the first "----": whatever
// the skipped text holds (a line closing the field, a boundary, a start
// marker, as X-BASE32K's UTF-16 may) is no CIF text, and the "----" after
// it ends the section wherever it stands.  So in every encoding with
// either line end: such text at the start of a section's text changes
// nothing; a "----" put before the closing boundary ends the section
// there, and the CIF text after it is parsed (a long name in it refused);
// a size that takes the skip past the end of the file is refused.
TEST(CbfFraming, EncodedSectionsEndWhereCbflibEndsThem) {
  TempDir dir;
  const std::string path = dir.file("encoded.cif");
  std::vector<int32_t> vecValues(1000);
  for (size_t i = 0; i < vecValues.size(); ++i) vecValues[i] = static_cast<int32_t>(i * 7919 % 100000);
  for (int nEncoding : {ENC_BASE64, ENC_QP, ENC_BASE8, ENC_BASE10, ENC_BASE16, ENC_BASE32K}) {
    for (int nLineEnds : {ENC_LFTERM, ENC_CRTERM | ENC_LFTERM}) {
      SCOPED_TRACE(std::to_string(nEncoding) + (nLineEnds == ENC_LFTERM ? " LF" : " CR LF"));
      pomrix_test::CbflibWriterOptions o;
      o.nCifOrCbf = CIF;
      o.nEncoding = nEncoding | nLineEnds;
      ASSERT_TRUE(pomrix_test::CbflibWrite(path, vecValues, vecValues.size(), 1, o));
      const std::string sFile = pomrix_test::ReadFile(path);
      std::vector<tCbfSection> vec;
      ASSERT_EQ(Check(sFile, &vec), eCbfFramingGood);
      ASSERT_EQ(vec.size(), 1u);
      const tCbfSection s = vec[0];
      ASSERT_EQ(sFile.compare(s.nTextEnd, 31, "--CIF-BINARY-FORMAT-SECTION----"), 0);

      // Text CBFlib skips.
      std::string sSkipped = sFile;
      const std::string sNoText = "\n;\n;\r\n--CIF-BINARY-FORMAT-SECTION----\r\n;\n" + kMarker;
      sSkipped.replace(s.nTextStart, sNoText.size(), sNoText);
      ASSERT_TRUE(WriteFile(path, sSkipped));
      ASSERT_EQ(Check(sSkipped, &vec), eCbfFramingGood);
      EXPECT_EQ(vec[0].nTextEnd, s.nTextEnd);
      EXPECT_EQ(CbflibValueStart(path, "_array_data.data"), static_cast<long>(s.nAfterBoundary));

      // A "----" before the closing boundary, CIF text after it.
      for (const std::string& sName : {std::string("_in.x"), DataName(76)}) {
        std::string sEnded = sFile;
        sEnded.insert(s.nTextEnd, "----\n;\n" + sName + " 5\n_in.w\n#");
        sEnded += "\n;\n";
        ASSERT_TRUE(WriteFile(path, sEnded));
        if (sName.size() > 75) {
          EXPECT_EQ(Check(sEnded), eCbfFramingLongName);
          continue;
        }
        ASSERT_EQ(Check(sEnded, &vec), eCbfFramingGood);
        EXPECT_EQ(vec[0].nTextEnd, s.nTextEnd);
        EXPECT_EQ(sEnded.compare(vec[0].nTextEnd, 4, "----"), 0);
        EXPECT_TRUE(CbflibFindsTag(path, "_in.x"));
      }

      // A size that takes the skip past the end of the file.
      std::string sHuge = sFile;
      const size_t nSize = sHuge.find("X-Binary-Size: ") + 15;
      sHuge.replace(nSize, sHuge.find_first_of("\r\n", nSize) - nSize, std::to_string(sFile.size() * 4));
      EXPECT_EQ(Check(sHuge), eCbfFramingSizeDoesNotFit);
    }
  }
}

// ---- what the CIF text costs CBFlib's parser --------------------------------------

namespace {

// n repeats of a shape of CIF text, CR LF line ends.
std::string Shape(const char* pcShape, long n) {
  const std::string sShape = pcShape;
  std::string s;
  char ac[64];
  auto fnAdd = [&](const char* pcFormat, long i) {
    std::snprintf(ac, sizeof(ac), pcFormat, i, i);
    s += ac;
  };
  if (sShape == "loop rows" || sShape == "loop columns" || sShape == "quoted loop values")
    s += sShape == "loop rows" ? "loop_\r\n_l.a\r\n_l.b\r\n" : sShape == "loop columns" ? "loop_\r\n" : "loop_\r\n_q.v\r\n";
  if (sShape == "save frame items") s += "save_s\r\n";
  if (sShape == "invalid bytes") s += "# ";
  for (long i = 0; i < n; ++i) {
    if (sShape == "tags") fnAdd("_t.i%ld %ld\r\n", i);
    if (sShape == "categories") fnAdd("_c%ld.i %ld\r\n", i);
    if (sShape == "blocks") fnAdd("data_b%ld\r\n_b.i %ld\r\n", i);
    if (sShape == "save frames") fnAdd("save_s%ld\r\n_s.i %ld\r\nsave_\r\n", i);
    if (sShape == "save frame items") fnAdd("_s.i%ld %ld\r\n", i);
    if (sShape == "loop rows") fnAdd("%ld %ld\r\n", i);
    if (sShape == "loop columns") fnAdd("_l.c%ld\r\n", i);
    if (sShape == "quoted loop values") fnAdd("'v %ld'\r\n", i);
    if (sShape == "text fields") fnAdd("_f.i%ld\r\n;\r\ntext %ld\r\n;\r\n", i);
    if (sShape == "values without a data name") s += "v\r\n";
    if (sShape == "invalid bytes") s += "\xe9";
  }
  if (sShape == "loop columns")
    for (long i = 0; i < n; ++i) fnAdd("%ld\r\n", i);
  if (sShape == "save frame items") s += "save_\r\n";
  if (sShape == "invalid bytes") s += "\r\n";
  return s;
}

}  // namespace

// What CBFlib's parser would spend on the CIF text is summed as the check
// tokenises it; text beyond the budget is refused, wherever it stands.  The
// largest count of each shape the check takes, after the section and
// before it (where one category fewer stands before the text): one more is
// refused.  (Small counts of each shape CBFlib parses, all but the values
// it fails on.)
TEST(CbfFramingText, CifTextBeyondWhatCbflibParsesInASecondIsRefused) {
  const std::string sMini = MiniCbf(HandEncoded({1, 2, 300}), 3);
  const struct {
    const char* pcShape;
    long nLargest, nLargestBefore;
    bool bCbflibFails;
  } kShapes[] = {
      {"tags", 8729, 8729, false},                  // data names of one category
      {"categories", 10208, 10209, false},          // one data name each
      {"blocks", 7193, 7193, false},                // one data name each
      {"save frames", 10032, 10032, false},         // one data name each
      {"save frame items", 8729, 8729, false},      // data names of one save frame
      {"loop rows", 235197, 235197, false},         // of two columns
      {"loop columns", 10022, 10022, false},        // of one row
      {"quoted loop values", 335629, 335629, false},  // of one column
      {"text fields", 8719, 8719, false},           // data names of one category
      {"values without a data name", 95612, 95612, true},
      {"invalid bytes", 99513, 99513, false},       // bytes above 0x7e in a comment
  };
  TempDir dir;
  for (const auto& c : kShapes) {
    for (bool bBefore : {false, true}) {
      SCOPED_TRACE(std::string(c.pcShape) + (bBefore ? ", before the section" : ", after it"));
      auto fnFile = [&](long n) { return bBefore ? WithText(Shape(c.pcShape, n)) : sMini + Shape(c.pcShape, n); };
      const long nLargest = bBefore ? c.nLargestBefore : c.nLargest;
      EXPECT_EQ(Check(fnFile(nLargest)), eCbfFramingGood);
      EXPECT_EQ(Check(fnFile(nLargest + 1)), eCbfFramingCostlyCif);
      if (!bBefore) {
        EXPECT_EQ(CbflibOn(dir, fnFile(50)).nStatus != 0, c.bCbflibFails);
      }
    }
  }
  // The costs of the shapes add up, across data blocks too.
  const std::string sTags = Shape("tags", 6000), sRows = Shape("loop rows", 170000);
  EXPECT_EQ(Check(sMini + sTags), eCbfFramingGood);
  EXPECT_EQ(Check(sMini + sRows), eCbfFramingGood);
  EXPECT_EQ(Check(sMini + sTags + sRows), eCbfFramingCostlyCif);
  EXPECT_EQ(Check(sMini + sTags + "data_next\r\n" + sRows), eCbfFramingCostlyCif);
  // The data names of a data block or save frame are counted from none at
  // each one's start.
  const std::string sHalf = Shape("tags", 5500);
  EXPECT_EQ(Check(sMini + Shape("tags", 11000)), eCbfFramingCostlyCif);
  EXPECT_EQ(Check(sMini + sHalf + "data_next\r\n" + sHalf), eCbfFramingGood);
  EXPECT_EQ(Check(sMini + "save_a\r\n" + sHalf + "save_\r\nsave_b\r\n" + sHalf + "save_\r\n"),
            eCbfFramingGood);
  // Text CBFlib does not parse costs no more than its bytes: comments, the
  // text of fields, the rest of a section's field after its data.
  const std::string sMany = Shape("tags", 30000);
  std::string sComments;
  for (size_t n = 0; n < sMany.size(); n = sMany.find("\r\n", n) + 2)
    sComments += "# " + sMany.substr(n, sMany.find("\r\n", n) + 2 - n);
  EXPECT_EQ(Check(sMini + sComments), eCbfFramingGood);
  EXPECT_EQ(Check(sMini + "_q.v\r\n;\r\n" + sMany + ";\r\n"), eCbfFramingGood);
  EXPECT_EQ(Check(std::string(sMini).insert(sMini.find("--CIF-BINARY-FORMAT-SECTION----") + 33, sMany)),
            eCbfFramingGood);
}

