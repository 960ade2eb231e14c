// KORVA imaging-plate files: the 1024-byte binary header, the header reader,
// the pixel reader and the writer.
//
// A KORVA file is a sequence of fixed-length records: the first holds the
// header (padded to the record length), each further one an image line of
// 16-bit pixels (padded to the record length).  Counts above 32767 are kept
// folded: a word of 32768 or more stands for (word - 32768) x ratio.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Cimage_header.h"
#include "vendorblock.h"

class Cimage;

// The header as stored in the first record.  Text fields are blank-padded
// characters without a terminator; integers are 32-bit signed, floats are
// 32-bit.  The fields from a5x3fGonVecs to a5fGonOffset form one run of 30
// floats, the goniometer block.
struct _KORVA_header {
  char a10cDevice[10];          //    0 device name
  char a10cVersion[10];         //   10 header version
  char a20cCrystal[20];         //   20 crystal name
  char a12cCry_system[12];      //   40 crystal system
  float a6fCell[6];             //   52 cell a, b, c, alpha, beta, gamma
  char a12cSpace[12];           //   76 space group
  float fMosaic;                //   88 mosaicity
  char a80cMemo[80];            //   92 memo
  char a84cReserve1[84];        //  172 reserved
  char a12cDate[12];            //  256 date
  char a20cOperatorname[20];    //  268 operator
  char a4cTarget[4];            //  288 anode
  float fWave;                  //  292 wavelength (A)
  char a20cMonochro[20];        //  296 monochromator
  float fMono_2;                //  316 monochromator angle (deg)
  char a20cCollimator[20];      //  320 collimator
  char a4cFilter[4];            //  340 filter
  float fCamera;                //  344 crystal-to-detector distance (mm)
  float fKv;                    //  348 generator voltage (kV)
  float fMa;                    //  352 generator current (mA)
  char a12cFocus[12];           //  356 focus
  char a80cXraymemo[80];        //  368 X-ray memo
  int32_t nCylinder;            //  448 cylinder flag
  float fWeissenberg;           //  452 Weissenberg coupling
  char a56cReserve2[56];        //  456 reserved
  char a4cSpindle[4];           //  512 spindle axis
  char a4cXray_axis[4];         //  516 beam axis
  float a3fPhi[3];              //  520 phi datum, rotation start, rotation end
  int32_t nOsc;                 //  532 number of oscillations
  float fEx_time;               //  536 exposure time (minutes)
  float a2fXray[2];             //  540 direct-beam position (pixels)
  float a3fCircle[3];           //  548 omega, chi, two-theta
  float fMu;                    //  560
  char a204cScanTemplate[204];  //  564 scan template
  int32_t a2nPix_num[2];        //  768 pixels along the fast and slow direction
  float a2fPix_size[2];         //  776 pixel size (mm)
  int32_t a2nRecord[2];         //  784 record length (bytes), number of line records
  int32_t nRead_start;          //  792 image line of the first stored line
  int32_t nIP_num;              //  796 imaging-plate number
  float fRatio;                 //  800 compression ratio
  float a2fFading[2];           //  804 fading corrections
  char a10cCpu[10];             //  812 computer that wrote the file
  char a10cIp[10];              //  822 plate type
  int32_t a3nDrxz[3];           //  832
  float fPixShiftOdd;           //  844 pixel shift of odd lines
  float fIntRatioOdd;           //  848 intensity ratio of odd lines
  int32_t nMagicNum;            //  852 1 when the goniometer block is valid
  int32_t nNumGonAxes;          //  856 number of crystal goniometer axes
  float a5x3fGonVecs[15];       //  860 five axis unit vectors
  float a5fGonStart[5];         //  920 per axis: datum or scan start
  float a5fGonEnd[5];           //  940 per axis: scan end
  float a5fGonOffset[5];        //  960 per axis: offset
  int32_t nScanAxisNum;         //  980 scanning axis, from 0
  char a40cAxesNames[40];       //  984 axis names separated by blanks
};
typedef _KORVA_header KORVA_header;

