// Brandeis images: turns the parsed text header into experiment keywords.
#pragma once

#include "Cimage_header.h"

int nEditBrandeisCCDHeader(const Cstring& rsFilename, Cimage_header* poHeader);
