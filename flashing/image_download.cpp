// Writing the package's partitions to a device in Loader mode and checking
// them by reading them back: the parameter copies or the GUID partition
// table, sparse images, and every other file byte for byte.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

#include "flashing/rk_android_device.h"
#include "image/gpt.h"
#include "image/le_bytes.h"
#include "image/parameter_file.h"
#include "image/sparse_image.h"
#include "image/update_image.h"
#include "support/log_file.h"

namespace tessel {

namespace {

constexpr uint32_t kFirst4Shift = 8192;   // sectors before LBA 0 with the First4Access capability
// The backup table occupies the last kGptBackupSectors sectors of the flash, so PartitionSectors
// and RKA_Gpt_Download both measure back from the flash size by this count.
constexpr uint32_t kGptBackupSectors = GptLayout::kBackupSectors;
constexpr uint64_t kGptBytes = GptLayout::kBufferSize;
// Equals kMiscPiece plus 64: the recovery command text starts 64 bytes into the second 16384-byte
// piece of "misc".
constexpr uint64_t kMiscTextOffset = 16448;
constexpr uint64_t kMiscPiece = 16384;

// Rounds up to whole sectors, so a partial tail still costs one sector; with a kSectorBytes of
// 512, 1000 bytes give 2 sectors and 1024 give 2.
uint32_t SectorsOf(uint64_t bytes) { return static_cast<uint32_t>((bytes + kSectorBytes - 1) / kSectorBytes); }

// The first piece of "user" when it starts with a FAT32 boot sector, whose
// sector counts follow the device's user area.
bool IsUserFatStart(const std::string& name, uint64_t pieceStart, const uint8_t* piece, size_t n) {
  // Only the piece at file offset 0 can match, so the check fires at most once per download or
  // check of "user".
  return name == "user" && pieceStart == 0 && n >= 3 && piece[0] == 0xEB && piece[1] == 0x58 && piece[2] == 0x90;
}

// The device as the sparse walk sees it: sectors by LBA.
class DeviceSink : public SectorSink {
 public:
  // Holds references to the device and its comm object, so the sink must not outlive the
  // CRKAndroidDevice it was built from.
  explicit DeviceSink(CRKAndroidDevice& device) : device_(device), comm_(*device.GetComm()), link_(device.GetLinkName()) {}

  int WriteSectors(uint32_t lba, uint32_t count, const uint8_t* data) override {
    return Split(lba, count, [&](uint32_t at, uint16_t n, size_t done) {
      return comm_.RKU_WriteLBA(link_, at, n, std::span<const uint8_t>(data + done, size_t{n} * kSectorBytes));
    });
  }
  int ReadSectors(uint32_t lba, uint32_t count, uint8_t* data) override {
    // Records where the latest read began; RKA_SparseFile_Check turns it back into a partition
    // offset when SparseCheck reports a mismatch.
    lastReadLba = lba;
    return Split(lba, count, [&](uint32_t at, uint16_t n, size_t done) {
      return comm_.RKU_ReadLBA(link_, at, n, std::span<uint8_t>(data + done, size_t{n} * kSectorBytes));
    });
  }
  bool EraseSectors(uint32_t lba, uint32_t count) override { return device_.ErasePartition(lba, count); }
  int ReadFlashSize(uint32_t& sectors) override {
    uint8_t info[512] = {};
    uint32_t length = 0;
    const int rc = comm_.RKU_ReadFlashInfo(link_, info, &length);
    // The first four bytes of the flash info reply, little-endian, are the flash size in sectors;
    // `sectors` is left untouched on failure.
    if (rc == kRkSuccess) sectors = le::Get32(info);
    return rc;
  }

  uint32_t lastReadLba = 0;

 private:
  // One command moves at most 32768 sectors.
  template <typename F>
  int Split(uint32_t lba, uint32_t count, F&& command) {
    size_t done = 0;
    while (count > 0) {
      // 0x8000 sectors fits the uint16_t count of one command; for example 70000 sectors go out as
      // 32768, 32768 and 4464, with `done` moving the data pointer by the bytes already sent.
      const uint32_t n = std::min<uint32_t>(count, 0x8000);
      const int rc = command(lba, static_cast<uint16_t>(n), done);
      if (rc != kRkSuccess) return rc;
      lba += n;
      count -= n;
      done += size_t{n} * kSectorBytes;
    }
    return kRkSuccess;
  }

