#include "tvqVersion.h"

// Given by the build from the project's version; a build without it is
// told so at compile time rather than shipping a made-up number.
#ifndef TVQ_LIBRARY_VERSION
#error "TVQ_LIBRARY_VERSION must be defined by the build"
#endif

std::string tvqLibraryVersion() { return TVQ_LIBRARY_VERSION; }

std::string tvqServerName() { return "Tickerhall/" + tvqLibraryVersion(); }
