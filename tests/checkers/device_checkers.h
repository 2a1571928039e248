#pragma once
// Checkers of what a host left on an emulated Rockusb device: the ID-block
// copies (tags, CRCs, spare parity, positions), the received loader, the
// parameter copies, the GUID partition table, the sector-3 backup and the
// device records. Each reads the device's stores directly and lists every
// problem it finds in words; an empty list means the content is sound.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "emulator/id_block.h"
#include "emulator/rockusb_device.h"

namespace tessel::emu::check {

struct CheckResult {
  std::vector<std::string> problems;
  bool Ok() const { return problems.empty(); }
  std::string Text() const;  // one problem per line; "ok" when there is none
  void Add(std::string problem) { problems.push_back(std::move(problem)); }
};

// --- ID block --------------------------------------------------------------
struct IdBlockExpect {
  size_t copies = 5;                     // copies that must be there
  // The loader whose "FlashData" and "FlashBoot" entries must be the copy's
  // code (scrambled as its RC4 flag says); empty: not compared.
  std::vector<uint8_t> loaderFile;
  std::optional<uint16_t> upgradeCounter;  // sector 1 offset 26 (nano: 32)
  std::optional<uint16_t> firstDiskMb;     // sector 1 offset 2
  std::optional<uint16_t> secondDiskMb;    // sector 1 offset 4 (the RK28 family)
  std::optional<uint16_t> previousLoaderVersion;  // sector 1 offset 24 (current layout)

  static IdBlockExpect Of(std::optional<uint16_t> upgradeCounter, std::vector<uint8_t> loaderFile = {},
                          size_t copies = 5) {
    IdBlockExpect e;
    e.copies = copies;
    e.loaderFile = std::move(loaderFile);
    e.upgradeCounter = upgradeCounter;
    return e;
  }
};
struct IdBlockReport : CheckResult {
  std::vector<IdBlockCopy> copies;       // as found, in position order
};
// The fields the host fills from the device's answers and the loader, which
// nothing reads back: sector 2's chip information (length 16, the 0x1B reply);
// on raw flash sector 1's geometry (flash sectors, access time, sectors per
// block and page, ECC bits: the 0x1A reply) and, with a loader file, its date
// (BCD) and version; the extended flash information (a 0x1A reply longer than
// 11 bytes) at the offset and length sector 1 gives, else none; every byte the
// layout leaves unused zero (on direct LBA all of sector 1 but the reserved
// count, the tag and the upgrade counter). The nano layout: its geometry and
// loader fields.
// Every copy consistent (VerifyIdBlockCopy: tags, boot offsets, CRCs of
// sectors 0, 1 and 3 and of the loader code, NAND spare bytes and BCH parity),
// all copies equal, and on raw NAND: the copy positions in sector 1 are where
// the copies are, each copy on consecutive good blocks of 0-49, the reserved
// block count the smallest multiple of 12 above the last copy's block + 1 (at
// most 50). Direct LBA: reserved count 12. The nano layout (the device's
// generation): its own sector 0 and CRCs, sector 1 offsets 498 (last copy's
// block + 1) and 500 (reserved count - 1), and with a loader file its
// "NandBoot1" twice and "NandBoot2" as placed.
IdBlockReport CheckIdBlock(RockusbDevice& device, const IdBlockExpect& expect = {});

// Host behaviour on raw NAND: no write without valid spare parity, no access to
// the unused tail of a block.
CheckResult CheckNandAccess(RockusbDevice& device);

// --- Loader download -------------------------------------------------------
// The frames the boot ROM received are the loader file's 0x471 entries and
// then its 0x472 entries (entries of size 0 skipped), each with a valid CRC,
// the pad byte where the entry's size is 4095 mod 4096, and pieces of 4096
// bytes but the last.
CheckResult CheckLoaderEntries(const RockusbDevice& device, std::span<const uint8_t> loaderFile);

// --- Partition area --------------------------------------------------------
// Eight identical parameter copies ("PARM", length, text, LoaderCrc32 of the
// text) at firstLba + k x strideSectors; when `parameterItem` is given, each
// copy starts with it.
CheckResult CheckParameterCopies(LbaStorage& disk, uint64_t firstLba, uint64_t strideSectors,
                                 std::span<const uint8_t> parameterItem = {});
// Protective MBR, primary header at LBA 1 and backup header at the last LBA
// with valid header and entry-array CRCs, pointing at each other, the same
// usable range and disk GUID, and equal entry arrays. Partition names found
// are returned in `names` when asked.
CheckResult CheckGpt(LbaStorage& disk, uint64_t diskSectors, std::vector<std::string>* names = nullptr);

// --- Device records ---------------------------------------------------------
struct DeviceRecords {
  std::string serial;
  std::optional<std::array<uint8_t, 6>> wifiMac, btAddress, mac;
  std::optional<std::array<uint8_t, 15>> imei;
  std::optional<std::array<uint8_t, 30>> uid;
  bool uidCrcOk = false;                 // CRC16 (CCITT) of the UID's first 28 bytes
  std::array<uint8_t, 382> custom{};
};
// Records of a plain sector 3 (a length byte that does not hold its size: absent).
DeviceRecords ParseRecords(std::span<const uint8_t, 512> sector3);
// Records of the device's first consistent ID-block copy; false with the reason.
bool ReadDeviceRecords(RockusbDevice& device, DeviceRecords& out, std::string* error = nullptr);
// The sector-3 backup (LBA 60, or the first of NAND blocks 5-9 that holds
// one): "CRC" tag and the CRC of the saved sector 3; `saved` receives it.
CheckResult CheckBackupRecord(RockusbDevice& device, std::array<uint8_t, 512>* saved = nullptr);

}  // namespace tessel::emu::check
