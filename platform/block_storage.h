#pragma once
// The disks of USB mass-storage devices as the operating system shows them:
// which disks (logical units) a USB device has, their size, whether a medium
// is in, where the file system is mounted, and vendor SCSI commands to them.
// Backends: Linux (sysfs, SG_IO, BLKGETSIZE64) and the emulator.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/usb_host.h"

namespace tessel::platform {

struct LinuxDeviceApi;
struct LinuxPaths;

// One disk (SCSI logical unit) below a USB mass-storage interface.
struct BlockDisk {
  std::string name;        // the kernel's name, "sdb"
  std::string path;        // node of the whole disk, "/dev/sdb"
  // Node for vendor commands: the disk's SCSI generic node ("/dev/sg2") where
  // there is one. The block node's command filter lets only root send vendor
  // opcodes; the generic node takes any command from a read-write opener, so
  // the seat's udev access is enough.
  std::string commandPath;
  std::string volumePath;  // what holds the file system: the first partition, else the disk
  std::string mountPoint;  // where volumePath is mounted; empty when it is not
  uint64_t sizeBytes = 0;  // 0: no medium
  bool removable = false;
  int interfaceNumber = -1;
  int lun = 0;
  // Which node volumePath is: its device number as the system numbers it (the same
  // as OpenedVolume::Id), so that a disk found again can be told from another
  // that took its name; 0 when unknown.
  uint64_t volumeId = 0;
  uint16_t usbVid = 0, usbPid = 0;  // of the USB device the disk belongs to

  bool HasMedium() const { return sizeBytes > 0; }
  const std::string& CommandNode() const { return commandPath.empty() ? path : commandPath; }
};

// What came back from a command beyond success or failure of the call.
struct ScsiResult {
  uint8_t scsiStatus = 0;
  uint16_t hostStatus = 0;
  uint16_t driverStatus = 0;
  int residue = 0;            // bytes of the data phase not transferred
  std::vector<uint8_t> sense;  // sense data the device returned
};

// An opened disk or volume node. Closing (destroying) it closes the node.
class OpenedDisk {
 public:
  virtual ~OpenedDisk() = default;
  // Size in bytes (BLKGETSIZE64). 0, or an errno value.
  virtual int Size(uint64_t& bytes) = 0;
  // Sends a command block (at most 16 bytes) with a data-in phase of
  // data.size() bytes (may be 0). 0 when the command reached the device and
  // came back; the SCSI status is not judged here, the caller finds it in
  // result. Otherwise an errno value (EIO when the transport failed).
  virtual int ScsiDataIn(std::span<const uint8_t> commandBlock, std::span<uint8_t> data,
                         unsigned timeoutMs, ScsiResult& result) = 0;
};

// A volume opened for reading and writing. Its descriptor can be handed to a program
// (as /dev/fd/N), which then works on exactly this volume whatever its name now
// stands for. Closing (destroying) it closes the descriptor.
class OpenedVolume {
 public:
  virtual ~OpenedVolume() = default;
  virtual int Fd() const = 0;
  // The volume's device number (a file's inode number for a file), as BlockDisk::volumeId.
  virtual uint64_t Id() const = 0;
  // A second, ordinary opening of the same volume. 0 or an errno value.
  virtual int Reopen(std::unique_ptr<OpenedVolume>& out) const = 0;
};

class BlockStorage {
 public:
  virtual ~BlockStorage() = default;
  // The disks of the USB device at `where`, in interface and logical-unit
  // order; interfaceNumber >= 0 keeps the disks of that interface only.
  // 0 (possibly with no disks), or an errno value (ENODEV: no such device).
  virtual int ListDisks(const UsbLocation& where, int interfaceNumber, std::vector<BlockDisk>& out) = 0;
  // Opens a disk or volume node: for queries only, or also for commands (read
  // and write). A disk without a medium can be opened for commands.
  virtual int Open(const std::string& path, bool forCommands, std::unique_ptr<OpenedDisk>& out) = 0;
  // Where the volume is mounted; empty when it is not.
  virtual std::string MountPointOf(const std::string& volumePath) = 0;
  // Opens a volume for reading and writing. exclusive: refused with EBUSY while it is
  // mounted or another program holds it exclusively, and none can mount it while this
  // stays open. 0 or an errno value.
  virtual int OpenVolume(const std::string& volumePath, bool exclusive, std::unique_ptr<OpenedVolume>& out) = 0;
};

// The Linux backend. api null: the real calls; paths: where sysfs, the device
// nodes and the mount table are.
std::unique_ptr<BlockStorage> CreateLinuxBlockStorage(const LinuxDeviceApi* api, const LinuxPaths& paths);
std::unique_ptr<BlockStorage> CreateLinuxBlockStorage();

// "/proc/self/mounts" text: the mount point of `source`, octal escapes ("\040")
// decoded; empty when it is not mounted.
std::string MountPointIn(const std::string& mountsText, const std::string& source);

}  // namespace tessel::platform
