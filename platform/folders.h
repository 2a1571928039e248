#pragma once
// The folders the program uses. Folders returned here use "/" as separator.
#include <string>

namespace tessel::platform {

// The folder of the running executable, with a trailing "/"; empty when it
// cannot be found. config.ini, Project.ini, the language folder and Log/ live here.
std::string AppFolder();
// The user's data folder: $XDG_DATA_HOME, else ~/.local/share (no trailing "/").
std::string DataFolder();
// The program's settings folder: $XDG_CONFIG_HOME/TesselUpgrade, else
// ~/.config/TesselUpgrade (no trailing "/").
std::string SettingsFolder();
// Where lock files go: $XDG_RUNTIME_DIR, else /tmp (no trailing "/").
std::string RuntimeFolder();

// Creates the folder and any missing parents. False when it cannot be created;
// error (may be null) then receives the errno value.
bool MakeFolders(const std::string& path, int* error = nullptr);

}  // namespace tessel::platform
