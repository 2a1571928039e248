#pragma once
// Colours of the views, as 0xRRGGBB. The values the application was designed
// with are 0x00BBGGRR (blue in the high byte): RgbOfBgr converts them.
#include <cstdint>

namespace tessel {

constexpr uint32_t RgbOfBgr(uint32_t bgr) {
  return ((bgr & 0xFF) << 16) | (bgr & 0xFF00) | ((bgr >> 16) & 0xFF);
}

inline constexpr uint32_t kColourBand = RgbOfBgr(0xE5E5E5);     // grey band and background
inline constexpr uint32_t kColourWhite = RgbOfBgr(0xFFFFFF);
inline constexpr uint32_t kColourText = RgbOfBgr(0x6E6E6E);     // static texts, progress and version text
inline constexpr uint32_t kColourVersionFace = RgbOfBgr(0xF6F6F6);
inline constexpr uint32_t kColourPass = RgbOfBgr(0x00FF00);     // a layer row whose run succeeded
inline constexpr uint32_t kColourFail = RgbOfBgr(0x0000FF);     // red: a layer row whose run failed

}  // namespace tessel
