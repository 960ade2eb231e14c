// The process-wide pool of shared images: correction images and distortion
// tables that several objects use are read once, looked up by name and
// counted on every request (Cimage::m_nRef).
#pragma once

#include <map>
#include <vector>

#include "Cimage.h"
#include "Cstring.h"

class CImagePool {
 public:
  // The pooled images, keyed by the name exactly as the requester gave it.
  std::map<Cstring, Cimage*, CkeywordLess> m_map_pImages;

  // The single instance (null until the first poGetInstance).
  static CImagePool* ms_poInstance;

  // The single pool, created on the first call and kept for the process.
  static CImagePool* poGetInstance();

  // The pooled image of that name, or a new one read from the file (pooled
  // even when the reading failed: the caller tests its state). When the name
  // is not pooled yet and bCollectGarbage is true, unreferenced images are
  // destroyed first. The image's count goes up by one.
  Cimage* poGetImage(const Cstring& sPath, bool bCollectGarbage);

  // The pooled image of that name when it is nDim0 x nDim1 of type eD; else
  // (after a garbage collection when asked) a new empty image of that size,
  // type and name. A pooled image of that name but of another size or type
  // that nobody holds (count 0) is replaced by the new one. One that
  // is still held stays pooled: the new image is then returned unpooled and
  // belongs to the caller, who deletes it (bFreeImage would reach the pooled
  // one). The returned image's count goes up by one.
  Cimage* poGetImage(int nDim0, int nDim1, eImage_data_types eD, Cstring& sName,
                     bool bCollectGarbage);

  // False when nothing is pooled under the name. Otherwise lowers the count
  // by one and, with bDelete, destroys the image when the count reaches 0.
  bool bFreeImage(const Cstring& sPath, bool bDelete);

  // Destroys every pooled image whose count is 0.
  void vCollectGarbage();

  CImagePool() = default;
  // Forgets the entries without destroying the images.
  ~CImagePool();
  CImagePool(const CImagePool&) = delete;
  CImagePool& operator=(const CImagePool&) = delete;
};
