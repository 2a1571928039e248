// What a device answers, from the fuzzer's bytes: flash information, chip
// information, capability, flash ID, readiness counters, vendor items and the
// sectors of the ID block read back, fed to the device operations that parse
// them. The ID-block sectors get their tags and checksums made right (when the
// input asks for it), so that the reading of the records behind them is
// fuzzed too; every block of the flash holds the same sectors, so that the
// copies agree.
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "discovery/device_descriptor.h"
#include "flashing/device_factory.h"
#include "flashing/idb_layout.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/sample_package.h"
#include "image/checksums.h"
#include "image/le_bytes.h"
#include "rockusb/rk_comm.h"
#include "rockusb/vendor_item.h"

namespace tessel {
namespace {

constexpr size_t kSector = 512;
constexpr size_t kUnit = 528;  // a raw NAND sector with its spare bytes

// The sectors every block of the emulated flash holds, made from the input on
// first use: an ID block's four header sectors and the loader code after them.
class BlockTemplate {
 public:
  explicit BlockTemplate(fuzz::FuzzInput& in) : in_(in) {}

  const uint8_t* Unit(uint32_t index) {
    index %= kSectors;
    if (units_.empty()) Make();
    return &units_[size_t{index} * kUnit];
  }

 private:
  static constexpr uint32_t kSectors = 64;

  void Make() {
    units_.assign(size_t{kSectors} * kUnit, 0xFF);
    const bool fix = in_.Byte() % 4 != 0;
    const uint32_t loaderSectors = in_.Below(kSectors - 4);
    std::vector<uint8_t> plain((4 + loaderSectors) * kSector);
    in_.Fill(plain.data(), plain.size());
    uint8_t* s0 = &plain[0];
    uint8_t* s1 = &plain[kSector];
    uint8_t* s2 = &plain[2 * kSector];
    uint8_t* s3 = &plain[3 * kSector];
    if (fix) {
      le::Put32(s0 + idb::kS0Tag, idb::kTag);
      std::memcpy(s1 + idb::kS1Tag, idb::kRk28Tag, 4);
      le::Put16(s0 + idb::kS0LoaderSectors, static_cast<uint16_t>(loaderSectors));
      std::memcpy(s2 + idb::kS2VcTag, "VC", 3);
      std::memcpy(s2 + idb::kS2CrcTag, "CRC", 4);
      le::Put16(s2 + idb::kS2Crc0, Crc16Xmodem(s0, kSector));
      le::Put16(s2 + idb::kS2Crc1, Crc16Xmodem(s1, kSector));
      le::Put32(s2 + idb::kS2LoaderCrc, LoaderCrc32(&plain[4 * kSector], size_t{loaderSectors} * kSector));
      le::Put16(s2 + idb::kS2Crc3, Crc16Xmodem(s3, kSector));
    }
    for (uint8_t* s : {s0, s2, s3}) Rc4Block(s, kSector);
    for (uint32_t i = 0; i < 4 + loaderSectors; ++i) {
      uint8_t* unit = &units_[size_t{i} * kUnit];
      std::memcpy(unit, &plain[size_t{i} * kSector], kSector);
      in_.Fill(unit + kSector, kUnit - kSector);
      if (fix) unit[kSector] = unit[kSector + 1] = 0xFF;
    }
  }

  fuzz::FuzzInput& in_;
  std::vector<uint8_t> units_;
};

// A device whose every answer comes from the input. A command fails when its
// status byte says so; once the input is used up every command fails, so that
// every retry loop ends.
class FuzzComm : public CRKComm {
 public:
  explicit FuzzComm(fuzz::FuzzInput& in) : CRKComm(nullptr), in_(in), block_(in) {}

