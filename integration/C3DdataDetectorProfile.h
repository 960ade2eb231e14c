// How strong spots look across the detector: records of the peak ellipse,
// intensity, background, sizes and box size of analysed strong reflections,
// averaged in an interpolation mesh over the detector and summarised in a
// 5 x 5 grid (with a grid of variances) that is printed as a table and kept
// in image header keywords "DA_" and "DAV_" followed by the field name.
#pragma once

#include "CinterpMesh.h"
#include "Cstring.h"

class C3Ddata;
class Cimage_header;

// One record: 16 doubles in a fixed order, each with a field name.
class C3DdataDetectorArea {
 public:
  static const int ms_nNumFields = 16;
  static const char* const ms_apcFieldNames[ms_nNumFields];
  enum {
    nEllipsoidA00 = 0,  // A stored column by column: A00, A10, A01, A11
    nEllipsoidA10,
    nEllipsoidA01,
    nEllipsoidA11,
    nEllipsoidb0,
    nEllipsoidb1,
    nEllipsoidc,
    nIntensity,
    nSigma,
    nBackground,
    nBackgroundSigma,
    nSize0,
    nSize1,
    nSize2,
    nShoebox0,
    nShoebox1
  };

  double m_afField[ms_nNumFields];

  C3DdataDetectorArea() { vZero(); }
  void vZero();
  // The defaults: a circle of radius 12, intensity 1000, sigma 100, ...
  void vDup();
  // One field of the header text: writing appends "%.5lf " of the field to
  // sValues; reading takes the text up to the first blank of sValues and
  // keeps what follows.  An empty sName only receives the field name.
  // 0, or 1 when nField is not a field or a read finds no number.
  int nReadWriteHeader(bool bRead, int nField, Cstring& sValues, Cstring& sName);
};

class C3DdataDetectorProfile {
 public:
  C3DdataDetectorArea m_aoPeakArea[5][5];       // first index along detector dimension 0
  C3DdataDetectorArea m_aoPeakAreaSigma[5][5];  // variances of those averages
  int m_a2nDetDim[2];
  CinterpMesh m_oMesh;
  bool m_bMeshReady;
  bool m_bAreasLoaded;
  int m_nLastNumContrib;

  C3DdataDetectorProfile(int nDim0, int nDim1);
  C3DdataDetectorProfile(const C3DdataDetectorProfile&) = delete;
  C3DdataDetectorProfile& operator=(const C3DdataDetectorProfile&) = delete;

  int nInitPeakAreas(int nDim0, int nDim1);
  // Adds one analysed reflection at a detector position; 0, or 1 when the
  // shoebox has no ellipse.
  int nAddPeakArea(int nX, int nY, C3Ddata& oShoebox);
  // The expected record at a position: the mesh level used, 0 for a grid
  // answer, or -1 with the defaults.
  int nGetPeakArea(int nX, int nY, C3DdataDetectorArea& oArea, C3DdataDetectorArea* poSigma,
                   int nLevelToUse);
  int nGetPeakArea(C3DdataDetectorArea& oArea);
  int nPrintPeakAreas(bool bNoPrint, double fRotScale);
  int nUpdateHeader(Cimage_header& oHeader);
  int nInitValues(Cimage_header& oHeader);

 private:
  void vGridCell(int nX, int nY, int* pnI, int* pnJ) const;
};
