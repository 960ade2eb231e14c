// Keyword/value header of an image: the sorted keyword store with typed
// access, the environment override of every lookup, keyword masks and
// dictionaries, the header text form, header files and the recognition of
// the detector formats when an image file is read.
//
// The enumerations shared by the whole image model (data types, compression
// types, format types) are declared here, so that Cimage.h and the format
// readers get them by including this header.
#pragma once

#include <cstring>
#include <map>
#include <vector>

#include "Cstring.h"
#include "pomrixsys_files.h"

// Pixel data types; the header holds them as the "Data_type" texts.
enum eImage_data_types {
  eImage_other_type = 0,
  eImage_byte = 1,
  eImage_ubyte = 2,
  eImage_I2 = 3,
  eImage_I4 = 4,
  eImage_uI2 = 5,
  eImage_uI4 = 6,
  eImage_realIEEE = 7,
  eImage_compressed = 8
};

// Encodings of the stored pixels; the header holds them as "COMPRESSION".
enum eImage_compression_types {
  eImage_other_compression = 0,
  eImage_no_compression = 1,
  eImage_NQS1_compression = 2,  // KORVA-style folded 16-bit words
  eImage_BS1_compression = 3,
  eImage_PCK1_compression = 4,
  eImage_CBF_compression = 5,
  eImage_BAS2000_compression = 6,
  eImage_HIPIC_compression = 7
};

// Formats an image was read from ("ORIGINAL_IMAGE_FORMAT").
enum eImage_format_types {
  enImage_format_unknown = -1,
  enImage_format_LUMVEX_CCD = 0,
  enImage_format_KORVA = 1,
  enImage_format_DIP = 2,
  enImage_format_MEDOPTICS = 3,
  enImage_format_BRUKER_SIEMENS = 4,
  enImage_format_WINBMP = 5,
  enImage_format_ADSC = 6,
  enImage_format_BRANDEIS = 7,
  enImage_format_MAR_CCD = 8,
  enImage_format_MAR_IP = 9,
  enImage_format_CBFPOMRIX = 10,
  enImage_format_BAS2000 = 11,
  enImage_format_HIPIC = 12
};

enum eImage_header_states {
  eImage_header_unknown_state = 0,
  eImage_header_available_state = 1,
  eImage_header_empty_state = 2
};

// The status of an image's or header file's read or write (Cimage::nRead,
// Cimage::nWrite, Cimage_header::nWrite) that another thread's read or
// write was under way when it started: the library serves one thread at a
// time (see pomrixsys_turn.h), and such a call is refused, with a message,
// before it reads or writes anything.  The file constructor of
// Cimage_header leaves the header empty and not available then.
constexpr int kImageOtherThreadsTurn = -8;

// One row of the format-name table.
struct tImageFormatTypeName {
  eImage_format_types eType;
  const char* pcName;
};

// The format-name table: twelve rows, then a row whose name is null.
extern const tImageFormatTypeName s_c_stImageFormatTypes[13];

// Keyword order: byte-wise comparison of the texts as unsigned bytes.
struct CkeywordLess {
  bool operator()(const Cstring& a, const Cstring& b) const {
    return std::strcmp(a.string(), b.string()) < 0;
  }
};

class Cimage_header;

// Entry points of the detector-format header readers and header edits
// called while a file is recognised.  The table starts with the real
// readers; tests put their own functions in it to check the dispatch.
struct Cimage_header_readers {
  int (*pfnReadKORVAheader)(const int*, const Cstring&, char*, Cimage_header*);
  int (*pfnReadSiemensHeader)(const int*, const Cstring&, char*, Cimage_header*);
  int (*pfnReadMedOpticsHeader)(const int*, const Cstring&, char*, Cimage_header*);
  int (*pfnReadDIP2030Header)(const int*, long, const Cstring&, char*, Cimage_header*);
  int (*pfnReadDIP2030Trailer)(int, Cimage_header*);
  int (*pfnReadMARIPHeader)(const int*, long, const Cstring&, char*, Cimage_header*);
  int (*pfnReadWindowsBMPHeader)(const int*, const Cstring&, char*, Cimage_header*);
  int (*pfnReadCBFHeader)(const int*, const Cstring&, char*, Cimage_header*);
  int (*pfnReadMARCCDHeader)(const int*, const Cstring&, char*, Cimage_header*);
  int (*pfnEditADSCCCDHeader)(const Cstring&, Cimage_header*);
  int (*pfnEditBrandeisCCDHeader)(const Cstring&, Cimage_header*);
};

