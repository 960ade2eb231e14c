/*
 * Gives tests their surroundings: scratch directories, temporary environment and standard-input
 * settings, child processes with captured output, and views of other processes through /proc.
 * Expected image values flow from FixturesDir through ReadFile and JsonScanner to LoadExpected,
 * which hands back one record. The scoped environment, unpack-bound and stdin types save
 * process-wide state in the constructor and put it back in the destructor, so nested ones have to
 * end in reverse order. The feeding types fork a writer, and their destructors release it before
 * reaping it, since waiting first could block for good. Setup failures mostly show as false, -1 or
 * an empty string, so callers have to check.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <atomic>
#include <stdio_ext.h>

#include "pomrixsanitize.h"
#include "pomrixsys_unpack.h"
#include "pomrixsys_unpack_decode.h"

namespace pomrix_test {

// Steps a fixed linear congruential generator and keeps bits 16 to 23 of each state, so the bytes
// are the same on every run and a shorter pattern is a prefix of a longer one. Unsigned
// wrap-around is part of the sequence: the first state is 3554416254, which gives the byte 0xDC.
std::string Pattern(size_t nBytes) {
  std::string s(nBytes, '\0');
  unsigned u = 12345;
  for (size_t i = 0; i < nBytes; ++i) {
    u = u * 1103515245u + 12345u;
    s[i] = static_cast<char>(u >> 16);
  }
  return s;
}

// A directory that cannot be opened gives the same empty set as an empty one. Names starting with
// a dot are included, apart from the two standard entries.
std::set<std::string> Listing(const std::string& sDir) {
  std::set<std::string> oNames;
  DIR* pDir = opendir(sDir.c_str());
  if (pDir == nullptr) return oNames;
  while (dirent* pEnt = readdir(pDir)) {
    const std::string s = pEnt->d_name;
    if (s != "." && s != "..") oNames.insert(s);
  }
  closedir(pDir);
  return oNames;
}

// Two equal strings mean the same inode with the same owner, mode, link count and bytes, so a file
// replaced by an identical copy still shows through its inode. Times are not part of it. lstat
// describes a symbolic link itself, and only regular files are read, because opening a FIFO here
// could block.
std::string FileState(const std::string& sPath) {
  struct stat tStat;
  if (lstat(sPath.c_str(), &tStat) != 0) return std::string();
  std::ostringstream o;
  o << "inode " << tStat.st_dev << ":" << tStat.st_ino << ", owner " << tStat.st_uid << ":"
    << tStat.st_gid << ", mode " << std::oct << tStat.st_mode << std::dec << ", links "
    << tStat.st_nlink << ", bytes \"" << (S_ISREG(tStat.st_mode) ? ReadFile(sPath) : "") << "\"";
  return o.str();
}

// An empty POMRIX_FIXTURES counts as unset. The directory is accepted only if it holds
// expected.json; a variable naming a directory without it gives "" and does not fall back to the
// source tree.
std::string FixturesDir() {
  std::string dir;
  if (const char* env = std::getenv("POMRIX_FIXTURES"); env && *env)
    dir = env;
  else
    dir = std::string(POMRIX_SOURCE_DIR) + "/../shared/fixtures";
  struct stat st;
  if (stat((dir + "/expected.json").c_str(), &st) != 0) return "";
  return dir;
}

std::string FixturePath(const std::string& name) {
  std::string dir = FixturesDir();
  return dir.empty() ? "" : dir + "/" + name;
}

namespace {

// A minimal reader for the flat structure of expected.json: an array of
// objects holding strings, numbers and one array of small objects.
class JsonScanner {
 public:
  // Only a reference to the text is kept, so the string has to outlive the scanner; a temporary
  // must not be passed.
  explicit JsonScanner(const std::string& text) : m_s(text) {}

  // Images are appended as they are read, so on a false return the vector may already hold those
  // before the error. Text after the closing bracket is not looked at.
  bool ParseImages(std::vector<ExpectedImage>* out) {
    Skip();
    if (!Eat('[')) return false;
    Skip();
    if (Eat(']')) return true;
    while (true) {
      ExpectedImage img;
      if (!ParseImage(&img)) return false;
      out->push_back(img);
      Skip();
      if (Eat(',')) continue;
      return Eat(']');
    }
  }

 private:
  void Skip() {
    while (m_p < m_s.size() && std::isspace(static_cast<unsigned char>(m_s[m_p]))) ++m_p;
  }
  // On a mismatch only blanks have been consumed, which lets callers try one character after
  // another, such as a comma and then the closing bracket.
  bool Eat(char c) {
    Skip();
    if (m_p < m_s.size() && m_s[m_p] == c) {
      ++m_p;
      return true;
    }
    return false;
  }
  // A backslash is dropped and the next character taken as it stands, so \" gives a quote but \n
  // gives the letter n. Unterminated text fails at the final Eat.
  bool String(std::string* out) {
    Skip();
    if (!Eat('"')) return false;
    out->clear();
    while (m_p < m_s.size() && m_s[m_p] != '"') {
      if (m_s[m_p] == '\\' && m_p + 1 < m_s.size()) ++m_p;
      out->push_back(m_s[m_p++]);
    }
    return Eat('"');
  }
  // strtod relies on the terminating null of c_str() to stop at the end of the text. No characters
  // converted means failure, and the position then stays put.
  bool Number(double* out) {
    Skip();
    const char* start = m_s.c_str() + m_p;
    char* end = nullptr;
    *out = std::strtod(start, &end);
    if (end == start) return false;
    m_p += static_cast<size_t>(end - start);
    return true;
  }
  // Skips any value (used for keys this reader does not need).
  bool SkipValue() {
    Skip();
    if (m_p >= m_s.size()) return false;
    char c = m_s[m_p];
    if (c == '"') {
      std::string tmp;
      return String(&tmp);
    }
    // Nested containers are skipped by recursion; an object differs from an array only in the key
    // and colon read before each value.
    if (c == '[' || c == '{') {
      char close = c == '[' ? ']' : '}';
      ++m_p;
      Skip();
      if (Eat(close)) return true;
      while (true) {
        if (c == '{') {
          std::string key;
          if (!String(&key) || !Eat(':')) return false;
        }
        if (!SkipValue()) return false;
        if (Eat(',')) continue;
        return Eat(close);
      }
    }
    // Bare words and numbers run up to a comma, closing bracket or blank, which is left unread for
    // the caller's next Eat.
    while (m_p < m_s.size() && std::string(",]}").find(m_s[m_p]) == std::string::npos &&
           !std::isspace(static_cast<unsigned char>(m_s[m_p])))
      ++m_p;
    return true;
  }
  // Each member has to be a number, even under a key that is not kept. An empty object fails,
  // since a key is expected right after the brace.
  bool ParsePixel(ExpectedPixel* px) {
    if (!Eat('{')) return false;
    while (true) {
      std::string key;
      double v = 0;
      if (!String(&key) || !Eat(':') || !Number(&v)) return false;
      if (key == "x") px->x = static_cast<int>(v);
      else if (key == "y") px->y = static_cast<int>(v);
      else if (key == "value") px->value = v;
      if (Eat(',')) continue;
      return Eat('}');
    }
  }
  // Members may come in any order and unknown ones are passed over by SkipValue. A member that is
  // absent leaves the field as ExpectedImage was constructed, without an error.
  bool ParseImage(ExpectedImage* img) {
    if (!Eat('{')) return false;
    while (true) {
      std::string key;
      if (!String(&key) || !Eat(':')) return false;
      double v = 0;
      if (key == "file") {
        if (!String(&img->file)) return false;
      } else if (key == "format") {
        if (!String(&img->format)) return false;
      } else if (key == "pixels") {
        if (!Eat('[')) return false;
        if (!Eat(']')) {
          while (true) {
            ExpectedPixel px;
            if (!ParsePixel(&px)) return false;
            img->pixels.push_back(px);
            if (Eat(',')) continue;
            if (!Eat(']')) return false;
            break;
          }
        }
      } else if (key == "size1" || key == "size2" || key == "min" || key == "max" ||
                 key == "sum" || key == "count_above_32767" || key == "count_above_65535") {
        if (!Number(&v)) return false;
        // The outer condition has already limited the key to these seven names, so the last else
        // can only be count_above_65535. A new numeric key has to be added to both places.
        if (key == "size1") img->size1 = static_cast<long>(v);
        else if (key == "size2") img->size2 = static_cast<long>(v);
        else if (key == "min") img->min = v;
        else if (key == "max") img->max = v;
        else if (key == "sum") img->sum = v;
        else if (key == "count_above_32767") img->count_above_32767 = static_cast<long>(v);
        else img->count_above_65535 = static_cast<long>(v);
      } else if (!SkipValue()) {
        return false;
      }
      if (Eat(',')) continue;
      return Eat('}');
    }
  }

  const std::string& m_s;
  size_t m_p = 0;
};

}  // namespace

// The file is read and parsed anew on each call, and a syntax error anywhere in the array fails
// the lookup even if the wanted image came earlier. The first record with the name wins; without a
// match, out is untouched.
bool LoadExpected(const std::string& file, ExpectedImage* out) {
  std::string dir = FixturesDir();
  if (dir.empty()) return false;
  std::string text = ReadFile(dir + "/expected.json");
  std::vector<ExpectedImage> all;
  JsonScanner scanner(text);
  if (!scanner.ParseImages(&all)) return false;
  for (const ExpectedImage& img : all) {
    if (img.file == file) {
      *out = img;
      return true;
    }
  }
  return false;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/pomrix_test_XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
  // the template.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) m_path = buf.data();
}

TempDir::~TempDir() {
  if (!m_path.empty()) {
    // The error_code overload reports a failed removal instead of throwing, as an exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
}

// The old value is copied before the change, because the pointer from getenv may not survive
// setenv. m_had keeps a variable that was unset apart from one that was set but empty. A null
// value unsets the variable.
ScopedEnv::ScopedEnv(const std::string& name, const char* value) : m_name(name) {
  if (const char* old = std::getenv(name.c_str())) {
    m_had = true;
    m_old = old;
  }
  if (value)
    setenv(name.c_str(), value, 1);
  else
    unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (m_had)
    setenv(m_name.c_str(), m_old.c_str(), 1);
  else
    unsetenv(m_name.c_str());
}

// Each variable is unset through its own ScopedEnv, held in m_vecEnv for later restoring. TMPDIR
// is among them, so a TempDir created during this object's life goes to /tmp.
ScopedReadEnvironment::ScopedReadEnvironment() {
  for (const char* pc :
       {"SIZE1", "SIZE2", "Data_type", "TYPE", "DIM", "COMPRESSION", "BYTE_ORDER",
        "SATURATED_VALUE", "KORVA_COMPRESSION_RATIO", "BitmapSize", "DETECTOR_NAMES",
        "FILENAME", "HEADER_BYTES", "POMRIX_IMAGE_APPLYMASK", "POMRIX_OVERWRITE",
        "POMRIX_FILE_VERSIONING", "TMPDIR", "CRYSTAL_GONIO_NUM_SHADOWS", "OVERFLOW_COUNT",
        "OVERFLOW_VALUES", "OVERFLOW_OFFSET", "DIP2030_TRAILER", "DATA", "SCAN_TEMPLATE",
        "ROTATION", "POMRIX_CBF_HEADER_OTHER", "POMRIX_CBF_PIXDATATYPE"})
    m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
}

// The bound is a static member, so it applies to the whole process and not just to the scope's own
// copies.
ScopedUnpackBound::ScopedUnpackBound(long long bound) : m_old(CunpackedCopy::ms_llMaxBytes) {
  CunpackedCopy::ms_llMaxBytes = bound;
}

ScopedUnpackBound::~ScopedUnpackBound() { CunpackedCopy::ms_llMaxBytes = m_old; }

bool WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  return WriteFile(path, bytes.data(), bytes.size());
}

// Reads to the end of the stream without asking for a size, which also suits /proc files, whose
// reported size is 0. A missing file gives the same empty string as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// stat follows symbolic links, so a dangling link counts as missing.
bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Returns the exit code, or -1 if the program could not be forked or was ended by a signal. A
// program that cannot be executed shows as 127. A null text pointer leaves that stream connected
// to the caller's own.
int RunProgram(const std::vector<std::string>& argv, std::string* stdout_text,
               std::string* stderr_text) {
  if (argv.empty()) return -1;
  // A pipe for each stream kept: [0] standard output, [1] standard error.
  std::string* texts[2] = {stdout_text, stderr_text};
  int fds[2][2] = {{-1, -1}, {-1, -1}};
  for (int k = 0; k < 2; ++k)
    if (texts[k] && pipe(fds[k]) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    for (int k = 0; k < 2; ++k) {
      if (!texts[k]) continue;
      dup2(fds[k][1], 1 + k);
      close(fds[k][0]);
      close(fds[k][1]);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit keeps the child from running the test program's exit handlers and from flushing its
    // copy of the parent's output buffers.
    _exit(127);
  }
  // Both read as they come, so that neither pipe fills while the other is
  // waited on.
  std::vector<pollfd> ends;
  std::vector<std::string*> ends_texts;
  for (int k = 0; k < 2; ++k) {
    if (!texts[k]) continue;
    // The parent has to give up its copy of the write end: as long as one is open, read never
    // reports the end of the stream and the poll loop would not finish.
    close(fds[k][1]);
    texts[k]->clear();
    ends.push_back({fds[k][0], POLLIN, 0});
    ends_texts.push_back(texts[k]);
  }
  while (!ends.empty()) {
    if (poll(ends.data(), ends.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < ends.size();) {
      char buf[4096];
      // n starts at 1 so that an end without events takes the keep branch below. Any nonzero
      // revents leads to a read, since a hang-up may arrive without POLLIN and is recognized by
      // read returning 0.
      ssize_t n = 1;
      if (ends[i].revents != 0) {
        n = read(ends[i].fd, buf, sizeof buf);
        if (n > 0) ends_texts[i]->append(buf, static_cast<size_t>(n));
      }
      if (n > 0 || (n < 0 && errno == EINTR)) {
        ++i;
        continue;
      }
      close(ends[i].fd);
      // The index is not advanced here, because erasing moves the next entry into slot i. Both
      // vectors are erased together to keep descriptor and text paired.
      ends.erase(ends.begin() + static_cast<long>(i));
      ends_texts.erase(ends_texts.begin() + static_cast<long>(i));
    }
  }
  for (const pollfd& end : ends) close(end.fd);
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CompressFile(const std::string& program, const std::string& from, const std::string& to) {
  std::string out;
  return RunProgram({program, "-c", from}, &out) == 0 && !out.empty() && WriteFile(to, out);
}

// The plain copy beside the target is removed before the outcome is judged, so a failed compressor
// does not leave it behind.
bool WriteCompressed(const std::string& program, const std::string& bytes, const std::string& path) {
  const std::string plain = path + ".plain";
  if (!WriteFile(plain, bytes)) return false;
  std::string out;
  const int status = RunProgram({program, "-c", plain}, &out);
  unlink(plain.c_str());
  return status == 0 && !out.empty() && WriteFile(path, out);
}

// Runs the bunzip2 program once and holds tBunzip2 to the same status and messages with 1 and with
// 4 threads. Both get the same path, as messages are compared to the letter. Output is compared
// only if the program succeeded, and through EXPECT_TRUE, which prints the size on a mismatch and
// not the bytes.
void ExpectDecodedAsBunzip2Does(const std::string& bytes, const std::string& path) {
  ASSERT_TRUE(WriteFile(path, bytes));
  std::string program_out, program_err;
  const int program_status = RunProgram({"bunzip2", "-c", path}, &program_out, &program_err);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    pomrix_unpack::CunpackSink sink(-1, -1);
    const pomrix_unpack::tDecoded t = pomrix_unpack::tBunzip2(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), path, sink, threads);
    EXPECT_EQ(pomrix_unpack::tDecoded::kDone, t.eEnd);
    EXPECT_EQ(program_status, t.nStatus);
    EXPECT_EQ(program_err, t.sMessages);
    if (program_status == 0) {
      EXPECT_TRUE(program_out == sink.sHeld()) << sink.sHeld().size();
    }
  }
}

// A forked child writes the bytes, so content larger than the pipe's capacity does not block the
// test. The data can be read only once, as with a real stream.
StreamFeed::StreamFeed(Kind kind, const std::string& dir, const std::string& bytes)
    : m_kind(kind) {
  int fds[2] = {-1, -1};
  std::string fifo;
  if (kind == kFifo) {
    fifo = dir + "/feed.fifo";
    if (mkfifo(fifo.c_str(), 0600) != 0) return;
  } else if (pipe(fds) != 0) {
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    if (kind == kPipe) {
      close(fds[0]);
      close(fds[1]);
    }
    return;
  }
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    int fd = fds[1];
    if (kind == kFifo) {
      // Opening a FIFO for writing blocks until a reader opens it, which is why this happens in
      // the child.
      fd = open(fifo.c_str(), O_WRONLY);
    } else {
      close(fds[0]);
    }
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
      ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  m_pid = pid;
  if (kind == kFifo) {
    m_path = fifo;
  } else {
    // With this copy of the write end left open, the reader would wait for more bytes after the
    // child has finished.
    close(fds[1]);
    m_read_fd = fds[0];
    m_path = "/dev/fd/" + std::to_string(m_read_fd);
  }
}

StreamFeed::~StreamFeed() {
  if (m_kind == kFifo && m_pid > 0) {
    // A writer still waiting for a reader to open the FIFO is let go.
    int fd = open(m_path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  // The read end is closed before the wait: a writer blocked on a full pipe is then ended by
  // SIGPIPE, whereas waiting first would leave both processes stuck.
  if (m_read_fd >= 0) close(m_read_fd);
  if (m_pid > 0) {
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  if (m_kind == kFifo && !m_path.empty()) unlink(m_path.c_str());
}

namespace {

// Gives the raw wait status, to be taken apart with WIFEXITED and its relatives, and retries when
// a signal interrupts the wait.
int WaitFor(pid_t pid) {
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return done == pid ? status : -1;
}

}  // namespace

// Both streams are flushed before the fork so that buffered text is not printed a second time by
// the child, which flushes stdout by hand because _exit does not. Only the low 8 bits of the
// result reach the parent: 256 would read as 0.
int WaitStatusOfChild(const std::function<int()>& f) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int result = f();
    std::fflush(stdout);
    _exit(result);
  }
  return WaitFor(pid);
}

int WithSigchldInAnotherThread(const std::function<int()>& f) {
  std::atomic<bool> done{false};
  std::thread other([&]() {
    while (!done) usleep(1000);
  });
  sigset_t chld, before;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  // Blocking comes after the other thread was created, since a new thread inherits its creator's
  // mask. The process's SIGCHLD can then be delivered to that thread but not to the one running f.
  pthread_sigmask(SIG_BLOCK, &chld, &before);
  const int result = f();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  done = true;
  other.join();
  return result;
}

// With WNOHANG a running child gives 0 and an ended one gives its pid, so only -1 with ECHILD
// means that none is left. An ended child found here is reaped by the call.
bool NoChildLeft() {
  int status = 0;
  return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

char ProcessState(long pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char line[512] = {0};
  const size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = '\0';
  // The state follows the command name in parentheses, which may hold
  // blanks and parentheses of its own: it is after the last ')'.
  const char* close = std::strrchr(line, ')');
  // For "12 (a) b) S 1" the last parenthesis is the one after b, close[1] is the blank and
  // close[2] is 'S'. The test of close[1] keeps a cut-off line from being read past its end.
  return close == nullptr || close[1] == '\0' ? 0 : close[2];
}

// A zombie keeps its /proc entry until its parent reaps it, so Z counts as ended just like a
// missing entry.
bool ProcessEnded(long pid) {
  const char state = ProcessState(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

std::string StatusFieldOf(const std::string& status, const std::string& field) {
  // The added newline lets the first line match like the others, and anchoring on it requires the
  // whole name: in "PPid:\t1\nPid:\t7" the field Pid gives "7", not the parent's 1.
  const std::string text = "\n" + status;
  const size_t n = text.find("\n" + field + ":");
  if (n == std::string::npos) return "";
  const size_t from = text.find_first_not_of(" \t", n + field.size() + 2);
  if (from == std::string::npos) return "";
  const size_t end = text.find('\n', from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string StatusField(long pid, const std::string& field) {
  return StatusFieldOf(ReadFile("/proc/" + std::to_string(pid) + "/status"), field);
}

// Checks every 5 ms: 100 allows up to 20 sleeps before the last check, and a value below 5 means a
// single check without waiting.
bool ProcessEndsWithin(long pid, int ms) {
  for (int i = 0; i < ms / 5 && !ProcessEnded(pid); ++i) usleep(5000);
  return ProcessEnded(pid);
}

// Replaces the disposition for the whole process and does not keep the earlier one, so a caller
// that needs it back has to set it again.
void SetSigchld(void (*handler)(int), int flags) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(SIGCHLD, &action, nullptr);
}

StartedProgram::StartedProgram(const std::vector<std::string>& argv, const std::string& output_file,
                               const std::function<void()>& before_exec) {
  if (argv.empty()) return;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // O_CLOEXEC closes this descriptor at exec, while the copies made by dup2 on 1 and 2 stay open.
  // before_exec runs after those copies are made, so anything it prints lands in the output file
  // too.
  const int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  m_pid = fork();
  if (m_pid == 0) {
    dup2(out, 1);
    dup2(out, 2);
    if (before_exec) before_exec();
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out);
}

StartedProgram::~StartedProgram() {
  if (m_pid <= 0) return;
  kill(m_pid, SIGKILL);
  WaitFor(m_pid);
}

int StartedProgram::Wait() {
  if (m_pid <= 0) return -1;
  const int status = WaitFor(m_pid);
  // Once reaped, the pid may be given to another process; -1 keeps the destructor from killing
  // that one.
  m_pid = -1;
  return status;
}

// Looks 6000 times with 10 ms between, so it gives up after about a minute. An entry that vanishes
// between readdir and lstat is just passed over, and symbolic links do not count.
bool WaitForFileWithData(const std::string& dir, std::string* name) {
  for (int i = 0; i < 6000; ++i) {
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        struct stat st;
        const std::string path = dir + "/" + e->d_name;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
          if (name) *name = e->d_name;
          closedir(d);
          return true;
        }
      }
      closedir(d);
    }
    usleep(10000);
  }
  return false;
}

// Goes through the process's descriptors and not the directory, so it also finds open files whose
// names are already removed; Linux marks their targets with " (deleted)". The process has to be
// one whose /proc entries the caller may read.
std::vector<HeldFile> HeldFiles(pid_t pid, const std::string& dir) {
  std::vector<HeldFile> held;
  // The kernel's links show resolved paths, so dir is resolved as well. The slash added to the
  // prefix keeps /tmp/a from matching /tmp/ab/x.
  char* real = realpath(dir.c_str(), nullptr);
  const std::string prefix = std::string(real != nullptr ? real : dir.c_str()) + "/";
  std::free(real);
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fds.c_str());
  if (d == nullptr) return held;
  while (dirent* e = readdir(d)) {
    const std::string link = fds + "/" + e->d_name;
    char target[4096];
    // readlink does not terminate its result; the byte held back leaves room for the null.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    struct stat st;
    if (std::string(target).compare(0, prefix.size(), prefix) != 0 ||
        stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    HeldFile f;
    f.target = target;
    f.bytes = static_cast<long long>(st.st_size);
    held.push_back(f);
  }
  closedir(d);
  return held;
}

bool WaitForHeldFile(pid_t pid, const std::string& dir, std::string* target, long long min_bytes) {
  for (int i = 0; i < 6000; ++i) {
    for (const HeldFile& f : HeldFiles(pid, dir)) {
      if (f.bytes < min_bytes) continue;
      if (target) *target = f.target;
      return true;
    }
    usleep(10000);
  }
  return false;
}

// The script ignores its arguments and writes zeros without end, at most about 400 kB per second
// (4096 bytes, then a 10 ms pause). It stops when head can no longer write.
void WriteSlowDecompressor(const std::string& path) {
  WriteFile(path,
            "#!/bin/sh\n"
            "while head -c 4096 /dev/zero; do sleep 0.01; done\n");
  chmod(path.c_str(), 0755);
}

bool WriteZeroFrame(const std::string& path, int width, int height, const std::string& compressor) {
  std::string header = "{\nHEADER_BYTES=  512;\nSIZE1=" + std::to_string(width) +
                       ";\nSIZE2=" + std::to_string(height) +
                       ";\nData_type=unsigned short int;\nBYTE_ORDER=little_endian;\n}\n\f\n";
  // Blanks fill the header to the 512 bytes that HEADER_BYTES announces, so the pixels start
  // exactly there.
  header.resize(512, ' ');
  const std::string header_file = path + ".head";
  if (!WriteFile(header_file, header)) return false;
  // The shell streams the zeros, so a huge frame never sits in memory: 100 x 50 pixels of 2 bytes
  // are 10000 bytes after the header. 2LL makes the product 64 bits wide. Paths go in as $0 to $3
  // and not as script text, so blanks in them do no harm. The status is the compressor's, the last
  // in the pipeline.
  const int status =
      RunProgram({"sh", "-c", "{ cat \"$0\"; head -c \"$1\" /dev/zero; } | \"$2\" > \"$3\"",
                  header_file, std::to_string(2LL * width * height), compressor, path});
  unlink(header_file.c_str());
  return status == 0;
}

std::string ToolPath(const std::string& name) { return std::string(POMRIX_TEST_TOOLS_DIR) + "/" + name; }

bool SanitizerBuild() { return kAddressSanitizer; }

// The count includes the entries "." and ".." and the descriptor opened for this very listing:
// with only 0, 1 and 2 open it is 6. It is meant for comparing two calls, not as an absolute
// number.
int OpenDescriptors() {
  DIR* pDir = opendir("/proc/self/fd");
  if (pDir == nullptr) return -1;
  int n = 0;
  while (readdir(pDir) != nullptr) ++n;
  closedir(pDir);
  return n;
}

ScopedTmpfs::ScopedTmpfs(const std::string& dir, size_t bytes) : m_dir(dir) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  // Mounting needs the privilege to do so; m_mounted records whether it worked, and nothing is
  // unmounted otherwise. While mounted, the file system hides what the directory held before.
  m_mounted = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

ScopedTmpfs::~ScopedTmpfs() {
  if (m_mounted) umount2(m_dir.c_str(), MNT_DETACH);
}

ScopedStdin::ScopedStdin(Kind kind, const std::string& dir, const std::string& bytes) {
  int fd = -1;
  if (kind == kFile) {
    m_file = dir + "/stdin.bytes";
    if (!WriteFile(m_file, bytes)) return;
    fd = open(m_file.c_str(), O_RDONLY);
  } else {
    int fds[2] = {-1, -1};
    if (pipe(fds) != 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    if (pid == 0) {
      signal(SIGPIPE, SIG_DFL);
      close(fds[0]);
      size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      _exit(0);
    }
    m_pid = pid;
    close(fds[1]);
    fd = fds[0];
  }
  if (fd < 0) return;
  m_saved = dup(0);
  // Input already buffered in stdin would be read ahead of the new bytes, and an end-of-file mark
  // from earlier would hide them, so both are dropped at the switch.
  __fpurge(stdin);
  std::clearerr(stdin);
  if (m_saved < 0 || dup2(fd, 0) < 0) {
    if (m_saved >= 0) close(m_saved);
    // -1 tells the destructor that descriptor 0 was not replaced and must be left alone.
    m_saved = -1;
  }
  close(fd);
}

ScopedStdin::~ScopedStdin() {
  if (m_saved >= 0) {
    __fpurge(stdin);
    std::clearerr(stdin);
    // Putting the old descriptor back also closes this process's read end of the pipe, so a writer
    // still blocked there ends by SIGPIPE and the wait below can return.
    dup2(m_saved, 0);
    close(m_saved);
  }
  if (m_pid > 0) {
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  if (!m_file.empty()) unlink(m_file.c_str());
}

namespace {

// Writes a file of /proc in one write, as the system takes its maps.
bool WriteAtOnce(const char* path, const std::string& s) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  return close(fd) == 0 && written;
}

}  // namespace

// The change cannot be undone, so it belongs in a child process. Root first becomes an ordinary
// user, with the user id last, because without it the process could no longer change its groups.
bool EnterUserNamespace() {
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) return false;
  // (A change of user leaves the process's /proc files to root.)
  if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return false;
  // The ids are read before unshare, since afterwards they show as the overflow id until a map
  // exists. For user 1000 the line is "0 1000 1": id 0 inside is 1000 outside, for a single id.
  const std::string uid_map = "0 " + std::to_string(geteuid()) + " 1\n";
  const std::string gid_map = "0 " + std::to_string(getegid()) + " 1\n";
  if (unshare(CLONE_NEWUSER) != 0) return false;
  // The order matters: the kernel refuses an unprivileged gid_map until setgroups has been denied.
  return WriteAtOnce("/proc/self/setgroups", "deny") && WriteAtOnce("/proc/self/uid_map", uid_map) &&
         WriteAtOnce("/proc/self/gid_map", gid_map);
}

bool UserNamespacesHere() {
  // Tried in a child, so that the caller keeps its own user and namespace whatever the outcome.
  const int status = WaitStatusOfChild([]() { return EnterUserNamespace() ? 0 : 1; });
  return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace pomrix_test
