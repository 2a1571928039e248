#pragma once
// A minimal host side for emulator tests: builds command wrappers, runs one
// exchange over a UsbDeviceHandle and decodes the status wrapper. Independent
// of the transport in rockusb/ on purpose: it checks the device, not the host.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "emulator/emulated_bus.h"
#include "emulator/rockusb_device.h"
#include "testing/hang_guard.h"

namespace tessel::emu::emutest {

struct Cmd {
  uint8_t opcode = 0;
  uint8_t sub = 0;
  uint32_t addr = 0;
  uint16_t cnt = 0;
  uint32_t len = 0;
  uint8_t lun = 0;
};

// Flags and command-block length as the opcode fixes them.
inline std::pair<uint8_t, uint8_t> Shape(uint8_t opcode) {
  switch (opcode) {
    case 0x00: case 0x01: case 0x1A: case 0x1B: case 0x20: case 0xAA: return {0x80, 6};
    case 0x03: case 0x04: case 0x14: case 0x17: case 0x21: case 0x24: case 0x27: case 0x28: return {0x80, 10};
    case 0x05: case 0x06: case 0x0B: case 0x15: case 0x18: case 0x19: case 0x1F: case 0x22: case 0x23: case 0x25:
    case 0x26: return {0x00, 10};
    case 0x16: case 0x1E: case 0xFF: return {0x00, 6};
    default: return {0x00, 0};
  }
}

inline std::vector<uint8_t> Cbw(const Cmd& c, uint32_t tag) {
  std::vector<uint8_t> w(31, 0);
  auto le32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) w[at + i] = uint8_t(v >> (8 * i));
  };
  le32(0, 0x43425355);
  le32(4, tag);
  le32(8, c.len);
  const auto [flags, cbLength] = Shape(c.opcode);
  w[12] = flags;
  w[13] = c.lun;
  w[14] = cbLength;
  w[15] = c.opcode;
  w[16] = c.sub;
  w[17] = uint8_t(c.addr >> 24);
  w[18] = uint8_t(c.addr >> 16);
  w[19] = uint8_t(c.addr >> 8);
  w[20] = uint8_t(c.addr);
  w[22] = uint8_t(c.cnt >> 8);
  w[23] = uint8_t(c.cnt);
  return w;
}

struct Csw {
  uint32_t signature = 0;
  uint32_t tag = 0;
  std::array<uint8_t, 4> residue{};
  uint8_t status = 0;
};

inline bool ParseCsw(std::span<const uint8_t> b, Csw& out) {
  if (b.size() != 13) return false;
  out.signature = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  out.tag = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
  std::copy_n(b.begin() + 8, 4, out.residue.begin());
  out.status = b[12];
  return true;
}

struct Result {
  platform::UsbStatus out = platform::UsbStatus::kOk;    // wrapper (and OUT data) write
  platform::UsbStatus data = platform::UsbStatus::kOk;   // IN data read
  platform::UsbStatus status = platform::UsbStatus::kOk; // status wrapper read
  std::vector<uint8_t> in;                               // IN data as received
  std::vector<uint8_t> statusBytes;                      // what the status read received
  Csw csw;
  bool cswValid = false;  // 13 bytes with the right signature and tag
};

// One exchange: wrapper, OUT data (if any), IN data read of `inLength` (if > 0), status read.
inline Result Exchange(platform::UsbDeviceHandle& h, const Cmd& c, std::span<const uint8_t> outData = {},
                  size_t inLength = 0, uint32_t tag = 0x12345678) {
  Result r;
  const auto w = Cbw(c, tag);
  size_t n = 0;
  r.out = h.BulkOut(w, n, 1000);
  if (r.out == platform::UsbStatus::kOk && !outData.empty()) r.out = h.BulkOut(outData, n, 1000);
  if (r.out != platform::UsbStatus::kOk) return r;
  if (inLength > 0) {
    r.in.resize(inLength);
    r.data = h.BulkIn(r.in, n, 1000);
    r.in.resize(n);
    if (r.data != platform::UsbStatus::kOk) return r;
  }
  r.statusBytes.resize(13);
  r.status = h.BulkIn(r.statusBytes, n, 1000);
  r.statusBytes.resize(n);
  r.cswValid = r.status == platform::UsbStatus::kOk && ParseCsw(r.statusBytes, r.csw) &&
               r.csw.signature == 0x53425355 && r.csw.tag == tag;
  return r;
}

inline FaultRule F(FaultKind kind, int opcode = FaultRule::kAny, int64_t value = 0, std::string text = {}) {
  FaultRule r;
  r.kind = kind;
  r.opcode = opcode;
  r.value = value;
  r.text = std::move(text);
  return r;
}

// A bus with one high-speed controller (bus 1, 4 ports) and a fast clock.
inline std::unique_ptr<EmulatedBus> MakeBus(double scale = 0.01) {
  auto bus = std::make_unique<EmulatedBus>();
  bus->AddController(1, UsbSpeed::kHigh, 4);
  bus->SetTimeScale(scale);
  return bus;
}

// Once a device has been told to re-enumerate: it is back and configured on
// `at`. It may leave and return before a wait for its departure even starts,
// so this waits for every scheduled bus event to have run instead.
inline bool WaitBack(EmulatedBus& bus, const platform::UsbLocation& at) {
  return bus.WaitQuiet(testing::kHangGuardMs) && bus.WaitConfigured(at, testing::kHangGuardMs);
}

inline std::shared_ptr<RockusbDevice> MakeDevice(RockusbState state = RockusbState::kLoader,
                                                 const char* profile = "emmc") {
  RockusbProfile p;
  RockusbProfile::Builtin(profile, p);
  p.powerOnState = state;
  return std::make_shared<RockusbDevice>(p);
}

// Plugs `device` at `at` and waits until it is configured.
inline bool PlugReady(EmulatedBus& bus, const platform::UsbLocation& at, std::shared_ptr<EmulatedDevice> device) {
  return bus.Plug(at, std::move(device)) == platform::UsbStatus::kOk && bus.WaitConfigured(at, testing::kHangGuardMs);
}

}  // namespace tessel::emu::emutest
