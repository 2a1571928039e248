#include "emulator/rockusb_device.h"

#include <algorithm>
#include <cstring>

#include "emulator/rockusb_wire.h"

namespace tessel::emu {

using platform::UsbDeviceInfo;
using platform::UsbStatus;

namespace {

constexpr uint32_t kRawSectorSize = 528;   // 512 data + 16 spare
constexpr size_t kOutBufferCap = 1 << 20;  // OUT data kept for commands that are not streamed
constexpr uint32_t kVendorLbaBase = 0xFFF00000;
constexpr uint32_t kSecureLba = 0xFFFFF000;
constexpr uint8_t kRequestTypeVendorOut = 0x40;
constexpr uint8_t kLoaderRequest = 0x0C;

void WriteBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void WriteBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// What a command answers: an optional IN data phase and a status wrapper.
struct Reply {
  bool hasData = false;
  size_t size = 0;
  std::vector<uint8_t> bytes;                                   // small replies
  std::function<void(uint64_t, std::span<uint8_t>)> produce;    // large replies, read on demand
  size_t hostExpects = 0;  // what the host asks for; a shorter whole-packet reply ends with a ZLP
  uint8_t status = 0;
  std::array<uint8_t, 4> residue{};
  std::function<void()> afterStatus;  // when the host has taken the status wrapper
  bool noStatus = false;

  void Data(std::vector<uint8_t> b, size_t expects) {
    hasData = true;
    size = b.size();
    bytes = std::move(b);
    hostExpects = expects;
  }
  void Lazy(size_t n, size_t expects, std::function<void(uint64_t, std::span<uint8_t>)> fn) {
    hasData = true;
    size = n;
    produce = std::move(fn);
    hostExpects = expects;
  }
};

// One IN transfer as the device queues it: sent as max-packet pieces, the last
// one short, or followed by a zero-length packet when `zlp` is set.
struct InTransfer {
  size_t size = 0;
  size_t sent = 0;
  bool zlp = false;
  std::vector<uint8_t> bytes;
  std::function<void(uint64_t, std::span<uint8_t>)> produce;
  size_t realSize = 0;       // bytes with content; the rest (long-data faults) is zero
  size_t goneAfter = SIZE_MAX;
  std::function<void()> onDelivered;

  void Fill(size_t offset, std::span<uint8_t> out) const {
    size_t n = 0;
    if (offset < realSize) {
      n = std::min(out.size(), realSize - offset);
      if (produce) produce(offset, out.first(n));
      else std::memcpy(out.data(), bytes.data() + offset, n);
    }
    if (n < out.size()) std::memset(out.data() + n, 0, out.size() - n);
  }
};

}  // namespace

struct RockusbDeviceImpl {
  BusPort* port = nullptr;
  RockusbState state = RockusbState::kLoader;  // while attached
  RockusbState powerOnState = RockusbState::kLoader;
  std::optional<RockusbState> pendingState;    // mode after the current re-enumeration

  enum class Phase { kCommand, kDataOut } phase = Phase::kCommand;
  bool inHalted = false;
  bool outHalted = false;
  bool gone = false;       // left the bus (fault); waiting for the bus to detach it
  bool resetting = false;  // reset status taken; the device no longer answers
  CommandWrapper cmd;
  uint64_t outExpected = 0;
  uint64_t outReceived = 0;
  size_t outGoneAfter = SIZE_MAX;
  FaultRule outGoneRule;
  std::vector<uint8_t> outBuffer;
  std::deque<InTransfer> in;
  unsigned responseDelayMs = 0;

  std::vector<VendorPiece> pieces;
  RomHandler romHandler;
  uint64_t commands = 0;
  std::vector<uint8_t> efuse = std::vector<uint8_t>(1024, 0);
  std::vector<uint8_t> secureArea = std::vector<uint8_t>(kSectorSize, 0);

