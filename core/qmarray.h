// Growable array of plain values.
//
// itr<T> grows on any indexing past its end: the capacity becomes the largest
// of the index + 1, twice the old capacity and 10, new elements read as zero.
// Its size is one more than the highest index ever indexed or appended.
// Elements are moved and zero-filled as raw bytes, so T must be trivially
// copyable and valid when all its bytes are 0.  Storage is obtained and
// returned through the replaceable hooks itr_malloc and itr_free; the array
// owns its storage, never what pointer elements point to.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

// Allocation hooks of the growable arrays: nSize bytes from the C heap (null
// when they cannot be had), and back to it (a null pointer is ignored).
void* itr_malloc(int nSize);
void itr_free(void* pvPointer);

// Ends the process with a message when an array is misused in a way that
// would otherwise touch memory outside its storage.
[[noreturn]] void itr_vFatal(const char* pcWhat);

template <class T>
class itr {
  static_assert(std::is_trivially_copyable<T>::value,
                "itr elements are copied as raw bytes");

 public:
  T* d;       // storage, null until the first growth
  int maxd;   // capacity in elements
  int dpt;    // stack position, -1 when empty
  int maxwi;  // highest element index written or read, -1 when empty

  itr() : d(nullptr), maxd(0), dpt(-1), maxwi(-1) {}

  // A copy owns storage of its own holding the same elements.
  itr(const itr<T>& t) : d(nullptr), maxd(0), dpt(-1), maxwi(-1) { vCopyFrom(t); }
  itr<T>& operator=(const itr<T>& t) {
    if (&t != this) {
      maxwi = -1;
      dpt = -1;
      vCopyFrom(t);
    }
    return *this;
  }

  virtual ~itr() { itr_free(d); }

  // Ensures a capacity of at least n elements; 1 when it had to grow, else 0.
  int increase(int n) {
    if (maxd >= n) return 0;
    vGrow(n);
    return 1;
  }

  T& operator[](int i) {
    if (static_cast<unsigned>(i) >= static_cast<unsigned>(maxd)) vGrowFor(i);
    if (i > maxwi) maxwi = i;
    return d[i];
  }

  // Appends x after the last element.
  itr<T>& operator+(const T& x) {
    add(x);
    return *this;
  }
  int add(const T& x) {
    if (maxwi + 1 >= maxd) {
      // x may live in this array's storage: copy it before the storage moves.
      T xCopy = x;
      vGrowFor(maxwi + 1);
      d[++maxwi] = xCopy;
    } else {
      d[++maxwi] = x;
    }
    return 0;
  }

  // Empties the array, keeping the storage.
  itr<T>& operator-() {
    clear();
    return *this;
  }
  int clear() {
    maxwi = -1;
    dpt = -1;
    return 0;
  }

  int size() const { return maxwi + 1; }

  // Sets the size to n, growing the capacity when needed; elements beyond the
  // new size stay in the storage.
  int setsize(int n) {
    if (n < 0) n = 0;
    increase(n);
    maxwi = n - 1;
    return 0;
  }

  T& last() {
    if (maxwi < 0) itr_vFatal("last element of an empty array");
    return d[maxwi];
  }

  // Appends the elements of t; appending an array to itself appends a copy
  // of its elements.
  int append(const itr<T>& t) {
    const int nCount = t.size();
    if (nCount <= 0) return 0;
    const int nOld = size();
    if (static_cast<int64_t>(nOld) + nCount > INT32_MAX) itr_vFatal("array too large");
    increase(nOld + nCount);
    // When t is this array its elements are read from the grown storage.
    std::memmove(static_cast<void*>(d + nOld), static_cast<const void*>(t.d),
                 static_cast<size_t>(nCount) * sizeof(T));
    maxwi = nOld + nCount - 1;
    return 0;
  }
  itr<T>& operator+(const itr<T>& t) {
    append(t);
    return *this;
  }

  // Sets every byte of the first n elements to c (n = -1: of the elements
  // 0 to the last), after growing the array to hold at least one element
  // and at least n.
  int dupc(char c, int n) {
    if (n == -1) n = size();
    if (n < 0) n = 0;
    (*this)[n > 0 ? n - 1 : 0];
    std::memset(static_cast<void*>(d), c, static_cast<size_t>(n) * sizeof(T));
    return 0;
  }

 private:
  // Grows so that index i is inside the storage.
  void vGrowFor(int i) {
    if (i < 0) itr_vFatal("negative array index");
    if (i == INT32_MAX) itr_vFatal("array too large");
    vGrow(i + 1);
  }

  void vGrow(int n) {
    int64_t nNew = n;
    if (nNew < 2 * static_cast<int64_t>(maxd)) nNew = 2 * static_cast<int64_t>(maxd);
    if (nNew < 10) nNew = 10;
    // The hook takes an int byte count: keep within it.
    const int64_t nMaxElements = INT32_MAX / static_cast<int64_t>(sizeof(T));
    if (nNew > nMaxElements) nNew = nMaxElements;
    if (nNew < n) itr_vFatal("array too large");
    const int nBytes = static_cast<int>(nNew * static_cast<int64_t>(sizeof(T)));
    T* pNew = static_cast<T*>(itr_malloc(nBytes));
    if (pNew == nullptr) itr_vFatal("out of memory");
    std::memset(static_cast<void*>(pNew), 0, static_cast<size_t>(nBytes));
    if (d == nullptr) {
      maxwi = -1;
      dpt = -1;
    } else if (maxd > 0) {
      std::memcpy(static_cast<void*>(pNew), static_cast<const void*>(d),
                  static_cast<size_t>(maxd) * sizeof(T));
    }
    itr_free(d);
    d = pNew;
    maxd = static_cast<int>(nNew);
  }

  void vCopyFrom(const itr<T>& t) {
    if (t.maxd > 0) {
      increase(t.maxd);
      std::memcpy(static_cast<void*>(d), static_cast<const void*>(t.d),
                  static_cast<size_t>(t.maxd) * sizeof(T));
    }
    // Storage beyond the source's reads as zero, as in a fresh array.
    if (maxd > t.maxd)
      std::memset(static_cast<void*>(d + t.maxd), 0,
                  static_cast<size_t>(maxd - t.maxd) * sizeof(T));
    maxwi = t.maxwi;
    dpt = t.dpt;
  }
};