class Cimage_header {
 public:
  // Sorted keyword store.
  typedef std::map<Cstring, Cstring, CkeywordLess> tKeywordMap;

  tKeywordMap m_oKeywords;
  Cstring m_sFilename;
  int m_nLength;
  int m_nFindKeyword;
  bool m_bAllowEnvironmentOverride;
  eImage_header_states m_eThe_State;
  // The expansions of the values looked up: within the budget of the read
  // going on, each text's warning written once.
  CsymbolLookups m_oSymbols;

  // Keyword-name constants.
  static const Cstring ms_sComment;
  static const Cstring ms_sComment2;
  static const Cstring ms_sVizizevorOrientation;
  static const Cstring ms_sHeaderBytes;
  static const Cstring ms_sByteOrder;
  static const Cstring ms_sByteOrderOriginal;
  static const Cstring ms_sCompression;
  static const Cstring ms_sDim;
  static const Cstring ms_sDataType;
  static const Cstring ms_sFilename;
  static const Cstring ms_sNumReflns;
  static const Cstring ms_sKorva;
  static const Cstring ms_sKvPrefix;
  static const Cstring ms_sKorvaCompressionRatio;
  static const Cstring ms_sKorvaReadLines;
  static const Cstring ms_sKorvaReadStart;
  static const Cstring ms_sKorvaRecordSize;
  static const Cstring ms_sSaturatedValue;
  static const Cstring ms_sSize1;
  static const Cstring ms_sSize2;
  static const Cstring ms_sType;
  static const Cstring ms_sShoeboxSize;
  static const Cstring ms_sShoeboxOrig;
  static const Cstring ms_sShoeboxDir;
  static const Cstring ms_sCog1;
  static const Cstring ms_sCog2;
  static const Cstring ms_sFint;
  static const Cstring ms_sEqual;
  static const Cstring ms_sSemiNew;
  static const Cstring ms_sStarta;
  static const Cstring ms_sStartb;
  static const Cstring ms_sStart;
  static const Cstring ms_sEnd;

  // Most bytes a file's header may claim or hold, for every reader and
  // every kind of input (regular file, pipe, FIFO): 8192 blocks of 512
  // bytes, far above real headers (a few tens of blocks; 50,000 native
  // keywords take about 1 MiB) and within the room the bound on unpacked
  // copies of compressed images leaves for a header.  A larger claim is
  // refused before anything is allocated.  A header's keywords cost some
  // hundred bytes of memory each, so a header of this many bytes of the
  // shortest keywords reads in a few hundred megabytes.
  static constexpr long long ms_llMaxHeaderBytes = 4LL << 20;

  // Class verbosity level (1 at start).
  static int ms_nVerbose;

  // Readers called by nRead; replaceable by tests.
  static Cimage_header_readers ms_oReaders;
  static const Cimage_header_readers ms_oDefaultReaders;

  // Construction and copying.
  Cimage_header();
  Cimage_header(const Cimage_header& oOther);
  explicit Cimage_header(const Cstring& rsName);  // reads a header file
  explicit Cimage_header(const char* pcText);     // parses header text
  ~Cimage_header();
  Cimage_header& operator=(const Cimage_header& oOther);

  int nEmpty();

  // State and small accessors.
  eImage_header_states eGetState() const { return m_eThe_State; }
  void vSetState(eImage_header_states eState) { m_eThe_State = eState; }
  bool bIsAvailable() const { return m_eThe_State == eImage_header_available_state; }
  void vSetEnvironmentOverride(bool bAllow) { m_bAllowEnvironmentOverride = bAllow; }
  void vSetFilename(const Cstring& rsName) { m_sFilename = rsName; }

