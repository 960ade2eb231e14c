// Inputs of the scaling benchmark (scale_bench.sh), each of a given size,
// and the library reads that no converter run reaches.
//
// usage: scale_shapes bruker-repeat N OUT   Bruker frame, one record name N times
//        scale_shapes bruker-distinct N OUT Bruker frame, N records of distinct names
//        scale_shapes symbols N OUT         16 x 16 native image whose SIZE1 value
//                                           holds N unclosed "$(" references
//        scale_shapes bruker-refs N OUT     Bruker frame, N DETTYPE records of eight
//                                           "$(PXB_V)" references each
//        scale_shapes bruker-path N OUT     Bruker frame, N DETTYPE records of ten
//                                           "$(PATH)" references each
//        scale_shapes bruker-open N OUT     Bruker frame, N DETTYPE records of 36
//                                           unclosed "$(" each
//        scale_shapes size1-refs N OUT      16 x 16 native image whose SIZE1 value
//                                           holds N "$(K)" references
//        scale_shapes shadow-count N OUT    64 x 64 native image claiming N goniometer
//                                           shadows and giving one
//        scale_shapes shadow-turns D OUT    64 x 64 native image with one 300-vertex
//                                           shadow and a rotation of D degrees
//        scale_shapes shadow-circles N OUT  1024 x 1024 native image with N frame-wide
//                                           circular shadows over a 360-degree scan
//        scale_shapes shadow-circle-area P OUT  native image of about P pixels (a
//                                           square) with one frame-wide circular
//                                           shadow over a 360-degree scan
//        scale_shapes shadow-zigzag N OUT   1 x 4096 native image with one polygon
//                                           shadow of N edges, each spanning every
//                                           row, over a 360-degree scan
//        scale_shapes shadow-zigzag-inside N OUT  the same, the edges between
//                                           x = 0 and x = 1
//        scale_shapes shadow-ring-turns D OUT  256 x 256 native image with one thin
//                                           ring shadow over D degrees, moving a
//                                           twentieth of a pixel a degree
//        scale_shapes log-line N OUT        a log file whose recorded command line
//                                           is N bytes of words
//        scale_shapes replay LOG            rebuilds the command line from the log
//        scale_shapes array N               reads a header value of a count and N
//                                           numbers as a whole array (a value of
//                                           any length, as the environment can
//                                           give one)
//        scale_shapes mar-overflow N OUT    2300 x 2300 packed MAR imaging plate
//                                           with N overflow entries
//        scale_shapes native-keywords N OUT 16 x 16 native image whose header
//                                           holds N keywords more, as the
//                                           library's writer writes it
//        scale_shapes bruker-claim N OUT    the first block of a Bruker frame
//                                           claiming N header blocks
//        scale_shapes bruker-frame P OUT    Bruker frame of about P 16-bit pixels
//                                           (a square)
//        scale_shapes bitmap-frame P OUT    24-bit Windows bitmap of about P pixels
//        scale_shapes later-length N OUT    64 x 64 native image whose header
//                                           announces 512 bytes and gives a later
//                                           XHEADER_BYTES of 999999999999, then N
//                                           bytes after the pixels
//        scale_shapes mask-claim N OUT      64 x 64 native image claiming an
//                                           embedded mask of 2000000000 bytes,
//                                           then N bytes after the pixels
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "Cimage.h"
#include "pck.h"
#include "pomrixsys.h"

