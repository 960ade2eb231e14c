/*
 * Defines the version text; the included extern declaration gives it external linkage.
 */
#include "pomrixversion.h"

const char* const g_pcPomrixVersion = "Pomrix version 9.9.8.0L -- Dec 11 2009";
