#pragma once
// An emulated Rockusb device: answers command wrappers on its bulk OUT endpoint
// with data phases and status wrappers on its bulk IN endpoint, accepts the
// loader-download vendor requests in boot-ROM mode, and leaves and re-appears
// on its port after a reset in the mode the reset asks for.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/boot_rom.h"
#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/faults.h"
#include "emulator/id_block.h"
#include "emulator/nand_flash.h"
#include "emulator/storage.h"

namespace tessel::emu {

// One loader-download piece as the boot ROM received it.
struct VendorPiece {
  uint16_t index = 0;          // 0x471 or 0x472
  std::vector<uint8_t> data;
  double timeMs = 0;           // real ms since the bus started
};

// What the boot ROM does with a piece (the loader-download check plugs in here).
enum class RomAction {
  kAccept,       // keep the piece
  kRefuse,       // stall the request
  kStartLoader,  // accept, then leave and come back running the loader from RAM
};
using RomHandler = std::function<RomAction(uint16_t index, std::span<const uint8_t> piece)>;

struct RockusbDeviceImpl;

class RockusbDevice : public EmulatedDevice {
 public:
  // `storage` null: the profile's store (a file when it names one, else memory)
  // of the profile's capacity. A file that cannot be opened falls back to memory
  // and leaves the reason in StorageError().
  explicit RockusbDevice(RockusbProfile profile, std::unique_ptr<LbaStorage> storage = nullptr);
  ~RockusbDevice() override;

  const RockusbProfile& Profile() const { return profile_; }
  // kAbsent while not on a bus.
  RockusbState State() const;
  // The mode the device is in after the next plug or power cycle.
  void SetPowerOnState(RockusbState state);

  FaultPlan& Faults() { return faults_; }
  // The logical disk the loader presents (LBA commands).
  LbaStorage& Storage() { return *storage_; }
  const std::string& StorageError() const { return storageError_; }
  // Replaces the logical disk by a sparse file of the capacity (kept after the
  // run, readable by outside tools). Call before the device is used.
  bool UseStorageFile(const std::string& path, std::string& error);
  // The raw flash (sector, block and bad-block commands).
  NandFlash& Nand() { return *nand_; }
  VendorStore& Vendor() { return vendor_; }

  // Loader download: pieces received so far, the frames the boot ROM assembled
  // from them, and the hook that judges pieces. Without a handler the boot ROM
  // checks frames and CRCs and starts the RAM loader after the 0x472 code.
  std::vector<VendorPiece> ReceivedPieces() const;
  std::vector<ReceivedEntry> ReceivedEntries() const;
  void SetRomHandler(RomHandler handler);

  // The efuse bit image (one byte per bit, 0 or 1).
  std::vector<uint8_t> Efuse() const;
  // Writes a factory ID block into the flash (see IdBlockFixture).
  bool WriteFactoryIdBlock(const IdBlockFixture& fixture, std::string* error = nullptr);
  // Whether the flash holds an ID block the loader would boot from now.
  bool Bootable() const;

  // EmulatedDevice
  std::string Name() const override;
  platform::UsbDeviceInfo Descriptor(uint16_t maxPacket) const override;
  bool ReadString(uint8_t index, std::string& out) const override;
  unsigned ConfigureDelayMs() const override { return profile_.timing.configureDelayMs; }
  void Attached(BusPort* port) override;
  void Detached() override;
  void PowerLost() override;
  platform::UsbStatus OnOpen() override;
  platform::UsbStatus BulkOut(uint8_t interfaceNumber, std::span<const uint8_t> data,
                              size_t& transferred) override;
  platform::UsbStatus BulkIn(uint8_t interfaceNumber, std::span<uint8_t> data,
                             size_t& transferred) override;
  platform::UsbStatus ControlOut(uint8_t requestType, uint8_t request, uint16_t value,
                                 uint16_t index, std::span<const uint8_t> data) override;
  platform::UsbStatus ClearHalt(uint8_t interfaceNumber) override;
  unsigned TakeResponseDelayMs() override;

 private:
  RockusbProfile profile_;
  std::unique_ptr<LbaStorage> storage_;
  std::string storageError_;
  std::unique_ptr<NandFlash> nand_;
  VendorStore vendor_;
  FaultPlan faults_;
  std::unique_ptr<RockusbDeviceImpl> impl_;
};

}  // namespace tessel::emu
