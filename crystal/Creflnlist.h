// A reflection list: reflections (Crefln) sharing one schema of named int,
// float and string fields, with its text and binary files, embedded header
// text, processing log and sort index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "Cstring.h"
#include "Crefln.h"

class Cimage_header;
class Ccrystal;
class Cspacegroup;
class Creflnlist;
class CResoStrategyBins;

enum eReflnlist_states {
  eReflnlist_unknown_state = 0,
  eReflnlist_available_state = 1,
  eReflnlist_pickedpeaks_state = 2,
  eReflnlist_predicted_state = 3,
  eReflnlist_integrating_state = 4,
  eReflnlist_integrated_state = 5,
  eReflnlist_scaled_state = 6,
  eReflnlist_merged_state = 7,
  eReflnlist_averaged_state = 8
};

enum eReflnFieldType {
  eReflnField_unknown_type = 0,
  eReflnField_int_type = 1,
  eReflnField_float_type = 2,
  eReflnField_Cstring_type = 3
};

enum eReflnoutput { eReflnoutput_binary = 0, eReflnoutput_text = 1, eReflnoutput_default = 2 };
enum eLogoutput { eLogoutput_log = 0, eLogoutput_nolog = 1, eLogoutput_default = 2 };

typedef float CReffloat;

// The 64-byte binary header of a binary reflection file, all numbers in the
// writer's byte order.
struct tagBinary_Ref_Header {
  int8_t cSizeFloat;  // bytes per float in a record (4)
  int8_t cSizeInt;    // bytes per int (4)
  int8_t a2cReserved[2];
  int32_t nVersion;
  int32_t nNumRefs;
  int32_t nMaxString;  // longest string value + 1, at least 100
  int32_t nExtraSize;  // bytes of the extra block (log and header text)
  int32_t a3nFields[3];
  uint8_t a16cSampleFloat[16];
  uint8_t a16cSampleInt[16];

  static const unsigned char ms_pcId[15];
  static const CReffloat ms_fCodeFloat;
  static const int ms_nCodeInt;
  // Conversions found in the last binary header read; used for every record
  // decoded after it.
  static bool ms_bVax2IEEE;
  static bool ms_bSwapFloat;
  static bool ms_bSwapLong;
  // Names of the fields written, each followed by a blank (last header built).
  static Cstring ms_sFields;

  tagBinary_Ref_Header();
  int nLoadHeader(Creflnlist& oReflnlist, const char* pcSelectIn);
  int nWriteHeader(FILE* pFOut);
  // Writes the header again at lPos of pFOut (where nWriteHeader put it)
  // and goes back to the end; false when that fails.
  bool bRewriteAt(FILE* pFOut, long lPos);
  // Finds the identification in the first nMaxSearch bytes of *ppcBuffer
  // (nCharsRead bytes valid) and checks the header behind it; on success
  // nCharsRead becomes the offset of the first record and, when ppcExtra is
  // given and the extra block is not empty, *ppcExtra a new copy of it.
  int nReadHeader(const Cstring& sFilename, char** ppcBuffer, char** ppcExtra, int nMaxSearch,
                  int& nCharsRead);
  int nWrite(FILE* pFOut, Crefln& oRefln, const char* pcSelectIn);
  // Decodes one record from pcBuf (nAvail bytes valid); returns the bytes it
  // occupies, or -1 when the record does not lie wholly within nAvail.
  int nRead(char* pcBuf, Crefln& oRefln, int64_t nAvail = INT64_MAX);
};
static_assert(sizeof(tagBinary_Ref_Header) == 64, "binary reflection header is 64 bytes");
static_assert(offsetof(tagBinary_Ref_Header, nVersion) == 4, "header layout");
static_assert(offsetof(tagBinary_Ref_Header, nNumRefs) == 8, "header layout");
static_assert(offsetof(tagBinary_Ref_Header, nMaxString) == 12, "header layout");
static_assert(offsetof(tagBinary_Ref_Header, nExtraSize) == 16, "header layout");
static_assert(offsetof(tagBinary_Ref_Header, a3nFields) == 20, "header layout");
static_assert(offsetof(tagBinary_Ref_Header, a16cSampleFloat) == 32, "header layout");
static_assert(offsetof(tagBinary_Ref_Header, a16cSampleInt) == 48, "header layout");

