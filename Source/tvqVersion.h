// Public: the library's version, the one number the whole tree is built
// with, and the name answers carry in their Server header when the library's
// own fixed texts do not already give one.
#pragma once

#include <string>

// "1.0.0": the version of the tree the library was built from.
std::string tvqLibraryVersion();

// "Tickerhall/1.0.0": the Server header's value for answers the program
// makes itself (the built-in answers keep their own fixed text).
std::string tvqServerName();
