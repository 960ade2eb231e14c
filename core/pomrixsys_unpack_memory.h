// What the decoders of the unpacked copy work with: memory mapped from the
// system and given back to it, and threads whose stacks are their own.
//
// A block of anonymous memory is returned to the system when it goes (a
// heap block of that size might stay with the process), and memory that a
// thread of the decoders takes from the heap would bring the process an
// arena of its own, address space that stays after the thread has ended
// (and that a tight limit on the address space leaves the reads after it
// without). Under AddressSanitizer the heap is used, so that every access
// is watched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <pthread.h>

namespace pomrix_unpack {

// n bytes of anonymous memory (nullptr when the system has none; aligned
// to a huge page, and asking for huge pages, from 2 MiB on), and their
// return.
void* pvMapped(size_t n);
void vUnmapped(void* pv, size_t n);

// A growable buffer of anonymous memory: a compressed input read into it,
// a decoded member or block held in it. Fresh memory is aligned to a huge
// page and asks for huge pages where the system gives them on request (a
// frame's tens of megabytes then take a few page faults, not thousands);
// pages the bytes never reach are never made. It keeps its memory until it
// goes or vFree is called, so that one buffer serves many blocks.
class CmappedBuffer {
 public:
  CmappedBuffer() = default;
  ~CmappedBuffer() { vFree(); }
  CmappedBuffer(const CmappedBuffer&) = delete;
  CmappedBuffer& operator=(const CmappedBuffer&) = delete;
  CmappedBuffer(CmappedBuffer&& o) noexcept { vTake(o); }
  CmappedBuffer& operator=(CmappedBuffer&& o) noexcept {
    if (this != &o) {
      vFree();
      vTake(o);
    }
    return *this;
  }

  uint8_t* pu() const { return m_pu; }
  // The bytes held, from pu() on.
  size_t n() const { return m_n; }
  size_t nCapacity() const { return m_nCap; }
  uint8_t* puEnd() const { return m_pu + m_n; }
  size_t nRoom() const { return m_nCap - m_n; }
  // The caller has put n more bytes at puEnd() (n <= nRoom()).
  void vGrew(size_t n) { m_n += n; }
  // Holds the first n bytes only (n <= nCapacity()).
  void vSetSize(size_t n) { m_n = n; }

  // Room for nMore bytes after those held, which are kept; the capacity at
  // least doubles when it grows. False when there is no memory (what was
  // held stays).
  bool bRoomFor(size_t nMore);
  // A capacity of at least nCap bytes, nothing held (what was held is not
  // kept: a buffer too small is replaced by a fresh one). False when there
  // is no memory.
  bool bReserveEmpty(size_t nCap);
  // Gives the memory back.
  void vFree();

 private:
  bool bMapFresh(size_t nCap);
  void vTake(CmappedBuffer& o) {
    m_pu = o.m_pu;
    m_n = o.m_n;
    m_nCap = o.m_nCap;
    o.m_pu = nullptr;
    o.m_n = o.m_nCap = 0;
  }
  uint8_t* m_pu = nullptr;
  size_t m_n = 0;
  size_t m_nCap = 0;  // the mapping's length (whole pages; exact under AddressSanitizer)
};

// A thread of the decoders. Every signal is held back in it, so that the
// handlers (the removal of the copies) run in the thread that called the
// decoder. Its stack is small (the decoders need little, and the default
// of 8 MiB a thread would take the address space of a tight limit) and
// this object's own: one stack serves every thread this object starts,
// one after another, and is given back when the object goes (the system's
// library would keep the stacks of ended threads for later ones).
class CdecoderThread {
 public:
  CdecoderThread() = default;
  ~CdecoderThread();
  CdecoderThread(const CdecoderThread&) = delete;
  CdecoderThread& operator=(const CdecoderThread&) = delete;

  // Starts fn in the thread (the last one started has ended first); false
  // when no thread could be had (fn is then the caller's to run). fn is
  // kept here, not in the thread: nothing is allocated or freed on the
  // heap by the thread itself.
  bool bStart(std::function<void()> fn);
  // Waits for the thread to end; nothing when none runs.
  void vJoin();

 private:
  static void* pvRun(void* pv);
  std::function<void()> m_fn;
  pthread_t m_t{};
  bool m_bRunning = false;
  void* m_pvStack = nullptr;
};

}  // namespace pomrix_unpack
