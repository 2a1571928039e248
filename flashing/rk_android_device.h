#pragma once
// CRKAndroidDevice: the device class of current chips. It sends the loader to
// a device in Maskrom mode, builds the ID block from the package's loader and
// places its copies (raw NAND with spare bytes and BCH parity, or by LBA),
// writes and verifies the partitions, and reads and writes the device records
// kept in sector 3 of the ID block.
#include <array>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "flashing/rk_device.h"
#include "image/image_layout.h"
#include "image/sector_sink.h"

namespace tessel {

class UpdateImage;

// Where a read-back first differed from what was written.
struct ReadBackMismatch {
  std::string partition;   // package file name ("parameter" for the parameter copies or the GPT)
  uint64_t offset = 0;     // byte offset inside that file (expanded image for sparse files)
  uint32_t lba = 0;        // device sector of that byte
};

// Codes a device-record writer returns for its common steps: reading the ID
// block (direct LBA, NAND), its check, the direct write, the spare bytes, the
// NAND write, a copy beyond the reserved blocks, the attempts used up.
struct RecordWriteCodes {
  int getAll, getIdb, check, direct, spare, write, beyond, attempts;
};

class CRKAndroidDevice : public CRKDevice {
 public:
  explicit CRKAndroidDevice(const DeviceDescriptor& descriptor);
  ~CRKAndroidDevice() override;

  // --- Virtual operations -------------------------------------------------------
  int DownloadBoot() override;
  int DownloadIDBlock(int& writtenByLba) override;
  int DownloadImage() override;
  int PrepareIDB(int& blankDevice) override;
  int BufferWriteBack() override;
  bool ReadCapability() override;
  int EraseIDB() override;
  int EraseAllBlocks() override;
  int ReadSN() override;
  int WriteSN() override;
  int ReadMac() override;
  int WriteMac() override;
  int ReadWifi() override;
  int WriteWifi() override;
  int ReadImei() override;
  int WriteImei() override;
  int ReadBTAddr() override;
  int WriteBTAddr() override;
  int GetOldDiskSize() override;
  int GetBlocksState() override;
  int ReadUID() override;
  int ReadCustomData() override;
  int WriteCustomData() override;
  int ReadAllInfo() override;
  int WriteAllInfo() override;
  int ClearAllInfo() override;
  bool FindBackupSector3() override;
  bool FindBackupBuffer() override;
  bool FindAllIDB() override;
  int FindIDBlock(int firstEntry, int& block) override;
  bool ReserveIDBlock(int firstEntry, int firstCopy) override;
  bool RelocateIDBlock(int copy) override;
  int MakeSector0(uint8_t* sector) override;
  void MakeSector1(uint8_t* sector) override;
  bool MakeSector2(uint8_t* sector) override;
  bool MakeSector3(uint8_t* sector) override;
  int MakeIDBlockData(std::span<uint8_t> out) override;
  int MakeSpareData(const uint8_t* data, uint32_t sectors, uint8_t* spare) override;
  int WriteIDBlock(const uint8_t* data, const uint8_t* spare, uint32_t sectors, bool eraseFirst) override;
  virtual int MakeNewIDBlockData(std::span<uint8_t> out);  // slot 39

  // --- Loader download ------------------------------------------------------------
  // Sends one entry as vendor request 0x471 or 0x472 (code kVendorRequest471Code
  // or kVendorRequest472Code): the data, a zero byte when the size is 4095 mod
  // 4096, the CRC16 high byte first, in pieces of 4096 bytes.
  // Older generations frame the entry their own way.
  virtual bool Boot_VendorRequest(RkHandle* handle, uint32_t code, const uint8_t* data, uint32_t size);

  // --- ID block ---------------------------------------------------------------------
  bool CalcIDBCount(bool fromLoader);
  bool GetLoaderSize();
  bool GetLoaderDataSize();
  bool GetLoaderHeadSize();
  // Reads 1024 sectors of the first direct-LBA copy whose tags match into
  // `buffer` (512 KiB), as stored (scrambled).
  bool GetOldIDBAll(std::span<uint8_t> buffer);
  bool GetOldIDBData();
  bool GetOldSectorData();
  bool GetWriteBackData(int copies, uint8_t* buffer) { return GetIDBData(copies, buffer, 4); }
  // 0, or -1 memory, -2 building, -3 writing (also: no copy fits).
  int WriteIDBWithDirect(std::span<const uint8_t> ready = {});
  int EraseDirectLBABlock(uint32_t firstBlock, uint32_t count);
  // Checks an ID block whose sectors 0-3 are plain (descrambled).
  virtual bool CheckIDBData(std::span<const uint8_t> idb, bool checkLoader);
  bool ExportNoIDBData();
  // The blocks EraseIDB erases from block 0 (logged): the reserved count of
  // the ID block found, else 50.
  int IdbEraseCount();

