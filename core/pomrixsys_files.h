// Environment and file services of the library.
//
// These free functions are the library's only way to the environment and the
// file system. None of them ends the process; every failure is reported by
// the result. File operations are done with system calls, never by running
// host programs and never through a command interpreter.
//
// Names given to bFileExists, lFileGetSize, nFileDelete, nFileDeleteLiteral,
// sFileGetFullPath and dGetFreeSpaceOnDisk, and the existence tests of
// nFileAppendVersion and nFileCreateDirectory, are taken literally. The other
// operations expand "$(" NAME ")" references with sTransSymbol
// (pomrixsys_expand.h) first.
//
// Path separators recognised by the path helpers: "/", "]", ":" and "\".
#pragma once

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "Cstring.h"
#include "pomrixsys_cleanup.h"
#include "pomrixsys_expand.h"

// Signed 64-bit count of bytes or a process number.
typedef long LONG;

// Name of the environment variable that switches versioned backups off.
extern const Cstring Gs_POMRIX_OVERWRITE;
// Name of the running module (program); "Pomrix" unless the host program
// sets another one.
extern Cstring Gs_sPomrixModuleName;

// Writes all n bytes to the descriptor, across short writes and
// interruptions; false when a write fails (errno tells why) or writes
// nothing (errno ENOSPC). A write past the process's file size limit
// fails with EFBIG and does not end the process (see CfileSizeSignalHeld).
bool bWriteAll(int nFd, const char* pc, size_t n);

// The library's writes of its own files (an unpacked copy, an image, a
// copied file) past the file size limit (ulimit -f, a batch system's
// h_fsize) fail with EFBIG, "File too large", and cost that file only:
// SIGXFSZ, whose default action would end the whole process, is held back
// in the writing thread for the object's life, and one that a write of
// this thread raised meanwhile is taken back, unless one was pending
// already when the object began. The process's dispositions, and the
// host's own writes, stay as the host set them.
class CfileSizeSignalHeld : public CsignalTakenBack {
 public:
  CfileSizeSignalHeld() : CsignalTakenBack(SIGXFSZ) {}
  ~CfileSizeSignalHeld() { vEnd(); }
  CfileSizeSignalHeld(const CfileSizeSignalHeld&) = delete;
  CfileSizeSignalHeld& operator=(const CfileSizeSignalHeld&) = delete;
  // Ends the hold now, leaving errno as it was (nothing when ended).
  void vEnd() {
    const int nErrno = errno;
    bEnd();
    errno = nErrno;
  }
};

// ---------------------------------------------------------------- environment

// Value of the environment variable; empty when it is not set.
Cstring sGetEnv(const Cstring& rsStringIn);

// The value of the variable when it is set and not empty, else null (a name
// holding "=" is set nowhere). The text is the environment's own: it stays
// as it is until the variable is set again or removed.
const char* pcGetEnvNonEmpty(const std::string& sName);

// The names of the environment variables that begin with pcPrefix and that
// sGetEnv reads as set and not empty, in the environment's order (a name it
// holds twice comes twice).
std::vector<std::string> vecEnvNamesWithPrefix(const char* pcPrefix);

// True, with dValue set, when the variable is set, not empty and numeric
// (only digits and ".", with an optional leading "-"); otherwise false and
// dValue unchanged. A lone "-" reads as 0.
bool bGetEnv(const Cstring& rsStringIn, double& dValue);

// Sets the variable (an empty value sets the empty text; it never removes
// the variable). The "NAME=value" text is kept for the rest of the process.
// 0 on success, non-zero when the environment refuses it (an empty name or
// one holding "=" is refused).
int nPutEnv(const Cstring& rsKeyword, const Cstring& rsValue);

// ---------------------------------------------------------- working directory

// The current directory followed by "/"; empty when it cannot be found.
Cstring sGetCWD();

// Leading blanks and tabs are removed, an empty name becomes "$(HOME)", the
// name is expanded and made the current directory. 0, or -1 on failure.
int nSetCWD(const Cstring& rsNewCWD);

// ---------------------------------------------------------------------- files

// True when the path (file or directory) can be queried with stat.
bool bFileExists(const Cstring& rsFilename);

// Size in bytes; -1 when the path cannot be queried.
LONG lFileGetSize(const Cstring& rsFilename);

// A name without "*" and "?" is removed as remove(3) does (a file or an empty
// directory): 0, or -1 on failure. A name holding "*" or "?" is a shell
// wildcard pattern ("*", "?", bracket expressions): every matching path is
// unlinked, no complaint when nothing matches; 0 when all went well,
// non-zero otherwise. Use nFileDeleteLiteral for files the caller created.
int nFileDelete(const Cstring& rsFilename);

// Removes exactly the one file (or symbolic link) of that name, taken
// literally: wildcard characters in it are ordinary characters and a
// directory is never removed. This is the deletion for files a caller made
// itself (temporary copies, temporary names), so that an input named
// scan_???.img.gz can never remove the user's scan_001.img. 0, or -1 on
// failure.
int nFileDeleteLiteral(const Cstring& rsFilename);

