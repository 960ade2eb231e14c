// Triangle (linear interpolation) kernel of support 1.
#include "ImageFilterTriangle.h"

#include <cmath>

ImageFilterTriangle::ImageFilterTriangle() { SetFilterWidth(1.0); }

double ImageFilterTriangle::Filter(double x) {
  const double a = std::fabs(x);
  if (a < 1.0) return 1.0 - a;
  return 0.0;
}
