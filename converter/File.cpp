// Path queries, file-name helpers and the cross-file-system rename.
#include "File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "StringUtils.h"
#include "pomrixsys_fd.h"

// Every stat failure counts as absent: a missing file, an unsearchable parent directory, or a
// symbolic link whose target is gone, since stat follows links.
bool FileExists(const std::string& sPath) {
  struct stat oStat;
  return stat(sPath.c_str(), &oStat) == 0;
}

bool IsDirectory(const std::string& sPath) {
  struct stat oStat;
  return stat(sPath.c_str(), &oStat) == 0 && S_ISDIR(oStat.st_mode);
}

// A file stamped exactly at the epoch also gives 0, so 0 alone does not prove a failure.
time_t GetFileModificationTime(const std::string& sPath) {
  struct stat oStat;
  if (stat(sPath.c_str(), &oStat) != 0) return 0;
  return oStat.st_mtime;
}

int GetPrefixLength(const std::string& sPath) {
  return (!sPath.empty() && sPath[0] == '/') ? 1 : 0;
}

bool IsFileAbsolute(const std::string& sPath) { return GetPrefixLength(sPath) != 0; }

// A path that ends in a separator has an empty base name: "a/b/" gives "".
std::string GetFileBaseName(const std::string& sPath) {
  const std::string::size_type nSep = sPath.find_last_of("/\\]");
  if (nSep == std::string::npos) return sPath;
  return sPath.substr(nSep + 1);
}

// The separator itself is dropped, so "/x" and "x" both give an empty directory; a caller that
// must tell them apart needs IsFileAbsolute, as eMove does.
std::string GetFileDirectory(const std::string& sPath) {
  const std::string::size_type nSep = sPath.find_last_of("/\\]");
  if (nSep == std::string::npos) return std::string();
  return sPath.substr(0, nSep);
}

// An empty directory adds no separator, otherwise a relative name would turn into one under the
// root.
std::string BuildFileName(const std::string& sDirectory, const std::string& sFile) {
  std::string sName = sDirectory;
  if (!sName.empty() && sName.back() != '/' && sName.back() != '\\') sName += '/';
  sName += sFile;
  StandardizeFilename(sName);
  return sName;
}

void StandardizeFilename(std::string& sPath) {
  StripCurlyBraces(sPath);
  for (char& c : sPath)
    if (c == '\\') c = '/';
  // Each search restarts at the beginning because a replacement can complete a new match:
  // "a/././b" becomes "a/./b", then "a/b". Every pass shortens the path by two characters, so the
  // loop ends.
  std::string::size_type nAt;
  while ((nAt = sPath.find("/./")) != std::string::npos) sPath.replace(nAt, 3, "/");
}

