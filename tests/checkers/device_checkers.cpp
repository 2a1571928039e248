/*
 * Checks what a host tool left behind on an emulated Rockusb device: ID-block copies on NAND or
 * LBA storage, the loader code they carry, the device's 0x1A/0x1B answers written into sector 1
 * and 2, raw NAND access counters, the frames the ROM received, parameter copies, the GPT, the
 * sector-3 records and the sector-3 backup record. Each check gathers problem strings in a
 * CheckResult (or an IdBlockReport) through Add and keeps going after a mismatch, so one run lists
 * every difference. ID-block checks read the copies once and run every header check against the
 * first copy only, after comparing the other copies byte for byte with it. Loader files are parsed
 * with BootContainer, and entries are looked up by name to work out where and how large their code
 * must be.
 */
#include "checkers/device_checkers.h"

#include <algorithm>
#include <cstring>

#include "emulator/spare_bch.h"
#include "image/boot_container.h"
#include "image/checksums.h"
#include "image/le_bytes.h"

namespace tessel::emu::check {
namespace {

// Sector size in bytes, used both for offsets inside a copy and to turn LBAs into byte addresses.
constexpr size_t kSector = 512;

std::string Num(uint64_t v) { return std::to_string(v); }

// The loader code as a copy holds it: entry data at its sector, whole 512-byte
// blocks scrambled when the loader asks for it.
std::vector<uint8_t> PlacedCode(std::vector<uint8_t> code, bool rc4, const Rc4Key& key) {
  // Only whole 512-byte blocks are scrambled: 1300 bytes of code scramble the first 1024 and leave
  // the last 276 as they are. The code arrives by value, so the caller's entry is not changed.
  if (rc4) Rc4Blocks512(code.data(), code.size() / kSector * kSector, key);
  return code;
}

bool EntryByName(const BootContainer& boot, const char* name, std::vector<uint8_t>& out) {
  // Looks in entry list 4; the && means GetEntryData runs only when the name was found.
  const uint8_t i = boot.GetIndexByName(4, name);
  return i != BootContainer::kNotFound && boot.GetEntryData(4, i, out);
}

}  // namespace

std::string CheckResult::Text() const {
  // Gives "ok" with no problems, otherwise each problem followed by a newline.
  if (problems.empty()) return "ok";
  std::string out;
  for (const auto& p : problems) out += p + "\n";
  return out;
}

namespace {

// A nano copy holds the loader's "NandBoot1" at sectors 4 and 12 and its
// "NandBoot2" at sector 20, as sector 0 describes them.
void CheckNanoLoader(const IdBlockCopy& copy, const std::vector<uint8_t>& loaderFile, const Rc4Key& key,
                     CheckResult& report) {
  BootContainer boot(loaderFile);
  std::vector<uint8_t> boot1, boot2;
  // A parse failure or a missing entry gives one problem and skips every other check here, since
  // no placement can be worked out.
  if (boot.Parse() != BootContainer::kOk || !EntryByName(boot, "NandBoot1", boot1) || !EntryByName(boot, "NandBoot2", boot2)) {
    report.Add("the expected loader file has no NandBoot1 and NandBoot2 entries");
    return;
  }
  const IdBlockHeader& h = copy.header;
  // Rounds up to whole sectors: 512 bytes give 1 sector, 1000 bytes give 2.
  const auto sectors = [](size_t bytes) { return static_cast<uint32_t>((bytes + kSector - 1) / kSector); };
  if (h.nandBoot1Sectors != sectors(boot1.size()) || h.nandBoot2Sectors != sectors(boot2.size()))
    report.Add("sector 0 gives NandBoot1/NandBoot2 lengths " + Num(h.nandBoot1Sectors) + "/" + Num(h.nandBoot2Sectors) +
               ", the loader needs " + Num(sectors(boot1.size())) + "/" + Num(sectors(boot2.size())));
  if (h.rc4 != boot.Rc4Flag()) report.Add("sector 0 RC4 flag differs from the loader's");
  const auto compare = [&](const std::vector<uint8_t>& entry, uint32_t sector, const char* name) {
    const auto placed = PlacedCode(entry, boot.Rc4Flag(), key);
    const size_t at = size_t(sector) * kSector;
    // The size test comes first so that a short copy is reported as differing instead of being
    // read past its end.
    if (copy.data.size() < at + placed.size() ||
        !std::equal(placed.begin(), placed.end(), copy.data.begin() + static_cast<long>(at)))
      report.Add(std::string("the copy's ") + name + " at sector " + Num(sector) + " differs from the loader file's entry");
  };
  // NandBoot1 is expected twice, so both places are compared with the same placed code.
  compare(boot1, 4, "NandBoot1");
  compare(boot1, 12, "NandBoot1");
  compare(boot2, 20, "NandBoot2");
}

// Packs decimal digits into nibbles, lowest digit first: 31 gives 0x31. The shift < 16 bound keeps
// four digits, so 12345 gives 0x2345.
uint16_t Bcd(unsigned value) {
  uint16_t out = 0;
  for (int shift = 0; shift < 16 && value; shift += 4, value /= 10) out |= static_cast<uint16_t>(value % 10 << shift);
  return out;
}

// A field of a sector against what it must hold.
void Expect16(CheckResult& r, const uint8_t* sector, size_t at, uint32_t want, const char* what) {
  // Reads the field as little-endian 16-bit; want is 32-bit, so a value above 0xFFFF can never
  // match.
  if (le::Get16(sector + at) != want)
    r.Add(std::string(what) + " (sector 1 offset " + Num(at) + ") is " + Num(le::Get16(sector + at)) + ", expected " + Num(want));
}
void Expect8(CheckResult& r, const uint8_t* sector, size_t at, uint32_t want, const char* what) {
  if (sector[at] != want) r.Add(std::string(what) + " (sector 1 offset " + Num(at) + ") is " + Num(sector[at]) + ", expected " + Num(want));
}

// Bytes [from, to) of sector 1 that the layout leaves zero.
void ExpectZero(CheckResult& r, const uint8_t* sector, size_t from, size_t to) {
  // Stops at the first non-zero byte, so each range adds at most one problem.
  for (size_t i = from; i < to; ++i)
    if (sector[i] != 0) {
      r.Add("sector 1 byte " + Num(i) + " is " + Num(sector[i]) + " where the layout has nothing");
      return;
    }
}

// Where sector 1 keeps the 0x1A answer's geometry: the nano layout and the
// current one order the same fields differently.
struct GeometryOffsets {
  // Byte offsets inside sector 1; the flash size is 4 bytes, the block size 2 and the rest 1 each.
  size_t flashSize, blockSize, pageSize, eccBits, accessTime;
};
constexpr GeometryOffsets kNanoGeometry{484, 488, 490, 491, 492};
// Here the access time sits at 489, between the flash size and the block size, which leaves byte
// 488 free.
constexpr GeometryOffsets kGeometry{484, 490, 492, 493, 489};

void ExpectGeometry(CheckResult& r, const uint8_t* s1, const FlashInfoReply& f, const GeometryOffsets& at) {
  // The flash size is compared as a 32-bit value, unlike the narrower fields below.
  if (le::Get32(s1 + at.flashSize) != f.flashSizeSectors)
    r.Add("sector 1 flash size " + Num(le::Get32(s1 + at.flashSize)) + " is not the device's 0x1A answer " +
          Num(f.flashSizeSectors));
  Expect16(r, s1, at.blockSize, f.blockSizeSectors, "sectors per block");
  Expect8(r, s1, at.pageSize, f.pageSizeSectors, "sectors per page");
  Expect8(r, s1, at.eccBits, f.eccBits, "ECC bits");
  Expect8(r, s1, at.accessTime, f.accessTime, "access time");
}

// The loader's release date (BCD) and version, at the same place in both layouts.
void ExpectLoaderStamp(CheckResult& r, const uint8_t* s1, const BootContainer& boot) {
  const ReleaseTime& t = boot.GetReleaseTime();
  Expect16(r, s1, 18, Bcd(t.year), "loader year");
  // Month in the high byte, day in the low byte: month 12, day 5 give 0x1205. Only the low 16 bits
  // of the version are stored.
  Expect16(r, s1, 20, static_cast<uint16_t>(Bcd(t.month) << 8 | Bcd(t.day)), "loader month and day");
  Expect16(r, s1, 22, boot.Version() & 0xFFFF, "loader version");
}

// What the device answered to 0x1A, as the host keeps it.
std::vector<uint8_t> FlashInfoAnswer(const FlashInfoReply& f) {
  // The reply length is clamped to 11..512 bytes and zero-filled, so a length of 8 still gives the
  // 11 fixed bytes and 600 gives 512.
  std::vector<uint8_t> out(std::clamp<uint16_t>(f.replyLength, 11, 512), 0);
  le::Put32(out.data(), f.flashSizeSectors);
  le::Put16(out.data() + 4, f.blockSizeSectors);
  out[6] = f.pageSizeSectors;
  out[7] = f.eccBits;
  out[8] = f.accessTime;
  out[9] = f.manufacturer;
  out[10] = f.chipSelectMap;
  return out;
}

void CheckAnswersInHeader(const IdBlockCopy& copy, const RockusbProfile& p, const IdBlockExpect& expect,
                          CheckResult& r) {
  const IdBlockHeader& h = copy.header;
  const uint8_t* s1 = h.sector[1].data();
  const uint8_t* s2 = h.sector[2].data();
  const FlashInfoReply& f = p.flashInfo;
  BootContainer boot(expect.loaderFile);
  // The loader stamp is checked only when a loader file was given and parses; otherwise it is
  // skipped without a problem.
  const bool loader = !expect.loaderFile.empty() && boot.Parse() == BootContainer::kOk;
  if (le::Get16(s2) != 16) r.Add("sector 2 gives a chip information length of " + Num(le::Get16(s2)) + ", not 16");
  // Compares chipInfo.size() bytes from offset 2, right after the 16-bit length.
  if (!std::equal(p.chipInfo.begin(), p.chipInfo.end(), s2 + 2)) r.Add("sector 2's chip information is not the device's 0x1B answer");
  // Disk sizes are checked only when the expectation sets them.
  if (expect.firstDiskMb) Expect16(r, s1, 2, *expect.firstDiskMb, "first disk size");
  if (expect.secondDiskMb) Expect16(r, s1, 4, *expect.secondDiskMb, "second disk size");

  // The nano layout gets geometry and stamp only, with no zero ranges and no extended information.
  if (h.nano) {
    ExpectGeometry(r, s1, f, kNanoGeometry);
    if (loader) ExpectLoaderStamp(r, s1, boot);
    return;
  }
  // Direct-LBA headers carry none of the device answers, so only their unused bytes are checked.
  if (copy.directLba) {
    // Only the reserved count, the tag, the upgrade counter (and the disk sizes
    // of the RK28 family at 2 and 4).
    ExpectZero(r, s1, 6, 10);
    ExpectZero(r, s1, 14, 26);
    ExpectZero(r, s1, 28, 512);
    return;
  }
  ExpectGeometry(r, s1, f, kGeometry);
  if (loader) ExpectLoaderStamp(r, s1, boot);
  if (expect.previousLoaderVersion) Expect16(r, s1, 24, *expect.previousLoaderVersion, "previous loader version");
  // The extended flash information: the whole 0x1A reply, zero-padded to sectors.
  const std::vector<uint8_t> reply = FlashInfoAnswer(f);
  // An extended area exists only for replies longer than the 11 fixed bytes: a 100-byte reply
  // takes 1 sector, an 11-byte reply takes none, and then the offset must be 0 as well.
  const uint32_t extSectors = reply.size() > 11 ? static_cast<uint32_t>((reply.size() + kSector - 1) / kSector) : 0;
  // The area follows the loader: with loaderSectors 200 it starts at sector 4 + 200 = 204.
  const uint32_t extAt = extSectors ? 4u + h.loaderSectors : 0;
  Expect16(r, s1, 96, extAt, "extended flash information offset");
  Expect16(r, s1, 98, extSectors, "extended flash information length");
  if (extSectors) {
    // The reply is padded to whole sectors, so the zero tail in the copy is compared too.
    std::vector<uint8_t> padded(size_t(extSectors) * kSector, 0);
    std::copy(reply.begin(), reply.end(), padded.begin());
    const size_t at = size_t(extAt) * kSector;
    if (copy.data.size() < at + padded.size() || !std::equal(padded.begin(), padded.end(), copy.data.begin() + long(at)))
      r.Add("the extended flash information at sector " + Num(extAt) + " is not the device's 0x1A answer");
  }
  // The gaps between the fields checked above; in this layout byte 488 lies between the flash size
  // and the access time.
  ExpectZero(r, s1, 6, 10);
  ExpectZero(r, s1, 14, 18);
  ExpectZero(r, s1, 28, 96);
  ExpectZero(r, s1, 100, 484);
  ExpectZero(r, s1, 488, 489);
  ExpectZero(r, s1, 494, 502);
}

}  // namespace

// Reads every copy, checks each on its own, compares them with the first, then checks the first
// copy's header against the device, the NAND layout and the loader file.
IdBlockReport CheckIdBlock(RockusbDevice& device, const IdBlockExpect& expect) {
  IdBlockReport report;
  const RockusbProfile& profile = device.Profile();
  report.copies = ReadIdBlockCopies(profile, device.Nand(), device.Storage());
  const auto& copies = report.copies;
  // A wrong count is reported and the remaining checks still run.
  if (copies.size() != expect.copies)
    report.Add("found " + Num(copies.size()) + " ID-block copies, expected " + Num(expect.copies));
  for (const auto& c : copies)
    for (auto& p : VerifyIdBlockCopy(c)) report.Add(std::move(p));
  // The header checks below need at least one copy.
  if (copies.empty()) return report;

  const IdBlockCopy& first = copies.front();
  for (size_t i = 1; i < copies.size(); ++i)
    if (copies[i].data != first.data)
      report.Add("copy at " + Num(copies[i].position) + " differs from the copy at " + Num(first.position));

  const IdBlockHeader& h = first.header;
  // Device answers are compared only when the header is tagged.
  if (h.Tagged()) CheckAnswersInHeader(first, profile, expect, report);
  if (expect.upgradeCounter && h.upgradeCounter != *expect.upgradeCounter)
    report.Add("upgrade counter " + Num(h.upgradeCounter) + ", expected " + Num(*expect.upgradeCounter));

  if (first.directLba) {
    if (h.reservedBlocks != 12) report.Add("reserved block count " + Num(h.reservedBlocks) + " on a direct-LBA device, expected 12");
  } else {
    const NandGeometry& g = device.Nand().Geometry();
    const uint32_t valid = g.ValidSectorsPerBlock();
    // Copy length rounded up to whole blocks of valid sectors: 1030 sectors at 256 valid per block
    // span 5 blocks. With no valid sectors the span is 0 and the checks in the loop that use it
    // find nothing.
    const uint32_t blocksPerCopy = valid ? (h.LengthSectors() + valid - 1) / valid : 0;
    // Sector 1 lists five positions, so at most the first five copies are matched against them.
    for (size_t i = 0; i < copies.size() && i < 5; ++i) {
      if (h.positions[i] != copies[i].position)
        report.Add("sector 1 lists copy " + Num(i) + " at block " + Num(h.positions[i]) + ", it is at block " +
                   Num(copies[i].position));
      // Every block the copy spans, on chip 0, must be good.
      for (uint32_t k = 0; k < blocksPerCopy; ++k)
        if (device.Nand().IsBad(0, copies[i].position + k))
          report.Add("copy at block " + Num(copies[i].position) + " runs over bad block " + Num(copies[i].position + k));
      // The copy's last block must stay below the last block of the search window.
      if (copies[i].position + blocksPerCopy > kIdBlockSearchBlocks - 1)
        report.Add("copy at block " + Num(copies[i].position) + " ends beyond block 48");
    }
    const uint32_t last = copies.back().position;
    // Rounds last + 1 down to a multiple of 12, adds 12 and caps the result at 50: last 7 gives
    // 12, last 11 gives 24, last 40 gives 48, and last 47 gives 60, capped to 50.
    const uint32_t reserved = std::min<uint32_t>((last + 1) / 12 * 12 + 12, 50);
    if (h.reservedBlocks != reserved)
      report.Add("reserved block count " + Num(h.reservedBlocks) + ", expected " + Num(reserved) + " for the last copy at block " + Num(last));
    if (h.nano) {
      const uint8_t* s1 = h.sector[1].data();
      // The nano layout also stores copy 4's block plus 1 at 498 and the reserved count minus 1 at
      // 500.
      if (le::Get16(s1 + 498) != h.positions[4] + 1u)
        report.Add("sector 1 offset 498 is " + Num(le::Get16(s1 + 498)) + ", not the block of copy 4 plus 1");
      if (le::Get16(s1 + 500) + 1u != h.reservedBlocks)
        report.Add("sector 1 offset 500 is " + Num(le::Get16(s1 + 500)) + ", not the reserved block count minus 1");
    }
  }

  // Nano copies are checked against NandBoot entries, the others against FlashData and FlashBoot.
  if (!expect.loaderFile.empty() && h.nano) {
    CheckNanoLoader(first, expect.loaderFile, profile.idbKey, report);
  } else if (!expect.loaderFile.empty()) {
    BootContainer boot(expect.loaderFile);
    std::vector<uint8_t> data, code;
    if (boot.Parse() != BootContainer::kOk || !EntryByName(boot, "FlashData", data) || !EntryByName(boot, "FlashBoot", code)) {
      report.Add("the expected loader file has no FlashData and FlashBoot entries");
      // Problems found so far stay in the report, which is returned as it stands.
      return report;
    }
    // Sizes are counted in 2048-byte units of 4 sectors each: 3000 bytes give 2 units, so 8
    // sectors.
    const auto sectors = [](size_t bytes) { return static_cast<uint32_t>((bytes + 2047) / 2048 * 4); };
    const uint32_t d = sectors(data.size()), b = sectors(code.size());
    if (h.dataSectors != d || h.loaderSectors != d + b)
      report.Add("sector 0 gives " + Num(h.dataSectors) + "/" + Num(h.loaderSectors) + " loader sectors, the loader needs " +
                 Num(d) + "/" + Num(d + b));
    if (h.rc4 != boot.Rc4Flag()) report.Add("sector 0 RC4 flag differs from the loader's");
    const auto compare = [&](const std::vector<uint8_t>& entry, uint32_t sector, const char* name) {
      const auto placed = PlacedCode(entry, boot.Rc4Flag(), profile.idbKey);
      const size_t at = size_t(sector) * kSector;
      if (first.data.size() < at + placed.size() ||
          !std::equal(placed.begin(), placed.end(), first.data.begin() + static_cast<long>(at)))
        report.Add(std::string("the copy's ") + name + " differs from the loader file's entry");
    };
    compare(data, 4, "FlashData");
    // FlashBoot must start right after FlashData, at sector 4 + d.
    compare(code, 4 + d, "FlashBoot");
  }
  return report;
}

CheckResult CheckNandAccess(RockusbDevice& device) {
  CheckResult r;
  // The nano generation's spare bytes carry no parity.
  if (const uint64_t n = device.Nand().BadParityWrites(); n && device.Profile().generation != Generation::kNano)
    r.Add(Num(n) + " raw sectors written without valid spare parity");
  // Tail accesses are counted for every generation.
  if (const uint64_t n = device.Nand().TailAccesses()) r.Add(Num(n) + " accesses to the unused tail of a block");
  return r;
}

// Builds the expected frames from entry lists 1 and 2 in that order, list 1 with request 0x471 and
// list 2 with 0x472, then compares them by index with what the device recorded.
CheckResult CheckLoaderEntries(const RockusbDevice& device, std::span<const uint8_t> loaderFile) {
  CheckResult r;
  BootContainer boot(std::vector<uint8_t>(loaderFile.begin(), loaderFile.end()));
  if (boot.Parse() != BootContainer::kOk) {
    r.Add("the loader file does not parse: " + boot.ErrorText());
    return r;
  }
  struct Want {
    uint16_t request;
    std::string name;
    std::vector<uint8_t> payload;
  };
  std::vector<Want> want;
  for (int list : {1, 2})
    for (uint8_t i = 0; i < boot.EntryCount(list); ++i) {
      uint32_t size = 0, delay = 0;
      std::string name;
      std::vector<uint8_t> data;
      // An entry whose property can't be read, or whose size is 0, expects no frame.
      if (!boot.GetEntryProperty(list, i, size, delay, &name) || size == 0) continue;
      boot.GetEntryData(list, i, data);
      // A length one short of a multiple of 4096 (4095, 8191) gets a zero byte appended, except on
      // ROMs with nano framing.
      if (!device.Profile().rom.nanoFraming && data.size() % 4096 == 4095) data.push_back(0);  // the pad byte
      want.push_back({static_cast<uint16_t>(list == 1 ? 0x471 : 0x472), name, std::move(data)});
    }
  const auto got = device.ReceivedEntries();
  if (got.size() != want.size()) r.Add("the ROM received " + Num(got.size()) + " frames, the loader has " + Num(want.size()) + " entries to send");
  // After a count mismatch only the common leading frames are compared.
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    const auto& g = got[i];
    const auto& w = want[i];
    const std::string at = "frame " + Num(i) + " (" + w.name + "): ";
    if (g.request != w.request) r.Add(at + "sent with request " + Num(g.request) + ", expected " + Num(w.request));
    if (!g.accepted) r.Add(at + "refused by the ROM: " + g.refusal);
    if (!g.crcOk) r.Add(at + "CRC wrong");
    if (g.payload != w.payload) r.Add(at + "payload differs from the loader entry (" + Num(g.payload.size()) + " bytes, expected " + Num(w.payload.size()) + ")");
    // Every piece but the last must be 4096 bytes; only the first piece that is not is reported.
    for (size_t k = 0; k + 1 < g.pieces.size(); ++k)
      if (g.pieces[k] != 4096) {
        r.Add(at + "piece " + Num(k) + " has " + Num(g.pieces[k]) + " bytes, not 4096");
        break;
      }
  }
  return r;
}

