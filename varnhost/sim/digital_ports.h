// A simulated board of plain digital ports: input ports that give the pins a person sets, and
// output ports that latch what the driver writes there and show it. The digital-I/O boards without
// chips are one layout each.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "varnhost/sim/boards.h"

namespace varnhost::sim {

struct DigitalPortsLayout {
  struct InputPort {
    uint32_t offset;
    const char* name;  // the input that stands for its eight pins
    uint8_t pins;      // their value when the setup does not set them
  };
  struct OutputPort {
    uint32_t offset;
    const char* label;  // which outputs it drives, as Outputs() shows them
  };
  const char* word;
  uint32_t defaultBase;
  std::vector<InputPort> inputs;  // each read as a byte
  int outputWidth;                // 8 or 16: the width of every output port
  std::vector<OutputPort> outputs;
};

class DigitalPortsModel : public BoardModel {
 public:
  DigitalPortsModel(const DigitalPortsLayout& layout, uint32_t base, const Inputs& in)
      : layout_(layout), base_(base), latches_(layout.outputs.size(), 0) {
    for (const auto& port : layout.inputs) pins_.push_back(ByteInput(in, layout.word, port.name));
  }

  std::optional<uint32_t> Read(int width, uint32_t port, Micros) override {
    for (size_t k = 0; k < layout_.inputs.size(); ++k)
      if (width == 8 && port == base_ + layout_.inputs[k].offset) return pins_[k];
    return std::nullopt;
  }

  void Write(int width, uint32_t port, uint32_t value, Micros) override {
    for (size_t k = 0; k < layout_.outputs.size(); ++k)
      if (width == layout_.outputWidth && port == base_ + layout_.outputs[k].offset) latches_[k] = value;
  }

  std::vector<std::string> Outputs() const override {
    std::string line;
    for (size_t k = 0; k < layout_.outputs.size(); ++k) {
      char value[16];
      std::snprintf(value, sizeof value, layout_.outputWidth == 16 ? "0x%04X" : "0x%02X", latches_[k]);
      line += std::string(k ? ", " : "outputs ") + layout_.outputs[k].label + " " + value;
    }
    return {line};
  }

  // The board type of a layout that lives as long as the program.
  template <const DigitalPortsLayout& kLayout>
  static BoardType Type() {
    Inputs defaults;
    for (const auto& port : kLayout.inputs) defaults[port.name] = port.pins;
    return {kLayout.word, kLayout.defaultBase, defaults,
            [](uint32_t base, const Inputs& in) -> std::unique_ptr<BoardModel> {
              return std::make_unique<DigitalPortsModel>(kLayout, base, in);
            }};
  }

 private:
  const DigitalPortsLayout& layout_;
  uint32_t base_;
  std::vector<uint8_t> pins_;
  std::vector<uint32_t> latches_;
};

}  // namespace varnhost::sim
