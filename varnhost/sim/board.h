// A simulated board behind the bus: it decodes the accesses that fall on its registers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace varnhost::sim {

using Micros = int64_t;  // simulated time, from the start of the script

struct BoardError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a board is set up: where its base address jumpers sit, and what stands at its inputs
// (voltages, input pins, counter clock rates; each board names its own).
using Inputs = std::map<std::string, double>;

struct BoardSetup {
  std::optional<uint32_t> base;
  Inputs inputs;
};

class BoardModel {
 public:
  virtual ~BoardModel() = default;
  // A read of one of the board's registers, or nothing when no register answers there.
  virtual std::optional<uint32_t> Read(int width, uint32_t port, Micros now) = 0;
  virtual void Write(int width, uint32_t port, uint32_t value, Micros now) = 0;
  // The board's outputs as a person would look at them (D/A codes, output pins).
  virtual std::vector<std::string> Outputs() const { return {}; }
};

// What a numeric output can give, whatever the settings: a value beyond it saturates or wraps the
// converter. A top that is not included is one the converter cannot take (a 12-bit code of 4096).
struct OutputSpan {
  std::string start;  // the start of the output channels' names
  double low, high;
  bool topIncluded;
  std::string unit;
};

struct BoardType {
  const char* word;  // the lower-case board word of scripts and the command line
  uint32_t defaultBase;
  Inputs defaults;  // every input a setup may set, with its value when the setup does not
  std::unique_ptr<BoardModel> (*make)(uint32_t base, const Inputs& inputs);
  // The unit of the board's numeric channels by the start of their names without the numbers in
  // them ("AD输入" volts for "AD3输入", say); digital channels are bits.
  std::vector<std::pair<std::string, std::string>> units = {};
  std::vector<OutputSpan> outputs = {};  // the numeric outputs by the start of their names
  // The channels the driver takes a write for beyond its output channels (a D/A output that its
  // channel table lists as a numeric input), by the start of their names.
  std::vector<std::string> writable = {};
};
const BoardType* FindBoardType(const std::string& word);
// Whether the driver of the board takes a write for the channel although its kind is an input's.
bool TakesWrite(const BoardType* type, const std::string& channel);

const std::vector<BoardType>& BoardTypes();
// BoardError for an unknown board word or input name.
std::unique_ptr<BoardModel> MakeBoard(const std::string& word, const BoardSetup& setup);

// "NAME=VALUE" texts as --input gives them, each value read whole as a number; throws
// std::invalid_argument in one line. Whether the board has the input and takes the value is
// MakeBoard's to say.
Inputs ParseInputs(const std::vector<std::string>& texts);

}  // namespace varnhost::sim
