/*
 * Builds an emulated USB bus from a JSON scene. LoadSceneFile reads the file, and LoadSceneText
 * parses it with a nesting limit and hands the tree to SceneReader::Read. Read walks the sections
 * in a fixed order: time scale, controllers, hubs, named profiles and then devices. Profiles are
 * stored in a map before any device is read, so devices and later profiles can build on them.
 * Every getter returns false on failure and leaves its output untouched when the key is absent, so
 * defaults set before a call survive. The first message recorded through Fail, prefixed with its
 * JSON path, is the one reported.
 */
#include "emulator/scene.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cctype>
#include <initializer_list>
#include <limits>
#include <map>
#include <span>
#include <string_view>

#include "emulator/persona_device.h"
#include "emulator/rockusb_device.h"
#include "platform/json_limits.h"
#include "image/boot_container.h"
#include "support/path_util.h"

namespace tessel::emu {
namespace {

using rapidjson::Value;

// Reads one scene; every error names the JSON path where it was found.
class SceneReader {
 public:
  // Only a reference to the options is kept, so the SceneOptions passed in must outlive the
  // reader.
  explicit SceneReader(const SceneOptions& o) : options(o) {}
  const SceneOptions& options;
  // Holds the first failure, empty while everything has parsed. LoadSceneText copies it out when
  // Read returns null.
  std::string error;

  // Only the first message is kept, so failures reported while the calls unwind cannot hide the
  // place actually at fault. It always returns false so callers can write `return Fail(...)`. For
  // example, "scene.hubs" with "must be an array" gives "scene.hubs: must be an array".
  bool Fail(const std::string& where, const std::string& what) {
    if (error.empty()) error = where + ": " + what;
    return false;
  }

  // Each member name is compared against every allowed name, so a misspelt key fails instead of
  // being ignored. No key is required here; presence is checked by the callers. A non-object value
  // fails at once.
  bool Keys(const Value& obj, const std::string& where, std::span<const char* const> allowed) {
    if (!obj.IsObject()) return Fail(where, "must be an object");
    for (auto m = obj.MemberBegin(); m != obj.MemberEnd(); ++m) {
      bool ok = false;
      for (const char* a : allowed) ok = ok || std::string(a) == m->name.GetString();
      if (!ok) return Fail(where, std::string("unknown key \"") + m->name.GetString() + "\"");
    }
    return true;
  }

  // A braced list of names cannot convert to a span by itself, so this overload wraps the list's
  // storage in one.
  bool Keys(const Value& obj, const std::string& where, std::initializer_list<const char*> allowed) {
    return Keys(obj, where, std::span<const char* const>(allowed.begin(), allowed.size()));
  }

  // Numbers may be written as JSON numbers or as text ("0x350A", "12").
  bool Number(const Value& v, const std::string& where, uint64_t max, uint64_t& out) {
    uint64_t value = 0;
    // Negative and fractional JSON numbers are not Uint64, so they reach the final else and fail
    // there.
    if (v.IsUint64()) {
      value = v.GetUint64();
    } else if (v.IsString()) {
      const std::string text = v.GetString();
      size_t used = 0;
      try {
        // Base 0 lets stoull take a 0x prefix as hexadecimal and a leading 0 as octal, so "0x350A"
        // gives 13578 and "012" gives 10. It throws on text with no digits or on overflow; the
        // catch turns that into used = 0.
        value = std::stoull(text, &used, 0);
      } catch (...) {
        used = 0;
      }
      // used == 0 is tested first, so an empty text never reaches text[0]. used != size rejects
      // trailing text such as "12abc". The minus test is needed because stoull accepts a leading
      // '-' and wraps the result.
      if (used == 0 || used != text.size() || text[0] == '-') return Fail(where, "not a number: \"" + text + "\"");
    } else {
      return Fail(where, "must be a non-negative number");
    }
    // On this failure `out` keeps its earlier value.
    if (value > max) return Fail(where, "out of range (at most " + std::to_string(max) + ")");
    out = value;
    return true;
  }

  // The bound is T's own maximum, so a uint8_t field given 300 fails with "out of range (at most
  // 255)". A missing key returns true without touching `out`, which keeps the caller's default.
  template <class T>
  bool Get(const Value& obj, const char* key, const std::string& where, T& out) {
    if (!obj.HasMember(key)) return true;
    uint64_t v = 0;
    if (!Number(obj[key], where + "." + key, static_cast<uint64_t>(std::numeric_limits<T>::max()), v)) return false;
    out = static_cast<T>(v);
    return true;
  }

  // Unlike Number, only a JSON number is taken here, not text. Zero passes; callers that need a
  // positive value check it themselves.
  bool GetDouble(const Value& obj, const char* key, const std::string& where, double& out) {
    if (!obj.HasMember(key)) return true;
    if (!obj[key].IsNumber() || obj[key].GetDouble() < 0) return Fail(where + "." + key, "must be a non-negative number");
    out = obj[key].GetDouble();
    return true;
  }

  bool GetString(const Value& obj, const char* key, const std::string& where, std::string& out) {
    if (!obj.HasMember(key)) return true;
    if (!obj[key].IsString()) return Fail(where + "." + key, "must be a string");
    out = obj[key].GetString();
    return true;
  }

  bool GetBool(const Value& obj, const char* key, const std::string& where, bool& out) {
    if (!obj.HasMember(key)) return true;
    if (!obj[key].IsBool()) return Fail(where + "." + key, "must be true or false");
    out = obj[key].GetBool();
    return true;
  }

