// CGonioShadow and its shapes: parsing, limits, moving and erasing.

#include "CGonioShadow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pomrixint.h"
#include "pomrixsys_repeats.h"

namespace {

// Position n of the description, 0 when the description is shorter.
double dAt(const std::vector<double>* pda, size_t n) {
  return (pda != nullptr && n < pda->size()) ? (*pda)[n] : 0.0;
}

// Largest magnitude a description value may have: coordinates, angles,
// distances and pixel sizes all lie far inside it, and the X ranges of the
// shapes start from it.
const double s_dMaxShadowValue = 999999.0;

// Most full turns a shape is wrapped by; a shape farther away than that
// lies nowhere near any image.
const double s_dMaxWrapTurns = 1000.0;

// Largest magnitude of a scale factor from reference to image pixels.  A
// shape scaled further lies only where the rounding of its coordinates puts
// it, to within more than a pixel's precision at the far side of a wrap.
const double s_dMaxPixelScale = 100000.0;

}  // namespace

// ---------------------------------------------------------------------------
// Wrapping around the turn
// ---------------------------------------------------------------------------

CShadowWrap::CShadowWrap(double dPixelsPerDegree, double dScale, double dImageWidth)
    : m_bWraps(dPixelsPerDegree > 20.0 && dPixelsPerDegree < 23.0),
      m_dW(7980.0 * dScale),
      m_dU(4600.0 * dScale),
      m_dE((dImageWidth == 2800.0 * dScale) ? -1800.0 * dScale : 0.0) {}

namespace {

// Bound on the distance between x + n d computed in one step and the value
// that n additions of d, each rounded, leave: every addition rounds by half
// a unit of the last place of a value no larger than |x| + n |d|.
double dRepeatBound(double dX, double dD, long n) {
  const double dReach = std::fabs(dX) + static_cast<double>(n + 1) * std::fabs(dD);
  return static_cast<double>(n + 2) * std::ldexp(dReach, -52);
}

}  // namespace

double CShadowWrap::dRepeated(std::vector<double>& vecSums, double dStart, double dStep, long n) {
  if (vecSums.empty()) vecSums.push_back(dStart);
  while (static_cast<long>(vecSums.size()) <= n) vecSums.push_back(vecSums.back() + dStep);
  return vecSums[static_cast<size_t>(n)];
}

bool CShadowWrap::bCounts(double dLo, double dHi, long* plUp, long* plDown) const {
  // The first loop adds W while both ends lie below 0; the number of its
  // rounds is the smaller number that lifts one end to 0 or beyond.
  long lUp = 0;
  double dLoUp = dLo, dHiUp = dHi, dBoundUp = 0.0;
  if (dLo < 0.0 && dHi < 0.0) {
    lUp = static_cast<long>(std::ceil(-std::max(dLo, dHi) / m_dW));
    if (lUp < 1) lUp = 1;
    for (const double dX : {dLo, dHi}) {
      const long n = lUp - 1;
      if (!(dX + static_cast<double>(n) * m_dW < -dRepeatBound(dX, m_dW, n))) return false;
    }
    dLoUp = dLo + static_cast<double>(lUp) * m_dW;
    dHiUp = dHi + static_cast<double>(lUp) * m_dW;
    dBoundUp = std::max(dRepeatBound(dLo, m_dW, lUp), dRepeatBound(dHi, m_dW, lUp));
    if (!(dLoUp >= dBoundUp || dHiUp >= dBoundUp)) return false;
  }
  // The second loop subtracts W while both ends lie at U or beyond.
  long lDown = 0;
  if (lUp > 0) {
    // Both ends lie below W now, so it runs once at most.
    const bool bBoth = dLoUp - dBoundUp >= m_dU && dHiUp - dBoundUp >= m_dU;
    if (!bBoth && !(dLoUp + dBoundUp < m_dU || dHiUp + dBoundUp < m_dU)) return false;
    lDown = bBoth ? 1 : 0;
  } else if (dLo >= m_dU && dHi >= m_dU) {
    lDown = static_cast<long>(std::floor((std::min(dLo, dHi) - m_dU) / m_dW)) + 1;
    if (lDown < 1) lDown = 1;
    for (const double dX : {dLo, dHi}) {
      const long n = lDown - 1;
      if (!(dX - static_cast<double>(n) * m_dW - dRepeatBound(dX, m_dW, n) >= m_dU)) return false;
    }
    bool bBelow = false;
    for (const double dX : {dLo, dHi}) {
      const double dAt = dX - static_cast<double>(lDown) * m_dW;
      bBelow = bBelow || dAt + dRepeatBound(dX, m_dW, lDown) < m_dU;
    }
    if (!bBelow) return false;
  }
  *plUp = lUp;
  *plDown = lDown;
  return true;
}

