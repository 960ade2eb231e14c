// Cimage in memory: header interpretation, typed pixel access, folding,
// sizes, byte swapping, copies and the shoebox mosaic.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "C3Ddata.h"
#include "Ccrystal.h"
#include "Cimage.h"
#include "Crefln.h"
#include "Creflnlist.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;

namespace {

// Checks how a Cimage in memory turns header keywords into a pixel type, a saturation value, a
// buffer and a set of access functions, and how pixels then pass through those functions. Many
// tests fill a Cimage_header, hand it to nSetHeader and look at the member pointers prfGetPixel,
// prnSetPixel and prfCvtUItoFloat, which the helpers Get, Set and Cvt call. Raw access with
// nGetPixel and nSetPixel shows the stored words behind the counts. The later tests cover byte
// swapping, copies that must not share buffers, and images built from the slices of a C3Ddata box.
typedef float (Cimage::*Getter)(int, int);
typedef float (Cimage::*Converter)(unsigned short);
typedef int (Cimage::*Setter)(int, int, float);

const Setter kPlainSetter = static_cast<Setter>(&Cimage::nSetPixel);
// fCvtCBFtoFloat is overloaded for unsigned short and int32_t; the cast picks the one that has the
// signature of prfCvtUItoFloat, so that the two can be compared.
const Converter kCBFConverter = static_cast<Converter>(&Cimage::fCvtCBFtoFloat);

// The header keywords looked up by the image model, unset so that the
// environment cannot override them.
class ImageTest : public ::testing::Test {
 protected:
  // The guards are set up in the constructor, before the test body makes its first image. A test
  // can still set one keyword for itself with a ScopedEnv of its own, as InitialValues does.
  ImageTest() {
    for (const char* pc :
         {"SIZE1", "SIZE2", "Data_type", "TYPE", "DIM", "COMPRESSION", "BYTE_ORDER",
          "SATURATED_VALUE", "KORVA_COMPRESSION_RATIO", "KORVA_DETNUM", "POMRIX_IMAGE_APPLYMASK",
          "SHOEBOX_SIZE", "SHOEBOX_ORIG", "SHOEBOX_DIR", "VIZIZEVOR_ORIENTATION", "nH", "nK",
          "nL", "fIntensity", "fSigmaI", "sTag"})
      m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  }
  // Held by pointer, so a growing vector moves only the pointers and the guards stay where they
  // are until the fixture is destroyed.
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

// The three helpers call whichever function the image has chosen. Calling fGetPixel by name
// instead would pass over the folding or the offset that the header asked for.
float Get(Cimage& o, int x, int y) { return (o.*o.prfGetPixel)(x, y); }
int Set(Cimage& o, int x, int y, float f) { return (o.*o.prnSetPixel)(x, y, f); }
float Cvt(Cimage& o, unsigned short w) { return (o.*o.prfCvtUItoFloat)(w); }

// Looks in the keyword map itself and gives a missing keyword a text of its own, so that it cannot
// be mistaken for one stored with an empty value.
std::string Stored(const Cimage_header& oH, const char* pcKeyword) {
  auto it = oH.m_oKeywords.find(pcKeyword);
  return it == oH.m_oKeywords.end() ? std::string("<absent>") : std::string(it->second.string());
}

// A 4 x 3 image whose header is interpreted from the given keywords.
struct HeaderCase {
  const char* pcDataType;  // nullptr: absent
  const char* pcType;      // nullptr: absent
  eImage_data_types eType;
  // Saturation expected when the header has neither SATURATED_VALUE nor a compression ratio.
  float fSat;
  Getter pGetter;
  // Amount added to a count before it is stored; with 1, a count of 99 is stored as 100.
  int nPixValOffset;
  // True where both the setter and the converter must be the CBF ones. They are checked together
  // with the getter, since a setter that adds the offset needs a getter that takes it off again.
  bool bCBFSetter;
};

// The rows give TYPE alone, Data_type alone or neither. None gives both, so the table does not
// settle which of the two would win.
TEST_F(ImageTest, SetHeaderTableOfDataTypes) {
  const HeaderCase aCases[] = {
      {nullptr, nullptr, eImage_uI2, 65535.0f, &Cimage::fGetuiPixel, 0, false},
      {nullptr, "mad", eImage_uI2, 65535.0f, &Cimage::fGetuiPixel, 0, false},
      {nullptr, "unsigned_short", eImage_uI2, 65535.0f, &Cimage::fGetuiPixel, 0, false},
      {nullptr, "long_integer", eImage_I4, 4294967296.0f, &Cimage::fGetCBFPixel, 1, true},
      {nullptr, "signed_long", eImage_I4, 4294967296.0f, &Cimage::fGetCBFPixel, 1, true},
      {nullptr, "strange", eImage_other_type, 65535.0f, &Cimage::fGetPixel, 0, false},
      {"short int", nullptr, eImage_I2, 32767.0f, &Cimage::fGetPixel, 0, false},
      {"unsigned short int", nullptr, eImage_uI2, 65535.0f, &Cimage::fGetuiPixel, 0, false},
      {"long int", nullptr, eImage_I4, 4294967296.0f, &Cimage::fGetCBFPixel, 1, true},
      {"unsigned long int", nullptr, eImage_uI4, 2147483648.0f, &Cimage::fGetPixel, 0, false},
      {"signed char", nullptr, eImage_byte, 127.0f, &Cimage::fGetPixel, 0, false},
      {"unsigned char", nullptr, eImage_ubyte, 255.0f, &Cimage::fGetPixel, 0, false},
      {"float IEEE", nullptr, eImage_realIEEE, 65535.0f, &Cimage::fGetfPixel, 0, false},
      {"Compressed", nullptr, eImage_compressed, 65535.0f, &Cimage::fGetPixel, 0, false},
      {"bogus", nullptr, eImage_other_type, 65535.0f, &Cimage::fGetPixel, 0, false},
  };
  for (const HeaderCase& c : aCases) {
    SCOPED_TRACE(std::string(c.pcDataType ? c.pcDataType : "-") + " / " +
                 (c.pcType ? c.pcType : "-"));
    Cimage_header oH;
    oH.nReplaceValue("SIZE1", 4);
    oH.nReplaceValue("SIZE2", 3);
    if (c.pcDataType) oH.nReplaceValue("Data_type", Cstring(c.pcDataType));
    if (c.pcType) oH.nReplaceValue("TYPE", Cstring(c.pcType));
    Cimage oImage;
    // nInitValues adds TYPE=mad to a new image's header; the case's header
    // replaces it.
    EXPECT_EQ(0, oImage.nSetHeader(&oH));
    EXPECT_EQ(4, oImage.nGetDimension(0));
    EXPECT_EQ(3, oImage.nGetDimension(1));
    EXPECT_EQ(c.eType, oImage.nGetDataType());
    EXPECT_FLOAT_EQ(c.fSat, oImage.fGetSatValue());
    EXPECT_TRUE(oImage.prfGetPixel == c.pGetter);
    EXPECT_EQ(c.nPixValOffset, oImage.m_nPixValOffset);
    EXPECT_EQ(c.bCBFSetter, oImage.prnSetPixel == &Cimage::nSetCBFPixel);
    EXPECT_EQ(c.bCBFSetter, oImage.prfCvtUItoFloat == kCBFConverter);
    // The buffer grows to what the type needs.
    int64_t nNeeded = oImage.nDataSizeNeeded();
    if (nNeeded > 0) {
      EXPECT_GE(oImage.m_nBytesAllocated, nNeeded);
    }
    // nSetHeader makes room for the pixels but brings none, so the image does not count as
    // available yet. MakeFolded has to set that state by hand.
    EXPECT_FALSE(oImage.bIsAvailable());
  }
}

TEST_F(ImageTest, SetHeaderCompressionByteOrderAndSaturation) {
  struct {
    const char* pcCompression;
    eImage_compression_types eCompression;
  } aCases[] = {{"NQS1", eImage_NQS1_compression}, {"None", eImage_no_compression},
                {"PCK", eImage_PCK1_compression},  {"WinBMP", eImage_other_compression},
                {"KORVA", eImage_NQS1_compression}, {"BS1", eImage_BS1_compression},
                {"CBF", eImage_CBF_compression},   {"zip", eImage_other_compression}};
  for (const auto& c : aCases) {
    Cimage_header oH;
    oH.nReplaceValue("COMPRESSION", Cstring(c.pcCompression));
    // The detector number is in the header of every case but is taken over only with KORVA; for
    // the other names m_nDetNum stays 0.
    oH.nReplaceValue("KORVA_DETNUM", 3);
    Cimage oImage;
    oImage.nSetHeader(&oH);
    EXPECT_EQ(c.eCompression, oImage.m_eCompression) << c.pcCompression;
    EXPECT_EQ(std::string(c.pcCompression) == "KORVA" ? 3 : 0, oImage.m_nDetNum);
  }
  Cimage oImage;
  Cimage_header oH;
  EXPECT_EQ(0, oImage.nSetHeader(&oH));
  EXPECT_EQ(eImage_no_compression, oImage.m_eCompression);
  // Without a BYTE_ORDER keyword the pixels are taken to be in the order of the machine.
  EXPECT_EQ(nGetByteOrderCPU(), oImage.m_eImgByteOrder);
  for (const char* pc : {"big_endian", "little_endian", "middle"}) {
    oH.nReplaceValue("BYTE_ORDER", Cstring(pc));
    // The same image gets a new header three times, so a byte order left over from the previous
    // round would show.
    oImage.nSetHeader(&oH);
    EXPECT_EQ(std::string(pc) == "big_endian"      ? eCPU_big_endian
              : std::string(pc) == "little_endian" ? eCPU_little_endian
                                                   : eCPU_other_endian,
              oImage.m_eImgByteOrder);
  }
  oH.nReplaceValue("Data_type", Cstring("short int"));
  // Without this keyword a "short int" image would saturate at 32767, as the table of types above
  // shows.
  oH.nReplaceValue("SATURATED_VALUE", 1234);
  oImage.nSetHeader(&oH);
  EXPECT_FLOAT_EQ(1234.0f, oImage.fGetSatValue());
}

TEST_F(ImageTest, FoldingRatiosGiveSaturationAndFoldedAccess) {
  struct {
    int nRatio;
    // For 8, 32 and 128 this is the ratio times 32767, for example 8 * 32767 = 262136. A ratio of
    // 16 gets folded access too, but its saturation stays at the 65535 of a plain unsigned 16-bit
    // image.
    float fSat;
  } aCases[] = {{8, 262136.0f}, {32, 1048544.0f}, {128, 4194176.0f}, {16, 65535.0f}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.nRatio);
    Cimage_header oH;
    oH.nReplaceValue("Data_type", Cstring("unsigned short int"));
    oH.nReplaceValue("KORVA_COMPRESSION_RATIO", c.nRatio);
    Cimage oImage;
    oImage.nSetHeader(&oH);
    EXPECT_FLOAT_EQ(c.fSat, oImage.fGetSatValue());
    EXPECT_FLOAT_EQ(static_cast<float>(c.nRatio), oImage.m_fCompressInfo[0]);
    EXPECT_FLOAT_EQ(32768.0f, oImage.m_fCompressInfo[1]);
    EXPECT_TRUE(oImage.prfGetPixel == &Cimage::fGetKORVAPixel);
    EXPECT_TRUE(oImage.prfCvtUItoFloat == &Cimage::fCvtKORVAtoFloat);
    // "SATURATED_VALUE" wins over the ratio's value.
    oH.nReplaceValue("SATURATED_VALUE", 5000);
    oImage.nSetHeader(&oH);
    EXPECT_FLOAT_EQ(5000.0f, oImage.fGetSatValue());
  }
  // Folded access only for unsigned 16-bit images.
  Cimage_header oH;
  oH.nReplaceValue("Data_type", Cstring("float IEEE"));
  oH.nReplaceValue("KORVA_COMPRESSION_RATIO", 8);
  Cimage oFloat;
  oFloat.nSetHeader(&oH);
  EXPECT_TRUE(oFloat.prfGetPixel == &Cimage::fGetfPixel);
  // A ratio of 1 has offset 0.
  oH.nReplaceValue("Data_type", Cstring("unsigned short int"));
  oH.nReplaceValue("KORVA_COMPRESSION_RATIO", 1);
  Cimage oOne;
  oOne.nSetHeader(&oH);
  EXPECT_FLOAT_EQ(0.0f, oOne.m_fCompressInfo[1]);
}

TEST_F(ImageTest, FoldedWordsReadAsCounts) {
  Cimage oImage(2, 2);
  oImage.m_fCompressInfo[0] = 32.0f;
  oImage.m_fCompressInfo[1] = 32768.0f;
  // Folded words from 32768 upwards mean (word - 32768) * ratio, and smaller words are the count
  // itself. With ratio 32, 0x8000 gives 0, 0xFFFF gives 32767 * 32 = 1048544 and 12345 stays
  // 12345.
  oImage.vSetKORVAAccess();
  EXPECT_FLOAT_EQ(0.0f, Cvt(oImage, 0x8000));
  EXPECT_FLOAT_EQ(32767.0f * 32.0f, Cvt(oImage, 0xFFFF));
  EXPECT_FLOAT_EQ(1048544.0f, Cvt(oImage, 0xFFFF));
  EXPECT_FLOAT_EQ(12345.0f, Cvt(oImage, 12345));
  // The unsigned short overload stores the word as it is, without folding, and the getter then
  // unfolds it.
  oImage.nSetPixel(1, 1, static_cast<unsigned short>(0xFFFF));
  EXPECT_FLOAT_EQ(1048544.0f, Get(oImage, 1, 1));
  // Without a ratio above 1 nothing is folded: words are unsigned counts.
  oImage.m_fCompressInfo[0] = 1.0f;
  oImage.m_fCompressInfo[1] = 0.0f;
  // vSetKORVAAccess is not called again, so the accessors must look at m_fCompressInfo on each
  // call. The same word 0xFFFF now reads as 65535.
  EXPECT_FLOAT_EQ(65535.0f, Get(oImage, 1, 1));
  EXPECT_FLOAT_EQ(40000.0f, Cvt(oImage, 40000));
}

TEST_F(ImageTest, FoldUnfoldRoundTrip) {
  Cimage_header oH;
  oH.nReplaceValue("SIZE1", 1);
  oH.nReplaceValue("SIZE2", 1);
  oH.nReplaceValue("Data_type", Cstring("unsigned short int"));
  oH.nReplaceValue("COMPRESSION", Cstring("KORVA"));
  oH.nReplaceValue("KORVA_COMPRESSION_RATIO", 8);
  Cimage oImage;
  ASSERT_EQ(0, oImage.nSetHeader(&oH));
  ASSERT_EQ(0, Set(oImage, 0, 0, 40000.0f));
  unsigned short uiWord = 0;
  oImage.nGetPixel(0, 0, &uiWord);
  // 40000 is too large for the plain range up to 32767, so it is stored as 40000 / 8 + 32768 =
  // 37768.
  EXPECT_EQ(37768, uiWord);
  EXPECT_FLOAT_EQ(40000.0f, Get(oImage, 0, 0));
  float fPrev = -1.0f;
  // The range ends at 32767 * 8, the largest count this ratio can hold. The step of 97 is not a
  // multiple of 8, so the counts tried leave different remainders.
  for (int n = 0; n <= 262136; n += 97) {
    ASSERT_EQ(0, Set(oImage, 0, 0, static_cast<float>(n)));
    float fBack = Get(oImage, 0, 0);
    EXPECT_LE(fBack, n);
    // Folding rounds down to a multiple of 8, so a large count loses at most 7: 40007 would come
    // back as 40000.
    EXPECT_GT(fBack, n - 8);
    EXPECT_GE(fBack, fPrev);  // monotone
    fPrev = fBack;
  }
}

TEST_F(ImageTest, OtherGettersAndConverters) {
  Cimage oImage(3, 1);
  // DIP2030 words.
  oImage.m_fCompressInfo[0] = 5.0f;
  EXPECT_FLOAT_EQ(0.0f, oImage.fCvtDIP2030toFloat(0xFFFF));
  // With 5 in m_fCompressInfo[0] the words with the top bit set run backwards: 0xFFFF is 0, and
  // 0x8000 is 32767 steps of 32 below it, which makes 1048544. Words below 0x8000 are plain
  // counts.
  EXPECT_FLOAT_EQ(1048544.0f, oImage.fCvtDIP2030toFloat(0x8000));
  EXPECT_FLOAT_EQ(1000.0f, oImage.fCvtDIP2030toFloat(1000));
  oImage.m_fCompressInfo[0] = 4.0f;
  EXPECT_FLOAT_EQ(32768.0f, oImage.fCvtDIP2030toFloat(0xFFFF));
  oImage.nSetPixel(0, 0, static_cast<unsigned short>(0xFFFE));
  // With 4 the backward count starts at 32768 and goes in steps of 256, so 0xFFFE, one step from
  // the end, gives 33024.
  EXPECT_FLOAT_EQ(256.0f + 32768.0f, oImage.fGetDIP2030Pixel(0, 0));
  // Siemens markers.
  oImage.nSetPixel(1, 0, static_cast<unsigned short>(65535));
  oImage.nSetPixel(2, 0, static_cast<unsigned short>(65535));
  // With no overflow table the marker 65535 is returned as an ordinary value.
  EXPECT_FLOAT_EQ(65535.0f, oImage.fGetSiemensPixel(1, 0));
  oImage.m_nOverflowCount = 2;
  // Offsets and values are parallel arrays: pixel 2 holds 70000 and pixel 1 holds 99999. The
  // offsets are not in rising order, so the lookup must not depend on sorting.
  oImage.m_pnOverflowOffset = new int[2]{2, 1};
  oImage.m_pfOverflowValue = new float[2]{70000.0f, 99999.0f};
  EXPECT_FLOAT_EQ(99999.0f, oImage.fGetSiemensPixel(1, 0));
  EXPECT_FLOAT_EQ(70000.0f, oImage.fGetSiemensPixel(2, 0));
  // Pixel 0 still has the 0xFFFE written for the DIP2030 check; it is not the marker, so the table
  // is not used.
  EXPECT_FLOAT_EQ(65534.0f, oImage.fGetSiemensPixel(0, 0));
  // The converter gets a word without a position, so it has no offset to look up and returns the
  // marker itself.
  EXPECT_FLOAT_EQ(65535.0f, oImage.fCvtSiemenstoFloat(65535));
  // CBF-style converters.
  EXPECT_FLOAT_EQ(-1.0f, oImage.fCvtCBFtoFloat(static_cast<unsigned short>(0xFFFF)));
  EXPECT_FLOAT_EQ(-5.0f, oImage.fCvtCBFtoFloat(static_cast<int32_t>(-5)));
}

TEST_F(ImageTest, LongIntImagesOffsetCountsByOne) {
  Cimage_header oH;
  oH.nReplaceValue("SIZE1", 2);
  oH.nReplaceValue("SIZE2", 2);
  oH.nReplaceValue("Data_type", Cstring("long int"));
  Cimage oImage;
  oImage.nSetHeader(&oH);
  EXPECT_EQ(4, oImage.nBytesPerPixel());
  // Four pixels of 4 bytes. Were a pixel as wide as a 64-bit long, this would be 32.
  ASSERT_EQ(16, oImage.nDataSizeNeeded());
  ASSERT_EQ(0, Set(oImage, 1, 0, 99.0f));
  int nRaw = 0;
  // Raw access does not take off the offset, so it shows the 100 that was stored for the count 99.
  oImage.nGetPixel(1, 0, &nRaw);
  EXPECT_EQ(100, nRaw);
  EXPECT_FLOAT_EQ(99.0f, Get(oImage, 1, 0));
  // A stored 0 reads as -1: the 32-bit words are 4 bytes, not 8.
  EXPECT_FLOAT_EQ(-1.0f, Get(oImage, 0, 1));
  // Column 2 is one past the end of an image 2 wide, and the setter reports that with status 1.
  EXPECT_EQ(1, oImage.nSetCBFPixel(2, 0, 1.0f));
}

TEST_F(ImageTest, OutsideTheImageGettersGiveFixedValues) {
  struct {
    Getter p;
    float fOutside;
  } aGetters[] = {{&Cimage::fGetPixel, 0.0f},         {&Cimage::fGetuiPixel, 0.0f},
                  {&Cimage::fGetfPixel, 0.0f},        {&Cimage::fGetKORVAPixel, -1.0f},
                  {&Cimage::fGetCBFPixel, -1.0f},     {&Cimage::fGetDIP2030Pixel, -1.0f},
                  {&Cimage::fGetSiemensPixel, -1.0f}};
  // Points just before and just after the 4 x 3 image on both axes, and one far away.
  const int aPoints[][2] = {{-1, 0}, {0, -1}, {4, 0}, {0, 3}, {1000000, 1000000}};
  Cimage oImage(4, 3, eImage_realIEEE, Cstring("x"));
  // All seven getters run on the same float image, whatever pixel type they are meant for: outside
  // the image the fixed value has to come back whatever the pixels are. A stored 0 in a "long int"
  // image also reads as -1, so -1 alone does not prove that a point lies outside.
  for (const auto& g : aGetters)
    for (const auto& p : aPoints) EXPECT_EQ(g.fOutside, (oImage.*g.p)(p[0], p[1]));
  // Status 1 outside for the setters and the raw access.
  unsigned short ui = 7;
  EXPECT_EQ(1, oImage.nSetPixel(4, 0, 1.0f));
  EXPECT_EQ(1, oImage.nGetPixel(0, 3, &ui));
  // The 7 from before the call is still there, so a failed read leaves the caller's variable
  // alone.
  EXPECT_EQ(7, ui);
  EXPECT_EQ(1, oImage.nSetNextPixel(-1, 0));
  // A header that grew the dimensions without a buffer reads as outside.
  Cimage oEmpty;
  // Point (5,5) lies inside 10 x 10, so a check of the dimensions alone would let it through; the
  // access must also notice that there is no buffer.
  oEmpty.m_nDim[0] = 10;
  oEmpty.m_nDim[1] = 10;
  EXPECT_EQ(0.0f, Get(oEmpty, 5, 5));
  EXPECT_EQ(1, Set(oEmpty, 5, 5, 1.0f));
}

TEST_F(ImageTest, ConvertingSetterByType) {
  struct {
    eImage_data_types eType;
    float fIn;
    // Integer types drop the fraction towards zero: -12.7 becomes -12 and not -13. 3e9 is above
    // the signed 32-bit limit and tests that eImage_uI4 is stored as unsigned. A compressed image
    // has no pixels to write, hence status 2 and a reading of 0.
    float fOut;
    int nStat;
  } aCases[] = {{eImage_I2, -12.7f, -12.0f, 0},        {eImage_uI2, 65535.9f, 65535.0f, 0},
                {eImage_byte, -3.5f, -3.0f, 0},        {eImage_ubyte, 200.2f, 200.0f, 0},
                {eImage_I4, -100000.9f, -100000.0f, 0}, {eImage_uI4, 3e9f, 3e9f, 0},
                {eImage_realIEEE, 1.25f, 1.25f, 0},    {eImage_compressed, 1.0f, 0.0f, 2}};
  for (const auto& c : aCases) {
    SCOPED_TRACE(c.eType);
    Cimage oImage(2, 2, c.eType, Cstring("t"));
    EXPECT_EQ(c.nStat, oImage.nSetPixel(1, 1, c.fIn));
    EXPECT_FLOAT_EQ(c.fOut, oImage.fGetPixel(1, 1));
  }
}

TEST_F(ImageTest, RawAccessAndCursor) {
  Cimage oImage(3, 2, eImage_I4, Cstring("raw"));
  const int aPixel[2] = {2, 1};
  EXPECT_EQ(0, oImage.nSetPixel(2, 1, static_cast<int32_t>(-7)));
  // One stored word is read into three types: -7 must keep its sign in a long, even a wider one,
  // and becomes 2^32 - 7 = 0xFFFFFFF9 as unsigned.
  long l = 0;
  int n = 0;
  unsigned int un = 0;
  EXPECT_EQ(0, oImage.nGetPixel(aPixel, &l));
  EXPECT_EQ(0, oImage.nGetPixel(aPixel, &n));
  EXPECT_EQ(0, oImage.nGetPixel(aPixel, &un));
  EXPECT_EQ(-7, l);
  EXPECT_EQ(-7, n);
  EXPECT_EQ(0xFFFFFFF9u, un);
  // The argument type selects the overload. Pixel (0,1) of an image 3 wide is word 1 * 3 + 0 = 3
  // of the buffer.
  EXPECT_EQ(0, oImage.nSetPixel(0, 1, static_cast<uint32_t>(4000000000u)));
  EXPECT_FLOAT_EQ(4e9f, static_cast<float>(oImage.m_The_Data.pul[3]));
  EXPECT_EQ(0, oImage.nSetNextPixel(aPixel));
  // Pixel (2,1) is word 5, and 5 words of 4 bytes are 20 bytes from the start.
  EXPECT_EQ(oImage.m_The_Data.puc + 20, oImage.m_Next_Pixel.puc);
  // 16-bit raw access on a 16-bit image.
  Cimage o16(3, 2);
  EXPECT_EQ(0, o16.nSetPixel(aPixel, static_cast<short>(-2)));
  unsigned short ui = 0;
  EXPECT_EQ(0, o16.nGetPixel(2, 1, &ui));
  EXPECT_EQ(65534, ui);
  // A 32-bit raw write never reaches past a 16-bit buffer.
  EXPECT_EQ(1, o16.nSetPixel(2, 1, static_cast<int32_t>(5)));
}

TEST_F(ImageTest, SizesAndDimensionErrors) {
  Cimage oImage(7, 5);
  EXPECT_EQ(70, oImage.nDataSizeNeeded());
  EXPECT_EQ(70, oImage.m_nBytesAllocated);
  EXPECT_TRUE(oImage.bIsAvailable());
  EXPECT_EQ("unsigned short int", Stored(oImage.m_oHeader, "Data_type"));
  EXPECT_EQ("None", Stored(oImage.m_oHeader, "COMPRESSION"));
  EXPECT_EQ(std::string(sGetByteOrderCPU().string()), Stored(oImage.m_oHeader, "BYTE_ORDER"));
  int n0 = 0, n1 = 0;
  // The return value is the number of pixels, 7 * 5; the two sides come back through the pointers.
  EXPECT_EQ(35, oImage.nGetDimensions(&n0, &n1));
  EXPECT_EQ(7, n0);
  EXPECT_EQ(5, n1);

  testing::internal::CaptureStdout();
  // A constructor has no status to return, so a bad size shows in the printed line, in
  // bIsAvailable and in the missing buffer.
  Cimage oNegative(-1, 5);
  EXPECT_EQ("     Error constructing image, invalid dimensions!\n",
            testing::internal::GetCapturedStdout());
  EXPECT_FALSE(oNegative.bIsAvailable());
  EXPECT_EQ(nullptr, oNegative.m_The_Data.pv);

  // Dimensions whose size does not fit are an error, never a small buffer.
  const int nBig = std::numeric_limits<int>::max();
  // The first pair needs about 1.8e19 bytes as floats, more than a signed 64-bit number holds. The
  // second has 1e10 pixels, which would wrap to 1410065408 in 32 bits and look like a valid size.
  const int aDims[][2] = {{nBig, nBig}, {100000, 100000}, {-5, 10}};
  for (const auto& d : aDims) {
    Cimage_header oH;
    oH.nReplaceValue("SIZE1", d[0]);
    oH.nReplaceValue("SIZE2", d[1]);
    oH.nReplaceValue("Data_type", Cstring("float IEEE"));
    Cimage oBad;
    testing::internal::CaptureStdout();
    EXPECT_NE(0, oBad.nSetHeader(&oH)) << d[0] << " " << d[1];
    // Ends the capture and drops the text; only the status and the state of the image matter here.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(-1, oBad.nDataSizeNeeded());
    EXPECT_EQ(0, oBad.m_nBytesAllocated);
    EXPECT_EQ(0.0f, oBad.fGetPixel(d[0] - 1, d[1] - 1));
  }
  Cimage oZero(0, 0);
  // A size of zero pixels counts as an error as well, -1 and not 0.
  EXPECT_EQ(-1, oZero.nDataSizeNeeded());
  EXPECT_EQ(nullptr, oZero.m_The_Data.pv);
}

TEST_F(ImageTest, InitialValues) {
  Cimage oImage;
  EXPECT_FALSE(oImage.bIsAvailable());
  EXPECT_EQ(eImage_uI2, oImage.nGetDataType());
  EXPECT_EQ("Internally represented", std::string(oImage.m_sFilename.string()));
  EXPECT_EQ("Just initialized image", std::string(oImage.m_sDescription.string()));
  EXPECT_EQ("unknown", std::string(oImage.m_sScan_key.string()));
  EXPECT_FLOAT_EQ(65535.0f, oImage.fGetSatValue());
  EXPECT_EQ("mad", Stored(oImage.m_oHeader, "TYPE"));
  EXPECT_EQ("2", Stored(oImage.m_oHeader, "DIM"));
  EXPECT_FALSE(oImage.m_bReadApplyEmbeddedMask);
  EXPECT_TRUE(oImage.m_bWriteKORVA);
  EXPECT_EQ(0, oImage.m_nRef);
  // The variable has to be set before the image is made, because the constructor reads it. It
  // switches on both mask flags.
  ScopedEnv oMask("POMRIX_IMAGE_APPLYMASK", "1");
  Cimage oMasked;
  EXPECT_TRUE(oMasked.m_bReadApplyGonioMask);
  EXPECT_TRUE(oMasked.m_bReadApplyEmbeddedMask);
  EXPECT_EQ("Other_type", std::string(Cimage(1, 1, eImage_other_type, Cstring("")).sGetDataType().string()));
}

TEST_F(ImageTest, ByteSwappingForEachType) {
  // 2-byte words.
  Cimage o16(2, 1);
  o16.m_The_Data.pui[0] = 0x1234;
  o16.m_The_Data.pui[1] = 0xABCD;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, o16.nSwapByteOrder());
  EXPECT_EQ("     Info in Cimage::nSwapByteOrder: swapping short int.\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(0x3412, o16.m_The_Data.pui[0]);
  EXPECT_EQ(0xCDAB, o16.m_The_Data.pui[1]);
  // 4-byte words, floats included (bytes reversed, any pattern kept).
  for (eImage_data_types e : {eImage_I4, eImage_uI4, eImage_realIEEE}) {
    Cimage o32(2, 1, e, Cstring("s"));
    // The words are written through the unsigned view of the buffer even for the float type, so
    // the test sets exact bit patterns.
    o32.m_The_Data.pul[0] = 0x01020304u;
    o32.m_The_Data.pul[1] = 0x7FA00001u;  // a signalling NaN pattern once swapped back
    EXPECT_EQ(0, o32.nSwapByteOrder());
    EXPECT_EQ(0x04030201u, o32.m_The_Data.pul[0]);
    EXPECT_EQ(0x0100A07Fu, o32.m_The_Data.pul[1]);
    // Two swaps must restore the exact bits. Passing the pattern through a float variable may set
    // the quiet bit and turn 0x7FA00001 into 0x7FE00001, so the swap has to work on bytes or
    // integers.
    EXPECT_EQ(0, o32.nSwapByteOrder());
    EXPECT_EQ(0x7FA00001u, o32.m_The_Data.pul[1]);
  }
  // 1-byte pixels are left alone.
  Cimage o8(2, 1, eImage_ubyte, Cstring("b"));
  o8.m_The_Data.puc[0] = 1;
  o8.m_The_Data.puc[1] = 2;
  EXPECT_EQ(0, o8.nSwapByteOrder());
  EXPECT_EQ(1, o8.m_The_Data.puc[0]);
  // No data, unknown size.
  Cimage oNone;
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, oNone.nSwapByteOrder());
  EXPECT_EQ("     Error in Cimage::nSwapByteOrder: no data to swap!\n.",
            testing::internal::GetCapturedStdout());
  Cimage oOther(2, 1);
  // The type is changed after the buffer exists, so the call gets past the check for missing data
  // and fails on the unknown pixel size.
  oOther.m_eData_type = eImage_compressed;
  testing::internal::CaptureStdout();
  EXPECT_EQ(2, oOther.nSwapByteOrder());
  EXPECT_EQ("     Error in CIMAGE::nSwapByteOrder unknown bytes\n.",
            testing::internal::GetCapturedStdout());
}