  int RKU_EraseBlock(const std::string&, uint8_t, uint32_t, uint16_t, uint8_t) override { return Status(kRkBlockFailed); }
  int RKU_ReadChipInfo(const std::string&, std::span<uint8_t> b) override { return Reply(b); }
  int RKU_ReadCapability(const std::string&, std::span<uint8_t> b) override { return Reply(b); }
  int RKU_ReadFlashID(const std::string&, uint8_t, std::span<uint8_t> b) override { return Reply(b); }
  int RKU_ReadFlashInfo(const std::string&, std::span<uint8_t> b, uint32_t* length) override {
    if (length) *length = in_.U16() % 520;
    return Reply(b);
  }
  int RKU_ReadVendorRpmb(const std::string&, uint16_t id, uint8_t, std::span<uint8_t> b, uint16_t) override {
    const int rc = Reply(b);
    // Mostly the item asked for, so that what follows its id is read too.
    if (rc == kRkSuccess && b.size() >= 2 && in_.Byte() % 4 != 0) le::Put16(b.data(), id);
    return rc;
  }
  int RKU_ReadLBA(const std::string&, uint32_t lba, uint16_t count, std::span<uint8_t> b, uint8_t sub) override {
    const int rc = Status(kRkCommandFailed);
    if (rc != kRkSuccess) return rc;
    if (sub != 0) {  // a vendor item through the block form
      in_.Fill(b.data(), b.size());
      if (b.size() >= 2 && in_.Byte() % 4 != 0) le::Put16(b.data(), static_cast<uint16_t>(lba & 0xFFFF));
      return rc;
    }
    // The direct-LBA copies start at LBA 64, 1024 apart.
    for (size_t i = 0; i < count && (i + 1) * kSector <= b.size(); ++i)
      std::memcpy(&b[i * kSector], block_.Unit((lba + static_cast<uint32_t>(i) + 1024 - 64) % 1024), kSector);
    return rc;
  }
  int RKU_ReadComData(const std::string&, std::span<uint8_t> b, uint16_t) override { return Reply(b); }
  int RKU_ReadSector(const std::string&, uint32_t sector, uint16_t count, std::span<uint8_t> b) override {
    const int rc = Status(kRkCommandFailed);
    if (rc != kRkSuccess) return rc;
    const uint32_t perBlock = sectorsPerBlock_ ? sectorsPerBlock_() : 0;
    for (size_t i = 0; i < count && (i + 1) * kUnit <= b.size(); ++i) {
      const uint32_t s = sector + static_cast<uint32_t>(i);
      std::memcpy(&b[i * kUnit], block_.Unit(perBlock ? s % perBlock : s), kUnit);
    }
    return rc;
  }
  int RKU_ResetDevice(const std::string&, uint8_t) override { return Status(kRkCommandFailed); }
  int RKU_Command1E(const std::string&, uint8_t) override { return Status(kRkCommandFailed); }
  int RKU_EraseSystemDisk(const std::string&) override { return Status(kRkCommandFailed); }
  int RKU_TestBadBlock(const std::string&, uint8_t, uint32_t, uint16_t, std::span<uint8_t> b) override {
    return Reply(b, kRkBlockFailed);
  }
  int RKU_TestDeviceReady(const std::string&, uint32_t* total, uint32_t* current, uint8_t) override {
    if (total) *total = current ? in_.U16() : in_.U32();
    if (current) *current = in_.U16();
    const uint8_t s = in_.Byte();
    if (s % 8 == 1) return kRkBusy;
    return s % 8 == 0 ? kRkCommandFailed : kRkSuccess;
  }
  int RKU_WriteVendorRpmb(const std::string&, uint16_t, uint8_t, std::span<const uint8_t>, uint16_t) override {
    return Status(kRkCommandFailed);
  }
  int RKU_WriteLBA(const std::string&, uint32_t, uint16_t, std::span<const uint8_t>, uint8_t) override {
    return Status(kRkCommandFailed);
  }
  int RKU_WriteSector(const std::string&, uint32_t, uint16_t, std::span<const uint8_t>) override {
    return Status(kRkCommandFailed);
  }
  int RKU_Command20(const std::string&, std::span<uint8_t> b, uint16_t) override { return Reply(b); }
  int RKU_Command1F(const std::string&, std::span<const uint8_t>, uint16_t) override { return Status(kRkCommandFailed); }
  int RKU_Command18(const std::string&, std::span<const uint8_t>, uint16_t) override { return Status(kRkCommandFailed); }
  int RKU_Command21(const std::string&, uint32_t, uint16_t, std::span<uint8_t> b) override { return Reply(b); }
  int RKU_Command22(const std::string&, uint32_t, uint16_t, std::span<const uint8_t>) override {
    return Status(kRkCommandFailed);
  }
  int RKU_ReadNewEfuse(const std::string&, uint16_t, uint16_t, std::span<uint8_t> b, uint8_t) override { return Reply(b); }
  int RKU_WriteNewEfuse(const std::string&, uint16_t, uint16_t, std::span<const uint8_t>, uint8_t) override {
    return Status(kRkCommandFailed);
  }
  int RKU_Command19(const std::string&) override { return Status(kRkCommandFailed); }
  int RKU_EraseLBA(const std::string&, uint32_t, uint16_t) override { return Status(kRkCommandFailed); }

