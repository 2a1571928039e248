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

#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/faults.h"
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
  // `storage` null: a sparse memory store (or the profile's file) of the profile's capacity.
  explicit RockusbDevice(RockusbProfile profile, std::unique_ptr<LbaStorage> storage = nullptr);
  ~RockusbDevice() override;

  const RockusbProfile& Profile() const { return profile_; }
  // kAbsent while not on a bus.
  RockusbState State() const;
  // The mode the device is in after the next plug or power cycle.
  void SetPowerOnState(RockusbState state);

  FaultPlan& Faults() { return faults_; }
  LbaStorage& Storage() { return *storage_; }
  // Raw sectors with spare bytes (528 bytes each), erased to 0xFF.
  LbaStorage& RawStorage() { return *raw_; }
  VendorStore& Vendor() { return vendor_; }

  // Loader download: pieces received so far, and the hook that judges them.
  // Without a handler every piece is accepted and kept, nothing starts.
  std::vector<VendorPiece> ReceivedPieces() const;
  void SetRomHandler(RomHandler handler);

  uint64_t CommandsHandled() const;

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
  std::unique_ptr<LbaStorage> raw_;
  VendorStore vendor_;
  FaultPlan faults_;
  std::unique_ptr<RockusbDeviceImpl> impl_;
};

}  // namespace tessel::emu
