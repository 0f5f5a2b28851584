#include "command/invoke.hpp"

namespace nivra::app {

bool invoke_handler(CommandRoad& road, Call call) {
  GateDecision decision = auth_gate_check_invoke(road.states, call);
  std::optional<std::string> verdict;
  if (road.observe) {
    const std::string_view observed = call.label == "main" ? std::string_view(call.command) : "foreign_webview";
    verdict = road.observe(observed, decision, call_payload(call).text);
  }
  return invoke_admit_and_dispatch(road, std::move(decision), std::move(call), std::move(verdict));
}

bool invoke_admit_and_dispatch(CommandRoad& road, GateDecision decision, Call call,
                               std::optional<std::string> verdict) {
  if (decision.refusal) {
    call.responder.reject(error_reply_serialize(*decision.refusal));
    if (verdict && road.conclude) road.conclude(*verdict);
    return true;
  }
  if (verdict) {
    call.responder.reject(error_reply_serialize(auth_required()));
    if (road.conclude) road.conclude(*verdict);
    return true;
  }
  call.grant = std::move(decision.grant);
  return invoke_dispatch(road, std::move(call));
}

}  // namespace nivra::app