  // Lookup and existence.
  bool bKeywordExists(const Cstring& rsKeyword) const;
  int nGetValue(const Cstring& rsKeyword, Cstring* psValue);
  int nGetDimensions(int* pnDim0, int* pnDim1);
  int nGetImageSize();
  eImage_data_types eGetImageDataType();

  // Typed lookups.
  int nGetValue(const Cstring& rsKeyword, bool* pbValue);
  int nGetValue(const Cstring& rsKeyword, int* pnValue);
  int nGetValue(const Cstring& rsKeyword, long* plValue);
  int nGetValue(const Cstring& rsKeyword, float* pfValue);
  int nGetValue(const Cstring& rsKeyword, double* pdValue);
  int nGetValue(const Cstring& rsKeyword, int nNum, Cstring* psValue);
  int nGetValue(const Cstring& rsKeyword, int nNum, bool* pbValue);
  int nGetValue(const Cstring& rsKeyword, int nNum, int* pnValue);
  int nGetValue(const Cstring& rsKeyword, int nNum, long* plValue);
  int nGetValue(const Cstring& rsKeyword, int nNum, float* pfValue);
  int nGetValue(const Cstring& rsKeyword, int nNum, double* pdValue);
  // Whole arrays, all or nothing: the lookup's status when the keyword
  // cannot be read (2 when absent), -1 when the value holds fewer than nNum
  // elements, 1 when an element is not a number, 0 when all nNum were
  // converted (also for nNum of 0 or less).  Only on 0 are the outputs
  // written; the elements are taken as nGetValue takes them.
  int nGetWholeArray(const Cstring& rsKeyword, int nNum, int* pnValue);
  int nGetWholeArray(const Cstring& rsKeyword, int nNum, long* plValue);
  int nGetWholeArray(const Cstring& rsKeyword, int nNum, float* pfValue);
  int nGetWholeArray(const Cstring& rsKeyword, int nNum, double* pdValue);
  int nGetValue(const Cstring& rsKeyword, std::vector<int>& vecValues,
                const char* pcSeparators);
  int nGetValue(const Cstring& rsKeyword, std::vector<double>& vecValues,
                const char* pcSeparators);

  // Adding: an existing keyword keeps its value.
  int nAddValue(const Cstring& rsKeyword, const Cstring& rsValue);
  int nAddValue(const Cstring& rsKeyword, const char* pcValue);
  int nAddValue(const Cstring& rsKeyword, bool bValue);
  int nAddValue(const Cstring& rsKeyword, int nValue);
  int nAddValue(const Cstring& rsKeyword, long lValue);
  int nAddValue(const Cstring& rsKeyword, int nValue, int nWid);
  int nAddValue(const Cstring& rsKeyword, long lValue, int nWid);
  int nAddValue(const Cstring& rsKeyword, float fValue);
  int nAddValue(const Cstring& rsKeyword, double dValue);
  int nAddValue(const Cstring& rsKeyword, float fValue, int nDec);
  int nAddValue(const Cstring& rsKeyword, double dValue, int nDec);
  int nAddValue(const Cstring& rsKeyword, int nNum, const bool* pbValue);
  int nAddValue(const Cstring& rsKeyword, int nNum, const int* pnValue);
  int nAddValue(const Cstring& rsKeyword, int nNum, const long* plValue);
  int nAddValue(const Cstring& rsKeyword, int nNum, const float* pfValue);
  int nAddValue(const Cstring& rsKeyword, int nNum, const double* pdValue);
  int nAddValue(const Cstring& rsKeyword, int nNum, const Cstring* psValue);
  int nAddValue(const Cstring& rsKeyword, int nNum, const int* pnValue, int nWid);
  int nAddValue(const Cstring& rsKeyword, int nNum, const float* pfValue, int nDec);
  int nAddValue(const Cstring& rsKeyword, int nNum, const double* pdValue, int nDec);

