// The older generations' differences from the current chips: the system disk
// sized from the image, the whole firmware package written as one disk image
// from LBA 0 and read back, the system-disk erase after a NAND ID block, and
// ID-block checksum failures that name both values.
#include "flashing/rk28_device.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <vector>

#include "flashing/idb_layout.h"
#include "image/le_bytes.h"
#include "image/update_image.h"

namespace tessel {

namespace {

constexpr uint32_t kPieceSectors = CRK28Device::kPackagePieceBytes / kSectorBytes;
constexpr uint32_t kPiecesPerReport = 64;
// LBAs are 32-bit: a package must end below 2^32 sectors.
constexpr uint64_t kLbaLimitBytes = (uint64_t{1} << 32) * kSectorBytes;

}  // namespace

CRK28Device::CRK28Device(const DeviceDescriptor& descriptor) : CRKAndroidDevice(descriptor) {}

CRK28Device::~CRK28Device() = default;

bool CRK28Device::GetNewDiskSize() {
  if (!m_image) return false;
  m_firstDiskSize = m_image->Reserved().FirstDiskSizeMb();
  m_secondDiskSize = m_image->Reserved().SecondDiskSizeMb();
  return true;
}

uint32_t CRK28Device::FirmwareSizeMb() const {
  return m_image ? static_cast<uint32_t>(m_image->FirmwareSize() >> 20) : 0;
}

int CRK28Device::CheckSystemDisk() {
  if (m_fullFirmware != 1) return 0;
  if (!GetNewDiskSize()) {
    Error("PrepareIDB-->GetNewDiskSize failed");
    return -3;
  }
  // Whole MB are compared: a package a few bytes over the disk size still passes.
  if (FirmwareSizeMb() > m_firstDiskSize) {
    Error("PrepareIDB-->Firmware is bigger than system disk");
    return -4;
  }
  return 0;
}

int CRK28Device::PrepareIDB(int& blankDevice) {
  blankDevice = 0;
  if (const int r = ListChipSelects(); r != 0) return r;
  if (const int r = CheckSystemDisk(); r != 0) return r;
  return PrepareFoundIDB(blankDevice);
}

void CRK28Device::MakeSector1(uint8_t* s) {
  const int growth = m_idbGrowth;
  CRKAndroidDevice::MakeSector1(s);
  m_idbGrowth = growth;  // the system disk is erased instead of growing by a low-level format
  uint16_t first = m_firstDiskSize, second = m_secondDiskSize;
  const std::vector<uint8_t>& old = m_oldSector[1];
  if (m_usbType == Loader && !old.empty()) {
    // A system disk already larger than the firmware keeps its size.
    const uint16_t oldFirst = le::Get16(&old[idb::kS1FirstDiskSize]);
    if (oldFirst > FirmwareSizeMb()) first = oldFirst;
    second = std::max(second, le::Get16(&old[idb::kS1SecondDiskSize]));
  }
  le::Put16(s + idb::kS1FirstDiskSize, first);
  le::Put16(s + idb::kS1SecondDiskSize, second);
}

int CRK28Device::DownloadIDBlock(int& writtenByLba) {
  if (m_cap.directLba) return CRKAndroidDevice::DownloadIDBlock(writtenByLba);
  writtenByLba = 0;
  return DownloadIdbToNand(3, [this] {
    const int rc = m_comm->RKU_EraseSystemDisk(Link());
    if (rc != kRkSuccess) {
      Error("DownloadIDBlock-->RKU_EraseSystemDisk failed,ErrCode(%d)", rc);
      return -6;
    }
    return 0;
  });
}

void CRK28Device::CheckIDBFailed(IdbCheck what, uint32_t computed, uint32_t stored) {
  switch (what) {
    case IdbCheck::kSector0:
      Error("CheckIDBData-->Check sector0 data failed,New=0x%x,Old=0x%x!", computed, stored);
      break;
    case IdbCheck::kSector1:
      Error("CheckIDBData-->Check sector1 data failed,,New=0x%x,Old=0x%x!", computed, stored);
      break;
    case IdbCheck::kBootCode:
      Error("CheckIDBData-->Check Bootcode data failed,,New=0x%x,Old=0x%x!", computed, stored);
      break;
    case IdbCheck::kSector3:
      Error("CheckIDBData-->Check sector3 data failed,,New=0x%x,Old=0x%x!", computed, stored);
      break;
  }
}

// Block-aligned direct-LBA copies fill blocks 1 to 7.
uint32_t CRK28Device::AlignedCopyArea(uint32_t s) const { return 7 * s; }

// --- The firmware package as one disk image -----------------------------------------

// One piece of the package file from `offset`. The last piece reaches past the
// package into what follows it in the file; where the file ends first, the
// rest of the piece is zero.
bool CRK28Device::ReadPackagePiece(uint64_t offset, uint8_t* piece) const {
  const uint64_t fileSize = m_image->FileSize();
  if (offset >= fileSize) return false;
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(kPackagePieceBytes, fileSize - offset));
  std::memset(piece + n, 0, kPackagePieceBytes - n);
  return m_image->GetData(offset, n, piece);
}