namespace {

// Which step of the rename failed.
enum eRenameStep { eRenameOK, eRenameCopy, eRenameMove, eRenameRemove };

// Copies sFrom into the already open, empty file descriptor nOut.
bool bCopyInto(const std::string& sFrom, int nOut) {
  const int nIn = nOpenKept(sFrom.c_str(), O_RDONLY);
  if (nIn < 0) return false;
  struct stat oStat;
  // Only regular files are copied; a directory or a pipe fails here before any data is read.
  bool bOK = fstat(nIn, &oStat) == 0 && S_ISREG(oStat.st_mode);
  std::vector<char> acBuf(1 << 16);
  while (bOK) {
    const ssize_t nGot = read(nIn, acBuf.data(), acBuf.size());
    if (nGot < 0) {
      if (errno == EINTR) continue;
      bOK = false;
      break;
    }
    if (nGot == 0) break;
    ssize_t nDone = 0;
    // write may accept fewer bytes than offered, so the rest of the block is offered again from
    // nDone.
    while (nDone < nGot) {
      const ssize_t nPut = write(nOut, acBuf.data() + nDone, static_cast<size_t>(nGot - nDone));
      if (nPut < 0) {
        if (errno == EINTR) continue;
        bOK = false;
        break;
      }
      nDone += nPut;
    }
  }
  if (bOK) {
    // Like a plain copy: the source's permission bits, less the umask.
    const mode_t nMask = umask(0);
    // The mask can be read only by setting it, so the old value goes straight back. With mask 022,
    // a source mode of 0664 gives 0644.
    umask(nMask);
    bOK = fchmod(nOut, oStat.st_mode & 0777 & ~nMask) == 0;
  }
  close(nIn);
  return bOK;
}

// Until the copy is complete and closed, neither sFrom nor sTo is touched. sProxy and nErrno
// report the scratch name and the error to the callers' messages.
eRenameStep eMove(const std::string& sFrom, const std::string& sTo, std::string& sProxy,
                  int& nErrno) {
  nErrno = 0;
  // A private scratch file beside the target, so that the final step is a
  // rename within one directory and never a partial target.
  std::string sDirectory = GetFileDirectory(sTo);
  // Without this, a target such as "/x" would put the scratch file in the current directory,
  // perhaps on another file system, where rename fails.
  if (sDirectory.empty() && IsFileAbsolute(sTo)) sDirectory = "/";
  sProxy = BuildFileName(sDirectory, "proxy.file.XXXXXX");
  struct stat oFrom, oTo;
  if (stat(sFrom.c_str(), &oFrom) == 0 && stat(sTo.c_str(), &oTo) == 0 &&
      oFrom.st_dev == oTo.st_dev && oFrom.st_ino == oTo.st_ino)
    return eRenameOK;  // Already in place: copying and deleting would lose the file.

  // The template is overwritten in place with the chosen name, hence a writable, null-terminated
  // buffer that is read back into sProxy.
  std::vector<char> acName(sProxy.begin(), sProxy.end());
  acName.push_back('\0');
  const int nOut = nMkostempKept(acName.data(), 0);
  if (nOut < 0) {
    nErrno = errno;
    return eRenameCopy;
  }
  sProxy = acName.data();
  bool bCopied = bCopyInto(sFrom, nOut);
  if (!bCopied) nErrno = errno;
  // close can report a delayed write error, so its failure also fails the copy; an earlier error
  // keeps its own errno.
  if (close(nOut) != 0 && bCopied) {
    bCopied = false;
    nErrno = errno;
  }
  if (!bCopied) {
    unlink(sProxy.c_str());
    return eRenameCopy;
  }
  if (rename(sProxy.c_str(), sTo.c_str()) != 0) {
    // Saved before unlink, which may change errno.
    nErrno = errno;
    unlink(sProxy.c_str());
    return eRenameMove;
  }
  // A source that has already vanished is the wanted end state. After any other error the finished
  // target stays, beside the source.
  if (unlink(sFrom.c_str()) != 0 && errno != ENOENT) {
    nErrno = errno;
    return eRenameRemove;
  }
  return eRenameOK;
}

// The commands only illustrate the failed step; the work itself is done by system calls.
std::string sFailureText(const std::string& sFrom, const std::string& sTo,
                         const std::string& sProxy, eRenameStep eStep) {
  std::string sCommand;
  if (eStep == eRenameCopy)
    sCommand = "/bin/cp " + sFrom + " " + sProxy;
  else if (eStep == eRenameMove)
    sCommand = "/bin/mv " + sProxy + " " + sTo;
  else
    sCommand = "/bin/rm -f " + sFrom;
  return "ERROR cannot rename: " + sFrom + "\n" + "                  to: " + sTo + "\n" +
         "Failed while executing: \n" + sCommand + "\n";
}

}  // namespace

bool DoRename(const std::string& sFrom, const std::string& sTo, std::string& sError) {
  std::string sProxy;
  int nErrno = 0;
  const eRenameStep eStep = eMove(sFrom, sTo, sProxy, nErrno);
  if (eStep == eRenameOK) return true;
  sError = sFailureText(sFrom, sTo, sProxy, eStep);
  return false;
}

bool FileRename(const std::string& sFrom, const std::string& sTo, std::string& sError) {
  // Looked up before the move, so that the message reflects the state the caller started from.
  const bool bTargetExisted = FileExists(sTo);
  std::string sProxy;
  int nErrno = 0;
  const eRenameStep eStep = eMove(sFrom, sTo, sProxy, nErrno);
  if (eStep == eRenameOK) return true;
  if (eStep == eRenameMove && bTargetExisted) {
    // The existing target could not be replaced; it is left as it was.
    sError = "ERROR cannot delete existing file: " + sTo + "\n" + std::strerror(nErrno);
  } else {
    sError = sFailureText(sFrom, sTo, sProxy, eStep);
  }
  return false;
}
