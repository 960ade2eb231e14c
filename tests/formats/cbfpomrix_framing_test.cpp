// The CBF reader on files whose text CBFlib's parser reads by its own
// rules: lines of a text field that start with ";", NUL bytes, the letter
// case of the boundary, short start markers, headers ended by any white
// space, and long text fields full of dashes, which CBFlib's parser would
// rescan at each dash.  Each is read through nReadCBFData and held to the
// values written.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <cbf.h>

#include "Cimage.h"
#include "Cimage_header.h"
#include "cbf_framing.h"
#include "cbfpomrix.h"
#include "dskio.h"
#include "pomrixsanitize.h"
#include "cbf_test_helpers.h"
#include "test_support.h"

using pomrix_test::OpenDescriptors;
using pomrix_test::Captured;
using pomrix_test::CbfReaderTest;
using pomrix_test::CbflibWrite;
using pomrix_test::CbflibWriterOptions;
using pomrix_test::kCbfReaderEnvNames;
using pomrix_test::MixedCounts;
using pomrix_test::ReadCbfHeader;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

// Variables that steer the reader, and header keywords whose environment
// override would change a lookup.
const std::string kMarker("\x0c\x1a\x04\xd5", 4);

// Reads a file's header the way the image model does, its messages
// captured.
int ReadHeaderOf(const std::string& path, Cimage_header* poHeader) {
  int nResult = 0;
  Captured([&] { nResult = ReadCbfHeader(path, Cstring(path.c_str()), poHeader); });
  return nResult;
}

struct Pixels {
  int nStat = -1;
  std::string sOut;
  std::vector<int32_t> vec;
};

// The 32-bit pixels of a file, read with the header given into a buffer
// of exactly the pixels.
Pixels PixelsOf(const std::string& path, Cimage_header oHeader) {
  Pixels r;
  int nSize1 = 0, nSize2 = 0;
  oHeader.nGetDimensions(&nSize1, &nSize2);
  const size_t n = static_cast<size_t>(nSize1) * static_cast<size_t>(nSize2);
  r.vec.assign(n, 0x5a5a5a5a);
  r.sOut = Captured([&] {
    r.nStat = nReadCBFData(Cstring(path.c_str()), r.vec.data(), &oHeader, r.vec.size() * 4);
  });
  return r;
}

// The stored pixels of written counts: negative ones 0, the others plus one.
std::vector<int32_t> Stored(const std::vector<int32_t>& values) {
  std::vector<int32_t> want;
  for (int32_t n : values) want.push_back(n < 0 ? 0 : n + 1);
  return want;
}

std::string Repeated(const std::string& sLine, size_t nBytes) {
  std::string s;
  while (s.size() < nBytes) s += sLine;
  return s;
}

// The descriptors this process has open.
class CbfFramingReadTest : public CbfReaderTest {
 protected:
  // Reads the file at path, its header taken from the file at sHeaderPath
  // (the same file when empty): status 0, the report of the values and the
  // stored pixels of the values written.
  void ExpectReadsAsWritten(const std::string& path, const std::vector<int32_t>& values,
                            const std::string& sHeaderPath = "") {
    Cimage_header oHeader;
    ASSERT_EQ(ReadHeaderOf(sHeaderPath.empty() ? path : sHeaderPath, &oHeader), 0);
    const Pixels own = PixelsOf(path, oHeader);
    EXPECT_EQ(own.nStat, 0) << own.sOut;
    EXPECT_EQ(own.sOut.rfind("INFO: Min, Max pixel values", 0), 0u) << own.sOut;
    EXPECT_TRUE(own.vec == Stored(values));
  }
};

