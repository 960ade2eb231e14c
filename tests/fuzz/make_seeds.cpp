// Writes small seed inputs for the fuzz targets with the library's own
// writers: native images of each pixel type, KORVA and Bruker-layout frames,
// packed streams, reflection lists in both forms, a scan bitmap and a
// spatial distortion fileset.  Usage: fuzz_make_seeds <corpus folder>; each
// target's seeds go to <corpus folder>/<target>/.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

int main(int nArgs, char** ppcArgs) {
  if (nArgs != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", ppcArgs[0]);
    return 2;
  }
  g_sRoot = ppcArgs[1];
  mkdir(g_sRoot.c_str(), 0700);
  pomrix_fuzz::vPrepareProcess(true);
  vImages();
  vPck();
  vReflnlists();
  vScanBitmap();
  vSpatial();
  return 0;
}
