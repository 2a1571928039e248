/*
 * Emulates a device that shows one USB persona at a time: mass storage with up to two disk files,
 * a debug bridge, a camera, or Rockusb, where every call is forwarded to an inner RockusbDevice.
 * Vendor SCSI codes, camera extension-unit values and adb reboot requests call Switch. Switch
 * stores the target in pending_ and asks the port to re-enumerate; the next Attached applies
 * pending_, or else the power-on or reset-to-system persona. SwitchFaultPlan lets tests make a
 * switch be refused, ignored, reattach late or never, or land in another mode. The disk, camera
 * and debug-bridge calls take the device's wire mutex, and calls into the inner device take that
 * device's own mutex.
 */
#include "emulator/persona_device.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "emulator/rockusb_wire.h"

namespace tessel::emu {

namespace fs = std::filesystem;
using platform::UsbDeviceInfo;
using platform::UsbStatus;

namespace {

constexpr uint8_t kResetOpcode = 0xFF;
constexpr uint8_t kVendorOpcode = 0xFF;
constexpr uint8_t kVendorSubcode = 0xE0;

// Pairs an enum value with its text name; the tables below drive lookups in both directions.
template <class E>
struct NamedValue {
  E value;
  const char* name;
};

constexpr NamedValue<Persona> kPersonaNames[] = {
    {Persona::kMsc, "msc"}, {Persona::kAdb, "adb"}, {Persona::kUvc, "uvc"}, {Persona::kRockusb, "rockusb"}};
constexpr NamedValue<DiskView> kViewNames[] = {
    {DiskView::kNone, "none"}, {DiskView::kUser, "user"}, {DiskView::kSecond, "second"}, {DiskView::kBoth, "both"}};
constexpr NamedValue<SwitchFaultKind> kSwitchFaultNames[] = {
    {SwitchFaultKind::kRefuse, "refuse"},           {SwitchFaultKind::kIgnore, "ignore"},
    {SwitchFaultKind::kAdbError, "adb-error"},      {SwitchFaultKind::kNoReattach, "no-reattach"},
    {SwitchFaultKind::kSlowReattach, "slow-reattach"}, {SwitchFaultKind::kWrongMode, "wrong-mode"}};

// Linear search; a value missing from the table gives "?".
template <class E, size_t N>
const char* NameOf(const NamedValue<E> (&table)[N], E value) {
  for (const auto& e : table)
    if (e.value == value) return e.name;
  return "?";
}

// Exact, case-sensitive match; out is left untouched when nothing matches.
template <class E, size_t N>
bool ValueOf(const NamedValue<E> (&table)[N], const std::string& name, E& out) {
  for (const auto& e : table)
    if (name == e.name) {
      out = e.value;
      return true;
    }
  return false;
}

// Big-endian: bytes 00 00 01 02 give 258. The caller must supply at least four bytes.
uint32_t ReadBe32(std::span<const uint8_t> b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

platform::UsbInterfaceInfo Interface(uint8_t number, uint8_t cls, uint8_t subclass, uint8_t protocol,
                                     std::vector<platform::UsbEndpointInfo> endpoints) {
  platform::UsbInterfaceInfo i;
  i.number = number;
  i.interfaceClass = cls;
  i.interfaceSubClass = subclass;
  i.interfaceProtocol = protocol;
  i.endpoints = std::move(endpoints);
  return i;
}

// Makes the disk's file (a sparse temporary file when none is named) of at
// least its size; the absolute path comes back.
bool PrepareDiskFile(const MscDisk& disk, std::string& path, bool& temporary, std::string& error) {
  std::error_code ec;
  // An empty file name asks for a temporary file, which the caller records so that the device
  // deletes it later.
  temporary = disk.file.empty();
  if (temporary) {
    std::string pattern = (fs::temp_directory_path(ec) / "tessel-disk-XXXXXX").string();
    // mkstemp replaces the X's in place and creates the file, so pattern becomes the real path;
    // the descriptor is needed only to create the file.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
      error = "cannot create a temporary disk file";
      return false;
    }
    ::close(fd);
    path = pattern;
  } else {
    path = fs::absolute(disk.file, ec).string();
    if (!fs::exists(path, ec)) {
      // A named file that does not exist is created empty here and grown below; an existing one
      // keeps its contents.
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) {
        error = "cannot create disk file " + path;
        return false;
      }
      ::close(fd);
    }
  }
  // Only grows the file, extending it with zero bytes, so a larger existing file keeps its size.
  // If file_size fails, ec is set, the resize is skipped and the error is reported below.
  if (fs::file_size(path, ec) < disk.sizeBytes && !ec) fs::resize_file(path, disk.sizeBytes, ec);
  if (ec) {
    error = "cannot size disk file " + path + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace

const char* PersonaName(Persona persona) { return NameOf(kPersonaNames, persona); }
bool PersonaFromName(const std::string& name, Persona& out) { return ValueOf(kPersonaNames, name, out); }
bool DiskViewFromName(const std::string& name, DiskView& out) { return ValueOf(kViewNames, name, out); }
const char* SwitchFaultKindName(SwitchFaultKind kind) { return NameOf(kSwitchFaultNames, kind); }
bool SwitchFaultKindFromName(const std::string& name, SwitchFaultKind& out) {
  return ValueOf(kSwitchFaultNames, name, out);
}

// ---------------------------------------------------------------------------
// Switch faults

void SwitchFaultPlan::Add(SwitchFault fault) {
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(fault)});
}

// Entries are tried in the order they were added, and the first one that fires wins. kAnyCode
// matches every code, and count 0 never runs out. skip lets the first matching calls through: with
// skip 1 and count 1, the first call passes, the second fires, and later calls pass.
std::optional<SwitchFault> SwitchFaultPlan::Take(SwitchFaultKind kind, uint32_t code) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (e.fault.kind != kind || (e.fault.code != SwitchFault::kAnyCode && e.fault.code != code)) continue;
    if (e.fault.count != 0 && e.fired >= e.fault.count) continue;
    if (e.seen++ < e.fault.skip) continue;
    ++e.fired;
    return e.fault;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The device

std::shared_ptr<PersonaDevice> PersonaDevice::Create(PersonaProfile profile, RockusbProfile rockusb,
                                                     std::string& error) {
  std::shared_ptr<PersonaDevice> device(new PersonaDevice(std::move(profile), std::move(rockusb)));
  for (const MscDisk& disk : device->profile_.disks) {
    std::string path;
    bool temporary = false;
    // Returning nullptr drops the device, whose destructor removes the temporary files already
    // made for earlier disks.
    if (!PrepareDiskFile(disk, path, temporary, error)) return nullptr;
    device->diskFiles_.push_back(path);
    // Only temporary files are owned and removed with the device; named files stay on disk.
    if (temporary) device->ownedFiles_.push_back(path);
  }
  return device;
}

PersonaDevice::PersonaDevice(PersonaProfile profile, RockusbProfile rockusb)
    : profile_(std::move(profile)), rockusbProfile_(std::move(rockusb)) {
  // The persona decides the Rockusb side's mode whenever it enters Rockusb mode.
  RockusbProfile inner = rockusbProfile_;
  // Switched off for the inner device because Attached asks it whether it is Bootable and passes
  // in the chosen loader or ROM state itself.
  inner.powerOnFromFlash = false;
  // An unnamed inner device takes the persona's name, for example "tessel-msc" when the system
  // persona is mass storage.
  if (inner.name.empty()) inner.name = Name();
  rockusb_ = std::make_shared<RockusbDevice>(inner);
}

PersonaDevice::~PersonaDevice() {
  std::error_code ec;
  for (const auto& file : ownedFiles_) fs::remove(file, ec);
}

Persona PersonaDevice::Current() const {
  std::lock_guard lock(const_cast<PersonaDevice*>(this)->WireMutex());
  return current_;
}

std::vector<std::string> PersonaDevice::DiskFiles() const { return diskFiles_; }

std::string PersonaDevice::Name() const {
  return profile_.name.empty() ? std::string("tessel-") + PersonaName(profile_.system) : profile_.name;
}

template <class Fn>
auto PersonaDevice::OnRockusb(Fn&& fn) -> decltype(fn(std::declval<RockusbDevice&>())) {
  // Every call into the inner device holds that device's wire mutex for the whole call.
  std::lock_guard lock(rockusb_->WireMutex());
  return fn(*rockusb_);
}

bool PersonaDevice::Answering() const {
  auto& self = const_cast<PersonaDevice&>(*this);
  // True only while the device is on a port, configured, and not in Rockusb mode; the disk, camera
  // and debug-bridge calls refuse otherwise.
  return port_ && self.Binding().configured && current_ != Persona::kRockusb;
}

void PersonaDevice::Note(TraceKind kind, const std::string& detail, std::span<const uint8_t> raw, uint32_t code) {
  // With no port there is nowhere to record, so events while detached are dropped.
  if (!port_) return;
  TraceEvent e;
  e.kind = kind;
  e.detail = detail;
  e.raw.assign(raw.begin(), raw.end());
  e.address = code;
  // Opcode and subcode come from the first two raw bytes, which for vendor SCSI commands are the
  // vendor opcode and subcode.
  if (raw.size() >= 2) {
    e.opcode = raw[0];
    e.subcode = raw[1];
  }
  port_->Record(std::move(e));
}

// ---- USB identity -----------------------------------------------------------

UsbDeviceInfo PersonaDevice::Descriptor(uint16_t maxPacket) const {
  // In Rockusb mode the inner device supplies the whole identity.
  if (current_ == Persona::kRockusb && rockusbAttached_)
    return const_cast<PersonaDevice*>(this)->OnRockusb([&](RockusbDevice& r) { return r.Descriptor(maxPacket); });
  using platform::UsbTransferType;
  const platform::UsbEndpointInfo bulkIn{0x81, UsbTransferType::kBulk, maxPacket};
  const platform::UsbEndpointInfo bulkOut{0x01, UsbTransferType::kBulk, maxPacket};
  const platform::UsbEndpointInfo bulkIn2{0x82, UsbTransferType::kBulk, maxPacket};
  const platform::UsbEndpointInfo bulkOut2{0x02, UsbTransferType::kBulk, maxPacket};
  const platform::UsbEndpointInfo events{0x83, UsbTransferType::kInterrupt, 16};
  UsbDeviceInfo info;
  info.vid = profile_.vid;
  info.bcdUsb = 0x0200;
  info.bcdDevice = rockusbProfile_.bcdDevice;
  // String index 3 is the serial, matching ReadString; 0 means the device has no serial string.
  info.iSerialNumber = profile_.serial.empty() ? 0 : 3;
  switch (current_) {
    case Persona::kAdb:
      // Media transfer on the first interface, the debug bridge on the second.
      info.pid = profile_.adbPid;
      // Class 0x06 is the USB still-image class and 0xFF is vendor-specific.
      info.interfaces = {Interface(0, 0x06, 0x01, 0x01, {bulkIn, bulkOut, events}),
                         Interface(1, 0xFF, 0x42, 0x01, {bulkIn2, bulkOut2})};
      break;
    case Persona::kUvc:
      info.pid = profile_.uvcPid;
      info.deviceClass = 0xEF;  // interface association: one video function
      // A video control interface with the interrupt endpoint, then a video streaming interface
      // with bulk in.
      info.interfaces = {Interface(0, 0x0E, 0x01, 0x00, {events}), Interface(1, 0x0E, 0x02, 0x00, {bulkIn})};
      break;
    default:
      info.pid = profile_.mscPid;
      // Mass storage, SCSI transparent command set, bulk-only transport; the composite option adds
      // the same vendor interface the ADB persona has.
      info.interfaces = {Interface(0, 0x08, 0x06, 0x50, {bulkIn, bulkOut})};
      if (profile_.mscComposite) info.interfaces.push_back(Interface(1, 0xFF, 0x42, 0x01, {bulkIn2, bulkOut2}));
      break;
  }
  return info;
}

bool PersonaDevice::ReadString(uint8_t index, std::string& out) const {
  if (current_ == Persona::kRockusb && rockusbAttached_)
    return const_cast<PersonaDevice*>(this)->OnRockusb([&](RockusbDevice& r) { return r.ReadString(index, out); });
  switch (index) {
    case 1: out = profile_.manufacturer; return true;
    case 2: out = profile_.product; return true;
    case 3:
      out = profile_.serial;
      // An empty serial reports no string, consistent with iSerialNumber 0.
      return !out.empty();
    default: return false;
  }
}

unsigned PersonaDevice::ConfigureDelayMs() const { return rockusbProfile_.timing.configureDelayMs; }

// ---- Bus events -------------------------------------------------------------

void PersonaDevice::Attached(BusPort* port) {
  port_ = port;
  std::optional<RockusbState> rockusbMode;  // set when Rockusb mode is entered afresh
  // Precedence is a pending switch, then power-on defaults, then a reset into the system persona;
  // a plain replug keeps the current persona and view.
  if (pending_) {
    current_ = pending_->persona;
    view_ = pending_->view;
    rockusbMode = pending_->rockusb;
    pending_.reset();
  } else if (poweredOn_) {
    current_ = profile_.powerOn;
    view_ = profile_.initialView;
    rockusbMode = rockusbProfile_.powerOnState;
    // When flash decides, bootable flash starts the loader and anything else starts the ROM.
    if (rockusbProfile_.powerOnFromFlash) rockusbMode = rockusb_->Bootable() ? RockusbState::kLoader : RockusbState::kRom;
  } else if (resetToSystem_) {
    current_ = profile_.system;
    view_ = profile_.initialView;
  }
  // Both flags apply to one attach only.
  poweredOn_ = false;
  resetToSystem_ = false;
  if (current_ != Persona::kRockusb) {
    Note(TraceKind::kState, PersonaName(current_));
    return;
  }
  // Without a fresh mode the inner device keeps whatever state it already had.
  if (rockusbMode) rockusb_->SetPowerOnState(*rockusbMode);
  OnRockusb([&](RockusbDevice& r) { r.Attached(port); });
  rockusbAttached_ = true;
}

void PersonaDevice::Detached() {
  // The inner device hears Detached only if it heard Attached.
  if (rockusbAttached_) OnRockusb([](RockusbDevice& r) { r.Detached(); });
  rockusbAttached_ = false;
  port_ = nullptr;
}

void PersonaDevice::PowerLost() {
  // The next Attached applies power-on defaults, and a pending switch or an expected reset is lost
  // with the power.
  poweredOn_ = true;
  resetToSystem_ = false;
  pending_.reset();
  // The inner device is told even while another persona is shown.
  OnRockusb([](RockusbDevice& r) { r.PowerLost(); });
}

// ---- Host transfers: only the Rockusb side has any ------------------------

UsbStatus PersonaDevice::OnOpen() {
  if (current_ == Persona::kRockusb && rockusbAttached_) return OnRockusb([](RockusbDevice& r) { return r.OnOpen(); });
  return UsbStatus::kOk;
}

UsbStatus PersonaDevice::BulkOut(uint8_t interfaceNumber, std::span<const uint8_t> data, size_t& transferred) {
  transferred = 0;
  // Other personas have no transfers that the host reaches here.
  if (current_ != Persona::kRockusb || !rockusbAttached_) return UsbStatus::kNotSupported;
  // Every command wrapper tells whether a reset that boots the system is coming.
  CommandWrapper w;
  if (CommandWrapper::Parse(data, w)) {
    const auto& codes = profile_.resetToSystem;
    // Recomputed on every parsed wrapper, so only the last command before a re-attach decides. A
    // reset opcode with a listed subcode makes the next Attached use the system persona.
    resetToSystem_ = w.Opcode() == kResetOpcode && std::find(codes.begin(), codes.end(), w.Subcode()) != codes.end();
  }
  return OnRockusb([&](RockusbDevice& r) { return r.BulkOut(interfaceNumber, data, transferred); });
}

UsbStatus PersonaDevice::BulkIn(uint8_t interfaceNumber, std::span<uint8_t> data, size_t& transferred) {
  transferred = 0;
  if (current_ != Persona::kRockusb || !rockusbAttached_) return UsbStatus::kNotSupported;
  return OnRockusb([&](RockusbDevice& r) { return r.BulkIn(interfaceNumber, data, transferred); });
}

UsbStatus PersonaDevice::ControlOut(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                    std::span<const uint8_t> data) {
  // Control requests stall outside Rockusb, while bulk transfers report not supported and
  // ClearHalt reports success.
  if (current_ != Persona::kRockusb || !rockusbAttached_) return UsbStatus::kStall;
  return OnRockusb([&](RockusbDevice& r) { return r.ControlOut(requestType, request, value, index, data); });
}

UsbStatus PersonaDevice::ControlIn(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                   std::span<uint8_t> data, size_t& transferred) {
  transferred = 0;
  if (current_ != Persona::kRockusb || !rockusbAttached_) return UsbStatus::kStall;
  return OnRockusb([&](RockusbDevice& r) { return r.ControlIn(requestType, request, value, index, data, transferred); });
}

UsbStatus PersonaDevice::ClearHalt(uint8_t interfaceNumber) {
  if (current_ != Persona::kRockusb || !rockusbAttached_) return UsbStatus::kOk;
  return OnRockusb([&](RockusbDevice& r) { return r.ClearHalt(interfaceNumber); });
}

unsigned PersonaDevice::TakeResponseDelayMs() {
  // No delay outside Rockusb.
  if (current_ != Persona::kRockusb || !rockusbAttached_) return 0;
  return OnRockusb([](RockusbDevice& r) { return r.TakeResponseDelayMs(); });
}

// ---- Mode switches ----------------------------------------------------------

void PersonaDevice::Switch(uint32_t code, Target target) {
  // Faults are checked in this order; ignore ends the switch before any re-enumeration, so the
  // device stays as it is.
  if (switchFaults_.Take(SwitchFaultKind::kIgnore, code)) {
    Note(TraceKind::kFault, SwitchFaultKindName(SwitchFaultKind::kIgnore));
    return;
  }
  int reattachMs = static_cast<int>(rockusbProfile_.timing.reattachDelayMs);
  if (switchFaults_.Take(SwitchFaultKind::kNoReattach, code)) {
    Note(TraceKind::kFault, SwitchFaultKindName(SwitchFaultKind::kNoReattach));
    reattachMs = -1;
  }
  // If no-reattach and slow-reattach both fire, the slow delay replaces -1 and the device does
  // come back.
  if (auto f = switchFaults_.Take(SwitchFaultKind::kSlowReattach, code)) {
    Note(TraceKind::kFault, SwitchFaultKindName(SwitchFaultKind::kSlowReattach));
    reattachMs = static_cast<int>(f->value);
  }
  if (auto f = switchFaults_.Take(SwitchFaultKind::kWrongMode, code)) {
    Note(TraceKind::kFault, std::string(SwitchFaultKindName(SwitchFaultKind::kWrongMode)) + " " + f->text);
    Persona p;
    RockusbState s;
    // The fault's text is tried as a persona name first, then as a Rockusb state; unknown text
    // leaves the target as asked.
    if (PersonaFromName(f->text, p)) {
      target.persona = p;
    } else if (RockusbStateFromName(f->text, s)) {
      target.persona = Persona::kRockusb;
      target.rockusb = s;
    }
  }
  pending_ = target;
  // A device that stays away starts afresh when it is plugged in again.
  if (reattachMs < 0) {
    pending_.reset();
    poweredOn_ = true;
  }
  ReenumeratePlan plan;
  plan.detachAfterMs = rockusbProfile_.timing.detachDelayMs;
  plan.reattachAfterMs = reattachMs;
  // Every caller holds the wire mutex and has checked Answering, so port_ is set here.
  port_->Reenumerate(std::move(plan));
}

int PersonaDevice::Luns(std::vector<PersonaLun>& out) {
  out.clear();
  std::lock_guard lock(WireMutex());
  if (!Answering() || current_ != Persona::kMsc) return ENODEV;
  // The view picks the disks: user is file 0, second is file 1 and both shows the two; files past
  // the second are never listed.
  const bool user = view_ == DiskView::kUser || view_ == DiskView::kBoth;
  const bool second = view_ == DiskView::kSecond || view_ == DiskView::kBoth;
  for (size_t i = 0; i < diskFiles_.size() && i < 2; ++i) {
    if (!(i == 0 ? user : second)) continue;
    std::error_code ec;
    const uint64_t size = fs::file_size(diskFiles_[i], ec);
    // A file whose size cannot be read shows as 0 bytes.
    out.push_back({diskFiles_[i], ec ? 0 : size, profile_.disks[i].removable});
  }
  // The device always shows one unit, if only to take the command that shows a disk.
  if (out.empty()) out.push_back({"emulated:" + port_->Location().ToLayer() + "/lun0", 0, true});
  return 0;
}

bool PersonaDevice::FindLun(const std::string& path, size_t& index) {
  std::vector<PersonaLun> luns;
  // Uses the same listing as Luns, so a path is found only while the device answers and the
  // current view shows it.
  if (Luns(luns) != 0) return false;
  for (size_t i = 0; i < luns.size(); ++i)
    if (luns[i].path == path) {
      index = i;
      return true;
    }
  return false;
}

int PersonaDevice::ScsiCommand(std::span<const uint8_t> commandBlock) {
  std::lock_guard lock(WireMutex());
  if (!Answering() || current_ != Persona::kMsc) return ENODEV;
  // A vendor command needs at least six bytes: opcode, subcode, then a four-byte big-endian code.
  const bool vendor = commandBlock.size() >= 6 && commandBlock[0] == kVendorOpcode && commandBlock[1] == kVendorSubcode;
  const uint32_t code = vendor ? ReadBe32(commandBlock.subspan(2, 4)) : 0;
  // Every command is traced, vendor or not.
  Note(TraceKind::kCommand, "scsi", commandBlock, code);
  // Other SCSI commands succeed without any effect.
  if (!vendor) return 0;
  if (switchFaults_.Take(SwitchFaultKind::kRefuse, code)) {
    Note(TraceKind::kFault, SwitchFaultKindName(SwitchFaultKind::kRefuse));
    return EIO;
  }
  switch (code) {
    // Entering Rockusb keeps the current view and uses the profile's chosen Rockusb state; the
    // reset code returns to the initial view.
    case kMscCodeToRockusb: Switch(code, {Persona::kRockusb, profile_.mscSwitchTarget, view_}); break;
    case kMscCodeShowUserDisk: Switch(code, {Persona::kMsc, RockusbState::kLoader, DiskView::kUser}); break;
    case kMscCodeShowSecondDisk: Switch(code, {Persona::kMsc, RockusbState::kLoader, DiskView::kSecond}); break;
    case kMscCodeReset: Switch(code, {Persona::kMsc, RockusbState::kLoader, profile_.initialView}); break;
    default: break;  // other codes complete without effect
  }
  return 0;
}

int PersonaDevice::SetCameraControl(const std::string& nameContains, uint32_t value) {
  std::lock_guard lock(WireMutex());
  if (!Answering() || current_ != Persona::kUvc) return ENODEV;
  // An empty filter matches any camera name.
  if (!nameContains.empty() && profile_.cameraName.find(nameContains) == std::string::npos) return ENOENT;
  // The value is traced as its four little-endian bytes.
  const uint8_t raw[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  Note(TraceKind::kCommand, "uvc extension unit", raw, value);
  if (switchFaults_.Take(SwitchFaultKind::kRefuse, value)) {
    Note(TraceKind::kFault, SwitchFaultKindName(SwitchFaultKind::kRefuse));
    return EIO;
  }
  // Other values are traced and succeed without effect.
  if (value == kUvcCodeToLoader) Switch(value, {Persona::kRockusb, RockusbState::kLoader, profile_.initialView});
  else if (value == kUvcCodeToAdb) Switch(value, {Persona::kAdb, RockusbState::kLoader, profile_.initialView});
  return 0;
}

bool PersonaDevice::DebugBridgeSerial(std::string& serial) {
  std::lock_guard lock(WireMutex());
  if (!Answering() || current_ != Persona::kAdb) return false;
  serial = profile_.serial;
  return true;
}

bool PersonaDevice::RebootLoader(std::string& output) {
  output.clear();
  std::lock_guard lock(WireMutex());
  if (!Answering() || current_ != Persona::kAdb) return false;
  Note(TraceKind::kCommand, "adb reboot loader");
  // adb-error is checked before refuse, so when both apply only adb-error fires; both leave the
  // device in place and return true with an error text.
  if (switchFaults_.Take(SwitchFaultKind::kAdbError, kAdbRebootCode)) {
    Note(TraceKind::kFault, SwitchFaultKindName(SwitchFaultKind::kAdbError));
    output = "error: closed\n";
    return true;
  }
  if (switchFaults_.Take(SwitchFaultKind::kRefuse, kAdbRebootCode)) {
    Note(TraceKind::kFault, SwitchFaultKindName(SwitchFaultKind::kRefuse));
    output = "error: device offline\n";
    return true;
  }
  // On success the output stays empty and the device re-enumerates into the Rockusb loader.
  Switch(kAdbRebootCode, {Persona::kRockusb, RockusbState::kLoader, profile_.initialView});
  return true;
}

}  // namespace tessel::emu
