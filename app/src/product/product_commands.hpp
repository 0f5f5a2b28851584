#pragma once
// kream_product_search and kream_product_options: find a marketplace product by
// keyword and list its sizes, read inside the signed-in tab of the controlled
// browser. Both need a connection binding, hold the shared work lock (up to 15 s to
// get it) and then the browser session lock (up to 3 s) around the page reads, keep
// fresh results for 300 s in the process, and answer failures with fixed codes and
// messages that invite the user to type the product in by hand.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/auth_gate.hpp"
#include "command/command_reply.hpp"
#include "connection/connection.hpp"
#include "product/product_page_fetch.hpp"

namespace nivra::app {

inline constexpr std::size_t kKeywordMaxChars = 100;
inline constexpr std::chrono::seconds kProductWorkLockWait{15};
inline constexpr std::chrono::seconds kProductBrowserLockWait{3};

struct ProductSearchReply {
  std::string keyword;
  std::vector<ProductCandidate> candidates;
  bool cached = false;
};

struct ProductOptionsReply {
  std::string product_id;
  std::vector<SizeOption> sizes;
  bool cached = false;
  InventoryState inventory = InventoryState::kNotNeeded;
};

// The code and message a failure is answered with.
ErrorReply product_read_error(const ProductReadFailure& failure);

// The reply texts: members in fixed order, "complete" always false.
std::string product_search_reply_json(const ProductSearchReply& reply);
std::string product_options_reply_json(const ProductOptionsReply& reply);

// (product id, image URL up to its first "?") for every candidate with an image,
// leaving out an empty URL part.
std::vector<std::pair<std::string, std::string>> search_photo_url_pairs(const std::vector<ProductCandidate>& candidates);

// Hands the image URLs the search saw to the product photo URL cache in the
// connection's data directory, insert only (an URL already recorded for a
// product stays); the outcome is ignored, and without a data directory nothing
// happens.
void product_photo_url_handoff(ConnectionState& connection,
                               const std::vector<std::pair<std::string, std::string>>& pairs);

// The bodies. `binding` empty, another connection's, or failing its check is
// kNotConnected. The search trims the keyword (1-100 characters, no control
// character, else kInvalidInput); the options take a decimal product id (else
// kInvalidInput). A cached result is answered with `cached` true after the binding
// is checked again; otherwise the pages are read under the work lock and the browser
// lock, the binding is checked again (kNotConnected, whatever the read gave), and a
// non-empty search or an options read other than "unread" is cached.
ProductRead<ProductSearchReply> kream_product_search_run(ProductReadState& state, ConnectionState& connection,
                                                         const CommandAuth& binding, std::string_view keyword);
ProductRead<ProductOptionsReply> kream_product_options_run(ProductReadState& state, ConnectionState& connection,
                                                           const CommandAuth& binding, std::string_view product_id);

// The commands: the binding's check when the call carries one (its error as it is),
// the strict payload {workspace, keyword} or {workspace, productId} (INVALID_INPUT,
// INVALID_WORKSPACE), the body (a body that throws: INTERNAL_ERROR), then the reply
// or the failure's code and message.
base::Result<std::string> kream_product_search(const CommandAuth& auth,
                                               const std::shared_ptr<ConnectionState>& connection,
                                               std::string_view payload_json,
                                               ProductReadState& state = product_read_state());
base::Result<std::string> kream_product_options(const CommandAuth& auth,
                                                const std::shared_ptr<ConnectionState>& connection,
                                                std::string_view payload_json,
                                                ProductReadState& state = product_read_state());

struct CommandHandler;
// The handlers of this module's commands, for the road's joined lookup.
std::span<const CommandHandler> product_handlers();

}  // namespace nivra::app
