#pragma once
// CRKDevice: one connected device in Maskrom or Loader mode on one layer (USB
// port), with what the flashing steps need to know about it (identity, flash
// geometry, chip identity, capability flags, ID-block positions, the device
// records to write) and the low-level operations every device class shares.
// The flashing steps proper are virtual; CRKAndroidDevice implements them.
//
// One device object is used by one upgrade thread at a time. Image and log are
// borrowed and outlive the device; the communication object is owned.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "discovery/device_descriptor.h"
#include "flashing/progress.h"
#include "image/checksums.h"
#include "rockusb/rk_comm.h"

namespace tessel {

class LogFile;
class UpdateImage;

// Pauses of the device operations in milliseconds; the defaults are the real
// ones. Every pause goes through `sleep` when it is set (tests), else the
// thread sleeps.
struct DeviceTiming {
  unsigned testRetryMs = 1000;        // TestDevice: after a failed query, and between busy polls
  unsigned secureCheckMs = 500;       // TestDevice: between the secure-check write and its read
  unsigned formatRetryMs = 2000;      // LowerFormatDevice: after a failed query
  unsigned formatPollMs = 1000;       // LowerFormatDevice: between busy polls
  unsigned bootOpenRetryMs = 1000;    // DownloadBoot: after a failed open
  unsigned bootPieceMs = 50;          // DownloadBoot: before every piece of a request
  unsigned bootDoneMs = 1000;         // DownloadBoot: after the last entry
  unsigned busyWaitMs = 1000;         // image check: polls of a busy device after a mismatch
  std::function<void(unsigned ms)> sleep;

  // Waits `ms` through `sleep` when it is set, else on the thread; nothing for 0.
  void Pause(unsigned ms) const;
};

// What GetBlocksState fills: the chip-select map, the block count, and one
// bitmap of bitmapBytesPerChip bytes per populated chip select (bit set = bad).
struct BlockStateReport {
  uint8_t chipSelectMap = 0;
  uint32_t blockCount = 0;
  uint32_t bitmapBytesPerChip = 0;  // 64 per 512 blocks: 65536 already for a 64 GiB flash of 128 KiB blocks
  std::vector<uint8_t> bitmap;
};

// Capability bits of RKU_ReadCapability.
struct DeviceCapability {
  bool directLba = false;       // byte 0 bit 0: the ID block is written by LBA
  bool first4Access = false;    // byte 0 bit 2: partition LBAs are shifted by 8192
  bool bit3 = false;            // byte 0 bit 3: kept, not interpreted
  bool blockAlignedIdb = false; // byte 0 bit 6
  bool bit7 = false;            // byte 0 bit 7: kept, not interpreted
  bool newIdb = false;          // byte 1 bit 0: the loader takes the new ID-block layout
};

// Sizes of the device records and of the record area (sector 3 of the ID block).
inline constexpr size_t kSerialNumberMax = 60;
inline constexpr size_t kMacSize = 6;
inline constexpr size_t kBtAddrSize = 6;
inline constexpr size_t kWifiMacSize = 6;
inline constexpr size_t kImeiSize = 15;
inline constexpr size_t kUidSize = 30;
inline constexpr size_t kCustomDataMax = 382;
inline constexpr size_t kAllInfoSize = 512;
inline constexpr int kIdbCopies = 5;
inline constexpr int kBlockStateEntries = 50;
inline constexpr size_t kSectorBytes = 512;
inline constexpr size_t kSpareBytes = 16;
inline constexpr size_t kRawSectorBytes = kSectorBytes + kSpareBytes;

class CRKDevice {
 public:
  explicit CRKDevice(const DeviceDescriptor& descriptor);
  virtual ~CRKDevice();
  CRKDevice(const CRKDevice&) = delete;
  CRKDevice& operator=(const CRKDevice&) = delete;

