#pragma once
// CRK28Device: the device class of every firmware that is not an Android
// image. It keeps the ID block of the current chips, but writes the whole
// firmware package of the update image as one disk image from LBA 0 and reads
// it back, takes the new system-disk size from the image and refuses firmware
// larger than that disk, erases the system disk after a new ID block on raw
// NAND, and names the values when an ID-block checksum does not match.
#include <cstdint>

#include "flashing/rk_android_device.h"

namespace tessel {

class CRK28Device : public CRKAndroidDevice {
 public:
  explicit CRK28Device(const DeviceDescriptor& descriptor);
  ~CRK28Device() override;

  int DownloadIDBlock(int& writtenByLba) override;
  int DownloadImage() override;
  int PrepareIDB(int& blankDevice) override;
  void MakeSector1(uint8_t* sector) override;

  // The system-disk sizes the image asks for (its reserved area); false
  // without an image.
  virtual bool GetNewDiskSize();

  // The whole-package image is written and read back in pieces of this size.
  static constexpr uint32_t kPackagePieceBytes = 16 * 1024;

 protected:
  // After the chip-select listing of PrepareIDB: the new disk sizes of a full
  // firmware, and the refusal of firmware larger than the system disk (0, -3
  // or -4).
  int CheckSystemDisk();
  // The firmware size in whole MB (rounded down); 0 without an image.
  uint32_t FirmwareSizeMb() const;
  // DownloadImage of the older generations; `byteLimit` bounds the file offset
  // the package must end below (the nano family counts in 32 bits).
  int DownloadPackageImage(uint64_t byteLimit);

  void CheckIDBFailed(IdbCheck what, uint32_t computed, uint32_t stored) override;
  uint32_t AlignedCopyArea(uint32_t sectorsPerBlock) const override;

 private:
  bool ReadPackagePiece(uint64_t offset, uint8_t* piece) const;
};

}  // namespace tessel