CheckResult CheckParameterCopies(LbaStorage& disk, uint64_t firstLba, uint64_t strideSectors,
                                 std::span<const uint8_t> parameterItem) {
  CheckResult r;
  std::vector<uint8_t> reference;
  // Eight copies are expected, at firstLba plus k strides.
  for (int k = 0; k < 8; ++k) {
    const uint64_t lba = firstLba + uint64_t(k) * strideSectors;
    const std::string at = "parameter copy " + Num(k) + " at LBA " + Num(lba) + ": ";
    std::vector<uint8_t> head(kSector);
    if (!disk.Read(lba * kSector, head)) {
      r.Add(at + "beyond the disk");
      continue;
    }
    if (std::memcmp(head.data(), "PARM", 4) != 0) {
      r.Add(at + "no \"PARM\" tag");
      continue;
    }
    const uint32_t length = le::Get32(head.data() + 4);
    // Reads the tag, the length, the text and the CRC, 12 + length bytes rounded up to sectors:
    // length 1000 gives 1012 bytes, so 1024.
    std::vector<uint8_t> item(((size_t(length) + 12 + kSector - 1) / kSector) * kSector);
    // Lengths over 64 MiB are refused before any buffer is read.
    if (length > (64u << 20) || !disk.Read(lba * kSector, item)) {
      r.Add(at + "text length " + Num(length) + " runs beyond the disk");
      continue;
    }
    // The CRC covers the text alone, starting after the tag and the length, and is stored right
    // after it.
    if (LoaderCrc32(item.data() + 8, length) != le::Get32(item.data() + 8 + length)) r.Add(at + "CRC of the text is wrong");
    // The package item must match the start of what is on disk; the sector padding after it is not
    // compared.
    if (!parameterItem.empty() &&
        (item.size() < parameterItem.size() || !std::equal(parameterItem.begin(), parameterItem.end(), item.begin())))
      r.Add(at + "differs from the package's parameter file");
    // The first copy that gets this far becomes the reference for all later ones.
    if (reference.empty()) reference = item;
    else if (item != reference) r.Add(at + "differs from copy 0");
  }
  return r;
}

