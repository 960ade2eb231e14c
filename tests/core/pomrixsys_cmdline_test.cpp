// Command line recording and rebuilding, re-wrapping, tokens, tables and
// formatted printing.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pomrixsys.h"
#include "test_support.h"

using pomrix_test::FileExists;
using pomrix_test::ReadFile;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

// Checks the pomrixsys text routines through what they return, print and leave in globals or
// files. The command line tests record an argument vector, or write a log, have the arguments
// rebuilt from it, and then inspect the new vector, the global buffers and the "logcmd" file. The
// table and lprintf tests capture stdout and compare the text. Tests share process-wide state
// (working directory, stdout capture, g_psPrintfLog), so each one that changes it has to put it
// back before it ends.
std::string S(const Cstring& s) { return std::string(s.string()); }

// Changes the working directory for one scope, because the tests reach "logcmd" and the logs by
// relative names. Declare it after the TempDir it enters: destruction runs in reverse, so the old
// directory is back before the TempDir destructor starts.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    m_old = getcwd(buf, sizeof(buf)) ? buf : "/";
    // A constructor returns no status, so a failed chdir is kept for ok(). Callers assert it
    // before creating files by relative name, which would otherwise land in the directory the
    // tests were started from.
    m_ok = chdir(dir.c_str()) == 0;
  }
  // The negation counts as a use of the result, since a cast to void alone does not quiet GCC's
  // unused-result warning on chdir.
  ~ScopedCwd() { (void)!chdir(m_old.c_str()); }
  bool ok() const { return m_ok; }

 private:
  std::string m_old;
  bool m_ok = false;
};

// gtest allows one stdout capture at a time, so each StartCapture needs its EndCapture before the
// next one.
void StartCapture() { testing::internal::CaptureStdout(); }
std::string EndCapture() {
  // Text still in the stdio buffer has to reach the redirected descriptor before the capture is
  // read.
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// A writable argument vector built from strings (argv[argc] is null).
struct Argv {
  explicit Argv(const std::vector<std::string>& as) : asStore(as) {
    // The pointers aim into asStore, so they are taken after the copy is complete and hold only
    // while asStore stays unchanged. A copied Argv would still point at the strings of the
    // original.
    for (std::string& s : asStore) apc.push_back(&s[0]);
    apc.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(asStore.size()); }
  char** argv() { return apc.data(); }
  std::vector<std::string> asStore;
  std::vector<char*> apc;
};

// Goes by the count and not by the closing null pointer, so a wrong n shows up as a wrong list.
std::vector<std::string> Args(unsigned n, char** argv) {
  std::vector<std::string> as;
  for (unsigned i = 0; i < n; ++i) as.push_back(argv[i]);
  return as;
}

// ------------------------------------------------------------ command line

TEST(CommandLine, RecordsAndWrapsArguments) {
  // Width 0 means no wrapping. "prog -a bb" is 10 characters, so it fits width 10 but breaks at 8.
  // A word wider than the limit stays whole, as "prog" does at width 2.
  struct Case {
    std::vector<std::string> args;
    int width;
    const char* expected;
  } cases[] = {
      {{"prog", "-a", "bb"}, 0, "prog -a bb"},
      {{"prog", "-a", "bb"}, 8, "prog -a \\\n    bb"},
      {{"prog", "-a", "bb"}, 10, "prog -a bb"},
      // After a break the line length restarts at 3.
      {{"p", "aaaa", "bbbb", "cccc"}, 6, "p aaaa \\\n    bbbb \\\n    cccc"},
      {{"prog"}, 2, "prog"},
  };
  for (const Case& c : cases) {
    Argv a(c.args);
    EXPECT_EQ(S(sGetCommandLine(a.argc(), a.argv(), c.width)), c.expected) << c.width;
    std::string sAll;
    // The global record ignores the width and keeps a blank after the last argument too: "prog -a
    // bb ".
    for (const std::string& s : c.args) sAll += s + " ";
    EXPECT_EQ(S(g_sCommandLine), sAll);
  }
}

TEST(CommandLine, LeavesArgumentsUntouchedUnlessOneLogIsGiven) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.file("run.log"), "Command line:\n   prog x\n"));
  ASSERT_TRUE(WriteFile(dir.file("run.txt"), "Command line:\n   prog x\n"));
  ASSERT_TRUE(WriteFile(dir.file("empty.log"), "no command here\n"));
  ScopedCwd cwd(dir.path());
  ASSERT_TRUE(cwd.ok());
  // Each case fails one condition while the others hold. run.log, for example, has a usable
  // command line, so the extra argument alone keeps it from being read.
  const std::vector<std::vector<std::string>> cases = {
      {"prog", "run.log", "more"},  // two arguments
      {"prog", "run.txt"},          // not a log
      {"prog", "missing.log"},      // cannot be opened
      {"prog", "empty.log"},        // no command line in it
  };
  for (const auto& args : cases) {
    Argv a(args);
    unsigned n = static_cast<unsigned>(a.argc());
    char** argv = a.argv();
    StartCapture();
    EXPECT_EQ(nModifyCommandLine(n, &argv), 0);
    EXPECT_EQ(EndCapture(), "");
    EXPECT_EQ(n, args.size());
    // The callee gets the address of argv and could swap the vector, so the pointer itself is
    // compared as well as the count.
    EXPECT_EQ(argv, a.argv());
  }
  EXPECT_FALSE(FileExists(dir.file("logcmd")));
}

