#pragma once
// The operating-system functions besides USB transfers that work on the
// devices of one USB host: their disks, their camera switch and the debug
// bridge. Front ends get them together with the host (the real ones with
// libusb, the emulator's with an emulated bus); any of them may be missing.
#include <memory>

#include "platform/block_storage.h"
#include "platform/camera_switch.h"
#include "platform/debug_bridge.h"

namespace tessel::platform {

struct DeviceBackends {
  std::shared_ptr<BlockStorage> storage;
  std::shared_ptr<CameraSwitch> camera;
  std::shared_ptr<DebugBridge> debugBridge;
};

}  // namespace tessel::platform
