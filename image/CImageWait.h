// Waiting for images that a detector is still writing: the first image of a
// scan is waited for until it exists and has stopped growing, later images
// until they reach a set percentage of the first image's size. One
// process-wide object holds the settings; waiting is off (wait time 0)
// unless a wait time is set.
#pragma once

#include <ctime>

#include "Cstring.h"
#include "pomrixsys.h"

class CImageWait {
 public:
  double m_fWaitTime;      // seconds to wait; 0 or less: never wait
  LONG m_nFileSize;        // bytes of the first image (0 at first)
  int m_nPercentFilesize;  // percent of m_nFileSize a later image must reach

  // The sleep between two polls (15 seconds) and the wall clock. Tests put
  // their own functions here so that no test sleeps.
  static int (*ms_pfnWait)(int nMillSecond);
  static time_t (*ms_pfnTime)(time_t* ptTime);

  CImageWait();
  CImageWait(const CImageWait& oOther) = default;
  CImageWait& operator=(const CImageWait& oOther) = default;
  ~CImageWait() = default;

  // True when the first image may be read.
  bool bDoWaitForFirstImage(Cstring& sPath);
  // True when a later image may be read.
  bool bDoWaitForNextImage(Cstring& sPath);
  // Records the file's size as the first image's size; true when above 0.
  bool bSaveImageSize(Cstring& sPath);
};

// wCtrl 1 creates the process-wide object when there is none, wCtrl 2
// destroys it; any other value changes nothing. Returns the current object
// (null when there is none).
CImageWait* g_poGetImageWaitObjectPtr(unsigned short wCtrl);

// Sets the wait time of the process-wide object (created when needed).
void g_vSetImageWaitTime(double fTime);