namespace {

struct GptHeader {
  // Set only once the signature and the header size passed; the fields are unused otherwise.
  bool ok = false;
  uint64_t self = 0, other = 0, firstUsable = 0, lastUsable = 0, entriesLba = 0;
  uint32_t entries = 0, entrySize = 0, entriesCrc = 0;
  std::array<uint8_t, 16> guid{};
};

GptHeader ReadGptHeader(LbaStorage& disk, uint64_t lba, const std::string& name, CheckResult& r) {
  GptHeader h;
  std::vector<uint8_t> s(kSector);
  if (!disk.Read(lba * kSector, s)) {
    r.Add(name + " header at LBA " + Num(lba) + " beyond the disk");
    return h;
  }
  if (std::memcmp(s.data(), "EFI PART", 8) != 0) {
    r.Add(name + " header at LBA " + Num(lba) + " has no \"EFI PART\" signature");
    return h;
  }
  const uint32_t size = le::Get32(s.data() + 12);
  // The header size must lie between 92 bytes and one sector.
  if (size < 92 || size > kSector) {
    r.Add(name + " header size " + Num(size));
    return h;
  }
  const uint32_t stored = le::Get32(s.data() + 16);
  // The header CRC is computed with its own field zeroed, over the stored header size.
  std::memset(s.data() + 16, 0, 4);
  if (Crc32(s.data(), size) != stored) r.Add(name + " header CRC is wrong");
  h.self = le::Get64(s.data() + 24);
  h.other = le::Get64(s.data() + 32);
  h.firstUsable = le::Get64(s.data() + 40);
  h.lastUsable = le::Get64(s.data() + 48);
  std::copy_n(s.begin() + 56, 16, h.guid.begin());
  h.entriesLba = le::Get64(s.data() + 72);
  h.entries = le::Get32(s.data() + 80);
  h.entrySize = le::Get32(s.data() + 84);
  h.entriesCrc = le::Get32(s.data() + 88);
  if (h.self != lba) r.Add(name + " header names LBA " + Num(h.self) + " as its own, it is at " + Num(lba));
  // A wrong CRC or self LBA is reported, but the header is still marked usable so the later
  // comparisons run.
  h.ok = true;
  return h;
}

}  // namespace

