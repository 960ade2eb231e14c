// The shoebox: a box of pixel values around one reflection, made of the same
// rectangle of detector pixels taken from a run of consecutive images.
//
// This is the storage part of the shoebox (type, extents, origin, the voxel
// block with its typed views) and the conversion of its values to floats.
#pragma once

#include <cstdint>

class Cimage;

enum e3Ddata_types {
  e3Ddata_ushort = 0,  // unsigned 16-bit
  e3Ddata_int = 1,     // signed 32-bit
  e3Ddata_float = 2,   // 32-bit float
  e3Ddata_double = 3   // 64-bit float
};

class C3Ddata {
 public:
  e3Ddata_types m_eType = e3Ddata_ushort;
  Cimage* m_poImage = nullptr;     // image last filled from or converted with; not owned
  int m_nExt[3] = {0, 0, 0};       // columns, rows, slices
  int m_nAlloc = 0;                // voxels the block can hold in its current type
  int m_nFilled[3] = {0, 0, 0};
  int m_nOrigOffset[3] = {0, 0, 0};  // detector column, row of voxel (0, 0); image of slice 0
  // Views of the one voxel block; value (i, j, k) is element
  // k x ext0 x ext1 + j x ext0 + i.  m_pflData owns the block.
  float* m_pfData = nullptr;
  double* m_pflData = nullptr;
  unsigned short* m_puiData = nullptr;
  int* m_pnData = nullptr;

  // A zero-filled shoebox of the given extents, origin and voxel type.
  C3Ddata(int nExt0, int nExt1, int nExt2, int nOrig0, int nOrig1, int nOrig2,
          e3Ddata_types eType = e3Ddata_ushort);
  ~C3Ddata();
  C3Ddata(const C3Ddata&) = delete;
  C3Ddata& operator=(const C3Ddata&) = delete;

  // Number of voxels (ext0 x ext1 x ext2), 0 when an extent is not positive.
  int64_t nVoxels() const;

  // Converts the voxels to floats in place.  An image given is stored as
  // the shoebox's image first.  Unsigned 16-bit voxels become float counts
  // through the image's word converter, 32-bit integer voxels become their
  // float values; float and double shoeboxes are left as they are.
  // 0 on success; 4 when a 16-bit shoebox has no image to convert with.
  int nConvertToFloat(Cimage* poImage, C3Ddata* po3DdataOut);

 private:
  // Allocates a zero-filled block for nVoxels values of eType and points
  // every view at it; the old block is released.
  void vGetMemory(e3Ddata_types eType);
  void vSetViews(double* pdBlock);
};