  CRKAndroidDevice& device_;
  CRKComm& comm_;
  std::string link_;
};

}  // namespace

// --- Helpers -------------------------------------------------------------------------

uint32_t CRKAndroidDevice::StartLba(const FileEntry& entry) const {
  // The First4Access shift applies only to parameter-file layouts; with a GPT, flash addresses are
  // taken as they stand.
  return entry.FlashAddress() + (!m_gpt && m_cap.first4Access ? kFirst4Shift : 0);
}

// The partition of a file in sectors: its stored size, or for "the rest of the
// flash" the flash after the start (with a GPT, up to the backup table, which
// the partition must not overwrite).
bool CRKAndroidDevice::PartitionSectors(const FileEntry& entry, uint32_t startLba, const char* op,
                                        uint64_t& sectors) {
  // Asked for every file, also one with a size of its own: a device that no longer
  // answers is found before its partition is written.
  uint8_t info[512] = {};
  uint32_t length = 0;
  // The reply is needed only for the rest-of-flash case, but a failure still aborts every file.
  const int rc = m_comm->RKU_ReadFlashInfo(Link(), info, &length);
  if (rc != kRkSuccess) {
    Error("%s-->RKU_ReadFlashInfo err=%d \r\n", op, rc);
    return false;
  }
  if (entry.PartitionSectors() != kRestOfFlash) {
    sectors = entry.PartitionSectors();
    return true;
  }
  uint64_t end = le::Get32(info);
  // Clamps at zero rather than wrapping when the flash is smaller than the backup table.
  if (m_gpt) end = end > kGptBackupSectors ? end - kGptBackupSectors : 0;
  // Example without a GPT: a flash of 1,000,000 sectors and a start of 32768 leave 967,232
  // sectors; a start at or past the end gives 0, which the caller then rejects for any non-empty
  // file.
  sectors = end > startLba ? end - startLba : 0;
  return true;
}

void CRKAndroidDevice::ApplyContentChanges(const std::string& name, uint64_t pieceStart, uint8_t* piece,
                                           size_t n) const {
  // Writes the user-area size measured in RKA_File_Download into the FAT32 total-sector field at
  // 0x20 and again at 0xC20, the same field six sectors on; during a check this makes the expected
  // bytes match what was written.
  if (IsUserFatStart(name, pieceStart, piece, n)) {
    le::Put32(piece + 0x20, m_userAreaSize);
    le::Put32(piece + 0xC20, m_userAreaSize);
    return;
  }
  // Only the two modify modes are handled, and pieces must be whole multiples of 16384 bytes so
  // that byte 16384 of the file always lands in exactly one piece.
  if (name != "misc" || (m_miscModifyMode != 1 && m_miscModifyMode != 2) || PieceBytes() % kMiscPiece != 0) return;
  // Keeps only the piece holding file byte 16384: with 16384-byte pieces that is the one starting
  // at 16384 (text at piece+64); with 32768-byte pieces it is the one starting at 0 (text at
  // piece+16448).
  if (pieceStart > kMiscPiece || pieceStart + n <= kMiscPiece) return;
  static constexpr char kWipeAll[] = "recovery\n--wipe_all";   // and one zero byte
  static constexpr char kWipeData[] = "recovery\n--wipe_data";  // and four zero bytes
  uint8_t* at = piece + (kMiscTextOffset - pieceStart);
  if (m_miscModifyMode == 1) {
    // sizeof includes the terminating zero, so this copies the text plus one zero byte.
    std::memcpy(at, kWipeAll, sizeof kWipeAll);
  } else {
    std::memcpy(at, kWipeData, sizeof kWipeData);
    // Together with the terminator copied above, this leaves four zero bytes after the text.
    std::memset(at + sizeof kWipeData, 0, 3);
  }
}

// A comparison failed: the device may still be busy with what it received.
bool CRKAndroidDevice::BusyWaitAfterMismatch(const char* message, int64_t checked) {
  int failures = 0;
  bool reported = false;
  int state = kProgressFirst;
  // Polls until the device answers ready; each busy reply resets the failure count, and three
  // non-busy errors in a row end the wait. Both exits return false, so callers use it only for the
  // delay.
  for (;;) {
    uint32_t total = 0, current = 0;
    const int rc = m_comm->RKU_TestDeviceReady(Link(), &total, &current, 0);
    if (rc == kRkSuccess) {
      // The final progress report is sent only if a busy report was sent first, so the bad-block
      // progress is closed exactly when it was opened.
      if (reported) Progress(kProgressTagBadBlock, total, current, kProgressFinal);
      return false;
    }
    if (rc == kRkBusy) {
      Progress(kProgressTagBadBlock, total, current, state);
      state = kProgressMore;
      reported = true;
      failures = 0;
      Pause(m_timing.busyWaitMs);
      continue;
    }
    Error(message, checked, rc);
    Pause(m_timing.busyWaitMs);
    if (++failures >= 3) return false;
  }
}

void CRKAndroidDevice::NoteMismatch(const std::string& partition, uint64_t pieceStart, uint32_t pieceLba,
                                    const uint8_t* expected, const uint8_t* actual, size_t length) {
  size_t at = 0;
  while (at < length && expected[at] == actual[at]) ++at;
  // The LBA advances by whole sectors of the offset: a difference at byte 1300 of a piece read at
  // LBA L is recorded as file offset pieceStart+1300 and, with 512-byte sectors, LBA L+2.
  m_mismatch = ReadBackMismatch{partition, pieceStart + at, pieceLba + static_cast<uint32_t>(at / kSectorBytes)};
  Info("Read-back of %s differs at byte 0x%" PRIx64 " of the file (LBA 0x%x)", partition.c_str(),
       m_mismatch->offset, m_mismatch->lba);
  // Both dumps share one time prefix so the file and flash copies of the same piece can be paired.
  const std::string prefix = DumpTimePrefix();
  SaveDump(prefix + "file.bin", expected, length);
  SaveDump(prefix + "flash.bin", actual, length);
}

// --- Parameter copies ----------------------------------------------------------------

bool CRKAndroidDevice::RKA_Param_Download(const FileEntry& entry, DownloadProgress& state) {
  const std::vector<uint8_t>& data = m_image->ParameterData();
  const uint64_t length = std::min<uint64_t>(entry.Size(), data.size());
  // The partition holds eight equal copies; for example a 0x2000-sector partition gives copies
  // 0x400 sectors apart.
  const uint32_t stride = entry.PartitionSectors() / 8;
  // Shifted whenever First4Access is set; this path runs only when the parameter file is not a GPT
  // one.
  const uint32_t base = entry.FlashAddress() + (m_cap.first4Access ? kFirst4Shift : 0);
  for (uint32_t copy = 0; copy < 8; ++copy) {
    uint32_t lba = base + copy * stride;
    for (uint64_t written = 0; written < length;) {
      const uint64_t n = std::min<uint64_t>(length - written, PieceBytes());
      const uint32_t sectors = SectorsOf(n);
      const int rc = m_comm->RKU_WriteLBA(Link(), lba, static_cast<uint16_t>(sectors),
                                          std::span(data.data() + written, size_t{sectors} * kSectorBytes));
      if (rc != kRkSuccess) {
        Error("RKA_Param_Download-->RKU_WriteLBA failed,Written(%d),RetCode(%d)", static_cast<int>(written), rc);
        return false;
      }
      lba += sectors;
      written += n;
      // Progress counts every copy, matching the paramLength*8 added to the total in
      // DownloadImage.
      state.Advance(kProgressDownloadImage, n);
    }
  }
  return true;
}

bool CRKAndroidDevice::RKA_Param_Check(const FileEntry& entry, DownloadProgress& state) {
  const std::vector<uint8_t>& data = m_image->ParameterData();
  const uint64_t length = std::min<uint64_t>(entry.Size(), data.size());
  const uint32_t stride = entry.PartitionSectors() / 8;
  const uint32_t base = entry.FlashAddress() + (m_cap.first4Access ? kFirst4Shift : 0);
  std::vector<uint8_t> piece;
  try {
    piece.resize(PieceBytes());
  } catch (const std::bad_alloc&) {
    Error("RKA_Param_Check-->New ReadBuffer failed");
    return false;
  }
  for (uint32_t copy = 0; copy < 8; ++copy) {
    // Each copy is compared separately, so a fault in any one of the eight fails the check.
    uint32_t lba = base + copy * stride;
    for (uint64_t read = 0; read < length;) {
      const uint64_t n = std::min<uint64_t>(length - read, PieceBytes());
      const uint32_t sectors = SectorsOf(n);
      const int rc = m_comm->RKU_ReadLBA(Link(), lba, static_cast<uint16_t>(sectors),
                                         std::span(piece.data(), size_t{sectors} * kSectorBytes));
      if (rc != kRkSuccess) {
        Error("RKA_Param_Check-->RKU_ReadLBA failed,Read(%d),RetCode(%d)", static_cast<int>(read), rc);
        return false;
      }
      // Only the n file bytes are compared; the padding up to the sector boundary is ignored.
      if (std::memcmp(piece.data(), data.data() + read, n) != 0) {
        Error("RKA_Param_Check-->Memcmp failed,Read(%d)", static_cast<int>(read));
        BusyWaitAfterMismatch("RKA_Param_Check-->Memcmp-->RKU_TestDeviceReady failed,Read(%" PRId64 "),RetCode(%d)",
                              static_cast<int64_t>(read));
        // The "parameter" offset recorded is relative to the start of the failing copy, not to the
        // partition.
        NoteMismatch("parameter", read, lba, data.data() + read, piece.data(), n);
        return false;
      }
      lba += sectors;
      read += n;
      state.Advance(kProgressCheckImage, n);
    }
  }
  return true;
}

// --- GUID partition table ------------------------------------------------------------

bool CRKAndroidDevice::RKA_Gpt_Download(const FileEntry& entry, DownloadProgress& state) {
  try {
    // The buffer is kept in the object: RKA_Gpt_Check compares the flash against it, so the check
    // is meaningful only after this download in the same run.
    m_gptBuffer.assign(kGptBytes, 0);
  } catch (const std::bad_alloc&) {
    Error("RKA_Gpt_Download-->new memory failed,err=%d)", 12);
    return false;
  }
  // Taken by value because the trailing CRC is blanked below and the image's own data must stay as
  // it is.
  std::vector<uint8_t> parameter = m_image->ParameterData();
  const uint64_t length = std::min<uint64_t>(entry.Size(), parameter.size());
  if (length >= 4) std::memset(&parameter[length - 4], 0, 4);  // the stored CRC ends the text
  std::string text;
  PartitionList partitions;
  if (!ParameterTextFromData(parameter.data(), length, text) || !parse_parameter(text, partitions)) {
    Error("RKA_Gpt_Download-->parse_parameter failed)");
    return false;
  }
  uint8_t info[512] = {};
  uint32_t replyLength = 0;
  int rc = m_comm->RKU_ReadFlashInfo(Link(), info, &replyLength);
  if (rc != kRkSuccess) {
    Error("RKA_Gpt_Download-->RKU_ReadFlashInfo err=%d \r\n", rc);
    return false;
  }
  // The flash size in sectors sets where the backup table goes and is handed to BuildGpt as the
  // disk size.
  const uint32_t disk = le::Get32(info);
  UuidList uuids;
  ParseUuidLines(text, uuids);
  std::string why;
  if (!BuildGpt(m_gptBuffer.data(), partitions, uuids, disk, &why)) {
    Error("RKA_Gpt_Download-->build gpt failed,%s", why.c_str());
    return false;
  }
  // The buffer holds the primary table in its first kPrimarySectors sectors and the backup after
  // them; the backup is completed before either half is written.
  FinishBackupGpt(m_gptBuffer.data());
  const std::span<const uint8_t> gpt(m_gptBuffer);
  rc = m_comm->RKU_WriteLBA(Link(), 0, GptLayout::kPrimarySectors,
                            gpt.first(GptLayout::kPrimarySectors * kSectorBytes));
  if (rc != kRkSuccess) {
    Error("RKA_Gpt_Download-->write gpt master failed,RetCode(%d)", rc);
    return false;
  }
  // The backup ends on the last sector of the flash.
  rc = m_comm->RKU_WriteLBA(Link(), disk - kGptBackupSectors, kGptBackupSectors,
                            gpt.subspan(GptLayout::kPrimarySectors * kSectorBytes));
  if (rc != kRkSuccess) {
    Error("RKA_Gpt_Download-->write gpt backup failed,RetCode(%d)", rc);
    return false;
  }
  // Counts the GPT as one kGptBytes step, matching what DownloadImage adds to the total.
  state.Advance(kProgressDownloadImage, kGptBytes);
  return true;
}

bool CRKAndroidDevice::RKA_Gpt_Check(const FileEntry&, DownloadProgress& state) {
  std::vector<uint8_t> read;
  try {
    read.assign(GptLayout::kPrimarySectors * kSectorBytes, 0);
  } catch (const std::bad_alloc&) {
    Error("RKA_Gpt_Check-->New ReadBuffer failed,err=%d", 12);
    return false;
  }
  uint8_t info[512] = {};
  uint32_t replyLength = 0;
  int rc = m_comm->RKU_ReadFlashInfo(Link(), info, &replyLength);
  if (rc != kRkSuccess) {
    Error("RKA_Gpt_Check-->RKU_ReadFlashInfo err=%d \r\n", rc);
    return false;
  }
  const uint32_t disk = le::Get32(info);
  // An empty or wrong-sized buffer means no table was built in this run, and the check fails
  // without a message.
  if (m_gptBuffer.size() != kGptBytes) return false;
  struct Part {
    uint32_t lba, sectors;
    size_t at;
    const char* readFailed;
    const char* compareFailed;
  };
  // Each entry pairs an LBA range with the offset of the same bytes in m_gptBuffer: the primary at
  // LBA 0 against offset 0, and the backup at the flash end against the bytes after the primary.
  const Part parts[] = {
      {0, GptLayout::kPrimarySectors, 0, "RKA_Gpt_Download-->read gpt master failed,RetCode(%d)",
       "RKA_Gpt_Download-->compare gpt master failed"},
      {disk - kGptBackupSectors, kGptBackupSectors, GptLayout::kPrimarySectors * kSectorBytes,
       "RKA_Gpt_Download-->read gpt backup failed,RetCode(%d)", "RKA_Gpt_Download-->compare gpt backup failed"},
  };
  for (const Part& p : parts) {
    const size_t bytes = size_t{p.sectors} * kSectorBytes;
    // Both reads reuse one buffer sized for the primary table.
    rc = m_comm->RKU_ReadLBA(Link(), p.lba, static_cast<uint16_t>(p.sectors), std::span(read.data(), bytes));
    if (rc != kRkSuccess) {
      Error(p.readFailed, rc);
      return false;
    }
    if (std::memcmp(read.data(), &m_gptBuffer[p.at], bytes) != 0) {
      Error("%s", p.compareFailed);
      // Mismatches are recorded under "parameter", with the buffer offset as the file offset.
      NoteMismatch("parameter", p.at, p.lba, &m_gptBuffer[p.at], read.data(), bytes);
      return false;
    }
  }
  state.Advance(kProgressCheckImage, kGptBytes);
  return true;
}

// --- Plain files -----------------------------------------------------------------------

bool CRKAndroidDevice::RKA_File_Download(const FileEntry& entry, DownloadProgress& state) {
  const std::string name = entry.Name();
  const uint64_t size = entry.Size();
  const uint32_t start = StartLba(entry);
  uint64_t partition = 0;
  if (!PartitionSectors(entry, start, "RKA_File_Download", partition)) return false;
  // A rest-of-flash partition has already been resolved to its real sector count here, so an image
  // larger than the flash left after the start is refused.
  if (partition * kSectorBytes < size) {
    Error("RKA_File_Download-->imagesize is larger than partition ,partition=%s,image_size=%" PRIu64
          ",part_size=%" PRIu64,
          name.c_str(), size, partition * kSectorBytes);
    return false;
  }
  Info("Start to download %s,offset=0x%x,size=%" PRIu64, name.c_str(), start, size);
  // UBI images are written onto erased blocks; note that the stored partition size, possibly
  // kRestOfFlash, is passed rather than the resolved one.
  if (IsUBIImage(entry) && !EraseUBIRegion(start, entry.PartitionSectors())) {
    Error("RKA_File_Download-->EraseUBIRegion failed");
    return false;
  }
  std::vector<uint8_t> piece;
  try {
    piece.resize(PieceBytes());
  } catch (const std::bad_alloc&) {
    Error("RKA_File_Download-->New memory failed");
    return false;
  }
  const uint64_t dataOffset = m_image->DataOffset(entry);
  uint32_t lba = start;
  for (uint64_t offset = 0; offset < size;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(size - offset, piece.size()));
    const uint32_t sectors = SectorsOf(n);
    // Zeroes the tail of the last sector before reading, so the bytes past the file end are
    // written as zeros.
    std::memset(piece.data() + n, 0, size_t{sectors} * kSectorBytes - n);
    if (!m_image->GetData(dataOffset + offset, static_cast<uint32_t>(n), piece.data())) {
      Error("RKA_File_Download-->GetFileData failed");
      return false;
    }
    if (IsUserFatStart(name, offset, piece.data(), n)) {
      uint32_t end = 0;
      // Subcode 0xF9 makes the ready query report the end of the user area in `end`.
      const int rc = m_comm->RKU_TestDeviceReady(Link(), &end, nullptr, 0xF9);
      if (rc != kRkSuccess) {
        Error("RKA_File_Download-->Get user sectors failed,RetCode(%d)", rc);
        return false;
      }
      // Both 0 and all ones are taken as a device that gave no usable size.
      if (end == 0 || end == 0xFFFFFFFF) {
        Error("RKA_File_Download-->User size is wrong,value=0x%x", end);
        return false;
      }
      if (end <= start) {
        Error("RKA_File_Download-->Availabe total is smaller than user offset");
        return false;
      }
      // The user area runs from this partition's start to the reported end; for example an end of
      // 0x800000 and a start of 0x20000 give 0x7E0000 sectors.
      m_userAreaSize = end - start;
      // The image's own FAT32 total must be at least the device's user area, otherwise the
      // download stops before anything of "user" is written.
      if (le::Get32(piece.data() + 0x20) < m_userAreaSize) {
        Error("RKA_File_Download-->Original size is smaller than current user size");
        return false;
      }
    }
    // Runs after m_userAreaSize is set, so the first "user" piece carries the new size.
    ApplyContentChanges(name, offset, piece.data(), n);
    const int rc = m_comm->RKU_WriteLBA(Link(), lba, static_cast<uint16_t>(sectors),
                                        std::span(piece.data(), size_t{sectors} * kSectorBytes));
    if (rc != kRkSuccess) {
      Error("RKA_File_Download-->RKU_WriteLBA failed,Written(%" PRIu64 "),RetCode(%d)", offset, rc);
      return false;
    }
    // Pieces are contiguous on flash: the next piece starts right after the sectors just written.
    lba += sectors;
    offset += n;
    state.Advance(kProgressDownloadImage, n);
  }
  return true;
}

