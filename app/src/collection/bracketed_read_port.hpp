#pragma once
// The collection engine's reads of the real marketplace: the cookie-bracketed list and
// detail reads of the signed-in browser in the collection's credential mode.
#include <functional>
#include <optional>
#include <string>

#include "collection/collection_engine.hpp"
#include "market_read/bracketed_read.hpp"

namespace nivra::app {

class BracketedReadPort final : public CollectionReadPort {
 public:
  // `read` and `last_failure` (the step context's record of the last failed read) must
  // outlive the port; `identity` takes a rotation's renewed credential in place.
  // `judge` turns a failed read into the run's collection code (empty: the failure's
  // own code, CHROME_CANCELLED as COLLECTION_CANCELLED).
  using Judge = std::function<std::string(const ReadFailure&)>;
  BracketedReadPort(BracketedRead& read, ReadIdentity identity, std::optional<ReadFailureFacts>& last_failure,
                    Judge judge = {})
      : read_(read), identity_(std::move(identity)), last_failure_(last_failure), judge_(std::move(judge)) {}

  base::Result<market::KreamListPage> list(std::uint8_t category, const std::optional<std::string>& cursor) override;
  base::Result<DetailReply> detail(std::string_view row_id) override;

  const CookieRotationCounts& rotations() const { return counts_; }
  const ReadIdentity& identity() const { return identity_; }

 private:
  base::Status failed(const ReadFailure& failure);

  BracketedRead& read_;
  ReadIdentity identity_;
  CookieRotationCounts counts_;
  std::optional<ReadFailureFacts>& last_failure_;
  Judge judge_;
};

}  // namespace nivra::app