bool CShadowWrap::bOffset(double dLo, double dHi, double* pdOffset) {
  *pdOffset = 0.0;
  if (!std::isfinite(dLo) || !std::isfinite(dHi)) return false;
  if (!m_bWraps) return true;
  // A period of 0 (scale 0) cannot move anything.
  if (!(m_dW > 0.0) || !std::isfinite(m_dW)) {
    *pdOffset = m_dE;
    return true;
  }
  const double dFar = std::fabs(dLo) > std::fabs(dHi) ? std::fabs(dLo) : std::fabs(dHi);
  if (dFar / m_dW > s_dMaxWrapTurns) return false;
  // The loops below, run as written, are the definition; the counts come
  // from the quotients wherever rounding cannot change them.
  long lUp = 0, lDown = 0;
  if (!bCounts(dLo, dHi, &lUp, &lDown)) {
    while (dLo < 0.0 && dHi < 0.0) {
      ++lUp;
      dLo += m_dW;
      dHi += m_dW;
    }
    while (dLo >= m_dU && dHi >= m_dU) {
      ++lDown;
      dLo -= m_dW;
      dHi -= m_dW;
    }
  }
  *pdOffset = dRepeated(m_vecUp, m_dE, m_dW, lUp) + dRepeated(m_vecDown, 0.0, -m_dW, lDown);
  return true;
}

// ---------------------------------------------------------------------------
// Free functions
// ---------------------------------------------------------------------------

bool bIsShadowAngleInRange(double dAngleValue) {
  return dAngleValue >= -360.0 && dAngleValue <= 360.0;
}

void vCheckTransformAngleValue(double& dAngleValue) {
  if (dAngleValue >= 0.0 && dAngleValue <= 360.0) return;
  if (dAngleValue >= -360.0 && dAngleValue < 0.0) {
    dAngleValue += 360.0;
    return;
  }
  vPrintRepeatable("\nInvalid shadow angle value%g\n", dAngleValue);
}

