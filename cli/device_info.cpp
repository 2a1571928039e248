/*
 * Describes a Rockusb device as a one-line scan record, as JSON members, or as a full report from
 * querying it. CollectDeviceInfo opens the device through UsbHost and then asks CRKComm a fixed
 * series of questions. It stops early when opening fails, when the device is in Maskrom mode, or
 * when the readiness test fails. PrintDeviceInfo and WriteDeviceInfo render the same
 * DeviceInfoReport as text or JSON. Both use NeedsLoader and Reachable to decide which parts were
 * asked, so values that were never queried are not shown.
 */
#include "cli/device_info.h"

#include <cstdio>

#include "image/chip_families.h"
#include "image/le_bytes.h"
#include "rockusb/vendor_item.h"

namespace tessel::cli {

namespace {

// Gives upper-case hex bytes separated by single spaces with no leading space: {0x01, 0xAB} gives
// "01 AB". The 4-byte buffer holds a space, two digits and the terminator.
std::string Hex(const uint8_t* data, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", data[i]);
    out += b;
  }
  return out;
}

// The printable characters of data, others as '.'.
std::string Printable(const uint8_t* data, size_t n) {
  std::string out;
  // Keeps bytes 0x20 through 0x7E; DEL (0x7F) and every byte above it become '.'.
  for (size_t i = 0; i < n; ++i) out += (data[i] >= 0x20 && data[i] < 0x7F) ? char(data[i]) : '.';
  return out;
}

// Gives four zero-padded upper-case hex digits: 0x2207 gives "2207" and 0x5 gives "0005".
std::string Id4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v);
  return b;
}

// Codes 0 to 7 index the table; any other code, such as 8, gives "UNKNOWN".
const char* Manufacturer(uint8_t code) {
  static const char* const kNames[] = {"SAMSUNG", "TOSHIBA", "HYNIX", "INFINEON",
                                       "MICRON",  "RENESAS", "ST",    "INTEL"};
  return code < 8 ? kNames[code] : "UNKNOWN";
}

// The kind of storage the flash ID names.
const char* StorageKind(const std::array<uint8_t, 5>& id) {
  // Only the leading bytes are compared; any ID that starts with neither "EMMC" nor "NOR" is
  // reported as NAND.
  if (id[0] == 'E' && id[1] == 'M' && id[2] == 'M' && id[3] == 'C') return "eMMC";
  if (id[0] == 'N' && id[1] == 'O' && id[2] == 'R') return "NOR";
  return "NAND";
}

// Fields decoded from the flash-info reply; all of them stay zero when the reply is too short.
struct FlashInfoFields {
  uint32_t sizeSectors = 0;
  uint16_t blockSectors = 0;
  uint8_t pageSectors = 0, eccBits = 0, accessTime = 0, manufacturer = 0, chipSelects = 0;
};

// Bytes 0-3 hold the size in sectors and bytes 4-5 the block size, both little-endian; bytes 6 to
// 10 hold one value each. A reply under 11 bytes returns all zeros instead of reading past its
// end.
FlashInfoFields DecodeFlashInfo(const std::vector<uint8_t>& r) {
  FlashInfoFields f;
  if (r.size() < 11) return f;
  f.sizeSectors = le::Get32(&r[0]);
  f.blockSectors = le::Get16(&r[4]);
  f.pageSectors = r[6];
  f.eccBits = r[7];
  f.accessTime = r[8];
  f.manufacturer = r[9];
  f.chipSelects = r[10];
  return f;
}

// The label is padded to 15 columns so failure lines align with the value lines of
// PrintDeviceInfo.
void PrintResultLine(const char* label, int code) {
  std::printf("  %-15s failed: %s (%d)\n", label, RkResultText(code), code);
}

// Vendor-item errors get their own words; any other code is treated as a Rockusb result and shown
// as its text followed by the number in parentheses.
std::string SerialFailureText(int code) {
  switch (code) {
    case kVendorItemNotReady: return "the device is not ready";
    case kVendorItemIdMismatch: return "the device answered with another item";
    case kVendorItemTooLarge: return "the stored item is larger than a serial number may be";
    default: return std::string(RkResultText(code)) + " (" + std::to_string(code) + ")";
  }
}

}  // namespace