  // Byte fields: a text is taken as its characters, an array as byte values.
  template <size_t N>
  bool GetBytes(const Value& obj, const char* key, const std::string& where, std::array<uint8_t, N>& out) {
    // The result is built in a zeroed local and copied to `out` only after every element passes. A
    // shorter input is therefore zero-padded; with N = 4, "ab" gives 'a', 'b', 0, 0. A bad element
    // leaves the old value in place.
    if (!obj.HasMember(key)) return true;
    const Value& v = obj[key];
    const std::string at = where + "." + key;
    std::array<uint8_t, N> bytes{};
    if (v.IsString()) {
      if (v.GetStringLength() > N) return Fail(at, "longer than " + std::to_string(N) + " bytes");
      std::copy_n(v.GetString(), v.GetStringLength(), bytes.begin());
    } else if (v.IsArray()) {
      if (v.Size() > N) return Fail(at, "more than " + std::to_string(N) + " bytes");
      for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
        uint64_t b = 0;
        if (!Number(v[i], at + "[" + std::to_string(i) + "]", 255, b)) return false;
        bytes[i] = static_cast<uint8_t>(b);
      }
    } else {
      return Fail(at, "must be a text or an array of byte values");
    }
    out = bytes;
    return true;
  }

  // A named choice: `fromName` turns the text into the value.
  template <class T, class Fn>
  bool GetChoice(const Value& obj, const char* key, const std::string& where, T& out, Fn fromName, const char* allowed) {
    // A non-string value fails inside GetString with "must be a string". An unknown name fails
    // with the list of accepted names in `allowed`.
    std::string name;
    if (!obj.HasMember(key)) return true;
    if (!GetString(obj, key, where, name)) return false;
    if (!fromName(name, out)) return Fail(where + "." + key, "unknown value \"" + name + "\" (" + allowed + ")");
    return true;
  }

