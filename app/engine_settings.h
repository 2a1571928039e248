#pragma once
// The configuration keys that steer the flashing engine, handed to a flash job
// the way the window hands them to each device: the ID-block key, read-back
// check, forced transfer band and misc-partition mode.
#include "app/app_config.h"
#include "flashing/flash_job.h"

namespace tessel {

void ApplyEngineSettings(const AppSettings& settings, FlashJobOptions& options);

// Reads the System section of config.ini in appFolder, when there is one, into
// options. False when there is no usable file; options are then unchanged.
bool ApplyConfigIni(const std::string& appFolder, FlashJobOptions& options, LogFile* log);
// The same for the config.ini the paths name.
bool ApplyConfigIni(const AppPaths& paths, FlashJobOptions& options, LogFile* log);

}  // namespace tessel
