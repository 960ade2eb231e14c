// CImageWait: polling the size of an image file until it may be read.

#include "CImageWait.h"

#include <cstdio>
#include <cstdlib>

namespace {
const int kPollMilliSeconds = 15000;
}

// Static hooks: replacing either pointer changes the sleep or the clock for every CImageWait
// object at once.
int (*CImageWait::ms_pfnWait)(int) = &nWait;
time_t (*CImageWait::ms_pfnTime)(time_t*) = &time;

CImageWait::CImageWait() : m_fWaitTime(0.0), m_nFileSize(0), m_nPercentFilesize(95) {
  Cstring sPercent = sGetEnv("POMRIX_QMINT_PERCENTFILESIZE");
  // Text that atoi cannot read as a number gives 0, which switches the size requirement off for
  // later images.
  if (sPercent.length() > 0) {
    m_nPercentFilesize = atoi(sPercent.string());
    printf("INFO: Image file size required to be at least %d%% of the first image size.\n",
           m_nPercentFilesize);
    fflush(stdout);
  }
}

bool CImageWait::bDoWaitForFirstImage(Cstring& sPath) {
  if (m_fWaitTime <= 0.0) return true;
  time_t tStart = ms_pfnTime(nullptr);
  double fElapsed = 0.0;
  LONG lSize = lFileGetSize(sPath);
  // The first image gets twice the wait time. The clock is read before the sleep, so with a wait
  // time of 60 the loop ends one poll after 120 seconds have been measured.
  while (2.0 * m_fWaitTime > fElapsed && lSize <= 0) {
    fElapsed = difftime(ms_pfnTime(nullptr), tStart);
    printf("... waiting for FIRST image, elapsed time: %f / %f\n", fElapsed, m_fWaitTime);
    fflush(stdout);
    ms_pfnWait(kPollMilliSeconds);
    lSize = lFileGetSize(sPath);
  }
  if (lSize <= 0) {
    printf("First image never arrived!\n");
    fflush(stdout);
    return false;
  }
  // Poll until two sizes one sleep apart are equal: the file stopped growing.
  do {
    // m_nFileSize keeps the settled size, which bDoWaitForNextImage compares against. This loop
    // has no time limit.
    m_nFileSize = lSize;
    ms_pfnWait(kPollMilliSeconds);
    lSize = lFileGetSize(sPath);
  } while (lSize > m_nFileSize);
  return true;
}

bool CImageWait::bDoWaitForNextImage(Cstring& sPath) {
  if (m_fWaitTime <= 0.0) return true;
  time_t tStart = ms_pfnTime(nullptr);
  double fElapsed = 0.0;
  // Dividing both sides avoids an overflowing product. With 95 percent and a first image of
  // 1000000 bytes, the test lSize / 95 < 10000 stops holding at 950000 bytes.
  LONG lSize = lFileGetSize(sPath);
  // A percentage of 0 or less sets no size requirement (and must not be
  // divided by).
  while (m_nPercentFilesize > 0 && lSize / m_nPercentFilesize < m_nFileSize / 100 &&
         m_fWaitTime > fElapsed) {
    fElapsed = difftime(ms_pfnTime(nullptr), tStart);
    printf("... waiting for image, elapsed time: %f / %f\n", fElapsed, m_fWaitTime);
    fflush(stdout);
    ms_pfnWait(kPollMilliSeconds);
    LONG lNew = lFileGetSize(sPath);
    // A file that stops growing below the percentage also ends the wait, with fElapsed still as
    // measured before the sleep.
    if (lSize > 0 && lNew == lSize) break;  // exists and did not grow
    lSize = lNew;
  }
  return fElapsed < m_fWaitTime;
}

bool CImageWait::bSaveImageSize(Cstring& sPath) {
  m_nFileSize = lFileGetSize(sPath);
  if (m_nFileSize <= 0) {
    printf("\nERROR: Cannot determine file size for %s\n", sPath.string());
    fflush(stdout);
    return false;
  }
  printf("\nINFO: Initial image file size is %ld bytes.", static_cast<long>(m_nFileSize));
  printf("\nSubsequent image file must be at least %d%% of this size.", m_nPercentFilesize);
  printf("\nbefore they will be read.\n");
  fflush(stdout);
  return true;
}

CImageWait* g_poGetImageWaitObjectPtr(unsigned short wCtrl) {
  static CImageWait* s_poObject = nullptr;
  if (wCtrl == 1) {
    if (s_poObject == nullptr) s_poObject = new CImageWait;
  } else if (wCtrl == 2) {
    // Pointers handed out earlier are invalid after this. Nulling the static lets a later call
    // with 1 build a new object with default settings.
    delete s_poObject;
    s_poObject = nullptr;
  }
  return s_poObject;
}

void g_vSetImageWaitTime(double fTime) { g_poGetImageWaitObjectPtr(1)->m_fWaitTime = fTime; }
