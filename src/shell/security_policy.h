#pragma once
#include <string_view>

namespace orla::shell {

// The content security policy of the interface's pages: scripts and fonts only from the interface itself,
// inline styles, any local port over HTTP and WebSocket (the core's control API), images from HTTPS and data
// URLs, frames of HTTPS pages (the site pages).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' http://127.0.0.1:* "
    "http://localhost:* ws://127.0.0.1:* ws://localhost:*; img-src 'self' data: https:; font-src 'self' data:; "
    "frame-src 'self' https:";

}  // namespace orla::shell
