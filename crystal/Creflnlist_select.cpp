// Reflection list: selection of reflections by typed comparisons and by
// short text expressions, per-field select bytes, and batch rejection.

#include <cstdio>
#include <cstring>
#include <vector>

#include "Creflnlist.h"
#include "pomrixlogic.h"

namespace {

// The mark given to excluded reflections: the select value plus one as a
// signed 8-bit value.
int nExcludeMark(const Creflnlist& oList) {
  // The byte read is the last one of the select array, behind the bytes of the fields. A stored 0
  // gives the mark 1; a stored 127 becomes 128 and wraps to -128, so the mark stays within the
  // signed 8-bit range.
  signed char c = static_cast<signed char>(oList.m_pcSelect[oList.m_nTotalFieldsPlus1 - 1]);
  return static_cast<int>(static_cast<signed char>(c + 1));
}

// Decodes a combined field code; false when a field lies outside 0..nCount-1.
bool bDecode(int nFI, int nCount, int* pnFI1, int* pnFI2, int* pnASMD) {
  // A code packs up to three numbers: the first field in the last three digits, the second field
  // in the thousands, the arithmetic operation in the millions. Code 2003001 gives operation 2,
  // first field 1 and second field (2003001 - 2000000 - 1) / 1000 = 3. A negative code returns
  // before the outputs are written, so callers must not use them after false.
  if (nFI < 0) return false;
  *pnASMD = nFI / 1000000;
  *pnFI1 = nFI % 1000;
  *pnFI2 = 0;
  if (*pnASMD > 0) {
    *pnFI2 = (nFI - 1000000 * *pnASMD - *pnFI1) / 1000;
    if (*pnFI2 < 0 || *pnFI2 >= nCount) return false;
  }
  // Operations run from 1 to 4 (add, subtract, multiply, divide) and 0 means a single field. The
  // callers treat what is left after 1, 2 and 3 as division, so a larger number must be stopped
  // here.
  return *pnFI1 >= 0 && *pnFI1 < nCount && *pnASMD <= 4;
}

// Prints only; the caller chooses the negative code it returns afterwards.
void vIllegal(const Cstring& sExpr) {
  printf("Creflnlist::nSelect(%s) is illegal!\n", sExpr.string());
}

bool bHasWildcard(const Cstring& s) { return s.contains('*') || s.contains('?'); }

}  // namespace

// Writes one field's select byte. The bytes lie in the order int, float, string: with 3 int and 5
// float fields, float field 2 uses byte 3 + 2 = 5 and string field 0 uses byte 8. Returns 0, -1
// for an unknown type or negative index, and -2 for an index beyond the fields of that type.
int Creflnlist::nSelectField(eReflnFieldType eType, int nSelectField, char cValue,
                             char* pcSelectIn) {
  // NULL selects the list's own array. An array from the caller must have the same layout and be
  // large enough for the computed position.
  if (pcSelectIn == NULL) pcSelectIn = m_pcSelect;
  if (eType == eReflnField_unknown_type || nSelectField < 0) return -1;
  int nPos;
  if (eType == eReflnField_int_type && nSelectField < m_nIntReflnFields)
    nPos = nSelectField;
  else if (eType == eReflnField_float_type && nSelectField < m_nFloatReflnFields)
    nPos = m_nIntReflnFields + nSelectField;
  else if (eType == eReflnField_Cstring_type && nSelectField < m_nCstringReflnFields)
    nPos = m_nIntReflnFields + m_nFloatReflnFields + nSelectField;
  else
    return -2;
  pcSelectIn[nPos] = cValue;
  return 0;
}

