// One reflection: fields in schema order and their export into a header.

#include "Crefln.h"

#include "Cimage_header.h"

Crefln::Crefln(int nH, int nK, int nL) {
  nAddIntField(Cstring("nH"), nH);
  nAddIntField(Cstring("nK"), nK);
  nAddIntField(Cstring("nL"), nL);
  nAddFloatField(Cstring("fIntensity"), -999.0f);
  nAddFloatField(Cstring("fSigmaI"), -999.0f);
}

int Crefln::nAddIntField(const Cstring& sName, int nValue) {
  m_asIntNames.push_back(sName);
  m_anIntValues.push_back(nValue);
  return static_cast<int>(m_anIntValues.size()) - 1;
}

int Crefln::nAddFloatField(const Cstring& sName, float fValue) {
  m_asFloatNames.push_back(sName);
  m_afFloatValues.push_back(fValue);
  return static_cast<int>(m_afFloatValues.size()) - 1;
}

int Crefln::nAddStringField(const Cstring& sName, const Cstring& sValue) {
  m_asStringNames.push_back(sName);
  m_asStringValues.push_back(sValue);
  return static_cast<int>(m_asStringValues.size()) - 1;
}

int Crefln::nUpdateHeader(Cimage_header* poHeader, const Cstring& sPre) {
  if (poHeader == nullptr) return 1;
  int nStat = 0;
  for (size_t i = 0; i < m_anIntValues.size() && i < m_asIntNames.size(); i++) {
    nStat = poHeader->nReplaceValue(sPre + m_asIntNames[i], m_anIntValues[i]);
    if (nStat != 0) return nStat;
  }
  for (size_t i = 0; i < m_afFloatValues.size() && i < m_asFloatNames.size(); i++) {
    nStat = poHeader->nReplaceValue(sPre + m_asFloatNames[i], m_afFloatValues[i]);
    if (nStat != 0) return nStat;
  }
  for (size_t i = 0; i < m_asStringValues.size() && i < m_asStringNames.size(); i++) {
    nStat = poHeader->nReplaceValue(sPre + m_asStringNames[i], m_asStringValues[i]);
    if (nStat != 0) return nStat;
  }
  return 0;
}
