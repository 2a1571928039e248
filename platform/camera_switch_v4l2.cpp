/*
 * Linux backend of CameraSwitch. SetSwitchControl reads the USB device's raw descriptors from
 * sysfs and goes through its interfaces, keeping those whose name matches and that have
 * video4linux nodes. For each one it looks up the unit ID of the extension unit in that
 * interface's descriptors. It then sends a UVC_SET_CUR query to each node in number order until
 * one accepts.
 */
#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/camera_switch.h"
#include "platform/linux_device_api.h"

namespace tessel::platform {

namespace {

constexpr uint8_t kInterfaceDescriptor = 0x04;
constexpr uint8_t kClassSpecificInterface = 0x24;
constexpr uint8_t kVideoClass = 0x0E;
constexpr uint8_t kVideoControlSubclass = 0x01;
constexpr uint8_t kExtensionUnitSubtype = 0x06;
constexpr size_t kInterfaceDescriptorLength = 9;
constexpr size_t kExtensionUnitMinLength = 24;  // up to the GUID, control and pin counts
// Offset 4 follows the length, type, subtype and unit ID bytes.
constexpr size_t kGuidOffset = 4;
// Descriptor text longer than 64 KiB is not read.
constexpr size_t kMaxDescriptorBytes = 64 * 1024;

// "video3" gives 3; other names give -1.
int VideoNodeNumber(const std::string& name) {
  // Prefix test: "video" alone leaves an empty range for from_chars and gives -1, as does
  // "videoX".
  if (name.rfind("video", 0) != 0) return -1;
  int n = -1;
  const auto [next, ec] = std::from_chars(name.data() + 5, name.data() + name.size(), n);
  return ec == std::errc() && next == name.data() + name.size() ? n : -1;
}

class V4l2CameraSwitch : public CameraSwitch {
 public:
  V4l2CameraSwitch(const LinuxDeviceApi& api, LinuxPaths paths) : api_(api), paths_(std::move(paths)) {}

  int SetSwitchControl(const UsbLocation& where, const std::string& nameContains, uint32_t value) override {
    const std::string device = paths_.sysfs + "/bus/usb/devices/" + SysfsDeviceName(where);
    std::string descriptors;
    if (where.ports.empty() || !ReadSysfsBytes(device + "/descriptors", descriptors, kMaxDescriptorBytes)) return ENODEV;
    const std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(descriptors.data()), descriptors.size());
    // The result stays ENOENT when no function matches; otherwise it is the error of the last node
    // tried.
    int error = ENOENT;
    for (const auto& iface : SysfsInterfaces(device, -1)) {
      std::string name;
      ReadSysfsText(iface.path + "/interface", name);
      if (!nameContains.empty() && name.find(nameContains) == std::string::npos) continue;
      std::vector<std::pair<int, std::string>> nodes;
      for (const std::string& node : SubFolders(iface.path + "/video4linux"))
        if (VideoNodeNumber(node) >= 0) nodes.emplace_back(VideoNodeNumber(node), node);
      if (nodes.empty()) continue;
      const int unit = FindUvcExtensionUnit(raw, iface.number, kCameraSwitchUnitGuid);
      if (unit < 0) continue;
      // The pairs are sorted by number, so video2 comes before video10, unlike a sort by name.
      std::sort(nodes.begin(), nodes.end());
      // A function may have several nodes (video and metadata); the first one
      // that takes the query wins.
      for (const auto& node : nodes) {
        error = SetOn(paths_.dev + "/" + node.second, static_cast<uint8_t>(unit), value);
        if (error == 0) return 0;
      }
    }
    return error;
  }

 private:
  int SetOn(const std::string& node, uint8_t unit, uint32_t value) {
    errno = 0;
    const int fd = api_.open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno ? errno : EIO;
    // Little-endian: 0x11223344 is sent as 44 33 22 11.
    uint8_t data[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    uvc_xu_control_query query{};
    query.unit = unit;
    query.selector = kCameraSwitchSelector;
    query.query = UVC_SET_CUR;
    query.size = sizeof data;
    query.data = data;
    errno = 0;
    const int rc = api_.ioctl(fd, UVCIOC_CTRL_QUERY, &query);
    // errno is taken before close, which may change it.
    const int error = rc == 0 ? 0 : (errno ? errno : EIO);
    api_.close(fd);
    return error;
  }

  const LinuxDeviceApi& api_;
  LinuxPaths paths_;
};

}  // namespace

int FindUvcExtensionUnit(std::span<const uint8_t> descriptors, int interfaceNumber,
                         const std::array<uint8_t, 16>& guid) {
  int currentInterface = -1;
  bool videoControl = false;
  size_t at = 0;
  // Each descriptor starts with its length byte. A length below 2 would never advance, and one
  // running past the end would overrun, so both stop the walk.
  while (at + 2 <= descriptors.size()) {
    const size_t length = descriptors[at];
    if (length < 2 || at + length > descriptors.size()) break;
    const auto d = descriptors.subspan(at, length);
    if (d[1] == kInterfaceDescriptor && length >= kInterfaceDescriptorLength) {
      currentInterface = d[2];
      // Bytes 5 and 6 of an interface descriptor are its class and subclass; only class-specific
      // descriptors that follow a video-control interface are examined.
      videoControl = d[5] == kVideoClass && d[6] == kVideoControlSubclass;
    } else if (d[1] == kClassSpecificInterface && videoControl && length >= kExtensionUnitMinLength &&
               d[2] == kExtensionUnitSubtype && (interfaceNumber < 0 || interfaceNumber == currentInterface) &&
               std::equal(guid.begin(), guid.end(), d.begin() + kGuidOffset)) {
      // Byte 3 of an extension unit descriptor is its unit ID.
      return d[3];
    }
    at += length;
  }
  return -1;
}

std::unique_ptr<CameraSwitch> CreateV4l2CameraSwitch(const LinuxDeviceApi* api, const LinuxPaths& paths) {
  return std::make_unique<V4l2CameraSwitch>(api ? *api : RealLinuxDeviceApi(), paths);
}

std::unique_ptr<CameraSwitch> CreateV4l2CameraSwitch() { return CreateV4l2CameraSwitch(nullptr, LinuxPaths{}); }

}  // namespace tessel::platform
