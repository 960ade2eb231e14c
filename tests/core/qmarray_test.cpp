// Growable array: growth of the capacity, size rules, emptying, appending
// and byte fills.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qmarray.h"

namespace {

struct Record48 {
  double a[5];
  int n;
  int m;
};
static_assert(sizeof(Record48) == 48, "record size");

TEST(Itr, NewArrayIsEmpty) {
  itr<int> a;
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.maxd, 0);
  EXPECT_EQ(a.d, nullptr);
  EXPECT_EQ(a.dpt, -1);
  EXPECT_EQ(a.maxwi, -1);
}

// Each step is an operation; after it the size and the capacity must be as
// listed.
TEST(Itr, CapacityGrowthTable) {
  enum Op { kIndex, kAdd, kIncrease, kSetsize, kClear };
  struct Step {
    Op op;
    int n;
    int size;
    int capacity;
  };
  const std::vector<Step> steps = {
      {kIndex, 4, 5, 10},       // reading an element past the end grows to 10
      {kIndex, 9, 10, 10},      // the last element of the capacity: no growth
      {kIndex, 10, 11, 20},     // one past: doubled
      {kIndex, 99, 100, 100},   // far past: exactly the index + 1
      {kIndex, 100, 101, 200},  // just past: doubled
      {kIncrease, 150, 101, 200},
      {kIncrease, 500, 101, 500},
      {kSetsize, 3, 3, 500},
      {kClear, 0, 0, 500},  // emptying keeps the storage
      {kSetsize, 1200, 1200, 1200},
      {kAdd, 0, 1201, 2400},
  };
  itr<double> a;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    switch (s.op) {
      case kIndex: EXPECT_EQ(a[s.n], 0.0) << "step " << i; break;
      case kAdd: a.add(1.0); break;
      case kIncrease: a.increase(s.n); break;
      case kSetsize: a.setsize(s.n); break;
      case kClear: a.clear(); break;
    }
    EXPECT_EQ(a.size(), s.size) << "step " << i;
    EXPECT_EQ(a.maxd, s.capacity) << "step " << i;
  }
}

TEST(Itr, AppendingOneByOneDoubles) {
  itr<int> a;
  for (int i = 0; i < 11; ++i) a + i;
  EXPECT_EQ(a.size(), 11);
  EXPECT_EQ(a.maxd, 20);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(a[i], i);
  EXPECT_EQ(a.last(), 10);
  // Never written elements read as zero, also after growth.
  EXPECT_EQ(a[19], 0);
  EXPECT_EQ(a.increase(10), 0);
  EXPECT_EQ(a.increase(21), 1);
  EXPECT_EQ(a.maxd, 40);
  EXPECT_EQ(a[10], 10);
}

TEST(Itr, SetsizeKeepsElementsBeyondTheNewSize) {
  itr<int> a;
  for (int i = 0; i < 8; ++i) a[i] = 100 + i;
  ASSERT_EQ(a.size(), 8);
  EXPECT_EQ(a.setsize(3), 0);
  EXPECT_EQ(a.size(), 3);
  EXPECT_EQ(a.last(), 102);
  EXPECT_EQ(a[5], 105);
  EXPECT_EQ(a.size(), 6);
  a.setsize(0);
  EXPECT_EQ(a.size(), 0);
}

TEST(Itr, EmptyingKeepsStorage) {
  itr<void*> a;
  int x = 0;
  a + &x;
  a.add(nullptr);
  int* pnStorage = reinterpret_cast<int*>(a.d);
  -a;
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.dpt, -1);
  EXPECT_EQ(reinterpret_cast<int*>(a.d), pnStorage);
  EXPECT_EQ(a.maxd, 10);
  a.add(&x);
  EXPECT_EQ(a.size(), 1);
  EXPECT_EQ(a[0], &x);
}

