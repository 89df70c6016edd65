#pragma once
// The relay access token as the page hands it over: pasted text, so white space around it
// and padding at its end are forgiven; inside, it must be canonical base64url. The token
// is a secret: callers wipe the text after this and never put it in an error or a log.
#include <optional>
#include <string_view>

#include "util/bytes.hpp"

namespace brindlex::commands {

// Trims Unicode White_Space from both ends, drops every trailing '=', then decodes
// strictly (url-safe alphabet only, no length that leaves 1 over 4, zero unused bits).
// Only white space and '=' give an empty token. None when it does not decode.
std::optional<vantor::SecretBytes> decode_relay_token(std::string_view text);

}  // namespace brindlex::commands
