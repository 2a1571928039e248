#include "emulator/rockusb_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "image/checksums.h"
#include "image/le_bytes.h"

#include "emulator/rockusb_wire.h"

namespace tessel::emu {

using platform::UsbDeviceInfo;
using platform::UsbStatus;

namespace {

constexpr uint32_t kRawSectorSize = NandFlash::kSectorBytes;  // 512 data + 16 spare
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
  uint8_t status = 0;
  std::array<uint8_t, 4> residue{};
  std::function<void()> afterStatus;  // when the host has taken the status wrapper
  bool noStatus = false;

  void Data(std::vector<uint8_t> b) {
    hasData = true;
    size = b.size();
    bytes = std::move(b);
  }
  void Lazy(size_t n, std::function<void(uint64_t, std::span<uint8_t>)> fn) {
    hasData = true;
    size = n;
    produce = std::move(fn);
  }
  // `content`, then zeros up to `total` bytes. The zeros are made as the host
  // reads them, so a length the host announces costs the device no memory.
  void Padded(std::vector<uint8_t> content, size_t total) {
    if (content.size() >= total) {
      content.resize(total);
      Data(std::move(content));
      return;
    }
    Lazy(total, [content = std::move(content)](uint64_t at, std::span<uint8_t> out) {
      const size_t n = at < content.size() ? std::min(out.size(), content.size() - static_cast<size_t>(at)) : 0;
      if (n > 0) std::memcpy(out.data(), content.data() + at, n);
      std::memset(out.data() + n, 0, out.size() - n);
    });
  }
};

// One IN transfer as the device queues it: sent as max-packet pieces, the last
// one short, or followed by a zero-length packet when `zlp` is set.
struct InTransfer {
  bool status = false;       // a status wrapper (else a data phase)
  uint8_t opcode = 0;        // of the command it answers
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
  BootRom rom;
  std::vector<uint8_t> efuse = std::vector<uint8_t>(1024, 0);
  std::vector<uint8_t> secureArea = std::vector<uint8_t>(kSectorSize, 0);
  bool secureLocked = false;     // this boot: test-ready busy(0,0) until a check passes
  bool secureUnlocked = false;
  uint32_t formatPolls = 0;      // low-level format: busy polls still to answer
  uint32_t formatDone = 0;
  double romBusyUntil = 0;       // emulated ms: the ROM works on a frame and refuses requests
  // Faults of the last departure that act when the device is back.
  unsigned flapSightings = 0;
  std::optional<std::pair<platform::UsbLocation, unsigned>> newcomer;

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

// The host has taken the front IN transfer completely.
static void FinishFront(Impl& d) {
  if (d.in.front().status) {
    TraceEvent e;
    e.kind = TraceKind::kStatusTaken;
    e.opcode = d.in.front().opcode;
    e.bytes = d.in.front().size;
    d.Record(std::move(e));
  }
  auto done = std::move(d.in.front().onDelivered);
  d.in.pop_front();
  if (done) done();
}

// Throws away what the host has not read, each piece in the trace with `why`.
static void DropIn(Impl& d, const char* why) {
  for (const auto& t : d.in) {
    TraceEvent e;
    e.kind = TraceKind::kDropped;
    e.opcode = t.opcode;
    e.bytes = t.size - t.sent;
    e.detail = std::string(t.status ? "status" : "data") + ": " + why;
    d.Record(std::move(e));
  }
  d.in.clear();
}

RockusbDevice::RockusbDevice(RockusbProfile profile, std::unique_ptr<LbaStorage> storage)
    : profile_(std::move(profile)), storage_(std::move(storage)), impl_(std::make_unique<Impl>()) {
  const uint64_t capacity = profile_.CapacitySectors() * kSectorSize;
  if (!storage_ && !profile_.storageFile.empty()) storage_ = CreateFileStorage(profile_.storageFile, capacity, storageError_);
  if (!storage_)
    storage_ = profile_.lbaStore == LbaStoreKind::kDedup ? CreateDedupStorage(capacity, profile_.lbaFill)
                                                         : CreateMemoryStorage(capacity, profile_.lbaFill);
  nand_ = std::make_unique<NandFlash>(NandGeometry::From(profile_), profile_.badBlocks, profile_.strictProgram);
  impl_->rom = BootRom(profile_.rom);
  // A factory-burned key: the bit image of the hash, one byte per bit.
  for (size_t i = 0; i < profile_.efuseHash.size() && i * 8 < impl_->efuse.size(); ++i)
    for (int j = 0; j < 8; ++j) impl_->efuse[i * 8 + j] = profile_.efuseHash[i] >> j & 1;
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

std::vector<ReceivedEntry> RockusbDevice::ReceivedEntries() const {
  std::lock_guard lock(const_cast<RockusbDevice*>(this)->WireMutex());
  return impl_->rom.Entries();
}

std::vector<uint8_t> RockusbDevice::Efuse() const {
  std::lock_guard lock(const_cast<RockusbDevice*>(this)->WireMutex());
  return impl_->efuse;
}

bool RockusbDevice::UseStorageFile(const std::string& path, std::string& error) {
  auto file = CreateFileStorage(path, profile_.CapacitySectors() * kSectorSize, error);
  if (!file) return false;
  std::lock_guard lock(WireMutex());
  storage_ = std::move(file);
  profile_.storageFile = path;
  return true;
}

bool RockusbDevice::WriteFactoryIdBlock(const IdBlockFixture& fixture, std::string* error) {
  return WriteIdBlockFixture(profile_, *nand_, *storage_, fixture, error);
}

bool RockusbDevice::Bootable() const {
  return HasBootableIdBlock(profile_, *nand_, *storage_, profile_.boot == BootPolicy::kStrict);
}

void RockusbDevice::SetRomHandler(RomHandler handler) {
  std::lock_guard lock(WireMutex());
  impl_->romHandler = std::move(handler);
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
  if (d.pendingState) d.state = *d.pendingState;
  else if (profile_.powerOnFromFlash) d.state = Bootable() ? RockusbState::kLoader : RockusbState::kRom;
  else d.state = d.powerOnState;
  d.pendingState.reset();
  const bool efused = std::any_of(d.efuse.begin(), d.efuse.end(), [](uint8_t b) { return b != 0; });
  d.secureLocked = d.state == RockusbState::kLoader && (profile_.secure.locked || (profile_.secure.lockWhenEfused && efused));
  d.secureUnlocked = false;
  d.formatPolls = 0;
  if (d.state == RockusbState::kRom) d.rom.Reset();
  d.phase = Impl::Phase::kCommand;
  d.inHalted = d.outHalted = d.gone = d.resetting = false;
  d.in.clear();  // emptied when it left
  d.romBusyUntil = 0;
  d.Note(TraceKind::kState, RockusbStateName(d.state));
  if (d.newcomer) {
    RockusbProfile other;
    RockusbProfile::Builtin("emmc", other);
    other.name = "newcomer";
    port->Introduce(d.newcomer->first, std::make_shared<RockusbDevice>(other), d.newcomer->second);
    d.newcomer.reset();
  }
  if (d.flapSightings > 0) {
    // Seen a few times, gone for a moment, back in the same mode.
    ReenumeratePlan flap{};  // value-initialised: GCC 12 misreads the move of its empty optional
    flap.lingerSightings = d.flapSightings;
    flap.reattachAfterMs = 0;
    flap.reattachAfterLooks = 1;
    d.pendingState = d.state;
    d.flapSightings = 0;
    port->Reenumerate(std::move(flap));
  }
}

void RockusbDevice::Detached() {
  auto& d = *impl_;
  DropIn(d, "device left");
  d.port = nullptr;
  d.outBuffer.clear();
  d.phase = Impl::Phase::kCommand;
}

void RockusbDevice::PowerLost() {
  impl_->pendingState.reset();
  impl_->flapSightings = 0;
  impl_->newcomer.reset();
}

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
  unsigned lingerSightings = 0;
  bool configure = true;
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
  if (auto f = faults.Take(FaultKind::kLinger, opcode, subcode)) {
    dep.lingerSightings = f->value > 0 ? static_cast<unsigned>(f->value) : 8;
    d->Note(TraceKind::kFault, FaultKindName(FaultKind::kLinger));
  }
  if (auto f = faults.Take(FaultKind::kNeverConfigured, opcode, subcode)) {
    dep.configure = false;
    d->Note(TraceKind::kFault, FaultKindName(FaultKind::kNeverConfigured));
  }
  if (auto f = faults.Take(FaultKind::kFlap, opcode, subcode)) {
    d->flapSightings = f->value > 0 ? static_cast<unsigned>(f->value) : 4;
    d->Note(TraceKind::kFault, FaultKindName(FaultKind::kFlap));
  }
  if (auto f = faults.Take(FaultKind::kNewcomer, opcode, subcode)) {
    platform::UsbLocation loc;
    if (platform::UsbLocation::FromLayer(f->text, loc)) d->newcomer.emplace(loc, static_cast<unsigned>(f->value));
    d->Note(TraceKind::kFault, std::string(FaultKindName(FaultKind::kNewcomer)) + " " + f->text);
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
  plan.lingerSightings = dep.lingerSightings;
  plan.configure = dep.configure;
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
  NandFlash& nand;
  VendorStore& vendor;
  FaultPlan& faults;
  const RockusbDevice& self;
};

// The addresses a command touches, for faults narrowed to a range.
std::optional<FaultSpan> CommandSpan(const CommandWrapper& w) {
  switch (w.Opcode()) {
    case 0x04: case 0x05: case 0x06: case 0x0B: case 0x14: case 0x15: case 0x25:
      return FaultSpan{w.Address(), w.Count()};
    default:
      return std::nullopt;
  }
}

// Every fault armed for a command sees the addresses it touches, so that a
// ranged rule fires only on the commands inside its range.
std::optional<FaultRule> TakeForCommand(FaultPlan& faults, FaultKind kind, const CommandWrapper& w) {
  const auto span = CommandSpan(w);
  return faults.Take(kind, w.Opcode(), w.Subcode(), nullptr, span ? &*span : nullptr);
}

std::optional<FaultRule> TakeFault(Context& c, FaultKind kind, const CommandWrapper& w) {
  auto f = TakeForCommand(c.faults, kind, w);
  if (f) c.d.Note(TraceKind::kFault, FaultKindName(kind));
  return f;
}

// Marks the blocks of a failed raw command as grown bad blocks.
void GrowBad(Context& c, uint8_t cs, uint32_t firstBlock, uint32_t count) {
  for (uint32_t b = 0; b < count; ++b) c.nand.MarkBad(cs, firstBlock + b);
}

// A stored vendor item as the device sends it: its own id, its size, its data,
// cut to what the command asked for and zero-padded to it. Faults make the
// item carry another id or a size field beyond any buffer.
void VendorItemReply(Context& c, const CommandWrapper& w, const std::vector<uint8_t>& data, uint16_t id,
                     size_t length, Reply& r) {
  uint16_t ownId = id;
  uint16_t size = static_cast<uint16_t>(std::min<size_t>(data.size(), 0xFFFF));
  if (auto f = TakeFault(c, FaultKind::kItemIdMismatch, w)) ownId = static_cast<uint16_t>(f->value ? f->value : id + 1);
  if (auto f = TakeFault(c, FaultKind::kItemOversize, w)) size = static_cast<uint16_t>(f->value ? f->value : 600);
  std::vector<uint8_t> item(std::min(length, 8 + data.size()), 0);
  if (item.size() >= 8) {
    le::Put16(item.data(), ownId);
    le::Put16(item.data() + 4, size);
    std::memcpy(item.data() + 8, data.data(), item.size() - 8);
  }
  r.Padded(std::move(item), length);
}

void ReadLba(Context& c, const CommandWrapper& w, Reply& r) {
  const uint32_t lba = w.Address();
  const size_t bytes = size_t(w.Count()) * kSectorSize;
  if (lba == kSecureLba) {
    // The verdict on the block the host wrote: accepted, its second half comes
    // back twice (the halves equal); refused, it comes back as written.
    std::vector<uint8_t> data(bytes, 0);
    std::vector<uint8_t> verdict = c.d.secureArea;
    if (c.profile.secure.policy == SecurePolicy::kAccept) {
      std::copy(verdict.begin() + 256, verdict.end(), verdict.begin());
      c.d.secureUnlocked = true;
      c.d.Note(TraceKind::kState, "secure check passed");
    } else {
      c.d.Note(TraceKind::kState, "secure check refused");
    }
    std::memcpy(data.data(), verdict.data(), std::min(bytes, verdict.size()));
    r.Data(std::move(data));
    return;
  }
  if ((lba & 0xFFF00000u) == kVendorLbaBase) {
    const uint16_t id = static_cast<uint16_t>(lba & 0xFFFF);
    std::vector<uint8_t> item;
    if (!c.vendor.Get(0, id, item)) {
      r.Padded({}, bytes);
      r.status = 1;
      return;
    }
    VendorItemReply(c, w, item, id, bytes, r);
    return;
  }
  const uint64_t offset = uint64_t(lba) * kSectorSize;
  if (!c.storage.Contains(offset, bytes)) {
    r.Padded({}, bytes);
    r.status = 1;
    return;
  }
  LbaStorage* storage = &c.storage;
  r.Lazy(bytes, [storage, offset](uint64_t at, std::span<uint8_t> out) {
    if (!storage->Read(offset + at, out)) std::memset(out.data(), 0, out.size());
  });
}

// The nano generation moves raw sectors in page units: per group of 4 sectors
// (or fewer at the end) their data bytes, then their spare bytes.
void SectorsToPages(std::vector<uint8_t>& units) {
  const size_t sectors = units.size() / kRawSectorSize;
  std::vector<uint8_t> pages(units.size());
  for (size_t first = 0; first < sectors; first += 4) {
    const size_t n = std::min<size_t>(4, sectors - first);
    uint8_t* page = pages.data() + first * kRawSectorSize;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* unit = units.data() + (first + i) * kRawSectorSize;
      std::memcpy(page + i * kSectorSize, unit, kSectorSize);
      std::memcpy(page + n * kSectorSize + i * NandFlash::kSpareBytes, unit + kSectorSize, NandFlash::kSpareBytes);
    }
  }
  units.swap(pages);
}

std::vector<uint8_t> PagesToSectors(std::span<const uint8_t> pages) {
  const size_t sectors = pages.size() / kRawSectorSize;
  std::vector<uint8_t> units(pages.size());
  for (size_t first = 0; first < sectors; first += 4) {
    const size_t n = std::min<size_t>(4, sectors - first);
    const uint8_t* page = pages.data() + first * kRawSectorSize;
    for (size_t i = 0; i < n; ++i) {
      uint8_t* unit = units.data() + (first + i) * kRawSectorSize;
      std::memcpy(unit, page + i * kSectorSize, kSectorSize);
      std::memcpy(unit + kSectorSize, page + n * kSectorSize + i * NandFlash::kSpareBytes, NandFlash::kSpareBytes);
    }
  }
  return units;
}

void ReadSectors(Context& c, const CommandWrapper& w, Reply& r) {
  std::vector<uint8_t> data(size_t(w.Count()) * kRawSectorSize);
  if (c.nand.Read(w.Address(), w.Count(), data) != NandFlash::Result::kOk) {
    r.status = 1;  // a read error answers with the status wrapper alone
    return;
  }
  if (auto f = TakeFault(c, FaultKind::kCorruptSpare, w))
    for (size_t i = 0; i < w.Count(); ++i) data[i * kRawSectorSize + 512 + 3] ^= static_cast<uint8_t>(f->value ? f->value : 1);
  if (c.profile.generation == Generation::kNano) SectorsToPages(data);
  r.Data(std::move(data));
}

void WriteSectors(Context& c, const CommandWrapper& w, Reply& r) {
  const size_t bytes = size_t(w.Count()) * kRawSectorSize;
  const uint32_t spb = std::max<uint32_t>(c.profile.flashInfo.blockSizeSectors, 1);
  const uint32_t perChip = std::max<uint32_t>(c.profile.BlocksPerChip(), 1);
  const uint32_t blockIndex = w.Address() / spb;
  const uint8_t cs = static_cast<uint8_t>(blockIndex / perChip);
  if (TakeFault(c, FaultKind::kProgramFail, w)) {
    GrowBad(c, cs, blockIndex % perChip, 1);
    r.status = 1;
    return;
  }
  if (c.d.outBuffer.size() < bytes) {
    r.status = 1;
    return;
  }
  std::span<const uint8_t> units(c.d.outBuffer.data(), bytes);
  std::vector<uint8_t> converted;
  if (c.profile.generation == Generation::kNano) {
    converted = PagesToSectors(units);
    units = converted;
  }
  if (c.nand.Write(w.Address(), w.Count(), units) != NandFlash::Result::kOk) r.status = 1;
}

// 0x16: the logical disk from LBA 0 for the system-disk size that sector 1
// (offset 2) of the ID block in flash gives; nothing without an ID block.
void EraseSystemDisk(Context& c) {
  for (const auto& copy : ReadIdBlockCopies(c.profile, c.nand, c.storage)) {
    if (!VerifyIdBlockCopy(copy).empty()) continue;
    const uint64_t bytes = std::min<uint64_t>(uint64_t{le::Get16(copy.header.sector[1].data() + 2)} << 20, c.storage.Size());
    c.storage.Erase(0, bytes);
    c.d.Note(TraceKind::kState, "system disk erased: " + std::to_string(bytes >> 20) + " MB from LBA 0");
    return;
  }
  c.d.Note(TraceKind::kState, "system disk not erased: no ID block");
}

void EraseBlocks(Context& c, const CommandWrapper& w, Reply& r) {
  if (TakeFault(c, FaultKind::kEraseFail, w)) {
    GrowBad(c, w.lun, w.Address(), std::max<uint16_t>(w.Count(), 1));
    r.status = 1;
    return;
  }
  if (c.nand.Erase(w.lun, w.Address(), w.Count(), w.Opcode() == 0x0B) != NandFlash::Result::kOk) r.status = 1;
}

void TestBadBlocks(Context& c, const CommandWrapper& w, Reply& r) {
  std::vector<uint8_t> map(64);
  if (c.nand.BadBlockMap(w.lun, w.Address(), w.Count(), std::span<uint8_t, 64>(map.data(), 64))) r.status = 1;
  r.Data(std::move(map));
}

// Efuse write, mode 0: the bit image of a key hash, checked against the CRC16
// (XMODEM) of the hash the host sends in the second command-block value.
void WriteEfuse(Context& c, const CommandWrapper& w, Reply& r) {
  auto& fuse = c.d.efuse;
  const auto& in = c.d.outBuffer;
  if (w.Subcode() != 0) {  // other modes: raw bytes at the offset
    const size_t at = w.Address();
    if (at > fuse.size() || in.size() > fuse.size() - at) { r.status = 1; return; }
    for (size_t i = 0; i < in.size(); ++i) fuse[at + i] |= in[i];
    return;
  }
  // Only the bit images of the two key hashes exist: SHA-1 (160 bits) and SHA-256 (256 bits).
  if ((in.size() != 160 && in.size() != 256) || std::any_of(in.begin(), in.end(), [](uint8_t b) { return b > 1; })) {
    c.d.Note(TraceKind::kState, "efuse write refused: not the bit image of a 160- or 256-bit hash");
    r.status = 1;
    return;
  }
  std::vector<uint8_t> hash(in.size() / 8, 0);
  for (size_t i = 0; i < in.size(); ++i) hash[i / 8] |= static_cast<uint8_t>(in[i] << (i % 8));
  if (Crc16Xmodem(hash.data(), hash.size()) != w.Second()) {
    c.d.Note(TraceKind::kState, "efuse write refused: CRC mismatch");
    r.status = 1;
    return;
  }
  const bool blank = std::all_of(fuse.begin(), fuse.end(), [](uint8_t b) { return b == 0; });
  if (!blank && !std::equal(in.begin(), in.end(), fuse.begin())) {
    c.d.Note(TraceKind::kState, "efuse write refused: another key is burned");
    r.status = 1;
    return;
  }
  std::copy(in.begin(), in.end(), fuse.begin());
  c.d.Note(TraceKind::kState, "efuse burned");
}

void TestReady(Context& c, const CommandWrapper& w, Reply& r) {
  uint32_t occurrence = 0;
  if (w.Subcode() == 0xF9) {  // end of the user area, big-endian in the residue
    uint32_t end = c.profile.userAreaEnd ? c.profile.userAreaEnd : c.profile.flashInfo.flashSizeSectors;
    if (auto f = TakeFault(c, FaultKind::kUserAreaEnd, w)) end = static_cast<uint32_t>(f->value);
    WriteBe32(r.residue.data(), end);
    return;
  }
  Impl& d = c.d;
  const LowFormatOptions& lf = c.profile.lowFormat;
  if (w.Subcode() == 0xFD) {
    if (!lf.supported) return;  // not supported: ready at once
    d.formatPolls = std::max<uint32_t>(lf.polls, 1);
    d.formatDone = 0;
    d.Note(TraceKind::kState, "low-level format started");
  }
  if (d.formatPolls > 0) {
    // Busy while formatting; the logical disk is empty when it is done.
    WriteBe16(r.residue.data(), lf.total);
    WriteBe16(r.residue.data() + 2, static_cast<uint16_t>(uint64_t(lf.total) * d.formatDone / std::max<uint32_t>(lf.polls, 1)));
    r.status = 1;
    ++d.formatDone;
    if (--d.formatPolls == 0) {
      c.storage.Erase(0, c.storage.Size());
      d.Note(TraceKind::kState, "low-level format done");
    }
    return;
  }
  if (d.secureLocked && !d.secureUnlocked) {  // a secure loader waits for its check
    r.status = 1;
    return;
  }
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
  const auto plain = [&c] {
    if (c.profile.boot == BootPolicy::kResetTarget) return c.profile.resetTarget;
    return c.self.Bootable() ? RockusbState::kLoader : RockusbState::kRom;
  };
  switch (sub) {
    case 0: dep.next = plain(); break;
    case 1: dep.next = plain(); break;  // the system persona comes with the mass-storage model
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
    case 0x01: r.Data(std::vector<uint8_t>(p.flashId.begin(), p.flashId.end())); break;
    case 0x03: TestBadBlocks(c, w, r); break;
    case 0x04: ReadSectors(c, w, r); break;
    case 0x05: WriteSectors(c, w, r); break;
    case 0x06:
    case 0x0B: EraseBlocks(c, w, r); break;
    case 0x14: ReadLba(c, w, r); break;
    case 0x15: {
      const uint32_t lba = w.Address();
      if (lba == kSecureLba) {
        std::fill(c.d.secureArea.begin(), c.d.secureArea.end(), 0);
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
      le::Put32(info.data(), p.flashInfo.flashSizeSectors);
      le::Put16(info.data() + 4, p.flashInfo.blockSizeSectors);
      info[6] = p.flashInfo.pageSizeSectors;
      info[7] = p.flashInfo.eccBits;
      info[8] = p.flashInfo.accessTime;
      info[9] = p.flashInfo.manufacturer;
      info[10] = p.flashInfo.chipSelectMap;
      r.Data(std::move(info));
      break;
    }
    case 0x1B: r.Data(std::vector<uint8_t>(p.chipInfo.begin(), p.chipInfo.end())); break;
    case 0x20: r.Padded({}, w.dataLength); break;  // its only length is the wrapper's
    case 0x21: r.Padded({}, w.Count()); break;
    case 0x28: {
      const size_t bytes = size_t(w.Count()) * kSectorSize;
      r.Padded({}, bytes);
      break;
    }
    case 0x23: WriteEfuse(c, w, r); break;
    case 0x24: {
      auto& fuse = c.d.efuse;
      if (w.Subcode() == 2) {  // no data: the status says whether anything is burned
        r.status = std::any_of(fuse.begin(), fuse.end(), [](uint8_t b) { return b != 0; }) ? 1 : 0;
        break;
      }
      const size_t at = w.Subcode() == 0 ? 0 : w.Address();
      std::vector<uint8_t> bits;
      if (at < fuse.size()) bits.assign(fuse.begin() + at, fuse.begin() + at + std::min<size_t>(w.Count(), fuse.size() - at));
      r.Padded(std::move(bits), w.Count());
      break;
    }
    case 0x25:
      if ((p.eraseLbaLimit && w.Count() > p.eraseLbaLimit) || !c.storage.Erase(uint64_t(w.Address()) * kSectorSize, uint64_t(w.Count()) * kSectorSize)) r.status = 1;
      break;
    case 0x26: {  // vendor item: id, 0, size, 0, data
      const auto& in = c.d.outBuffer;
      const size_t size = in.size() >= 8 ? size_t(in[4] | in[5] << 8) : 0;
      if (in.size() < 8 || size > in.size() - 8) { r.status = 1; break; }
      c.vendor.Put(w.Area(), w.ItemId(), std::vector<uint8_t>(in.begin() + 8, in.begin() + 8 + long(size)));
      break;
    }
    case 0x27: {
      // The command block's count is what the device sends: the item, zero-padded.
      std::vector<uint8_t> item;
      if (c.vendor.Get(w.Area(), w.ItemId(), item)) {
        VendorItemReply(c, w, item, w.ItemId(), w.Count(), r);
      } else {
        r.Padded({}, w.Count());
        r.status = 1;
      }
      break;
    }
    case 0xAA: {
      if (!p.capabilitySupported) { r.status = 1; break; }
      const auto& cap = p.CapabilityIn(state);
      r.Data(std::vector<uint8_t>(cap.begin(), cap.end()));
      break;
    }
    case 0xFF: Reset(c, w, r); break;
    case 0x16: EraseSystemDisk(c); break;
    case 0x18: case 0x19: case 0x1E: case 0x1F: case 0x22:
      break;  // accepted; nothing to do
    default:
      if ((w.flags & 0x80) && w.dataLength > 0) r.Padded({}, w.dataLength);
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

// A read that comes back wrong: byte 0 of each sector of the fault's range.
static void CorruptReply(const CommandWrapper& w, const FaultRule& f, Reply& r) {
  const uint8_t mask = static_cast<uint8_t>(f.value ? f.value : 1);
  const size_t unit = w.Opcode() == 0x04 ? kRawSectorSize : kSectorSize;
  const bool everywhere = !f.ranged || !CommandSpan(w);
  // Runs while the host reads, after this call: everything by value.
  auto flip = [mask, unit, everywhere, first = f.first, last = f.last, base = uint64_t(w.Address())](
                  uint64_t at, std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) {
      const uint64_t pos = at + i;
      if (pos % unit != 0) continue;
      const uint64_t sector = base + pos / unit;
      if (everywhere || (sector >= first && sector <= last)) out[i] ^= mask;
    }
  };
  if (r.produce) {
    r.produce = [inner = std::move(r.produce), flip](uint64_t at, std::span<uint8_t> out) {
      inner(at, out);
      flip(at, out);
    };
  } else {
    flip(0, r.bytes);
  }
}

// Queues the reply of a command (with the faults armed for it) on the IN side.
static void QueueReply(Context& c, const CommandWrapper& w, Reply r) {
  Impl& d = c.d;
  auto fault = [&](FaultKind kind) { return TakeFault(c, kind, w); };
  if (auto f = fault(FaultKind::kSlowResponse)) d.responseDelayMs = static_cast<unsigned>(f->value);
  if (auto f = fault(FaultKind::kStatus)) r.status = static_cast<uint8_t>(f->value ? f->value : 1);
  if (r.hasData && fault(FaultKind::kStatusInsteadOfData)) {
    r.hasData = false;
    r.status = 1;
  }
  if (r.hasData) {
    if (auto f = fault(FaultKind::kCorruptData)) CorruptReply(w, *f, r);
    InTransfer t;
    t.realSize = r.size;
    t.size = r.size;
    t.bytes = std::move(r.bytes);
    t.produce = std::move(r.produce);
    if (auto f = fault(FaultKind::kShortData)) t.size -= std::min<size_t>(t.size, f->value ? size_t(f->value) : 1);
    if (auto f = fault(FaultKind::kLongData)) t.size += f->value ? size_t(f->value) : 512;
    t.realSize = std::min(t.realSize, t.size);
    if (auto f = TakeForCommand(c.faults, FaultKind::kGoneDuringData, w)) {
      // The device leaves in BulkIn when the host has read half of the data.
      d.Note(TraceKind::kFault, "gone-during-data armed");
      t.goneAfter = t.size / 2;
      Impl* dp = &d;
      t.onDelivered = [dp, rule = *f] { GoneNow(dp, rule); };
      d.in.push_back(std::move(t));
      return;  // nothing follows a device that left
    }
    // A reply of whole packets shorter than the wrapper announced ends with a
    // zero-length packet: the device knows only the wrapper, not the host's buffer.
    const uint16_t mps = d.port ? d.port->MaxPacketSize() : 512;
    t.zlp = t.size > 0 && t.size < w.dataLength && t.size % mps == 0;
    t.opcode = w.Opcode();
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
  e.residue = le::Get32(bytes.data() + 8);
  e.opcode = w.Opcode();
  d.Record(std::move(e));
  InTransfer t;
  t.status = true;
  t.opcode = w.Opcode();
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
    d.Note(TraceKind::kStall, d.state == RockusbState::kRom ? "boot ROM takes no commands (" + std::string(name) + ")"
                                                            : std::string(name) + " halted");
    return UsbStatus::kStall;
  }
  return std::nullopt;
}


UsbStatus RockusbDevice::BulkOut(uint8_t, std::span<const uint8_t> data, size_t& transferred) {
  Impl& d = *impl_;
  transferred = 0;
  if (auto refused = Unanswered(d, d.outHalted, "OUT")) return *refused;
  Context c{d, profile_, *storage_, *nand_, vendor_, faults_, *this};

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
  const bool parsed = CommandWrapper::Parse(data, w);
  const std::string problem = parsed ? WrapperProblem(w) : std::string("not a command wrapper");
  TraceEvent e;
  e.kind = problem.empty() ? TraceKind::kCommand : TraceKind::kInvalidCommand;
  e.raw.assign(data.begin(), data.begin() + long(std::min<size_t>(data.size(), 64)));
  e.tag = w.tag;
  e.dataLength = w.dataLength;
  e.flags = w.flags;
  e.lun = w.lun;
  e.cbLength = w.cbLength;
  e.opcode = w.Opcode();
  e.subcode = w.Subcode();
  e.address = w.Address();
  e.count = w.Count();
  e.bytes = data.size();
  e.detail = problem;
  d.Record(std::move(e));
  if (!problem.empty()) {
    // A phase error: both endpoints halt until the host resets the pipes.
    d.inHalted = d.outHalted = true;
    transferred = data.size();
    return UsbStatus::kOk;
  }
  if (!d.in.empty()) DropIn(d, "new command");
  if (auto f = TakeForCommand(faults_, FaultKind::kGoneBeforeCommand, w)) {
    GoneNow(&d, *f);
    return UsbStatus::kNoDevice;
  }
  if (TakeForCommand(faults_, FaultKind::kOutStall, w)) {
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
    if (auto f = TakeForCommand(faults_, FaultKind::kGoneDuringData, w)) {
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
      DropIn(d, "device left");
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
  DropIn(d, "pipe reset");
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
  if (d.port->EmulatedNowMs() < d.romBusyUntil) {
    e.detail = "refused: the ROM is still processing the last frame";
    d.Record(std::move(e));
    return UsbStatus::kStall;
  }
  // A piece only partly taken: the ROM keeps what came, the request fails.
  std::span<const uint8_t> piece = data;
  bool partial = false;
  if (auto f = faults_.Take(FaultKind::kRomPartial, index, FaultRule::kAny)) {
    const size_t took = f->value > 0 ? std::min<size_t>(size_t(f->value), data.size())
                                     : data.size() - std::min<size_t>(96, data.size());
    piece = data.first(took);
    partial = true;
    d.Note(TraceKind::kFault, std::string(FaultKindName(FaultKind::kRomPartial)) + ": took " + std::to_string(took) +
                                  " of " + std::to_string(data.size()));
  }
  const size_t framesBefore = d.rom.FramesEnded();
  RomAction action = RomAction::kAccept;
  if (faults_.Take(FaultKind::kRomRefuse, index, FaultRule::kAny)) {
    d.Note(TraceKind::kFault, FaultKindName(FaultKind::kRomRefuse));
    action = RomAction::kRefuse;
  } else if (d.romHandler) {
    action = d.romHandler(index, piece);
  } else {
    const auto rejectCrc = [&] {
      if (!faults_.Take(FaultKind::kRomCrcReject, index, FaultRule::kAny)) return false;
      d.Note(TraceKind::kFault, FaultKindName(FaultKind::kRomCrcReject));
      return true;
    };
    switch (d.rom.Piece(index, piece, rejectCrc)) {
      case BootRom::Verdict::kAccept: action = RomAction::kAccept; break;
      case BootRom::Verdict::kRefuse: action = RomAction::kRefuse; break;
      case BootRom::Verdict::kStartLoader: action = RomAction::kStartLoader; break;
    }
  }
  e.detail = action == RomAction::kRefuse ? "refused by the ROM" : action == RomAction::kStartLoader ? "loader starts" : "accepted";
  if (action == RomAction::kRefuse && !d.rom.Refusal().empty() && !d.romHandler) e.detail += ": " + d.rom.Refusal();
  d.Record(std::move(e));
  if (action == RomAction::kRefuse) return UsbStatus::kStall;
  d.pieces.push_back(VendorPiece{index, std::vector<uint8_t>(piece.begin(), piece.end()), 0});
  if (partial) return UsbStatus::kIo;
  if (d.rom.FramesEnded() > framesBefore) {
    if (auto f = faults_.Take(FaultKind::kRomProcessing, index, FaultRule::kAny)) {
      d.romBusyUntil = d.port->EmulatedNowMs() + double(f->value);
      d.Note(TraceKind::kFault, std::string(FaultKindName(FaultKind::kRomProcessing)) + " " + std::to_string(f->value) + " ms");
    }
  }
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
