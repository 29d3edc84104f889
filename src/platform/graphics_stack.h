#pragma once
// What the machine's graphics stack offers the window's web view, read once at start-up. WebKit's
// accelerated compositing pays off on a GPU; on a software rasteriser (Mesa's llvmpipe, softpipe, swrast) it
// repaints the whole window through the processor for every small change and compiles shaders before the
// first frame, so there the web view draws without it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orla::platform {

// The variable that overrides the choice: "on" keeps WebKit's own policy, "off" turns accelerated
// compositing off, "auto" (or unset) decides from the graphics stack.
inline constexpr char kCompositingVariable[] = "ORLA_COMPOSITING";

enum class Compositing {
  kWebKitDefault,  // WebKit's own policy: accelerated compositing where the GPU allows it
  kOff,            // never: the page is drawn without compositing layers
};

struct GraphicsStack {
  // The kernel driver of each DRM render node this user may open ("i915", "amdgpu", "vgem", …; empty where it
  // cannot be read). No node means GL has nothing but a software rasteriser.
  std::vector<std::string> render_node_drivers;
  // The renderer the environment forces on Mesa: "swrast" for LIBGL_ALWAYS_SOFTWARE, else GALLIUM_DRIVER's
  // value; empty when nothing is forced.
  std::string forced_renderer;
};

struct CompositingChoice {
  Compositing compositing = Compositing::kWebKitDefault;
  std::string reason;  // one line for the log
};

// A GL renderer string ("llvmpipe (LLVM 15.0.6, 256 bits)", "Mesa Intel(R) UHD Graphics 620"), a Mesa driver
// name or a kernel DRM driver name that draws on the processor.
[[nodiscard]] bool is_software_renderer(std::string_view name);

// The choice for `stack` under the override's value (`override_value`, empty when unset). An override other
// than "on", "off" or "auto" is ignored, and the reason says so.
[[nodiscard]] CompositingChoice choose_compositing(const GraphicsStack& stack, std::string_view override_value);

struct GraphicsPaths {
  std::filesystem::path dev_dri = "/dev/dri";
  std::filesystem::path sys_drm = "/sys/class/drm";
};

// This machine's stack: the render nodes under `paths.dev_dri` this user can open, each one's driver from
// `paths.sys_drm`, and the Mesa variables of the environment.
[[nodiscard]] GraphicsStack read_graphics_stack(const GraphicsPaths& paths = {});

// The choice for this machine under this process's environment.
[[nodiscard]] CompositingChoice choose_compositing_here();

}  // namespace orla::platform
