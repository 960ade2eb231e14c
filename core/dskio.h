// Raw byte-block file access by unit number.
//
// Four units, numbered 1 to 4, each holding at most one open stream.  Every
// argument is passed by pointer and every status comes back through istat
// (0 on success).  Transfers are sequential from the stream's current
// position; callers that need to position or query a file use pFdskfile.
// All messages go to standard error.  Any unit number outside 1 to 4 gives
// status -1 and an error message.
#pragma once

#include <cstdio>

extern "C" {

// Opens *lun for reading the file named by the first *lfilename characters
// of filename (the caller's buffer is not changed).  The exact name "stdin"
// attaches the unit to standard input.  Status 0, or -2 when the file
// cannot be opened.
void dskbor(const int* lun, const char* filename, const int* lfilename, int* istat);

// 1 when dskbor attaches a unit to standard input for this name (the first
// *lfilename characters of filename), else 0.
int dskbstdin(const char* filename, const int* lfilename);

// Opens *lun for writing (created or truncated), never through another
// account's link (see nOpenKept); the exact name "stdout" attaches the
// unit to standard output.  The size argument is not used.
void dskbow(const int* lun, const char* filename, const int* lfilename, const int* size,
            int* istat);

// Attaches *lun for writing to the descriptor nFd, open for writing (a
// file the caller made exclusively, say): the unit writes that very file,
// whatever its name comes to name meanwhile. The unit owns the descriptor
// from then on (dskbcw closes it; a failed attach closes it at once).
// Status 0, or -2 when no stream could be made for it.
void dskbowfd(const int* lun, int nFd, int* istat);

// Reads *ldata bytes.  Status 0 when all were read, the number read on a
// short read, -1 when nothing was read or the unit is not open.
void dskbr(const int* lun, char* data, const int* ldata, int* istat);

// Writes *ldata bytes.  Status 0 when all were written, the number written on
// a short write, -1 when nothing was written or the unit is not open.
void dskbw(const int* lun, const char* data, const int* ldata, int* istat);

// Closes a read unit (a unit attached to standard input stays attached).
void dskbcr(const int* lun, int* istat);

// Closes a write unit (a unit attached to standard output is flushed and
// detached; standard output stays open).
void dskbcw(const int* lun, int* istat);

// Wait for a read or write to complete; transfers are complete on return,
// so both do nothing.
void dskbwr(const int* lun, int* lflag);
void dskbww(const int* lun, int* lflag);

// The stream open on the unit, null when none is.
FILE* pFdskfile(const int* lun);

}  // extern "C"