  // --- Virtual operations, in slot order --------------------------------------
  virtual int DownloadBoot() = 0;                                     // 0
  virtual int DownloadIDBlock(int& writtenByLba) = 0;                 // 1
  virtual int DownloadImage() = 0;                                    // 2
  virtual int PrepareIDB(int& blankDevice) = 0;                       // 3
  virtual int BufferWriteBack() = 0;                                  // 4
  virtual bool ReadCapability() = 0;                                  // 5 (base implementation below)
  virtual int EraseIDB() = 0;                                         // 6
  virtual int EraseAllBlocks() = 0;                                   // 7
  virtual int ReadSN() = 0;                                           // 8
  virtual int WriteSN() = 0;                                          // 9
  virtual int ReadMac() = 0;                                          // 10
  virtual int WriteMac() = 0;                                         // 11
  virtual int ReadWifi() = 0;                                         // 12
  virtual int WriteWifi() = 0;                                        // 13
  virtual int ReadImei() = 0;                                         // 14
  virtual int WriteImei() = 0;                                        // 15
  virtual int ReadBTAddr() = 0;                                       // 16
  virtual int WriteBTAddr() = 0;                                      // 17
  virtual int GetOldDiskSize() = 0;                                   // 18
  virtual int GetBlocksState() = 0;                                   // 19
  virtual int ReadUID() = 0;                                          // 20
  virtual int ReadCustomData() = 0;                                   // 21
  virtual int WriteCustomData() = 0;                                  // 22
  virtual int ReadAllInfo() = 0;                                      // 23
  virtual int WriteAllInfo() = 0;                                     // 24
  virtual int ClearAllInfo() = 0;                                     // 25
  virtual bool FindBackupSector3() = 0;                               // 26
  virtual bool FindBackupBuffer() = 0;                                // 27
  virtual bool FindAllIDB() = 0;                                      // 28
  virtual int FindIDBlock(int firstEntry, int& block) = 0;            // 29: 0, 254 or 255
  virtual bool ReserveIDBlock(int firstEntry, int firstCopy) = 0;     // 30
  virtual bool RelocateIDBlock(int copy) = 0;                         // 31
  virtual int MakeSector0(uint8_t* sector) = 0;                       // 32
  virtual void MakeSector1(uint8_t* sector) = 0;                      // 33
  virtual bool MakeSector2(uint8_t* sector) = 0;                      // 34
  virtual bool MakeSector3(uint8_t* sector) = 0;                      // 35
  virtual int MakeIDBlockData(std::span<uint8_t> out) = 0;            // 36
  virtual int MakeSpareData(const uint8_t* data, uint32_t sectors, uint8_t* spare) = 0;  // 37
  virtual int WriteIDBlock(const uint8_t* data, const uint8_t* spare, uint32_t sectors,
                           bool eraseFirst) = 0;                      // 38

  // --- Binding and configuration ---------------------------------------------
  // Stores image (may be null), communication (owned from here on) and log;
  // false without a communication object, and nothing changes.
  bool SetObject(const UpdateImage* image, std::unique_ptr<CRKComm> comm, LogFile* log);
  // What a new scan found about the device after it re-enumerated: every
  // descriptor value but the device type, which stays the firmware's chip code.
  void SetDescriptor(const DeviceDescriptor& d);

  void SetVendorId(uint16_t v) { m_vid = v; }
  void SetProductId(uint16_t v) { m_pid = v; }
  void SetUsbType(uint32_t v) { m_usbType = v; }
  void SetDeviceType(uint32_t v) { m_deviceType = v; }
  void SetDeviceNode(uint32_t v) { m_devInst = v; }
  void SetBcdUsb(uint16_t v) { m_bcdUsb = v; }
  void SetFastHost(uint32_t v) { m_fastHost = v; }
  void SetDriveLetter(uint16_t v) { m_driveLetter = v; }
  void SetLinkName(const std::string& v) { m_linkName = v; }
  void SetLayerName(const std::string& v) { m_layerName = v; }
  void SetFullFirmware(int v) { m_fullFirmware = v; }
  void SetDataBand(int v) {
    if (v >= 1 && v <= 6) m_dataBand = v;
  }
  void SetReadBackCheckOff(bool v) { m_readBackCheckOff = v ? 1 : 0; }
  void SetMiscModifyMode(int v) { m_miscModifyMode = v; }
  void SetProgressCallback(ProgressCallback cb) {
    if (cb) m_progress = std::move(cb);
  }
  void SetJobKind(uint32_t v) { m_jobKind = v; }
  void SetUserDiskVolume(const std::string& v) { m_userDiskVolume = v; }
  void SetUserDiskSource(const std::string& v) { m_userDiskSource = v; }
  void SetSecondDiskVolume(const std::string& v) { m_secondDiskVolume = v; }
  void SetSecondDiskSource(const std::string& v) { m_secondDiskSource = v; }
  // The caller's report that GetBlocksState fills; ignored when null.
  void SetBlockStateBuffer(BlockStateReport* report) {
    if (report) m_blockStateReport = report;
  }
  // The key of the scrambled ID-block sectors (configuration "IDB_RC4_KEY").
  void SetIdbRc4Key(const Rc4Key& key) { m_rc4Key = key; }
  void SetTiming(DeviceTiming timing) { m_timing = std::move(timing); }

