// The package's load entry, called by R when it loads the shared library.

#include "interface/routines.hpp"

extern "C" void R_init_Tervalen(DllInfo* dll) { tervalen::interface::register_routines(dll); }
