/*
 * Receives the loader download piece by piece: Piece checks each vendor request against the open
 * frame and the counts of valid frames, appends its bytes and hands an ended frame to Complete,
 * which splits off and checks the CRC. Refuse and Complete both move the open frame into done_ and
 * clear inFrame_, so each frame is recorded once.
 */
#include "emulator/boot_rom.h"

#include "image/checksums.h"

namespace tessel::emu {
namespace {
constexpr size_t kPiece = 4096;
}

BootRom::Verdict BootRom::Refuse(std::string why) {
  refusal_ = std::move(why);
  open_.refusal = refusal_;
  open_.accepted = false;
  done_.push_back(std::move(open_));
  open_ = ReceivedEntry{};
  inFrame_ = false;
  return Verdict::kRefuse;
}

BootRom::Verdict BootRom::Complete(bool rejectCrc) {
  ReceivedEntry& e = open_;
  // A frame needs at least its two CRC bytes; a one-byte nano frame is refused here.
  if (e.payload.size() < 2) return Refuse("frame shorter than its CRC");
  e.crc = static_cast<uint16_t>(e.payload[e.payload.size() - 2] << 8 | e.payload.back());
  e.payload.resize(e.payload.size() - 2);
  // An injected fault fails the check without computing the CRC, but the sent CRC is still
  // recorded.
  e.crcOk = !rejectCrc && Crc16Ccitt(e.payload.data(), e.payload.size()) == e.crc;
  if (!e.crcOk) return Refuse(rejectCrc ? "frame rejected (injected CRC fault)" : "frame CRC mismatch");
  e.accepted = true;
  const bool is472 = e.request == 0x472;
  done_.push_back(std::move(open_));
  open_ = ReceivedEntry{};
  inFrame_ = false;
  if (!is472) {
    ++valid471_;
    return Verdict::kAccept;
  }
  // With startAfter472Frames 1 (or 0) the first valid 0x472 frame starts the loader; with 2 the
  // first is only accepted.
  if (++valid472_ >= options_.startAfter472Frames) {
    started_ = true;
    return Verdict::kStartLoader;
  }
  return Verdict::kAccept;
}

BootRom::Verdict BootRom::Piece(uint16_t request, std::span<const uint8_t> data,
                                const std::function<bool()>& rejectCrcFault) {
  // An empty callback means no fault, and it is asked only when a frame ends.
  const auto rejectCrc = [&] { return rejectCrcFault && rejectCrcFault(); };
  refusal_.clear();
  if (started_) return Refuse("the loader is already starting");
  // The stray piece is counted into the open frame, and that whole frame is refused.
  if (inFrame_ && request != open_.request) {
    open_.pieces.push_back(data.size());
    return Refuse("a " + std::string(request == 0x471 ? "0x471" : "0x472") + " piece inside an unfinished frame");
  }
  if (!inFrame_) {
    if (request == 0x471 && valid472_ > 0) {
      open_.request = request;
      open_.pieces.push_back(data.size());
      return Refuse("0x471 code after the 0x472 code");
    }
    if (request == 0x472 && options_.needs471 && valid471_ == 0) {
      open_.request = request;
      open_.pieces.push_back(data.size());
      return Refuse("0x472 code before any 0x471 code");
    }
    open_ = ReceivedEntry{};
    open_.request = request;
    inFrame_ = true;
  }
  // Recorded before the size check, so a refused long piece still shows its length.
  open_.pieces.push_back(data.size());
  // The ROM's buffer holds one piece of 4096 bytes; a longer request overruns it.
  if (data.size() > kPiece) return Refuse("piece of " + std::to_string(data.size()) + " bytes, longer than 4096");
  if (data.empty()) {
    // The nano end marker after whole pieces.
    if (!options_.nanoFraming || open_.payload.empty()) return Refuse("empty piece inside a frame");
    return Complete(rejectCrc());
  }
  open_.payload.insert(open_.payload.end(), data.begin(), data.end());
  if (data.size() == kPiece) return Verdict::kAccept;
  if (!options_.nanoFraming && data.size() == 1) {
    // Non-nano frames are never 1 mod 4096 long: a one-byte piece is the end
    // marker of the whole pieces before it.
    open_.payload.pop_back();
    // Example: pieces of 4096, 4096 and one 0x00 leave 8192 bytes, a multiple of 4096, so Complete
    // takes the last two as the CRC and keeps 8190.
    if (open_.payload.empty() || open_.payload.size() % kPiece != 0 || data[0] != 0)
      return Refuse("one-byte piece that is not an end marker");
    return Complete(rejectCrc());
  }
  // A piece of 2 to 4095 bytes, or of one byte in nano framing, ends the frame.
  return Complete(rejectCrc());
}

std::vector<ReceivedEntry> BootRom::Entries() const {
  std::vector<ReceivedEntry> out = done_;
  if (inFrame_) out.push_back(open_);
  return out;
}

// Assigning a new instance with the same options clears every counter, record and the started
// flag.
void BootRom::Reset() { *this = BootRom(options_); }

}  // namespace tessel::emu
