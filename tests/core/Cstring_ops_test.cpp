// String operations: searching, cutting, editing, splitting, reading, file-name
// parts and number parsing.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Cstring.h"
#include "test_support.h"

namespace {

// The copy is made from pointer and length, not from a terminated text, so a zero byte inside the
// string or a wrong length shows up in the comparison.
std::string Str(const Cstring& s) { return std::string(s.string(), static_cast<size_t>(s.length())); }

TEST(CstringSearch, Find) {
  // The positions are x at 0 and 1, a at 2 and b at 3, with a length of 4.
  Cstring s("xxab");
  EXPECT_EQ(s.find("ab", 3), -1);
  EXPECT_EQ(s.find("ab", 2), 2);
  EXPECT_EQ(s.find("ab"), 2);
  // Position 4 is the length, so nothing is left to search. That gives -1, as does the negative
  // start two lines below, although an x stands at 0.
  EXPECT_EQ(s.find('b', 4), -1);
  EXPECT_EQ(s.find('b', 3), 3);
  EXPECT_EQ(s.find('x', -1), -1);
  EXPECT_EQ(s.find('q'), -1);
  EXPECT_EQ(s.find("", 0), -1);  // an empty text is never found
  EXPECT_EQ(s.find("abc", 0, 2), 2);  // only the first two characters count
  EXPECT_EQ(s.find("xxabx"), -1);
  EXPECT_EQ(s.find(Cstring("xa")), 1);
  EXPECT_EQ(s.find(s), 0);
  EXPECT_EQ(Cstring().find('a'), -1);
  EXPECT_EQ(s.index('a'), 2);
  EXPECT_EQ(s.index("xa"), 1);
  EXPECT_EQ(s.index(Cstring("b")), 3);
  EXPECT_TRUE(s.contains('x'));
  EXPECT_TRUE(s.contains("ab"));
  EXPECT_FALSE(s.contains(Cstring("ba")));
}

TEST(CstringSearch, ReverseFind) {
  // The slashes stand at 1 and 3. The last valid position is 4.
  Cstring s("a/b/c");
  EXPECT_EQ(s.nReverseFind('/'), 3);
  // The search runs downwards from position 2, so the slash at 3 is passed over and the one at 1
  // is found.
  EXPECT_EQ(s.nReverseFind('/', 2), 1);
  EXPECT_EQ(s.nReverseFind('/', 0), -1);
  // A position equal to the length finds nothing, and neither does -2. Only -1 is used here to
  // mean "from the end", as in the call with "/x/" below, where the limit of 1 reduces the text to
  // its first slash.
  EXPECT_EQ(s.nReverseFind('/', 5), -1);
  EXPECT_EQ(s.nReverseFind('/', -2), -1);
  EXPECT_EQ(s.nReverseFind("/c"), 3);
  EXPECT_EQ(s.nReverseFind("/b", 1), 1);  // may reach past the position
  EXPECT_EQ(s.nReverseFind("b/c", 4), 2);
  EXPECT_EQ(s.nReverseFind(""), -1);
  EXPECT_EQ(s.nReverseFind("/x/", -1, 1), 3);
  EXPECT_EQ(s.nReverseFind(Cstring("a/")), 0);
  EXPECT_EQ(Cstring().nReverseFind('a'), -1);
}

TEST(CstringCut, ThroughRightLeftAndRight) {
  // The cuts go by the first match, here the dot at 1. A cut through the mark keeps it, while
  // left, before, right and after drop it.
  Cstring s("a.b.c");
  EXPECT_EQ(Str(s.through('.')), "a.");
  EXPECT_EQ(Str(s.right('.')), "b.c");
  EXPECT_EQ(Str(s.after('.')), "b.c");
  EXPECT_EQ(Str(s.left('.')), "a");
  EXPECT_EQ(Str(s.before('.')), "a");
  EXPECT_EQ(Str(s.through("b.")), "a.b.");
  // The rest starts behind the whole matched text: ".b" covers positions 1 and 2, which leaves
  // ".c".
  EXPECT_EQ(Str(s.right(".b")), ".c");
  EXPECT_EQ(Str(s.left(Cstring(".c"))), "a.b");
  EXPECT_EQ(Str(s.before(".c")), "a.b");
  EXPECT_EQ(Str(s.after(Cstring("b"))), ".c");
  EXPECT_EQ(Str(s.through(Cstring("c"))), "a.b.c");
  // The found text itself is kept here, whereas after("b") above drops it.
  EXPECT_EQ(Str(s.from("b")), "b.c");

  // When the mark is absent, the cuts that take the front return the whole string, but right,
  // after and through return an empty one.
  Cstring t("abc");
  EXPECT_EQ(Str(t.left('.')), "abc");
  EXPECT_EQ(Str(t.before("x")), "abc");
  EXPECT_EQ(Str(t.right('.')), "");
  EXPECT_EQ(Str(t.after("x")), "");
  EXPECT_EQ(Str(t.through('.')), "");
  EXPECT_EQ(Str(t.Right(2)), "bc");
  EXPECT_EQ(Str(t.Right(3)), "abc");
  // Asking for more characters than there are gives an empty string, not the whole one.
  EXPECT_EQ(Str(t.Right(4)), "");
  EXPECT_EQ(Str(t.Right(0)), "");
}

TEST(CstringEdit, RemoveReplaceAndCase) {
  // A length of -1 or one that is too large removes up to the end. A start outside 0 to 2 leaves
  // "abc" alone, and that includes 3, the length itself.
  struct Case {
    int nPos, nLen;
    const char* pcResult;
  } removes[] = {{1, 1, "ac"}, {1, -1, "a"}, {5, 1, "abc"}, {-1, 1, "abc"}, {3, 1, "abc"}, {0, 10, ""}};
  for (const Case& c : removes) {
    Cstring s("abc");
    s.remove(c.nPos, c.nLen);
    EXPECT_EQ(Str(s), c.pcResult) << c.nPos << "," << c.nLen;
  }
  Cstring s("a,b,,c");
  // Given a character, remove takes out all its occurrences, here three commas, two of them
  // adjacent.
  s.remove(',');
  EXPECT_EQ(Str(s), "abc");

  // Replace is stricter than remove: a zero or negative length changes nothing, and neither does a
  // range that runs over the end. For example {2, 2} would need position 3, which "abc" does not
  // have.
  struct Rep {
    int nPos, nLen;
    const char* pcResult;
  } replaces[] = {{1, 1, "aXYc"}, {0, 3, "XY"}, {2, 2, "abc"}, {-1, 1, "abc"}, {1, 0, "abc"}, {1, -1, "abc"}};
  for (const Rep& c : replaces) {
    Cstring t("abc");
    t.replace(c.nPos, c.nLen, "XY");
    EXPECT_EQ(Str(t), c.pcResult) << c.nPos << "," << c.nLen;
  }
  Cstring u("one two one");
  // The middle argument of 1 passes over the "one" at position 0, so the one at 8 is replaced.
  u.replace(Cstring("one"), 1, Cstring("1"));
  EXPECT_EQ(Str(u), "one two 1");
  // A text that does not occur and an empty search text both leave the string as it is.
  u.replace(Cstring("zzz"), 0, Cstring("1"));
  u.replace(Cstring(""), 0, Cstring("1"));
  EXPECT_EQ(Str(u), "one two 1");

  Cstring v("Mixed_Case 12");
  EXPECT_EQ(Str(v.upcase()), "MIXED_CASE 12");
  EXPECT_EQ(Str(v.downcase()), "mixed_case 12");
}

TEST(CstringSplit, PiecesAndCounts) {
  // Each character of the separator text separates on its own. Leading, trailing and repeated
  // separators yield no empty pieces, so only a, b and c remain.
  Cstring s("  a,,b c ");
  Cstring asPieces[10];
  ASSERT_EQ(split(s, asPieces, 10, " ,"), 3);
  EXPECT_EQ(Str(asPieces[0]), "a");
  EXPECT_EQ(Str(asPieces[1]), "b");
  EXPECT_EQ(Str(asPieces[2]), "c");
  // The array size caps the result: two pieces are stored, c is dropped, and the return value is
  // the number stored. The order of the separator characters makes no difference.
  Cstring asTwo[2];
  ASSERT_EQ(split(s, asTwo, 2, Cstring(", ")), 2);
  EXPECT_EQ(Str(asTwo[0]), "a");
  EXPECT_EQ(Str(asTwo[1]), "b");
  EXPECT_EQ(split(s, asPieces, 0, " ,"), 0);
  EXPECT_EQ(split(Cstring("last"), asPieces, 10, ","), 1);
  EXPECT_EQ(Str(asPieces[0]), "last");

  EXPECT_EQ(splitcount(s, " ,"), 3);
  EXPECT_EQ(splitcount(Cstring(""), " ,"), 0);
  EXPECT_EQ(splitcount(Cstring(" ,, "), Cstring(", ")), 0);
  // Without separator characters the blank is ordinary text, so the string counts as one piece.
  EXPECT_EQ(splitcount(Cstring("a b"), ""), 1);
}

TEST(CstringSplit, Replicate) {
  // A text repeated 0 times still comes back once, whereas a character repeated 0 times gives an
  // empty string.
  EXPECT_EQ(Str(replicate("ab", 0)), "ab");
  EXPECT_EQ(Str(replicate("ab", 3)), "ababab");
  EXPECT_EQ(Str(replicate('-', 3)), "---");
  EXPECT_EQ(Str(replicate('-', 0)), "");
  EXPECT_EQ(Str(replicate('\0', 3)), "");
}

TEST(CstringRead, WordExtraction) {
  // Leading blanks are skipped, and the newline that ends the word stays in the stream for the
  // next reader, as the peek below shows.
  std::istringstream in("  word\nnext");
  Cstring s;
  in >> s;
  EXPECT_EQ(Str(s), "word");
  EXPECT_EQ(in.peek(), '\n');
  in >> s;
  EXPECT_EQ(Str(s), "next");
  EXPECT_FALSE(in.fail());  // the last word ended with the stream
  in >> s;
  // With no word left the stream fails and s is emptied instead of keeping "next". The failure is
  // also what ends the while loop further down.
  EXPECT_TRUE(in.fail());
  EXPECT_EQ(s.length(), 0);

  std::istringstream in2("a\tb c");
  std::vector<std::string> words;
  while (in2 >> s) words.push_back(Str(s));
  EXPECT_EQ(words, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CstringRead, Getline) {
  // The delimiter is consumed but not stored. Two in a row give an empty piece, and the last piece
  // counts although the stream ends without a delimiter.
  std::istringstream in("first;second;;last");
  std::vector<std::string> lines;
  Cstring s;
  while (getline(in, s, ';')) lines.push_back(Str(s));
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "", "last"}));
  std::istringstream in2("line one\nline two\n");
  getline(in2, s);
  EXPECT_EQ(Str(s), "line one");
}