CheckResult CheckGpt(LbaStorage& disk, uint64_t diskSectors, std::vector<std::string>* names) {
  CheckResult r;
  std::vector<uint8_t> mbr(kSector);
  // Byte 450 is the first partition's type and 454 its starting LBA, which must be 1; bytes 510
  // and 511 hold the boot signature.
  if (!disk.Read(0, mbr) || mbr[510] != 0x55 || mbr[511] != 0xAA || mbr[450] != 0xEE || le::Get32(mbr.data() + 454) != 1)
    r.Add("no protective MBR (type 0xEE from LBA 1, 55 AA) at LBA 0");
  const GptHeader primary = ReadGptHeader(disk, 1, "primary", r);
  // The backup header is read from the last sector of the disk.
  const GptHeader backup = ReadGptHeader(disk, diskSectors - 1, "backup", r);
  std::vector<std::vector<uint8_t>> arrays;
  for (const GptHeader* h : {&primary, &backup}) {
    if (!h->ok) continue;
    const std::string name = h == &primary ? "primary" : "backup";
    // An entry array must have at least one entry of at least 128 bytes and take no more than 1
    // MiB in all.
    if (h->entrySize < 128 || h->entries == 0 || uint64_t(h->entries) * h->entrySize > (1u << 20)) {
      r.Add(name + " entry array of " + Num(h->entries) + " x " + Num(h->entrySize) + " bytes");
      continue;
    }
    std::vector<uint8_t> entries(size_t(h->entries) * h->entrySize);
    if (!disk.Read(h->entriesLba * kSector, entries)) {
      r.Add(name + " entry array beyond the disk");
      continue;
    }
    if (Crc32(entries.data(), entries.size()) != h->entriesCrc) r.Add(name + " entry array CRC is wrong");
    // Arrays that were read go in primary-then-backup order, so the front is the primary's
    // whenever it was read.
    arrays.push_back(std::move(entries));
  }
  if (primary.ok && backup.ok) {
    if (primary.other != diskSectors - 1 || backup.other != 1) r.Add("primary and backup headers do not point at each other");
    if (primary.firstUsable != backup.firstUsable || primary.lastUsable != backup.lastUsable)
      r.Add("primary and backup usable ranges differ");
    if (primary.guid != backup.guid) r.Add("primary and backup disk GUIDs differ");
    // The backup entry array and header take the last 33 sectors, so usable space must end before
    // them.
    if (primary.lastUsable >= diskSectors - 33) r.Add("last usable LBA " + Num(primary.lastUsable) + " overlaps the backup table");
    if (arrays.size() == 2 && arrays[0] != arrays[1]) r.Add("primary and backup entry arrays differ");
  }
  if (names && !arrays.empty()) {
    const auto& e = arrays.front();
    // Steps by the primary's entry size, or 128 when the primary is unusable. An entry whose first
    // 16 bytes are zero is unused and skipped.
    for (size_t i = 0; i + 128 <= e.size(); i += primary.ok ? primary.entrySize : 128) {
      if (std::all_of(e.begin() + static_cast<long>(i), e.begin() + static_cast<long>(i) + 16, [](uint8_t b) { return b == 0; })) continue;
      std::string name;
      // The name is UTF-16LE at offset 56, at most 36 units, ending at the first zero unit; units
      // outside ASCII become '?'.
      for (size_t k = 0; k < 36; ++k) {
        const uint16_t unit = le::Get16(e.data() + i + 56 + 2 * k);
        if (!unit) break;
        name += unit < 0x80 ? static_cast<char>(unit) : '?';
      }
      names->push_back(name);
    }
  }
  return r;
}

