// The string class: capacities, the buffer pool, number formats, the fatal
// position checks, aliasing, comparison and concatenation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Cstring.h"

namespace {

// Passing the length keeps zero bytes and makes a wrong length visible in the comparison.
std::string Str(const Cstring& s) { return std::string(s.string(), static_cast<size_t>(s.length())); }

// ---------------------------------------------------------------------------
// Capacities
// ---------------------------------------------------------------------------

TEST(CstringCapacity, NewStringHoldsSevenCharacters) {
  Cstring s;
  EXPECT_EQ(s.length(), 0);
  // The smallest buffer has 8 bytes, one of which is for the terminator.
  EXPECT_EQ(s.reserved(), 7u);
  EXPECT_STREQ(s.string(), "");
}

TEST(CstringCapacity, BufferSizesArePowersOfTwoUpTo8192ThenExact) {
  // The reserved count leaves out the terminator. Eight characters need 9 bytes and get 16, hence
  // 15. With 8191 the last power of two is just full, and 8192 characters get a buffer with no
  // spare room.
  struct Case {
    size_t nChars;
    size_t nReserved;
  } cases[] = {{0, 7},     {6, 7},     {7, 7},       {8, 15},     {15, 15},     {16, 31},
               {100, 127}, {5000, 8191}, {8191, 8191}, {8192, 8192}, {9000, 9000}};
  for (const Case& c : cases) {
    Cstring s;
    std::string text(c.nChars, 'q');
    s.assign(text.c_str(), -1);
    EXPECT_EQ(s.reserved(), c.nReserved) << c.nChars;
    EXPECT_EQ(Str(s), text);
  }
}

TEST(CstringCapacity, RequestEqualToCapacityTakesAFreshBufferOfTheSameSize) {
  Cstring s;
  // The address is kept only for comparison. The buffer behind it may be given back later, so it
  // must not be read through this pointer.
  const char* pcFirst = s.string();
  s = "abcdef";  // 6 characters fit in the 8-byte buffer
  EXPECT_EQ(s.string(), pcFirst);
  s = "abcdefg";  // 7 exchanges it for another 8-byte buffer
  // This needs the new buffer to be taken before the old one is given back. In the other order the
  // pool, which hands out the newest buffer first, could return the same address.
  EXPECT_NE(s.string(), pcFirst);
  EXPECT_EQ(s.reserved(), 7u);
  EXPECT_STREQ(s.string(), "abcdefg");
  s = "abcdefgh";
  EXPECT_EQ(s.reserved(), 15u);
}

TEST(CstringCapacity, GrowingKeepsTheCharacters) {
  Cstring s("abc");
  for (int i = 0; i < 2000; ++i) s += 'x';
  EXPECT_EQ(s.length(), 2003);
  // 2003 characters and the terminator need 2004 bytes, so the next power of two is 2048.
  EXPECT_EQ(s.reserved(), 2047u);
  EXPECT_EQ(Str(s.substr(0, 4)), "abcx");
  // Assigning an empty text returns to an 8-byte buffer.
  s = "";
  EXPECT_EQ(s.reserved(), 7u);
  EXPECT_EQ(s.length(), 0);
}

// ---------------------------------------------------------------------------
// The pool
// ---------------------------------------------------------------------------

// Every pool test starts from an empty pool. The strings alive elsewhere in the
// process hold their own buffers, so emptying the pool does not touch them.
class CstringPool : public ::testing::Test {
 protected:
  // The pool is static and shared by the whole process, so buffers left by earlier tests would
  // upset the exact counts checked here.
  void SetUp() override { Cstring::vFreeDelete(); }
  // Buffers that a test put in by hand are released here, so that they do not reach strings in
  // later tests.
  void TearDown() override { Cstring::vFreeDelete(); }

