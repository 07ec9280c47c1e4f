// The opener facility's click script.
#include <nlohmann/json.hpp>

#include "core.h"

namespace fw {

// Listens on the window in the bubbling phase, so that a page's own handlers (capture phase,
// or on the link) decide first; a click they cancelled is left alone. What the script
// cancels would otherwise make the web view follow the link in place (Ctrl or Shift) or ask
// for a new window ("_blank"); opening it is a command no page is granted, so the click ends
// here. A link of a registered scheme is a link of "http://<scheme>.localhost" in the page's
// form, which a backend may load under the scheme's own name.
std::string opener_click_script(const std::vector<std::string>& custom_schemes) {
  nlohmann::json schemes = nlohmann::json::array({"http:", "https:", "mailto:", "tel:"});
  for (const auto& s : custom_schemes) schemes.push_back(s + ":");
  return R"JS((function () {
  var Url = window.URL;
  var schemes = )JS" +
         schemes.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + R"JS(;
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = typeof e.composedPath === 'function' ? e.composedPath() : [e.target];
    var a = null;
    for (var i = 0; i < path.length && !a; i++) {
      var n = path[i];
      if (n && n.nodeType === 1 && n.localName === 'a' && typeof n.href === 'string') a = n;
    }
    if (!a || !a.href) return;
    var target = a.getAttribute('target');
    if (target === null) {
      var base = a.ownerDocument && a.ownerDocument.querySelector('base[target]');
      target = base ? base.getAttribute('target') : null;
    }
    if (target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    var scheme;
    try { scheme = new Url(a.href).protocol; } catch (err) { return; }
    for (var k = 0; k < schemes.length; k++) {
      if (schemes[k] === scheme) {
        e.preventDefault();
        return;
      }
    }
  }, false);
})();)JS";
}

}  // namespace fw