int nPointInPolygon(int nPoints, double* xp, double* yp, double x, double y) {
  bool bInside = false;
  for (int i = 0, j = nPoints - 1; i < nPoints; j = i++) {
    if (((yp[i] <= y && y < yp[j]) || (yp[j] <= y && y < yp[i])) &&
        x < xp[i] + (xp[j] - xp[i]) * (y - yp[i]) / (yp[j] - yp[i]))
      bInside = !bInside;
  }
  return bInside ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Shapes
// ---------------------------------------------------------------------------

CGonioShadowGeometry::CGonioShadowGeometry(std::vector<double>* pdaShadowInfo,
                                           double* daImagePixelSize)
    : m_dOmegaOffset(dAt(pdaShadowInfo, 7)),
      m_dPixelsPerDegree(dAt(pdaShadowInfo, 8)),
      m_dPixelScaleFactor_0(1.0),
      m_dPixelScaleFactor_1(1.0) {
  if (daImagePixelSize != nullptr) {
    if (daImagePixelSize[0] != 0.0)
      m_dPixelScaleFactor_0 = dAt(pdaShadowInfo, 13) / daImagePixelSize[0];
    if (daImagePixelSize[1] != 0.0)
      m_dPixelScaleFactor_1 = dAt(pdaShadowInfo, 14) / daImagePixelSize[1];
  }
}

CPolygonGonioShadowGeometry::CPolygonGonioShadowGeometry(std::vector<double>* pdaShadowInfo,
                                                         double* daImagePixelSize)
    : CGonioShadowGeometry(pdaShadowInfo, daImagePixelSize) {
  long nK = static_cast<long>(pdaShadowInfo->size()) - 15;
  if (nK % 2 != 0 || nK <= 5) return;
  m_nNumberOfVertices = static_cast<int>(nK / 2);
  m_pdVertice_X_Coords = new double[m_nNumberOfVertices];
  m_pdVertice_Y_Coords = new double[m_nNumberOfVertices];
  m_pdRotated_Vertice_X_Coords = new double[m_nNumberOfVertices];
  for (int i = 0; i < m_nNumberOfVertices; i++) {
    m_pdVertice_X_Coords[i] = (*pdaShadowInfo)[15 + 2 * i] * m_dPixelScaleFactor_0;
    m_pdVertice_Y_Coords[i] = (*pdaShadowInfo)[16 + 2 * i] * m_dPixelScaleFactor_1;
    m_pdRotated_Vertice_X_Coords[i] = m_pdVertice_X_Coords[i];
  }
}

CPolygonGonioShadowGeometry::~CPolygonGonioShadowGeometry() {
  delete[] m_pdVertice_X_Coords;
  delete[] m_pdVertice_Y_Coords;
  delete[] m_pdRotated_Vertice_X_Coords;
}

bool CPolygonGonioShadowGeometry::bIsAvailable() {
  return m_pdVertice_X_Coords != nullptr && m_pdVertice_Y_Coords != nullptr &&
         m_pdRotated_Vertice_X_Coords != nullptr && m_nNumberOfVertices >= 3;
}

bool CPolygonGonioShadowGeometry::bRotate(double dRotationOffset, double dImageWidth) {
  double dShift = (m_dOmegaOffset - dRotationOffset) * m_dPixelsPerDegree * m_dPixelScaleFactor_0;
  double dLo = 999999.0, dHi = -999999.0;
  for (int i = 0; i < m_nNumberOfVertices; i++) {
    m_pdRotated_Vertice_X_Coords[i] = m_pdVertice_X_Coords[i] + dShift;
    if (m_pdRotated_Vertice_X_Coords[i] < dLo) dLo = m_pdRotated_Vertice_X_Coords[i];
    if (m_pdRotated_Vertice_X_Coords[i] > dHi) dHi = m_pdRotated_Vertice_X_Coords[i];
  }
  double dOffset = 0.0;
  CShadowWrap oWrap(m_dPixelsPerDegree, m_dPixelScaleFactor_0, dImageWidth);
  if (!oWrap.bOffset(dLo, dHi, &dOffset)) return false;
  if (dOffset != 0.0)
    for (int i = 0; i < m_nNumberOfVertices; i++) m_pdRotated_Vertice_X_Coords[i] += dOffset;
  return true;
}

CCircularGonioShadowGeometry::CCircularGonioShadowGeometry(std::vector<double>* pdaShadowInfo,
                                                           double* daImagePixelSize)
    : CGonioShadowGeometry(pdaShadowInfo, daImagePixelSize) {
  if (pdaShadowInfo->size() < 19) return;
  if (m_dPixelScaleFactor_0 != m_dPixelScaleFactor_1)
    vPrintRepeatable("\n Error applying circular shadow. Problem with scaling\n");
  m_dCenter_X_Coord = (*pdaShadowInfo)[15] * m_dPixelScaleFactor_0;
  m_dCenter_Y_Coord = (*pdaShadowInfo)[16] * m_dPixelScaleFactor_1;
  m_dRotated_Center_X_Coord = m_dCenter_X_Coord;
  double dR1 = (*pdaShadowInfo)[17] * m_dPixelScaleFactor_0;
  double dR2 = (*pdaShadowInfo)[18] * m_dPixelScaleFactor_0;
  m_dInnerRadius = dR1 < dR2 ? dR1 : dR2;
  m_dOuterRadius = dR1 < dR2 ? dR2 : dR1;
}

bool CCircularGonioShadowGeometry::bIsAvailable() { return m_dInnerRadius < m_dOuterRadius; }

bool CCircularGonioShadowGeometry::bRotate(double dRotationOffset, double dImageWidth) {
  double dShift = (m_dOmegaOffset - dRotationOffset) * m_dPixelsPerDegree * m_dPixelScaleFactor_0;
  m_dRotated_Center_X_Coord = m_dCenter_X_Coord + dShift;
  double dHi = m_dRotated_Center_X_Coord;
  if (dHi > 999999.0) dHi = 999999.0;
  double dLo = dHi - m_dInnerRadius;
  double dOffset = 0.0;
  CShadowWrap oWrap(m_dPixelsPerDegree, m_dPixelScaleFactor_0, dImageWidth);
  if (!oWrap.bOffset(dLo, dHi, &dOffset)) return false;
  m_dRotated_Center_X_Coord += dOffset;
  return true;
}

// ---------------------------------------------------------------------------
// CGonioShadow
// ---------------------------------------------------------------------------

CGonioShadow::CGonioShadow(Cstring& strShadowInfo, double* daPixelSize) {
  Cstring sCopy = strShadowInfo;
  bReadData(sCopy, daPixelSize);
}

CGonioShadow::~CGonioShadow() {
  delete m_poShadowGeometry;
  m_poShadowGeometry = nullptr;
}

bool CGonioShadow::bReadData(Cstring strShadowInfo, double* daPixelSize) {
  m_daShadowInfo.clear();
  delete m_poShadowGeometry;
  m_poShadowGeometry = nullptr;
  std::vector<Cstring> vecTokens;
  strShadowInfo.nListToVector(vecTokens, " ");
  for (const Cstring& s : vecTokens) {
    if (s.length() == 0) continue;
    const double dValue = atof(s.string());
    // A value that is not finite or lies beyond any coordinate, angle or
    // size of a shadow would make the shape meaningless (and its wrapping
    // around the turn endless): the whole description is refused.
    if (!std::isfinite(dValue) || std::fabs(dValue) > s_dMaxShadowValue) {
      vPrintRepeatable("WARNING goniometer shadow refused, value %s is out of range!\n",
                       s.string());
      m_daShadowInfo.clear();
      return false;
    }
    m_daShadowInfo.push_back(dValue);
  }
  if (m_daShadowInfo.empty()) return false;
  // A description too short for the base values builds no shape.
  if (m_daShadowInfo.size() < 15) return true;
  int nType = nTruncToInt(m_daShadowInfo[0]);
  if (nType == 0)
    m_poShadowGeometry = new CPolygonGonioShadowGeometry(&m_daShadowInfo, daPixelSize);
  else if (nType == 1)
    m_poShadowGeometry = new CCircularGonioShadowGeometry(&m_daShadowInfo, daPixelSize);
  // A scale far beyond any pair of pixel sizes would put the shape where
  // the rounding of its coordinates decides: it builds no shape.
  if (m_poShadowGeometry != nullptr) {
    for (const double dScale :
         {m_poShadowGeometry->m_dPixelScaleFactor_0, m_poShadowGeometry->m_dPixelScaleFactor_1}) {
      if (!(std::fabs(dScale) > s_dMaxPixelScale)) continue;
      vPrintRepeatable("WARNING goniometer shadow refused, pixel scale factor %g is beyond %g!\n",
                       dScale, s_dMaxPixelScale);
      delete m_poShadowGeometry;
      m_poShadowGeometry = nullptr;
      break;
    }
  }
  return true;
}

bool CGonioShadow::bIsAvailable() {
  return m_poShadowGeometry != nullptr && m_poShadowGeometry->bIsAvailable();
}

bool CGonioShadow::bIsRotationWithinLimits(double dRotation) const {
  if (m_daShadowInfo.size() < 3) return false;
  double dValue = dRotation;
  if (dValue >= -360.0 && dValue < 0.0) dValue += 360.0;
  return m_daShadowInfo[1] <= dValue && dValue <= m_daShadowInfo[2];
}

bool CGonioShadow::bIsHardwareLimitsApply(double dParameterValue, POMRIX_WORD wParameterType) {
  size_t nLow = 0;
  switch (wParameterType) {
    case 1: nLow = 1; break;
    case 2: nLow = 3; break;
    case 4: nLow = 5; break;
    case 8: nLow = 9; break;
    case 16: nLow = 11; break;
    default: return false;
  }
  if (m_daShadowInfo.size() < nLow + 2) return false;
  double dValue = dParameterValue;
  if (wParameterType != 8) vCheckTransformAngleValue(dValue);
  return m_daShadowInfo[nLow] <= dValue && dValue <= m_daShadowInfo[nLow + 1];
}
