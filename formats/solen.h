// Built-in goniometer shadow outlines of the curved-plate SOLEN instrument,
// written into an image header as numbered shadow rows for the goniometer
// mask.
#pragma once

#include "Cimage_header.h"

// Row counts of the two built-in tables.
const int g_nSolenStandardShadowRows = 27;
const int g_nSolenTernShadowRows = 77;

// The text of row nRow (from 1) of the standard or the TERN table; null
// outside the table.
const char* pcSolenShadowRow(bool bTern, int nRow);

// Unless the header already holds a positive "CRYSTAL_GONIO_NUM_SHADOWS",
// writes the rows of the selected table as "CRYSTAL_GONIO_SHADOW_1" onwards
// and then the count.  Rows numbered beyond the table are left alone.
void vSetHeaderSolenShadowInfo(Cimage_header* poHeader, bool bTern);
