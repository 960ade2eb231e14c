// Box kernel of support 0.5; the interval is half open, (-0.5, 0.5], so a
// sample exactly between two pixels belongs to one of them only.
#include "ImageFilterBox.h"

ImageFilterBox::ImageFilterBox() { SetFilterWidth(0.5); }

double ImageFilterBox::Filter(double x) {
  if (x > -0.5 && x <= 0.5) return 1.0;
  return 0.0;
}
