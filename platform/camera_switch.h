#pragma once
// Switching a device in camera mode: a 4-byte value set on a control of the
// camera's vendor extension unit tells it which mode to restart in. Backends:
// Linux (V4L2 UVC extension-unit query) and the emulator.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/usb_host.h"

namespace tessel::platform {

struct LinuxDeviceApi;
struct LinuxPaths;

// The extension unit {41769EA2-04DE-E347-8B2B-F4341AFF003B} as its descriptor
// stores it (the first three fields little-endian), and its control.
inline constexpr std::array<uint8_t, 16> kCameraSwitchUnitGuid = {
    0xA2, 0x9E, 0x76, 0x41, 0xDE, 0x04, 0x47, 0xE3, 0x8B, 0x2B, 0xF4, 0x34, 0x1A, 0xFF, 0x00, 0x3B};
inline constexpr uint8_t kCameraSwitchSelector = 1;

// Values of the control.
inline constexpr uint32_t kCameraToLoader = 0xFFFFFFFF;
inline constexpr uint32_t kCameraToDebugBridge = 0xFFFFFFEB;
inline constexpr uint32_t kCameraOtherMode = 0xFFFFFFFE;

class CameraSwitch {
 public:
  virtual ~CameraSwitch() = default;
  // Sets the switch control (little-endian value) of the camera function of
  // the USB device at `where` whose interface name contains nameContains
  // (empty: the first camera function). 0, or an errno value (ENODEV: no such
  // device; ENOENT: no camera function of that name or no such extension unit).
  virtual int SetSwitchControl(const UsbLocation& where, const std::string& nameContains, uint32_t value) = 0;
};

std::unique_ptr<CameraSwitch> CreateV4l2CameraSwitch(const LinuxDeviceApi* api, const LinuxPaths& paths);
std::unique_ptr<CameraSwitch> CreateV4l2CameraSwitch();

// The unit ID of the video-control extension unit with this GUID in the raw
// descriptors of a device (as sysfs "descriptors" holds them) that belongs to
// interface interfaceNumber (-1: any); -1 when there is none.
int FindUvcExtensionUnit(std::span<const uint8_t> descriptors, int interfaceNumber,
                         const std::array<uint8_t, 16>& guid);

}  // namespace tessel::platform
