// pomrix2jpeg: converts diffraction images into JPEG previews.
//
// The options are process-wide, set while the command line is parsed and
// read by the conversion of each image.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "Cimage.h"

extern int xSize;         // output width: > 0 pixels, 0 input width, -n input width / n
extern int ySize;         // output height, same rule
extern bool useAverage;   // contrast from the image statistics, else from -c
extern int filterType;    // 0 Triangle, 1 Bell, 2 Box, 3 BSpline
extern int lowContrast;   // window given with -c
extern int highContrast;
extern std::string OutputDirectory;  // empty: beside each image

// The whole program: options, banner, one conversion per name, in order;
// returns 0 when every JPEG was written, 1 when any image failed.
int nPomrix2jpegMain(int argc, char* argv[]);

// Parses the command line into the options and the list of image names;
// a usage error or -h ends the process with status 1.
void ParseCommandLine(int argc, char* argv[], std::vector<std::string>& asNames);

[[noreturn]] void OutputUsageAndExit();

// Converts one image; true when its JPEG file was written. The JPEG is
// written under a private temporary name in its folder and renamed to its
// name once complete, with the mode of a new file (0666 less the umask):
// an older JPEG of that name is replaced only by a complete one, and no
// temporary file stays after a failure or SIGINT, SIGTERM, SIGHUP, SIGPIPE.
// Where the rename is refused (another user's writable JPEG in a folder
// with the sticky bit), the complete JPEG is written over the older one,
// which keeps its owner and mode.
bool GenerateJPEG(std::string sImageName);

// GenerateJPEG for one image of a batch: an exception from its conversion
// (std::bad_alloc above all) fails that image only, with
// "ERROR Unable to convert image file: NAME (REASON)" on a line of its own.
bool bConvertOne(const std::string& sImageName);

void ResampleImage(Cimage& oSource, Cimage& oDestination);
// The image a source is resampled into: float pixels, so that every count
// and the saturation value survive, with the source's header at the new size.
std::unique_ptr<Cimage> poNewResampleTarget(Cimage& oSource, int nW, int nH);
void GetContrastValues(int& nLow, int& nHigh, Cimage& oImage);

// Output width or height for a requested size and an input size.
int nOutputDimension(int nRequested, int nInput);
// The JPEG path for an image name: in OutputDirectory, else beside the
// image; the base name up to its first "." followed by ".jpg".
Cstring sJPEGOutputName(const Cstring& sImageName);

// Inverted grey level of one pixel into pucRGB[0..2]: saturated red, above
// the window black, below it white, inside 255 - the step number.
inline void vMapGreyPixel(float fValue, float fSat, int nLow, int nHigh, float fStep,
                          unsigned char* pucRGB) {
  if (fValue == fSat) {
    pucRGB[0] = 255;
    pucRGB[1] = 0;
    pucRGB[2] = 0;
  } else if (fValue > nHigh) {
    pucRGB[0] = pucRGB[1] = pucRGB[2] = 0;
  } else if (fValue < nLow) {
    pucRGB[0] = pucRGB[1] = pucRGB[2] = 255;
  } else if (nHigh == nLow) {
    // A window of zero width: the pixels equal to it are white.
    pucRGB[0] = pucRGB[1] = pucRGB[2] = 255;
  } else {
    const float fSteps = (fValue - nLow) / fStep;
    const int nSteps = (fSteps >= 0.0f && fSteps < 2147483520.0f) ? static_cast<int>(fSteps) : 0;
    const unsigned char ucGrey = static_cast<unsigned char>(255 - (nSteps & 0xFF));
    pucRGB[0] = pucRGB[1] = pucRGB[2] = ucGrey;
  }
}

// Fills nW x nH x 3 bytes of grey levels from the image's counts.
void vMapGreyImage(Cimage& oImage, int nLow, int nHigh, unsigned char* pucRGB);

// Writes the RGB rows as a JPEG file to fp, drawing the progress bar under
// the name sFile; false (with the library's message) when the JPEG library
// refuses the image or fails to write it.
bool bWriteJPEG(FILE* fp, const unsigned char* pucRGB, int nW, int nH, Cstring& sFile);

// The progress bar: the name, then the bar drawn again (after backspaces)
// each time the percentage it shows changes.
void StartProgressMonitor(j_common_ptr poInfo, jpeg_progress_mgr* poProgress, Cstring& sFile);
void ProgressMonitor(j_common_ptr poInfo);
void StopProgressMonitor(j_common_ptr poInfo);

void FlushPomrixOutput();