// A folded 16-bit image with an overflow table and a mask, for the copies.
void MakeFolded(Cimage& o) {
  Cimage_header oH;
  oH.nReplaceValue("SIZE1", 3);
  oH.nReplaceValue("SIZE2", 2);
  oH.nReplaceValue("Data_type", Cstring("unsigned short int"));
  oH.nReplaceValue("KORVA_COMPRESSION_RATIO", 32);
  // ASSERT_EQ needs a function that returns void, which is why the image comes in by reference. A
  // failure here leaves only this function, not the test that called it.
  ASSERT_EQ(0, o.nSetHeader(&oH));
  // nSetHeader only allocates, so the data size and the available state are set here before the
  // image can serve as a source.
  o.m_nData_size = o.nDataSizeNeeded();
  o.m_eThe_State = eImage_available_state;
  o.m_The_Data.pui[0] = 0xFFFF;
  o.m_The_Data.pui[1] = 100;
  // Counted in bytes, so 6 stands for the three unsigned shorts below; a change to one needs a
  // change to the other.
  o.m_nBitmapMaskByteCount = 6;
  o.m_puiBitmapMask = new unsigned short[3]{1, 2, 3};
  o.m_pcHeader = new char[1024];
  memset(o.m_pcHeader, 'K', 1024);
  o.m_nDetNum = 2;
}

