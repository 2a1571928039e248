#pragma once
// What the results and serial-number store keeps and answers, the same for
// every database behind it (an SQLite file, a PostgreSQL server): one row per
// device and upgrade, the serial numbers of a line with their state, and the
// status every operation returns instead of throwing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessel {

enum class StoreCode : int {
  kOk = 0,
  kUnavailable = 1,  // the database cannot be reached now; the same call may work later
  kNoneLeft = 2,     // no free serial number is left
  kRefused = 3,      // the input breaks a rule of the store (a duplicate, a pool imported twice)
  kConflict = 4,     // a serial number is not in the state the station expects (released meanwhile)
  kFailed = 5,       // anything else: a refused login, a damaged file, a newer schema
};

// The outcome of an operation; the message is for people and never holds a
// password.
struct StoreStatus {
  StoreCode code = StoreCode::kOk;
  std::string message;

  bool Ok() const { return code == StoreCode::kOk; }
  static StoreStatus Success() { return {}; }
  static StoreStatus Error(StoreCode code, std::string message) { return {code, std::move(message)}; }
};

// One device's upgrade as the station saw it. Times are milliseconds since
// 1970 (UTC).
struct ResultRow {
  std::string resultId;  // made by the station, unique: a row sent twice is kept once
  std::string station;
  std::string layer;
  std::string serial;       // the device's serial number, empty when not known
  std::string chip;         // the package's chip family
  std::string package;      // the package's file name
  std::string version;      // the package's firmware version
  std::string md5;          // the MD5 the package carries
  int64_t startedMs = 0;
  int64_t endedMs = 0;
  std::string result;       // pass, fail or interrupted
  std::string phase;        // where a device failed (a user phase name), empty for a pass
  std::string step;         // the runner's step, empty when none was under way
  int code = 0;             // the failing operation's result
  std::string message;
  std::string flashState;   // unchanged, half_written or written
  std::string serialLease;  // the lease of the pool's number the device got; empty: none

  bool operator==(const ResultRow&) const = default;
};

struct ResultFilter {
  std::optional<int64_t> sinceMs;  // rows that ended at or after this time
  std::string station;             // empty: every station
};

enum class SerialState { kFree, kLeased, kWritten, kVoid };
// "free", "leased", "written", "void": the words the tables hold.
const char* SerialStateWord(SerialState state);

// One number of a pool to import; used: it was handed out already (written).
struct PoolEntry {
  std::string serial;
  bool used = false;
};

// A number leased to a device: by whom, on which layer, since when.
struct SerialLease {
  std::string serial;
  std::string leaseId;  // made by the station, new for every lease
  std::string station;
  std::string layer;
  int64_t leasedMs = 0;
};

// How a device's lease ends: its ID block carries the number and the device
// passed (written) or failed (void: never given again); or no ID block got it
// (unused: the number goes back to the station's block).
enum class SerialEnd { kWritten, kVoid, kUnused };
const char* SerialEndWord(SerialEnd end);

struct SerialCounts {
  int64_t free = 0;
  int64_t leased = 0;
  int64_t written = 0;
  int64_t voided = 0;
  bool operator==(const SerialCounts&) const = default;
};

// The leased numbers of a station on one layer; layer empty: leased ahead
// (the station's block, on no device yet).
struct StationLeases {
  std::string station;
  std::string layer;
  int64_t count = 0;
  int64_t sinceMs = 0;   // the oldest lease
  std::string serial;    // the number, when there is one (a layer's lease)
  bool operator==(const StationLeases&) const = default;
};

struct ImportSummary {
  std::string poolId;  // SHA-256 of the pool's numbers
  int64_t free = 0;
  int64_t written = 0;
};

}  // namespace tessel