  // --- Partition download -----------------------------------------------------------
  bool RKA_Param_Download(const FileEntry& entry, DownloadProgress& state);
  bool RKA_Param_Check(const FileEntry& entry, DownloadProgress& state);
  bool RKA_Gpt_Download(const FileEntry& entry, DownloadProgress& state);
  bool RKA_Gpt_Check(const FileEntry& entry, DownloadProgress& state);
  bool RKA_File_Download(const FileEntry& entry, DownloadProgress& state);
  bool RKA_File_Check(const FileEntry& entry, DownloadProgress& state);
  bool RKA_SparseFile_Download(const FileEntry& entry, DownloadProgress& state);
  bool RKA_SparseFile_Check(const FileEntry& entry, DownloadProgress& state);
  bool ErasePartition(uint32_t startLba, uint32_t sectors);
  bool EraseUBIRegion(uint32_t startLba, uint32_t sectors);
  bool IsUBIImage(const FileEntry& entry);

  // --- State for callers and tests ------------------------------------------------------
  int GetIdbCopiesFound() const { return m_idbCopies; }
  int GetIdbGrowth() const { return m_idbGrowth; }
  uint32_t GetTransferBand() const { return m_band; }
  uint32_t GetFlashBootSectors() const { return m_bootSectors; }
  uint32_t GetFlashDataSectors() const { return m_dataSectors; }
  uint32_t GetFlashHeadSectors() const { return m_headSectors; }
  uint32_t GetUserAreaSize() const { return m_userAreaSize; }
  // Old sectors 0-3 of the ID block found on the device (0, 2 and 3 plain);
  // empty when none was read.
  const std::vector<uint8_t>& GetOldSector(int index) const { return m_oldSector[static_cast<size_t>(index)]; }
  // The first difference of the last failed read-back.
  const std::optional<ReadBackMismatch>& LastMismatch() const { return m_mismatch; }

 protected:
  struct Placement;

  // What CheckIDBData found wrong; `computed` and `stored` are the two values
  // that differ. Logs the failure.
  enum class IdbCheck { kSector0, kSector1, kBootCode, kSector3 };
  virtual void CheckIDBFailed(IdbCheck what, uint32_t computed, uint32_t stored);
  // Sectors from the first block-aligned direct-LBA copy on that copies may fill.
  virtual uint32_t AlignedCopyArea(uint32_t sectorsPerBlock) const;
  // PrepareIDB in parts: the chip-select listing (0, or -2 without chip
  // select 1), then the search for the old ID block and the reservation.
  int ListChipSelects();
  // Job kinds 1, 2 and 20 rewrite the ID block with the package's loader.
  static bool IsRewriteWithNewLoader(uint32_t jobKind);
  int PrepareFoundIDB(int& blankDevice);
  // On raw NAND: the block map, the copies on the device and the records of
  // the ID block found (or of the sector-3 backup); 0, -5, -20 or -1.
  int FindOldIDB();
  // The four header sectors of a copy as GetWriteBackData read them, plain.
  using HeaderSectors = std::array<std::array<uint8_t, kSectorBytes>, 4>;
  virtual void PlainHeaders(const uint8_t* units, HeaderSectors& out) const;
  // Sector headers 0-3 of a new ID block into `out`, sector 2 with the CRCs of
  // sectors 0, 1 and 3 also into `s2` (its loader CRC is still to come); the
  // code of the first sector that could not be made (0: sector 0 cannot fail).
  struct HeaderCodes {
    int sector0, sector2, sector3;
  };
  int MakeHeaderSectors(std::span<uint8_t> out, uint8_t* s2, const HeaderCodes& codes);
  // The raw NAND part of DownloadIDBlock: builds and writes the ID block at
  // most `attempts` times while copies move; `afterWrite` (0 or a code) runs
  // once the copies are written and verified.
  int DownloadIdbToNand(int attempts, const std::function<int()>& afterWrite);
  // The sector-3 backup as it is written to one of the blocks 5-9: raw
  // sector units and their number.
  virtual std::vector<uint8_t> BackupUnits(uint16_t& sectors);

