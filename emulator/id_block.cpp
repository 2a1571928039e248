#include "emulator/id_block.h"

#include <algorithm>
#include <cstring>

#include "emulator/spare_bch.h"
#include "image/le_bytes.h"

namespace tessel::emu {
namespace {

constexpr size_t kSector = 512;

bool Blank(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0x00; }) ||
         std::all_of(p, p + n, [](uint8_t b) { return b == 0xFF; });
}

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// Where sector i of a NAND copy starting at `block` lies: the valid sectors of
// each block in turn.
uint32_t NandSector(const NandGeometry& g, uint32_t block, uint32_t i) {
  const uint32_t valid = g.ValidSectorsPerBlock();
  return (block + i / valid) * g.sectorsPerBlock + i % valid;
}

}  // namespace

uint32_t IdBlockHeader::LengthSectors() const {
  uint32_t length = 4u + loaderSectors;
  if (extOffset != 0 && extOffset % 4 == 0 && extSectors >= 1 && extSectors <= 512)
    length = std::max<uint32_t>(length, extOffset + (extSectors + 3u) / 4 * 4);
  return length;
}

IdBlockHeader DecodeIdBlockHeader(std::span<const uint8_t> stored, const Rc4Key& key) {
  IdBlockHeader h;
  if (stored.size() < 4 * kSector) return h;
  for (int i = 0; i < 4; ++i) {
    std::memcpy(h.sector[i].data(), stored.data() + i * kSector, kSector);
    if (i != 1) Rc4Block(h.sector[i].data(), kSector, key);
  }
  const uint8_t* s0 = h.sector[0].data();
  const uint8_t* s1 = h.sector[1].data();
  const uint8_t* s2 = h.sector[2].data();
  h.tag = le::Get32(s0) == kIdBlockTag;
  h.rk28 = std::memcmp(s1 + 10, "RK28", 4) == 0;
  h.rc4 = le::Get32(s0 + 8) != 0;
  h.bootOffset0 = le::Get16(s0 + 12);
  h.bootOffset1 = le::Get16(s0 + 14);
  h.dataSectors = le::Get16(s0 + 506);
  h.loaderSectors = le::Get16(s0 + 508);
  h.reservedBlocks = le::Get16(s1);
  h.upgradeCounter = le::Get16(s1 + 26);
  h.extOffset = le::Get16(s1 + 96);
  h.extSectors = le::Get16(s1 + 98);
  for (int i = 0; i < 5; ++i) h.positions[i] = le::Get16(s1 + 502 + 2 * i);
  h.vcTag = std::memcmp(s2 + 491, "VC", 3) == 0;
  h.crcTag = std::memcmp(s2 + 506, "CRC", 4) == 0;
  return h;
}

