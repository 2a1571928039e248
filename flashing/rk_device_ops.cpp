// Flash and chip information, capability, resets and the readiness tests.
#include <cstring>
#include <string>

#include "flashing/rk_device.h"
#include "image/le_bytes.h"
#include "image/update_image.h"
#include "support/log_file.h"

namespace tessel {

// Reads the flash geometry and whether the storage is eMMC or NOR. Reply bytes 0-3 hold the size
// in sectors, 4-5 the block sectors, 6 the page sectors, 7 the ECC bits, 8 the access time, 9 the
// manufacturer and 10 the chip-select map.
bool CRKDevice::GetFlashInfo() {
  std::vector<uint8_t> reply(512, 0);
  uint32_t length = 0;
  int rc = m_comm->RKU_ReadFlashInfo(Link(), reply, &length);
  if (rc != kRkSuccess) {
    Error("GetFlashInfo-->RKU_ReadFlashInfo failed,RetCode(%d)", rc);
    return false;
  }
  // A length outside 11 to 512 is treated as the 11-byte basic record.
  if (length < 11 || length > 512) length = 11;
  const uint32_t sizeSectors = le::Get32(&reply[0]);
  const uint16_t blockSectors = le::Get16(&reply[4]);
  const uint8_t pageSectors = reply[6];
  if (blockSectors == 0 || pageSectors == 0) {
    Error("GetFlashInfo-->RKU_ReadFlashInfo failed,pagesize or blocksize is zero");
    return false;
  }
  m_manufacturer = ManufacturerName(reply[9]);
  m_pageSizeKb = pageSectors / 2;
  m_sectorsPerPage = pageSectors;
  m_eccBits = reply[7];
  m_accessTime = reply[8];
  m_flashSizeSectors = sizeSectors;
  m_flashSizeMb = sizeSectors / 2048;
  m_blockSizeKb = blockSectors / 2;
  m_chipSelectMap = reply[10];
  // A block of one sector (0 KB) would divide by zero; no block then.
  m_blockCount = m_blockSizeKb ? m_flashSizeMb * 1024 / m_blockSizeKb : 0;
  m_sectorsPerBlock = blockSectors;
  // Pages per block times 4 sectors: 256 block sectors with 4-sector pages give 64 pages, or 256
  // valid sectors.
  m_validSectorsPerBlock = static_cast<uint16_t>(blockSectors / pageSectors * 4);

  m_extFlashInfo.clear();
  m_extFlashInfoSectors = 0;
  if (length > 11) {
    // The record is padded to whole sectors: a 20-byte reply gives 512 bytes and one sector.
    const size_t padded = (length + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
    m_extFlashInfo.assign(padded, 0);
    std::memcpy(m_extFlashInfo.data(), reply.data(), length);
    m_extFlashInfoSectors = static_cast<uint16_t>(padded / kSectorBytes);
  }
  std::string hex;
  LogFile::ToHexText(hex, reply.data(), 11, 16);
  Info("FlashInfo:%s", hex.c_str());

  uint8_t id[5] = {};
  rc = m_comm->RKU_ReadFlashID(Link(), 0, id);
  if (rc != kRkSuccess) {
    Error("GetFlashInfo-->RKU_ReadFlashID failed,RetCode(%d)", rc);
    return false;
  }
  // An "EMMC" ID clears the NOR flag, and any other ID is NOR only if it starts with "NOR".
  if (std::memcmp(id, "EMMC", 4) == 0) {
    Info("GetFlashInfo-->Emmc storage.");
    m_emmc = 1;
    m_nor = 0;
  } else {
    m_emmc = 0;
    m_nor = std::memcmp(id, "NOR", 3) == 0 ? 1 : 0;
  }
  return true;
}

bool CRKDevice::ReadChipInfo(const char* op) {
  uint8_t info[16] = {};
  const int rc = m_comm->RKU_ReadChipInfo(Link(), info);
  if (rc != kRkSuccess) {
    Error("%s-->RKU_ReadChipInfo failed,RetCode(%d)", op, rc);
    return false;
  }
  m_chipInfo.assign(info, info + sizeof info);
  return true;
}

// The chip matches when its first four info bytes, read little-endian, equal m_deviceType, or when
// DeviceTypeOfChipInfo maps the info to it.
bool CRKDevice::CheckChip() {
  if (!ReadChipInfo("CheckChip")) return false;
  const uint32_t word = le::Get32(m_chipInfo.data());
  if (m_deviceType == word) return true;
  if (DeviceTypeOfChipInfo(m_chipInfo.data()) == m_deviceType) return true;
  Error("CheckChip-->Chip is not match,firmware(0x%x),device(0x%x)", m_deviceType, word);
  return false;
}

bool CRKDevice::ReadCapability() {
  uint8_t cap[8] = {};
  const int rc = m_comm->RKU_ReadCapability(Link(), cap);
  if (rc != kRkSuccess) {
    Error("ReadCapability-->RKU_ReadCapability failed,err(%d)", rc);
    return false;
  }
  // Bits 0, 2, 3, 6 and 7 of byte 0 and bit 0 of byte 1 each set one flag; the other bits are
  // ignored.
  m_cap.directLba = cap[0] & 0x01;
  m_cap.first4Access = cap[0] & 0x04;
  m_cap.bit3 = cap[0] & 0x08;
  m_cap.blockAlignedIdb = cap[0] & 0x40;
  m_cap.bit7 = cap[0] & 0x80;
  m_cap.newIdb = cap[1] & 0x01;
  return true;
}

// A device that resets at once cannot send its status: that is success too,
// though the failed command is logged.
bool CRKDevice::ResetWithLostStatus(const char* op, uint8_t subCode) {
  const int rc = m_comm->RKU_ResetDevice(Link(), subCode);
  if (rc == kRkSuccess) return true;
  Error("%s-->RKU_ResetDevice failed,RetCode(%d)", op, rc);
  // Only a failed open or a failed read (the lost status) still counts as a reset.
  return rc == kRkOpenInFailed || rc == kRkReadFailed;
}

bool CRKDevice::ResetDevice(uint8_t subCode) { return ResetWithLostStatus("ResetDevice", subCode); }

bool CRKDevice::DisconnectUsbReset() { return ResetWithLostStatus("DisconnectUsbReset", kResetDisconnectUsb); }

bool CRKDevice::SetResetFlag() {
  // Unlike the resets above, any error here is a failure.
  const int rc = m_comm->RKU_ResetDevice(Link(), kResetSetFlag);
  if (rc == kRkSuccess) return true;
  Error("SetResetFlag-->RKU_ResetDevice failed,RetCode(%d)", rc);
  return false;
}

// Polls the ready test until it succeeds, reporting progress while the device is busy. Three
// non-busy errors in a row fail the test, since a busy answer resets the count. A loader reporting
// a total of 0 leaves the loop for the signature check.
bool CRKDevice::TestDevice() {
  int failures = 0;
  bool reported = false;
  for (;;) {
    uint32_t total = 0, current = 0;
    const int rc = m_comm->RKU_TestDeviceReady(Link(), &total, &current, 0);
    if (rc == kRkSuccess) {
      if (reported) Progress(kProgressTestDevice, total, total, kProgressFinal);
      return true;
    }
    if (rc != kRkBusy) {
      Error("TestDevice-->RKU_TestDeviceReady failed,RetCode(%d),path=%s", rc, m_linkName.c_str());
      if (++failures >= 3) return false;
      Pause(m_timing.testRetryMs);
      continue;
    }
    // A busy answer whose current exceeds its total is treated as invalid.
    if (total < current) {
      Error("TestDevice-->RKU_TestDeviceReady failed,Total=%d,Current=%d", static_cast<int>(total),
            static_cast<int>(current));
      return false;
    }
    if (m_usbType == Loader && total == 0) break;  // a secure loader waits to be unlocked
    Progress(kProgressTestDevice, total, current, reported ? kProgressMore : kProgressFirst);
    reported = true;
    failures = 0;
    Pause(m_timing.testRetryMs);
  }

  // Secure-loader check: the loader answers the package's signature when the
  // MD5 text matches it.
  if (!m_image || !m_image->SignaturePresent()) {
    Error("TestDevice-->RKU_TestDeviceReady failed,Total is zero");
    return false;
  }
  uint8_t block[kSectorBytes] = {};
  const auto& signature = m_image->SignatureData();
  // Sector layout: bytes 0-255 hold the signature (cut or zero-padded), and bytes 256-287 hold the
  // MD5 text.
  std::memcpy(block, signature.data(), std::min<size_t>(256, signature.size()));
  const std::string& md5 = m_image->Md5Text();
  std::memcpy(block + 256, md5.data(), std::min<size_t>(32, md5.size()));
  constexpr uint32_t kSecureLba = 0xFFFFF000;
  int rc = m_comm->RKU_WriteLBA(Link(), kSecureLba, 1, block);
  if (rc != kRkSuccess) {
    Error("TestDevice-->RKU_WriteLBA failed,RetCode(%d)", rc);
    return false;
  }
  Pause(m_timing.secureCheckMs);
  rc = m_comm->RKU_ReadLBA(Link(), kSecureLba, 1, block);
  if (rc != kRkSuccess) {
    Error("TestDevice-->RKU_ReadLBA failed,RetCode(%d)", rc);
    return false;
  }
  // After the read-back, the check passes only when the sector's two 256-byte halves are equal.
  if (std::memcmp(block, block + 256, 256) != 0) {
    Error("TestDevice-->Loader check failed!");
    return false;
  }
  return true;
}

// The first poll uses sub-code 0xFD. Success on it means low-level format is unsupported, which is
// still reported as true with `supported` set to 0. Once a busy answer arrives, later polls use
// sub-code 0, and success then ends the format.
bool CRKDevice::LowerFormatDevice(int& supported) {
  supported = 1;
  uint8_t subCode = 0xFD;
  int failures = 0;
  bool reported = false;
  for (;;) {
    uint32_t total = 0, current = 0;
    const int rc = m_comm->RKU_TestDeviceReady(Link(), &total, &current, subCode);
    if (rc == kRkSuccess) {
      if (subCode == 0xFD) {
        Error("LowerFormatDevice-->Not support lowerformat");
        supported = 0;
        return true;
      }
      if (reported) Progress(kProgressLowerFormat, total, total, kProgressFinal);
      return true;
    }
    if (rc != kRkBusy) {
      Error("LowerFormatDevice-->RKU_TestDeviceReady failed,subCode(0x%x),RetCode(%d)", subCode, rc);
      // Three non-busy errors in a row end the format with false; a busy answer resets the count.
      if (++failures >= 3) return false;
      Pause(m_timing.formatRetryMs);
      continue;
    }
    failures = 0;
    subCode = 0;
    Progress(kProgressLowerFormat, total, current, reported ? kProgressMore : kProgressFirst);
    reported = true;
    Pause(m_timing.formatPollMs);
  }
}

}  // namespace tessel