// Compares one float field, or two joined by arithmetic, with the test value and returns the
// number of matches, or -1 for a bad field code or operator. Reflections that do not match keep
// their present mark, so successive calls build up a combined selection.
int Creflnlist::nSelect(int nFI, const Cstring& sOperation, float fTestValue, bool bIncExc) {
  // The counter lives across calls, so the warning comes when the running total of zero divisors
  // reaches 100, not once per call.
  static int s0DivideCount = 0;
  int nFI1, nFI2, nASMD;
  if (!bDecode(nFI, m_nFloatReflnFields, &nFI1, &nFI2, &nASMD)) return -1;
  y_prbLOGIC_F_F prb;
  if (sOperation == ms_sOpEqual)
    prb = bEqual;
  else if (sOperation == ms_sOpNotEqual)
    prb = bNotEqual;
  else if (sOperation == ms_sOpLess)
    prb = bLess;
  else if (sOperation == ms_sOpGreater)
    prb = bGreater;
  else if (sOperation == ms_sOpGreaterEqual)
    prb = bGreaterEqual;
  else if (sOperation == ms_sOpLessEqual)
    prb = bLessEqual;
  else
    return -1;
  // Including writes 0 into the matching reflections and excluding writes the mark. It is computed
  // once, before the loop, since it is the same for the whole list.
  const int nMark = bIncExc ? 0 : nExcludeMark(*this);
  int nCount = 0;
  for (int n = 0; n < m_nNumReflns; n++) {
    Crefln* po = m_ppoTheReflns[n];
    float f = po->fGetField(nFI1);
    if (nASMD > 0) {
      float f2 = po->fGetField(nFI2);
      if (nASMD == 1) {
        f = f + f2;
      } else if (nASMD == 2) {
        f = f - f2;
      } else if (nASMD == 3) {
        f = f * f2;
      } else if (f2 == 0.0f) {
        // A zero divisor yields this small negative number, which still goes through the
        // comparison: a test "less than 0" matches such a reflection and "greater than 0" does
        // not. The integer overload skips the reflection instead.
        f = -0.0001f;
        if (++s0DivideCount == 100)
          printf("WARNING in Creflnlist::nSelect: divisor is 0 for at least 100 reflns!\n");
      } else {
        f = f / f2;
      }
    }
    if (prb(f, fTestValue)) {
      po->m_nSelect = nMark;
      nCount++;
    }
  }
  return nCount;
}

// Integer counterpart of the float overload, which also accepts the "and" and "or" operators. The
// results and the marking follow the same rules.
int Creflnlist::nSelect(int nFI, const Cstring& sOperation, int nTestValue, bool bIncExc) {
  int nFI1, nFI2, nASMD;
  if (!bDecode(nFI, m_nIntReflnFields, &nFI1, &nFI2, &nASMD)) return -1;
  y_prbLOGIC_N_N prb;
  if (sOperation == ms_sOpEqual)
    prb = bEqual;
  else if (sOperation == ms_sOpNotEqual)
    prb = bNotEqual;
  else if (sOperation == ms_sOpLess)
    prb = bLess;
  else if (sOperation == ms_sOpGreater)
    prb = bGreater;
  else if (sOperation == ms_sOpGreaterEqual)
    prb = bGreaterEqual;
  else if (sOperation == ms_sOpLessEqual)
    prb = bLessEqual;
  else if (sOperation == ms_sOpAnd)
    prb = bAnd;
  else if (sOperation == ms_sOpOr)
    prb = bOr;
  else
    return -1;
  const int nMark = bIncExc ? 0 : nExcludeMark(*this);
  int nCount = 0;
  for (int n = 0; n < m_nNumReflns; n++) {
    Crefln* po = m_ppoTheReflns[n];
    // 64-bit arithmetic: sums and products of two fields cannot overflow.
    long long v = po->nGetField(nFI1);
    if (nASMD > 0) {
      long long v2 = po->nGetField(nFI2);
      if (nASMD == 1) {
        v += v2;
      } else if (nASMD == 2) {
        v -= v2;
      } else if (nASMD == 3) {
        v *= v2;
      } else if (v2 == 0) {
        // A zero divisor never matches.
        continue;
      } else {
        // Integer division drops the fraction towards zero: 7 / 2 gives 3 and -7 / 2 gives -3.
        v /= v2;
      }
    }
    // The comparison takes an int, so a result outside that range is skipped and matches no
    // operator, not even "not equal". Example: 50000 * 50000 = 2500000000 exceeds 2147483647.
    if (v < INT32_MIN || v > INT32_MAX) continue;
    if (prb(static_cast<int>(v), nTestValue)) {
      po->m_nSelect = nMark;
      nCount++;
    }
  }
  return nCount;
}

