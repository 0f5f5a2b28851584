#pragma once
// product_photo: the photo of a marketplace product by its id as a PNG data URL,
// found in the cheapest place that has it (reply memory at admission, then the
// fetch: reply memory, thumbnail, resized variant, full image). Without a
// connection binding only a photo already in the reply memory (large key) is
// answered. The image lookup through the controlled browser is not part of this
// build: where it would run, the command answers IMAGE_NOT_FOUND as a lookup
// that found nothing would.
//
// product_photo_selfcheck_fixture: plants a 512x341 black photo of product "7"
// in the reply memory for the self-check run.
//
// Failures are ErrorReply values with the code only (empty message); the front
// end words the codes itself.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "command/auth_gate.hpp"
#include "connection/connection.hpp"
#include "product/photo_fetch.hpp"
#include "product/photo_memory.hpp"
#include "selfcheck/selfcheck.hpp"

namespace nivra::app {

struct PhotoRequest {
  std::string workspace;
  std::string product_id;
  bool refresh = false;
  PhotoSize size = PhotoSize::kLarge;
  bool cache_only = false;
};

// The strict request: {workspace, productId, refresh?, size?, cacheOnly?} or the
// array of those values in that order (two to five). Unknown or repeated
// members, a workspace other than the three lab ones, an id that is not a
// decimal id, or a size other than "small"/"large" are IMAGE_INVALID_INPUT.
PhotoResult<PhotoRequest> photo_request_parse(std::string_view payload_json);

// {"productId","dataUrl","width","height"} in that order.
std::string product_photo_json(const ProductPhoto& photo);

// What the image URL picker accepts for a URL read out of the URL cache: a
// plain URL on the image origin, printable ASCII without quotes, "#", "<", ">"
// or "\", with something other than "?" right after the host's "/".
bool photo_picker_accepts(std::string_view url, std::string_view image_authority);

// The work of one call on the blocking pool (see the .cpp for the steps).
PhotoResult<ProductPhoto> product_photo_blocking_run(PhotoMemory& memory, const PhotoStorePaths& paths,
                                                     const PhotoRequest& request, const CheckedBinding& binding);

// The commands. `auth` has been taken by the dispatcher already.
base::Result<std::string> product_photo(const CommandAuth& auth, PhotoMemory& memory,
                                        const std::shared_ptr<ConnectionState>& connection,
                                        std::string_view payload_json);
base::Result<std::string> product_photo_selfcheck_fixture(const CommandAuth& auth, const WebviewSelfcheck& mode,
                                                          PhotoMemory& memory);

struct CommandHandler;
// The handlers of this module's commands, for the road's joined lookup.
std::span<const CommandHandler> photo_handlers();

}  // namespace nivra::app