// Decided only by the USB type recorded at scan time, so it holds even when the device could not
// be opened.
bool DeviceInfoReport::NeedsLoader() const { return device.usbType == Maskrom; }

// A busy device counts as reachable and is still queried, so all five reads run for it.
bool DeviceInfoReport::Reachable() const {
  return access == platform::UsbStatus::kOk && !NeedsLoader() && (ready == kRkSuccess || ready == kRkBusy);
}

// An opened Maskrom device counts as answered because nothing is asked of it; for every other
// device this equals Reachable.
bool DeviceInfoReport::Answered() const {
  return access == platform::UsbStatus::kOk && (NeedsLoader() || Reachable());
}

// Only Maskrom and Loader descriptors carry a chip family; every other type shows "-".
std::string FamilyText(const DeviceDescriptor& d) {
  if (d.usbType != Maskrom && d.usbType != Loader) return "-";
  return ChipText(d.deviceType);
}

// Columns are padded to the widths of kDeviceLineHeader; the 128-byte buffer truncates an
// unusually long layer or family text.
std::string DeviceLine(const DeviceDescriptor& d) {
  char b[128];
  std::snprintf(b, sizeof b, "%-9s %-8s %s:%s  %s", d.layer.c_str(), UsbDeviceTypeText(d.usbType),
                Id4(d.vid).c_str(), Id4(d.pid).c_str(), FamilyText(d).c_str());
  return b;
}

// Unlike FamilyText, "family" is an empty string for non-Rockusb types. The ids are written both
// as numbers and as the "VVVV:PPPP" text.
void WriteDeviceMembers(JsonWriter& w, const DeviceDescriptor& d) {
  JsonText(w, "layer", d.layer);
  JsonText(w, "type", UsbDeviceTypeText(d.usbType));
  w.Key("vid");
  w.Uint(d.vid);
  w.Key("pid");
  w.Uint(d.pid);
  JsonText(w, "usb_id", Id4(d.vid) + ":" + Id4(d.pid));
  w.Key("device_type");
  w.Uint(d.deviceType);
  JsonText(w, "family", d.usbType == Maskrom || d.usbType == Loader ? ChipName(d.deviceType) : std::string());
  w.Key("bcd_usb");
  w.Uint(d.bcdUsb);
  w.Key("fast_host");
  w.Bool(d.fastHost != 0);
  JsonText(w, "path", d.path);
}

// Only the bits in this table are named; other set bits are ignored. Example: c[0] = 0x11 sets
// bits 0 and 4, giving {"DirectLBA", "VendorStorage"}.
std::vector<std::string> CapabilityNames(const std::array<uint8_t, 8>& c) {
  static const struct {
    int byte, bit;
    const char* name;
  } kBits[] = {{0, 0, "DirectLBA"},  {0, 2, "First4Access"},    {0, 3, "Bit3"},  {0, 4, "VendorStorage"},
               {0, 6, "AlignedIDB"}, {0, 7, "Bit7"}, {1, 0, "NewIDB"}};
  std::vector<std::string> names;
  for (const auto& b : kBits) {
    if (c[b.byte] & (1u << b.bit)) names.push_back(b.name);
  }
  return names;
}

