// Files that a signal ending the program removes.
//
// The program's temporary files (the unpacked copy of a compressed input or
// of a stream, an output written under a private name and renamed once
// complete) are known to one registry in fixed storage, which a signal
// handler reads without allocating. While at least one file is known,
// SIGINT, SIGTERM and SIGHUP are taken over where their disposition is the
// default: the handler unlinks every known file and the process then ends
// by that signal as it would have without the handler. A program that
// handles or ignores a signal itself (as nohup ignores SIGHUP) keeps its
// own disposition, and that signal leaves the files as they are. At most
// kMaxFilesRemovedOnSignal files at a time are known; a further file is
// still removed on every path of the program itself.
//
// The unpacked copies (pomrixsys_unpack) and the converter's outputs use
// this unit, which uses neither.
#pragma once

#include <signal.h>

#include "Cstring.h"

// Files of which the signal handler knows at one time.
constexpr int kMaxFilesRemovedOnSignal = 8;

// Makes sName known to the handler; its entry, or -1 when every entry is
// taken or the name is longer than any path. Call it with the signals
// held (CcleanupSignalsHeld) together with the file's creation, so that a
// signal never finds the file on disk unknown.
int nCleanupMakeKnown(const Cstring& sName);

// Forgets the entry nEntry (from nCleanupMakeKnown), with the signals held
// together with the file's removal or rename. The handlers are given back
// when the last entry is forgotten.
void vCleanupForget(int nEntry);

// Holds the cleanup signals back in this thread while a file is created
// and made known, or forgotten and removed, so that a signal comes before
// or after the pair, never between: the handler never finds a file on disk
// that it does not know, nor a known name that is not a file of ours.
class CcleanupSignalsHeld {
 public:
  CcleanupSignalsHeld();
  ~CcleanupSignalsHeld();
  CcleanupSignalsHeld(const CcleanupSignalsHeld&) = delete;
  CcleanupSignalsHeld& operator=(const CcleanupSignalsHeld&) = delete;

 private:
  sigset_t m_tBefore;
  bool m_bHeld = false;
};

// Holds one signal back in this thread for the object's life, so that
// what the thread does meanwhile (a write to a pipe whose reader has gone)
// cannot end the program or reach a handler through that signal.  When the object ends, a signal of that
// kind that came meanwhile is taken off again before the thread's mask
// returns, unless one was pending already when the object began; a signal
// that came from elsewhere in the meantime goes with it, which the caller
// may raise again (bEnd() tells whether one was taken off).
class CsignalTakenBack {
 public:
  explicit CsignalTakenBack(int nSignal);
  ~CsignalTakenBack();
  CsignalTakenBack(const CsignalTakenBack&) = delete;
  CsignalTakenBack& operator=(const CsignalTakenBack&) = delete;

  // Takes off the signal that came while held (none when none came or one
  // was pending before), then gives the thread its mask back; true when a
  // signal was taken off.  Called by the destructor when not before.
  bool bEnd();

 private:
  bool bPending() const;
  int m_nSignal;
  sigset_t m_tOne, m_tBefore;
  bool m_bHeld = false;
  bool m_bPendingBefore = false;
};

// A program's own temporary file that SIGINT, SIGTERM, SIGHUP and SIGPIPE
// remove, through the registry above. Used for an output written under a
// private name and renamed over its final name once complete, so that a
// signal leaves neither a partial output nor the temporary file.
class CfileRemovedOnSignal {
 public:
  CfileRemovedOnSignal() = default;
  // Removes the file when it is still there.
  ~CfileRemovedOnSignal();
  CfileRemovedOnSignal(const CfileRemovedOnSignal&) = delete;
  CfileRemovedOnSignal& operator=(const CfileRemovedOnSignal&) = delete;

  // Creates a fresh file from sTemplate, a name whose last six characters
  // are "XXXXXX" (as mkstemp takes it): private (mode 0600), exclusive,
  // closed on exec, and known to the handler before a signal can find it
  // on disk. Returns its open descriptor, which the caller closes; -1 with
  // errno when no file could be made. A file made before is removed first.
  int nCreate(const Cstring& sTemplate);

  // The file's name; empty when there is none.
  const Cstring& sName() const { return m_sName; }

  // Renames the file to sFinal, replacing a file of that name, and leaves
  // it there for good; false with errno when the rename failed, the file
  // then staying temporary and sFinal as it was (in a folder with the
  // sticky bit, another account's file is replaced only by a process that
  // owns it or the folder, or has CAP_FOWNER: EPERM otherwise).
  bool bRenameTo(const Cstring& sFinal);

  // Removes the file now, by its exact name; nothing when there is none.
  void vRemove();

 private:
  Cstring m_sName;
  bool m_bExists = false;
  int m_nSlot = -1;  // the signal handler's entry for the file, or -1
};
