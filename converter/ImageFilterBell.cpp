// Bell kernel: a quadratic B-spline of support 1.5.
#include "ImageFilterBell.h"

#include <cmath>

ImageFilterBell::ImageFilterBell() { SetFilterWidth(1.5); }

double ImageFilterBell::Filter(double x) {
  const double a = std::fabs(x);
  if (a < 0.5) return 0.75 - a * a;
  if (a < 1.5) {
    const double t = a - 1.5;
    return 0.5 * (t * t);
  }
  return 0.0;
}
