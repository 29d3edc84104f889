/*
 * Decides whether the web view keeps WebKit's compositing policy or draws without it. The machine
 * is read first, as driver names of the render nodes plus any renderer forced by the environment;
 * the decision itself then works on that plain data and the override value, so it can be run on
 * made-up input. The first rule that matches wins: override, forced renderer, no node, only
 * software nodes, and otherwise WebKit's default.
 */
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/graphics_stack.h"

namespace orla::platform {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A variable set to a value Mesa reads as true.
bool truthy(const char* value) {
  if (value == nullptr) return false;
  const std::string v = lower(value);
  // Any other text counts as true, so "1", "yes" and "2" all do; an empty value counts as false.
  return !v.empty() && v != "0" && v != "false" && v != "no" && v != "off";
}

}  // namespace

bool is_software_renderer(std::string_view name) {
  // Mesa's rasterisers, its KMS fallback, the Vulkan one, and kernel drivers of virtual devices without a GPU
  // behind them (Mesa draws on them through llvmpipe).
  constexpr std::array<std::string_view, 7> kSoftware = {
      "llvmpipe", "softpipe", "swrast", "lavapipe", "vgem", "software rasterizer", "vkms"};
  const std::string text = lower(name);
  // A substring match after lowering the case: "llvmpipe (LLVM 15.0.6, 256 bits)" matches through
  // "llvmpipe". An empty name matches nothing and so counts as hardware.
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

CompositingChoice choose_compositing(const GraphicsStack& stack, std::string_view override_value) {
  std::string ignored;
  if (override_value == "on") {
    return {Compositing::kWebKitDefault, fmt::format("{}=on", kCompositingVariable)};
  }
  if (override_value == "off") return {Compositing::kOff, fmt::format("{}=off", kCompositingVariable)};
  // An unknown override does not end the decision; the note is appended to whichever reason the
  // rules below produce.
  if (!override_value.empty() && override_value != "auto") {
    ignored = fmt::format(" ({}={} ignored: not on, off or auto)", kCompositingVariable, override_value);
  }

  // A forced renderer that is not a software one, such as "iris", decides nothing here and leaves
  // the choice to the render nodes.
  if (!stack.forced_renderer.empty() && is_software_renderer(stack.forced_renderer)) {
    return {Compositing::kOff, fmt::format("the environment forces Mesa's {}{}", stack.forced_renderer, ignored)};
  }
  if (stack.render_node_drivers.empty()) {
    return {Compositing::kOff, "no DRI render node: GL draws with a software rasteriser" + ignored};
  }
  // One node that is not software is enough to keep the default: {"vgem", "i915"} passes on,
  // {"vgem", "vkms"} stops here. all_of is true for an empty list, so the check for no nodes has
  // to come first.
  if (std::all_of(stack.render_node_drivers.begin(), stack.render_node_drivers.end(),
                  [](const std::string& driver) { return is_software_renderer(driver); })) {
    return {Compositing::kOff, fmt::format("render nodes of virtual devices only ({}){}",
                                           fmt::join(stack.render_node_drivers, ", "), ignored)};
  }
  return {Compositing::kWebKitDefault,
          fmt::format("GPU render node ({}){}", fmt::join(stack.render_node_drivers, ", "), ignored)};
}

GraphicsStack read_graphics_stack(const GraphicsPaths& paths) {
  GraphicsStack stack;
  std::error_code ec;
  std::vector<fs::path> nodes;
  // The error_code overloads keep a missing or unreadable directory from throwing; the loop just
  // ends, and no nodes found leads to compositing off.
  for (fs::directory_iterator it(paths.dev_dri, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) nodes.push_back(it->path());
  }
  // Directory order is unspecified; sorting keeps the driver list in the logged reason stable
  // between runs.
  std::sort(nodes.begin(), nodes.end());
  for (const fs::path& node : nodes) {
    std::error_code link_ec;
    const fs::path driver = fs::read_symlink(paths.sys_drm / node.filename() / "device" / "driver", link_ec);
    // An unreadable link still adds an empty entry, so the node is counted and treated as a
    // possible GPU rather than as missing.
    stack.render_node_drivers.push_back(link_ec ? std::string() : driver.filename().string());
  }

  if (truthy(std::getenv("LIBGL_ALWAYS_SOFTWARE"))) {
    // LIBGL_ALWAYS_SOFTWARE takes precedence: when it is true, GALLIUM_DRIVER is not looked at.
    stack.forced_renderer = "swrast";
  } else if (const char* gallium = std::getenv("GALLIUM_DRIVER"); gallium != nullptr) {
    stack.forced_renderer = gallium;
  }
  return stack;
}

CompositingChoice choose_compositing_here() {
  const char* value = std::getenv(kCompositingVariable);
  return choose_compositing(read_graphics_stack(), value != nullptr ? value : "");
}

}  // namespace orla::platform
