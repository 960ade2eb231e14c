// Environment lookups and the file and path services.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pomrixsys.h"
#include "test_support.h"

using pomrix_test::FileExists;
using pomrix_test::ReadFile;
using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;
using pomrix_test::WriteFile;

namespace {

// Copies the text into a std::string, so that EXPECT_EQ compares characters and prints them on a
// mismatch. The copy is made while a temporary Cstring returned by the call under test is still
// alive.
std::string S(const Cstring& s) { return std::string(s.string()); }

// Runs a test body in another working directory and goes back afterwards.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    // If getcwd fails there is no folder to remember, and "/" stands in, so the destructor still
    // has a place to go.
    m_old = getcwd(buf, sizeof(buf)) ? buf : "/";
    // A constructor cannot return a status, so a failed chdir is kept for ok(); the process then
    // simply stays where it was.
    m_ok = chdir(dir.c_str()) == 0;
  }
  // The "!" makes an expression whose result can be dropped, as some compilers warn about an
  // ignored chdir even under a void cast. Declare a ScopedCwd after the TempDir it enters: it is
  // then destroyed first, and the process has left the folder before the TempDir goes.
  ~ScopedCwd() { (void)!chdir(m_old.c_str()); }
  bool ok() const { return m_ok; }

 private:
  std::string m_old;
  bool m_ok = false;
};

// Ends in "/" because sGetCWD and sFileGetDirectory return folders in that form.
std::string Cwd() {
  char buf[4096];
  return std::string(getcwd(buf, sizeof(buf))) + "/";
}

// -------------------------------------------------------------- environment

TEST(Env, GetEnvAndNumericRule) {
  ScopedEnv unset("PXT_UNSET", nullptr);
  EXPECT_EQ(S(sGetEnv("PXT_UNSET")), "");
  {
    ScopedEnv v("PXT_X", "hello");
    EXPECT_EQ(S(sGetEnv("PXT_X")), "hello");
  }
  // A name holding "=" finds nothing and gives the same empty text as an unset variable.
  EXPECT_EQ(S(sGetEnv("PXT=X")), "");

  struct Case {
    const char* value;  // nullptr: unset
    bool ok;
    double expect;
  };
  // Accepted here are digits with an optional leading minus and a decimal point. A lone "-" also
  // passes and reads as 0. An exponent, a blank on either side, a plus sign, a minus after the
  // digit and empty text are all refused.
  const Case cases[] = {
      {"12.5", true, 12.5}, {"-3", true, -3.0}, {"-", true, 0.0},   {"0", true, 0.0},
      {"1e5", false, 0},    {" 1", false, 0},   {"1 ", false, 0},   {"", false, 0},
      {nullptr, false, 0},  {"+1", false, 0},   {"1-", false, 0},   {"abc", false, 0},
  };
  for (const Case& c : cases) {
    ScopedEnv v("PXT_NUM", c.value);
    // 777 marks an untouched result: for "1e5" the call must return false and leave d at 777, so a
    // caller may preload its default and ignore the return value.
    double d = 777.0;
    EXPECT_EQ(bGetEnv("PXT_NUM", d), c.ok) << (c.value ? c.value : "(unset)");
    EXPECT_DOUBLE_EQ(d, c.ok ? c.expect : 777.0) << (c.value ? c.value : "(unset)");
  }
}

TEST(Env, PutEnv) {
  // Starts with the variable unset, so the first nPutEnv has to create it and the second has to
  // replace it.
  ScopedEnv guard("PXT_PUT", nullptr);
  EXPECT_EQ(nPutEnv("PXT_PUT", "v1"), 0);
  EXPECT_STREQ(getenv("PXT_PUT"), "v1");
  EXPECT_EQ(nPutEnv("PXT_PUT", "v2"), 0);
  EXPECT_STREQ(getenv("PXT_PUT"), "v2");
  // An empty value keeps the variable, set to the empty text.
  EXPECT_EQ(nPutEnv("PXT_PUT", ""), 0);
  ASSERT_NE(getenv("PXT_PUT"), nullptr);
  EXPECT_STREQ(getenv("PXT_PUT"), "");
  EXPECT_NE(nPutEnv("", "x"), 0);
  // Joined blindly into "PXT_A=B=x", this would define PXT_A as "B=x"; the next line checks that
  // nothing of the kind was set.
  EXPECT_NE(nPutEnv("PXT_A=B", "x"), 0);
  EXPECT_EQ(getenv("PXT_A"), nullptr);
}

