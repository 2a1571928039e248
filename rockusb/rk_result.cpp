/*
 * Turns a kRk result code into a short English phrase for logs and error messages, with one fixed
 * string per code.
 */
#include "rockusb/rk_comm.h"

namespace tessel {

const char* RkResultText(int code) {
  switch (code) {
    case kRkSuccess: return "success";
    case kRkOpenOutFailed: return "the OUT pipe could not be opened";
    case kRkOpenInFailed: return "the IN pipe could not be opened";
    case kRkWriteFailed: return "writing to the device failed";
    case kRkReadFailed: return "reading from the device failed";
    case kRkBadStatus: return "the device answered with a bad status wrapper";
    case kRkBusy: return "the device is busy";
    case kRkBlockFailed: return "bad block or erase failure";
    case kRkCommandFailed: return "the device refused the command";
    case kRkArgumentError: return "argument out of range";
    // Any other int lands here, negative values included, so the function never returns null.
    default: return "unknown result";
  }
}

}  // namespace tessel
