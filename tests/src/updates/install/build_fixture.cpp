// A program or a module that carries a build note, as a new bundle's main program and update module do.
#include "updates/engine/build_note.h"

HARLUME_BUILD_NOTE(FIXTURE_BUILD);

#ifdef FIXTURE_PROGRAM
int main() { return 0; }
#else
extern "C" int fixture_module_function() { return 1; }
#endif
