// CGonioShadow and its shapes: parsing, limits, moving and erasing.

#include "CGonioShadow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace {

// Position n of the description, 0 when the description is shorter.
double dAt(const std::vector<double>* pda, size_t n) {
  return (pda != nullptr && n < pda->size()) ? (*pda)[n] : 0.0;
}

// Truncates toward zero into an int, clamped to the int range.
int nTrunc(double d) {
  if (!(d == d)) return 0;
  if (d >= 2147483647.0) return 2147483647;
  if (d <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(d);
}

// Bounds clamped into 0 .. nDim - 1.
int nClamp(int n, int nDim) {
  if (n >= nDim) n = nDim - 1;
  if (n < 0) n = 0;
  return n;
}

// Largest magnitude a description value may have: coordinates, angles,
// distances and pixel sizes all lie far inside it, and the X ranges of the
// shapes start from it.
const double s_dMaxShadowValue = 999999.0;

// Most full turns a shape is wrapped by; a shape farther away than that
// lies nowhere near any image.
const double s_dMaxWrapTurns = 1000.0;

// Wraps a shape whose X range lies beyond the image a full turn back in,
// for the instruments of 20 to 23 pixels per degree: the offset to add into
// *pdOffset.  False, with no offset, when the range is not finite or lies
// more than s_dMaxWrapTurns turns away (the shape cannot be placed).
bool bWrapOffset(double dPixelsPerDegree, double dScale, double dImageWidth, double dLo,
                 double dHi, double* pdOffset) {
  *pdOffset = 0.0;
  if (!std::isfinite(dLo) || !std::isfinite(dHi)) return false;
  if (!(dPixelsPerDegree > 20.0 && dPixelsPerDegree < 23.0)) return true;
  const double dW = 7980.0 * dScale;
  const double dU = 4600.0 * dScale;
  double dE = (dImageWidth == 2800.0 * dScale) ? -1800.0 * dScale : 0.0;
  // A period of 0 (scale 0) cannot move anything.
  if (!(dW > 0.0) || !std::isfinite(dW)) {
    *pdOffset = dE;
    return true;
  }
  const double dFar = std::fabs(dLo) > std::fabs(dHi) ? std::fabs(dLo) : std::fabs(dHi);
  if (dFar / dW > s_dMaxWrapTurns) return false;
  while (dLo < 0.0 && dHi < 0.0) {
    dE += dW;
    dLo += dW;
    dHi += dW;
  }
  double dD = 0.0;
  while (dLo >= dU && dHi >= dU) {
    dD -= dW;
    dLo -= dW;
    dHi -= dW;
  }
  *pdOffset = dE + dD;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Free functions
// ---------------------------------------------------------------------------

void vCheckTransformAngleValue(double& dAngleValue) {
  if (dAngleValue >= 0.0 && dAngleValue <= 360.0) return;
  if (dAngleValue >= -360.0 && dAngleValue < 0.0) {
    dAngleValue += 360.0;
    return;
  }
  std::cout << "\nInvalid shadow angle value" << dAngleValue << std::endl;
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
  if (!bWrapOffset(m_dPixelsPerDegree, m_dPixelScaleFactor_0, dImageWidth, dLo, dHi, &dOffset))
    return false;
  if (dOffset != 0.0)
    for (int i = 0; i < m_nNumberOfVertices; i++) m_pdRotated_Vertice_X_Coords[i] += dOffset;
  return true;
}

bool CPolygonGonioShadowGeometry::bErasePixels(Cimage* poImage) {
  if (poImage == nullptr) return false;
  if (!bIsAvailable()) return true;
  double dX0 = 999999.0, dX1 = -999999.0, dY0 = 999999.0, dY1 = -999999.0;
  for (int i = 0; i < m_nNumberOfVertices; i++) {
    if (m_pdRotated_Vertice_X_Coords[i] < dX0) dX0 = m_pdRotated_Vertice_X_Coords[i];
    if (m_pdRotated_Vertice_X_Coords[i] > dX1) dX1 = m_pdRotated_Vertice_X_Coords[i];
    if (m_pdVertice_Y_Coords[i] < dY0) dY0 = m_pdVertice_Y_Coords[i];
    if (m_pdVertice_Y_Coords[i] > dY1) dY1 = m_pdVertice_Y_Coords[i];
  }
  int nDim0 = poImage->nGetDimension(0), nDim1 = poImage->nGetDimension(1);
  int nX0 = nClamp(nTrunc(dX0), nDim0), nX1 = nClamp(nTrunc(dX1), nDim0);
  int nY0 = nClamp(nTrunc(dY0), nDim1), nY1 = nClamp(nTrunc(dY1), nDim1);
  if (poImage->nBytesPerPixel() != 2) {
    printf("WARNING! Erasing a polygon in non-two-byte pixels!\n");
    fflush(stdout);
  }
  if (nDim0 <= 0 || nDim1 <= 0) return true;
  vEraseInside(poImage, nX0, nX1, nY0, nY1);
  return true;
}

void CPolygonGonioShadowGeometry::vEraseInside(Cimage* poImage, int nX0, int nX1, int nY0,
                                               int nY1) const {
  // The pixels of the box that nPointInPolygon finds inside, found a row at
  // a time: the X at which each edge spanning the row crosses it, computed
  // as the point test computes it, sorted; a pixel is inside when an odd
  // number of crossings lie to its right (the point test flips once for
  // each).  The cost is the edges once, plus their crossings and the pixels
  // of each row, not the pixels times the edges.
  if (nY1 < nY0 || nX1 < nX0) return;
  const double* pdX = m_pdRotated_Vertice_X_Coords;
  const double* pdY = m_pdVertice_Y_Coords;
  const int nRows = nY1 - nY0 + 1;
  // The edges (i, j), j the vertex before i, by the first row they span:
  // rows y with min(y_i, y_j) <= y < max(y_i, y_j).
  std::vector<std::vector<int> > vecStarting(static_cast<size_t>(nRows));
  for (int i = 0, j = m_nNumberOfVertices - 1; i < m_nNumberOfVertices; j = i++) {
    const double dLo = std::min(pdY[i], pdY[j]), dHi = std::max(pdY[i], pdY[j]);
    if (!(dLo < dHi)) continue;  // spans no row (or is not a number)
    const double dFirst = std::max(std::ceil(dLo), static_cast<double>(nY0));
    if (dFirst > static_cast<double>(nY1) || !(dFirst < dHi)) continue;
    vecStarting[static_cast<size_t>(static_cast<int>(dFirst) - nY0)].push_back(i);
  }
  std::vector<int> vecActive, vecStill;
  std::vector<double> vecCross;
  for (int nY = nY0; nY <= nY1; nY++) {
    const double dY = nY;
    const std::vector<int>& vecNew = vecStarting[static_cast<size_t>(nY - nY0)];
    vecActive.insert(vecActive.end(), vecNew.begin(), vecNew.end());
    vecCross.clear();
    vecStill.clear();
    for (int i : vecActive) {
      const int j = i > 0 ? i - 1 : m_nNumberOfVertices - 1;
      if (!((pdY[i] <= dY && dY < pdY[j]) || (pdY[j] <= dY && dY < pdY[i]))) continue;
      vecStill.push_back(i);
      const double dCross = pdX[i] + (pdX[j] - pdX[i]) * (dY - pdY[i]) / (pdY[j] - pdY[i]);
      if (dCross == dCross) vecCross.push_back(dCross);  // no pixel lies left of a NaN
    }
    vecActive.swap(vecStill);
    if (vecCross.empty()) continue;
    std::sort(vecCross.begin(), vecCross.end());
    size_t nAtOrLeft = 0;
    for (int nX = nX0; nX <= nX1; nX++) {
      const double dX = nX;
      while (nAtOrLeft < vecCross.size() && vecCross[nAtOrLeft] <= dX) ++nAtOrLeft;
      if ((vecCross.size() - nAtOrLeft) % 2 == 1) (poImage->*poImage->prnSetPixel)(nX, nY, 0.0f);
    }
  }
}

CCircularGonioShadowGeometry::CCircularGonioShadowGeometry(std::vector<double>* pdaShadowInfo,
                                                           double* daImagePixelSize)
    : CGonioShadowGeometry(pdaShadowInfo, daImagePixelSize) {
  if (pdaShadowInfo->size() < 19) return;
  if (m_dPixelScaleFactor_0 != m_dPixelScaleFactor_1)
    std::cout << "\n Error applying circular shadow. Problem with scaling" << std::endl;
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
  if (!bWrapOffset(m_dPixelsPerDegree, m_dPixelScaleFactor_0, dImageWidth, dLo, dHi, &dOffset))
    return false;
  m_dRotated_Center_X_Coord += dOffset;
  return true;
}

bool CCircularGonioShadowGeometry::bErasePixels(Cimage* poImage) {
  if (poImage == nullptr) return false;
  int nDim0 = poImage->nGetDimension(0), nDim1 = poImage->nGetDimension(1);
  int nI = nTrunc(m_dInnerRadius), nO = nTrunc(m_dOuterRadius);
  int nCX = nTrunc(m_dRotated_Center_X_Coord), nCY = nTrunc(m_dCenter_Y_Coord);
  if (nDim0 > 0 && nDim1 > 0) {
    int64_t nReach = static_cast<int64_t>(nO) + 1;
    auto bound = [](int64_t n, int nDim) {
      if (n >= nDim) n = nDim - 1;
      if (n < 0) n = 0;
      return static_cast<int>(n);
    };
    int nY0 = bound(nCY - nReach, nDim1), nY1 = bound(nCY + nReach, nDim1);
    int nX0 = bound(nCX - nReach, nDim0), nX1 = bound(nCX + nReach, nDim0);
    double dI2 = static_cast<double>(nI) * nI, dO2 = static_cast<double>(nO) * nO;
    for (int nY = nY0; nY <= nY1; nY++) {
      for (int nX = nX0; nX <= nX1; nX++) {
        double dDX = nX + 0.5 - m_dRotated_Center_X_Coord;
        double dDY = nY + 0.5 - m_dCenter_Y_Coord;
        double dD2 = dDX * dDX + dDY * dDY;
        if (dI2 <= dD2 && dD2 <= dO2) (poImage->*poImage->prnSetPixel)(nX, nY, 0.0f);
      }
    }
  }
  (poImage->*poImage->prnSetPixel)(nCX, nCY, 0.0f);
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
      printf("WARNING goniometer shadow refused, value %s is out of range!\n", s.string());
      fflush(stdout);
      m_daShadowInfo.clear();
      return false;
    }
    m_daShadowInfo.push_back(dValue);
  }
  if (m_daShadowInfo.empty()) return false;
  // A description too short for the base values builds no shape.
  if (m_daShadowInfo.size() < 15) return true;
  int nType = nTrunc(m_daShadowInfo[0]);
  if (nType == 0)
    m_poShadowGeometry = new CPolygonGonioShadowGeometry(&m_daShadowInfo, daPixelSize);
  else if (nType == 1)
    m_poShadowGeometry = new CCircularGonioShadowGeometry(&m_daShadowInfo, daPixelSize);
  return true;
}

bool CGonioShadow::bIsAvailable() {
  return m_poShadowGeometry != nullptr && m_poShadowGeometry->bIsAvailable();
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