namespace {

bool bWrite(const std::string& sName, const std::string& sBytes) {
  FILE* pf = std::fopen(sName.c_str(), "wb");
  if (pf == nullptr) return false;
  const bool bOk = std::fwrite(sBytes.data(), 1, sBytes.size(), pf) == sBytes.size();
  return std::fclose(pf) == 0 && bOk;
}

// One 80-byte record: the name in 7 characters, ":", the value.
std::string sRecord(const std::string& sName, const std::string& sValue) {
  std::string s = sName;
  s.resize(7, ' ');
  s += ':' + sValue;
  s.resize(80, ' ');
  return s;
}

// A one-byte-pixel 4 x 4 frame whose header holds the records given after
// the ones that describe it, padded to whole 512-byte blocks.
int nBrukerFrame(const std::string& sRecords, const std::string& sOut) {
  const size_t nFixed = 6 * 80;
  const size_t nBlocks = (nFixed + sRecords.size() + 511) / 512;
  std::string sHeader = sRecord("FORMAT", "100") + sRecord("HDRBLKS", std::to_string(nBlocks)) +
                        sRecord("NPIXELB", "1 1") + sRecord("NOVERFL", "-1 0 0") +
                        sRecord("NCOLS", "4") + sRecord("NROWS", "4") + sRecords;
  sHeader.resize(nBlocks * 512, ' ');
  return bWrite(sOut, sHeader + std::string(16, '\x05')) ? 0 : 1;
}

// Records of one name repeated or of distinct names.
int nBrukerNames(long lRecords, bool bRepeat, const std::string& sOut) {
  std::string sRecords;
  for (long i = 0; i < lRecords; ++i) {
    char ac[8];
    std::snprintf(ac, sizeof(ac), "R%06ld", i % 1000000);
    sRecords += sRecord(bRepeat ? "TITLE" : ac, "value " + std::to_string(i));
  }
  return nBrukerFrame(sRecords, sOut);
}

// Records of the detector type, which the reader looks up, each holding the
// text given nTimes.
int nBrukerRepeated(long lRecords, const std::string& sText, int nTimes, const std::string& sOut) {
  std::string sValue;
  for (int i = 0; i < nTimes; ++i) sValue += sText;
  std::string sRecords;
  for (long i = 0; i < lRecords; ++i) sRecords += sRecord("DETTYPE", sValue);
  return nBrukerFrame(sRecords, sOut);
}

// A native unsigned 16-bit image of nSize x nSize pixels whose header holds
// the keywords given (besides its own), written as the native format lays
// it out, so that any value can be given.
int nNativeImage(int nSize, const std::vector<std::pair<std::string, std::string>>& vecKeys,
                 const std::string& sOut) {
  std::vector<std::pair<std::string, std::string>> vecAll = {
      {"BYTE_ORDER", "little_endian"}, {"COMPRESSION", "None"}, {"DIM", "2"},
      {"Data_type", "unsigned short int"}, {"SIZE1", std::to_string(nSize)},
      {"SIZE2", std::to_string(nSize)}, {"TYPE", "unsigned_short"}};
  for (const auto& oKey : vecKeys) {
    bool bReplaced = false;
    for (auto& oOwn : vecAll)
      if (oOwn.first == oKey.first) bReplaced = (oOwn.second = oKey.second, true);
    if (!bReplaced) vecAll.push_back(oKey);
  }
  std::sort(vecAll.begin(), vecAll.end());
  std::string sLines;
  for (const auto& oKey : vecAll) sLines += oKey.first + "=" + oKey.second + ";\n";
  // "{", the HEADER_BYTES line (five characters of length), the keywords,
  // "}", then blanks to a multiple of 512 bytes.
  const size_t nText = 2 + 20 + sLines.size() + 4;
  const size_t nBytes = (nText + 511) / 512 * 512;
  char acLength[24];
  std::snprintf(acLength, sizeof(acLength), "%5zu", nBytes);
  std::string sHeader = "{\nHEADER_BYTES=" + std::string(acLength) + ";\n" + sLines + "}\n\f\n";
  sHeader.resize(nBytes, ' ');
  std::string sPixels;
  for (int i = 0; i < nSize * nSize; ++i) {
    const unsigned short u = static_cast<unsigned short>(100 + i % 7);
    sPixels += static_cast<char>(u & 0xff);
    sPixels += static_cast<char>(u >> 8);
  }
  return bWrite(sOut, sHeader + sPixels) ? 0 : 1;
}

// The keywords of a mask read: a three-axis crystal goniometer at 0, the
// rotation, the shadow count and shadow 1.
std::vector<std::pair<std::string, std::string>> vecShadowKeys(const std::string& sRotation,
                                                               long lCount,
                                                               const std::string& sShadow) {
  return {{"CRYSTAL_GONIO_NUM_VALUES", "3"},
          {"CRYSTAL_GONIO_NAMES", "Omega Chi Phi"},
          {"CRYSTAL_GONIO_UNITS", "deg deg deg"},
          {"CRYSTAL_GONIO_VECTORS", "1 0 0 0 1 0 1 0 0"},
          {"CRYSTAL_GONIO_VALUES", "0 0 0"},
          {"SCAN_ROTATION", sRotation},
          {"CRYSTAL_GONIO_NUM_SHADOWS", std::to_string(lCount)},
          {"CRYSTAL_GONIO_SHADOW_1", sShadow}};
}

// A polygon of nVertices around the image's centre, moving a hundredth of
// a pixel a degree: all limits open.
std::string sPolygonShadow(int nVertices) {
  std::string s = "0 -999 999 -999 999 -999 999 0 0.01 0 1000 -999 999 0.1 0.1";
  for (int i = 0; i < nVertices; ++i) {
    const double dA = 6.283185307179586 * i / nVertices;
    char ac[64];
    std::snprintf(ac, sizeof(ac), " %.3f %.3f", 32 + 20 * std::cos(dA), 32 + 20 * std::sin(dA));
    s += ac;
  }
  return s;
}

// A packed MAR imaging plate of nSize x nSize pixels (the packed form's
// header block, host byte order) whose overflow list holds lEntries
// entries, each naming a pixel of its own, ahead of the packed pixels.
int nMarOverflow(int nSize, long lEntries, const std::string& sOut) {
  std::string sArea(4096, '\0');
  const int32_t anBlock[] = {1234, nSize, static_cast<int32_t>(lEntries), 0, 0, 0, 150, 150};
  std::memcpy(&sArea[0], anBlock, sizeof(anBlock));
  const char acText[] = "mar research";
  std::memcpy(&sArea[64], acText, sizeof(acText) - 1);
  std::string sList(static_cast<size_t>(lEntries + 8 - lEntries % 8) * 8, '\0');
  const long lPixels = static_cast<long>(nSize) * nSize;
  for (long i = 0; i < lEntries; ++i) {
    const int32_t anEntry[2] = {static_cast<int32_t>(i % lPixels + 1),
                                static_cast<int32_t>(65536 + i % 64)};
    std::memcpy(&sList[static_cast<size_t>(i) * 8], anEntry, sizeof(anEntry));
  }
  char acLine[64];
  std::snprintf(acLine, sizeof(acLine), "\nCCP4 packed image, X: %04d, Y: %04d\n", nSize, nSize);
  if (!bWrite(sOut, sArea + sList + acLine)) return 1;
  std::vector<unsigned short> vecWords(static_cast<size_t>(lPixels), 65535);
  const int nFd = open(sOut.c_str(), O_WRONLY | O_APPEND);
  if (nFd < 0) return 1;
  const int nOk = put_pck(vecWords.data(), nSize, nSize, nFd);
  return close(nFd) == 0 && nOk == 1 ? 0 : 1;
}

// Shadow descriptions of the scan benchmarks: all limits open (rotation
// limits beyond any angle of the scan), reference pixels of the image's
// size, the shape moving dPpd pixels a degree (to lower X).
std::string sOpenShadow(int nType, double dPpd = 1) {
  char ac[32];
  std::snprintf(ac, sizeof(ac), "%g", dPpd);
  return std::to_string(nType) + " -99999 99999 -999 999 -999 999 0 " + ac +
         " 0 1000 -999 999 0.1 0.1";
}

// Native image of nDim0 x nDim1 pixels with the shadows given, over the
// rotation given.
int nShadowImage(int nDim0, int nDim1, const std::string& sRotation,
                 const std::vector<std::string>& vecShadows, const std::string& sOut) {
  auto vecKeys = vecShadowKeys(sRotation, static_cast<long>(vecShadows.size()), vecShadows[0]);
  for (size_t i = 1; i < vecShadows.size(); ++i)
    vecKeys.emplace_back("CRYSTAL_GONIO_SHADOW_" + std::to_string(i + 1), vecShadows[i]);
  vecKeys.emplace_back("SIZE1", std::to_string(nDim0));
  vecKeys.emplace_back("SIZE2", std::to_string(nDim1));
  // nNativeImage writes nSize x nSize pixels: as many as nDim0 x nDim1 for
  // the shapes here (squares, or 1 x 4096).
  const int nSize = static_cast<int>(std::lround(std::sqrt(static_cast<double>(nDim0) * nDim1)));
  return nNativeImage(nSize, vecKeys, sOut);
}

// An annulus of radii dInner and dOuter around (dX, dY).
std::string sCircleShadow(double dX, double dY, double dInner, double dOuter, double dPpd = 1) {
  char ac[96];
  std::snprintf(ac, sizeof(ac), " %.2f %.2f %.2f %.2f", dX, dY, dInner, dOuter);
  return sOpenShadow(1, dPpd) + ac;
}

// A zigzag of lN edges between x = 0 and x = 3 lN (dPitch 3), every edge
// from row -1 to row 4097, closed along the bottom; with dPitch 0, between
// x = 0 and x = 1, every edge within the image's one column.
std::string sZigzagShadow(long lN, double dPitch = 3) {
  std::string s = sOpenShadow(0);
  for (long i = 0; i < lN; ++i) {
    char ac[64];
    const double dX = dPitch > 0 ? dPitch * static_cast<double>(i) : (i % 4 < 2 ? 0.0 : 1.0);
    std::snprintf(ac, sizeof(ac), " %g %d", dX, i % 2 == 0 ? -1 : 4097);
    s += ac;
  }
  return s;
}

int nShadowShape(const std::string& sShape, long lN, const std::string& sOut) {
  if (sShape == "shadow-circles") {
    std::vector<std::string> vecShadows;
    for (long i = 0; i < lN; ++i)
      vecShadows.push_back(sCircleShadow(512 + i % 7, 512 - i % 5, 200, 724));
    return nShadowImage(1024, 1024, "0 360", vecShadows, sOut);
  }
  if (sShape == "shadow-circle-area") {
    const int nSide = static_cast<int>(std::lround(std::sqrt(static_cast<double>(lN))));
    return nShadowImage(nSide, nSide, "0 360",
                        {sCircleShadow(nSide / 2.0, nSide / 2.0, nSide / 5.0, nSide * 0.71)}, sOut);
  }
  if (sShape == "shadow-zigzag") return nShadowImage(1, 4096, "0 360", {sZigzagShadow(lN)}, sOut);
  if (sShape == "shadow-zigzag-inside")
    return nShadowImage(1, 4096, "0 360", {sZigzagShadow(lN, 0)}, sOut);
  if (sShape == "shadow-ring-turns")  // a twentieth of a pixel a degree, to higher X
    return nShadowImage(256, 256, "0 " + std::to_string(lN),
                        {sCircleShadow(40, 128, 30, 31, -0.05)}, sOut);
  return -1;
}

int nUsage() {
  std::fprintf(stderr, "usage: scale_shapes SHAPE N OUT | replay LOG | array N\n");
  return 2;
}

// ---- Frames of other formats, and the native shapes whose checks rest on
// the file's size (read through a pipe by the scaling benchmark).

int nSide(long lPixels) {
  return std::max(1, static_cast<int>(std::lround(std::sqrt(static_cast<double>(lPixels)))));
}

std::string sLittleEndian(uint32_t u, int nBytes) {
  std::string s;
  for (int i = 0; i < nBytes; ++i) s += static_cast<char>((u >> (8 * i)) & 0xff);
  return s;
}

int nStreamShape(const std::string& sShape, long lN, const std::string& sOut) {
  if (sShape == "bruker-frame") {
    const int n = nSide(lN);
    std::string s = sRecord("FORMAT", "86") + sRecord("HDRBLKS", "1") + sRecord("NPIXELB", "2") +
                    sRecord("NOVERFL", "0") + sRecord("NCOLS", std::to_string(n)) +
                    sRecord("NROWS", std::to_string(n));
    s.resize(512, ' ');
    for (long i = 0; i < static_cast<long>(n) * n; ++i)
      s += sLittleEndian(static_cast<uint32_t>((i * 37) % 60000), 2);
    return bWrite(sOut, s) ? 0 : 1;
  }
  if (sShape == "bitmap-frame") {
    const int n = nSide(lN), nRow = (3 * n + 3) / 4 * 4;
    std::string s = "BM" + sLittleEndian(static_cast<uint32_t>(54 + nRow * n), 4) +
                    sLittleEndian(0, 4) + sLittleEndian(54, 4) + sLittleEndian(40, 4) +
                    sLittleEndian(static_cast<uint32_t>(n), 4) +
                    sLittleEndian(static_cast<uint32_t>(n), 4) + sLittleEndian(1, 2) +
                    sLittleEndian(24, 2) + sLittleEndian(0, 4) +
                    sLittleEndian(static_cast<uint32_t>(nRow * n), 4) + std::string(16, '\0');
    for (int y = 0; y < n; ++y) {
      std::string sLine(static_cast<size_t>(nRow), '\0');
      for (int x = 0; x < 3 * n; ++x) sLine[x] = static_cast<char>(x + 7 * y);
      s += sLine;
    }
    return bWrite(sOut, s) ? 0 : 1;
  }
  if (sShape == "later-length" || sShape == "mask-claim") {
    const std::pair<std::string, std::string> oKey =
        sShape == "later-length" ? std::make_pair(std::string("XHEADER_BYTES"), std::string("999999999999"))
                                 : std::make_pair(std::string("BitmapSize"), std::string("2000000000"));
    if (nNativeImage(64, {oKey}, sOut) != 0) return 1;
    FILE* pf = std::fopen(sOut.c_str(), "ab");
    if (pf == nullptr) return 1;
    const std::string sPiece(1 << 16, '\1');
    bool bOk = true;
    for (long l = lN; bOk && l > 0; l -= static_cast<long>(sPiece.size()))
      bOk = std::fwrite(sPiece.data(), 1, std::min<size_t>(sPiece.size(), static_cast<size_t>(l)),
                        pf) > 0;
    return std::fclose(pf) == 0 && bOk ? 0 : 1;
  }
  return -1;
}

}  // namespace

