// Writes small seed inputs for the fuzz targets with the library's own
// writers: native images of each pixel type, KORVA and Bruker-layout frames,
// an old-format Bruker frame with ASCII overflow records,
// CBF frames of every compression and element type CBFlib's writer makes
// (and some with an imgCIF text that runs past the first 2048 bytes, some
// shorter than 2048 bytes or than one 512-byte block, some whose first
// array has three dimensions), MAR CCD frames with their TIFF part (and
// as other writers write them: data_byte_order 0, a TIFF directory of
// another size, no TIFF part, bytes after the pixels, a depth of 0 on
// 32-bit pixels, a binned header on unbinned pixels),
// Windows bitmaps of 8 and 24 bits stored bottom-up and top-down,
// packed streams, reflection lists in both forms, a scan bitmap, a
// spatial distortion fileset and gzip and bzip2 inputs.  Usage: fuzz_make_seeds <corpus folder>; each
// target's seeds go to <corpus folder>/<target>/.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <bzlib.h>
#include <cbf.h>
#include <libdeflate.h>

#include "cbf_framing.h"

#include "CScanBitmap.h"
#include "Cimage.h"
#include "Cimage_header.h"
#include "Crefln.h"
#include "Creflnlist.h"
#include "bs.h"
#include "fuzz_entries.h"
#include "korva.h"
#include "pck.h"

namespace {

std::string g_sRoot;

std::string sSlurp(const std::string& sPath) {
  std::ifstream oIn(sPath, std::ios::binary);
  std::ostringstream oText;
  oText << oIn.rdbuf();
  return oText.str();
}

void vPut(const std::string& sTarget, const std::string& sName, const std::string& sBytes) {
  std::string sDir = g_sRoot + "/" + sTarget;
  mkdir(sDir.c_str(), 0700);
  std::ofstream oOut(sDir + "/" + sName, std::ios::binary | std::ios::trunc);
  oOut.write(sBytes.data(), static_cast<std::streamsize>(sBytes.size()));
}

// A name in a private scratch folder for one writer (which makes the file
// afresh); its contents are returned and the folder removed.
class CScratch {
 public:
  CScratch() : m_sName(m_oDir.sReserve("out")) {}
  const std::string& name() const { return m_sName; }
  std::string sTake() const { return sSlurp(m_sName); }