TEST(Itr, AppendArrays) {
  itr<double> a, b;
  a + 1.0 + 2.0;
  b + 3.0 + 4.0 + 5.0;
  a + b;
  ASSERT_EQ(a.size(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a[i], i + 1.0);
  EXPECT_EQ(b.size(), 3);
  itr<double> empty;
  EXPECT_EQ(a.append(empty), 0);
  EXPECT_EQ(a.size(), 5);
  EXPECT_EQ(empty.append(b), 0);
  EXPECT_EQ(empty.size(), 3);
  EXPECT_EQ(empty[2], 5.0);
}

TEST(Itr, AppendToItselfAppendsACopy) {
  itr<int> a;
  for (int i = 0; i < 7; ++i) a.add(i);  // capacity 10: the copy must grow it
  EXPECT_EQ(a.append(a), 0);
  ASSERT_EQ(a.size(), 14);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(a[i], i % 7);
  a + a;
  EXPECT_EQ(a.size(), 28);
  EXPECT_EQ(a[27], 6);
}

TEST(Itr, AddingOwnElementWhileGrowing) {
  itr<double> a;
  for (int i = 0; i < 10; ++i) a.add(i + 0.5);
  ASSERT_EQ(a.maxd, 10);
  a.add(a[3]);  // the storage moves while the element is appended
  EXPECT_EQ(a.size(), 11);
  EXPECT_EQ(a.last(), 3.5);
}

TEST(Itr, Dupc) {
  itr<double> a;
  for (int i = 0; i < 4; ++i) a[i] = i + 1.0;
  EXPECT_EQ(a.dupc(0, -1), 0);
  EXPECT_EQ(a.size(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i], 0.0);

  itr<int> b;
  b.dupc(static_cast<char>(0xff), 3);
  EXPECT_EQ(b.size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b[i], -1);
  b.dupc(1, 2);  // only the first two; the size stays 3
  EXPECT_EQ(b.size(), 3);
  EXPECT_EQ(b[0], 0x01010101);
  EXPECT_EQ(b[2], -1);

  itr<char> c;
  c.dupc('x', -1);  // an empty array becomes one element long
  EXPECT_EQ(c.size(), 1);
}

TEST(Itr, CopiesOwnTheirStorage) {
  itr<int> a;
  a + 1 + 2 + 3;
  itr<int> b(a);
  b[0] = 10;
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(b.size(), 3);
  itr<int> c;
  for (int i = 0; i < 30; ++i) c[i] = 7;
  c = a;
  EXPECT_EQ(c.size(), 3);
  EXPECT_EQ(c[2], 3);
  EXPECT_EQ(c[20], 0);  // storage past the source reads as zero
  c = c;
  EXPECT_EQ(c[1], 2);
}

TEST(Itr, ElementTypesOfTheLibrary) {
  itr<char> c;
  c[2] = 'z';
  EXPECT_EQ(c[0], '\0');
  c.setsize(1);
  EXPECT_EQ(c.size(), 1);

  itr<float> f;
  f.setsize(4);
  f[1] = 2.5f;
  EXPECT_EQ(f[1], 2.5f);

  char acText[] = "arg";
  itr<char*> p;
  p + acText;
  p.add(nullptr);
  EXPECT_EQ(p[0], acText);
  p.clear();
  EXPECT_EQ(p.size(), 0);

  double dValue = 1.0;
  itr<double*> pd;
  pd[3] = &dValue;
  EXPECT_EQ(pd[0], nullptr);
  EXPECT_EQ(*pd[3], 1.0);

  itr<Record48> r;
  r.setsize(2);
  r[1].n = 5;
  r[1].a[4] = 2.0;
  EXPECT_EQ(r.size(), 2);
  EXPECT_EQ(r[0].a[0], 0.0);
  r[30].m = 1;
  EXPECT_EQ(r[1].n, 5);
  EXPECT_EQ(r[1].a[4], 2.0);

  // Destruction through a base pointer of the same type works (virtual).
  itr<int>* pa = new itr<int>;
  (*pa)[50] = 1;
  delete pa;
}

TEST(ItrDeathTest, MisuseEndsTheProcessInsteadOfCorruptingMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  itr<int> a;
  EXPECT_DEATH(a[-1] = 1, "FATAL ERROR in itr");
  EXPECT_DEATH(a.last() = 1, "FATAL ERROR in itr");
}

}  // namespace
