/*
 * Reads, checks, finds and writes the ID block copies kept at the start of the emulated NAND or
 * LBA storage, in the classic and the nano layout. DecodeIdBlockHeader undoes the RC4 on the
 * encrypted header sectors and pulls out each layout's fields. The Find functions scan candidate
 * positions with 4-sector reads. ReadIdBlockCopies reads each header first to learn the copy's
 * length, then reads the copy whole. VerifyIdBlockCopy checks CRCs, fixed offsets and spare bytes,
 * and the writers must lay out exactly what decoder and verifier read back.
 */
#include "emulator/id_block.h"

#include <algorithm>
#include <cstring>

#include "emulator/spare_bch.h"
#include "image/le_bytes.h"

namespace tessel::emu {
namespace {

// Bytes of one data sector. In the unit NandFlash reads and writes (NandFlash::kSectorBytes), the
// spare bytes follow it.
constexpr size_t kSector = 512;

// True when the n bytes are all 0x00 or all 0xFF; HasBootableIdBlock treats such a first sector as
// holding no code. An n of 0 gives true.
bool Blank(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0x00; }) ||
         std::all_of(p, p + n, [](uint8_t b) { return b == 0xFF; });
}

// Uppercase hex with a 0x prefix for problem texts, e.g. 105 becomes "0x69".
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// Where sector i of a NAND copy starting at `block` lies: the valid sectors of
// each block in turn.
uint32_t NandSector(const NandGeometry& g, uint32_t block, uint32_t i) {
  // Sectors past the valid ones in a block are skipped: with 4 valid of 8 sectors per block, i = 5
  // from block 10 lands on (10 + 1) * 8 + 1 = 89. A valid count of 0 would divide by zero, so
  // callers check it first.
  const uint32_t valid = g.ValidSectorsPerBlock();
  return (block + i / valid) * g.sectorsPerBlock + i % valid;
}

}  // namespace

uint32_t IdBlockHeader::LengthSectors() const {
  // Nano: 20 fixed sectors (header and both NandBoot1 copies), then NandBoot2, then the extension
  // only when its offset is set and it has at most 512 sectors. The sum is raised past the next
  // multiple of 4 (30 gives 32, 28 gives 32) and clamped to 32 bits.
  if (nano) {
    const uint64_t n = 20 + uint64_t{nandBoot2Sectors} + (extOffset != 0 && extSectors <= 512 ? extSectors : 0);
    return static_cast<uint32_t>(std::min<uint64_t>(n + 4 - n % 4, UINT32_MAX));
  }
  // Classic: the 4 header sectors plus the loader code. A usable extension (offset a nonzero
  // multiple of 4, 1 to 512 sectors) can lengthen this to the extension's end rounded up to 4
  // sectors. For example, loaderSectors 60 gives 64, and extOffset 80 with extSectors 10 gives 80
  // + 12 = 92.
  uint32_t length = 4u + loaderSectors;
  if (extOffset != 0 && extOffset % 4 == 0 && extSectors >= 1 && extSectors <= 512)
    length = std::max<uint32_t>(length, extOffset + (extSectors + 3u) / 4 * 4);
  return length;
}

