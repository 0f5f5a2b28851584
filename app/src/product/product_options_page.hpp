#pragma once
// The product options reader: the size options of one marketplace product, their
// order, labels and (where the marketplace shows them) option ids, read from the Nuxt
// payload of the product page. When some sizes are left without an option id the
// seller's inventory page of the product (which needs the session's cookies) is read
// too and fills the missing ids.
//
// Payload objects point at other payload elements by index: a member value that is
// an integer from 0 up to (not including) the payload's length stands for that
// element; any other value stands for itself.
#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "product/product_page_fetch.hpp"

namespace nivra::app {

// The sizes of a product in a payload: the order of the size labels found in
// stringified option records, filled from the payload's option objects (an object's
// own members or its "product_option" object) of this product; without such labels,
// the option objects sorted by display order and label. Possibly empty.
std::vector<SizeOption> kream_product_options_parse(const nlohmann::json& payload, std::uint64_t product_id);

// The option ids that an inventory page's payload offers for the product: the ids
// above 0 of its option objects whose product id is this product's; none when the
// payload has no option object at all.
std::optional<std::vector<std::uint64_t>> inventory_option_ids(const nlohmann::json& payload,
                                                               std::uint64_t product_id);

// Fills the sizes without an option id from the inventory page's options of the same
// size whose ids are in `ids` (the first such option of each size).
void options_merge_inventory(std::vector<SizeOption>& sizes, const std::vector<SizeOption>& inventory,
                             const std::vector<std::uint64_t>& ids);

// The options read: the product page (kUnreadable without a payload or a size); when
// every size has an option id the state is kNotNeeded; otherwise the inventory page
// (a login answer is retried twice after 1.5 s, waited in 50 ms slices with `stop`
// looked at after each: kStopped). kNotConnected and kStopped end the read; any
// other inventory failure, or an inventory payload without options, gives kUnread
// with the product page's sizes; otherwise kRead.
ProductRead<std::pair<std::vector<SizeOption>, InventoryState>> kream_product_options_read(
    ProductReadState& state, const ChromeSession& session, const OriginTable& origins, std::uint64_t product_id,
    const ProductStopTest& stop);

}  // namespace nivra::app
