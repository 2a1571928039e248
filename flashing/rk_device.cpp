/*
 * Holds the shared state of one device on a layer: descriptor values, the bound image,
 * communication object and log, and device records kept in fixed-size, zero-filled buffers. It
 * also provides the logging, pause, progress and dump helpers that the flashing steps in derived
 * classes call. SetObject must succeed before anything that needs the communication object.
 * Records set here come back through the getters, trimmed to their stored lengths. Progress
 * reports carry the numeric id derived from the layer name, and dump files are prefixed with a
 * sanitised copy of that name.
 */
#include "flashing/rk_device.h"

#include <sys/time.h>

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <thread>

#include "image/chip_families.h"
#include "image/update_image.h"
#include "support/log_file.h"
#include "support/text_util.h"

namespace tessel {

// The device type is copied only here, because SetDescriptor leaves it untouched when a rescan
// refreshes the other values.
CRKDevice::CRKDevice(const DeviceDescriptor& d) : m_deviceType(d.deviceType) { SetDescriptor(d); }

CRKDevice::~CRKDevice() = default;

void CRKDevice::SetDescriptor(const DeviceDescriptor& d) {
  m_vid = d.vid;
  m_pid = d.pid;
  m_usbType = d.usbType;
  m_devInst = d.devInst;
  m_bcdUsb = d.bcdUsb;
  m_fastHost = d.fastHost;
  m_driveLetter = d.driveLetter;
  m_linkName = d.path;
  m_layerName = d.layer;
}

// A null comm is refused before any member changes, so the previous binding stays intact; without
// an image the OS type becomes 0.
bool CRKDevice::SetObject(const UpdateImage* image, std::unique_ptr<CRKComm> comm, LogFile* log) {
  if (!comm) return false;
  m_image = image;
  m_comm = std::move(comm);
  m_log = log;
  m_osType = image ? image->OsType() : 0;
  return true;
}

// Null data empties the record, which the getters report as absent. Otherwise min(length, size)
// bytes land in a zero-filled buffer of `size` bytes; for example, 6 bytes into a 15-byte record
// leave 9 zeros.
void CRKDevice::SetRecord(std::vector<uint8_t>& record, const uint8_t* data, size_t length, size_t size) {
  if (!data) {
    record.clear();
    return;
  }
  record.assign(size, 0);
  std::memcpy(record.data(), data, std::min(length, size));
}

// The length is kept as given (up to 255): a serial number longer than its
// record is refused where it would be written, never cut short.
void CRKDevice::SetSerialNumber(const uint8_t* data, size_t length) {
  SetRecord(m_serialNumber, data, length, kSerialNumberMax);
  // Example: length 300 stores 255 while only 60 bytes are copied, and GetSerialNumber still
  // returns at most 60.
  m_serialNumberLength = data ? static_cast<uint8_t>(std::min<size_t>(length, 255)) : 0;
}

void CRKDevice::SetCustomData(const uint8_t* data, size_t length) {
  // Clipping first keeps m_customDataSize within the 382-byte buffer that GetCustomData slices.
  const size_t n = std::min(length, kCustomDataMax);
  SetRecord(m_customData, data, n, kCustomDataMax);
  m_customDataSize = data ? static_cast<uint16_t>(n) : 0;
}

void CRKDevice::SetAllInfo(const uint8_t* data, size_t length, size_t offset) {
  // The caller's buffer holds offset + length bytes: no more are read from it.
  const size_t given = offset > SIZE_MAX - length ? SIZE_MAX : offset + length;
  // An offset past the record falls back to 0, and length is then clipped to the space left;
  // offset 500 with length 40 keeps length 12.
  if (offset >= kAllInfoSize) offset = 0;
  length = std::min(length, kAllInfoSize - offset);
  // Copies from the start of data, so the record sits at its offset inside the kept buffer.
  SetRecord(m_allInfo, data, std::min(given, kAllInfoSize), kAllInfoSize);
  m_allInfoOffset = data ? static_cast<uint16_t>(offset) : 0;
  m_allInfoLength = data ? static_cast<uint16_t>(length) : 0;
}

std::vector<uint8_t> CRKDevice::GetSerialNumber() const {
  if (m_serialNumber.empty()) return {};
  return std::vector<uint8_t>(m_serialNumber.begin(),
                              m_serialNumber.begin() + std::min<size_t>(m_serialNumberLength, kSerialNumberMax));
}

std::vector<uint8_t> CRKDevice::GetCustomData() const {
  if (m_customData.empty()) return {};
  return std::vector<uint8_t>(m_customData.begin(), m_customData.begin() + m_customDataSize);
}

// --- Log, pauses, progress ----------------------------------------------------

void CRKDevice::Error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  m_lastError = StringVPrintf(format, args);
  va_end(args);
  // m_lastError is set before the log check, so LastError works with or without a log.
  if (m_log) m_log->Record("<LAYER %s> ERROR:%s", m_layerName.c_str(), m_lastError.c_str());
}

