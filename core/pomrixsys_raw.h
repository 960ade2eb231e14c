// System calls made without the C library, for code that runs where the C
// library must not be called: a keeper process that shares its host's
// memory and thread-local storage (pomrixsys_spawn.h), a program between
// its clone and its exec, and a helper setting itself up before its
// system-call filter.  Nothing here sets errno, takes a lock, allocates or
// is instrumented by the sanitizers.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

// Not instrumented: the sanitizers' checks and the fuzzer's coverage
// counters would call into their runtimes, which keep state in the
// thread-local storage of the thread whose storage such code runs on.
#if defined(__clang__)
#define POMRIX_RAW_UNCHECKED no_sanitize("address", "thread", "undefined", "coverage")
#elif defined(__has_attribute)
#if __has_attribute(no_sanitize_coverage)
#define POMRIX_RAW_UNCHECKED no_sanitize("address", "thread", "undefined"), no_sanitize_coverage
#endif
#endif
#ifndef POMRIX_RAW_UNCHECKED
#define POMRIX_RAW_UNCHECKED no_sanitize("address", "thread", "undefined")
#endif
// Nor given a stack protector, whose check reads the thread's storage.
#if defined(__has_attribute)
#if __has_attribute(no_stack_protector)
#define POMRIX_RAW_NO_GUARD , no_stack_protector
#endif
#endif
#ifndef POMRIX_RAW_NO_GUARD
#define POMRIX_RAW_NO_GUARD
#endif
#define POMRIX_RAW_CODE __attribute__((POMRIX_RAW_UNCHECKED POMRIX_RAW_NO_GUARD, noinline))
#define POMRIX_RAW_INLINE __attribute__((POMRIX_RAW_UNCHECKED POMRIX_RAW_NO_GUARD, always_inline)) inline

namespace raw_sys {

// A system call: its result, or minus its errno.
#if defined(__x86_64__)
POMRIX_RAW_INLINE long lSys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  long lResult;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  __asm__ volatile("syscall"
                   : "=a"(lResult)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                   : "rcx", "r11", "memory");
  return lResult;
}
#elif defined(__aarch64__)
POMRIX_RAW_INLINE long lSys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}
#else
// Elsewhere through syscall(), which sets errno on a failure: a failing
// call may then change the errno of the thread whose storage it runs on.
POMRIX_RAW_INLINE long lSys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  const long l = syscall(n, a, b, c, d, e);
  return l == -1 ? -errno : l;
}
#endif

// The architecture a seccomp filter of this build checks each call
// against (a call by another one's numbers, such as x86-64's 32-bit
// entry, is refused by the filter): defined where the library builds
// filters.
#if defined(__x86_64__) || defined(__aarch64__)
#define POMRIX_RAW_FILTER_ARCH 1
#if defined(__x86_64__)
const uint32_t kFilterArch = AUDIT_ARCH_X86_64;
#else
const uint32_t kFilterArch = AUDIT_ARCH_AARCH64;
#endif
#else
#define POMRIX_RAW_FILTER_ARCH 0
#endif

// Whether n is one of anKeep[0..nKeep).
POMRIX_RAW_INLINE bool bKept(long n, const int* anKeep, int nKeep) {
  for (int i = 0; i < nKeep; ++i)
    if (anKeep[i] == n) return true;
  return false;
}

// The least of anKeep[0..nKeep) that is nFrom or more; LONG_MAX if none.
POMRIX_RAW_INLINE long lNextKept(long nFrom, const int* anKeep, int nKeep) {
  long nNext = LONG_MAX;
  for (int i = 0; i < nKeep; ++i)
    if (anKeep[i] >= nFrom && anKeep[i] < nNext) nNext = anKeep[i];
  return nNext;
}

