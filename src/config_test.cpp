/*
 * Tests that app_context builds the expected configuration record. The embedded front end must
 * decode to the placeholder page found on disk, and the fixed product, plugin and lock-down
 * entries must be set. The embedded window icon must decode to 32 by 32 pixels, and
 * window_icon_from must reject icon data whose byte count does not match its size. The body of the
 * configuration thread must give the same record.
 */
#include "config.h"

#include <gtest/gtest.h>

#include "shell_test_support.h"

namespace kvshell {
namespace {

// The literal is split after the two escaped bytes because a \x escape takes in every hex digit
// that follows it, and the next letter is one.
const std::string kStubPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Kolvastrend</title>"
    "<!-- Platzhalter: das Spiel wird \xc3\xbc" "ber kvgame:// aus dem Spielordner geladen -->\n";

TEST(ConfigRecord, EmbeddedFrontEndIsTheCompressedPlaceholderPage) {
  const fw::Config c = app_context(embedded_frontend());
  ASSERT_EQ(c.frontend.size(), 1u);
  EXPECT_EQ(c.frontend[0].path, "/index.html");
  // The stored bytes are fewer than the page's, so the asset is held compressed and asset()
  // returns it decoded.
  EXPECT_LT(c.frontend[0].brotli_bytes.size(), kStubPage.size());
  auto page = c.asset("/index.html");
  ASSERT_TRUE(page.ok()) << page.message();
  // Pins the exact length, so any edit to the page must update this test along with kStubPage.
  EXPECT_EQ(page.value().size(), 144u);
  EXPECT_EQ(page.value(), kStubPage);
  // KV_SOURCE_DIR must be defined by the build; this ties the embedded copy to the page in the
  // source tree.
  EXPECT_EQ(page.value(), shell_testing::read_file(KV_SOURCE_DIR "/stub/index.html"));
  EXPECT_FALSE(c.asset("/other.html").ok());
}

TEST(ConfigRecord, ConstantEntries) {
  const fw::Config c = app_context({});
  EXPECT_EQ(c.product_name, "Kolvastrend");
  EXPECT_EQ(c.version, "3.0.0");
  EXPECT_EQ(c.identifier, "de.zev.kolvastrend");
  EXPECT_EQ(c.frontend_dist, "../stub");
  EXPECT_EQ(c.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  ASSERT_EQ(c.plugins.size(), 1u);
  EXPECT_EQ(c.plugins.at("deep-link"), R"({"desktop":{"schemes":["kolvastrend"]}})");
  EXPECT_EQ(c.deep_link_schemes(), std::vector<std::string>{"kolvastrend"});
  EXPECT_TRUE(c.windows.empty());
  EXPECT_FALSE(c.csp.has_value());
  EXPECT_FALSE(c.freeze_prototype);
  EXPECT_FALSE(c.with_global_script_interface);
  EXPECT_TRUE(c.extra_headers.empty());
  EXPECT_FALSE(c.asset_protocol);
  EXPECT_TRUE(c.access.allowed_commands.empty());
  EXPECT_TRUE(c.access.denied_commands.empty());
  EXPECT_TRUE(c.access.command_scopes.empty());
  EXPECT_TRUE(c.access.global_scopes.empty());

  EXPECT_EQ(c.package.name, "Kolvastrend");
  EXPECT_EQ(c.package.version.major, 3u);
  EXPECT_EQ(c.package.version.minor, 0u);
  EXPECT_EQ(c.package.version.patch, 0u);
  EXPECT_EQ(c.package.version.pre, "");
  EXPECT_EQ(c.package.version.build, "");
  EXPECT_EQ(c.package.authors, "ZEV");
  EXPECT_NE(c.package.description.find("2.3.4"), std::string::npos);
  EXPECT_EQ(c.package.crate_name, "kolvastrend");
}

TEST(ConfigRecord, DefaultWindowIconIsTheEmbeddedIcon) {
  const fw::Config c = app_context({});
  ASSERT_TRUE(c.default_window_icon.has_value());
  const fw::RgbaImage& icon = *c.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
  bool opaque = false;
  // Starts at index 3 and steps by 4, so it reads only the alpha byte of each RGBA pixel.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) opaque = opaque || icon.rgba[i] == 255;
  EXPECT_TRUE(opaque) << "the icon has no opaque pixel: decoded wrongly?";
}

TEST(ConfigRecord, UnusableIconDataGivesNoIcon) {
  const unsigned char px[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    const char* name;
    EmbeddedIcon icon;
    bool usable;
  };
  // Sizes are checked against width * height * 4: "too many bytes" has 16 where 1 * 2 * 4 = 8. The
  // zero-size cases are refused before that product is compared.
  const Case cases[] = {
      {"2x2", {px, 16, 2, 2}, true},
      {"no pixels", {nullptr, 0, 2, 2}, false},
      {"zero width", {px, 0, 0, 2}, false},
      {"zero height", {px, 0, 2, 0}, false},
      {"too few bytes", {px, 12, 2, 2}, false},
      {"too many bytes", {px, 16, 1, 2}, false},
  };
  for (const auto& c : cases) {
    auto image = window_icon_from(c.icon);
    EXPECT_EQ(image.has_value(), c.usable) << c.name;
    if (image) {
      // The one usable case must copy all 16 bytes unchanged.
      EXPECT_EQ(image->rgba, std::vector<std::uint8_t>(px, px + 16)) << c.name;
    }
  }
}

TEST(ConfigRecord, ContextThreadBodyBuildsTheSameRecord) {
  const fw::Config c = create_context_thread_main(embedded_frontend());
  EXPECT_EQ(c.identifier, kAppIdentifier);
  EXPECT_EQ(c.frontend.size(), 1u);
}

}  // namespace
}  // namespace kvshell
