// Sternenfang: catch the stars before they fade. A 30-second round; progress is kept in
// localStorage under "kv_progress" so that it survives restarts.
(function () {
  "use strict";
  var KEY = "kv_progress";
  var ROUND_SECONDS = 30;
  var $ = function (id) { return document.getElementById(id); };

  function load() {
    try {
      var p = JSON.parse(localStorage.getItem(KEY) || "{}");
      return { best: p.best | 0, plays: p.plays | 0, total: p.total | 0 };
    } catch (e) {
      return { best: 0, plays: 0, total: 0 };
    }
  }
  function save(p) {
    try { localStorage.setItem(KEY, JSON.stringify(p)); } catch (e) { /* storage full or off */ }
  }

  var progress = load();
  var score = 0, left = 0, timer = null, spawner = null;
  var field = $("field"), start = $("start");

  function show() {
    $("score").textContent = score;
    $("time").textContent = left || ROUND_SECONDS;
    $("best").textContent = progress.best;
    $("plays").textContent = progress.plays;
  }

  var toastTimer = null;
  function toast(msg) {
    var t = $("toast");
    t.textContent = String(msg);
    t.classList.add("show");
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { t.classList.remove("show"); }, 3500);
  }

  function spawn() {
    var star = document.createElement("button");
    star.type = "button";
    star.className = "star";
    star.setAttribute("aria-label", "Stern");
    var life = Math.max(700, 1800 - score * 25);
    star.style.setProperty("--life", life + "ms");
    star.style.left = 6 + Math.random() * 88 + "%";
    star.style.top = 8 + Math.random() * 84 + "%";
    star.addEventListener("click", function () {
      score += 1;
      star.remove();
      show();
    });
    setTimeout(function () { star.remove(); }, life);
    field.appendChild(star);
  }

  function end() {
    clearInterval(timer);
    clearInterval(spawner);
    field.querySelectorAll(".star").forEach(function (s) { s.remove(); });
    progress.plays += 1;
    progress.total += score;
    var record = score > progress.best;
    if (record) progress.best = score;
    save(progress);
    left = 0;
    show();
    start.textContent = "Noch eine Runde";
    start.hidden = false;
    toast(record ? "Neuer Bestwert: " + score + " Sterne!" : score + " Sterne gefangen");
  }

  start.addEventListener("click", function () {
    score = 0;
    left = ROUND_SECONDS;
    start.hidden = true;
    show();
    spawner = setInterval(spawn, 650);
    spawn();
    timer = setInterval(function () {
      left -= 1;
      show();
      if (left <= 0) end();
    }, 1000);
  });

  // What the native shell told the page.
  if (window.KV_NATIVE) {
    var shell = window.KV_SHELL || {};
    var badge = $("shell");
    badge.textContent = "Native Shell" + (shell.name ? ": " + shell.name : "") +
                        (shell.version ? " " + shell.version : "");
    badge.classList.add("native");
  }
  if (window.KV_TURN && window.KV_TURN.motd) {
    $("turn").textContent = String(window.KV_TURN.motd);
    $("turn").hidden = false;
  }

  // Deep links handed over by the shell.
  window.kvOpen = function (url) {
    var link = $("link");
    link.textContent = "Link empfangen: " + String(url);
    link.hidden = false;
    toast("Link empfangen");
  };

  show();
  // The game runs: the shell may now show toasts, and its watchdog sees G.
  window.__kv = { G: true, toast: toast };
})();
