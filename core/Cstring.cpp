// NQSString: the object, the buffer pool, construction, the assign and append
// families with their number formats, comparison and concatenation.
#include "Cstring.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace {

// The bin number is the base-2 logarithm of the buffer's byte count, so bin 13 holds buffers of 1
// << 13 = 8192 bytes, the same limit as kLargestPooled; the two must change together.
constexpr int kLargestBin = 13;            // 8192-byte buffers
constexpr size_t kLargestPooled = 8192;    // above this, buffers are exact
constexpr size_t kSmallest = size_t(1) << gs_Cstring_Minimal_Alloc_Log2;

// True when p points into the buffer [pcBuf, pcBuf + nBytes).
bool bPointsInto(const char* p, const char* pcBuf, size_t nBytes) {
  // The built-in < and <= give no dependable order for pointers into different arrays; std::less
  // and std::less_equal give a total order, so the test also holds for a source outside the
  // buffer.
  std::less_equal<const char*> le;
  std::less<const char*> lt;
  return p && pcBuf && le(pcBuf, p) && lt(p, pcBuf + nBytes);
}

// Number of decimal digits of a magnitude (1 for 0).
int nDigits(unsigned long ul) {
  int n = 1;
  while (ul >= 10) {
    ul /= 10;
    ++n;
  }
  return n;
}

// Minimum width of a fixed-point double with nDecimal decimals; bExtra adds
// the one leading blank that assign gives values of magnitude 1 or more.
long long llDoubleWidth(double d, int nDecimal, bool bExtra) {
  // With 4 decimals, 123.45 gets 4 + 2 + 2 = 8, exactly "123.4500", and bExtra makes it 9, hence
  // one leading blank. Below 1 the width is the decimals plus "0.", and bExtra has no effect: 0.5
  // gives 6 for "0.5000". The result is only a printf minimum, so a value that rounds up to one
  // more digit (9.99999 to "10.0000") is not cut; it uses up the blank.
  long long w;
  double a = std::fabs(d);
  if (a < 1.0) {
    w = static_cast<long long>(nDecimal) + 2;
  } else {
    w = static_cast<long long>(nDecimal) + static_cast<long long>(std::floor(std::log10(a))) +
        (bExtra ? 3 : 2);
  }
  if (d < 0.0) ++w;
  return w;
}

// snprintf into a growing buffer; the text is handed to pfnUse.
template <typename Fn, typename... Args>
void vFormat(Fn pfnUse, const char* pcFormat, Args... args) {
  char acSmall[128];
  // snprintf returns the length the whole text needs without its terminator, even when it did not
  // fit. A text of 127 characters therefore still fits acSmall, while one of 128 is formatted
  // again into a buffer of exactly 129 bytes.
  int n = std::snprintf(acSmall, sizeof(acSmall), pcFormat, args...);
  if (n < 0) {
    pfnUse("", 0);
    return;
  }
  if (static_cast<size_t>(n) < sizeof(acSmall)) {
    // The text lives only until vFormat returns, so pfnUse has to copy it and not keep the
    // pointer.
    pfnUse(acSmall, static_cast<size_t>(n));
    return;
  }
  std::unique_ptr<char[]> pcBig(new char[static_cast<size_t>(n) + 1]);
  std::snprintf(pcBig.get(), static_cast<size_t>(n) + 1, pcFormat, args...);
  pfnUse(pcBig.get(), static_cast<size_t>(n));
}

// printf takes the width of a "*" as an int, so the long long sum is brought into that range
// before it is passed on.
int nClampWidth(long long w) {
  if (w < 0) return 0;
  if (w > INT_MAX / 2) return INT_MAX / 2;
  return static_cast<int>(w);
}

// Never returns: the message goes to standard output, is flushed, and the process ends with status
// 1. pcSource has to be readable until then, which is why assign hands over a private copy.
[[noreturn]] void vPositionFatal(const char* pcWhat, const char* pcSource) {
  std::fputs("Position out of range when trying to ", stdout);
  std::fputs(pcWhat, stdout);
  std::fputs(":\n", stdout);
  std::fputs(pcSource ? pcSource : "", stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  std::exit(1);
}

}  // namespace

// ---------------------------------------------------------------------------
// The pool
// ---------------------------------------------------------------------------

