#pragma once
// Where the program keeps its own data on this machine.
#include <filesystem>

namespace nivra::app {

inline constexpr const char* kAppIdentifier = "app.nivra.stoneleaf.lab";

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when XDG_DATA_HOME
// is unset or not absolute (as the XDG base-directory rules say).
std::filesystem::path app_data_dir();

}  // namespace nivra::app
