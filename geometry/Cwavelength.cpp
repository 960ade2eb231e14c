// Wavelength list: construction, header reading and writing, the
// K-alpha doublet expansion and the listing.
#include "Cwavelength.h"

#include <cstdio>
#include <iostream>
#include <vector>

// Holds a source's wavelengths in one owned float array and moves them to and from an image
// header. The constructors first reset the fields, then fill the array from their arguments or
// from the header, and all but the default one end in nVerifyKa1Ka2Information, which may grow one
// value to three. The header form is a count followed by that many values, and the constructor and
// nUpdateHeader share it. m_nAlloc is the element count the other methods rely on, so it must
// change together with the array.
const Cstring Cwavelength::ms_sWavelength("WAVELENGTH");
const Cstring Cwavelength::ms_sWavelengthKey("WAVELENGTH_KEY");

const float Cwavelength::ms_afKnownKa1Ka2Values[9] = {
    1.5405f,  1.5443f,   // copper
    0.70926f, 0.71354f,  // molybdenum
    1.936f,   1.9399f,   // iron
    2.2896f,  2.2935f,   // chromium
    0.0f};

float Cwavelength::fChecked(float fLambda) {
  if (fLambda <= 0.0f) {
    std::printf("\n\n\nERROR - wavelength <= 0.0! Reset to to 1 Angstrom!\n\n\n");
    std::fflush(stdout);
    return 1.0f;
  }
  return fLambda;
}

void Cwavelength::vFree() {
  delete[] m_pfWavelength;
  m_pfWavelength = nullptr;
  m_nAlloc = 0;
}

// The pointer is set to null without a delete[], so a constructor must call this before it
// allocates.
int Cwavelength::nInitValues() {
  m_eThe_Type = eWavelength_unknown_type;
  m_nAlloc = 0;
  m_pfWavelength = nullptr;
  m_sInputUnits = "unknown";
  m_bA1A2Check = true;
  return 0;
}

// Holds one 0.0 as a placeholder while the type stays unknown; the doublet table is not consulted.
Cwavelength::Cwavelength() {
  nInitValues();
  m_pfWavelength = new float[1];
  m_pfWavelength[0] = 0.0f;
  m_nAlloc = 1;
}

Cwavelength::Cwavelength(float fLambda) {
  nInitValues();
  m_eThe_Type = eWavelength_single_type;
  m_pfWavelength = new float[1];
  m_pfWavelength[0] = fLambda;
  m_nAlloc = 1;
  nVerifyKa1Ka2Information();
}

Cwavelength::Cwavelength(int nNum, const float* pfLambda) {
  nInitValues();
  m_eThe_Type = (nNum == 1) ? eWavelength_single_type : eWavelength_multiple_type;
  if (nNum > 0 && pfLambda) {
    m_pfWavelength = new float[static_cast<size_t>(nNum)];
    for (int i = 0; i < nNum; ++i) m_pfWavelength[i] = fChecked(pfLambda[i]);
    m_nAlloc = nNum;
  }
  nVerifyKa1Ka2Information();
}

Cwavelength::Cwavelength(Cimage_header& oHeader, Cstring sPrefix, bool bA1A2Check) {
  nInitValues();
  m_bA1A2Check = bA1A2Check;
  if (!oHeader.bIsAvailable()) {
    std::printf("Cwavelength ERROR: image header is not valid.  Cannot construct wavelength!\n");
  } else if (oHeader.bKeywordExists(sPrefix + ms_sWavelengthKey)) {
    std::printf("Cscan ERROR: cannot use database key yet!\n");
  } else {
    const Cstring sKey = sPrefix + ms_sWavelength;
    float a2fFirst[2] = {0.0f, 0.0f};
    // The count and first value are read together, which is enough for a single wavelength: "1
    // 1.5418" gives fCount 1 and the value 1.5418.
    if (oHeader.nGetWholeArray(sKey, 2, a2fFirst) == 0) {
      const float fCount = a2fFirst[0];
      if (fCount >= 1.0f && fCount < 2.0f) {
        m_eThe_Type = eWavelength_single_type;
        nSetWavelength(a2fFirst[1]);
      } else {
        // A count read from the header is trusted only as far as the text
        // can hold that many numbers.
        Cstring sValue;
        oHeader.nGetValue(sKey, &sValue);
        if (fCount < 1.0f || fCount > static_cast<float>(sValue.length())) {
          std::printf("Cwavelength ERROR: invalid wavelength count in %s keyword!\n",
                      sKey.string());
        } else {
          const int nCount = static_cast<int>(fCount);
          // One extra element holds the count, which data() + 1 skips below: "3 0.9 1.0 1.1" is
          // read as four floats and stored as three.
          std::vector<float> vecValues(static_cast<size_t>(nCount) + 1, 0.0f);
          if (oHeader.nGetWholeArray(sKey, nCount + 1, vecValues.data()) == 0) {
            m_eThe_Type = eWavelength_multiple_type;
            nSetWavelengths(nCount, vecValues.data() + 1);
          }
        }
      }
    }
  }
  // If nothing was read, m_nAlloc is still 0 and this returns at once.
  nVerifyKa1Ka2Information();
}