int NQSString::nGetBin(int nSize) {
  // Sizes outside 8192 and the smallest allocation have no bin; callers take -1 as "delete this
  // buffer, do not pool it".
  if (nSize < static_cast<int>(kSmallest) || nSize > static_cast<int>(kLargestPooled)) return -1;
  int b = 0;
  while ((nSize >> (b + 1)) != 0) ++b;
  // This is the logarithm rounded down: 128 gives 7, and 200 would give 7 too. Rounding down keeps
  // the promise that a buffer in bin b holds at least 1 << b bytes; the sizes nExpand makes for
  // the pool are exact powers of two.
  return b;
}

// Takes the first buffer of a bin, or gives nullptr when it has none; the caller then owns the
// buffer, whose bytes are left over from its last use. All bins lie one after another in
// ms_apcFreeBins, each described by its start and its count. With two buffers in bin 3 and one in
// bin 4 the starts are 0 and 2; taking one from bin 3 moves the other two down a slot, and bin 4
// then starts at 1.
char* NQSString::pcFreeFromBin(int nBin) {
  if (nBin < 0 || nBin >= gs_Cstring_Free_Bins) return nullptr;
  if (ms_anFreeBinsCount[nBin] <= 0) return nullptr;
  int nSlot = ms_anFreeBinsStart[nBin];
  char* pc = ms_apcFreeBins[nSlot];
  for (int i = nSlot; i + 1 < ms_nFreeCount; ++i) ms_apcFreeBins[i] = ms_apcFreeBins[i + 1];
  --ms_anFreeBinsCount[nBin];
  // Empty bins are moved along as well, so that their start is right when a buffer is next put
  // into them.
  for (int b = nBin + 1; b < gs_Cstring_Free_Bins; ++b) --ms_anFreeBinsStart[b];
  --ms_nFreeCount;
  ms_apcFreeBins[ms_nFreeCount] = nullptr;
  return pc;
}

namespace {

// Releases a thread's pool when the thread ends.  Made when the thread
// first pools a buffer; the main thread's runs at exit, before the static
// strings go (which the pool then takes again, and the last of which
// releases it).
struct CpoolAtThreadEnd {
  ~CpoolAtThreadEnd() { NQSString::vFreeDelete(); }
};
// A plain bool has no destructor, so it can still be read after t_oRelease is gone. Strings
// destroyed later in the thread then find it true and do not pass the declaration of the dead
// object again.
thread_local bool t_bReleaseAtEnd = false;

}  // namespace

// Returns 0 when the pool has taken the buffer over, and 1 when it has not and the caller must
// delete it. The buffer must hold at least 1 << nBin bytes, since nExpand relies on that size when
// it takes it out again.
int NQSString::nInsertInBin(char* pcPointer, int nBin) {
  if (!pcPointer || nBin < 0 || nBin >= gs_Cstring_Free_Bins) return 1;
  if (!t_bReleaseAtEnd) {
    t_bReleaseAtEnd = true;
    // A thread_local inside a function is constructed when control first reaches it, and that is
    // also what registers its destructor for the end of the thread.
    static thread_local CpoolAtThreadEnd t_oRelease;
    (void)t_oRelease;
  }
  if (ms_nFreeCount >= gs_Cstring_Max_Free) {
    // A full pool makes room only for a bin that is short of buffers. One buffer of the fullest
    // bin is given up for it, and only if that bin stays at or above the minimum, so many buffers
    // of one size cannot crowd out the others.
    if (ms_anFreeBinsCount[nBin] >= gs_Cstring_Minimal_Of_Each_Type) return 1;
    int nFullest = 0;
    for (int b = 1; b < gs_Cstring_Free_Bins; ++b)
      if (ms_anFreeBinsCount[b] > ms_anFreeBinsCount[nFullest]) nFullest = b;
    if (ms_anFreeBinsCount[nFullest] <= gs_Cstring_Minimal_Of_Each_Type) return 1;
    delete[] pcFreeFromBin(nFullest);
  }
  // Read after the eviction, which may have moved this bin's start down by one.
  int nSlot = ms_anFreeBinsStart[nBin];
  for (int i = ms_nFreeCount; i > nSlot; --i) ms_apcFreeBins[i] = ms_apcFreeBins[i - 1];
  // The buffer goes to the front of its bin, where pcFreeFromBin takes from, so the last one
  // returned is the first one used again.
  ms_apcFreeBins[nSlot] = pcPointer;
  ++ms_anFreeBinsCount[nBin];
  for (int b = nBin + 1; b < gs_Cstring_Free_Bins; ++b) ++ms_anFreeBinsStart[b];
  ++ms_nFreeCount;
  return 0;
}

