// MAR CCD images: the 4096-byte frame header and its reader.
//
// A MAR CCD file starts with a 1024-byte TIFF part and the frame header
// proper, 4096 bytes in all, followed by the unsigned 16-bit pixels, which
// the image model reads itself, as stored.  The reader is also the last
// resort of format recognition: a file that no other reader claims comes
// here, and the dimension test rejects it when it is not a MAR CCD image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Cimage_header.h"

// The on-disk header.  Every integer is 32 bits wide (the percentile table
// excepted); the byte order is that of header_byte_order.
struct _MARCCD_header {
  char acTIFF[1024];
  // Format of this header.
  uint32_t header_type;
  char header_name[16];
  uint32_t header_major_version;
  uint32_t header_minor_version;
  uint32_t header_byte_order;  // 1234 little-endian, 4321 big-endian
  uint32_t data_byte_order;    // the same codes, for the pixels
  uint32_t header_size;
  uint32_t frame_type;
  uint32_t magic_number;
  uint32_t compression_type;
  uint32_t compression1;
  uint32_t compression2;
  uint32_t compression3;
  uint32_t compression4;
  uint32_t compression5;
  uint32_t compression6;
  uint32_t nheaders;
  // Data format.
  uint32_t nfast;  // pixels along the fast direction
  uint32_t nslow;  // pixels along the slow direction
  uint32_t depth;  // bytes per pixel
  uint32_t record_length;
  uint32_t signif_bits;
  uint32_t data_type;
  uint32_t saturated_value;
  uint32_t sequence;
  uint32_t nimages;
  uint32_t origin;
  uint32_t orientation;
  uint32_t view_direction;
  uint32_t overflow_location;
  uint32_t over_8_bits;
  uint32_t over_16_bits;
  uint32_t multiplexed;
  uint32_t nfastimages;
  uint32_t nslowimages;
  uint32_t background_applied;
  uint32_t bias_applied;
  uint32_t flatfield_applied;
  uint32_t distortion_applied;
  uint32_t original_header_type;
  uint32_t file_saved;
  char reserve1[80];
  // Statistics.
  uint32_t total_counts[2];
  uint32_t special_counts1[2];
  uint32_t special_counts2[2];
  uint32_t min;
  uint32_t max;
  uint32_t mean;
  uint32_t rms;
  uint32_t p10;
  uint32_t p90;
  uint32_t stats_uptodate;
  uint32_t pixel_noise[9];
  char reserve2[40];
  uint16_t percentile[128];
  // Goniostat: distances in mm x 1000, angles in degrees x 1000, times in ms.
  int32_t xtal_to_detector;
  int32_t beam_x;
  int32_t beam_y;
  int32_t integration_time;
  int32_t exposure_time;
  int32_t readout_time;
  int32_t nreads;
  int32_t start_twotheta;
  int32_t start_omega;
  int32_t start_chi;
  int32_t start_kapp;
  int32_t start_phi;
  int32_t start_delta;
  int32_t start_gamma;
  int32_t start_xtal_to_detector;
  int32_t end_twotheta;
  int32_t end_omega;
  int32_t end_chi;
  int32_t end_kappa;
  int32_t end_phi;
  int32_t end_delta;
  int32_t end_gamma;
  int32_t end_xtal_to_detector;
  int32_t rotation_axis;   // 1 omega, 4 phi
  int32_t rotation_range;  // degrees x 1000
  int32_t detector_rotx;
  int32_t detector_roty;
  int32_t detector_rotz;
  char reserve3[16];
  // Detector.
  int32_t detector_type;
  int32_t pixelsize_x;  // nanometres
  int32_t pixelsize_y;
  int32_t mean_bias;
  int32_t photons_per_100adu;
  int32_t measured_bias[9];
  int32_t measured_temperature[9];
  int32_t measured_pressure[9];
  // Source.
  int32_t source_type;
  int32_t source_dx;
  int32_t source_dy;
  int32_t source_wavelength;  // femtometres
  int32_t source_power;
  int32_t source_voltage;
  int32_t source_current;
  int32_t source_bias;
  int32_t source_polarization_x;
  int32_t source_polarization_y;
  char reserve_source[16];
  // Optics.
  int32_t optics_type;
  int32_t optics_dx;
  int32_t optics_dy;
  int32_t optics_wavelength;
  int32_t optics_dispersion;
  int32_t optics_crossfire_x;
  int32_t optics_crossfire_y;
  int32_t optics_angle;
  int32_t optics_polarization_x;
  int32_t optics_polarization_y;
  char reserve_optics[16];
  char reserve5[16];
  // File and data set texts.
  char filetitle[128];
  char filepath[128];
  char filename[64];
  char acquire_timestamp[32];
  char header_timestamp[32];
  char save_timestamp[32];
  char file_comments[512];  // holds "Detector Serial Number = <n>\n"
  char reserve6[96];
  char dataset_comments[512];
  char pad[512];
};
typedef _MARCCD_header tagMARCCD_header;

