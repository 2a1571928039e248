#include "cli/flash_phases.h"

namespace tessel::cli {

UserPhase PhaseOf(FlashPhase p) {
  switch (p) {
    case FlashPhase::kSwitchMode: return {"switch", "Switching into Rockusb mode"};
    case FlashPhase::kLoader:
    case FlashPhase::kWaitRamLoader: return {"loader", "Sending the loader"};
    case FlashPhase::kTestDevice:
    case FlashPhase::kCapability:
    case FlashPhase::kCheckChip:
    case FlashPhase::kFlashInfo:
    case FlashPhase::kPrepareIdb: return {"check", "Checking the device"};
    case FlashPhase::kErase: return {"erase", "Erasing the flash"};
    case FlashPhase::kIdBlock: return {"id-block", "Writing the ID block"};
    case FlashPhase::kReset:
    case FlashPhase::kWaitLoader: return {"reset", "Restarting into Loader mode"};
    case FlashPhase::kDownloadImage: return {"write", "Writing"};
    case FlashPhase::kUserDisk: return {"user-disk", "Preparing the user disk"};
    case FlashPhase::kKeyHash: return {"key-hash", "Checking the chip's key hash"};
    case FlashPhase::kDemoData: return {"demo", "Writing the demo data"};
    case FlashPhase::kFinalReset:
    case FlashPhase::kWaitBoot: return {"restart", "Restarting the device"};
  }
  return {"?", "?"};
}

const std::vector<std::string>& UserPhaseNames() {
  // Phases added later come last, so that the result log's columns keep their places.
  static const std::vector<std::string> names = {"switch", "loader", "check",   "erase",    "id-block", "reset",
                                                 "write",  "user-disk", "restart", "key-hash", "demo"};
  return names;
}

}  // namespace tessel::cli