// Leaves a consistent empty pool, not a closed one: later strings can put buffers into it again.
void NQSString::vFreeDelete() {
  for (int i = 0; i < ms_nFreeCount; ++i) {
    delete[] ms_apcFreeBins[i];
    ms_apcFreeBins[i] = nullptr;
  }
  for (int b = 0; b < gs_Cstring_Free_Bins; ++b) {
    ms_anFreeBinsStart[b] = 0;
    ms_anFreeBinsCount[b] = 0;
  }
  ms_nFreeCount = 0;
}

// Makes room for nRequestedSize characters and a terminator, keeping the present text. It always
// returns 1; a failed allocation throws before the string's members are changed.
int NQSString::nExpand(size_t nRequestedSize) {
  // The comparison is strict, so a request equal to m_ReservedLength still moves the text to
  // another buffer. vAssignBytes and vAppendBytes test for the same limit to know whether their
  // source is about to move; the three must agree. A request of 0 always goes on, which gives a
  // new string its first buffer and lets an emptied one drop a large buffer.
  if (nRequestedSize > 0 && m_ReservedLength > nRequestedSize) return 1;

  size_t nSize = nRequestedSize + 1;
  if (nSize < kSmallest) nSize = kSmallest;

  char* pcNew = nullptr;
  if (nSize > kLargestPooled) {
    pcNew = new char[nSize];
  } else {
    // A request for 100 characters needs 101 bytes, so b becomes 7 and the buffer 128 bytes. If
    // bin 7 is empty, a 256-byte buffer from bin 8 is used before anything is allocated.
    int b = gs_Cstring_Minimal_Alloc_Log2;
    while ((size_t(1) << b) < nSize) ++b;
    nSize = size_t(1) << b;
    pcNew = pcFreeFromBin(b);
    if (!pcNew && b + 1 <= kLargestBin) {
      pcNew = pcFreeFromBin(b + 1);
      // The true size has to be recorded: m_ReservedLength comes from it, and it later decides
      // which bin the buffer goes back to.
      if (pcNew) nSize = size_t(1) << (b + 1);
    }
    if (!pcNew) pcNew = new char[nSize];
  }

  char* pcOld = m_pcString;
  size_t nOldReserved = m_ReservedLength;
  m_ReservedLength = nSize - 1;
  // Never copy more than the new buffer holds (an empty request shrinks the
  // buffer to 8 bytes).
  if (m_Length > m_ReservedLength) m_Length = m_ReservedLength;
  if (pcOld && m_Length > 0) std::memcpy(pcNew, pcOld, m_Length);
  pcNew[m_Length] = '\0';
  m_pcString = pcNew;

  // Only now may the old buffer go, since its text has been copied; the pool can hand it to
  // another string, or it is deleted here. Buffers above 8192 bytes skip the pool.
  if (pcOld) {
    int nBin = (nOldReserved + 1 <= kLargestPooled) ? nGetBin(static_cast<int>(nOldReserved + 1)) : -1;
    if (nBin < 0 || nInsertInBin(pcOld, nBin) != 0) delete[] pcOld;
  }
  return 1;
}

// The members are cleared first because nExpand reads all three. Afterwards m_pcString points to a
// terminated buffer, which compare relies on when it passes it to strcmp without a test.
void NQSString::vCreate() {
  ++ms_nNumThis;
  m_Length = 0;
  m_ReservedLength = 0;
  m_pcString = nullptr;
  nExpand(0);
}

void NQSString::vDestroy() {
  --ms_nNumThis;
  // The last string to go deletes its own buffer and then the whole pool; putting the buffer into
  // the pool first would gain nothing. The count is held at 0 so that strings made later start
  // from a right value.
  if (ms_nNumThis <= 0) {
    ms_nNumThis = 0;
    delete[] m_pcString;
    vFreeDelete();
  } else if (m_pcString) {
    m_pcString[0] = '\0';
    int nBin = (m_ReservedLength + 1 <= kLargestPooled) ? nGetBin(static_cast<int>(m_ReservedLength + 1)) : -1;
    if (nBin < 0 || nInsertInBin(m_pcString, nBin) != 0) delete[] m_pcString;
  }
  m_pcString = nullptr;
  m_Length = 0;
  m_ReservedLength = 0;
}

