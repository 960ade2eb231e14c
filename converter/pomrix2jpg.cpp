// pomrix2jpeg: command line, conversion of one image (read, resample,
// contrast window, grey mapping) and JPEG output with a progress bar.
#include "pomrix2jpg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iomanip>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "Cimage_header.h"
#include "Cimage_rows.h"
#include "File.h"
#include "ImageFilterBSpline.h"
#include "ImageFilterBell.h"
#include "ImageFilterBox.h"
#include "ImageFilterTriangle.h"
#include "dskio.h"
#include "pomrixmem.h"
#include "pomrixsys.h"
#include "pomrixvec.h"

// The release's version, set once in the project's CMakeLists.txt.
#ifndef POMRIX_RELEASE_VERSION
#error "POMRIX_RELEASE_VERSION (the project's version) is not defined"
#endif

int xSize = 256;
int ySize = 256;
bool useAverage = true;
int filterType = 0;
int lowContrast = 0;
int highContrast = 0;
std::string OutputDirectory;

namespace {

// Truncates toward zero into an int, clamping what does not fit (NaN gives 0).
int nTruncToInt(float fValue) {
  if (!(fValue == fValue)) return 0;
  if (fValue >= 2147483520.0f) return INT32_MAX;
  if (fValue <= -2147483520.0f) return INT32_MIN;
  return static_cast<int>(fValue);
}

// Reads one int by formatted extraction: leading blanks skipped, trailing
// text ignored.
bool bReadInt(const char* pcText, int* pnValue) {
  std::istringstream oStream(pcText);
  oStream >> *pnValue;
  return !oStream.fail();
}

void vMissingValue(const char* pcMessage) {
  std::cout << pcMessage << "\n\n";
  OutputUsageAndExit();
}

// An image name as the image model opens it (sInputFileName): the name as
// written when an entry of that name exists, else its "$(" references
// expanded; without a word (the read itself reports what is wrong with
// them).
Cstring sInputFileNameQuietly(const Cstring& sName) {
  if (bNameExistsAsWritten(sName)) return sName;
  return tTransSymbolBounded(sName, kTransSymbolMaxBytes).sText;
}

// The -d folder as the JPEGs are written into it: by the rule of the image
// names, the folder of that name when one exists as written (as the
// command line checks it), else the expansion of its "$(" references.
std::string sOutputFolderName() {
  return sInputFileNameQuietly(Cstring(OutputDirectory.c_str())).string();
}

}  // namespace

void FlushPomrixOutput() {
  std::cout.flush();
  fflush(stdout);
  std::cerr.flush();
  fflush(stderr);
}

void OutputUsageAndExit() {
  std::cout << "usage: pomrix2jpeg [-a] [-c min max] [-f type] [-h] [-s x y] image_filename\n"
               "         [image_filenames]\n"
               "\n"
               "-a           : Use automatic contrast values.  This is the default.\n"
               "-d directory : Name of output directory for JPEG files\n"
               "-c min max   : Use specified values as the miniumum and maximum contrast values.\n"
               "-f type      : Type of filter to use when resampling.  Valid values are\n"
               "               Bell,Box,BSpline,Triangle.  If not specified, Triangle is used.\n"
               "-h           : Prints this help output \n"
               "-s x y       : Size of output JPEG, in x and y directions.  If not specified,\n"
               "               the output JPEG will be 256x256 pixels. \n"
               "                  x,y < 0 => binned image (-2 => 2 pixel binning)\n"
               "                  x,y = 0 => use input image size\n"
               "                  x,y > 0 => size of output JPEG, in pixels\n"
               "\n"
               " Example: pomrix2jpeg -f Box -s 100 100 Image0001.osc\n"
               "          creates a 100x100 pixel JPEG from Image0001.osc, using a Box \n"
               "          resampling filter\n"
               "\n";
  FlushPomrixOutput();
  std::exit(1);
}

void ParseCommandLine(int argc, char* argv[], std::vector<std::string>& asNames) {
  for (int i = 1; i < argc; ++i) {
    const std::string sArg = argv[i];
    if (sArg == "-h") {
      OutputUsageAndExit();
    } else if (sArg == "-a") {
      useAverage = true;
    } else if (sArg == "-d") {
      if (i + 1 >= argc) vMissingValue("No value specified for -d option.");
      OutputDirectory = argv[++i];
      if (!FileExists(OutputDirectory)) {
        std::cout << "Output directory " << OutputDirectory << " does not exist.\n\n";
        OutputUsageAndExit();
      }
    } else if (sArg == "-c") {
      if (!(i + 2 < argc)) vMissingValue("Missing value(s) specified for -c option.");
      const bool bLow = bReadInt(argv[i + 1], &lowContrast);
      const bool bHigh = bReadInt(argv[i + 2], &highContrast);
      if (!bLow || !bHigh) OutputUsageAndExit();
      i += 2;
      useAverage = false;
    } else if (sArg == "-f") {
      if (i + 1 >= argc) vMissingValue("No value specified for -f option.");
      const std::string sType = argv[++i];
      if (sType == "Bell")
        filterType = 1;
      else if (sType == "Box")
        filterType = 2;
      else if (sType == "BSpline")
        filterType = 3;
      else if (sType == "Triangle")
        filterType = 0;
    } else if (sArg == "-s") {
      if (!(i + 2 < argc)) vMissingValue("Missing value(s) specified for -s option.");
      const bool bX = bReadInt(argv[i + 1], &xSize);
      const bool bY = bReadInt(argv[i + 2], &ySize);
      if (!bX || !bY) OutputUsageAndExit();
      i += 2;
    } else {
      asNames.push_back(sArg);
    }
  }
  if (asNames.empty()) vMissingValue("No image files to convert.");
}

namespace {

// The name of the private file a JPEG is written under in sFolder (empty,
// or ending in "/"), as mkstemp takes it.
Cstring sTemporaryJPEGTemplate(const Cstring& sFolder) { return sFolder + ".pomrix2jpeg.XXXXXX"; }

}  // namespace

void RefuseUnwritableOutputDirectory() {
  if (OutputDirectory.empty()) return;
  // The folder is tried as each JPEG uses it: a private file is made in it
  // and removed at once.
  std::string sFolderName = sOutputFolderName();
  if (sFolderName.empty() || sFolderName.back() != '/') sFolderName += '/';
  const Cstring sFolder(sFolderName.c_str());
  CfileRemovedOnSignal oTrial;
  const int nFd = oTrial.nCreate(sTemporaryJPEGTemplate(sFolder));
  if (nFd >= 0) {
    close(nFd);
    return;
  }
  const std::string sWhy = strerror(errno);
  std::cout << "Output directory " << OutputDirectory << " cannot be written: " << sWhy << ".\n\n";
  OutputUsageAndExit();
}

