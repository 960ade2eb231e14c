// Per-slice profile fitting: 2D reflection profiles learnt from strong
// reflections while a scan is integrated, kept in one interpolation mesh
// over the detector per batch of consecutive images, and used to measure
// weak slices.  Also keeps a packed bitmap of every recorded reflection's
// peak voxels and writes them, image by image, into a scan bitmap file.
//
// The shoebox analysis reaches the object through C3Ddata::m_poProfit,
// which the host program sets (and owns).
#pragma once

#include "Cstring.h"
#include "qmarray.h"

class C3Ddata;
class CinterpMesh;
class Cimage_header;
class tProfitRec;

class Cprofit2DPerSlice {
 public:
  itr<CinterpMesh*> m_apoProfiles;  // one mesh per image batch, owned; null once released
  itr<int> m_anImageStart;          // first image of each batch
  itr<int> m_anImageEnd;            // last image of each batch
  int m_nMaxImage;                  // highest current image seen
  int m_nMinImage;                  // lowest current image seen
  int m_nCurrentImage;              // image of slice 0 of the shoebox being processed
  int m_nProfitNumReflections;      // contributors a mesh cell needs
  int m_nProfitMaxImageRange;       // images per batch
  int m_nMaxMeshesToKeep;           // older batches kept behind the current one
  tProfitRec* m_poTempProfitRec;    // working record, owned
  itr<float> m_afFloatBuf;          // one slice's values followed by their variances
  unsigned char* m_pcBitmaps;       // packed peak bitmaps, owned
  int m_nBitmapUsed;
  int m_nBitmapAlloc;
  itr<int> m_a3nExt[3];             // per recorded reflection: extents of its bitmap box
  itr<int> m_a3nOrigOffset[3];      // per recorded reflection: column, row, image of voxel 0
  itr<int> m_anBitmapOffset;        // per recorded reflection: first byte of its bits
  int m_nDim0;                      // detector columns (set by the host)
  int m_nDim1;                      // detector rows (set by the host)
  int m_a2nProfileDim[2];           // profile grid
  int m_nMaxProfilesLevel;          // levels of each mesh
  double m_fMinIoverSigForContributor;

  Cprofit2DPerSlice();
  ~Cprofit2DPerSlice();
  Cprofit2DPerSlice(const Cprofit2DPerSlice&) = delete;
  Cprofit2DPerSlice& operator=(const Cprofit2DPerSlice&) = delete;

  void vSetCurrentImage(int nImage) { m_nCurrentImage = nImage; }

  // Batch mesh for an image (nMode 0: newest batch holding it; 1: the batch
  // before that one when it holds the image too); -1 when none.
  int nDetermineMesh(int nMode, int nImage);
  int nLoadProfile(int nSlice, C3Ddata& oData, bool bAddToLast, bool bLoadProfitRec,
                   double* pfCOG);
  int nAdd(int nSliceStart, int nSliceEnd, C3Ddata& oData);
  int nFit(int nSlice, C3Ddata& oData, double* a2fOverallCent, float& fIntensity,
           float& fSigma);
  int nAllocBitmaps(int nDesiredSize);
  int nAddBitmap(C3Ddata& oData);
  int nGetBitmapPixel(int nOffset, int* a3nPixel, int* a3nExt);
  int nWriteScanBitmap(Cstring& sName, Cimage_header* poHeader);
  int nDiagnostic(Cstring&, int) { return 0; }
};
