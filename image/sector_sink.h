#pragma once
// Where partition data go: a device's flash addressed by 512-byte sectors.
// The device classes implement this over their Rockusb commands; tools and
// tests use the file and memory sinks below.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tessel {

class OutputFile;

class SectorSink {
 public:
  virtual ~SectorSink() = default;
  // 0 on success, else a negative (Rockusb) result code.
  virtual int WriteSectors(uint32_t lba, uint32_t count, const uint8_t* data) = 0;
  virtual int ReadSectors(uint32_t lba, uint32_t count, uint8_t* data) = 0;
  // Erases `count` sectors from `lba` (0 sectors succeeds at once); false on
  // failure, after the sink has logged why.
  virtual bool EraseSectors(uint32_t lba, uint32_t count) = 0;
  // The flash size in sectors, as the device reports it.
  virtual int ReadFlashSize(uint32_t& sectors) = 0;
};

// Progress shared by all writers and checkers of one partition download: a
// report goes out only when the whole percentage grows.
struct DownloadProgress {
  using Callback = std::function<void(int step, uint64_t total, uint64_t done, int callState)>;
  uint64_t total = 0;
  uint64_t done = 0;
  uint8_t lastPercent = 0;
  int callState = 0;
  Callback callback;

  void Reset() {
    done = 0;
    lastPercent = 0;
    callState = 0;
  }
  void Advance(int step, uint64_t bytes);
};

// A flash in memory; erased sectors read as zero. Counts what was done.
class MemorySectorSink : public SectorSink {
 public:
  explicit MemorySectorSink(uint32_t sectors) : flash_(size_t{sectors} * 512), sectors_(sectors) {}
  int WriteSectors(uint32_t lba, uint32_t count, const uint8_t* data) override;
  int ReadSectors(uint32_t lba, uint32_t count, uint8_t* data) override;
  bool EraseSectors(uint32_t lba, uint32_t count) override;
  int ReadFlashSize(uint32_t& sectors) override;

  std::vector<uint8_t>& Flash() { return flash_; }
  struct Op {
    char kind;  // 'W', 'R' or 'E'
    uint32_t lba, count;
  };
  std::vector<Op> ops;
  int failWriteAt = -1;  // the n-th write (0-based) fails with -2

 private:
  std::vector<uint8_t> flash_;
  uint32_t sectors_;
  int writes_ = 0;
};

// Writes sectors into a file at lba * 512. Pieces that are all zero are not
// written: the file is grown at the end, so they read as zero and take no
// disk space. Erase does nothing (a new file is all zero already).
// Consecutive writes are gathered and go to the file together (an image of
// small chunks would otherwise cost a system call each): call Flush at the
// end, which says whether the last of them made it; the destructor only tries.
class FileSectorSink : public SectorSink {
 public:
  FileSectorSink(OutputFile& file, uint32_t flashSectors) : file_(file), sectors_(flashSectors) {}
  ~FileSectorSink() override { Flush(); }
  FileSectorSink(const FileSectorSink&) = delete;
  FileSectorSink& operator=(const FileSectorSink&) = delete;

  int WriteSectors(uint32_t lba, uint32_t count, const uint8_t* data) override;
  int ReadSectors(uint32_t, uint32_t, uint8_t*) override { return -3; }
  bool EraseSectors(uint32_t, uint32_t) override { return true; }
  int ReadFlashSize(uint32_t& sectors) override {
    sectors = sectors_;
    return 0;
  }
  // Writes what is gathered; false when it cannot be written.
  bool Flush();

 private:
  static constexpr size_t kGatherBytes = 4u << 20;
  OutputFile& file_;
  uint32_t sectors_;
  std::vector<uint8_t> gathered_;
  uint64_t gatheredAt_ = 0;  // byte offset in the file
};

// True when all `length` bytes are zero.
bool IsAllZero(const uint8_t* data, size_t length);
// Writes `length` bytes at `offset` but skips zero runs (64 KiB grain), so a
// file grown to its full size afterwards keeps them as holes.
bool WriteSkippingZeros(OutputFile& file, uint64_t offset, const uint8_t* data, size_t length);

}  // namespace tessel