TEST_F(ImageTest, ModelConstructorReadsTheSameCountsAsItsModel) {
  Cimage oModel;
  MakeFolded(oModel);
  Cimage oCopy(oModel, oModel.m_The_Data.pv);
  EXPECT_FLOAT_EQ(Get(oModel, 0, 0), Get(oCopy, 0, 0));
  // Word 0xFFFF with ratio 32 is 1048544. The copy can only give this if it takes over the
  // compression values as well as the access functions.
  EXPECT_FLOAT_EQ(1048544.0f, Get(oCopy, 0, 0));
  EXPECT_TRUE(oCopy.prfGetPixel == oModel.prfGetPixel);
  EXPECT_TRUE(oCopy.prfCvtUItoFloat == oModel.prfCvtUItoFloat);
  EXPECT_TRUE(oCopy.prnSetPixel == oModel.prnSetPixel);
  // The byte order is not taken from the model, as the data pointer is handed in separately.
  EXPECT_EQ(eCPU_other_endian, oCopy.m_eImgByteOrder);
  EXPECT_TRUE(oCopy.bIsAvailable());
  ASSERT_EQ(6, oCopy.m_nBitmapMaskByteCount);
  EXPECT_EQ(3, oCopy.m_puiBitmapMask[2]);
  // Without data the pixels are zero, the shape the same.
  Cimage oShape(oModel, nullptr);
  EXPECT_EQ(3, oShape.nGetDimension(0));
  EXPECT_FLOAT_EQ(0.0f, Get(oShape, 0, 0));
}