TEST(CommandLine, RebuildsArgumentsFromLog) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ASSERT_TRUE(cwd.ok());
  // Written by relative name, so this has to follow the chdir. The backslash joins the next line
  // to the command; the line with "c" has none, so the command ends there and the text after it
  // gives no arguments.
  ASSERT_TRUE(WriteFile("my.log",
                        "Some banner\n"
                        "Command line:\n"
                        "   prog a b \\\n"
                        "   c\n"
                        "   not part of it\n"));
  Argv a({"prog", "my.log"});
  unsigned n = 2;
  char** argv = a.argv();
  StartCapture();
  EXPECT_EQ(nModifyCommandLine(n, &argv), 0);
  EXPECT_EQ(EndCapture(), "INFO:  Log file 'my.log' is for Pomrix module 'prog'!\n");
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(Args(n, argv), (std::vector<std::string>{"prog", "a", "b", "c"}));
  EXPECT_EQ(argv[4], nullptr);
  // The caller's argv now points into the global array, whose size of 4 leaves out the closing
  // null checked above.
  EXPECT_EQ(argv, g_apcModifiedCommandLine.d);
  EXPECT_EQ(g_apcModifiedCommandLine.size(), 4);
  // The words lie back to back, each with its terminator: 5 bytes for "prog" and 2 for each of the
  // three letters make 11. The explicit length keeps the comparison from stopping at the first
  // terminator.
  EXPECT_EQ(std::string(g_sModifiedCommandLine.string(), g_sModifiedCommandLine.length()),
            std::string("prog\0a\0b\0c\0", 11));
  EXPECT_EQ(ReadFile("logcmd"), "prog a b c \n");
}

// A recorded line of many words, far beyond the pooled string sizes, gives
// every word as an argument.
TEST(CommandLine, LongRecordedLineGivesEveryWord) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ASSERT_TRUE(cwd.ok());
  std::vector<std::string> asWant{"prog"};
  std::string sLine = "   prog";
  // Length 5 takes in the terminator of "prog". With the 100,000 words added below, the expected
  // buffer comes to 688,895 bytes.
  std::string sText("prog", 5);
  for (int i = 0; i < 100000; ++i) {
    asWant.push_back("w" + std::to_string(i));
    sLine += " " + asWant.back();
    sText += asWant.back() + '\0';
  }
  ASSERT_TRUE(WriteFile("long.log", "Command line:\n" + sLine + "\n"));
  Argv a({"prog", "long.log"});
  unsigned n = 2;
  char** argv = a.argv();
  StartCapture();
  EXPECT_EQ(nModifyCommandLine(n, &argv), 0);
  EndCapture();
  EXPECT_EQ(Args(n, argv), asWant);
  EXPECT_EQ(std::string(g_sModifiedCommandLine.string(), g_sModifiedCommandLine.length()), sText);
}

