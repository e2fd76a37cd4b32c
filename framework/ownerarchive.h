// The settings archive the host keeps for each device.
#pragma once

#include <cstdint>
#include <cstring>

#include "framework/hostlib.h"
#include "framework/platform.h"

namespace varn {

// ---------------------------------------------------------------------------------------------
// OwnerArchive: a growable byte array with a read/write position and a store/load switch.
// The host creates it and keeps its bytes in the project; drivers store their settings in it as
// 4-byte little-endian integers, from byte 0, in their own order.
class OwnerArchive {
 public:
  static constexpr int kGrowStep = 16534;  // bytes the host's archive grows by at once, as its class library does

  explicit OwnerArchive(int storingFlag = 0) : storing(storingFlag) {}
  virtual ~OwnerArchive() = default;

  int GetSize() const { return bytes.GetSize(); }

  void SetStoring(int flag) {
    if (flag == storing) return;
    storing = flag;
    Rewind();
  }

  // Cuts the array at the position (when not 0) and starts again from byte 0.
  void Rewind() {
    if (position != 0) bytes.SetSize(position);
    position = 0;
  }

  // Load mode: are there n more bytes? Store mode: make room for n more, growing by a whole step.
  bool EnsureRoom(int n) {
    const int64_t needed = int64_t(position) + n;
    if (!storing) return GetSize() >= needed;
    if (GetSize() < needed) {
      const int64_t grown = int64_t(GetSize()) + kGrowStep;
      bytes.SetSize(static_cast<int>(grown > needed ? grown : needed));
    }
    return true;
  }

  bool WriteBytes(const void* source, int n) {
    if (!storing) SetStoring(1);
    if (!EnsureRoom(n)) return false;
    std::memcpy(bytes.GetData() + position, source, static_cast<size_t>(n));
    position += n;
    return true;
  }

  bool ReadBytes(void* destination, int n) {
    if (storing) SetStoring(0);
    if (!EnsureRoom(n)) {
#if VARN_DEBUG_BUILD
      ReportAssertion(__FILE__, __LINE__, "read beyond the end of the settings archive");
#endif
      return false;
    }
    std::memcpy(destination, bytes.GetData() + position, static_cast<size_t>(n));
    position += n;
    return true;
  }

  bool WriteInt(int32_t value) {
    const auto u = static_cast<uint32_t>(value);
    const uint8_t le[4] = {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)};
    return WriteBytes(le, 4);
  }

  bool ReadInt(int32_t& value) {
    uint8_t le[4];
    if (!ReadBytes(le, 4)) return false;
    value =
        static_cast<int32_t>(uint32_t(le[0]) | uint32_t(le[1]) << 8 | uint32_t(le[2]) << 16 | uint32_t(le[3]) << 24);
    return true;
  }

  CByteArray bytes;
  int32_t position = 0;
  int32_t storing;
};

}  // namespace varn