Cwavelength::~Cwavelength() { vFree(); }

// The value is stored in either case; 1 only reports that the type is not single, so the type has
// to be set before the call.
int Cwavelength::nSetWavelength(float fLambda) {
  if (!m_pfWavelength) {
    m_pfWavelength = new float[1];
    m_nAlloc = 1;
  }
  m_pfWavelength[0] = fChecked(fLambda);
  return (m_eThe_Type == eWavelength_single_type) ? 0 : 1;
}

int Cwavelength::nSetWavelengths(int nNum, const float* pfLambda) {
  // A null list is accepted only with a count of 0; a refused call returns before anything
  // changes.
  if (nNum < 0 || (nNum > 0 && !pfLambda)) return 1;
  if (!m_pfWavelength || nNum >= m_nAlloc) {
    vFree();
    if (nNum > 0) m_pfWavelength = new float[static_cast<size_t>(nNum)];
    m_nAlloc = nNum;
  }
  for (int i = 0; i < nNum; ++i) m_pfWavelength[i] = fChecked(pfLambda[i]);
  return 0;
}

int Cwavelength::nVerifyKa1Ka2Information() {
  if (!m_bA1A2Check || m_nAlloc != 1 || !m_pfWavelength) return 0;
  const double dW = m_pfWavelength[0];
  for (int i = 0; ms_afKnownKa1Ka2Values[i] != 0.0f; i += 2) {
    const float fA = ms_afKnownKa1Ka2Values[i];
    const float fB = ms_afKnownKa1Ka2Values[i + 1];
    if (fA - 0.0001 <= dW && dW <= fB + 0.0001) {
      // Saved first because vFree deletes the array it comes from.
      const float fW = m_pfWavelength[0];
      vFree();
      m_pfWavelength = new float[3];
      m_pfWavelength[0] = fW;
      m_pfWavelength[1] = fA;
      m_pfWavelength[2] = fB;
      m_nAlloc = 3;
      break;
    }
  }
  return 0;
}

// Writes m_nAlloc and then the values. An expanded single wavelength goes out with count 3, so
// reading it back gives the multiple type.
int Cwavelength::nUpdateHeader(Cimage_header* poHeader, const Cstring& sPre) {
  if (!poHeader) return -1;
  std::vector<float> vecValues(static_cast<size_t>(m_nAlloc) + 1);
  vecValues[0] = static_cast<float>(m_nAlloc);
  for (int i = 0; i < m_nAlloc; ++i) vecValues[static_cast<size_t>(i) + 1] = m_pfWavelength[i];
  return poHeader->nReplaceValue(sPre + ms_sWavelength, m_nAlloc + 1, vecValues.data(), 6);
}

int Cwavelength::nList(int /*nFlag*/) {
  if (m_eThe_Type == eWavelength_single_type)
    std::cout << "  Single wavelength: " << fGetWavelength(0) << std::endl;
  else if (m_eThe_Type == eWavelength_multiple_type)
    std::cout << " Multiple wavelengths: " << std::endl;
  else
    std::cout << " Wavelength:      " << "UNKNOWN!" << std::endl;
  return 0;
}
