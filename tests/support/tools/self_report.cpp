// A program that tells what it was started with, each on a line of its
// own: its open descriptors ("fds: 0 1 2"), its blocked and ignored signals
// as /proc/self/status gives them ("SigBlk: ...", "SigIgn: ..."), its PATH
// ("PATH: ..." or "PATH unset"), and, for each number given as an
// argument, what that descriptor is ("fd 5: /dev/null", or "fd 5:
// closed").  It reads its own state only, which nothing else changes.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<int> vecFds;
  if (DIR* p = opendir("/proc/self/fd")) {
    const int nOwn = dirfd(p);
    while (const dirent* e = readdir(p))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && std::atoi(e->d_name) != nOwn)
        vecFds.push_back(std::atoi(e->d_name));
    closedir(p);
  }
  std::sort(vecFds.begin(), vecFds.end());
  std::string sOut = "fds:";
  for (int n : vecFds) sOut += " " + std::to_string(n);
  sOut += "\n";
  if (FILE* p = std::fopen("/proc/self/status", "re")) {
    char ac[512];
    while (std::fgets(ac, sizeof ac, p))
      if (std::strncmp(ac, "SigBlk:", 7) == 0 || std::strncmp(ac, "SigIgn:", 7) == 0) sOut += ac;
    std::fclose(p);
  }
  const char* pcPath = std::getenv("PATH");
  sOut += pcPath != nullptr ? std::string("PATH: ") + pcPath + "\n" : std::string("PATH unset\n");
  for (int i = 1; i < argc; ++i) {
    char ac[4096];
    const ssize_t n = readlink(("/proc/self/fd/" + std::string(argv[i])).c_str(), ac, sizeof ac - 1);
    sOut += "fd " + std::string(argv[i]) + ": " + (n >= 0 ? std::string(ac, static_cast<size_t>(n)) : "closed") + "\n";
  }
  // One write, to whatever the standard output is.
  const ssize_t nWritten = write(1, sOut.data(), sOut.size());
  return nWritten == static_cast<ssize_t>(sOut.size()) ? 0 : 1;
}