namespace {

// Converts image i of a run as its plan says, or writes why it is not; false
// when it failed (an image skipped as named before has not).
bool bConvertAsPlanned(const std::vector<std::string>& asNames, const std::vector<JPEGPlan>& aoPlan,
                       size_t i) {
  const JPEGPlan& oPlan = aoPlan[i];
  if (oPlan.bJPEGFile) {
    std::cout << "     File " << asNames[i] << " is a JPEG file, not a detector image.\n"
              << "ERROR Unable to read image from file: " << asNames[i] << std::endl;
    return false;
  }
  if (oPlan.nSameAs >= 0) {
    std::cout << "Image file " << asNames[i] << " was named before (as "
              << asNames[static_cast<size_t>(oPlan.nSameAs)] << "): skipped." << std::endl;
    return true;
  }
  if (oPlan.nIsImage >= 0) {
    std::cout << "ERROR Unable to convert image file: " << asNames[i] << " (its JPEG "
              << oPlan.sPath.string() << " is the image file "
              << asNames[static_cast<size_t>(oPlan.nIsImage)] << ")" << std::endl;
    return false;
  }
  if (oPlan.nTakenBy >= 0) {
    std::cout << "ERROR Unable to convert image file: " << asNames[i] << " (its JPEG "
              << oPlan.sPath.string() << " is that of "
              << asNames[static_cast<size_t>(oPlan.nTakenBy)] << ")" << std::endl;
    return false;
  }
  return bConvertOne(asNames[i], oPlan.sRead, oPlan.sPath);
}

}  // namespace

int nPomrix2jpegMain(int argc, char* argv[]) {
  // A file past the file size limit (an unpacked copy, a JPEG) fails that
  // frame with "File too large"; the batch goes on (the programs started
  // for a frame get the default action back).
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<std::string> asNames;
  ParseCommandLine(argc, argv, asNames);
  RefuseUnwritableOutputDirectory();
  std::cout << "pomrix2jpeg " POMRIX_RELEASE_VERSION " - Pomrix image to JPEG converter\n"
               "Copyright (c) 2026 The Pomrix developers\n"
               "This software is based in part on the work of the Independent JPEG Group\n";
  std::vector<std::string> asNotes;
  const std::vector<JPEGPlan> aoPlan = PlanJPEGNames(asNames, &asNotes);
  for (const std::string& sNote : asNotes) std::cout << sNote << "\n";
  // Every name is converted, in order, whatever became of the ones before;
  // the status says whether each JPEG was written, as for gzip or mogrify.
  bool bAllWritten = true;
  for (size_t i = 0; i < asNames.size(); ++i)
    if (!bConvertAsPlanned(asNames, aoPlan, i)) bAllWritten = false;
  FlushPomrixOutput();
  return bAllWritten ? 0 : 1;
}

bool bConvertOne(const std::string& sImageName, const Cstring& sPath) {
  return bConvertOne(sImageName, sInputFileNameQuietly(Cstring(sImageName.c_str())), sPath);
}

bool bConvertOne(const std::string& sImageName, const Cstring& sRead, const Cstring& sPath) {
  // Whatever one image's conversion throws (no memory for a buffer of it,
  // above all) fails that image only; the batch goes on with the next.
  const char* pcWhy = nullptr;
  try {
    return GenerateJPEGAs(sImageName, sRead, sPath);
  } catch (const std::bad_alloc&) {
    pcWhy = "not enough memory";
  } catch (const std::exception& oError) {
    pcWhy = oError.what();
  } catch (...) {
    pcWhy = "unknown error";
  }
  // A stage's line (resampling, the progress bar) may be open.
  std::cout << "\nERROR Unable to convert image file: " << sImageName << " (" << pcWhy << ")"
            << std::endl;
  return false;
}

int nOutputDimension(int nRequested, int nInput) {
  if (nRequested == 0) return nInput;
  if (nRequested > 0) return nRequested;
  return static_cast<int>(nInput / (-static_cast<int64_t>(nRequested)));
}

// ------------------------------------------------------------ JPEG names

