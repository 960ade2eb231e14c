// Byte order of the machine, byte reversal of floats, VAX F-floating to and
// from IEEE single precision, scan templates of image file names, and the
// names of scans and batches.
#pragma once

#include "Cstring.h"

// True when the text ends in the suffix, compared byte for byte (as file
// name suffixes are matched: ".gz", ".bz2", ".Z", ...).
bool bEndsWith(const Cstring& sText, const char* pcSuffix);

// Byte orders, as the image header's "BYTE_ORDER" keyword names them.
enum eCPU_byte_orders {
  eCPU_other_endian = 0,
  eCPU_big_endian = 1,
  eCPU_little_endian = 2
};

// The eCPU_byte_orders value of the machine the program was built for.
int nGetByteOrderCPU();

// "big_endian", "little_endian" or "Other_endian" for this machine.
Cstring sGetByteOrderCPU();

// The float whose four bytes are those of fFloat in reverse order. The bits
// are moved as an integer, so any pattern (a signalling NaN included) comes
// back exactly.
float fSwapFloat(float fFloat);

// The IEEE value of the VAX F-floating number stored in the four bytes at
// pfTemp (VAX order: the high 16 bits first, each half low byte first). The
// bytes are only read (never loaded as a float). A VAX exponent of 0 gives 0.
float fVAXtoIEEE(const float* pfTemp);

// The four bytes y0 y1 y2 y3 at pfTemp rearranged as y1+1, y0, y3, y2 (in
// memory order); a word that reads as IEEE zero gives 0. This is the
// rearrangement the KORVA header code applies; it is not the inverse of
// fVAXtoIEEE.
float fIEEEtoVAX(const float* pfTemp);

// The scan template of a file name: the last nPlaces sequence digits before
// the extension are replaced by "?" (a ".mar", ".MAR", ".pck" or ".PCK"
// followed by four characters, as in name_001.mar2300, and a closing ".bz2"
// are skipped), a name without a directory gets the current directory in
// front. The sequence number goes to *pnSeqNum when pnSeqNum is not null.
// An empty name gives an empty template (and sequence number 0).
Cstring sBuildScanTemplate(const Cstring& rsFilename, int nPlaces, int* pnSeqNum = nullptr);

// The strategy prefix, then "S<n>_" when the strategy prefix is not empty or
// nScanNumber is above 0, then sPre.
Cstring sBuildStrategyScanPrefix(const Cstring& sStrategyPrefix, const Cstring& sPre,
                                 int nScanNumber);

// "S<n>_" followed by sPre when nScanNumber is above 0, otherwise sPre.
Cstring sBuildScanPrefix(const Cstring& sPre, int nScanNumber);

// Splits a batch name into its scan identifier and batch number: the number
// is made of at most the last four decimal digits of sBatch, the scan
// identifier is what comes before them. Without trailing digits the number
// is 0 and the identifier is the whole name. Returns the number.
int nGetBatchNumber(Cstring& sBatch, Cstring& sScanID);

// sBatchName becomes pcScanPrefix followed by nBatchNumber in "%04d" form.
void vMakeBatchName(int nBatchNumber, const char* pcScanPrefix, Cstring& sBatchName);
