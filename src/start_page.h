// The script block that the game's start page ("index.html" at the root of the active game
// folder) carries when it is served, and its insertion after the page's first "<head>".
//
// The block, in this order with nothing between the pieces:
//   1 "<script>window.KV_NATIVE=true;window.KV_SHELL=" + shell JSON + ";"      always
//   2 "window.KV_TURN=" + the game folder's turn.json, rewritten compact + ";"  when it parses
//   3 the one-shot save-migration script                                       when pending
//   4 KV_UPDATED and a toast "Update geladen (v<version>)" after the load event when pending
//   5 the link script: outside links and window.open navigate the page itself, "</script>"
// Every "<" inside the turn JSON, the migration script and the toast's version string is
// written "\u003c", so no data can end the script element early.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "state.h"

namespace kvshell {

// Fixed pieces of the block, exposed for tests.
inline constexpr std::string_view kBlockOpening = "<script>window.KV_NATIVE=true;window.KV_SHELL=";
inline constexpr std::string_view kTurnOpening = "window.KV_TURN=";
inline constexpr std::string_view kToastOpening =
    "window.KV_UPDATED=true;addEventListener('load',()=>setTimeout(()=>{try{__kv.toast("
    "'Update geladen (v'+";
inline constexpr std::string_view kToastClosing = "+')')}catch(e){}},1200));";
inline constexpr std::string_view kLinkScript =
    "(function(){var O=location.origin,ext=function(u){try{var x=new URL(u,location.href);"
    "return x.origin!==O&&!/^(blob|data):/.test(x.protocol)?x.href:null}catch(e){return null}};"
    "window.open=function(u){var x=ext(u);if(x)location.href=x;return null};"
    "document.addEventListener('click',function(e){var a=e.target&&e.target.closest&&"
    "e.target.closest('a[href]');if(!a)return;var x=ext(a.href);if(x){e.preventDefault();"
    "location.href=x}},true)})();</script>";

// The compact JSON object the page finds in KV_SHELL: endpoint paths, shell word and version,
// keys in byte order.
std::string shell_json();

// The JSON document `bytes` rewritten compact: keys in byte order (the last of a repeated key
// wins), integers within 64 bits exact, other numbers as doubles with their shortest
// round-trip digits: plain from 1e-5 up to below 1e16 (a whole value keeps ".0": 100.0), an
// exponent outside (1e16, 1e-6, 1.5e300). nullopt when `bytes` is not exactly one JSON value with
// optional white space around it: a byte order mark, invalid UTF-8 in a string, a lone surrogate
// escape, a number out of double range or nesting deeper than 127 arrays/objects is refused.
std::optional<std::string> compact_turn_json(std::string_view bytes);

// Writes every "<" of `text` as "\u003c".
std::string escape_script_lt(std::string_view text);

// Builds the block for one start-page request under ONE hold of st.mutex: clears page_ready,
// takes pending_update (logging "index.html aus <game_dir> (Toast: None | Some("<v>"))"),
// takes migration and writes "ok" into its marker file (errors ignored), reads turn.json from
// game_dir. Of two concurrent calls exactly one gets the toast and the migration script.
// Any thread; must not be called with st.mutex held.
std::string build_start_page_block(St& st);

// The page with `block` inserted right after the first "<head>" (exact, lower case), or at
// the very start when there is none. The page is read as UTF-8 first, each maximal invalid
// sequence replaced by one U+FFFD, so the result is valid UTF-8 whenever `block` is.
std::string insert_after_head(std::string_view page, std::string_view block);

}  // namespace kvshell
