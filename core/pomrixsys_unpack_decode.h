// The decoders of the unpacked copy (pomrixsys_unpack.h): gzip and bzip2
// streams held in memory, decoded in this process into a sink that keeps
// the bound on the copy's size.
//
// Each decoder gives what the decompressor program of that form (gunzip,
// bunzip2) gives for the same bytes: the same exit status and, as text for
// standard error, the same messages (their words in
// pomrixsys_unpack_words.h), whatever the input holds (several members or
// streams, trailing bytes, damage anywhere, a trailer that lies about the
// size); and the same output where the program's copy is whole (its status
// 0, or gunzip's 2: trailing garbage ignored), so that a copy made here
// behaves as one the program made. Where the program fails (gunzip's
// status 1), what is written before the failure is not the program's (of
// a gzip member cut short in its trailer, gunzip has written the bytes,
// this decoder has not): the caller removes the copy then. Where a gzip
// input needs what only the program does (a member in an older format
// than gzip's own, damaged data, whose words only the program has, or
// more memory than the decoder may take), the decoder says so and the
// caller runs the program.
//
// gzip: each member is inflated whole into a buffer of this process
// (anonymous memory, at most kGzipMemoryBudget bytes) by gunzip's rules
// (pomrixsys_unpack_deflate.h: a shape of deflate data that gunzip refuses,
// which other decoders take, is refused where it is met, at no cost to the
// inflating), its CRC (summed by libdeflate) and length checked, and
// written to the sink. A member that the inflating refuses is the
// program's.
//
// bzip2: the blocks of a stream are independent. They are found by their
// 48-bit marker and decoded each by libbz2 in a pool of threads (at most
// the count asked for, never more than the blocks), while this thread
// writes them in order; each candidate marker is checked by the block's
// decoding and CRC, and any surprise (a marker inside a block's bits, a
// damaged block, a stream CRC that does not match, bytes after the last
// stream) hands the rest of the input, from the start of the stream
// concerned, to the decoding of one block after another that bunzip2 does,
// so that its outcome is bunzip2's. Small streams and blocks gain nothing
// from a thread: a run of many is decoded one after another by this
// thread. Every thread of the pool has ended when the decoder returns, and
// a decoder's memory (libbz2's states and tables, the blocks' buffers)
// serves all its streams and blocks: a stream or a block costs no call to
// the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pomrix_unpack {

// Most bytes the gzip decoder holds for a member's output (and the caller
// for a compressed input held whole): 256 MiB, far above any real frame.
constexpr size_t kGzipMemoryBudget = size_t(256) << 20;

// What a decoding came to.
struct tDecoded {
  enum eEnd {
    kDone,         // decoded to the end, or to a failure the program reports: nStatus
    kOverBound,    // the output passed the sink's bound
    kWriteFailed,  // the sink could not be written (its nErrno)
    kForProgram    // gzip only: the program must do it (an older format, damaged
                   // data or a shape gunzip refuses, whose words only the program
                   // has, or memory)
  };
  eEnd eEnd = kDone;
  // The program's exit status (0 when sound; gunzip 1 for damage, 2 for
  // trailing garbage; bunzip2 2 for damage, 1 when memory failed).
  int nStatus = 0;
  // What the program writes on standard error for this input.
  std::string sMessages;
};

// Where the decoded bytes go: the end of an open file (nFd >= 0), or
// memory (nFd < 0, for tests and fuzzing), at most llMax bytes (no bound
// when negative). Small pieces for a file are gathered and written
// together (many small streams would otherwise cost a write each); the
// decoders write what is gathered before they return.
class CunpackSink {
 public:
  CunpackSink(int nFd, long long llMax) : m_nFd(nFd), m_llMax(llMax) {}
  // Appends the bytes; false when they would pass the bound (nothing of
  // them is kept) or a write failed (nErrno()).
  bool bPut(const uint8_t* pu, size_t n);
  // Writes what is gathered; false when the write failed (nErrno()).
  bool bFlush();
  // Goes back to an earlier size (a redo of what was written from there).
  bool bRewind(long long llSize);
  long long llSize() const { return m_llSize; }
  long long llMax() const { return m_llMax; }
  // What room is left under the bound (the largest long long without one).
  long long llRoom() const;
  bool bOverBound() const { return m_bOverBound; }
  int nErrno() const { return m_nErrno; }
  const std::string& sHeld() const { return m_sHeld; }
  // What the decoding comes to when the sink refused bytes: kOverBound or
  // kWriteFailed.
  tDecoded tRefused() const;

 private:
  int m_nFd;
  long long m_llMax;
  long long m_llSize = 0;
  bool m_bOverBound = false;
  int m_nErrno = 0;
  std::string m_sHeld;
  std::vector<uint8_t> m_aucGathered;  // bytes put but not written yet
};

// Decodes the gzip input p[0..n) as "gunzip -c" does (the output gunzip's
// where its status is 0 or 2, above); sName is the input's name as the
// program would say it. nBudget is the most bytes one member's
// output may take in memory (kGzipMemoryBudget; smaller in tests).
tDecoded tGunzip(const uint8_t* pu, size_t n, const std::string& sName, CunpackSink& oSink,
                 size_t nBudget = kGzipMemoryBudget);

// The least bytes of a bzip2 input in which one thread looks for the
// block markers: a smaller part is not worth a thread.
constexpr size_t kMarkerPartBytes = size_t(256) << 10;

// Decodes the bzip2 input p[0..n) as "bunzip2 -c" does, with at most
// nThreads threads for its blocks (1: one block after another in this
// thread, as bunzip2 does). nPartBytes: the least bytes a thread looks
// through for markers (kMarkerPartBytes; smaller in tests and fuzzing, so
// that an input is split into many parts).
tDecoded tBunzip2(const uint8_t* pu, size_t n, const std::string& sName, CunpackSink& oSink,
                  int nThreads, size_t nPartBytes = kMarkerPartBytes);

// The cores this process may run on (at least 1).
int nUsableCores();

// The split of a bzip2 input into streams and blocks, as the parallel
// decoding plans it from the markers alone (exposed for tests and
// fuzzing). A stream starts at a byte; its blocks, in bits from the
// input's start, end where the next block or the stream's end marker
// starts.
struct tBzipStream {
  size_t nStart = 0;             // first byte ("BZh")
  int nLevel = 0;                // 1..9
  std::vector<uint64_t> aullBlocks;  // each block's first bit (its marker)
  uint64_t ullEnd = 0;           // the bit of the end-of-stream marker
  uint32_t uCombinedCrc = 0;     // as stored after that marker
  size_t nNext = 0;              // the byte after the stream
};
// The well-formed streams from the start, and in *pnRest the byte where
// what follows them starts (the input's end when all are well-formed).
// At most nMaxBlocks blocks and as many streams are planned (the rest is
// then left to the decoding one block after another): the plan's memory
// is a product of that cap, whatever the input holds. The markers are
// looked for by up to nThreads threads, each in a part of the input (of
// nPartBytes or more), each taking no more markers than the plan can use;
// the plan does not depend on how the input is split.
std::vector<tBzipStream> vecPlanBzip2(const uint8_t* pu, size_t n, size_t* pnRest,
                                      size_t nMaxBlocks, int nThreads = 1,
                                      size_t nPartBytes = kMarkerPartBytes);

}  // namespace pomrix_unpack
