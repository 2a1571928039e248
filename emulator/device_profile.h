#pragma once
// What one emulated Rockusb device is: its USB identity, the answers of its
// information commands, its storage size and its timing. Profiles are plain
// data; a few named ones are built in and scene files can extend them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/checksums.h"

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

// What a plain reset (sub code 0 or 1) leads to.
enum class BootPolicy {
  kResetTarget,  // always `resetTarget`, whatever the flash holds
  kIdBlock,      // the loader in flash when an ID block with valid tags is there, else the ROM
  kStrict,       // as kIdBlock, and the copy's checksums (and spare parity on NAND) must hold
};
const char* BootPolicyName(BootPolicy policy);  // "reset-target", "id-block", "strict"
bool BootPolicyFromName(const std::string& name, BootPolicy& out);

// How the logical (LBA) disk keeps what was written. A non-empty `storageFile`
// of the profile takes precedence: then it is a sparse file.
enum class LbaStoreKind {
  kMemory,  // sparse memory; chunks only hold data that differs from the fill
  kDedup,   // sparse memory, identical 16 KiB chunks stored once (large patterned disks)
};
const char* LbaStoreKindName(LbaStoreKind kind);  // "memory", "dedup"
bool LbaStoreKindFromName(const std::string& name, LbaStoreKind& out);

// A factory or grown bad block of the raw flash.
struct BadBlock {
  uint8_t chipSelect = 0;
  uint32_t block = 0;
  bool operator==(const BadBlock&) const = default;
  bool operator<(const BadBlock& o) const {
    return chipSelect != o.chipSelect ? chipSelect < o.chipSelect : block < o.block;
  }
};

// The boot ROM's side of the loader download.
struct RomOptions {
  bool nanoFraming = false;          // frames without pad byte, ended by a zero-length request
  bool needs471 = true;              // a 0x472 frame before any 0x471 frame is refused
  uint32_t startAfter472Frames = 1;  // valid 0x472 frames after which the RAM loader starts
};

// The loader generation: the layout of its ID block and of raw sector transfers.
enum class Generation {
  kCurrent,  // ID block tagged "RK28" (current chips and the RK28 family); raw sectors as
             // 528-byte units (512 data, 16 spare with BCH parity)
  kNano,     // ID block tagged "NANO", sectors 1 and 3 plain, one erase block per copy;
             // raw sectors in 4-sector page units (2048 data, then 4 x 16 spare), no parity
};
const char* GenerationName(Generation generation);  // "current", "nano"
bool GenerationFromName(const std::string& name, Generation& out);

// The secure-loader check of a loader booted from flash.
enum class SecurePolicy { kAccept, kReject };
struct SecureOptions {
  bool locked = false;          // test-ready answers busy with total 0 until a check passes
  SecurePolicy policy = SecurePolicy::kAccept;
  bool lockWhenEfused = false;  // a burned efuse key locks the loader from the next boot on
};

// Low-level format (test-ready sub code 0xFD).
struct LowFormatOptions {
  bool supported = false;  // unsupported: 0xFD answers ready at once
  uint32_t polls = 3;      // busy answers to the polls that follow before it is done
  uint16_t total = 100;    // progress total in the busy residue
};

struct RockusbProfile {
  std::string name;
  // USB identity (the same pair in every Rockusb mode).
  uint16_t vid = 0x2207;
  uint16_t pid = 0x320A;                 // the RK32 family (image/chip_families.h)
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
  BootPolicy boot = BootPolicy::kIdBlock;              // decides sub codes 0 and 1
  bool powerOnFromFlash = false;         // power on by the boot policy instead of powerOnState
  Generation generation = Generation::kCurrent;
  RomOptions rom;
  SecureOptions secure;
  LowFormatOptions lowFormat;
  Rc4Key idbKey = kDefaultIdbRc4Key;    // how the boot code descrambles ID-block sectors
  std::vector<uint8_t> efuseHash;        // key hash burned at the factory (20 or 32 bytes); empty: blank
  // Storage.
  uint8_t lbaFill = 0x00;                // never-written logical sectors
  std::string storageFile;               // empty: memory (see `lbaStore`)
  LbaStoreKind lbaStore = LbaStoreKind::kMemory;
  uint32_t eraseLbaLimit = 0;            // logical erase requests above this many sectors are
                                         // refused (NOR: 1024); 0 = no limit
  // Raw flash (NAND; on eMMC and NOR the loader's raw view, without bad blocks).
  std::vector<BadBlock> badBlocks;       // factory bad blocks
  bool strictProgram = false;            // a program can only clear bits: write only erased pages
  DeviceTiming timing;

  uint64_t CapacitySectors() const { return flashInfo.flashSizeSectors; }
  const std::array<uint8_t, 8>& CapabilityIn(RockusbState state) const {
    return state == RockusbState::kRamLoader && ramLoaderCapability ? *ramLoaderCapability : capability;
  }

  bool DirectLbaIn(RockusbState state) const { return CapabilityIn(state)[0] & 0x01; }
  bool NewIdbIn(RockusbState state) const { return CapabilityIn(state)[1] & 0x01; }
  bool BlockAlignedIdbIn(RockusbState state) const { return CapabilityIn(state)[0] & 0x40; }
  // Raw geometry: erase blocks per chip select, valid (ID-block) sectors per block.
  uint32_t BlocksPerChip() const {
    return flashInfo.blockSizeSectors ? flashInfo.flashSizeSectors / flashInfo.blockSizeSectors : 0;
  }

  // Built-in profiles, all of the RK32 family (chip code 0x80) but the older
  // generations: "emmc" (direct-LBA eMMC, 0x2207/0x320A), "nand" (raw NAND,
  // 256 MiB, 2 KiB pages), "nand-4k" (raw NAND, 2 GiB, 4 KiB pages: blocks have an
  // unused tail), "nor" (16 MiB NOR); the older generations "rk28" (RK28 chip,
  // 0x071B/0x3228, raw NAND of 256 MiB) and "nano" (RKNANO chip, 0x071B/0x3226,
  // raw NAND of 128 MiB, nano framing and ID block), both without capability
  // answer and vendor storage. False for an unknown name.
  static bool Builtin(const std::string& name, RockusbProfile& out);
};

}  // namespace tessel::emu
