#pragma once
// CRKNanoDevice: the device class of the nano family (chip codes 0x30
// "RKNANO", 0x31 "RKSMART" and 0x44323632). Its ID block is of its own kind:
// loader entries "NandBoot1" (two copies of a 4096-byte area) and "NandBoot2",
// tag "NANO", sectors 1 and 3 plain, one erase block per copy, written in
// 4-sector page units (2048 data bytes, then 64 spare bytes) without BCH
// parity. The loader download ends a frame without a pad byte; there are no
// direct-LBA paths, no capability query, no WiFi MAC or IMEI records. The
// firmware package is written as one disk image as on the RK28 generation,
// with 32-bit counters.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "flashing/rk28_device.h"

namespace tessel {

class CRKNanoDevice : public CRK28Device {
 public:
  explicit CRKNanoDevice(const DeviceDescriptor& descriptor);
  ~CRKNanoDevice() override;

  // --- Virtual operations ---------------------------------------------------------
  int DownloadIDBlock(int& writtenByLba) override;
  int DownloadImage() override;
  int PrepareIDB(int& blankDevice) override;
  bool ReadCapability() override;  // asks nothing: every capability bit stays clear
  int EraseIDB() override;
  int EraseAllBlocks() override;
  int ReadWifi() override;
  int WriteWifi() override;
  int ReadImei() override;
  int WriteImei() override;
  int GetOldDiskSize() override;
  int WriteCustomData() override;
  int ReadAllInfo() override;
  int WriteAllInfo() override;
  int ClearAllInfo() override;
  bool FindBackupSector3() override;
  bool FindBackupBuffer() override;
  int FindIDBlock(int firstEntry, int& block) override;
  bool RelocateIDBlock(int copy) override;
  int MakeSector0(uint8_t* sector) override;
  void MakeSector1(uint8_t* sector) override;
  bool MakeSector3(uint8_t* sector) override;
  int MakeIDBlockData(std::span<uint8_t> out) override;
  int MakeSpareData(const uint8_t* data, uint32_t sectors, uint8_t* spare) override;
  int WriteIDBlock(const uint8_t* data, const uint8_t* spare, uint32_t sectors, bool eraseFirst) override;

  // The entry data and its CRC16 high byte first, without a pad byte; a frame
  // of whole 4096-byte pieces is followed by an empty request.
  bool Boot_VendorRequest(RkHandle* handle, uint32_t code, const uint8_t* data, uint32_t size) override;
  // The size of the loader entry "NandBoot2".
  bool GetLoaderSize();
  bool GetNewDiskSize() override;  // the first disk size only
  bool CheckIDBData(std::span<const uint8_t> idb, bool checkLoader) override;

  // ID-block length in sectors for a "NandBoot2" of `nandBoot2Sectors` and
  // extended flash information of `extSectors`: 20 + both, rounded up to the
  // next multiple of 4 that exceeds it.
  static uint32_t IdbSectors(uint32_t nandBoot2Sectors, uint32_t extSectors);

  // Page units of the raw sector commands: per group of 4 sectors the 2048
  // data bytes, then the 4 x 16 spare bytes (a last, shorter group likewise).
  static void JoinPages(const uint8_t* data, const uint8_t* spare, uint32_t sectors, uint8_t* units);
  static void SplitPages(const uint8_t* units, uint32_t sectors, uint8_t* data, uint8_t* spare);

  uint32_t GetNandBoot2Size() const { return m_nandBoot2Size; }
  int GetFlashErased() const { return m_flashErased; }

  static constexpr uint32_t kNandBoot1Bytes = 4096;

 protected:
  void PlainHeaders(const uint8_t* units, HeaderSectors& out) const override;
  std::vector<uint8_t> BackupUnits(uint16_t& sectors) override;
  int WriteRecords(const char* op, const RecordWriteCodes& codes,
                   const std::function<void(uint8_t* s2, uint8_t* s3)>& change) override;

 private:
  int NanoWriteRecords(const char* op, const RecordWriteCodes& codes, bool wholeBlock,
                       const std::function<void(uint8_t* s2, uint8_t* s3)>& change);
  int EraseForRetry(int copy, const char* message, int eraseCode, int moveCode);
  bool ReadNandBoot1(std::array<uint8_t, kNandBoot1Bytes>& area, size_t& size);
  void ConvertNanoBackup(const uint8_t* backup);

  uint32_t m_nandBoot2Size = 0;
  int m_flashErased = 0;
};

}  // namespace tessel
