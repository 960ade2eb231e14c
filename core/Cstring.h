// NQSString (type name Cstring): the byte-string class of the library.
//
// A string owns one heap buffer that always holds its characters followed by
// a NUL byte. Buffers of 8 to 8192 bytes are sized in powers of two and are
// recycled through one process-wide pool of at most 512 free buffers; the pool
// is emptied when the last live string is destroyed. The pool's bookkeeping is
// plain zero-initialised static data, so strings with static storage duration
// in any source file may be built before main, in any order.
//
// Positions are 0-based int indices; a search that finds nothing returns -1.
// A position outside the source of an assign or append (and of the cuts built
// on them: substr, from, after, the positional constructor) ends the process
// with status 1 after a message on standard output.
#pragma once

#include <cstddef>
#include <cstdio>
#include <iosfwd>
#include <utility>
#include <vector>

// Pool geometry.
constexpr int gs_Cstring_Free_Bins = 14;             // bins 0..13; bin b holds 2^b-byte buffers
constexpr int gs_Cstring_Max_Free = 512;             // slots of the free-buffer table
constexpr int gs_Cstring_Minimal_Alloc_Log2 = 3;     // smallest buffer: 8 bytes
constexpr int gs_Cstring_Minimal_Of_Each_Type = 10;  // a bin this full refuses when the pool is full

class NQSString {
 public:
  // ---- construction and destruction --------------------------------------
  NQSString();
  // Copy construction is this with position 0 and length -1.
  NQSString(const NQSString& s, int nPosition = 0, int nLength = -1);
  NQSString(const char* pc, int nLength = -1);
  // A single character builds a one-character string (not its code).
  NQSString(char c, int nRepetitions = 1);
  NQSString(short n, int nFieldWidth = 0);
  NQSString(int n, int nFieldWidth = 0);
  NQSString(long n, int nFieldWidth = 0);
  NQSString(unsigned long n, int nFieldWidth = 0);
  NQSString(float d, int nFieldWidth = 0, int nDecimal = 4);
  NQSString(double d, int nFieldWidth = 0, int nDecimal = 4);
  ~NQSString();

  // ---- assignment and appending operators --------------------------------
  NQSString& operator=(const NQSString& s);
  NQSString& operator=(char c);  // NUL gives the empty string
  NQSString& operator=(const char* pc);
  NQSString& operator=(short n);
  NQSString& operator=(int n);
  NQSString& operator=(long n);
  NQSString& operator=(float d);   // minimal width, 4 decimals
  NQSString& operator=(double d);  // minimal width, 4 decimals

  NQSString& operator+=(const NQSString& s);
  NQSString& operator+=(char c);  // appends one character (NUL too)
  NQSString& operator+=(const char* pc);
  NQSString& operator+=(short n);
  NQSString& operator+=(int n);
  NQSString& operator+=(long n);
  NQSString& operator+=(float d);
  NQSString& operator+=(double d);

  // ---- access --------------------------------------------------------------
  const char* string() const { return m_pcString; }
  operator const char*() const { return m_pcString; }
  int length() const { return static_cast<int>(m_Length); }
  int GetLength() const { return static_cast<int>(m_Length); }
  size_t reserved() const { return m_ReservedLength; }
  char GetAt(int i) const;          // NUL outside 0..length-1
  void SetAt(int i, char c);        // only inside the string

  // ---- assign / append family (a length of -1 means to the end) -----------
  NQSString& assign(const NQSString& s, int nPosition = 0, int nLength = -1);
  NQSString& assign(const char* pc, int nLength = -1);  // reads at most nLength bytes
  NQSString& assign(char c, int nRepetitions = 1);
  NQSString& assign(int l, int nFieldWidth = 0);  // as assign(long)
  NQSString& assign(long l, int nFieldWidth = 0);
  NQSString& assign(unsigned long ul, int nFieldWidth = 0);
  NQSString& assign(double d, int nFieldWidth = 0, int nDecimal = 4);

  NQSString& append(const NQSString& s, int nPosition = 0, int nLength = -1);
  NQSString& append(const char* pc, int nLength = -1);  // reads at most nLength bytes
  NQSString& append(char c, int nRepetitions = 1);
  NQSString& append(int l, int nFieldWidth = 0);  // as append(long)
  NQSString& append(long l, int nFieldWidth = 0);
  NQSString& append(double d, int nFieldWidth = 0, int nDecimal = 4);

