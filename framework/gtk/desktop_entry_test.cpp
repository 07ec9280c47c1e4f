/*
 * Round-trips desktop_entry_text through GLib. read_back loads the text as a key file and expands
 * the Exec field codes. It then splits Exec as GIO does when it launches the entry. The tests
 * compare the resulting argv with the executable path and URL, and compare the name, MimeType and
 * NoDisplay with what was written.
 */
#include "desktop_entry.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

namespace fw::gtk {
namespace {

// Reads the entry back the way GIO launches it: the key file's string value, the field codes
// expanded (%u -> the URL, %% -> %), then the shell-style quoting of Exec.
struct ReadBack {
  std::string name;
  std::vector<std::string> argv;
  std::string mime;
  bool no_display = false;
};

// When the text fails to load as a key file, this records a test failure and returns an empty
// ReadBack, so a caller's check of the argv size then fails too.
ReadBack read_back(const std::string& text, const std::string& url) {
  ReadBack out;
  GKeyFile* kf = g_key_file_new();
  GError* error = nullptr;
  if (!g_key_file_load_from_data(kf, text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    g_key_file_free(kf);
    return out;
  }
  gchar* name = g_key_file_get_string(kf, "Desktop Entry", "Name", nullptr);
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  gchar* mime = g_key_file_get_string(kf, "Desktop Entry", "MimeType", nullptr);
  // A missing or unreadable NoDisplay key reads as false here.
  out.no_display = g_key_file_get_boolean(kf, "Desktop Entry", "NoDisplay", nullptr);
  out.name = name ? name : "";
  out.mime = mime ? mime : "";
  std::string expanded;
  // "%%" is tested before "%u". Reading p[1] is safe even when '%' is the last character, because
  // it then reads the terminating NUL.
  for (const char* p = exec ? exec : ""; *p; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      expanded += '%';
      ++p;
    } else if (p[0] == '%' && p[1] == 'u') {
      // The URL is shell-quoted, so the "$HOME" and "&" in the test URL stay literal when the
      // command line is parsed.
      gchar* quoted = g_shell_quote(url.c_str());
      expanded += quoted;
      g_free(quoted);
      ++p;
    } else {
      expanded += *p;
    }
  }
  gchar** argv = nullptr;
  // `error` is still null here, because the only path that sets it has already returned.
  if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, &error)) {
    for (gchar** a = argv; *a; ++a) out.argv.emplace_back(*a);
    g_strfreev(argv);
  } else {
    ADD_FAILURE() << error->message << " in " << expanded;
    g_error_free(error);
  }
  g_free(name);
  g_free(exec);
  g_free(mime);
  g_key_file_free(kf);
  return out;
}

// Each path holds characters that are special to Exec quoting, to field codes or to the key-file
// format: a space, quotes, a backslash, "$", a backtick, "%", a newline, a tab and ";". An argv of
// exactly two entries shows that nothing was split or lost.
TEST(DesktopEntry, ExecutablePathsReadBackUnchanged) {
  const std::string url = "kolvastrend://open?x=1&y=$HOME";
  for (const char* path :
       {"/usr/bin/kolvastrend", "/home/a b/Spiele/kolvastrend", "/opt/\"quoted\"/k",
        "/opt/back\\slash/k", "/opt/$HOME/`id`/k", "/opt/100%/k", "/opt/line\nbreak/k",
        "/opt/tab\there/k", "/opt/it's/k;rm -rf ~"}) {
    auto back = read_back(desktop_entry_text("Kolvastrend", path, {"kolvastrend"}), url);
    ASSERT_EQ(back.argv.size(), 2u) << path;
    EXPECT_EQ(back.argv[0], path);
    EXPECT_EQ(back.argv[1], url) << path;
  }
}

TEST(DesktopEntry, NameSchemesAndVisibility) {
  // The newline in the name must read back unescaped, and MimeType ends each scheme with ";".
  auto back = read_back(desktop_entry_text("Kolva\nstrend", "/k", {"kolvastrend", "kv-test"}), "x");
  EXPECT_EQ(back.name, "Kolva\nstrend");
  EXPECT_EQ(back.mime, "x-scheme-handler/kolvastrend;x-scheme-handler/kv-test;");
  EXPECT_TRUE(back.no_display);
  const std::string text = desktop_entry_text("Kolvastrend", "/k", {"kolvastrend"});
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  // rfind at position 0 matches only when the group header is the very first line.
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
}

}  // namespace
}  // namespace fw::gtk
