// The packaging rules' command line for the build scripts (packaging/pkgmeta).
#include "packaging/pkgmeta.hpp"

int main(int argc, char** argv) { return packaging::pkgmeta_main(argc, argv); }