  // Replacing: the keyword is deleted, then added.
  int nReplaceValue(const Cstring& rsKeyword, const Cstring& rsValue);
  int nReplaceValue(const Cstring& rsKeyword, const char* pcValue);
  int nReplaceValue(const Cstring& rsKeyword, bool bValue);
  int nReplaceValue(const Cstring& rsKeyword, int nValue);
  int nReplaceValue(const Cstring& rsKeyword, long lValue);
  int nReplaceValue(const Cstring& rsKeyword, int nValue, int nWid);
  int nReplaceValue(const Cstring& rsKeyword, long lValue, int nWid);
  int nReplaceValue(const Cstring& rsKeyword, float fValue);
  int nReplaceValue(const Cstring& rsKeyword, double dValue);
  int nReplaceValue(const Cstring& rsKeyword, float fValue, int nDec);
  int nReplaceValue(const Cstring& rsKeyword, double dValue, int nDec);
  int nReplaceValue(const Cstring& rsKeyword, int nNum, const bool* pbValue);
  int nReplaceValue(const Cstring& rsKeyword, int nNum, const int* pnValue);
  int nReplaceValue(const Cstring& rsKeyword, int nNum, const long* plValue);
  int nReplaceValue(const Cstring& rsKeyword, int nNum, const float* pfValue);
  int nReplaceValue(const Cstring& rsKeyword, int nNum, const double* pdValue);
  int nReplaceValue(const Cstring& rsKeyword, int nNum, const Cstring* psValue);
  int nReplaceValue(const Cstring& rsKeyword, int nNum, const int* pnValue, int nWid);
  int nReplaceValue(const Cstring& rsKeyword, int nNum, const float* pfValue, int nDec);
  int nReplaceValue(const Cstring& rsKeyword, int nNum, const double* pdValue, int nDec);

  int nDelete(const Cstring& rsKeyword);

  // Masks: ";"-separated wildcard patterns.
  int nFindKeywordMask(const Cstring& rsMask, std::vector<Cstring>& vecKeywords);
  int nDeleteMask(const Cstring& rsMask);
  int nCopyMask(Cimage_header& oSource, const Cstring& rsMask);
  int nCopyMask(const Cstring& rsText, const Cstring& rsMask);
  int nCopyMask(Cimage_header& oSource, const Cstring& rsMasks,
                const Cstring& rsPrefixOut);

  // Dictionaries.
  int nReplaceValueDictionary(Cstring sDictionary, Cstring sName, Cstring sValue,
                              int nIndex = 0, Cstring sPrefix = "");
  int nReplaceValueDictionary(Cstring sDictionary, Cstring sName, double dValue,
                              int nIndex = 0, Cstring sPrefix = "");
  int nReplaceValueDictionary(Cstring sDictionary, Cstring sName, int nValue,
                              int nIndex = 0, Cstring sPrefix = "");
  int nGetValueDictionary(Cstring sDictionary, Cstring sName, Cstring& sValue,
                          int nIndex = 0, Cstring sPrefix = "");
  int nGetValueDictionary(Cstring sDictionary, Cstring sName, double& dValue,
                          int nIndex = 0, Cstring sPrefix = "");
  int nGetValueDictionary(Cstring sDictionary, Cstring sName, int& nValue,
                          int nIndex = 0, Cstring sPrefix = "");
  int nGetDictionaryNames(Cstring sDictionary, std::vector<Cstring>& vecNames);
  int nClearDictionary(Cstring sDictionary, Cstring sPattern);

  // Utilities.
  static bool bIsKeywordValid(const Cstring& rsKeyword);
  static bool bIsValueValid(const Cstring& rsValue);
  static void vHeapSort(int nNum, Cstring** ppsStrings);
  static void vSetVerbose(int nVerbose) { ms_nVerbose = nVerbose; }
  static int nGetVerbose() { return ms_nVerbose; }

  // Text form, files and recognition.
  int nParse(Cstring& rsText, bool bBuild);
  static bool bTextHasEnd(const Cstring& rsText);
  int nRead(int* pnUnit, const Cstring& rsName = "", const Cstring& rsOrigName = "");
  int nWrite(int* pnUnit);
  int nWrite(const Cstring& rsName);
  int nList();
  static Cstring sGetFormatTypeName(eImage_format_types eType);
  static eImage_format_types enGetFormatTypeByName(const Cstring& rsName);
  eImage_format_types enGetOriginalFormat();


 private:
  // Total header length of the text that nParse would build.
  int nComputeLength() const;
  void vInitValues();
  int nParseText(const char* pcText, size_t nLength);
};
