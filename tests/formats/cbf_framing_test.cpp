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

#include "cbf_byteoffset.h"
#include "cbf_framing.h"
#include "cbf_md5.h"
#include "cbf_test_helpers.h"
#include "test_support.h"

using pomrix_test::ByteOffsetEncoded;
using pomrix_test::Bytes;
using pomrix_test::MiniCbf;
using pomrix_test::CbflibCounts;
using pomrix_test::CbflibWrite;
using pomrix_test::FixturePath;
using pomrix_test::ReadFile;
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

}  // namespace