bool CRKAndroidDevice::RKA_File_Check(const FileEntry& entry, DownloadProgress& state) {
  const std::string name = entry.Name();
  const uint64_t size = entry.Size();
  const uint32_t start = StartLba(entry);
  Info("Start to check %s,offset=0x%x,size=%" PRIu64, name.c_str(), start, size);
  std::vector<uint8_t> device, expected;
  try {
    device.resize(PieceBytes());
    expected.resize(PieceBytes());
  } catch (const std::bad_alloc&) {
    Error("RKA_File_Check-->New memory failed");
    return false;
  }
  const uint64_t dataOffset = m_image->DataOffset(entry);
  uint32_t lba = start;
  for (uint64_t offset = 0; offset < size;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(size - offset, device.size()));
    const uint32_t sectors = SectorsOf(n);
    const int rc = m_comm->RKU_ReadLBA(Link(), lba, static_cast<uint16_t>(sectors),
                                       std::span(device.data(), size_t{sectors} * kSectorBytes));
    if (rc != kRkSuccess) {
      Error("RKA_File_Check-->RKU_ReadLBA failed,Read(%" PRIu64 "),RetCode(%d)", offset, rc);
      return false;
    }
    // The expected bytes come from the image again rather than from what was written, and go
    // through the same content changes so "user" and "misc" compare equal.
    if (!m_image->GetData(dataOffset + offset, static_cast<uint32_t>(n), expected.data())) {
      Error("RKA_File_Check-->GetFileData failed");
      return false;
    }
    ApplyContentChanges(name, offset, expected.data(), n);
    if (std::memcmp(device.data(), expected.data(), n) != 0) {
      Error("RKA_File_Check-->Memcmp failed,Read(%" PRId64 ")", static_cast<int64_t>(offset));
      BusyWaitAfterMismatch("RKA_File_Check-->Memcmp-->RKU_TestDeviceReady failed,Read(%" PRId64 "),RetCode(%d)",
                            static_cast<int64_t>(offset));
      NoteMismatch(name, offset, lba, expected.data(), device.data(), n);
      return false;
    }
    lba += sectors;
    offset += n;
    state.Advance(kProgressCheckImage, n);
  }
  return true;
}

