#pragma once
// The member check and the page checks of a collection step against the real member
// session and controlled browser: the stages run control calls before the engine's
// window (member check; page preparation, page read with its repairs, and the session
// bind that remembers the account a relogin must land on).
#include <memory>
#include <string>

#include "collection/collection_run.hpp"

namespace nivra::app {

// Fills the member-check and page stages of `hooks` (the others are left as they are).
void collection_browser_check_hooks(CollectionStepHooks& hooks);

// The Chrome failure plan of a failed read of the step's engine: the run's collection
// code; it may ask for a soft retry and for the browser session to be dropped.
std::string collection_read_failure_plan(CollectionStepContext& context, const ReadFailure& failure);

// The stages on their own.
base::Status collection_member_check_stage(CollectionStepContext& context);
base::Status collection_page_stage(CollectionStepContext& context);

}  // namespace nivra::app