TEST(CstringRead, LinesOfAFile) {
  pomrix_test::TempDir dir;
  std::string sLong(100, 'L');
  // The file holds a short line, one of 100 characters, an empty one and a last line without a
  // newline. The reads below must follow in this order.
  ASSERT_TRUE(pomrix_test::WriteFile(dir.file("t.txt"), "short\n" + sLong + "\n" + "\ntail"));
  FILE* fp = std::fopen(dir.file("t.txt").c_str(), "r");
  ASSERT_NE(fp, nullptr);
  Cstring s;
  // A return of 0 means that a line was read. The newline is kept in the string, unlike with
  // getline.
  EXPECT_EQ(s.nRead(fp), 0);
  EXPECT_EQ(Str(s), "short\n");
  EXPECT_EQ(s.nRead(fp), 0);  // read in several pieces
  EXPECT_EQ(Str(s), sLong + "\n");
  EXPECT_EQ(s.nRead(fp), 0);
  EXPECT_EQ(Str(s), "\n");
  EXPECT_EQ(s.nRead(fp), 0);  // cut short by the end of the file
  EXPECT_EQ(Str(s), "tail");
  EXPECT_EQ(s.nRead(fp), 1);  // already at its end
  EXPECT_EQ(s.length(), 0);
  std::fclose(fp);
  // A null file pointer gives the same result as the end of the file.
  EXPECT_EQ(s.nRead(nullptr), 1);
}

