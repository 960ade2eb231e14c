// The BSpline reconstruction kernel for ImageFilter.
#pragma once

#include "ImageFilter.h"

class ImageFilterBSpline : public ImageFilter {
 public:
  ImageFilterBSpline();
  double Filter(double x) override;
};
