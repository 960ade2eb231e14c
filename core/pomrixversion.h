// Version text recorded in every header the library writes.
#pragma once

extern const char* const g_pcPomrixVersion;