TEST(Env, ModuleNameAndPrefix) {
  // The module name is state of the whole process, and this expects its initial value. An empty
  // name is ignored rather than stored, and the default is put back below so that later tests, or
  // a repeat of this one, find it again.
  EXPECT_EQ(S(sPomrixGetModuleName()), "Pomrix");
  vPomrixSetModuleName("QMFIND");
  EXPECT_EQ(S(sPomrixGetModuleName()), "QMFIND");
  vPomrixSetModuleName("");
  EXPECT_EQ(S(sPomrixGetModuleName()), "QMFIND");
  vPomrixSetModuleName("Pomrix");
  EXPECT_EQ(S(Gs_POMRIX_OVERWRITE), "POMRIX_OVERWRITE");

  {
    ScopedEnv p("POMRIX_PREFIX", nullptr);
    EXPECT_EQ(S(sPomrixGetPrefix()), "");
  }
  // The prefix follows the environment at the time of each call: the empty answer just above must
  // not stick once the variable is set.
  ScopedEnv p("POMRIX_PREFIX", "run1_");
  EXPECT_EQ(S(sPomrixGetPrefix()), "run1_");
}

// -------------------------------------------------------- working directory

TEST(WorkingDirectory, GetAndSet) {
  TempDir tmp;
  ASSERT_EQ(mkdir(tmp.file("sub").c_str(), 0755), 0);
  // The working directory is reported with links resolved, so the expected path is resolved too;
  // otherwise the comparison would fail where the temporary folder is reached through a link.
  const std::string real = S(sFileGetFullPath(tmp.path().c_str()));
  ScopedCwd keep(tmp.path());
  ASSERT_TRUE(keep.ok());

  EXPECT_EQ(S(sGetCWD()), real + "/");

  ScopedEnv dir("PXT_DIR", real.c_str());
  // Leading blanks and tabs are dropped and the variable is expanded before the change of folder.
  EXPECT_EQ(nSetCWD(" \t$(PXT_DIR)/sub"), 0);
  EXPECT_EQ(S(sGetCWD()), real + "/sub/");
  EXPECT_EQ(nSetCWD("no-such-directory"), -1);
  EXPECT_EQ(S(sGetCWD()), real + "/sub/");

  ScopedEnv home("HOME", real.c_str());
  // A name of blanks only means the HOME folder, so this goes from sub back up to its parent.
  EXPECT_EQ(nSetCWD("  "), 0);
  EXPECT_EQ(S(sGetCWD()), real + "/");
}

// -------------------------------------------------------------------- files

TEST(Files, ExistsAndSizeTakeNamesLiterally) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.file("a.img"), std::string(1234, 'x')));
  ScopedEnv v("PXT_V", "a.img");

  EXPECT_TRUE(bFileExists(tmp.file("a.img").c_str()));
  EXPECT_TRUE(bFileExists(tmp.path().c_str()));
  // PXT_V expands to a.img, which exists in this folder, so a lookup that expanded the name would
  // wrongly find it.
  EXPECT_FALSE(bFileExists(tmp.file("$(PXT_V)").c_str()));
  EXPECT_FALSE(bFileExists(""));
  EXPECT_EQ(lFileGetSize(tmp.file("a.img").c_str()), 1234);
  EXPECT_EQ(lFileGetSize(tmp.file("$(PXT_V)").c_str()), -1);
  EXPECT_EQ(lFileGetSize(tmp.file("missing").c_str()), -1);

  // A literal "$(...)" name is an ordinary file name.
  ASSERT_TRUE(WriteFile(tmp.file("$(PXT_V)"), "ab"));
  EXPECT_EQ(lFileGetSize(tmp.file("$(PXT_V)").c_str()), 2);
}