// One row of the resolution and intensity statistics tables. The sums
// become averages only when the row is printed.
struct tResoTableEntry {
  double m_fIoverSigAvg;        // sum of I/sigma
  double m_fResoMax;            // smallest d met
  int m_nNumRefs;               // reflections used
  int m_nNumRejs;               // reflections counted but not selected
  double m_fBackgroundAvg;      // sum of backgrounds
  double m_fBackgroundOverSig;  // sum of background over its sigma
  double m_fSharpness;          // sum of sharpness
};

class Creflnlist {
 public:
  eReflnlist_states m_eThe_State;
  Cstring m_sChildLog;
  Cstring m_sCommentLog;
  Cstring m_sReflnlist_key;
  Cstring m_sEmbeddedHeader;
  int m_nNumReflns;
  int m_nNumReflnsAvail;
  int m_nNumAlloc;
  int m_nAllocSize;
  Cstring* m_psIntNames;
  Cstring* m_psFloatNames;
  Cstring* m_psCstringNames;
  Crefln* m_poReflnMin;
  Crefln* m_poReflnMax;
  int m_nNoWriteHeader;
  int* m_pnFortranFormat;
  int* m_pnFortranFormat2;
  eReflnoutput m_eWriteBinary;
  eLogoutput m_eWriteLog;
  tagBinary_Ref_Header* m_poBinaryHeader;
  int m_nBytesOrLinesReadInHeader;
  int* m_pnIntFieldsRelative;
  int* m_pnFloatFieldsRelative;
  int* m_pnCstringFieldsRelative;
  bool m_bOverwrite;
  Cstring m_csInColor;
  Cstring m_csBeforeColor;
  Cstring m_csAfterColor;
  Cstring m_csCalShape;
  Cstring m_csObsShape;
  bool m_bNeedsSaving;
  int m_nCalculatedSpotsExist;
  int m_nObservedSpotsExist;
  int* m_pnSortIndex;
  int m_nIntReflnFields;
  int m_nFloatReflnFields;
  int m_nCstringReflnFields;
  int m_nTotalFieldsPlus1;
  char* m_pcSelect;
  Crefln** m_ppoTheReflns;
  Crefln** m_ppoFreeReflns;
  int m_nNumFree;
  int m_nNumAllocFree;
  int m_nVerbose;

  // Cached field indices (within their type), -1 when the field is absent.
  int m_nFI_nDetNum;
  int m_nFI_nNonunfFlag;
  int m_nFI_nH;
  int m_nFI_nK;
  int m_nFI_nL;
  int m_nFI_fIntensity;
  int m_nFI_fSigmaI;
  int m_nFI_fProfitIntensity;
  int m_nFI_fProfitSigmaI;
  int m_nFI_nPartialFlag;
  int m_nFI_fIntensityPlus;
  int m_nFI_fSigmaIPlus;
  int m_nFI_fIntensityMinus;
  int m_nFI_fSigmaIMinus;
  int m_nFI_fObsPx0;
  int m_nFI_fObsPx1;
  int m_nFI_fObsPxPeak0;
  int m_nFI_fObsPxPeak1;
  int m_nFI_fObsSharpness;
  int m_nFI_fObsPeakAreaCount;
  int m_nFI_fObsPeakBorderCount;
  int m_nFI_fObsRotMid;
  int m_nFI_fObsRotEnd;
  int m_nFI_fObsRotWidth;
  int m_nFI_fObsRotSigma;
  int m_nFI_fObsImgMid;
  int m_nFI_fObsXmm;
  int m_nFI_fObsYmm;
  int m_nFI_fObsZmm;
  int m_nFI_fCalcPx0;
  int m_nFI_fCalcPx1;
  int m_nFI_fCalcXmm;
  int m_nFI_fCalcYmm;
  int m_nFI_fCalcZmm;
  int m_nFI_fCalcRotStart;
  int m_nFI_fCalcRotMid;
  int m_nFI_fCalcRotEnd;
  int m_nFI_fCalcRotWidth;
  int m_nFI_fCalcMosCoeffA;
  int m_nFI_fCalcMosCoeffB;
  int m_nFI_fPartiality;
  int m_nFI_fResolution;
  int m_nFI_fDetResolution;
  int m_nFI_fRecipCoord0;
  int m_nFI_fRecipCoord1;
  int m_nFI_fRecipCoord2;
  int m_nFI_fRecipCoordD0;
  int m_nFI_fRecipCoordD1;
  int m_nFI_fRecipCoordD2;
  int m_nFI_nReflnNum1;
  int m_nFI_nReflnNum2;
  int m_nFI_nOrignlReflnNum;
  int m_nFI_nRefineBatch;
  int m_nFI_nDiffFreq;
  int m_nFI_fFloatH;
  int m_nFI_fFloatK;
  int m_nFI_fFloatL;
  int m_nFI_fHKLResid;
  int m_nFI_nTwinID;
  int m_nFI_fGonio1;
  int m_nFI_fGonio2;
  int m_nFI_fGonio3;
  int m_nFI_fGonio4;
  int m_nFI_fGonio5;
  int m_nFI_nGonioRotAxis;
  int m_nFI_fPolarz;
  int m_nFI_fLorentz;
  int m_nFI_fOblique;
  int m_nFI_fDeltaPx0;
  int m_nFI_fDeltaPx1;
  int m_nFI_fDeltaRot;
  int m_nFI_fBackground;
  int m_nFI_fBackgroundSigma;
  int m_nFI_sRejectString;
  int m_nFI_fEllipsoidA00;
  int m_nFI_fEllipsoidA01;
  int m_nFI_fEllipsoidA11;
  int m_nFI_fEllipsoidb0;
  int m_nFI_fEllipsoidb1;
  int m_nFI_fEllipsoidc;
  int m_nFI_fEllipseMajorAxis;
  int m_nFI_fEllipseMinorAxis;
  int m_nFI_fEllipseAxisMajorOffset;
  int m_nFI_nSourceRefNum;
  int m_nFI_nCompeteRefNum;
  int m_nFI_nPackedHKL;
  int m_nFI_nReducedH;
  int m_nFI_nReducedK;
  int m_nFI_nReducedL;
  int m_nFI_nFplusminusFlag;
  int m_nFI_nCentPhase;
  int m_nFI_sBatch;
  int m_nFI_sTag;
  int m_nFI_fSvec[3];
  int m_nFI_fS0vec[3];

