#pragma once
// A Tessel device whose running system shows itself on USB as a mass-storage
// device, a debug-bridge device or a camera (its "persona"), and that switches
// into Rockusb mode (or another persona) on request: a vendor SCSI command to
// its disk, "reboot loader" through the debug bridge, or a control of its
// camera's extension unit. A switch leaves the port and comes back in the new
// mode after the profile's delays, as a Rockusb reset does. In Rockusb mode the
// device's RockusbDevice answers; a reset whose sub code is listed in
// `resetToSystem` (by default 1, "set reset flag") brings the system back.
//
// The host reaches the personas through the emulated block storage, camera
// switch and debug bridge of persona_backends.h, never through USB transfers.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/device_profile.h"
#include "emulator/emulated_device.h"
#include "emulator/rockusb_device.h"

namespace tessel::emu {

enum class Persona { kMsc, kAdb, kUvc, kRockusb };
const char* PersonaName(Persona persona);  // "msc", "adb", "uvc", "rockusb"
bool PersonaFromName(const std::string& name, Persona& out);

// Which disks have a medium in mass-storage mode: the user disk (the first
// disk), the second disk, both, or none.
enum class DiskView { kNone, kUser, kSecond, kBoth };
// "none", "user", "second", "both"
bool DiskViewFromName(const std::string& name, DiskView& out);

struct MscDisk {
  // The disk's contents. Empty: a temporary file removed with the device. An
  // existing file keeps its contents and grows to sizeBytes when shorter.
  std::string file;
  uint64_t sizeBytes = 64ull << 20;
  bool removable = true;
};

// Vendor command codes of the mass-storage persona (FF E0 <code> ...) and the
// camera's extension-unit values.
inline constexpr uint32_t kMscCodeToRockusb = 0xFFFFFFFE;
inline constexpr uint32_t kMscCodeShowUserDisk = 0xFFFFFFFB;
inline constexpr uint32_t kMscCodeShowSecondDisk = 0xFFFFFFF6;
inline constexpr uint32_t kMscCodeReset = 0xFFFFFFFD;
inline constexpr uint32_t kUvcCodeToLoader = 0xFFFFFFFF;
inline constexpr uint32_t kUvcCodeToAdb = 0xFFFFFFEB;
// The trigger code under which debug-bridge "reboot loader" faults are armed.
inline constexpr uint32_t kAdbRebootCode = 0;

struct PersonaProfile {
  std::string name;
  Persona system = Persona::kMsc;   // the persona of the running system
  Persona powerOn = Persona::kMsc;  // after a plug or power cycle (kRockusb: the Rockusb
                                    // profile's power-on mode)
  uint16_t vid = 0x2207;
  uint16_t mscPid = 0x0010;
  uint16_t adbPid = 0x0006;
  uint16_t uvcPid = 0x0016;
  bool mscComposite = false;        // a second (vendor) interface beside the disk interface
  std::string manufacturer = "Korvan";
  std::string product = "Tessel";
  std::string serial = "TSL-SYSTEM";  // USB serial string of the personas = debug-bridge serial
  std::vector<MscDisk> disks;        // [0] user disk, [1] second disk
  DiskView initialView = DiskView::kNone;  // on entering mass-storage mode
  RockusbState mscSwitchTarget = RockusbState::kLoader;  // after FF E0 FFFFFFFE (nano: kRom)
  std::string cameraName = "UVC RGB Camera";  // interface name of the camera function
  std::vector<uint8_t> resetToSystem = {1};   // Rockusb reset sub codes that boot the system
};

// Faults of the mode switches, as data.
enum class SwitchFaultKind {
  kRefuse,        // the request fails (SCSI pass-through error, property set fails)
  kIgnore,        // the request succeeds but the device stays as it is
  kAdbError,      // "reboot loader" prints "error: ..." and does nothing
  kNoReattach,    // the device leaves and stays away
  kSlowReattach,  // the device comes back after `value` ms
  kWrongMode,     // the device comes back in mode `text` (a persona or Rockusb mode name)
};
const char* SwitchFaultKindName(SwitchFaultKind kind);  // "refuse", "ignore", "adb-error", ...
bool SwitchFaultKindFromName(const std::string& name, SwitchFaultKind& out);

struct SwitchFault {
  static constexpr int64_t kAnyCode = -1;
  SwitchFaultKind kind = SwitchFaultKind::kRefuse;
  int64_t code = kAnyCode;  // the switch code it applies to (kAdbRebootCode for the debug bridge)
  uint32_t skip = 0;        // matching requests that pass unharmed first
  uint32_t count = 1;       // occurrences; 0 = every matching request from then on
  int64_t value = 0;
  std::string text;
};

class SwitchFaultPlan {
 public:
  void Add(SwitchFault fault);
  // Consumes one occurrence of the first armed fault of `kind` for this code.
  std::optional<SwitchFault> Take(SwitchFaultKind kind, uint32_t code);

