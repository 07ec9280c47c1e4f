// Test probe: reports what the page sees by navigating to https://report.invalid/<what>?<JSON>.
// The shell refuses that navigation and hands the URL to the system opener, which the test
// session has pointed at a recorder. Reports leave one at a time, so none cancels another.
(function () {
  var queue = [], busy = false;
  function pump() {
    if (busy || !queue.length) return;
    busy = true;
    location.href = queue.shift();
    setTimeout(function () { busy = false; pump(); }, 150);
  }
  window.kvReport = function (what, data) {
    queue.push('https://report.invalid/' + what + '?' + encodeURIComponent(JSON.stringify(data)));
    pump();
  };
  // A deep link handed to the page by the shell.
  var token = Math.random().toString(36).slice(2);
  window.kvToken = token;
  window.kvOpen = function (url) {
    kvReport('kvopen', { url: url, type: typeof url, token: token, t: Date.now() });
  };
  function links() {
    var out = {};
    document.querySelectorAll('a[id]').forEach(function (a) {
      var r = a.getBoundingClientRect();
      out[a.id] = { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
    });
    return out;
  }
  // "p" asks the page to say it is still there; "s" stores a value for the next start.
  addEventListener('keydown', function (e) {
    if (e.ctrlKey || e.altKey) return;
    if (e.key === 'p') kvReport('ping', { token: token, href: location.href, t: Date.now() });
    if (e.key === 's') {
      localStorage.setItem('kv-e2e', token);
      kvReport('stored', { token: token });
    }
  });
  addEventListener('load', function () {
    var stored = null;
    try { stored = localStorage.getItem('kv-e2e'); } catch (e) { stored = 'error: ' + e; }
    kvReport('load', {
      native: window.KV_NATIVE === true,
      shell: window.KV_SHELL || null,
      href: location.href,
      origin: location.origin,
      mark: window.KV_E2E_MARK === undefined ? null : window.KV_E2E_MARK,
      stored: stored,
      token: token,
      links: links(),
      inner: [innerWidth, innerHeight],
      ratio: devicePixelRatio,
      t: Date.now()
    });
  });
})();
