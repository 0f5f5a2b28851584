#include "nivra-legacy/ledger_json.hpp"

namespace nivra::legacy {

base::JsonReadPolicy ledger_read_policy() {
  base::JsonReadPolicy policy;
  // A budget of 128 levels: 127 nested arrays and objects read, the 128th is refused.
  policy.max_nesting = base::json_nesting_from_budget(128);
  policy.allow_bom = false;
  policy.check_utf8 = true;
  policy.refuse_trailing = true;
  return policy;
}

}  // namespace nivra::legacy
