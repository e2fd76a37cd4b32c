// A board sheet: what an integrator needs to map a board into the host, as Markdown, written from
// the document of varnhost show --json.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace varnhost {

std::string BoardSheet(const nlohmann::json& shown);

// The comment a board's driver source opens with (what the board is, its registers as offsets from
// the base address), or nullptr for a board word this varnhost was not built with.
const char* BoardRegisterMap(const std::string& word);

}  // namespace varnhost
