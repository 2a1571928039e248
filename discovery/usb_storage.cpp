/*
 * Finds the disk volumes behind a mass-storage device, measures them, and formats or fills them
 * through outside programs. Before any write, OpenFoundDrive checks that the volume is still the
 * very disk recorded in a DriveEntry, unmounts it and opens it exclusively. The write tools
 * receive that open volume as a passed descriptor, not a path. Vendor commands go as raw SCSI
 * blocks to the device's first disk.
 */
#include "discovery/usb_storage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

#include "discovery/tool_run.h"
#include "support/path_util.h"
#include "support/text_util.h"

namespace tessel {

namespace fs = std::filesystem;

namespace {

// FAT volume labels hold at most 11 characters.
constexpr size_t kLabelCharacters = 11;
constexpr uint32_t kCommandBlockLength = 10;
constexpr uint8_t kVendorOpcode = 0xFF;
constexpr uint8_t kVendorSubcode = 0xE0;
// Negative, so they cannot be confused with a positive errno value or exit status.
constexpr int kFileCopyFailed = -1;
constexpr int kFolderCopyFailed = -2;

const char* LayerOf(const DeviceDescriptor& d) { return d.layer.c_str(); }

// Bytes 2-5 of a command block read little-endian, as the log lines show the code.
unsigned CodeOf(const uint8_t* block, uint32_t length) {
  // A null block or one shorter than 6 bytes gives 0.
  if (!block || length < 6) return 0;
  return unsigned(block[2]) | unsigned(block[3]) << 8 | unsigned(block[4]) << 16 | unsigned(block[5]) << 24;
}

// What a folder copy is made of: its entries (sorted, so that the order is the
// same every time), as absolute paths.
std::vector<std::string> FolderEntries(const std::string& folder, std::error_code& ec) {
  std::vector<std::string> out;
  const fs::path base = fs::absolute(folder, ec);
  if (ec) return out;
  // Lists only the folder's top level; mcopy's -s handles the rest. On an error the partial list
  // comes back with ec set.
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string VolumeLabel(const char* label) {
  if (!label) return {};
  std::string out;
  size_t characters = 0;
  for (const char* p = label; *p; ++p) {
    // UTF-8 continuation bytes are not counted, so a multi-byte character counts once. Example:
    // "ABCDEFGHIJKLM" is cut to "ABCDEFGHIJK".
    const bool continuation = (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
    if (!continuation && characters++ == kLabelCharacters) break;
    out += *p;
  }
  return out;
}

UsbStorage::UsbStorage(platform::BlockStorage& storage, StorageSettings settings)
    : storage_(storage), settings_(std::move(settings)) {}

int UsbStorage::Disks(const DeviceDescriptor& device, std::vector<platform::BlockDisk>& out) {
  out.clear();
  platform::UsbLocation where;
  int iface = -1;
  std::string cls;
  // When the path does not parse, the device's layer names the whole device, and interface -1
  // selects no single interface.
  if (!platform::ParseInterfacePath(device.path, where, iface, cls)) {
    iface = -1;
    if (!platform::UsbLocation::FromLayer(device.layer, where)) return ENODEV;
  }
  const int error = storage_.ListDisks(where, iface, out);
  if (error != 0) return error;
  // ENOMEDIUM makes an empty listing an error, so callers may use front() on success.
  return out.empty() ? ENOMEDIUM : 0;
}

bool UsbStorage::GetDrive(DeviceDescriptor& device, LogFile* log) {
  std::vector<platform::BlockDisk> disks;
  const int error = Disks(device, disks);
  if (error != 0) {
    if (log)
      log->Record("<LAYER %s> ERROR:GetDrive-->ListDisks(instance:%d) failed,err=0x%x", LayerOf(device),
                  static_cast<int>(device.devInst), static_cast<unsigned>(error));
    return false;
  }
  return GetDemoDrive(device, disks.front(), log);
}

bool UsbStorage::GetDemoDrive(DeviceDescriptor& device, const platform::BlockDisk& disk, LogFile* log) {
  if (!disk.HasMedium() || !disk.removable || disk.volumePath.empty()) {
    if (log) log->Record("<LAYER %s> ERROR:GetDemoDrive-->QueryVolume failed,disk=%s", LayerOf(device), disk.path.c_str());
    return false;
  }
  device.drivePath = disk.volumePath;
  // Example: lun 0 gives 'D', lun 2 gives 'F', and any lun from 22 upward gives 'Z'.
  device.driveLetter = static_cast<uint16_t>('D' + std::clamp(disk.lun, 0, 'Z' - 'D'));
  return true;
}

int UsbStorage::GetAllDrive(DeviceDescriptor& device, std::vector<DriveEntry>& entries, int maximum, LogFile* log) {
  entries.clear();
  std::vector<platform::BlockDisk> disks;
  const int error = Disks(device, disks);
  if (error != 0) {
    if (log)
      log->Record("<LAYER %s> ERROR:GetAllDrive-->ListDisks(instance:%d) failed,GetLastError(%d)", LayerOf(device),
                  static_cast<int>(device.devInst), error);
    return 0;
  }
  for (size_t i = 0; i < disks.size() && static_cast<int>(entries.size()) < maximum; ++i) {
    // Stops at the first disk that fails. Each call overwrites device.drivePath and driveLetter,
    // so afterwards the device holds the last disk accepted.
    if (!GetDemoDrive(device, disks[i], log)) break;
    entries.push_back({device.driveLetter, GetDiskSpace(device.drivePath, log), device.drivePath, disks[i].volumeId,
                       disks[i].usbVid, disks[i].usbPid});
    if (i + 1 == disks.size() && static_cast<int>(entries.size()) < maximum && log)
      log->Record("<LAYER %s> ERROR:GetAllDrive-->no further disk(instance:%d) after %s", LayerOf(device),
                  static_cast<int>(device.devInst), disks[i].path.c_str());
  }
  return static_cast<int>(entries.size());
}

uint32_t UsbStorage::GetDiskSpace(const std::string& drive, LogFile* log) {
  std::unique_ptr<platform::OpenedDisk> disk;
  int error = storage_.Open(drive, false, disk);
  if (error != 0) {
    if (log) log->Record("ERROR:GetDiskSpace-->open failed ErrCode(%d) drive(%s)", error, drive.c_str());
    return 0;
  }
  uint64_t bytes = 0;
  error = disk->Size(bytes);
  if (error != 0) {
    if (log) log->Record("ERROR:GetDiskSpace-->BLKGETSIZE64 failed ErrCode(%d)", error);
    return 0;
  }
  // Reported in MiB, capped at UINT32_MAX. Example: 17179869184 bytes gives 16384.
  return static_cast<uint32_t>(std::min<uint64_t>(bytes / 1024 / 1024, UINT32_MAX));
}

bool UsbStorage::Unmount(const std::string& volumePath, std::string& why) {
  const std::string mountPoint = storage_.MountPointOf(volumePath);
  if (mountPoint.empty()) return true;
  // Desktops mount a removable disk as soon as it appears; a mounted file system
  // must not be formatted or written beneath. udisks unmounts what it mounted
  // without root; umount serves the rest.
  std::string tool = FindProgram(settings_.udisksctlProgram);
  ToolResult r;
  if (!tool.empty()) {
    r = RunTool(tool, {"unmount", "--no-user-interaction", "--block-device", PathOperand(volumePath)},
                settings_.toolTimeoutMs);
  } else if (!(tool = FindProgram(settings_.umountProgram)).empty()) {
    r = RunTool(tool, {PathOperand(volumePath)}, settings_.toolTimeoutMs);
  }
  // Success is judged by querying the mount again, not by the tool's exit status.
  if (storage_.MountPointOf(volumePath).empty()) return true;
  std::string detail = tool.empty() ? "neither " + settings_.udisksctlProgram + " nor " + settings_.umountProgram +
                                          " is there"
                                    : PathFileName(tool) + (r.started ? " said: " : " could not be run");
  if (!tool.empty() && r.started) {
    // Only the first line of output goes into the message.
    std::string said = r.output.substr(0, r.output.find('\n'));
    detail += said.empty() ? "exit status " + std::to_string(r.exitStatus) : TerminalSafe(said);
  }
  why = volumePath + " is mounted at " + mountPoint + " and cannot be unmounted (" + detail +
        "); unmount it and try again";
  return false;
}

bool UsbStorage::OpenFoundDrive(const DeviceDescriptor& device, const DriveEntry& found,
                                std::unique_ptr<platform::OpenedVolume>& out, std::string& why) {
  out.reset();
  const char* layer = LayerOf(device);
  std::vector<platform::BlockDisk> disks;
  // The device must still list its disks and the entry must name a volume.
  if (found.drivePath.empty() || Disks(device, disks) != 0) {
    why = StringPrintf("the device on layer %s shows no disk now", layer);
    return false;
  }
  const auto disk = std::find_if(disks.begin(), disks.end(),
                                 [&](const platform::BlockDisk& d) { return d.volumePath == found.drivePath; });
  if (disk == disks.end()) {
    why = StringPrintf("%s is no longer a disk of the device on layer %s", found.drivePath.c_str(), layer);
    return false;
  }
  // The disk must still belong to the USB vid/pid recorded when it was found.
  if (disk->usbVid != found.usbVid || disk->usbPid != found.usbPid) {
    why = StringPrintf("the device on layer %s is %04X:%04X now, the disk was found on %04X:%04X", layer,
                       disk->usbVid, disk->usbPid, found.usbVid, found.usbPid);
    return false;
  }
  const auto another = [&] {
    why = StringPrintf("%s on layer %s is another disk now than the one found", found.drivePath.c_str(), layer);
    return false;
  };
  // A recorded id of 0 never matches, so such an entry is always treated as another disk.
  if (found.volumeId == 0 || disk->volumeId != found.volumeId) return another();
  if (!Unmount(disk->volumePath, why)) return false;
  const int error = storage_.OpenVolume(disk->volumePath, true, out);
  if (error == EBUSY) {
    why = disk->volumePath + " is in use (mounted again, or held by another program)";
    return false;
  }
  if (error != 0) {
    why = "cannot open " + disk->volumePath + ": " + std::strerror(error);
    return false;
  }
  // The node opened is the disk found, whatever its name meant in between.
  if (out->Id() != found.volumeId) {
    out.reset();
    return another();
  }
  return true;
}

bool UsbStorage::FormatDisk(const DeviceDescriptor& device, const DriveEntry& found, const char* label,
                            LogFile* log, std::string* why) {
  const std::string name = VolumeLabel(label);
  std::vector<std::string> args = {"-F", "32"};
  // The label is passed to mkfs only when one remains after cutting.
  if (!name.empty()) args.insert(args.end(), {"-n", name});
  args.push_back(kToolDescriptorPath);
  int lastError = 0;
  const std::string program = FindProgram(settings_.mkfsProgram);
  for (int attempt = 1; attempt <= settings_.formatAttempts; ++attempt) {
    std::unique_ptr<platform::OpenedVolume> exclusive, volume;
    std::string reason;
    // A failed check ends the format at once and is not retried.
    if (!OpenFoundDrive(device, found, exclusive, reason)) {
      if (log) log->Record("ERROR:FormatDisk-->%s", reason.c_str());
      if (why) *why = reason;
      return false;
    }
    // The format program claims the volume exclusively itself: it gets a second,
    // ordinary opening of the very node checked, and the check's claim goes.
    const int reopened = exclusive->Reopen(volume);
    exclusive.reset();
    ToolResult r;
    if (reopened == 0 && !program.empty()) r = RunTool(program, args, settings_.toolTimeoutMs, volume->Fd());
    if (r.Succeeded()) return true;
    // lastError keeps the reopen error, ENOENT when the program could not run, ETIMEDOUT, or the
    // exit status.
    if (reopened != 0) {
      lastError = reopened;
    } else if (!r.started) {
      lastError = ENOENT;
      if (log) log->Record("ERROR:FormatDisk-->FormatDiskProc failed,program=%s", settings_.mkfsProgram.c_str());
    } else {
      lastError = r.timedOut ? ETIMEDOUT : r.exitStatus;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settings_.formatPauseMs));
  }
  // With formatAttempts 0 nothing runs and the failure is logged with lastError 0.
  if (log) log->Record("ERROR:FormatDisk failed, Drive:%s, ErrCode(%d)", found.drivePath.c_str(), lastError);
  if (why) *why = StringPrintf("formatting %s as FAT32 failed (%d)", found.drivePath.c_str(), lastError);
  return false;
}

bool UsbStorage::CopyData(const DeviceDescriptor& device, const DriveEntry& found, const std::string& source,
                          LogFile* log, std::string* why) {
  if (found.drivePath.empty()) {
    if (log) log->Record("ERROR:CopyData-->no drive failed,drive=%d", 0);
    return false;
  }
  const int kind = PathKind(source);
  if (kind == kPathMissing) {
    if (log) log->Record("ERROR:Copy data to user disk failed,because of (%s) is not exist", source.c_str());
    return false;
  }
  // Held exclusively for the whole copy: nobody mounts it meanwhile.
  std::unique_ptr<platform::OpenedVolume> volume;
  std::string reason;
  if (!OpenFoundDrive(device, found, volume, reason)) {
    if (log) log->Record("ERROR:CopyData-->%s", reason.c_str());
    if (why) *why = reason;
    return false;
  }
  // A plain file is copied on its own; for a folder, each top-level entry is copied.
  const int code = CopyFolder(source, volume->Fd(), kind == kPathFolder);
  if (code != 0) {
    if (log) log->Record("ERROR:CopyData-->CopyFolder failed,ErrCode(%d)", code);
    return false;
  }
  return true;
}

int UsbStorage::CopyFolder(const std::string& source, int volumeFd, bool isFolder) {
  const int failed = isFolder ? kFolderCopyFailed : kFileCopyFailed;
  std::error_code ec;
  std::vector<std::string> items;
  if (isFolder) {
    items = FolderEntries(source, ec);
    // A zero error value maps to the kind-specific negative code.
    if (ec) return ec.value() ? ec.value() : failed;
    // An empty folder succeeds without running mcopy.
    if (items.empty()) return 0;
  } else {
    items.push_back(fs::absolute(source, ec).string());
    if (ec) return ec.value() ? ec.value() : failed;
  }
  const std::string mcopy = FindProgram(settings_.mcopyProgram);
  if (mcopy.empty()) return ENOENT;
  // mtools refuses volumes whose size is not a whole number of tracks unless
  // told to skip that check; env sets it for mcopy alone.
  std::vector<std::string> args = {"MTOOLS_SKIP_CHECK=1", mcopy, "-i", kToolDescriptorPath, "-s", "-o", "-Q"};
  args.insert(args.end(), items.begin(), items.end());
  // "::/" is the root of the image named by -i.
  args.push_back("::/");
  const ToolResult r = RunTool(settings_.envProgram, args, settings_.toolTimeoutMs, volumeFd);
  if (r.Succeeded()) return 0;
  if (!r.started) return failed;
  if (r.timedOut) return ETIMEDOUT;
  // Returns 0, an errno value, the tool's exit status, or the kind-specific negative code.
  return r.exitStatus != 0 ? r.exitStatus : failed;
}

bool UsbStorage::SendExtCommand(const DeviceDescriptor& device, uint32_t code, LogFile* log, uint8_t* buffer,
                                uint32_t length) {
  std::vector<platform::BlockDisk> disks;
  const int error = Disks(device, disks);
  if (error != 0) {
    if (log)
      log->Record("ERROR:SendExtCommand-->ListDisks(instance:%d) failed,err=0x%x", static_cast<int>(device.devInst),
                  static_cast<unsigned>(error));
    return false;
  }
  // Bytes 0-1 are the vendor opcode and subcode, bytes 2-5 the code high byte first, and bytes 6-9
  // zero. Example: code 0x12345678 gives 12 34 56 78.
  const uint8_t block[kCommandBlockLength] = {kVendorOpcode,      kVendorSubcode,      uint8_t(code >> 24),
                                              uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code),
                                              0,                   0,                   0,
                                              0};
  // The command goes to the first disk's command node.
  return SendCmdToDev(disks.front().CommandNode(), block, kCommandBlockLength, buffer, length, log);
}

bool UsbStorage::SendCmdToDev(const std::string& drivePath, const uint8_t* block, uint32_t blockLength,
                              uint8_t* buffer, uint32_t length, LogFile* log) {
  const unsigned code = CodeOf(block, blockLength);
  std::unique_ptr<platform::OpenedDisk> disk;
  int error = storage_.Open(drivePath, true, disk);
  if (error != 0) {
    if (log) log->Record("ERROR:SendCmdToDev-->open failed code=0x%x drive=%s err=%d", code, drivePath.c_str(), error);
    return false;
  }
  const bool withData = buffer && length > 0;
  std::vector<uint8_t> transfer;
  try {
    // With no buffer or zero length the command runs without a data phase.
    transfer.resize(withData ? length : 0);
  } catch (const std::bad_alloc&) {
    if (log)
      log->Record("ERROR:SendCmdToDev-->new memory failed code=0x%x drive=%s err=%d", code, drivePath.c_str(), ENOMEM);
    return false;
  }
  platform::ScsiResult result;
  // A null block yields EINVAL without sending anything.
  error = block ? disk->ScsiDataIn({block, blockLength}, transfer, settings_.commandTimeoutMs, result) : EINVAL;
  if (error != 0) {
    if (log) log->Record("ERROR:SendCmdToDev-->SG_IO failed code=0x%x drive=%s err=%d", code, drivePath.c_str(), error);
    return false;
  }
  // The caller's buffer is written only after a successful transfer.
  if (withData) std::copy(transfer.begin(), transfer.end(), buffer);
  return true;
}

}  // namespace tessel
