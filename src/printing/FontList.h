// The font families installed on the machine, as fontconfig knows them.
#pragma once

#include <string>
#include <vector>

namespace tavrel {

// Each family once, sorted without regard to letter case.  Fonts installed
// while the service runs appear once fontconfig sees their folder changed
// (it looks at most every 30 seconds).  Throws when fontconfig cannot be
// initialised.
std::vector<std::string> ListFontFamilies();

}  // namespace tavrel