  // ---- comparison (strcmp of the NUL-terminated texts) --------------------
  int compare(const NQSString& s) const;
  int compare(const char* pc) const;  // a null pointer compares as ""

  // ---- small extractors ----------------------------------------------------
  NQSString substr(int nPosition, int nLength = -1) const;
  NQSString before(int n) const;  // first n characters (all when n < 0 or too large)
  NQSString left(int n) const;    // same as before(int)
  NQSString from(int n) const;    // characters from position n
  NQSString after(int n) const;   // characters from position n + 1

  // ---- searching -----------------------------------------------------------
  int find(char c, int nPosition = 0) const;
  int find(const char* pc, int nPosition = 0, int nLength = -1) const;
  int find(const NQSString& s, int nPosition = 0) const;
  int nReverseFind(char c, int nPosition = -1) const;  // -1: from the last character
  int nReverseFind(const char* pc, int nPosition = -1, int nLength = -1) const;
  int nReverseFind(const NQSString& s, int nPosition = -1) const;
  int index(char c) const;
  int index(const char* pc) const;
  int index(const NQSString& s) const;
  bool contains(char c) const;
  bool contains(const char* pc) const;
  bool contains(const NQSString& s) const;

  // ---- cutting -------------------------------------------------------------
  NQSString through(char c) const;  // up to and including x; empty when absent
  NQSString through(const char* pc) const;
  NQSString through(const NQSString& s) const;
  NQSString right(char c) const;  // after the first x; empty when absent
  NQSString right(const char* pc) const;
  NQSString right(const NQSString& s) const;
  NQSString after(char c) const;  // same as right(x)
  NQSString after(const char* pc) const;
  NQSString after(const NQSString& s) const;
  NQSString left(char c) const;  // before the first x; whole string when absent
  NQSString left(const char* pc) const;
  NQSString left(const NQSString& s) const;
  NQSString before(char c) const;  // same as left(x)
  NQSString before(const char* pc) const;
  NQSString before(const NQSString& s) const;
  // From the first occurrence of pc on; when pc does not occur in a
  // non-empty string the process ends with the position message.
  NQSString from(const char* pc) const;
  NQSString Right(int n) const;  // last n characters; empty when n <= 0 or n > length

  // ---- editing in place ------------------------------------------------------
  NQSString& remove(int nPosition, int nLength);  // nLength < 0: to the end
  NQSString& remove(char c);
  NQSString& replace(int nPosition, int nLength, NQSString sNew);
  NQSString& replace(NQSString sToFind, int nStart, NQSString sNew);
  NQSString& upcase();
  NQSString& downcase();

  // ---- reading ---------------------------------------------------------------
  // One line of the file, newline included; 0 on success, 1 when the stream
  // was at its end or in error before reading, or on a read error.
  int nRead(FILE* pFIn);

  // ---- file-name parts (separators "/" and "\", no "$(" expansion) ---------
  NQSString sGetFilePath() const;
  NQSString sGetFileExt() const;
  NQSString sGetFileName() const;
  NQSString sGetFileTitle() const;
  void vAbbreviateFilePath(int cnMaxNumberOfFilePathChars);

  // ---- conversions -----------------------------------------------------------
  int nListToVector(std::vector<NQSString>& saArray, const char* pcListSeparators) const;
  int nListToVector(std::vector<int>& naArray, const char* pcListSeparators) const;
  int nListToVector(std::vector<double>& daArray, const char* pcListSeparators) const;
  int nListToVector(std::vector<double>& daArray, char cListSeparator) const;
  int nListToVectorOfPairs(std::vector<std::pair<int, int> >& vecPairsOfInts,
                           const char* pcListSeparators,
                           const char* pcPairSeparators) const;
  bool bIsNumeric() const;
  bool bParseFloat(float& fFloat) const;
  bool bMakeFloat(float fFloat, float fRoundError, int nMaxNumer, int nMaxDenom);

  // Wildcard match of the whole string against a pattern; defined with the
  // wildcard matcher (Stringreg).
  bool bRegularMatch(const NQSString& sPattern) const;

