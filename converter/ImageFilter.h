// Separable resampling of an image with a reconstruction kernel: a
// horizontal pass per output column and a vertical pass per output row,
// each a weighted sum of source counts.  The subclasses supply the kernel.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

class Cimage;

// (source index, weight) pairs in increasing source position.
typedef std::vector<std::pair<int, double> > ImageFilterContributions;

class ImageFilter {
 public:
  ImageFilter();
  virtual ~ImageFilter();
  ImageFilter(const ImageFilter&) = delete;
  ImageFilter& operator=(const ImageFilter&) = delete;

  // Kernel weight at a signed distance x in source pixels.
  virtual double Filter(double x) = 0;

  void SetFilterWidth(double dWidth);

  // Fills every pixel of the destination, which must already have its size,
  // data type and pixel access, from the source.  Counts are read through
  // the source's getter and stored through the destination's setter,
  // clamped to what the destination can hold.  Returns 0, or 1 (nothing
  // done) when either image has a dimension that is not positive.
  int Apply(Cimage& oSrc, Cimage& oDst);

  // Append the contributions of destination index i for shrinking (scale
  // below 1) and for enlarging or keeping the size (scale 1 or more).  The
  // weights appended are normalised to sum 1, and mirrored indices are
  // clamped into 0 to n - 1.
  void CalcContribS(ImageFilterContributions& oList, int i, double dScale, int n);
  void CalcContribE(ImageFilterContributions& oList, int i, double dScale, int n);

  // Prepares rowContributions for every destination row.
  void CalcYContrib(int nSrcHeight, int nDstHeight);

  int GetRowCount() const { return rowCount; }
  const ImageFilterContributions& GetRowContributions(int nRow) const {
    return rowContributions[nRow];
  }
  double GetFilterWidth() const { return filterWidth; }

 protected:
  int rowCount;
  int rowCapacity;
  double filterWidth;
  double xScale;
  double yScale;
  ImageFilterContributions* rowContributions;  // owned, rowCapacity lists

 private:
  void vNormalise(ImageFilterContributions& oList, std::size_t nFirst, double dCentre, int n);
};