// --- Sparse files -----------------------------------------------------------------------

bool CRKAndroidDevice::RKA_SparseFile_Download(const FileEntry& entry, DownloadProgress& state) {
  SparseWalk walk;
  walk.startLba = StartLba(entry);
  walk.partitionSectors = entry.PartitionSectors();
  // Only a GPT layout resolves the rest-of-flash size here; otherwise SparseDownload receives
  // kRestOfFlash as it stands.
  if (m_gpt && walk.partitionSectors == kRestOfFlash) {
    uint64_t sectors = 0;
    if (!PartitionSectors(entry, walk.startLba, "RKA_SparseFile_Download", sectors)) return false;
    // Capped one below kRestOfFlash so the resolved size cannot be read back as the rest-of-flash
    // marker and fits in 32 bits.
    walk.partitionSectors = static_cast<uint32_t>(std::min<uint64_t>(sectors, kRestOfFlash - 1));
  }
  walk.pieceBytes = PieceBytes();
  walk.layer = m_layerName;
  walk.log = m_log;
  walk.progress = &state;
  DeviceSink sink(*this);
  return SparseDownload(SparseSourceOf(*m_image, entry), sink, walk);
}

bool CRKAndroidDevice::RKA_SparseFile_Check(const FileEntry& entry, DownloadProgress& state) {
  SparseWalk walk;
  walk.startLba = StartLba(entry);
  walk.pieceBytes = PieceBytes();
  walk.layer = m_layerName;
  walk.log = m_log;
  walk.progress = &state;
  DeviceSink sink(*this);
  const std::string name = entry.Name();
  // Captures the sink and walk by reference; they live until SparseCheck returns, which is the
  // only time the callback can run.
  walk.dumpMismatch = [&](const uint8_t* expected, const uint8_t* actual, size_t length) {
    // The offset is within the unpacked partition, not the sparse file: a last read at LBA 0x8400
    // with a start of 0x8000 gives 0x400 sectors, which is 524288 bytes with 512-byte sectors.
    const uint64_t pieceStart = uint64_t{sink.lastReadLba - walk.startLba} * kSectorBytes;
    NoteMismatch(name, pieceStart, sink.lastReadLba, expected, actual, length);
  };
  return SparseCheck(SparseSourceOf(*m_image, entry), sink, walk);
}

