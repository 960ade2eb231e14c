// The Triangle reconstruction kernel for ImageFilter.
#pragma once

#include "ImageFilter.h"

class ImageFilterTriangle : public ImageFilter {
 public:
  ImageFilterTriangle();
  double Filter(double x) override;
};