IdBlockHeader DecodeIdBlockHeader(std::span<const uint8_t> stored, const Rc4Key& key) {
  IdBlockHeader h;
  // With fewer than 4 sectors the header stays default-constructed and nothing is decoded.
  if (stored.size() < 4 * kSector) return h;
  // Sector 1 is plain in both layouts; its tag tells whether sector 3 is too.
  const uint8_t* plain1 = stored.data() + kSector;
  // Sector 1 is read straight from the input before the copy loop, because the nano check decides
  // whether sector 3 is decrypted.
  h.rk28 = std::memcmp(plain1 + 10, "RK28", 4) == 0;
  h.nano = std::memcmp(plain1 + 10, "NANO", 4) == 0;
  for (int i = 0; i < 4; ++i) {
    std::memcpy(h.sector[i].data(), stored.data() + i * kSector, kSector);
    // Sectors 0 and 2 are always decrypted with `key`, sector 3 only in the classic layout, and
    // sector 1 never; this mirrors the sectors the writers encrypt.
    if (i == 0 || i == 2 || (i == 3 && !h.nano)) Rc4Block(h.sector[i].data(), kSector, key);
  }
  const uint8_t* s0 = h.sector[0].data();
  const uint8_t* s1 = h.sector[1].data();
  const uint8_t* s2 = h.sector[2].data();
  // `tag`: sector 0 opens with kIdBlockTag. `rc4`: the word at offset 8 is nonzero, which the
  // writers set when the code sectors are encrypted.
  h.tag = le::Get32(s0) == kIdBlockTag;
  h.rc4 = le::Get32(s0 + 8) != 0;
  h.reservedBlocks = le::Get16(s1);
  // The layouts keep different fields at different offsets; only the reserved count at sector 1
  // offset 0 and the five positions at offset 502 are shared.
  if (h.nano) {
    h.nandBoot2At = le::Get32(s0 + 56);
    h.nandBoot2Sectors = le::Get32(s0 + 60);
    h.nandBoot1At = le::Get32(s0 + 64);
    h.nandBoot1Sectors = le::Get32(s0 + 68);
    h.nandBoot1SecondAt = le::Get32(s0 + 72);
    h.nandBoot1SecondSectors = le::Get32(s0 + 76);
    h.upgradeCounter = le::Get16(s1 + 32);
    h.extOffset = le::Get16(s1 + 98);
    h.extSectors = le::Get16(s1 + 100);
  } else {
    h.bootOffset0 = le::Get16(s0 + 12);
    h.bootOffset1 = le::Get16(s0 + 14);
    h.dataSectors = le::Get16(s0 + 506);
    h.loaderSectors = le::Get16(s0 + 508);
    h.upgradeCounter = le::Get16(s1 + 26);
    h.extOffset = le::Get16(s1 + 96);
    h.extSectors = le::Get16(s1 + 98);
  }
  for (int i = 0; i < 5; ++i) h.positions[i] = le::Get16(s1 + 502 + 2 * i);
  // Both tag checks compare the terminating zero too: 3 bytes for "VC" at 491 and 4 bytes for
  // "CRC" at 506, as the writers copy them.
  h.vcTag = std::memcmp(s2 + 491, "VC", 3) == 0;
  h.crcTag = std::memcmp(s2 + 506, "CRC", 4) == 0;
  return h;
}

namespace {

// The nano layout: both NandBoot1 copies and NandBoot2 under one loader CRC,
// a CRC16 per NandBoot1 sector in sector 0, spare bytes without parity.
void VerifyNanoCopy(const IdBlockCopy& copy, const std::string& at, std::vector<std::string>& problems) {
  const IdBlockHeader& h = copy.header;
  const uint8_t* s0 = h.sector[0].data();
  const uint8_t* s2 = h.sector[2].data();
  // The writer puts NandBoot1 at sectors 4 and 12 and NandBoot2 at 20. Other offsets are reported,
  // but checking goes on.
  if (h.nandBoot1At != 4 || h.nandBoot1SecondAt != 12 || h.nandBoot2At != 20)
    problems.push_back(at + "NandBoot offsets are " + std::to_string(h.nandBoot1At) + ", " +
                       std::to_string(h.nandBoot1SecondAt) + " and " + std::to_string(h.nandBoot2At) +
                       ", not 4, 12 and 20");
  // Each NandBoot1 copy has 8 sectors, so both lengths must match and be at most 8.
  if (h.nandBoot1Sectors != h.nandBoot1SecondSectors || h.nandBoot1Sectors > 8)
    problems.push_back(at + "NandBoot1 lengths " + std::to_string(h.nandBoot1Sectors) + " and " +
                       std::to_string(h.nandBoot1SecondSectors) + " do not fit the 8-sector area twice");
  // Below 20 sectors the NandBoot1 area would be read past the end, so a short copy ends the check
  // here.
  if (copy.data.size() < size_t(h.LengthSectors()) * kSector || copy.data.size() < 20 * kSector) {
    problems.push_back(at + "shorter than its " + std::to_string(h.LengthSectors()) + " sectors");
    return;
  }
  const uint8_t* area = copy.data.data() + 4 * kSector;
  // All 8 sectors of the area are checked whatever NandBoot1's length, since the writer zero-fills
  // the rest before taking the CRCs. Only the first mismatch is reported.
  for (int i = 0; i < 8; ++i)
    if (Crc16Ccitt(area + i * kSector, kSector) != le::Get16(s0 + 80 + 2 * i)) {
      problems.push_back(at + "CRC of NandBoot1 sector " + std::to_string(i) + " differs from sector 0 offset " +
                         std::to_string(80 + 2 * i));
      break;
    }
  // The second copy at sector 12 must equal the first byte for byte.
  if (std::memcmp(area, area + 8 * kSector, 8 * kSector) != 0) problems.push_back(at + "the two NandBoot1 copies differ");
  if (h.vcTag) {
    if (Crc16Xmodem(h.sector[0].data(), kSector) != le::Get16(s2 + 494))
      problems.push_back(at + "CRC of sector 0 differs from sector 2 offset 494");
    if (Crc16Xmodem(h.sector[1].data(), kSector) != le::Get16(s2 + 496))
      problems.push_back(at + "CRC of sector 1 differs from sector 2 offset 496");
    // The loader CRC covers both 8-sector NandBoot1 copies and NandBoot2 together, from sector 4
    // on.
    const size_t loaderBytes = (size_t(h.nandBoot2Sectors) + 16) * kSector;
    if (LoaderCrc32(area, loaderBytes) != le::Get32(s2 + 498))
      problems.push_back(at + "CRC of NandBoot1 and NandBoot2 differs from sector 2 offset 498");
  }
  if (h.crcTag && Crc16Xmodem(h.sector[3].data(), kSector) != le::Get16(s2 + 510))
    problems.push_back(at + "CRC of sector 3 differs from sector 2 offset 510");
  // Only sectors present in both data and spare are checked. Every spare byte must be 0xFF, except
  // byte 2 of sector 0, which must be 0x69. The first mismatch ends the whole check.
  const size_t sectors = std::min(copy.data.size() / kSector, copy.spare.size() / NandFlash::kSpareBytes);
  for (size_t i = 0; i < sectors; ++i) {
    const uint8_t* spare = copy.spare.data() + i * NandFlash::kSpareBytes;
    for (size_t k = 0; k < NandFlash::kSpareBytes; ++k) {
      const uint8_t want = i == 0 && k == 2 ? 0x69 : 0xFF;
      if (spare[k] == want) continue;
      problems.push_back(at + "sector " + std::to_string(i) + " spare byte " + std::to_string(k) + " is " +
                         Hex(spare[k]) + ", not " + Hex(want));
      return;
    }
  }
}

}  // namespace