// Queries run in this order: parse the path, open, test readiness, then five reads. Each read
// stores its own result, and a failed read does not stop the reads after it.
DeviceInfoReport CollectDeviceInfo(platform::UsbHost& host, CRKComm& comm,
                                   const DeviceDescriptor& device) {
  DeviceInfoReport r;
  r.device = device;
  // Opening without claiming tells a missing permission from a silent device.
  platform::UsbLocation where;
  std::string cls;
  std::unique_ptr<platform::UsbDeviceHandle> probe;
  if (!platform::ParseInterfacePath(device.path, where, cls)) {
    r.access = platform::UsbStatus::kInvalidArgument;
    return r;
  }
  // The handle is dropped at once; it serves only to classify access before any Rockusb command is
  // sent.
  r.access = host.Open(where, platform::UsbHost::kNoInterface, probe);
  probe.reset();
  // A boot ROM answers only the loader download: nothing more to ask.
  if (r.access != platform::UsbStatus::kOk || r.NeedsLoader()) return r;

  // Also fills total and current, which are shown when the device reports busy.
  r.ready = comm.RKU_TestDeviceReady(device.path, &r.total, &r.current);
  if (!r.Reachable()) return r;
  r.capabilityResult = comm.RKU_ReadCapability(device.path, r.capability);
  r.flashIdResult = comm.RKU_ReadFlashID(device.path, 0, r.flashId);
  std::vector<uint8_t> info(512);
  uint32_t length = 0;
  r.flashInfoResult = comm.RKU_ReadFlashInfo(device.path, info, &length);
  // Only the `length` bytes the device returned are kept, so flashInfo.size() is the reply length
  // that is printed later.
  if (r.flashInfoResult == kRkSuccess) r.flashInfo.assign(info.begin(), info.begin() + length);
  r.chipInfoResult = comm.RKU_ReadChipInfo(device.path, r.chipInfo);
  // Returns a vendor-item code rather than a plain Rockusb result, which is why SerialFailureText
  // decodes it.
  r.serialResult = ReadSerialNumber(comm, device.path, r.serial, comm.GetLog());
  return r;
}

// Stops at the first gate that failed: access, then Maskrom, then readiness. Past those gates,
// each query prints its decoded value or its failure line on its own.
void PrintDeviceInfo(const DeviceInfoReport& r) {
  const DeviceDescriptor& d = r.device;
  std::printf("Device %s: %s %s:%s, family %s\n", d.layer.c_str(), UsbDeviceTypeText(d.usbType),
              Id4(d.vid).c_str(), Id4(d.pid).c_str(), FamilyText(d).c_str());
  std::printf("  %-15s %s\n", "Path:", d.path.c_str());
  if (r.access != platform::UsbStatus::kOk) {
    std::printf("  %-15s %s\n", "Access:", platform::UsbStatusText(r.access));
    return;
  }
  if (r.NeedsLoader()) {
    std::printf("  %-15s needs a loader first: its boot ROM answers only the loader download\n"
                "  %-15s (`tessel flash` sends the package's loader)\n", "Maskrom:", "");
    return;
  }
  if (!r.Reachable()) {
    PrintResultLine("Ready:", r.ready);
    return;
  }
  // A busy device shows its total and current counts instead of "yes".
  if (r.ready == kRkBusy) {
    std::printf("  %-15s busy (total %u, current %u)\n", "Ready:", r.total, r.current);
  } else if (r.ready != kRkSuccess) {
    PrintResultLine("Ready:", r.ready);
  } else {
    std::printf("  %-15s yes\n", "Ready:");
  }

  if (r.capabilityResult == kRkSuccess) {
    std::string names;
    for (const auto& n : CapabilityNames(r.capability)) names += (names.empty() ? "" : ", ") + n;
    std::printf("  %-15s %s  (%s)\n", "Capability:", Hex(r.capability.data(), 8).c_str(),
                names.empty() ? "none" : names.c_str());
  } else {
    PrintResultLine("Capability:", r.capabilityResult);
  }

  if (r.flashIdResult == kRkSuccess) {
    std::printf("  %-15s %s  (%s)\n", "Flash ID:", Hex(r.flashId.data(), 5).c_str(), StorageKind(r.flashId));
  } else {
    PrintResultLine("Flash ID:", r.flashIdResult);
  }

  if (r.flashInfoResult == kRkSuccess) {
    const FlashInfoFields f = DecodeFlashInfo(r.flashInfo);
    // MiB assumes 512-byte sectors, since 2048 × 512 bytes is 1 MiB; 15269888 sectors gives 7456
    // MiB. Integer division drops any partial MiB.
    std::printf("  %-15s %u sectors (%u MiB), block %u sectors, page %u sectors\n", "Flash info:",
                f.sizeSectors, f.sizeSectors / 2048, f.blockSectors, f.pageSectors);
    std::printf("  %-15s ECC %u bits, access time %u, manufacturer %s, chip selects 0x%02X, reply %zu bytes\n",
                "", f.eccBits, f.accessTime, Manufacturer(f.manufacturer), f.chipSelects, r.flashInfo.size());
  } else {
    PrintResultLine("Flash info:", r.flashInfoResult);
  }

  if (r.chipInfoResult == kRkSuccess) {
    // The chip is derived from the chip-information bytes by ChipOfChipInfo; all 16 raw bytes are
    // shown next to it.
    std::printf("  %-15s %s  (chip information %s)\n", "Chip:", ChipText(ChipOfChipInfo(r.chipInfo.data())).c_str(),
                Hex(r.chipInfo.data(), 16).c_str());
  } else {
    PrintResultLine("Chip info:", r.chipInfoResult);
  }

  if (r.serialResult == kVendorItemOk) {
    // Non-printable bytes of the serial show as '.'; a serial with no bytes prints "(empty)".
    const std::string serial = Printable(reinterpret_cast<const uint8_t*>(r.serial.data()), r.serial.size());
    std::printf("  %-15s %s\n", "Serial number:", serial.empty() ? "(empty)" : serial.c_str());
  } else {
    std::printf("  %-15s not read: %s\n", "Serial number:", SerialFailureText(r.serialResult).c_str());
  }
}

