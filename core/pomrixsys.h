// System services of the library: environment and files, byte order and
// conversions, processes, time, display and the debug file.
#pragma once

#include "pomrixsys_files.h"
#include "pomrixsys_bytes.h"
#include "pomrixsys_proc.h"
#include "pomrixsys_cmdline.h"