TEST(Files, PatternDeletionAgainstLiteralDeletion) {
  TempDir tmp;
  for (const char* n : {"scan_001.img", "scan_002.img", "scan_???.img", "keep.txt"})
    ASSERT_TRUE(WriteFile(tmp.file(n), "x"));

  // The literal deletion removes exactly the one file of that name.
  EXPECT_EQ(nFileDeleteLiteral(tmp.file("scan_???.img").c_str()), 0);
  EXPECT_FALSE(FileExists(tmp.file("scan_???.img")));
  EXPECT_TRUE(FileExists(tmp.file("scan_001.img")));
  EXPECT_TRUE(FileExists(tmp.file("scan_002.img")));
  EXPECT_EQ(nFileDeleteLiteral(tmp.file("scan_???.img").c_str()), -1);

  // The pattern deletion removes every match, and nothing else.
  EXPECT_EQ(nFileDelete(tmp.file("scan_00?.img").c_str()), 0);
  EXPECT_FALSE(FileExists(tmp.file("scan_001.img")));
  EXPECT_FALSE(FileExists(tmp.file("scan_002.img")));
  EXPECT_TRUE(FileExists(tmp.file("keep.txt")));

  // Nothing matching is not an error.
  EXPECT_EQ(nFileDelete(tmp.file("*.tmp").c_str()), 0);

  // Bracket expressions take part once "*" or "?" makes it a pattern.
  for (const char* n : {"p1.dat", "p2.dat", "p3.dat"}) ASSERT_TRUE(WriteFile(tmp.file(n), "x"));
  // The "?" makes this a pattern, and the brackets then admit only 1 or 2: p1.dat and p2.dat
  // match, p3.dat does not.
  EXPECT_EQ(nFileDelete(tmp.file("p[12].da?").c_str()), 0);
  EXPECT_FALSE(FileExists(tmp.file("p1.dat")));
  EXPECT_FALSE(FileExists(tmp.file("p2.dat")));
  EXPECT_TRUE(FileExists(tmp.file("p3.dat")));

  // A pattern matching a directory cannot remove it.
  ASSERT_EQ(mkdir(tmp.file("d1").c_str(), 0755), 0);
  // d1 is empty, so its contents are not what keeps it: a folder reached by a pattern stays, while
  // the next test removes an empty one by its plain name.
  EXPECT_NE(nFileDelete(tmp.file("d?").c_str()), 0);
  EXPECT_TRUE(FileExists(tmp.file("d1")));
}

TEST(Files, LiteralDeletionOfNamesAndDirectories) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.file("f"), "x"));
  ASSERT_EQ(mkdir(tmp.file("empty").c_str(), 0755), 0);
  EXPECT_EQ(nFileDelete(tmp.file("f").c_str()), 0);
  // A plain name that is missing gives -1, unlike a pattern without a match, which gives 0.
  EXPECT_EQ(nFileDelete(tmp.file("f").c_str()), -1);
  // nFileDelete removes an empty directory; nFileDeleteLiteral never does.
  EXPECT_EQ(nFileDeleteLiteral(tmp.file("empty").c_str()), -1);
  EXPECT_TRUE(FileExists(tmp.file("empty")));
  EXPECT_EQ(nFileDelete(tmp.file("empty").c_str()), 0);
  EXPECT_FALSE(FileExists(tmp.file("empty")));
}

TEST(Files, RenameExpandsReplacesAndReportsWhetherOldIsGone) {
  TempDir tmp;
  ScopedEnv dir("PXT_DIR", tmp.path().c_str());
  ASSERT_TRUE(WriteFile(tmp.file("a"), "AAA"));
  ASSERT_TRUE(WriteFile(tmp.file("b"), "BBB"));

  EXPECT_EQ(nFileRename("$(PXT_DIR)/a", "$(PXT_DIR)/b"), 0);
  EXPECT_FALSE(FileExists(tmp.file("a")));
  EXPECT_EQ(ReadFile(tmp.file("b")), "AAA");

  // Into an existing directory, under the old base name.
  ASSERT_EQ(mkdir(tmp.file("d").c_str(), 0755), 0);
  EXPECT_EQ(nFileRename(tmp.file("b").c_str(), tmp.file("d").c_str()), 0);
  EXPECT_EQ(ReadFile(tmp.file("d/b")), "AAA");

  // A failed move leaves the old name: 1.
  EXPECT_EQ(nFileRename(tmp.file("d/b").c_str(), tmp.file("no/such/dir/x").c_str()), 1);
  EXPECT_TRUE(FileExists(tmp.file("d/b")));

  // A name with spaces or a leading "-" is just a name.
  ASSERT_TRUE(WriteFile(tmp.file("-r x"), "R"));
  EXPECT_EQ(nFileRename(tmp.file("-r x").c_str(), tmp.file("-f y").c_str()), 0);
  EXPECT_EQ(ReadFile(tmp.file("-f y")), "R");
}

