// Raw byte-block file access by unit number.
#include "dskio.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "pomrixsys_fd.h"
#include "pomrixsys_files.h"

namespace {

// Moves raw bytes through a small table of C streams, each slot picked by the caller's unit
// number, with most arguments passed as pointers. An open call fills a slot, dskbr and dskbw
// transfer bytes through it, and dskbcr or dskbcw ends its use. Results come back in *istat: 0 for
// success, a positive byte count for a short transfer, a negative value for failure. A slot
// doesn't remember whether it was opened for reading or writing, so the caller has to pair the
// calls. The table is shared by the whole process and has no lock.
const int kNumUnits = 4;

// One stream per unit; unit u uses entry u - 1.
FILE* s_apUnits[kNumUnits] = {nullptr, nullptr, nullptr, nullptr};

// The table entry of a unit, or null after status -1 and a message when the
// unit number is not 1 to 4.
FILE** ppUnitEntry(const char* pcWho, const int* lun, int* istat) {
  if (lun == nullptr || *lun < 1 || *lun > kNumUnits) {
    if (lun == nullptr)
      std::fprintf(stderr, "!***ERROR in %s, no unit given!\n", pcWho);
    else
      std::fprintf(stderr, "!***ERROR in %s, invalid unit %d!\n", pcWho, *lun);
    *istat = -1;
    return nullptr;
  }
  // Returns the slot's address, so callers can replace or empty it. A non-null result only means
  // the unit number is valid; the slot may still hold no stream.
  return &s_apUnits[*lun - 1];
}

// The name is the first *lfilename characters, shorter when the text ends
// before them.
std::string sUnitFileName(const char* filename, const int* lfilename) {
  if (filename == nullptr) return std::string();
  int nLen = (lfilename == nullptr) ? 0 : *lfilename;
  if (nLen <= 0) return std::string();
  // With the text "data" a length of 2 gives "da" and a length of 9 gives "data". Trailing blanks
  // inside the length are kept, so a blank-padded "stdin" is taken as an ordinary file name.
  return std::string(filename, strnlen(filename, static_cast<size_t>(nLen)));
}

// Releases a stream that a new open replaces; the standard streams stay open.
void vDropStream(FILE** ppEntry) {
  FILE* pF = *ppEntry;
  *ppEntry = nullptr;
  if (pF == nullptr || pF == stdin) return;
  if (pF == stdout) {
    std::fflush(stdout);
  } else {
    // Must be in scope before fclose, which writes out whatever is still buffered.
    const CfileSizeSignalHeld oHeld;  // (a write stream's last bytes go now)
    std::fclose(pF);
  }
}

// Takes the status when a caller passes a null istat, so the functions below can store through
// istat without testing it again.
int s_nDummyStatus = 0;

}  // namespace