TEST_F(ImageTest, AssignmentCopiesEverythingButTheGoniometerMask) {
  Cimage oSource;
  MakeFolded(oSource);
  oSource.m_nOverflowCount = 1;
  oSource.m_pnOverflowOffset = new int[1]{4};
  oSource.m_pfOverflowValue = new float[1]{1e6f};
  // Puts the cursor on word 1 * 3 + 1 = 4, which is 8 bytes into the buffer. The copy must have
  // its cursor at the same distance in its own buffer, not pointing into this one.
  oSource.nSetNextPixel(1, 1);
  // A mask pointer that must not be shared (never dereferenced here).
  CGonioMask* poFake = reinterpret_cast<CGonioMask*>(&oSource);
  oSource.m_poGonioMask = poFake;
  {
    // The target starts larger and with another type, so the assignment has to replace its
    // 400-byte buffer, its type and its access functions.
    Cimage oTarget(10, 10, eImage_realIEEE, Cstring("old"));
    oTarget = oSource;
    EXPECT_EQ(nullptr, oTarget.m_poGonioMask);
    EXPECT_NE(oSource.m_The_Data.pv, oTarget.m_The_Data.pv);
    EXPECT_EQ(12, oTarget.m_nBytesAllocated);
    EXPECT_FLOAT_EQ(1048544.0f, Get(oTarget, 0, 0));
    EXPECT_EQ(oTarget.m_The_Data.puc + 8, oTarget.m_Next_Pixel.puc);
    EXPECT_EQ(1, oTarget.m_nOverflowCount);
    EXPECT_EQ(4, oTarget.m_pnOverflowOffset[0]);
    EXPECT_EQ(2, oTarget.m_nDetNum);
    ASSERT_NE(nullptr, oTarget.m_pcHeader);
    // The last of the 1024 bytes, which shows that the whole header block was copied.
    EXPECT_EQ('K', oTarget.m_pcHeader[1023]);
    EXPECT_EQ("32", Stored(oTarget.m_oHeader, "KORVA_COMPRESSION_RATIO"));
    Cimage oCopy(oTarget);  // copy construction is a deep copy too
    EXPECT_NE(oTarget.m_The_Data.pv, oCopy.m_The_Data.pv);
    EXPECT_FLOAT_EQ(100.0f, Get(oCopy, 1, 0));
  }
  // Cleared before oSource is destroyed, so that its destructor does not meet a pointer that is no
  // real mask.
  oSource.m_poGonioMask = nullptr;
}

