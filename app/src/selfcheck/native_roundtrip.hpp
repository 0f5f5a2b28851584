#pragma once
// The "--selfcheck <dir>" mode: proves, without building the application, that
// the inventory store can be created, seeded, written, replayed, exported,
// re-imported and reopened, in a new isolated directory.
#include <cstdio>
#include <string>
#include <vector>

namespace nivra::app {

// `rest` are the arguments behind "--selfcheck". Prints the one-line report on
// `out` and returns 0; a usage or directory refusal on `err` returns 2; a failed
// store operation or check writes {"code","message"} on `err` and returns 1.
// Nothing is cleaned up: the directory stays for inspection.
int native_roundtrip_selfcheck(const std::vector<std::string>& rest, std::FILE* out, std::FILE* err);

}  // namespace nivra::app