  void Record(TraceEvent e) {
    if (port) port->Record(std::move(e));
  }
  void Note(TraceKind kind, std::string detail) {
    TraceEvent e;
    e.kind = kind;
    e.detail = std::move(detail);
    Record(std::move(e));
  }
};
using Impl = RockusbDeviceImpl;

RockusbDevice::RockusbDevice(RockusbProfile profile, std::unique_ptr<LbaStorage> storage)
    : profile_(std::move(profile)), storage_(std::move(storage)), impl_(std::make_unique<Impl>()) {
  const uint64_t capacity = profile_.CapacitySectors() * kSectorSize;
  if (!storage_ && !profile_.storageFile.empty()) {
    std::string error;
    storage_ = CreateFileStorage(profile_.storageFile, capacity, error);
  }
  if (!storage_) storage_ = CreateMemoryStorage(capacity, profile_.lbaFill);
  raw_ = CreateMemoryStorage(profile_.CapacitySectors() * kRawSectorSize, 0xFF);
  if (!profile_.serialNumber.empty()) {
    std::vector<uint8_t> sn(profile_.serialNumber.begin(), profile_.serialNumber.end());
    sn.push_back(0);
    vendor_.Put(0, 1, std::move(sn));
  }
  impl_->powerOnState = profile_.powerOnState;
}

RockusbDevice::~RockusbDevice() = default;

RockusbState RockusbDevice::State() const {
  std::lock_guard lock(const_cast<RockusbDevice*>(this)->WireMutex());
  return impl_->port ? impl_->state : RockusbState::kAbsent;
}

void RockusbDevice::SetPowerOnState(RockusbState state) {
  std::lock_guard lock(WireMutex());
  impl_->powerOnState = state;
}

std::vector<VendorPiece> RockusbDevice::ReceivedPieces() const {
  std::lock_guard lock(const_cast<RockusbDevice*>(this)->WireMutex());
  return impl_->pieces;
}

void RockusbDevice::SetRomHandler(RomHandler handler) {
  std::lock_guard lock(WireMutex());
  impl_->romHandler = std::move(handler);
}

uint64_t RockusbDevice::CommandsHandled() const {
  std::lock_guard lock(const_cast<RockusbDevice*>(this)->WireMutex());
  return impl_->commands;
}

std::string RockusbDevice::Name() const { return profile_.name.empty() ? "rockusb" : profile_.name; }

UsbDeviceInfo RockusbDevice::Descriptor(uint16_t maxPacket) const {
  UsbDeviceInfo info;
  info.vid = profile_.vid;
  info.pid = profile_.pid;
  // Bit 0 of bcdUSB tells a loader booted from flash from the boot ROM and a RAM loader.
  info.bcdUsb = impl_->state == RockusbState::kLoader ? 0x0201 : 0x0200;
  info.bcdDevice = profile_.bcdDevice;
  info.iSerialNumber = profile_.usbSerial.empty() ? 0 : 3;
  platform::UsbInterfaceInfo iface;
  iface.number = 0;
  iface.interfaceClass = 0xFF;
  iface.interfaceSubClass = 0x06;
  iface.interfaceProtocol = 0x05;
  iface.endpoints.push_back({0x81, platform::UsbTransferType::kBulk, maxPacket});
  iface.endpoints.push_back({0x01, platform::UsbTransferType::kBulk, maxPacket});
  info.interfaces.push_back(iface);
  return info;
}

bool RockusbDevice::ReadString(uint8_t index, std::string& out) const {
  switch (index) {
    case 1: out = profile_.manufacturer; return true;
    case 2: out = profile_.product; return true;
    case 3:
      if (profile_.usbSerial.empty()) return false;
      out = profile_.usbSerial;
      return true;
    default: return false;
  }
}

void RockusbDevice::Attached(BusPort* port) {
  auto& d = *impl_;
  d.port = port;
  d.state = d.pendingState.value_or(d.powerOnState);
  d.pendingState.reset();
  d.phase = Impl::Phase::kCommand;
  d.inHalted = d.outHalted = d.gone = d.resetting = false;
  d.in.clear();
  d.Note(TraceKind::kState, RockusbStateName(d.state));
}

void RockusbDevice::Detached() {
  auto& d = *impl_;
  d.port = nullptr;
  d.in.clear();
  d.outBuffer.clear();
  d.phase = Impl::Phase::kCommand;
}

void RockusbDevice::PowerLost() { impl_->pendingState.reset(); }

UsbStatus RockusbDevice::OnOpen() {
  if (faults_.Take(FaultKind::kOpenNoPermission, FaultRule::kAny, FaultRule::kAny)) return UsbStatus::kNoPermission;
  if (faults_.Take(FaultKind::kOpenBusy, FaultRule::kAny, FaultRule::kAny)) return UsbStatus::kBusy;
  return UsbStatus::kOk;
}

unsigned RockusbDevice::TakeResponseDelayMs() {
  const unsigned ms = impl_->responseDelayMs;
  impl_->responseDelayMs = 0;
  return ms;
}

// ---------------------------------------------------------------------------
// Leaving the bus

namespace {

struct Departure {
  int reattachAfterMs = 0;
  std::optional<RockusbState> next;
  std::optional<platform::UsbLocation> at;
};

}  // namespace

// Re-enumeration faults armed for this trigger change where and how the device comes back.
static Departure ApplyDepartureFaults(FaultPlan& faults, Impl* d, int opcode, int subcode, Departure dep) {
  if (faults.Take(FaultKind::kNoReattach, opcode, subcode)) {
    d->Note(TraceKind::kFault, FaultKindName(FaultKind::kNoReattach));
    dep.reattachAfterMs = -1;
  }
  if (auto f = faults.Take(FaultKind::kSlowReattach, opcode, subcode)) {
    d->Note(TraceKind::kFault, FaultKindName(FaultKind::kSlowReattach));
    dep.reattachAfterMs = static_cast<int>(f->value);
  }
  if (auto f = faults.Take(FaultKind::kWrongModeReattach, opcode, subcode)) {
    RockusbState s;
    if (RockusbStateFromName(f->text, s)) dep.next = s;
    d->Note(TraceKind::kFault, std::string(FaultKindName(FaultKind::kWrongModeReattach)) + " " + f->text);
  }
  if (auto f = faults.Take(FaultKind::kReattachElsewhere, opcode, subcode)) {
    platform::UsbLocation loc;
    if (platform::UsbLocation::FromLayer(f->text, loc)) dep.at = loc;
    d->Note(TraceKind::kFault, std::string(FaultKindName(FaultKind::kReattachElsewhere)) + " " + f->text);
  }
  return dep;
}

static void Leave(Impl* d, unsigned detachAfterMs, const Departure& dep) {
  if (!d->port) return;
  d->pendingState = dep.next;
  ReenumeratePlan plan;
  plan.detachAfterMs = detachAfterMs;
  plan.reattachAfterMs = dep.reattachAfterMs;
  plan.reattachAt = dep.at;
  d->port->Reenumerate(std::move(plan));
}

static void GoneNow(Impl* d, const FaultRule& rule) {
  d->gone = true;
  d->Note(TraceKind::kFault, FaultKindName(rule.kind));
  Departure dep;
  dep.reattachAfterMs = rule.value > 0 ? static_cast<int>(rule.value) : -1;
  dep.next = d->state;
  Leave(d, 0, dep);
}

// ---------------------------------------------------------------------------
// Commands

namespace {

struct Context {
  Impl& d;
  const RockusbProfile& profile;
  LbaStorage& storage;
  LbaStorage& raw;
  VendorStore& vendor;
  FaultPlan& faults;
};

std::vector<uint8_t> VendorItemReply(const std::vector<uint8_t>& data, uint16_t id, size_t length) {
  std::vector<uint8_t> out(length, 0);
  if (length >= 8) {
    WriteLe16(out.data(), id);
    WriteLe16(out.data() + 4, static_cast<uint16_t>(std::min<size_t>(data.size(), 0xFFFF)));
    std::memcpy(out.data() + 8, data.data(), std::min(data.size(), length - 8));
  }
  return out;
}

void ReadLba(Context& c, const CommandWrapper& w, Reply& r) {
  const uint32_t lba = w.Address();
  const size_t bytes = size_t(w.Count()) * kSectorSize;
  if (lba == kSecureLba) {
    std::vector<uint8_t> data(bytes, 0);
    std::memcpy(data.data(), c.d.secureArea.data(), std::min(bytes, c.d.secureArea.size()));
    r.Data(std::move(data), w.dataLength);
    return;
  }
  if ((lba & 0xFFF00000u) == kVendorLbaBase) {
    const uint16_t id = static_cast<uint16_t>(lba & 0xFFFF);
    std::vector<uint8_t> item;
    if (!c.vendor.Get(0, id, item)) {
      r.Data(std::vector<uint8_t>(bytes, 0), w.dataLength);
      r.status = 1;
      return;
    }
    r.Data(VendorItemReply(item, id, bytes), w.dataLength);
    return;
  }
  const uint64_t offset = uint64_t(lba) * kSectorSize;
  if (!c.storage.Contains(offset, bytes)) {
    r.Lazy(bytes, w.dataLength, [](uint64_t, std::span<uint8_t> out) { std::memset(out.data(), 0, out.size()); });
    r.status = 1;
    return;
  }
  LbaStorage* storage = &c.storage;
  r.Lazy(bytes, w.dataLength, [storage, offset](uint64_t at, std::span<uint8_t> out) {
    if (!storage->Read(offset + at, out)) std::memset(out.data(), 0, out.size());
  });
}

void ReadSectors(Context& c, const CommandWrapper& w, Reply& r) {
  const size_t bytes = size_t(w.Count()) * kRawSectorSize;
  const uint64_t offset = uint64_t(w.Address()) * kRawSectorSize;
  if (!c.raw.Contains(offset, bytes)) {
    r.status = 1;  // a read error answers with the status wrapper alone
    return;
  }
  LbaStorage* raw = &c.raw;
  r.Lazy(bytes, w.dataLength, [raw, offset](uint64_t at, std::span<uint8_t> out) {
    if (!raw->Read(offset + at, out)) std::memset(out.data(), 0xFF, out.size());
  });
}

void TestReady(Context& c, const CommandWrapper& w, Reply& r) {
  uint32_t occurrence = 0;
  if (w.Subcode() == 0xF9) {  // end of the user area, big-endian in the residue
    const uint32_t end = c.profile.userAreaEnd ? c.profile.userAreaEnd : c.profile.flashInfo.flashSizeSectors;
    WriteBe32(r.residue.data(), end);
    return;
  }
  if (w.Subcode() == 0xFD) return;  // low-level format not supported: ready at once
  if (auto f = c.faults.Take(FaultKind::kBusy, w.Opcode(), w.Subcode(), &occurrence)) {
    const uint32_t current = f->current + static_cast<uint32_t>(f->value) * occurrence;
    WriteBe16(r.residue.data(), static_cast<uint16_t>(f->total));
    WriteBe16(r.residue.data() + 2, static_cast<uint16_t>(current));
    r.status = 1;
    c.d.Note(TraceKind::kFault, FaultKindName(FaultKind::kBusy));
    return;
  }
  WriteBe16(r.residue.data() + 2, c.profile.bandExponent);  // ready: "current" is the band exponent
}

void Reset(Context& c, const CommandWrapper& w, Reply& r) {
  const uint8_t sub = w.Subcode();
  Departure dep;
  dep.reattachAfterMs = static_cast<int>(c.profile.timing.reattachDelayMs);
  switch (sub) {
    case 0: dep.next = c.profile.resetTarget; break;
    case 1: dep.next = c.profile.resetTarget; break;  // the system persona comes with the mass-storage model
    case 2: dep.reattachAfterMs = -1; break;          // power off: back only when plugged again
    case 3: dep.next = RockusbState::kRom; break;
    case 4: dep.next = c.profile.resetSub4Target; break;
    default: return;  // other sub codes: acknowledged, nothing happens
  }
  dep = ApplyDepartureFaults(c.faults, &c.d, w.Opcode(), sub, dep);
  Impl* d = &c.d;
  const DeviceTiming timing = c.profile.timing;
  if (c.faults.Take(FaultKind::kDetachBeforeStatus, w.Opcode(), sub)) {
    d->Note(TraceKind::kFault, FaultKindName(FaultKind::kDetachBeforeStatus));
    d->resetting = true;
    d->gone = true;
    Leave(d, 0, dep);
    r.noStatus = true;
    return;
  }
  // Leave once the host has the status wrapper; at the latest after statusWaitMs.
  Leave(d, timing.statusWaitMs, dep);
  r.afterStatus = [d, dep, timing] {
    d->resetting = true;
    Leave(d, timing.detachDelayMs, dep);
  };
}

void Execute(Context& c, const CommandWrapper& w, Reply& r) {
  const uint8_t op = w.Opcode();
  const auto& p = c.profile;
  const RockusbState state = c.d.state;
  switch (op) {
    case 0x00: TestReady(c, w, r); break;
    case 0x01: r.Data(std::vector<uint8_t>(p.flashId.begin(), p.flashId.end()), w.dataLength); break;
    case 0x03: r.Data(std::vector<uint8_t>(64, 0), w.dataLength); break;  // no bad blocks
    case 0x04: ReadSectors(c, w, r); break;
    case 0x05: {
      const uint64_t offset = uint64_t(w.Address()) * kRawSectorSize;
      const size_t bytes = size_t(w.Count()) * kRawSectorSize;
      if (c.d.outBuffer.size() < bytes || !c.raw.Write(offset, std::span(c.d.outBuffer.data(), bytes))) r.status = 1;
      break;
    }
    case 0x06:
    case 0x0B: {
      const uint64_t block = uint64_t(p.flashInfo.blockSizeSectors) * kRawSectorSize;
      if (w.lun > 3 || !(p.flashInfo.chipSelectMap & (1u << w.lun)) ||
          !c.raw.Erase(uint64_t(w.Address()) * block, uint64_t(w.Count()) * block))
        r.status = 1;
      break;
    }
    case 0x14: ReadLba(c, w, r); break;
    case 0x15: {
      const uint32_t lba = w.Address();
      if (lba == kSecureLba) {
        std::memcpy(c.d.secureArea.data(), c.d.outBuffer.data(), std::min(c.d.outBuffer.size(), c.d.secureArea.size()));
        break;
      }
      // The data went to storage while it arrived; only the range decides the status.
      if (!c.storage.Contains(uint64_t(lba) * kSectorSize, size_t(w.Count()) * kSectorSize) ||
          c.d.outReceived < size_t(w.Count()) * kSectorSize)
        r.status = 1;
      break;
    }
    case 0x1A: {
      std::vector<uint8_t> info(std::clamp<uint16_t>(p.flashInfo.replyLength, 11, 512), 0);
      WriteLe32(info.data(), p.flashInfo.flashSizeSectors);
      WriteLe16(info.data() + 4, p.flashInfo.blockSizeSectors);
      info[6] = p.flashInfo.pageSizeSectors;
      info[7] = p.flashInfo.eccBits;
      info[8] = p.flashInfo.accessTime;
      info[9] = p.flashInfo.manufacturer;
      info[10] = p.flashInfo.chipSelectMap;
      r.Data(std::move(info), 512);  // the host reads up to 512 bytes
      break;
    }
    case 0x1B: r.Data(std::vector<uint8_t>(p.chipInfo.begin(), p.chipInfo.end()), w.dataLength); break;
    case 0x20:
    case 0x21: r.Data(std::vector<uint8_t>(w.dataLength, 0), w.dataLength); break;
    case 0x28: {
      const size_t bytes = size_t(w.Count()) * kSectorSize;
      r.Lazy(bytes, bytes, [](uint64_t, std::span<uint8_t> out) { std::memset(out.data(), 0, out.size()); });
      break;
    }
    case 0x23: {  // efuse write: mode 0 from the start, other modes at the offset
      const size_t at = w.Subcode() == 0 ? 0 : w.Address();
      auto& fuse = c.d.efuse;
      if (at > fuse.size() || c.d.outBuffer.size() > fuse.size() - at) { r.status = 1; break; }
      for (size_t i = 0; i < c.d.outBuffer.size(); ++i) fuse[at + i] |= c.d.outBuffer[i];
      break;
    }
    case 0x24: {
      auto& fuse = c.d.efuse;
      if (w.Subcode() == 2) {  // no data: the status says whether anything is burned
        r.status = std::any_of(fuse.begin(), fuse.end(), [](uint8_t b) { return b != 0; }) ? 1 : 0;
        break;
      }
      const size_t at = w.Subcode() == 0 ? 0 : w.Address();
      std::vector<uint8_t> out(w.dataLength, 0);
      if (at < fuse.size()) std::copy_n(fuse.begin() + at, std::min(out.size(), fuse.size() - at), out.begin());
      r.Data(std::move(out), w.dataLength);
      break;
    }
    case 0x25:
      if (!c.storage.Erase(uint64_t(w.Address()) * kSectorSize, uint64_t(w.Count()) * kSectorSize)) r.status = 1;
      break;
    case 0x26: {  // vendor item: id, 0, size, 0, data
      const auto& in = c.d.outBuffer;
      const size_t size = in.size() >= 8 ? size_t(in[4] | in[5] << 8) : 0;
      if (in.size() < 8 || size > in.size() - 8) { r.status = 1; break; }
      c.vendor.Put(w.Area(), w.ItemId(), std::vector<uint8_t>(in.begin() + 8, in.begin() + 8 + long(size)));
      break;
    }
    case 0x27: {
      std::vector<uint8_t> item;
      if (c.vendor.Get(w.Area(), w.ItemId(), item)) {
        r.Data(VendorItemReply(item, w.ItemId(), w.dataLength), w.dataLength);
      } else {
        r.Data(std::vector<uint8_t>(w.dataLength, 0), w.dataLength);
        r.status = 1;
      }
      break;
    }
    case 0xAA: {
      if (!p.capabilitySupported) { r.status = 1; break; }
      const auto& cap = p.CapabilityIn(state);
      r.Data(std::vector<uint8_t>(cap.begin(), cap.end()), w.dataLength);
      break;
    }
    case 0xFF: Reset(c, w, r); break;
    case 0x16: case 0x18: case 0x19: case 0x1E: case 0x1F: case 0x22:
      break;  // accepted; nothing to do
    default:
      if ((w.flags & 0x80) && w.dataLength > 0) r.Data(std::vector<uint8_t>(w.dataLength, 0), w.dataLength);
      r.status = 1;
      break;
  }
}

// Bytes of OUT data a command brings, by opcode.
uint64_t OutLength(const CommandWrapper& w) {
  switch (w.Opcode()) {
    case 0x05: case 0x15: case 0x18: case 0x1F: case 0x22: case 0x23: case 0x26:
      return w.dataLength;
    default:
      return (w.flags & 0x80) ? 0 : w.dataLength;
  }
}

}  // namespace

// Queues the reply of a command (with the faults armed for it) on the IN side.
static void QueueReply(Context& c, const CommandWrapper& w, Reply r) {
  Impl& d = c.d;
  const int op = w.Opcode(), sub = w.Subcode();
  auto fault = [&](FaultKind kind) {
    auto f = c.faults.Take(kind, op, sub);
    if (f) d.Note(TraceKind::kFault, FaultKindName(kind));
    return f;
  };
  if (auto f = fault(FaultKind::kSlowResponse)) d.responseDelayMs = static_cast<unsigned>(f->value);
  if (auto f = fault(FaultKind::kStatus)) r.status = static_cast<uint8_t>(f->value ? f->value : 1);
  if (r.hasData && fault(FaultKind::kStatusInsteadOfData)) {
    r.hasData = false;
    r.status = 1;
  }
  if (r.hasData) {
    InTransfer t;
    t.realSize = r.size;
    t.size = r.size;
    t.bytes = std::move(r.bytes);
    t.produce = std::move(r.produce);
    if (auto f = fault(FaultKind::kShortData)) t.size -= std::min<size_t>(t.size, f->value ? size_t(f->value) : 1);
    if (auto f = fault(FaultKind::kLongData)) t.size += f->value ? size_t(f->value) : 512;
    t.realSize = std::min(t.realSize, t.size);
    if (auto f = c.faults.Take(FaultKind::kGoneDuringData, op, sub)) {
      // The device leaves in BulkIn when the host has read half of the data.
      d.Note(TraceKind::kFault, "gone-during-data armed");
      t.goneAfter = t.size / 2;
      Impl* dp = &d;
      t.onDelivered = [dp, rule = *f] { GoneNow(dp, rule); };
      d.in.push_back(std::move(t));
      return;  // nothing follows a device that left
    }
    const uint16_t mps = d.port ? d.port->MaxPacketSize() : 512;
    t.zlp = t.size > 0 && t.size < r.hostExpects && t.size % mps == 0;
    TraceEvent e;
    e.kind = TraceKind::kDataIn;
    e.opcode = w.Opcode();
    e.bytes = t.size;
    d.Record(std::move(e));
    d.in.push_back(std::move(t));
  }
  if (r.noStatus || fault(FaultKind::kNoStatus)) return;
  StatusWrapper s;
  s.tag = w.tag;
  s.residue = r.residue;
  s.status = r.status;
  if (fault(FaultKind::kBadStatusSignature)) s.signature = 0x58425355;  // "USBX"
  if (fault(FaultKind::kBadStatusTag)) s.tag = ~w.tag;
  const auto bytes = s.Serialize();
  TraceEvent e;
  e.kind = TraceKind::kStatus;
  e.raw.assign(bytes.begin(), bytes.end());
  e.tag = s.tag;
  e.status = s.status;
  e.residue = ReadLe32(bytes.data() + 8);
  e.opcode = w.Opcode();
  d.Record(std::move(e));
  InTransfer t;
  t.bytes.assign(bytes.begin(), bytes.end());
  t.size = t.realSize = bytes.size();
  t.onDelivered = std::move(r.afterStatus);
  d.in.push_back(std::move(t));
}

// ---------------------------------------------------------------------------
// Wire

// Why a bulk transfer in direction `name` gets no answer at all, if it does not.
static std::optional<UsbStatus> Unanswered(Impl& d, bool halted, const char* name) {
  if (!d.port || d.gone) return UsbStatus::kNoDevice;
  if (d.resetting) return UsbStatus::kTimeout;
  if (d.state == RockusbState::kRom || halted) {
    d.Note(TraceKind::kStall, d.state == RockusbState::kRom ? "boot ROM takes no commands" : std::string(name) + " halted");
    return UsbStatus::kStall;
  }
  return std::nullopt;
}

// The host has taken the front IN transfer completely.
static void FinishFront(Impl& d) {
  auto done = std::move(d.in.front().onDelivered);
  d.in.pop_front();
  if (done) done();
}

UsbStatus RockusbDevice::BulkOut(uint8_t, std::span<const uint8_t> data, size_t& transferred) {
  Impl& d = *impl_;
  transferred = 0;
  if (auto refused = Unanswered(d, d.outHalted, "OUT")) return *refused;
  Context c{d, profile_, *storage_, *raw_, vendor_, faults_};

  if (d.phase == Impl::Phase::kDataOut) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(data.size(), d.outExpected - d.outReceived));
    size_t accept = take;
    if (d.outGoneAfter != SIZE_MAX && d.outReceived + take > d.outGoneAfter)
      accept = static_cast<size_t>(d.outGoneAfter - std::min<uint64_t>(d.outGoneAfter, d.outReceived));
    const auto chunk = data.first(accept);
    if (d.cmd.Opcode() == 0x15 && d.cmd.Address() != kSecureLba) {
      // Streamed straight to storage: no copy of the whole payload.
      const uint64_t offset = uint64_t(d.cmd.Address()) * kSectorSize + d.outReceived;
      if (storage_->Contains(offset, chunk.size())) storage_->Write(offset, chunk);
    } else if (d.outBuffer.size() < kOutBufferCap) {
      const size_t keep = std::min(chunk.size(), kOutBufferCap - d.outBuffer.size());
      d.outBuffer.insert(d.outBuffer.end(), chunk.begin(), chunk.begin() + long(keep));
    }
    d.outReceived += accept;
    transferred = accept;
    if (accept < take) {
      GoneNow(&d, d.outGoneRule);
      return UsbStatus::kNoDevice;
    }
    if (d.outReceived == d.outExpected) {
      TraceEvent e;
      e.kind = TraceKind::kDataOut;
      e.opcode = d.cmd.Opcode();
      e.bytes = d.outReceived;
      d.Record(std::move(e));
      d.phase = Impl::Phase::kCommand;
      Reply r;
      Execute(c, d.cmd, r);
      QueueReply(c, d.cmd, std::move(r));
      d.outBuffer.clear();
    }
    if (take < data.size()) {  // more than the command announced: a phase error
      d.inHalted = d.outHalted = true;
      d.Note(TraceKind::kInvalidCommand, "more OUT data than announced");
      transferred = data.size();
    }
    return UsbStatus::kOk;
  }

  CommandWrapper w;
  if (!CommandWrapper::Parse(data, w)) {
    // Not a command wrapper: both endpoints halt until the host resets the pipes.
    d.inHalted = d.outHalted = true;
    TraceEvent e;
    e.kind = TraceKind::kInvalidCommand;
    e.raw.assign(data.begin(), data.begin() + long(std::min<size_t>(data.size(), 64)));
    e.bytes = data.size();
    d.Record(std::move(e));
    transferred = data.size();
    return UsbStatus::kOk;
  }
  ++d.commands;
  TraceEvent e;
  e.kind = TraceKind::kCommand;
  e.raw.assign(data.begin(), data.end());
  e.tag = w.tag;
  e.dataLength = w.dataLength;
  e.flags = w.flags;
  e.lun = w.lun;
  e.cbLength = w.cbLength;
  e.opcode = w.Opcode();
  e.subcode = w.Subcode();
  e.address = w.Address();
  e.count = w.Count();
  d.Record(std::move(e));
  if (!d.in.empty()) {
    d.Note(TraceKind::kFault, "new command while IN data was pending; dropped");
    d.in.clear();
  }
  if (auto f = faults_.Take(FaultKind::kGoneBeforeCommand, w.Opcode(), w.Subcode())) {
    GoneNow(&d, *f);
    return UsbStatus::kNoDevice;
  }
  if (faults_.Take(FaultKind::kOutStall, w.Opcode(), w.Subcode())) {
    d.outHalted = true;
    d.Note(TraceKind::kFault, FaultKindName(FaultKind::kOutStall));
    return UsbStatus::kStall;
  }
  transferred = data.size();
  d.cmd = w;
  d.outExpected = OutLength(w);
  d.outReceived = 0;
  d.outBuffer.clear();
  d.outGoneAfter = SIZE_MAX;
  if (d.outExpected > 0) {
    if (auto f = faults_.Take(FaultKind::kGoneDuringData, w.Opcode(), w.Subcode())) {
      d.outGoneAfter = static_cast<size_t>(d.outExpected / 2);
      d.outGoneRule = *f;
      d.Note(TraceKind::kFault, "gone-during-data armed");
    }
    d.phase = Impl::Phase::kDataOut;
    return UsbStatus::kOk;
  }
  Reply r;
  Execute(c, w, r);
  QueueReply(c, w, std::move(r));
  return UsbStatus::kOk;
}