  // ---- the buffer pool (public for inspection) -----------------------------
  // Each thread has a pool of its own, so that a thread's strings never
  // touch another's (a program whose threads take turns in the library
  // still makes and drops strings in each of them); a buffer goes to the
  // pool of the thread that frees it.  A thread's pool is released when its
  // count of live strings falls to 0 and when the thread ends.
  // Plain zero-initialised data, seen as such wherever it is used: valid
  // before any dynamic initialisation (static strings of every source file
  // use it), with no initialisation function of its own.
  inline static thread_local int ms_anFreeBinsStart[gs_Cstring_Free_Bins] = {};  // first slot of each bin
  inline static thread_local int ms_anFreeBinsCount[gs_Cstring_Free_Bins] = {};  // free buffers per bin
  inline static thread_local char* ms_apcFreeBins[gs_Cstring_Max_Free] = {};     // all bins, in bin order
  inline static thread_local int ms_nNumThis = 0;    // strings made less strings dropped in this thread
  inline static thread_local int ms_nFreeCount = 0;  // free buffers held

  // Bin of a buffer of nSize bytes: floor(log2 nSize) for 8..8192, else -1.
  static int nGetBin(int nSize);
  // Takes the most recently inserted buffer of a bin; null when it is empty.
  static char* pcFreeFromBin(int nBin);
  // Offers a buffer (allocated with new char[2^nBin]) to a bin: 0 = kept,
  // 1 = refused (the caller still owns it).
  static int nInsertInBin(char* pcPointer, int nBin);
  // Deletes every pooled buffer and resets the pool.
  static void vFreeDelete();

 private:
  void vCreate();
  void vDestroy();
  // Makes room for nRequestedSize characters (plus the NUL); always 1.
  int nExpand(size_t nRequestedSize);

  // Replace / extend the characters with bytes that may lie in this string's
  // own buffer.
  void vAssignBytes(const char* pc, size_t nCount);
  void vAppendBytes(const char* pc, size_t nCount);
  // The stream readers gather a word or line first and assign it once, so
  // that a long one costs its length, not its length squared (every append
  // to a buffer above the pooled sizes moves the whole string).
  friend std::istream& operator>>(std::istream& oIstream, NQSString& sIn);
  friend std::istream& getline(std::istream& oIstream, NQSString& sIn, char cDelimiter);
  int nFindBytes(const char* pc, size_t nCount, int nPosition) const;
  int nReverseFindBytes(const char* pc, size_t nCount, int nPosition) const;

  size_t m_ReservedLength;  // capacity, not counting the NUL
  size_t m_Length;          // number of characters
  char* m_pcString;         // the owned buffer
};

typedef NQSString Cstring;

// ---- comparison operators (byte-wise, as compare) ---------------------------
bool operator==(const NQSString& a, const NQSString& b);
bool operator==(const NQSString& a, const char* b);
bool operator==(const char* a, const NQSString& b);
bool operator!=(const NQSString& a, const NQSString& b);
bool operator!=(const NQSString& a, const char* b);
bool operator!=(const char* a, const NQSString& b);
bool operator<(const NQSString& a, const NQSString& b);
bool operator<(const NQSString& a, const char* b);
bool operator<(const char* a, const NQSString& b);
bool operator>(const NQSString& a, const NQSString& b);
bool operator>(const NQSString& a, const char* b);
bool operator>(const char* a, const NQSString& b);
bool operator<=(const NQSString& a, const NQSString& b);
bool operator<=(const NQSString& a, const char* b);
bool operator<=(const char* a, const NQSString& b);
bool operator>=(const NQSString& a, const NQSString& b);
bool operator>=(const NQSString& a, const char* b);
bool operator>=(const char* a, const NQSString& b);

// ---- concatenation: a copy of the left operand with the right one appended --
NQSString operator+(const NQSString& a, const char* b);
NQSString operator+(const NQSString& a, const NQSString& b);
NQSString operator+(const char* a, const NQSString& b);

// ---- splitting and building ---------------------------------------------------
// Stores at most nMaxPieces non-empty pieces of sString, cut at any separator
// character, into sPieces[0..]; returns their number.
int split(const NQSString& sString, NQSString* sPieces, int nMaxPieces,
          const NQSString& sSeparators);
int split(const NQSString& sString, NQSString* sPieces, int nMaxPieces,
          const char* pcSeparators);
int splitcount(const NQSString& sString, const NQSString& sSeparators);
int splitcount(const NQSString& sString, const char* pcSeparators);
NQSString replicate(const char* pc, int nRepetitions);  // pc once when n <= 1
NQSString replicate(char c, int nRepetitions);          // empty when n <= 0 or c is NUL

// ---- stream reading -------------------------------------------------------------
// One white-space delimited word; a newline ending it is left in the stream.
std::istream& operator>>(std::istream& oIstream, NQSString& sIn);
// Characters up to the delimiter (consumed, not stored).
std::istream& getline(std::istream& oIstream, NQSString& sIn, char cDelimiter = '\n');
