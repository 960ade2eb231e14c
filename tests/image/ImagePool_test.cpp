// The image pool: shared images by name with reference counts, release with
// and without deletion, garbage collection and the dimensional request.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Cimage.h"
#include "ImagePool.h"
#include "test_support.h"

using pomrix_test::ScopedEnv;
using pomrix_test::TempDir;

namespace {

class ImagePoolTest : public ::testing::Test {
 protected:
  ImagePoolTest() {
    for (const char* pc : {"SIZE1", "SIZE2", "Data_type", "TYPE", "DIM", "COMPRESSION",
                           "BYTE_ORDER", "SATURATED_VALUE", "POMRIX_IMAGE_APPLYMASK",
                           "POMRIX_OVERWRITE", "FILENAME", "HEADER_BYTES", "POOLDIR"})
      m_vecEnv.emplace_back(new ScopedEnv(pc, nullptr));
  }
  // Writes a 3 x 2 native image whose first pixel is nValue.
  std::string Write(const std::string& sLeaf, unsigned short nValue) {
    Cimage oImage(3, 2, eImage_uI2, Cstring("mem"));
    oImage.m_The_Data.pui[0] = nValue;
    std::string sName = m_oDir.file(sLeaf);
    EXPECT_EQ(0, oImage.nWrite(Cstring(sName.c_str())));
    return sName;
  }
  TempDir m_oDir;
  CImagePool m_oPool;  // a pool of the test's own, so tests do not meet
  std::vector<std::unique_ptr<ScopedEnv>> m_vecEnv;
};

TEST_F(ImagePoolTest, SingletonIsCreatedOnceAndKept) {
  CImagePool* po = CImagePool::poGetInstance();
  ASSERT_NE(nullptr, po);
  EXPECT_EQ(po, CImagePool::poGetInstance());
  EXPECT_EQ(po, CImagePool::ms_poInstance);
}

TEST_F(ImagePoolTest, SharedByPathCountedAndDeletedOnLastRelease) {
  Cstring sName(Write("a.img", 7).c_str());
  Cimage* po1 = m_oPool.poGetImage(sName, false);
  Cimage* po2 = m_oPool.poGetImage(sName, false);
  ASSERT_EQ(po1, po2);  // read once
  EXPECT_TRUE(po1->bIsAvailable());
  EXPECT_EQ(2, po1->m_nRef);
  EXPECT_TRUE(m_oPool.bFreeImage(sName, true));
  EXPECT_EQ(1, po1->m_nRef);
  EXPECT_EQ(1u, m_oPool.m_map_pImages.size());
  EXPECT_TRUE(m_oPool.bFreeImage(sName, true));
  EXPECT_TRUE(m_oPool.m_map_pImages.empty());
  // Never requested (or already gone): false, nothing changes.
  EXPECT_FALSE(m_oPool.bFreeImage(sName, true));
  EXPECT_FALSE(m_oPool.bFreeImage(Cstring("never"), false));
}

TEST_F(ImagePoolTest, ReleaseWithoutDeletionKeepsImageForTheNextRequest) {
  std::string sFile = Write("b.img", 5);
  Cstring sName(sFile.c_str());
  Cimage* po1 = m_oPool.poGetImage(sName, false);
  EXPECT_TRUE(m_oPool.bFreeImage(sName, false));
  EXPECT_EQ(0, po1->m_nRef);
  // The file changes on disk; the pooled copy is returned without reading.
  Write("b.img", 9);
  Cimage* po2 = m_oPool.poGetImage(sName, true);  // pooled: no collection
  ASSERT_EQ(po1, po2);
  EXPECT_EQ(1, po2->m_nRef);
  EXPECT_EQ(5, po2->m_The_Data.pui[0]);
  m_oPool.bFreeImage(sName, true);
}

TEST_F(ImagePoolTest, GarbageCollectionOnANewNameAndNegativeCounts) {
  Cstring sA(Write("ga.img", 1).c_str());
  Cstring sB(Write("gb.img", 2).c_str());
  Cstring sC(Write("gc.img", 3).c_str());
  m_oPool.poGetImage(sA, false);
  Cimage* poB = m_oPool.poGetImage(sB, false);
  m_oPool.bFreeImage(sA, false);               // count 0
  m_oPool.bFreeImage(sB, false);
  m_oPool.bFreeImage(sB, false);               // count -1: never collected
  EXPECT_EQ(-1, poB->m_nRef);
  Cimage* poC = m_oPool.poGetImage(sC, true);  // collects A first
  EXPECT_EQ(0u, m_oPool.m_map_pImages.count(sA));
  EXPECT_EQ(1u, m_oPool.m_map_pImages.count(sB));
  EXPECT_EQ(poC, m_oPool.m_map_pImages[sC]);
  m_oPool.vCollectGarbage();  // C is held, B is below 0
  EXPECT_EQ(2u, m_oPool.m_map_pImages.size());
  delete poB;
  delete poC;
}

TEST_F(ImagePoolTest, SpellingsAreSeparateEntriesAndFailedReadsArePooled) {
  std::string sFile = Write("c.img", 4);
  ScopedEnv oDir("POOLDIR", m_oDir.path().c_str());
  Cstring sPlain(sFile.c_str());
  Cstring sRef("$(POOLDIR)/c.img");
  Cimage* po1 = m_oPool.poGetImage(sPlain, false);
  Cimage* po2 = m_oPool.poGetImage(sRef, false);
  EXPECT_NE(po1, po2);
  EXPECT_TRUE(po2->bIsAvailable());
  EXPECT_EQ(2u, m_oPool.m_map_pImages.size());

  testing::internal::CaptureStdout();
  Cimage* poMissing = m_oPool.poGetImage(Cstring(m_oDir.file("none.img").c_str()), false);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(poMissing->bIsAvailable());
  EXPECT_EQ(1, poMissing->m_nRef);
  EXPECT_EQ(3u, m_oPool.m_map_pImages.size());
  for (auto& o : m_oPool.m_map_pImages) o.second->m_nRef = 0;
  m_oPool.vCollectGarbage();
  EXPECT_TRUE(m_oPool.m_map_pImages.empty());
}

TEST_F(ImagePoolTest, DimensionalRequest) {
  Cstring sName(".x_int");
  Cimage* po1 = m_oPool.poGetImage(56, 56, eImage_uI4, sName, false);
  ASSERT_NE(nullptr, po1);
  EXPECT_EQ(56, po1->nGetDimension(0));
  EXPECT_EQ(eImage_uI4, po1->nGetDataType());
  EXPECT_EQ(po1, m_oPool.poGetImage(56, 56, eImage_uI4, sName, false));
  EXPECT_EQ(2, po1->m_nRef);

  // Another size while the pooled one is held: returned unpooled, the
  // pooled entry stays; the caller deletes it.
  Cimage* poOther = m_oPool.poGetImage(10, 10, eImage_uI4, sName, false);
  EXPECT_NE(po1, poOther);
  EXPECT_EQ(1, poOther->m_nRef);
  EXPECT_EQ(po1, m_oPool.m_map_pImages[sName]);
  delete poOther;

  // Once nobody holds the pooled one, a request of another type replaces it.
  m_oPool.bFreeImage(sName, false);
  m_oPool.bFreeImage(sName, false);
  Cimage* poNew = m_oPool.poGetImage(56, 56, eImage_uI2, sName, false);
  EXPECT_EQ(poNew, m_oPool.m_map_pImages[sName]);
  EXPECT_EQ(1, poNew->m_nRef);
  EXPECT_TRUE(m_oPool.bFreeImage(sName, true));
  EXPECT_TRUE(m_oPool.m_map_pImages.empty());
}

}  // namespace
