// The keyword block that every detector-format header reader leaves in an
// image header: the image keywords, the detector and its goniometer, the
// source, the crystal goniometer, the rotation and the scan template, plus
// the rule by which an ignore variable turns a reader's failure into a
// warning.
//
// Each reader fills the structures below with its own values (prefix,
// sizes, vectors, descriptions, decimals) and the helpers write the rest of
// the block, which all readers share.  Every keyword is written with replace
// semantics, so a value already in the header (an environment override
// stored by an earlier lookup, for instance) is left exactly once, the new
// one.  The helpers are independent of each other: a reader calls them in
// the order it needs (the order matters only where it reads a keyword back).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Cimage_header.h"
#include "Cstring.h"

// ------------------------------------------------------------------ texts

// Deletes blank characters (the blank itself only, not tabs or NULs) from
// the end of the string; an all-blank string becomes empty.
void vTrimTrailingSpaces(Cstring& rsText);

// The text of a fixed-width character field of a binary header: at most
// nWidth bytes, stopping at a NUL, with trailing blanks removed.
Cstring sVendorFieldText(const char* pcField, int nWidth);

// Copies rsText into a fixed-width field: the field is filled with blanks
// and at most nWidth characters of the text are copied to its start (no
// terminator is added).
void vVendorSetFieldText(char* pcField, int nWidth, const char* pcText);

// ------------------------------------------------------------- byte order

// Reverses the bytes of each of nCount 4-byte (or 2-byte) words at pvData in
// place.  The words are moved as integers, so every bit pattern survives.
void vVendorSwapWords32(void* pvData, size_t nCount);
void vVendorSwapWords16(void* pvData, size_t nCount);
int32_t nVendorSwapInt32(int32_t nValue);

// -------------------------------------------------------- ignore variable

// The failure rule of the vendor readers: when nStat is not 0 and the
// environment variable pcIgnoreVariable is set and not empty, pcWarning is
// written to standard output and 0 is returned; otherwise nStat is returned
// unchanged.  A null variable name never ignores.
int nVendorApplyIgnore(int nStat, const char* pcIgnoreVariable, const char* pcWarning);

// The ignore variables and warning lines of the readers that have them.
extern const char* const g_pcKorvaIgnoreVariable;        // "POMRIX_KORVA_IGNORE"
extern const char* const g_pcSiemensIgnoreVariable;      // "POMRIX_SIEMENS_IGNORE"
extern const char* const g_pcCBFPomrixIgnoreVariable;    // "POMRIX_CBFPOMRIX_IGNORE"

// ------------------------------------------------------------ folded counts

// The 16-bit word that stands for a count in the folded encoding of the
// KORVA-type formats: counts up to 32767 are stored as trunc(count) (a
// negative count as 0); a larger count with a ratio above 1 is stored as
// trunc(count / ratio) + 32768, the count being first lowered to the
// largest one the ratio can hold (32767 x ratio, word 65535).  With a ratio
// of 1 or less a count above 32767 cannot be folded and is lowered to 32767;
// callers that must keep such counts choose a ratio above 1 first.
unsigned short uiVendorFoldCount(double dCount, double dRatio);

// The count that a folded word stands for (the reverse of the above).
double dVendorUnfoldWord(unsigned short uiWord, double dRatio);

// ------------------------------------------------------------- the block

// Image keywords: "ORIGINAL_IMAGE_FORMAT" (the format type's name), "TYPE"
// "mad", "DIM" "2", "SIZE1", "SIZE2", "Data_type", "COMPRESSION" (when the
// text is not empty), "BYTE_ORDER", "VIZIZEVOR_ORIENTATION" (when not
// empty) and "SATURATED_VALUE" (when bWriteSaturation).
struct tVendorImageKeywords {
  eImage_format_types eFormat = enImage_format_unknown;
  int nSize1 = 0;
  int nSize2 = 0;
  Cstring sDataType = "unsigned short int";
  Cstring sCompression;   // empty: "COMPRESSION" is not written
  Cstring sByteOrder;     // "big_endian" or "little_endian"; empty: not written
  Cstring sOrientation;   // e.g. "-X+Y"; empty: not written
  bool bWriteSaturation = true;
  long lSaturatedValue = 0;
};
int nVendorWriteImageKeywords(Cimage_header* poHeader, const tVendorImageKeywords& rtKeys);

