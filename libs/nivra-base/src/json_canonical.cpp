#include "nivra-base/json_canonical.hpp"

#include <nlohmann/json.hpp>

#include "nivra-base/json_tree.hpp"

namespace nivra::base {

bool ComparingSink::put(std::string_view bytes) {
  if (differs_ || bytes.size() > expected_.size() - pos_ ||
      expected_.compare(pos_, bytes.size(), bytes) != 0) {
    differs_ = true;
    return false;
  }
  pos_ += bytes.size();
  return true;
}

CanonicalStatus json_tree_canonical(std::string_view stored, bool pretty) {
  auto tree = json_tree_parse(stored);
  if (!tree) return CanonicalStatus::kInvalid;
  ComparingSink sink(stored);
  JsonWriter writer(sink, pretty ? JsonLayout::kPretty : JsonLayout::kCompact);
  if (!json_tree_write(writer, *tree)) return CanonicalStatus::kNotCanonical;
  if (pretty && !sink.put("\n")) return CanonicalStatus::kNotCanonical;
  return sink.equal() ? CanonicalStatus::kEqual : CanonicalStatus::kNotCanonical;
}

}  // namespace nivra::base
