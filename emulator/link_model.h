#pragma once
// Optional timing of the wire: every transfer costs a fixed latency plus its
// bytes (with per-packet protocol overhead) at the link rate, and the devices
// behind one controller share its bandwidth. Off by default: then transfers
// take no extra time at all.
#include <cstdint>

namespace tessel::emu {

enum class UsbSpeed { kFull, kHigh, kSuper };  // USB 1.1, 2.0, 3.x
const char* UsbSpeedName(UsbSpeed speed);           // "full", "high", "super"

struct LinkModel {
  bool enabled = false;
  double megabitsPerSecond = 480.0;
  // Per bulk packet: token, data framing, handshake and gaps. 65 bytes lets 13
  // max-size packets fill a 125 us micro-frame, the practical high-speed limit.
  unsigned packetOverheadBytes = 65;
  unsigned latencyUs = 125;        // per transfer: scheduling and turnaround

  static LinkModel HighSpeed();    // 480 Mbit/s as above, enabled
  static LinkModel FullSpeed();    // 12 Mbit/s, 64-byte packets, enabled
  // Time the wire is occupied by one transfer of `bytes` in packets of
  // `maxPacket` (a zero-length transfer is one packet), in seconds.
  double WireSeconds(uint64_t bytes, uint16_t maxPacket) const;
  // A control transfer on endpoint 0 (64-byte packets): setup stage, data
  // stage and the zero-length status stage.
  double ControlWireSeconds(uint64_t bytes) const;
};

// What the link model accounted. wireSeconds is the lower bound the link puts
// on these transfers: for a controller the time its wire was occupied (all its
// devices together), for a device the wire time plus latency of its transfers.
struct LinkStats {
  uint64_t transfers = 0;
  uint64_t bytes = 0;
  double wireSeconds = 0;
};

}  // namespace tessel::emu
