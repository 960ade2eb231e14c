// Environment, file-name expansion and file services.
//
// Everything here works on the system calls directly: moving, copying,
// deleting and creating directories never start a host program, so a file
// name can never be read as an option or as shell syntax.

#include "pomrixsys_files.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "pomrixsys_fd.h"

static_assert(sizeof(LONG) == 8, "file sizes and process numbers need 64 bits");

const Cstring Gs_POMRIX_OVERWRITE("POMRIX_OVERWRITE");
Cstring Gs_sPomrixModuleName("Pomrix");

namespace {

bool bWriteAllHere(int nFd, const char* pc, size_t n) {
  while (n > 0) {
    const ssize_t nDone = ::write(nFd, pc, n);
    if (nDone < 0 && errno == EINTR) continue;
    if (nDone < 0) return false;
    if (nDone == 0) {
      errno = ENOSPC;  // no progress: the device takes no more
      return false;
    }
    pc += nDone;
    n -= static_cast<size_t>(nDone);
  }
  return true;
}

}  // namespace

bool bWriteAll(int nFd, const char* pc, size_t n) {
  CfileSizeSignalHeld oHeld;
  const bool bAll = bWriteAllHere(nFd, pc, n);
  const int nErrno = errno;
  oHeld.vEnd();
  errno = nErrno;
  return bAll;
}

