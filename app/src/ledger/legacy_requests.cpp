#include "ledger/legacy_requests.hpp"

#include "command/command_reply.hpp"
#include "nivra-base/json_value.hpp"

namespace nivra::legacy {

using legacy::ledger_defaulted;
using legacy::ledger_field;

namespace {
using namespace nivra::app;

// Requests are objects; null never stands in for a default.
constexpr base::RecordPolicy kRequestPolicy{.skip_unknown = false,
                                            .duplicates = base::DuplicateKeys::kRefuse,
                                            .null_is_absent = false,
                                            .allow_array_form = false,
                                            .allow_short_array = false};

const base::RecordMember<WorkspaceRequest> kWorkspace[] = {ledger_field<&WorkspaceRequest::workspace>("workspace")};
const base::RecordMember<SourceRequest> kSource[] = {
    ledger_field<&SourceRequest::workspace>("workspace"),
    ledger_field<&SourceRequest::source_token>("sourceToken"),
};
const base::RecordMember<PreviewRequest> kPreview[] = {
    ledger_field<&PreviewRequest::source_token>("sourceToken"),
    ledger_field<&PreviewRequest::scope>("scope"),
};
const base::RecordMember<ScopeRequest> kScope[] = {ledger_field<&ScopeRequest::scope>("scope")};
const base::RecordMember<PageRequest> kPage[] = {
    ledger_field<&PageRequest::scope>("scope"),
    ledger_field<&PageRequest::offset>("offset"),
    ledger_field<&PageRequest::limit>("limit"),
};
const base::RecordMember<PrepareRequest> kPrepare[] = {
    ledger_field<&PrepareRequest::scope>("scope"),
    ledger_field<&PrepareRequest::expected_revision>("expectedRevision"),
    ledger_field<&PrepareRequest::expected_fingerprint>("expectedFingerprint"),
};
const base::RecordMember<ImportRequest> kImport[] = {
    ledger_field<&ImportRequest::source_token>("sourceToken"),
    ledger_field<&ImportRequest::request>("request"),
};
const base::RecordMember<CancelRequest> kCancel[] = {
    ledger_field<&CancelRequest::scope>("scope"),
    ledger_field<&CancelRequest::command_id>("commandId"),
};
const base::RecordMember<SelfcheckFixtureRequest> kFixture[] = {
    ledger_field<&SelfcheckFixtureRequest::workspace>("workspace"),
    ledger_field<&SelfcheckFixtureRequest::extended>("extended"),
    ledger_defaulted<&SelfcheckFixtureRequest::questions>("questions"),
};
const base::RecordMember<SalesOverviewRequest> kOverview[] = {
    ledger_field<&SalesOverviewRequest::workspace>("workspace"),
    ledger_field<&SalesOverviewRequest::offset>("offset", base::MemberPresence::kDefaulted),
    ledger_field<&SalesOverviewRequest::limit>("limit", base::MemberPresence::kDefaulted),
    ledger_field<&SalesOverviewRequest::expected_revision>("expectedRevision", base::MemberPresence::kDefaulted),
};
const base::RecordMember<KreamHoldingsRequest> kHoldings[] = {
    ledger_field<&KreamHoldingsRequest::workspace>("workspace")};

const auto kWorkspaceSpec = ledger_spec("WorkspaceRequest", kWorkspace, kRequestPolicy);
const auto kSourceSpec = ledger_spec("SourceRequest", kSource, kRequestPolicy);
const auto kPreviewSpec = ledger_spec("PreviewRequest", kPreview, kRequestPolicy);
const auto kScopeSpec = ledger_spec("ScopeRequest", kScope, kRequestPolicy);
const auto kPageSpec = ledger_spec("PageRequest", kPage, kRequestPolicy);
const auto kPrepareSpec = ledger_spec("PrepareRequest", kPrepare, kRequestPolicy);
const auto kImportSpec = ledger_spec("ImportRequest", kImport, kRequestPolicy);
const auto kCancelSpec = ledger_spec("CancelRequest", kCancel, kRequestPolicy);
const auto kFixtureSpec = ledger_spec("SelfcheckFixtureRequest", kFixture, kRequestPolicy);
const auto kOverviewSpec = ledger_spec("SalesOverviewRequest", kOverview, kRequestPolicy);
const auto kHoldingsSpec = ledger_spec("KreamHoldingsRequest", kHoldings, kRequestPolicy);
}  // namespace

const base::RecordSpec<WorkspaceRequest>& LedgerRecord<WorkspaceRequest>::spec() { return kWorkspaceSpec; }
const base::RecordSpec<SourceRequest>& LedgerRecord<SourceRequest>::spec() { return kSourceSpec; }
const base::RecordSpec<PreviewRequest>& LedgerRecord<PreviewRequest>::spec() { return kPreviewSpec; }
const base::RecordSpec<ScopeRequest>& LedgerRecord<ScopeRequest>::spec() { return kScopeSpec; }
const base::RecordSpec<PageRequest>& LedgerRecord<PageRequest>::spec() { return kPageSpec; }
const base::RecordSpec<PrepareRequest>& LedgerRecord<PrepareRequest>::spec() { return kPrepareSpec; }
const base::RecordSpec<ImportRequest>& LedgerRecord<ImportRequest>::spec() { return kImportSpec; }
const base::RecordSpec<CancelRequest>& LedgerRecord<CancelRequest>::spec() { return kCancelSpec; }
const base::RecordSpec<SelfcheckFixtureRequest>& LedgerRecord<SelfcheckFixtureRequest>::spec() { return kFixtureSpec; }
const base::RecordSpec<SalesOverviewRequest>& LedgerRecord<SalesOverviewRequest>::spec() { return kOverviewSpec; }
const base::RecordSpec<KreamHoldingsRequest>& LedgerRecord<KreamHoldingsRequest>::spec() { return kHoldingsSpec; }

}  // namespace nivra::legacy

namespace nivra::app {

template <class T>
base::Result<T> legacy_request_read(std::string_view payload) {
  auto parsed = base::json_buffered_parse(payload, legacy::ledger_read_policy());
  if (!parsed) return std::unexpected(invalid_input());
  auto value = legacy::ledger_read_buffered<T>(base::json_buffered_last_wins(*parsed));
  if (!value) return std::unexpected(invalid_input());
  return std::move(*value);
}

template base::Result<WorkspaceRequest> legacy_request_read(std::string_view);
template base::Result<SourceRequest> legacy_request_read(std::string_view);
template base::Result<PreviewRequest> legacy_request_read(std::string_view);
template base::Result<ScopeRequest> legacy_request_read(std::string_view);
template base::Result<PageRequest> legacy_request_read(std::string_view);
template base::Result<PrepareRequest> legacy_request_read(std::string_view);
template base::Result<ImportRequest> legacy_request_read(std::string_view);
template base::Result<CancelRequest> legacy_request_read(std::string_view);
template base::Result<SelfcheckFixtureRequest> legacy_request_read(std::string_view);
template base::Result<SalesOverviewRequest> legacy_request_read(std::string_view);
template base::Result<KreamHoldingsRequest> legacy_request_read(std::string_view);
template base::Result<legacy::ApplyRequest> legacy_request_read(std::string_view);

}  // namespace nivra::app
