#include "app/demo_data.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "flashing/rk_device.h"
#include "image/le_bytes.h"
#include "image/parameter_file.h"
#include "image/update_image.h"
#include "rockusb/rk_comm.h"
#include "support/ini_file.h"
#include "support/log_file.h"
#include "support/path_util.h"
#include "support/random_access_file.h"
#include "support/text_util.h"

namespace tessel {

namespace {

constexpr uint64_t kProgressStepBytes = 0x100000;
constexpr uint32_t kMaxBandExponent = 6;
constexpr uint8_t kUserAreaEndSubCode = 0xF9;
constexpr size_t kFatTotalSectorsAt = 0x20;
constexpr size_t kBackupFatTotalSectorsAt = 0xC20;

// Reads up to `length` bytes at `offset`; the count read, or -1 with errno.
int64_t ReadSome(const ReadOnlyFile& file, uint64_t offset, uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(file.Fd(), buffer + done, length - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

bool ReadDemoHeader(const ReadOnlyFile& file, DemoImageHeader& header) {
  uint8_t bytes[DemoImageHeader::kSize];
  return file.ReadAt(0, bytes, sizeof bytes) && DemoImageHeader::Decode(bytes, header);
}

// One pass over files written to or read from the device in pieces, with its
// byte count and progress reports shared by every file of the pass.
class PiecePass {
 public:
  PiecePass(const ExtrasTarget& t, const char* op, int kind, uint64_t total, uint8_t subCode, uint32_t pieceSectors,
            bool check)
      : t_(t),
        op_(op),
        kind_(kind),
        total_(total),
        subCode_(subCode),
        pieceSectors_(pieceSectors),
        check_(check),
        buffer_(size_t{pieceSectors} * kSectorBytes),
        readBack_(check ? buffer_.size() : 0) {}

  // Writes (or checks) `size` bytes of `file` from `fileOffset` at `lba`.
  // firstPiece(piece, lba) sees the first piece before it is written or
  // compared; false from it ends the pass.
  template <typename FirstPieceFn>
  bool Run(const ReadOnlyFile& file, uint64_t fileOffset, uint64_t size, uint32_t lba, FirstPieceFn firstPiece) {
    const char* layer = t_.layer.c_str();
    const std::string link = t_.device.GetLinkName();
    for (uint64_t at = 0; at < size;) {
      std::fill(buffer_.begin(), buffer_.end(), 0);
      const auto n = static_cast<size_t>(std::min<uint64_t>(size - at, buffer_.size()));
      const auto sectors =
          static_cast<uint16_t>(n == buffer_.size() ? pieceSectors_ : (n + kSectorBytes - 1) / kSectorBytes);
      const int64_t got = ReadSome(file, fileOffset + at, buffer_.data(), n);
      if (got != static_cast<int64_t>(n)) {
        ExtrasLine(t_, "Layer<%s> ERROR:%s-->Read data from file failed in %s file,err=%d,read=%d,ret=%d", layer, op_,
                   check_ ? "check" : "write", got < 0 ? errno : 0, static_cast<int>(n), static_cast<int>(got));
        return false;
      }
      if (uint64_t{lba} + sectors > uint64_t{UINT32_MAX} + 1) {
        ExtrasLine(t_, "Layer<%s> ERROR:%s-->sector 0x%x is beyond the device's range", layer, op_, lba);
        return false;
      }
      if (at == 0 && !firstPiece(buffer_.data(), lba)) return false;
      const size_t bytes = size_t{sectors} * kSectorBytes;
      if (!check_) {
        const int rc =
            t_.comm.RKU_WriteLBA(link, lba, sectors, std::span<const uint8_t>(buffer_.data(), bytes), subCode_);
        if (rc != kRkSuccess) {
          ExtrasLine(t_, "Layer<%s> ERROR:%s-->RKU_WriteLBA failed,Written(%" PRIu64 "),RetCode(%d)", layer, op_, done_,
                     rc);
          return false;
        }
      } else {
        std::fill(readBack_.begin(), readBack_.end(), 0);
        const int rc = t_.comm.RKU_ReadLBA(link, lba, sectors, std::span<uint8_t>(readBack_.data(), bytes), subCode_);
        if (rc != kRkSuccess) {
          ExtrasLine(t_, "Layer<%s> ERROR:%s-->RKU_ReadLBA failed,Read(%" PRIu64 "),RetCode(%d)", layer, op_, done_,
                     rc);
          return false;
        }
      }
      done_ += n;
      at += n;
      lba += sectors;
      if (check_ && std::memcmp(buffer_.data(), readBack_.data(), n) != 0) {
        ExtrasLine(t_, "Layer<%s> ERROR:%s-->memcmp failed,Checked(%" PRIu64 "K)", layer, op_, done_ / 1024);
        SaveMismatchDumps(t_, buffer_.data(), readBack_.data(), buffer_.size());
        return false;
      }
      sinceReport_ += n;
      if (sinceReport_ >= kProgressStepBytes) {
        Report(reported_ ? kProgressMore : kProgressFirst);
        reported_ = true;
        sinceReport_ -= kProgressStepBytes;
      }
    }
    return true;
  }

  void Finish() { Report(kProgressFinal); }

 private:
  void Report(int state) {
    if (t_.progress) t_.progress(t_.device.LayerId(), kind_, total_, done_, state);
  }

  const ExtrasTarget& t_;
  const char* op_;
  int kind_;
  uint64_t total_;
  uint8_t subCode_;
  uint32_t pieceSectors_;
  bool check_;
  std::vector<uint8_t> buffer_, readBack_;
  uint64_t done_ = 0;
  uint64_t sinceReport_ = 0;
  bool reported_ = false;
};

// The piece size in sectors, base << the device's band exponent (at most 6).
bool PieceSectors(const ExtrasTarget& t, const char* op, uint32_t base, uint32_t& sectors) {
  uint32_t total = 0, current = 0;
  const int rc = t.comm.RKU_TestDeviceReady(t.device.GetLinkName(), &total, &current, 0);
  if (rc != kRkSuccess) {
    ExtrasLine(t, "Layer<%s> ERROR:%s-->RKU_TestDeviceReady failed,err=%d", t.layer.c_str(), op, rc);
    return false;
  }
  sectors = base << std::min(current, kMaxBandExponent);
  return true;
}

}  // namespace

bool DemoImageHeader::Decode(const uint8_t* bytes, DemoImageHeader& out) {
  if (!le::HasTag(bytes, "DEMO")) return false;
  out.kind = bytes[kKindAt];
  out.partition = le::GetText(&bytes[kPartitionAt], kPartitionField);
  out.verify = le::Get32(&bytes[kVerifyAt]);
  out.dataSize = le::Get64(&bytes[kDataSizeAt]);
  return true;
}

void DemoImageHeader::Encode(uint8_t* bytes) const {
  std::memset(bytes, 0, kSize);
  std::memcpy(bytes, "DEMO", 4);
  bytes[kKindAt] = kind;
  le::PutText(&bytes[kPartitionAt], kPartitionField - 1, partition);
  le::Put32(&bytes[kVerifyAt], verify);
  le::Put64(&bytes[kDataSizeAt], dataSize);
}

bool LoadDemoConfigFile(const std::string& path, DemoConfig& out, LogFile* log) {
  out = DemoConfig{};
  if (PathKind(path) != kPathFile) {
    if (log) log->Record("LoadDemoConfigFile-->PathFileExists failed");
    return false;
  }
  IniFile ini;
  if (!ini.Load(path, false)) {
    if (log) log->Record("LoadDemoConfigFile-->Load file failed");
    return false;
  }
  const IniSection* demo = ini.GetSection("Demo");
  if (demo == nullptr) {
    if (log) log->Record("LoadDemoConfigFile-->GetSection Demo failed");
    return false;
  }
  const int count = TextToInt(demo->GetKeyValue("Count"));
  if (count < 1) {
    if (log) log->Record("LoadDemoConfigFile-->GetKeyValue Count failed");
    return false;
  }
  DemoConfig config;
  config.verify = !EqualsNoCase(demo->GetKeyValue("NoCheck"), "TRUE");
  // Relative paths are taken from the configuration's own folder, not from
  // wherever the program happened to be started.
  const std::string slashed = PathWithForwardSlashes(path);
  const std::string folder = slashed.substr(0, slashed.size() - PathFileName(slashed).size());
  for (int i = 1; i <= count; ++i) {
    DemoFileEntry entry;
    entry.path = PathWithForwardSlashes(demo->GetKeyValue(StringPrintf("File_%d_Path", i)));
    if (!entry.path.empty() && entry.path[0] != '/') entry.path = folder + entry.path;
    if (entry.path.empty() || PathKind(entry.path) != kPathFile || !FileSize64(entry.path, entry.size)) {
      if (log) log->Record("LoadDemoConfigFile-->PathFileExists %s failed", entry.path.c_str());
      return false;
    }
    entry.firstSector = TextToUnsigned(demo->GetKeyValue(StringPrintf("File_%d_Offset", i)), 0);
    config.totalSize += entry.size;
    config.entries.push_back(std::move(entry));
  }
  out = std::move(config);
  return true;
}

bool IsDemoImage(const std::string& path) {
  ReadOnlyFile file;
  DemoImageHeader header;
  return file.Open(path) && ReadDemoHeader(file, header);
}

bool CheckDemoImageDownload(const std::string& demoPath, const UpdateImage& image, uint32_t& first, uint32_t& count,
                            LogFile* log) {
  ReadOnlyFile file;
  DemoImageHeader header;
  if (!file.Open(demoPath) || !ReadDemoHeader(file, header)) return false;
  if (!IsPlainPartitionName(header.partition)) {
    if (log) log->Record("Error:CheckDemoImageDownload-->bad partition name in the demo header");
    return false;
  }
  if (!GetPartitionInfo(image, header.partition, first, count, log)) {
    if (log) log->Record("Error:CheckDemoImageDownload-->GetPartitionInfo failed");
    return false;
  }
  if (count != kRestOfFlash && uint64_t{count} * kSectorBytes < header.dataSize) {
    if (log) log->Record("Error:CheckDemoImageDownload-->Demo is larger than partition");
    return false;
  }
  // Found now rather than after half of the partition was written.
  if (header.dataSize > file.Size() - DemoImageHeader::kSize) {
    if (log) log->Record("Error:CheckDemoImageDownload-->Demo file is shorter than its data size");
    return false;
  }
  return true;
}

bool DownloadDemoImage(const ExtrasTarget& target, const UpdateImage& image, const std::string& demoPath,
                       uint32_t first) {
  const char* layer = target.layer.c_str();
  const char* path = demoPath.c_str();
  ReadOnlyFile file;
  if (!file.Open(demoPath)) {
    ExtrasLine(target, "Layer<%s> ERROR:DownloadDemoImage-->open %s failed,err=%d", layer, path, errno);
    return false;
  }
  DemoImageHeader header;
  if (!ReadDemoHeader(file, header)) {
    ExtrasLine(target, "Layer<%s> ERROR:DownloadDemoImage-->read %s failed,err=%d", layer, path, errno);
    return false;
  }
  const bool user = EqualsNoCase(header.partition, "user");
  uint32_t start = 0;
  if (!DeviceLba(target.device, first, start)) {
    ExtrasLine(target, "Layer<%s> ERROR:DownloadDemoImage-->sector 0x%x is beyond the device's range", layer, first);
    return false;
  }
  ExtrasLine(target, "Layer<%s> INFO:Start to download demo,offset=0x%x,size=%" PRIu64, layer, start, header.dataSize);
  uint32_t pieceSectors = 0;
  if (!PieceSectors(target, "DownloadDemoImage", 16, pieceSectors)) return false;

  // The FAT32 sector counts of a "user" image follow the device's user area:
  // S sectors from the start to its end.
  uint32_t userSectors = 0;
  auto setUserSectors = [&](uint8_t* piece) {
    le::Put32(piece + kFatTotalSectorsAt, userSectors);
    le::Put32(piece + kBackupFatTotalSectorsAt, userSectors);
  };
  auto askUserArea = [&](uint8_t* piece, uint32_t lba) {
    if (!user) return true;
    uint32_t end = 0;
    const int rc = target.comm.RKU_TestDeviceReady(target.device.GetLinkName(), &end, nullptr, kUserAreaEndSubCode);
    if (rc != kRkSuccess) {
      ExtrasLine(target, "<LAYER %s> ERROR:DownloadDemoImage-->Get user sectors failed,RetCode(%d)", layer, rc);
      return false;
    }
    if (end == 0 || end == 0xFFFFFFFF || end <= lba) {
      ExtrasLine(target, "Layer<%s> ERROR:DownloadDemoImage-->user area end 0x%x is not past the demo start 0x%x",
                 layer, end, lba);
      return false;
    }
    userSectors = end - lba;
    const uint32_t fatSectors = le::Get32(piece + kFatTotalSectorsAt);
    if (fatSectors < userSectors) {
      ExtrasLine(target, "Layer<%s> ERROR:DownloadDemoImage-->FAT sector count %u is below the user area of %u sectors",
                 layer, fatSectors, userSectors);
      return false;
    }
    setUserSectors(piece);
    return true;
  };
  PiecePass write(target, "DownloadDemoImage", kProgressDownloadDemo, header.dataSize, 1, pieceSectors, false);
  if (!write.Run(file, DemoImageHeader::kSize, header.dataSize, start, askUserArea)) return false;
  write.Finish();

  if (header.verify != 0 && !target.readBackCheckOff) {
    PiecePass check(target, "DownloadDemoImage", kProgressCheckDemo, header.dataSize, 1, pieceSectors, true);
    auto expectUserArea = [&](uint8_t* piece, uint32_t) {
      if (user) setUserSectors(piece);
      return true;
    };
    if (!check.Run(file, DemoImageHeader::kSize, header.dataSize, start, expectUserArea)) return false;
    check.Finish();
  }

  if (header.kind == DemoImageHeader::kKindExt4 || (!user && header.partition.compare(0, 8, "userdata") == 0)) {
    if (!HandleDemoMiscExt4(target, image, header.partition)) {
      ExtrasLine(target, "Layer<%s> ERROR:DownloadDemoImage-->HandleDemoMiscExt4 failed", layer);
      return false;
    }
    return true;
  }
  if (!user || !HandleDemoMiscUser(target, image)) {
    ExtrasLine(target, "Layer<%s> ERROR:DownloadDemoImage-->HandleDemoMiscUser failed", layer);
    return false;
  }
  return true;
}

bool DownloadDCF(const ExtrasTarget& target, const UpdateImage& image, const DemoConfig& config) {
  const char* layer = target.layer.c_str();
  const uint8_t subCode = image.OsType() == kOsTypeAndroid ? 1 : 0;
  uint32_t pieceSectors = 0;
  if (!PieceSectors(target, "DownloadDCF", 32, pieceSectors)) return false;
  ExtrasLine(target, "Layer<%s> INFO:Start to download demo,size=%" PRIu64, layer, config.totalSize);

  auto pass = [&](bool check) {
    PiecePass p(target, "DownloadDCF", check ? kProgressCheckDemo : kProgressDownloadDemo, config.totalSize, subCode,
                pieceSectors, check);
    for (const DemoFileEntry& e : config.entries) {
      ReadOnlyFile file;
      if (!file.Open(e.path)) {
        ExtrasLine(target, "Layer<%s> ERROR:DownloadDCF-->open %s failed,err=%d", layer, e.path.c_str(), errno);
        return false;
      }
      if (check)
        ExtrasLine(target, "Layer<%s> INFO:Start to check demo=%s", layer, e.path.c_str());
      else
        ExtrasLine(target, "Layer<%s> INFO:Start to download demo=%s,offset=0x%x,size=%" PRIu64, layer, e.path.c_str(),
                   e.firstSector, e.size);
      uint32_t lba = 0;
      if (!DeviceLba(target.device, e.firstSector, lba)) {
        ExtrasLine(target, "Layer<%s> ERROR:DownloadDCF-->sector 0x%x is beyond the device's range", layer,
                   e.firstSector);
        return false;
      }
      if (!p.Run(file, 0, e.size, lba, [](uint8_t*, uint32_t) { return true; })) return false;
    }
    p.Finish();
    return true;
  };
  if (!pass(false)) return false;
  if (!config.verify || target.readBackCheckOff) return true;
  return pass(true);
}

}  // namespace tessel
