#pragma once
// The serial-number pool "sn.dat" of a production line: a header with a status
// byte per record (0 free, 1 used) and its own CRC-32, then N records of 60
// bytes whose first bytes are the serial numbers.
//
// A number is marked used in the file before it is handed out, so a crash
// loses a number instead of giving it to two devices; a run whose ID-block
// write failed gives it back. When the file cannot be rewritten the pool stops
// handing out numbers for the rest of the session.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessel {

class LogFile;

// File layout.
struct SnFileLayout {
  static constexpr char kTag[] = "SNDF";
  static constexpr size_t kHeaderSizeAt = 4;
  static constexpr size_t kCountAt = 8;
  static constexpr size_t kFreeAt = 12;
  static constexpr size_t kLengthAt = 16;
  static constexpr size_t kDataCrcAt = 20;
  static constexpr size_t kStatusAt = 24;
  static constexpr size_t kRecordSize = 60;
  // The smallest header for N records: fields, N status bytes, the header CRC.
  static constexpr uint64_t MinHeaderSize(uint64_t count) { return kStatusAt + count + 4; }
};

// A number handed out: its record index and its bytes (the serial number's
// length, at most 60).
struct SnNumber {
  uint32_t index = 0;
  std::vector<uint8_t> serial;
};

enum class SnTakeResult : int {
  kOk = 0,
  kNoneLeft = 1,     // every record is used or taken
  kNotLoaded = 2,    // no pool was loaded
  kFileFailed = 3,   // marking the number in sn.dat failed: nothing handed out, the pool stops
  kStopped = 4,      // an earlier file failure stopped the pool
};

// The PROMPT key of a failed take, for the layer's row: "IDS_ERRSNFILEFAIL"
// when sn.dat could not be (or can no longer be) written, else
// "IDS_ERRGETSNFAIL"; null for kOk.
const char* SnTakePromptKey(SnTakeResult result);

class SnPool {
 public:
  // log: the application log (borrowed, may be null).
  explicit SnPool(LogFile* log = nullptr) : log_(log) {}
  SnPool(const SnPool&) = delete;
  SnPool& operator=(const SnPool&) = delete;

  // Reads and checks the whole file. False, with its line, when it is missing
  // or damaged; the pool is then empty.
  bool LoadSnRes(const std::string& path);
  bool Loaded() const;

  // Takes the next free number from the cursor on and marks it used in the
  // file (free count - 1, its status byte, the header CRC; exactly the header
  // is rewritten). `layer` names the device in the log line of a failure.
  SnTakeResult NextSn(SnNumber& out, const std::string& layer = {});
  // The end of a run that took `index`: used (its ID block was written) keeps
  // it used; not used gives it back, in memory and in the file.
  void NextSn_End(uint32_t index, bool used, const std::string& layer = {});
  void FreeSnRes();

  // State in memory, for tests and the production screen.
  uint32_t Cursor() const;
  uint32_t FreeCount() const;
  uint32_t Count() const;
  bool Stopped() const;

 private:
  // Sets record `index`'s status in the file's header to `status`, adjusting
  // the free count when it changes, and rewrites the header with its CRC
  // (exactly the header's bytes), synced to disk. False, with its line
  // naming `op`, on any failure.
  bool RewriteStatus(uint32_t index, uint8_t status, const std::string& op);

  LogFile* log_;
  std::string path_;
  mutable std::mutex snLock_;    // the pool in memory
  std::mutex fileLock_;          // the file's header rewrite
  std::vector<uint8_t> data_;    // the whole file as loaded; statuses and free count kept current
  uint32_t headerSize_ = 0;
  uint32_t count_ = 0;
  uint8_t length_ = 0;
  uint32_t cursor_ = 0;
  bool loaded_ = false;
  bool stopped_ = false;
};

}  // namespace tessel
