// One reflection: a block of int, float and string field values laid out by
// the schema of the reflection list it belongs to.
//
// Layout of the block (machine byte order):
//   int field i      4-byte word i
//   float field j    4-byte word m_a2cOffsets[0] + j
//   string field k   8-byte slot m_a2cOffsets[1] + k: at most 7 characters
//                    and a NUL (byte 7 of a slot is always 0)
// Field names are known only to the list (Creflnlist); the record carries a
// pointer to it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Cstring.h"

class Cimage_header;
class Creflnlist;

// Bytes of a reflection's field block.
typedef char CreflnData;

enum eRefln_states {
  eRefln_unknown_state = 0,
  eRefln_picked_state = 1,
  eRefln_indexed_state = 2,
  eRefln_predicted_state = 3,
  eRefln_refined_state = 4,
  eRefln_building_3Ddata_state = 5,
  eRefln_ready_to_integrate = 6,
  eRefln_integrated_state = 7,
  eRefln_correct_state = 8
};

class Crefln {
 public:
  signed char m_a2cOffsets[2];  // [0] first float word, [1] first string slot
  int m_nTotalDataSize;         // bytes of the field block
  CreflnData* m_poData;         // owned field block
  eRefln_states m_eThe_State;
  int m_nSelect;                // select mark
  void* m_pvUserData;           // caller's data, never owned
  Creflnlist* m_poReflnlist;    // list whose schema lays out the block

  // Error codes: bit numbers of a reflection's error word.
  static const int ms_nErrorSpecial;
  static const int ms_nErrorOnEdge0;
  static const int ms_nErrorOffEdge0;
  static const int ms_nErrorOnEdge1;
  static const int ms_nErrorOffEdge1;
  static const int ms_nErrorOnEdge2;
  static const int ms_nErrorOffEdge2;
  static const int ms_nErrorHKLBound;
  static const int ms_nErrorRing;
  static const int ms_nErrorTooDark;
  static const int ms_nErrorBackground;
  static const int ms_nErrorBackgroundSD;
  static const int ms_nErrorNonunfA;
  static const int ms_nErrorNonunfB;
  static const int ms_nErrorPartialStart;
  static const int ms_nErrorPartialEnd;
  static const int ms_nErrorRotTooWide;
  static const int ms_nErrorIntProblem;
  static const int ms_nErrorTooFewPix;
  static const int ms_nErrorUnaccountedPix;
  static const int ms_nErrorOverlap;
  // Names, one-line texts and explanations of the error codes (32 each).
  static Cstring ms_asErrorsNames[32];
  static Cstring ms_asErrorStrings[32];
  static Cstring ms_asErrorPhrases[32];

  explicit Crefln(Creflnlist* poReflnlistIn, int nHval = 0, int nKval = 0, int nLval = 0);
  Crefln(const Crefln& oOther);
  Crefln(Creflnlist& oReflnlist, const Crefln& oOther);
  Crefln& operator=(const Crefln& oOther);
  ~Crefln();

  int nInitValues();
  int nComputeOffsets(int nInts, int nFloats, int nStrings);
  void vCheckStrings();

  // Numbers of fields of each type in the block's layout.
  int nGetNumIntFields() const { return m_a2cOffsets[0]; }
  int nGetNumFloatSlots() const { return 2 * m_a2cOffsets[1] - m_a2cOffsets[0]; }
  int nGetNumStringFields() const { return m_nTotalDataSize / 8 - m_a2cOffsets[1]; }

  // ---- field access by index within the field's type ----
  int nGetField(int n) const {
    int32_t v;
    std::memcpy(&v, m_poData + 4 * n, 4);
    return v;
  }
  float fGetField(int n) const {
    float v;
    std::memcpy(&v, m_poData + 4 * (m_a2cOffsets[0] + n), 4);
    return v;
  }
  const char* pcGetField(int n) const { return m_poData + 8 * (m_a2cOffsets[1] + n); }
  char* pcGetField(int n) { return m_poData + 8 * (m_a2cOffsets[1] + n); }
  Cstring sGetField(int n) const { return Cstring(pcGetField(n)); }
  void vSetField(int n, int nValue) {
    int32_t v = nValue;
    std::memcpy(m_poData + 4 * n, &v, 4);
  }
  void vSetField(int n, float fValue) {
    std::memcpy(m_poData + 4 * (m_a2cOffsets[0] + n), &fValue, 4);
  }
  void vSetField(int n, const Cstring& sVal) { vSetField(n, sVal.string()); }
  void vSetField(int n, const char* pcVal) {
    char* pc = pcGetField(n);
    if (pcVal == NULL) pcVal = "";
    size_t nLen = strnlen(pcVal, 8);
    std::memcpy(pc, pcVal, nLen);
    std::memset(pc + nLen, 0, 8 - nLen);
    pc[7] = '\0';
  }

  int* pnGetHKL() { return reinterpret_cast<int*>(m_poData); }
  int nGetH() const { return nGetField(0); }
  int nGetK() const { return nGetField(1); }
  int nGetL() const { return nGetField(2); }
  void vSetH(int n) { vSetField(0, n); }
  void vSetK(int n) { vSetField(1, n); }
  void vSetL(int n) { vSetField(2, n); }
  float fGetIntensity() const { return fGetField(0); }
  float fGetSigmaI() const { return fGetField(1); }
  void vSetIntensity(float f) { vSetField(0, f); }
  void vSetSigmaI(float f) { vSetField(1, f); }

  int nList(int nType);
  int nUpdateHeader(Cimage_header* poHeader, const Cstring& sPre);

  // Text line of a reflection file.
  void vWrite(FILE* pFOut, const char* pcSelectIn = NULL);
  // The text line, without its line end, into sLine; returns the number of
  // warnings that keep it from the file. bRepaired tells whether a value
  // that is not a number was replaced by the marker -9 (vWrite then makes
  // the sigma negative). With bQuiet no warning is printed.
  int nFormatTextLine(const char* pcSelectIn, std::string& sLine, bool bQuiet,
                      bool& bRepaired) const;
  // A text line holds a string as one word: the index of the first string
  // field written under pcSelectIn that nRead would not read back as its
  // value (the empty string as the empty-string marker "?") from the line
  // vWrite writes, for instance one holding a blank, a tab or a line end,
  // or one cut to a fixed width; -1 when every one reads back, or when the
  // line is not written.
  int nTextUnreadableString(const char* pcSelectIn) const;
  // Whether the select array pcSelectIn (NULL: every reflection) lets the
  // reflection be written: its select mark is the array's last entry.
  bool bWrittenUnder(const char* pcSelectIn) const;
  int nRead(FILE* pFIn);

  int nPackHKL(const int* pnHKL = NULL) const;
  int nUnPackHKL(int nPacked, int* pnHKL = NULL);
  void vReindex(const float* pfMatIn);

  // Spot ellipse in pixel coordinates.
  bool bEllipsoidAvailable(bool bCheckParamFieldsAlso);
  int nPutGetEllipse(bool bPutToRefln, double* a2x2fEllipseA, double* a2fEllipseb,
                     double* pfEllipsec, double* a2fOffset = NULL);
  int nPutGetEllipse(bool bPutToRefln, float* a2x2fEllipseA, float* a2fEllipseb,
                     float* pfEllipsec, float* a2fOffset = NULL);
  int nConvertToAxialEllipse(double* pfMaxSize = NULL, double* pfMinSize = NULL);

 private:
  void vAllocate();
  void vCopySameLayout(const Crefln& oOther, int nStringsToCheck);
  void vCopyByName(const Crefln& oOther);
};
