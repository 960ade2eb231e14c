// pomrix_cbfparse: the helper program of the CBF reader.  The library
// starts it (see core/pomrixsys_helper.h) and has it parse CBF files with
// CBFlib, one job after another, each under its limits (see cbf_parse.h);
// it is not meant to be run by hand.
#include "cbf_parse.h"
#include "pomrixsys_helper.h"

int main(int argc, char** argv) {
  vPrepareCbfParseProcess();
  return nServeHelperJobs(argc, argv, kCbfParseVersion, sCbfParseJob);
}
