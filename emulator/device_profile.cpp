/*
 * Converts the emulator's enumerations to and from their text names and builds the named built-in
 * device profiles. Each FromName function tries every value in turn against its Name, so it
 * accepts exactly the strings Name returns; on no match it returns false and leaves out untouched.
 * Builtin starts from a default RockusbProfile and changes only the fields that differ for the
 * named flash type.
 */
#include "emulator/device_profile.h"

#include <cstring>

namespace tessel::emu {

const char* RockusbStateName(RockusbState state) {
  switch (state) {
    case RockusbState::kAbsent: return "absent";
    case RockusbState::kRom: return "rom";
    case RockusbState::kRamLoader: return "ram-loader";
    case RockusbState::kLoader: return "loader";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "?";
}

bool RockusbStateFromName(const std::string& name, RockusbState& out) {
  for (RockusbState s : {RockusbState::kAbsent, RockusbState::kRom, RockusbState::kRamLoader, RockusbState::kLoader})
    if (name == RockusbStateName(s)) {
      out = s;
      return true;
    }
  return false;
}

const char* BootPolicyName(BootPolicy policy) {
  switch (policy) {
    case BootPolicy::kResetTarget: return "reset-target";
    case BootPolicy::kIdBlock: return "id-block";
    case BootPolicy::kStrict: return "strict";
  }
  return "?";
}

bool BootPolicyFromName(const std::string& name, BootPolicy& out) {
  for (BootPolicy p : {BootPolicy::kResetTarget, BootPolicy::kIdBlock, BootPolicy::kStrict})
    if (name == BootPolicyName(p)) {
      out = p;
      return true;
    }
  return false;
}

// Any value but kDedup is named "memory"; GenerationName likewise names every value but kNano
// "current".
const char* LbaStoreKindName(LbaStoreKind kind) { return kind == LbaStoreKind::kDedup ? "dedup" : "memory"; }

bool LbaStoreKindFromName(const std::string& name, LbaStoreKind& out) {
  for (LbaStoreKind k : {LbaStoreKind::kMemory, LbaStoreKind::kDedup})
    if (name == LbaStoreKindName(k)) {
      out = k;
      return true;
    }
  return false;
}

const char* GenerationName(Generation generation) {
  return generation == Generation::kNano ? "nano" : "current";
}

bool GenerationFromName(const std::string& name, Generation& out) {
  for (Generation g : {Generation::kCurrent, Generation::kNano})
    if (name == GenerationName(g)) {
      out = g;
      return true;
    }
  return false;
}

namespace {

template <size_t N>
std::array<uint8_t, N> Bytes(const char* text) {
  // Zero-filled, then at most N bytes of text copied with no terminator: Bytes<16>("A023") is 4
  // letters and 12 zeros, Bytes<5>("EMMC") ends in one zero.
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), text, std::min(N, std::strlen(text)));
  return out;
}

}  // namespace

bool RockusbProfile::Builtin(const std::string& name, RockusbProfile& out) {
  // Fields not set below keep the struct's defaults, such as VID 0x2207, PID 0x320A and the loader
  // as power-on state.
  RockusbProfile p;
  p.name = name;
  p.serialNumber = "TSL0000000001";
  // An RK32 device: its loader answers the chip information "A023".
  p.chipInfo = Bytes<16>("A023");
  if (name == "emmc") {
    p.flashId = Bytes<5>("EMMC");
    p.capability = {0x15, 0, 0, 0, 0, 0, 0, 0};  // direct LBA, first-4 access, vendor storage
    p.flashInfo = FlashInfoReply{};                // 15269888 sectors, 1024/4
  } else if (name == "nand") {
    p.flashId = {0x2C, 0xDA, 0x90, 0x95, 0x06};
    p.capability = {0x10, 0, 0, 0, 0, 0, 0, 0};
    // BlocksPerChip gives 524288 / 256 = 2048 erase blocks.
    p.flashInfo.flashSizeSectors = 524288;
    p.flashInfo.blockSizeSectors = 256;
    p.flashInfo.pageSizeSectors = 4;
  } else if (name == "nand-4k") {
    p.flashId = {0x2C, 0xDC, 0x90, 0xA6, 0x54};
    p.capability = {0x10, 0, 0, 0, 0, 0, 0, 0};
    // BlocksPerChip gives 4194304 / 1024 = 4096 erase blocks.
    p.flashInfo.flashSizeSectors = 4194304;
    p.flashInfo.blockSizeSectors = 1024;
    p.flashInfo.pageSizeSectors = 8;
  } else if (name == "nor") {
    p.flashId = Bytes<5>("NOR");
    p.capability = {0x11, 0, 0, 0, 0, 0, 0, 0};
    // BlocksPerChip gives 32768 / 128 = 256 erase blocks.
    p.flashInfo.flashSizeSectors = 32768;
    p.flashInfo.blockSizeSectors = 128;
    p.flashInfo.pageSizeSectors = 4;
    p.eraseLbaLimit = 1024;
  } else if (name == "rk28" || name == "nano") {
    // The older loaders answer the capability query with a failing status
    // only and keep no vendor storage.
    const bool nano = name == "nano";
    p.vid = 0x071B;
    p.pid = nano ? 0x3226 : 0x3228;
    p.chipInfo = Bytes<16>(nano ? "onan" : "82KR");
    p.flashId = {0xEC, 0xDA, 0x10, 0x95, 0x44};
    // The capability bytes stay all zero, and no serial number is set.
    p.capabilitySupported = false;
    p.serialNumber.clear();
    p.flashInfo.flashSizeSectors = nano ? 262144 : 524288;
    p.flashInfo.blockSizeSectors = 256;
    p.flashInfo.pageSizeSectors = 4;
    if (nano) {
      p.generation = Generation::kNano;
      p.rom.nanoFraming = true;
    }
  } else {
    // out is not touched for an unknown name.
    return false;
  }
  out = std::move(p);
  return true;
}

}  // namespace tessel::emu