namespace {


// The key of a file that every name of it shares (its device and inode),
// or of a name that names nothing (the name).
std::string sFileKey(const struct stat& tStat) {
  return "i" + std::to_string(tStat.st_dev) + ":" + std::to_string(tStat.st_ino);
}
std::string sNameKey(const std::string& sExpanded) { return "n" + sExpanded; }

// The working folder with its "/", looked up once for all the names of a
// run. When the system cannot tell it (the folder was removed while it is
// the working one), "./": a JPEG there then fails to be made, where an
// empty folder would put it in the root folder.
std::string sWorkingFolder() {
  const Cstring sCwd = sGetCWD();
  return sCwd.length() > 0 ? std::string(sCwd.string()) : std::string("./");
}

// On this system only "/" separates the folders of a path: ":", "]" and
// "\" are characters of file names (frames named by their time stamps,
// scan_10:30:01.img), so the JPEG names are cut at "/" alone.

// The folder of an expanded name, with its "/": the text up to and
// including its last "/", with the working folder in front when it does
// not begin with "/"; the working folder when the name has no "/".
std::string sFolderOfName(const std::string& sExpanded, const std::string& sCwd) {
  const size_t nSlash = sExpanded.rfind('/');
  if (nSlash == std::string::npos) return sCwd;
  if (sExpanded[0] == '/') return sExpanded.substr(0, nSlash + 1);
  return sCwd + sExpanded.substr(0, nSlash + 1);
}

// The name of the file in its folder: the text after the last "/" of the
// expanded name.
std::string sEntryOfName(const std::string& sExpanded) {
  const size_t nSlash = sExpanded.rfind('/');
  return nSlash == std::string::npos ? sExpanded : sExpanded.substr(nSlash + 1);
}

// The base name a JPEG is named after: the entry of the expanded name, or
// for a name with no "/" the name as given, unexpanded, as the library's
// base names are.
std::string sBaseOfName(const std::string& sName, const std::string& sExpanded) {
  if (sExpanded.find('/') == std::string::npos && sName.find('/') == std::string::npos)
    return sName;
  return sEntryOfName(sExpanded);
}

// The short JPEG file name of a base name: up to its first ".", then ".jpg".
std::string sShortJPEGFile(const std::string& sBase) {
  return sBase.substr(0, sBase.find('.')) + ".jpg";
}

// The whole-name JPEG file name of a base name: less a compression suffix,
// as the image model tells a compressed image, then ".jpg".
std::string sWholeJPEGFile(const std::string& sBase) {
  for (const char* pcSuffix : {".Z", ".gz", ".bz2"}) {
    const size_t nLen = std::strlen(pcSuffix);
    if (sBase.size() >= nLen && sBase.compare(sBase.size() - nLen, nLen, pcSuffix) == 0)
      return sBase.substr(0, sBase.size() - nLen) + ".jpg";
  }
  return sBase + ".jpg";
}

// The first three bytes of the regular file that rtStat tells of, at
// pcPath: it is opened without waiting and never as a controlling
// terminal, and read only when the descriptor is of that same regular
// file, so that no FIFO or device put in its place is read. One read of
// three bytes: their count (-1 when not read) into *pnRead, the opened
// file's size into *pnSize; false with errno when it cannot be opened.
bool bReadFirstBytes(const char* pcPath, const struct stat& rtStat, unsigned char aucMark[3],
                     ssize_t* pnRead, off_t* pnSize) {
  *pnRead = -1;
  *pnSize = -1;
  const int nFd = nOpenKept(pcPath, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (nFd < 0) return false;
  struct stat tOpened;
  if (fstat(nFd, &tOpened) == 0 && S_ISREG(tOpened.st_mode) && tOpened.st_dev == rtStat.st_dev &&
      tOpened.st_ino == rtStat.st_ino) {
    *pnSize = tOpened.st_size;
    do {
      *pnRead = pread(nFd, aucMark, 3, 0);
    } while (*pnRead < 0 && errno == EINTR);
  }
  close(nFd);
  return true;
}

bool bIsJPEGMark(const unsigned char aucMark[3], ssize_t nRead) {
  return nRead == 3 && aucMark[0] == 0xFF && aucMark[1] == 0xD8 && aucMark[2] == 0xFF;
}

// True for a file that begins with the JPEG mark (FF D8 FF): a JPEG, an
// earlier preview above all, and no detector frame. Called only for a name
// that rtStat shows to be a regular file (read as bReadFirstBytes reads it).
bool bBeginsWithJPEGMark(const char* pcPath, const struct stat& rtStat) {
  unsigned char aucMark[3] = {0, 0, 0};
  ssize_t nRead;
  off_t nSize;
  return bReadFirstBytes(pcPath, rtStat, aucMark, &nRead, &nSize) && bIsJPEGMark(aucMark, nRead);
}

// What an image name stands for, looked at once: it is stat'ed, and only a
// regular file is opened, for its first three bytes.
struct tNamed {
  std::string sExpanded;  // the name as the image model opens it (sInputFileNameQuietly)
  // Not a regular file: a stream (a pipe, a FIFO, a device, a socket,
  // standard input), or a folder (whose read fails).
  bool bNotRegular = false;
  // A regular file that begins with the JPEG mark: not an image.
  bool bJPEGFile = false;
  // A key that two names of the same image share: the file's, or for a
  // name that names nothing (the read fails) the name's; empty for a
  // stream (no two readings of it give the same bytes).
  std::string sImageKey;
};

tNamed tLookAt(const Cstring& sName) {
  tNamed t;
  const Cstring sExpanded = sInputFileNameQuietly(sName);
  t.sExpanded = sExpanded.string();
  const int nLen = sExpanded.length();
  struct stat tStat;
  if (dskbstdin(sExpanded.string(), &nLen) != 0) {
    t.bNotRegular = true;
  } else if (stat(sExpanded.string(), &tStat) != 0) {
    t.sImageKey = sNameKey(t.sExpanded);
  } else {
    t.bNotRegular = !S_ISREG(tStat.st_mode);
    if (!t.bNotRegular) t.bJPEGFile = bBeginsWithJPEGMark(sExpanded.string(), tStat);
    if (!t.bNotRegular || S_ISDIR(tStat.st_mode)) t.sImageKey = sFileKey(tStat);
  }
  return t;
}

// True for a folder of the system's devices and descriptors (/dev, /proc
// and what lies below them, /dev/fd and its links included).
bool bSystemFolder(const std::string& sFolder) {
  const std::string sFull = sFileGetFullPath(Cstring(sFolder.c_str())).string();
  for (const char* pcTop : {"/dev", "/proc"}) {
    const size_t nLen = std::strlen(pcTop);
    if (sFull.compare(0, nLen, pcTop) == 0 && (sFull.size() == nLen || sFull[nLen] == '/'))
      return true;
  }
  return false;
}

// What the JPEG names of a run ask of the folders, looked up once for each
// folder however many images share it.
class CfolderFacts {
 public:
  // bSystemFolder of the folder.
  bool bSystem(const std::string& sFolder) {
    const auto oAt = m_mSystem.find(sFolder);
    if (oAt != m_mSystem.end()) return oAt->second;
    return m_mSystem.emplace(sFolder, bSystemFolder(sFolder)).first->second;
  }
  // A key that two names of one folder share; the folder's name is taken
  // as it is written.
  const std::string& sKey(const std::string& sFolder) {
    const auto oAt = m_mKey.find(sFolder);
    if (oAt != m_mKey.end()) return oAt->second;
    struct stat tStat;
    return m_mKey
        .emplace(sFolder, stat(sFolder.c_str(), &tStat) == 0 ? sFileKey(tStat) : sNameKey(sFolder))
        .first->second;
  }

 private:
  std::unordered_map<std::string, bool> m_mSystem;
  std::unordered_map<std::string, std::string> m_mKey;
};

// sJPEGOutputFolder of an image that rtNamed tells of, whose own folder is
// sOwnFolder, as the JPEG's path is built from it: the -d folder by the
// rule of the image names (sOutputFolderName); the image's own folder as
// that of the name it is opened by, and the working folder as the system
// tells it, both as they are (a folder whose name holds "$(" is that
// folder, never its expansion).
std::string sJPEGFolderOf(const tNamed& rtNamed, const std::string& sOwnFolder,
                          const std::string& sCwd, CfolderFacts* poFolders) {
  if (!OutputDirectory.empty()) return sOutputFolderName();
  // A stream's name says where it comes from, not where its picture
  // belongs: the working folder, as for a name without a folder. So is a
  // descriptor's name (/dev/stdin with standard input from a file).
  if (!rtNamed.bNotRegular && !poFolders->bSystem(sOwnFolder)) return sOwnFolder;
  return sCwd;
}

// The JPEG's path: its folder, a "/" unless the folder ends in one, and
// its file name; nothing in it is expanded.
Cstring sBuildJPEGPath(const std::string& sFolder, const std::string& sFile) {
  std::string sPath = sFolder;
  if (sPath.empty() || sPath.back() != '/') sPath += '/';
  return Cstring((sPath + sFile).c_str());
}

}  // namespace

Cstring sJPEGOutputFolder(const Cstring& sImageName) {
  if (!OutputDirectory.empty()) return Cstring(sOutputFolderName().c_str());
  CfolderFacts oFolders;
  const std::string sCwd = sWorkingFolder();
  const tNamed tName = tLookAt(sImageName);
  return Cstring(
      sJPEGFolderOf(tName, sFolderOfName(tName.sExpanded, sCwd), sCwd, &oFolders).c_str());
}

Cstring sJPEGOutputName(const Cstring& sImageName) {
  const std::string sExpanded = sInputFileNameQuietly(sImageName).string();
  return sBuildJPEGPath(sJPEGOutputFolder(sImageName).string(),
                        sShortJPEGFile(sBaseOfName(sImageName.string(), sExpanded)));
}

std::vector<JPEGPlan> PlanJPEGNames(const std::vector<std::string>& asNames,
                                    std::vector<std::string>* pasNotes) {
  const size_t nNames = asNames.size();
  std::vector<JPEGPlan> aoPlan(nNames);
  // For each image: the folder of its JPEG and that folder's key, the JPEG's
  // file name, the image's base name and its key.
  struct tImage {
    std::string sFolder, sFolderKey, sFile, sBase, sImageKey;
  };
  std::vector<tImage> aoImages(nNames);
  const std::string sCwd = sWorkingFolder();
  CfolderFacts oFolders;
  // The images that the name of the JPEG would put in one file, by the
  // folder's key and that name, in the order of their first names.
  std::unordered_map<std::string, std::vector<size_t>> mGroups;
  std::vector<const std::vector<size_t>*> apoGroups;
  // Where the images of the run are: by the key of the file, and by the
  // key of the folder and the name in it (a name that names nothing yet).
  std::unordered_map<std::string, size_t> mImageFiles, mImageEntries;
  for (size_t i = 0; i < nNames; ++i) {
    tNamed tName = tLookAt(Cstring(asNames[i].c_str()));
    aoPlan[i].sRead = Cstring(tName.sExpanded.c_str());
    if (tName.bJPEGFile) {
      // An earlier preview, say, named again by "*": not an image, and no
      // part of the names.
      aoPlan[i].bJPEGFile = true;
      continue;
    }
    tImage& o = aoImages[i];
    const std::string sOwnFolder = sFolderOfName(tName.sExpanded, sCwd);
    o.sFolder = sJPEGFolderOf(tName, sOwnFolder, sCwd, &oFolders);
    o.sFolderKey = oFolders.sKey(o.sFolder);
    o.sBase = sBaseOfName(asNames[i], tName.sExpanded);
    o.sFile = sShortJPEGFile(o.sBase);
    aoPlan[i].sPath = sBuildJPEGPath(o.sFolder, o.sFile);
    std::vector<size_t>& anGroup = mGroups[o.sFolderKey + "/" + o.sFile];
    if (anGroup.empty()) apoGroups.push_back(&anGroup);
    anGroup.push_back(i);
    const std::string& sOwnKey =
        sOwnFolder == o.sFolder ? o.sFolderKey : oFolders.sKey(sOwnFolder);
    mImageEntries.emplace(sOwnKey + "/" + sEntryOfName(tName.sExpanded), i);
    if (!tName.sImageKey.empty() && tName.sImageKey[0] == 'i')
      mImageFiles.emplace(tName.sImageKey, i);
    o.sImageKey = std::move(tName.sImageKey);
  }
  // The groups whose images take their whole names: the line that tells of
  // each is written once the refusals are known.
  struct tRenamed {
    size_t nWholeNames;
    Cstring sShared;
    std::vector<size_t> anImages;
  };
  std::vector<tRenamed> aoRenamed;
  for (const std::vector<size_t>* poGroup : apoGroups) {
    if (poGroup->size() < 2) continue;
    // The names of one image are that image once.
    std::vector<size_t> anImages;
    std::unordered_map<std::string, size_t> mSeen;
    for (size_t i : *poGroup) {
      const std::string& sKey = aoImages[i].sImageKey;
      const auto oAt = sKey.empty() ? mSeen.end() : mSeen.find(sKey);
      if (oAt != mSeen.end()) {
        aoPlan[i].nSameAs = static_cast<int>(oAt->second);
        continue;
      }
      if (!sKey.empty()) mSeen.emplace(sKey, i);
      anImages.push_back(i);
    }
    if (anImages.size() < 2) continue;
    // The whole names, and the first image of each.
    std::vector<std::string> asWhole;
    std::unordered_map<std::string, size_t> mWhole;
    for (size_t i : anImages) {
      asWhole.push_back(sWholeJPEGFile(aoImages[i].sBase));
      mWhole.emplace(asWhole.back(), i);
    }
    const size_t nFirst = anImages.front();
    if (mWhole.size() < 2) {
      // The whole names tell none of them apart (c.cbf and c.cbf.gz; one
      // base name in two folders with -d): the first keeps its short name
      // and the later are refused.
      for (size_t n = 1; n < anImages.size(); ++n)
        aoPlan[anImages[n]].nTakenBy = static_cast<int>(nFirst);
      continue;
    }
    aoRenamed.push_back({mWhole.size(), aoPlan[nFirst].sPath, anImages});
    for (size_t n = 0; n < anImages.size(); ++n) {
      const size_t i = anImages[n];
      aoImages[i].sFile = asWhole[n];
      aoPlan[i].sPath = sBuildJPEGPath(aoImages[i].sFolder, aoImages[i].sFile);
      // An image whose whole name is that of an earlier one still shares
      // its JPEG: refused.
      const size_t nOwner = mWhole.find(asWhole[n])->second;
      if (nOwner != i) aoPlan[i].nTakenBy = static_cast<int>(nOwner);
    }
  }
  // Whatever else still shares a name is not written over either: the
  // first image keeps the JPEG, the later are refused.
  std::unordered_map<std::string, size_t> mTaken;
  for (size_t i = 0; i < nNames; ++i) {
    JPEGPlan& oPlan = aoPlan[i];
    if (oPlan.bJPEGFile) continue;
    if (oPlan.nSameAs >= 0) {
      oPlan.sPath = aoPlan[static_cast<size_t>(oPlan.nSameAs)].sPath;
      continue;
    }
    const auto oAt = mTaken.emplace(aoImages[i].sFolderKey + "/" + aoImages[i].sFile, i);
    if (!oAt.second && oPlan.nTakenBy < 0) oPlan.nTakenBy = static_cast<int>(oAt.first->second);
  }
  // A JPEG is never written where an image of the run is: at the name of
  // one (whatever its spelling: "./", another name of its folder), or over
  // its file (a link to it). Whether that image was read before or not,
  // nothing of it is lost.
  for (size_t i = 0; i < nNames; ++i) {
    JPEGPlan& oPlan = aoPlan[i];
    if (oPlan.bJPEGFile || oPlan.nSameAs >= 0) continue;
    const auto oEntry = mImageEntries.find(aoImages[i].sFolderKey + "/" + aoImages[i].sFile);
    if (oEntry != mImageEntries.end()) {
      oPlan.nIsImage = static_cast<int>(oEntry->second);
      continue;
    }
    struct stat tStat;
    if (stat(oPlan.sPath.string(), &tStat) != 0) continue;
    const auto oFile = mImageFiles.find(sFileKey(tStat));
    if (oFile != mImageFiles.end()) oPlan.nIsImage = static_cast<int>(oFile->second);
  }
  for (const tRenamed& oGroup : aoRenamed) {
    // The group's first image whose JPEG is written names the example.
    size_t nShown = oGroup.anImages.front();
    for (size_t i : oGroup.anImages)
      if (aoPlan[i].nTakenBy < 0 && aoPlan[i].nIsImage < 0) {
        nShown = i;
        break;
      }
    pasNotes->push_back("JPEG names: " + std::to_string(oGroup.nWholeNames) +
                        " images would each give " + oGroup.sShared.string() +
                        ", so each JPEG takes its image's whole name (" + aoImages[nShown].sFile +
                        " for " + asNames[nShown] + ", ...)");
  }
  return aoPlan;
}

void ResampleImage(Cimage& oSource, Cimage& oDestination) {
  const char* pcName = "Triangle";
  if (filterType == 1)
    pcName = "Bell";
  else if (filterType == 2)
    pcName = "Box";
  else if (filterType == 3)
    pcName = "B-spline";
  std::cout << "Resampling image (" << pcName << " filter selected) ... " << std::flush;
  std::unique_ptr<ImageFilter> poFilter;
  if (filterType == 1)
    poFilter = std::make_unique<ImageFilterBell>();
  else if (filterType == 2)
    poFilter = std::make_unique<ImageFilterBox>();
  else if (filterType == 3)
    poFilter = std::make_unique<ImageFilterBSpline>();
  else
    poFilter = std::make_unique<ImageFilterTriangle>();
  poFilter->Apply(oSource, oDestination);
  std::cout << " done\n";
}

void GetContrastValues(int& nLow, int& nHigh, Cimage& oImage) {
  const int nW = oImage.nGetDimension(0);
  const int nH = oImage.nGetDimension(1);
  // The last column and the last row are not counted.
  const int anRect[4] = {0, 0, nW - 1, nH - 1};
  float fAvg = 0.0f, fSD = 0.0f, fMin = 0.0f, fMax = 0.0f;
  const int nStat = oImage.nAvgSD(anRect, 0.0f, oImage.fGetSatValue(), &fAvg, &fSD, &fMin, &fMax);
  if (useAverage) {
    if (nStat == 2) {
      // Too few pixels inside 0 to saturation for an average: the window
      // is the image's range.
      nLow = nTruncToInt(fMin);
      nHigh = nTruncToInt(fMax);
    } else {
      std::cout << "image stats: Avg, StDev, Min, Max = " << fAvg << ", " << fSD << ", " << fMin
                << ", " << fMax << "\n";
      nLow = nint(static_cast<float>(fAvg - 1.5 * fSD));
      nHigh = nint(static_cast<float>(5.0 * fSD + fAvg));
    }
  } else {
    nLow = lowContrast;
    nHigh = highContrast;
  }
  if (fMin > nLow) nLow = nTruncToInt(fMin);
  if (nHigh > fMax) nHigh = nTruncToInt(fMax);
  std::cout << "contrast set to : " << nLow << " <-> " << nHigh << "\n";
}

void vMapGreyImage(Cimage& oImage, int nLow, int nHigh, unsigned char* pucRGB) {
  const int nW = oImage.nGetDimension(0);
  const int nH = oImage.nGetDimension(1);
  const float fSat = oImage.fGetSatValue();
  const float fStep = static_cast<float>(static_cast<int64_t>(nHigh) - nLow) / 255.0f;
  CimageRows oRows(oImage);
  oRows.vVisit([&](const auto& oLoad) {
    for (int y = 0; y < nH; ++y) {
      const auto oRow = oLoad.row(y);
      unsigned char* puc = pucRGB + static_cast<size_t>(y) * static_cast<size_t>(nW) * 3;
      for (int x = 0; x < nW; ++x, puc += 3) vMapGreyPixel(oRow[x], fSat, nLow, nHigh, fStep, puc);
    }
  });
}

// ------------------------------------------------------------ progress bar

namespace {

// The percentage the bar stands at, or -1 when no bar is open. The bar's
// text is a function of the percentage alone, so it is drawn again only
// when the percentage changes: a terminal shows the same, and a log holds
// one redraw per percent, not one per row.
long s_nProgressShown = -1;

void vDrawProgress(long nPercent) {
  if (nPercent == s_nProgressShown) return;
  s_nProgressShown = nPercent;
  const std::ios::fmtflags oFlags = std::cout.flags();
  std::cout << std::string(57, '\b') << std::right << std::setw(3) << nPercent << "% |";
  std::cout.flags(oFlags);
  char acCells[51];
  for (int i = 1; i <= 50; ++i) acCells[i - 1] = (2 * i <= nPercent) ? 'X' : ' ';
  acCells[50] = '\0';
  std::cout << acCells << "|" << std::flush;
}

}  // namespace

void StartProgressMonitor(j_common_ptr poInfo, jpeg_progress_mgr* poProgress, Cstring& sFile) {
  poProgress->progress_monitor = ProgressMonitor;
  poInfo->progress = poProgress;
  const Cstring sShown = sFile.substr(0, 20);
  const std::ios::fmtflags oFlags = std::cout.flags();
  std::cout << std::left << std::setw(20) << sShown.string();
  std::cout.flags(oFlags);
  std::cout << "   0% |" << std::flush;
  std::cout << std::string(50, ' ') << "|" << std::flush;
  s_nProgressShown = 0;
}

void ProgressMonitor(j_common_ptr poInfo) {
  const jpeg_progress_mgr* poProgress = poInfo->progress;
  long nPercent = 0;
  if (poProgress != nullptr && poProgress->pass_limit > 0)
    nPercent = poProgress->pass_counter * 100L / poProgress->pass_limit;
  vDrawProgress(nPercent);
}

void StopProgressMonitor(j_common_ptr) {
  vDrawProgress(100);
  std::cout << "\n\n" << std::flush;
  s_nProgressShown = -1;
}

// ------------------------------------------------------------ JPEG output

namespace {

// The folder part of a JPEG's path, with its "/"; empty when it has none.
Cstring sFolderOfPath(const Cstring& sPath) {
  const int nSlash = sPath.nReverseFind('/');
  return nSlash >= 0 ? sPath.before(nSlash + 1) : Cstring("");
}

// An existing output name that an open for writing would refuse (a
// folder, a file this user may not write) is refused as well, with errno
// set: the JPEG replaces only what it could have been written over.
bool bOutputRefused(const Cstring& sPath) {
  struct stat tStat;
  if (stat(sPath.string(), &tStat) != 0) return false;
  if (S_ISDIR(tStat.st_mode)) {
    errno = EISDIR;
    return true;
  }
  return access(sPath.string(), W_OK) != 0;
}

// What stands at a JPEG's path, as far as the JPEG may replace it: the
// converter replaces only its own earlier previews.
enum eStanding {
  eNothingThere,  // no entry of that name
  eReplaceable,   // an earlier preview (a regular file that begins with the
                  // JPEG mark FF D8 FF), an empty file, a link that leads
                  // to no file, or a link to one of those
  eFolder,        // a folder, or a link to one
  eNoJPEG,        // anything else: a frame, any other file, a FIFO, a
                  // device, a socket, or a link to one: kept as it is
  eUnreadable     // a regular file that cannot be opened to tell (errno)
};

// Looks at what stands at pcPath. Only a regular file is opened, without
// waiting and never as a controlling terminal, and read (its first three
// bytes) only when the descriptor is of that same file, so that no FIFO
// or device put in its place is read; a link is followed as an open of
// the JPEG's name would follow it.
eStanding eWhatStandsAt(const char* pcPath, int* pnErrno) {
  struct stat tEntry, tFile;
  if (lstat(pcPath, &tEntry) != 0) return eNothingThere;
  if (stat(pcPath, &tFile) != 0) return eReplaceable;  // a link to no file
  if (S_ISDIR(tFile.st_mode)) return eFolder;
  if (!S_ISREG(tFile.st_mode)) return eNoJPEG;
  if (tFile.st_size == 0) return eReplaceable;
  unsigned char aucMark[3] = {0, 0, 0};
  ssize_t nRead;
  off_t nSize;
  if (!bReadFirstBytes(pcPath, tFile, aucMark, &nRead, &nSize)) {
    *pnErrno = errno;
    return eUnreadable;
  }
  if ((nSize == 0 && nRead == 0) || bIsJPEGMark(aucMark, nRead)) return eReplaceable;
  return eNoJPEG;
}

// Why what stands at a JPEG's path is kept, as the image's failure line
// gives it after "its JPEG PATH "; empty when the JPEG may take the name.
std::string sWhyKept(eStanding eWhat, int nErrno) {
  if (eWhat == eFolder) return "is a folder";
  if (eWhat == eNoJPEG) return "is a file that is no JPEG";
  if (eWhat == eUnreadable) return std::string("is a file that cannot be read: ") + strerror(nErrno);
  return "";
}

// Opens a private temporary file for the JPEG of sPath in sPath's folder,
// owned by *poTemp; null with errno when none can be made, or with *psKept
// set (sWhyKept) when what stands at sPath is not the JPEG's to replace.
FILE* fpOpenTemporaryJPEG(const Cstring& sPath, CfileRemovedOnSignal* poTemp,
                          std::string* psKept) {
  if (bOutputRefused(sPath)) return nullptr;
  int nErrno = 0;
  const eStanding eWhat = eWhatStandsAt(sPath.string(), &nErrno);
  *psKept = sWhyKept(eWhat, nErrno);
  if (!psKept->empty()) return nullptr;
  const int nFd = poTemp->nCreate(sTemporaryJPEGTemplate(sFolderOfPath(sPath)));
  if (nFd < 0) return nullptr;
  FILE* fp = fdopen(nFd, "wb");
  if (fp == nullptr) {
    const int nErrno = errno;
    close(nFd);
    poTemp->vRemove();
    errno = nErrno;
  }
  return fp;
}

// The line of a complete JPEG that could not take its name sPath, the
// rename having failed with nErrno. In a folder with the sticky bit the
// system lets only the owner of a file (or of the folder) replace it:
// another account's older JPEG there is left as it is, neither replaced
// nor written into (it may be a link to a file of that account's, and its
// owner could read or change what was written into it).
std::string sRenameFailure(const Cstring& sPath, int nErrno) {
  struct stat tOlder, tFolder;
  if (lstat(sPath.string(), &tOlder) != 0)
    return "ERROR Unable to write JPEG output file: " + std::string(sPath.string()) + " (" +
           strerror(nErrno) + ")";
  const Cstring sFolder = sFolderOfPath(sPath);
  std::string sWhy = strerror(nErrno);
  if ((nErrno == EPERM || nErrno == EACCES) &&
      stat(sFolder.length() > 0 ? sFolder.string() : ".", &tFolder) == 0 &&
      (tFolder.st_mode & S_ISVTX) != 0 && tOlder.st_uid != geteuid() && tFolder.st_uid != geteuid())
    sWhy = "another account's file in a folder with the sticky bit: " + sWhy;
  return "ERROR Unable to replace JPEG output file: " + std::string(sPath.string()) + " (" + sWhy +
         ")";
}

// Gives the complete JPEG, the temporary file of *poTemp, its name sPath:
// "" when it has it, else the failure line (after "ERROR Unable to convert
// image file: NAME (its JPEG PATH " when *pbKept is set, for what stands
// there and is kept; else a line of its own). What stands at the path is
// looked at where it is replaced:
// - a free name is taken by a hard link, which no file that appears there
//   meanwhile can lose its place to, and the temporary name goes;
// - an entry that may be replaced is exchanged with the JPEG in one step
//   (renameat2 RENAME_EXCHANGE) and looked at again under the temporary
//   name: the file that stood at the path when it was replaced, whatever
//   was written into it or renamed onto the path after the first look, is
//   removed only when it still may be, else exchanged back and kept.
// Where the file system has no hard links or no exchange, the entry is
// looked at and then replaced by a plain rename. The cleanup signals are
// held throughout, so that no handler removes the temporary name while it
// holds the older file.
std::string sPlaceJPEG(CfileRemovedOnSignal* poTemp, const Cstring& sPath, bool* pbKept) {
  CcleanupSignalsHeld oHeld;
  *pbKept = false;
  int nErrno = 0;
  const auto fnPlainReplace = [&]() -> std::string {
    const eStanding eWhat = eWhatStandsAt(sPath.string(), &nErrno);
    const std::string sWhy = sWhyKept(eWhat, nErrno);
    if (!sWhy.empty()) {
      *pbKept = true;
      return sWhy;
    }
    return poTemp->bRenameTo(sPath) ? std::string() : sRenameFailure(sPath, errno);
  };
  // A few rounds, for an entry that goes between the link and the exchange.
  for (int nRound = 0; nRound < 3; ++nRound) {
    const std::string sTemp = poTemp->sName().string();
    if (link(sTemp.c_str(), sPath.string()) == 0) {
      poTemp->vRemove();
      return "";
    }
    if (errno != EEXIST) return fnPlainReplace();
    const eStanding eBefore = eWhatStandsAt(sPath.string(), &nErrno);
    if (eBefore == eNothingThere) continue;
    if (eBefore != eReplaceable) {
      *pbKept = true;
      return sWhyKept(eBefore, nErrno);
    }
    if (renameat2(AT_FDCWD, sTemp.c_str(), AT_FDCWD, sPath.string(), RENAME_EXCHANGE) != 0) {
      if (errno == ENOENT) continue;
      if (errno == EINVAL || errno == ENOSYS) return fnPlainReplace();
      return sRenameFailure(sPath, errno);
    }
    // The JPEG has the name; the temporary name holds what stood there.
    const eStanding eReplaced = eWhatStandsAt(sTemp.c_str(), &nErrno);
    if (eReplaced == eReplaceable || eReplaced == eNothingThere) {
      poTemp->vRemove();
      return "";
    }
    *pbKept = true;
    const std::string sWhy = sWhyKept(eReplaced, nErrno);
    // Back to its name; should the exchange back fail (the path taken
    // away meanwhile), a rename puts it there, the JPEG going.
    if (renameat2(AT_FDCWD, sTemp.c_str(), AT_FDCWD, sPath.string(), RENAME_EXCHANGE) == 0)
      poTemp->vRemove();
    else
      poTemp->bRenameTo(sPath);
    return sWhy;
  }
  return fnPlainReplace();
}

// The mode a file created now by this process has (0666 less the umask):
// the temporary file is made private, the JPEG it becomes is not.
void vGiveCreationMode(FILE* fp) {
  const mode_t nMask = umask(0);
  umask(nMask);
  fchmod(fileno(fp), static_cast<mode_t>(0666) & ~nMask);
}

// The library's standard error manager, except that a fatal error returns
// to bWriteJPEG instead of ending the process.
struct PomrixJpegError {
  jpeg_error_mgr oPub;
  std::jmp_buf oJump;
};

void vJpegErrorExit(j_common_ptr poInfo) {
  (*poInfo->err->output_message)(poInfo);
  std::longjmp(reinterpret_cast<PomrixJpegError*>(poInfo->err)->oJump, 1);
}

}  // namespace

// No object with a destructor lives in this frame across the library calls,
// so the jump back from vJpegErrorExit skips nothing.
bool bWriteJPEG(FILE* fp, const unsigned char* pucRGB, int nW, int nH, Cstring& sFile) {
  jpeg_compress_struct oInfo;
  PomrixJpegError oError;
  jpeg_progress_mgr oProgress;
  volatile bool bProgressShown = false;
  oInfo.err = jpeg_std_error(&oError.oPub);
  oError.oPub.error_exit = vJpegErrorExit;
  if (setjmp(oError.oJump)) {
    jpeg_destroy_compress(&oInfo);
    if (bProgressShown) std::cout << "\n" << std::flush;
    s_nProgressShown = -1;
    return false;
  }
  jpeg_create_compress(&oInfo);
  oInfo.image_width = static_cast<JDIMENSION>(nW > 0 ? nW : 0);
  oInfo.image_height = static_cast<JDIMENSION>(nH > 0 ? nH : 0);
  oInfo.input_components = 3;
  oInfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&oInfo);
  StartProgressMonitor(reinterpret_cast<j_common_ptr>(&oInfo), &oProgress, sFile);
  bProgressShown = true;
  jpeg_stdio_dest(&oInfo, fp);
  jpeg_start_compress(&oInfo, TRUE);
  // The library refuses empty and oversized images above; a missing buffer
  // cannot reach this point.
  const size_t nRowBytes = static_cast<size_t>(nW) * 3;
  while (oInfo.next_scanline < oInfo.image_height) {
    JSAMPROW pRow = const_cast<JSAMPROW>(pucRGB + oInfo.next_scanline * nRowBytes);
    jpeg_write_scanlines(&oInfo, &pRow, 1);
  }
  jpeg_finish_compress(&oInfo);
  jpeg_destroy_compress(&oInfo);
  return true;
}