// ---------------------------------------------------------------------------
// Byte-level helpers (safe when the source lies in this string's buffer)
// ---------------------------------------------------------------------------

void NQSString::vAssignBytes(const char* pc, size_t nCount) {
  // A source inside this string's own buffer needs care, as in s.assign(s, 2, 3). When the buffer
  // stays, memmove copes with the overlap: "abcdef" becomes "cde".
  if (nCount > 0 && bPointsInto(pc, m_pcString, m_ReservedLength + 1)) {
    if (m_ReservedLength > nCount) {
      // Stays in this buffer.
      std::memmove(m_pcString, pc, nCount);
      m_Length = nCount;
      m_pcString[m_Length] = '\0';
      return;
    }
    // Here nExpand would replace the buffer and give up the one the source lies in. The copy lies
    // outside it, so the call below takes the ordinary path and goes no deeper. A 7-character
    // string in an 8-byte buffer assigned to itself comes this way, as 7 > 7 is false.
    std::unique_ptr<char[]> pcCopy(new char[nCount]);
    std::memcpy(pcCopy.get(), pc, nCount);
    vAssignBytes(pcCopy.get(), nCount);
    return;
  }
  m_Length = 0;  // the old characters are not kept
  nExpand(nCount);
  if (nCount > 0) std::memcpy(m_pcString, pc, nCount);
  m_Length = nCount;
  m_pcString[m_Length] = '\0';
}

void NQSString::vAppendBytes(const char* pc, size_t nCount) {
  // Returning here also keeps nExpand from seeing a request of 0, which would swap the reserved
  // buffer of an empty string for a small one.
  if (nCount == 0) return;
  // Appending a 5-character string to itself needs 10: with 7 reserved the source is copied first,
  // with 15 the buffer stays and the source can be read in place.
  if (bPointsInto(pc, m_pcString, m_ReservedLength + 1) && m_ReservedLength <= m_Length + nCount) {
    // The buffer is about to move: copy the source first.
    std::unique_ptr<char[]> pcCopy(new char[nCount]);
    std::memcpy(pcCopy.get(), pc, nCount);
    vAppendBytes(pcCopy.get(), nCount);
    return;
  }
  nExpand(m_Length + nCount);
  std::memmove(m_pcString + m_Length, pc, nCount);
  m_Length += nCount;
  m_pcString[m_Length] = '\0';
}

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------

NQSString::NQSString() { vCreate(); }

// Serves as the copy constructor too, as in operator+. As in every constructor here, vCreate has
// to come before assign, which works on the members it sets up.
NQSString::NQSString(const NQSString& s, int nPosition, int nLength) {
  vCreate();
  assign(s, nPosition, nLength);
}

NQSString::NQSString(const char* pc, int nLength) {
  vCreate();
  assign(pc, nLength);
}

NQSString::NQSString(char c, int nRepetitions) {
  vCreate();
  assign(c, nRepetitions);
}

NQSString::NQSString(short n, int nFieldWidth) {
  vCreate();
  assign(static_cast<long>(n), nFieldWidth);
}

NQSString::NQSString(int n, int nFieldWidth) {
  vCreate();
  assign(static_cast<long>(n), nFieldWidth);
}

NQSString::NQSString(long n, int nFieldWidth) {
  vCreate();
  assign(n, nFieldWidth);
}

// Has its own path instead of going through long, so values above LONG_MAX keep their meaning.
NQSString::NQSString(unsigned long n, int nFieldWidth) {
  vCreate();
  assign(n, nFieldWidth);
}

NQSString::NQSString(float d, int nFieldWidth, int nDecimal) {
  vCreate();
  assign(static_cast<double>(d), nFieldWidth, nDecimal);
}

NQSString::NQSString(double d, int nFieldWidth, int nDecimal) {
  vCreate();
  assign(d, nFieldWidth, nDecimal);
}

NQSString::~NQSString() { vDestroy(); }

// ---------------------------------------------------------------------------
// Operators
// ---------------------------------------------------------------------------

