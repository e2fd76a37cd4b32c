// Facts of the boards that their drivers' texts do not say: what a choice really does where its text
// says otherwise (the codes stay as stored settings have them), and the properties whose names differ
// between the builds of one driver.
#pragma once

#include <string>
#include <vector>

namespace varnhost {

// What the choice of the board's property does, where its text misleads; empty where it does not.
// The property may be named as any build names it.
std::string ChoiceNote(const std::string& board, const std::string& property, const std::string& choice);

// A property the builds of the board's driver name differently: the configuration build's name and
// the runtime builds'.
struct BuildNames {
  std::string configuration, runtime;
};
// The names of the property (given as any build names it), when its builds differ; nullptr else.
const BuildNames* PropertyBuildNames(const std::string& board, const std::string& property);

}  // namespace varnhost
