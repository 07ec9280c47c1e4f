/*
 * Tests the environment helpers with tables. Each KV_STORE and read_env_var row sets its variable
 * through a kvtest::ScopedEnv made inside the loop, so that row's value is gone before the next
 * row sets its own. The executable-path rows call is_store_executable_path directly and touch no
 * environment.
 */
#include "kvupdate/env.h"

#include <gtest/gtest.h>

#include "kvtest/support.h"
#include "platform.h"
#include "store_path.h"

namespace kv {
namespace {

using kvtest::ScopedEnv;

TEST(ReadEnvVar, Table) {
  const struct {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> read;
  } rows[] = {
      {"set", "/games/kv", "/games/kv"},
      {"empty is set", "", ""},
      {"spaces kept", " 1 ", " 1 "},
      {"UTF-8 kept", "/home/J\xc3\xbcrgen", "/home/J\xc3\xbcrgen"},
      {"not UTF-8 counts as unset", "/home/J\xfcrgen", std::nullopt},
      {"encoded surrogate counts as unset", "\xed\xa0\x80", std::nullopt},
      {"unset", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    ScopedEnv env("KV_TEST_VARIABLE", row.value);
    EXPECT_EQ(read_env_var("KV_TEST_VARIABLE"), row.read) << row.name;
  }
}

TEST(IsStoreInstall, StoreVariable) {
  // This test executable does not lie below a WindowsApps folder, so only "1" decides.
  const std::optional<std::string> exe = platform::executable_path();
  ASSERT_TRUE(exe);
  // If the test binary itself lay under a WindowsApps folder, every row would read true and the
  // KV_STORE rows would prove nothing, so this guard must hold first.
  ASSERT_FALSE(is_store_executable_path(*exe));
  const struct {
    std::optional<std::string> value;
    bool store;
  } rows[] = {
      {"1", true},   {"0", false},   {"", false},      {"true", false},  {" 1", false},
      {"1 ", false}, {"01", false},  {std::nullopt, false}, {"\xff", false},
  };
  for (const auto& row : rows) {
    ScopedEnv env("KV_STORE", row.value);
    // Only the exact text "1" counts, so " 1", "01" and "true" read false. "\xff" is not UTF-8, so
    // read_env_var returns nothing for it and it also reads false.
    EXPECT_EQ(is_store_install(), row.store) << "KV_STORE=" << row.value.value_or("(unset)");
  }
}

TEST(IsStoreInstall, ExecutablePath) {
  const struct {
    std::string path;
    bool store;
  } rows[] = {
      {"C:\\Program Files\\WindowsApps\\Kolvastrend_3.0.0_x64\\kolvastrend.exe", true},
      {"D:\\Games\\windowsapps\\k.exe", true},
      {"C:\\x\\WINDOWSAPPS\\k.exe", true},
      {"C:\\WiNdOwSaPpS\\", true},
      {"\xff\\WindowsApps\\k.exe", true},  // ill-formed bytes elsewhere do not matter
      {"C:\\MyWindowsApps\\k.exe", false},
      {"C:\\WindowsApps2\\k.exe", false},
      {"C:\\WindowsApps", false},
      {"/opt/WindowsApps/k", false},
      {"C:/Program Files/WindowsApps/k.exe", false},
      // A dotted capital I lower-cases to "i" + U+0307, which is no longer "windowsapps".
      {"C:\\W\xc4\xb0NDOWSAPPS\\k.exe", false},
      {"", false},
  };
  for (const auto& row : rows) {
    // The match needs a backslash on both sides of the lower-cased name. So "C:\\WindowsApps"
    // without a trailing separator, "MyWindowsApps" and forward-slash paths all read false.
    EXPECT_EQ(is_store_executable_path(row.path), row.store) << row.path;
  }
}

}  // namespace
}  // namespace kv
