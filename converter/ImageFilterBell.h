// The Bell reconstruction kernel for ImageFilter.
#pragma once

#include "ImageFilter.h"

class ImageFilterBell : public ImageFilter {
 public:
  ImageFilterBell();
  double Filter(double x) override;
};