// Both names expanded; moves the file to the new name like mv: replaces an
// existing target, moves into an existing directory under the old base name,
// and copies then removes across file systems. 1 when the expanded old name
// still exists afterwards, 0 when it does not.
int nFileRename(const Cstring& rsFilenameOld, const Cstring& rsFilenameNew);

// Both names expanded; copies the file like cp (an existing target is
// overwritten, an existing directory receives the file under its base name;
// copying a file onto itself fails). 0 on success, non-zero on failure.
int nFileCopy(const Cstring& rsFilenameOld, const Cstring& rsFilenameNew);

// When the name exists already: -1 when it is a directory (the name followed
// by "/." exists), 2 when it is something else. Otherwise the expanded name
// is created with all missing parent directories (like mkdir -p): 0 on
// success, non-zero on failure.
int nFileCreateDirectory(const Cstring& rsDirName);

// Moves an existing file aside to the first free versioned name: the name,
// "." and N (scan.img -> scan.img.1), or, when "POMRIX_FILE_VERSIONING" is 1,
// the base name's stem, "_", N and the base name's extension (scan.img ->
// scan_1.img, run_7 -> run_7_1; a "." in a directory never counts). With
// bCheckEnv true a non-empty "POMRIX_OVERWRITE" skips the backup. 0 when
// there was nothing to do or the move worked; 1 after ten failed tries
// ("ERROR renaming file " ... is written).
int nFileAppendVersion(const Cstring& rsFilename, const bool bCheckEnv);

// ----------------------------------------------------------- paths and names

// The expanded name up to and including its last separator; the current
// directory (with its "/") when it has none; a part that does not begin with
// "/" or "\" and whose second character is not ":" gets the current
// directory in front.
Cstring sFileGetDirectory(const Cstring& rsFilename);

// The text after the last "." of the expanded name (separators do not stop
// the search); empty when there is no ".".
Cstring sFileGetExtension(const Cstring& rsFilename);

// The text after the last separator of the expanded name; when the expanded
// name has no separator, the name as given (unexpanded).
Cstring sFileGetBasename(const Cstring& rsFilename);

// The expanded directory, a "/" unless it already ends with one (so an empty
// directory gives a name beginning with "/"), then the file name unexpanded.
Cstring sFileBuildName(const Cstring& rsDirectory, const Cstring& rsFilename);
Cstring sFileBuildName(const char* pcDirectory, const Cstring& rsFilename);
Cstring sFileBuildName(const Cstring& rsDirectory, const char* pcFilename);
Cstring sFileBuildName(const char* pcDirectory, const char* pcFilename);

// The canonical absolute path of the name as given (links, "." and ".."
// resolved); the name unchanged when that fails.
Cstring sFileGetFullPath(const Cstring& sRelPath);

// Creates a new, empty temporary file, private (mode 0600) and exclusive, and
// returns its name: the directory is "TMPDIR" when that is set, not empty and
// exists, else dir; the name is the directory, "/", pfx and six characters
// that make it new. Empty when no file could be created.
//
// With pnFd the file stays open: *pnFd is its descriptor (read and write,
// closed on exec, at 3 or above; -1 when no file was made), which the
// caller writes and reads and closes. That is the way to use the file: in
// a folder that other accounts may write (and that has no sticky bit) the
// name can be replaced by another file or a link at any time, so the name
// is only for removing the file with nFileDeleteLiteral, never for opening
// it again. Without pnFd the file is closed and only the name is had.
Cstring sFileGetTempName(const char* dir, const char* pfx, int* pnFd = nullptr);

// Creates the file of that exact name, new and empty, with the mode given
// (less the process's umask): exclusively, so that an existing file or a
// symbolic link planted under the name is never opened. True when this call
// made the file (the caller removes it with nFileDeleteLiteral).
bool bFileCreateExclusive(const Cstring& rsName, unsigned int nMode);

// The same, with the file left open for writing: its descriptor (closed on
// exec, at 3 or above), or -1 with errno. The caller writes through this
// descriptor, never by opening the name again: what another account puts
// under the name afterwards is then never written.
int nFileCreateExclusiveOpen(const Cstring& rsName, unsigned int nMode);

// True when the name (not followed when it is a link) is the open file nFd:
// a file written under a temporary name is renamed to its final name only
// while the name is still that file.
bool bFileNameIsFd(const Cstring& rsName, int nFd);

// Free bytes (blocks reserved for the super-user included) of the file system
// holding the path, the current directory when the path is empty; 0 when it
// cannot be queried.
double dGetFreeSpaceOnDisk(const Cstring& sFileOnDisk);
double dGetFreeSpaceOnDisk(const char* pcFileOnDisk);

// ------------------------------------------------------ module name and prefix

// A copy of Gs_sPomrixModuleName.
Cstring sPomrixGetModuleName();
// Sets the module name; an empty name is ignored.
void vPomrixSetModuleName(const Cstring& rsString);
// Value of "POMRIX_PREFIX" (empty when unset): the prefix that library
// writers put before default file names.
Cstring sPomrixGetPrefix();