  // Device records. Null frees the record; data is copied into a buffer of the
  // record's fixed size (zero-filled). Custom and all-information lengths are
  // clipped; a serial number keeps its length, so that one longer than 60
  // bytes is refused when it would be written.
  void SetSerialNumber(const uint8_t* data, size_t length);
  void SetMac(const uint8_t* data) { SetRecord(m_mac, data, kMacSize, kMacSize); }
  void SetWifiMac(const uint8_t* data) { SetRecord(m_wifiMac, data, kWifiMacSize, kWifiMacSize); }
  void SetBtAddr(const uint8_t* data) { SetRecord(m_btAddr, data, kBtAddrSize, kBtAddrSize); }
  void SetImei(const uint8_t* data) { SetRecord(m_imei, data, kImeiSize, kImeiSize); }
  void SetUid(const uint8_t* data) { SetRecord(m_uid, data, kUidSize, kUidSize); }
  void SetCustomData(const uint8_t* data, size_t length);
  // data holds offset + length bytes (the record at its offset; the nano family takes it
  // from the start); at most 512 of them are kept.
  void SetAllInfo(const uint8_t* data, size_t length, size_t offset);

  // --- Getters ----------------------------------------------------------------
  uint16_t GetVendorId() const { return m_vid; }
  uint16_t GetProductId() const { return m_pid; }
  uint32_t GetUsbType() const { return m_usbType; }
  uint32_t GetDeviceType() const { return m_deviceType; }
  uint32_t GetDeviceNode() const { return m_devInst; }
  uint16_t GetBcdUsb() const { return m_bcdUsb; }
  uint32_t GetFastHost() const { return m_fastHost; }
  uint16_t GetDriveLetter() const { return m_driveLetter; }
  std::string GetLinkName() const { return m_linkName; }
  std::string GetLayerName() const { return m_layerName; }
  uint32_t GetOsType() const { return m_osType; }
  uint32_t GetJobKind() const { return m_jobKind; }
  int GetFullFirmware() const { return m_fullFirmware; }
  std::string GetManufacturerName() const { return m_manufacturer; }
  uint32_t GetFlashSizeMb() const { return m_flashSizeMb; }
  uint32_t GetFlashSizeSectors() const { return m_flashSizeSectors; }
  uint16_t GetBlockSizeKb() const { return m_blockSizeKb; }
  uint32_t GetPageSizeKb() const { return m_pageSizeKb; }
  uint32_t GetSectorsPerBlock() const { return m_sectorsPerBlock; }
  uint32_t GetBlockCount() const { return m_blockCount; }
  uint8_t GetEccBits() const { return m_eccBits; }
  uint8_t GetAccessTime() const { return m_accessTime; }
  uint8_t GetChipSelectMap() const { return m_chipSelectMap; }
  uint16_t GetValidSectorsPerBlock() const { return m_validSectorsPerBlock; }
  uint16_t GetPhysBlocksPerIdb() const { return m_physBlocksPerIdb; }
  uint32_t GetIdbLength() const { return m_idbLength; }
  const std::vector<uint8_t>& GetExtFlashInfo() const { return m_extFlashInfo; }
  uint16_t GetExtFlashInfoOffset() const { return m_extFlashInfoOffset; }
  uint16_t GetExtFlashInfoSectors() const { return m_extFlashInfoSectors; }
  const std::array<int32_t, kIdbCopies>& GetIdbPositions() const { return m_idbPos; }
  const std::array<uint8_t, kBlockStateEntries>& GetBlockStateMap() const { return m_blockState; }
  const std::vector<uint8_t>& GetChipInfo() const { return m_chipInfo; }
  const DeviceCapability& GetCapability() const { return m_cap; }
  int IsEmmc() const { return m_emmc; }
  int IsNor() const { return m_nor; }
  int IsGpt() const { return m_gpt; }
  int GetUidWritten() const { return m_uidWritten; }
  uint16_t GetFirstDiskSize() const { return m_firstDiskSize; }
  uint16_t GetSecondDiskSize() const { return m_secondDiskSize; }
  uint16_t GetCustomDataOffset() const { return m_customDataOffset; }
  uint16_t GetCustomDataLength() const { return m_customDataLength; }
  const std::array<uint8_t, kSectorBytes>& GetSavedSector3() const { return m_savedSector3; }
  uint16_t GetSavedSector3Crc() const { return m_savedSector3Crc; }
  std::string GetUserDiskVolume() const { return m_userDiskVolume; }
  std::string GetUserDiskSource() const { return m_userDiskSource; }
  std::string GetSecondDiskVolume() const { return m_secondDiskVolume; }
  std::string GetSecondDiskSource() const { return m_secondDiskSource; }
  // Records: empty when absent.
  std::vector<uint8_t> GetSerialNumber() const;
  const std::vector<uint8_t>& GetMac() const { return m_mac; }
  const std::vector<uint8_t>& GetWifiMac() const { return m_wifiMac; }
  const std::vector<uint8_t>& GetBtAddr() const { return m_btAddr; }
  const std::vector<uint8_t>& GetImei() const { return m_imei; }
  const std::vector<uint8_t>& GetUid() const { return m_uid; }
  std::vector<uint8_t> GetCustomData() const;
  const std::vector<uint8_t>& GetAllInfo() const { return m_allInfo; }
  uint16_t GetAllInfoLength() const { return m_allInfoLength; }
  uint16_t GetAllInfoOffset() const { return m_allInfoOffset; }
  CRKComm* GetComm() const { return m_comm.get(); }
  LogFile* GetLog() const { return m_log; }
  const UpdateImage* GetImage() const { return m_image; }
  // The text of the last ERROR line this device logged (kept also without a log).
  const std::string& LastError() const { return m_lastError; }