 private:
  pomrix_fuzz::CFuzzDir m_oDir;
  std::string m_sName;
};

// Length of a native file's header as announced by "HEADER_BYTES=".
size_t nNativeHeaderLength(const std::string& s) {
  const char* pcKey = "HEADER_BYTES=";
  size_t nPos = s.find(pcKey);
  if (nPos == std::string::npos) return s.size();
  long l = std::atol(s.c_str() + nPos + std::strlen(pcKey));
  return (l > 0 && static_cast<size_t>(l) < s.size()) ? static_cast<size_t>(l) : s.size();
}

Cimage* poPattern(int nDim0, int nDim1, eImage_data_types eType) {
  Cimage* po = new Cimage(nDim0, nDim1, eType, Cstring("seed"));
  for (int y = 0; y < nDim1; ++y)
    for (int x = 0; x < nDim0; ++x)
      (po->*(po->prnSetPixel))(x, y, static_cast<float>((x * 37 + y * 11) % 300));
  return po;
}

void vImages() {
  const struct {
    eImage_data_types eType;
    const char* pcName;
  } aoTypes[] = {{eImage_uI2, "native_ui2"}, {eImage_I2, "native_i2"},
                 {eImage_I4, "native_i4"},   {eImage_uI4, "native_ui4"},
                 {eImage_realIEEE, "native_float"}, {eImage_ubyte, "native_ubyte"}};
  for (const auto& o : aoTypes) {
    Cimage* po = poPattern(8, 6, o.eType);
    CScratch oOut;
    if (po->nWrite(Cstring(oOut.name().c_str()), true) == 0) {
      std::string s = oOut.sTake();
      vPut("image", o.pcName, s);
      // A native file is a header file too.
      vPut("header", o.pcName, s.substr(0, nNativeHeaderLength(s)));
    }
    delete po;
  }
  {
    Cimage* po = poPattern(8, 6, eImage_uI2);
    CScratch oOut;
    if (nWriteKORVA(*po, Cstring(oOut.name().c_str()), nullptr) == 0)
      vPut("image", "korva", oOut.sTake());
    delete po;
  }
  {
    Cimage* po = poPattern(8, 6, eImage_uI2);
    CScratch oOut;
    if (nWriteSiemens(*po, Cstring(oOut.name().c_str())) == 0)
      vPut("image", "korva_host_order", oOut.sTake());
    delete po;
  }
}

// ---- CBF frames through CBFlib's writer --------------------------------------

// A Pilatus-like header text: the CBF reader takes its values from the
// text up to the end of the first binary section's MIME header, the
// dimensions of that header among them.
const char kPilatusHeader[] =
    "\n# Detector: PILATUS3 6M, S/N 60-0128, seed\n"
    "# 2024-03-05T12:34:56.789\n"
    "# Pixel_size 172e-6 m x 172e-6 m\n"
    "# Silicon sensor, thickness 0.001000 m\n"
    "# Exposure_time 0.0997500 s\n"
    "# Exposure_period 0.1000000 s\n"
    "# Tau = 124.0e-09 s\n"
    "# Count_cutoff 1048574 counts\n"
    "# Threshold_setting: 6344 eV\n"
    "# Gain_setting: autog (vrf = 1.000)\n"
    "# N_excluded_pixels = 0\n"
    "# Wavelength 0.97625 A\n"
    "# Detector_distance 0.29990 m\n"
    "# Beam_xy (31.50, 23.25) pixels\n"
    "# Start_angle 12.3000 deg.\n"
    "# Angle_increment 0.1000 deg.\n"
    "# Phi 12.3000 deg.\n"
    "# Oscillation_axis X, CW\n";

// 64 x 48 counts for an element of nBytes bytes: mostly small, Poisson-like
// around 0-100, a few large spots up to the top of the type, and in a
// signed frame a few pixels flagged -1 and -2; draws 0 to 2 differ.  Draw 3
// is a ramp of small counts with large spots, which CBFlib's canonical
// writer takes in 64 bits where it refuses the others.
std::vector<int64_t> vecSeedCounts(int nBytes, bool bSigned, uint32_t uDraw) {
  std::vector<int64_t> vec(64 * 48);
  const int nBits = 8 * nBytes - (bSigned ? 1 : 0);
  const int64_t llTop = nBits >= 63 ? INT64_MAX : (int64_t(1) << nBits) - 1;
  if (uDraw == 3) {
    for (size_t i = 0; i < vec.size(); ++i)
      vec[i] = i % 97 == 0 ? llTop - static_cast<int64_t>(i % 7) : static_cast<int64_t>(i * 37 % 100);
    return vec;
  }
  uint32_t u = 12345u + static_cast<uint32_t>(nBytes) * 7u + (bSigned ? 1u : 0u) + 101u * uDraw;
  for (size_t i = 0; i < vec.size(); ++i) {
    u = u * 1664525u + 1013904223u;
    const uint32_t r = u >> 8;
    int64_t ll = (r % 61) + ((r >> 6) % 41);
    if (r % 97 == 0) ll = llTop - static_cast<int64_t>(r % 1000) % (llTop / 2 + 1);
    if (r % 389 == 0) ll = llTop;
    if (bSigned && r % 211 == 0) ll = -1 - static_cast<int64_t>(r % 2);
    vec[i] = std::min(ll, llTop);
  }
  return vec;
}

// Element bytes of the counts, little-endian, nBytes each.
std::vector<uint8_t> vecElementBytes(const std::vector<int64_t>& vec, int nBytes) {
  std::vector<uint8_t> vecOut(vec.size() * static_cast<size_t>(nBytes));
  for (size_t i = 0; i < vec.size(); ++i)
    for (int k = 0; k < nBytes; ++k)
      vecOut[i * nBytes + k] = static_cast<uint8_t>(static_cast<uint64_t>(vec[i]) >> (8 * k));
  return vecOut;
}

struct tCbfSeed {
  unsigned int uCompression;
  int nBytes;
  bool bSigned;
  bool bDigest;
  int nCifOrCbf;  // CBF: binary sections; CIF: sections in the text encoding of nEncoding
  int nEncoding;  // the text encoding and line ends
};

// The file without its first line that begins with pcStart.
std::string sWithoutLine(std::string s, const char* pcStart) {
  const size_t nAt = s.find(pcStart);
  if (nAt == std::string::npos) return s;
  const size_t nEnd = s.find('\n', nAt);
  return nEnd == std::string::npos ? s : s.erase(nAt, nEnd + 1 - nAt);
}

// The file without its Content-MD5 line.  CBFlib's writer writes the
// digest it computed when the array was set even when told MSG_NODIGEST.
std::string sWithoutDigest(const std::string& s) { return sWithoutLine(s, "Content-MD5:"); }

// Writes the elements (a copy: CBFlib's setter takes them non-const) as
// one frame with CBFlib's writer, its binary section padded by nPad: the
// file, or "" when the writer refuses the array (*pbArrayRefused) or the
// file.
std::string sCbfWritten(const tCbfSeed& t, std::vector<uint8_t> vecElements, int nPad,
                        bool* pbArrayRefused) {
  *pbArrayRefused = false;
  const int nHeaders = MIME_HEADERS | (t.bDigest ? MSG_DIGEST : MSG_NODIGEST);
  cbf_handle h = nullptr;
  if (cbf_make_handle(&h) != 0) return std::string();
  bool bOk = cbf_new_datablock(h, "image_1") == 0 && cbf_new_category(h, "array_data") == 0 &&
             cbf_new_column(h, "header_convention") == 0 && cbf_set_value(h, "PILATUS_1.2") == 0 &&
             cbf_new_column(h, "header_contents") == 0 && cbf_set_value(h, kPilatusHeader) == 0 &&
             cbf_set_typeofvalue(h, "text") == 0 && cbf_new_column(h, "data") == 0;
  if (bOk && cbf_set_integerarray_wdims_fs(h, t.uCompression, 1, vecElements.data(),
                                           static_cast<size_t>(t.nBytes), t.bSigned ? 1 : 0, 64 * 48,
                                           "little_endian", 64, 48, 0, 0) != 0) {
    cbf_free_handle(h);
    *pbArrayRefused = true;
    return std::string();
  }
  CScratch oOut;
  FILE* pFile = bOk ? std::fopen(oOut.name().c_str(), "wb+") : nullptr;
  bOk = pFile != nullptr &&
        cbf_write_widefile(h, pFile, 1, t.nCifOrCbf, nHeaders | nPad, t.nEncoding) == 0;
  cbf_free_handle(h);  // also closes the file
  if (!bOk) return std::string();
  return t.bDigest ? oOut.sTake() : sWithoutDigest(oOut.sTake());
}

// Writes one frame with CBFlib's writer; "" when the writer refuses it.
// A file of 2048 bytes or less is written again with its binary section
// padded, as the reader takes 2048 bytes of header text.  CBFlib's
// canonical writer refuses some 64-bit arrays (CBF_BITCOUNT) and takes
// others: another draw of the counts is tried then.
std::string sCbfSeed(const tCbfSeed& t) {
  for (uint32_t uDraw = 0; uDraw < 4; ++uDraw) {
    const std::vector<uint8_t> vecElements =
        vecElementBytes(vecSeedCounts(t.nBytes, t.bSigned, uDraw), t.nBytes);
    for (int nPad : {0, PAD_1K, PAD_4K}) {
      bool bArrayRefused = false;
      const std::string s = sCbfWritten(t, vecElements, nPad, &bArrayRefused);
      if (bArrayRefused) break;  // the next draw
      if (s.empty()) return s;
      if (s.size() > 2048) return s;
    }
  }
  return std::string();
}

// The decoder target's input of a section of a file of CBFlib's writer:
// the 8 bytes that say how to decode it, then its bytes (or its text).
void vPutSection(const std::string& sName, const std::string& sFile, unsigned int uCompression,
                 int nBytes, bool bSigned, int nEncodingCode) {
  std::vector<tCbfSection> vecSections;
  if (eCbfCheckFraming(reinterpret_cast<const uint8_t*>(sFile.data()), sFile.size(), &vecSections) !=
          eCbfFramingGood ||
      vecSections.size() != 1)
    return;
  const tCbfSection& r = vecSections[0];
  std::string sHead(8, '\0');
  unsigned uKind = 0;
  switch (uCompression & CBF_COMPRESSION_MASK) {
    case CBF_CANONICAL: uKind = 1; break;
    case CBF_PACKED: uKind = 2; break;
    case CBF_PACKED_V2: uKind = 3; break;
    case CBF_BYTE_OFFSET: uKind = 4; break;
    case CBF_NIBBLE_OFFSET: uKind = 5; break;
    default: break;
  }
  if (uCompression & CBF_FLAT_IMAGE) uKind |= 0x40;
  if (uCompression & CBF_UNCORRELATED_SECTIONS) uKind |= 0x80;
  const int nType = (nBytes == 1 ? 0 : nBytes == 2 ? 2 : nBytes == 4 ? 6 : 8) + (bSigned ? 1 : 0);
  sHead[0] = static_cast<char>(uKind);
  sHead[1] = static_cast<char>(nType);
  sHead[2] = static_cast<char>(nEncodingCode);
  sHead[3] = static_cast<char>(64 - 1);
  sHead[4] = static_cast<char>(48);
  sHead[6] = static_cast<char>((r.llSize >> 8) & 0xff);
  sHead[7] = static_cast<char>(r.llSize & 0xff);
  const std::string sBody = nEncodingCode == 0
                                ? sFile.substr(r.nDataStart, static_cast<size_t>(r.llSize))
                                : sFile.substr(r.nTextStart, r.nTextEnd - r.nTextStart);
  vPut("cbfdecode", sName, sHead + sBody);
}

// Every compression CBFlib writes, with the flags of packed v2.
const struct {
  unsigned int u;
  const char* pc;
} g_aoCbfCompressions[] = {{CBF_NONE, "none"},
                           {CBF_CANONICAL, "canonical"},
                           {CBF_PACKED, "packed"},
                           {CBF_PACKED_V2, "packed_v2"},
                           {CBF_PACKED_V2 | CBF_UNCORRELATED_SECTIONS, "packed_v2_uncorrelated"},
                           {CBF_PACKED_V2 | CBF_FLAT_IMAGE, "packed_v2_flat"},
                           {CBF_BYTE_OFFSET, "byte_offset"},
                           {CBF_NIBBLE_OFFSET, "nibble_offset"}};

void vCbf() {
  // Every compression in every element type, binary sections; every third
  // one without a digest (damaged bytes then reach the decoder), and every
  // fifth with LF line ends instead of CR LF.
  int nSeed = 0;
  for (const auto& o : g_aoCbfCompressions)
    for (int nBytes : {1, 2, 4, 8})
      for (bool bSigned : {false, true}) {
        const bool bDigest = nSeed % 3 != 1;
        const bool bLf = nSeed % 5 == 2;
        ++nSeed;
        const tCbfSeed t = {o.u, nBytes, bSigned, bDigest, CBF,
                            ENC_NONE | (bLf ? ENC_LFTERM : ENC_CRTERM | ENC_LFTERM)};
        const std::string s = sCbfSeed(t);
        if (s.empty()) continue;
        const std::string sName = std::string("cbf_") + o.pc + "_" + (bSigned ? "i" : "u") +
                                  std::to_string(8 * nBytes) + (bDigest ? "" : "_nodigest") +
                                  (bLf ? "_lf" : "");
        vPut("image", sName, s);
        vPutSection(sName, s, o.u, nBytes, bSigned, 0);
      }
  // Sections in the text encodings, with either line end.
  const struct {
    unsigned int uCompression;
    int nBytes;
    bool bSigned;
    bool bDigest;
    int nEncoding;
    int nEncodingCode;  // the decoder target's code of the encoding
    const char* pc;
  } aoText[] = {
      {CBF_BYTE_OFFSET, 4, true, true, ENC_BASE64 | ENC_CRTERM | ENC_LFTERM, 1, "base64_crlf"},
      {CBF_PACKED, 2, false, false, ENC_BASE64 | ENC_LFTERM, 1, "base64_lf_nodigest"},
      {CBF_NONE, 2, false, true, ENC_QP | ENC_LFTERM, 2, "quoted_printable_lf"},
      {CBF_CANONICAL, 4, true, false, ENC_QP | ENC_CRTERM | ENC_LFTERM, 2,
       "quoted_printable_crlf_nodigest"},
      {CBF_BYTE_OFFSET, 4, true, true, ENC_BASE16 | ENC_CRTERM | ENC_LFTERM, 5, "base16_crlf"},
      {CBF_NIBBLE_OFFSET, 4, true, false, ENC_BASE16 | ENC_LFTERM, 5, "base16_lf_nodigest"},
      {CBF_NONE, 8, false, true, ENC_BASE8 | ENC_LFTERM, 3, "base8_lf"},
      {CBF_PACKED_V2, 2, true, true, ENC_BASE10 | ENC_LFTERM, 4, "base10_lf"},
      {CBF_BYTE_OFFSET, 2, false, true, ENC_BASE32K | ENC_LFTERM, 6, "base32k_lf"},
  };
  for (const auto& o : aoText) {
    const std::string s =
        sCbfSeed(tCbfSeed{o.uCompression, o.nBytes, o.bSigned, o.bDigest, CIF, o.nEncoding});
    if (s.empty()) continue;
    vPut("image", std::string("cbf_text_") + o.pc, s);
    vPutSection(std::string("cbf_text_") + o.pc, s, o.uCompression, o.nBytes, o.bSigned,
                o.nEncodingCode);
  }
}

// CIF text of each shape whose cost to CBFlib's parser the CBF reader
// sums, a few hundred times after a frame (data blocks, save frames and a
// loop column named again among them), and one that goes past what the
// reader lets CBFlib parse (data names of one category, refused before
// CBFlib sees them);
// frames whose X-BASE32K text holds the bytes of a line that closes a text
// field, in every compression.
void vCbfText() {
  const std::string sFrame =
      sCbfSeed(tCbfSeed{CBF_BYTE_OFFSET, 4, true, true, CBF, ENC_NONE | ENC_CRTERM | ENC_LFTERM});
  if (sFrame.empty()) return;
  const struct {
    const char* pcName;
    const char* pcBefore;
    const char* pcRepeat;  // %d: the repeat's number
    const char* pcAfter;
    int nRepeats;
  } aoShapes[] = {
      {"tags", "", "_t.i%d %d\r\n", "", 300},
      {"categories", "", "_c%d.i %d\r\n", "", 300},
      {"blocks", "", "data_b%d\r\n_b.i %d\r\n", "", 300},
      {"save_frames", "", "save_s%d\r\n_s.i %d\r\nsave_\r\n", "", 300},
      {"save_frame_items", "save_s\r\n", "_s.i%d %d\r\n", "save_\r\n", 300},
      {"loop_rows", "loop_\r\n_l.a\r\n_l.b\r\n", "%d %d\r\n", "", 300},
      {"loop_columns", "loop_\r\n", "_l.c%d\r\n", "1\r\n2\r\n3\r\n", 300},
      {"loops", "", "loop_\r\n_l%d.a\r\n_l%d.b\r\n1 2\r\n", "", 300},
      {"text_fields", "", "_f.i%d\r\n;\r\ntext %d\r\n;\r\n", "", 300},
      {"quoted_values", "loop_\r\n_q.v\r\n", "'v %d' \"w %d\"\r\n", "", 300},
      {"values_without_name", "", "v%d %d\r\n", "", 300},
      {"invalid_bytes", "# ", "\xe9\x01\x7f", "\r\n", 300},
      {"repeated_blocks", "", "data_x\r\n_r.i%d %d\r\n", "", 300},
      {"repeated_save_frames", "", "save_s\r\n_r.i%d %d\r\nsave_\r\n", "", 300},
      {"repeated_loops", "", "loop_\r\n_L.a\r\n%d\r\n%d\r\n", "", 300},
      {"over_budget_names", "", "_a.b%d %d\r\n", "", 9000},
  };
  char ac[128];
  for (const auto& o : aoShapes) {
    std::string s = sFrame + o.pcBefore;
    for (int i = 0; i < o.nRepeats; ++i) {
      std::snprintf(ac, sizeof(ac), o.pcRepeat, i, i);
      s += ac;
    }
    vPut("image", std::string("cbf_text_") + o.pcName, s + o.pcAfter);
  }
  for (const auto& o : g_aoCbfCompressions) {
    const tCbfSeed t = {o.u, 2, false, true, CIF, ENC_BASE32K | ENC_LFTERM};
    // Counts mostly small, every seventh of any value, drawn until the
    // text holds LF ";" blank (some thousand draws).
    uint32_t u = 977u * o.u;
    for (int nDraw = 0; nDraw < 20000; ++nDraw) {
      std::vector<int64_t> vecCounts(64 * 48);
      for (size_t i = 0; i < vecCounts.size(); ++i) {
        u = u * 1103515245u + 12345u;
        vecCounts[i] = i % 7 == 0 ? (u >> 8) % 65536 : (u >> 16) % 90;
      }
      bool bArrayRefused = false;
      const std::string s = sCbfWritten(t, vecElementBytes(vecCounts, 2), 0, &bArrayRefused);
      const size_t nText = s.find("\n\n", s.find("X-Binary-Size-Second-Dimension"));
      const size_t nEnd = s.find("--CIF-BINARY-FORMAT-SECTION----", nText);
      if (nEnd == std::string::npos || s.size() <= 2048 ||
          s.substr(nText, nEnd - nText).find("\n; ") == std::string::npos)
        continue;
      vPut("image", std::string("cbf_text_base32k_field_end_") + o.pc, s);
      break;
    }
  }
}

// Frames whose imgCIF text between the detector header and the array puts
// the MIME header past the first 2048 bytes, as beamlines write them: in a
// binary section and in BASE64 text.
void vCbfLongHeader() {
  std::string sTemplate = "\r\n# This and all subsequent lines will appear in the header\r\n\r\n"
                          "loop_\r\n_axis.id\r\n_axis.type\r\n_axis.equipment\r\n"
                          "_axis.depends_on\r\n";
  for (int i = 0; sTemplate.size() < 6000; ++i)
    sTemplate += "AXIS_" + std::to_string(i) + " rotation goniometer .\r\n";
  sTemplate += "\r\n";
  const struct {
    tCbfSeed t;
    const char* pcName;
  } aoFrames[] = {
      {{CBF_BYTE_OFFSET, 4, true, true, CBF, ENC_NONE | ENC_CRTERM | ENC_LFTERM},
       "cbf_long_header_byte_offset"},
      {{CBF_PACKED, 2, false, true, CIF, ENC_BASE64 | ENC_CRTERM | ENC_LFTERM},
       "cbf_text_base64_long_header"},
  };
  for (const auto& o : aoFrames) {
    const std::string s = sCbfSeed(o.t);
    const size_t nAt = s.find("\n_array_data.data");
    if (nAt == std::string::npos) continue;
    vPut("image", o.pcName, s.substr(0, nAt + 1) + sTemplate + s.substr(nAt + 1));
  }
}

// Frames of shapes the reader takes apart: a frame shorter than 2048
// bytes (its text ends in the reader's first block), and a frame of
// several arrays whose first has three dimensions, in byte-offset and
// packed compression.
std::string sCbfArrays(unsigned int uCompression, const std::vector<std::array<size_t, 3>>& vecDims) {
  cbf_handle h = nullptr;
  if (cbf_make_handle(&h) != 0) return std::string();
  bool bOk = cbf_new_datablock(h, "image_1") == 0 && cbf_new_category(h, "array_data") == 0 &&
             cbf_new_column(h, "header_contents") == 0 && cbf_set_value(h, kPilatusHeader) == 0 &&
             cbf_set_typeofvalue(h, "text") == 0 && cbf_new_column(h, "data") == 0;
  for (size_t r = 0; bOk && r < vecDims.size(); ++r) {
    const std::array<size_t, 3>& a = vecDims[r];
    std::vector<int32_t> vec(a[0] * a[1] * std::max<size_t>(a[2], 1));
    for (size_t i = 0; i < vec.size(); ++i)
      vec[i] = i % 29 == 3 ? -1 : static_cast<int32_t>((i * 37 + r * 11) % 400);
    if (r > 0) bOk = cbf_new_row(h) == 0 && cbf_find_column(h, "data") == 0;
    bOk = bOk && cbf_set_integerarray_wdims_fs(h, uCompression, static_cast<int>(r + 1), vec.data(),
                                               sizeof(int32_t), 1, vec.size(), "little_endian", a[0],
                                               a[1], a[2], 0) == 0;
  }
  CScratch oOut;
  FILE* pFile = bOk ? std::fopen(oOut.name().c_str(), "wb+") : nullptr;
  bOk = pFile != nullptr && cbf_write_widefile(h, pFile, 1, CBF, MIME_HEADERS | MSG_DIGEST, 0) == 0;
  cbf_free_handle(h);  // also closes the file
  return bOk ? oOut.sTake() : std::string();
}

// A frame of one pixel without the writer's comment line and the digest
// line: shorter than the first 512-byte block of a read.
std::string sCbfOnePixel(unsigned int uCompression) {
  cbf_handle h = nullptr;
  if (cbf_make_handle(&h) != 0) return std::string();
  int32_t nValue = 41;
  bool bOk = cbf_new_datablock(h, "image_1") == 0 && cbf_new_category(h, "array_data") == 0 &&
             cbf_new_column(h, "data") == 0 &&
             cbf_set_integerarray_wdims_fs(h, uCompression, 1, &nValue, sizeof(int32_t), 1, 1,
                                           "little_endian", 1, 1, 0, 0) == 0;
  CScratch oOut;
  FILE* pFile = bOk ? std::fopen(oOut.name().c_str(), "wb+") : nullptr;
  bOk = pFile != nullptr && cbf_write_widefile(h, pFile, 1, CBF, MIME_HEADERS | MSG_DIGEST, 0) == 0;
  cbf_free_handle(h);  // also closes the file
  return bOk ? sWithoutDigest(sWithoutLine(oOut.sTake(), "# CBF file written by CBFlib"))
             : std::string();
}

void vCbfShapes() {
  const std::string sOne = sCbfOnePixel(CBF_BYTE_OFFSET);
  if (!sOne.empty() && sOne.size() < 512) vPut("image", "cbf_under_one_block_byte_offset", sOne);
  for (unsigned int u : {CBF_BYTE_OFFSET, CBF_PACKED}) {
    const std::string sName = u == CBF_PACKED ? "packed" : "byte_offset";
    const std::string sShort = sCbfArrays(u, {{{12, 8, 0}}});
    if (!sShort.empty() && sShort.size() < 2048) vPut("image", "cbf_short_file_" + sName, sShort);
    const std::string sPanels = sCbfArrays(u, {{{16, 6, 4}}, {{16, 6, 0}}, {{5, 3, 0}}});
    if (!sPanels.empty()) vPut("image", "cbf_3d_first_of_three_arrays_" + sName, sPanels);
  }
}

// A MAR CCD frame of 16 x 12 pixels as its writers make it: the TIFF part
// (its directory describing the uncompressed words after the 4096-byte
// header), the frame header with compression_type 1003, the pixels; in
// both byte orders.
void vMarCcd() {
  for (bool bBig : {false, true}) {
    std::string s(4096, '\0');
    auto fnPut = [&](size_t nAt, uint32_t u, int nBytes) {
      for (int i = 0; i < nBytes; ++i) {
        const int nShift = bBig ? 8 * (nBytes - 1 - i) : 8 * i;
        s[nAt + static_cast<size_t>(i)] = static_cast<char>((u >> nShift) & 0xff);
      }
    };
    const uint32_t uW = 16, uH = 12;
    s[0] = s[1] = bBig ? 'M' : 'I';
    fnPut(2, 42, 2);
    fnPut(4, 8, 4);
    const uint32_t aauEntries[][4] = {{256, 4, 1, uW},   {257, 4, 1, uH},   {258, 3, 1, 16},
                                      {259, 3, 1, 1},    {262, 3, 1, 1},    {273, 4, 1, 4096},
                                      {278, 4, 1, uH},   {279, 4, 1, 2 * uW * uH}};
    fnPut(8, 8, 2);
    for (size_t n = 0; n < 8; ++n) {
      const size_t nAt = 10 + 12 * n;
      fnPut(nAt, aauEntries[n][0], 2);
      fnPut(nAt + 2, aauEntries[n][1], 2);
      fnPut(nAt + 4, aauEntries[n][2], 4);
      fnPut(nAt + 8, aauEntries[n][3], aauEntries[n][1] == 3 ? 2 : 4);
    }
    const struct {
      size_t nAt;
      uint32_t u;
    } aoFields[] = {{1052, bBig ? 4321u : 1234u}, {1056, bBig ? 4321u : 1234u},
                    {1072, 1003}, {1104, uW}, {1108, uH}, {1112, 2}, {1128, 65535},
                    {1664, 120000}, {1668, 8000}, {1672, 6000}, {1756, 1}, {1760, 500},
                    {1796, 79000}, {1800, 79000}, {1932, 100000}};
    for (const auto& o : aoFields) fnPut(o.nAt, o.u, 4);
    for (uint32_t i = 0; i < uW * uH; ++i) {
      const uint32_t u = (i * 977) % 65536;
      s.push_back(static_cast<char>(bBig ? u >> 8 : u & 0xff));
      s.push_back(static_cast<char>(bBig ? u & 0xff : u >> 8));
    }
    vPut("image", bBig ? "marccd_big_endian" : "marccd", s);
    if (bBig) continue;
    // As other writers write their frames: data_byte_order 0 (the TIFF
    // part tells the pixels' order); a directory of 3840 x 3840 pixels
    // whatever the frame; no TIFF part and bytes after the pixels.
    std::string sOrder0 = s;
    sOrder0.replace(1056, 4, std::string(4, '\0'));
    vPut("image", "marccd_data_byte_order_0", sOrder0);
    std::string sOther = sOrder0;
    auto fnPutIn = [](std::string& r, size_t nAt, uint32_t u) {
      for (int i = 0; i < 4; ++i)
        r[nAt + static_cast<size_t>(i)] = static_cast<char>((u >> (8 * i)) & 0xff);
    };
    fnPutIn(sOther, 10 + 8, 3840);       // 256: width
    fnPutIn(sOther, 10 + 12 + 8, 3840);  // 257: length
    fnPutIn(sOther, 10 + 84 + 8, 2u * 3840 * 3840);  // 279: strip bytes
    vPut("image", "marccd_tiff_directory_3840", sOther);
    // Bytes after the pixels: a trailer shorter than a row (2 x 16 bytes)
    // is read, a row or more refused, with a TIFF part of the frame's size,
    // of another size or none.
    std::string sNoTiff = s;
    sNoTiff.replace(0, 1024, std::string(1024, '\0'));
    const size_t nRow = 2 * uW;
    vPut("image", "marccd_no_tiff_trailer", sNoTiff + std::string(nRow - 1, '\x55'));
    vPut("image", "marccd_no_tiff_row_after", sNoTiff + std::string(nRow, '\x55'));
    vPut("image", "marccd_tiff_directory_3840_trailer", sOther + std::string(nRow - 1, '\x55'));
    vPut("image", "marccd_row_after", s + std::string(nRow, '\x55'));
    // Files whose frame header does not describe their pixels: 32-bit
    // pixels under a depth of 0 (twice the bytes), and a binned header on
    // the unbinned frame's TIFF part and pixels (four times).
    std::string s32 = sNoTiff.substr(0, 4096);
    s32.replace(1112, 4, std::string(4, '\0'));
    for (uint32_t i = 0; i < uW * uH; ++i) {
      const uint32_t u = 70000 + i;
      for (int b = 0; b < 4; ++b) s32.push_back(static_cast<char>((u >> (8 * b)) & 0xff));
    }
    vPut("image", "marccd_no_tiff_32bit_depth_0", s32);
    std::string sBinned = s.substr(0, 4096);
    fnPutIn(sBinned, 10 + 8, 2 * uW);                 // 256: width
    fnPutIn(sBinned, 10 + 12 + 8, 2 * uH);            // 257: length
    fnPutIn(sBinned, 10 + 72 + 8, 2 * uH);            // 278: rows per strip
    fnPutIn(sBinned, 10 + 84 + 8, 2u * 4 * uW * uH);  // 279: strip bytes
    for (uint32_t i = 0; i < 4 * uW * uH; ++i) {
      const uint32_t u = (i * 977) % 65536;
      sBinned.push_back(static_cast<char>(u & 0xff));
      sBinned.push_back(static_cast<char>(u >> 8));
    }
    vPut("image", "marccd_binned_header", sBinned);
  }
}

// An old-format Bruker frame (FORMAT 86) of 16 x 12 two-byte pixels that
// hold their counts (the baseline of NEXP not subtracted), with two ASCII
// overflow records.
void vBrukerOld() {
  const int nW = 16, nH = 12;
  auto fnRecord = [](const std::string& sName, const std::string& sValue) {
    std::string r = sName;
    r.resize(7, ' ');
    r += ':' + sValue;
    r.resize(80, ' ');
    return r;
  };
  std::string s = fnRecord("FORMAT", "86") + fnRecord("VERSION", "1") + fnRecord("HDRBLKS", "5") +
                  fnRecord("NPIXELB", "2") + fnRecord("NOVERFL", "2") +
                  fnRecord("NCOLS", std::to_string(nW)) + fnRecord("NROWS", std::to_string(nH)) +
                  fnRecord("NEXP", "1 60 64 0 0") + fnRecord("MINIMUM", "0") +
                  fnRecord("MAXIMUM", "145942");
  s.resize(5 * 512, ' ');
  for (int i = 0; i < nW * nH; ++i) {
    const int x = i % nW - nW / 2, y = i / nW - nH / 2;
    const unsigned u = x * x + y * y > 30 ? 0 : 68 + static_cast<unsigned>(i * 7 % 200);
    s += static_cast<char>(u & 0xff);
    s += static_cast<char>(u >> 8);
  }
  char ac[40];
  std::snprintf(ac, sizeof(ac), "%9d%7d%9d%7d", 145942, 6 * nW + 8, 70000, 5 * nW + 7);
  s += ac;
  vPut("image", "bruker_format_86", s);
}

void vPck() {
  const int aaSizes[][2] = {{8, 6}, {1, 5}, {5, 1}, {17, 3}};
  for (const auto& a : aaSizes) {
    const int nX = a[0], nY = a[1];
    std::vector<unsigned short> vec(static_cast<size_t>(nX) * nY);
    for (size_t k = 0; k < vec.size(); ++k)
      vec[k] = static_cast<unsigned short>((k * 977 + (k % 3) * 40000) % 65536);
    CScratch oOut;
    FILE* pf = std::fopen(oOut.name().c_str(), "wb");
    if (pf == nullptr) continue;
    std::fprintf(pf, "CCP4 packed image, X: %04d, Y: %04d\n", nX, nY);
    std::fflush(pf);
    int nOk = put_pck(vec.data(), nX, nY, fileno(pf));
    std::fclose(pf);
    if (nOk == 1) vPut("pck", "packed_" + std::to_string(nX) + "x" + std::to_string(nY),
                       oOut.sTake());
  }
}

void vReflnlists() {
  Creflnlist oList;
  oList.nExpandGetField("fBackground");
  oList.nExpandGetField("sBatch");
  for (int i = 0; i < 4; ++i) {
    Crefln o(&oList, i, -i, 2 * i);
    o.vSetIntensity(10.0f * i + 0.5f);
    o.vSetSigmaI(i + 0.25f);
    o.vSetField(2, i / 4.0f);
    o.vSetField(0, (std::string("b") + std::to_string(i)).c_str());
    oList.nInsert(&o);
  }
  oList.m_sEmbeddedHeader = "CRYSTAL_X=1;\nSOURCE_Y=2;";
  const struct {
    eReflnoutput eMode;
    const char* pcName;
  } aoModes[] = {{eReflnoutput_text, "text"}, {eReflnoutput_binary, "binary"}};
  for (const auto& o : aoModes) {
    CScratch oOut;
    oList.eSetWriteBinary(o.eMode);
    oList.vSetOverwrite(true);
    if (oList.nWrite(Cstring(oOut.name().c_str())) == 0) vPut("reflnlist", o.pcName, oOut.sTake());
  }
}

void vScanBitmap() {
  CScratch oOut;
  CScanBitmap oMap;
  Cstring sName(oOut.name().c_str());
  if (oMap.nOpenOutput(sName, 7, 5, 3, 5, 3, 0) != 0) return;
  for (int n = 0; n < 3; ++n) {
    for (int k = 0; k < 35; k += 2 + n) oMap.vSetLocalBitmap(k, -1, (k + n) % 8);
    if (oMap.nWriteNextBitmap() != 0) return;
  }
  if (oMap.nCloseOutput() == 0) vPut("scanbitmap", "three_images", oOut.sTake());
}

// Windows bitmaps of both depths the reader takes, bottom-up and top-down
// (a negative height), with padded rows and, at 8 bits, a short palette.
void vBitmaps() {
  for (int nBits : {8, 24})
    for (bool bTopDown : {false, true}) {
      const int nW = 13, nH = 7, nColors = 16;
      const int nPalette = nBits == 8 ? 4 * nColors : 0;
      const int nRow = (nW * nBits / 8 + 3) / 4 * 4;
      const int nOff = 54 + nPalette;
      std::string s(static_cast<size_t>(nOff), '\0');
      auto Put = [&s](size_t nAt, uint32_t u, int nBytes) {
        for (int i = 0; i < nBytes; ++i) s[nAt + i] = static_cast<char>((u >> (8 * i)) & 0xff);
      };
      s[0] = 'B';
      s[1] = 'M';
      Put(2, static_cast<uint32_t>(nOff + nRow * nH), 4);
      Put(10, static_cast<uint32_t>(nOff), 4);
      Put(14, 40, 4);
      Put(18, nW, 4);
      Put(22, static_cast<uint32_t>(bTopDown ? -nH : nH), 4);
      Put(26, 1, 2);
      Put(28, static_cast<uint32_t>(nBits), 2);
      Put(34, static_cast<uint32_t>(nRow * nH), 4);
      if (nBits == 8) Put(46, nColors, 4);
      for (int i = 0; i < nPalette; ++i) s[54 + i] = static_cast<char>(i * 4 + i % 4);
      for (int y = 0; y < nH; ++y) {
        std::string sRow(static_cast<size_t>(nRow), '\0');
        for (int x = 0; x < nW * nBits / 8; ++x)
          sRow[static_cast<size_t>(x)] = static_cast<char>(nBits == 8 ? (x + y) % 20 : 17 * x + 5 * y);
        s += sRow;
      }
      vPut("image", std::string("bmp") + std::to_string(nBits) + (bTopDown ? "_top_down" : "_bottom_up"),
           s);
    }
}

void vSpatial() {
  // A linear fileset: 11 x 11 cells 10 pixels apart over a 101 x 101
  // detector of 0.1 mm pixels.
  std::string sSet(1, '\0');
  {
    CScratch oOut;
    Cimage_header oCalpar;
    const char* const aapcKeys[][2] = {
        {"PIXEL_SIZE", "0.1"}, {"PSCALE", "1"},     {"XINT_START", "1"}, {"YINT_START", "1"},
        {"XINV_START", "0"},   {"YINV_START", "0"}, {"XINT_STEP", "10"}, {"YINT_STEP", "10"},
        {"XINV_STEP", "10"},   {"YINV_STEP", "10"}, {"X_SIZE", "101"},   {"Y_SIZE", "101"},
        {"X_BEAM", "51"},      {"Y_BEAM", "51"},    {"BAD_FLAG", "-99999"}};
    for (const auto& apc : aapcKeys) oCalpar.nReplaceValue(Cstring(apc[0]), Cstring(apc[1]));
    if (oCalpar.nWrite(Cstring(oOut.name().c_str())) != 0) return;
    sSet += oOut.sTake();
  }
  for (int nTable = 0; nTable < 4; ++nTable) {
    Cimage oTable(11, 11, eImage_I4, Cstring("table"));
    for (int j = 0; j < 11; ++j)
      for (int i = 0; i < 11; ++i)
        oTable.m_The_Data.pn[j * 11 + i] = (nTable % 2 == 0 ? 10 * i : 10 * j) + (nTable >= 2);
    CScratch oOut;
    if (oTable.nWrite(Cstring(oOut.name().c_str())) != 0) return;
    sSet += pomrix_fuzz::kSpatialSeparator;
    sSet += oOut.sTake();
  }
  vPut("spatial", "fileset", sSet);

  // Bruker text tables: a "DATA ... SPATIAL" line whose tenth field is the
  // image size, then four 56 x 56 tables of numbers (inverse x and y, then
  // x and y) on a 10-pixel grid from -20.
  std::string sText = "\x01" "DATA 1 2 3 4 5 6 7 SPATIAL 512\n";
  for (int nTable = 0; nTable < 4; ++nTable)
    for (int nRow = 0; nRow < 56; ++nRow) {
      for (int nCol = 0; nCol < 56; ++nCol)
        sText += std::to_string(((nTable % 2 == 0 ? nCol : nRow) * 10 - 20) * 1000) + " ";
      sText += "\n";
    }
  vPut("spatial", "bruker_text", sText);
}

}  // namespace

