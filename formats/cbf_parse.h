// CBFlib's parse of a CBF file for the pixel reader: what CBFlib reports of
// the value of "_array_data.data", had in a child process under limits.
//
// CBFlib's parser is a third-party parser of outside text.  The framing
// check refuses the text it is known to misread or to spend much on (see
// cbf_framing.h); what no check foresees is bounded by running the parse
// (cbf_read_widefile, the look-ups after it and the release of its tree)
// in a child process of the reader (fork, no exec) under limits of CPU
// time, address space, stack and wall-clock time far above what real
// frames take.  One child parses frame after frame, given each file's
// descriptor through a socket, so that a run of frames pays for one fork.
// A child that ends by a signal, passes a limit or gives no answer is
// reaped and the image refused with a message that says which; the calling
// process, and a batch it converts, go on with a new child.  The values the
// reader takes come back through the socket and are checked; CBFlib's messages
// come back through pipes and are passed on, at most 100 lines and 16 KiB
// of each stream, then one line that says how much more there was.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "Cstring.h"
#include "cbf_elements.h"
#include "cbf_framing.h"
#include "pomrixsys_proc.h"

// What CBFlib's parser reports of the value of "_array_data.data": where
// it lies and what its MIME header says of it.
struct tCbfValue {
  bool bBinary = false;     // binary data, read from the stream CBFlib was given
  bool bEncoded = false;    // a section in a text encoding, in that stream
  long lStart = -1;         // its data's first byte, or for text the header's start
  size_t nSize = 0;         // X-Binary-Size
  std::string sDigest;      // Content-MD5, empty without one
  int nElBits = 0;          // element width in bits
  bool bSigned = false;
  bool bReal = false;       // floating-point elements
  bool bBigEndian = false;
  size_t nElements = 0;     // X-Binary-Number-of-Elements
  tCbfArrayShape tShape;
  unsigned int uiCompression = 0;  // with its flags
};

// The limits the parse runs under: 10 s of CPU time, 1 GiB of address
// space beyond what the program holds, 8 MiB of stack, 60 s of wall-clock
// time.  A real frame takes milliseconds and a few megabytes; text at the
// framing check's budget about a second and tens of megabytes.  In a build
// under the sanitizers, which slow CBFlib down about tenfold, the time
// limits are ten times these.
tChildLimits tCbfParseLimits();

// Sets the allocator of the process for CBFlib's parse, as its child
// process has it: CBFlib grows a column's array of rows by allocating it
// anew, a little larger, and copying it, so that from 128 KiB on the C
// library maps each array afresh and unmaps the one before, and every page
// of it is faulted in again (on a virtual machine that costs many times
// the copy: seconds for a loop of 200,000 rows).  Blocks up to 32 MiB come
// from the heap instead, whose pages are kept.
void vPrepareCbfParseProcess();

// Whether the parse runs in a child process (true, the default) or in the
// calling process.  The fuzz targets parse in their own process, so that
// the fuzzer's coverage and sanitizers see inside CBFlib.
void vSetCbfParseInChild(bool bInChild);
bool bCbfParseInChild();

// Starts the child process of the parse when the parse runs in one and none
// runs (see CchildWorker): one child parses frame after frame, and a new
// one is made only when one ends, passes a limit or is asked for other
// limits.  The child is made by fork, which copies the calling thread only:
// the reader calls this before it starts a thread of its own.  false when
// no child can be started.
bool bStartCbfParse();

// Parses the file open on nFd, from its start, with CBFlib, and takes what
// CBFlib reports of the value of "_array_data.data", the first row of its
// column, into *ptValue, and the column's rows that hold a binary value
// into *pnArrays.  CBFlib reads the file through a stream of its own, one
// that shows the dashes of the text ranges vecMasked as "+" when there are
// any; nFd stays the caller's (the parse reads by offset or through a copy
// of it, whose file position it shares).  In the child process under
// rLimits (by default tCbfParseLimits()), unless the parse runs in this
// process.  0 on success; else, after its message, the status of the
// CBFlib call that failed, or 1 when the value is no binary section or the
// child ended by a signal, passed a limit or gave no sound answer.
int nCbflibValue(int nFd, const std::vector<tCbfTextRange>& vecMasked, const Cstring& rsFilename,
                 tCbfValue* ptValue, size_t* pnArrays);
int nCbflibValue(int nFd, const std::vector<tCbfTextRange>& vecMasked, const Cstring& rsFilename,
                 tCbfValue* ptValue, size_t* pnArrays, const tChildLimits& rLimits);