// A long line or word is read whole, into a buffer of exactly its size (the
// class's rule above the pooled sizes), by each of the stream readers.
TEST(CstringRead, LongLinesAndWordsEndInExactBuffers) {
  // This makes 300001 characters, far above the largest pooled size of 8192 bytes. The closing y
  // reveals a tail that is lost or misplaced.
  const std::string sLong = std::string(300000, 'x') + "y";
  pomrix_test::TempDir dir;
  ASSERT_TRUE(pomrix_test::WriteFile(dir.file("long.txt"), sLong + "\nnext\n"));
  FILE* fp = std::fopen(dir.file("long.txt").c_str(), "r");
  ASSERT_NE(fp, nullptr);
  Cstring s;
  EXPECT_EQ(s.nRead(fp), 0);
  EXPECT_EQ(Str(s), sLong + "\n");
  EXPECT_EQ(s.reserved(), static_cast<size_t>(s.length()));
  EXPECT_EQ(s.nRead(fp), 0);
  EXPECT_EQ(Str(s), "next\n");
  std::fclose(fp);

  // The getline call takes the first copy and its newline, and the word reader takes the second
  // copy up to the blank.
  std::istringstream in(sLong + "\n" + sLong + " w");
  getline(in, s);
  EXPECT_EQ(Str(s), sLong);
  EXPECT_EQ(s.reserved(), static_cast<size_t>(s.length()));
  in >> s;
  EXPECT_EQ(Str(s), sLong);
  EXPECT_EQ(s.reserved(), static_cast<size_t>(s.length()));
  in >> s;
  EXPECT_EQ(Str(s), "w");
}