int nScanBitmapMain(int argc, char* argv[]);
int nExpansionShape(const std::string& sShape, const char* pcN);

int main(int argc, char* argv[]) {
  if (argc < 3) return nUsage();
  if (std::strncmp(argv[1], "scanbitmap-", 11) == 0) return nScanBitmapMain(argc, argv);
  const std::string sShape = argv[1];
  if (sShape == "replay") {
    unsigned int nArgc = 2;
    char* apcArgv[] = {const_cast<char*>("scale_shapes"), argv[2], nullptr};
    char** ppcArgv = apcArgv;
    nModifyCommandLine(nArgc, &ppcArgv);
    std::printf("%u arguments\n", nArgc);
    return 0;
  }
  if (sShape == "array") {
    const long lN = std::strtol(argv[2], nullptr, 10);
    std::string sValue = std::to_string(lN);
    for (long i = 0; i < lN; ++i) sValue += " " + std::to_string(i % 1000) + ".25";
    Cimage_header oHeader;
    oHeader.nReplaceValue(Cstring("SCAN_ARRAY"), Cstring(sValue.c_str()));
    int nCount = 0;
    if (oHeader.nGetWholeArray(Cstring("SCAN_ARRAY"), 1, &nCount) != 0 || nCount < 0) return 1;
    std::vector<float> vecValues(static_cast<size_t>(nCount) + 1);
    const int nStat = oHeader.nGetWholeArray(Cstring("SCAN_ARRAY"), nCount + 1, vecValues.data());
    std::printf("status %d, %d values\n", nStat, nCount);
    return 0;
  }
  if (sShape == "discarded" || sShape == "lookups") return nExpansionShape(sShape, argv[2]);
  if (argc < 4) return nUsage();
  const long lN = std::strtol(argv[2], nullptr, 10);
  const std::string sOut = argv[3];
  if (lN < 0) return nUsage();
  if (sShape == "bruker-repeat" || sShape == "bruker-distinct")
    return nBrukerNames(lN, sShape == "bruker-repeat", sOut);
  if (sShape == "bruker-refs") return nBrukerRepeated(lN, "$(PXB_V)", 8, sOut);
  if (sShape == "bruker-path") return nBrukerRepeated(lN, "$(PATH)", 10, sOut);
  if (sShape == "bruker-open") return nBrukerRepeated(lN, "$(", 36, sOut);
  if (sShape == "size1-refs") {
    std::string sValue = "16 ";
    for (long i = 0; i < lN; ++i) sValue += "$(K)";
    return nNativeImage(16, {{"SIZE1", sValue}}, sOut);
  }
  if (sShape == "symbols") {
    std::string sValue = "16 ";
    for (long i = 0; i < lN; ++i) sValue += "$(";
    return nNativeImage(16, {{"SIZE1", sValue}}, sOut);
  }
  if (sShape == "shadow-count")
    return nNativeImage(64, vecShadowKeys("0 0", lN, sPolygonShadow(20)), sOut);
  if (sShape == "shadow-turns")
    return nNativeImage(64, vecShadowKeys("0 " + std::to_string(lN), 1, sPolygonShadow(300)), sOut);
  if (sShape == "mar-overflow") return nMarOverflow(2300, lN, sOut);
  if (sShape == "native-keywords") {
    Cimage oImage(16, 16);
    for (int i = 0; i < 16 * 16; ++i) oImage.m_The_Data.pui[i] = static_cast<uint16_t>(i);
    for (long i = 0; i < lN; ++i)
      oImage.m_oHeader.nReplaceValue(Cstring(("KEY_" + std::to_string(1000000 + i)).c_str()),
                                     Cstring(("value " + std::to_string(i)).c_str()));
    return oImage.nWrite(Cstring(sOut.c_str())) == 0 ? 0 : 1;
  }
  if (sShape == "bruker-claim") {
    std::string sBlock = sRecord("FORMAT", "100") + sRecord("HDRBLKS", std::to_string(lN)) +
                         sRecord("NCOLS", "4") + sRecord("NROWS", "4");
    sBlock.resize(512, ' ');
    return bWrite(sOut, sBlock) ? 0 : 1;
  }
  const int nShadow = nShadowShape(sShape, lN, sOut);
  if (nShadow >= 0) return nShadow;
  const int nStream = nStreamShape(sShape, lN, sOut);
  if (nStream >= 0) return nStream;
  if (sShape == "log-line") {
    std::string sLine = "   prog";
    while (static_cast<long>(sLine.size()) < lN) sLine += " word" + std::to_string(sLine.size() % 1000);
    return bWrite(sOut, "Command line:\n" + sLine + "\n") ? 0 : 1;
  }
  return nUsage();
}

