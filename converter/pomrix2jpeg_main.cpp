// Entry point of pomrix2jpeg.
#include "pomrix2jpg.h"

int main(int argc, char* argv[]) { return nPomrix2jpegMain(argc, argv); }