int Creflnlist::nSelect(int nFI, const Cstring& sOperation, const Cstring& sTestValue,
                        bool bIncExc) {
  // Strings have no arithmetic, so the code must be a plain field index. A combined code starts at
  // 1000000, fails this range test and gives -1.
  if (nFI < 0 || nFI >= m_nCstringReflnFields) return -1;
  y_prbLOGIC_S_S prb;
  // Only equality and inequality use the pattern-aware comparisons; the four ordering operators
  // compare the text as it stands.
  if (sOperation == ms_sOpEqual)
    prb = bEqualRegular;
  else if (sOperation == ms_sOpNotEqual)
    prb = bNotEqualRegular;
  else if (sOperation == ms_sOpLess)
    prb = bLess;
  else if (sOperation == ms_sOpGreater)
    prb = bGreater;
  else if (sOperation == ms_sOpGreaterEqual)
    prb = bGreaterEqual;
  else if (sOperation == ms_sOpLessEqual)
    prb = bLessEqual;
  else
    return -1;
  const int nMark = bIncExc ? 0 : nExcludeMark(*this);
  int nCut = -1;
  Cstring sTest = sTestValue;
  // A trailing star turns the test into a prefix test. For "ab*" the cut is 2 and the test text
  // "ab", and each field value is cut to two characters before the comparison, so "abc" equals it.
  // The cut applies to the ordering operators as well.
  if (sTest.length() > 0 && sTest.GetAt(sTest.length() - 1) == '*') {
    nCut = sTest.length() - 1;
    sTest = sTest.before(nCut);
  }
  int nCount = 0;
  for (int n = 0; n < m_nNumReflns; n++) {
    Crefln* po = m_ppoTheReflns[n];
    Cstring sValue = po->sGetField(nFI);
    if (nCut >= 0) sValue = sValue.before(nCut);
    if (prb(sValue, sTest)) {
      po->m_nSelect = nMark;
      nCount++;
    }
  }
  return nCount;
}