namespace {

const char kPathSeparators[] = "/]:\\";

// Error code of a copy whose source and target are one file (no errno value
// says that).
constexpr int kSameFile = -1;

std::string sStd(const Cstring& s) { return std::string(s.string()); }

Cstring sOut(const std::string& s) { return Cstring(s.c_str()); }

// getenv, with names that cannot be variable names ("=" inside) unset.
const char* pcEnv(const std::string& sName) {
  if (sName.find('=') != std::string::npos) return nullptr;
  return std::getenv(sName.c_str());
}


std::string sExpand(const std::string& s) { return sStd(sTransSymbol(sOut(s))); }

std::string sCurrentDir() {
  std::vector<char> acBuf(4096);
  for (;;) {
    if (getcwd(acBuf.data(), acBuf.size()) != nullptr) return std::string(acBuf.data()) + "/";
    if (errno != ERANGE || acBuf.size() > (1u << 20)) return std::string();
    acBuf.resize(acBuf.size() * 2);
  }
}

bool bStatOK(const std::string& sPath, struct stat* pst) { return ::stat(sPath.c_str(), pst) == 0; }

bool bIsDirectory(const std::string& sPath) {
  struct stat st;
  return bStatOK(sPath, &st) && S_ISDIR(st.st_mode);
}

// Last component of a path the way the move and copy programs take it
// (trailing "/" ignored).
std::string sLastComponent(std::string sPath) {
  while (sPath.size() > 1 && sPath.back() == '/') sPath.pop_back();
  const size_t n = sPath.rfind('/');
  return n == std::string::npos ? sPath : sPath.substr(n + 1);
}

// Where a move or copy to sTarget puts the file: into an existing directory
// under the source's own name, else sTarget itself.
std::string sPlaceTarget(const std::string& sSource, const std::string& sTarget) {
  if (!sTarget.empty() && bIsDirectory(sTarget)) {
    std::string s = sTarget;
    if (s.back() != '/') s += '/';
    return s + sLastComponent(sSource);
  }
  return sTarget;
}

// Errors of the file operations go to standard error, as the programs with
// the same effect would write them.
void vReport(const char* pcWho, const char* pcWhat, const std::string& sName, int nErr) {
  std::fprintf(stderr, "%s: cannot %s '%s': %s\n", pcWho, pcWhat, sName.c_str(), std::strerror(nErr));
}

void vReport2(const char* pcWho, const char* pcWhat, const std::string& sFrom, const std::string& sTo,
              int nErr) {
  const char* pcWhy = nErr == kSameFile ? "they are the same file" : std::strerror(nErr);
  std::fprintf(stderr, "%s: cannot %s '%s' to '%s': %s\n", pcWho, pcWhat, sFrom.c_str(), sTo.c_str(), pcWhy);
}

// Copies the regular file sFrom to sTo (created or truncated), refusing to
// copy a file onto itself. Returns 0 or an errno value.
int nCopyRegular(const std::string& sFrom, const std::string& sTo) {
  const int fdIn = nOpenKept(sFrom.c_str(), O_RDONLY);
  if (fdIn < 0) return errno;
  struct stat stIn;
  if (::fstat(fdIn, &stIn) != 0) {
    const int e = errno;
    ::close(fdIn);
    return e;
  }
  if (S_ISDIR(stIn.st_mode)) {
    ::close(fdIn);
    return EISDIR;
  }
  struct stat stOut;
  if (bStatOK(sTo, &stOut) && stOut.st_dev == stIn.st_dev && stOut.st_ino == stIn.st_ino) {
    // Truncating the target would destroy the source.
    ::close(fdIn);
    return kSameFile;
  }
  const int fdOut = nOpenKept(sTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, stIn.st_mode & 0777);
  if (fdOut < 0) {
    const int e = errno;
    ::close(fdIn);
    return e;
  }
  int nErr = 0;
  std::vector<char> acBuf(1 << 16);
  for (;;) {
    const ssize_t k = ::read(fdIn, acBuf.data(), acBuf.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      nErr = errno;
      break;
    }
    if (k == 0) break;
    if (!bWriteAll(fdOut, acBuf.data(), static_cast<size_t>(k))) {
      nErr = errno;
      break;
    }
  }
  ::close(fdIn);
  if (::close(fdOut) != 0 && nErr == 0) nErr = errno;
  return nErr;
}

// Moves across file systems: copy, then remove the source. Regular files and
// symbolic links are handled; anything else is refused.
int nMoveAcross(const std::string& sFrom, const std::string& sTo) {
  struct stat st;
  if (::lstat(sFrom.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> acLink(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1);
    const ssize_t k = ::readlink(sFrom.c_str(), acLink.data(), acLink.size() - 1);
    if (k < 0) return errno;
    acLink[static_cast<size_t>(k)] = '\0';
    if (::unlink(sTo.c_str()) != 0 && errno != ENOENT) return errno;
    if (::symlink(acLink.data(), sTo.c_str()) != 0) return errno;
  } else if (S_ISREG(st.st_mode)) {
    // The target is replaced, not written into, as a rename would do.
    if (::unlink(sTo.c_str()) != 0 && errno != ENOENT) return errno;
    const int e = nCopyRegular(sFrom, sTo);
    if (e != 0) {
      ::unlink(sTo.c_str());
      return e;
    }
    const struct timespec aoTimes[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, sTo.c_str(), aoTimes, 0);
  } else {
    return EXDEV;
  }
  if (::unlink(sFrom.c_str()) != 0) return errno;
  return 0;
}

// mkdir with all missing parents; 0 or an errno value.
int nMakeDirectories(const std::string& sPath) {
  if (sPath.empty()) return ENOENT;
  for (size_t i = 1; i <= sPath.size(); ++i) {
    if (i < sPath.size() && sPath[i] != '/') continue;
    if (sPath[i - 1] == '/') continue;  // runs of "/" and a trailing "/"
    const std::string sPart = sPath.substr(0, i);
    if (::mkdir(sPart.c_str(), 0777) != 0) {
      const int e = errno;
      if (e != EEXIST || !bIsDirectory(sPart)) return e == EEXIST ? ENOTDIR : e;
    }
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- environment


const char* pcGetEnvNonEmpty(const std::string& sName) {
  const char* pc = pcEnv(sName);
  return (pc != nullptr && pc[0] != '\0') ? pc : nullptr;
}

Cstring sGetEnv(const Cstring& rsStringIn) {
  const char* pc = pcEnv(sStd(rsStringIn));
  return Cstring(pc != nullptr ? pc : "");
}

std::vector<std::string> vecEnvNamesWithPrefix(const char* pcPrefix) {
  std::vector<std::string> vecNames;
  const size_t nPrefix = std::strlen(pcPrefix);
  for (char** ppc = environ; ppc != nullptr && *ppc != nullptr; ++ppc) {
    const char* pcEquals = std::strchr(*ppc, '=');
    if (pcEquals == nullptr || std::strncmp(*ppc, pcPrefix, nPrefix) != 0 ||
        static_cast<size_t>(pcEquals - *ppc) < nPrefix)
      continue;
    std::string sName(*ppc, static_cast<size_t>(pcEquals - *ppc));
    // A name the environment holds twice is read as its first entry is.
    if (pcGetEnvNonEmpty(sName) != nullptr) vecNames.push_back(std::move(sName));
  }
  return vecNames;
}

bool bGetEnv(const Cstring& rsStringIn, double& dValue) {
  const char* pc = pcGetEnvNonEmpty(sStd(rsStringIn));
  if (pc == nullptr) return false;
  const Cstring sValue(pc);
  if (!sValue.bIsNumeric()) return false;
  dValue = std::atof(pc);
  return true;
}

int nPutEnv(const Cstring& rsKeyword, const Cstring& rsValue) {
  const std::string sName = sStd(rsKeyword);
  if (sName.empty() || sName.find('=') != std::string::npos) return -1;
  // putenv keeps the very text it is given, so the string lives on for the
  // rest of the process; the list keeps every entry reachable even after the
  // variable has been set again or removed.
  static std::vector<Cstring*>* s_papsEntries = new std::vector<Cstring*>;
  Cstring* psEntry = new Cstring(rsKeyword);
  s_papsEntries->push_back(psEntry);
  *psEntry += "=";
  *psEntry += rsValue;
  return ::putenv(const_cast<char*>(psEntry->string())) == 0 ? 0 : -1;
}

// ---------------------------------------------------------- working directory

Cstring sGetCWD() { return sOut(sCurrentDir()); }

int nSetCWD(const Cstring& rsNewCWD) {
  std::string sDir = sStd(rsNewCWD);
  const size_t nStart = sDir.find_first_not_of(" \t");
  sDir = nStart == std::string::npos ? std::string() : sDir.substr(nStart);
  if (sDir.empty()) sDir = "$(HOME)";
  sDir = sExpand(sDir);
  return ::chdir(sDir.c_str()) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------- files

bool bFileExists(const Cstring& rsFilename) {
  struct stat st;
  return bStatOK(rsFilename.string(), &st);
}

LONG lFileGetSize(const Cstring& rsFilename) {
  struct stat st;
  if (!bStatOK(rsFilename.string(), &st)) return -1;
  return static_cast<LONG>(st.st_size);
}

int nFileDelete(const Cstring& rsFilename) {
  const char* pcName = rsFilename.string();
  if (std::strpbrk(pcName, "*?") == nullptr) return std::remove(pcName) == 0 ? 0 : -1;

  glob_t oGlob;
  std::memset(&oGlob, 0, sizeof(oGlob));
  int nGlob;
  {
    // (glob reads the folders through descriptors of its own.)
    const CstandardNumbersHeld oHeld;
    nGlob = ::glob(pcName, 0, nullptr, &oGlob);
  }
  if (nGlob == GLOB_NOMATCH) {
    ::globfree(&oGlob);
    return 0;
  }
  int nStatus = nGlob == 0 ? 0 : 1;
  for (size_t i = 0; nGlob == 0 && i < oGlob.gl_pathc; ++i) {
    if (::unlink(oGlob.gl_pathv[i]) != 0 && errno != ENOENT) {
      vReport("nFileDelete", "remove", oGlob.gl_pathv[i], errno);
      nStatus = 1;
    }
  }
  ::globfree(&oGlob);
  return nStatus;
}

int nFileDeleteLiteral(const Cstring& rsFilename) {
  return ::unlink(rsFilename.string()) == 0 ? 0 : -1;
}

int nFileRename(const Cstring& rsFilenameOld, const Cstring& rsFilenameNew) {
  const std::string sOld = sExpand(sStd(rsFilenameOld));
  const std::string sTarget = sPlaceTarget(sOld, sExpand(sStd(rsFilenameNew)));
  if (::rename(sOld.c_str(), sTarget.c_str()) != 0) {
    int e = errno;
    if (e == EXDEV) e = nMoveAcross(sOld, sTarget);
    if (e != 0) vReport2("nFileRename", "move", sOld, sTarget, e);
  }
  struct stat st;
  return ::lstat(sOld.c_str(), &st) == 0 ? 1 : 0;
}

int nFileCopy(const Cstring& rsFilenameOld, const Cstring& rsFilenameNew) {
  const std::string sOld = sExpand(sStd(rsFilenameOld));
  const std::string sTarget = sPlaceTarget(sOld, sExpand(sStd(rsFilenameNew)));
  const int e = nCopyRegular(sOld, sTarget);
  if (e != 0) {
    vReport2("nFileCopy", "copy", sOld, sTarget, e);
    return 1;
  }
  return 0;
}

int nFileCreateDirectory(const Cstring& rsDirName) {
  if (bFileExists(rsDirName)) return bFileExists(rsDirName + "/.") ? -1 : 2;
  const std::string sDir = sExpand(sStd(rsDirName));
  const int e = nMakeDirectories(sDir);
  if (e != 0) {
    vReport("nFileCreateDirectory", "create directory", sDir, e);
    return 1;
  }
  return 0;
}

int nFileAppendVersion(const Cstring& rsFilename, const bool bCheckEnv) {
  if (bCheckEnv && pcGetEnvNonEmpty(sStd(Gs_POMRIX_OVERWRITE)) != nullptr) return 0;
  if (!bFileExists(rsFilename)) return 0;

  const char* pcMethod = pcGetEnvNonEmpty("POMRIX_FILE_VERSIONING");
  const bool bUnderscore = pcMethod != nullptr && std::strtol(pcMethod, nullptr, 10) == 1;

  // The underscore method's extension is the one of the base name: a "." in
  // a directory part never moves the file into another directory.
  const std::string sName = sStd(rsFilename);
  std::string sStem = sName;
  std::string sExt;
  if (bUnderscore) {
    const size_t nSep = sName.find_last_of(kPathSeparators);
    const size_t nBase = nSep == std::string::npos ? 0 : nSep + 1;
    const size_t nDot = sName.rfind('.');
    if (nDot != std::string::npos && nDot >= nBase && nDot + 1 < sName.size()) {
      sStem = sName.substr(0, nDot);
      sExt = sName.substr(nDot);  // with its "."
    }
  }

  Cstring sCandidate;
  for (unsigned long long n = 1;; ++n) {
    const std::string sN = std::to_string(n);
    sCandidate = sOut(bUnderscore ? sStem + "_" + sN + sExt : sName + "." + sN);
    if (!bFileExists(sCandidate)) break;
  }
  for (int nTry = 0; nTry < 10; ++nTry)
    if (nFileRename(rsFilename, sCandidate) == 0) return 0;
  std::printf("ERROR renaming file %s to %s\n", sName.c_str(), sCandidate.string());
  return 1;
}

// ----------------------------------------------------------- paths and names

Cstring sFileGetDirectory(const Cstring& rsFilename) {
  const std::string sName = sExpand(sStd(rsFilename));
  const size_t nSep = sName.find_last_of(kPathSeparators);
  if (nSep == std::string::npos) return sOut(sCurrentDir());
  std::string sDir = sName.substr(0, nSep + 1);
  const bool bAbsolute = sDir[0] == '/' || sDir[0] == '\\' || (sDir.size() > 1 && sDir[1] == ':');
  if (!bAbsolute) sDir = sCurrentDir() + sDir;
  return sOut(sDir);
}

Cstring sFileGetExtension(const Cstring& rsFilename) {
  const std::string sName = sExpand(sStd(rsFilename));
  const size_t nDot = sName.rfind('.');
  return nDot == std::string::npos ? Cstring() : sOut(sName.substr(nDot + 1));
}

Cstring sFileGetBasename(const Cstring& rsFilename) {
  const std::string sName = sExpand(sStd(rsFilename));
  const size_t nSep = sName.find_last_of(kPathSeparators);
  if (nSep == std::string::npos) return rsFilename;
  return sOut(sName.substr(nSep + 1));
}

Cstring sFileBuildName(const Cstring& rsDirectory, const Cstring& rsFilename) {
  std::string sName = sExpand(sStd(rsDirectory));
  if (sName.empty() || sName.back() != '/') sName += '/';
  sName += rsFilename.string();
  return sOut(sName);
}

Cstring sFileBuildName(const char* pcDirectory, const Cstring& rsFilename) {
  return sFileBuildName(Cstring(pcDirectory != nullptr ? pcDirectory : ""), rsFilename);
}

Cstring sFileBuildName(const Cstring& rsDirectory, const char* pcFilename) {
  return sFileBuildName(rsDirectory, Cstring(pcFilename != nullptr ? pcFilename : ""));
}

Cstring sFileBuildName(const char* pcDirectory, const char* pcFilename) {
  return sFileBuildName(Cstring(pcDirectory != nullptr ? pcDirectory : ""),
                        Cstring(pcFilename != nullptr ? pcFilename : ""));
}

Cstring sFileGetFullPath(const Cstring& sRelPath) {
  char* pcReal = ::realpath(sRelPath.string(), nullptr);
  if (pcReal == nullptr) return sRelPath;
  const Cstring sResult(pcReal);
  std::free(pcReal);
  return sResult;
}

Cstring sFileGetTempName(const char* dir, const char* pfx, int* pnFd) {
  if (pnFd != nullptr) *pnFd = -1;
  std::string sDir = dir != nullptr ? dir : ".";
  const char* pcTmp = pcGetEnvNonEmpty("TMPDIR");
  if (pcTmp != nullptr && bFileExists(Cstring(pcTmp))) sDir = pcTmp;
  std::string sTemplate = sDir + "/" + (pfx != nullptr ? pfx : "") + "XXXXXX";
  std::vector<char> acName(sTemplate.begin(), sTemplate.end());
  acName.push_back('\0');
  // mkstemp creates the file exclusively with mode 0600.
  const int fd = nMkostempKept(acName.data(), 0);
  if (fd < 0) return Cstring();
  if (pnFd != nullptr)
    *pnFd = fd;
  else
    ::close(fd);
  return Cstring(acName.data());
}

int nFileCreateExclusiveOpen(const Cstring& rsName, unsigned int nMode) {
  return nOpenKept(rsName.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                   static_cast<mode_t>(nMode));
}

bool bFileCreateExclusive(const Cstring& rsName, unsigned int nMode) {
  const int fd = nFileCreateExclusiveOpen(rsName, nMode);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool bFileNameIsFd(const Cstring& rsName, int nFd) {
  struct stat tByName, tByFd;
  return nFd >= 0 && ::lstat(rsName.string(), &tByName) == 0 && ::fstat(nFd, &tByFd) == 0 &&
         tByName.st_dev == tByFd.st_dev && tByName.st_ino == tByFd.st_ino;
}

double dGetFreeSpaceOnDisk(const Cstring& sFileOnDisk) { return dGetFreeSpaceOnDisk(sFileOnDisk.string()); }

double dGetFreeSpaceOnDisk(const char* pcFileOnDisk) {
  const char* pcPath = (pcFileOnDisk == nullptr || pcFileOnDisk[0] == '\0') ? "." : pcFileOnDisk;
  struct statfs oFs;
  if (::statfs(pcPath, &oFs) != 0) return 0.0;
  return static_cast<double>(oFs.f_bfree) * static_cast<double>(oFs.f_bsize);
}

// ------------------------------------------------------ module name and prefix

Cstring sPomrixGetModuleName() { return Gs_sPomrixModuleName; }

void vPomrixSetModuleName(const Cstring& rsString) {
  if (rsString.length() > 0) Gs_sPomrixModuleName = rsString;
}

Cstring sPomrixGetPrefix() { return sGetEnv("POMRIX_PREFIX"); }
