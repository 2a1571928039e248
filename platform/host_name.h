#pragma once
#include <string>

namespace tessel::platform {

// The machine's host name; "localhost" when it cannot be read.
std::string HostName();

}  // namespace tessel::platform
