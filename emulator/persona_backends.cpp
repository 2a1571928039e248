/*
 * Maps the platform's block-storage, camera-switch and debug-bridge interfaces onto the persona
 * devices of one emulated bus, so host code reaches emulated devices through the same calls it
 * uses for real ones. Each backend holds a reference to the bus and looks devices up on every
 * call. It finds them either by USB location or by scanning all persona devices for one that lists
 * a disk path or answers as a debug bridge. An opened disk keeps only a weak pointer and its path,
 * and rechecks the device's current units on each call. Persona switches and detaches therefore
 * show up as errors instead of stale answers.
 */
#include "emulator/persona_backends.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "emulator/persona_device.h"
#include "platform/block_storage.h"

namespace tessel::emu {

namespace {

using platform::BlockDisk;
using platform::UsbLocation;

// The persona devices of the bus, in layer order.
std::vector<std::shared_ptr<PersonaDevice>> Personas(EmulatedBus& bus) {
  // Keeps only the bus devices that are persona devices, in the order the bus lists their
  // locations.
  std::vector<std::shared_ptr<PersonaDevice>> out;
  for (const auto& at : bus.DeviceLocations())
    if (auto d = bus.DeviceAs<PersonaDevice>(at)) out.push_back(d);
  return out;
}

// An opened unit: every call goes to the device as it is now, so a unit whose
// device switched away answers ENODEV and a hidden disk ENOMEDIUM.
class EmulatedDisk : public platform::OpenedDisk {
 public:
  EmulatedDisk(std::weak_ptr<PersonaDevice> device, std::string path)
      : device_(std::move(device)), path_(std::move(path)) {}

  int Size(uint64_t& bytes) override {
    // bytes stays 0 on every error path.
    bytes = 0;
    auto device = device_.lock();
    std::vector<PersonaLun> luns;
    if (!device || device->Luns(luns) != 0) return ENODEV;
    for (const auto& lun : luns)
      if (lun.path == path_) {
        bytes = lun.sizeBytes;
        return 0;
      }
    // The device answers but no longer lists this path, for example after it switched to showing
    // its other disk.
    return ENOMEDIUM;
  }

  int ScsiDataIn(std::span<const uint8_t> commandBlock, std::span<uint8_t> data, unsigned,
                 platform::ScsiResult& result) override {
    result = platform::ScsiResult{};
    auto device = device_.lock();
    size_t index = 0;
    if (!device || !device->FindLun(path_, index)) return ENODEV;
    // The command goes to the device's SCSI handler, which returns no data, so the buffer is
    // zeroed and the residue counts all of it as not transferred.
    const int error = device->ScsiCommand(commandBlock);
    std::fill(data.begin(), data.end(), 0);
    result.residue = static_cast<int>(data.size());
    return error;
  }