// The "logcmd" file is written from its start when it is this user's own
// regular file; a symbolic link, a second name of another file or a FIFO
// planted under the name is left alone, and so is what it points to.
TEST(CommandLine, LogcmdIsNotWrittenThroughPlantedNames) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ASSERT_TRUE(cwd.ok());
  ASSERT_TRUE(WriteFile("my.log", "Command line:\n   prog a\n"));
  // The target shares the directory with "logcmd", as a hard link cannot cross file systems.
  const std::string sTarget = dir.file("precious");
  struct {
    const char* pcWhat;
    int nKind;  // 0 own file, 1 link to a file, 2 dangling link, 3 hard link, 4 FIFO
    bool bWritten;
  } const aCases[] = {
      {"own regular file, longer", 0, true},
      {"symbolic link to a file", 1, false},
      {"dangling symbolic link", 2, false},
      {"second name of a file", 3, false},
      {"FIFO", 4, false},
  };
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.pcWhat);
    // Removes the name planted by the previous case, not what a link points to. On the first pass
    // there is nothing to remove, so the result is not checked.
    unlink("logcmd");
    unlink(sTarget.c_str());
    ASSERT_TRUE(WriteFile(sTarget, "precious contents\n"));
    switch (c.nKind) {
      // 200 bytes are more than the 8 of "prog a \n", so a write that did not cut the old file
      // would leave x's behind.
      case 0: ASSERT_TRUE(WriteFile("logcmd", std::string(200, 'x'))); break;
      case 1: ASSERT_EQ(0, symlink(sTarget.c_str(), "logcmd")); break;
      case 2: ASSERT_EQ(0, symlink(dir.file("nowhere").c_str(), "logcmd")); break;
      case 3: ASSERT_EQ(0, link(sTarget.c_str(), "logcmd")); break;
      // Opening a FIFO for writing blocks while no reader has it open, so a plain open would hang
      // here instead of failing.
      case 4: ASSERT_EQ(0, mkfifo("logcmd", 0600)); break;
    }
    Argv a({"prog", "my.log"});
    unsigned n = 2;
    char** argv = a.argv();
    StartCapture();
    EXPECT_EQ(nModifyCommandLine(n, &argv), 0);
    std::string sOut = EndCapture();
    // The arguments are rebuilt and the status is 0 even when "logcmd" is refused; the refusal
    // shows only as a printed warning.
    EXPECT_EQ(Args(n, argv), (std::vector<std::string>{"prog", "a"}));
    EXPECT_EQ(ReadFile(sTarget), "precious contents\n");
    // A write that followed the dangling link would create this file.
    EXPECT_FALSE(FileExists(dir.file("nowhere")));
    struct stat st;
    // lstat looks at the name itself. stat would follow the links and fail on the dangling one.
    ASSERT_EQ(0, lstat("logcmd", &st));
    if (c.bWritten) {
      EXPECT_EQ(ReadFile("logcmd"), "prog a \n");
    } else {
      EXPECT_NE(std::string::npos, sOut.find("WARNING: logcmd not written")) << sOut;
      if (c.nKind == 1 || c.nKind == 2) {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
      }
      if (c.nKind == 4) {
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
      }
    }
  }
}

