// The unpacked copy of a compressed input file.
//
// A reader of a compressed file (.Z, .gz, .bz2) reads a temporary copy that
// the file's decompressor writes. One CunpackedCopy owns such a copy from
// its creation to its removal: it picks the copy's name, creates the file
// private and exclusive, runs the decompressor into it through nRunProgram
// with the bound on its size, says why an unpack failed, and removes the
// copy by its exact name when it goes out of scope, whichever way the read
// ends (an early return, an exception such as std::bad_alloc).
//
// While a copy exists, SIGINT, SIGTERM and SIGHUP remove it too: the
// copy's name is kept in fixed storage that a signal handler reads without
// allocating, the handler unlinks every current copy and the process then
// ends by that signal as it would have without the handler. The handler is
// installed only for a signal whose disposition is the default, and only
// while a copy exists; a program that handles or ignores a signal itself
// (as nohup ignores SIGHUP) keeps its own disposition, and that signal
// leaves the copy as it is. At most kMaxCopiesRemovedOnSignal copies at a
// time are known to the handler; a further copy is still removed on every
// path of the program itself.
#pragma once

#include <string>
#include <vector>

#include "Cstring.h"

class CunpackedCopy {
 public:
  // The compressed forms, by the input name's suffix, and their
  // decompressors: ".Z" zcat, ".gz" gunzip -c, ".bz2" bunzip2 -k -c.
  enum : unsigned { kZ = 1, kGzip = 2, kBzip2 = 4, kEveryForm = kZ | kGzip | kBzip2 };

  // What an unpack came to.
  enum eOutcome {
    eNotCompressed,  // the name has none of the suffixes asked for: nothing done
    eUnpacked,       // the copy holds the unpacked input
    eNoCopy,         // no file for the copy could be created
    eOverBound,      // the unpacked input passed ms_llMaxBytes
    eNoSpace,        // the copy's file system had no space left
    eFailed          // the decompressor failed or could not be run (nStatus)
  };

  // The wording of the failure messages: that of an image read (the
  // decompressor named, "The unpacked image exceeds ...") or that of a
  // header file read ("The unpacked file exceeds ...").
  enum eTexts { eImageTexts, eFileTexts };

  // Most bytes an unpacked copy may take: the largest pixel buffer a reader
  // fills (1 GiB) plus 64 MiB for a header and the stored form, 1088 MiB.
  // An input whose copy grows past it is refused and the copy removed, so
  // that a small archive cannot fill the disk or a memory-backed TMPDIR.
  // Real frames stay far below (about 100 MB at most).
  static constexpr long long kDefaultMaxBytes = (1LL << 30) + (64LL << 20);
  // The bound in force: kDefaultMaxBytes unless a test lowers it; a
  // negative value removes the bound.
  static long long ms_llMaxBytes;

  // Copies of which the signal handler knows at one time.
  static constexpr int kMaxCopiesRemovedOnSignal = 8;

  // An input name, already expanded, and the forms its reader takes.
  CunpackedCopy(const Cstring& sInput, unsigned nForms);
  // Removes the copy when there is one.
  ~CunpackedCopy();
  CunpackedCopy(const CunpackedCopy&) = delete;
  CunpackedCopy& operator=(const CunpackedCopy&) = delete;

  // True when the input name ends in one of the suffixes asked for.
  bool bCompressed() const { return !m_asArgv.empty(); }

  // Creates the copy and unpacks the input into it. The copy is the input
  // name without its suffix, placed in the directory "$(TMPDIR)" when that
  // variable is set and not empty; when that file exists already (or
  // cannot be made) a fresh name from sFileGetTempName(".", "IMG"). With
  // bVerbose, "...uncompressing INPUT to COPY...\n" is written before the
  // decompressor runs and "...uncompress done.\n" after it succeeded. On
  // any outcome but eUnpacked there is no copy left. A second call removes
  // the first copy and unpacks afresh.
  eOutcome eUnpack(bool bVerbose = false);

  // The last outcome, and for eFailed the decompressor's status
  // (nRunProgram's result: its exit status, 128 plus a signal, or -1).
  eOutcome eGetOutcome() const { return m_eOutcome; }
  int nStatus() const { return m_nStatus; }

  // The name of the copy (also after a failure, for the messages); empty
  // before eUnpack or when none could be created.
  const Cstring& sCopyName() const { return m_sCopy; }

  // Writes the message of a failed unpack on standard output, in the
  // wording asked for; nothing for eUnpacked or eNotCompressed.
  void vReportFailure(eTexts eWording) const;

  // Removes the copy now (by its exact name); nothing when there is none.
  void vRemove();

  // For a child process of this program made by fork (tRunInChild): makes
  // the signal handler forget every copy of this process without removing
  // any, so that a signal ending the child leaves them in place; the
  // process that made them still removes them.  Async-signal-safe: it only
  // stores to the handler's fixed storage.
  static void vForgetCopiesInChild();

 private:
  bool bCreate();

  Cstring m_sInput;
  std::vector<std::string> m_asArgv;  // the decompressor's command, without the input
  int m_nSuffix = 0;
  Cstring m_sCopy;
  bool m_bExists = false;  // the copy is on disk and this object removes it
  int m_nSlot = -1;        // the signal handler's entry for the copy, or -1
  eOutcome m_eOutcome = eNotCompressed;
  int m_nStatus = 0;
  int m_nCreateErrno = 0;  // why no copy could be created (errno), for eNoCopy
};