  float m_fPercentRefToDisplay;

  // Field names of the reflection files.
  static Cstring ms_snDetNum;
  static Cstring ms_snNonunfFlag;
  static Cstring ms_snH;
  static Cstring ms_snK;
  static Cstring ms_snL;
  static Cstring ms_sfIntensity;
  static Cstring ms_sfSigmaI;
  static Cstring ms_sfProfitIntensity;
  static Cstring ms_sfProfitSigmaI;
  static Cstring ms_snPartialFlag;
  static Cstring ms_sfIntensityPlus;
  static Cstring ms_sfSigmaIPlus;
  static Cstring ms_sfIntensityMinus;
  static Cstring ms_sfSigmaIMinus;
  static Cstring ms_sfObsPx0;
  static Cstring ms_sfObsPx1;
  static Cstring ms_sfObsPxPeak0;
  static Cstring ms_sfObsPxPeak1;
  static Cstring ms_sfObsSharpness;
  static Cstring ms_sfObsPeakAreaCount;
  static Cstring ms_sfObsPeakBorderCount;
  static Cstring ms_sfObsRotMid;
  static Cstring ms_sfObsRotEnd;
  static Cstring ms_sfObsRotWidth;
  static Cstring ms_sfObsRotSigma;
  static Cstring ms_sfObsImgMid;
  static Cstring ms_sfObsXmm;
  static Cstring ms_sfObsYmm;
  static Cstring ms_sfObsZmm;
  static Cstring ms_sfCalcPx0;
  static Cstring ms_sfCalcPx1;
  static Cstring ms_sfCalcXmm;
  static Cstring ms_sfCalcYmm;
  static Cstring ms_sfCalcZmm;
  static Cstring ms_sfCalcRotStart;
  static Cstring ms_sfCalcRotMid;
  static Cstring ms_sfCalcRotEnd;
  static Cstring ms_sfCalcRotWidth;
  static Cstring ms_sfCalcMosCoeffA;
  static Cstring ms_sfCalcMosCoeffB;
  static Cstring ms_sfPartiality;
  static Cstring ms_sfResolution;
  static Cstring ms_sfDetResolution;
  static Cstring ms_sfRecipCoord0;
  static Cstring ms_sfRecipCoord1;
  static Cstring ms_sfRecipCoord2;
  static Cstring ms_sfRecipCoordD0;
  static Cstring ms_sfRecipCoordD1;
  static Cstring ms_sfRecipCoordD2;
  static Cstring ms_snReflnNum1;
  static Cstring ms_snReflnNum2;
  static Cstring ms_snOrignlReflnNum;
  static Cstring ms_snRefineBatch;
  static Cstring ms_snDiffFreq;
  static Cstring ms_sfFloatH;
  static Cstring ms_sfFloatK;
  static Cstring ms_sfFloatL;
  static Cstring ms_sfHKLResid;
  static Cstring ms_snTwinID;
  static Cstring ms_sfGonio1;
  static Cstring ms_sfGonio2;
  static Cstring ms_sfGonio3;
  static Cstring ms_sfGonio4;
  static Cstring ms_sfGonio5;
  static Cstring ms_snGonioRotAxis;
  static Cstring ms_sfPolarz;
  static Cstring ms_sfLorentz;
  static Cstring ms_sfOblique;
  static Cstring ms_sfDeltaPx0;
  static Cstring ms_sfDeltaPx1;
  static Cstring ms_sfDeltaRot;
  static Cstring ms_sfBackground;
  static Cstring ms_sfBackgroundSigma;
  static Cstring ms_ssRejectString;
  static Cstring ms_sfSvec0;
  static Cstring ms_sfSvec1;
  static Cstring ms_sfSvec2;
  static Cstring ms_sfS0vec0;
  static Cstring ms_sfS0vec1;
  static Cstring ms_sfS0vec2;
  static Cstring ms_sfEllipsoidA00;
  static Cstring ms_sfEllipsoidA01;
  static Cstring ms_sfEllipsoidA11;
  static Cstring ms_sfEllipsoidb0;
  static Cstring ms_sfEllipsoidb1;
  static Cstring ms_sfEllipsoidc;
  static Cstring ms_sfEllipseMajorAxis;
  static Cstring ms_sfEllipseMinorAxis;
  static Cstring ms_sfEllipseAxisMajorOffset;
  static Cstring ms_snSourceRefNum;
  static Cstring ms_snCompeteRefNum;
  static Cstring ms_snPackedHKL;
  static Cstring ms_snReducedH;
  static Cstring ms_snReducedK;
  static Cstring ms_snReducedL;
  static Cstring ms_snFplusminusFlag;
  static Cstring ms_snCentPhase;
  static Cstring ms_ssIsEmpty;
  static Cstring ms_ssBatch;
  static Cstring ms_ssTag;

