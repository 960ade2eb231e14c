// CBFlib's parse of a CBF file for the pixel reader: what CBFlib reports of
// the value of "_array_data.data", had in a helper process under limits.
//
// CBFlib's parser is a third-party parser of outside text.  The framing
// check refuses the text it is known to misread or to spend much on (see
// cbf_framing.h); what no check foresees is bounded by running the parse
// (cbf_read_widefile, the look-ups after it and the release of its tree)
// in the library's helper program pomrix_cbfparse (see pomrixsys_helper.h:
// a fresh program, no child of the reading process, that shares none of
// its memory) under limits of CPU time, address space, stack and
// wall-clock time far above what real frames take.  One helper parses
// frame after frame, given each file's descriptor through its socket.  A
// parse that ends by a signal, passes a limit or gives no answer refuses
// the image with a message that says which; the calling process, and a
// batch it converts, go on with a new helper.  The values the reader takes
// come back through the socket and are checked; CBFlib's messages come
// back with them and are passed on, at most 100 lines and 16 KiB of each
// stream, then one line that says how much more there was.
//
// When no helper can be started (the program is not found, no process or
// descriptor can be had, the start is refused), the parse runs in the
// calling process, behind the same checks but without the limits, and one
// warning per run says why: a frame is never refused for want of a
// helper.
//
// CBFlib parses exactly the bytes the framing check judged: its stream
// ends there, so that a file that grows after the check (a frame still
// being written) costs no more than its checked part.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "Cstring.h"
#include "cbf_elements.h"
#include "cbf_framing.h"
#include "pomrixsys_helper.h"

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
// space beyond what the helper holds, 8 MiB of stack, 60 s of wall-clock
// time.  A real frame takes milliseconds and a few megabytes; text at the
// framing check's budget about a second and tens of megabytes.  In a build
// under the sanitizers, which slow CBFlib down about tenfold, the time
// limits are ten times these.
tHelperLimits tCbfParseLimits();

// Sets the allocator of the helper process for CBFlib's parse: CBFlib
// grows a column's array of rows by allocating it anew, a little larger,
// and copying it, so that from 128 KiB on the C library maps each array
// afresh and unmaps the one before, and every page of it is faulted in
// again (on a virtual machine that costs many times the copy: seconds for
// a loop of 200,000 rows).  Blocks up to 32 MiB come from the heap
// instead, whose pages are kept.  (The parse in the calling process leaves
// that process's allocator as it is.)
void vPrepareCbfParseProcess();

// Whether the parse runs in the helper process (true, the default) or in
// the calling process.  The fuzz targets parse in their own process, so
// that the fuzzer's coverage and sanitizers see inside CBFlib.
void vSetCbfParseInHelper(bool bInHelper);
bool bCbfParseInHelper();

// Parses the first llCheckedBytes bytes of the file open on nFd (the bytes
// the framing check judged) with CBFlib, and takes what CBFlib reports of
// the value of "_array_data.data", the first row of its column, into
// *ptValue, and the column's rows that hold a binary value into *pnArrays.
// CBFlib reads the file through a stream of its own that ends at
// llCheckedBytes and shows the dashes of the text ranges vecMasked as "+"
// (see CcbfParserStream); nFd stays the caller's (the parse reads by
// offset, through a copy of it in the helper).  In the helper process
// under rLimits (by default tCbfParseLimits()), unless the parse runs in
// this process or no helper can be started.  0 on success; else, after its
// message, the status of the CBFlib call that failed, or 1 when the value
// is no binary section or the helper ended by a signal, passed a limit or
// gave no sound answer.
int nCbflibValue(int nFd, long long llCheckedBytes, const std::vector<tCbfTextRange>& vecMasked,
                 const Cstring& rsFilename, tCbfValue* ptValue, size_t* pnArrays);
int nCbflibValue(int nFd, long long llCheckedBytes, const std::vector<tCbfTextRange>& vecMasked,
                 const Cstring& rsFilename, tCbfValue* ptValue, size_t* pnArrays,
                 const tHelperLimits& rLimits);

// The helper's process id, or -1 when none runs.
long lCbfParseHelperPid();

// What the parse's jobs and answers are, which the helper program gives
// nServeHelperJobs: a helper program of another version is not used.
extern const char* const kCbfParseVersion;

// One parse job as the helper program runs it (and the calling process
// when no helper runs): the request nCbflibValue sends and the file's
// descriptor, which stays open; the answer's bytes.
std::string sCbfParseJob(const std::string& sRequest, int nFd);