int CRK28Device::DownloadImage() { return DownloadPackageImage(UINT64_MAX); }

int CRK28Device::DownloadPackageImage(uint64_t byteLimit) {
  if (!m_image) {
    Error("DownloadImage-->GetData failed,RetCode(%d)", -1);
    return -1;
  }
  const uint64_t total = m_image->FirmwareSize();
  const uint64_t base = m_image->FirmwareOffset();
  if (base + total > byteLimit || total > kLbaLimitBytes - kPackagePieceBytes) {
    Error("DownloadImage-->Firmware package of %" PRIu64 " bytes at offset %" PRIu64 " is too large for this device",
          total, base);
    return -1;
  }
  std::vector<uint8_t> piece(kPackagePieceBytes), readBack(kPackagePieceBytes);

  // One pass over the package in pieces from LBA 0: `onPiece` writes or checks
  // piece k; the GetData codes are those of the first and of a later piece.
  const auto pass = [&](int step, int firstReadCode, int readCode,
                        const std::function<int(uint32_t lba, uint64_t done)>& onPiece) {
    if (!ReadPackagePiece(base, piece.data())) {
      Error("DownloadImage-->GetData failed,RetCode(%d)", firstReadCode);
      return firstReadCode;
    }
    uint64_t done = 0;
    int state = kProgressFirst;
    for (uint64_t k = 0;; ++k) {
      if (const int r = onPiece(static_cast<uint32_t>(k * kPieceSectors), done); r != 0) return r;
      done += kPackagePieceBytes;
      if ((k + 1) % kPiecesPerReport == 0) {
        Progress(step, total, done, state);
        state = kProgressMore;
      }
      if (done >= total) break;
      if (!ReadPackagePiece(base + done, piece.data())) {
        Error("DownloadImage-->GetData failed,RetCode(%d)", readCode);
        return readCode;
      }
    }
    Progress(step, total, total, kProgressFinal);
    return 0;
  };

  const int written = pass(kProgressDownloadImage, -1, -3, [&](uint32_t lba, uint64_t done) {
    const int rc = m_comm->RKU_WriteLBA(Link(), lba, kPieceSectors, piece, 0);
    if (rc == kRkSuccess) return 0;
    Error("DownloadImage-->RKU_WriteLBA failed,Written(%" PRIu64 "),RetCode(%d)", done, rc);
    return -2;
  });
  if (written != 0) return written;
  return pass(kProgressCheckImage, -4, -7, [&](uint32_t lba, uint64_t done) {
    std::fill(readBack.begin(), readBack.end(), 0);
    const int rc = m_comm->RKU_ReadLBA(Link(), lba, kPieceSectors, readBack, 0);
    if (rc != kRkSuccess) {
      Error("DownloadImage-->RKU_ReadLBA failed,Read(%" PRIu64 "),RetCode(%d)", done, rc);
      return -5;
    }
    if (piece == readBack) return 0;
    Error("DownloadImage-->memcmp failed,Checked(%" PRIu64 "K)", (done + kPackagePieceBytes) / 1024);
    BusyWaitAfterMismatch("DownloadImage-->CheckImageData-->RKU_TestDeviceReady failed,Read(%" PRId64 "),RetCode(%d)",
                          static_cast<int64_t>(done));
    NoteMismatch("package", done, lba, piece.data(), readBack.data(), kPackagePieceBytes);
    return -6;
  });
}

}  // namespace tessel