NQSString& NQSString::operator=(const NQSString& s) {
  if (&s == this) return *this;
  return assign(s, 0, -1);
}
NQSString& NQSString::operator=(char c) { return assign(c, 1); }
NQSString& NQSString::operator=(const char* pc) { return assign(pc, -1); }
NQSString& NQSString::operator=(short n) { return assign(static_cast<long>(n), 0); }
NQSString& NQSString::operator=(int n) { return assign(static_cast<long>(n), 0); }
NQSString& NQSString::operator=(long n) { return assign(n, 0); }
// Floating-point values get 4 decimals and no minimum field, yet = and += differ by a blank: s =
// 2.5 gives " 2.5000", while s += 2.5 adds "2.5000".
NQSString& NQSString::operator=(float d) { return assign(static_cast<double>(d), 0, 4); }
NQSString& NQSString::operator=(double d) { return assign(d, 0, 4); }

NQSString& NQSString::operator+=(const NQSString& s) { return append(s, 0, -1); }
NQSString& NQSString::operator+=(char c) { return append(c, 1); }
NQSString& NQSString::operator+=(const char* pc) { return append(pc, -1); }
NQSString& NQSString::operator+=(short n) { return append(static_cast<long>(n), 0); }
NQSString& NQSString::operator+=(int n) { return append(static_cast<long>(n), 0); }
NQSString& NQSString::operator+=(long n) { return append(n, 0); }
NQSString& NQSString::operator+=(float d) { return append(static_cast<double>(d), 0, 4); }
NQSString& NQSString::operator+=(double d) { return append(d, 0, 4); }

// An index outside the text, the terminator's place included, reads as '\0', so a loop can run
// until it meets that.
char NQSString::GetAt(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= m_Length) return '\0';
  return m_pcString[i];
}

// Writes outside the text are ignored: SetAt neither lengthens a string nor overwrites its
// terminator.
void NQSString::SetAt(int i, char c) {
  if (i < 0 || static_cast<size_t>(i) >= m_Length) return;
  m_pcString[i] = c;
}

// ---------------------------------------------------------------------------
// assign
// ---------------------------------------------------------------------------

NQSString& NQSString::assign(const NQSString& s, int nPosition, int nLength) {
  // An empty source is dealt with before the range test, so any position in it gives an empty
  // string and not a fatal error.
  if (s.m_Length == 0) {
    vAssignBytes("", 0);
    return *this;
  }
  // A position equal to the length is allowed and gives an empty string: in "abc" position 3 is
  // valid, and 4 ends the process.
  if (nPosition < 0 || static_cast<size_t>(nPosition) > s.m_Length) {
    // The message shows the source, which may be this string itself.
    std::unique_ptr<char[]> pcSource(new char[s.m_Length + 1]);
    std::memcpy(pcSource.get(), s.m_pcString, s.m_Length + 1);
    vAssignBytes("", 0);
    vPositionFatal("assign", pcSource.get());
  }
  size_t nAvail = s.m_Length - static_cast<size_t>(nPosition);
  // A negative length means the rest of the source, and a longer one is cut to what is there: 10
  // characters from position 7 with length 5 give 3.
  size_t nCount = (nLength < 0 || static_cast<size_t>(nLength) > nAvail) ? nAvail : static_cast<size_t>(nLength);
  vAssignBytes(s.m_pcString + nPosition, nCount);
  return *this;
}

NQSString& NQSString::assign(const char* pc, int nLength) {
  if (!pc) {
    vAssignBytes("", 0);
    return *this;
  }
  // With a length given, strnlen reads no further than that many bytes, so pc needs no terminator
  // within them; a shorter text ends at its own.
  size_t nCount = (nLength < 0) ? std::strlen(pc) : strnlen(pc, static_cast<size_t>(nLength));
  vAssignBytes(pc, nCount);
  return *this;
}

NQSString& NQSString::assign(char c, int nRepetitions) {
  if (nRepetitions <= 0 || c == '\0') {
    vAssignBytes("", 0);
    return *this;
  }
  // With the length at 0, nExpand has no old text to copy into the new buffer.
  m_Length = 0;
  nExpand(static_cast<size_t>(nRepetitions));
  std::memset(m_pcString, c, static_cast<size_t>(nRepetitions));
  m_Length = static_cast<size_t>(nRepetitions);
  m_pcString[m_Length] = '\0';
  return *this;
}

