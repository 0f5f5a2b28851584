#pragma once
// Where the program keeps its own data on this machine.
#include <filesystem>

namespace nivra::app {

inline constexpr const char* kAppIdentifier = "app.nivra.stoneleaf.lab";

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when XDG_DATA_HOME
// is unset or not absolute (as the XDG base-directory rules say).
std::filesystem::path app_data_dir();

// True when the two paths name the same folder component by component, after
// removing "." and ".." lexically; a trailing separator does not count. No
// file system access.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace nivra::app