  // Operators of the selection expressions.
  static Cstring ms_sOpEqual;
  static Cstring ms_sOpLessEqual;
  static Cstring ms_sOpGreaterEqual;
  static Cstring ms_sOpNotEqual;
  static Cstring ms_sOpLess;
  static Cstring ms_sOpGreater;
  static Cstring ms_sOpAnd;
  static Cstring ms_sOpOr;
  static Cstring ms_sOpEqual_Fortran;
  static Cstring ms_sOpLessEqual_Fortran;
  static Cstring ms_sOpGreaterEqual_Fortran;
  static Cstring ms_sOpNotEqual_Fortran;
  static Cstring ms_sOpLess_Fortran;
  static Cstring ms_sOpGreater_Fortran;
  static Cstring ms_sOpAnd_Fortran;
  static Cstring ms_sOpOr_Fortran;
  static Cstring ms_sOpASMD;
  static Cstring ms_sOpAddEqual;
  static Cstring ms_sOpSubEqual;
  static Cstring ms_sOpMulEqual;
  static Cstring ms_sOpDivEqual;
  static Cstring ms_sOpSetEqual;

  // Column headers and formats of the resolution table.
  static Cstring ms_asTableHeaders[10];
  static Cstring ms_asTableFormat[10];

  // Largest numbers of fields the record layout can hold.
  static const int ms_nMaxIntFields = 127;
  static const int ms_nMaxIntAndFloatFields = 254;

  // ---- construction ----
  Creflnlist();
  explicit Creflnlist(const Cstring& sFilename, int nMaxToRead = -1, int nFirstToRead = 0,
                      bool bIgnoreReadError = false);
  Creflnlist(int nIntFields, const Cstring* psIntNewNames, int nFloatFields,
             const Cstring* psFloatNewNames, int nCstringNewFields,
             const Cstring* psCstringNewNames, int nNum = 0);
  explicit Creflnlist(int nNum);
  Creflnlist(Creflnlist& oReflnlistIn, bool bSelect = false);
  // Virtual so that a list deleted through a base pointer is destroyed whole.
  virtual ~Creflnlist();
  int nInitValues();

