#pragma once
// The application context: the fixed description of the program that the desktop
// shell needs before it opens a window (identity, the one window, the page's
// security policy, what the page may ask of the shell itself). Built from constants
// compiled into the program; nothing is read from a file at run time.
#include <string>
#include <string_view>

#include "shell/app_paths.hpp"

namespace nivra::app {

inline constexpr std::string_view kProductName = "NIVRA";
inline constexpr std::string_view kAppVersion = "2.0.7";
inline constexpr std::string_view kPackageName = "nivra-stoneleaf";

// The custom scheme the embedded front end is served from, and its one origin.
// Every page address of the main window begins with kAppOrigin + "/".
inline constexpr std::string_view kAppScheme = "nivra";
inline constexpr std::string_view kAppOrigin = "nivra://app";
// Where the page's command bridge lives in the policy's connect-src. Calls travel
// through the web view's script message channel, so this origin is never fetched.
inline constexpr std::string_view kIpcOrigin = "nivra://ipc";
// The development server a development build loads the page from.
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1420/";

// The main window as the shell creates it. Sizes are logical pixels.
struct WindowConfig {
  std::string_view label = "main";
  std::string_view page = "index.html";
  std::string_view title = "NIVRA";
  int width = 1440;  // size when restored from maximized
  int height = 940;
  int min_width = 360;
  int min_height = 600;
  bool maximized = true;
  bool resizable = true;
  bool decorated = true;
  bool visible = true;
  bool focused = true;
  bool file_drop = true;
  bool centered = false;
};

// The one window the configuration creates.
const WindowConfig& main_window_config();

// The Content-Security-Policy text sent with every HTML page:
// "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline';
//  img-src 'self' data: <image origin>; connect-src 'self' ipc: <IPC origin>".
// `image_origin` is the origin table's product-image origin, the only foreign
// image source. `extra_script_sources` (space-separated hash or nonce sources of
// scripts the shell itself places in the page) is appended to script-src when
// not empty.
std::string content_security_policy(std::string_view image_origin, std::string_view extra_script_sources = {});

// The configuration document as compact JSON text (identity, window, policy), the
// form the crash log reads the identifier from.
const std::string& app_config_text();

}  // namespace nivra::app