UsbStatus RockusbDevice::BulkIn(uint8_t, std::span<uint8_t> data, size_t& transferred) {
  Impl& d = *impl_;
  transferred = 0;
  if (auto refused = Unanswered(d, d.inHalted, "IN")) return *refused;
  const size_t mps = d.port->MaxPacketSize();
  size_t space = data.size();
  while (true) {
    if (d.in.empty()) return UsbStatus::kTimeout;  // nothing to send: the host would wait in vain
    InTransfer& t = d.in.front();
    const size_t left = t.size - t.sent;
    if (left == 0) {  // only the zero-length packet is left: it ends this read
      FinishFront(d);
      return UsbStatus::kOk;
    }
    size_t take = std::min(left, space);
    if (take < left) take -= take % mps;  // whole packets only, unless the transfer ends here
    bool goneNow = false;
    if (t.goneAfter != SIZE_MAX && t.sent + take >= t.goneAfter) {
      take = t.goneAfter - std::min(t.goneAfter, t.sent);
      goneNow = true;
    }
    if (take > 0) {
      t.Fill(t.sent, data.subspan(transferred, take));
      t.sent += take;
      transferred += take;
      space -= take;
    }
    if (goneNow) {
      auto done = std::move(t.onDelivered);
      d.in.clear();
      if (done) done();
      return UsbStatus::kNoDevice;
    }
    if (t.sent < t.size) {
      if (space == 0) return UsbStatus::kOk;
      // The next packet is larger than what is left of the host's buffer: it is lost.
      t.sent += std::min(mps, t.size - t.sent);
      if (t.sent == t.size && !t.zlp) FinishFront(d);
      return UsbStatus::kOverflow;
    }
    // Transfer fully sent.
    const bool shortEnd = t.size % mps != 0;
    if (shortEnd || (t.zlp && space > 0)) {
      FinishFront(d);
      return UsbStatus::kOk;
    }
    if (t.zlp) return UsbStatus::kOk;  // buffer full; the zero-length packet stays queued
    FinishFront(d);
    if (space == 0) return UsbStatus::kOk;
    // Ended on a full packet without a zero-length packet: the host keeps reading.
  }
}

