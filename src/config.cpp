#include "config.h"

#include <string>
#include <utility>

#include "shell_info.h"

namespace kvshell {

std::optional<fw::RgbaImage> window_icon_from(const EmbeddedIcon& icon) {
  if (icon.rgba == nullptr || icon.width == 0 || icon.height == 0) return std::nullopt;
  const std::uint64_t expected = std::uint64_t{icon.width} * icon.height * 4;
  if (icon.size != expected) return std::nullopt;
  fw::RgbaImage image;
  image.rgba.assign(icon.rgba, icon.rgba + icon.size);
  image.width = icon.width;
  image.height = icon.height;
  return image;
}

fw::Config app_context(std::vector<fw::EmbeddedAsset> frontend) {
  fw::Config c;
  c.product_name = "Kolvastrend";
  c.version = std::string(kShellVersion);
  c.identifier = kAppIdentifier;
  c.frontend_dist = "../stub";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.plugins = {{"deep-link", R"({"desktop":{"schemes":["kolvastrend"]}})"}};
  // No windows: the setup step builds the main window itself. No policy, no prototype
  // freezing, no global script interface, no extra headers, no local-file protocol, and all
  // access tables empty, so no page may call any framework command.
  c.windows = {};
  c.csp = std::nullopt;
  c.freeze_prototype = false;
  c.with_global_script_interface = false;
  c.extra_headers = {};
  c.asset_protocol = false;
  c.access = fw::AccessRules{};

  auto semver = fw::parse_semver(kShellVersion);
  if (!semver) fw::panic("the built-in version is not a semantic version");
  c.package.name = c.product_name;
  c.package.version = *semver;
  c.package.authors = "ZEV";
  c.package.description =
      "Die Desktop-Ausgabe von Kolvastrend läuft seit Version 2.3.4 in einer Webview-Hülle, "
      "während das Spiel selbst reines HTML und JavaScript bleibt.";
  c.package.crate_name = "kolvastrend";

  c.frontend = std::move(frontend);
  c.default_window_icon = window_icon_from(embedded_window_icon());
  return c;
}

fw::Config create_context_thread_main(std::vector<fw::EmbeddedAsset> frontend) {
  return app_context(std::move(frontend));
}

}  // namespace kvshell