std::unique_ptr<Cimage> poNewResampleTarget(Cimage& oSource, int nW, int nH) {
  // A float image holds every count of the source exactly as its getter
  // gives it (folded counts above 65535 and the saturation value included);
  // its header is the input's with the new size.
  auto poTarget = std::make_unique<Cimage>(nW, nH, eImage_realIEEE, Cstring(""));
  Cimage_header oHeader(oSource.m_oHeader);
  oHeader.nReplaceValue(Cimage_header::ms_sSize1, nW);
  oHeader.nReplaceValue(Cimage_header::ms_sSize2, nH);
  oHeader.nReplaceValue(Cimage_header::ms_sDataType, "float IEEE");
  oHeader.nReplaceValue(Cimage_header::ms_sCompression, "None");
  oHeader.nDelete(Cimage_header::ms_sKorvaCompressionRatio);
  oHeader.nReplaceValue(Cimage_header::ms_sSaturatedValue, oSource.fGetSatValue());
  poTarget->nSetHeader(&oHeader);
  poTarget->m_fSatVal = oSource.fGetSatValue();
  return poTarget;
}

bool GenerateJPEG(std::string sImageName) {
  // Planned as a run of one image: a JPEG file is not read, and a JPEG
  // that would be the image itself is not written.
  const std::vector<std::string> asNames = {std::move(sImageName)};
  std::vector<std::string> asNotes;
  return bConvertAsPlanned(asNames, PlanJPEGNames(asNames, &asNotes), 0);
}

