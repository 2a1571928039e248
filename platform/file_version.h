#pragma once
// The version of the build in the four-part form the logs show.
#include <string>

namespace tessel::platform {

// " v1.0.0.0": the four parts of the build's version, most significant first.
std::string FileVersionText();

}  // namespace tessel::platform
