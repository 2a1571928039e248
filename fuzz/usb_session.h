#pragma once
// The host side of a short USB session: a scan for every kind of device, then
// the identification commands on each Rockusb device found. The seed maker
// records it against emulated devices; the replay target plays the recording
// back into the same session.
#include <cstdint>
#include <vector>

#include "discovery/device_scanner.h"
#include "platform/usb_host.h"
#include "rockusb/rk_usb_comm.h"

namespace tessel::fuzz {

inline void RunUsbSession(platform::UsbHost& host) {
  ScanTiming timing;
  timing.hubOpenPauseMs = 0;
  timing.waitPauseMs = 0;
  timing.otherLayersPauseMs = 0;
  DeviceScanner scanner(host, 0, 0, true, nullptr, timing);
  scanner.InitTables();
  const int found = scanner.Search(Maskrom | Loader | Msc | Adb | Wpd | UVC);
  RkCommSettings settings;
  settings.sleep = [](unsigned) {};
  settings.transferTimeoutMs = 100;
  settings.statusTimeoutMs = 100;
  settings.controlTimeoutMs = 100;
  CRKUsbComm comm(host, nullptr, settings);
  std::vector<uint8_t> buffer(512);
  for (int i = 0; i < found && i < 16; ++i) {
    DeviceDescriptor d;
    if (!scanner.GetDevice(i, d) || (d.usbType != Maskrom && d.usbType != Loader)) continue;
    uint32_t total = 0, current = 0, length = 0;
    comm.RKU_TestDeviceReady(d.path, &total, &current);
    comm.RKU_ReadCapability(d.path, std::span(buffer).first(8));
    comm.RKU_ReadChipInfo(d.path, std::span(buffer).first(16));
    comm.RKU_ReadFlashID(d.path, 0, std::span(buffer).first(5));
    comm.RKU_ReadFlashInfo(d.path, buffer, &length);
    comm.RKU_ReadLBA(d.path, 0, 1, buffer);
  }
}

}  // namespace tessel::fuzz