// --- Erasing ------------------------------------------------------------------------------

// NOR takes erase requests of at most 1024 sectors, as in EraseEmmc: a larger
// one is refused and the sparse image never lands.
bool CRKAndroidDevice::ErasePartition(uint32_t startLba, uint32_t sectors) {
  // 0x8000 is the largest count that fits the uint16_t sector field of one command.
  const uint32_t chunk = m_nor ? 1024 : 0x8000;
  while (sectors > 0) {
    const uint32_t n = std::min<uint32_t>(sectors, chunk);
    const int rc = m_comm->RKU_EraseLBA(Link(), startLba, static_cast<uint16_t>(n));
    if (rc != kRkSuccess) {
      BareError("ERROR:ErasePartition-->erase partition failed,err=%d", rc);
      return false;
    }
    startLba += n;
    sectors -= n;
  }
  return true;
}

bool CRKAndroidDevice::IsUBIImage(const FileEntry& entry) {
  uint8_t head[4] = {};
  // A file shorter than four bytes is simply not UBI; no error is reported.
  if (entry.Size() < sizeof head) return false;  // too short to be one; nothing failed
  if (!m_image->GetData(m_image->DataOffset(entry), sizeof head, head)) {
    BareError("ERROR:IsUBIImage-->getdata failed");
    return false;
  }
  return std::memcmp(head, "UBI#", 4) == 0;
}