std::vector<std::string> VerifyIdBlockCopy(const IdBlockCopy& copy) {
  std::vector<std::string> problems;
  const IdBlockHeader& h = copy.header;
  // Problem texts start with the copy's place, e.g. "copy at block 2: " or "copy at LBA 64: ".
  const std::string at = (copy.directLba ? "copy at LBA " : "copy at block ") + std::to_string(copy.position) + ": ";
  if (!h.tag) problems.push_back(at + "sector 0 tag is not 0x0FF0AA55");
  if (!h.rk28 && !h.nano) problems.push_back(at + "no \"RK28\" (or \"NANO\") at sector 1 offset 10");
  // Unless h.Tagged() holds, the fields below are not checked and only the tag problems come back.
  if (!h.Tagged()) return problems;
  if (h.nano) {
    VerifyNanoCopy(copy, at, problems);
    return problems;
  }
  const uint8_t* s2 = h.sector[2].data();
  if (h.vcTag) {
    if (Crc16Xmodem(h.sector[0].data(), kSector) != le::Get16(s2 + 494))
      problems.push_back(at + "CRC of sector 0 differs from sector 2 offset 494");
    if (Crc16Xmodem(h.sector[1].data(), kSector) != le::Get16(s2 + 496))
      problems.push_back(at + "CRC of sector 1 differs from sector 2 offset 496");
    // The loader CRC spans loaderSectors from sector 4. A copy too short for them gets a problem
    // instead of a CRC check.
    const size_t loaderBytes = size_t(h.loaderSectors) * kSector;
    if (copy.data.size() < 4 * kSector + loaderBytes)
      problems.push_back(at + "shorter than its loader code (" + std::to_string(h.loaderSectors) + " sectors)");
    else if (LoaderCrc32(copy.data.data() + 4 * kSector, loaderBytes) != le::Get32(s2 + 498))
      problems.push_back(at + "loader CRC differs from sector 2 offset 498");
  } else if (h.bootOffset0 != 4 || h.bootOffset1 != 4) {
    // Without the "VC" tag nothing is checksummed, so the fixed boot offsets are the only check on
    // sector 0.
    problems.push_back(at + "boot offsets are not 4 and 4 (and no \"VC\" tag)");
  }
  if (h.crcTag && Crc16Xmodem(h.sector[3].data(), kSector) != le::Get16(s2 + 510))
    problems.push_back(at + "CRC of sector 3 differs from sector 2 offset 510");
  // LBA copies have no spare bytes. A NAND copy needs FF FF and the marker in spare bytes 0-2 and
  // BCH parity that matches the data; the check stops at the first bad sector.
  if (!copy.directLba) {
    const size_t sectors = std::min(copy.data.size() / kSector, copy.spare.size() / NandFlash::kSpareBytes);
    for (size_t i = 0; i < sectors; ++i) {
      const uint8_t* spare = copy.spare.data() + i * NandFlash::kSpareBytes;
      const uint8_t marker = i == 0 ? 0x69 : 0xFF;
      if (spare[0] != 0xFF || spare[1] != 0xFF || spare[2] != marker) {
        problems.push_back(at + "sector " + std::to_string(i) + " spare bytes 0-2 are not FF FF " + Hex(marker));
        break;
      }
      // The parity check takes the 512 data bytes followed by the spare bytes as one unit, the
      // same bytes the writer's SpareBch::Parity covered.
      std::array<uint8_t, SpareBch::kSectorBytes> unit{};
      std::memcpy(unit.data(), copy.data.data() + i * kSector, kSector);
      std::memcpy(unit.data() + kSector, spare, NandFlash::kSpareBytes);
      if (!SpareBch::Valid(unit)) {
        problems.push_back(at + "sector " + std::to_string(i) + " spare parity does not match its data");
        break;
      }
    }
  }
  return problems;
}