TEST_F(ImageTest, HeaderTextConstructor) {
  const char* pcText =
      "{\nHEADER_BYTES=  512;\nSIZE1=2;\nSIZE2=3;\nData_type=short int;\n}\n\f\n";
  short aiData[6] = {1, -2, 3, -4, 5, -6};
  Cimage oImage(pcText, aiData);
  EXPECT_TRUE(oImage.bIsAvailable());
  EXPECT_EQ(eImage_I2, oImage.nGetDataType());
  ASSERT_EQ(12, oImage.m_nBytesAllocated);
  // Pixel (1,2) of an image 2 wide is element 2 * 2 + 1 = 5, the last of the six.
  EXPECT_FLOAT_EQ(-6.0f, Get(oImage, 1, 2));
}

TEST_F(ImageTest, ShoeboxMosaicWithReflection) {
  C3Ddata oBox(5, 7, 10, 100, 200, 3, e3Ddata_float);
  // The first index runs fastest and a slice has 5 * 7 = 35 voxels. The value spells out its
  // place: 5032 is slice 5, row 3, column 2.
  for (int k = 0; k < 10; k++)
    for (int j = 0; j < 7; j++)
      for (int i = 0; i < 5; i++) oBox.m_pfData[k * 35 + j * 5 + i] = k * 1000.0f + j * 10 + i;
  Creflnlist oList;
  // The tag field is added to the list before the reflection is made from it, so that the
  // reflection has a place for the tag.
  oList.nExpandGetField(Creflnlist::ms_ssTag);
  Crefln oRefln(&oList, 1, -2, 3);
  oRefln.vSetIntensity(1.5f);
  oRefln.vSetField(0, "abc");
  Cimage oMosaic(&oBox, 2, &oRefln);
  EXPECT_TRUE(oMosaic.bIsAvailable());
  // Ten slices of 5 x 7 go into 4 columns and 3 rows of tiles: 4 * 5 = 20 pixels wide and 3 * 7 =
  // 21 high.
  EXPECT_EQ(20, oMosaic.nGetDimension(0));
  EXPECT_EQ(21, oMosaic.nGetDimension(1));
  EXPECT_EQ(eImage_realIEEE, oMosaic.nGetDataType());
  EXPECT_TRUE(oMosaic.prfGetPixel == &Cimage::fGetfPixel);
  // Slice 5 is in column 1, row 1; slice 9 in column 1, row 2.
  EXPECT_FLOAT_EQ(5000.0f + 3 * 10 + 2, Get(oMosaic, 5 + 2, 7 + 3));
  EXPECT_FLOAT_EQ(9000.0f + 64, Get(oMosaic, 5 + 4, 14 + 6));
  // Slice 3 ends the first row of tiles, at x = 3 * 5; slice 4 starts the next row.
  EXPECT_FLOAT_EQ(3000.0f, Get(oMosaic, 15, 0));
  // The two tiles without a slice keep the fill value.
  EXPECT_FLOAT_EQ(65536.0f, Get(oMosaic, 10, 14));
  EXPECT_FLOAT_EQ(65536.0f, Get(oMosaic, 19, 20));
  const Cimage_header& oH = oMosaic.m_oHeader;
  EXPECT_EQ("5 7 10", Stored(oH, "SHOEBOX_SIZE"));
  EXPECT_EQ("100 200 3", Stored(oH, "SHOEBOX_ORIG"));
  EXPECT_EQ("2", Stored(oH, "SHOEBOX_DIR"));
  EXPECT_EQ("-X+Y", Stored(oH, "VIZIZEVOR_ORIENTATION"));
  EXPECT_EQ("float IEEE", Stored(oH, "Data_type"));
  EXPECT_EQ("-2", Stored(oH, "nK"));
  // The leading blank belongs to the stored text, so the comparison includes it.
  EXPECT_EQ(" 1.5000", Stored(oH, "fIntensity"));
  EXPECT_EQ("abc", Stored(oH, "sTag"));
}

