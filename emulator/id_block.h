#pragma once
// The ID block as the device's boot code and the test checkers read it from
// flash: locating copies (raw NAND blocks 0-49, or the fixed LBAs of a direct-LBA
// device), decoding the four header sectors, verifying tags, checksums and
// spare parity, and the boot decision after a reset. Written independently of
// the host's ID-block builder: both read the same bytes, neither trusts the
// other. A fixture writer plays a device flashed at the factory.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "emulator/device_profile.h"
#include "emulator/nand_flash.h"
#include "emulator/storage.h"
#include "image/checksums.h"

namespace tessel::emu {

constexpr uint32_t kIdBlockTag = 0x0FF0AA55;
constexpr uint32_t kIdBlockSearchBlocks = 50;         // NAND copies live in blocks 0-49
constexpr std::array<uint32_t, 5> kIdBlockLbas = {64, 1088, 2112, 3136, 4160};
constexpr uint32_t kBackupRecordLba = 60;             // sector-3 backup on direct-LBA devices

// The four header sectors of one copy, the scrambled ones descrambled (0, 2
// and 3; on the nano layout 0 and 2), with the fields the device and the
// checkers look at.
struct IdBlockHeader {
  std::array<std::array<uint8_t, 512>, 4> sector{};
  bool tag = false;         // sector 0 starts with 0x0FF0AA55
  bool rk28 = false;        // "RK28" at sector 1 offset 10
  bool nano = false;        // "NANO" at sector 1 offset 10: the nano layout
  bool rc4 = false;         // sector 0 offset 8: loader code scrambled
  uint16_t bootOffset0 = 0, bootOffset1 = 0;  // sector 0 offsets 12, 14
  uint16_t dataSectors = 0;                   // D, sector 0 offset 506
  uint16_t loaderSectors = 0;                 // D + B, sector 0 offset 508
  uint16_t reservedBlocks = 0;                // sector 1 offset 0
  uint16_t upgradeCounter = 0;                // sector 1 offset 26 (nano: 32)
  uint16_t extOffset = 0, extSectors = 0;     // sector 1 offsets 96, 98 (nano: 98, 100)
  std::array<uint16_t, 5> positions{};        // sector 1 offsets 502-511
  bool vcTag = false;       // "VC" at sector 2 offset 491
  bool crcTag = false;      // "CRC" at sector 2 offset 506
  // Nano layout, sector 0: first sector and length of "NandBoot2" (56, 60) and
  // of the two "NandBoot1" copies (64/68, 72/76).
  uint32_t nandBoot2At = 0, nandBoot2Sectors = 0;
  uint32_t nandBoot1At = 0, nandBoot1Sectors = 0, nandBoot1SecondAt = 0, nandBoot1SecondSectors = 0;

  bool Tagged() const { return tag && (rk28 || nano); }
  // Tagged as the boot code of this generation reads it.
  bool TaggedFor(Generation generation) const { return tag && (generation == Generation::kNano ? nano : rk28); }
  // Sectors of the copy: the headers, the loader code and the extended flash
  // information (nano: up to the next multiple of 4 beyond them).
  uint32_t LengthSectors() const;
};

// Decodes 2048 bytes as stored (sectors 0, 2 and 3 scrambled; a nano copy,
// told by its sector 1 tag, keeps sector 3 plain).
IdBlockHeader DecodeIdBlockHeader(std::span<const uint8_t> stored, const Rc4Key& key);

// One copy as it lies on the device.
struct IdBlockCopy {
  bool directLba = false;
  uint32_t position = 0;        // first block (NAND) or first LBA
  std::vector<uint8_t> data;    // LengthSectors() x 512 bytes as stored
  std::vector<uint8_t> spare;   // NAND: 16 bytes per sector
  IdBlockHeader header;
};

// What is wrong with a copy; empty when it is a bootable, consistent copy:
// tags, boot offsets, CRCs of sectors 0, 1 and 3, the loader CRC, and on NAND
// the spare bytes (0xFF 0xFF, 0x69 in sector 0 only, BCH parity). A nano copy:
// NandBoot offsets 4, 12 and 20, the CRC of every NandBoot1 sector in sector 0,
// equal NandBoot1 copies, the CRC over both copies and NandBoot2, and spare
// bytes all 0xFF but the 0x69 of sector 0 (no parity).
std::vector<std::string> VerifyIdBlockCopy(const IdBlockCopy& copy);

// Locating and reading copies. NAND: good blocks 0-49 of chip select 0 whose
// first sectors carry the generation's tags; a copy continues after each
// block's valid sectors in the next block (a nano copy stays in its block).
// Direct LBA: the five fixed LBAs and, for the block-aligned placement, LBA
// `alignedStart` and its multiples.
std::vector<uint32_t> FindNandIdBlocks(const NandFlash& nand, const Rc4Key& key,
                                       Generation generation = Generation::kCurrent);
std::vector<uint32_t> FindLbaIdBlocks(LbaStorage& lba, const Rc4Key& key, uint32_t alignedStart = 0);
bool ReadNandIdBlock(const NandFlash& nand, uint32_t block, uint32_t sectors, IdBlockCopy& out, const Rc4Key& key);
// spread: every 4 sectors at the start of an 8-sector slot (block-aligned
// copies on pages above 2 KiB); `data` holds them without the gaps.
bool ReadLbaIdBlock(LbaStorage& lba, uint32_t firstLba, uint32_t sectors, IdBlockCopy& out, const Rc4Key& key,
                    bool spread = false);

// Every copy the device holds, read in full, by the loader's own view of its
// flash (direct LBA or raw NAND, from the loader capability).
std::vector<IdBlockCopy> ReadIdBlockCopies(const RockusbProfile& profile, NandFlash& nand, LbaStorage& lba);

// The boot decision after a plain reset: whether the loader in flash starts.
// A copy with the tags (strict: and no fault found by VerifyIdBlockCopy); with
// the new ID-block layout (no headers), a non-blank first sector at a copy position.
bool HasBootableIdBlock(const RockusbProfile& profile, NandFlash& nand, LbaStorage& lba, bool strict);

// A device flashed at the factory: the ID block of a loader's "FlashData" and
// "FlashBoot" code (the nano generation: "NandBoot1" and "NandBoot2") with the
// records of `sector3`, in five copies placed as the host places them (the
// first good blocks of blocks 0-49, or LBA 64 + 1024k).
struct IdBlockFixture {
  std::vector<uint8_t> flashData;
  std::vector<uint8_t> flashBoot;
  std::vector<uint8_t> nandBoot1;         // at most 4096 bytes
  std::vector<uint8_t> nandBoot2;
  uint16_t firstDiskMb = 0;               // system-disk sizes, sector 1 offsets 2 and 4
  uint16_t secondDiskMb = 0;
  bool rc4 = false;                       // scramble the loader code
  uint16_t loaderVersion = 0x0100;
  std::array<uint8_t, 512> sector3{};     // device records (plain)
  uint16_t upgradeCounter = 1;
  bool spareParity = true;                // false: spare bytes without valid parity
};
bool WriteIdBlockFixture(const RockusbProfile& profile, NandFlash& nand, LbaStorage& lba,
                         const IdBlockFixture& fixture, std::string* error = nullptr);

}  // namespace tessel::emu
