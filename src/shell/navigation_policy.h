#pragma once
// What the main window's web view may show. The top level only ever shows the program's own pages; frames
// inside them (the service's site pages) load their https content. An address that leaves the program goes
// to the desktop's browser under the rules of "plugin:shell|open", or nowhere.
#include <string>
#include <string_view>

namespace orla::shell {

// The program's own origin, as WebKit writes its addresses.
inline constexpr std::string_view kOwnOrigin = "orla://localhost";

[[nodiscard]] bool is_own_page(std::string_view uri);

// The decision for a navigation of any frame of the view. WebKit's navigation policy does not say which frame
// is navigating, so an https address is let through to the frames only: the view's top-level content rule
// (below) blocks it at the top before any request is made.
enum class Navigation {
  Load,             // one of the program's own pages
  LoadInFrameOnly,  // an https page: a frame may show it, the top level never does
  OpenExternally,   // an address the desktop opens (mail)
  Refuse,
};
[[nodiscard]] Navigation navigation_for(std::string_view uri);

// A request for a new window never creates a view: the address goes to the desktop's browser, or nowhere.
[[nodiscard]] bool new_window_opens_externally(std::string_view uri);

// A WebKit content rule list that blocks every top-level document outside the program's own origin. It acts in
// the web process before the request is sent, so an https address held at the top never reaches the network.
[[nodiscard]] std::string top_level_content_rules();

// The address as a log line may show it: scheme, host and path, without user information, query or fragment
// (a site page's address carries the sign-in hand-over in its fragment).
[[nodiscard]] std::string loggable_uri(std::string_view uri);

}  // namespace orla::shell