bool ReadNandIdBlock(const NandFlash& nand, uint32_t block, uint32_t sectors, IdBlockCopy& out, const Rc4Key& key) {
  const NandGeometry& g = nand.Geometry();
  // No valid sectors would make NandSector divide by zero, and fewer than 4 sectors cannot hold
  // the header.
  if (g.ValidSectorsPerBlock() == 0 || sectors < 4) return false;
  out = IdBlockCopy{};
  out.position = block;
  out.data.resize(size_t(sectors) * kSector);
  out.spare.resize(size_t(sectors) * NandFlash::kSpareBytes);
  std::vector<uint8_t> unit(NandFlash::kSectorBytes);
  for (uint32_t i = 0; i < sectors; ++i) {
    // The headers tell the layout: a nano copy fills its block from the start.
    if (i == 4) out.header = DecodeIdBlockHeader(out.data, key);
    // Nano copies run contiguously from the block start, while classic copies skip each block's
    // invalid sectors.
    const uint32_t at = i >= 4 && out.header.nano ? block * g.sectorsPerBlock + i : NandSector(g, block, i);
    // Any failed read gives false, with `out` only partly filled.
    if (nand.Read(at, 1, unit) != NandFlash::Result::kOk) return false;
    std::memcpy(out.data.data() + size_t(i) * kSector, unit.data(), kSector);
    std::memcpy(out.spare.data() + size_t(i) * NandFlash::kSpareBytes, unit.data() + kSector, NandFlash::kSpareBytes);
  }
  // Decoded again because with sectors == 4 the step at i == 4 never runs.
  out.header = DecodeIdBlockHeader(out.data, key);
  return true;
}

bool ReadLbaIdBlock(LbaStorage& lba, uint32_t firstLba, uint32_t sectors, IdBlockCopy& out, const Rc4Key& key,
                    bool spread) {
  out = IdBlockCopy{};
  out.directLba = true;
  out.position = firstLba;
  // At least 4 sectors are read even when fewer are asked for, so the header can always be
  // decoded.
  out.data.resize(size_t(std::max<uint32_t>(sectors, 4)) * kSector);
  if (!spread) {
    if (!lba.Read(uint64_t(firstLba) * kSector, out.data)) return false;
  } else {
    // Each 2 KiB group sits at the start of a 4 KiB slot.
    for (size_t group = 0; group * 2048 < out.data.size(); ++group) {
      const size_t n = std::min<size_t>(2048, out.data.size() - group * 2048);
      if (!lba.Read((uint64_t(firstLba) + group * 8) * kSector, std::span<uint8_t>(&out.data[group * 2048], n)))
        return false;
    }
  }
  out.header = DecodeIdBlockHeader(out.data, key);
  return true;
}

std::vector<uint32_t> FindNandIdBlocks(const NandFlash& nand, const Rc4Key& key, Generation generation) {
  std::vector<uint32_t> found;
  IdBlockCopy copy;
  // Blocks below kIdBlockSearchBlocks on chip 0, bad ones skipped. Only the 4 header sectors are
  // read, and a block counts when that header is tagged for `generation`.
  for (uint32_t b = 0; b < kIdBlockSearchBlocks && b < nand.Geometry().blocksPerChip; ++b)
    if (!nand.IsBad(0, b) && ReadNandIdBlock(nand, b, 4, copy, key) && copy.header.TaggedFor(generation))
      found.push_back(b);
  return found;
}

