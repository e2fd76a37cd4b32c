// Simulated Lumbra digital I/O board at 352: the pins of input ports +0 and +1 ("port0", "port1",
// inputs 0-7 and 8-15), and four output ports +0 to +3 on the same addresses.
#include "varnhost/sim/digital_ports.h"

namespace varnhost::sim {
namespace {

const DigitalPortsLayout kLumbra = {
    .word = "lumbra",
    .defaultBase = 352,
    .inputs = {{0, "port0", 0x81}, {1, "port1", 0x42}},
    .outputWidth = 8,
    .outputs = {{0, "0-7"}, {1, "8-15"}, {2, "16-23"}, {3, "24-31"}},
};

}  // namespace

BoardType LumbraBoardType() { return DigitalPortsModel::Type<kLumbra>(); }

}  // namespace varnhost::sim
