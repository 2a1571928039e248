#pragma once
// One run's serial number from the sn.dat pool: taken before the run and put
// into the job's options, kept used once the ID block that carries it was
// written (report 6), given back when that write failed (report 5) or when the
// run ended before any ID block was written.
#include <cstdint>
#include <optional>
#include <string>

#include "app/sn_pool.h"

namespace tessel {

struct FlashJobOptions;

class SnLease {
 public:
  // pool may be null: no numbers, Take succeeds without one.
  SnLease(SnPool* pool, std::string layer) : pool_(pool), layer_(std::move(layer)) {}
  ~SnLease() { Finish(); }
  SnLease(const SnLease&) = delete;
  SnLease& operator=(const SnLease&) = delete;

  // The next number into options.serialNumber. Not kOk: the run must not start;
  // SnTakePromptKey names the text.
  SnTakeResult Take(FlashJobOptions& options);
  // A report of the run: the ID block's FAIL or PASS settles the number.
  void OnReport(int32_t code);
  // The end of the run: a number that no ID block carries goes back.
  void Finish();

  std::optional<uint32_t> Index() const { return index_; }

 private:
  SnPool* pool_;
  std::string layer_;
  std::optional<uint32_t> index_;
  bool settled_ = false;
};

}  // namespace tessel