UsbStatus RockusbDevice::ClearHalt(uint8_t) {
  Impl& d = *impl_;
  if (!d.port || d.gone) return UsbStatus::kNoDevice;
  if (faults_.Take(FaultKind::kPipeResetFails, FaultRule::kAny, FaultRule::kAny)) {
    d.Note(TraceKind::kFault, FaultKindName(FaultKind::kPipeResetFails));
    return UsbStatus::kIo;
  }
  d.inHalted = d.outHalted = false;
  d.in.clear();
  d.outBuffer.clear();
  d.phase = Impl::Phase::kCommand;
  d.Note(TraceKind::kPipeReset, "");
  return UsbStatus::kOk;
}

UsbStatus RockusbDevice::ControlOut(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                    std::span<const uint8_t> data) {
  Impl& d = *impl_;
  if (!d.port || d.gone) return UsbStatus::kNoDevice;
  TraceEvent e;
  e.kind = TraceKind::kVendorRequest;
  e.requestType = requestType;
  e.request = request;
  e.value = value;
  e.index = index;
  e.bytes = data.size();
  e.raw.assign(data.begin(), data.end());
  const bool loaderRequest = requestType == kRequestTypeVendorOut && request == kLoaderRequest && value == 0 &&
                             (index == 0x471 || index == 0x472);
  if (!loaderRequest || d.state != RockusbState::kRom) {
    e.detail = loaderRequest ? "refused: not in boot ROM mode" : "refused: unknown request";
    d.Record(std::move(e));
    return UsbStatus::kStall;
  }
  const RomAction action = d.romHandler ? d.romHandler(index, data) : RomAction::kAccept;
  e.detail = action == RomAction::kRefuse ? "refused by the ROM" : action == RomAction::kStartLoader ? "loader starts" : "accepted";
  d.Record(std::move(e));
  if (action == RomAction::kRefuse) return UsbStatus::kStall;
  d.pieces.push_back(VendorPiece{index, std::vector<uint8_t>(data.begin(), data.end()), 0});
  if (action == RomAction::kStartLoader) {
    Departure dep;
    dep.reattachAfterMs = static_cast<int>(profile_.timing.reattachDelayMs);
    dep.next = RockusbState::kRamLoader;
    dep = ApplyDepartureFaults(faults_, &d, index, FaultRule::kAny, dep);
    Leave(&d, profile_.timing.detachDelayMs, dep);
  }
  return UsbStatus::kOk;
}

}  // namespace tessel::emu