TEST_F(ImageTest, ShoeboxMosaicOtherVoxelTypes) {
  // Wider than tall: an added row instead of a column.
  C3Ddata oUshort(7, 5, 10, 0, 0, 0, e3Ddata_ushort);
  for (int n = 0; n < 350; n++) oUshort.m_puiData[n] = static_cast<unsigned short>(n);
  Cimage oU(&oUshort, 0, nullptr);
  EXPECT_EQ(eImage_uI2, oU.nGetDataType());
  EXPECT_EQ(21, oU.nGetDimension(0));
  EXPECT_EQ(20, oU.nGetDimension(1));
  // Slice 1 starts at x = 7, and its seventh voxel is element 35 + 6 = 41.
  EXPECT_FLOAT_EQ(35.0f + 6, oU.fGetPixel(7 + 6, 0));
  // An empty tile in an unsigned 16-bit mosaic is filled with 65535, as the 65536 of the float
  // mosaic does not fit in 16 bits.
  EXPECT_FLOAT_EQ(65535.0f, oU.fGetPixel(20, 19));
  EXPECT_EQ("<absent>", Stored(oU.m_oHeader, "nH"));
  // Integer voxels are converted to their values.
  C3Ddata oInt(2, 1, 1, 0, 0, 0, e3Ddata_int);
  oInt.m_pnData[0] = 123456;
  oInt.m_pnData[1] = -7;
  Cimage oI(&oInt, 0, nullptr);
  // Read through Get, so the test holds for whatever pixel type and offset the image picks for
  // integer voxels.
  EXPECT_FLOAT_EQ(123456.0f, Get(oI, 0, 0));
  EXPECT_FLOAT_EQ(-7.0f, Get(oI, 1, 0));
  C3Ddata oDouble(1, 1, 1, 0, 0, 0, e3Ddata_double);
  oDouble.m_pflData[0] = 2.25;
  Cimage oD(&oDouble, 0, nullptr);
  EXPECT_FLOAT_EQ(2.25f, Get(oD, 0, 0));
  // An empty shoebox gives an empty image.
  C3Ddata oEmpty(3, 3, 0, 0, 0, 0, e3Ddata_float);
  Cimage oE(&oEmpty, 0, nullptr);
  EXPECT_EQ(0, oE.nGetDimension(1));
}