bool GenerateJPEGAs(const std::string& sImageName, const Cstring& sPath) {
  return GenerateJPEGAs(sImageName, sInputFileNameQuietly(Cstring(sImageName.c_str())), sPath);
}

bool GenerateJPEGAs(const std::string& sImageName, const Cstring& sRead, const Cstring& sPath) {
  std::unique_ptr<Cimage> poImage = std::make_unique<Cimage>();
  // The name the JPEG's path was planned from, read as it is.
  poImage->nReadAsWritten(sRead);
  const int nInW = poImage->nGetDimension(0);
  const int nInH = poImage->nGetDimension(1);
  if (!poImage->bIsAvailable() || nInW <= 0 || nInH <= 0) {
    std::cout << "ERROR Unable to read image from file: " << sImageName << std::endl;
    return false;
  }
  FlushPomrixOutput();
  std::cout.flush();

  const int nW = nOutputDimension(xSize, nInW);
  const int nH = nOutputDimension(ySize, nInH);
  std::cout << "Ouput image size = " << nW << " x " << nH << " pixels\n";
  // Sizes the JPEG library refuses are handed to it without building the
  // picture, so that its own message reports them.
  const bool bJpegSize =
      nW >= 1 && nH >= 1 && nW <= JPEG_MAX_DIMENSION && nH <= JPEG_MAX_DIMENSION;

  std::unique_ptr<Cimage> poResampled;
  Cimage* poWork = poImage.get();
  if (bJpegSize && (xSize != 0 || ySize != 0)) {
    try {
      poResampled = poNewResampleTarget(*poImage, nW, nH);
    } catch (const std::bad_alloc&) {
      poResampled.reset();
    }
    // A target the image model could not build (too many pixels to index,
    // or no memory for them) fails this image; the batch goes on.
    if (!poResampled || poResampled->m_The_Data.pv == nullptr ||
        poResampled->nGetDimension(0) != nW || poResampled->nGetDimension(1) != nH) {
      std::cout << "ERROR Unable to build the resampled image of " << nW << " x " << nH
                << " pixels for file: " << sImageName << std::endl;
      return false;
    }
    ResampleImage(*poImage, *poResampled);
    poWork = poResampled.get();
  }

  int nLow = 0, nHigh = 0;
  if (bJpegSize) GetContrastValues(nLow, nHigh, *poWork);

  // The JPEG is written under a private name in its folder and renamed to
  // its own name once complete: an older JPEG of that name stays whole
  // until then, whatever ends the conversion (a signal, a write error, the
  // JPEG library's error exit, a throw, a rename that is refused), and the
  // temporary file goes.
  CfileRemovedOnSignal oTemp;
  std::string sKept;
  FILE* fp = fpOpenTemporaryJPEG(sPath, &oTemp, &sKept);
  if (fp == nullptr && !sKept.empty()) {
    std::cout << "ERROR Unable to convert image file: " << sImageName << " (its JPEG "
              << sPath.string() << " " << sKept << ")" << std::endl;
    return false;
  }
  if (fp == nullptr) {
    const std::string sWhy = strerror(errno);
    std::cout << "ERROR Unable to open JPEG output file: " << sPath.string() << " (" << sWhy << ")"
              << std::endl;
    return false;
  }
  // A throw from here on leaves no open file behind (oTemp then removes
  // the temporary file).
  struct CunfinishedJPEG {
    FILE*& m_fp;
    ~CunfinishedJPEG() {
      if (m_fp != nullptr) fclose(m_fp);
    }
  } oUnfinished{fp};

  // The picture is as large as a frame at full size: it comes from the
  // block allocator, like the image buffers.
  const size_t nRGBBytes = bJpegSize ? static_cast<size_t>(nW) * static_cast<size_t>(nH) * 3 : 0;
  struct CfreeRGB {
    size_t m_nBytes;
    void operator()(unsigned char* puc) const { vFreeZeroedBlock(puc, m_nBytes); }
  };
  std::unique_ptr<unsigned char[], CfreeRGB> pucRGB(nullptr, CfreeRGB{nRGBBytes});
  if (bJpegSize) {
    try {
      pucRGB.reset(static_cast<unsigned char*>(pvAllocZeroedBlock(nRGBBytes)));
    } catch (const std::bad_alloc&) {
      // Reported below: no picture.
    }
    if (pucRGB == nullptr) {
      fclose(fp);
      fp = nullptr;
      oTemp.vRemove();
      std::cout << "ERROR Unable to build the picture of " << nW << " x " << nH
                << " pixels for file: " << sImageName << std::endl;
      return false;
    }
    vMapGreyImage(*poWork, nLow, nHigh, pucRGB.get());
  }
  poResampled.reset();

  // The progress bar shows the JPEG's own name.
  Cstring sFile = sPath.after(sPath.nReverseFind('/'));
  const bool bCompressed = bWriteJPEG(fp, pucRGB.get(), nW, nH, sFile);
  pucRGB.reset();
  // A file that cannot be completed on disk is a failed conversion too.
  errno = 0;
  const bool bWritten = bCompressed && fflush(fp) == 0 && ferror(fp) == 0;
  int nErrno = errno;
  if (bWritten) vGiveCreationMode(fp);
  const bool bClosed = fclose(fp) == 0;
  if (!bClosed && nErrno == 0) nErrno = errno;
  fp = nullptr;
  std::string sFailure;
  if (!bCompressed) {
    // The JPEG library has said why.
    sFailure = "ERROR Unable to write JPEG output file: " + std::string(sPath.string());
  } else if (!bWritten || !bClosed) {
    sFailure = "ERROR Unable to write JPEG output file: " + std::string(sPath.string()) + " (" +
               strerror(nErrno != 0 ? nErrno : EIO) + ")";
  } else {
    bool bKept = false;
    sFailure = sPlaceJPEG(&oTemp, sPath, &bKept);
    if (bKept)
      sFailure = "ERROR Unable to convert image file: " + sImageName + " (its JPEG " +
                 sPath.string() + " " + sFailure + ")";
  }
  if (!sFailure.empty()) {
    if (bCompressed) std::cout << "\n";  // ends the progress line
    s_nProgressShown = -1;
    oTemp.vRemove();
    std::cout << sFailure << std::endl;
    return false;
  }
  StopProgressMonitor(nullptr);
  return true;
}
