/*
 * Reads give the pins for groups the control word makes inputs, and the latches for outputs. Each
 * half of port C is chosen separately. Writes to a data port always go to its latch, even while
 * that group is an input.
 */
#include "varnhost/sim/i8255.h"

namespace varnhost::sim {

namespace ppi = varn::ppi8255;

std::optional<uint8_t> Ppi8255::Read(int reg) const {
  switch (reg) {
    case ppi::kPortA: return AInput() ? pinsA : latchA_;
    case ppi::kPortB: return BInput() ? pinsB : latchB_;
    case ppi::kPortC: {
      // Each half of port C takes its bits from the pins or from the latch according to its own
      // direction bit.
      const uint8_t low = (CLowInput() ? pinsC : latchC_) & ppi::kPortCLowLines;
      const uint8_t high = (CHighInput() ? pinsC : latchC_) & ppi::kPortCHighLines;
      return static_cast<uint8_t>(low | high);
    }
    default: return std::nullopt;
  }
}

void Ppi8255::Write(int reg, uint8_t value) {
  switch (reg) {
    case ppi::kPortA: latchA_ = value; break;
    case ppi::kPortB: latchB_ = value; break;
    case ppi::kPortC: latchC_ = value; break;
    case ppi::kControl:
      if (ppi::IsModeSet(value)) {
        control_ = value;
        // Any latch value written before a mode-set is lost.
        latchA_ = latchB_ = latchC_ = 0;
      } else {
        // This sets or resets one latch bit even when that half of port C is an input.
        const uint8_t bit = uint8_t(1u << ppi::BitSetResetLine(value));
        latchC_ = ppi::BitSetResetSets(value) ? latchC_ | bit : latchC_ & ~bit;
      }
      break;
    default: break;
  }
}

}  // namespace varnhost::sim
