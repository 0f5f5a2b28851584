#include "collection/collection_commands.hpp"

#include "collection/collection_failure_codes.hpp"
#include "collection/collection_run.hpp"
#include "collection/collection_status.hpp"
#include "collection/connection_collection.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/json_record.hpp"

namespace nivra::app {

namespace {

using base::JsonReader;
using base::JsonStatus;
using base::MemberPresence;
using base::RecordMember;
using base::RecordSpec;
using Reply = base::Result<std::string>;

std::unexpected<base::Error> fail(std::string_view code) { return std::unexpected(base::Error{std::string(code), ""}); }

constexpr RecordMember<CollectionStartRequest> kStartMembers[] = {
    {"workspace", MemberPresence::kRequired,
     [](JsonReader& r, CollectionStartRequest& v) { return base::json_read_into(r, v.workspace); }},
    {"manual", MemberPresence::kDefaulted,
     [](JsonReader& r, CollectionStartRequest& v) { return base::json_read_into(r, v.manual); }},
};
constexpr RecordMember<CollectionScopeRequest> kScopeMembers[] = {
    {"workspace", MemberPresence::kRequired,
     [](JsonReader& r, CollectionScopeRequest& v) { return base::json_read_into(r, v.workspace); }},
};
constexpr RecordMember<CollectionJobRequest> kJobMembers[] = {
    {"workspace", MemberPresence::kRequired,
     [](JsonReader& r, CollectionJobRequest& v) { return base::json_read_into(r, v.workspace); }},
    {"id", MemberPresence::kRequired, [](JsonReader& r, CollectionJobRequest& v) { return base::json_read_into(r, v.id); }},
};

// Strict records; the start request's array may leave `manual` off.
constexpr base::RecordPolicy kStrict{};
constexpr base::RecordPolicy kStrictShortArray{.allow_short_array = true};
constexpr RecordSpec<CollectionStartRequest> kStart{"StartRequest", kStartMembers, kStrictShortArray};
constexpr RecordSpec<CollectionScopeRequest> kScope{"ScopeRequest", kScopeMembers, kStrict};
constexpr RecordSpec<CollectionJobRequest> kJob{"JobRequest", kJobMembers, kStrict};

template <class R>
base::Result<R> read_request(std::string_view payload, const RecordSpec<R>& spec) {
  auto record = base::json_read_record_text(payload, spec);
  if (!record) return fail(kCollectionInvalidRequest);
  return std::move(*record);
}

base::Status workspace_check(std::string_view workspace) {
  if (!collection_workspace_known(workspace)) return fail("SCOPE_MISMATCH");
  return {};
}

Reply status_reply(const base::Result<CollectionStatus>& status) {
  if (!status) return fail(status.error().code);
  return collection_status_json(*status);
}

// A binding given to status or resume must still hold.
base::Status binding_if_given(const CommandAuth& auth) {
  if (auth && !connection_binding_check(*auth)) return fail("AUTH_REQUIRED");
  return {};
}

}  // namespace

base::Result<CollectionStartRequest> collection_start_request_read(std::string_view payload) {
  return read_request(payload, kStart);
}
base::Result<CollectionScopeRequest> collection_scope_request_read(std::string_view payload) {
  return read_request(payload, kScope);
}
base::Result<CollectionJobRequest> collection_job_request_read(std::string_view payload) {
  return read_request(payload, kJob);
}

base::Status collection_run_id_check(std::string_view id) {
  const auto parsed = base::uuid_parse(id);
  if (!parsed || ((*parsed)[6] >> 4) != 4 || base::uuid_text(*parsed) != id) return fail(kCollectionNotFound);
  return {};
}

Reply collection_start_command(const CommandAuth& auth, const std::shared_ptr<ConnectionState>& state,
                               std::string_view payload) {
  if (!auth || !state || !connection_binding_check(*auth)) return fail("AUTH_REQUIRED");
  auto request = collection_start_request_read(payload);
  if (!request) return std::unexpected(request.error());
  if (auto ok = workspace_check(request->workspace); !ok) return std::unexpected(ok.error());
  if (request->manual) market_manual_start_mark(*collection_state(*state).hooks.mono);
  return status_reply(collection_run_start(state, request->workspace, *auth));
}

Reply collection_status_command(const CommandAuth& auth, const std::shared_ptr<ConnectionState>& state,
                                std::string_view payload) {
  if (auto ok = binding_if_given(auth); !ok) return std::unexpected(ok.error());
  auto request = collection_scope_request_read(payload);
  if (!request) return std::unexpected(request.error());
  if (auto ok = workspace_check(request->workspace); !ok) return std::unexpected(ok.error());
  if (!state) return fail(kCollectionInternal);
  return status_reply(collection_status_for_workspace(*state, request->workspace));
}

Reply collection_resume_command(const CommandAuth& auth, const std::shared_ptr<ConnectionState>& state,
                                std::string_view payload) {
  if (auto ok = binding_if_given(auth); !ok) return std::unexpected(ok.error());
  auto request = collection_job_request_read(payload);
  if (!request) return std::unexpected(request.error());
  if (auto ok = workspace_check(request->workspace); !ok) return std::unexpected(ok.error());
  if (auto ok = collection_run_id_check(request->id); !ok) return std::unexpected(ok.error());
  if (!state) return fail(kCollectionInternal);
  return status_reply(collection_resume_run(*state, request->workspace, request->id));
}

Reply collection_cancel_command(const std::shared_ptr<ConnectionState>& state, std::string_view payload) {
  auto request = collection_job_request_read(payload);
  if (!request) return std::unexpected(request.error());
  if (auto ok = workspace_check(request->workspace); !ok) return std::unexpected(ok.error());
  if (auto ok = collection_run_id_check(request->id); !ok) return std::unexpected(ok.error());
  if (!state) return fail(kCollectionInternal);
  return status_reply(collection_cancel_run(*state, request->workspace, request->id));
}

namespace {

struct CollectionBody {
  std::string_view name;
  Reply (*run)(const CommandAuth& auth, const std::shared_ptr<ConnectionState>& state, std::string_view payload);
};

constexpr CollectionBody kCollectionBodies[] = {
    {"collection_start", collection_start_command},
    {"collection_status", collection_status_command},
    {"collection_resume", collection_resume_command},
    {"collection_cancel",
     [](const CommandAuth&, const std::shared_ptr<ConnectionState>& s, std::string_view p) {
       return collection_cancel_command(s, p);
     }},
};

Reply collection_adapt(CommandContext& context, const CollectionBody& body) {
  auto state = context.states.get<ConnectionState>(StateSlot::connection);
  if (!state) return fail(kCollectionInternal);
  return body.run(context.auth, state, context.payload);
}

constexpr auto kCollectionHandlers = room_handlers<kCollectionBodies, collection_adapt>();

}  // namespace

std::span<const CommandHandler> collection_handlers() { return kCollectionHandlers; }

}  // namespace nivra::app
