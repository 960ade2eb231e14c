// One thread at a time in the library's reads and writes of files.
//
// The library's state is process-wide (the block file units, its readers'
// buffers and tables, the counts of repeated messages, the helper of the CBF
// reader), so it serves one thread at a time: threads may take turns, but
// nothing makes calls of two threads at once safe.  A program that breaks
// that rule should get a refusal, not a crash or another image's pixels, so
// the reads and writes of images and header files take a turn for their
// whole span: a second thread that starts one while another thread's is
// under way is refused (the caller reports it), while the thread that
// holds the turn may nest reads in it (a mask or a distortion table read
// within an image's read).
#pragma once

class ClibraryTurn {
 public:
  // Takes the turn for this thread, or finds another thread holding it.
  ClibraryTurn();
  // Gives the turn back when this object took it.
  ~ClibraryTurn();
  ClibraryTurn(const ClibraryTurn&) = delete;
  ClibraryTurn& operator=(const ClibraryTurn&) = delete;

  // False when another thread holds the turn: the call must not go on.
  bool bHeld() const { return m_bHeld; }

  // bHeld(), after the refusal's message on standard output when another
  // thread holds the turn: "     Error in WHERE, another thread is reading
  // or writing an image or header file: the library serves one thread at a
  // time; NAME not DONE!".
  bool bHeldOrRefused(const char* pcWhere, const char* pcName, const char* pcDone) const;

 private:
  bool m_bHeld = false;
};