DeviceRecords ParseRecords(std::span<const uint8_t, 512> s) {
  DeviceRecords out;
  const uint16_t snLength = le::Get16(s.data());
  // The serial is taken only when its stated length is at most 60, the room before the custom
  // bytes at 62.
  if (snLength <= 60) out.serial.assign(reinterpret_cast<const char*>(s.data() + 2), snLength);
  std::copy_n(s.begin() + 62, 382, out.custom.begin());
  const auto take = [&](size_t at, auto& field) {
    using Array = typename std::remove_reference_t<decltype(field)>::value_type;
    // Each record is a length byte followed by its bytes; a length that differs from the field's
    // array size leaves the field empty.
    if (s[at] != std::tuple_size_v<Array>) return;
    Array a{};
    std::copy_n(s.begin() + static_cast<long>(at) + 1, a.size(), a.begin());
    field = a;
  };
  take(444, out.wifiMac);
  take(451, out.imei);
  take(467, out.uid);
  take(498, out.btAddress);
  take(505, out.mac);
  // The uid carries a CRC-16 of its first 28 bytes in its last two.
  if (out.uid) out.uidCrcOk = Crc16Ccitt(out.uid->data(), 28) == le::Get16(out.uid->data() + 28);
  return out;
}

bool ReadDeviceRecords(RockusbDevice& device, DeviceRecords& out, std::string* error) {
  // Takes the first copy that verifies without problems and ignores the others.
  for (const auto& copy : ReadIdBlockCopies(device.Profile(), device.Nand(), device.Storage())) {
    if (!VerifyIdBlockCopy(copy).empty()) continue;
    out = ParseRecords(copy.header.sector[3]);
    return true;
  }
  if (error) *error = "no consistent ID-block copy on the device";
  return false;
}