static_assert(sizeof(_MARCCD_header) == 4096, "MAR CCD header must be 4096 bytes");
static_assert(offsetof(_MARCCD_header, header_type) == 1024, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, header_byte_order) == 1052, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, data_byte_order) == 1056, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, compression_type) == 1072, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, nfast) == 1104, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, nslow) == 1108, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, depth) == 1112, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, saturated_value) == 1128, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, reserve1) == 1200, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, total_counts) == 1280, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, min) == 1304, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, pixel_noise) == 1332, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, reserve2) == 1368, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, percentile) == 1408, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, xtal_to_detector) == 1664, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, beam_x) == 1668, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, exposure_time) == 1680, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, start_twotheta) == 1692, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, start_phi) == 1708, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, start_xtal_to_detector) == 1720, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, end_twotheta) == 1724, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, end_xtal_to_detector) == 1752, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, rotation_axis) == 1756, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, rotation_range) == 1760, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, reserve3) == 1776, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, detector_type) == 1792, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, pixelsize_x) == 1796, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, measured_bias) == 1812, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, source_type) == 1920, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, source_wavelength) == 1932, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, reserve_source) == 1960, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, optics_type) == 1976, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, reserve_optics) == 2016, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, filetitle) == 2048, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, filename) == 2304, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, acquire_timestamp) == 2368, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, file_comments) == 2464, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, reserve6) == 2976, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, dataset_comments) == 3072, "MAR CCD header layout");
static_assert(offsetof(_MARCCD_header, pad) == 3584, "MAR CCD header layout");

// Status of a header whose dimensions are not both 1 to 10000.
const int g_nMARCCDBadDimensions = -100;
// Status of a frame whose pixels cannot be read as stored: a header that
// declares pixels other than 2 bytes deep, a TIFF part that says the
// pixels are compressed or lie elsewhere than the nfast x nslow 16-bit
// words after the header, or a file that holds more than the header and
// those words: a row of pixels (2 x nfast bytes) or more past them, as 32-
// bit pixels under a depth of 0 or a binned header on unbinned pixels make
// it (a trailer shorter than a row is passed over, with a warning).  A
// file too short for the words is refused too when the TIFF part describes
// an image of another size or there is no sound TIFF part; with a sound
// TIFF part of the frame's size the image read tells.  A file without the
// frame header's byte-order code is told so, and without a sound TIFF part
// read only at exactly the header and the words.
const int g_nMARCCDUnsupportedPixels = -101;

// Reads the 4096-byte header and fills poHeader with the keyword block
// under the prefix "MARCCD_".  pcBuffer is null or holds the first 512
// bytes of the file, the unit then standing after them; the unit is left
// after the header, where the pixels begin.  The pixels' byte order
// ("BYTE_ORDER") is the TIFF part's when that part reads soundly (with a
// warning when data_byte_order names the other one), else
// data_byte_order's.  Returns 0, -100 for dimensions out of range, -101
// for pixels that are not plain 16-bit words, or the status of a short or
// failed block read (0 with a warning when "POMRIX_KORVA_IGNORE" is set).
int nReadMARCCDHeader(const int* pnFile, const Cstring& rsFilename, char* pcBuffer,
                      Cimage_header* poHeader);
