#include "start_page.h"

#include <charconv>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "kvupdate/files.h"
#include "kvupdate/log.h"
#include "kvupdate/utf8.h"
#include "shell_info.h"
#include "whole_file.h"

namespace kvshell {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxTurnDepth = 127;

std::string dump_compact(const json& value) {
  // Strings that did not come from the JSON reader may hold invalid UTF-8; they are repaired
  // rather than thrown on.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The shortest digits that read back to `value` (std::to_chars guarantees them, unlike the JSON
// writer's own Grisu digits), laid out in plain notation from 1e-5 up to below 1e16, where a
// whole value keeps ".0" so that it still reads as a floating-point number, and otherwise as
// d[.ddd]e[-]x with no "+" and no leading zeros in the exponent: 100.0, 0.00001, 1e16, 1e-6.
std::string format_double(double value) {
  char buf[64];
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));  // [-]d[.ddd]e(+|-)xx
  std::string out;
  if (text.starts_with('-')) {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // value = 0.<digits> x 10^point
  if (n <= point && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
  return out;
}

// The compact form of a document built by TurnBuilder: the JSON writer's form for everything
// but floating-point numbers, which format_double writes.
void write_turn(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += dump_compact(json(it.key()));
        out += ':';
        write_turn(it.value(), out);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& element : value) {
        if (!first) out += ',';
        first = false;
        write_turn(element, out);
      }
      out += ']';
      return;
    }
    case json::value_t::number_float:
      out += format_double(value.get<double>());
      return;
    default:
      out += dump_compact(value);
      return;
  }
}

// Builds the document from the reader's events and refuses nesting deeper than
// kMaxTurnDepth. Objects are std::map: keys end up in byte order and a repeated key keeps the
// value it was given last.
class TurnBuilder {
 public:
  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    slot_ = &(*open_.back())[k];
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  json take() { return std::move(root_); }

 private:
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json* parent = open_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(value));
      return &parent->back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json container) {
    if (open_.size() >= kMaxTurnDepth) return false;
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  json root_;
  std::vector<json*> open_;
  json* slot_ = nullptr;
};

std::string debug_form(const std::optional<std::string>& version) {
  if (!version) return "None";
  std::string out = "Some(\"";
  for (char c : *version) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace

std::string shell_json() {
  json shell = json::object();
  shell["check"] = kCheckPath;
  shell["cloud"] = kCloudPath;
  shell["name"] = kShellWord;
  shell["status"] = kStatusPath;
  shell["version"] = kShellVersion;
  return dump_compact(shell);
}

std::optional<std::string> compact_turn_json(std::string_view bytes) {
  // The reader would skip a byte order mark and take a NUL byte for the end of the input;
  // neither belongs in a JSON text.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
  TurnBuilder builder;
  try {
    if (!json::sax_parse(bytes.begin(), bytes.end(), &builder)) return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  std::string out;
  write_turn(builder.take(), out);
  return out;
}

std::string escape_script_lt(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

std::string build_start_page_block(St& st) {
  std::string block;
  std::lock_guard<std::mutex> lock(st.mutex);
  st.page_ready = false;
  std::optional<std::string> toast = std::exchange(st.pending_update, std::nullopt);
  kv::print_log_line("index.html aus " + st.game_dir.string() + " (Toast: " + debug_form(toast) +
                     ")");
  std::optional<Migration> migration = std::exchange(st.migration, std::nullopt);
  if (migration) {
    // The marker says "ok" from now on, whether or not the page runs the script; a marker
    // that cannot be written only means the migration is offered again at the next start.
    (void)kv::write_whole_file(migration->marker, "ok");
  }
  std::optional<std::string> turn;
  if (std::optional<std::string> bytes = read_whole_file(st.game_dir / "turn.json")) {
    turn = compact_turn_json(*bytes);
  }

  block += kBlockOpening;
  block += shell_json();
  block += ';';
  if (turn) {
    block += kTurnOpening;
    block += escape_script_lt(*turn);
    block += ';';
  }
  if (migration) block += escape_script_lt(migration->script);
  if (toast) {
    block += kToastOpening;
    block += escape_script_lt(dump_compact(json(*toast)));
    block += kToastClosing;
  }
  block += kLinkScript;
  return block;
}

std::string insert_after_head(std::string_view page, std::string_view block) {
  std::string repaired;
  std::string_view text = page;
  if (!kv::utf8::is_valid(page)) {
    repaired = kv::utf8::to_valid(page);
    text = repaired;
  }
  constexpr std::string_view kHead = "<head>";
  std::size_t at = text.find(kHead);
  at = at == std::string_view::npos ? 0 : at + kHead.size();
  std::string out;
  out.reserve(text.size() + block.size());
  out.append(text.substr(0, at));
  out.append(block);
  out.append(text.substr(at));
  return out;
}

}  // namespace kvshell
