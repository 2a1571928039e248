#pragma once
// The configuration keys that steer the flashing engine, handed to a flash job
// (and a batch's scanners) the way the window hands them to each device:
// config.ini's System section and Project.ini's reset delays, extra sub code
// and reset into Maskrom mode. The window's upgrade threads and `tessel` take
// them through here alike.
#include <string>

#include "app/app_config.h"
#include "app/app_paths.h"
#include "flashing/flash_job.h"
#include "flashing/upgrade_batch.h"

namespace tessel {

// Every key that applies to one device's job.
void ApplyEngineSettings(const AppSettings& settings, FlashJobOptions& options);
// The same, and the scanners' waits, the USB 1.1 hosts and the extra
// mass-storage pair.
void ApplyEngineSettings(const AppSettings& settings, UpgradeBatchOptions& options);

// Reads the System section of the config.ini and the Project.ini the paths
// name into settings (without the Language section: no language files are
// needed). False, with one line in log (may be null), when config.ini is
// unusable; its keys then keep their defaults. A missing Project.ini gives its
// defaults.
bool LoadEngineSettings(const AppPaths& paths, AppSettings& settings, LogFile* log);

// LoadEngineSettings and ApplyEngineSettings in one. False when config.ini is
// unusable; options are then unchanged.
bool ApplyConfigIni(const AppPaths& paths, FlashJobOptions& options, LogFile* log);
// The same for both files in one folder.
bool ApplyConfigIni(const std::string& appFolder, FlashJobOptions& options, LogFile* log);

}  // namespace tessel
