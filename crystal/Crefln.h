// One reflection: its int, float and string field values with their names.
//
// This is the record in the form the image model needs: the fields in
// schema order (ints, floats, strings) and their export into an image
// header.
#pragma once

#include <vector>

#include "Cstring.h"

class Cimage_header;

class Crefln {
 public:
  // Field names and values in schema order.  A new record has the fields
  // "nH", "nK", "nL" (0) and "fIntensity", "fSigmaI" (-999.0).
  std::vector<Cstring> m_asIntNames;
  std::vector<int> m_anIntValues;
  std::vector<Cstring> m_asFloatNames;
  std::vector<float> m_afFloatValues;
  std::vector<Cstring> m_asStringNames;
  std::vector<Cstring> m_asStringValues;
  int m_nSelect = 0;

  Crefln(int nH = 0, int nK = 0, int nL = 0);

  // Adds a field of each kind (name and value); returns its index.
  int nAddIntField(const Cstring& sName, int nValue);
  int nAddFloatField(const Cstring& sName, float fValue);
  int nAddStringField(const Cstring& sName, const Cstring& sValue);

  int nGetH() const { return m_anIntValues[0]; }
  int nGetK() const { return m_anIntValues[1]; }
  int nGetL() const { return m_anIntValues[2]; }

  // Writes every field into the header as sPre followed by the field's name
  // (ints, then floats, then strings), stopping at the first failure;
  // returns that status, 0 when all succeed.
  int nUpdateHeader(Cimage_header* poHeader, const Cstring& sPre);
};
