// The Box reconstruction kernel for ImageFilter.
#pragma once

#include "ImageFilter.h"

class ImageFilterBox : public ImageFilter {
 public:
  ImageFilterBox();
  double Filter(double x) override;
};
