// The build's flavour, written into the driver file as an ELF note (owner "VARN", type 1, the
// flavour's word as descriptor), so that a host can tell from the file itself which build it is.
// It is no symbol: the thirteen entry points stay the only exports. One mark per driver file:
// VARN_FLAVOUR_MARK() stands once, beside the entry points.
#pragma once

#include <cstdint>

#include "framework/platform.h"

namespace varn {

struct FlavourNote {
  uint32_t nameSize = 5;         // "VARN" and its terminating zero
  uint32_t descriptorSize = 16;  // the flavour word, zero-padded
  uint32_t type = 1;
  char name[8] = "VARN";
  char descriptor[16];
};

#if defined(VARN_FLAVOUR)
constexpr FlavourNote kFlavourNote = {.descriptor = {
#if VARN_FLAVOUR == VARN_FLAVOUR_CONFIGURATION
                                          "configuration"
#elif VARN_FLAVOUR == VARN_FLAVOUR_X86
                                          "x86"
#else
                                          "arm"
#endif
                                      }};
#endif

}  // namespace varn

// gas gives a section named .note.* the note type, and the linker collects it into a note segment.
#define VARN_FLAVOUR_MARK()                                                                                         \
  __attribute__((section(".note.varn.flavour"), used, aligned(4))) static const varn::FlavourNote varnFlavourNote = \
      varn::kFlavourNote;