static_assert(sizeof(float) == 4, "KORVA floats are 32-bit");
static_assert(sizeof(_KORVA_header) == 1024, "KORVA header block is 1024 bytes");
static_assert(offsetof(_KORVA_header, a6fCell) == 52, "KORVA header layout");
static_assert(offsetof(_KORVA_header, fMosaic) == 88, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a12cDate) == 256, "KORVA header layout");
static_assert(offsetof(_KORVA_header, fWave) == 292, "KORVA header layout");
static_assert(offsetof(_KORVA_header, fMono_2) == 316, "KORVA header layout");
static_assert(offsetof(_KORVA_header, fCamera) == 344, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a12cFocus) == 356, "KORVA header layout");
static_assert(offsetof(_KORVA_header, nCylinder) == 448, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a56cReserve2) == 456, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a3fPhi) == 520, "KORVA header layout");
static_assert(offsetof(_KORVA_header, nOsc) == 532, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a2fXray) == 540, "KORVA header layout");
static_assert(offsetof(_KORVA_header, fMu) == 560, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a204cScanTemplate) == 564, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a2nPix_num) == 768, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a2fPix_size) == 776, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a2nRecord) == 784, "KORVA header layout");
static_assert(offsetof(_KORVA_header, nRead_start) == 792, "KORVA header layout");
static_assert(offsetof(_KORVA_header, fRatio) == 800, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a10cCpu) == 812, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a10cIp) == 822, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a3nDrxz) == 832, "KORVA header layout");
static_assert(offsetof(_KORVA_header, nMagicNum) == 852, "KORVA header layout");
static_assert(offsetof(_KORVA_header, nNumGonAxes) == 856, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a5x3fGonVecs) == 860, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a5fGonStart) == 920, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a5fGonEnd) == 940, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a5fGonOffset) == 960, "KORVA header layout");
static_assert(offsetof(_KORVA_header, nScanAxisNum) == 980, "KORVA header layout");
static_assert(offsetof(_KORVA_header, a40cAxesNames) == 984, "KORVA header layout");

// The last header nReadKORVAheader read successfully, in the machine's byte
// order and float form.  Starts zeroed.
extern _KORVA_header g_oKorvaHeader;

// The keyword prefix of the KORVA detector.
extern const char* const g_pcKorvaPrefix;  // "KV_"

// How the fields of a header are stored relative to the machine.
enum eKorvaFloatForm {
  eKorvaFloat_native = 0,    // floats used as they are
  eKorvaFloat_ieeeToVax = 1, // fIEEEtoVAX rearrangement
  eKorvaFloat_vaxToIeee = 2, // fVAXtoIEEE conversion
  eKorvaFloat_swapped = 3,   // bytes reversed
  eKorvaFloat_unknown = 4    // none gave a plausible pixel size
};

// Brings a raw header to the machine's form in place.  *pbSwapped tells
// whether the integers were byte-reversed, *peFloat which float conversion
// was applied.  Returns 0, 1 when the byte order cannot be recognised
// (nothing changed) or 2 when the float form cannot be recognised (the
// integers converted, the floats left as stored).
int nKorvaConvertHeader(_KORVA_header* poKorva, bool* pbSwapped, eKorvaFloatForm* peFloat);

// Reverses the bytes of every integer and float field in place (the texts
// untouched); applying it twice restores the header.
void vKorvaSwapHeader(_KORVA_header* poKorva);

// The header reader: unit standing at byte 512, the name under which the
// image was requested, the first 512-byte block (or null: all 1024 bytes are
// read from the unit) and the header to fill.  0 on success; 1 for an
// unrecognised byte order, 2 for an unrecognised float form, or the block
// layer's status when the header record cannot be read.
int nReadKORVAheader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                     Cimage_header* poHeader);

// Whether a stored scan template (with "?" or "#" places) matches a file
// name; the sequence number read from the name's digits goes to *pnSeqNum.
bool bKorvaTemplateMatches(const Cstring& rsTemplate, const Cstring& rsFilename, int* pnSeqNum);

// The pixel reader: fills SIZE1 x SIZE2 words from the line records.
int nReadKORVAdata(const int* pnFile, unsigned short* puiData, Cimage_header* poHeader);

// Fills every field of a header from the image's keywords and dimensions.
int nBuildKORVAHeader(_KORVA_header& roKorva, Cimage& oImage);

// The builder with its two optional keyword sources switchable: the scan
// template field from "SCAN_TEMPLATE", and the beam position from the
// detector's "SPATIAL_BEAM_POSITION" over "SPATIAL_DISTORTION_INFO".
int nBuildKORVAHeader(_KORVA_header& roKorva, Cimage& oImage, bool bUseScanTemplate,
                      bool bUseSpatialBeamPosition);

// Writes the image as a KORVA file through unit 1 (big-endian header and
// pixels).  poKorva is the image's known header or null (one is built).
int nWriteKORVA(Cimage& oImage, const Cstring& rsFilename, _KORVA_header* poKorva);
