/*
 * Implements the sector sinks declared with it, plus the percentage counter that download progress
 * uses. The memory sink copies sectors in and out of a byte vector. It records every call in `ops`
 * and can make one chosen write fail. The file sink gathers contiguous writes into one buffer of
 * up to 4 MiB and passes each finished buffer to WriteSkippingZeros. That function writes only the
 * 64 KiB pieces that hold a nonzero byte.
 */
#include "image/sector_sink.h"

#include <cstring>

#include "support/random_access_file.h"

namespace tessel {

// `done` grows even when `total` is zero, but nothing is reported then. For example, with total
// 1000 and done going 0→15, the percent becomes 1 and a report goes out. `callState` is 0 for the
// first report after Reset and 1 for every report after it.
void DownloadProgress::Advance(int step, uint64_t bytes) {
  done += bytes;
  if (total == 0) return;
  const auto percent = static_cast<uint8_t>(done * 100 / total);
  if (percent > lastPercent) {
    lastPercent = percent;
    if (callback) callback(step, total, done, callState);
    callState = 1;
  }
}

int MemorySectorSink::WriteSectors(uint32_t lba, uint32_t count, const uint8_t* data) {
  ops.push_back({'W', lba, count});
  // The counter rises on every call, including out-of-range ones, so `failWriteAt` counts calls
  // rather than successful writes.
  if (writes_++ == failWriteAt) return -2;
  // The sum is taken in 64 bits, so an `lba` near 2^32 cannot wrap past the check.
  if (uint64_t{lba} + count > sectors_) return -9;
  std::memcpy(&flash_[size_t{lba} * 512], data, size_t{count} * 512);
  return 0;
}

int MemorySectorSink::ReadSectors(uint32_t lba, uint32_t count, uint8_t* data) {
  ops.push_back({'R', lba, count});
  if (uint64_t{lba} + count > sectors_) return -9;
  std::memcpy(data, &flash_[size_t{lba} * 512], size_t{count} * 512);
  return 0;
}

bool MemorySectorSink::EraseSectors(uint32_t lba, uint32_t count) {
  ops.push_back({'E', lba, count});
  if (uint64_t{lba} + count > sectors_) return false;
  std::memset(&flash_[size_t{lba} * 512], 0, size_t{count} * 512);
  return true;
}

int MemorySectorSink::ReadFlashSize(uint32_t& sectors) {
  sectors = sectors_;
  return 0;
}

bool IsAllZero(const uint8_t* data, size_t length) {
  // Word-wise scan of the bulk: zero runs are common and long.
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    // memcpy reads the word without needing aligned data.
    std::memcpy(&word, data + i, 8);
    if (word != 0) return false;
  }
  for (; i < length; ++i)
    if (data[i] != 0) return false;
  return true;
}

bool WriteSkippingZeros(OutputFile& file, uint64_t offset, const uint8_t* data, size_t length) {
  constexpr size_t kGrain = 64 * 1024;
  size_t runStart = 0;
  bool inRun = false;
  // For example, with 256 KiB of data where only the second 64 KiB piece is zero, two writes go
  // out: bytes 0–64 KiB and bytes 128–256 KiB.
  for (size_t at = 0; at < length; at += kGrain) {
    const size_t n = length - at < kGrain ? length - at : kGrain;
    const bool zero = IsAllZero(data + at, n);
    if (!zero && !inRun) {
      runStart = at;
      inRun = true;
    } else if (zero && inRun) {
      if (!file.WriteAt(offset + runStart, data + runStart, at - runStart)) return false;
      inRun = false;
    }
  }
  // A run still open at the end is written up to `length`.
  return !inRun || file.WriteAt(offset + runStart, data + runStart, length - runStart);
}

int FileSectorSink::WriteSectors(uint32_t lba, uint32_t count, const uint8_t* data) {
  if (uint64_t{lba} + count > sectors_) return -9;
  const uint64_t at = uint64_t{lba} * 512;
  const size_t length = size_t{count} * 512;
  // The new write only joins the buffer when it starts exactly where the gathered bytes end.
  const bool follows = !gathered_.empty() && gatheredAt_ + gathered_.size() == at;
  if (!follows || gathered_.size() + length > kGatherBytes) {
    if (!Flush()) return -2;
    // Writes larger than half the buffer go straight to the file. The flush above them keeps the
    // file written in order.
    if (length > kGatherBytes / 2) return WriteSkippingZeros(file_, at, data, length) ? 0 : -2;
    gatheredAt_ = at;
  }
  gathered_.insert(gathered_.end(), data, data + length);
  return 0;
}

bool FileSectorSink::Flush() {
  if (gathered_.empty()) return true;
  const bool ok = WriteSkippingZeros(file_, gatheredAt_, gathered_.data(), gathered_.size());
  // The buffer is cleared even when the write failed.
  gathered_.clear();
  return ok;
}

}  // namespace tessel