// Parses one expression: a sign, a field name or two joined names, an operator and a value.
// Comparisons return the number of matches and assignments the number of reflections. Failures
// found here give -1 for bad syntax, -2 for an unusable value and -3 for a field that cannot be
// resolved.
int Creflnlist::nSelect(const Cstring& sCompareString) {
  // The two commands begin with '-', so they must be recognised before the sign is read as
  // "exclude".
  if (sCompareString == "-1to2") return nConvertFromAnom();
  int nReject = sCompareString.find("-rejectbatchid=");
  if (nReject >= 0) {
    // 15 is the length of "-rejectbatchid="; what follows it is the list of batches.
    Cstring sTemplate = sCompareString.from(nReject + 15);
    return nDeleteBatchID(sTemplate);
  }
  const char cSign = sCompareString.GetAt(0);
  if (cSign != '+' && cSign != '-') {
    vIllegal(sCompareString);
    return -1;
  }
  const bool bInclude = (cSign == '+');
  Cstring sRest = sCompareString.from(1);

  // The search takes the first operator of this table that occurs, not the leftmost in the text.
  // Longer operators therefore have to precede the ones they contain: in "nA>=5" the entry ">=" is
  // found at position 2 before "=" is tried, which would otherwise leave "nA>" as the name.
  static const char* const apcOps[] = {"==", ".EQ.", "!=", ".NE.", ">=", ".GE.", "<=",
                                       ".LE.", "&", ".AND.", "|", ".OR.", "+=", "-=",
                                       "*=", "/=", "=", "<", ".LT.", ">", ".GT."};
  int nOpPos = -1;
  Cstring sOp;
  for (const char* pcOp : apcOps) {
    int nPos = sRest.find(pcOp);
    // Position 0 is refused because a field name of at least one character must stand before the
    // operator.
    if (nPos >= 1) {
      nOpPos = nPos;
      sOp = pcOp;
      break;
    }
  }
  if (nOpPos < 0) {
    if (sRest == "nonaxial") {
      if (bInclude) {
        printf("WARNING +axes not supported!\n");
        return -1;
      }
      const int nMark = nExcludeMark(*this);
      int nCount = 0;
      for (int n = 0; n < m_nNumReflns; n++) {
        Crefln* po = m_ppoTheReflns[n];
        int nZeros = (po->nGetH() == 0) + (po->nGetK() == 0) + (po->nGetL() == 0);
        // A reflection on an axis has at least two zero indices and is kept: (0,0,4) has two.
        // (1,0,2) has one zero and gets the exclude mark.
        if (nZeros < 2) {
          po->m_nSelect = nMark;
          nCount++;
        }
      }
      return nCount;
    }
    printf("Comparison operator not found!\n");
    vIllegal(sCompareString);
    return -1;
  }
  Cstring sName = sRest.before(nOpPos);
  Cstring sValue = sRest.from(nOpPos + sOp.length());

  // An arithmetic sign after the first character joins two field names.
  int nASMD = 0;
  Cstring sName2;
  // The position in ms_sOpASMD plus one becomes the operation number, so the order of its
  // characters must agree with what the typed overloads do for 1 to 4. A sign at the very start of
  // the name does not count as a joint.
  for (int i = 0; i < 4; i++) {
    int nPos = sName.find(ms_sOpASMD.GetAt(i));
    if (nPos >= 1) {
      nASMD = i + 1;
      sName2 = sName.from(nPos + 1);
      sName = sName.before(nPos);
      break;
    }
  }

  eReflnFieldType eType;
  // The first letter of the name fixes the type. For other names the value decides: "5" is an int,
  // "5.0" and "1e3" are floats, "abc" is a string. The tests for '.', 'E' and 'e' are needed
  // because "%d" reads a leading 5 from "5.0" and reports success.
  char cFirst = sName.GetAt(0);
  int nValue = 0;
  float fValue = 0.0f;
  if (cFirst == 'n') {
    eType = eReflnField_int_type;
  } else if (cFirst == 'f') {
    eType = eReflnField_float_type;
  } else if (cFirst == 's') {
    eType = eReflnField_Cstring_type;
  } else if (sscanf(sValue.string(), "%d", &nValue) == 1 && !sValue.contains('.') &&
             !sValue.contains('E') && !sValue.contains('e')) {
    eType = eReflnField_int_type;
  } else if (sscanf(sValue.string(), "%f", &fValue) == 1) {
    eType = eReflnField_float_type;
  } else {
    eType = eReflnField_Cstring_type;
  }
  bool bReadOk;
  // A type fixed by the name's first letter has not had its value read yet, so the value is read
  // here for the final type. An empty string value is refused.
  if (eType == eReflnField_int_type)
    bReadOk = sscanf(sValue.string(), "%d", &nValue) == 1;
  else if (eType == eReflnField_float_type)
    bReadOk = sscanf(sValue.string(), "%f", &fValue) == 1;
  else
    bReadOk = sValue.length() > 0;
  if (!bReadOk) {
    vIllegal(sCompareString);
    return -2;
  }

  int nFI1 = nGetFieldIndex(sName, eType);
  int nFI = nFI1;
  if (nASMD > 0) {
    int nFI2 = nGetFieldIndex(sName2, eType);
    if (nFI2 < 0) {
      printf("Fieldname %s not found!\n", sName2.string());
      return -3;
    }
    // Builds the code that bDecode takes apart: fields 1 and 3 joined by operation 2 give 1 + 3000
    // + 2000000 = 2003001.
    nFI = nFI1 + 1000 * nFI2 + 1000000 * nASMD;
  }

  // The dotted spellings are mapped to the symbols here, so the tests below and the typed
  // overloads need to know only one form.
  if (sOp == ms_sOpEqual_Fortran)
    sOp = ms_sOpEqual;
  else if (sOp == ms_sOpNotEqual_Fortran)
    sOp = ms_sOpNotEqual;
  else if (sOp == ms_sOpGreaterEqual_Fortran)
    sOp = ms_sOpGreaterEqual;
  else if (sOp == ms_sOpLessEqual_Fortran)
    sOp = ms_sOpLessEqual;
  else if (sOp == ms_sOpLess_Fortran)
    sOp = ms_sOpLess;
  else if (sOp == ms_sOpGreater_Fortran)
    sOp = ms_sOpGreater;
  else if (sOp == ms_sOpAnd_Fortran)
    sOp = ms_sOpAnd;
  else if (sOp == ms_sOpOr_Fortran)
    sOp = ms_sOpOr;

  // Plain "=" is let through with an unknown name because it obtains the field through
  // nExpandGetField below. The other operators need an existing field to read.
  if (nFI1 < 0 && sOp != ms_sOpSetEqual) {
    vIllegal(sCompareString);
    return -3;
  }

  if (sOp == ms_sOpSetEqual) {
    int nField = nExpandGetField(sName, eType);
    if (nField < 0) {
      vIllegal(sCompareString);
      return -3;
    }
    // Assignments write to each reflection of the list whatever its select mark, and the leading
    // sign has no influence on them.
    for (int n = 0; n < m_nNumReflns; n++) {
      Crefln* po = m_ppoTheReflns[n];
      if (eType == eReflnField_int_type)
        po->vSetField(nField, nValue);
      else if (eType == eReflnField_float_type)
        po->vSetField(nField, fValue);
      else
        po->vSetField(nField, sValue);
    }
    return m_nNumReflns;
  }

  if (sOp == ms_sOpAddEqual || sOp == ms_sOpSubEqual || sOp == ms_sOpMulEqual ||
      sOp == ms_sOpDivEqual) {
    // The assignments name one field; a combined name or a zero divisor is
    // refused.
    if (nASMD > 0) {
      vIllegal(sCompareString);
      return -3;
    }
    const bool bDiv = (sOp == ms_sOpDivEqual);
    // For strings only joining is defined, so "*=" and "/=" are refused.
    if (eType == eReflnField_Cstring_type && (bDiv || sOp == ms_sOpMulEqual)) {
      vIllegal(sCompareString);
      return -2;
    }
    if (bDiv && ((eType == eReflnField_int_type && nValue == 0) ||
                 (eType == eReflnField_float_type && fValue == 0.0f))) {
      vIllegal(sCompareString);
      return -2;
    }
    for (int n = 0; n < m_nNumReflns; n++) {
      Crefln* po = m_ppoTheReflns[n];
      if (eType == eReflnField_int_type) {
        long long v = po->nGetField(nFI1);
        if (sOp == ms_sOpAddEqual)
          v += nValue;
        else if (sOp == ms_sOpSubEqual)
          v -= nValue;
        else if (sOp == ms_sOpMulEqual)
          v *= nValue;
        else
          v /= nValue;
        // The 64-bit result is reduced to its low 32 bits before it is stored, so 2147483647 += 1
        // stores -2147483648.
        po->vSetField(nFI1, static_cast<int>(static_cast<uint32_t>(v)));
      } else if (eType == eReflnField_float_type) {
        float f = po->fGetField(nFI1);
        if (sOp == ms_sOpAddEqual)
          f += fValue;
        else if (sOp == ms_sOpSubEqual)
          f -= fValue;
        else if (sOp == ms_sOpMulEqual)
          f *= fValue;
        else
          f /= fValue;
        po->vSetField(nFI1, f);
      } else {
        Cstring sOld = po->sGetField(nFI1);
        // For strings the two operators choose the side: with the field "ab" and the value "x",
        // "+=" stores "xab" and "-=" stores "abx".
        po->vSetField(nFI1, (sOp == ms_sOpAddEqual) ? sValue + sOld : sOld + sValue);
      }
    }
    return m_nNumReflns;
  }

  if (eType == eReflnField_int_type) return nSelect(nFI, sOp, nValue, bInclude);
  if (eType == eReflnField_float_type) return nSelect(nFI, sOp, fValue, bInclude);
  return nSelect(nFI, sOp, sValue, bInclude);
}

