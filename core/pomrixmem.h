// Zero-filled buffers for whole images.
//
// A detector frame is tens of megabytes.  Taken from the general heap, its
// pages are faulted in one 4 KiB page at a time, and a zero fill before the
// pixels are read touches every page once more; on a virtual machine that
// costs more than reading the file.  Large blocks are therefore mapped
// directly, aligned to the 2 MiB of a huge page and offered to the kernel
// for huge pages: fresh anonymous pages are zero already, and a frame
// needs a handful of faults instead of thousands.
#pragma once

#include <cstddef>

// A zero-filled block of nBytes (nBytes > 0), aligned to at least 16
// bytes; throws std::bad_alloc when the memory cannot be had.
void* pvAllocZeroedBlock(size_t nBytes);

// Returns a block of pvAllocZeroedBlock; nBytes is the size it was asked
// for.  A null pointer is ignored.
void vFreeZeroedBlock(void* pvBlock, size_t nBytes);