void CRKDevice::Info(const char* format, ...) {
  if (!m_log) return;
  va_list args;
  va_start(args, format);
  const std::string text = StringVPrintf(format, args);
  va_end(args);
  m_log->Record("<LAYER %s> INFO:%s", m_layerName.c_str(), text.c_str());
}

void CRKDevice::BareError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  m_lastError = StringVPrintf(format, args);
  va_end(args);
  if (m_log) m_log->Record("%s", m_lastError.c_str());
}

void DeviceTiming::Pause(unsigned ms) const {
  // Zero returns before the hook, so a test sleep hook never sees 0.
  if (ms == 0) return;
  if (sleep) {
    sleep(ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void CRKDevice::Pause(unsigned ms) const { m_timing.Pause(ms); }

void CRKDevice::Progress(int step, uint64_t total, uint64_t current, int callState) const {
  if (m_progress) m_progress(LayerId(), step, total, current, callState);
}

void CRKDevice::SaveDump(const std::string& name, const uint8_t* data, size_t length) const {
  if (!m_log) return;
  // Devices of one batch share the log folder: the layer keeps their dumps apart (and a
  // layer name can never reach outside the folder).
  std::string layer;
  // Every character other than a letter, digit or '-' becomes '_', so "1-2/3" turns into "1-2_3".
  for (char c : m_layerName) layer += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
  m_log->SaveBuffer(m_log->GetFolder() + (layer.empty() ? "" : layer + "_") + name, data, length);
}

std::string CRKDevice::DumpTimePrefix() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  const time_t seconds = now.tv_sec;
  // localtime_r fills a local tm rather than a shared static one, which matters when several
  // upgrade threads dump at once.
  localtime_r(&seconds, &local);
  return StringPrintf("%02d-%02d-%02d-%03d", local.tm_hour, local.tm_min, local.tm_sec,
                      static_cast<int>(now.tv_usec / 1000));
}

bool CRKDevice::IsNanoFamily() const {
  return m_deviceType == 0x30 || m_deviceType == 0x31 || m_deviceType == 0x262D;
}

// --- Identity helpers -----------------------------------------------------------

uint32_t CRKDevice::LayerIdOf(const std::string& layerName) {
  // Dashes are dropped, at most 8 characters are kept, and each is weighted as a base-16 digit.
  // For "1-2-3": (1·16+2)·16+3 = 0x123.
  std::string digits;
  for (char c : layerName)
    if (c != '-') digits += c;
  if (digits.size() > 8) digits.resize(8);
  if (digits.empty()) return 0;
  uint32_t value = 0;
  for (size_t i = 0; i + 1 < digits.size(); ++i)
    value = (value + static_cast<uint32_t>(digits[i] - '0')) * 16;
  return value + static_cast<uint32_t>(digits.back() - '0');
}

uint32_t CRKDevice::LayerId() const { return LayerIdOf(m_layerName); }

const char* CRKDevice::ManufacturerName(uint8_t code) {
  static constexpr const char* kNames[] = {"SAMSUNG", "TOSHIBA", "HYNIX",   "INFINEON",
                                           "MICRON",  "RENESAS", "ST",      "INTEL"};
  // Codes 0 to 7 index the table; any larger code gives "UNKNOWN".
  return code < std::size(kNames) ? kNames[code] : "UNKNOWN";
}

uint32_t CRKDevice::DeviceTypeOfChipInfo(const uint8_t* info) {
  return FamilyCodeOfChipInfo(info);
}

}  // namespace tessel
