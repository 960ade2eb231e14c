// Helpers shared by the test programs: temporary directories, scoped
// environment variables, small file helpers and the outside fixture images
// with the counts an independent reader sees for them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pomrix_test {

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

bool WriteFile(const std::string& path, const std::string& bytes);
bool WriteFile(const std::string& path, const void* data, size_t size);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Runs a program with arguments (no shell) and returns its exit status, or -1.
int RunProgram(const std::vector<std::string>& argv, std::string* stdout_text = nullptr);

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

}  // namespace pomrix_test
