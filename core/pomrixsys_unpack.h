// The temporary copy of an input that is not read where it is.
//
// A reader of a compressed file (.Z, .gz, .bz2) reads a temporary copy of
// it unpacked. A gzip or bzip2 input is decoded in this process
// (pomrixsys_unpack_decode.h: libdeflate, and libbz2 with the blocks in
// parallel), as its decompressor program would decode it; a .Z input by
// the compress-format decompressor run by nRunProgram. Either reads the
// input from the one descriptor this object opens, so that a FIFO is read
// once, from its first byte. An input that is not a regular file (a
// pipe, a FIFO, a character or block device, a socket, and the standard
// input that the block-file layer's name "stdin" selects) is copied whole
// first, so that every reader finds a file whose size is known, that it
// may position and open again by name, and that reads exactly as the same
// bytes in a file do. One CunpackedCopy owns such a copy from its creation
// to its removal: it picks the copy's name, creates the file private and
// exclusive, fills it (unpacked, or copied from the input) within the bound
// on its size, says why a copy failed,
// and removes the copy by its exact name when it goes out of scope,
// whichever way the read ends (an early return, an exception such as
// std::bad_alloc).
//
// While a copy exists, the signals that end the program remove it too, as
// every file known to the registry of pomrixsys_cleanup.h is removed.
#pragma once

#include <string>
#include <vector>

#include "Cstring.h"
#include "pomrixsys_cleanup.h"

class CunpackedCopy {
 public:
  // The compressed forms, by the input name's suffix, and their
  // decompressors: ".Z" zcat, ".gz" gunzip -c, ".bz2" bunzip2 -k -c. The
  // messages name them, and the outcomes (statuses and messages on
  // standard error included) are theirs, whether the decoding is done here
  // or by the program. gunzip itself reads the older formats it knows (a
  // .gz that holds compress, pack or zip data), and an input that needs
  // more memory than the decoder here takes (kGzipMemoryBudget); bunzip2
  // a .bz2 input longer than that budget.
  enum : unsigned { kZ = 1, kGzip = 2, kBzip2 = 4, kEveryForm = kZ | kGzip | kBzip2 };

  // What an unpack came to.
  enum eOutcome {
    eNotCompressed,  // a regular file (or none) whose name has none of the
                     // suffixes asked for: nothing done, it is read in place
    eUnpacked,       // the copy holds the unpacked input, or the whole input
    eNoCopy,         // no file for the copy could be created
    eOverBound,      // the copy passed ms_llMaxBytes
    eNoSpace,        // the copy's file system had no space left
    eFailed          // the decompressor failed or could not be run (nStatus),
                     // or the input could not be opened or read
  };

  // The wording of the failure messages: that of an image read (the
  // decompressor named, "The unpacked image exceeds ...") or that of a
  // header file read ("The unpacked file exceeds ...").
  enum eTexts { eImageTexts, eFileTexts };

  // Most bytes a copy may take: the largest pixel buffer a reader fills
  // (1 GiB) plus 64 MiB for a header and the stored form, 1088 MiB. An
  // input whose copy grows past it is refused and the copy removed, so
  // that a small archive or an endless stream cannot fill the disk or a
  // memory-backed TMPDIR. Real frames stay far below (about 100 MB at most).
  static constexpr long long kDefaultMaxBytes = (1LL << 30) + (64LL << 20);
  // The bound in force: kDefaultMaxBytes unless a test lowers it; a
  // negative value removes the bound.
  static long long ms_llMaxBytes;

  // Copies of which the signal handler knows at one time.
  static constexpr int kMaxCopiesRemovedOnSignal = kMaxFilesRemovedOnSignal;

  // An input name, already expanded, and the forms its reader takes. What
  // the name stands for is looked at here: a name with one of the suffixes
  // asked for is unpacked, whatever it names (a FIFO or a device is read as
  // a file is, to its end: a gzip or bzip2 input is held whole, within the
  // bound, before it is decoded); any other name is copied whole when it
  // is "stdin" or names something that is neither a regular file nor a
  // directory.
  CunpackedCopy(const Cstring& sInput, unsigned nForms);
  // Removes the copy when there is one.
  ~CunpackedCopy();
  CunpackedCopy(const CunpackedCopy&) = delete;
  CunpackedCopy& operator=(const CunpackedCopy&) = delete;

  // True when the input name ends in one of the suffixes asked for.
  bool bCompressed() const { return !m_asArgv.empty(); }
  // True when the input is not compressed and is no regular file: it is
  // copied whole.
  bool bStream() const { return m_bStream; }
  // True when the input is read through a copy (either of the above).
  bool bNeedsCopy() const { return bCompressed() || bStream(); }

  // Creates the copy and fills it. The copy of a compressed input is the
  // input name without its suffix, placed in the directory "$(TMPDIR)"
  // when that variable is set and not empty; when that file exists already
  // (or cannot be made) a fresh name from sFileGetTempName(".", "IMG"). The
  // copy of a stream always has a fresh name of that kind. With bVerbose,
  // "...uncompressing INPUT to COPY...\n" (or "...copying INPUT to
  // COPY...\n") is written before the copy is filled and "...uncompress
  // done.\n" (or "...copy done.\n") after it succeeded. On any outcome but
  // eUnpacked there is no copy left. A second call removes the first copy
  // and fills a new one (a stream gives what is left of it).
  eOutcome eUnpack(bool bVerbose = false);

  // The last outcome, and for eFailed the decompressor's status (its exit
  // status, as the decoder here gives it or nRunProgram's result: 128 plus
  // a signal, or -1 when it could not be run; -1 for a stream that could
  // not be read).
  eOutcome eGetOutcome() const { return m_eOutcome; }
  int nStatus() const { return m_nStatus; }

  // The name of the copy (also after a failure, for the messages); empty
  // before eUnpack or when none could be created.
  const Cstring& sCopyName() const { return m_sCopy; }

  // Writes the message of a failed unpack or copy on standard output, in
  // the wording asked for; nothing for eUnpacked or eNotCompressed. The
  // messages of a stream's copy: "Error creating a temporary file to copy
  // INPUT!  REASON.", "Error copying file INPUT!  The image (file) exceeds
  // N bytes.", "... No space left on the device for the copy COPY." and
  // "... REASON." when the input cannot be opened or read.
  void vReportFailure(eTexts eWording) const;

  // Removes the copy now (by its exact name); nothing when there is none.
  void vRemove();

 private:
  bool bCreate();
  eOutcome eUnpackInput();
  eOutcome eRunProgram(int nInFd, bool bByName);
  eOutcome eCopyStream(std::vector<char>& acPiece);
  void vReportStreamFailure(bool bImage) const;

  Cstring m_sInput;
  std::vector<std::string> m_asArgv;  // the decompressor's command, without the input
  unsigned m_nForm = 0;               // kZ, kGzip or kBzip2 when compressed
  int m_nSuffix = 0;
  bool m_bStream = false;  // copied whole: not a regular file, or "stdin"
  bool m_bStdin = false;   // the standard input, as the block-file layer's "stdin"
  Cstring m_sCopy;
  bool m_bExists = false;  // the copy is on disk and this object removes it
  int m_nSlot = -1;        // the signal handler's entry for the copy, or -1
  eOutcome m_eOutcome = eNotCompressed;
  int m_nStatus = 0;
  int m_nCreateErrno = 0;  // why no copy could be created (errno), for eNoCopy
  int m_nReadErrno = 0;    // why a stream could not be opened or read, for eFailed
};
