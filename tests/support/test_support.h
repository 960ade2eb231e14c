// Helpers shared by the test programs: temporary directories, scoped
// environment variables, small file helpers and the outside fixture images
// with the counts an independent reader sees for them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pomrix_test {

// The names in a folder, "." and ".." left out (none when it cannot be read).
std::set<std::string> Listing(const std::string& sDir);

// What a name stands for, not following a symbolic link: its inode, owner,
// group, type and mode, links and bytes, as one text ("" when it names
// nothing), so that a file left as it was compares equal.
std::string FileState(const std::string& sPath);

// nBytes of a fixed pseudo-random pattern, which does not compress to
// nothing.
std::string Pattern(size_t nBytes);

// Directory of the outside fixture images, or "" when it is not there.
std::string FixturesDir();
// Full path of one fixture file ("" when the folder is absent).
std::string FixturePath(const std::string& name);

// Skips the current test when the fixture folder is absent.
#define POMRIX_REQUIRE_FIXTURES()                                        \
  do {                                                                   \
    if (pomrix_test::FixturesDir().empty())                              \
      GTEST_SKIP() << "outside fixture folder not found";                \
  } while (0)

struct ExpectedPixel {
  int x = 0;
  int y = 0;
  double value = 0;
};

// One entry of the fixtures' expected.json.
struct ExpectedImage {
  std::string file;
  std::string format;
  long size1 = 0;
  long size2 = 0;
  double min = 0;
  double max = 0;
  double sum = 0;
  long count_above_32767 = 0;
  long count_above_65535 = 0;
  std::vector<ExpectedPixel> pixels;
};

// Reads the entry for `file` from expected.json; false when absent.
bool LoadExpected(const std::string& file, ExpectedImage* out);

// A private temporary directory removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Sets (or with nullptr unsets) an environment variable and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  bool m_had = false;
  std::string m_old;
};

// Unsets, for one test, every variable an image read would take a header
// keyword (or its temporary folder, or leave to overwrite) from, and
// restores them: the reads see only their files.
class ScopedReadEnvironment {
 public:
  ScopedReadEnvironment();
  ScopedReadEnvironment(const ScopedReadEnvironment&) = delete;
  ScopedReadEnvironment& operator=(const ScopedReadEnvironment&) = delete;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

// Sets the bound on unpacked copies of compressed inputs for one test and
// restores it.
class ScopedUnpackBound {
 public:
  explicit ScopedUnpackBound(long long bound);
  ~ScopedUnpackBound();
  ScopedUnpackBound(const ScopedUnpackBound&) = delete;
  ScopedUnpackBound& operator=(const ScopedUnpackBound&) = delete;

 private:
  long long m_old;
};

bool WriteFile(const std::string& path, const std::string& bytes);
bool WriteFile(const std::string& path, const void* data, size_t size);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Runs a program with arguments (no shell) and returns its exit status, or -1;
// what it writes on standard output and error is kept where asked.
int RunProgram(const std::vector<std::string>& argv, std::string* stdout_text = nullptr,
               std::string* stderr_text = nullptr);
// The file from through a compressor (gzip, compress, bzip2: "PROGRAM -c
// from") into the file to; false when the program fails or writes nothing.
bool CompressFile(const std::string& program, const std::string& from, const std::string& to);
// bytes through such a compressor into path (by way of path + ".plain",
// removed after).
bool WriteCompressed(const std::string& program, const std::string& bytes, const std::string& path);

// Writes bytes to path (a .bz2 name) and holds the library's bzip2
// decoder, on one thread and on four, to what bunzip2 makes of the file:
// the same status and messages, and the same bytes when it is sound.
void ExpectDecodedAsBunzip2Does(const std::string& bytes, const std::string& path);

// Bytes fed to a reader by a child process through an input whose size is
// not known: a FIFO made in a folder, or a pipe whose read end is named as
// a shell's process substitution names it (/dev/fd/N).  The child writes
// the bytes and ends; a reader that stops early ends it (SIGPIPE).
class StreamFeed {
 public:
  enum Kind { kFifo, kPipe };
  StreamFeed(Kind kind, const std::string& dir, const std::string& bytes);
  ~StreamFeed();
  StreamFeed(const StreamFeed&) = delete;
  StreamFeed& operator=(const StreamFeed&) = delete;
  // The name the reader opens ("" when the feed could not be set up).
  const std::string& path() const { return m_path; }

