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

// Ends the process with status 1, after "Output directory DIR cannot be
// written: REASON." and the usage text, when OutputDirectory is set and no
// file can be created in it; called once the options are parsed, before
// any image is read.
void RefuseUnwritableOutputDirectory();

[[noreturn]] void OutputUsageAndExit();

// What becomes of one image of a run: the JPEG's path, or why it is not
// converted. Settled for the whole run before the first image is read.
struct JPEGPlan {
  Cstring sRead;           // the name the image is opened by (read as it is)
  Cstring sPath;           // the JPEG's path (empty for a JPEG file)
  int nSameAs = -1;        // the earlier name of the same image file: skipped
  int nIsImage = -1;       // the image of the run whose file the JPEG's path is: refused
  int nTakenBy = -1;       // the earlier image whose JPEG has this path: refused
  bool bJPEGFile = false;  // a file that begins with the JPEG mark: no image, not read
};

// The JPEGs of a run's images, in the order of the names. A name of a
// regular file that begins with the JPEG mark (FF D8 FF; an earlier
// preview named again by "*") is no image: it takes no part in the names
// (bJPEGFile). An image whose JPEG name (sJPEGOutputName) no other image
// of the run shares keeps it. The images that would share one (the same
// folder and the same name, as xtal.0001 and xtal.0002) each take their
// whole base name, less a compression suffix (".gz", ".bz2", ".Z"),
// followed by ".jpg", and *pasNotes gets one line for each such group,
// which counts the whole names. Where the whole names tell none of a
// group apart (c.cbf and c.cbf.gz; one base name in two folders with -d)
// the first image keeps the short name, no line tells of it, and the later
// are refused (nTakenBy); so is an image whose whole name is that of an
// earlier one of its group. No JPEG of the run is written over another. A
// name of the same regular file as an earlier name whose JPEG would have
// the same name (the same name twice, a link to it) is the same image,
// converted once (nSameAs). A stream (a pipe, a device, a FIFO, standard
// input) is never the same image as another: each reading of it gives
// other bytes. An image whose JPEG path is where an image of the run is
// (the name of one in any spelling, or a name of its file) is refused
// (nIsImage): no JPEG replaces an image of the run.
//
// Each name is looked at once, as the image model opens it (sRead): a
// name that holds "$(" and exists as it is written is that file, and its
// JPEG is named from it and written beside it ($(PWD)x.img gives
// $(PWD)x.jpg in its own folder); any other name has its "$(" references
// expanded. The conversion reads sRead as it is, so the file read is the
// one the JPEG's path was planned for, whatever appears meanwhile.
std::vector<JPEGPlan> PlanJPEGNames(const std::vector<std::string>& asNames,
                                    std::vector<std::string>* pasNotes);

// Converts one image into the JPEG that sJPEGOutputName names, planned as
// a run of that one name (PlanJPEGNames): a JPEG file is not read, and no
// JPEG is written over the image itself; true when its JPEG was written.
bool GenerateJPEG(std::string sImageName);

// Converts one image into the JPEG sPath; true when it was written. The
// JPEG is written under a private temporary name in its folder and renamed
// to sPath once complete, with the mode of a new file (0666 less the
// umask): an older JPEG of that name is replaced only by a complete one,
// and no temporary file stays after a failure or SIGINT, SIGTERM, SIGHUP,
// SIGPIPE. An older JPEG that the rename may not replace (another
// account's file in a folder with the sticky bit) is left as it is and the
// image fails, with the reason.
//
// Only an earlier preview is replaced: a regular file that begins with the
// JPEG mark (FF D8 FF), an empty file, a link that leads to no file or to
// one of those (the link itself is replaced). Anything else at sPath (a
// frame saved under a JPEG's name, another file, a FIFO, a device, a link
// to one of those) is kept as it is, and the image fails with "ERROR
// Unable to convert image file: NAME (its JPEG PATH is a file that is no
// JPEG)"; "... is a file that cannot be read: REASON)" for a file that
// cannot be opened to tell, "... is a folder)" for a folder that appears
// while the JPEG is written (one there before fails to open, as ever).
// What stands there is looked at before the conversion and again where it
// is replaced: a free name is taken by a hard link (so a file that came
// meanwhile is never replaced), and a preview is exchanged with the JPEG
// in one step and looked at once more before it is removed.
bool GenerateJPEGAs(const std::string& sImageName, const Cstring& sPath);
// The same, reading the file sRead as it is written (a plan's sRead);
// sImageName is the name the messages give.
bool GenerateJPEGAs(const std::string& sImageName, const Cstring& sRead, const Cstring& sPath);

// GenerateJPEGAs for one image of a batch: an exception from its
// conversion (std::bad_alloc above all) fails that image only, with
// "ERROR Unable to convert image file: NAME (REASON)" on a line of its own.
bool bConvertOne(const std::string& sImageName, const Cstring& sPath);
bool bConvertOne(const std::string& sImageName, const Cstring& sRead, const Cstring& sPath);

void ResampleImage(Cimage& oSource, Cimage& oDestination);
// The image a source is resampled into: float pixels, so that every count
// and the saturation value survive, with the source's header at the new size.
std::unique_ptr<Cimage> poNewResampleTarget(Cimage& oSource, int nW, int nH);
void GetContrastValues(int& nLow, int& nHigh, Cimage& oImage);

// Output width or height for a requested size and an input size.
int nOutputDimension(int nRequested, int nInput);
// Only "/" separates the folders of a path here: ":", "]" and "\" are
// characters of the names (scan_10:30:01.img gives scan_10:30:01.jpg).
// The folder of an image's JPEG: OutputDirectory when it is set (the
// folder of that name when one exists as written, else its expansion);
// else the image's own folder (the name it is opened by, up to its last
// "/", made absolute; not expanded again),
// or the working folder for an image that is not a regular file (a pipe, a
// device, /dev/stdin, /dev/fd/N) or whose folder is one of the system's
// (/dev, /proc): never there.
Cstring sJPEGOutputFolder(const Cstring& sImageName);
// The JPEG path for an image name: in sJPEGOutputFolder, the base name
// (after the last "/") up to its first "." followed by ".jpg".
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