std::vector<std::string> VerifyIdBlockCopy(const IdBlockCopy& copy) {
  std::vector<std::string> problems;
  const IdBlockHeader& h = copy.header;
  const std::string at = (copy.directLba ? "copy at LBA " : "copy at block ") + std::to_string(copy.position) + ": ";
  if (!h.tag) problems.push_back(at + "sector 0 tag is not 0x0FF0AA55");
  if (!h.rk28) problems.push_back(at + "no \"RK28\" at sector 1 offset 10");
  if (!h.Tagged()) return problems;
  const uint8_t* s2 = h.sector[2].data();
  if (h.vcTag) {
    if (Crc16Xmodem(h.sector[0].data(), kSector) != le::Get16(s2 + 494))
      problems.push_back(at + "CRC of sector 0 differs from sector 2 offset 494");
    if (Crc16Xmodem(h.sector[1].data(), kSector) != le::Get16(s2 + 496))
      problems.push_back(at + "CRC of sector 1 differs from sector 2 offset 496");
    const size_t loaderBytes = size_t(h.loaderSectors) * kSector;
    if (copy.data.size() < 4 * kSector + loaderBytes)
      problems.push_back(at + "shorter than its loader code (" + std::to_string(h.loaderSectors) + " sectors)");
    else if (LoaderCrc32(copy.data.data() + 4 * kSector, loaderBytes) != le::Get32(s2 + 498))
      problems.push_back(at + "loader CRC differs from sector 2 offset 498");
  } else if (h.bootOffset0 != 4 || h.bootOffset1 != 4) {
    problems.push_back(at + "boot offsets are not 4 and 4 (and no \"VC\" tag)");
  }
  if (h.crcTag && Crc16Xmodem(h.sector[3].data(), kSector) != le::Get16(s2 + 510))
    problems.push_back(at + "CRC of sector 3 differs from sector 2 offset 510");
  if (!copy.directLba) {
    const size_t sectors = std::min(copy.data.size() / kSector, copy.spare.size() / NandFlash::kSpareBytes);
    for (size_t i = 0; i < sectors; ++i) {
      const uint8_t* spare = copy.spare.data() + i * NandFlash::kSpareBytes;
      const uint8_t marker = i == 0 ? 0x69 : 0xFF;
      if (spare[0] != 0xFF || spare[1] != 0xFF || spare[2] != marker) {
        problems.push_back(at + "sector " + std::to_string(i) + " spare bytes 0-2 are not FF FF " + Hex(marker));
        break;
      }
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
  if (g.ValidSectorsPerBlock() == 0 || sectors < 4) return false;
  out = IdBlockCopy{};
  out.position = block;
  out.data.resize(size_t(sectors) * kSector);
  out.spare.resize(size_t(sectors) * NandFlash::kSpareBytes);
  std::vector<uint8_t> unit(NandFlash::kSectorBytes);
  for (uint32_t i = 0; i < sectors; ++i) {
    if (nand.Read(NandSector(g, block, i), 1, unit) != NandFlash::Result::kOk) return false;
    std::memcpy(out.data.data() + size_t(i) * kSector, unit.data(), kSector);
    std::memcpy(out.spare.data() + size_t(i) * NandFlash::kSpareBytes, unit.data() + kSector, NandFlash::kSpareBytes);
  }
  out.header = DecodeIdBlockHeader(out.data, key);
  return true;
}

bool ReadLbaIdBlock(LbaStorage& lba, uint32_t firstLba, uint32_t sectors, IdBlockCopy& out, const Rc4Key& key) {
  out = IdBlockCopy{};
  out.directLba = true;
  out.position = firstLba;
  out.data.resize(size_t(std::max<uint32_t>(sectors, 4)) * kSector);
  if (!lba.Read(uint64_t(firstLba) * kSector, out.data)) return false;
  out.header = DecodeIdBlockHeader(out.data, key);
  return true;
}

std::vector<uint32_t> FindNandIdBlocks(const NandFlash& nand, const Rc4Key& key) {
  std::vector<uint32_t> found;
  IdBlockCopy copy;
  for (uint32_t b = 0; b < kIdBlockSearchBlocks && b < nand.Geometry().blocksPerChip; ++b)
    if (!nand.IsBad(0, b) && ReadNandIdBlock(nand, b, 4, copy, key) && copy.header.Tagged()) found.push_back(b);
  return found;
}

std::vector<uint32_t> FindLbaIdBlocks(LbaStorage& lba, const Rc4Key& key, uint32_t alignedStart) {
  std::vector<uint32_t> candidates(kIdBlockLbas.begin(), kIdBlockLbas.end());
  if (alignedStart > 0)
    for (uint32_t at = alignedStart; at < 8192; at += alignedStart)
      if (std::find(candidates.begin(), candidates.end(), at) == candidates.end()) candidates.push_back(at);
  std::vector<uint32_t> found;
  IdBlockCopy copy;
  for (uint32_t at : candidates)
    if (ReadLbaIdBlock(lba, at, 4, copy, key) && copy.header.Tagged()) found.push_back(at);
  return found;
}

std::vector<IdBlockCopy> ReadIdBlockCopies(const RockusbProfile& profile, NandFlash& nand, LbaStorage& lba) {
  std::vector<IdBlockCopy> copies;
  const Rc4Key& key = profile.idbKey;
  if (profile.DirectLbaIn(RockusbState::kLoader)) {
    const uint32_t aligned = profile.BlockAlignedIdbIn(RockusbState::kLoader) ? profile.flashInfo.blockSizeSectors : 0;
    for (uint32_t at : FindLbaIdBlocks(lba, key, aligned)) {
      IdBlockCopy head, copy;
      ReadLbaIdBlock(lba, at, 4, head, key);
      if (ReadLbaIdBlock(lba, at, std::min<uint32_t>(head.header.LengthSectors(), 65535), copy, key))
        copies.push_back(std::move(copy));
    }
  } else {
    for (uint32_t b : FindNandIdBlocks(nand, key)) {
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
  for (const auto& copy : ReadIdBlockCopies(profile, nand, lba))
    if (!strict || VerifyIdBlockCopy(copy).empty()) return true;
  return false;
}

bool WriteIdBlockFixture(const RockusbProfile& profile, NandFlash& nand, LbaStorage& lba,
                         const IdBlockFixture& fixture, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const auto units = [](size_t bytes) { return static_cast<uint16_t>((bytes + 2047) / 2048 * 4); };
  const uint16_t d = units(fixture.flashData.size()), b = units(fixture.flashBoot.size());
  const uint32_t length = 4u + d + b;
  const bool direct = profile.DirectLbaIn(RockusbState::kLoader);
  const NandGeometry& g = nand.Geometry();

  // Copy positions: five runs of P good blocks from block 0, or the fixed LBAs.
  std::array<uint32_t, 5> positions{};
  if (direct) {
    if (length > 1024) return fail("ID block of " + std::to_string(length) + " sectors does not fit 1024");
    std::copy(kIdBlockLbas.begin(), kIdBlockLbas.end(), positions.begin());
  } else {
    const uint32_t valid = g.ValidSectorsPerBlock();
    if (valid == 0) return fail("raw geometry without valid sectors");
    const uint32_t p = (length + valid - 1) / valid;
    uint32_t block = 0;
    for (auto& pos : positions) {
      while (true) {
        if (block + p > kIdBlockSearchBlocks - 1) return fail("not enough good blocks in blocks 0-49");
        bool good = true;
        for (uint32_t k = 0; k < p; ++k) good = good && !nand.IsBad(0, block + k);
        if (good) break;
        ++block;
      }
      pos = block;
      block += p;
    }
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
  le::Put16(s0 + 506, d);
  le::Put16(s0 + 508, static_cast<uint16_t>(d + b));
  std::memcpy(s1 + 10, "RK28", 4);
  le::Put16(s1 + 26, fixture.upgradeCounter);
  if (direct) {
    le::Put16(s1, 12);
  } else {
    const uint32_t reserved = std::min<uint32_t>((positions[4] + 1) / 12 * 12 + 12, 50);
    le::Put16(s1, static_cast<uint16_t>(reserved));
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
  auto place = [&](const std::vector<uint8_t>& code, uint32_t sector) {
    uint8_t* at = idb.data() + size_t(sector) * kSector;
    std::memcpy(at, code.data(), code.size());
    if (fixture.rc4) Rc4Blocks512(at, code.size() / kSector * kSector, profile.idbKey);
  };
  place(fixture.flashData, 4);
  place(fixture.flashBoot, 4u + d);
  le::Put16(s2 + 494, Crc16Xmodem(s0, kSector));
  le::Put16(s2 + 496, Crc16Xmodem(s1, kSector));
  le::Put32(s2 + 498, LoaderCrc32(idb.data() + 4 * kSector, size_t(d + b) * kSector));
  le::Put16(s2 + 510, Crc16Xmodem(s3, kSector));
  for (uint8_t* s : {s0, s2, s3}) Rc4Block(s, kSector, profile.idbKey);

  if (direct) {
    for (uint32_t at : positions)
      if (!lba.Write(uint64_t(at) * kSector, idb)) return fail("LBA " + std::to_string(at) + " is beyond the disk");
    return true;
  }
  std::vector<uint8_t> unit(NandFlash::kSectorBytes);
  for (uint32_t pos : positions) {
    const uint32_t p = (length + g.ValidSectorsPerBlock() - 1) / g.ValidSectorsPerBlock();
    nand.Erase(0, pos, p, false);
    for (uint32_t i = 0; i < length; ++i) {
      std::memcpy(unit.data(), idb.data() + size_t(i) * kSector, kSector);
      uint8_t* spare = unit.data() + kSector;
      std::memset(spare, 0xFF, NandFlash::kSpareBytes);
      if (i == 0) spare[2] = 0x69;
      if (fixture.spareParity) {
        const auto parity = SpareBch::Parity(std::span<const uint8_t, SpareBch::kMessageBytes>(unit.data(), 515));
        std::memcpy(spare + 3, parity.data(), parity.size());
      }
      if (nand.Write(NandSector(g, pos, i), 1, unit) != NandFlash::Result::kOk)
        return fail("cannot write block " + std::to_string(pos));
    }
  }
  return true;
}

}  // namespace tessel::emu
