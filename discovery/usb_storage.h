#pragma once
// The storage functions of a device in mass-storage mode: find the drives of
// its disks, measure them, format a drive FAT32, copy user data onto it, and
// send the vendor commands (mode switches) to its first disk.
//
// A drive is named by the path of its volume (the disk's first partition, or
// the disk itself): "/dev/sdb1", or the backing file of an emulated disk. The
// descriptor keeps it in drivePath; driveLetter is then nonzero.
//
// Failures write one line to the log (which may be null) and return false, 0
// or an empty result; nothing throws. Calls for different devices may run at
// the same time.
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/device_descriptor.h"
#include "platform/block_storage.h"
#include "support/log_file.h"

namespace tessel {

// One drive found by GetAllDrive, with what tells it from another disk that may
// take its name later (after pauses, mode switches, other devices coming and going).
struct DriveEntry {
  uint16_t driveLetter = 0;  // nonzero: 'D' for logical unit 0, 'E' for unit 1, ...
  uint32_t sizeMiB = 0;
  std::string drivePath;
  uint64_t volumeId = 0;             // the volume's device number (BlockDisk::volumeId)
  uint16_t usbVid = 0, usbPid = 0;   // of the USB device it was found below
};

// Vendor command codes (bytes 2-5 of the command block FF E0 ...).
inline constexpr uint32_t kMscSwitchToRockusb = 0xFFFFFFFE;
inline constexpr uint32_t kMscShowUserDisk = 0xFFFFFFFB;
inline constexpr uint32_t kMscShowSecondDisk = 0xFFFFFFF6;
inline constexpr uint32_t kMscResetDevice = 0xFFFFFFFD;

// The programs and pauses of the storage functions; the defaults are the real ones.
struct StorageSettings {
  std::string mkfsProgram = "mkfs.vfat";  // dosfstools
  std::string mcopyProgram = "mcopy";     // mtools; copies onto a volume that is not mounted
  std::string envProgram = "env";         // runs mcopy with MTOOLS_SKIP_CHECK set
  std::string udisksctlProgram = "udisksctl";  // unmounts as the desktop mounted it
  std::string umountProgram = "umount";        // when there is no udisksctl
  int formatAttempts = 3;
  unsigned formatPauseMs = 1000;          // after each failed attempt
  int toolTimeoutMs = 30 * 60 * 1000;     // a format or copy still running then is stopped
  unsigned commandTimeoutMs = 2000;       // of a vendor command
};

class UsbStorage {
 public:
  explicit UsbStorage(platform::BlockStorage& storage, StorageSettings settings = {});

  // The drive of the device's first disk into device.drivePath/driveLetter.
  bool GetDrive(DeviceDescriptor& device, LogFile* log);
  // The drive of one disk of the device: its volume, when the disk has a
  // medium and is removable (fixed disks are never handed out).
  bool GetDemoDrive(DeviceDescriptor& device, const platform::BlockDisk& disk, LogFile* log);
  // The drives of the device's disks in order, at most `maximum`; the walk
  // stops at the first disk without a drive. The descriptor keeps the drive of
  // the last disk handled. Returns the number of entries.
  int GetAllDrive(DeviceDescriptor& device, std::vector<DriveEntry>& entries, int maximum, LogFile* log);
  // Size of the drive in MiB; 0 on failure.
  uint32_t GetDiskSpace(const std::string& drive, LogFile* log);
  // The format and the copy work on the drive that GetAllDrive found (`found`) only
  // once it is known to be still that drive: found again below the device's port,
  // on a USB device of the same VID:PID, with the same device number, unmounted
  // (udisksctl, else umount) and opened exclusively. The programs get the opened
  // volume, never its name. A drive that is not the one found, or that stays
  // mounted, stops them with the reason in the log (and in *why), and nothing is
  // written.
  //
  // FAT32 with the label (its first 11 characters; null or empty: none), in up
  // to formatAttempts attempts.
  bool FormatDisk(const DeviceDescriptor& device, const DriveEntry& found, const char* label, LogFile* log,
                  std::string* why = nullptr);
  // Copies a file, or the content of a folder (never the folder itself), into
  // the root of the drive, replacing files of the same name.
  bool CopyData(const DeviceDescriptor& device, const DriveEntry& found, const std::string& source, LogFile* log,
                std::string* why = nullptr);
  // Sends FF E0 <code big-endian> 00 00 00 00 to the first disk of the device.
  bool SendExtCommand(const DeviceDescriptor& device, uint32_t code, LogFile* log, uint8_t* buffer = nullptr,
                      uint32_t length = 0);
  // A command block with a data-in phase of `length` bytes into buffer (both
  // may be 0) to the disk node drivePath.
  bool SendCmdToDev(const std::string& drivePath, const uint8_t* block, uint32_t blockLength, uint8_t* buffer,
                    uint32_t length, LogFile* log);

 private:
  // 0 when the copy succeeded, else an error code (a tool's exit status, an
  // errno value, or -1/-2 when a file/folder copy failed without one).
  int CopyFolder(const std::string& source, int volumeFd, bool isFolder);
  int Disks(const DeviceDescriptor& device, std::vector<platform::BlockDisk>& out);
  // The drive found earlier, checked and opened exclusively; false with the reason.
  bool OpenFoundDrive(const DeviceDescriptor& device, const DriveEntry& found,
                      std::unique_ptr<platform::OpenedVolume>& out, std::string& why);
  // Unmounts a mounted volume; false with the reason when it stays mounted.
  bool Unmount(const std::string& volumePath, std::string& why);

  platform::BlockStorage& storage_;
  StorageSettings settings_;
};

// The volume label as the format gets it: at most 11 characters.
std::string VolumeLabel(const char* label);

}  // namespace tessel