// ---- Scan bitmap files.
//
// usage: scale_shapes scanbitmap-typical N OUT  8192 x 8192 4-bit scan bitmap
//                                               file of N records, each "all
//                                               pixels typical" (5 bytes)
//        scale_shapes scanbitmap-label N OUT    the same, each record "all
//                                               pixels label 3" (5 bytes)
//        scale_shapes scanbitmap-read FILE      reads every record in turn,
//                                               looking up one pixel of each
#include "CScanBitmap.h"

namespace {

int nScanBitmapFile(long lRecords, const std::string& sRecord, const std::string& sOut) {
  if (lRecords < 1 || lRecords > 65536) return 1;
  const int nSide = 8192;
  auto sLE = [](uint32_t n, int nBytes) {
    std::string s;
    for (int i = 0; i < nBytes; ++i) s += static_cast<char>((n >> (8 * i)) & 0xFF);
    return s;
  };
  std::string sFile(CScanBitmap::ms_acMagic, sizeof(CScanBitmap::ms_acMagic));
  sFile += sLE(nSide, 2) + sLE(nSide, 2) + sLE(0, 2) + sLE(static_cast<uint32_t>(lRecords - 1), 2);
  sFile += std::string("\x04\x0F\x00", 3);  // 4 bits, mask 15, typical 0
  std::string sTrailer;
  for (long i = 0; i < lRecords; ++i) {
    sTrailer += sLE(static_cast<uint32_t>(sFile.size()), 4);
    sFile += sRecord;
  }
  sTrailer += sLE(static_cast<uint32_t>(sFile.size()), 4);
  return bWrite(sOut, sFile + sTrailer) ? 0 : 1;
}

}  // namespace