NQSString& NQSString::assign(int l, int nFieldWidth) { return assign(static_cast<long>(l), nFieldWidth); }

NQSString& NQSString::assign(long l, int nFieldWidth) {
  // Negating LONG_MIN as a long would overflow; the unsigned subtraction gives its magnitude. For
  // -42 the magnitude 42 has 2 digits, and the sign makes the width 3.
  unsigned long ulMag = (l < 0) ? 0UL - static_cast<unsigned long>(l) : static_cast<unsigned long>(l);
  int w = nDigits(ulMag) + (l < 0 ? 1 : 0);
  // nFieldWidth is a minimum: 42 in a field of 5 gets three leading blanks, and 12345 in a field
  // of 3 stays whole. A negative width never wins here, so printf does not see one and
  // left-justify.
  if (nFieldWidth > w) w = nFieldWidth;
  vFormat([this](const char* pc, size_t n) { vAssignBytes(pc, n); }, "%*ld", w, l);
  return *this;
}

NQSString& NQSString::assign(unsigned long ul, int nFieldWidth) {
  int w = nDigits(ul);
  if (nFieldWidth > w) w = nFieldWidth;
  vFormat([this](const char* pc, size_t n) { vAssignBytes(pc, n); }, "%*lu", w, ul);
  return *this;
}

NQSString& NQSString::assign(double d, int nFieldWidth, int nDecimal) {
  // printf takes a negative precision as none given and prints 6 decimals; here it means 0. A
  // negative width would left-justify, so it becomes 0 as well.
  int n = nDecimal < 0 ? 0 : nDecimal;
  int w = nFieldWidth < 0 ? 0 : nFieldWidth;
  // Infinities and NaN have no magnitude to size by; they take the C
  // library's text in the field width given.
  if (std::isfinite(d)) w = nClampWidth(std::max<long long>(w, llDoubleWidth(d, n, true)));
  vFormat([this](const char* pc, size_t nc) { vAssignBytes(pc, nc); }, "%*.*lf", w, n, d);
  return *this;
}

// ---------------------------------------------------------------------------
// append
// ---------------------------------------------------------------------------

NQSString& NQSString::append(const NQSString& s, int nPosition, int nLength) {
  if (s.m_Length == 0) return *this;
  // Unlike assign, this can pass the source's own text to the message, since nothing has been
  // cleared yet.
  if (nPosition < 0 || static_cast<size_t>(nPosition) > s.m_Length) vPositionFatal("append", s.m_pcString);
  size_t nAvail = s.m_Length - static_cast<size_t>(nPosition);
  size_t nCount = (nLength < 0 || static_cast<size_t>(nLength) > nAvail) ? nAvail : static_cast<size_t>(nLength);
  vAppendBytes(s.m_pcString + nPosition, nCount);
  return *this;
}

NQSString& NQSString::append(const char* pc, int nLength) {
  if (!pc) return *this;
  size_t nCount = (nLength < 0) ? std::strlen(pc) : strnlen(pc, static_cast<size_t>(nLength));
  vAppendBytes(pc, nCount);
  return *this;
}

NQSString& NQSString::append(char c, int nRepetitions) {
  if (nRepetitions <= 0) return *this;
  // nExpand keeps the present m_Length characters, so the new ones are written straight after
  // them.
  nExpand(m_Length + static_cast<size_t>(nRepetitions));
  std::memset(m_pcString + m_Length, c, static_cast<size_t>(nRepetitions));
  m_Length += static_cast<size_t>(nRepetitions);
  m_pcString[m_Length] = '\0';
  return *this;
}

NQSString& NQSString::append(int l, int nFieldWidth) { return append(static_cast<long>(l), nFieldWidth); }

NQSString& NQSString::append(long l, int nFieldWidth) {
  unsigned long ulMag = (l < 0) ? 0UL - static_cast<unsigned long>(l) : static_cast<unsigned long>(l);
  int w = nDigits(ulMag) + (l < 0 ? 1 : 0);
  if (nFieldWidth > w) w = nFieldWidth;
  vFormat([this](const char* pc, size_t n) { vAppendBytes(pc, n); }, "%*ld", w, l);
  return *this;
}

