// The temporary copy of an input that is not read where it is.
//
// A reader of a compressed file (.Z, .gz, .bz2) reads a temporary copy of
// it unpacked. A gzip or bzip2 input is decoded in this process
// (pomrixsys_unpack_decode.h: inflated here, and by libbz2 with the blocks
// in parallel), as its decompressor program would decode it; a .Z input by
// the compress-format decompressor run by nRunProgram. Either reads the
// input from the one descriptor this object opens, so that a FIFO is read
// once, from its first byte. An input that is not a regular file (a
// pipe, a FIFO, a character or block device, a socket, and the standard
// input that the block-file layer's name "stdin" selects) is copied whole
// first, so that every reader finds a file whose size is known, that it
// may position and open again by name, and that reads exactly as the same
// bytes in a file do. One CunpackedCopy owns such a copy from its creation
// to its removal: it makes the copy private, fills it (unpacked, or copied
// from the input) within the bound on its size, says why a copy failed,
// and removes it when it goes out of scope, whichever way the read ends
// (an early return, an exception such as std::bad_alloc).
//
// Where the copy goes: the folder "$(TMPDIR)" when that variable is set,
// not empty and a file can be made there, else the system's temporary
// folder (/tmp); never the input's folder or the working folder, which may
// be read-only, shared, or read by the next batch. The copy has no name
// there (made unnamed, or made under a fresh name and unlinked at once):
// it lives as long as this object's descriptor, so that no end of the
// process (SIGKILL, a crash, a power cut) leaves it behind, and it is read
// under the name /proc/self/fd/N of that descriptor, which every reader
// opens as a file. Where /proc is not there, the copy is a private file
// under a fresh name in that folder, which the signals that end the
// program remove too, as every file known to the registry of
// pomrixsys_cleanup.h is removed.
//
// Every descriptor this object keeps (the copy, the input, a FIFO's spill)
// is 3 or above, so that in a program that closed its standard
// descriptors nothing written to standard output or error goes into them.
#pragma once

#include <string>
#include <vector>

#include "Cstring.h"
#include "pomrixsys_cleanup.h"
#include "pomrixsys_fd.h"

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
                     // (a gzip input also after gunzip's warning, nStatus 2)
    eNoCopy,         // no file for the copy could be created
    eOverBound,      // the copy (with a FIFO's spill) passed ms_llMaxBytes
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
  // A compressed stream longer than the decoder holds in memory is spilled
  // into a private file for its program first: the spill and the copy,
  // which exist together, count against the bound together.
  static constexpr long long kDefaultMaxBytes = (1LL << 30) + (64LL << 20);
  // The bound in force: kDefaultMaxBytes unless a test lowers it; a
  // negative value removes the bound.
  static long long ms_llMaxBytes;

  // Named copies (where /proc is not there) of which the signal handler
  // knows at one time; unnamed copies need none.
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

  // Creates the copy (in the folder above) and fills it. With bVerbose,
  // "...uncompressing INPUT to an unnamed file in FOLDER...\n" (or
  // "...copying INPUT to an unnamed file in FOLDER...\n"; a named copy is
  // named instead) is written before the copy is filled and "...uncompress
  // done.\n" (or "...copy done.\n") after it succeeded. A gzip input that
  // gunzip unpacks whole with a warning (status 2: trailing garbage) is
  // unpacked, the warning written on standard error as gunzip writes it.
  // On any outcome but eUnpacked there is no copy left. A second call
  // removes the first copy and fills a new one (a stream gives what is
  // left of it).
  eOutcome eUnpack(bool bVerbose = false);

  // The last outcome, and the decompressor's status (its exit status, as
  // the decoder here gives it or nRunProgram's result: 128 plus a signal,
  // or -1 when it could not be run; -1 for a stream that could not be
  // read): for eFailed, and 0 or gunzip's warning status 2 for eUnpacked.
  eOutcome eGetOutcome() const { return m_eOutcome; }
  int nStatus() const { return m_nStatus; }

  // The name under which the readers open the copy while it exists:
  // /proc/self/fd/N, or the copy's own name where it has one (which stays
  // for the messages once the copy is removed); empty before eUnpack, when
  // none could be created, and once an unnamed copy is removed. Messages
  // never give the first form: see sShownName.
  const Cstring& sCopyName() const { return m_sCopy; }
  // True when the copy has a name in its folder (no /proc), which is then
  // sCopyName.
  bool bNamed() const { return m_bNamed; }
  // The name a message gives the file read: the copy's own name when it
  // has one, else the input's name.
  const Cstring& sShownName() const { return m_bNamed ? m_sCopy : m_sInput; }
  // The folder the copy was made in (empty before).
  const std::string& sFolder() const { return m_sFolder; }

  // Writes the message of a failed unpack or copy on standard output, in
  // the wording asked for; nothing for eUnpacked or eNotCompressed. A copy
  // without a name is told by its folder ("the unpacked copy in FOLDER").
  // A compressed stream refused while it was spilled says "The compressed
  // stream exceeds N bytes." (or "No space left on the device for the
  // compressed stream in FOLDER."), and one refused while its spill and
  // copy existed "The compressed stream and the unpacked image (file)
  // exceed N bytes together." The messages of a stream's copy: "Error
  // creating a temporary file to copy INPUT!  REASON.", "Error copying
  // file INPUT!  The image (file) exceeds N bytes.", "... No space left on
  // the device for the copy in FOLDER." and "... REASON." when the input
  // cannot be opened or read.
  void vReportFailure(eTexts eWording) const;

  // Removes the copy now (a named one by its exact name); nothing when
  // there is none.
  void vRemove();

 private:
  bool bCreate();
  eOutcome eUnpackInput();
  eOutcome eRunProgram(int nInFd, bool bByName);
  eOutcome eCopyStream(std::vector<char>& acPiece);
  bool bEmptyCopy();
  std::string sWhere() const;
  void vReportStreamFailure(bool bImage) const;

  Cstring m_sInput;
  std::vector<std::string> m_asArgv;  // the decompressor's command, without the input
  unsigned m_nForm = 0;               // kZ, kGzip or kBzip2 when compressed
  bool m_bStream = false;  // copied whole: not a regular file, or "stdin"
  bool m_bStdin = false;   // the standard input, as the block-file layer's "stdin"
  CownedFd m_oCopy;        // the copy, open for reading and writing, while it exists
  Cstring m_sCopy;         // the name the readers open it by
  std::string m_sFolder;   // the folder it was made in
  bool m_bNamed = false;   // it has a name in the folder (no /proc)
  CfileRemovedOnSignal m_oNamed;  // that name, while the copy exists
  long long m_llSpilled = 0;  // bytes of a compressed stream in its spill
  bool m_bAtSpill = false;    // the failure came while the stream was spilled
  eOutcome m_eOutcome = eNotCompressed;
  int m_nStatus = 0;
  int m_nCreateErrno = 0;  // why no copy could be created (errno), for eNoCopy
  int m_nReadErrno = 0;    // why a stream could not be opened or read, for eFailed
  std::string m_sRunWhy;   // why the status is -1: as nRunProgram tells it, or the copy's failed write
};
