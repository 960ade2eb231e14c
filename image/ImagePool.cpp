// CImagePool: shared images with reference counts.

#include "ImagePool.h"

CImagePool* CImagePool::ms_poInstance = nullptr;

CImagePool* CImagePool::poGetInstance() {
  if (ms_poInstance == nullptr) ms_poInstance = new CImagePool;
  return ms_poInstance;
}

CImagePool::~CImagePool() { m_map_pImages.clear(); }

Cimage* CImagePool::poGetImage(const Cstring& sPath, bool bCollectGarbage) {
  auto it = m_map_pImages.find(sPath);
  Cimage* poImage = nullptr;
  // A null entry counts as absent and is filled by the new image below.
  if (it != m_map_pImages.end() && it->second != nullptr) {
    poImage = it->second;
  } else {
    // Must run before the new image is pooled: its count is not yet raised, so a collection then
    // could destroy it.
    if (bCollectGarbage) vCollectGarbage();
    poImage = new Cimage(sPath);
    m_map_pImages[sPath] = poImage;
  }
  poImage->m_nRef++;
  return poImage;
}

Cimage* CImagePool::poGetImage(int nDim0, int nDim1, eImage_data_types eD, Cstring& sName,
                               bool bCollectGarbage) {
  auto it = m_map_pImages.find(sName);
  if (it != m_map_pImages.end() && it->second != nullptr) {
    Cimage* poOld = it->second;
    if (poOld->nGetDimension(0) == nDim0 && poOld->nGetDimension(1) == nDim1 &&
        poOld->nGetDataType() == eD) {
      poOld->m_nRef++;
      return poOld;
    }
  }
  if (bCollectGarbage) vCollectGarbage();
  Cimage* poImage = new Cimage(nDim0, nDim1, eD, sName);
  // The name is looked up afresh because vCollectGarbage may have erased the entry the iterator
  // pointed to.
  it = m_map_pImages.find(sName);
  if (it == m_map_pImages.end() || it->second == nullptr) {
    m_map_pImages[sName] = poImage;
  } else if (it->second->m_nRef == 0) {
    // Nobody holds the earlier image: the new one takes its place, so that
    // the caller's release reaches the image it was given.
    delete it->second;
    it->second = poImage;
  }
  poImage->m_nRef++;
  return poImage;
}

// Each call must answer one earlier poGetImage. The count is not stopped at zero, and an image at
// -1 passes neither this test for 0 nor the one in vCollectGarbage.
bool CImagePool::bFreeImage(const Cstring& sPath, bool bDelete) {
  auto it = m_map_pImages.find(sPath);
  if (it == m_map_pImages.end() || it->second == nullptr) return false;
  Cimage* poImage = it->second;
  poImage->m_nRef--;
  if (bDelete && poImage->m_nRef == 0) {
    delete poImage;
    m_map_pImages.erase(it);
  }
  return true;
}

void CImagePool::vCollectGarbage() {
  for (auto it = m_map_pImages.begin(); it != m_map_pImages.end();) {
    // Null entries are dropped as well; deleting a null pointer does nothing.
    if (it->second == nullptr || it->second->m_nRef == 0) {
      delete it->second;
      // Erasing invalidates the iterator, so the walk goes on from the one erase returns.
      it = m_map_pImages.erase(it);
    } else {
      ++it;
    }
  }
}
