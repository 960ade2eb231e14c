// System services of the library: environment and files, byte order and
// conversions, processes, time, display, the debug file and the unpacked
// copies of compressed files.
#pragma once

#include "pomrixsys_files.h"
#include "pomrixsys_bytes.h"
#include "pomrixsys_proc.h"
#include "pomrixsys_cmdline.h"
#include "pomrixsys_unpack.h"
