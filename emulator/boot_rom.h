#pragma once
// The boot ROM's side of the loader download: it assembles the pieces of the
// 0x471 and 0x472 vendor requests into frames, checks each frame's CRC16
// (CCITT-FALSE, high byte first, over everything before it) and starts the
// loader from RAM after the 0x472 code arrived. Every frame is recorded, so a
// checker can compare it with the loader file.
//
// Frames: pieces of 4096 bytes continue a frame, a shorter piece ends it. A
// frame whose length is a multiple of 4096 is ended by an extra one-byte piece
// (0x00) that is not part of it; older ("nano") ROMs end it by an empty piece
// instead and never see a pad byte.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "emulator/device_profile.h"

namespace tessel::emu {

// One frame as the ROM received it.
struct ReceivedEntry {
  uint16_t request = 0;            // 0x471 or 0x472
  std::vector<uint8_t> payload;    // the frame without its CRC (a pad byte stays in)
  std::vector<size_t> pieces;      // piece lengths, the terminator included
  uint16_t crc = 0;                // CRC the host sent
  bool crcOk = false;
  bool accepted = false;           // false: the ROM refused the frame (its last piece stalled)
  std::string refusal;             // why
};

class BootRom {
 public:
  enum class Verdict {
    kAccept,       // piece taken
    kRefuse,       // the request stalls (see Refusal())
    kStartLoader,  // frame complete, the RAM loader starts
  };

  explicit BootRom(RomOptions options = {}) : options_(options) {}

  // One vendor request's data. `rejectCrc`, asked when the piece completes a
  // frame, makes the ROM judge the frame corrupt whatever its CRC (a fault).
  Verdict Piece(uint16_t request, std::span<const uint8_t> data, const std::function<bool()>& rejectCrc = {});
  const std::string& Refusal() const { return refusal_; }

  // Frames ended so far (accepted or refused).
  size_t FramesEnded() const { return done_.size(); }
  // Frames so far, completed ones first in arrival order, then one still open.
  std::vector<ReceivedEntry> Entries() const;
  // Back to power-on: nothing received.
  void Reset();

 private:
  Verdict Refuse(std::string why);
  Verdict Complete(bool rejectCrc);

  RomOptions options_;
  std::vector<ReceivedEntry> done_;
  ReceivedEntry open_;
  bool inFrame_ = false;
  uint32_t valid471_ = 0;
  uint32_t valid472_ = 0;
  bool started_ = false;
  std::string refusal_;
};

}  // namespace tessel::emu