// Detector keywords under the reader's prefix: "DETECTOR_NUMBER" 1,
// "DETECTOR_NAMES" (the prefix), (prefix) "DETECTOR_DIMENSIONS",
// "DETECTOR_SIZE" (5 decimals), "DETECTOR_DESCRIPTION", "DETECTOR_VECTORS",
// "DETECTOR_REFINE_FLAGS" (when asked for), the six-axis detector goniometer
// "GONIO_NUM_VALUES", "GONIO_UNITS", "GONIO_NAMES", "GONIO_VECTORS",
// "GONIO_VALUES" (3 decimals), "NONUNF_TYPE" (with "NONUNF_INFO" for a
// simple mask), "SPATIAL_DISTORTION_TYPE", "SPATIAL_DISTORTION_INFO" and
// "SPATIAL_DISTORTION_VECTORS".
struct tVendorDetectorKeywords {
  Cstring sPrefix;                 // e.g. "KV_"
  int nSize1 = 0;
  int nSize2 = 0;
  // Pixel size along SIZE1 and SIZE2 in mm; "DETECTOR_SIZE" is SIZE times
  // the pixel size unless adDetectorSize[0] is set to 0 or more.
  double adPixelSize[2] = {0.0, 0.0};
  double adDetectorSize[2] = {-1.0, -1.0};
  Cstring sDescription;            // e.g. "KORVA conversion"
  bool bRefineFlags = false;       // write "DETECTOR_REFINE_FLAGS" (20 zeros)
  bool bSwingPositive = false;     // swing axis vector +1 0 0 instead of -1 0 0
  double adGonioValues[6] = {0, 0, 0, 0, 0, 0};  // RotZ, swing, RotY, TransX, TransY, distance
  bool bSimpleMask = false;        // "Simple_mask" + "$(FirstScanImage)" instead of "None"
  Cstring sSpatialType = "Simple_spatial";
  double adSpatialInfo[4] = {0, 0, 0, 0};  // beam x, beam y (pixels), pixel sizes (mm)
  int nSpatialDecimals = 5;
  Cstring sSpatialVectors = "1 0 0 -1";
};
int nVendorWriteDetectorKeywords(Cimage_header* poHeader, const tVendorDetectorKeywords& rtKeys);

// Source keywords: "SOURCE_WAVELENGTH" (the count 1 and the wavelength, with
// the reader's decimals), "SOURCE_POLARZ" (when the text is not empty), the
// fixed "SOURCE_SPECTRAL_DISPERSION", "SOURCE_CROSSFIRE", "SOURCE_SIZE",
// "SOURCE_VECTORS" and "SOURCE_VALUES", and "SOURCE_REFINE_FLAGS" when asked.
struct tVendorSourceKeywords {
  double dWavelength = 1.54178;
  int nWavelengthDecimals = 4;
  Cstring sPolarz;                 // e.g. "0.5 1 0 0"; empty: not written
  bool bRefineFlags = false;
};
int nVendorWriteSourceKeywords(Cimage_header* poHeader, const tVendorSourceKeywords& rtKeys);

// Only the fixed source keywords (dispersion, crossfire, size, vectors,
// values and, when asked, the refine flags), for readers that write the
// wavelength and polarisation themselves.
int nVendorWriteSourceConstants(Cimage_header* poHeader, bool bRefineFlags);

// Crystal goniometer: "CRYSTAL_GONIO_NUM_VALUES", "CRYSTAL_GONIO_NAMES",
// "CRYSTAL_GONIO_UNITS" ("deg" once per axis), "CRYSTAL_GONIO_VECTORS",
// "CRYSTAL_GONIO_VALUES" (the first nNumValues values, 3 decimals) and
// "CRYSTAL_GONIO_DESCRIPTION".  At most ten axes are written.
struct tVendorCrystalGonioKeywords {
  int nNumValues = 3;
  Cstring sNames = "Omega Chi Phi";
  Cstring sVectors;                // 3 numbers per axis, as text
  double adValues[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Cstring sDescription;
};
int nVendorWriteCrystalGonioKeywords(Cimage_header* poHeader,
                                     const tVendorCrystalGonioKeywords& rtKeys);

// "ROTATION" and "SCAN_ROTATION": start, end, increment (end minus start),
// exposure time in seconds, oscillations and five zeros, 3 decimals.
int nVendorWriteRotation(Cimage_header* poHeader, double dStart, double dEnd, double dTime,
                         double dOscillations);

// "ROTATION_AXIS_NAME" and "SCAN_ROTATION_AXIS_NAME" = the name,
// "ROTATION_VECTOR" and "SCAN_ROTATION_VECTOR" = the vector (4 decimals).
int nVendorWriteRotationAxis(Cimage_header* poHeader, const Cstring& rsAxisName,
                             const float afVector[3]);
int nVendorWriteRotationAxisName(Cimage_header* poHeader, const Cstring& rsAxisName);
int nVendorWriteRotationVector(Cimage_header* poHeader, const float afVector[3]);

// "SCAN_TEMPLATE" = the template, "SCAN_SEQ_INFO" = the sequence number, 1, 0.
int nVendorWriteScanKeywords(Cimage_header* poHeader, const Cstring& rsTemplate, int nSeqNum);

// The template of the file name with nPlaces sequence digits (4 for the
// KORVA, Bruker/Siemens, MAR CCD, MAR imaging-plate and ADSC readers, 3 for
// the others), written as above.  The sequence number is also returned
// through pnSeqNum when it is not null.
int nVendorWriteScanTemplate(Cimage_header* poHeader, const Cstring& rsFilename, int nPlaces,
                             int* pnSeqNum = nullptr);

// The keyword name made of a prefix and a name, e.g. ("KV_", "DETECTOR_SIZE").
Cstring sVendorKeyword(const Cstring& rsPrefix, const char* pcName);
