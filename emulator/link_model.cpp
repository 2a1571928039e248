/*
 * Turns the link model into times: preset speeds and wire time as payload plus per-packet overhead
 * at the link rate, with control transfers costed as three stages.
 */
#include "emulator/link_model.h"

namespace tessel::emu {

const char* UsbSpeedName(UsbSpeed speed) {
  switch (speed) {
    case UsbSpeed::kFull: return "full";
    case UsbSpeed::kHigh: return "high";
    case UsbSpeed::kSuper: return "super";
  }
  return "?";
}

LinkModel LinkModel::HighSpeed() {
  LinkModel m;
  m.enabled = true;
  return m;
}

LinkModel LinkModel::FullSpeed() {
  LinkModel m;
  m.enabled = true;
  m.megabitsPerSecond = 12.0;
  m.packetOverheadBytes = 15;  // 19 packets of 64 bytes per 1 ms frame
  m.latencyUs = 1000;
  return m;
}

double LinkModel::WireSeconds(uint64_t bytes, uint16_t maxPacket) const {
  if (maxPacket == 0) maxPacket = 512;
  // A zero-byte transfer still costs one packet. At high speed, 1000 bytes in 512-byte packets is
  // 2 packets, so 1130 wire bytes, about 18.8 us.
  const uint64_t packets = bytes == 0 ? 1 : (bytes + maxPacket - 1) / maxPacket;
  const double wireBytes = static_cast<double>(bytes) + static_cast<double>(packets * packetOverheadBytes);
  return wireBytes * 8.0 / (megabitsPerSecond * 1e6);
}

double LinkModel::ControlWireSeconds(uint64_t bytes) const {
  constexpr uint16_t kEp0Packet = 64;
  constexpr uint64_t kSetupBytes = 8;
  // Setup and zero-length status stages are always charged; the data stage only when bytes is
  // nonzero.
  return WireSeconds(kSetupBytes, kEp0Packet) + (bytes ? WireSeconds(bytes, kEp0Packet) : 0) + WireSeconds(0, kEp0Packet);
}

}  // namespace tessel::emu