  // ID-block helpers.
  bool EntrySize(const char* name, uint32_t& bytes, uint32_t& sectors);
  // A loader entry an ID block is built from: its name, its name in failure
  // lines, and where its data go.
  struct LoaderPiece {
    const char* name;
    const char* label;
    std::vector<uint8_t>& data;
  };
  // The image and the loader entries of an ID block, in order: 0, or -1
  // without image ("<caller>-->Image is invalid"), and for the i-th entry
  // -(2 + 2i) when the loader has none ("<caller>-->Get <label> Entry
  // failed"), -(3 + 2i) when its data cannot be read ("... Data failed").
  int FetchLoaderPieces(const char* caller, std::initializer_list<LoaderPiece> pieces);
  // The extended flash information copied into `out` at its offset, as far as it fits.
  void CopyExtFlashInfo(std::span<uint8_t> out) const;
  uint32_t OldIdbLength(uint16_t* extOffset, uint16_t* extSectors) const;
  void Descramble(uint8_t* sector) const;
  bool TagsMatch(const uint8_t* sector0Plain, const uint8_t* sector1) const;
  bool DirectPlacement(uint32_t length, Placement& out);
  int WriteCopyRuns(const uint8_t* data, const uint8_t* spare, uint32_t sectors, int copy);
  int FailCopy(int copy, const char* eraseMessage, int eraseCode, int failCode);
  std::vector<uint8_t> BackupRecord() const;
  bool TakeBackupRecord(const uint8_t* first, const uint8_t* second, const char* op);
  void ConvertOldBackup(const uint8_t* backup, const char* op);

  // Records.
  int RecordsPresent(const char* op);
  // False (logged as op's "SN Size is Wrong") for a serial number of length 0 or above 60.
  bool SerialNumberFits(const char* op);
  int ReadRecord(const char* op, size_t lengthOffset, size_t dataOffset, size_t size, std::vector<uint8_t>& out,
                 const char* sizeMessage);
  // The read-modify-write of every record writer; `change` edits sectors 2 and 3.
  virtual int WriteRecords(const char* op, const RecordWriteCodes& codes,
                           const std::function<void(uint8_t* s2, uint8_t* s3)>& change);
  // Checks an ID block read back (header sectors plain; false logged) and
  // makes the change, then sector 3's CRC and the upgrade counter (sector 1
  // at `upgradeCountAt`) follow it.
  bool CheckAndChange(const char* op, std::vector<uint8_t>& block, size_t upgradeCountAt,
                      const std::function<void(uint8_t* s2, uint8_t* s3)>& change);
  int WriteFixedRecord(const char* op, const char* missing, size_t lengthAt, size_t dataAt,
                       const std::vector<uint8_t>& field, size_t size);
  // The records WriteAllInfo writes into sector 3: those the device holds.
  void PutAllRecords(uint8_t* sector3, bool wifiAndImei) const;
  // WriteCustomData's checks of the record buffer (0, -4 or -5, logged) and the
  // custom data's place taken from it; then the custom-data fields of sector 2.
  int TakeCustomDataPlace();
  void PutCustomDataFields(uint8_t* sector2) const;
  // The raw NAND write of a record writer's ID block of `sectors`: at most
  // three attempts while copies move; `toggleRc4` scrambles and descrambles
  // the header sectors.
  int WriteRecordsBack(const char* op, const RecordWriteCodes& codes, std::vector<uint8_t>& block,
                       std::vector<uint8_t>& spare, uint32_t sectors, const std::function<void()>& toggleRc4);

  // Partition download helpers.
  uint32_t StartLba(const FileEntry& entry) const;
  bool PartitionSectors(const FileEntry& entry, uint32_t startLba, const char* op, uint64_t& sectors);
  // `name` is the file's name, taken once per file rather than per piece.
  void ApplyContentChanges(const std::string& name, uint64_t pieceStart, uint8_t* piece, size_t n) const;
  // message takes the checked bytes as %" PRId64 " and the result code as %d.
  bool BusyWaitAfterMismatch(const char* message, int64_t checked);
  void NoteMismatch(const std::string& partition, uint64_t pieceStart, uint32_t pieceLba, const uint8_t* expected,
                    const uint8_t* actual, size_t length);
  uint32_t PieceBytes() const { return m_band * 16 * 1024; }

  // Loader entry sizes (bytes) and their lengths in sectors.
  uint32_t m_bootSize = 0, m_dataSize = 0, m_headSize = 0;
  uint32_t m_bootSectors = 0, m_dataSectors = 0, m_headSectors = 0;
  int m_idbCopies = 0;
  int m_idbGrowth = 0;
  std::array<std::vector<uint8_t>, 4> m_oldSector;
  uint32_t m_band = 1;
  uint32_t m_userAreaSize = 0;
  std::vector<uint8_t> m_gptBuffer;
  std::optional<ReadBackMismatch> m_mismatch;
};

}  // namespace tessel
