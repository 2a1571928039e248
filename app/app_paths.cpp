#include "app/app_paths.h"

#include <filesystem>

#include "platform/folders.h"
#include "support/path_util.h"

namespace tessel {

namespace {

// <prefix>/share/tessel/ for a program in <prefix>/bin/ (or anywhere else: one
// level up, then share/tessel).
std::string InstallDataFolder(const std::string& programFolder) {
  std::filesystem::path p(programFolder);
  p = (p / ".." / "share" / "tessel").lexically_normal();
  return PathWithSlash(p.string());
}

}  // namespace

AppPathInputs CurrentPathInputs() {
  AppPathInputs in;
  in.programFolder = platform::AppFolder();
  in.programFolderWritable = platform::FolderWritable(in.programFolder);
  in.configHome = platform::ConfigHomeFolder();
  in.stateHome = platform::StateFolder();
  in.dataHome = platform::DataFolder();
  return in;
}

AppPaths ResolveAppPaths(const AppPathInputs& in) {
  AppPaths p;
  p.programFolder = PathWithSlash(in.programFolder);
  // An installed tree is known by its shipped config.ini under share/tessel/ and none beside the
  // program; it keeps its files in the user's folders even where bin/ is writable (root, or an
  // install into the user's own ~/.local).
  const bool besideProgram = PathKind(p.programFolder + "config.ini") == kPathFile;
  const bool installedTree =
      !besideProgram && PathKind(InstallDataFolder(p.programFolder) + "config.ini") == kPathFile;
  p.portable = in.programFolderWritable && !installedTree;
  p.layerStoreFile = PathWithSlash(in.configHome) + "TesselUpgrade/layers.ini";
  p.downloadFolder = PathWithSlash(in.dataHome) + "KvTesselFW/";
  if (p.portable) {
    p.configFile = p.programFolder + "config.ini";
    p.languageBases = {p.programFolder};
    p.settingsFolder = p.programFolder;
    p.logFolder = p.programFolder + "Log/";
    p.crashFolder = p.programFolder;
    p.resultsFile = p.programFolder + "results.db";
  } else {
    const std::string user = PathWithSlash(in.configHome) + "TesselUpgrade/";
    const std::string shipped = besideProgram ? p.programFolder : InstallDataFolder(p.programFolder);
    const bool own = PathKind(user + "config.ini") == kPathFile;
    p.configFile = (own ? user : shipped) + "config.ini";
    p.languageBases = own ? std::vector<std::string>{user, shipped} : std::vector<std::string>{shipped};
    p.settingsFolder = user;
    p.logFolder = PathWithSlash(in.stateHome) + "TesselUpgrade/Log/";
    p.crashFolder = p.logFolder;
    p.resultsFile = PathWithSlash(in.stateHome) + "TesselUpgrade/results.db";
  }
  p.projectFile = p.settingsFolder + "Project.ini";
  p.snFile = p.settingsFolder + "sn.dat";
  return p;
}

AppPaths ResolveAppPaths() { return ResolveAppPaths(CurrentPathInputs()); }

AppPaths PortableAppPaths(const std::string& folder) {
  AppPathInputs in = CurrentPathInputs();
  in.programFolder = folder;
  in.programFolderWritable = true;
  return ResolveAppPaths(in);
}

bool MakeAppFolders(const AppPaths& paths) {
  platform::MakeFolders(paths.settingsFolder);
  platform::MakeFolders(paths.crashFolder);
  return platform::MakeFolders(paths.logFolder);
}

}  // namespace tessel
