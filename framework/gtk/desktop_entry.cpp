#include "desktop_entry.h"

namespace fw::gtk {
namespace {

// The escapes of a string value in a desktop entry (applied after quoting, so a backslash of
// the quoting becomes "\\").
std::string escape_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  // A leading space would be dropped by readers.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

// One argument of Exec, quoted: reserved characters lose their meaning inside double quotes,
// and "%" is doubled so that it is not read as a field code.
std::string quote_exec_arg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string desktop_entry_text(std::string_view name, std::string_view executable,
                               const std::vector<std::string>& schemes) {
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + escape_value(name) + "\n";
  text += "Exec=" + escape_value(quote_exec_arg(executable)) + " %u\n";
  text += "Terminal=false\n";
  text += "NoDisplay=true\n";
  text += "MimeType=";
  for (const auto& scheme : schemes) text += "x-scheme-handler/" + scheme + ";";
  text += "\n";
  return text;
}

}  // namespace fw::gtk