  bool bIsAvailable() const { return m_eThe_State == eReflnlist_available_state; }
  void vSetState(eReflnlist_states eState) { m_eThe_State = eState; }

  // ---- schema ----
  int nGetFieldIndex(const Cstring& sFieldName,
                     eReflnFieldType eType = eReflnField_unknown_type) const;
  Cstring sGetFieldName(int nFieldIndex, eReflnFieldType eType) const;
  int nExpandGetField(const Cstring& sFieldName, eReflnFieldType eType = eReflnField_unknown_type);
  int nExpandRefln(int nIntNewFields, const Cstring* psIntNewNames, int nFloatNewFields = 0,
                   const Cstring* psFloatNewNames = NULL, int nCstringNewFields = 0,
                   const Cstring* psCstringNewNames = NULL);
  virtual void vUpdateFieldIndices();
  int nListFields();
  int nList(int nNum);
  int nGetNumFields() const {
    return m_nIntReflnFields + m_nFloatReflnFields + m_nCstringReflnFields;
  }

  // ---- storage ----
  int nExpand(int nAdditional);
  int nInsert(Crefln* poRefln, int nIndex = -1);
  int nInsert(int nH, int nK, int nL);
  int nInsertSorted(Crefln* poRefln, eReflnFieldType eType, int nField);
  int nDelete(int nReflnNum);
  int nDelete(int nFlag, int* pnArray);
  int nDelete(const char* pcSelectIn, bool bIncExc);
  int nDeleteSorted(int nReflnNumSorted1, int* pnArray1, int* pnArray2 = NULL,
                    int* pnArray3 = NULL);
  void vDeleteAll();
  int nDeleteFree();
  int nGetNumReflns() const { return m_nNumReflns; }
  Crefln* poGetRefln(int n) const { return m_ppoTheReflns[n]; }
  Crefln& operator[](int n) const { return *m_ppoTheReflns[n]; }
  // NULL for a position outside the list.
  Crefln* poGetReflnSafe(int n) const {
    return (n >= 0 && n < m_nNumReflns) ? m_ppoTheReflns[n] : NULL;
  }
  int* pnGetSortIndex() { return m_pnSortIndex; }

  // ---- sorting and searching ----
  void vSort(eReflnFieldType eType, int nField, int* pnIndexIn);
  void vSort2(eReflnFieldType eType1, int nField1, eReflnFieldType eType2, int nField2,
              int* pnIndexIn);
  int nFindFirst(int nField, int nValue, int* pnIndex = NULL, bool bFindFirstGreater = false);
  int nFindFirst(int nField, double fValue, double fTol, int* pnIndex = NULL,
                 bool bFindFirstGreater = false);
  int nFindFirst(int nField, const Cstring& sValue, int* pnIndex = NULL,
                 bool bFindFirstGreater = false);
  void vSortFloatHeap(int nField, int* pnIndex, int nFirstRefln = 0, int nNumReflns = 0,
                      bool bUseIndexOrder = false);
  void vSortIntHeap(int nField, int* pnIndex, int nFirstRefln = 0, int nNumReflns = 0,
                    bool bUseIndexOrder = false);
  void vSortStringHeap(int nField, int* pnIndex, int nFirstRefln = 0, int nNumReflns = 0,
                       bool bUseIndexOrder = false);
  void vSortAbsFloatHeap(int nField, int* pnIndex);
  void vSortIntRadix(int nField, int* pnIndex, int nFirstRefln = 0, int nNumReflns = 0);
  void vSortStringRadix(int nField, int* pnIndex, int nFirstRefln = 0, int nNumReflns = 0);
  void vSortStringRadixRightAdjusted(int nField, int* pnIndex, int nFirstRefln = 0,
                                     int nNumReflns = 0, bool bUseInputIndexArray = false);
  void vSetExternalSortIndex(int* pnSortIndex);

  // ---- selection (Creflnlist_select.cpp) ----
  int nSelectField(eReflnFieldType eType, int nSelectField, char cValue, char* pcSelectIn = NULL);
  int nSelect(int nFI, const Cstring& sOperation, float fTestValue, bool bIncExc);
  int nSelect(int nFI, const Cstring& sOperation, int nTestValue, bool bIncExc);
  int nSelect(int nFI, const Cstring& sOperation, const Cstring& sTestValue, bool bIncExc);
  int nSelect(const Cstring& sCompareString);
  int nDeleteBatchID(Cstring& rsBatchIDTemplate);

