#pragma once
// The driver for the installed browser: an installed chromedriver of the same
// major.minor.build, else one downloaded once from Chrome for Testing and kept
// in <connection>/drivers/<build>/ with its SHA-256. Only the driver is ever
// downloaded, never a browser.
#include <cstdint>
#include <filesystem>
#include <string>

#include "browser/chrome_launch.hpp"
#include "browser/connection_chrome.hpp"

namespace nivra::app {

inline constexpr std::uint64_t kCftIndexCap = 8388608;
inline constexpr std::uint64_t kCftArchiveCap = 41943040;
// The largest driver binary accepted out of an archive.
inline constexpr std::uint64_t kCftDriverMaxBytes = 134217728;
// The one regular entry a driver archive may hold.
inline constexpr std::string_view kCftDriverEntry = "chromedriver-linux64/chromedriver";

// A driver for `browser`:
//  - the first installed candidate whose --version has the browser's build;
//  - else the cached driver, whose SHA-256 must equal the one stored beside it
//    (CHROME_CACHE_INVALID otherwise: a changed binary is never run);
//  - else a download: not x86-64: CHROME_UNSUPPORTED_PLATFORM; the version index
//    (cap 8,388,608) and the archive (cap 41,943,040) from the origin table's
//    Chrome-for-Testing hosts (no reply or a status outside 200-299:
//    CHROME_DOWNLOAD_FAILED; body: CHROME_BODY_TOO_LARGE, CHROME_TRANSPORT,
//    CHROME_CANCELLED); an index without the build's linux64 driver on the
//    download host: CHROME_METADATA_INVALID; an archive that is not exactly
//    the one regular driver entry (plus its folder) or whose driver reports
//    another version: CHROME_ARCHIVE_INVALID; file trouble: CHROME_STORAGE.
// `cancel` is asked between the steps and during the downloads.
base::Result<std::filesystem::path> chrome_provision_driver(const std::filesystem::path& connection_dir,
                                                            const ChromeVersion& browser,
                                                            const ChromeLaunchOptions& options,
                                                            const ChromeCancelTest& cancel);

// The driver's bytes out of an archive held in memory, under the rules above;
// CHROME_ARCHIVE_INVALID otherwise.
base::Result<std::string> chrome_cft_driver_extract(std::string_view archive);

}  // namespace nivra::app
