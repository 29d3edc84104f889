/*
 * Checks the application context the program carries: its single window, identity, updater
 * settings and icon. Most tests fetch it through generated_context(), which can fail, so each
 * asserts the result before reading it. The last goes through build_context_at_startup(), which
 * hands back the context itself.
 */
#include <gtest/gtest.h>

#include "app/context.h"

namespace {

TEST(GeneratedContext, DescribesTheOneMainWindow) {
  const auto context = orla::app::generated_context();
  ASSERT_TRUE(context) << context.error().message();
  ASSERT_EQ(context->windows.size(), 1u);
  const auto* main = context->window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "OrlaNet");
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->width, 1200);
  EXPECT_EQ(main->height, 820);
  EXPECT_EQ(main->min_width, 720);
  EXPECT_EQ(main->min_height, 540);
  EXPECT_FALSE(main->max_width);
  EXPECT_FALSE(main->max_height);
  EXPECT_FALSE(main->center);
  EXPECT_TRUE(main->visible && main->focus && main->resizable && main->decorations);
  // An unknown label gives a null pointer, so callers have to check the result before using it.
  EXPECT_EQ(context->window("other"), nullptr);
}

TEST(GeneratedContext, IdentityAndPlugins) {
  const auto context = orla::app::generated_context();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->identifier, "com.orlawarden.desktop");
  EXPECT_EQ(context->version, "0.5.26");
  EXPECT_EQ(context->package_version, (orla::app::SemVer{0, 5, 26}));
  ASSERT_EQ(context->plugins.size(), 1u);
  const auto& updater = context->plugins.at("updater");
  EXPECT_EQ(updater.at("windows"), (nlohmann::json{{"installMode", "passive"}}));
  ASSERT_TRUE(updater.at("endpoints").is_array());
  // Only the end of each address is compared, so the host may change without touching this test.
  for (const auto& e : updater.at("endpoints")) EXPECT_TRUE(e.get<std::string>().ends_with("/download/latest.json"));
}

TEST(GeneratedContext, DefaultWindowIconIs32By32Rgba) {
  const auto context = orla::app::generated_context();
  ASSERT_TRUE(context);
  const auto& icon = context->default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // Four bytes for each of the 32 * 32 pixels make 4096.
  EXPECT_EQ(icon.rgba.size(), 4096u);
  // The corners are transparent (a rounded square), the middle is opaque.
  EXPECT_EQ(icon.rgba[3], 0);
  // Row 16, column 16 is pixel 528; its alpha is the fourth byte, at index 528 * 4 + 3 = 2115.
  EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(GeneratedContext, BuiltOnTheStartUpThread) {
  const auto context = orla::app::build_context_at_startup();
  EXPECT_EQ(context.windows.size(), 1u);
}

}  // namespace