 private:
  std::weak_ptr<PersonaDevice> device_;
  std::string path_;
};

// The emulated disks are files: a file is known by its inode number, as the
// Linux backend's volumes that are files are.
uint64_t FileId(const std::string& path) {
  struct stat st {};
  // Returns 0 when stat fails, which then stands for an unknown file.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

class EmulatedBlockStorage : public platform::BlockStorage {
 public:
  explicit EmulatedBlockStorage(EmulatedBus& bus) : bus_(bus) {}

  int ListDisks(const UsbLocation& where, int interfaceNumber, std::vector<BlockDisk>& out) override {
    out.clear();
    auto device = bus_.DeviceAs<PersonaDevice>(where);
    std::vector<PersonaLun> luns;
    if (!device || device->Luns(luns) != 0) return ENODEV;
    // Later interfaces of a device that answers still succeed, with an empty list.
    if (interfaceNumber > 0) return 0;  // the disks hang below interface 0
    // Only vid and pid are taken from this, so the packet size passed makes no difference to them.
    const platform::UsbDeviceInfo usb = device->Descriptor(64);
    for (size_t i = 0; i < luns.size(); ++i) {
      BlockDisk disk;
      disk.name = std::filesystem::path(luns[i].path).filename().string();
      disk.path = luns[i].path;
      disk.volumePath = luns[i].path;
      disk.sizeBytes = luns[i].sizeBytes;
      disk.removable = luns[i].removable;
      disk.interfaceNumber = 0;
      disk.lun = static_cast<int>(i);
      // A disk without a medium gets volume id 0, the same value FileId gives when stat fails.
      disk.volumeId = disk.HasMedium() ? FileId(disk.volumePath) : 0;
      disk.usbVid = usb.vid;
      disk.usbPid = usb.pid;
      out.push_back(std::move(disk));
    }
    return 0;
  }

  int Open(const std::string& path, bool, std::unique_ptr<platform::OpenedDisk>& out) override {
    out.reset();
    for (const auto& device : Personas(bus_)) {
      size_t index = 0;
      if (!device->FindLun(path, index)) continue;
      // The disk holds the device only weakly, so an open disk does not keep a device that left
      // the bus alive.
      out = std::make_unique<EmulatedDisk>(device, path);
      return 0;
    }
    return ENOENT;
  }

  // Emulated disks are never mounted.
  std::string MountPointOf(const std::string&) override { return {}; }

  // Only a disk of a device on the bus now opens.
  int OpenVolume(const std::string& path, bool, std::unique_ptr<platform::OpenedVolume>& out) override {
    out.reset();
    for (const auto& device : Personas(bus_)) {
      size_t index = 0;
      // An emulated disk is a file that is never mounted: an exclusive opening keeps nothing out.
      if (device->FindLun(path, index)) return platform::CreateLinuxBlockStorage()->OpenVolume(path, false, out);
    }
    return ENOENT;
  }

 private:
  EmulatedBus& bus_;
};

class EmulatedCameraSwitch : public platform::CameraSwitch {
 public:
  explicit EmulatedCameraSwitch(EmulatedBus& bus) : bus_(bus) {}
  int SetSwitchControl(const UsbLocation& where, const std::string& nameContains, uint32_t value) override {
    auto device = bus_.DeviceAs<PersonaDevice>(where);
    // ENODEV when no persona device sits at that location; otherwise the device's own result is
    // returned.
    return device ? device->SetCameraControl(nameContains, value) : ENODEV;
  }

 private:
  EmulatedBus& bus_;
};

// Answers as the adb program would, without a server.
class EmulatedDebugBridge : public platform::DebugBridge {
 public:
  explicit EmulatedDebugBridge(EmulatedBus& bus) : bus_(bus) {}

  bool ListDevices(std::vector<platform::DebugBridgeDevice>& out, std::string& output) override {
    out.clear();
    // Builds the adb listing format: a header line, one serial-tab-state line per answering
    // device, then a blank line.
    output = "List of devices attached\n";
    for (const auto& device : Personas(bus_)) {
      std::string serial;
      if (!device->DebugBridgeSerial(serial)) continue;
      out.push_back({serial, "device"});
      output += serial + "\tdevice\n";
    }
    output += "\n";
    return true;
  }

  bool RebootLoader(const std::string& serial, std::string& output) override {
    std::vector<std::shared_ptr<PersonaDevice>> matches;
    for (const auto& device : Personas(bus_)) {
      std::string own;
      // An empty serial matches every device that answers as a debug bridge, so it succeeds only
      // when exactly one does.
      if (device->DebugBridgeSerial(own) && (serial.empty() || own == serial)) matches.push_back(device);
    }
    if (matches.empty())
      output = serial.empty() ? "error: no devices/emulators found\n" : "error: device '" + serial + "' not found\n";
    else if (matches.size() > 1)
      output = "error: more than one device/emulator\n";
    else if (!matches.front()->RebootLoader(output))
      output = "error: device offline\n";
    // Returns true even on errors, because the outcome is carried in the output text, as adb's own
    // text would carry it.
    return true;
  }

  bool KillServer(std::string& output) override {
    output.clear();
    // No server exists, so stopping one has no work to do and always succeeds.
    return true;
  }

 private:
  EmulatedBus& bus_;
};

}  // namespace

// Each backend holds the bus by reference, so the bus must outlive the returned backends.
platform::DeviceBackends CreatePersonaBackends(EmulatedBus& bus) {
  platform::DeviceBackends b;
  b.storage = std::make_shared<EmulatedBlockStorage>(bus);
  b.camera = std::make_shared<EmulatedCameraSwitch>(bus);
  b.debugBridge = std::make_shared<EmulatedDebugBridge>(bus);
  return b;
}

}  // namespace tessel::emu
