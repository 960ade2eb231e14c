// Builders of KORVA test files: a header in the machine's form with
// plausible values, its stored forms (byte order and float form), whole
// files of header and line records, and reading a header back through a
// block-file unit the way the image model does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Cimage_header.h"
#include "dskio.h"
#include "korva.h"
#include "vendorblock.h"

namespace korva_test {

inline void SetText(char* pc, int nWidth, const char* pcText) {
  vVendorSetFieldText(pc, nWidth, pcText);
}

// A 100 x 50 header in the machine's form: pixel size 0.1, record 1024,
// ratio 8, wavelength 1.5418, distance 100, computer "IRIS".
inline KORVA_header MakeHeader(int nSize1 = 100, int nSize2 = 50) {
  KORVA_header o;
  std::memset(&o, 0, sizeof(o));
  SetText(o.a10cDevice, 10, "KORVA");
  SetText(o.a10cVersion, 10, "CCD");
  SetText(o.a80cMemo, 80, "memo");
  SetText(o.a12cDate, 12, "01-Jan-2001");
  SetText(o.a20cMonochro, 20, "None");
  SetText(o.a20cCollimator, 20, "0.5mm");
  SetText(o.a4cFilter, 4, "Ni");
  SetText(o.a12cFocus, 12, "Fine");
  SetText(o.a80cXraymemo, 80, "mirrors");
  SetText(o.a10cCpu, 10, "IRIS");
  SetText(o.a10cIp, 10, "IP");
  SetText(o.a40cAxesNames, 40, "");
  SetText(o.a204cScanTemplate, 204, "");
  const float afCell[6] = {10, 20, 30, 90, 95, 100};
  std::memcpy(o.a6fCell, afCell, sizeof(afCell));
  o.fMosaic = 0.3f;
  o.fWave = 1.5418f;
  o.fCamera = 100.0f;
  o.fKv = 50.0f;
  o.fMa = 100.0f;
  o.a3fPhi[0] = 5.0f;
  o.a3fPhi[1] = 10.0f;
  o.a3fPhi[2] = 11.5f;
  o.nOsc = 2;
  o.fEx_time = 1.5f;
  o.a2fXray[0] = 48.0f;
  o.a2fXray[1] = 26.5f;
  o.a3fCircle[0] = 1.0f;
  o.a3fCircle[1] = 2.0f;
  o.a3fCircle[2] = 3.0f;
  o.a2nPix_num[0] = nSize1;
  o.a2nPix_num[1] = nSize2;
  o.a2fPix_size[0] = 0.1f;
  o.a2fPix_size[1] = 0.1f;
  o.a2nRecord[0] = 1024;
  o.a2nRecord[1] = nSize2;
  o.nRead_start = 0;
  o.nIP_num = 1;
  o.fRatio = 8.0f;
  o.a2fFading[0] = o.a2fFading[1] = 1.0f;
  o.fIntRatioOdd = 1.0f;
  return o;
}

// The float forms a header may be stored in (the reverse of what the reader
// undoes).
enum StoredFloat { kFloatNative, kFloatIeeeToVax, kFloatVaxToIeee, kFloatSwapped };

// The word that the reader's conversion turns into the value.
inline float StoreFloat(float f, StoredFloat e) {
  if (f == 0.0f || e == kFloatNative) return f;
  unsigned char b[4];
  std::memcpy(b, &f, 4);
  unsigned char o[4];
  switch (e) {
    case kFloatIeeeToVax:  // reader: y1+1, y0, y3, y2
      o[0] = b[1];
      o[1] = static_cast<unsigned char>(b[0] - 1);
      o[2] = b[3];
      o[3] = b[2];
      break;
    case kFloatVaxToIeee:  // reader: m2, m3, m0, m1-1
      o[0] = b[2];
      o[1] = static_cast<unsigned char>(b[3] + 1);
      o[2] = b[0];
      o[3] = b[1];
      break;
    default:
      o[0] = b[3];
      o[1] = b[2];
      o[2] = b[1];
      o[3] = b[0];
      break;
  }
  float r;
  std::memcpy(&r, o, 4);
  return r;
}

// The header as stored: integers optionally byte-reversed, floats in one of
// the forms (the byte-reversed form also reverses the goniometer integers).
inline KORVA_header StoredHeader(KORVA_header o, bool bSwapInts, StoredFloat eFloat) {
  float* apf[] = {o.a6fCell, &o.fMosaic, &o.fWave, &o.fMono_2, &o.fCamera, &o.fKv, &o.fMa,
                  &o.fWeissenberg, o.a3fPhi, &o.fEx_time, o.a2fXray, o.a3fCircle, &o.fMu,
                  o.a2fPix_size, &o.fRatio, o.a2fFading, &o.fPixShiftOdd, &o.fIntRatioOdd,
                  o.a5x3fGonVecs};
  const int an[] = {6, 1, 1, 1, 1, 1, 1, 1, 3, 1, 2, 3, 1, 2, 1, 2, 1, 1, 30};
  for (size_t k = 0; k < sizeof(an) / sizeof(an[0]); ++k)
    for (int i = 0; i < an[k]; ++i) apf[k][i] = StoreFloat(apf[k][i], eFloat);
  if (eFloat == kFloatSwapped) {
    vVendorSwapWords32(&o.nMagicNum, 1);
    vVendorSwapWords32(&o.nNumGonAxes, 1);
    vVendorSwapWords32(&o.nScanAxisNum, 1);
  }
  if (bSwapInts) {
    // Integers and floats alike are reversed in the other byte order.
    vKorvaSwapHeader(&o);
  }
  return o;
}

// The header bytes followed by padding to the record length, then the line
// records (each line's words as given, in the order given, padded).
inline std::string FileBytes(const KORVA_header& oStored, int nRecord,
                             const std::vector<uint16_t>& vecWords = {}, int nSize1 = 0,
                             int nLines = 0) {
  std::string s(reinterpret_cast<const char*>(&oStored), 1024);
  if (nRecord > 1024) s.append(static_cast<size_t>(nRecord - 1024), '\x55');
  for (int y = 0; y < nLines; ++y) {
    s.append(reinterpret_cast<const char*>(vecWords.data() + static_cast<size_t>(y) * nSize1),
             static_cast<size_t>(nSize1) * 2);
    if (nRecord > 2 * nSize1) s.append(static_cast<size_t>(nRecord - 2 * nSize1), '\x66');
  }
  return s;
}

struct HeaderRead {
  int nStat = -99;
  long lPos = -1;  // position of the unit after the read
};

// Opens the file on unit 1, reads the first block and hands it to the
// reader with the name; the unit is closed afterwards.
inline HeaderRead ReadHeader(const std::string& sPath, Cimage_header* poHeader,
                             const std::string& sName = "", bool bGiveBlock = true) {
  HeaderRead r;
  int nUnit = 1;
  int nLen = static_cast<int>(sPath.size());
  int nStat = 0;
  dskbor(&nUnit, sPath.c_str(), &nLen, &nStat);
  if (nStat != 0) return r;
  char acBlock[513];
  std::memset(acBlock, 0, sizeof(acBlock));
  if (bGiveBlock) {
    int nCount = 512;
    dskbr(&nUnit, acBlock, &nCount, &nStat);
  }
  r.nStat = nReadKORVAheader(&nUnit, Cstring(sName.empty() ? sPath.c_str() : sName.c_str()),
                             bGiveBlock ? acBlock : nullptr, poHeader);
  FILE* pf = pFdskfile(&nUnit);
  r.lPos = pf ? std::ftell(pf) : -1;
  int nClose = 0;
  dskbcr(&nUnit, &nClose);
  return r;
}

inline std::string Value(Cimage_header& oHeader, const char* pcKey) {
  Cstring s;
  if (oHeader.nGetValue(Cstring(pcKey), &s) != 0) return "<absent>";
  return s.string();
}

}  // namespace korva_test
