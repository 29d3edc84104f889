// The start-up choice of the web view's compositing: renderer names, the decision over a graphics stack with
// its override, and the reading of render nodes from a device and a sysfs tree laid out in a folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/graphics_stack.h"
#include "support/case_names.h"
#include "support/test_server.h"

namespace orla::platform {
namespace {

namespace fs = std::filesystem;
using test::CaseName;

struct RendererCase {
  const char* name;
  const char* renderer;
  bool software;
};

class Renderer : public ::testing::TestWithParam<RendererCase> {};

TEST_P(Renderer, IsSoftwareOrNot) {
  EXPECT_EQ(is_software_renderer(GetParam().renderer), GetParam().software) << GetParam().renderer;
}

// Matching ignores case (LLVMPIPE) and finds the name inside a longer string. The AMD row guards
// against a match that is too wide: its text contains "LLVM 15.0.6" because the hardware driver
// uses that compiler, yet it is not software. An empty name counts as not software, so an unknown
// renderer is not held against the machine; the NodeOfUnknownDriver choice below agrees with that.
INSTANTIATE_TEST_SUITE_P(
    Table, Renderer,
    ::testing::Values(RendererCase{"Llvmpipe", "llvmpipe (LLVM 15.0.6, 256 bits)", true},
                      RendererCase{"Softpipe", "softpipe", true}, RendererCase{"Swrast", "swrast", true},
                      RendererCase{"KmsSwrast", "kms_swrast", true},
                      RendererCase{"ClassicSwrast", "Software Rasterizer", true},
                      RendererCase{"Lavapipe", "llvmpipe (LLVM 15.0.6, 256 bits) lavapipe", true},
                      RendererCase{"VirtualGem", "vgem", true}, RendererCase{"VirtualKms", "vkms", true},
                      RendererCase{"UpperCase", "LLVMPIPE", true},
                      RendererCase{"Intel", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
                      RendererCase{"Amd", "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)", false},
                      RendererCase{"Nvidia", "NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
                      RendererCase{"Virgl", "virgl (Mesa 22.3.6)", false}, RendererCase{"I915", "i915", false},
                      RendererCase{"Unknown", "", false}),
    CaseName{});

// One decision: the stack as read from the system, the text of the override (empty when there is
// none) and the compositing that must come out.
struct ChoiceCase {
  const char* name;
  GraphicsStack stack;
  const char* override_value;
  Compositing expected;
};

class Choice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(Choice, Decides) {
  const ChoiceCase& c = GetParam();
  const CompositingChoice choice = choose_compositing(c.stack, c.override_value);
  EXPECT_EQ(choice.compositing, c.expected) << choice.reason;
  // The reason is part of the result, so it must be filled in for the plain decisions as well as
  // for the overridden ones.
  EXPECT_FALSE(choice.reason.empty());
}

// The first member lists one driver name per usable render node; the second is the renderer forced
// through the environment, empty when nothing is forced.
const GraphicsStack kNoNode{};
const GraphicsStack kGpu{{"i915"}, ""};
const GraphicsStack kVirtualOnly{{"vgem", "vkms"}, ""};
const GraphicsStack kVirtualAndGpu{{"vgem", "amdgpu"}, ""};
// One node whose driver could not be read. The list holds one empty name, which differs from
// kNoNode's empty list: the first leads to the default, the second to kOff.
const GraphicsStack kUnreadableDriver{{""}, ""};
const GraphicsStack kGpuForcedSoftware{{"i915"}, "swrast"};
const GraphicsStack kGpuGalliumLlvmpipe{{"amdgpu"}, "llvmpipe"};
const GraphicsStack kGpuGalliumHardware{{"amdgpu"}, "radeonsi"};

// With no valid override, compositing is off when a software renderer is forced or when no node
// has a driver that may be hardware. For {"vgem", "amdgpu"} the second name is enough to keep the
// default, while {"vgem", "vkms"} has none. A forced name counts only if it is software:
// "radeonsi" changes nothing. The values "on" and "off" beat both rules. They are matched by exact
// case, so "ON" is ignored and the empty stack still gives kOff.
INSTANTIATE_TEST_SUITE_P(
    Table, Choice,
    ::testing::Values(ChoiceCase{"NoRenderNode", kNoNode, "", Compositing::kOff},
                      ChoiceCase{"GpuNode", kGpu, "", Compositing::kWebKitDefault},
                      ChoiceCase{"VirtualNodesOnly", kVirtualOnly, "", Compositing::kOff},
                      ChoiceCase{"AGpuBesideAVirtualNode", kVirtualAndGpu, "", Compositing::kWebKitDefault},
                      ChoiceCase{"NodeOfUnknownDriver", kUnreadableDriver, "", Compositing::kWebKitDefault},
                      ChoiceCase{"SoftwareForcedOnAGpu", kGpuForcedSoftware, "", Compositing::kOff},
                      ChoiceCase{"GalliumLlvmpipeOnAGpu", kGpuGalliumLlvmpipe, "", Compositing::kOff},
                      ChoiceCase{"GalliumHardwareDriver", kGpuGalliumHardware, "", Compositing::kWebKitDefault},
                      ChoiceCase{"AutoIsTheDecision", kNoNode, "auto", Compositing::kOff},
                      ChoiceCase{"OverrideOnWinsOverNoNode", kNoNode, "on", Compositing::kWebKitDefault},
                      ChoiceCase{"OverrideOnWinsOverForcedSoftware", kGpuForcedSoftware, "on",
                                 Compositing::kWebKitDefault},
                      ChoiceCase{"OverrideOffWinsOverAGpu", kGpu, "off", Compositing::kOff},
                      ChoiceCase{"UnknownOverrideIgnoredOnAGpu", kGpu, "yes", Compositing::kWebKitDefault},
                      ChoiceCase{"UnknownOverrideIgnoredWithoutANode", kNoNode, "ON", Compositing::kOff}),
    CaseName{});

// The parameterised cases above register under Table/Choice, so this plain test can use the suite
// name Choice without clashing with their fixture.
TEST(Choice, SaysWhenAnOverrideIsIgnored) {
  // The message must repeat the variable and the rejected value, so that a mistyped setting can be
  // found from the reason alone. An empty override is no mistake and goes unmentioned.
  EXPECT_NE(choose_compositing(kGpu, "1").reason.find("ORLA_COMPOSITING=1 ignored"), std::string::npos);
  EXPECT_EQ(choose_compositing(kGpu, "").reason.find("ignored"), std::string::npos);
}

// A /dev/dri and a /sys/class/drm laid out in a folder: render nodes (plain files standing in for the
// devices) with the driver link sysfs gives each.
class RenderNodes : public ::testing::Test {
 protected:
  // Permissions come last because a file created without them could not be opened for the write. A
  // null driver leaves out the sysfs entry, which gives a node whose driver cannot be read.
  void node(const std::string& name, const char* driver,
            fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(paths.dev_dri / name).put('\0');
    fs::permissions(paths.dev_dri / name, perms);
    if (driver == nullptr) return;
    fs::create_directories(paths.sys_drm / name / "device");
    // The link dangles: no bus/pci/drivers folder is made in the temporary tree. The driver name
    // can therefore come only from the last part of the link's text, and code that needed the
    // target to exist would fail here.
    fs::create_symlink(fs::path("../../../bus/pci/drivers") / driver, paths.sys_drm / name / "device" / "driver");
  }

  test::TempDir dir;
  // Built from dir, so it must stay declared after it: members are initialised in order of
  // declaration.
  GraphicsPaths paths{dir.path() / "dev-dri", dir.path() / "sys-drm"};
  // read_graphics_stack() also looks at these two variables. Clearing them for the fixture's
  // lifetime keeps the settings of the machine running the tests out of forced_renderer.
  test::ScopedEnv no_forced_software{"LIBGL_ALWAYS_SOFTWARE", std::nullopt};
  test::ScopedEnv no_gallium{"GALLIUM_DRIVER", std::nullopt};

  void SetUp() override {
    fs::create_directories(paths.dev_dri);
    fs::create_directories(paths.sys_drm);
  }
};

// The nodes are created out of order, 129 before 128, so the expected list shows sorting by name
// rather than the folder's own order. A node without a driver link stays in the list as an empty
// string instead of being dropped.
TEST_F(RenderNodes, ReadsEachOpenableNodesDriverInOrder) {
  node("renderD129", "amdgpu");
  node("renderD128", "i915");
  node("card0", "i915");  // a primary node, not a render node
  node("renderD130", nullptr);
  const GraphicsStack stack = read_graphics_stack(paths);
  EXPECT_EQ(stack.render_node_drivers, (std::vector<std::string>{"i915", "amdgpu", ""}));
  EXPECT_EQ(stack.forced_renderer, "");
}

TEST_F(RenderNodes, ANodeThisUserCannotOpenIsNoGpu) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every node: the permission check cannot be seen";
  // An unopenable node must vanish from the list. Kept as an empty name it would count as an
  // unknown driver, and the choice below would be the default instead of kOff.
  node("renderD128", "i915", fs::perms::none);
  EXPECT_TRUE(read_graphics_stack(paths).render_node_drivers.empty());
  EXPECT_EQ(choose_compositing(read_graphics_stack(paths), "").compositing, Compositing::kOff);
}

TEST_F(RenderNodes, NoDeviceFolderIsNoGpu) {
  // A missing folder reads as an empty list, not as an exception, so start-up can go on to the
  // same decision as for a machine without nodes.
  const GraphicsStack stack = read_graphics_stack({dir.path() / "missing", paths.sys_drm});
  EXPECT_TRUE(stack.render_node_drivers.empty());
}

TEST_F(RenderNodes, ReadsTheRendererTheEnvironmentForces) {
  {
    test::ScopedEnv gallium("GALLIUM_DRIVER", "llvmpipe");
    EXPECT_EQ(read_graphics_stack(paths).forced_renderer, "llvmpipe");
    // Both variables are set at this point, and LIBGL_ALWAYS_SOFTWARE takes precedence: the result
    // changes from llvmpipe to swrast.
    test::ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", "1");
    EXPECT_EQ(read_graphics_stack(paths).forced_renderer, "swrast");
  }
  // The value matters, not mere presence: "0" forces nothing. GALLIUM_DRIVER is absent again
  // because its scope has ended.
  test::ScopedEnv software_off("LIBGL_ALWAYS_SOFTWARE", "0");
  EXPECT_EQ(read_graphics_stack(paths).forced_renderer, "");
}

}  // namespace
}  // namespace orla::platform
