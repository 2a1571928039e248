/*
 * Formats chip and version texts, checks file sizes against partition areas, and derives the hash
 * of the signing key a loader carries. ComputeKeyHash fetches a named loader entry through
 * LoaderEntryPlain, which copies the entry's data and descrambles its complete 512-byte blocks. It
 * then finds the key record, hashes the key with Digest and spreads the hash out at one byte per
 * bit.
 */
#include "image/firmware_info.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "image/boot_container.h"
#include "image/chip_families.h"
#include "image/le_bytes.h"
#include "image/update_image.h"
#include "support/log_file.h"

namespace tessel {

std::string ChipFamilyName(uint32_t chip) {
  if (const ChipFamily* f = FindChipFamily(chip)) return f->name;
  std::string name = "RK";
  // Unlike ChipName, the four bytes are appended as they are, without checking that they are
  // letters or digits, so every code gets a name.
  for (int shift = 24; shift >= 0; shift -= 8) name.push_back(static_cast<char>((chip >> shift) & 0xFF));
  return name;
}

std::string FirmwareVersionText(uint32_t version, bool decimal) {
  char text[32];
  std::snprintf(text, sizeof text, decimal ? "%u.%u.%02u" : "%x.%x.%02x", version >> 24,
                (version >> 16) & 0xFF, version & 0xFFFF);
  return text;
}

std::string LoaderVersionText(uint32_t loaderVersion) {
  char text[16];
  // Only the two low bytes are used: 0x0213 gives "2.13".
  std::snprintf(text, sizeof text, "%x.%02x", (loaderVersion >> 8) & 0xFF, loaderVersion & 0xFF);
  return text;
}

bool CheckPartitionSize(const UpdateImage& image, LogFile* log, std::string* tooLargeName) {
  if (tooLargeName) tooLargeName->clear();
  std::vector<FileEntry> table;
  if (!image.ReadFileTable(table)) {
    if (log) log->Record("ERROR:CheckPartitionSize-->GetData for header failed");
    return false;
  }
  for (const FileEntry& e : table) {
    // Entries without a flash address have no partition to fit and are skipped; the first
    // oversized entry ends the check.
    if (!e.HasFlashAddress()) continue;
    // Sectors are 512 bytes, and the product is taken in 64 bits.
    const uint64_t area = uint64_t{e.PartitionSectors()} * 512;
    if (e.Size() > area) {
      if (log)
        log->Record("Error:%s size is larger than partition.part=%" PRIu64 ",size=%" PRIu64,
                    e.Name().c_str(), area, e.Size());
      if (tooLargeName) *tooLargeName = e.Name().empty() ? "UNKNOWN" : e.Name();
      return false;
    }
  }
  return true;
}

namespace {

bool Digest(const EVP_MD* md, const uint8_t* data, size_t length, uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  // Data is fed in 256 KiB pieces; a length of zero feeds nothing and yields the digest of empty
  // input.
  for (size_t at = 0; ok && at < length; at += 0x40000)
    ok = EVP_DigestUpdate(ctx, data + at, std::min<size_t>(0x40000, length - at)) == 1;
  unsigned int size = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out, &size) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The entry's data descrambled block by block; empty when there is no entry.
std::vector<uint8_t> LoaderEntryPlain(const BootContainer& boot, const char* name, const Rc4Key& key) {
  std::vector<uint8_t> data;
  const uint8_t index = boot.GetIndexByName(kListLoader, name);
  if (index == BootContainer::kNotFound || !boot.GetEntryData(kListLoader, index, data)) return {};
  Rc4Blocks512(data.data(), data.size(), key);
  return data;
}

}  // namespace

bool ComputeKeyHash(const BootContainer& boot, KeyHash& out, const Rc4Key& key, LogFile* log) {
  // Reset first; on a later failure, fields filled before it keep their values.
  out = KeyHash{};
  bool standardOrder = false;
  size_t keyAt = 0;
  std::vector<uint8_t> entry = LoaderEntryPlain(boot, "FlashBoot", key);
  // In the FlashBoot record the tag is at bytes 8 to 11, a 16-bit key size at byte 16 and the key
  // from byte 18; a zero size falls through to FlashData.
  if (entry.size() >= 18 && le::HasTag(&entry[8], "RSAK") && le::Get16(&entry[16]) > 0) {
    out.keyBits = le::Get16(&entry[16]);
    keyAt = 18;
  } else {
    entry = LoaderEntryPlain(boot, "FlashData", key);
    // In the FlashData record the tag is at byte 0. If byte 8's high nibble is 1 the key has 1024
    // bits, otherwise 2048. Both low bits set mark standard byte order, and the key starts at byte
    // 32.
    if (entry.size() < 32 || !le::HasTag(&entry[0], "RSAK")) return false;
    out.keyBits = (entry[8] >> 4) == 1 ? 1024 : 2048;
    standardOrder = (entry[8] & 3) == 3;
    keyAt = 32;
  }
  // Anything but a 1024-bit key is hashed as a 2048-bit one.
  const bool shortKey = out.keyBits == 1024;
  const size_t keyBytes = shortKey ? 256 : 512;
  if (entry.size() < keyAt + keyBytes) return false;
  out.keyData.assign(entry.begin() + keyAt, entry.begin() + keyAt + keyBytes);
  bool ok;
  if (shortKey) {
    out.hashLength = 20;
    ok = Digest(EVP_sha1(), out.keyData.data(), keyBytes, out.hash.data());
  } else {
    out.hashLength = 32;
    std::vector<uint8_t> message = out.keyData;
    if (!standardOrder)
      for (size_t i = 0; i + 4 <= message.size(); i += 4) std::reverse(&message[i], &message[i + 4]);
    ok = Digest(EVP_sha256(), message.data(), message.size(), out.hash.data());
  }
  if (!ok) return false;
  for (size_t i = 0; i < out.hashLength; ++i)
    for (int j = 0; j < 8; ++j) out.efuse[8 * i + j] = (out.hash[i] >> j) & 1;
  if (log) {
    log->SaveBuffer(log->GetFolder() + "key.bin", out.keyData.data(), out.keyData.size());
    log->SaveBuffer(log->GetFolder() + "key_hash.bin", out.hash.data(), out.hashLength);
  }
  return true;
}

}  // namespace tessel