CheckResult CheckBackupRecord(RockusbDevice& device, std::array<uint8_t, 512>* saved) {
  CheckResult r;
  std::vector<uint8_t> two(2 * kSector);
  bool found = false;
  // Direct-LBA devices keep the record at a fixed LBA; on NAND it is searched for in blocks 5 to
  // 9.
  if (device.Profile().DirectLbaIn(RockusbState::kLoader)) {
    // memcmp over 4 bytes also requires the zero byte after "CRC".
    found = device.Storage().Read(uint64_t(kBackupRecordLba) * kSector, two) && std::memcmp(two.data(), "CRC", 4) == 0;
  } else {
    const auto& g = device.Nand().Geometry();
    std::vector<uint8_t> units(2 * NandFlash::kSectorBytes);
    for (uint32_t b = 5; b <= 9 && !found; ++b) {
      // Reads the first two sectors of each block; a block that fails to read or lacks the tag is
      // skipped.
      if (device.Nand().Read(b * g.sectorsPerBlock, 2, units) != NandFlash::Result::kOk) continue;
      if (std::memcmp(units.data(), "CRC", 4) != 0) continue;
      for (int i = 0; i < 2; ++i) {
        // Each unit holds 512 data bytes followed by spare bytes; only the data goes into two.
        const uint8_t* unit = units.data() + i * NandFlash::kSectorBytes;
        std::memcpy(two.data() + i * kSector, unit, kSector);
        if (device.Profile().generation == Generation::kNano) {
          // No parity: FF FF 69 and FF for the rest, each record sector its own first.
          const uint8_t* spare = unit + kSector;
          // Byte 2 of the spare must be 0x69 and exactly 15 of the 16 bytes 0xFF.
          if (spare[2] != 0x69 || std::count(spare, spare + 16, 0xFF) != 15)
            r.Add("backup record in block " + Num(b) + ": sector " + Num(i) + " spare bytes are not FF FF 69 FF...");
        } else if (!SpareBch::Valid(std::span<const uint8_t, 528>(unit, 528))) {
          r.Add("backup record in block " + Num(b) + ": sector " + Num(i) + " spare parity does not match");
        }
      }
      // The first tagged block ends the search, even if its spare checks failed.
      found = true;
    }
  }
  if (!found) {
    r.Add("no sector-3 backup record");
    return r;
  }
  // The second sector is the saved sector 3; its CRC-16 is stored at offset 4 of the first.
  if (Crc16Xmodem(two.data() + kSector, kSector) != le::Get16(two.data() + 4)) r.Add("backup record CRC differs from its saved sector 3");
  // The saved sector is handed back even when its CRC did not match.
  if (saved) std::copy_n(two.begin() + kSector, kSector, saved->begin());
  return r;
}

}  // namespace tessel::emu::check