  RkHandlePtr RKU_Open(const std::string&, int) override {
    return in_.Byte() % 8 == 0 ? nullptr : std::make_unique<RkHandle>();
  }
  void RKU_Close(RkHandlePtr& handle) override { handle.reset(); }
  bool RKU_Write(RkHandle*, std::span<const uint8_t>) override { return in_.Byte() % 8 != 0; }
  bool RKU_Read(RkHandle*, std::span<uint8_t> b) override {
    in_.Fill(b.data(), b.size());
    return in_.Byte() % 8 != 0;
  }
  bool RKU_VendorRequest(RkHandle*, uint32_t, std::span<const uint8_t> data, uint32_t& sent) override {
    sent = in_.Byte() % 8 == 0 ? in_.Below(static_cast<uint32_t>(data.size()) + 1) : static_cast<uint32_t>(data.size());
    return sent == data.size();
  }

  // The device's own idea of its block size, once its flash information is read.
  void FollowBlockSize(std::function<uint32_t()> sectorsPerBlock) { sectorsPerBlock_ = std::move(sectorsPerBlock); }

 private:
  // Success, or one of the failures a command can have.
  int Status(int failure) {
    const uint8_t s = in_.Byte();
    if (s % 16 == 0) return failure;
    if (s % 16 == 1) return kRkReadFailed;
    return kRkSuccess;
  }
  int Reply(std::span<uint8_t> b, int failure = kRkCommandFailed) {
    in_.Fill(b.data(), b.size());
    return Status(failure);
  }

  fuzz::FuzzInput& in_;
  BlockTemplate block_;
  std::function<uint32_t()> sectorsPerBlock_;
};

}  // namespace
}  // namespace tessel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  fuzz::FuzzInput in(data, size);
  static const uint32_t kChips[] = {0x33353638, 0x30, 0x44323632, 0x32383238};
  const uint8_t kind = in.Byte();
  const uint32_t chip = kChips[kind % 4];
  DeviceDescriptor d;
  d.vid = 0x2207;
  d.pid = 0x320A;
  d.layer = "1-1";
  d.path = "1-1";
  d.usbType = kind & 0x10 ? Maskrom : Loader;
  auto device = CreateDevice(d, chip, kind & 0x20 ? 0 : kOsTypeAndroid);
  if (!device) return 0;
  auto comm = std::make_unique<FuzzComm>(in);
  FuzzComm& replies = *comm;
  device->SetObject(&fuzz::SamplePackage(), std::move(comm), nullptr);
  DeviceTiming timing;
  timing.sleep = [](unsigned) {};
  device->SetTiming(timing);
  device->SetLayerName("1-1");
  replies.FollowBlockSize([dev = device.get()] { return dev->GetSectorsPerBlock(); });

  // The operations in the order the input gives, as a plan would call them.
  for (int step = 0; step < 16 && in.Left() > 0; ++step) {
    int scratch = 0;
    switch (in.Byte() % 22) {
      case 0: device->TestDevice(); break;
      case 1: device->ReadCapability(); break;
      case 2: device->CheckChip(); break;
      case 3: device->GetFlashInfo(); break;
      case 4: device->PrepareIDB(scratch); break;
      case 5: device->ReadSN(); break;
      case 6: device->ReadMac(); break;
      case 7: device->ReadWifi(); break;
      case 8: device->ReadImei(); break;
      case 9: device->ReadBTAddr(); break;
      case 10: device->ReadUID(); break;
      case 11: device->ReadCustomData(); break;
      case 12: device->ReadAllInfo(); break;
      case 13: device->GetOldDiskSize(); break;
      case 14: device->GetBlocksState(); break;
      case 15: device->FindBackupSector3(); break;
      case 16: device->FindBackupBuffer(); break;
      case 17: device->FindAllIDB(); break;
      case 18: device->LowerFormatDevice(scratch); break;
      case 19: {
        // One read a statement: argument order differs between the fuzzing
        // build and the replaying one.
        const uint16_t id = in.U16();
        const uint8_t area = in.Byte();
        const uint16_t length = in.U16() % 4096;
        std::vector<uint8_t> item;
        ReadVendorItem(*device->GetComm(), d.path, id, area, length, item, nullptr);
        break;
      }
      case 20: {
        std::string serial;
        ReadSerialNumber(*device->GetComm(), d.path, serial, nullptr);
        break;
      }
      case 21: device->DownloadBoot(); break;
    }
  }
  return 0;
}