int nScanBitmapMain(int argc, char* argv[]) {
  const std::string sShape = argv[1];
  if (sShape == "scanbitmap-read") {
    CScanBitmap oMap;
    Cstring sName(argv[2]);
    if (oMap.nOpenInput(sName) != 0) return 1;
    long lRead = 0, lFailed = 0, lSum = 0;
    const int nDim0 = oMap.m_a2nImageDim[0], nDim1 = oMap.m_a2nImageDim[1];
    for (int n = oMap.m_a2nScanRange[0]; n <= oMap.m_a2nScanRange[1]; ++n, ++lRead) {
      if (oMap.nReadNextBitmap() != 0) ++lFailed;
      lSum += oMap.nGetLocalBitmap(static_cast<int>((lRead * 7919) % nDim0),
                                   static_cast<int>((lRead * 104729) % nDim1));
    }
    std::printf("%ld records read, %ld failed, pixel sum %ld\n", lRead, lFailed, lSum);
    return 0;
  }
  if (argc < 4) return nUsage();
  const long lN = std::strtol(argv[2], nullptr, 10);
  // 8192 x 8192 = 2^26 pixels: the typical run's count in base 128 after the
  // empty atypical entry, or one atypical entry of code 2 with four count
  // bytes.
  if (sShape == "scanbitmap-typical")
    return nScanBitmapFile(lN, std::string("\x00\x80\x80\x80\x20", 5), argv[3]);
  if (sShape == "scanbitmap-label")
    return nScanBitmapFile(lN, std::string("\x2F\x00\x00\x00\x04", 5), argv[3]);
  return nUsage();
}