TEST(CommandLine, RoundTripThroughLogKeepsLongLines) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ASSERT_TRUE(cwd.ok());
  const std::string sLong(300, 'x');
  const std::vector<std::string> args = {"prog", "-in", sLong, "-out", "o.img", "-n", "5"};
  // Width 0 logs the command on one line, while 20 spreads it over continued lines with the
  // 300-character word whole. Both have to give back the same seven arguments.
  for (int width : {0, 20}) {
    Argv a(args);
    const std::string sText = S(sGetCommandLine(a.argc(), a.argv(), width));
    ASSERT_TRUE(WriteFile("r.log", "Command line:\n   " + sText + "\nDone.\n"));
    Argv b({"prog", "r.log"});
    unsigned n = 2;
    char** argv = b.argv();
    StartCapture();
    nModifyCommandLine(n, &argv);
    EndCapture();
    EXPECT_EQ(Args(n, argv), args) << width;
  }
}

// ------------------------------------------------------------ re-wrapping

TEST(TabFormat, WrapsAtLastBlankAndIndents) {
  // The second number is a count of blanks put before each line, including lines started by a
  // newline in the text and the single line of an empty text. The blank at a break is dropped, and
  // "cdefgh" stays whole although it passes width 3.
  struct Case {
    const char* text;
    int tabs;
    int width;
    const char* expected;
  } cases[] = {
      {"abcdefghij", 1, 4, " abcdefghij"},  // no blank: never broken
      {"aaa bbb ccc", 2, 6, "  aaa\n  bbb\n  ccc"},
      {"ab cdefgh", 0, 3, "ab\ncdefgh"},
      {"x\ny z", 3, 80, "   x\n   y z"},
      {"one two", 0, 80, "one two"},
      {"", 2, 10, "  "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(S(sTabFormat(c.text, c.tabs, c.width)), c.expected) << c.text;
}

// ------------------------------------------------------------ tokens

TEST(Tokenize, SplitsWordsAndSymbols) {
  // Symbols are tried in list order, not longest first: with "<" ahead of "<=", the text "a<=b"
  // gives "<" and then "=b". List longer symbols first. An empty symbol is passed over, as it
  // would match everywhere without using up text.
  struct Case {
    const char* text;
    std::vector<std::string> symbols;  // empty: no symbol list
    std::vector<std::string> tokens;
  } cases[] = {
      {"a=b+c", {"=", "+"}, {"a", "=", "b", "+", "c"}},
      {" one\ttwo\r\nthree  ", {}, {"one", "two", "three"}},
      {"a<=b x=", {"<", "<="}, {"a", "<", "=b", "x=", }},
      {"a<=b x=", {"<=", "<", "="}, {"a", "<=", "b", "x", "="}},
      {"a+b", {"", "+"}, {"a", "+", "b"}},
      {"++", {"+"}, {"+", "+"}},
  };
  for (const Case& c : cases) {
    Cstring sIn(c.text);
    // The old entry must be gone afterwards, which shows that the call replaces the list instead
    // of adding to it.
    std::vector<Cstring> asTokens = {Cstring("stale")};
    std::vector<Cstring> asSymbols;
    for (const std::string& s : c.symbols) asSymbols.push_back(Cstring(s.c_str()));
    EXPECT_EQ(nTokenize(sIn, asTokens, c.symbols.empty() ? nullptr : &asSymbols), 0);
    std::vector<std::string> got;
    for (const Cstring& s : asTokens) got.push_back(S(s));
    EXPECT_EQ(got, c.tokens) << c.text;
  }
}

TEST(Tokenize, OverwritesSeparatorsInInput) {
  Cstring sIn("first second\tthird");
  std::vector<Cstring> asTokens;
  nTokenize(sIn, asTokens, nullptr);
  // Read as a C string, the input now ends at its first separator. A caller that still needs the
  // whole text has to keep its own copy.
  EXPECT_EQ(S(sIn), "first");
  ASSERT_EQ(asTokens.size(), 3u);
  EXPECT_EQ(S(asTokens[2]), "third");
}

// ------------------------------------------------------------ tables

struct TableRun {
  int status;
  std::string out;
};

// Values are given row by row, one for each format, so their count has to be a multiple of the
// number of columns.
TableRun RunTable(const char* title, const std::vector<std::string>& headers,
                  const std::vector<std::string>& formats, const std::vector<double>& values) {
  Cstring sTitle(title);
  std::vector<Cstring> asHeaders, asFormats;
  for (const std::string& s : headers) asHeaders.push_back(Cstring(s.c_str()));
  for (const std::string& s : formats) asFormats.push_back(Cstring(s.c_str()));
  itr<double> afValues;
  for (double d : values) afValues.add(d);
  StartCapture();
  const int nStatus = nPrintTable(sTitle, asHeaders, asFormats, afValues, true);
  return {nStatus, EndCapture()};
}

TEST(PrintTable, PrintsHeadersRowsAndDashLines) {
  // Three columns of 6 characters give 18 dashes.
  const std::string d(18, '-');
  TableRun r = RunTable("Title", {"   one", "   two\n  (mm)", " three"},
                        {"%6.2f", "%6.2f", "%6.2f"}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(r.status, 0);
  // Headers without a second line are filled with blanks beside "(mm)". The dash line between the
  // rows sets off the last one, where summaries usually stand.
  EXPECT_EQ(r.out, "Title\n" + d + "\n   one   two three\n        (mm)      \n" + d +
                       "\n  1.00  2.00  3.00\n" + d + "\n  4.00  5.00  6.00\n" + d + "\n");

  // One row: no dash line before it.
  r = RunTable("T", {"   one"}, {"%6.2f"}, {1});
  EXPECT_EQ(r.out, "T\n------\n   one\n      \n------\n  1.00\n------\n");
}

TEST(PrintTable, SentinelsPrintSummariesOfRowsAbove) {
  TableRun r = RunTable("S", {"   a", "   b"}, {"%4.1f", "%4.1f"},
                        {1, 2, 3, 4, g_fTableAverage, g_fTableAverage});
  EXPECT_EQ(r.status, 0);
  // The averages cover the rows above, column by column: (1+3)/2 is 2.0 and (2+4)/2 is 3.0.
  EXPECT_NE(r.out.find("\n 1.0 2.0\n 3.0 4.0\n--------\n 2.0 3.0\n--------\n"), std::string::npos)
      << r.out;

  // Every marker in its own column; an int column takes the sum too.
  r = RunTable("M", {"  av", "  mx", "  mn", "  sm", "   i"},
               {"%4.1f", "%4.1f", "%4.1f", "%4.1f", "%4d"},
               {1, 1, 1, 1, 2.9,  //
                3, 5, -2, 7, 4.2,  //
                g_fTableAverage, g_fTableMax, g_fTableMin, g_fTableSum, g_fTableSum});
  EXPECT_EQ(r.status, 0);
  // The int column adds first and truncates afterwards: 2.9+4.2 is 7.1 and prints 7, where
  // truncating each value first would give 6.
  EXPECT_NE(r.out.find("\n 2.0 5.0-2.0 8.0   7\n"), std::string::npos) << r.out;
}

TEST(PrintTable, ConversionsAndLiteralText) {
  // %c takes a character code, %d truncates, %% prints "%", "l" is accepted
  // and text around conversions (letters included) is kept.
  TableRun r = RunTable("F", {"cc", "dd", "ff", "id"},
                        {"%c|", "%3d%%", " x=%5.2lf", " id %d"},
                        {65.9, 12.7, -3.14159, 7, 66, -7.9, 2, 8});
  EXPECT_EQ(r.status, 0);
  // 65.9 is cut to the code 65, which is "A".
  EXPECT_NE(r.out.find("\nA| 12% x=-3.14 id 7\n"), std::string::npos) << r.out;
  // Truncation goes toward zero, so -7.9 prints as -7 and not -8.
  EXPECT_NE(r.out.find("\nB| -7% x= 2.00 id 8\n"), std::string::npos) << r.out;
}

TEST(PrintTable, TakesFlagsWidthAndPrecisionInTheirOrder) {
  struct Case {
    const char* format;
    double value;
    const char* row;
  } cases[] = {
      {"%-8.3f|", 2.5, "2.500   |"}, {"%08.2lf", -1.5, "-0001.50"}, {"%.f", 2.7, "3"},
      {"%+5d", 42, "  +42"},        {"% #6.1f", 3, "   3.0"},    {"%.3d", 7, "007"},
      {"%5.f", 1.5, "    2"},
  };
  for (const Case& c : cases) {
    TableRun r = RunTable("X", {"   h"}, {c.format}, {c.value});
    EXPECT_EQ(r.status, 0) << c.format;
    // The newlines on both sides make the row match as a whole line, so stray padding fails the
    // test.
    EXPECT_NE(r.out.find(std::string("\n") + c.row + "\n"), std::string::npos) << c.format << r.out;
  }
}

TEST(PrintTable, RefusesBadFormatsAndValueCounts) {
  struct Case {
    std::vector<std::string> formats;
    std::vector<double> values;
  } cases[] = {
      {{"%6.2f", "%6.2f", "%6.2f"}, {1, 2, 3, 4, 5, 6, 7}},  // 7 values, 3 columns
      {{}, {1}},                                             // no formats
      {{"label"}, {1}},                                      // no conversion
      {{"%s"}, {1}},                                         // no c, d or f
      {{"%5s%d"}, {1}},
      {{"%*d"}, {1}},
      {{"%6.2e"}, {1}},
      // Malformed width or precision.
      {{"%.-5f"}, {1}},
      {{"%5.3.2f"}, {1}},
      {{"%..f"}, {1}},
      {{"%5-d"}, {1}},
      {{"%6.2f", "%3.+1f"}, {1, 2}},
  };
  for (const Case& c : cases) {
    // One header for each format, so that a mismatch there cannot be the cause of the refusal.
    std::vector<std::string> headers(c.formats.size(), "   h");
    TableRun r = RunTable("X", headers, c.formats, c.values);
    EXPECT_EQ(r.status, 1);
    // Nothing is printed, not even the title, so the checks have to come before the first output.
    // In the last case the first column is valid and the second still stops the table.
    EXPECT_EQ(r.out, "");
  }
}

// ------------------------------------------------------------ lprintf

TEST(Lprintf, PrintsAndCopiesIntoLog) {
  // A log left set by another test would receive this output too, so the test stops here in that
  // case.
  ASSERT_EQ(g_psPrintfLog, nullptr);
  StartCapture();
  EXPECT_EQ(lprintf("n=%d %s\n", 42, "ok"), 8);
  EXPECT_EQ(EndCapture(), "n=42 ok\n");

  Cstring sLog("log:");
  // The global points at a local string, so it is set back to null before sLog goes out of scope.
  g_psPrintfLog = &sLog;
  const std::string sLong(5000, 'z');
  StartCapture();
  EXPECT_EQ(lprintf("%s|", sLong.c_str()), 5001);
  // The zero character counts toward the result and has to reach both stdout and the log, which is
  // why the comparisons below use explicit lengths.
  EXPECT_EQ(lprintf("%c%c", 'a', 0), 2);
  const std::string sOut = EndCapture();
  g_psPrintfLog = nullptr;
  EXPECT_EQ(sOut, sLong + "|" + std::string("a\0", 2));
  // New text goes after what the log already held, and the 5,000-character argument arrives uncut.
  EXPECT_EQ(std::string(sLog.string(), sLog.length()),
            "log:" + sLong + "|" + std::string("a\0", 2));
}

}  // namespace
