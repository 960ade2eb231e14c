// Goniometer shadows: the shape (polygon or annulus) that a part of the
// crystal goniometer throws on the detector, described by a text of numbers,
// moved along X with the scan rotation and erased from an image.
#pragma once

#include <vector>

#include "Cimage.h"
#include "Cstring.h"

class CGonioShadowGeometry {
 public:
  double m_dOmegaOffset;       // rotation at which the shape lies as given
  double m_dPixelsPerDegree;   // shift along X per degree, reference pixels
  double m_dPixelScaleFactor_0;  // reference to image pixel size, fast
  double m_dPixelScaleFactor_1;  // reference to image pixel size, slow

  CGonioShadowGeometry(std::vector<double>* pdaShadowInfo, double* daImagePixelSize);
  virtual ~CGonioShadowGeometry() = default;
  // Moves the shape to a rotation; false when it cannot be placed there (a
  // position that is not finite or lies too many turns away).
  virtual bool bRotate(double dRotationOffset, double dImageWidth) = 0;
  virtual bool bIsAvailable() = 0;
  virtual bool bErasePixels(Cimage* poImage) = 0;
};

class CPolygonGonioShadowGeometry : public CGonioShadowGeometry {
 public:
  double* m_pdVertice_X_Coords = nullptr;
  double* m_pdVertice_Y_Coords = nullptr;
  double* m_pdRotated_Vertice_X_Coords = nullptr;
  int m_nNumberOfVertices = 0;

  CPolygonGonioShadowGeometry(std::vector<double>* pdaShadowInfo, double* daImagePixelSize);
  ~CPolygonGonioShadowGeometry() override;
  CPolygonGonioShadowGeometry(const CPolygonGonioShadowGeometry&) = delete;
  CPolygonGonioShadowGeometry& operator=(const CPolygonGonioShadowGeometry&) = delete;
  bool bRotate(double dRotationOffset, double dImageWidth) override;
  bool bIsAvailable() override;
  bool bErasePixels(Cimage* poImage) override;

 private:
  // Erases the pixels of the box [nX0, nX1] x [nY0, nY1] (inside the image)
  // that lie inside the rotated polygon.
  void vEraseInside(Cimage* poImage, int nX0, int nX1, int nY0, int nY1) const;
};

class CCircularGonioShadowGeometry : public CGonioShadowGeometry {
 public:
  double m_dCenter_X_Coord = 0.0;
  double m_dCenter_Y_Coord = 0.0;
  double m_dRotated_Center_X_Coord = 0.0;
  double m_dInnerRadius = 0.0;
  double m_dOuterRadius = 0.0;

  CCircularGonioShadowGeometry(std::vector<double>* pdaShadowInfo, double* daImagePixelSize);
  ~CCircularGonioShadowGeometry() override = default;
  bool bRotate(double dRotationOffset, double dImageWidth) override;
  bool bIsAvailable() override;
  bool bErasePixels(Cimage* poImage) override;
};

class CGonioShadow {
 public:
  std::vector<double> m_daShadowInfo;
  CGonioShadowGeometry* m_poShadowGeometry = nullptr;  // owned

  CGonioShadow(Cstring& strShadowInfo, double* daPixelSize);
  virtual ~CGonioShadow();
  CGonioShadow(const CGonioShadow&) = delete;
  CGonioShadow& operator=(const CGonioShadow&) = delete;

  // Parses the description and builds its shape; false when the text holds
  // no number, or a value that is not finite or beyond +-999999 (the whole
  // description is then refused with a message and builds no shape).
  bool bReadData(Cstring strShadowInfo, double* daPixelSize);
  bool bIsAvailable();
  // Parameter types: 1 rotation, 2 chi, 4 phi, 8 detector distance,
  // 16 detector swing.
  bool bIsHardwareLimitsApply(double dParameterValue, POMRIX_WORD wParameterType);
};

// An angle from -360 to 0 gets 360 added; one outside -360 to 360 is kept
// with a message.
void vCheckTransformAngleValue(double& dAngleValue);

// 1 when (x, y) lies inside the polygon (even-odd crossing rule), else 0.
int nPointInPolygon(int nPoints, double* xp, double* yp, double x, double y);
