// The goniometer mask of an image: the shadows that the header describes
// ("CRYSTAL_GONIO_NUM_SHADOWS", "CRYSTAL_GONIO_SHADOW_<n>"), decided against
// the goniometer setting, detector distance and swing of the header and
// erased from the image for every whole degree of the scan rotation.
#pragma once

#include <vector>

#include "CGonioShadow.h"
#include "Cimage.h"
#include "Cimage_header.h"
#include "qmarray.h"

class Cdetector;
class Cgoniometer;
class Cscan;

class CGonioMask {
 public:
  itr<int> m_a4anBoxX[4];  // corner coordinates of the box mask
  itr<int> m_a4anBoxY[4];
  itr<int> m_a4anBoxZ[4];
  itr<int> m_anStage;      // stage of each box
  int m_nStage;
  double m_fScale;
  std::vector<CGonioShadow*> m_vpShadows;  // owned
  Cdetector* m_poDetector;                 // owned
  Cgoniometer* m_poCrysGonio;              // owned
  Cscan* m_poScan;                         // owned
  unsigned char* m_pcMask;                 // owned, one byte per detector pixel
  bool m_bMaskBuilt;                       // m_pcMask holds a built mask
  double m_dDetDistance;
  double m_dDetSwing;

  CGonioMask();
  ~CGonioMask();
  CGonioMask(const CGonioMask&) = delete;
  CGonioMask& operator=(const CGonioMask&) = delete;

  // Builds the detector, crystal goniometer, scan and mask array; 0, or 1.
  int nReadGonio(Cimage_header& oHeader);
  // Builds the shadows of the image's header; 0.
  int nInitShadows(Cimage* poImage);
  // Erases every applicable shadow; 0, the failing lookup's status, or 1
  // when the scan rotation is not finite.
  int nMaskShadows(Cimage* poImage);

  // ---- box masks: quadrilaterals attached to goniometer stages ----------
  // Adds a box from four corners (index 0 to 3 of each array); 1 unless
  // each array holds exactly 4 values.
  int nAddBox(itr<double>& afPosX, itr<double>& afPosY, itr<double>& afPosZ);
  void vSetOmegaStage() { m_nStage = 0; }
  void vSetChiStage() { m_nStage = 1; }
  void vSetPhiStage() { m_nStage = 2; }
  void vSetScale(double fScale) { m_fScale = fScale; }
  // Sets the crystal goniometer's first three datum values; 1 without one.
  int nReadGonio(double fOmega, double fChi, double fPhi);
  // Reads the header of the named file and builds the objects from it.
  int nReadGonio(Cstring& sImageName);
  // Marks the detector region shadowed by the boxes at the scan's start
  // and end; 0, or 1.
  int nBuildMask();
  // Zeroes every image pixel whose mask byte is set; 1 without a built mask.
  int nApplyMask(Cimage& oImage);
  // Writes the mask into the named input image (or a new unsigned 16-bit
  // image when sNameIn is empty) as nMaskValue, or the mask byte when
  // nMaskValue < 0; 0, or 1 without a built mask or when the input or the
  // output fails.
  int nWriteMask(Cstring& sNameOut, Cstring& sNameIn, int nMaskValue);
  // Builds the mask of one image and writes it as <base>_masked.<ext>.
  int nWriteTestMask(Cstring& sInputImage, double fValue);
};

// Pixel size in mm (X, Y) of the header's detector; false when it cannot be
// found (daPixSize unchanged).
bool bGetImagePixelSize(Cimage_header* poHeader, double* daPixSize);