// Files of CBFlib's writer whose header_contents holds lines that start
// with ";" but not ";" and white space: CBFlib writes them verbatim and
// reads them back as text of the field.
TEST_F(CbfFramingReadTest, WriterFilesWithFieldLinesStartingWithSemicolonRead) {
  const std::vector<int32_t> values = MixedCounts(11);
  const struct {
    const char* pcContents;
    const char* pcLine;  // a line the writer writes as it is
  } kContents[] = {
      {"\n# Detector: test\n;note: beam refilled\n# Pixel_size 172e-6 m x 172e-6 m\n",
       "\r\n;note: beam refilled\r\n"},
      {"\n;x\n;;\n;#\n;-- a dashed note --\n# Exposure_time 0.1 s\n", "\r\n;-- a dashed note --\r\n"},
      {"first line on the \";\" line\n;note: beam refilled", "\r\n;first line on the"},
  };
  const std::string path = m_dir.file("note_0001.cbf");
  for (const auto& c : kContents) {
    for (int nDigest : {MSG_DIGEST, MSG_NODIGEST}) {
      SCOPED_TRACE(std::string(c.pcContents) + (nDigest == MSG_DIGEST ? ", digest" : ""));
      CbflibWriterOptions o;
      o.sHeaderContents = c.pcContents;
      o.nHeaders = MIME_HEADERS | nDigest;
      ASSERT_TRUE(CbflibWrite(path, values, 60, 40, o));
      ASSERT_NE(ReadFile(path).find(c.pcLine), std::string::npos);
      // CBFlib reads its file back.
      const pomrix_test::CbflibDecode lib = pomrix_test::CbflibDecodeOf(path);
      ASSERT_EQ(lib.nStatus, 0);
      ASSERT_EQ(lib.values, values);
      ExpectReadsAsWritten(path, values);
      // And through the image model.
      Cimage oImage;
      int nStat = -1;
      Captured([&] { nStat = oImage.nRead(Cstring(path.c_str())); });
      ASSERT_EQ(nStat, 0);
      ASSERT_EQ(oImage.nGetDataType(), eImage_I4);
      const int32_t* pn = static_cast<const int32_t*>(oImage.m_The_Data.pv);
      EXPECT_TRUE(std::vector<int32_t>(pn, pn + values.size()) == Stored(values));
    }
  }
}

// Layouts of CBFlib's parser made by hand in a file of its writer (its
// digest kept), read as CBFlib reads them.
TEST_F(CbfFramingReadTest, HandMadeTextLayoutsReadAsCbflibReadsThem) {
  const std::vector<int32_t> values = MixedCounts(11);
  const std::string path = m_dir.file("hand_0001.cbf");
  CbflibWriterOptions o;
  o.sHeaderContents = "\n# Detector: test\n# Pixel_size 172e-6 m x 172e-6 m\n";
  ASSERT_TRUE(CbflibWrite(path, values, 60, 40, o));
  const std::string base = ReadFile(path);
  // The header reader takes the header's text up to its first NUL: the
  // header comes from the file as written.
  const std::string sHeaderPath = m_dir.file("written_0001.cbf");
  ASSERT_TRUE(WriteFile(sHeaderPath, base));
  const std::string nul(1, '\0');
  const struct {
    const char* pcName;
    std::string sFrom, sTo;
  } kCases[] = {
      {"the boundary in lower case", "--CIF-BINARY-FORMAT-SECTION--\r\nContent",
       "--cif-binary-format-section--\r\nContent"},
      {"the start marker 1a 04 d5", kMarker, "\x1a\x04\xd5"},
      {"the start marker d5 after a blank line", kMarker, "\r\n\xd5"},
      {"a NUL among the dashes that close the section", "SECTION----", "SECTION--" + nul + "--"},
      {"a NUL in the boundary line", "--CIF-BINARY-FORMAT-SECTION--\r\nContent",
       "--CIF-BINARY-FORMAT" + nul + "-SECTION--\r\nContent"},
      {"the header ended by a line of NULs", "\r\n\r\n" + kMarker, "\r\n" + nul + nul + "\r\n" + kMarker},
      {"the header ended by a form feed", "\r\n\r\n" + kMarker, "\r\n\x0c\r\n" + kMarker},
      {"NULs in a header field", "X-Binary-ID: 1", "X-Binary" + nul + "-ID: 1" + nul},
      {"NULs before the \";\" of the section's field", "data\r\n;\r\n--CIF", "data\r\n" + nul + ";\r\n--CIF"},
      {"a line \";x\" after the closing boundary", "SECTION----\r\n;", "SECTION----\r\n;x\r\n;"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pcName);
    std::string file = base;
    const size_t n = file.find(c.sFrom);
    ASSERT_NE(n, std::string::npos);
    file.replace(n, c.sFrom.size(), c.sTo);
    ASSERT_TRUE(WriteFile(path, file));
    const pomrix_test::CbflibDecode lib = pomrix_test::CbflibDecodeOf(path);
    ASSERT_EQ(lib.nStatus, 0);
    ASSERT_EQ(lib.values, values);
    ExpectReadsAsWritten(path, values, sHeaderPath);
  }
}