NQSString& NQSString::append(double d, int nFieldWidth, int nDecimal) {
  int n = nDecimal < 0 ? 0 : nDecimal;
  int w = nFieldWidth < 0 ? 0 : nFieldWidth;
  // Without the extra blank that assign allows for, a number joins the text directly: 2.5 with 1
  // decimal adds "2.5".
  if (std::isfinite(d)) w = nClampWidth(std::max<long long>(w, llDoubleWidth(d, n, false)));
  vFormat([this](const char* pc, size_t nc) { vAppendBytes(pc, nc); }, "%*.*lf", w, n, d);
  return *this;
}

// ---------------------------------------------------------------------------
// Comparison and concatenation
// ---------------------------------------------------------------------------

int NQSString::compare(const NQSString& s) const { return std::strcmp(m_pcString, s.m_pcString); }

// A null pointer compares as an empty string. The order is that of strcmp, byte by byte, not that
// of a locale.
int NQSString::compare(const char* pc) const { return std::strcmp(m_pcString, pc ? pc : ""); }

bool operator==(const NQSString& a, const NQSString& b) { return a.compare(b) == 0; }
bool operator==(const NQSString& a, const char* b) { return a.compare(b) == 0; }
bool operator==(const char* a, const NQSString& b) { return b.compare(a) == 0; }
bool operator!=(const NQSString& a, const NQSString& b) { return a.compare(b) != 0; }
bool operator!=(const NQSString& a, const char* b) { return a.compare(b) != 0; }
bool operator!=(const char* a, const NQSString& b) { return b.compare(a) != 0; }
bool operator<(const NQSString& a, const NQSString& b) { return a.compare(b) < 0; }
bool operator<(const NQSString& a, const char* b) { return a.compare(b) < 0; }
// With the C string on the left the operands are swapped, so the sign test is turned round: a < b
// is b.compare(a) > 0. The other mixed orderings below do the same.
bool operator<(const char* a, const NQSString& b) { return b.compare(a) > 0; }
bool operator>(const NQSString& a, const NQSString& b) { return a.compare(b) > 0; }
bool operator>(const NQSString& a, const char* b) { return a.compare(b) > 0; }
bool operator>(const char* a, const NQSString& b) { return b.compare(a) < 0; }
bool operator<=(const NQSString& a, const NQSString& b) { return a.compare(b) <= 0; }
bool operator<=(const NQSString& a, const char* b) { return a.compare(b) <= 0; }
bool operator<=(const char* a, const NQSString& b) { return b.compare(a) >= 0; }
bool operator>=(const NQSString& a, const NQSString& b) { return a.compare(b) >= 0; }
bool operator>=(const NQSString& a, const char* b) { return a.compare(b) >= 0; }
bool operator>=(const char* a, const NQSString& b) { return b.compare(a) <= 0; }

// Works on a copy, so a is unchanged; a null b adds nothing.
NQSString operator+(const NQSString& a, const char* b) {
  NQSString s(a);
  s.append(b, -1);
  return s;
}

NQSString operator+(const NQSString& a, const NQSString& b) {
  NQSString s(a);
  s.append(b, 0, -1);
  return s;
}

NQSString operator+(const char* a, const NQSString& b) {
  NQSString s(a);
  s.append(b, 0, -1);
  return s;
}

// ---------------------------------------------------------------------------
// Small extractors
// ---------------------------------------------------------------------------

NQSString NQSString::substr(int nPosition, int nLength) const { return NQSString(*this, nPosition, nLength); }

// The count goes to the constructor as a length: more than the string holds, or a negative n,
// gives the whole string.
NQSString NQSString::before(int n) const { return NQSString(*this, 0, n); }

NQSString NQSString::left(int n) const { return NQSString(*this, 0, n); }

// Here n is a position, so a negative one or one beyond the end of a non-empty string ends the
// process, while n equal to the length gives an empty string.
NQSString NQSString::from(int n) const { return NQSString(*this, n, -1); }

NQSString NQSString::after(int n) const {
  // Position INT_MAX + 1 lies beyond any string, as position -1 does; the
  // sum would overflow an int.
  if (n == INT_MAX) return NQSString(*this, -1, -1);
  // The character at n is left out: for "abcdef", after(2) gives "def", after(5) an empty string
  // and after(-1) the whole text.
  return NQSString(*this, n + 1, -1);
}
