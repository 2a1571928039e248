/*
 * Carries out the checks and transfers that come before flashing in `tessel update`, each as a
 * free function that reports failure through a reason string. WaitForLoader settles on exactly one
 * Loader-mode device. ReadDeviceFacts then reads its serial number from vendor storage and looks
 * for a FIRMWARE_VER line in a parameter file at each LBA of kParameterLbas. DownloadPackage
 * drives the service client's background download from a polling loop, feeding the progress
 * renderer, and then checks the digest; StillThere rescans to confirm that the device on the same
 * layer still answers.
 */
#include "cli/update_steps.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/event_queue.h"
#include "app/fw_service_client.h"
#include "cli/command.h"
#include "cli/flash_phases.h"
#include "cli/job_setup.h"
#include "cli/json_out.h"
#include "cli/progress_renderer.h"
#include "discovery/device_scanner.h"
#include "flashing/device_factory.h"
#include "image/le_bytes.h"
#include "image/parameter_file.h"
#include "image/update_image.h"
#include "rockusb/rk_usb_comm.h"
#include "rockusb/vendor_item.h"
#include "support/log_file.h"
#include "support/text_util.h"

namespace tessel::cli {

namespace {

constexpr uint32_t kSectorBytes = 512;
// Upper bound on the length a PARM header may claim; a larger value is taken as no parameter file
// rather than leading to a huge read.
constexpr uint32_t kMaxParameterBytes = 64 * 1024;
// Where a parameter file sits on a device: LBA 0, or 4 MiB further on a
// device whose first 4 MiB the loader keeps for itself.
constexpr uint32_t kParameterLbas[] = {0, 8192};

// Names the vendor-item codes this file knows; any other code gets the generic result text with
// its number appended in parentheses.
std::string VendorItemText(int code) {
  switch (code) {
    case kVendorItemNotReady: return "the device is not ready";
    case kVendorItemIdMismatch: return "the device answered with another item";
    case kVendorItemTooLarge: return "the stored item is larger than a serial number may be";
    default: return std::string(RkResultText(code)) + " (" + std::to_string(code) + ")";
  }
}

// Device text with its control characters as "?", fit for one line.
std::string ControlsMasked(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

// FIRMWARE_VER of the parameter file at this LBA; empty when there is none.
std::string FirmwareVersionAt(CRKComm& comm, const std::string& path, uint32_t lba) {
  std::vector<uint8_t> head(kSectorBytes);
  // One sector first: a failed read or a missing "PARM" tag means there is no parameter file at
  // this LBA.
  if (comm.RKU_ReadLBA(path, lba, 1, head) != 0 || std::string(head.begin(), head.begin() + 4) != "PARM") return {};
  // The 32-bit little-endian length right after the tag; zero or anything above 64 KiB is treated
  // as absent.
  const uint32_t length = le::Get32(&head[4]);
  if (length == 0 || length > kMaxParameterBytes) return {};
  const uint32_t stored = length + ParameterFileLayout::kOverhead;
  // Rounds up to whole sectors: a stored size of 1030 bytes needs 3 sectors, so 1536 bytes are
  // read.
  const uint32_t sectors = (stored + kSectorBytes - 1) / kSectorBytes;
  std::vector<uint8_t> data(sectors * kSectorBytes);
  if (comm.RKU_ReadLBA(path, lba, static_cast<uint16_t>(sectors), data) != 0) return {};
  std::string text;
  // Only the first `stored` bytes are handed on; the rounding-up tail of the last sector is not.
  if (!ParameterTextFromData(data.data(), stored, text)) return {};
  for (std::string_view line : ParameterLines(text)) {
    constexpr std::string_view kKey = "FIRMWARE_VER:";
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string version(line.substr(kKey.size()));
    while (!version.empty() && (version.back() == '\r' || version.back() == ' ')) version.pop_back();
    return ControlsMasked(std::move(version));
  }
  return {};
}

}  // namespace

bool WaitForLoader(DeviceScanner& scanner, const std::string& layer, int waitSeconds, DeviceDescriptor& out,
                   int& exitCode, std::string& why) {
  std::vector<DeviceDescriptor> maskrom;
  // WaitForDevice also lists the Maskrom devices it saw; they are used only to explain an empty
  // result.
  const std::vector<DeviceDescriptor> found = WaitForDevice(scanner, Loader, layer, waitSeconds, &maskrom);
  if (found.size() == 1) {
    out = found[0];
    return true;
  }
  // Several matches are a usage error, because --layer would choose between them.
  if (found.size() > 1) {
    why = "several devices in Loader mode (" + LayerList(found) + "); choose one with --layer";
    exitCode = kExitUsage;
    return false;
  }
  exitCode = kExitNoDevice;
  if (!maskrom.empty())
    why = (maskrom.size() == 1 ? "the device on layer " + maskrom[0].layer + " is"
                               : "the devices on layers " + LayerList(maskrom) + " are") +
          " in Maskrom mode, where there is no serial number to read; start it normally (Loader mode), or flash a "
          "package with tessel flash";
  else
    why = layer.empty() ? "no device in Loader mode is attached" : "no device in Loader mode on layer " + layer;
  return false;
}

std::string DeviceFacts::SerialText() const { return ControlsMasked(serial); }

// A failed or empty serial read fails the whole call; a missing firmware version does not, and
// simply leaves firmware empty.
bool ReadDeviceFacts(CRKComm& comm, const DeviceDescriptor& device, LogFile& log, DeviceFacts& out, std::string& why) {
  const int rc = ReadSerialNumber(comm, device.path, out.serial, &log);
  if (rc != kVendorItemOk) {
    why = "cannot read the serial number: " + VendorItemText(rc);
    return false;
  }
  if (out.serial.empty()) {
    why = "the device has no serial number in its vendor storage";
    return false;
  }
  // LBA 0 is tried first, and the first LBA that yields a version wins.
  for (uint32_t lba : kParameterLbas) {
    out.firmware = FirmwareVersionAt(comm, device.path, lba);
    if (!out.firmware.empty()) break;
  }
  return true;
}

void PrintServiceEvent(bool json, const std::string& serial, const ServiceReply& reply) {
  if (!json) return;
  JsonLine line("service");
  line.Text("serial", serial).Text("version", reply.version).Text("package_url", reply.packageUrl);
  line.Text("md5", reply.md5).Print();
}

DownloadOutcome DownloadPackage(FwServiceClient& client, const ServiceReply& reply, const std::string& path,
                                ProgressRenderer& renderer) {
  renderer.Phase(kDownloadPhase.name, kDownloadPhase.text);
  std::atomic<uint64_t> done{0}, total{0};
  // The client calls this from its download worker; the atomics carry the counts to the polling
  // loop below, with total stored before done.
  client.OnBytes([&done, &total](uint64_t d, uint64_t t) {
    total = t;
    done = d;
  });
  EventQueue events;
  DownloadOutcome outcome;
  if (!client.StartDownload(reply, path, events)) {
    outcome.message = "a download is already running";
    return outcome;
  }
  uint64_t shown = 0;
  for (;;) {
    for (const AppEvent& e : events.Drain()) {
      // Events whose lParam is 0 are skipped; any other value ends the download.
      if (e.kind != AppEventKind::kDownloadProgress || e.lParam == 0) continue;
      client.CancelDownload();  // joins the finished worker
      // The callback is cleared before returning because it refers to done and total on this
      // stack.
      client.OnBytes(nullptr);
      // A last update only when bytes arrived after the previous draw.
      if (done > shown) renderer.Bytes(done, total);
      // -2 means the local file could not be written; every value other than 100 is a failed
      // transfer, with the event's text as the reason.
      if (e.lParam == -2) {
        outcome.message = "the download cannot be written: " + e.text;
      } else if (e.lParam != 100) {
        outcome.message = "the download from " + reply.packageUrl + " failed: " + e.text;
      } else {
        renderer.Phase(kMd5Phase.name, kMd5Phase.text);
        const DigestCheck check = client.CheckDownload(reply, path, e.text);
        outcome.ok = check.ok;
        // done stays 0 when the client moved no bytes.
        outcome.fetched = done > 0;
        outcome.md5 = e.text;
        if (!check.ok)
          outcome.message = check.box + " (the service gave MD5 " + reply.md5 + ", the download has " + e.text + ")";
      }
      return outcome;
    }
    if (done != shown) {
      shown = done;
      renderer.Bytes(shown, total);
    }
    // Polls every 50 ms; the renderer itself limits how often it draws.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool StillThere(DeviceScanner& scanner, platform::UsbHost& host, const DeviceDescriptor& device, LogFile& log) {
  const int n = scanner.Search(Loader);
  for (int i = 0; i < n; ++i) {
    DeviceDescriptor d;
    // Only the first Loader device on the same layer is tested; if none is there, the device
    // counts as gone.
    if (!scanner.GetDevice(i, d) || d.layer != device.layer) continue;
    CRKUsbComm comm(host, &log, RkCommSettings{});
    return comm.RKU_TestDeviceReady(d.path) == 0;
  }
  return false;
}

bool CheckDeviceClass(const UpdateImage& image, std::string& why) {
  // An empty descriptor is enough here: all that counts is whether a class is made for this chip
  // and OS type.
  if (CreateDevice(DeviceDescriptor{}, image.Chip(), image.OsType())) return true;
  why = StringPrintf("no device class serves the package's chip 0x%X (OS type %u)", image.Chip(), image.OsType());
  return false;
}

}  // namespace tessel::cli
