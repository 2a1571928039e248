#pragma once
// What one emulated Rockusb device is: its USB identity, the answers of its
// information commands, its storage size and its timing. Profiles are plain
// data; a few named ones are built in and scene files can extend them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessel::emu {

// The modes a Rockusb device can be in.
enum class RockusbState {
  kAbsent,     // not on the bus
  kRom,        // boot ROM (Maskrom): only the two loader-download vendor requests
  kRamLoader,  // loader running from RAM after a download: full command set, bcdUSB bit 0 clear
  kLoader,     // loader booted from flash: full command set, bcdUSB bit 0 set
};
const char* RockusbStateName(RockusbState state);  // "absent", "rom", "ram-loader", "loader"
bool RockusbStateFromName(const std::string& name, RockusbState& out);

// Emulated milliseconds; the bus's time scale turns them into real time.
struct DeviceTiming {
  unsigned configureDelayMs = 20;    // connected but not configured after an attach
  unsigned detachDelayMs = 50;       // from the reset's status wrapper to leaving the port
  unsigned reattachDelayMs = 1500;   // from leaving to coming back
  unsigned statusWaitMs = 1000;      // a resetting device leaves after this even if the
                                     // host never fetched the status wrapper
};

// Reply of the flash information command.
struct FlashInfoReply {
  uint32_t flashSizeSectors = 15269888;  // also the LBA capacity
  uint16_t blockSizeSectors = 1024;
  uint8_t pageSizeSectors = 4;
  uint8_t eccBits = 16;
  uint8_t accessTime = 40;
  uint8_t manufacturer = 0;
  uint8_t chipSelectMap = 0x01;
  uint16_t replyLength = 11;             // 11..512; bytes past 10 are zero
};

struct RockusbProfile {
  std::string name;
  // USB identity (the same pair in every Rockusb mode).
  uint16_t vid = 0x2207;
  uint16_t pid = 0x350A;
  uint16_t bcdDevice = 0x0100;
  std::string manufacturer = "Korvan";
  std::string product = "Tessel";
  std::string usbSerial;                 // string descriptor; empty: iSerialNumber 0
  // Information replies.
  std::array<uint8_t, 16> chipInfo{};
  std::array<uint8_t, 8> capability{};   // in loader mode
  std::optional<std::array<uint8_t, 8>> ramLoaderCapability;  // unset: as `capability`
  bool capabilitySupported = true;       // false: the command gets a failing status only
  std::array<uint8_t, 5> flashId{};
  FlashInfoReply flashInfo;
  uint8_t bandExponent = 0;              // test-ready "current" when ready
  uint32_t userAreaEnd = 0;              // test-ready sub 0xF9 answer; 0 = LBA capacity
  std::string serialNumber;              // vendor storage item 1, area 0
  // Modes.
  RockusbState powerOnState = RockusbState::kLoader;   // after a plug or power cycle
  RockusbState resetTarget = RockusbState::kLoader;    // after a plain reset (sub 0)
  RockusbState resetSub4Target = RockusbState::kRom;   // after a disconnect reset (sub 4)
  // Storage.
  uint8_t lbaFill = 0x00;                // never-written logical sectors
  std::string storageFile;               // empty: sparse memory
  DeviceTiming timing;

  uint64_t CapacitySectors() const { return flashInfo.flashSizeSectors; }
  const std::array<uint8_t, 8>& CapabilityIn(RockusbState state) const {
    return state == RockusbState::kRamLoader && ramLoaderCapability ? *ramLoaderCapability : capability;
  }

  // Built-in profiles: "emmc" (direct-LBA eMMC, 0x2207/0x350A), "nand" (raw NAND,
  // 256 MiB), "nor" (16 MiB NOR). False for an unknown name.
  static bool Builtin(const std::string& name, RockusbProfile& out);
  static std::vector<std::string> BuiltinNames();
};

}  // namespace tessel::emu