  // ---- symmetry reduction, tag differences, anomalous pairs (Creflnlist_reduce.cpp) ----
  int nReduce(Cspacegroup& oSpace, int nAnomFlag = 0, int nCentricCheck = 0);
  int nDiffs(int nNumConstantFields, eReflnFieldType* peConstantFields, int* pnConstantFields,
             float* pfConstantFieldTolerances);
  int nConvertFromAnom();

  // ---- overlap checks (Creflnlist_overlap.cpp) ----
  int nOverlapCheck(int nFI_nHead, int nFI_nNext, double fRotWidth, double fScanRotStart);
  int nOverlapCheck(double dSpotIntegrBoxWidth, double fRotWidth, double fScanRotStart,
                    bool bDisplay);
  bool bTwoReflnsOnSameFrame(int index1, int index2, double fScanRotStart, double fRotWidth);
  void vRemoveOverlapReflns(double fRotWidth);

  // ---- files ----
  int nRead(const Cstring& sFilename, int nMaxToRead = -1, int nFirstToRead = 0,
            bool bIgnoreReadError = false);
  // Returns 0, 1 (a write error), 2 (the file cannot be opened), 3 (the
  // list would not read back as written: a field name that is empty or
  // holds a blank, a tab or a line end, field names or a text file's
  // embedded header that hold the binary identification bytes or make the
  // text header too long for the reader, or, in the text form, a string
  // value that is not one word; nothing is written, no backup is made) or
  // the header writer's status.
  int nWrite(const Cstring& sFilename, int* pnIndex = NULL, const char* pcSelectIn = NULL,
             FILE* pFOutUser = NULL, int nFirst = -1, int nLast = -1);
  int nGetNumReflns(const Cstring& sFilename);
  void vWritePartial(const Cstring& sFilename);
  int nUpdateCrystal(Cstring& sFileName, Ccrystal* poCrystal, Cstring* psCommentLog);
  int nWriteHeader(FILE* pFOut, const char* pcSelectIn, bool bBinary);
  int nReadHeader(const Cstring& sFilename, char** ppcBuffer, int nMaxCharsInBuffer,
                  char** ppcExtraData, tagBinary_Ref_Header& oHeader, int& nBytesOrLinesRead);
  eReflnoutput eSetWriteBinary(eReflnoutput eMode) {
    m_eWriteBinary = eMode;
    return m_eWriteBinary;
  }
  void vSetOverwrite(bool bOverwrite) { m_bOverwrite = bOverwrite; }
  void vSetNoWriteHeader() { m_nNoWriteHeader = 1; }
  void vSetWriteHeader() { m_nNoWriteHeader = 0; }
  void vSetFortranFormat(int* pnWidths, int* pnDecimals) {
    m_pnFortranFormat = pnWidths;
    m_pnFortranFormat2 = pnDecimals;
  }

  // ---- embedded header, crystal and log ----
  int nEraseExtra();
  int nParseExtra(char* pcInputLog);
  int nAddExtra(Creflnlist& oList);
  Cimage_header* poGetHeader();
  Ccrystal* poGetCrystal();
  int nPutHeaderInfo(Cimage_header& oHeader, Cstring sPattern, bool bDeleteOld);
  int nPutCrystal(Ccrystal& oCrystal);
  int nLogComment(const Cstring& sLog, bool bAdd);
  Cstring sGetComment() const { return m_sCommentLog; }
  int nGenerateLog(Cstring& sLogbuf, const Cstring& sFilename,
                   tagBinary_Ref_Header& oBinaryHeader);
  int nDisplayLog(int nVerbose);
  int nSetWriteLog(eLogoutput eMode) {
    m_eWriteLog = eMode;
    return 0;
  }