 private:
  Kind m_kind;
  std::string m_path;
  int m_read_fd = -1;
  int m_pid = -1;
};

// Runs f in a forked child, whose exit status is f's result (0 to 255), and
// returns the child's wait status (-1 when no child could be started). The
// child reports by its status only, not through the test framework.
int WaitStatusOfChild(const std::function<int()>& f);

// Runs f in this thread with SIGCHLD held back here while another thread
// runs with it open, so that a SIGCHLD of the process goes to that other
// thread (as in a program whose SIGCHLD handler runs in any of its
// threads); f's result.  This thread's mask comes back afterwards.
int WithSigchldInAnotherThread(const std::function<int()>& f);

// True when this process has no child left, running or unreaped.
bool NoChildLeft();

// The state letter of process pid in /proc ('R', 'S', 'Z' for one that
// has ended and waits to be reaped, ...), or 0 when there is none.
char ProcessState(long pid);

// True once process pid has ended: gone, or a zombie waiting for its
// parent.
bool ProcessEnded(long pid);
// A field of a /proc status text ("Name", "PPid", "SigBlk", ...) as its
// text, "" when it has none; and the same of /proc/PID/status.
std::string StatusFieldOf(const std::string& status, const std::string& field);
std::string StatusField(long pid, const std::string& field);

// Waits up to ms milliseconds for process pid to end; whether it did.
bool ProcessEndsWithin(long pid, int ms);

// Sets this process's SIGCHLD action: handler (or SIG_IGN, SIG_DFL) with
// flags (SA_RESTART, SA_NOCLDWAIT, ...), no signal held back while it runs.
void SetSigchld(void (*handler)(int), int flags);

// A program started in a child process with its standard output and error
// going to a file; before_exec runs in the child just before the program
// (resource limits, signal dispositions). A program still running when the
// object goes is killed and reaped.
class StartedProgram {
 public:
  StartedProgram(const std::vector<std::string>& argv, const std::string& output_file,
                 const std::function<void()>& before_exec = {});
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  pid_t pid() const { return m_pid; }
  // Waits for the program; its wait status, or -1.
  int Wait();

 private:
  pid_t m_pid = -1;
};

// Waits (up to a minute) until the directory holds a regular file with at
// least one byte; true with its name in *name, false when none came.
bool WaitForFileWithData(const std::string& dir, std::string* name = nullptr);

// The files the process holds open in the directory, named there or not:
// the target of each such descriptor as /proc shows it (an unnamed file's
// ends in " (deleted)"), with its size.
struct HeldFile {
  std::string target;
  long long bytes = 0;
};
std::vector<HeldFile> HeldFiles(pid_t pid, const std::string& dir);

// Waits (up to a minute) until the process holds open a regular file in the
// directory with at least min_bytes bytes; true with its target in *target.
bool WaitForHeldFile(pid_t pid, const std::string& dir, std::string* target = nullptr,
                     long long min_bytes = 1);

// A stand-in decompressor for reads caught in the middle of an unpack: an
// executable script at path that writes 4 KiB of zero bytes every 10 ms
// and ends when its output goes away.
void WriteSlowDecompressor(const std::string& path);

// Writes a native image of width x height 16-bit pixels of 0 through the
// compressor ("gzip", "bzip2", or "cat" for a plain file) into path; the
// pixels are streamed, not held. False when that fails.
bool WriteZeroFrame(const std::string& path, int width, int height, const std::string& compressor);

// A program of tests/support/tools by its name ("pomrix_test_self",
// "pomrix_test_runner", "pomrix_test_read"): its path in the build tree.
std::string ToolPath(const std::string& name);

// True in a build with AddressSanitizer, whose shadow memory needs an
// unlimited address space (no RLIMIT_AS tests there).
bool SanitizerBuild();

// The descriptors this process has open (the listing's own counted alike
// each time), or -1 when they cannot be listed.
int OpenDescriptors();

// A memory file system of the given size mounted on the directory for the
// scope of the object (mounted() is false where this process may not mount).
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& dir, size_t bytes);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return m_mounted; }

 private:
  std::string m_dir;
  bool m_mounted = false;
};

// Standard input (descriptor 0, and the stdin stream over it) gives these
// bytes for the scope of the object: from a pipe that a child process
// fills (kPipe), or from a regular file in dir (kFile); afterwards the
// descriptor and the stream are as before (what is left unread is
// dropped).
class ScopedStdin {
 public:
  enum Kind { kPipe, kFile };
  ScopedStdin(Kind kind, const std::string& dir, const std::string& bytes);
  ~ScopedStdin();
  ScopedStdin(const ScopedStdin&) = delete;
  ScopedStdin& operator=(const ScopedStdin&) = delete;
  bool ok() const { return m_saved >= 0; }

 private:
  int m_saved = -1;
  int m_pid = -1;
  std::string m_file;
};

// Enters a new user namespace as its root, mapped to this process's user,
// as `unshare -U -r` does (as root, the process first becomes nobody, so
// that root's files show as the overflow user there); false when the
// system allows no such namespace.  For a forked child: it changes the
// process for good.
bool EnterUserNamespace();
// Whether this system lets the tests make such a namespace (tried in a
// forked child).
bool UserNamespacesHere();

}  // namespace pomrix_test
