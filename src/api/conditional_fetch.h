#pragma once
// The conditional configuration fetch of the post-connect refresh: one GET of a subscription path over the
// entry endpoints that sends back the entity tag of the configuration already stored, so that an unchanged
// configuration costs a 304 and no body. A single pass: nothing is excluded, no traffic counters are read.
//
// It never fails as a function: every failure is the Failed form, with the HTTP status (0 when no entry
// answered) that the caller needs for its uuid path fallback and its retries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/request.h"

namespace orla::api {

struct ConditionalFetchResult {
  struct Fresh {
    std::string body;  // as received (valid UTF-8: invalid bytes replaced); "{" after leading white space
    std::optional<std::string> etag;
  };
  struct NotModified {};
  struct Failed {
    std::uint32_t attempts = 0;
    TransportErrorKind kind = TransportErrorKind::Other;  // the reported class when no entry answered
    std::uint16_t status = 0;                             // 0 when no entry answered
  };

  std::variant<Fresh, NotModified, Failed> form;

  template <class Form>
  [[nodiscard]] const Form* as() const {
    return std::get_if<Form>(&form);
  }
};

// A tag is sent back only when it holds no control byte (a tab and bytes from 128 up pass); an empty tag is
// sent as an empty "if-none-match" header.
[[nodiscard]] bool sendable_entity_tag(std::string_view tag);

// One conditional GET of `path` (a path of subscription_path) over the entry endpoints of `api_base`. A fresh
// configuration's "x-orla-path-map" and "x-orla-line-roles" go to the path-measurement store on the way.
[[nodiscard]] ConditionalFetchResult fetch_config_for_refresh(ApiState& state, std::string_view api_base,
                                                              std::string_view path,
                                                              const std::optional<std::string>& known_tag);

}  // namespace orla::api
