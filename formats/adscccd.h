// ADSC images: turns the parsed text header into experiment keywords.
#pragma once

#include "Cimage_header.h"

int nEditADSCCCDHeader(const Cstring& rsFilename, Cimage_header* poHeader);