  // ---- merging, derived fields and spot editing (Creflnlist_merge.cpp) ----
  int nExpandRefln(const Creflnlist& oOther, const char* pcSelectIn = NULL);
  int nInsertListFrom(Creflnlist& oReflnlist, const char* pcSelectIn = NULL, const int* pnSortOrder = NULL,
                      int nNumToInsert = -1);
  int nInsertReflnFrom(Crefln& oReflnNative, Crefln& oReflnOther);
  int nReindex(const float* pfMatIn);
  int nReindex(const double* pfMatIn);
  int nAddResol(Ccrystal& oCrystal);
  int nAddDetResol(Cimage_header* poHeader);
  void LoadViewOptions(Cstring csInColor, Cstring csBeforeColor, Cstring csAfterColor, Cstring csObsShape,
                       Cstring csCalShape);
  int nDeleteSpot(float fPx0, float fPx1);
  void vAddSpot(float fPx0, float fPx1, float fIntensity, float fSigmaI, float fReso, float fRotMid,
                float fRotWidth);
  Crefln* poGetClosestRefln(float x, float y, int nCoord1 = -1, int nCoord2 = -1);
  bool bNeedsSaving() const { return m_bNeedsSaving; }
  void NeedsSaving(bool bNeedsSaving) { m_bNeedsSaving = bNeedsSaving; }

  // ---- rings, oblique incidence, exposure time and display (Creflnlist_rings.cpp) ----
  // Control words are POMRIX_WORD (uint16_t).
  int nDeleteRing(double* afIceRingReso, int nRings, double fFull2ThetaWidthToReject,
                  double fWavelength, uint16_t wCtrl);
  void vRemoveReflnsInResolutionRingAreas(Cimage_header* poHeader, double dRingWidthToExclude,
                                          uint16_t wCtrl);
  void vObliqueIncidenceCorrection(int nApply, Cimage_header* poHeader);
  bool bEvaluateExpTime(Cimage_header* poHeader, double fTargetReso, double fTargetIOverSigma,
                        double fIOverSigmaTimePower);
  void vSetColorsForDisplay();
  void vRemoveIntensityOrSigmaMarkedReflections();
  void vAnalyzeBkgVsResolution();

  // ---- resolution table, rankings and limits (Creflnlist_reso.cpp) ----
  // Prints the "Resolution statistics" (bit 0 of nTableTypes) and
  // "Intensity statistics" (bit 1) tables for the modules QMFIND and
  // QMREFINE; negative limits are taken from the list; nColsToPrint is a bit
  // set of columns, -1 for each table's default. 0 when written, else 1.
  int nResoTable(double fResoMin, double fResoMax, int nNumberOfResoBins,
                 int nNumberOfIOverSigmaBins, int nTableTypes, int nColsToPrint,
                 Cimage_header* poHeader, uint16_t wCtrl);
  // Stores spot-shape and per-shell I/sigma measures as the dictionary
  // <MODULE>_RANK in poHeader.
  void vRank(Cimage_header* poHeader, double fResoMin, double fResoMax, int nNumberOfResoBins,
             int nMinReflnsForStats, bool bEvalExpTime);
  // Largest (fResoMin) and smallest (fResoMax) value of a float field over
  // the selected reflections; both -1 without any; unchanged for a negative
  // field index.
  void vGetResoLimits(double& fResoMin, double& fResoMax, int nResoFieldIndex);
  // Counts every reflection in the strategy shell holding its resolution.
  void vToStratResoBins(CResoStrategyBins* poResoBins);

  // ---- reciprocal lattice points and per-twin listing (Creflnlist_twin.cpp) ----
  // fUserInput: -1 or less computes the points only; 0 or more also indexes
  // with that index-error tolerance; between -1 and 0 indexes rejecting that
  // fraction and hands back the tolerance used.
  int nCalcRecipLatticePoints(Cimage_header& oHeader, double& fUserInput);
  int nList(Cimage_header& oHeader);

 private:
  // After nReadHeader took a text file: the byte offset of its first
  // reflection line, or -1 - the offset where the bytes it parsed end
  // inside the last header line, or INT64_MIN when a NUL byte or the end
  // of the file ends that line.
  int64_t m_nTextHeaderEnd = 0;
  // Non-zero, with a message, when a write of the positions nFrom to nTo
  // of pnOrder would give a file that does not read back as written.
  int nUnwritable(const Cstring& sFilename, bool bBinary, const char* pcSelectIn, int nFrom,
                  int nTo, const int* pnOrder);
  Creflnlist(const Creflnlist&);             // not copyable
  Creflnlist& operator=(const Creflnlist&);  // not assignable
  void vToFreeList(Crefln* poRefln);
  bool bSameLayout(const Crefln& oRefln) const;
  void vHeapSort(int nKind, int nField, int* pnIndex, int nNum);
};
