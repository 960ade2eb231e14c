// The wavelength list of an X-ray source: one wavelength, several, or
// unknown.  Read from and written to an image header under a keyword
// prefix ("SOURCE_" for the source's own list).  A single wavelength that
// falls within a known K-alpha1/K-alpha2 doublet is expanded into three
// values: the given one, K-alpha1 and K-alpha2.  Wavelengths are in
// Angstrom and never stored as 0 or less.
#pragma once

#include "Cimage_header.h"
#include "Cstring.h"

enum eWavelength_types {
  eWavelength_unknown_type = 0,
  eWavelength_single_type = 1,
  eWavelength_multiple_type = 2,
  eWavelength_spectrum_type = 3
};

class Cwavelength {
 public:
  eWavelength_types m_eThe_Type;
  int m_nAlloc;            // number of wavelengths held
  float* m_pfWavelength;   // owned, m_nAlloc values
  Cstring m_sInputUnits;   // "unknown"
  bool m_bA1A2Check;       // expand a single wavelength from the doublet table

  static const Cstring ms_sWavelength;     // "WAVELENGTH"
  static const Cstring ms_sWavelengthKey;  // "WAVELENGTH_KEY"
  // Pairs (K-alpha1, K-alpha2) in Angstrom, ended by a single 0.
  static const float ms_afKnownKa1Ka2Values[9];

  Cwavelength();
  explicit Cwavelength(float fLambda);
  Cwavelength(int nNum, const float* pfLambda);
  Cwavelength(Cimage_header& oHeader, Cstring sPrefix, bool bA1A2Check = true);
  ~Cwavelength();
  // The list is owned; the object is not copied.
  Cwavelength(const Cwavelength&) = delete;
  Cwavelength& operator=(const Cwavelength&) = delete;

  int nInitValues();
  int nSetWavelength(float fLambda);
  int nSetWavelengths(int nNum, const float* pfLambda);
  int nVerifyKa1Ka2Information();
  int nUpdateHeader(Cimage_header* poHeader, const Cstring& sPre);
  int nList(int nFlag = 0);

  float fGetWavelength(int n = 0) const {
    return (n >= 0 && n < m_nAlloc && m_pfWavelength) ? m_pfWavelength[n] : 0.0f;
  }

 private:
  void vFree();
  // A value of 0 or less becomes 1.0 after the reset message.
  static float fChecked(float fLambda);
};