extern "C" {

void dskbor(const int* lun, const char* filename, const int* lfilename, int* istat) {
  if (istat == nullptr) istat = &s_nDummyStatus;
  FILE** ppEntry = ppUnitEntry("DSKBOR", lun, istat);
  if (ppEntry == nullptr) return;
  // The old stream goes before the new open is tried: bytes written earlier to the same file can
  // then be read back, and a failed open leaves the unit empty.
  vDropStream(ppEntry);
  const std::string sName = sUnitFileName(filename, lfilename);
  if (dskbstdin(filename, lfilename)) {
    *ppEntry = stdin;
    *istat = 0;
    return;
  }
  *ppEntry = pFopenKept(sName.c_str(), "rb");
  if (*ppEntry == nullptr) {
    std::fprintf(stderr, "!***ERROR in DSKBOR, could not open file %s\n", sName.c_str());
    *istat = -2;
    return;
  }
  *istat = 0;
}

int dskbstdin(const char* filename, const int* lfilename) {
  return sUnitFileName(filename, lfilename) == "stdin" ? 1 : 0;
}

void dskbow(const int* lun, const char* filename, const int* lfilename, const int* /*size*/,
            int* istat) {
  if (istat == nullptr) istat = &s_nDummyStatus;
  FILE** ppEntry = ppUnitEntry("DSKBOW", lun, istat);
  if (ppEntry == nullptr) return;
  // Draining the old stream first matters when the same file is reopened, since its late bytes
  // would otherwise land in the newly truncated file.
  vDropStream(ppEntry);
  const std::string sName = sUnitFileName(filename, lfilename);
  if (sName == "stdout") {
    *ppEntry = stdout;
    *istat = 0;
    return;
  }
  *ppEntry = pFopenKept(sName.c_str(), "wb");
  if (*ppEntry == nullptr) {
    std::fprintf(stderr, "!***ERROR in DSKBOW, could not open file %s\n", sName.c_str());
    *istat = -2;
    return;
  }
  *istat = 0;
}

// Takes ownership of nFd: it is closed here on each failure path, and after success it closes
// together with the stream.
void dskbowfd(const int* lun, int nFd, int* istat) {
  if (istat == nullptr) istat = &s_nDummyStatus;
  FILE** ppEntry = ppUnitEntry("DSKBOW", lun, istat);
  if (ppEntry == nullptr) {
    if (nFd >= 0) close(nFd);
    return;
  }
  vDropStream(ppEntry);
  *ppEntry = nFd >= 0 ? fdopen(nFd, "wb") : nullptr;
  if (*ppEntry == nullptr) {
    std::fprintf(stderr, "!***ERROR in DSKBOW, could not open descriptor %d\n", nFd);
    if (nFd >= 0) close(nFd);
    *istat = -2;
    return;
  }
  *istat = 0;
}

void dskbr(const int* lun, char* data, const int* ldata, int* istat) {
  if (istat == nullptr) istat = &s_nDummyStatus;
  FILE** ppEntry = ppUnitEntry("DSKBR", lun, istat);
  if (ppEntry == nullptr) return;
  FILE* pF = *ppEntry;
  if (pF == nullptr) {
    std::fprintf(stderr, "!***ERROR in DSKBR, no file open!\n");
    *istat = -1;
    return;
  }
  // Null pointers become -1, so one test rejects them along with negative lengths before the cast
  // to size_t could turn those into huge counts.
  const int nWant = (ldata == nullptr || data == nullptr) ? -1 : *ldata;
  if (nWant < 0) {
    std::fprintf(stderr, "!***ERROR in DSKBR, reading error.\n");
    *istat = -1;
    return;
  }
  const size_t nRead = std::fread(data, 1, static_cast<size_t>(nWant), pF);
  // Asking for 512 bytes with 200 left gives status 200, and the next call gives -1. A request for
  // 0 bytes also ends with -1.
  if (nRead == static_cast<size_t>(nWant) && nWant > 0) {
    *istat = 0;
  } else if (nRead > 0) {
    if (std::feof(pF))
      std::fprintf(stderr, "!***INFO in DSKBR, end-of-file!\n");
    else
      std::fprintf(stderr, "!***ERROR in DSKBR, file short!\n");
    *istat = static_cast<int>(nRead);
  } else {
    if (std::feof(pF))
      std::fprintf(stderr, "!***INFO in DSKBR, end-of-file!\n");
    else
      std::fprintf(stderr, "!***ERROR in DSKBR, reading error.\n");
    *istat = -1;
  }
}

void dskbw(const int* lun, const char* data, const int* ldata, int* istat) {
  if (istat == nullptr) istat = &s_nDummyStatus;
  FILE** ppEntry = ppUnitEntry("DSKBW", lun, istat);
  if (ppEntry == nullptr) return;
  FILE* pF = *ppEntry;
  if (pF == nullptr) {
    std::fprintf(stderr, "!***ERROR in DSKBW, no file open!\n");
    *istat = -1;
    return;
  }
  const int nWant = (ldata == nullptr || data == nullptr) ? -1 : *ldata;
  size_t nWritten = 0;
  if (nWant > 0) {
    const CfileSizeSignalHeld oHeld;
    nWritten = std::fwrite(data, 1, static_cast<size_t>(nWant), pF);
  }
  // Status 0 means the stream accepted the bytes; they may still be buffered, and a later failure
  // to write them shows up in dskbcw.
  if (nWant > 0 && nWritten == static_cast<size_t>(nWant)) {
    *istat = 0;
  } else if (nWritten > 0) {
    std::fprintf(stderr, "!***ERROR in DSKBW, file short!\n");
    *istat = static_cast<int>(nWritten);
  } else {
    std::fprintf(stderr, "!***ERROR in DSKBW, writing error\n");
    *istat = -1;
  }
}

void dskbcr(const int* lun, int* istat) {
  if (istat == nullptr) istat = &s_nDummyStatus;
  FILE** ppEntry = ppUnitEntry("DSKBCR", lun, istat);
  if (ppEntry == nullptr) return;
  FILE* pF = *ppEntry;
  if (pF == nullptr) {
    std::fprintf(stderr, "!***ERROR in DSKBCR, file not open, cannot close!\n");
    *istat = -1;
    return;
  }
  *istat = 0;
  // The slot keeps stdin, so the unit can be read or closed again without a new open.
  if (pF == stdin) return;  // standard input stays attached and open
  *ppEntry = nullptr;
  if (pF != stdout) std::fclose(pF);
}

void dskbcw(const int* lun, int* istat) {
  if (istat == nullptr) istat = &s_nDummyStatus;
  FILE** ppEntry = ppUnitEntry("DSKBCW", lun, istat);
  if (ppEntry == nullptr) return;
  FILE* pF = *ppEntry;
  if (pF == nullptr) {
    std::fprintf(stderr, "!***ERROR in DSKBCW, file not open, cannot close!\n");
    *istat = -1;
    return;
  }
  *ppEntry = nullptr;
  int nResult;
  if (pF == stdout || pF == stdin) {
    nResult = (pF == stdout) ? std::fflush(stdout) : 0;
  } else {
    // A flush made elsewhere (fflush of every stream) may already have met
    // the failure and dropped the data; the stream's error flag remembers it.
    const bool bStreamError = std::ferror(pF) != 0;
    // The error flag has to be read before this point, because fclose destroys the stream.
    const CfileSizeSignalHeld oHeld;
    nResult = std::fclose(pF);
    if (bStreamError) nResult = EOF;
  }
  // Buffered data that could not be written means the file is incomplete.
  if (nResult != 0) {
    // The slot is already empty here, so a second close reports that no file is open.
    std::fprintf(stderr, "!***ERROR in DSKBCW, writing error on close!\n");
    *istat = -1;
    return;
  }
  *istat = 0;
}

// Leaves *lflag untouched; dskbr finishes its transfer before it returns.
void dskbwr(const int* /*lun*/, int* /*lflag*/) {}

void dskbww(const int* /*lun*/, int* /*lflag*/) {}

// The unit still owns the returned stream, which becomes invalid once the unit closes or replaces
// it. Null means a bad unit number or an empty slot.
FILE* pFdskfile(const int* lun) {
  int nStatus = 0;
  FILE** ppEntry = ppUnitEntry("pFdskfile", lun, &nStatus);
  return (ppEntry == nullptr) ? nullptr : *ppEntry;
}

}  // extern "C"
