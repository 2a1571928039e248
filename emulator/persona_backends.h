#pragma once
// The emulator's block storage, camera switch and debug bridge: what the host
// reaches through them are the persona devices (persona_device.h) of one bus.
// Each stays valid while the bus lives.
#include "emulator/emulated_bus.h"
#include "platform/device_backends.h"

namespace tessel::emu {

platform::DeviceBackends CreatePersonaBackends(EmulatedBus& bus);

}  // namespace tessel::emu
