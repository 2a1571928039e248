#pragma once
// The one place that decides where the program's files are. A copy of the
// program in a folder it may write to is portable: everything lives beside the
// executable. An installed program (its folder not writable, or an install
// tree: a shipped share/tessel/config.ini and none beside it) reads config.ini
// and the languages beside the executable, else from the install's data folder
// <prefix>/share/tessel/, lets the user's own $XDG_CONFIG_HOME/TesselUpgrade/
// config.ini override the shipped one, keeps Project.ini and sn.dat in
// $XDG_CONFIG_HOME/TesselUpgrade/ and the logs and crash reports in
// $XDG_STATE_HOME/TesselUpgrade/Log/, and the results and serial-number store
// results.db in $XDG_STATE_HOME/TesselUpgrade/. The window and `tessel` both use it.
// Every folder here ends with "/".
#include <string>
#include <vector>

namespace tessel {

struct AppPaths {
  bool portable = true;
  std::string programFolder;  // the executable's folder
  std::string configFile;     // config.ini to read
  // Folders the LangPath of config.ini is taken relative to, in this order;
  // the first that holds it wins (the user's config.ini may name the shipped
  // languages).
  std::vector<std::string> languageBases;
  std::string projectFile;     // Project.ini, read at start and written at close
  std::string settingsFolder;  // the folder of Project.ini and sn.dat
  std::string logFolder;       // AppLog, ScanLog and the device log "Log"
  std::string crashFolder;     // tool_error.dmp
  std::string snFile;          // sn.dat (serial-number pool)
  std::string resultsFile;     // results.db: this station's results and leased numbers
  std::string layerStoreFile;  // layers.ini (layer name -> layer number)
  std::string downloadFolder;  // downloaded firmware packages ("KvTesselFW")
};

// What the decision depends on; CurrentPathInputs reads it from the process.
struct AppPathInputs {
  std::string programFolder;
  bool programFolderWritable = true;
  std::string configHome;  // $XDG_CONFIG_HOME, else ~/.config
  std::string stateHome;   // $XDG_STATE_HOME, else ~/.local/state
  std::string dataHome;    // $XDG_DATA_HOME, else ~/.local/share
};

AppPathInputs CurrentPathInputs();
AppPaths ResolveAppPaths(const AppPathInputs& inputs);
// The paths of this process.
AppPaths ResolveAppPaths();
// Everything in one folder (a portable copy, or a test's folder); the layer
// store and downloads as for any user of this process.
AppPaths PortableAppPaths(const std::string& folder);

// Creates the folders the program writes to (settings, logs, crash reports).
// False when the log folder cannot be created (the logs then stay silent).
bool MakeAppFolders(const AppPaths& paths);

}  // namespace tessel