// Compressed inputs for the unpacked copy's decoders: gzip of one and of
// two members, of stored and fixed-code blocks, bzip2 of several blocks,
// of two streams and of runs of small streams around a large one, some
// split into small parts for the marker scan (the first byte chooses the
// form, the threads and the parts, see nFuzzUnpack).
void vUnpack() {
  std::string sPlain;
  unsigned u = 7;
  for (int i = 0; i < 260000; ++i) {
    u = u * 1103515245u + 12345u;
    // Runs and noise, as frames have them.
    sPlain += static_cast<char>((i / 3000) % 2 ? 0 : (u >> 24) & 0x0f);
  }
  auto Gzip = [](const std::string& s, int nLevel = 6) {
    libdeflate_compressor* p = libdeflate_alloc_compressor(nLevel);
    std::string sOut(libdeflate_gzip_compress_bound(p, s.size()), '\0');
    sOut.resize(libdeflate_gzip_compress(p, s.data(), s.size(), &sOut[0], sOut.size()));
    libdeflate_free_compressor(p);
    return sOut;
  };
  auto Bzip2 = [](const std::string& s) {
    std::string sOut(s.size() + s.size() / 100 + 600, '\0');
    unsigned n = static_cast<unsigned>(sOut.size());
    if (BZ2_bzBuffToBuffCompress(&sOut[0], &n, const_cast<char*>(s.data()),
                                 static_cast<unsigned>(s.size()), 1, 0, 0) != BZ_OK)
      return std::string();
    sOut.resize(n);
    return sOut;
  };
  const std::string sSmall = sPlain.substr(0, 5000);
  vPut("unpack", "gzip-member", std::string(1, '\0') + Gzip(sSmall));
  vPut("unpack", "gzip-members", std::string(1, '\0') + Gzip(sSmall) + Gzip(sSmall.substr(100)));
  vPut("unpack", "bzip2-blocks", std::string(1, '\3') + Bzip2(sPlain));
  vPut("unpack", "bzip2-streams",
       std::string(1, '\5') + Bzip2(sPlain.substr(0, 150000)) + Bzip2(sSmall));
  vPut("unpack", "gzip-stored-and-fixed",
       std::string(1, '\0') + Gzip(sSmall.substr(0, 300), 0) + Gzip("a few words, a few words", 1));
  std::string sRun;
  for (int i = 0; i < 20; ++i) sRun += Bzip2(sSmall.substr(0, static_cast<size_t>(i * 10)));
  vPut("unpack", "bzip2-small-streams",
       std::string(1, '\7') + sRun + Bzip2(sPlain.substr(0, 150000)) + sRun);
  // The markers looked for in parts of 4 KiB (13 in bits 3 to 7) and of
  // one byte (1) by many threads: most parts hold no marker, some end
  // inside one.
  vPut("unpack", "bzip2-blocks-in-small-parts",
       std::string(1, static_cast<char>(13 << 3 | 1)) + Bzip2(sPlain));
  vPut("unpack", "bzip2-small-streams-in-byte-parts",
       std::string(1, static_cast<char>(1 << 3 | 3 << 1 | 1)) + sRun + Bzip2(sSmall) + sRun);
  // A member with every optional header field (extra, name, comment, the
  // header's CRC), then one with empty ones: its header made here, its
  // data and trailer libdeflate's (whose own header has no field).
  auto WithFields = [&](const std::string& sData, const std::string& sExtra,
                        const std::string& sName, const std::string& sComment) {
    std::string sHeader("\x1f\x8b\x08\x1e\0\0\0\0\0\x03", 10);
    sHeader += static_cast<char>(sExtra.size() & 0xff);
    sHeader += static_cast<char>(sExtra.size() >> 8);
    sHeader += sExtra + sName + std::string(1, '\0') + sComment + std::string(1, '\0');
    const uint32_t uCrc = libdeflate_crc32(0, sHeader.data(), sHeader.size());
    sHeader += static_cast<char>(uCrc & 0xff);
    sHeader += static_cast<char>((uCrc >> 8) & 0xff);
    return sHeader + Gzip(sData).substr(10);
  };
  const std::string sExtra("AB\x04\0wxyz", 8);  // one subfield "AB" of 4 bytes
  vPut("unpack", "gzip-header-fields",
       std::string(1, '\0') + WithFields(sSmall.substr(0, 400), sExtra, "frame.img", "a note") +
           WithFields(sSmall.substr(400, 400), "", "", ""));
}

int main(int nArgs, char** ppcArgs) {
  if (nArgs != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", ppcArgs[0]);
    return 2;
  }
  g_sRoot = ppcArgs[1];
  mkdir(g_sRoot.c_str(), 0700);
  pomrix_fuzz::vPrepareProcess(true);
  vImages();
  vCbf();
  vCbfText();
  vCbfLongHeader();
  vCbfShapes();
  vMarCcd();
  vBrukerOld();
  vPck();
  vReflnlists();
  vScanBitmap();
  vBitmaps();
  vSpatial();
  vUnpack();
  return 0;
}
