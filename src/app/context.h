#pragma once
// The program's constant description of itself, built once at start-up before the shell exists: identity,
// the one window, the plug-in configuration, the default window
// icon and the package information. Read-only once built, except for the updater's endpoints, which start-up
// adjusts once before the shell reads them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/log.h"

namespace orla::app {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool center = false;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// A 32×32 RGBA image (rows from the top, 4 bytes a pixel), borrowed from the program's data.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  std::string version;
  SemVer package_version;
  std::vector<WindowConfig> windows;
  std::string development_url;
  // Plug-in name -> configuration; only "updater" has an entry.
  nlohmann::json plugins;
  Icon default_window_icon;

  // The window record labelled `label`, or none.
  [[nodiscard]] const WindowConfig* window(std::string_view label) const;
};

// Builds the context from the build's constants; fails only when a constant does not parse.
[[nodiscard]] Result<AppContext> generated_context();

// Start-up step 3: builds the context on a thread of its own with an 8 MiB stack and waits for it. A thread
// that cannot be made stops the program with "unable to create thread with 8MiB stack"; a failed build
// writes its reason to standard error and exits with code 101.
[[nodiscard]] AppContext build_context_at_startup();

// Start-up steps 1 to 4 in order: logging, the legacy data move, the context, the updater's endpoints.
[[nodiscard]] AppContext start_up(log::Sink sink);

}  // namespace orla::app
