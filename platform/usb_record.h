#pragma once
// Recording and replay of USB sessions. The recording host wraps any other
// backend and writes every call (all request fields, data out, result, data
// in) as one JSON object per line; the replay host serves such a file back in
// order. A request that differs from the recorded one fails with kOther, and
// Mismatch() tells both requests, so a recorded session becomes a regression test.
//
// Environment (honoured by WrapForRecording):
//   TESSEL_USB_RECORD=<file>  record the session of the wrapped host into <file>
//   TESSEL_USB_REPLAY=<file>  serve <file> instead of the wrapped host
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb_host.h"

namespace tessel::platform {

class RecordingUsbHost : public UsbHost {
 public:
  // Writes to `path` (truncated). ok() false when the file cannot be created.
  RecordingUsbHost(std::unique_ptr<UsbHost> inner, const std::string& path);
  ~RecordingUsbHost() override;
  bool ok() const;

  std::vector<UsbControllerInfo> Controllers() override;
  int HubPortCount(const UsbLocation& hub) override;
  UsbStatus QueryPort(const UsbLocation& hub, uint8_t port, UsbPortInfo& out) override;
  UsbStatus ReadString(const UsbLocation& device, uint8_t index, std::string& out) override;
  UsbStatus Open(const UsbLocation& device, int interfaceNumber,
                 std::unique_ptr<UsbDeviceHandle>& out) override;
  uint64_t Subscribe(ChangeCallback callback) override;
  void Unsubscribe(uint64_t token) override;

  struct Writer;

 private:
  std::unique_ptr<UsbHost> inner_;
  std::shared_ptr<Writer> writer_;
};

class ReplayUsbHost : public UsbHost {
 public:
  // Reads the whole recording; ok() false (and Error()) when it cannot be read or parsed.
  explicit ReplayUsbHost(const std::string& path);
  ~ReplayUsbHost() override;
  bool ok() const;
  std::string Error() const;
  // The first mismatch, with the expected and the actual request; empty if none.
  std::string Mismatch() const;
  // True when every recorded call has been served.
  bool Finished() const;

  std::vector<UsbControllerInfo> Controllers() override;
  int HubPortCount(const UsbLocation& hub) override;
  UsbStatus QueryPort(const UsbLocation& hub, uint8_t port, UsbPortInfo& out) override;
  UsbStatus ReadString(const UsbLocation& device, uint8_t index, std::string& out) override;
  UsbStatus Open(const UsbLocation& device, int interfaceNumber,
                 std::unique_ptr<UsbDeviceHandle>& out) override;
  uint64_t Subscribe(ChangeCallback callback) override;
  void Unsubscribe(uint64_t token) override;

  struct Session;

 private:
  std::shared_ptr<Session> session_;
};

// Returns `inner` unchanged unless TESSEL_USB_REPLAY or TESSEL_USB_RECORD is set
// (replay wins). A replay file that cannot be read gives null (never the real
// host) with the reason in `error`; a recording that cannot be written is
// reported in `error` and the calls still pass through.
std::unique_ptr<UsbHost> WrapForRecording(std::unique_ptr<UsbHost> inner, std::string* error = nullptr);

}  // namespace tessel::platform
