/*
 * Records UsbHost traffic to a file and replays it. RecordingUsbHost and its RecordingHandles pass
 * each call to the wrapped host and append one JSON line per call, with call, request and response
 * members. All of them write through a shared Writer, which serialises the writes and holds back
 * device changes until no call is under way. ReplayUsbHost loads such a file into a Session; each
 * call builds its request the same way, compares the text with the next recorded line, and answers
 * from that line's response, delivering the recorded changes that follow it. After the first
 * mismatch every call gets no response and falls back to defaults. WrapForRecording chooses
 * between replay, recording and the plain host from environment variables.
 */
#include "platform/usb_record.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include "platform/json_limits.h"

namespace tessel::platform {
namespace {

using rapidjson::Document;
using rapidjson::Value;

// One name per UsbStatus value; these are the status strings written into recordings. A name not
// in this table reads back as kOther.
constexpr std::array<std::pair<UsbStatus, const char*>, 12> kStatusNames{{
    {UsbStatus::kOk, "ok"},
    {UsbStatus::kNoDevice, "no-device"},
    {UsbStatus::kNoPermission, "no-permission"},
    {UsbStatus::kBusy, "busy"},
    {UsbStatus::kTimeout, "timeout"},
    {UsbStatus::kStall, "stall"},
    {UsbStatus::kOverflow, "overflow"},
    {UsbStatus::kIo, "io"},
    {UsbStatus::kNotFound, "not-found"},
    {UsbStatus::kInvalidArgument, "invalid-argument"},
    {UsbStatus::kNotSupported, "not-supported"},
    {UsbStatus::kOther, "other"},
}};

const char* StatusName(UsbStatus s) {
  for (const auto& [st, name] : kStatusNames)
    if (st == s) return name;
  return "other";
}

UsbStatus StatusFromName(const std::string& name) {
  for (const auto& [st, n] : kStatusNames)
    if (name == n) return st;
  return UsbStatus::kOther;
}

// Lowercase, two digits per byte: {0x0A, 0xFF} gives "0aff".
std::string Hex(std::span<const uint8_t> data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Accepts either case. An odd length or any non-hex character makes it return false, and the
// caller must then ignore out.
bool Unhex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2) return false;
  out.clear();
  out.reserve(text.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// A JSON object built member by member, in a fixed order.
class Obj {
 public:
  // Members appear in the order they are added, and Serialize writes them in that order. Two Obj
  // built by the same sequence of calls therefore give identical text.
  Obj() { doc_.SetObject(); }
  Obj& Int(const char* key, int64_t v) {
    doc_.AddMember(Value(key, a()), Value(v), a());
    return *this;
  }
  Obj& Bool(const char* key, bool v) {
    doc_.AddMember(Value(key, a()), Value(v), a());
    return *this;
  }
  Obj& Str(const char* key, const std::string& v) {
    doc_.AddMember(Value(key, a()), Value(v.c_str(), static_cast<rapidjson::SizeType>(v.size()), a()), a());
    return *this;
  }
  Obj& Bytes(const char* key, std::span<const uint8_t> v) { return Str(key, Hex(v)); }
  Obj& Status(UsbStatus s) { return Str("status", StatusName(s)); }
  // rapidjson moves v into the object, leaving the caller's value null.
  Obj& Put(const char* key, Value&& v) {
    doc_.AddMember(Value(key, a()), v, a());
    return *this;
  }
  Document::AllocatorType& a() { return doc_.GetAllocator(); }
  Document& doc() { return doc_; }

 private:
  Document doc_;
};

// The default Writer produces compact output with no newlines, so each recorded call fits on one
// line.
std::string Serialize(const Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  v.Accept(w);
  return buf.GetString();
}

// These keys must match the ones DeviceFromJson reads; a key it does not find replays as 0.
Value DeviceToJson(const UsbDeviceInfo& d, Document::AllocatorType& a) {
  Value v(rapidjson::kObjectType);
  v.AddMember("vid", d.vid, a).AddMember("pid", d.pid, a).AddMember("bcdUsb", d.bcdUsb, a);
  v.AddMember("bcdDevice", d.bcdDevice, a).AddMember("class", d.deviceClass, a);
  v.AddMember("iSerialNumber", d.iSerialNumber, a).AddMember("configuration", d.activeConfiguration, a);
  Value itfs(rapidjson::kArrayType);
  for (const auto& i : d.interfaces) {
    Value iv(rapidjson::kObjectType);
    iv.AddMember("number", i.number, a).AddMember("class", i.interfaceClass, a);
    iv.AddMember("subClass", i.interfaceSubClass, a).AddMember("protocol", i.interfaceProtocol, a);
    Value eps(rapidjson::kArrayType);
    for (const auto& e : i.endpoints) {
      Value ev(rapidjson::kObjectType);
      ev.AddMember("address", e.address, a).AddMember("type", static_cast<int>(e.type), a);
      ev.AddMember("maxPacketSize", e.maxPacketSize, a);
      eps.PushBack(ev, a);
    }
    iv.AddMember("endpoints", eps, a);
    itfs.PushBack(iv, a);
  }
  v.AddMember("interfaces", itfs, a);
  return v;
}

// A recording is outside input: every member is read through these, which give
// the default when the value is no object, or the member is missing or of
// another type.
const Value* Member(const Value* v, const char* key) {
  if (v == nullptr || !v->IsObject()) return nullptr;
  const auto it = v->FindMember(key);
  return it == v->MemberEnd() ? nullptr : &it->value;
}
// Negative, fractional, non-numeric and missing values read as 0. The callers' casts cut larger
// ones: a vid of 70000 becomes 4464.
unsigned U(const Value* v, const char* key) {
  const Value* m = Member(v, key);
  return m && m->IsUint() ? m->GetUint() : 0;
}
uint64_t U64(const Value* v, const char* key) {
  const Value* m = Member(v, key);
  return m && m->IsUint64() ? m->GetUint64() : 0;
}
bool Flag(const Value* v, const char* key) {
  const Value* m = Member(v, key);
  return m && m->IsBool() && m->GetBool();
}
// The pointer points into the document and is valid only while it lives; every caller copies it
// into a std::string.
const char* Text(const Value* v, const char* key) {
  const Value* m = Member(v, key);
  return m && m->IsString() ? m->GetString() : "";
}
// The objects of an array member; other elements are skipped.
std::vector<const Value*> Objects(const Value* v, const char* key) {
  std::vector<const Value*> out;
  const Value* m = Member(v, key);
  if (m && m->IsArray())
    for (const auto& item : m->GetArray())
      if (item.IsObject()) out.push_back(&item);
  return out;
}

// The endpoint type keeps its low two bits, so any recorded number maps to one of the four
// UsbTransferType values.
UsbDeviceInfo DeviceFromJson(const Value* v) {
  UsbDeviceInfo d;
  d.vid = static_cast<uint16_t>(U(v, "vid"));
  d.pid = static_cast<uint16_t>(U(v, "pid"));
  d.bcdUsb = static_cast<uint16_t>(U(v, "bcdUsb"));
  d.bcdDevice = static_cast<uint16_t>(U(v, "bcdDevice"));
  d.deviceClass = static_cast<uint8_t>(U(v, "class"));
  d.iSerialNumber = static_cast<uint8_t>(U(v, "iSerialNumber"));
  d.activeConfiguration = static_cast<uint8_t>(U(v, "configuration"));
  for (const Value* iv : Objects(v, "interfaces")) {
    UsbInterfaceInfo i;
    i.number = static_cast<uint8_t>(U(iv, "number"));
    i.interfaceClass = static_cast<uint8_t>(U(iv, "class"));
    i.interfaceSubClass = static_cast<uint8_t>(U(iv, "subClass"));
    i.interfaceProtocol = static_cast<uint8_t>(U(iv, "protocol"));
    for (const Value* ev : Objects(iv, "endpoints"))
      i.endpoints.push_back({static_cast<uint8_t>(U(ev, "address")), static_cast<UsbTransferType>(U(ev, "type") & 3),
                             static_cast<uint16_t>(U(ev, "maxPacketSize"))});
    d.interfaces.push_back(std::move(i));
  }
  return d;
}

// The request part of every call, built the same way when recording and when
// replaying, so that a recorded request and a new one compare as text.
struct Requests {
  // The builders return Obj&, and a rapidjson Document cannot be copied, so each result is moved
  // out explicitly.
  static Obj HubPortCount(const UsbLocation& hub) { return std::move(Obj().Str("hub", hub.ToLayer())); }
  static Obj QueryPort(const UsbLocation& hub, uint8_t port) {
    return std::move(Obj().Str("hub", hub.ToLayer()).Int("port", port));
  }
  static Obj ReadString(const UsbLocation& d, uint8_t index) {
    return std::move(Obj().Str("device", d.ToLayer()).Int("index", index));
  }
  static Obj Open(const UsbLocation& d, int iface) { return std::move(Obj().Str("device", d.ToLayer()).Int("interface", iface)); }
  static Obj BulkOut(uint64_t h, std::span<const uint8_t> data, unsigned t) {
    return std::move(Obj().Int("handle", int64_t(h)).Int("timeout", t).Bytes("data", data));
  }
  // Only the requested length is part of the request, because the buffer's content is output.
  // Control IN works the same way, while BulkOut and ControlOut put their bytes into the request,
  // so a replay also checks the data sent.
  static Obj BulkIn(uint64_t h, size_t length, unsigned t) {
    return std::move(Obj().Int("handle", int64_t(h)).Int("timeout", t).Int("length", int64_t(length)));
  }
  static Obj Control(uint64_t h, uint8_t type, uint8_t req, uint16_t value, uint16_t index, unsigned t) {
    return std::move(Obj().Int("handle", int64_t(h)).Int("requestType", type).Int("request", req).Int("value", value)
                         .Int("index", index).Int("timeout", t));
  }
  static Obj Handle(uint64_t h) { return std::move(Obj().Int("handle", int64_t(h))); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Recording

struct RecordingUsbHost::Writer {
  // Guards out, nextHandle, callsUnderWay and heldChanges. A single Writer is shared by the host
  // and every RecordingHandle.
  std::mutex mutex;
  std::ofstream out;
  uint64_t nextHandle = 1;
  // A device change that comes while calls are under way (a device leaving
  // as it answers its reset) is written after them: the replay delivers a
  // change after the call before it, and must not deliver it before the
  // call it came during.
  int callsUnderWay = 0;
  std::vector<std::string> heldChanges;

  // Marks a call as under way; its Line ends it.
  void Begin() {
    // Must run before the inner call, so that a change the backend reports while that call runs is
    // held rather than written ahead of it.
    std::lock_guard lock(mutex);
    ++callsUnderWay;
  }
  void Line(const char* call, Obj request, Obj response) {
    // The text is built before the lock is taken, to keep the lock short. Held changes are written
    // only when the count reaches 0: with calls running on two threads, they wait for both lines.
    // Flushing after each line keeps the file complete up to the last call.
    const std::string text = Text(call, std::move(request), std::move(response));
    std::lock_guard lock(mutex);
    out << text << '\n';
    if (callsUnderWay > 0) --callsUnderWay;
    if (callsUnderWay == 0) {
      for (const auto& change : heldChanges) out << change << '\n';
      heldChanges.clear();
    }
    out.flush();
  }
  void Change(const UsbLocation& where, bool arrived) {
    // Called from the backend's change thread through the callback installed by Subscribe.
    const std::string text = Text("Change", std::move(Obj().Str("where", where.ToLayer()).Bool("arrived", arrived)), Obj());
    std::lock_guard lock(mutex);
    if (callsUnderWay > 0) {
      heldChanges.push_back(text);
      return;
    }
    out << text << '\n';
    out.flush();
  }

 private:
  static std::string Text(const char* call, Obj request, Obj response) {
    // Produces the object form that ReplayUsbHost's constructor checks for: a string call plus
    // request and response objects.
    Document line(rapidjson::kObjectType);
    auto& a = line.GetAllocator();
    line.AddMember("call", Value(call, a), a);
    line.AddMember("request", Value(request.doc(), a), a);
    line.AddMember("response", Value(response.doc(), a), a);
    return Serialize(line);
  }
};

namespace {

class RecordingHandle : public UsbDeviceHandle {
 public:
  // id_ is the handle number written into every request of this handle, so a replay can match
  // calls to handles.
  RecordingHandle(std::unique_ptr<UsbDeviceHandle> inner, std::shared_ptr<RecordingUsbHost::Writer> w, uint64_t id)
      : inner_(std::move(inner)), w_(std::move(w)), id_(id) {}
  ~RecordingHandle() override {
    // The inner handle is closed between Begin and Line, so a device change caused by the close is
    // written after the Close line.
    w_->Begin();
    inner_.reset();
    w_->Line("Close", Requests::Handle(id_), Obj());
  }
  UsbStatus BulkOut(std::span<const uint8_t> data, size_t& transferred, unsigned t) override {
    w_->Begin();
    const UsbStatus st = inner_->BulkOut(data, transferred, t);
    w_->Line("BulkOut", Requests::BulkOut(id_, data, t), std::move(Obj().Status(st).Int("transferred", int64_t(transferred))));
    return st;
  }
  UsbStatus BulkIn(std::span<uint8_t> data, size_t& transferred, unsigned t) override {
    w_->Begin();
    const UsbStatus st = inner_->BulkIn(data, transferred, t);
    // Only the bytes received are recorded; the min keeps data.first inside the buffer whatever
    // transferred says.
    w_->Line("BulkIn", Requests::BulkIn(id_, data.size(), t),
             std::move(Obj().Status(st).Bytes("data", data.first(std::min(transferred, data.size())))));
    return st;
  }
  UsbStatus ControlOut(uint8_t type, uint8_t req, uint16_t value, uint16_t index, std::span<const uint8_t> data,
                       unsigned t) override {
    w_->Begin();
    const UsbStatus st = inner_->ControlOut(type, req, value, index, data, t);
    Obj r = Requests::Control(id_, type, req, value, index, t);
    // The payload goes into the request, so a replay that sends different bytes is a mismatch.
    r.Bytes("data", data);
    w_->Line("ControlOut", std::move(r), std::move(Obj().Status(st)));
    return st;
  }
  UsbStatus ControlIn(uint8_t type, uint8_t req, uint16_t value, uint16_t index, std::span<uint8_t> data,
                      size_t& transferred, unsigned t) override {
    w_->Begin();
    const UsbStatus st = inner_->ControlIn(type, req, value, index, data, transferred, t);
    Obj r = Requests::Control(id_, type, req, value, index, t);
    r.Int("length", int64_t(data.size()));
    w_->Line("ControlIn", std::move(r), std::move(Obj().Status(st).Bytes("data", data.first(std::min(transferred, data.size())))));
    return st;
  }
  UsbStatus ClearHalt() override {
    w_->Begin();
    const UsbStatus st = inner_->ClearHalt();
    w_->Line("ClearHalt", Requests::Handle(id_), std::move(Obj().Status(st)));
    return st;
  }

 private:
  std::unique_ptr<UsbDeviceHandle> inner_;
  std::shared_ptr<RecordingUsbHost::Writer> w_;
  uint64_t id_;
};

}  // namespace

RecordingUsbHost::RecordingUsbHost(std::unique_ptr<UsbHost> inner, const std::string& path)
    : inner_(std::move(inner)), writer_(std::make_shared<Writer>()) {
  // When the open fails, ok() is false; calls still pass through, and writes to the unopened
  // stream produce nothing.
  writer_->out.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
}

RecordingUsbHost::~RecordingUsbHost() = default;

bool RecordingUsbHost::ok() const { return inner_ && writer_->out.is_open(); }

std::vector<UsbControllerInfo> RecordingUsbHost::Controllers() {
  writer_->Begin();
  auto result = inner_->Controllers();
  Obj response;
  Value list(rapidjson::kArrayType);
  for (const auto& c : result) {
    Value v(rapidjson::kObjectType);
    v.AddMember("bus", c.bus, response.a());
    v.AddMember("rootHubName", Value(c.rootHubName.c_str(), response.a()), response.a());
    list.PushBack(v, response.a());
  }
  response.Put("controllers", std::move(list));
  writer_->Line("Controllers", Obj(), std::move(response));
  return result;
}

int RecordingUsbHost::HubPortCount(const UsbLocation& hub) {
  writer_->Begin();
  const int n = inner_->HubPortCount(hub);
  writer_->Line("HubPortCount", Requests::HubPortCount(hub), std::move(Obj().Int("ports", n)));
  return n;
}

UsbStatus RecordingUsbHost::QueryPort(const UsbLocation& hub, uint8_t port, UsbPortInfo& out) {
  writer_->Begin();
  const UsbStatus st = inner_->QueryPort(hub, port, out);
  Obj response;
  response.Status(st).Bool("connected", out.connected);
  // The device is written only when connected; the replay reads it only when present.
  if (out.connected) response.Put("device", DeviceToJson(out.device, response.a()));
  writer_->Line("QueryPort", Requests::QueryPort(hub, port), std::move(response));
  return st;
}

UsbStatus RecordingUsbHost::ReadString(const UsbLocation& device, uint8_t index, std::string& out) {
  writer_->Begin();
  const UsbStatus st = inner_->ReadString(device, index, out);
  writer_->Line("ReadString", Requests::ReadString(device, index), std::move(Obj().Status(st).Str("text", out)));
  return st;
}

UsbStatus RecordingUsbHost::Open(const UsbLocation& device, int interfaceNumber, std::unique_ptr<UsbDeviceHandle>& out) {
  std::unique_ptr<UsbDeviceHandle> inner;
  writer_->Begin();
  const UsbStatus st = inner_->Open(device, interfaceNumber, inner);
  uint64_t id = 0;
  // Ids count from 1 across the whole recording, taken under the writer's lock. A failed Open
  // records handle 0, and the replay creates no handle for 0.
  if (st == UsbStatus::kOk && inner) {
    std::lock_guard lock(writer_->mutex);
    id = writer_->nextHandle++;
  }
  writer_->Line("Open", Requests::Open(device, interfaceNumber), std::move(Obj().Status(st).Int("handle", int64_t(id))));
  out = id ? std::make_unique<RecordingHandle>(std::move(inner), writer_, id) : nullptr;
  return st;
}

uint64_t RecordingUsbHost::Subscribe(ChangeCallback callback) {
  // The inner host keeps this callback, possibly beyond the wrapper's life. The weak pointer stops
  // the recording then, while the caller's callback still runs. The change is written before the
  // callback runs, so lines caused by the callback follow it.
  std::weak_ptr<Writer> weak = writer_;
  const uint64_t token = inner_->Subscribe([weak, callback = std::move(callback)](const UsbLocation& where, bool arrived) {
    if (auto w = weak.lock()) w->Change(where, arrived);
    callback(where, arrived);
  });
  writer_->Line("Subscribe", Obj(), Obj());
  return token;
}

// No line is written, and the replay's Unsubscribe takes none.
void RecordingUsbHost::Unsubscribe(uint64_t token) { inner_->Unsubscribe(token); }

// ---------------------------------------------------------------------------
// Replay

struct ReplayUsbHost::Session {
  struct Line {
    std::string call;
    // The request re-serialised from the parsed file; rapidjson keeps member order when parsing,
    // so it equals the text of a freshly built request.
    std::string request;   // as text, for comparison and messages
    Document response;
  };
  std::mutex mutex;
  std::vector<Line> lines;
  // Index of the next line to serve. lines is filled only in the constructor, so pointers to
  // responses stay valid for the Session's life.
  size_t next = 0;
  std::string error;
  // Set once, at the first divergence; later calls then return nullptr without consuming any
  // lines.
  std::string mismatch;
  std::map<uint64_t, ChangeCallback> subscribers;
  uint64_t nextToken = 1;

  // Serves the next recorded call if it is this one; nullptr after a mismatch.
  const Value* Take(const char* call, Obj request) {
    std::vector<std::pair<UsbLocation, bool>> events;
    const Value* response = nullptr;
    {
      std::lock_guard lock(mutex);
      if (!mismatch.empty()) return nullptr;
      const std::string actual = Serialize(request.doc());
      if (next >= lines.size()) {
        // Call numbers are 1-based positions among the recorded lines, where Change lines count
        // and blank lines do not.
        mismatch = "the replay goes on past the end of the recording at call " + std::to_string(next + 1) + ": " +
                   call + " " + actual;
        return nullptr;
      }
      const Line& line = lines[next];
      if (line.call != call || line.request != actual) {
        mismatch = "the replay differs from the recording at call " + std::to_string(next + 1) + ":\n  expected: " +
                   line.call + " " + line.request + "\n  actual:   " + call + " " + actual;
        return nullptr;
      }
      ++next;
      response = &line.response;
      // Device changes recorded right after this call are delivered now.
      while (next < lines.size() && lines[next].call == "Change") {
        Document req;
        // A Change line whose location does not parse is consumed without an event.
        ParseJsonLimited(req, lines[next].request);
        UsbLocation where;
        if (UsbLocation::FromLayer(Text(&req, "where"), where)) events.emplace_back(where, Flag(&req, "arrived"));
        ++next;
      }
    }
    // Callbacks run after the lock is released, so they may call back into the replay; the
    // subscribers are copied under a second lock.
    if (!events.empty()) {
      std::vector<ChangeCallback> callbacks;
      {
        std::lock_guard lock(mutex);
        for (const auto& [t, cb] : subscribers) callbacks.push_back(cb);
      }
      for (const auto& [where, arrived] : events)
        for (const auto& cb : callbacks) cb(where, arrived);
    }
    return response;
  }

  static UsbStatus Status(const Value* r) {
    // A null response (after a mismatch) or a missing status gives kOther.
    const Value* status = Member(r, "status");
    return status && status->IsString() ? StatusFromName(status->GetString()) : UsbStatus::kOther;
  }
  // Recorded IN data into `out`; the count in `transferred`.
  static void Data(const Value* r, std::span<uint8_t> out, size_t& transferred) {
    // A failed Unhex or missing data gives 0 bytes. Recorded bytes beyond out are dropped: 8
    // recorded bytes into a 4-byte buffer copy 4.
    transferred = 0;
    std::vector<uint8_t> bytes;
    if (!Unhex(Text(r, "data"), bytes)) return;
    transferred = std::min(bytes.size(), out.size());
    std::copy_n(bytes.begin(), transferred, out.begin());
  }
};

namespace {

class ReplayHandle : public UsbDeviceHandle {
 public:
  ReplayHandle(std::shared_ptr<ReplayUsbHost::Session> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  // Consumes the Close line, so a handle must be destroyed at the same point in the call order as
  // in the recording.
  ~ReplayHandle() override { s_->Take("Close", Requests::Handle(id_)); }

  UsbStatus BulkOut(std::span<const uint8_t> data, size_t& transferred, unsigned t) override {
    const Value* r = s_->Take("BulkOut", Requests::BulkOut(id_, data, t));
    // Never more than was offered, whatever the file says.
    transferred = static_cast<size_t>(std::min<uint64_t>(U64(r, "transferred"), data.size()));
    return Session::Status(r);
  }
  UsbStatus BulkIn(std::span<uint8_t> data, size_t& transferred, unsigned t) override {
    const Value* r = s_->Take("BulkIn", Requests::BulkIn(id_, data.size(), t));
    Session::Data(r, data, transferred);
    return Session::Status(r);
  }
  UsbStatus ControlOut(uint8_t type, uint8_t req, uint16_t value, uint16_t index, std::span<const uint8_t> data,
                       unsigned t) override {
    Obj q = Requests::Control(id_, type, req, value, index, t);
    q.Bytes("data", data);
    return Session::Status(s_->Take("ControlOut", std::move(q)));
  }
  UsbStatus ControlIn(uint8_t type, uint8_t req, uint16_t value, uint16_t index, std::span<uint8_t> data,
                      size_t& transferred, unsigned t) override {
    Obj q = Requests::Control(id_, type, req, value, index, t);
    q.Int("length", int64_t(data.size()));
    const Value* r = s_->Take("ControlIn", std::move(q));
    Session::Data(r, data, transferred);
    return Session::Status(r);
  }
  UsbStatus ClearHalt() override { return Session::Status(s_->Take("ClearHalt", Requests::Handle(id_))); }

 private:
  using Session = ReplayUsbHost::Session;
  std::shared_ptr<Session> s_;
  uint64_t id_;
};

}  // namespace

ReplayUsbHost::ReplayUsbHost(const std::string& path) : session_(std::make_shared<Session>()) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    session_->error = "cannot read USB recording " + path;
    return;
  }
  std::string text;
  size_t number = 0;
  // One malformed line rejects the whole file: lines are cleared, and error names the path and the
  // 1-based line number, such as path:7. Blank lines are skipped but still counted.
  while (std::getline(in, text)) {
    ++number;
    if (text.empty()) continue;
    Document d;
    if (!ParseJsonLimited(d, text) || d.HasParseError() || !d.IsObject() || !d.HasMember("call") || !d["call"].IsString() || !d.HasMember("request") ||
        !d["request"].IsObject() || !d.HasMember("response") || !d["response"].IsObject()) {
      session_->error = path + ":" + std::to_string(number) + ": not a recorded USB call";
      session_->lines.clear();
      return;
    }
    Session::Line line;
    line.call = d["call"].GetString();
    line.request = Serialize(d["request"]);
    // The response is copied into the Line's own document, because d is destroyed at the end of
    // each iteration.
    line.response.CopyFrom(d["response"], line.response.GetAllocator());
    session_->lines.push_back(std::move(line));
  }
}

ReplayUsbHost::~ReplayUsbHost() = default;
bool ReplayUsbHost::ok() const { return session_->error.empty(); }
std::string ReplayUsbHost::Error() const { return session_->error; }

std::string ReplayUsbHost::Mismatch() const {
  std::lock_guard lock(session_->mutex);
  return session_->mismatch;
}

bool ReplayUsbHost::Finished() const {
  std::lock_guard lock(session_->mutex);
  // True only when every recorded line was consumed without a mismatch.
  return session_->mismatch.empty() && session_->next == session_->lines.size();
}

std::vector<UsbControllerInfo> ReplayUsbHost::Controllers() {
  std::vector<UsbControllerInfo> out;
  const Value* r = session_->Take("Controllers", Obj());
  for (const Value* c : Objects(r, "controllers"))
    out.push_back({static_cast<uint8_t>(U(c, "bus")), Text(c, "rootHubName")});
  return out;
}

int ReplayUsbHost::HubPortCount(const UsbLocation& hub) {
  const Value* r = session_->Take("HubPortCount", Requests::HubPortCount(hub));
  const Value* ports = Member(r, "ports");
  // A missing or non-integer count reads as -1, the interface's value for an unreadable hub.
  return ports && ports->IsInt() ? ports->GetInt() : -1;
}

UsbStatus ReplayUsbHost::QueryPort(const UsbLocation& hub, uint8_t port, UsbPortInfo& out) {
  out = UsbPortInfo{};
  const Value* r = session_->Take("QueryPort", Requests::QueryPort(hub, port));
  if (!r) return UsbStatus::kOther;
  out.connected = Flag(r, "connected");
  if (const Value* device = Member(r, "device")) out.device = DeviceFromJson(device);
  return Session::Status(r);
}

UsbStatus ReplayUsbHost::ReadString(const UsbLocation& device, uint8_t index, std::string& out) {
  const Value* r = session_->Take("ReadString", Requests::ReadString(device, index));
  out = Text(r, "text");
  return Session::Status(r);
}

UsbStatus ReplayUsbHost::Open(const UsbLocation& device, int interfaceNumber, std::unique_ptr<UsbDeviceHandle>& out) {
  out.reset();
  const Value* r = session_->Take("Open", Requests::Open(device, interfaceNumber));
  const UsbStatus st = Session::Status(r);
  const uint64_t id = U64(r, "handle");
  // A handle is made only for kOk with a nonzero id, as in the recording, where failed opens write
  // id 0.
  if (st == UsbStatus::kOk && id) out = std::make_unique<ReplayHandle>(session_, id);
  return st;
}

uint64_t ReplayUsbHost::Subscribe(ChangeCallback callback) {
  uint64_t token;
  {
    // The subscriber is registered before the Subscribe line is taken, so changes recorded right
    // after that line reach the new callback.
    std::lock_guard lock(session_->mutex);
    token = session_->nextToken++;
    session_->subscribers[token] = std::move(callback);
  }
  session_->Take("Subscribe", Obj());
  return token;
}

void ReplayUsbHost::Unsubscribe(uint64_t token) {
  std::lock_guard lock(session_->mutex);
  session_->subscribers.erase(token);
}

std::unique_ptr<UsbHost> WrapForRecording(std::unique_ptr<UsbHost> inner, std::string* error) {
  const char* replay = std::getenv("TESSEL_USB_REPLAY");
  const char* record = std::getenv("TESSEL_USB_RECORD");
  // TESSEL_USB_REPLAY wins over TESSEL_USB_RECORD, and an empty value counts as unset. A replay
  // does not use inner, which is destroyed on return.
  if (replay && *replay) {
    auto host = std::make_unique<ReplayUsbHost>(replay);
    if (host->ok()) return host;
    // A replay that cannot be played must not run on the real host instead: a
    // regression script with a wrong path would flash hardware.
    if (error) *error = host->Error();
    return nullptr;
  }
  if (record && *record) {
    auto host = std::make_unique<RecordingUsbHost>(std::move(inner), record);
    if (host->ok()) return host;
    if (error) *error = std::string("cannot write USB recording ") + record;
    return host;  // still passes every call through; nothing is written
  }
  return inner;
}

}  // namespace tessel::platform
