// Goniometer shadows: the shape (polygon or annulus) that a part of the
// crystal goniometer throws on the detector, described by a text of numbers,
// moved along X with the scan rotation and erased from an image.
#pragma once

#include <cstdint>
#include <vector>

#include "Cimage.h"
#include "Cstring.h"

// Wrapping a shape around a full turn, for the instruments of 20 to 23
// pixels per degree: a shape whose X range lies wholly below 0 is moved up
// a period (7980 reference pixels) at a time until an end reaches 0; one
// lying wholly at 4600 reference pixels or beyond is then moved down a
// period at a time until an end falls below that; on an image 2800
// reference pixels wide it is moved 1800 reference pixels down besides.
// The periods are summed one at a time, each sum rounded.
class CShadowWrap {
 public:
  CShadowWrap(double dPixelsPerDegree, double dScale, double dImageWidth);
  // The offset to add to the shape's X coordinates; false, with offset 0,
  // when the range is not finite or lies more than a thousand turns away
  // (the shape cannot be placed).
  bool bOffset(double dLo, double dHi, double* pdOffset);

 private:
  // The numbers of periods added and subtracted, from the quotients; false
  // when the rounding of the sums might change them.
  bool bCounts(double dLo, double dHi, long* plUp, long* plDown) const;
  // dStart with dStep added n times (kept in vecSums for later calls).
  static double dRepeated(std::vector<double>& vecSums, double dStart, double dStep, long n);

  bool m_bWraps;
  double m_dW, m_dU, m_dE;
  std::vector<double> m_vecUp, m_vecDown;
};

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
  // bIsHardwareLimitsApply(dRotation, 1) without the message for an angle
  // outside -360 to 360 (the caller gives one for a run of them).
  bool bIsRotationWithinLimits(double dRotation) const;
};

// The pixels that the shadows of an image erase, gathered as runs of
// columns of a row and erased together, so that a pixel that many shadows
// cover costs one write, not one for each shadow.  The runs held are
// joined when they have doubled, and erased (and let go) when more than
// the image's pixels / 128 of them, or 2^18, stay apart: the memory stays
// a small part of the image's (12 bytes a run), and each erase before the
// end writes at most 128 pixels for each run given since the one before.
class CShadowErasure {
 public:
  explicit CShadowErasure(Cimage* poImage);
  CShadowErasure(const CShadowErasure&) = delete;
  CShadowErasure& operator=(const CShadowErasure&) = delete;
  // Erases what is still held.
  ~CShadowErasure() { vFinish(); }
  // The columns nX0 to nX1 of row nY, all within the image.
  void vAdd(int nY, int nX0, int nX1);
  // The one pixel (nX, nY), anywhere: only a pixel within the image is
  // erased.
  void vAddPixel(int nX, int nY);
  // Erases every pixel given so far.
  void vFinish();
  Cimage* poImage() const { return m_poImage; }

  // The work of the shadows of one image, in units of about the work of
  // one crossing of a polygon's edge with a row (5 to 10 nanoseconds): a
  // real header's shadows take a few million at most, a frame-wide circle
  // some 60 a row.  bSpend adds llWork and is false, as is bSpent from then
  // on, when the total would pass kWorkBound (about a second); the shadow
  // being erased is then left where it is, and no other begun.
  static constexpr int64_t kWorkBound = int64_t{1} << 27;
  bool bSpend(int64_t llWork);
  bool bSpent() const { return m_llWork > kWorkBound; }
  // The work spent so far.
  int64_t llWork() const { return m_llWork; }

 private:
  struct tRun {
    int32_t nY, nX0, nX1;
  };
  void vJoin();
  void vErase();
  Cimage* m_poImage;
  std::vector<tRun> m_vecRuns;
  size_t m_nJoined = 0;  // runs apart after the last join
  size_t m_nMaxApart;
  int64_t m_llWork = 0;
};

// Erases from the image every pixel that the shape erases when it is moved
// to each rotation of vecRotations in turn and erased there (bRotate, then
// bErasePixels where the shape could be placed), and leaves the shape at
// the last rotation as those steps would.  The outline is cut into the
// spans of each row once, and each span's shifted copies are joined where
// they overlap, so that the work grows with the outline, the rows and the
// pixels erased rather than with the rotations times the shape's box.  The
// warning for an image of other than two-byte pixels is given once.  The
// pixels go to oErasure, which erases them from its image.
void vEraseAtRotations(CGonioShadowGeometry* poShape, const std::vector<double>& vecRotations,
                       CShadowErasure& oErasure);

// False for an angle outside -360 to 360, for which vCheckTransformAngleValue
// writes its message.
bool bIsShadowAngleInRange(double dAngleValue);

// An angle from -360 to 0 gets 360 added; one outside -360 to 360 is kept
// with a message.
void vCheckTransformAngleValue(double& dAngleValue);

// 1 when (x, y) lies inside the polygon (even-odd crossing rule), else 0.
int nPointInPolygon(int nPoints, double* xp, double* yp, double x, double y);