// Closes each gap between the numbers of anKeep[0..nKeep) (in any order;
// negative numbers are passed over) with close_range, in order.  Where a
// call fails: with bOneByOne that gap is closed number by number up to
// the descriptor limit, else minus its errno is returned at once.  0 once
// every gap is closed.
POMRIX_RAW_INLINE long lCloseGaps(const int* anKeep, int nKeep, bool bOneByOne) {
  long nFrom = 0;
  for (;;) {
    const long nNext = lNextKept(nFrom, anKeep, nKeep);
    const long nTo = nNext == LONG_MAX ? static_cast<long>(UINT_MAX) : nNext - 1;
    if (nFrom <= nTo) {
      const long l = lSys(SYS_close_range, nFrom, nTo, 0);
      if (l != 0 && !bOneByOne) return l < 0 ? l : -EINVAL;
      if (l != 0) {
        unsigned long auLimit[2] = {1024, 1024};
        lSys(SYS_prlimit64, 0, 7 /* RLIMIT_NOFILE */, 0, reinterpret_cast<long>(auLimit));
        const long nLimit = auLimit[0] < (1UL << 30) ? static_cast<long>(auLimit[0]) : (1L << 30);
        const long nLast = nTo < nLimit - 1 ? nTo : nLimit - 1;
        for (long n = nFrom; n <= nLast; ++n) lSys(SYS_close, n);
      }
    }
    if (nNext == LONG_MAX) return 0;
    nFrom = nNext + 1;
  }
}

// Closes every descriptor of this process but anKeep[0..nKeep) with
// close_range, a call for each gap between the kept numbers.  Returns 0,
// or minus the errno of the first call that failed (a kernel before 5.9,
// or a profile that refuses the call): what is closed stays closed, and
// lCloseAllBut does the rest.
POMRIX_RAW_INLINE long lCloseAllButByRanges(const int* anKeep, int nKeep) { return lCloseGaps(anKeep, nKeep, false); }

// Closes every descriptor of this process but anKeep[0..nKeep) (in any
// order; negative numbers are passed over).  What is open is read from
// /proc/self/fd, so the cost is that of the descriptors open, not of the
// descriptor limit (which containers set to a million); the calls are
// those every program makes (openat, getdents64, close).  Without /proc,
// close_range closes the gaps between the kept ones; without that either,
// each number up to the limit is closed.  Returns 0, or minus the errno of
// the listing when even the last way failed to look.
POMRIX_RAW_INLINE long lCloseAllBut(const int* anKeep, int nKeep) {
  const long nDir = lSys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nDir >= 0) {
    // Entries are listed by number; closing one already listed moves no
    // later one, so one pass closes them all.
    alignas(8) char acEntries[1024];
    for (;;) {
      const long nGot = lSys(SYS_getdents64, nDir, reinterpret_cast<long>(acEntries), sizeof acEntries);
      if (nGot <= 0) break;
      for (long nAt = 0; nAt + 19 < nGot;) {
        // struct linux_dirent64: u64 ino, s64 off, u16 reclen, u8 type, name.
        const unsigned char* pu = reinterpret_cast<const unsigned char*>(acEntries + nAt + 16);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        const long uReclen = pu[0] << 8 | pu[1];
#else
        const long uReclen = pu[1] << 8 | pu[0];
#endif
        const char* pcName = acEntries + nAt + 19;
        long n = 0;
        bool bNumber = pcName[0] != '\0';
        for (const char* pc = pcName; *pc != '\0'; ++pc) {
          if (*pc < '0' || *pc > '9' || n > INT_MAX / 10) {
            bNumber = false;
            break;
          }
          n = n * 10 + (*pc - '0');
        }
        if (bNumber && n != nDir && !bKept(n, anKeep, nKeep)) lSys(SYS_close, n);
        if (uReclen == 0) break;
        nAt += uReclen;
      }
    }
    lSys(SYS_close, nDir);
    return 0;
  }
  // Without /proc: the gaps between the kept numbers, and where even
  // close_range fails, each number up to the descriptor limit.
  return lCloseGaps(anKeep, nKeep, true);
}

}  // namespace raw_sys