// Long text fields full of dashes, which CBFlib's parser would rescan from
// their start at each dash (100 KB of "# ----" lines take it more than a
// second, 1 MB of "--" lines minutes), read as written in every
// compression and wherever they stand: in header_contents, in a field
// after the section, between the section's ";" and its boundary, in a
// field the end of the file leaves open (a failure, quickly), and, for
// comparison, as CIF comments.
TEST_F(CbfFramingReadTest, LongTextFieldsFullOfDashesReadAsWritten) {
  const std::vector<int32_t> values = MixedCounts(11);
  const std::string sRules = Repeated("# ----\n", 100000);
  const std::string sDashes = Repeated("--\r\n", 1000000);
  // The header comes from a file without the text: the reader takes the
  // image size from the first 2048 bytes only.
  const std::string sHeaderPath = m_dir.file("plain_0001.cbf");
  ASSERT_TRUE(CbflibWrite(sHeaderPath, values, 60, 40));
  const std::string path = m_dir.file("dashes_0001.cbf");
  const struct {
    const char* pcName;
    unsigned int uiCompression;
  } kCompressions[] = {{"byte offset", CBF_BYTE_OFFSET}, {"none", CBF_NONE},
                       {"canonical", CBF_CANONICAL},     {"packed", CBF_PACKED},
                       {"packed v2", CBF_PACKED_V2},     {"nibble offset", CBF_NIBBLE_OFFSET}};
  for (const auto& c : kCompressions) {
    SCOPED_TRACE(c.pcName);
    CbflibWriterOptions o;
    o.uiCompression = c.uiCompression;
    o.sHeaderContents = "\n# Detector: test\n" + sRules;
    ASSERT_TRUE(CbflibWrite(path, values, 60, 40, o));
    ExpectReadsAsWritten(path, values, sHeaderPath);
  }
  const std::string plain = ReadFile(sHeaderPath);
  const struct {
    const char* pcName;
    std::string sFile;
  } kPlaces[] = {
      {"a field after the section", plain + "_note.text\r\n;\r\n" + sDashes + ";\r\n"},
      {"between the section's \";\" and its boundary",
       std::string(plain).replace(plain.find(";\r\n--CIF-BINARY"), 3, ";\r\n" + sDashes)},
      {"CIF comments before the section",
       std::string(plain).insert(plain.find("_array_data.data"), Repeated("# ----\r\n", 1000000))},
  };
  for (const auto& c : kPlaces) {
    SCOPED_TRACE(c.pcName);
    ASSERT_TRUE(WriteFile(path, c.sFile));
    ExpectReadsAsWritten(path, values, sHeaderPath);
  }
  // A field the end of the file leaves open: CBFlib fails on it after its
  // parse, with every descriptor and stream released, however often.
  ASSERT_TRUE(WriteFile(path, plain + "_note.text\r\n;\r\n" + sDashes));
  Cimage_header oHeader;
  ASSERT_EQ(ReadHeaderOf(sHeaderPath, &oHeader), 0);
  const int nOpen = OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    const Pixels own = PixelsOf(path, oHeader);
    EXPECT_EQ(own.nStat, CBF_FORMAT) << own.sOut;
    EXPECT_EQ(own.sOut, "ERROR in cbf_read_widefile\n");
    EXPECT_EQ(CcbfParserStream::nOpenStreams(), 0);
  }
  EXPECT_EQ(OpenDescriptors(), nOpen);
}

// A damaged tag after a long text field full of dashes: CBFlib's parse
// fails and leaves the stream it was given open, which the reader closes.
// (CBFlib also leaks the file object it made for the stream, which the
// reader cannot reach: this test does not run under AddressSanitizer,
// whose leak check would report it.)
TEST_F(CbfFramingReadTest, StreamsCbflibLeavesOpenAreClosed) {
  if (kAddressSanitizer) GTEST_SKIP() << "CBFlib leaks its own file object on this damage";
  const std::vector<int32_t> values = MixedCounts(11);
  const std::string sHeaderPath = m_dir.file("plain_0001.cbf");
  CbflibWriterOptions o;
  o.sHeaderContents = "\n# Detector: test\n" + Repeated("# ----\n", 50000);
  ASSERT_TRUE(CbflibWrite(sHeaderPath, values, 60, 40));
  const std::string path = m_dir.file("damaged_0001.cbf");
  ASSERT_TRUE(CbflibWrite(path, values, 60, 40, o));
  std::string file = ReadFile(path);
  file.replace(file.find("_array_data.data"), 1, "\n");
  ASSERT_TRUE(WriteFile(path, file));
  Cimage_header oHeader;
  ASSERT_EQ(ReadHeaderOf(sHeaderPath, &oHeader), 0);
  // The first read starts the parse's helper process, whose socket stays
  // open for the reads after it.
  EXPECT_NE(PixelsOf(path, oHeader).nStat, 0);
  const int nOpen = OpenDescriptors();
  for (int i = 0; i < 20; ++i) {
    const Pixels own = PixelsOf(path, oHeader);
    EXPECT_NE(own.nStat, 0);
    EXPECT_NE(own.sOut.find("ERROR in cbf_"), std::string::npos) << own.sOut;
    EXPECT_EQ(CcbfParserStream::nOpenStreams(), 0);
  }
  EXPECT_EQ(OpenDescriptors(), nOpen);
}

}  // namespace
