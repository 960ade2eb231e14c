// Nonuniformity, dark and mask correction of detector pixels: which
// correction applies (the state), the correction images lent by the image
// pool, and the correction of whole images, single pixels and shoeboxes.
#pragma once

#include "Cimage_header.h"
#include "Cstring.h"

class Cimage;
class C3Ddata;
class CImagePool;

enum eNonunf_states {
  eNonunf_unknown_state = 0,
  eNonunf_none_state = 1,
  eNonunf_simple_scale_state = 2,
  eNonunf_simple_mask_state = 3,
  eNonunf_dark_nonunf_state = 4,
  eNonunf_dark_dcoffset_nonunf_state = 5
};

class Cnonunf {
 public:
  eNonunf_states m_eThe_State;
  Cstring m_sNonunf_key;
  int m_nMethod;
  float m_fScaleFactor;
  float m_fMinFactorLimit;
  float m_fMaxFactorLimit;
  float m_fNumerator;
  float m_fDenominator;
  int m_a4nBadFlag[4];
  float m_fBadFlag;
  float m_fMinRawPixOKValue;
  Cimage* m_poNonunfImage = nullptr;    // lent by the pool
  Cimage* m_poDarkImage = nullptr;      // lent by the pool
  Cimage* m_poDCoffsetImage = nullptr;  // lent by the pool
  float (Cnonunf::*m_prfNonunfFactor)(const int nPx0, const int nPx1);
  CImagePool* m_pImagePool = nullptr;
  // The names under which the three images were taken from the pool; they
  // are given back under these names.
  Cstring m_sNonunfPoolName;
  Cstring m_sDarkPoolName;
  Cstring m_sDCoffsetPoolName;

  static const Cstring ms_sNonunfStateUnknown;
  static const Cstring ms_sNonunfStateNone;
  static const Cstring ms_sNonunfStateSimpleScale;
  static const Cstring ms_sNonunfStateSimpleMask;
  static const Cstring ms_sNonunfStateDarkNonunf;
  static const Cstring ms_sNonunfStateDarkDCoffsetNonunf;
  static const Cstring ms_sNonunfType;
  static const Cstring ms_sNonunfInfo;
  static const Cstring ms_sNonunfKey;
  static const Cstring ms_sNonunfDenominator;
  static const Cstring ms_sNonunfNumerator;
  static const Cstring ms_sNonunfFlag1;
  static const Cstring ms_sNonunfFlag2;
  static const Cstring ms_sNonunfFlag3;
  static const Cstring ms_sNonunfFlag4;
  static int ms_nBadPixFlag;  // 2048
  static int ms_nSatPixFlag;  // 4096

  Cnonunf();
  explicit Cnonunf(const Cstring& sNonunfName);
  Cnonunf(const Cstring& sNonunfName, const Cstring& sDarkName);
  Cnonunf(const Cstring& sNonunfName, const Cstring& sDarkName, const Cstring& sDCoffsetName);
  Cnonunf(Cimage_header& oHeader, const Cstring& sPrefix);
  // A copy shares the pooled images and takes a reference of its own to
  // each, so that both objects give one back.
  Cnonunf(const Cnonunf& oOther);
  Cnonunf& operator=(const Cnonunf& oOther);
  ~Cnonunf();

  // Initial values; images held are given back to the pool.
  int nInitValues();
  int nInitValues(Cimage_header& oHeader, const Cstring& sPrefix);
  int nInitValues(const Cstring& sNonunfName, Cimage_header* poHeader);
  int nInitValues(const Cstring& sNonunfName, const Cstring& sDarkName);
  int nInitValues(const Cstring& sNonunfName, const Cstring& sDarkName,
                  const Cstring& sDCoffsetName);

  int nCorrectImage(Cimage* poImage);
  int nCorrect3Ddata(C3Ddata* po3Ddata, float* pfPerLayerFactors = nullptr);
  int nCorrectPixel(int nPx0, int nPx1, Cimage* poImage, float* pfValue,
                    bool bCheckBounds = true);
  bool bPixelIsBad(int nPx0, int nPx1);
  int nList();

  // Factor functions (installed in m_prfNonunfFactor).
  float fUnknownNonunfFactor(const int nPx0, const int nPx1);
  float fNoneNonunfFactor(const int nPx0, const int nPx1);
  float fSimpleNonunfFactor(const int nPx0, const int nPx1);
  float fDarkDenomNonunfFactor(const int nPx0, const int nPx1);
  float fDarkNumerNonunfFactor(const int nPx0, const int nPx1);
  float fGetMaskValue(const int nPx0, const int nPx1);
  float fGetNonunfFactor(const int nPx0, const int nPx1) {
    return (this->*m_prfNonunfFactor)(nPx0, nPx1);
  }

  bool bIsAvailable() const { return m_eThe_State != eNonunf_unknown_state; }
  float fGetBadFlag() const { return m_fBadFlag; }
  void vSetBadFlag(const float fBadFlag) { m_fBadFlag = fBadFlag; }
  void vSetMinRawPixOKValue(const float fValue) { m_fMinRawPixOKValue = fValue; }

 private:
  void vReleaseImages();
  void vCopyFrom(const Cnonunf& oOther);
  int nReadDarkNonunf(const Cstring& sNonunfName, const Cstring& sDarkName,
                      const Cstring* psDCoffsetName);
};