TEST_F(ImageTest, ShoeboxConversionToFloat) {
  Cimage oImage(1, 1);
  oImage.m_fCompressInfo[0] = 8.0f;
  oImage.m_fCompressInfo[1] = 32768.0f;
  oImage.vSetKORVAAccess();
  C3Ddata oBox(2, 1, 1, 0, 0, 0, e3Ddata_ushort);
  oBox.m_puiData[0] = 37768;
  oBox.m_puiData[1] = 12;
  testing::internal::CaptureStdout();
  // Unsigned short voxels may be folded words, and only an image knows the ratio. Without one the
  // call returns 4 and the box keeps its data for the next attempt.
  EXPECT_EQ(4, oBox.nConvertToFloat(nullptr, nullptr));
  EXPECT_EQ("C3Ddata ERROR, no image properties available for conversion!\n",
            testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, oBox.nConvertToFloat(&oImage, nullptr));
  EXPECT_EQ(e3Ddata_float, oBox.m_eType);
  // (37768 - 32768) * 8 = 40000, while 12 lies below 32768 and stays as it is.
  EXPECT_FLOAT_EQ(40000.0f, oBox.m_pfData[0]);
  EXPECT_FLOAT_EQ(12.0f, oBox.m_pfData[1]);
  // The voxels are floats by now, so there is nothing left to convert and no image is needed.
  EXPECT_EQ(0, oBox.nConvertToFloat(nullptr, nullptr));
  C3Ddata oInt(1, 1, 1, 0, 0, 0, e3Ddata_int);
  oInt.m_pnData[0] = 70000;
  EXPECT_EQ(0, oInt.nConvertToFloat(nullptr, nullptr));
  EXPECT_FLOAT_EQ(70000.0f, oInt.m_pfData[0]);
  C3Ddata oDouble(1, 1, 1, 0, 0, 0, e3Ddata_double);
  oDouble.m_pflData[0] = 3.5;
  EXPECT_EQ(0, oDouble.nConvertToFloat(nullptr, nullptr));
  // Double voxels are left as they are, and the call still reports success, so status 0 does not
  // promise that the type is e3Ddata_float.
  EXPECT_EQ(e3Ddata_double, oDouble.m_eType);
  EXPECT_DOUBLE_EQ(3.5, oDouble.m_pflData[0]);
}

TEST_F(ImageTest, CrystalPrefix) {
  // The prefix is a static member, so no crystal object is needed; the underscore at the end is
  // part of it.
  EXPECT_EQ("CRYSTAL_", std::string(Ccrystal::ms_sCrystalPrefix.string()));
}

}  // namespace