// "ready" is written for every opened non-Maskrom device, even an unreachable one, so its failing
// readiness code appears. The query results appear only when Reachable is true. Each *_result key
// precedes its value keys, and those value keys appear only on success.
void WriteDeviceInfo(JsonWriter& w, const DeviceInfoReport& r) {
  auto result = [&](const char* key, int code) {
    w.Key(key);
    w.Int(code);
  };
  w.StartObject();
  WriteDeviceMembers(w, r.device);
  JsonText(w, "access", r.access == platform::UsbStatus::kOk ? "ok" : platform::UsbStatusText(r.access));
  w.Key("needs_loader");
  w.Bool(r.NeedsLoader());
  if (r.access == platform::UsbStatus::kOk && !r.NeedsLoader()) {
    result("ready", r.ready);
    if (r.ready == kRkSuccess || r.ready == kRkBusy) {
      w.Key("total");
      w.Uint(r.total);
      w.Key("current");
      w.Uint(r.current);
    }
  }
  if (r.Reachable()) {
    result("capability_result", r.capabilityResult);
    if (r.capabilityResult == kRkSuccess) {
      w.Key("capability");
      w.String(Hex(r.capability.data(), 8).c_str());
      w.Key("capability_flags");
      w.StartArray();
      for (const auto& n : CapabilityNames(r.capability)) w.String(n.c_str());
      w.EndArray();
    }
    result("flash_id_result", r.flashIdResult);
    if (r.flashIdResult == kRkSuccess) {
      w.Key("flash_id");
      w.String(Hex(r.flashId.data(), 5).c_str());
      w.Key("storage");
      w.String(StorageKind(r.flashId));
    }
    result("flash_info_result", r.flashInfoResult);
    if (r.flashInfoResult == kRkSuccess) {
      const FlashInfoFields f = DecodeFlashInfo(r.flashInfo);
      w.Key("flash_info");
      w.StartObject();
      w.Key("size_sectors");
      w.Uint(f.sizeSectors);
      w.Key("block_sectors");
      w.Uint(f.blockSectors);
      w.Key("page_sectors");
      w.Uint(f.pageSectors);
      w.Key("ecc_bits");
      w.Uint(f.eccBits);
      w.Key("access_time");
      w.Uint(f.accessTime);
      w.Key("manufacturer");
      w.String(Manufacturer(f.manufacturer));
      w.Key("chip_selects");
      w.Uint(f.chipSelects);
      w.Key("reply_length");
      w.Uint(static_cast<unsigned>(r.flashInfo.size()));
      w.EndObject();
    }
    result("chip_info_result", r.chipInfoResult);
    if (r.chipInfoResult == kRkSuccess) {
      JsonText(w, "chip_info", Hex(r.chipInfo.data(), 16));
      const uint32_t chip = ChipOfChipInfo(r.chipInfo.data());
      w.Key("chip");
      w.Uint(chip);
      JsonText(w, "chip_family", ChipName(chip));
    }
    result("serial_result", r.serialResult);
    if (r.serialResult == kVendorItemOk) {
      w.Key("serial");
      w.String(Printable(reinterpret_cast<const uint8_t*>(r.serial.data()), r.serial.size()).c_str());
    }
  }
  w.EndObject();
}

}  // namespace tessel::cli
