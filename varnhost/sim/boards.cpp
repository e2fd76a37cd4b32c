/*
 * Shared parts of the simulated boards, and the registry that builds them. Helpers map register
 * offsets onto an 8255 or 8254, turn voltages into converter codes, and read numeric setup inputs
 * with range checks. Each board's own file adds its defaults through the Add…Defaults calls and
 * reads them back in its model's constructor. BoardTypes gathers the board list's types once.
 * MakeBoard lays a setup's inputs over a type's defaults and calls its make function.
 * BoardTypeOfFile and BoardFiles relate the driver files the list ships to board words.
 */
#include "varnhost/sim/boards.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "varnhost/core/boardfiles.h"
#include "varnhost/core/properties.h"

namespace varnhost::sim {

AnalogInputs::AnalogInputs(const Inputs& inputs, int count, Span span, Micros conversionTime, int bits)
    : span_(span), conversionTime_(conversionTime), bits_(bits) {
  // inputs.at throws std::out_of_range for a missing "ad<k>", so count must not exceed the inputs
  // the type's defaults hold.
  for (int k = 0; k < count; ++k) volts_.push_back(inputs.at("ad" + std::to_string(k)));
}

double AnalogInputs::Input(int channel) const {
  // A channel outside the bank reads 0 V.
  return channel >= 0 && size_t(channel) < volts_.size() ? volts_[size_t(channel)] : 0.0;
}

void AnalogInputs::Start(double volts, Micros now) { Start(volts, span_, now); }

void AnalogInputs::Start(double volts, Span span, Micros now) {
  result_ = Code(volts, span, bits_);
  // The code is fixed at the start; only the busy time is modelled, so Result already gives the
  // new code while Busy is true.
  doneAt_ = now + conversionTime_;
}

uint32_t AnalogInputs::Code(double volts, Span span, int bits) {
  const double full = std::ldexp(1.0, bits);
  // Rounds to the nearest code: over -5 to +5 V at 12 bits, 0 V gives floor(0.5 * 4096 + 0.5) =
  // 2048, and 5 V gives 4096, which clamps to 4095 below.
  const double code = std::floor((volts - span.low) / (span.high - span.low) * full + 0.5);
  return !(code > 0) ? 0 : code > full - 1 ? uint32_t(full - 1) : uint32_t(code);  // NaN: 0
}

Inputs AnalogInputDefaults(int count) {
  Inputs inputs;
  // The sign alternates with k: odd channels are negative.
  for (int k = 0; k < count; ++k) inputs["ad" + std::to_string(k)] = 0.25 * (k + 1) * (k % 2 ? -1 : 1);
  return inputs;
}

void AddRangeAndGainDefaults(Inputs& defaults) {
  defaults["range"] = 5;
  defaults["gain"] = 1;
}

RangeAndGain RangeAndGainJumpers(const Inputs& inputs, const std::string& board) {
  const double range = inputs.at("range"), gain = inputs.at("gain");
  // !(x > 0) also refuses NaN along with zero and negative values.
  if (!(range > 0) || !(gain > 0))
    throw BoardError(board + " inputs \"range\" (the half-span in volts) and \"gain\" are above 0");
  return {{-range, range}, gain};
}

std::optional<uint32_t> ReadPpi(const Ppi8255& ppi, uint32_t reg, uint32_t first) {
  // Registers first to first+3 are offsets 0 to 3; testing reg < first first keeps the unsigned
  // subtraction from wrapping.
  if (reg < first || reg > first + 3) return std::nullopt;
  return ppi.Read(int(reg - first));
}

bool WritePpi(Ppi8255& ppi, uint32_t reg, uint32_t first, uint32_t value) {
  if (reg < first || reg > first + 3) return false;
  ppi.Write(int(reg - first), uint8_t(value));
  return true;
}

void AddPinDefaults(Inputs& defaults) {
  defaults["pa"] = 0x5A;
  defaults["pb"] = 0xC3;
  defaults["pc"] = 0x96;
}

void SetPins(Ppi8255& ppi, const Inputs& inputs, const std::string& board) {
  ppi.pinsA = ByteInput(inputs, board, "pa");
  ppi.pinsB = ByteInput(inputs, board, "pb");
  ppi.pinsC = ByteInput(inputs, board, "pc");
}

void AddPinDefaults(Inputs& defaults, int chip) {
  const std::string n = std::to_string(chip);
  defaults["pa" + n] = chip % 2 ? 0xA5 : 0x5A;
  defaults["pb" + n] = chip % 2 ? 0x3C : 0xC3;
  defaults["pc" + n] = chip % 2 ? 0x69 : 0x96;
}

void SetPins(Ppi8255& ppi, const Inputs& inputs, const std::string& board, int chip) {
  const std::string n = std::to_string(chip);
  ppi.pinsA = ByteInput(inputs, board, "pa" + n);
  ppi.pinsB = ByteInput(inputs, board, "pb" + n);
  ppi.pinsC = ByteInput(inputs, board, "pc" + n);
}

std::string PpiOutputs(const Ppi8255& ppi) {
  return "8255 control " + Hex(ppi.Control()) + ", pins out A " + Hex(ppi.OutputA()) + " B " + Hex(ppi.OutputB()) +
         " C " + Hex(ppi.OutputC());
}

std::optional<uint32_t> ReadPit(Pit8254& pit, uint32_t reg, uint32_t first, Micros now) {
  if (reg < first || reg > first + 2) return std::nullopt;  // the control register reads nothing
  return pit.ReadCounter(int(reg - first), now);
}

bool WritePit(Pit8254& pit, uint32_t reg, uint32_t first, uint32_t value, Micros now) {
  if (reg < first || reg > first + 3) return false;
  // first+3 is the control register; the three before it are counters 0 to 2.
  if (reg == first + 3)
    pit.WriteControl(uint8_t(value), now);
  else
    pit.WriteCounter(int(reg - first), uint8_t(value), now);
  return true;
}

void AddClockDefaults(Inputs& defaults) {
  defaults["counter0_hz"] = 1000;
  defaults["counter1_hz"] = 250;
  defaults["counter2_hz"] = 40;
}

std::array<double, 3> Clocks(const Inputs& inputs) {
  return {inputs.at("counter0_hz"), inputs.at("counter1_hz"), inputs.at("counter2_hz")};
}

std::string Hex(uint32_t value) {
  char text[16];
  // %02X pads to at least two digits; larger values print longer, e.g. 0x1FF.
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

std::string DaOutputLine(int number, uint32_t code, Span span) {
  char line[96];
  std::snprintf(line, sizeof line, "D/A %d code %u: %.4f V (range %g to %g V)", number, code,
                span.low + (span.high - span.low) * code / 4096.0, span.low, span.high);
  return line;
}

uint8_t ByteInput(const Inputs& inputs, const std::string& board, const std::string& name) {
  const double v = inputs.at(name);
  // Refuses fractions, values outside 0 to 255, and NaN: 12.5 and 256 both throw.
  if (!(v >= 0 && v <= 255) || std::floor(v) != v)
    throw BoardError(board + " input \"" + name + "\" stands for eight pins: a whole number from 0 to 255");
  return uint8_t(v);
}

const std::vector<BoardType>& BoardTypes() {
  // Each VARN_BOARD(Name) line of the board list becomes a call to Name##BoardType(), so the
  // static vector holds the types in list order, built on first use.
  static const std::vector<BoardType> types = {
#define VARN_BOARD(Name) Name##BoardType(),
#include "varn/board_list.inc"
#undef VARN_BOARD
  };
  return types;
}

const BoardType* FindBoardType(const std::string& word) {
  for (const BoardType& type : BoardTypes())
    if (word == type.word) return &type;
  return nullptr;
}

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

const BoardType* BoardTypeOfFile(const std::string& path) {
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
  const std::string name = Lower(path.substr(path.rfind('/') + 1));
  for (const BoardFile& f : kBoardFiles)
    if (name == Lower(f.file)) return FindBoardType(Lower(f.board));
  return nullptr;
}

std::vector<std::string> BoardFiles(const std::string& word) {
  std::vector<std::string> files;
  // word is compared with the lowered board name, so only a lower-case word finds files.
  for (const BoardFile& f : kBoardFiles)
    if (Lower(f.board) == word) files.push_back(f.file);
  return files;
}

bool TakesWrite(const BoardType* type, const std::string& channel) {
  if (type != nullptr)
    for (const std::string& start : type->writable)
      if (channel.rfind(start, 0) == 0) return true;
  return false;
}

std::unique_ptr<BoardModel> MakeBoard(const std::string& word, const BoardSetup& setup) {
  std::string known;
  for (const BoardType& type : BoardTypes()) {
    // Every word is collected before the match, so the final error lists all boards.
    known += std::string(known.empty() ? "" : ", ") + type.word;
    if (word != type.word) continue;
    Inputs inputs = type.defaults;
    for (const auto& [name, value] : setup.inputs) {
      // A setup may only set inputs the type lists among its defaults; the message lists them in
      // the map's sorted order.
      if (!inputs.count(name)) {
        std::string names;
        for (const auto& [n, v] : type.defaults) names += (names.empty() ? "" : ", ") + n;
        throw BoardError("the " + word + " board has no input \"" + name + "\" (it has " + names + ")");
      }
      // Volts, rates and jumpers are all finite; each board checks its own ranges.
      if (!std::isfinite(value)) throw BoardError("the " + word + " board's input \"" + name + "\" is a finite number");
      inputs[name] = value;
    }
    // The setup's base if it gives one, else the type's default.
    return type.make(setup.base.value_or(type.defaultBase), inputs);
  }
  throw BoardError("no simulated board \"" + word + "\" (there are: " + known + ")");
}

Inputs ParseInputs(const std::vector<std::string>& texts) {
  Inputs parsed;
  for (const auto& text : texts) {
    const auto [name, value] = SplitAssignment(text, "--input");
    size_t used = 0;
    double number = 0;
    try {
      // stod throws when no number starts the text or it is out of range; the catch leaves used at
      // 0, which the next test refuses.
      number = std::stod(value, &used);
    } catch (const std::exception&) {
    }
    // Trailing text is refused: "3.3V" parses 3.3 using 3 of 4 characters.
    if (used == 0 || used != value.size()) throw std::invalid_argument("--input: \"" + value + "\" is not a number");
    // A name given twice keeps its last value.
    parsed[name] = number;
  }
  return parsed;
}

}  // namespace varnhost::sim
