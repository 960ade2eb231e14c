// The converter's path, file-name and rename helpers and its string trimming.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "File.h"
#include "StringUtils.h"
#include "test_support.h"

namespace {

using pomrix_test::TempDir;

// Names come back in readdir order, which is not sorted, so callers compare the whole vector only
// when they expect a single entry and otherwise check just its size. A directory that cannot be
// opened gives the same empty list as an empty one.
std::vector<std::string> Entries(const std::string& sDir) {
  std::vector<std::string> as;
  DIR* po = opendir(sDir.c_str());
  if (!po) return as;
  while (dirent* pe = readdir(po))
    if (std::strcmp(pe->d_name, ".") != 0 && std::strcmp(pe->d_name, "..") != 0)
      as.push_back(pe->d_name);
  closedir(po);
  return as;
}

TEST(FileNames, SplittingJoiningAndStandardising) {
  // Slash, backslash and a closing bracket all end the directory part, and the separator itself is
  // dropped from both halves. For "/x" the directory is therefore empty, the same as for a bare
  // file name.
  const struct {
    const char* pcPath;
    const char* pcDir;
    const char* pcBase;
  } aSplit[] = {{"dir/sub/file.img", "dir/sub", "file.img"},
                {"file.img", "", "file.img"},
                {"[a.b]c.img", "[a.b", "c.img"},
                {"a\\b.img", "a", "b.img"},
                {"/x", "", "x"},
                {"dir/", "dir", ""}};
  for (const auto& c : aSplit) {
    EXPECT_EQ(GetFileDirectory(c.pcPath), c.pcDir) << c.pcPath;
    EXPECT_EQ(GetFileBaseName(c.pcPath), c.pcBase) << c.pcPath;
  }
  // A separator is added only where the directory does not already end in one, and an empty
  // directory adds none. Backslashes become slashes and "." components vanish, so "a\.\b" with "x"
  // gives "a/b/x".
  const struct {
    const char* pcDir;
    const char* pcFile;
    const char* pcWant;
  } aBuild[] = {{"", "x", "x"},          {"d/", "x", "d/x"},       {"d", "x", "d/x"},
                {"a\\.\\b", "x", "a/b/x"}, {"d\\", "x", "d/x"}};
  for (const auto& c : aBuild) EXPECT_EQ(BuildFileName(c.pcDir, c.pcFile), c.pcWant) << c.pcDir;

  // In "a/././b" the two "/./" runs share the middle slash. Replacing the first leaves "a/./b", so
  // the result must be scanned again to reach "a/b". A leading "./" has no slash before it and
  // stays.
  const struct {
    const char* pcIn;
    const char* pcOut;
  } aStd[] = {{"a/././b", "a/b"}, {"a\\b", "a/b"}, {" { a/./b } ", "a/b"}, {"./a", "./a"}};
  for (const auto& c : aStd) {
    std::string s = c.pcIn;
    StandardizeFilename(s);
    EXPECT_EQ(s, c.pcOut) << c.pcIn;
  }
  EXPECT_EQ(GetPrefixLength("/a"), 1);
  EXPECT_EQ(GetPrefixLength("a/b"), 0);
  EXPECT_EQ(GetPrefixLength(""), 0);
  EXPECT_TRUE(IsFileAbsolute("/a"));
  EXPECT_FALSE(IsFileAbsolute("a"));
}

TEST(FileNames, Queries) {
  TempDir oDir;
  const std::string sFile = oDir.file("f");
  ASSERT_TRUE(pomrix_test::WriteFile(sFile, std::string("abc")));
  EXPECT_TRUE(FileExists(sFile));
  EXPECT_TRUE(FileExists(oDir.path()));
  EXPECT_FALSE(FileExists(oDir.file("none")));
  EXPECT_TRUE(IsDirectory(oDir.path()));
  EXPECT_FALSE(IsDirectory(sFile));
  EXPECT_FALSE(IsDirectory(oDir.file("none")));
  struct stat o;
  ASSERT_EQ(stat(sFile.c_str(), &o), 0);
  EXPECT_EQ(GetFileModificationTime(sFile), o.st_mtime);
  // A missing file reports time 0 rather than an error.
  EXPECT_EQ(GetFileModificationTime(oDir.file("none")), 0);
}

TEST(FileRenames, MoveThroughACompleteCopy) {
  TempDir oDir;
  ASSERT_EQ(mkdir(oDir.file("sub").c_str(), 0700), 0);
  const std::string sFrom = oDir.file("from"), sTo = oDir.file("sub/to");
  ASSERT_TRUE(pomrix_test::WriteFile(sFrom, std::string(100000, 'q')));
  ASSERT_EQ(chmod(sFrom.c_str(), 0640), 0);
  // The marker text shows that a successful rename leaves the caller's message alone.
  std::string sError = "untouched";
  ASSERT_TRUE(DoRename(sFrom, sTo, sError));
  EXPECT_EQ(sError, "untouched");
  EXPECT_FALSE(FileExists(sFrom));
  EXPECT_EQ(pomrix_test::ReadFile(sTo), std::string(100000, 'q'));
  EXPECT_EQ(Entries(oDir.file("sub")), std::vector<std::string>{"to"});  // no scratch file left
  struct stat o;
  ASSERT_EQ(stat(sTo.c_str(), &o), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. The target's
  // mode is the source's mode less the mask: 0640 under a mask of 077 becomes 0600.
  const mode_t nMask = umask(0);
  umask(nMask);
  EXPECT_EQ(o.st_mode & 0777, 0640 & ~nMask);

  // Replacing an existing target; renaming a file onto itself keeps it.
  ASSERT_TRUE(pomrix_test::WriteFile(sFrom, std::string("new")));
  ASSERT_TRUE(FileRename(sFrom, sTo, sError));
  EXPECT_EQ(pomrix_test::ReadFile(sTo), "new");
  EXPECT_FALSE(FileExists(sFrom));
  ASSERT_TRUE(FileRename(sTo, sTo, sError));
  EXPECT_EQ(pomrix_test::ReadFile(sTo), "new");
  // The two paths name one file but differ as strings, so a plain comparison of the names would
  // not notice that source and target are the same.
  ASSERT_TRUE(DoRename(sTo, oDir.file("sub/./to"), sError));
  EXPECT_EQ(pomrix_test::ReadFile(sTo), "new");
}

TEST(FileRenames, FailuresLeaveTheSource) {
  TempDir oDir;
  const std::string sFrom = oDir.file("from");
  ASSERT_TRUE(pomrix_test::WriteFile(sFrom, std::string("keep")));
  std::string sError;
  EXPECT_FALSE(DoRename(sFrom, "/no/such/dir/to", sError));
  // The scratch name keeps its XXXXXX because no file can be created in a missing directory. Where
  // the directory exists, the checks match only up to "proxy.file.".
  EXPECT_EQ(sError, "ERROR cannot rename: " + sFrom + "\n" +
                        "                  to: /no/such/dir/to\n" +
                        "Failed while executing: \n" + "/bin/cp " + sFrom +
                        " /no/such/dir/proxy.file.XXXXXX\n");
  EXPECT_EQ(pomrix_test::ReadFile(sFrom), "keep");

  sError.clear();
  EXPECT_FALSE(DoRename(oDir.file("absent"), oDir.file("to"), sError));
  EXPECT_EQ(sError.find("ERROR cannot rename: " + oDir.file("absent") + "\n"), 0u);
  EXPECT_NE(sError.find("\n/bin/cp " + oDir.file("absent") + " " + oDir.file("proxy.file.")),
            std::string::npos);
  EXPECT_EQ(Entries(oDir.path()), std::vector<std::string>{"from"});

  // An existing target stays as it was when no complete copy replaces it.
  const std::string sOld = oDir.file("old");
  ASSERT_TRUE(pomrix_test::WriteFile(sOld, std::string("previous")));
  // The old target must outlive a failed copy, so it may not be removed before the copy is
  // complete.
  EXPECT_FALSE(FileRename(oDir.file("absent"), sOld, sError));
  EXPECT_NE(sError.find("Failed while executing: \n/bin/cp "), std::string::npos) << sError;
  EXPECT_EQ(pomrix_test::ReadFile(sOld), "previous");
  EXPECT_EQ(Entries(oDir.path()).size(), 2u);  // from, old: no scratch file left
  // Removed so that the final count of 2 stands for "from" and "dir" alone.
  ASSERT_EQ(unlink(sOld.c_str()), 0);

  // A directory in the way cannot be replaced by the file.
  ASSERT_EQ(mkdir(oDir.file("dir").c_str(), 0700), 0);
  EXPECT_FALSE(FileRename(sFrom, oDir.file("dir"), sError));
  // sError still holds the previous failure here, so the exact match also shows that FileRename
  // replaces the message instead of appending to it.
  EXPECT_EQ(sError, "ERROR cannot delete existing file: " + oDir.file("dir") + "\n" +
                        std::strerror(EISDIR));
  EXPECT_EQ(pomrix_test::ReadFile(sFrom), "keep");
  EXPECT_TRUE(IsDirectory(oDir.file("dir")));
  // Unlike FileRename, DoRename reports no delete step: the copy succeeds and the move onto the
  // directory fails, after which the scratch file must be gone.
  EXPECT_FALSE(DoRename(sFrom, oDir.file("dir"), sError));
  EXPECT_NE(sError.find("Failed while executing: \n/bin/mv " + oDir.file("proxy.file.")),
            std::string::npos)
      << sError;
  EXPECT_EQ(Entries(oDir.path()).size(), 2u);
}

TEST(StringUtils, Trimming) {
  const struct {
    const char* pcIn;
    const char* pcLead;
    const char* pcTrail;
    const char* pcBoth;
  } a[] = {{" \t\na b \n", "a b \n", " \t\na b", "a b"},
           {"   ", "", "", ""},
           {"", "", "", ""},
           {"x", "x", "x", "x"},
           {"\rx\r", "\rx\r", "\rx\r", "\rx\r"}};  // only blank, tab and line feed
  for (const auto& c : a) {
    // The strip functions edit their argument in place, so each gets its own copy.
    std::string s1 = c.pcIn, s2 = c.pcIn, s3 = c.pcIn;
    StripLeadingWhitespace(s1);
    StripTrailingWhitespace(s2);
    StripWhitespace(s3);
    EXPECT_EQ(s1, c.pcLead);
    EXPECT_EQ(s2, c.pcTrail);
    EXPECT_EQ(s3, c.pcBoth);
  }
}

TEST(StringUtils, BracesAndValues) {
  // The second argument is the index of the opening brace. From 0 the depth goes 1, 2 at index 2,
  // 1 at index 4 and 0 at index 6; an unclosed brace gives -1.
  EXPECT_EQ(FindMatchingCurlyBrace("{a{b}c}d", 0), 6);
  EXPECT_EQ(FindMatchingCurlyBrace("{a{b}c}d", 2), 4);
  EXPECT_EQ(FindMatchingCurlyBrace("{a{b}", 0), -1);
  EXPECT_EQ(FindMatchingCurlyBrace("{}", 0), 1);

  // A pair is peeled only when the first brace's match is the last character, so "{a}{b}", whose
  // first brace closes at index 2, stays whole. Peeling repeats, with blanks trimmed between
  // layers.
  const struct {
    const char* pcIn;
    const char* pcOut;
  } aStrip[] = {{"{{x}}", "x"}, {"{a}{b}", "{a}{b}"}, {" { { x } } ", "x"}, {"{", "{"}, {"{}", ""}};
  for (const auto& c : aStrip) {
    std::string s = c.pcIn;
    StripCurlyBraces(s);
    EXPECT_EQ(s, c.pcOut) << c.pcIn;
  }

  // A bare word also consumes the delimiter after it, while a braced value leaves the following
  // blank in the rest. An unclosed brace returns an empty value and leaves the string unchanged,
  // so a loop that runs until the string is empty would not end on it.
  const struct {
    const char* pcIn;
    const char* pcValue;
    const char* pcRest;
  } aValues[] = {{"  {1 2} 3", "1 2", " 3"},
                 {"abc def", "abc", "def"},
                 {"{1 2", "", "{1 2"},
                 {"", "", ""},
                 {"{} x", "", " x"},
                 {"one", "one", ""},
                 {"a\rb", "a", "b"}};
  for (const auto& c : aValues) {
    std::string s = c.pcIn;
    // This call shortens s, so the check of the rest has to follow it.
    EXPECT_EQ(ExtractFirstValue(s), c.pcValue) << c.pcIn;
    EXPECT_EQ(s, c.pcRest) << c.pcIn;
  }
}

}  // namespace
