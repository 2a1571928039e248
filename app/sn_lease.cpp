/*
 * Ties one run's serial number to the pool. Take borrows a number, and OnReport settles it on the
 * ID block's first PASS or FAIL. Finish, or the destructor, gives back any number that is still
 * unsettled.
 */
#include "app/sn_lease.h"

#include "flashing/flash_job.h"

namespace tessel {

SnTakeResult SnLease::Take(FlashJobOptions& options) {
  if (pool_ == nullptr) return SnTakeResult::kOk;
  SnNumber number;
  const SnTakeResult taken = pool_->NextSn(number, layer_);
  if (taken != SnTakeResult::kOk) return taken;
  index_ = number.index;
  options.serialNumber.assign(number.serial.begin(), number.serial.end());
  return taken;
}

void SnLease::OnReport(int32_t code) {
  const bool failed = code == kStepDownloadIdBlock + kReportFail;
  const bool written = code == kStepDownloadIdBlock + kReportPass;
  // There is nothing to do without a taken number or once the number is settled, so only the first
  // ID-block result counts.
  if (!index_ || settled_ || !(failed || written)) return;
  pool_->NextSn_End(*index_, written, layer_);
  settled_ = true;
}

void SnLease::Finish() {
  if (!index_ || settled_) return;
  pool_->NextSn_End(*index_, false, layer_);
  settled_ = true;
}

}  // namespace tessel
