#pragma once
// Scenes: a bus topology, its devices with their profiles and faults, and the
// timing, described in a small JSON file that tests, the command line and the
// demo share. The format is documented in emulator/README.md.
#include <memory>
#include <string>

#include "emulator/emulated_bus.h"

namespace tessel::emu {

// What the caller changes in every scene it loads.
struct SceneOptions {
  // The logical disk of the scene's device in this sparse file, kept after the
  // run (e.g. to examine a flashed eMMC with sgdisk); with several devices each
  // gets "<storageFile>.<layer>". Empty: as the scene says.
  std::string storageFile;
};

// nullptr and a message naming the place of the problem when the scene is invalid.
std::unique_ptr<EmulatedBus> LoadSceneFile(const std::string& path, std::string& error, const SceneOptions& options = {});
std::unique_ptr<EmulatedBus> LoadSceneText(const std::string& json, std::string& error, const SceneOptions& options = {});

}  // namespace tessel::emu
