#pragma once
// UTF-8 checks on raw input lines.

#include <string_view>

namespace quorvel::json {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Whether `text` (valid UTF-8) holds only characters with the Unicode White_Space property.
bool is_unicode_white_space_only(std::string_view text);

}  // namespace quorvel::json