// Deletes the reflections whose batch matches a comma-separated list of names, wildcard patterns
// and low-high ranges. Returns 0 on success, not a count, and -1 without a batch field or for a
// bad range.
int Creflnlist::nDeleteBatchID(Cstring& rsBatchIDTemplate) {
  const int nFI = m_nFI_sBatch;
  if (nFI < 0) return -1;
  // The extra entry keeps the array non-empty even for an empty list.
  std::vector<int> anFlags(static_cast<size_t>(m_nNumReflns) + 1, 0);
  Cstring sRest = rsBatchIDTemplate;
  while (sRest.length() > 0) {
    int nComma = sRest.find(',');
    Cstring sItem = (nComma >= 0) ? sRest.before(nComma) : sRest;
    sRest = (nComma >= 0) ? sRest.from(nComma + 1) : Cstring("");
    // An empty item ends the parsing: "12,,14" flags batch 12 only, and a trailing comma does no
    // harm.
    if (sItem.length() == 0) break;
    int nDash = sItem.find('-');
    if (nDash < 0) {
      bool bPattern = bHasWildcard(sItem);
      for (int n = 0; n < m_nNumReflns; n++) {
        Cstring sBatch = m_ppoTheReflns[n]->sGetField(nFI);
        if (bPattern ? sBatch.bRegularMatch(sItem) : (sBatch == sItem)) anFlags[n] = 1;
      }
    } else {
      Cstring sLow = sItem.before(nDash);
      Cstring sHigh = sItem.from(nDash + 1);
      // The return comes before the deletion, so a bad range leaves the list unchanged even when
      // earlier items have already set flags.
      if (bHasWildcard(sLow) || bHasWildcard(sHigh)) {
        printf("ERROR, no wildcards allowed in a sBatch RANGE specification!\n");
        return -1;
      }
      for (int n = 0; n < m_nNumReflns; n++) {
        const char* pc = m_ppoTheReflns[n]->pcGetField(nFI);
        // Both ends are inclusive and the order is that of characters, not numbers: the range
        // 10-20 takes "15" and also "1500", but not "9".
        if (std::strcmp(sLow.string(), pc) <= 0 && std::strcmp(pc, sHigh.string()) <= 0)
          anFlags[n] = 1;
      }
    }
  }
  // Deleting waits until the whole template is read, because the flags are addressed by position
  // and removing reflections earlier would shift the positions.
  nDelete(1, anFlags.data());
  return 0;
}
