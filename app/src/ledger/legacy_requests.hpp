#pragma once
// The request records of the ledger commands, read from the command's payload. The
// payload is taken as a parsed value in which a repeated member keeps its last value;
// each record then refuses unknown and missing members, a wrong JSON type and a
// number with a fraction or exponent. Any refusal is INVALID_INPUT "입력값을 확인해
// 주세요.".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-base/error.hpp"
#include "nivra-legacy/import_records.hpp"
#include "nivra-legacy/scope.hpp"

namespace nivra::app {

struct WorkspaceRequest {
  std::string workspace;
};
struct SourceRequest {
  std::string workspace;
  std::string source_token;
};
struct PreviewRequest {
  std::string source_token;
  legacy::LegacyScope scope;
};
struct ScopeRequest {
  legacy::LegacyScope scope;
};
struct PageRequest {
  legacy::LegacyScope scope;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};
struct PrepareRequest {
  legacy::LegacyScope scope;
  std::int64_t expected_revision = 0;
  std::string expected_fingerprint;
};
struct ImportRequest {
  std::string source_token;
  legacy::ApplyRequest request;
};
struct CancelRequest {
  legacy::LegacyScope scope;
  std::string command_id;
};
struct SelfcheckFixtureRequest {
  std::string workspace;
  bool extended = false;
  bool questions = false;  // may be left out
};
struct SalesOverviewRequest {
  std::string workspace;
  std::uint64_t offset = 0;                       // may be left out
  std::uint64_t limit = 25;                       // may be left out
  std::optional<std::int64_t> expected_revision;  // may be left out or null
};
struct KreamHoldingsRequest {
  std::string workspace;
};

// Reads the payload (compact JSON, "null" when the call had none) as `T`.
template <class T>
base::Result<T> legacy_request_read(std::string_view payload);

}  // namespace nivra::app

namespace nivra::legacy {
NIVRA_LEDGER_RECORD(app::WorkspaceRequest);
NIVRA_LEDGER_RECORD(app::SourceRequest);
NIVRA_LEDGER_RECORD(app::PreviewRequest);
NIVRA_LEDGER_RECORD(app::ScopeRequest);
NIVRA_LEDGER_RECORD(app::PageRequest);
NIVRA_LEDGER_RECORD(app::PrepareRequest);
NIVRA_LEDGER_RECORD(app::ImportRequest);
NIVRA_LEDGER_RECORD(app::CancelRequest);
NIVRA_LEDGER_RECORD(app::SelfcheckFixtureRequest);
NIVRA_LEDGER_RECORD(app::SalesOverviewRequest);
NIVRA_LEDGER_RECORD(app::KreamHoldingsRequest);
}  // namespace nivra::legacy