std::vector<uint32_t> FindLbaIdBlocks(LbaStorage& lba, const Rc4Key& key, uint32_t alignedStart) {
  // The fixed LBAs first. A nonzero alignedStart then adds each of its multiples below 8192 not
  // already listed, e.g. 2048 adds 2048, 4096 and 6144.
  std::vector<uint32_t> candidates(kIdBlockLbas.begin(), kIdBlockLbas.end());
  if (alignedStart > 0)
    for (uint32_t at = alignedStart; at < 8192; at += alignedStart)
      if (std::find(candidates.begin(), candidates.end(), at) == candidates.end()) candidates.push_back(at);
  std::vector<uint32_t> found;
  IdBlockCopy copy;
  for (uint32_t at : candidates)
    if (ReadLbaIdBlock(lba, at, 4, copy, key) && copy.header.TaggedFor(Generation::kCurrent)) found.push_back(at);
  return found;
}

std::vector<IdBlockCopy> ReadIdBlockCopies(const RockusbProfile& profile, NandFlash& nand, LbaStorage& lba) {
  std::vector<IdBlockCopy> copies;
  const Rc4Key& key = profile.idbKey;
  if (profile.DirectLbaIn(RockusbState::kLoader)) {
    // With block-aligned placement the extra candidates are multiples of the block size; 0 keeps
    // only the fixed LBAs.
    const uint32_t aligned = profile.BlockAlignedIdbIn(RockusbState::kLoader) ? profile.flashInfo.blockSizeSectors : 0;
    for (uint32_t at : FindLbaIdBlocks(lba, key, aligned)) {
      // Block-aligned copies on pages above 2 KiB are spread to 4 KiB slots;
      // the fixed LBAs of the default placement never are.
      const bool spread = aligned && profile.flashInfo.pageSizeSectors > 4 && at % aligned == 0;
      // A 4-sector read gives the header and its LengthSectors; the copy is then read whole,
      // capped at 65535 sectors.
      IdBlockCopy head, copy;
      ReadLbaIdBlock(lba, at, 4, head, key);
      if (ReadLbaIdBlock(lba, at, std::min<uint32_t>(head.header.LengthSectors(), 65535), copy, key, spread))
        copies.push_back(std::move(copy));
    }
  } else {
    for (uint32_t b : FindNandIdBlocks(nand, key, profile.generation)) {
      IdBlockCopy head, copy;
      ReadNandIdBlock(nand, b, 4, head, key);
      if (ReadNandIdBlock(nand, b, std::min<uint32_t>(head.header.LengthSectors(), 65535), copy, key))
        copies.push_back(std::move(copy));
    }
  }
  return copies;
}

bool HasBootableIdBlock(const RockusbProfile& profile, NandFlash& nand, LbaStorage& lba, bool strict) {
  if (profile.NewIdbIn(RockusbState::kLoader)) {
    // The new layout has no headers: any code at a copy position counts.
    std::vector<uint8_t> first(kSector);
    // LBA storage checks the fixed LBAs, plus the block size when copies are block-aligned. NAND
    // checks the first sector of each good block in the search range.
    if (profile.DirectLbaIn(RockusbState::kLoader)) {
      std::vector<uint32_t> at(kIdBlockLbas.begin(), kIdBlockLbas.end());
      if (profile.BlockAlignedIdbIn(RockusbState::kLoader)) at.push_back(profile.flashInfo.blockSizeSectors);
      for (uint32_t lbaAt : at)
        if (lba.Read(uint64_t(lbaAt) * kSector, first) && !Blank(first.data(), kSector)) return true;
      return false;
    }
    std::vector<uint8_t> unit(NandFlash::kSectorBytes);
    const auto& g = nand.Geometry();
    for (uint32_t b = 0; b < kIdBlockSearchBlocks && b < g.blocksPerChip; ++b)
      if (!nand.IsBad(0, b) && nand.Read(b * g.sectorsPerBlock, 1, unit) == NandFlash::Result::kOk &&
          !Blank(unit.data(), kSector))
        return true;
    return false;
  }
  // Classic layouts: any copy that reads counts, or with `strict` only one whose verification
  // finds no problem.
  for (const auto& copy : ReadIdBlockCopies(profile, nand, lba))
    if (!strict || VerifyIdBlockCopy(copy).empty()) return true;
  return false;
}

