// A property text checked against what the driver lists before it is handed back: the driver
// itself skips an unknown name and keeps its old setting for a text it cannot read, silently.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace varnhost {

// One property as the driver lists it: its name, its kind (0 typed text, 1 a choice) and, for a
// choice, the texts SvrEnumPropertyValue offers.
struct PropertyListing {
  std::string name;
  int kind = 0;
  std::vector<std::string> choices;
};

// Throws std::invalid_argument, in one line, when the driver would not take the text: a choice
// that is none of the property's choices (they are named), or a typed number that does not read
// in the property's format (hexadecimal where its name says so, decimal where it says so).
void CheckPropertyText(const PropertyListing& property, const std::string& text);

// "NAME=TEXT" as an option gives it (--set, --input); throws std::invalid_argument, in one line
// naming the option, when there is no name or no '='.
std::pair<std::string, std::string> SplitAssignment(const std::string& text, const char* option);

}  // namespace varnhost
