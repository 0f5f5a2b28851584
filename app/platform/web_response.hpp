#pragma once
// One answer of the program's own origin to the page: what the custom scheme of
// the desktop shell and the loopback test host both send.
#include <string>
#include <utility>
#include <vector>

namespace nivra::app::platform {

struct WebResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;
};

}  // namespace nivra::app::platform
