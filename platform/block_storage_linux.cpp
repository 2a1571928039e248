/*
 * Linux backend of BlockStorage, with every system call made through the LinuxDeviceApi it was
 * given. ListDisks reads the USB device's sysfs folder and walks each interface's tree down to its
 * "block" folders. For each disk found, AddDisk fills in the size, the removable flag, the
 * lowest-numbered partition as the volume and that volume's device number; ListDisks then adds the
 * interface, VID/PID and mount point. Open and OpenVolume wrap a descriptor in LinuxOpenedDisk or
 * LinuxOpenedVolume, which close it on destruction. Those objects keep a reference to the api, so
 * the api must outlive them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <linux/fs.h>
#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

#include "platform/block_storage.h"
#include "platform/linux_device_api.h"

namespace tessel::platform {

namespace {

// SG_IO command blocks are copied into a fixed array of this size, so ScsiDataIn refuses longer
// ones before copying.
constexpr size_t kMaxCommandBlock = 16;
// Size of the sense buffer handed to the kernel; sense data beyond it is cut off.
constexpr size_t kSenseBytes = 24;
constexpr int kMaxWalkDepth = 6;  // interface/host/target/device/block: "block" sits at depth 4
// sysfs "size" counts 512-byte sectors whatever the disk's logical block size is.
constexpr uint64_t kSysfsSectorBytes = 512;
// The mount table is read up to 4 << 20 = 4194304 bytes; entries past that are not seen.
constexpr size_t kMaxMountTableBytes = 4 << 20;
constexpr uint16_t kDriverByteMask = 0x07;  // the driver byte without DRIVER_SENSE

// Callers set errno to 0 before the call, so a failure that leaves errno untouched reports the
// fallback, not a stale value.
int LastErrorOr(int fallback) { return errno != 0 ? errno : fallback; }

// The whole text must be decimal digits: "12" gives 12, while "", "12 " or a value above
// UINT64_MAX give false.
bool ParseUnsigned(const std::string& text, uint64_t& out) {
  const auto [next, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && next == text.data() + text.size() && !text.empty();
}

// A sysfs "idVendor"/"idProduct" value ("2207"); 0 when it is none.
uint16_t HexWord(const std::string& text) {
  uint16_t value = 0;
  // Base 16, so "2207" gives 0x2207; trailing characters or a value above 0xFFFF give 0.
  const auto [next, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return ec == std::errc() && next == text.data() + text.size() ? value : 0;
}

// "6:0:0:2" (host:channel:target:lun) gives 2.
bool LunOf(const std::string& name, int& lun) {
  int parts = 0;
  size_t start = 0;
  uint64_t value = 0;
  while (true) {
    const size_t colon = name.find(':', start);
    const std::string part = name.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!ParseUnsigned(part, value)) return false;
    ++parts;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Names with another count of numeric parts are not a SCSI device folder.
  if (parts != 4 || value > INT_MAX) return false;
  lun = static_cast<int>(value);
  return true;
}

class LinuxOpenedDisk : public OpenedDisk {
 public:
  LinuxOpenedDisk(const LinuxDeviceApi& api, int fd) : api_(api), fd_(fd) {}
  ~LinuxOpenedDisk() override { api_.close(fd_); }

  int Size(uint64_t& bytes) override {
    bytes = 0;
    uint64_t value = 0;
    errno = 0;
    // BLKGETSIZE64 writes the size in bytes; on failure bytes stays 0.
    if (api_.ioctl(fd_, BLKGETSIZE64, &value) != 0) return LastErrorOr(EIO);
    bytes = value;
    return 0;
  }

  int ScsiDataIn(std::span<const uint8_t> commandBlock, std::span<uint8_t> data, unsigned timeoutMs,
                 ScsiResult& result) override {
    result = ScsiResult{};
    // dxfer_len is unsigned, so a data span longer than UINT_MAX cannot be described and is
    // refused.
    if (commandBlock.empty() || commandBlock.size() > kMaxCommandBlock || data.size() > UINT_MAX) return EINVAL;
    // Zero-padded; cmd_len below tells the kernel how many bytes count.
    uint8_t cdb[kMaxCommandBlock] = {};
    std::copy(commandBlock.begin(), commandBlock.end(), cdb);
    uint8_t sense[kSenseBytes] = {};
    sg_io_hdr_t request{};
    // 'S' selects the sg version 3 header that SG_IO expects.
    request.interface_id = 'S';
    request.dxfer_direction = SG_DXFER_FROM_DEV;
    request.cmd_len = static_cast<unsigned char>(commandBlock.size());
    request.mx_sb_len = sizeof sense;
    request.dxfer_len = static_cast<unsigned>(data.size());
    // A zero-length data phase passes no buffer.
    request.dxferp = data.empty() ? nullptr : data.data();
    request.cmdp = cdb;
    request.sbp = sense;
    request.timeout = timeoutMs;
    errno = 0;
    if (api_.ioctl(fd_, SG_IO, &request) != 0) return LastErrorOr(EIO);
    result.scsiStatus = request.status;
    result.hostStatus = request.host_status;
    result.driverStatus = request.driver_status;
    result.residue = request.resid;
    // sb_len_wr is how much sense the device wrote; the clamp keeps the copy inside the buffer.
    result.sense.assign(sense, sense + std::min<size_t>(request.sb_len_wr, sizeof sense));
    // A command the device completed with any status is a success of the call;
    // a transport that lost it (device gone, time-out) is not.
    if (request.host_status != 0 || (request.driver_status & kDriverByteMask) != 0) return EIO;
    return 0;
  }

 private:
  const LinuxDeviceApi& api_;
  int fd_;
};

// The number a volume is known by: a device node's device number, else (a file) its inode.
uint64_t VolumeIdOf(const struct stat& st) {
  // For a device node this is st_rdev, the value AddDisk builds with makedev, so the two compare
  // equal.
  return S_ISBLK(st.st_mode) ? static_cast<uint64_t>(st.st_rdev) : static_cast<uint64_t>(st.st_ino);
}

class LinuxOpenedVolume : public OpenedVolume {
 public:
  LinuxOpenedVolume(const LinuxDeviceApi& api, int fd, uint64_t id) : api_(api), fd_(fd), id_(id) {}
  ~LinuxOpenedVolume() override { api_.close(fd_); }
  int Fd() const override { return fd_; }
  uint64_t Id() const override { return id_; }
  int Reopen(std::unique_ptr<OpenedVolume>& out) const override {
    // Going through /proc/self/fd/N reaches the node this descriptor has open, even if its /dev
    // name now means another disk; the second opening is not exclusive.
    return OpenVolumeNode(api_, "/proc/self/fd/" + std::to_string(fd_), false, out);
  }

  static int OpenVolumeNode(const LinuxDeviceApi& api, const std::string& path, bool exclusive,
                            std::unique_ptr<OpenedVolume>& out) {
    out.reset();
    // O_EXCL on a block device: no mount and no other exclusive holder, now or while
    // it stays open. A link is not followed: the node is named, not its alias.
    const int flags = O_RDWR | O_CLOEXEC | (exclusive ? O_EXCL | O_NOFOLLOW : 0);
    errno = 0;
    const int fd = api.open(path.c_str(), flags);
    if (fd < 0) return LastErrorOr(EIO);
    struct stat st {};
    // fstat failed: the error is taken before close, which may change errno, and the descriptor is
    // closed so it does not leak.
    if (api.fstat(fd, &st) != 0) {
      const int error = LastErrorOr(EIO);
      api.close(fd);
      return error;
    }
    // The id comes from the opened descriptor, so it names the node actually opened, not whatever
    // the path names later.
    out = std::make_unique<LinuxOpenedVolume>(api, fd, VolumeIdOf(st));
    return 0;
  }

 private:
  const LinuxDeviceApi& api_;
  int fd_;
  uint64_t id_;
};

class LinuxBlockStorage : public BlockStorage {
 public:
  LinuxBlockStorage(const LinuxDeviceApi& api, LinuxPaths paths) : api_(api), paths_(std::move(paths)) {}

  int ListDisks(const UsbLocation& where, int interfaceNumber, std::vector<BlockDisk>& out) override {
    out.clear();
    const std::string device = paths_.sysfs + "/bus/usb/devices/" + SysfsDeviceName(where);
    std::string vid, pid;
    // The ports are checked first; an unreadable idVendor means there is no such device folder.
    if (where.ports.empty() || !ReadSysfsText(device + "/idVendor", vid)) return ENODEV;
    // An unreadable idProduct leaves pid empty, which HexWord turns into 0.
    ReadSysfsText(device + "/idProduct", pid);
    std::string mounts;
    // One read of the mount table serves every disk in the list; if it fails, every mountPoint
    // stays empty.
    ReadSysfsBytes(paths_.mounts, mounts, kMaxMountTableBytes);
    for (const auto& iface : SysfsInterfaces(device, interfaceNumber)) {
      std::vector<BlockDisk> found;
      // lun starts at -1 and takes a value only once a folder name parses as
      // host:channel:target:lun.
      Walk(iface.path, -1, 0, found);
      // The sort is stable, so disks with equal lun keep the order the walk found them in.
      std::stable_sort(found.begin(), found.end(),
                       [](const BlockDisk& a, const BlockDisk& b) { return a.lun < b.lun; });
      for (auto& disk : found) {
        disk.interfaceNumber = iface.number;
        disk.usbVid = HexWord(vid);
        disk.usbPid = HexWord(pid);
        disk.mountPoint = MountPointIn(mounts, disk.volumePath);
        out.push_back(std::move(disk));
      }
    }
    return 0;
  }

  int Open(const std::string& path, bool forCommands, std::unique_ptr<OpenedDisk>& out) override {
    out.reset();
    // Without O_NONBLOCK a disk that has no medium cannot be opened at all,
    // and such a disk still takes the commands that make one appear.
    const int flags = (forCommands ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;
    errno = 0;
    const int fd = api_.open(path.c_str(), flags);
    if (fd < 0) return LastErrorOr(EIO);
    out = std::make_unique<LinuxOpenedDisk>(api_, fd);
    return 0;
  }

  std::string MountPointOf(const std::string& volumePath) override {
    std::string mounts;
    // The table is read again on every call, so the answer reflects mounts made after ListDisks.
    ReadSysfsBytes(paths_.mounts, mounts, kMaxMountTableBytes);
    return MountPointIn(mounts, volumePath);
  }

  int OpenVolume(const std::string& volumePath, bool exclusive, std::unique_ptr<OpenedVolume>& out) override {
    return LinuxOpenedVolume::OpenVolumeNode(api_, volumePath, exclusive, out);
  }

 private:
  // Finds the "block" folders below an interface: .../host6/target6:0:0/6:0:0:<lun>/block/sdb.
  void Walk(const std::string& folder, int lun, int depth, std::vector<BlockDisk>& out) const {
    if (depth > kMaxWalkDepth) return;
    for (const std::string& name : SubFolders(folder)) {
      const std::string path = folder + "/" + name;
      if (name == "block") {
        // The SCSI device folder holding "block" also names the generic node.
        const std::vector<std::string> generic = SubFolders(folder + "/scsi_generic");
        // Only the first scsi_generic entry is used; with none, commandPath stays empty and
        // CommandNode falls back to the block node.
        const std::string commandPath = generic.empty() ? std::string() : paths_.dev + "/" + generic.front();
        for (const std::string& disk : SubFolders(path)) AddDisk(path + "/" + disk, disk, lun, commandPath, out);
        continue;
      }
      // A child keeps its parent's lun unless its own name parses; LunOf leaves unit untouched on
      // failure.
      int unit = lun;
      LunOf(name, unit);
      Walk(path, unit, depth + 1, out);
    }
  }

  void AddDisk(const std::string& folder, const std::string& name, int lun, const std::string& commandPath,
               std::vector<BlockDisk>& out) const {
    BlockDisk disk;
    disk.name = name;
    disk.path = paths_.dev + "/" + name;
    disk.commandPath = commandPath;
    // With no lun found, the disk's position in this interface's list is used, e.g. 0 for the
    // first.
    disk.lun = lun < 0 ? static_cast<int>(out.size()) : lun;
    std::string text;
    uint64_t sectors = 0;
    // The bound keeps sectors * 512 from overflowing; an unreadable or oversized value leaves
    // sizeBytes 0, i.e. no medium.
    if (ReadSysfsText(folder + "/size", text) && ParseUnsigned(text, sectors) &&
        sectors <= UINT64_MAX / kSysfsSectorBytes)
      disk.sizeBytes = sectors * kSysfsSectorBytes;
    disk.removable = ReadSysfsText(folder + "/removable", text) && text == "1";
    // The volume is the partition with the lowest number, else the disk itself.
    uint64_t lowest = UINT64_MAX;
    disk.volumePath = disk.path;
    std::string volumeFolder = folder;
    // Only subfolders holding a "partition" number count. With sdb1 (1) and sdb2 (2), sdb1 becomes
    // the volume.
    for (const std::string& part : SubFolders(folder)) {
      uint64_t number = 0;
      if (!ReadSysfsText(folder + "/" + part + "/partition", text) || !ParseUnsigned(text, number)) continue;
      if (number < lowest) {
        lowest = number;
        disk.volumePath = paths_.dev + "/" + part;
        volumeFolder = folder + "/" + part;
      }
    }
    // "major:minor" of the volume's node.
    if (ReadSysfsText(volumeFolder + "/dev", text)) {
      const size_t colon = text.find(':');
      uint64_t major = 0, minor = 0;
      // "8:17" gives major 8 and minor 17, and makedev turns them into the number fstat reports as
      // st_rdev.
      if (colon != std::string::npos && ParseUnsigned(text.substr(0, colon), major) &&
          ParseUnsigned(text.substr(colon + 1), minor) && major <= UINT32_MAX && minor <= UINT32_MAX)
        disk.volumeId = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
    }
    out.push_back(std::move(disk));
  }

  const LinuxDeviceApi& api_;
  LinuxPaths paths_;
};

// Mount table fields escape space, tab, newline and backslash as "\ooo".
std::string Unescape(const std::string& field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Exactly three octal digits must follow the backslash: "\040" gives 0*64 + 4*8 + 0 = 32, a
    // space; anything else is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

}  // namespace

// Each line's first field is the source and its second the mount point; the first line whose
// unescaped source equals `source` wins.
std::string MountPointIn(const std::string& mountsText, const std::string& source) {
  size_t start = 0;
  while (start < mountsText.size()) {
    size_t end = mountsText.find('\n', start);
    if (end == std::string::npos) end = mountsText.size();
    const std::string line = mountsText.substr(start, end - start);
    // A last line without a newline is still read, since end was set to the text's size.
    start = end + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const size_t next = line.find(' ', space + 1);
    if (Unescape(line.substr(0, space)) != source) continue;
    return Unescape(line.substr(space + 1, next == std::string::npos ? std::string::npos : next - space - 1));
  }
  return {};
}

std::unique_ptr<BlockStorage> CreateLinuxBlockStorage(const LinuxDeviceApi* api, const LinuxPaths& paths) {
  // A null api selects RealLinuxDeviceApi(); paths is copied into the storage.
  return std::make_unique<LinuxBlockStorage>(api ? *api : RealLinuxDeviceApi(), paths);
}

std::unique_ptr<BlockStorage> CreateLinuxBlockStorage() { return CreateLinuxBlockStorage(nullptr, LinuxPaths{}); }

}  // namespace tessel::platform