TEST(Files, RenameAcrossFileSystems) {
  TempDir tmp;
  struct stat a, b;
  // A plain rename cannot move a file from one file system to another, so the test means something
  // only if the two device numbers differ.
  if (stat("/dev/shm", &b) != 0 || stat(tmp.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  // A writable array, because mkstemp puts the final name in place of the X characters.
  char name[] = "/dev/shm/pxtXXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "cross", 5), 5);
  close(fd);
  // The old text has 12 bytes and the new one 5, so a target that was overwritten but not
  // shortened would show a leftover tail.
  ASSERT_TRUE(WriteFile(tmp.file("target"), "old contents"));
  EXPECT_EQ(nFileRename(name, tmp.file("target").c_str()), 0);
  EXPECT_FALSE(FileExists(name));
  EXPECT_EQ(ReadFile(tmp.file("target")), "cross");
}

TEST(Files, Copy) {
  TempDir tmp;
  ScopedEnv dir("PXT_DIR", tmp.path().c_str());
  std::string big(300000, '\0');
  // Multiplying by 7 runs through all 256 byte values before repeating, so zero bytes and bytes
  // above 127 are among those copied.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(WriteFile(tmp.file("src"), big));
  ASSERT_TRUE(WriteFile(tmp.file("dst"), "something longer than nothing"));

  EXPECT_EQ(nFileCopy("$(PXT_DIR)/src", "$(PXT_DIR)/dst"), 0);
  EXPECT_EQ(ReadFile(tmp.file("dst")), big);
  EXPECT_EQ(ReadFile(tmp.file("src")), big);

  ASSERT_EQ(mkdir(tmp.file("d").c_str(), 0755), 0);
  EXPECT_EQ(nFileCopy(tmp.file("src").c_str(), tmp.file("d").c_str()), 0);
  EXPECT_EQ(ReadFile(tmp.file("d/src")), big);

  // Copying a file onto itself fails and keeps it whole.
  EXPECT_NE(nFileCopy(tmp.file("src").c_str(), tmp.file("src").c_str()), 0);
  // The same file under a different spelling, so comparing the names is not enough to notice it.
  // Emptying the destination before noticing would destroy the source. The path needs the folder d
  // made above.
  EXPECT_NE(nFileCopy(tmp.file("src").c_str(), tmp.file("d/../src").c_str()), 0);
  EXPECT_EQ(ReadFile(tmp.file("src")), big);

  EXPECT_NE(nFileCopy(tmp.file("missing").c_str(), tmp.file("x").c_str()), 0);
  EXPECT_NE(nFileCopy(tmp.file("d").c_str(), tmp.file("x").c_str()), 0);
  EXPECT_FALSE(FileExists(tmp.file("x")));
}

TEST(Files, CreateDirectory) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp.file("file"), "x"));
  // The status tells the cases apart: 0 when the folder was made, -1 when a folder is already
  // there, 2 when the name belongs to a file.
  EXPECT_EQ(nFileCreateDirectory(tmp.file("file").c_str()), 2);
  EXPECT_EQ(nFileCreateDirectory(tmp.path().c_str()), -1);

  ScopedEnv dir("PXT_DIR", tmp.path().c_str());
  // Missing parents are made on the way, and the doubled and trailing slashes are tolerated.
  EXPECT_EQ(nFileCreateDirectory("$(PXT_DIR)/a/b//c/"), 0);
  struct stat st;
  ASSERT_EQ(stat(tmp.file("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(nFileCreateDirectory(tmp.file("a/b/c").c_str()), -1);

  // A parent that is a file cannot hold a directory.
  EXPECT_NE(nFileCreateDirectory(tmp.file("file/sub").c_str()), 0);
}

// --------------------------------------------------------- versioned backups

TEST(Files, AppendVersionTable) {
  struct Case {
    const char* versioning;  // POMRIX_FILE_VERSIONING, nullptr: unset
    const char* name;        // relative to the temporary directory
    std::vector<const char*> present;
    const char* expect;  // where the file ends up
  };
  // Only the value "1" puts "_N" before the extension; the other values shown act as if unset and
  // append ".N". N is the first free number: with scan.1 and scan.2 present the file becomes
  // scan.3. The extension is sought in the base name alone, so the dot of data.d does not count,
  // and digits already in the name are not a version: img_001.img becomes img_001_1.img.
  const Case cases[] = {
      {nullptr, "scan.img", {}, "scan.img.1"},
      {nullptr, "scan.img", {"scan.img.1"}, "scan.img.2"},
      {"0", "scan.img", {}, "scan.img.1"},
      {"2", "scan.img", {}, "scan.img.1"},
      {"", "scan.img", {}, "scan.img.1"},
      {"1", "scan.img", {"scan_1.img"}, "scan_2.img"},
      {"1", "img_001.img", {}, "img_001_1.img"},
      {"1", "run_7", {}, "run_7_1"},
      {"1", "./run_7", {}, "./run_7_1"},
      {"1", "data.d/scan", {}, "data.d/scan_1"},
      {"1", "data.d/scan.img", {}, "data.d/scan_1.img"},
      {"1", "scan.", {}, "scan._1"},
      {nullptr, "data.d/scan", {"data.d/scan.1", "data.d/scan.2"}, "data.d/scan.3"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, since the number chosen depends on which files are already
    // there.
    TempDir tmp;
    ASSERT_EQ(mkdir(tmp.file("data.d").c_str(), 0755), 0);
    ScopedCwd cwd(tmp.path());
    ScopedEnv overwrite("POMRIX_OVERWRITE", nullptr);
    ScopedEnv versioning("POMRIX_FILE_VERSIONING", c.versioning);
    ASSERT_TRUE(WriteFile(tmp.file(c.name), "current"));
    for (const char* p : c.present) ASSERT_TRUE(WriteFile(tmp.file(p), "older"));

    EXPECT_EQ(nFileAppendVersion(tmp.file(c.name).c_str(), true), 0) << c.name;
    EXPECT_FALSE(FileExists(tmp.file(c.name))) << c.name;
    EXPECT_EQ(ReadFile(tmp.file(c.expect)), "current") << c.name << " -> " << c.expect;
    for (const char* p : c.present) EXPECT_EQ(ReadFile(tmp.file(p)), "older") << p;

    // The same with a name relative to the working directory.
    ASSERT_TRUE(WriteFile(tmp.file(c.name), "again"));
    EXPECT_EQ(nFileAppendVersion(c.name, true), 0);
    EXPECT_FALSE(FileExists(tmp.file(c.name))) << c.name;
  }
}

TEST(Files, AppendVersionOverwriteAndMissingNames) {
  TempDir tmp;
  ScopedEnv versioning("POMRIX_FILE_VERSIONING", nullptr);
  const std::string name = tmp.file("scan.img");
  ASSERT_TRUE(WriteFile(name, "x"));
  {
    ScopedEnv overwrite("POMRIX_OVERWRITE", "yes");
    // With the variable set and the flag true the file stays in place and the call still reports
    // success; with the flag false, below, the variable is disregarded and the file is moved.
    EXPECT_EQ(nFileAppendVersion(name.c_str(), true), 0);
    EXPECT_TRUE(FileExists(name));
    EXPECT_FALSE(FileExists(name + ".1"));
    EXPECT_EQ(nFileAppendVersion(name.c_str(), false), 0);
    EXPECT_FALSE(FileExists(name));
    EXPECT_TRUE(FileExists(name + ".1"));
  }
  {
    // An empty value counts as not set, so the file is versioned; .1 is taken by the block above,
    // hence .2.
    ScopedEnv overwrite("POMRIX_OVERWRITE", "");
    ASSERT_TRUE(WriteFile(name, "y"));
    EXPECT_EQ(nFileAppendVersion(name.c_str(), true), 0);
    EXPECT_EQ(ReadFile(name + ".2"), "y");
  }
  ScopedEnv overwrite("POMRIX_OVERWRITE", nullptr);
  EXPECT_EQ(nFileAppendVersion(tmp.file("missing").c_str(), true), 0);
  // The existence test takes the name literally.
  ScopedEnv v("PXT_V", "scan.img.1");
  // The expansion, scan.img.1, exists but the literal name does not, so there is nothing to move
  // and the result is 0.
  EXPECT_EQ(nFileAppendVersion(tmp.file("$(PXT_V)").c_str(), true), 0);
  EXPECT_TRUE(FileExists(name + ".1"));
}

TEST(Files, AppendVersionReportsAFailedMove) {
  // The literal name exists; its expansion is a directory that cannot be
  // moved into the expansion of the candidate, a directory already holding a
  // non-empty directory of the same name.
  TempDir tmp;
  ScopedEnv overwrite("POMRIX_OVERWRITE", nullptr);
  ScopedEnv versioning("POMRIX_FILE_VERSIONING", nullptr);
  ScopedEnv v("PXT_V", "real");
  ASSERT_TRUE(WriteFile(tmp.file("$(PXT_V)"), "literal"));
  ASSERT_EQ(mkdir(tmp.file("real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(tmp.file("real.1").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(tmp.file("real.1/real").c_str(), 0755), 0);
  // This file is what makes the move fail: a rename may replace an empty folder, but not one that
  // holds something.
  ASSERT_TRUE(WriteFile(tmp.file("real.1/real/x"), "x"));

  const std::string name = tmp.file("$(PXT_V)");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = nFileAppendVersion(name.c_str(), true);
  const std::string out = testing::internal::GetCapturedStdout();
  // The text is dropped, but the call is needed to end the capture, as gtest allows one capture of
  // a stream at a time.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  // The message shows the names as given, not their expansions.
  EXPECT_EQ(out, "ERROR renaming file " + name + " to " + name + ".1\n");
  EXPECT_TRUE(FileExists(tmp.file("real")));
}

// ------------------------------------------------------------ path helpers

TEST(Paths, DirectoryExtensionBasenameBuild) {
  ScopedEnv v("PXT_V", "abc");
  ScopedEnv d("PXT_D", "/top/dir");
  const std::string cwd = Cwd();

  struct DirCase {
    const char* in;
    std::string out;
  };
  // A folder ends at "/", "\", ":" or "]", and that character is kept. The current folder goes in
  // front of relative names, even "disk]x.img", but not of those starting with "\" or a drive such
  // as "C:".
  const DirCase dirs[] = {
      {"image.img", cwd},
      {"sub/image.img", cwd + "sub/"},
      {"/a/b/c.img", "/a/b/"},
      {"\\a\\b.img", "\\a\\"},
      {"C:x.img", "C:"},
      {"disk]x.img", cwd + "disk]"},
      {"$(PXT_D)/f", "/top/dir/"},
      {"$(PXT_V)", cwd},
  };
  for (const DirCase& c : dirs) EXPECT_EQ(S(sFileGetDirectory(c.in)), c.out) << c.in;

  struct Case {
    const char* in;
    const char* out;
  };
  // The whole path is searched for the dot, so one in a folder name counts: "/a.b/file" gives
  // "b/file". This differs from the extension rule of nFileAppendVersion.
  const Case exts[] = {
      {"/a.b/file", "b/file"}, {"x.img", "img"}, {"noext", ""}, {"x.", ""}, {"$(PXT_V).$(PXT_V)", "abc"},
  };
  for (const Case& c : exts) EXPECT_EQ(S(sFileGetExtension(c.in)), c.out) << c.in;

  const Case bases[] = {
      {"/a/b/c.img", "c.img"}, {"a\\b", "b"},     {"v]w", "w"},     {"C:f", "f"},
      {"plain", "plain"},      {"dir/", ""},      {"$(PXT_D)/f", "f"},
      {"$(PXT_V)", "$(PXT_V)"},  // no separator after expansion: the name as given
  };
  for (const Case& c : bases) EXPECT_EQ(S(sFileGetBasename(c.in)), c.out) << c.in;

  // A slash is added unless the folder already ends in one, so an empty folder gives a name under
  // the root, not under the current folder. Only the folder part is expanded; variables in the
  // file name stay as written.
  EXPECT_EQ(S(sFileBuildName("", "x")), "/x");
  EXPECT_EQ(S(sFileBuildName("d/", "x")), "d/x");
  EXPECT_EQ(S(sFileBuildName(Cstring("$(PXT_D)"), Cstring("$(PXT_V)"))), "/top/dir/$(PXT_V)");
  EXPECT_EQ(S(sFileBuildName(Cstring("d"), "x")), "d/x");
  EXPECT_EQ(S(sFileBuildName("d", Cstring("x"))), "d/x");
}

TEST(Paths, FullPath) {
  TempDir tmp;
  ASSERT_EQ(mkdir(tmp.file("a").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(tmp.file("a/f"), "x"));
  ASSERT_EQ(symlink(tmp.file("a").c_str(), tmp.file("link").c_str()), 0);
  char buf[4096];
  // The expected prefix comes from realpath itself, not from the function under test.
  ASSERT_NE(realpath(tmp.path().c_str(), buf), nullptr);
  const std::string real = buf;

  EXPECT_EQ(S(sFileGetFullPath(tmp.file("link/../a/./f").c_str())), real + "/a/f");
  EXPECT_EQ(S(sFileGetFullPath(tmp.file("link").c_str())), real + "/a");
  // A path that cannot be resolved comes back unchanged, so the result is not necessarily
  // absolute.
  EXPECT_EQ(S(sFileGetFullPath("no/such/file")), "no/such/file");
}

TEST(Paths, TempNameIsCreatedPrivatelyAndHonoursTmpdir) {
  TempDir tmp;
  TempDir other;
  ScopedCwd cwd(other.path());
  {
    ScopedEnv t("TMPDIR", tmp.path().c_str());
    const std::string a = S(sFileGetTempName(".", "IMG"));
    const std::string b = S(sFileGetTempName(".", "IMG"));
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    ASSERT_EQ(a.rfind(tmp.path() + "/IMG", 0), 0u) << a;
    // Folder, slash, the three letters of "IMG" and six generated characters.
    EXPECT_EQ(a.size(), tmp.path().size() + 1 + 3 + 6);
    EXPECT_NE(a, b);
    struct stat st;
    // lstat does not follow links, so a link left under the name would not pass as a regular file.
    ASSERT_EQ(lstat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(nFileDeleteLiteral(a.c_str()), 0);
    EXPECT_EQ(nFileDeleteLiteral(b.c_str()), 0);
  }
  // Unset, empty and unusable TMPDIR values all fall back to the folder given as argument. The
  // cast gives the list a single element type; a bare nullptr beside string literals would not
  // compile.
  for (const char* t : {static_cast<const char*>(nullptr), "", "/no/such/tmpdir"}) {
    ScopedEnv e("TMPDIR", t);
    const std::string a = S(sFileGetTempName(".", "QMKIL"));
    ASSERT_EQ(a.rfind("./QMKIL", 0), 0u) << a;
    // substr(2) drops the "./", leaving the bare name to look for in the folder that is current
    // here.
    EXPECT_TRUE(FileExists(other.file(a.substr(2))));
  }
  ScopedEnv e("TMPDIR", nullptr);
  EXPECT_EQ(S(sFileGetTempName("/no/such/dir", "X")), "");
}

TEST(Paths, FreeSpace) {
  TempDir tmp;
  EXPECT_GT(dGetFreeSpaceOnDisk(tmp.path().c_str()), 0.0);
  EXPECT_GT(dGetFreeSpaceOnDisk(Cstring(tmp.path().c_str())), 0.0);
  ScopedCwd cwd(tmp.path());
  // An empty name stands for the current folder.
  EXPECT_GT(dGetFreeSpaceOnDisk(""), 0.0);
  // Failure is reported as 0, which a caller cannot tell from a full disk.
  EXPECT_EQ(dGetFreeSpaceOnDisk("/no/such/path"), 0.0);
}

}  // namespace