bool CRKAndroidDevice::EraseUBIRegion(uint32_t startLba, uint32_t sectors) {
  uint8_t id[5] = {};
  int rc = m_comm->RKU_ReadFlashID(Link(), 0, id);
  if (rc != kRkSuccess) {
    BareError("Error:EraseUBIRegion-->RKU_ReadFlashID failed,RetCode(%d)", rc);
    return false;
  }
  // eMMC needs no block erase, so the region counts as already prepared.
  if (std::memcmp(id, "EMMC", 4) == 0) return true;
  uint8_t info[512] = {};
  uint32_t length = 0;
  rc = m_comm->RKU_ReadFlashInfo(Link(), info, &length);
  if (rc != kRkSuccess) {
    BareError("Error:EraseUBIRegion-->RKU_ReadFlashInfo err=%d \r\n", rc);
    return false;
  }
  // The 16-bit value at offset 4 of the flash info is taken as the block size in sectors; zero
  // would make the divisions below meaningless.
  const uint32_t block = le::Get16(info + 4);
  if (block == 0) {
    BareError("Error:EraseUBIRegion-->RKU_ReadFlashInfo err=%d \r\n", kRkArgumentError);
    return false;
  }
  if (sectors == kRestOfFlash) {
    const uint64_t flash = le::Get32(info);
    // For the rest of the flash, the last four blocks are left untouched. Example: a flash of
    // 1,000,000 sectors, blocks of 256 and a start of 65536 keep 66560, leaving 933,440 sectors to
    // erase.
    const uint64_t keep = uint64_t{4} * block + startLba;
    sectors = flash > keep ? static_cast<uint32_t>(flash - keep) : 0;
  }
  // Rounds up to whole blocks: 933,440 sectors of 256 are 3646 blocks and 64 sectors, so 3647
  // blocks starting at block 256 are erased.
  const uint32_t blocks = sectors / block + (sectors % block != 0 ? 1 : 0);
  rc = EraseBlockBatches(0, startLba / block, blocks, kEraseForced);
  // A failed block is tolerated; only other errors stop the UBI download.
  if (rc != kRkSuccess && rc != kRkBlockFailed) {
    BareError("Error:EraseUBIRegion-->RKU_EraseBlock failed,RetCode(%d)", rc);
    return false;
  }
  return true;
}