// A NUL byte read by a stream reader stays in the string.
TEST(CstringRead, NulBytesOfStreamsAreKept) {
  // The count of 8 is needed because a std::string built from the bare literal would end at the
  // first NUL.
  std::istringstream in(std::string("a\0b;c\0 d", 8));
  Cstring s;
  getline(in, s, ';');
  EXPECT_EQ(std::string(s.string(), s.length()), std::string("a\0b", 3));
  in >> s;
  EXPECT_EQ(std::string(s.string(), s.length()), std::string("c\0", 2));
}

TEST(CstringFileName, Parts) {
  // Both kinds of slash separate the path, which is returned without its last separator. The
  // extension follows the last dot only, so "img_001.osc.gz" has the extension "gz" and the title
  // "img_001.osc".
  struct Case {
    const char* pcName;
    const char* pcPath;
    const char* pcExt;
    const char* pcName2;
    const char* pcTitle;
  } cases[] = {
      {"/data/run1/img_001.osc.gz", "/data/run1", "gz", "img_001.osc.gz", "img_001.osc"},
      {"img.tif", "", "tif", "img.tif", "img"},
      {"c:\\dir\\x.y", "c:\\dir", "y", "x.y", "x"},
      {"dir/noext", "dir", "", "noext", "noext"},
      {"/root/", "/root", "", "", ""},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    Cstring s(c.pcName);
    EXPECT_EQ(Str(s.sGetFilePath()), c.pcPath) << c.pcName;
    EXPECT_EQ(Str(s.sGetFileExt()), c.pcExt) << c.pcName;
    EXPECT_EQ(Str(s.sGetFileName()), c.pcName2) << c.pcName;
    EXPECT_EQ(Str(s.sGetFileTitle()), c.pcTitle) << c.pcName;
  }
}

TEST(CstringFileName, Abbreviate) {
  // Half of 20 is 10. The front keeps 10 - 3 = 7 characters, three dots follow, and the last 10
  // characters complete the 20.
  Cstring s("abcdefghijklmnopqrstuvwxyz0123");  // 30 characters
  s.vAbbreviateFilePath(20);
  EXPECT_EQ(Str(s), "abcdefg...uvwxyz0123");
  Cstring t("abcdefghij");
  t.vAbbreviateFilePath(10);
  EXPECT_EQ(Str(t), "abcdefghij");
  t.vAbbreviateFilePath(5);  // 5 / 2 <= 2: unchanged
  EXPECT_EQ(Str(t), "abcdefghij");
  // Half of 7 is 3, so the dots use up the whole front and the last 4 characters fill the rest.
  t.vAbbreviateFilePath(7);
  EXPECT_EQ(Str(t), "...ghij");
}

TEST(CstringConvert, ListsToVectors) {
  Cstring s(",, 12 ,x,-3.5e1,");
  std::vector<Cstring> as;
  EXPECT_EQ(s.nListToVector(as, ", "), 0);
  ASSERT_EQ(as.size(), 3u);
  EXPECT_EQ(Str(as[0]), "12");
  EXPECT_EQ(Str(as[1]), "x");
  EXPECT_EQ(Str(as[2]), "-3.5e1");
  // The vector starts with two values to show that old contents are replaced. An item that is no
  // number becomes 0, and "-3.5e1" read as an integer stops at the dot and gives -3.
  std::vector<int> an{9, 9};
  EXPECT_EQ(s.nListToVector(an, ", "), 0);
  EXPECT_EQ(an, (std::vector<int>{12, 0, -3}));
  std::vector<double> ad;
  EXPECT_EQ(s.nListToVector(ad, ", "), 0);
  EXPECT_EQ(ad, (std::vector<double>{12.0, 0.0, -35.0}));
  EXPECT_EQ(Cstring("1,2.5").nListToVector(ad, ','), 0);
  EXPECT_EQ(ad, (std::vector<double>{1.0, 2.5}));
  // A list with separators alone returns -1, and the three items left from above are cleared.
  EXPECT_EQ(Cstring(" ,, ").nListToVector(as, ", "), -1);
  EXPECT_TRUE(as.empty());
  EXPECT_EQ(Str(s), ",, 12 ,x,-3.5e1,");
}

