// Cubic B-spline kernel of support 2.
#include "ImageFilterBSpline.h"

#include <cmath>

// Weights a distance with two cubic pieces that meet at 1/6 for |x| = 1 and reach zero at 2.
ImageFilterBSpline::ImageFilterBSpline() { SetFilterWidth(2.0); }

double ImageFilterBSpline::Filter(double x) {
  const double a = std::fabs(x);
  if (a < 1.0) return 0.5 * a * a * a - a * a + 2.0 / 3.0;
  if (a < 2.0) {
    const double t = 2.0 - a;
    return (t * t * t) / 6.0;
  }
  return 0.0;
}
