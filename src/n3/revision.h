#pragma once
// Configuration revisions: the service names a configuration by a short hash of its exact text.
#include <string>
#include <string_view>

namespace orla::n3 {

// The first 16 bytes of the SHA-256 digest of the text's bytes as 32 lowercase hexadecimal digits. The text
// is hashed as received: white space counts.
[[nodiscard]] std::string config_revision_hash(std::string_view text);

}  // namespace orla::n3