// Expansions of header values that no file read makes, each of a given size:
//   scale_shapes discarded N  looks up "$(X)$($(BIG)" once, X and BIG of N
//                             bytes each (BIG's value goes with the part given
//                             back as written); prints its length and whether
//                             it was expanded
//   scale_shapes lookups N    looks up "$(D)/frame_0001.img" N times outside
//                             any read, D of 100 bytes; prints how many of the
//                             lookups gave the expanded name
int nExpansionShape(const std::string& sShape, const char* pcN) {
  const long lN = std::strtol(pcN, nullptr, 10);
  if (lN < 0) return nUsage();
  Cimage_header oHeader;
  Cstring sValue;
  if (sShape == "discarded") {
    const std::string sBytes(static_cast<size_t>(lN), 'x');
    if (setenv("PXB_X", sBytes.c_str(), 1) != 0 || setenv("PXB_BIG", sBytes.c_str(), 1) != 0) return 1;
    oHeader.nReplaceValue(Cstring("PXB_NAME"), Cstring("$(PXB_X)$($(PXB_BIG)"));
    if (oHeader.nGetValue(Cstring("PXB_NAME"), &sValue) != 0) return 1;
    const bool bExpanded = sValue.length() == lN + 12;
    std::printf("%d bytes, %s\n", sValue.length(), bExpanded ? "expanded" : "unexpanded");
    return 0;
  }
  if (setenv("PXB_D", std::string(100, 'd').c_str(), 1) != 0) return 1;
  oHeader.nReplaceValue(Cstring("PXB_NAME"), Cstring("$(PXB_D)/frame_0001.img"));
  long lExpanded = 0;
  for (long i = 0; i < lN; ++i)
    if (oHeader.nGetValue(Cstring("PXB_NAME"), &sValue) == 0 && sValue.length() == 115) ++lExpanded;
  std::printf("%ld of %ld lookups expanded\n", lExpanded, lN);
  return 0;
}