namespace {

// Five runs of `p` good blocks from block 0, the last ending by block 48.
bool NandPositions(const NandFlash& nand, uint32_t p, std::array<uint32_t, 5>& positions) {
  // Runs never overlap: each search resumes after the previous run, and a run with a bad block
  // moves the start one block on. For example, p = 2 with only block 1 bad gives 2, 4, 6, 8, 10.
  uint32_t block = 0;
  for (auto& pos : positions) {
    while (true) {
      // Each run's last block must stay below kIdBlockSearchBlocks - 1; if any of the five runs
      // cannot, the result is false.
      if (block + p > kIdBlockSearchBlocks - 1) return false;
      bool good = true;
      for (uint32_t k = 0; k < p; ++k) good = good && !nand.IsBad(0, block + k);
      if (good) break;
      ++block;
    }
    pos = block;
    block += p;
  }
  return true;
}

// Rounds the blocks up to and including the last copy down to a multiple of 12, adds 12 and caps
// at 50: last copy 4 gives 12, 23 gives 36, 47 gives 50.
uint16_t ReservedBlocks(uint32_t lastCopy) { return static_cast<uint16_t>(std::min<uint32_t>((lastCopy + 1) / 12 * 12 + 12, 50)); }

// The nano layout: NandBoot1 twice in its 4096-byte area, then NandBoot2, in
// one erase block per copy; sectors 1 and 3 plain; spare bytes without parity.
bool WriteNanoFixture(const RockusbProfile& profile, NandFlash& nand, const IdBlockFixture& fixture, std::string& why) {
  const NandGeometry& g = nand.Geometry();
  // Lengths in sectors, rounded up; NandBoot2 starts at sector 20. The total is rounded the way
  // LengthSectors does, so the reader arrives at the same length.
  const auto sectorsOf = [](size_t bytes) { return static_cast<uint32_t>((bytes + kSector - 1) / kSector); };
  const uint32_t n2 = sectorsOf(fixture.nandBoot2.size());
  const uint32_t n = 20 + n2, length = n + 4 - n % 4;
  std::array<uint32_t, 5> positions{};
  // NandBoot1 must fit its 8-sector area. The whole copy must fit one erase block, because the
  // nano reader takes its sectors contiguously from the block start.
  if (fixture.nandBoot1.size() > 4096) return why = "NandBoot1 is longer than 4096 bytes", false;
  if (length > g.sectorsPerBlock) return why = "the nano ID block is longer than one erase block", false;
  // One good block per copy.
  if (!NandPositions(nand, 1, positions)) return why = "not enough good blocks in blocks 0-49", false;

  std::vector<uint8_t> idb(size_t(length) * kSector, 0);
  uint8_t* s0 = idb.data();
  uint8_t* s1 = s0 + kSector;
  uint8_t* s2 = s1 + kSector;
  uint8_t* s3 = s2 + kSector;
  uint8_t* area = s0 + 4 * kSector;
  std::memcpy(area, fixture.nandBoot1.data(), fixture.nandBoot1.size());
  std::memcpy(s0 + 20 * kSector, fixture.nandBoot2.data(), fixture.nandBoot2.size());
  // Only whole 512-byte sectors of each code are encrypted; a shorter tail stays plain.
  if (fixture.rc4) {
    Rc4Blocks512(area, fixture.nandBoot1.size() / kSector * kSector, profile.idbKey);
    Rc4Blocks512(s0 + 20 * kSector, fixture.nandBoot2.size() / kSector * kSector, profile.idbKey);
  }
  // The second NandBoot1 copy is taken after encryption, so both copies are identical, as the
  // verifier demands.
  std::memcpy(area + 8 * kSector, area, 8 * kSector);
  le::Put32(s0, kIdBlockTag);
  le::Put32(s0 + 8, fixture.rc4 ? 1 : 0);
  // NandBoot2 at 20 with n2 sectors, and NandBoot1 at 4 and 12 with equal lengths, as
  // VerifyNanoCopy expects.
  for (auto [at, value] : {std::pair<size_t, uint32_t>{56, 20}, {60, n2}, {64, 4}, {68, sectorsOf(fixture.nandBoot1.size())},
                           {72, 12}, {76, sectorsOf(fixture.nandBoot1.size())}})
    le::Put32(s0 + at, value);
  // Per-sector CRCs of the area as stored (encrypted when rc4 is set), all 8 sectors including the
  // zero padding.
  for (int i = 0; i < 8; ++i) le::Put16(s0 + 80 + 2 * i, Crc16Ccitt(area + i * kSector, kSector));
  const uint16_t reserved = ReservedBlocks(positions[4]);
  le::Put16(s1, reserved);
  le::Put16(s1 + 2, fixture.firstDiskMb);
  le::Put16(s1 + 4, fixture.secondDiskMb);
  std::memcpy(s1 + 10, "NANO", 4);
  le::Put16(s1 + 22, fixture.loaderVersion);
  le::Put16(s1 + 32, fixture.upgradeCounter);
  le::Put32(s1 + 484, profile.flashInfo.flashSizeSectors);
  le::Put16(s1 + 488, profile.flashInfo.blockSizeSectors);
  s1[490] = profile.flashInfo.pageSizeSectors;
  s1[491] = profile.flashInfo.eccBits;
  s1[492] = profile.flashInfo.accessTime;
  le::Put16(s1 + 498, static_cast<uint16_t>(positions[4] + 1));
  le::Put16(s1 + 500, static_cast<uint16_t>(reserved - 1));
  for (int i = 0; i < 5; ++i) le::Put16(s1 + 502 + 2 * i, static_cast<uint16_t>(positions[i]));
  std::memcpy(s3, fixture.sector3.data(), kSector);
  le::Put16(s2, 16);
  std::memcpy(s2 + 2, profile.chipInfo.data(), 16);
  std::memcpy(s2 + 491, "VC", 3);
  std::memcpy(s2 + 506, "CRC", 4);
  // The CRCs cover sectors 0-3 before sectors 0 and 2 are encrypted; the decoder decrypts first,
  // so its checks see the same bytes. Sectors 1 and 3 stay plain in this layout.
  le::Put16(s2 + 494, Crc16Xmodem(s0, kSector));
  le::Put16(s2 + 496, Crc16Xmodem(s1, kSector));
  le::Put32(s2 + 498, LoaderCrc32(area, (size_t(n2) + 16) * kSector));
  le::Put16(s2 + 510, Crc16Xmodem(s3, kSector));
  Rc4Block(s0, kSector, profile.idbKey);
  Rc4Block(s2, kSector, profile.idbKey);

  std::vector<uint8_t> unit(NandFlash::kSectorBytes);
  for (uint32_t pos : positions) {
    // Each copy erases its block and writes from the block start. The spare bytes carry no parity,
    // only 0x69 in byte 2 of sector 0.
    nand.Erase(0, pos, 1, false);
    for (uint32_t i = 0; i < length; ++i) {
      std::memcpy(unit.data(), idb.data() + size_t(i) * kSector, kSector);
      std::memset(unit.data() + kSector, 0xFF, NandFlash::kSpareBytes);
      if (i == 0) unit[kSector + 2] = 0x69;
      if (nand.Write(pos * g.sectorsPerBlock + i, 1, unit) != NandFlash::Result::kOk)
        return why = "cannot write block " + std::to_string(pos), false;
    }
  }
  return true;
}

}  // namespace