// --- The whole download ---------------------------------------------------------------------

int CRKAndroidDevice::DownloadImage() {
  // Clears the previous run's recorded mismatch so only this run's is reported.
  m_mismatch.reset();
  std::vector<FileEntry> table;
  if (!m_image || !m_image->ReadFileTable(table)) {
    Error("DownloadImage-->GetData for header failed");
    return -1;
  }
  const size_t count = table.size();
  std::vector<uint8_t> sparse(count, 0);
  std::vector<uint64_t> sizes(count, 0);
  // If several entries are named "parameter", the last one is the one written.
  int parameter = -1;
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    const FileEntry& e = table[i];
    if (!e.HasFlashAddress()) continue;
    if (e.Name() == "parameter") {
      parameter = static_cast<int>(i);
      continue;
    }
    if (IsSparseImage(*m_image, e, m_log)) {
      sparse[i] = 1;
      sizes[i] = GetSparseSize(*m_image, e, m_log);
      // All ones is GetSparseSize's failure value; a valid size stops the whole download from
      // starting.
      if (sizes[i] == ~uint64_t{0}) {
        Error("DownloadImage-->get sparse size failed,file=%s", e.Name().c_str());
        return -14;
      }
    } else {
      sizes[i] = e.Size();
    }
    // The parameter file is left out here; its share is added below once its layout is known.
    total += sizes[i];
  }
  if (parameter < 0) {
    Error("DownloadImage-->No Found Parameter file");
    return -3;
  }
  FileEntry& param = table[static_cast<size_t>(parameter)];
  const uint64_t paramLength = param.Size();
  // The parameter's form picks the whole layout: a GPT layout disables the First4Access shift for
  // every file.
  m_gpt = IsGptParameter(*m_image, param) ? 1 : 0;
  if (m_gpt) {
    if (!m_cap.directLba) {
      Error("DownloadImage-->device did not support directLBA to write gpt");
      return -14;
    }
    total += kGptBytes;
  } else {
    if (!CheckParamPartSize(*m_image, param, paramLength, m_log, m_layerName)) {
      Error("DownloadImage-->CheckParamPartSize failed");
      return -13;
    }
    // Eight copies are written, each adding the full length to the progress.
    total += paramLength * 8;
  }

  if (m_dataBand >= 1 && m_dataBand <= 6) {
    // A configured band of 1 to 6 overrides the device, giving 2 to 64.
    m_band = 1u << m_dataBand;
  } else {
    uint32_t ready = 0, exponent = 0;
    const int rc = m_comm->RKU_TestDeviceReady(Link(), &ready, &exponent, 0);
    if (rc != kRkSuccess) {
      Error("DownloadImage-->RKU_TestDeviceReady failed,Err=%d", rc);
      return -11;
    }
    // Pieces above 1 MiB (exponent 6) are more than a command can carry safely.
    if (exponent > 6) Info("DownloadImage-->band exponent %u taken as 6", exponent);
    // The device-reported exponent is capped at 6; for example an exponent of 9 gives a band of
    // 64, not 512.
    m_band = 1u << std::min<uint32_t>(exponent, 6);
  }
  ReadCapability();
  if (!GetFlashInfo()) {
    Error("DownloadImage-->GetFlashInfo failed");
    return -15;
  }
  Info("Start download image,total=%" PRIu64 ",band=%d,DirectLBA=%d,First4Access=%d,Gpt=%d", total,
       static_cast<int>(m_band), m_cap.directLba ? 1 : 0, m_cap.first4Access ? 1 : 0, m_gpt);

  DownloadProgress state;
  state.total = total;
  state.callback = [this](int step, uint64_t all, uint64_t done, int callState) {
    Progress(step, all, done, callState);
  };
  // One walk over the table per phase: the download, then the check.
  struct Phase {
    bool download;
    const char *gptFailed, *paramFailed, *fileFailed;
    int parameterCode, fileCode, step;
  };
  static constexpr Phase kDownload{true, "DownloadImage-->RKA_Gpt_Download failed",
                                   "DownloadImage-->RKA_Param_Download failed",
                                   "DownloadImage-->RKA_File_Download failed(%s)", -4, -5, kProgressDownloadImage};
  static constexpr Phase kCheck{false, "DownloadImage-->RKA_Gpt_Check failed", "DownloadImage-->RKA_Param_Check failed",
                                "DownloadImage-->RKA_File_Check failed(%s)", -6, -7, kProgressCheckImage};
  const auto parameterStep = [&](const Phase& p, const FileEntry& e) {
    if (m_gpt) return p.download ? RKA_Gpt_Download(e, state) : RKA_Gpt_Check(e, state);
    return p.download ? RKA_Param_Download(e, state) : RKA_Param_Check(e, state);
  };
  const auto fileStep = [&](const Phase& p, const FileEntry& e, bool isSparse) {
    if (isSparse) return p.download ? RKA_SparseFile_Download(e, state) : RKA_SparseFile_Check(e, state);
    return p.download ? RKA_File_Download(e, state) : RKA_File_Check(e, state);
  };
  // The download phase covers every file before the check phase reads any back; with the read-back
  // check turned off, the run ends after the download.
  for (const Phase* phase : {&kDownload, &kCheck}) {
    if (phase == &kCheck && m_readBackCheckOff) return 0;
    // Progress restarts for each phase against the same total.
    state.Reset();
    for (size_t i = 0; i < count; ++i) {
      const FileEntry& e = table[i];
      if (!e.HasFlashAddress()) continue;
      // The parameter step keeps its place in the table order, so files listed before it are
      // written first.
      if (static_cast<int>(i) == parameter) {
        if (!parameterStep(*phase, e)) {
          Error("%s", m_gpt ? phase->gptFailed : phase->paramFailed);
          return phase->parameterCode;
        }
      } else if (sizes[i] != 0 && !fileStep(*phase, e, sparse[i] != 0)) {
        Error(phase->fileFailed, e.Name().c_str());
        return phase->fileCode;
      }
    }
    // The final report for a phase is sent only when the counted bytes reached the planned total.
    if (state.done >= total) Progress(phase->step, total, state.done, kProgressFinal);
  }
  return 0;
}

}  // namespace tessel