 private:
  struct Entry {
    SwitchFault fault;
    uint32_t seen = 0;
    uint32_t fired = 0;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// A disk (logical unit) as the host sees it now.
struct PersonaLun {
  std::string path;        // the disk's file; "emulated:LAYER/lunN" for a unit without medium
  uint64_t sizeBytes = 0;  // 0: no medium
  bool removable = true;
};

class PersonaDevice : public EmulatedDevice {
 public:
  // Creates the device with its disk files; nullptr and the reason when a disk
  // file cannot be made.
  static std::shared_ptr<PersonaDevice> Create(PersonaProfile profile, RockusbProfile rockusb, std::string& error);
  ~PersonaDevice() override;

  const PersonaProfile& Profile() const { return profile_; }
  // The mode now (kRockusb while the Rockusb side answers).
  Persona Current() const;
  // The Rockusb side: its faults, storage and mode.
  RockusbDevice& Rockusb() { return *rockusb_; }
  SwitchFaultPlan& SwitchFaults() { return switchFaults_; }
  // The disks' files, in profile order.
  std::vector<std::string> DiskFiles() const;

  // --- Host side (the emulated backends) --------------------------------
  // The logical units in mass-storage mode: the disks with a medium in order,
  // or one unit without medium when none has one. ENODEV when the device is
  // not attached in mass-storage mode.
  int Luns(std::vector<PersonaLun>& out);
  // Whether `path` names one of this device's units now; its index then.
  bool FindLun(const std::string& path, size_t& index);
  // A command block to a unit. Vendor commands FF E0 switch modes; others
  // complete without effect. 0 or an errno value.
  int ScsiCommand(std::span<const uint8_t> commandBlock);
  // The camera's extension-unit switch control. 0 or an errno value.
  int SetCameraControl(const std::string& nameContains, uint32_t value);
  // In debug-bridge mode: its serial number (false otherwise).
  bool DebugBridgeSerial(std::string& serial);
  // "reboot loader": false when the device is not in debug-bridge mode;
  // `output` is what adb would print.
  bool RebootLoader(std::string& output);

  // --- EmulatedDevice ---------------------------------------------------
  std::string Name() const override;
  platform::UsbDeviceInfo Descriptor(uint16_t maxPacket) const override;
  bool ReadString(uint8_t index, std::string& out) const override;
  unsigned ConfigureDelayMs() const override;
  void Attached(BusPort* port) override;
  void Detached() override;
  void PowerLost() override;
  platform::UsbStatus OnOpen() override;
  platform::UsbStatus BulkOut(uint8_t interfaceNumber, std::span<const uint8_t> data, size_t& transferred) override;
  platform::UsbStatus BulkIn(uint8_t interfaceNumber, std::span<uint8_t> data, size_t& transferred) override;
  platform::UsbStatus ControlOut(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                 std::span<const uint8_t> data) override;
  platform::UsbStatus ControlIn(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                std::span<uint8_t> data, size_t& transferred) override;
  platform::UsbStatus ClearHalt(uint8_t interfaceNumber) override;
  unsigned TakeResponseDelayMs() override;

 private:
  struct Target {
    Persona persona = Persona::kMsc;
    RockusbState rockusb = RockusbState::kLoader;
    DiskView view = DiskView::kNone;
  };
  PersonaDevice(PersonaProfile profile, RockusbProfile rockusb);
  bool Answering() const;  // attached, configured, in a system persona (wire mutex held)
  void Switch(uint32_t code, Target target);  // wire mutex held
  void Note(TraceKind kind, const std::string& detail, std::span<const uint8_t> raw = {}, uint32_t code = 0);
  template <class Fn>
  auto OnRockusb(Fn&& fn) -> decltype(fn(std::declval<RockusbDevice&>()));

  PersonaProfile profile_;
  RockusbProfile rockusbProfile_;
  std::shared_ptr<RockusbDevice> rockusb_;
  SwitchFaultPlan switchFaults_;
  std::vector<std::string> diskFiles_;
  std::vector<std::string> ownedFiles_;  // temporary disk files to remove

  // Guarded by WireMutex().
  BusPort* port_ = nullptr;
  Persona current_ = Persona::kMsc;
  DiskView view_ = DiskView::kNone;
  bool rockusbAttached_ = false;
  bool poweredOn_ = true;     // the next attach is a power-on
  bool resetToSystem_ = false;  // the Rockusb side took a reset that boots the system
  std::optional<Target> pending_;
};

}  // namespace tessel::emu
