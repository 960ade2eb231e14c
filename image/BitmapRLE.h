// Run-length coded two-valued masks of images ("BRLE" form).
//
// The coded mask is a sequence of 16-bit words: the letters "BRLE" (two
// words), then one word per run, most significant byte first on every host.
// Bit 15 of a run word is the run's value (1 for non-zero pixels), bits 0 to
// 14 its length (1 to 32767); longer runs are split into several words.
#pragma once

#include <string>

class Cimage;

class BitmapRLE {
 public:
  BitmapRLE();
  virtual ~BitmapRLE();
  BitmapRLE(const BitmapRLE&) = delete;
  BitmapRLE& operator=(const BitmapRLE&) = delete;

  // Loads a coded mask of lSize words (marker included); false, changing
  // nothing, for a null buffer, fewer than 2 words or no "BRLE" marker.
  bool Set(const unsigned short* puiBuffer, long lSize);
  // Copies the coded words (marker included) into the caller's buffer.
  void Get(unsigned short* puiBuffer);
  long Size() const { return m_BufferSize - 2; }
  long SizeOf() const { return m_BufferSize; }
  long lGetResultantImageSize() const { return m_ResultantImageSize; }

  // Codes the mask (pixel stored non-zero or zero) of an unsigned 16-bit or
  // float image.
  bool Generate(Cimage& oImage);
  // Zeroes the pixels under 0-runs of an image whose pixel count the runs
  // cover exactly.
  bool Apply(Cimage& oImage);
  // Writes the mask itself into the image as ones and zeros.
  bool Interpret(Cimage& oImage);
  // Appends the coded words to the file.
  bool Write(const std::string& sFileName);

  static const unsigned short m_MaximumRunLength = 0x7FFF;
  static const unsigned short m_MSB = 0x8000;

 protected:
  bool m_BigEndian;
  unsigned short* m_pBuffer;
  long m_AllocatedSize;       // capacity in words
  long m_BufferSize;          // words held, marker included
  long m_ResultantImageSize;  // pixels covered by the runs

  void AddMarker(unsigned short* puiBuffer);
  unsigned short* GenerateFromUnsignedShortImage(Cimage& oImage, unsigned short* puiOut);
  unsigned short* GenerateFromFloatImage(Cimage& oImage, unsigned short* puiOut);
  unsigned short* SetRunLengthValue(unsigned short* puiOut, long lRunLength, bool bValue);
  long GetRunLength(unsigned short uiWord) const;
  bool GetValue(unsigned short uiWord) const;
  unsigned short Swap(unsigned short uiWord) const;

 private:
  // True when the image is of a type masks are made for, and its buffer
  // holds all its pixels; *plPixels receives the pixel count.
  static bool bMaskableImage(Cimage& oImage, long* plPixels);
  template <class T>
  unsigned short* pGenerate(const T* pData, long lPixels, unsigned short* puiOut);
};