  // The free buffers of all bins lie in one array without gaps, in order of bin. Each bin starts
  // where the counts of the lower bins add up to, even when it is empty. With one buffer in bin 4
  // and two in bin 5, bin 5 starts at 1 and bin 6 at 3. Slots behind the total must be null.
  static void ExpectConsistent() {
    int nSum = 0;
    for (int b = 0; b < gs_Cstring_Free_Bins; ++b) {
      EXPECT_EQ(Cstring::ms_anFreeBinsStart[b], nSum) << "bin " << b;
      nSum += Cstring::ms_anFreeBinsCount[b];
    }
    EXPECT_EQ(nSum, Cstring::ms_nFreeCount);
    for (int i = 0; i < Cstring::ms_nFreeCount; ++i) EXPECT_NE(Cstring::ms_apcFreeBins[i], nullptr);
    for (int i = Cstring::ms_nFreeCount; i < gs_Cstring_Max_Free; ++i) EXPECT_EQ(Cstring::ms_apcFreeBins[i], nullptr);
  }
  // A buffer of bin n has 2 to the power n bytes. When the insertion returns 0 the pool owns it,
  // so nothing is deleted here. A failed ASSERT leaves only this helper, and the calling test goes
  // on.
  static void Fill(int nBin, int nCount) {
    for (int i = 0; i < nCount; ++i) ASSERT_EQ(Cstring::nInsertInBin(new char[size_t(1) << nBin], nBin), 0);
  }
};

TEST_F(CstringPool, BinOfASize) {
  // The bin is the power of two rounded down, so a buffer is never filed under a size it cannot
  // hold: 15 bytes belong to bin 3, not 4. Sizes below 8 or above 8192 have no bin.
  struct Case {
    int nSize, nBin;
  } cases[] = {{0, -1}, {7, -1}, {8, 3}, {15, 3}, {16, 4}, {4096, 12}, {8192, 13}, {8193, -1}, {9001, -1}};
  for (const Case& c : cases) EXPECT_EQ(Cstring::nGetBin(c.nSize), c.nBin) << c.nSize;
}

TEST_F(CstringPool, LiveCountFollowsConstructionAndDestruction) {
  // Strings with static lifetime, such as the one in this file, are counted too, so only the
  // difference can be tested.
  int nBefore = Cstring::ms_nNumThis;
  {
    Cstring a, b("x"), c(a);
    EXPECT_EQ(Cstring::ms_nNumThis, nBefore + 3);
  }
  EXPECT_EQ(Cstring::ms_nNumThis, nBefore);
}

TEST_F(CstringPool, DestroyedBufferIsReusedFirst) {
  const char* pcOld;
  {
    // Built with an 8-byte buffer that goes to the pool when the text needs 16.
    Cstring s("0123456789");
    pcOld = s.string();
    EXPECT_EQ(Cstring::ms_anFreeBinsCount[3], 1);
  }
  EXPECT_EQ(Cstring::ms_anFreeBinsCount[4], 1);
  EXPECT_EQ(Cstring::ms_nFreeCount, 2);
  // The newest buffer of a bin lies at the bin's start. The 8-byte buffer in bin 3 comes before
  // it, so this is slot 1.
  EXPECT_EQ(Cstring::ms_apcFreeBins[Cstring::ms_anFreeBinsStart[4]], pcOld);
  // Reading through the old pointer is valid only because the pool still holds the buffer and has
  // not deleted it.
  EXPECT_EQ(pcOld[0], '\0');  // handed back emptied
  // This string takes the 8-byte buffer first and then exchanges it for the 16-byte one, because
  // 10 characters need 11 bytes. That leaves bin 3 with one buffer again and bin 4 with none.
  Cstring t("abcdefghij");
  EXPECT_EQ(t.string(), pcOld);
  EXPECT_EQ(Cstring::ms_anFreeBinsCount[4], 0);
  EXPECT_EQ(Cstring::ms_anFreeBinsCount[3], 1);
  ExpectConsistent();
}

TEST_F(CstringPool, MostRecentlyInsertedBufferOfABinComesOutFirst) {
  char* a = new char[32];
  char* b = new char[32];
  char* c = new char[16];
  ASSERT_EQ(Cstring::nInsertInBin(a, 5), 0);
  // An insertion into a lower bin moves the start of the higher ones up by one: the array becomes
  // c, a. Then b goes in at the start of bin 5, which gives c, b, a.
  ASSERT_EQ(Cstring::nInsertInBin(c, 4), 0);
  ASSERT_EQ(Cstring::nInsertInBin(b, 5), 0);
  ExpectConsistent();
  EXPECT_EQ(Cstring::ms_anFreeBinsStart[5], 1);
  EXPECT_EQ(Cstring::ms_apcFreeBins[0], c);
  EXPECT_EQ(Cstring::ms_apcFreeBins[1], b);
  EXPECT_EQ(Cstring::ms_apcFreeBins[2], a);
  EXPECT_EQ(Cstring::pcFreeFromBin(5), b);
  EXPECT_EQ(Cstring::pcFreeFromBin(5), a);
  // An empty bin gives null, although the smaller buffer c is still in bin 4. Too small a buffer
  // is not offered in its place.
  EXPECT_EQ(Cstring::pcFreeFromBin(5), nullptr);
  EXPECT_EQ(Cstring::pcFreeFromBin(4), c);
  ExpectConsistent();
  // Buffers taken out of the pool belong to the caller again.
  delete[] a;
  delete[] b;
  delete[] c;
}

TEST_F(CstringPool, EmptyBinBorrowsFromTheNextLargerOne) {
  Fill(4, 1);
  Cstring s;  // wants 8 bytes; bin 3 is empty, bin 4 lends its 16-byte buffer
  EXPECT_EQ(s.reserved(), 15u);
  EXPECT_EQ(Cstring::ms_nFreeCount, 0);
  Fill(5, 1);
  Cstring t;  // neither bin 3 nor bin 4 has one: a new 8-byte buffer
  EXPECT_EQ(t.reserved(), 7u);
  // Borrowing reaches only one bin up, so the 32-byte buffer stays where it is.
  EXPECT_EQ(Cstring::ms_anFreeBinsCount[5], 1);
}

TEST_F(CstringPool, ExactBuffersAreNotPooled) {
  // Only the 8-byte buffer each string starts with is pooled.
  { Cstring s(std::string(9000, 'z').c_str()); }
  EXPECT_EQ(Cstring::ms_nFreeCount, 1);
  EXPECT_EQ(Cstring::ms_anFreeBinsCount[3], 1);
  { Cstring s(std::string(5000, 'z').c_str()); }
  // 5000 characters need an 8192-byte buffer, which still has a bin. The 8-byte buffer was taken
  // from bin 3 at the start and came back, so the total grows by one only.
  EXPECT_EQ(Cstring::ms_anFreeBinsCount[13], 1);
  EXPECT_EQ(Cstring::ms_nFreeCount, 2);
}

TEST_F(CstringPool, FullPoolRefusesABufferOfAClassHoldingTen) {
  Fill(4, 10);
  Fill(5, gs_Cstring_Max_Free - 10);
  ASSERT_EQ(Cstring::ms_nFreeCount, gs_Cstring_Max_Free);
  { Cstring s("0123456789"); }  // its 16-byte buffer is deleted
  EXPECT_EQ(Cstring::ms_anFreeBinsCount[4], 10);
  EXPECT_EQ(Cstring::ms_nFreeCount, gs_Cstring_Max_Free);
  char* pc = new char[16];
  // A return of 1 means that the pool did not take the buffer. The caller still owns it and has to
  // delete it.
  EXPECT_EQ(Cstring::nInsertInBin(pc, 4), 1);
  delete[] pc;
  ExpectConsistent();
}

TEST_F(CstringPool, FullPoolMakesRoomFromTheFullestClass) {
  // With nine buffers, bin 4 is still below the ten that would make a full pool refuse. Bin 5
  // holds all the others and is the fullest.
  Fill(4, 9);
  Fill(5, gs_Cstring_Max_Free - 9);
  char* pc = new char[16];
  EXPECT_EQ(Cstring::nInsertInBin(pc, 4), 0);
  EXPECT_EQ(Cstring::ms_anFreeBinsCount[4], 10);
  // Bin 5 gave up one buffer for the new one, so the total stays at the maximum.
  EXPECT_EQ(Cstring::ms_anFreeBinsCount[5], gs_Cstring_Max_Free - 10);
  // Bin 4 is the lowest occupied bin and starts at slot 0, where its newest buffer goes.
  EXPECT_EQ(Cstring::ms_apcFreeBins[0], pc);
  EXPECT_EQ(Cstring::ms_nFreeCount, gs_Cstring_Max_Free);
  ExpectConsistent();
}

TEST_F(CstringPool, FullestClassTieGoesToTheLowerBin) {
  // Two bins with half of the slots each make the pool full and leave no single fullest bin.
  Fill(5, gs_Cstring_Max_Free / 2);
  Fill(6, gs_Cstring_Max_Free / 2);
  Fill(3, 0);
  char* pc = new char[8];
  EXPECT_EQ(Cstring::nInsertInBin(pc, 3), 0);
  EXPECT_EQ(Cstring::ms_anFreeBinsCount[3], 1);
  EXPECT_EQ(Cstring::ms_anFreeBinsCount[5], gs_Cstring_Max_Free / 2 - 1);
  EXPECT_EQ(Cstring::ms_anFreeBinsCount[6], gs_Cstring_Max_Free / 2);
  ExpectConsistent();
}

TEST_F(CstringPool, FullPoolWhoseFullestClassHoldsTenRefuses) {
  // 14 classes of at most 10 cannot fill 512 slots, so the state is staged:
  // the refusal must leave everything untouched.
  Fill(3, 10);
  Fill(4, 9);
  int nSaved = Cstring::ms_nFreeCount;
  // Only 19 slots are really in use. Bin 4 with its nine could take another buffer, but the
  // fullest bin, bin 3, has no more than ten and gives none up.
  Cstring::ms_nFreeCount = gs_Cstring_Max_Free;
  char* pc = new char[16];
  EXPECT_EQ(Cstring::nInsertInBin(pc, 4), 1);
  EXPECT_EQ(Cstring::ms_anFreeBinsCount[3], 10);
  EXPECT_EQ(Cstring::ms_anFreeBinsCount[4], 9);
  // The true count must be back before ExpectConsistent runs, since that check expects a buffer in
  // each slot below the count.
  Cstring::ms_nFreeCount = nSaved;
  delete[] pc;
  ExpectConsistent();
}

TEST_F(CstringPool, LastLiveStringEmptiesThePoolAndALaterOneStartsANewPool) {
  Fill(4, 3);
  Fill(7, 2);
  // Stand in for the moment when only one string is left alive.
  int nSaved = Cstring::ms_nNumThis;
  // From here on only strings made in this test are counted, so the end of s brings the count to
  // 0, although strings elsewhere are still alive.
  Cstring::ms_nNumThis = 0;
  {
    Cstring s("last");
    EXPECT_EQ(Cstring::ms_nNumThis, 1);
  }
  EXPECT_EQ(Cstring::ms_nNumThis, 0);
  EXPECT_EQ(Cstring::ms_nFreeCount, 0);
  // Starts must be reset as well as counts, or the next pool would place its buffers at stale
  // slots.
  for (int b = 0; b < gs_Cstring_Free_Bins; ++b) {
    EXPECT_EQ(Cstring::ms_anFreeBinsCount[b], 0);
    EXPECT_EQ(Cstring::ms_anFreeBinsStart[b], 0);
  }
  {
    // With a alive the count falls from 2 to 1 when b ends, so b's buffer is pooled. The end of a
    // brings it to 0 and empties the pool once more.
    Cstring a("new");
    { Cstring b("pool"); }
    EXPECT_EQ(Cstring::ms_nFreeCount, 1);  // a new pool while a lives
  }
  EXPECT_EQ(Cstring::ms_nFreeCount, 0);
  // The strings that are really alive must be counted again, or their destruction would take the
  // count below zero.
  Cstring::ms_nNumThis = nSaved;
}

// A static string built before main, in whatever order the initialisers run.
Cstring s_sStatic("static keyword");

// SetUp has already emptied the pool at this point, so the test also shows that a living string
// keeps its buffer.
TEST_F(CstringPool, StaticStringsAreBuiltBeforeMain) { EXPECT_EQ(Str(s_sStatic), "static keyword"); }

// ---------------------------------------------------------------------------
// Construction, assignment and number formats
// ---------------------------------------------------------------------------

TEST(CstringNumbers, IntegerFormats) {
  // The width pads with blanks on the left and never cuts: 123 with width 1 stays "123". Zero and
  // negative widths add nothing. The limits expected in the last rows are those of a 64-bit long.
  struct Case {
    long l;
    int nWidth;
    const char* pcText;
  } cases[] = {{0, 0, "0"},          {-42, 5, "  -42"},    {123, 1, "123"},   {7, 3, "  7"},
               {-1, 0, "-1"},        {10, 0, "10"},        {99, 0, "99"},     {100, -5, "100"},
               {999999999999999L, 0, "999999999999999"},   {LONG_MAX, 0, "9223372036854775807"},
               {LONG_MIN, 0, "-9223372036854775808"}};
  for (const Case& c : cases) {
    Cstring s;
    s.assign(c.l, c.nWidth);
    EXPECT_EQ(Str(s), c.pcText) << c.l << " w " << c.nWidth;
    // The text in front shows that append formats integers just as assign does, without the
    // difference that floating values have.
    Cstring t("=");
    t.append(c.l, c.nWidth);
    EXPECT_EQ(Str(t), std::string("=") + c.pcText);
  }
  Cstring u;
  u.assign(0UL, 0);
  EXPECT_EQ(Str(u), "0");
  // This value does not fit a signed long, so it shows that the unsigned overload keeps its own
  // path.
  u.assign(ULONG_MAX, 0);
  EXPECT_EQ(Str(u), "18446744073709551615");
  u.assign(42UL, 4);
  EXPECT_EQ(Str(u), "  42");
}

TEST(CstringNumbers, FloatingFormats) {
  // assign gives values of magnitude 1 or more one leading blank; append does not.
  struct Case {
    // A digit gained by rounding takes the place of the leading blank: 9.99996 becomes "10.0000"
    // in both columns, while 1.5 gets " 1.5000" from assign. The blank comes before a minus sign.
    // With a width, both give the same text, as 1.5 in 10 places shows.
    double d;
    int nWidth, nDecimal;
    const char* pcAssign;
    const char* pcAppend;
  } cases[] = {
      {1.5, 0, 4, " 1.5000", "1.5000"},
      {0.5, 0, 4, "0.5000", "0.5000"},
      {-1.5, 0, 4, " -1.5000", "-1.5000"},
      {-0.5, 0, 4, "-0.5000", "-0.5000"},
      {9.99996, 0, 4, "10.0000", "10.0000"},  // carry into a new digit
      {0.99996, 0, 4, "1.0000", "1.0000"},
      {0.0, 0, 4, "0.0000", "0.0000"},
      {123.456, 0, 2, " 123.46", "123.46"},
      {1.5, 10, 2, "      1.50", "      1.50"},
      {2.5, 0, -3, "  2", " 2"},  // negative decimals count as 0
      {1e6, 0, 1, " 1000000.0", "1000000.0"},
  };
  for (const Case& c : cases) {
    Cstring s;
    s.assign(c.d, c.nWidth, c.nDecimal);
    EXPECT_EQ(Str(s), c.pcAssign) << c.d;
    Cstring t;
    t.append(c.d, c.nWidth, c.nDecimal);
    EXPECT_EQ(Str(t), c.pcAppend) << c.d;
  }
  Cstring s;
  // Plain assignment uses no width and four decimals.
  s = 2.0f;
  EXPECT_EQ(Str(s), " 2.0000");
  s = 0.25;
  EXPECT_EQ(Str(s), "0.2500");
  s += 1.5;
  // The second number comes from append and has no leading blank, so the two run together.
  EXPECT_EQ(Str(s), "0.25001.5000");
  EXPECT_EQ(Str(Cstring(1.5)), " 1.5000");
  EXPECT_EQ(Str(Cstring(1.5f, 0, 1)), " 1.5");
  EXPECT_EQ(Str(Cstring(3.25, 8, 2)), "    3.25");
}

TEST(CstringNumbers, HugeAndNonFiniteValues) {
  // Only the length is checked, since 1e300 has no exact double and its printed digits are not a 1
  // followed by zeros.
  Cstring s(1e300, 0, 2);
  EXPECT_EQ(s.length(), 1 + 301 + 3);  // the blank, 301 digits, ".00"
  EXPECT_EQ(s.GetAt(0), ' ');
  // Infinity gets no leading blank, but a width still pads non-finite values, as the nan below
  // shows.
  EXPECT_EQ(Str(Cstring(HUGE_VAL)), "inf");
  EXPECT_EQ(Str(Cstring(-HUGE_VAL)), "-inf");
  EXPECT_EQ(Str(Cstring(std::nan(""), 5)), "  nan");
}

TEST(CstringConstruction, ConstructorsAndOperators) {
  // The literal is an int, so the cast is needed to reach the overload for short.
  EXPECT_EQ(Str(Cstring(static_cast<short>(-7))), "-7");
  EXPECT_EQ(Str(Cstring(12, 4)), "  12");
  EXPECT_EQ(Str(Cstring(12L)), "12");
  EXPECT_EQ(Str(Cstring(12UL, 3)), " 12");
  EXPECT_EQ(Str(Cstring("abcdef", 3)), "abc");
  // The length is only a maximum: reading stops at the terminator after two characters.
  EXPECT_EQ(Str(Cstring("ab", 10)), "ab");
  EXPECT_EQ(Str(Cstring(static_cast<const char*>(nullptr))), "");
  // The arguments are source, position and length, so three characters are taken from position 2.
  EXPECT_EQ(Str(Cstring(Cstring("abcdef"), 2, 3)), "cde");
  EXPECT_EQ(Str(Cstring('-', 3)), "---");
  // A single character is a character, not its code.
  EXPECT_EQ(Str(Cstring('x')), "x");
  // This form compiles only while the constructor from a character is not explicit.
  Cstring sFromChar = 'y';
  EXPECT_EQ(Str(sFromChar), "y");

  Cstring s;
  s = 'c';
  EXPECT_EQ(Str(s), "c");
  // Assigning a NUL empties the string and does not store a zero byte.
  s = '\0';
  EXPECT_EQ(s.length(), 0);
  s = static_cast<short>(5);
  EXPECT_EQ(Str(s), "5");
  s = -12;
  EXPECT_EQ(Str(s), "-12");
  s = 123456789L;
  EXPECT_EQ(Str(s), "123456789");
  s = "text";
  s += 'x';
  s += "yz";
  s += 42;
  s += static_cast<short>(-1);
  s += 7L;
  s += Cstring("!");
  s += 0.5f;
  // The "-17" in the middle is -1 followed by 7, because numbers are appended without a separator.
  EXPECT_EQ(Str(s), "textxyz42-17!0.5000");
  s.append('q');
  EXPECT_EQ(Str(s.Right(1)), "q");
}

TEST(CstringConstruction, CharacterRepetitions) {
  Cstring s;
  s.assign('x', 0);
  EXPECT_EQ(s.length(), 0);
  s.assign('\0', 5);
  EXPECT_EQ(s.length(), 0);
  s.assign('x', 3);
  EXPECT_EQ(Str(s), "xxx");
  s.append('\0', 1);  // a NUL is a byte of the string
  EXPECT_EQ(s.length(), 4);
  EXPECT_EQ(s.GetAt(3), '\0');
  // A negative count appends nothing and leaves the length at 4, with the NUL counted in.
  s.append('y', -2);
  EXPECT_EQ(s.length(), 4);
}

TEST(CstringConstruction, MaximumLengthReadsNoFurther) {
  // A fixed-width field with no terminator, exactly as long as its width.
  std::unique_ptr<char[]> pcField(new char[4]);
  std::memcpy(pcField.get(), "ABCD", 4);
  Cstring s;
  // The array ends after D, so looking for a terminator behind it would read outside the array.
  // The maximum has to stop the scan first.
  s.assign(pcField.get(), 4);
  EXPECT_EQ(Str(s), "ABCD");
  s.append(pcField.get(), 2);
  EXPECT_EQ(Str(s), "ABCDAB");
  Cstring t(pcField.get(), 3);
  EXPECT_EQ(Str(t), "ABC");
}

TEST(CstringConstruction, AccessByIndex) {
  Cstring s("abc");
  EXPECT_EQ(s.GetAt(0), 'a');
  EXPECT_EQ(s.GetAt(2), 'c');
  // Reading outside the string returns NUL and does not end the process, unlike a bad position in
  // assign or substr.
  EXPECT_EQ(s.GetAt(3), '\0');
  EXPECT_EQ(s.GetAt(-1), '\0');
  s.SetAt(1, 'B');
  // Position 3 holds the terminator. Writes there and at -1 are ignored, so text and length stay
  // intact.
  s.SetAt(3, 'X');
  s.SetAt(-1, 'X');
  EXPECT_EQ(Str(s), "aBc");
  EXPECT_EQ(s.GetLength(), 3);
  EXPECT_STREQ(static_cast<const char*>(s), "aBc");
}

// ---------------------------------------------------------------------------
// Positions
// ---------------------------------------------------------------------------

TEST(CstringPosition, BoundaryPositionsThatAreAllowed) {
  Cstring s("abc"), sEmpty;
  Cstring t("old");
  // A position equal to the length is still allowed and selects nothing. One further is fatal, as
  // the death test shows.
  t.assign(s, s.length(), -1);
  EXPECT_EQ(t.length(), 0);
  t.assign(sEmpty, 5, -1);  // an empty source gives the empty string anywhere
  EXPECT_EQ(t.length(), 0);
  t.assign(sEmpty, -5, 2);
  EXPECT_EQ(t.length(), 0);
  // Any negative length, not just -1, means up to the end, and one that is too large is cut to
  // what is there.
  t.assign(s, 1, -7);
  EXPECT_EQ(Str(t), "bc");
  t.assign(s, 1, 100);
  EXPECT_EQ(Str(t), "bc");
  t = "x";
  t.append(sEmpty, 9, 1);
  // Position 3 is the end of "abc", so only the next call adds something.
  t.append(s, 3, -1);
  t.append(s, 0, 2);
  EXPECT_EQ(Str(t), "xab");
  EXPECT_EQ(Str(s.substr(1)), "bc");
  EXPECT_EQ(Str(s.substr(3)), "");
  EXPECT_EQ(Str(s.from(0)), "abc");
  EXPECT_EQ(Str(s.after(1)), "c");
  // The cut starts one behind the given position. For 2 that is 3, the length, which is allowed,
  // and for -1 it is 0, which gives the whole string.
  EXPECT_EQ(Str(s.after(2)), "");
  EXPECT_EQ(Str(s.after(-1)), "abc");
  EXPECT_EQ(Str(s.before(2)), "ab");
  // Both a negative count and one above the length return the whole string.
  EXPECT_EQ(Str(s.left(-1)), "abc");
  EXPECT_EQ(Str(s.left(10)), "abc");
  // In a string that is not empty the same call ends the process.
  EXPECT_EQ(Str(sEmpty.from("zz")), "");  // absent text in an empty string
}

// The message goes to standard output; the death-test child sends standard
// output to standard error so that it can be matched.
#define EXPECT_POSITION_FATAL(statement, regex)          \
  EXPECT_EXIT(                                           \
      {                                                  \
        std::fflush(stdout);                             \
        dup2(STDERR_FILENO, STDOUT_FILENO);              \
        statement;                                       \
      },                                                 \
      ::testing::ExitedWithCode(1), regex)

TEST(CstringPositionDeathTest, PositionOutsideTheSourceEndsTheProcess) {
  // In this style the child starts the test program afresh and does not go on from a fork, so it
  // does not depend on the state of threads in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Cstring s("abc");
  Cstring t;
  // The message ends with the text of the source, not of the target, which is why "abc" is
  // expected although t is empty.
  const char* pcAssign = "^Position out of range when trying to assign:\nabc\n$";
  const char* pcAppend = "^Position out of range when trying to append:\nabc\n$";
  EXPECT_POSITION_FATAL(t.assign(s, 4, -1), pcAssign);
  EXPECT_POSITION_FATAL(t.assign(s, -1, 1), pcAssign);
  EXPECT_POSITION_FATAL(s.substr(5, 1), pcAssign);
  EXPECT_POSITION_FATAL(s.from(4), pcAssign);
  EXPECT_POSITION_FATAL(s.after(3), pcAssign);
  // The cut would start at the next position, which an int cannot hold here. The outcome must
  // still be the ordinary message.
  EXPECT_POSITION_FATAL(s.after(INT_MAX), pcAssign);
  // A text that is not found has no valid position, so the call ends like one with a bad number.
  EXPECT_POSITION_FATAL(s.from("zz"), pcAssign);
  EXPECT_POSITION_FATAL(Cstring(s, 7, 1), pcAssign);
  EXPECT_POSITION_FATAL(s.assign(s, 9, 1), pcAssign);  // its own text is shown
  EXPECT_POSITION_FATAL(t.append(s, 4, -1), pcAppend);
  EXPECT_POSITION_FATAL(t.append(s, -2, -1), pcAppend);
}

// ---------------------------------------------------------------------------
// Aliasing: the source lies in the target's own buffer
// ---------------------------------------------------------------------------

TEST(CstringAliasing, SelfAssignmentAndSelfAppend) {
  Cstring s("abcdefg");  // capacity 7: any growth moves the buffer
  s = s;
  EXPECT_EQ(Str(s), "abcdefg");
  s = s.substr(2, 3);
  EXPECT_EQ(Str(s), "cde");

  s = "abcdefg";
  // Growing from 7 to 14 characters needs a new buffer, while the source lies in the old one. The
  // old characters must stay readable until both copies are made.
  s.append(s);
  EXPECT_EQ(Str(s), "abcdefgabcdefg");
  s += s;
  EXPECT_EQ(Str(s), "abcdefgabcdefgabcdefgabcdefg");

  s = "abcdefg";
  // The source begins one byte into the target, so a copy made in place has to cope with the
  // overlap.
  s.assign(s.string() + 1);
  EXPECT_EQ(Str(s), "bcdefg");
  s.assign(s, 2, 3);
  EXPECT_EQ(Str(s), "def");

  s = "abcdefg";
  s.assign(s.string(), -1);  // 7 characters: a fresh buffer is taken
  EXPECT_EQ(Str(s), "abcdefg");
  // Four characters from position 3 are "defg". The pointer leads into the buffer that the growth
  // replaces.
  s.append(s.string() + 3, 4);
  EXPECT_EQ(Str(s), "abcdefgdefg");
  s.append(s, 1, 2);
  EXPECT_EQ(Str(s), "abcdefgdefgbc");

  std::string sLong(3000, 'k');
  s = sLong.c_str();
  s.append(s.string(), -1);
  EXPECT_EQ(Str(s), sLong + sLong);
  s = s + s;
  EXPECT_EQ(s.length(), 12000);
  // The replacement is taken from the string being changed. Three characters plus the 10 that
  // remain of the 12000 make 13.
  s.replace(0, 11990, s.Right(3));
  EXPECT_EQ(Str(s), "kkkkkkkkkkkkk");
  // The search text is the target itself. It matches at 0 and must not change before the search is
  // finished.
  s.replace(s, 0, s.substr(0, 2));
  EXPECT_EQ(Str(s), "kk");
}

// ---------------------------------------------------------------------------
// Comparison and concatenation
// ---------------------------------------------------------------------------

TEST(CstringCompare, ByteWiseUnsigned) {
  // Where char is signed, 0xe9 is negative and would sort before z. Compared as unsigned it is 233
  // against 122.
  Cstring a("abc"), b("abd"), e("\xe9"), z("z");
  EXPECT_LT(a.compare(b), 0);
  EXPECT_GT(b.compare(a), 0);
  EXPECT_EQ(a.compare("abc"), 0);
  EXPECT_GT(e.compare(z), 0);  // bytes above 127 sort after ASCII
  EXPECT_TRUE(a == "abc");
  // A literal on the left cannot use a member operator of the string, so this order is checked
  // separately.
  EXPECT_TRUE("abc" == a);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE("abd" != a);
  EXPECT_TRUE(a < b && b > a && a <= a && a >= a);
  EXPECT_TRUE("abb" < a && "abd" > a && "abc" <= a && "abc" >= a);
  EXPECT_TRUE(a < "b" && a > "a" && a <= "abc" && a >= "abc");
  EXPECT_TRUE(Cstring() == "");
  // A null text compares equal to an empty string. The cast picks the pointer overload.
  EXPECT_EQ(Cstring().compare(static_cast<const char*>(nullptr)), 0);
  EXPECT_TRUE(Cstring("x") == 'x');
}

TEST(CstringCompare, Concatenation) {
  Cstring a("ab"), b("cd");
  EXPECT_EQ(Str(a + "xy"), "abxy");
  EXPECT_EQ(Str(a + b), "abcd");
  EXPECT_EQ(Str("xy" + a), "xyab");
  EXPECT_EQ(Str(a + b + "e" + a), "abcdeab");
  // The operands of a concatenation must keep their text, as the results are new strings.
  EXPECT_EQ(Str(a), "ab");
}

}  // namespace