bool WriteIdBlockFixture(const RockusbProfile& profile, NandFlash& nand, LbaStorage& lba,
                         const IdBlockFixture& fixture, std::string* error) {
  // Stores the reason when `error` is given and returns false, so a failure is one return
  // expression.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (profile.generation == Generation::kNano) {
    std::string why;
    return WriteNanoFixture(profile, nand, fixture, why) || fail(why);
  }
  // Sector 0 keeps the code's length in 16 bits: longer code cannot be an ID block.
  const auto units = [](size_t bytes) { return (uint64_t{bytes} + 2047) / 2048 * 4; };
  const uint64_t codeSectors = units(fixture.flashData.size()) + units(fixture.flashBoot.size());
  if (codeSectors > 0xFFFF)
    return fail("loader code of " + std::to_string(codeSectors) + " sectors does not fit an ID block");
  const auto d = static_cast<uint16_t>(units(fixture.flashData.size()));
  const auto b = static_cast<uint16_t>(units(fixture.flashBoot.size()));
  // Header first, then flashData from sector 4, then flashBoot from sector 4 + d.
  const uint32_t length = 4u + d + b;
  const bool direct = profile.DirectLbaIn(RockusbState::kLoader);
  const NandGeometry& g = nand.Geometry();

  // Copy positions: five runs of P good blocks from block 0, or the fixed LBAs.
  std::array<uint32_t, 5> positions{};
  if (direct) {
    // Direct LBA copies must fit 1024 sectors, and their positions are the fixed LBAs.
    if (length > 1024) return fail("ID block of " + std::to_string(length) + " sectors does not fit 1024");
    std::copy(kIdBlockLbas.begin(), kIdBlockLbas.end(), positions.begin());
  } else {
    const uint32_t valid = g.ValidSectorsPerBlock();
    if (valid == 0) return fail("raw geometry without valid sectors");
    // A copy takes as many blocks as its sectors need at `valid` per block, e.g. 70 sectors at 32
    // valid take 3.
    if (!NandPositions(nand, (length + valid - 1) / valid, positions)) return fail("not enough good blocks in blocks 0-49");
  }

  std::vector<uint8_t> idb(size_t(length) * kSector, 0);
  uint8_t* s0 = idb.data();
  uint8_t* s1 = s0 + kSector;
  uint8_t* s2 = s1 + kSector;
  uint8_t* s3 = s2 + kSector;
  le::Put32(s0, kIdBlockTag);
  le::Put32(s0 + 8, fixture.rc4 ? 1 : 0);
  le::Put16(s0 + 12, 4);
  le::Put16(s0 + 14, 4);
  // Offset 506 holds the flashData length; offset 508 holds the whole code length, which the
  // decoder reads back as loaderSectors.
  le::Put16(s0 + 506, d);
  le::Put16(s0 + 508, static_cast<uint16_t>(d + b));
  std::memcpy(s1 + 10, "RK28", 4);
  le::Put16(s1 + 26, fixture.upgradeCounter);
  // On LBA storage sector 1 gets only the reserved count 12; geometry and positions are written
  // only for NAND copies.
  if (direct) {
    le::Put16(s1, 12);
  } else {
    le::Put16(s1, ReservedBlocks(positions[4]));
    le::Put16(s1 + 2, fixture.firstDiskMb);
    le::Put16(s1 + 4, fixture.secondDiskMb);
    le::Put16(s1 + 22, fixture.loaderVersion);
    le::Put32(s1 + 484, profile.flashInfo.flashSizeSectors);
    s1[489] = profile.flashInfo.accessTime;
    le::Put16(s1 + 490, profile.flashInfo.blockSizeSectors);
    s1[492] = profile.flashInfo.pageSizeSectors;
    s1[493] = profile.flashInfo.eccBits;
    for (int i = 0; i < 5; ++i) le::Put16(s1 + 502 + 2 * i, static_cast<uint16_t>(positions[i]));
  }
  le::Put16(s2, 16);
  std::memcpy(s2 + 2, profile.chipInfo.data(), 16);
  std::memcpy(s2 + 491, "VC", 3);
  std::memcpy(s2 + 506, "CRC", 4);
  std::memcpy(s3, fixture.sector3.data(), kSector);
  // Copies the code to its sector and, with rc4, encrypts its whole sectors in place.
  auto place = [&](const std::vector<uint8_t>& code, uint32_t sector) {
    uint8_t* at = idb.data() + size_t(sector) * kSector;
    std::memcpy(at, code.data(), code.size());
    if (fixture.rc4) Rc4Blocks512(at, code.size() / kSector * kSector, profile.idbKey);
  };
  place(fixture.flashData, 4);
  place(fixture.flashBoot, 4u + d);
  // Checksums are taken over plain bytes before sectors 0, 2 and 3 are encrypted. The loader CRC
  // covers the padded code, d + b sectors from sector 4.
  le::Put16(s2 + 494, Crc16Xmodem(s0, kSector));
  le::Put16(s2 + 496, Crc16Xmodem(s1, kSector));
  le::Put32(s2 + 498, LoaderCrc32(idb.data() + 4 * kSector, size_t(d + b) * kSector));
  le::Put16(s2 + 510, Crc16Xmodem(s3, kSector));
  // Sector 1 stays plain, since the decoder reads its tag to tell the layout.
  for (uint8_t* s : {s0, s2, s3}) Rc4Block(s, kSector, profile.idbKey);

  if (direct) {
    // The whole copy goes to each fixed LBA; a failed write is reported as lying beyond the disk.
    for (uint32_t at : positions)
      if (!lba.Write(uint64_t(at) * kSector, idb)) return fail("LBA " + std::to_string(at) + " is beyond the disk");
    return true;
  }
  std::vector<uint8_t> unit(NandFlash::kSectorBytes);
  for (uint32_t pos : positions) {
    // The same for every copy: the blocks erased before the copy is written.
    const uint32_t p = (length + g.ValidSectorsPerBlock() - 1) / g.ValidSectorsPerBlock();
    nand.Erase(0, pos, p, false);
    for (uint32_t i = 0; i < length; ++i) {
      std::memcpy(unit.data(), idb.data() + size_t(i) * kSector, kSector);
      uint8_t* spare = unit.data() + kSector;
      std::memset(spare, 0xFF, NandFlash::kSpareBytes);
      // Spare bytes are 0xFF, with 0x69 in byte 2 of sector 0. With spareParity, the BCH parity of
      // the 512 data bytes and spare bytes 0-2 (515 in all) follows from spare byte 3.
      if (i == 0) spare[2] = 0x69;
      if (fixture.spareParity) {
        const auto parity = SpareBch::Parity(std::span<const uint8_t, SpareBch::kMessageBytes>(unit.data(), 515));
        std::memcpy(spare + 3, parity.data(), parity.size());
      }
      // NandSector skips invalid sectors, as ReadNandIdBlock's classic path does when reading
      // back.
      if (nand.Write(NandSector(g, pos, i), 1, unit) != NandFlash::Result::kOk)
        return fail("cannot write block " + std::to_string(pos));
    }
  }
  return true;
}

}  // namespace tessel::emu
