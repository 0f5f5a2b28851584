#pragma once
// The one JSON string form every writer and digest uses: only '"', '\\' and
// control characters are escaped (\b \f \n \r \t, else \u00xx in lower case);
// '/', U+007F and all other UTF-8 text are written as they are.
#include <string>
#include <string_view>

#include "nivra-base/byte_sink.hpp"

namespace nivra::base {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool utf8_valid(std::string_view text);

// Writes `text` as a quoted JSON string. Returns false, having written nothing,
// when `text` is not valid UTF-8 or when the sink refuses the piece.
bool json_write_string(ByteSink& sink, std::string_view text);

// Convenience form: the quoted string, or empty when `text` is not valid UTF-8.
std::string json_quote(std::string_view text);

}  // namespace nivra::base