  // --- Base operations ----------------------------------------------------------
  bool GetFlashInfo();
  bool CheckChip();
  bool ResetDevice(uint8_t subCode = kResetPlain);
  bool SetResetFlag();
  bool DisconnectUsbReset();
  bool TestDevice();
  bool LowerFormatDevice(int& supported);
  bool EraseEmmc();
  bool EraseEmmcIDB();
  int EraseEmmcBlock(uint8_t chipSelect, uint32_t firstBlock, uint32_t count);
  bool EraseMutilBlock(uint8_t chipSelect, uint32_t firstBlock, uint32_t count, bool force);
  // RKU_EraseBlock of `count` blocks in batches of 16, nothing logged: the
  // first result other than 0 and -7, else -7 when a batch found a bad block,
  // else 0.
  int EraseBlockBatches(uint8_t chipSelect, uint32_t firstBlock, uint32_t count, uint8_t type);
  bool BuildBlockStateMap(uint8_t chipSelect);
  // First entry of a run of runLength free map entries from firstEntry on that
  // ends at entry 48 or earlier; 255 when there is none.
  int FindFreeBlocks(int firstEntry, int runLength) const;
  // Reads `count` sectors of a NAND ID-block area (528 bytes each) from the
  // valid part of each block; `buffer` holds count x 528 bytes.
  int ReadMutilSector(uint32_t firstSector, uint32_t count, uint8_t* buffer);
  // Reads the first `sectors` sectors of `copies` ID-block copies and settles on
  // one version in `buffer` (sectors x 528 bytes).
  bool GetIDBData(int copies, uint8_t* buffer, uint32_t sectors = 4);
  uint32_t LayerId() const;

  // The layer id of a layer name ("1-2-3" gives 0x123).
  static uint32_t LayerIdOf(const std::string& layerName);
  // The flash maker name of a manufacturer code ("UNKNOWN" for others).
  static const char* ManufacturerName(uint8_t code);
  // The device type of the first four chip-information bytes as the table
  // names them ("72KR" gives 0x10); 0 when the table does not know them.
  static uint32_t DeviceTypeOfChipInfo(const uint8_t* info);