TEST(CstringConvert, ListOfPairs) {
  std::vector<std::pair<int, int> > v;
  // A single number stands for a pair of equal values, so 5 becomes {5, 5}.
  EXPECT_EQ(Cstring("1-3,5").nListToVectorOfPairs(v, ",", "-"), 0);
  EXPECT_EQ(v, (std::vector<std::pair<int, int> >{{1, 3}, {5, 5}}));
  // An item with three parts still returns 0 but takes the values of the pair before it: "4-5-6"
  // repeats {7, 7}, and "1-2-3", being first, gets {-1, -1}.
  EXPECT_EQ(Cstring("1-2-3,7,4-5-6").nListToVectorOfPairs(v, ",", "-"), 0);
  EXPECT_EQ(v, (std::vector<std::pair<int, int> >{{-1, -1}, {7, 7}, {7, 7}}));
  // An empty list returns 1 here, not the -1 of nListToVector.
  EXPECT_EQ(Cstring(",,").nListToVectorOfPairs(v, ",", "-"), 1);
  EXPECT_TRUE(v.empty());
}

TEST(CstringConvert, IsNumeric) {
  // The characters are tested, not the value: digits and dots pass, and a minus only in front. So
  // "1.2.3" and a lone "-" count as numeric, while "1e5" and "+1" do not.
  struct Case {
    const char* pc;
    bool b;
  } cases[] = {{"123", true}, {"-1.5", true}, {"1.2.3", true}, {"", false},  {"1-2", false},
               {"+1", false}, {"1e5", false}, {" 1", false},   {"-", true}};
  for (const Case& c : cases) EXPECT_EQ(Cstring(c.pc).bIsNumeric(), c.b) << c.pc;
}

TEST(CstringConvert, ParseFloat) {
  struct Case {
    const char* pc;
    bool b;
    float f;
  } cases[] = {{"3/4", true, 0.75f}, {"1.5e2", true, 150.0f}, {" -2.5\n", true, -2.5f}, {"abc", false, 0},
               {"", false, 0},       {"1/0", false, 0},       {"/2", false, 0},        {"3/", false, 0},
               {"1 e", true, 1.0f},  {"e", false, 0},          {"1/2x", false, 0}};
  for (const Case& c : cases) {
    // The odd start value shows that a failed parse leaves the caller's variable untouched.
    float f = -99.0f;
    EXPECT_EQ(Cstring(c.pc).bParseFloat(f), c.b) << c.pc;
    EXPECT_FLOAT_EQ(f, c.b ? c.f : -99.0f) << c.pc;
  }
}

TEST(CstringConvert, MakeFloat) {
  // The fraction must lie within fErr of the value and respect the limits on numerator and
  // denominator. No fraction up to 3/3 comes within 0.0001 of 0.123, so the result is false and
  // the text is the decimal form.
  struct Case {
    float f, fErr;
    int nNum, nDen;
    bool b;
    const char* pcText;
  } cases[] = {{0.3333f, 0.001f, 10, 10, true, "1/3"},  {2.0004f, 0.001f, 10, 10, true, "2"},
               {1.9996f, 0.001f, 10, 10, true, "2"},    {0.123f, 0.0001f, 3, 3, false, " 0.123"},
               {-0.5f, 0.001f, 10, 10, true, "-1/2"},   {0.5f, 0.01f, 10, 10, true, "1/2"},
               {-3.0f, 0.001f, 10, 10, true, "-3"},     {0.6667f, 0.001f, 4, 6, true, "2/3"},
               {1e20f, 0.001f, 10, 10, false, "100000002004087734272.000"}};
  for (const Case& c : cases) {
    // The old text must disappear in both outcomes, because a false result still writes the
    // number.
    Cstring s("old");
    EXPECT_EQ(s.bMakeFloat(c.f, c.fErr, c.nNum, c.nDen), c.b) << c.f;
    EXPECT_EQ(Str(s), c.pcText) << c.f;
  }
}

}  // namespace