  // Bytes written as hexadecimal digits (spaces allowed between bytes).
  bool GetHex(const Value& obj, const char* key, const std::string& where, std::vector<uint8_t>& out) {
    std::string text;
    if (!obj.HasMember(key)) return true;
    if (!GetString(obj, key, where, text)) return false;
    std::vector<uint8_t> bytes;
    std::string digits;
    // Every space is removed before the digits are paired, wherever it sits, so "0a 1b" and "0a1b"
    // both give {0x0a, 0x1b}. An empty text yields an empty vector that replaces the earlier one.
    for (char ch : text)
      if (ch != ' ') digits += ch;
    if (digits.size() % 2) return Fail(where + "." + key, "odd number of hexadecimal digits");
    for (size_t i = 0; i < digits.size(); i += 2) {
      const std::string byte = digits.substr(i, 2);
      // stoul would accept a partial pair such as "ag" or a sign such as "+a", so both characters
      // are checked before converting.
      if (!std::isxdigit(static_cast<unsigned char>(byte[0])) || !std::isxdigit(static_cast<unsigned char>(byte[1])))
        return Fail(where + "." + key, "not hexadecimal: \"" + text + "\"");
      bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    out = std::move(bytes);
    return true;
  }

  bool GetState(const Value& obj, const char* key, const std::string& where, RockusbState& out) {
    std::string name;
    if (!obj.HasMember(key)) return true;
    if (!GetString(obj, key, where, name)) return false;
    if (!RockusbStateFromName(name, out))
      return Fail(where + "." + key, "unknown mode \"" + name + "\" (rom, ram-loader, loader, absent)");
    return true;
  }

  bool GetSpeed(const Value& obj, const std::string& where, UsbSpeed& out) {
    // The name starts as the current speed's name, so a missing "speed" key matches its own value
    // in the loop and leaves `out` unchanged.
    std::string name = UsbSpeedName(out);
    if (!GetString(obj, "speed", where, name)) return false;
    for (UsbSpeed s : {UsbSpeed::kFull, UsbSpeed::kHigh, UsbSpeed::kSuper})
      if (name == UsbSpeedName(s)) {
        out = s;
        return true;
      }
    return Fail(where + ".speed", "unknown speed \"" + name + "\" (full, high, super)");
  }

  bool GetLayer(const Value& obj, const std::string& where, platform::UsbLocation& out) {
    std::string layer;
    if (!obj.HasMember("layer")) return Fail(where, "needs a \"layer\"");
    if (!GetString(obj, "layer", where, layer)) return false;
    // Unlike the other getters, the key is required. A location with no port, such as a bare bus
    // number, is rejected because devices and hubs hang from ports.
    if (!platform::UsbLocation::FromLayer(layer, out) || out.ports.empty())
      return Fail(where + ".layer", "\"" + layer + "\" is not a port (bus-port[-port...])");
    return true;
  }

  // Keys accepted in a named profile. Devices reuse the list without "base". A key listed here but
  // never read by ApplyProfile or its helpers would be accepted and silently ignored.
  static constexpr std::initializer_list<const char*> kProfileKeys = {
      "base", "name", "vid", "pid", "bcdDevice", "manufacturer", "product", "usbSerial", "serial", "chipInfo",
      "capability", "ramLoaderCapability", "capabilitySupported", "flashId", "flashInfo", "bandExponent",
      "userAreaEnd", "state", "resetTarget", "resetSub4Target", "lbaFill", "storageFile", "timing", "boot", "storage",
      "eraseLbaLimit", "badBlocks", "strictProgram", "rom", "secure", "lowFormat", "efuseHash", "idbRc4Key",
      "generation"};

  // Applies the profile keys of `obj` on top of `p`.
  bool ApplyProfile(const Value& obj, const std::string& where, RockusbProfile& p) {
    // Any failure stops at that key and leaves `p` partly updated; the callers then discard it.
    // GetPowerOn is read here, before the reset targets.
    if (!GetString(obj, "name", where, p.name) || !Get(obj, "vid", where, p.vid) || !Get(obj, "pid", where, p.pid) ||
        !Get(obj, "bcdDevice", where, p.bcdDevice) || !GetString(obj, "manufacturer", where, p.manufacturer) ||
        !GetString(obj, "product", where, p.product) || !GetString(obj, "usbSerial", where, p.usbSerial) ||
        !GetString(obj, "serial", where, p.serialNumber) || !GetBytes(obj, "chipInfo", where, p.chipInfo) ||
        !GetBytes(obj, "capability", where, p.capability) || !GetBytes(obj, "flashId", where, p.flashId) ||
        !GetBool(obj, "capabilitySupported", where, p.capabilitySupported) ||
        !Get(obj, "bandExponent", where, p.bandExponent) || !Get(obj, "userAreaEnd", where, p.userAreaEnd) ||
        !GetPowerOn(obj, where, p) || !GetState(obj, "resetTarget", where, p.resetTarget) ||
        !GetState(obj, "resetSub4Target", where, p.resetSub4Target) || !Get(obj, "lbaFill", where, p.lbaFill) ||
        !GetString(obj, "storageFile", where, p.storageFile))
      return false;
    // An explicit reset target means: always there, whatever the flash holds.
    if (obj.HasMember("resetTarget")) p.boot = BootPolicy::kResetTarget;
    // The reset-target default for "boot" is set just above, so an explicit "boot" in the same
    // object is read after it and wins.
    if (!GetChoice(obj, "boot", where, p.boot, BootPolicyFromName, "id-block, strict, reset-target") ||
        !GetChoice(obj, "generation", where, p.generation, GenerationFromName, "current, nano") ||
        !GetChoice(obj, "storage", where, p.lbaStore, LbaStoreKindFromName, "memory, dedup") ||
        !Get(obj, "eraseLbaLimit", where, p.eraseLbaLimit) || !GetBool(obj, "strictProgram", where, p.strictProgram) ||
        !GetHex(obj, "efuseHash", where, p.efuseHash) || !GetBadBlocks(obj, where, p.badBlocks) ||
        !GetRc4Key(obj, where, p.idbKey))
      return false;
    // Nested objects update only the keys they name; the rest keep the values of the base profile.
    if (obj.HasMember("rom")) {
      const Value& r = obj["rom"];
      const std::string at = where + ".rom";
      if (!Keys(r, at, {"nanoFraming", "needs471", "startAfter472Frames"}) ||
          !GetBool(r, "nanoFraming", at, p.rom.nanoFraming) || !GetBool(r, "needs471", at, p.rom.needs471) ||
          !Get(r, "startAfter472Frames", at, p.rom.startAfter472Frames))
        return false;
    }
    if (obj.HasMember("secure")) {
      const Value& v = obj["secure"];
      const std::string at = where + ".secure";
      // Maps the two accepted names to the policy; any other name makes GetChoice report the
      // allowed list.
      const auto policy = [](const std::string& n, SecurePolicy& o) {
        if (n != "accept" && n != "reject") return false;
        o = n == "accept" ? SecurePolicy::kAccept : SecurePolicy::kReject;
        return true;
      };
      if (!Keys(v, at, {"locked", "policy", "lockWhenEfused"}) || !GetBool(v, "locked", at, p.secure.locked) ||
          !GetChoice(v, "policy", at, p.secure.policy, policy, "accept, reject") ||
          !GetBool(v, "lockWhenEfused", at, p.secure.lockWhenEfused))
        return false;
    }
    if (obj.HasMember("lowFormat")) {
      const Value& v = obj["lowFormat"];
      const std::string at = where + ".lowFormat";
      if (!Keys(v, at, {"supported", "polls", "total"}) || !GetBool(v, "supported", at, p.lowFormat.supported) ||
          !Get(v, "polls", at, p.lowFormat.polls) || !Get(v, "total", at, p.lowFormat.total))
        return false;
    }
    if (obj.HasMember("ramLoaderCapability")) {
      // The 8 bytes are read into a zeroed local and assigned only on success. A shorter list
      // therefore leaves the tail zero rather than the base profile's bytes.
      std::array<uint8_t, 8> cap{};
      if (!GetBytes(obj, "ramLoaderCapability", where, cap)) return false;
      p.ramLoaderCapability = cap;
    }
    if (obj.HasMember("flashInfo")) {
      const Value& f = obj["flashInfo"];
      const std::string at = where + ".flashInfo";
      auto& fi = p.flashInfo;
      if (!Keys(f, at, {"flashSizeSectors", "blockSizeSectors", "pageSizeSectors", "eccBits", "accessTime",
                        "manufacturer", "chipSelectMap", "replyLength"}) ||
          !Get(f, "flashSizeSectors", at, fi.flashSizeSectors) || !Get(f, "blockSizeSectors", at, fi.blockSizeSectors) ||
          !Get(f, "pageSizeSectors", at, fi.pageSizeSectors) || !Get(f, "eccBits", at, fi.eccBits) ||
          !Get(f, "accessTime", at, fi.accessTime) || !Get(f, "manufacturer", at, fi.manufacturer) ||
          !Get(f, "chipSelectMap", at, fi.chipSelectMap) || !Get(f, "replyLength", at, fi.replyLength))
        return false;
      // This runs whenever "flashInfo" appears, so an out-of-range replyLength inherited from the
      // base is caught as well as one given here.
      if (fi.replyLength < 11 || fi.replyLength > 512) return Fail(at + ".replyLength", "must be 11 to 512");
    }
    if (obj.HasMember("timing")) {
      const Value& t = obj["timing"];
      const std::string at = where + ".timing";
      auto& tm = p.timing;
      if (!Keys(t, at, {"configureDelayMs", "detachDelayMs", "reattachDelayMs", "statusWaitMs"}) ||
          !Get(t, "configureDelayMs", at, tm.configureDelayMs) || !Get(t, "detachDelayMs", at, tm.detachDelayMs) ||
          !Get(t, "reattachDelayMs", at, tm.reattachDelayMs) || !Get(t, "statusWaitMs", at, tm.statusWaitMs))
        return false;
    }
    return true;
  }

  // "state": a mode, or "flash" for the boot decision at power-on.
  bool GetPowerOn(const Value& obj, const std::string& where, RockusbProfile& p) {
    // "flash" is not a mode name, so it is caught before GetState. It only sets the flag and
    // leaves powerOnState as inherited.
    if (obj.HasMember("state") && obj["state"].IsString() && std::string(obj["state"].GetString()) == "flash") {
      p.powerOnFromFlash = true;
      return true;
    }
    // Any other "state" clears a flag inherited from the base, so a derived profile can override a
    // base that booted from flash. A non-string state fails in GetState.
    if (obj.HasMember("state")) p.powerOnFromFlash = false;
    return GetState(obj, "state", where, p.powerOnState);
  }

  // "badBlocks": block numbers of chip select 0, or {"cs": n, "block": b}.
  bool GetBadBlocks(const Value& obj, const std::string& where, std::vector<BadBlock>& out) {
    if (!obj.HasMember("badBlocks")) return true;
    const Value& list = obj["badBlocks"];
    const std::string at = where + ".badBlocks";
    if (!list.IsArray()) return Fail(at, "must be an array");
    // The inherited list is replaced, not extended. For example, [12, {"cs": 1, "block": 40}]
    // gives (cs 0, block 12) and (cs 1, block 40).
    out.clear();
    for (rapidjson::SizeType i = 0; i < list.Size(); ++i) {
      const std::string item = at + "[" + std::to_string(i) + "]";
      BadBlock b;
      uint64_t block = 0;
      if (list[i].IsObject()) {
        if (!Keys(list[i], item, {"cs", "block"}) || !Get(list[i], "cs", item, b.chipSelect)) return false;
        if (!list[i].HasMember("block")) return Fail(item, "needs a \"block\"");
        if (!Number(list[i]["block"], item + ".block", 0xFFFFFFFF, block)) return false;
      } else if (!Number(list[i], item, 0xFFFFFFFF, block)) {
        return false;
      }
      // Get bounds "cs" only by its field type, so chip selects above 7 are rejected here.
      if (b.chipSelect > 7) return Fail(item + ".cs", "chip selects are 0 to 7");
      b.block = static_cast<uint32_t>(block);
      out.push_back(b);
    }
    return true;
  }

  bool GetRc4Key(const Value& obj, const std::string& where, Rc4Key& key) {
    if (!obj.HasMember("idbRc4Key")) return true;
    // The 32-digit form is left to ParseRc4Key; any failure, or a non-string value, gives the same
    // message.
    if (!obj["idbRc4Key"].IsString() || !ParseRc4Key(obj["idbRc4Key"].GetString(), key))
      return Fail(where + ".idbRc4Key", "must be 32 hexadecimal digits");
    return true;
  }

  // "idBlock": a factory ID block, from a loader file's "FlashData" and
  // "FlashBoot" entries (the nano generation: "NandBoot1" and "NandBoot2") or
  // of synthetic code of the given sizes.
  bool ReadIdBlock(const Value& v, const std::string& at, IdBlockFixture& fx) {
    if (!Keys(v, at, {"loader", "dataBytes", "bootBytes", "rc4", "serial", "upgradeCounter", "spareParity",
                      "firstDiskMb", "secondDiskMb"}))
      return false;
    std::string loader, serial;
    // These sizes apply only to synthetic code. With a loader they are parsed and checked for type
    // but ignored.
    uint32_t dataBytes = 2048, bootBytes = 8192;
    if (!GetString(v, "loader", at, loader) || !Get(v, "dataBytes", at, dataBytes) || !Get(v, "bootBytes", at, bootBytes) ||
        !GetBool(v, "rc4", at, fx.rc4) || !GetString(v, "serial", at, serial) ||
        !Get(v, "upgradeCounter", at, fx.upgradeCounter) || !GetBool(v, "spareParity", at, fx.spareParity) ||
        !Get(v, "firstDiskMb", at, fx.firstDiskMb) || !Get(v, "secondDiskMb", at, fx.secondDiskMb))
      return false;
    if (!loader.empty()) {
      std::string bytes;
      if (!ReadWholeFile(loader, bytes)) return Fail(at + ".loader", "cannot read " + loader);
      BootContainer boot(std::vector<uint8_t>(bytes.begin(), bytes.end()));
      if (boot.Parse() != BootContainer::kOk) return Fail(at + ".loader", loader + " is not a loader file");
      // A pair counts only if both named entries are found and both reads succeed.
      const auto pair = [&](const char* first, const char* second, std::vector<uint8_t>& a, std::vector<uint8_t>& b) {
        const uint8_t i = boot.GetIndexByName(4, first), k = boot.GetIndexByName(4, second);
        return i != BootContainer::kNotFound && k != BootContainer::kNotFound && boot.GetEntryData(4, i, a) &&
               boot.GetEntryData(4, k, b);
      };
      // Both pairs are tried, so a loader carrying both sets fills all four vectors. Only when
      // neither set is complete does it fail.
      const bool current = pair("FlashData", "FlashBoot", fx.flashData, fx.flashBoot);
      const bool nano = pair("NandBoot1", "NandBoot2", fx.nandBoot1, fx.nandBoot2);
      if (!current && !nano)
        return Fail(at + ".loader", loader + " has neither FlashData and FlashBoot nor NandBoot1 and NandBoot2 entries");
      // The loader's own flag replaces any "rc4" given in the object.
      fx.rc4 = boot.Rc4Flag();
    } else {
      // An ID block counts its code in 16-bit sectors: anything longer cannot be one.
      constexpr uint32_t kMaxCodeBytes = 0xFFFF * 512;
      if (dataBytes > kMaxCodeBytes || bootBytes > kMaxCodeBytes)
        return Fail(at, "dataBytes and bootBytes are at most " + std::to_string(kMaxCodeBytes));
      fx.flashData.resize(dataBytes);
      fx.flashBoot.resize(bootBytes);
      // Byte i is (i × 13 + 1) mod 256: 0 gives 1, 1 gives 14, 20 gives 261 mod 256 = 5. The boot
      // code uses i × 7 + 3, so the two blocks differ.
      for (size_t i = 0; i < fx.flashData.size(); ++i) fx.flashData[i] = static_cast<uint8_t>(i * 13 + 1);
      for (size_t i = 0; i < fx.flashBoot.size(); ++i) fx.flashBoot[i] = static_cast<uint8_t>(i * 7 + 3);
      // Both generations get the same synthetic code, so either generation's entries are filled.
      fx.nandBoot1 = fx.flashData;
      fx.nandBoot2 = fx.flashBoot;
    }
    if (serial.size() > 60) return Fail(at + ".serial", "longer than 60 bytes");
    // Byte 0 holds the length and the serial starts at offset 2. For example, "AB12" sets byte 0
    // to 4 and bytes 2 to 5 to 'A', 'B', '1', '2'.
    fx.sector3[0] = static_cast<uint8_t>(serial.size());
    std::copy(serial.begin(), serial.end(), fx.sector3.begin() + 2);
    return true;
  }

  // A profile: a built-in one or one of the scene's, with the object's keys on top.
  bool ResolveProfile(const Value& obj, const std::string& where, const std::map<std::string, RockusbProfile>& known,
                      const char* baseKey, RockusbProfile& out) {
    // With no base key the profile starts from "emmc". Scene profiles are searched before
    // built-ins, so a scene profile shadows a built-in of the same name. Only profiles already
    // stored can be found, which means those earlier in document order.
    std::string base = "emmc";
    if (!GetString(obj, baseKey, where, base)) return false;
    const auto it = known.find(base);
    if (it != known.end()) out = it->second;
    else if (!RockusbProfile::Builtin(base, out)) return Fail(where + "." + baseKey, "unknown profile \"" + base + "\"");
    return ApplyProfile(obj, where, out);
  }

  bool ReadFault(const Value& f, const std::string& where, FaultRule& rule) {
    if (!Keys(f, where, {"kind", "opcode", "subcode", "skip", "count", "value", "total", "current", "text", "first", "last"}))
      return false;
    // One of "first" or "last" is enough to make the rule ranged.
    rule.ranged = f.HasMember("first") || f.HasMember("last");
    if (!Get(f, "first", where, rule.first) || !Get(f, "last", where, rule.last)) return false;
    std::string kind;
    if (!f.HasMember("kind") || !GetString(f, "kind", where, kind)) return Fail(where, "needs a \"kind\"");
    if (!FaultKindFromName(kind, rule.kind)) return Fail(where + ".kind", "unknown fault \"" + kind + "\"");
    uint64_t v = 0;
    if (f.HasMember("opcode")) {
      if (!Number(f["opcode"], where + ".opcode", 0xFFFF, v)) return false;
      // Absent opcode and subcode keep the rule's defaults; present ones are bounded to 16 and 8
      // bits.
      rule.opcode = static_cast<int>(v);
    }
    if (f.HasMember("subcode")) {
      if (!Number(f["subcode"], where + ".subcode", 0xFF, v)) return false;
      rule.subcode = static_cast<int>(v);
    }
    uint64_t value = 0;
    if (f.HasMember("value") && !Number(f["value"], where + ".value", 0x7FFFFFFF, value)) return false;
    // This assignment is unconditional, so a missing "value" sets 0 rather than keeping the rule's
    // default.
    rule.value = static_cast<int64_t>(value);
    return Get(f, "skip", where, rule.skip) && Get(f, "count", where, rule.count) && Get(f, "total", where, rule.total) &&
           Get(f, "current", where, rule.current) && GetString(f, "text", where, rule.text);
  }

  // A mass-storage, debug-bridge or camera device: the "persona" keys on top of
  // the type's defaults; the Rockusb profile `p` is its Rockusb side.
  std::shared_ptr<PersonaDevice> ReadPersonaDevice(const Value& d, const std::string& at, const std::string& type,
                                                   RockusbProfile& p) {
    PersonaProfile pp;
    // `type` was already checked to be msc, adb or uvc, so the return value is not tested. The
    // device powers on as that persona unless "powerOn" says otherwise.
    PersonaFromName(type, pp.system);
    pp.powerOn = pp.system;
    // ReadPersona may change p.powerOnState. Read's later checks on `p` see that change because
    // `p` is passed by reference.
    if (d.HasMember("persona") && !ReadPersona(d["persona"], at + ".persona", pp, p)) return nullptr;
    std::string why;
    auto device = PersonaDevice::Create(pp, p, why);
    if (!device) {
      // Create's reason is reported under ".persona.disks".
      Fail(at + ".persona.disks", why);
      return nullptr;
    }
    if (d.HasMember("switchFaults")) {
      const Value& list = d["switchFaults"];
      if (!list.IsArray()) {
        Fail(at + ".switchFaults", "must be an array");
        return nullptr;
      }
      // Switch faults are added in the order they are listed.
      for (rapidjson::SizeType k = 0; k < list.Size(); ++k) {
        SwitchFault fault;
        if (!ReadSwitchFault(list[k], at + ".switchFaults[" + std::to_string(k) + "]", fault)) return nullptr;
        device->SwitchFaults().Add(fault);
      }
    }
    return device;
  }

  bool ReadPersona(const Value& v, const std::string& where, PersonaProfile& pp, RockusbProfile& p) {
    if (!Keys(v, where, {"name", "vid", "pid", "adbPid", "composite", "manufacturer", "product", "usbSerial", "disks",
                         "view", "switchTarget", "cameraName", "powerOn", "resetToSystem"}))
      return false;
    // "pid" writes the PID of the device's own persona: adbPid for adb, uvcPid for uvc, mscPid
    // otherwise. For an adb device, "adbPid" is read after "pid" and wins.
    uint16_t& pid = pp.system == Persona::kAdb ? pp.adbPid : pp.system == Persona::kUvc ? pp.uvcPid : pp.mscPid;
    if (!GetString(v, "name", where, pp.name) || !Get(v, "vid", where, pp.vid) || !Get(v, "pid", where, pid) ||
        !Get(v, "adbPid", where, pp.adbPid) || !GetBool(v, "composite", where, pp.mscComposite) ||
        !GetString(v, "manufacturer", where, pp.manufacturer) || !GetString(v, "product", where, pp.product) ||
        !GetString(v, "usbSerial", where, pp.serial) || !GetString(v, "cameraName", where, pp.cameraName) ||
        !GetChoice(v, "view", where, pp.initialView, DiskViewFromName, "none, user, second, both") ||
        !GetState(v, "switchTarget", where, pp.mscSwitchTarget))
      return false;
    std::string powerOn;
    if (!GetString(v, "powerOn", where, powerOn)) return false;
    // A persona name is tried first. A Rockusb mode then sets the Rockusb power-on state and makes
    // the device start as Rockusb. "absent" is refused because a plugged device must answer.
    if (!powerOn.empty() && !PersonaFromName(powerOn, pp.powerOn)) {
      if (!RockusbStateFromName(powerOn, p.powerOnState) || p.powerOnState == RockusbState::kAbsent)
        return Fail(where + ".powerOn", "unknown mode \"" + powerOn + "\" (msc, adb, uvc, rom, ram-loader, loader)");
      pp.powerOn = Persona::kRockusb;
    }
    if (v.HasMember("disks")) {
      const Value& disks = v["disks"];
      if (!disks.IsArray() || disks.Size() > 2) return Fail(where + ".disks", "must be an array of at most 2 disks");
      for (rapidjson::SizeType i = 0; i < disks.Size(); ++i) {
        const std::string at = where + ".disks[" + std::to_string(i) + "]";
        MscDisk disk;
        // The default size in MiB comes from the disk's own default. 1 to 1048576 MiB gives at
        // most 2^40 bytes; "sizeMiB": 64 gives 67,108,864 bytes.
        uint64_t mib = disk.sizeBytes >> 20;
        if (!Keys(disks[i], at, {"file", "sizeMiB", "removable"}) || !GetString(disks[i], "file", at, disk.file) ||
            !Get(disks[i], "sizeMiB", at, mib) || !GetBool(disks[i], "removable", at, disk.removable))
          return false;
        if (mib == 0 || mib > (1u << 20)) return Fail(at + ".sizeMiB", "must be 1 to 1048576");
        disk.sizeBytes = mib << 20;
        pp.disks.push_back(disk);
      }
    }
    if (v.HasMember("resetToSystem")) {
      const Value& codes = v["resetToSystem"];
      if (!codes.IsArray()) return Fail(where + ".resetToSystem", "must be an array of sub codes");
      // The list replaces the default one. Each sub code is bounded to 0 to 255.
      pp.resetToSystem.clear();
      for (rapidjson::SizeType i = 0; i < codes.Size(); ++i) {
        uint64_t code = 0;
        if (!Number(codes[i], where + ".resetToSystem[" + std::to_string(i) + "]", 0xFF, code)) return false;
        pp.resetToSystem.push_back(static_cast<uint8_t>(code));
      }
    }
    return true;
  }

  bool ReadSwitchFault(const Value& f, const std::string& where, SwitchFault& fault) {
    if (!Keys(f, where, {"kind", "code", "skip", "count", "value", "text"})) return false;
    std::string kind;
    if (!f.HasMember("kind") || !GetString(f, "kind", where, kind)) return Fail(where, "needs a \"kind\"");
    if (!SwitchFaultKindFromName(kind, fault.kind))
      return Fail(where + ".kind", "unknown fault \"" + kind +
                                       "\" (refuse, ignore, adb-error, no-reattach, slow-reattach, wrong-mode)");
    uint64_t code = 0, value = 0;
    // "code" is taken up to 0xFFFFFFFF and kept in an int64_t. An absent code leaves the fault's
    // default.
    if (f.HasMember("code")) {
      if (!Number(f["code"], where + ".code", 0xFFFFFFFF, code)) return false;
      fault.code = static_cast<int64_t>(code);
    }
    if (f.HasMember("value") && !Number(f["value"], where + ".value", 0x7FFFFFFF, value)) return false;
    // As in ReadFault, a missing "value" stores 0.
    fault.value = static_cast<int64_t>(value);
    return Get(f, "skip", where, fault.skip) && Get(f, "count", where, fault.count) &&
           GetString(f, "text", where, fault.text);
  }

  std::unique_ptr<EmulatedBus> Read(const Value& root) {
    // Sections are read in a fixed order: controllers before hubs, and profiles before devices.
    // "comment" is accepted and never read.
    if (!Keys(root, "scene", {"timeScale", "controllers", "hubs", "profiles", "devices", "comment"})) return nullptr;
    auto bus = std::make_unique<EmulatedBus>();
    double scale = 1.0;
    if (!GetDouble(root, "timeScale", "scene", scale)) return nullptr;
    bus->SetTimeScale(scale);

    // A missing, non-array or empty "controllers" all fail here.
    if (!root.HasMember("controllers") || !root["controllers"].IsArray() || root["controllers"].Empty()) {
      Fail("scene.controllers", "needs at least one controller");
      return nullptr;
    }
    const Value& controllers = root["controllers"];
    for (rapidjson::SizeType i = 0; i < controllers.Size(); ++i) {
      const Value& c = controllers[i];
      const std::string at = "scene.controllers[" + std::to_string(i) + "]";
      if (!Keys(c, at, {"bus", "speed", "ports", "link"})) return nullptr;
      // Default bus numbers follow list position, so the first controller is bus 1. Ports default
      // to 4 and speed to high.
      uint8_t number = static_cast<uint8_t>(i + 1), ports = 4;
      UsbSpeed speed = UsbSpeed::kHigh;
      if (!Get(c, "bus", at, number) || !Get(c, "ports", at, ports) || !GetSpeed(c, at, speed)) return nullptr;
      std::string why;
      if (!bus->AddController(number, speed, ports, &why)) {
        Fail(at, why);
        return nullptr;
      }
      if (c.HasMember("link")) {
        const Value& l = c["link"];
        const std::string lat = at + ".link";
        // A full-speed controller starts from the full-speed model; every other speed, including
        // super, starts from the high-speed model. The keys below override it.
        LinkModel link = speed == UsbSpeed::kFull ? LinkModel::FullSpeed() : LinkModel::HighSpeed();
        if (!Keys(l, lat, {"enabled", "megabitsPerSecond", "latencyUs", "packetOverheadBytes"}) ||
            !GetBool(l, "enabled", lat, link.enabled) || !GetDouble(l, "megabitsPerSecond", lat, link.megabitsPerSecond) ||
            !Get(l, "latencyUs", lat, link.latencyUs) || !Get(l, "packetOverheadBytes", lat, link.packetOverheadBytes))
          return nullptr;
        // GetDouble accepts 0, so a zero rate, given or inherited from the model, is rejected
        // here.
        if (link.megabitsPerSecond <= 0) {
          Fail(lat + ".megabitsPerSecond", "must be above 0");
          return nullptr;
        }
        bus->SetLinkModel(number, link);
      }
    }

    if (root.HasMember("hubs")) {
      const Value& hubs = root["hubs"];
      if (!hubs.IsArray()) {
        Fail("scene.hubs", "must be an array");
        return nullptr;
      }
      for (rapidjson::SizeType i = 0; i < hubs.Size(); ++i) {
        const std::string at = "scene.hubs[" + std::to_string(i) + "]";
        if (!Keys(hubs[i], at, {"layer", "ports", "speed", "unreachable"})) return nullptr;
        platform::UsbLocation loc;
        uint8_t ports = 4;
        UsbSpeed speed = UsbSpeed::kHigh;
        if (!GetLayer(hubs[i], at, loc) || !Get(hubs[i], "ports", at, ports) || !GetSpeed(hubs[i], at, speed)) return nullptr;
        // "unreachable": how many port-count queries fail, or true for all of them.
        int unreachable = 0;
        if (hubs[i].HasMember("unreachable")) {
          const Value& u = hubs[i]["unreachable"];
          uint64_t n = 0;
          // true means every port-count query fails (stored as -1) and false means none does. A
          // number from 0 to 1,000,000 counts the failing queries. On a bad value Number has
          // already recorded the error.
          if (u.IsBool()) unreachable = u.GetBool() ? -1 : 0;
          else if (Number(u, at + ".unreachable", 1000000, n)) unreachable = static_cast<int>(n);
          else return nullptr;
        }
        std::string why;
        if (!bus->AddHub(loc, ports, speed, &why)) {
          Fail(at, why);
          return nullptr;
        }
        // Applied only after AddHub succeeds.
        bus->SetHubUnreachable(loc, unreachable);
      }
    }

    std::map<std::string, RockusbProfile> profiles;
    if (root.HasMember("profiles")) {
      const Value& ps = root["profiles"];
      if (!ps.IsObject()) {
        Fail("scene.profiles", "must be an object of named profiles");
        return nullptr;
      }
      // Profiles are read in document order. Each one is stored before the next is read, so a
      // later profile can name an earlier one as its base.
      for (auto m = ps.MemberBegin(); m != ps.MemberEnd(); ++m) {
        const std::string at = std::string("scene.profiles.") + m->name.GetString();
        RockusbProfile p;
        if (!Keys(m->value, at, kProfileKeys) || !ResolveProfile(m->value, at, profiles, "base", p)) return nullptr;
        // A profile with no "name" takes its key in "profiles".
        if (p.name.empty()) p.name = m->name.GetString();
        profiles[m->name.GetString()] = p;
      }
    }

    if (root.HasMember("devices")) {
      const Value& devices = root["devices"];
      if (!devices.IsArray()) {
        Fail("scene.devices", "must be an array");
        return nullptr;
      }
      for (rapidjson::SizeType i = 0; i < devices.Size(); ++i) {
        const Value& d = devices[i];
        const std::string at = "scene.devices[" + std::to_string(i) + "]";
        // A device names its profile with "profile", not "base".
        std::vector<const char*> keys;
        for (const char* k : kProfileKeys)
          if (std::string_view(k) != "base") keys.push_back(k);
        keys.insert(keys.end(), {"layer", "type", "profile", "faults", "idBlock", "persona", "switchFaults"});
        if (!Keys(d, at, keys)) return nullptr;
        std::string type = "rockusb";
        if (!GetString(d, "type", at, type)) return nullptr;
        if (type != "rockusb" && type != "msc" && type != "adb" && type != "uvc") {
          Fail(at + ".type", "unknown device type \"" + type + "\" (rockusb, msc, adb, uvc)");
          return nullptr;
        }
        platform::UsbLocation loc;
        RockusbProfile p;
        if (!GetLayer(d, at, loc) || !ResolveProfile(d, at, profiles, "profile", p)) return nullptr;
        // This checks the resolved profile before any persona "powerOn" is read; ReadPersona
        // refuses "absent" on its own.
        if (p.powerOnState == RockusbState::kAbsent) {
          Fail(at + ".state", "a plugged device cannot be absent");
          return nullptr;
        }
        // A storage file from the options replaces any "storageFile" in the scene. With several
        // devices, each gets its layer as a suffix, so "flash.img" at layer 1-2 becomes
        // "flash.img.1-2".
        if (!options.storageFile.empty()) {
          const size_t count = devices.Size();
          p.storageFile = count == 1 ? options.storageFile : options.storageFile + "." + loc.ToLayer();
        }
        std::shared_ptr<EmulatedDevice> plugged;
        RockusbDevice* device = nullptr;
        // `device` is a raw pointer kept alive by `plugged`. For persona types it points at the
        // persona's Rockusb side.
        if (type == "rockusb") {
          auto rockusb = std::make_shared<RockusbDevice>(p);
          device = rockusb.get();
          plugged = rockusb;
        } else {
          auto persona = ReadPersonaDevice(d, at, type, p);
          if (!persona) return nullptr;
          device = &persona->Rockusb();
          plugged = persona;
        }
        if (!device->StorageError().empty()) {
          Fail(at + ".storageFile", device->StorageError());
          return nullptr;
        }
        // A loader on raw flash came from an ID block there: without one given, it
        // gets a factory ID block; `"idBlock": false` is one lost since it booted.
        const bool rawLoader = p.powerOnState == RockusbState::kLoader && !p.powerOnFromFlash &&
                               !p.DirectLbaIn(RockusbState::kLoader);
        const bool noIdBlock = d.HasMember("idBlock") && d["idBlock"].IsFalse();
        // The cases are: an "idBlock" object is read; false writes none; absent on a raw loader
        // writes the factory defaults; absent otherwise writes none. "idBlock": true reaches
        // ReadIdBlock and fails there as not an object.
        if ((d.HasMember("idBlock") && !noIdBlock) || (rawLoader && !d.HasMember("idBlock"))) {
          IdBlockFixture fx;
          std::string why;
          // An empty object makes ReadIdBlock apply all its defaults: synthetic code of 2048 and
          // 8192 bytes with an empty serial.
          const Value factory(rapidjson::kObjectType);
          if (!ReadIdBlock(d.HasMember("idBlock") ? d["idBlock"] : factory, at + ".idBlock", fx)) return nullptr;
          if (!device->WriteFactoryIdBlock(fx, &why)) {
            Fail(at + ".idBlock", why);
            return nullptr;
          }
        }
        if (d.HasMember("faults")) {
          if (!d["faults"].IsArray()) {
            Fail(at + ".faults", "must be an array");
            return nullptr;
          }
          // Fault rules are added in listed order.
          for (rapidjson::SizeType k = 0; k < d["faults"].Size(); ++k) {
            FaultRule rule;
            if (!ReadFault(d["faults"][k], at + ".faults[" + std::to_string(k) + "]", rule)) return nullptr;
            device->Faults().Add(rule);
          }
        }
        // The device is plugged only after its ID block and faults are set up. kBusy is reported
        // as an occupied port; any other failure as a missing port.
        const auto st = bus->Plug(loc, plugged);
        if (st != platform::UsbStatus::kOk) {
          Fail(at + ".layer", std::string("cannot plug into ") + loc.ToLayer() + ": " +
                                  (st == platform::UsbStatus::kBusy ? "port occupied" : "no such port"));
          return nullptr;
        }
      }
    }
    return bus;
  }
};

}  // namespace

std::unique_ptr<EmulatedBus> LoadSceneText(const std::string& json, std::string& error, const SceneOptions& options) {
  rapidjson::Document doc;
  // A false return is taken to mean the nesting limit was exceeded; other syntax errors are
  // reported by the check below with their byte offset.
  if (!ParseJsonLimited(doc, json)) {
    error = "scene: JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return nullptr;
  }
  if (doc.HasParseError()) {
    error = "scene: JSON error at offset " + std::to_string(doc.GetErrorOffset()) + ": " +
            rapidjson::GetParseError_En(doc.GetParseError());
    return nullptr;
  }
  SceneReader reader(options);
  auto bus = reader.Read(doc);
  // `error` is written only on failure and is left as it was on success.
  if (!bus) error = reader.error;
  return bus;
}

std::unique_ptr<EmulatedBus> LoadSceneFile(const std::string& path, std::string& error, const SceneOptions& options) {
  std::string text;
  if (!ReadWholeFile(path, text)) {
    error = "cannot read scene file " + path;
    return nullptr;
  }
  auto bus = LoadSceneText(text, error, options);
  // The file path is prefixed to every error from the text, so messages read "path: scene...:
  // what".
  if (!bus) error = path + ": " + error;
  return bus;
}

}  // namespace tessel::emu