 protected:
  // Log lines "<LAYER name> ERROR:..." and "<LAYER name> INFO:..."; Error also
  // keeps the text for LastError. BareError writes an error line as it is,
  // without the layer (the few lines that have none), and keeps it too.
  void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void BareError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // RKU_ReadChipInfo into the chip information; a failure is logged as op's.
  bool ReadChipInfo(const char* op);
  bool ResetWithLostStatus(const char* op, uint8_t subCode);
  void Pause(unsigned ms) const;
  void Progress(int step, uint64_t total, uint64_t current, int callState) const;
  // Saves a buffer as "<layer>_" + `name` in the log's folder (nothing without a log).
  void SaveDump(const std::string& name, const uint8_t* data, size_t length) const;
  // "HH-MM-SS-mmm" of the local time, the prefix of the dump file names.
  static std::string DumpTimePrefix();
  const std::string& Link() const { return m_linkName; }
  bool IsNanoFamily() const;
  static void SetRecord(std::vector<uint8_t>& record, const uint8_t* data, size_t length, size_t size);

  // Identity.
  uint16_t m_vid = 0, m_pid = 0;
  uint32_t m_deviceType = 0;
  uint32_t m_osType = 0;
  uint32_t m_usbType = 0;
  uint32_t m_devInst = 0;
  uint16_t m_bcdUsb = 0;
  uint32_t m_fastHost = 0;
  uint16_t m_driveLetter = 0;
  std::string m_linkName;
  std::string m_layerName;

  // Flash geometry (GetFlashInfo).
  std::string m_manufacturer;
  uint32_t m_flashSizeMb = 0;
  uint32_t m_flashSizeSectors = 0;
  uint16_t m_blockSizeKb = 0;
  uint32_t m_pageSizeKb = 0;
  uint32_t m_sectorsPerBlock = 0;
  uint8_t m_sectorsPerPage = 0;
  std::array<uint8_t, kBlockStateEntries> m_blockState{};
  uint32_t m_blockCount = 0;
  uint8_t m_eccBits = 0;
  uint8_t m_accessTime = 0;
  uint8_t m_chipSelectMap = 0;
  uint16_t m_validSectorsPerBlock = 0;
  uint16_t m_physBlocksPerIdb = 1;
  uint32_t m_idbLength = 0;
  std::vector<uint8_t> m_extFlashInfo;  // empty: none
  uint16_t m_extFlashInfoOffset = 0;
  uint16_t m_extFlashInfoSectors = 0;
  std::array<int32_t, kIdbCopies> m_idbPos{};
  std::vector<uint8_t> m_chipInfo;      // empty until CheckChip (or MakeSector2) read it
  int m_emmc = 0;
  int m_nor = 0;

  // Bound objects.
  const UpdateImage* m_image = nullptr;
  std::unique_ptr<CRKComm> m_comm;
  LogFile* m_log = nullptr;

  // Device records.
  std::vector<uint8_t> m_allInfo;
  uint16_t m_allInfoLength = 0, m_allInfoOffset = 0;
  std::vector<uint8_t> m_serialNumber;  // 60 bytes when present
  uint8_t m_serialNumberLength = 0;
  std::vector<uint8_t> m_mac, m_btAddr, m_uid, m_imei, m_wifiMac;
  std::vector<uint8_t> m_customData;    // 382 bytes when present
  uint16_t m_customDataSize = 0;

  uint16_t m_firstDiskSize = 0, m_secondDiskSize = 0;
  int m_fullFirmware = 1;
  int m_sector3CrcFound = 0;
  uint16_t m_sector3CrcStored = 0;
  uint16_t m_savedSector3Crc = 0;
  // Where the custom data lie in sector 3 (from the old ID block or the backup).
  uint16_t m_customDataOffset = 0;
  uint16_t m_customDataLength = 0;
  BlockStateReport* m_blockStateReport = nullptr;
  std::array<uint8_t, kSectorBytes> m_savedSector3{};
  ProgressCallback m_progress;
  uint32_t m_jobKind = 0;
  int m_uidWritten = 0;
  int m_miscModifyMode = 0;
  int m_readBackCheckOff = 0;
  int m_dataBand = 0;
  DeviceCapability m_cap;
  int m_gpt = 0;
  std::string m_userDiskVolume, m_userDiskSource, m_secondDiskVolume, m_secondDiskSource;

  Rc4Key m_rc4Key = kDefaultIdbRc4Key;
  DeviceTiming m_timing;
  std::string m_lastError;
};

}  // namespace tessel
