#pragma once
// The engine's phases as a person sees them: fewer and named in words. The
// flash and upgrade commands show and log these.
#include <string>
#include <vector>

#include "flashing/flash_job.h"

namespace tessel::cli {

struct UserPhase {
  const char* name;  // for events and logs: "loader", "check", "write", ...
  const char* text;  // for people: "Sending the loader"
};

UserPhase PhaseOf(FlashPhase phase);

// Every user phase name, in the order an upgrade goes through them (the key
// hash and demo data, added later, at the end).
const std::vector<std::string>& UserPhaseNames();

}  // namespace tessel::cli
