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
// Where lock files go: $XDG_RUNTIME_DIR, else a folder of this user's own in the
// system's temporary folder: $TMPDIR (else /tmp) + "/tessel-<uid>" (no trailing "/").
std::string RuntimeFolder();
// Makes the runtime folder ready for lock files. The per-user folder is created with
// mode 0700; it must be a folder (not a link) owned by this user, and others lose any
// access they had. False, with the reason in *why (may be null), when it cannot be had.
bool PrepareRuntimeFolder(std::string* why);
// The user's configuration base folder: $XDG_CONFIG_HOME, else ~/.config (no
// trailing "/").
std::string ConfigHomeFolder();
// The user's state folder (logs of installed programs): $XDG_STATE_HOME, else
// ~/.local/state (no trailing "/").
std::string StateFolder();

// Whether this process may create files in the folder.
bool FolderWritable(const std::string& path);

// Creates the folder and any missing parents. False when it cannot be created;
// error (may be null) then receives the errno value.
bool MakeFolders(const std::string& path, int* error = nullptr);

}  // namespace tessel::platform
