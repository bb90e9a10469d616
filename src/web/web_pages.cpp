/*
 * Builds the HTML pages the web service answers with, and the JavaScript bridge that answers
 * desktop-shell commands inside a browser. The texts are constant templates; rendering copies one
 * and replaces its unquoted placeholders with JavaScript literals: the storage key, and for the
 * bridge also the table of names. The page scripts and the bridge meet in one localStorage entry
 * under that key: the root, redirect and login pages can store a token there, and the bridge reads
 * it for its RPC calls and its WebSocket. The bridge is filled in completely before it is wrapped
 * in a script element and put into the front end's index. Nothing here reads the request, so the
 * rendered text holds no token.
 */
#include "web/web_pages.hpp"

#include "web/web_access.hpp"

#include <nlohmann/json.hpp>

namespace velto::web {

namespace {

// Replaces occurrences from left to right, in place, and does not look inside a value it has just
// inserted. With text "a X b X", placeholder "X" and value "XY", the first match is at 2, the
// search goes on at 4 and finds the next at 7, giving "a XY b XY". The placeholder must not be
// empty: an empty one matches at every position and the loop would not end. Neither view may point
// into `text`, whose buffer can move when it grows.
void web_replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // The step is the length of the value, not of the placeholder, because by then the value stands
  // at `pos`. This is also what lets a value contain the placeholder without being expanded again.
  for (size_t pos = text.find(placeholder); pos != std::string::npos;
       pos = text.find(placeholder, pos + value.size())) {
    text.replace(pos, placeholder.size(), value);
  }
}

// Stands in the scripts where an expression belongs, without quotes around it, so what replaces it
// must be a complete JavaScript literal, its own quotes included.
constexpr std::string_view kStorageKeyPlaceholder = "__VELTO_STORAGE_KEY__";
// Occurs in the bridge script alone and is replaced by a whole object literal. A page template
// that used it would send it out unfilled, since the pages get the storage key only.
constexpr std::string_view kNamesPlaceholder = "__VELTO_BRIDGE_NAMES__";

// A token in the query is stored and leads straight to /app, even when storing it failed; without
// one, a stored token decides between /app and /login. Each storage access has its own try,
// because a browser that blocks storage throws there, and the redirect must still happen.
// location.replace puts the new address in place of the current history entry, so the one that
// carried the token does not remain.
constexpr std::string_view kRootPageTemplate = R"PAGE(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8" />
<meta name="viewport" content="width=device-width, initial-scale=1" />
<title>velto Web Service</title>
</head>
<body>
<div style="padding:24px;font-family:system-ui,-apple-system,'Segoe UI',Roboto,'Helvetica Neue',Arial,sans-serif">Redirecting...</div>
<script>
(function () {
  var key = __VELTO_STORAGE_KEY__;
  var token = "";
  try { token = new URLSearchParams(window.location.search).get("token") || ""; } catch (e) {}
  if (token) {
    try { window.localStorage.setItem(key, token); } catch (e) {}
    window.location.replace("/app");
    return;
  }
  var stored = null;
  try { stored = window.localStorage.getItem(key); } catch (e) {}
  window.location.replace(stored ? "/app" : "/login");
})();
</script>
</body>
</html>
)PAGE";

// Differs from the root page after a query token: it does not go to /app at once but reads the
// storage again and lets the result decide. If storage is blocked, the write is lost, the read
// leaves `stored` null and the browser lands on /login, where the root page would have gone on to
// /app.
constexpr std::string_view kRedirectPageTemplate = R"PAGE(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8" />
<meta name="viewport" content="width=device-width, initial-scale=1" />
<title>velto Web Service</title>
</head>
<body>
<div style="padding:24px;font-family:system-ui,-apple-system,'Segoe UI',Roboto,'Helvetica Neue',Arial,sans-serif">Redirecting...</div>
<script>
(function () {
  var key = __VELTO_STORAGE_KEY__;
  var token = "";
  try { token = new URLSearchParams(window.location.search).get("token") || ""; } catch (e) {}
  if (token) {
    try { window.localStorage.setItem(key, token); } catch (e) {}
  }
  var stored = null;
  try { stored = window.localStorage.getItem(key); } catch (e) {}
  window.location.replace(stored ? "/app" : "/login");
})();
</script>
</body>
</html>
)PAGE";

// The field starts with the query token, else the stored one, else empty. connect() trims it and
// tries it on /api/health first; it is stored only after a successful answer, so a refused token
// does not overwrite the one already kept. Status 401 gets its own message, other failures show
// their HTTP status, and a fetch that fails altogether ends in the catch. The last then() comes
// after that catch, so the button is enabled again on each of these paths.
constexpr std::string_view kLoginPageTemplate = R"PAGE(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8" />
<meta name="viewport" content="width=device-width, initial-scale=1" />
<title>velto Web Service Login</title>
<style>
  html, body { height: 100%; margin: 0; }
  body {
    display: grid; place-items: center; min-height: 100%;
    background: #f7f8fb; color: #101827;
    font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  }
  .card {
    width: min(560px, 92vw); box-sizing: border-box; background: #fff;
    border: 1px solid #e5e7eb; border-radius: 14px; padding: 22px;
    box-shadow: 0 8px 24px rgba(16, 24, 39, 0.06);
  }
  h1 { margin: 0 0 8px; font-size: 22px; }
  input { width: 100%; box-sizing: border-box; padding: 10px 12px; margin: 12px 0; border: 1px solid #e5e7eb; border-radius: 8px; font-size: 14px; }
  button { background: #2563eb; color: #fff; border: 0; border-radius: 8px; padding: 10px 16px; font-size: 14px; cursor: pointer; }
  button:disabled { opacity: 0.6; cursor: default; }
  .hint { color: #667085; font-size: 13px; margin-top: 12px; }
  .error { color: #b42318; font-size: 13px; min-height: 18px; margin-top: 8px; }
</style>
</head>
<body>
<div class="card">
  <h1>velto</h1>
  <p>输入访问 Token 以连接桌面端 / Enter access token to connect.</p>
  <input id="tokenInput" type="password" placeholder="Access Token" autocomplete="off" />
  <button id="connectBtn" type="button">连接 / Connect</button>
  <div id="error" class="error"></div>
  <div class="hint">Token 可在桌面端 设置 → Web 服务 中获取。</div>
</div>
<script>
(function () {
  var key = __VELTO_STORAGE_KEY__;
  var input = document.getElementById("tokenInput");
  var button = document.getElementById("connectBtn");
  var errorBox = document.getElementById("error");
  var queryToken = "";
  try {
    var url = new URL(window.location.href);
    queryToken = url.searchParams.get("token") || "";
    if (url.searchParams.has("token")) {
      // The token does not stay in the address bar or the history.
      url.searchParams.delete("token");
      window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
    }
  } catch (e) {}
  var stored = null;
  try { stored = window.localStorage.getItem(key); } catch (e) {}
  input.value = queryToken || stored || "";

  function showError(text) { errorBox.textContent = text; }

  function connect() {
    var token = (input.value || "").trim();
    if (!token) { showError("请输入 Token"); return; }
    button.disabled = true;
    showError("");
    fetch("/api/health", {
      method: "POST",
      headers: { "Content-Type": "application/json", "Authorization": "Bearer " + token },
      body: "{}",
      cache: "no-store"
    }).then(function (res) {
      if (!res.ok) {
        showError(res.status === 401 ? "Token 无效，请检查后重试。" : "连接失败 (HTTP " + res.status + ")");
        return;
      }
      try { window.localStorage.setItem(key, token); } catch (e) {}
      window.location.replace("/app");
    }).catch(function () {
      showError("无法连接到服务。");
    }).then(function () {
      button.disabled = false;
    });
  }

  button.addEventListener("click", connect);
  input.addEventListener("keydown", function (event) {
    if (event.key === "Enter") { event.preventDefault(); connect(); }
  });
})();
</script>
</body>
</html>
)PAGE";

// Has no script and no placeholder, so it is sent as it stands. A placeholder added here would
// reach the browser unfilled, because assets_missing_page() does no replacing.
constexpr std::string_view kAssetsMissingPage = R"PAGE(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8" />
<meta name="viewport" content="width=device-width, initial-scale=1" />
<title>velto Web Service</title>
</head>
<body style="padding:24px;font-family:system-ui,-apple-system,'Segoe UI',Roboto,'Helvetica Neue',Arial,sans-serif">
<h1 style="margin-bottom:8px">velto Web Service</h1>
<p style="color:#6b7280">Web 前端资源不存在，请先构建前端或设置 TOVIX_WEB_ASSETS_DIR 指向 dist 目录。</p>
</body>
</html>
)PAGE";

// The guard flag makes a second run in the same window return at once. A query token is stored
// before readToken() first runs, so it replaces an older one; under /app without a token the
// script leaves for /login before the IPC object is installed. invoke() asks localCommand() first
// and sends a command to /api/rpc only on `undefined`: null, false and "" are final answers. A
// listener holds a callback id, not a function: the socket message {"method":"x","params":1}
// reaches the callbacks listening for "x" as {event: "x", id: ..., payload: 1}.
constexpr std::string_view kBridgeScriptTemplate = R"JS((function () {
  "use strict";
  var names = __VELTO_BRIDGE_NAMES__;
  var storageKey = __VELTO_STORAGE_KEY__;
  if (typeof window === "undefined" || window[names.guard]) return;
  window[names.guard] = true;

  var callbackStore = new Map();
  var listenerStore = new Map();
  var callbackSeq = 1;
  var listenerSeq = 1;
  var requestSeq = 1;
  var ws = null;
  var reconnectTimer = null;
  var socketOpenedBefore = false;

  function readQueryToken() {
    try { return new URLSearchParams(window.location.search).get("token") || ""; } catch (e) { return ""; }
  }
  // The token leaves the address bar (and the history entry) once it is stored.
  function scrubQueryToken() {
    try {
      var url = new URL(window.location.href);
      if (!url.searchParams.has("token")) return;
      url.searchParams.delete("token");
      window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
    } catch (e) {}
  }
  function readToken() {
    var value = null;
    try { value = window.localStorage.getItem(storageKey); } catch (e) {}
    return (value || "").trim();
  }
  function goLogin() {
    if (window.location.pathname !== "/login") window.location.replace("/login");
  }
  function normalizeErrorMessage(error, fallback) {
    if (error && typeof error === "object" && typeof error.message === "string" && error.message) return error.message;
    if (typeof error === "string" && error) return error;
    return fallback;
  }

  var queryToken = readQueryToken();
  if (queryToken) {
    try { window.localStorage.setItem(storageKey, queryToken); } catch (e) {}
  }
  scrubQueryToken();
  if (!readToken() && window.location.pathname.indexOf("/app") === 0) {
    window.location.replace("/login");
    return;
  }

  function emitCallback(id, payload) {
    var key = Number(id);
    var entry = callbackStore.get(key);
    if (!entry) return;
    try {
      entry.callback(payload);
    } catch (error) {
      console.error("[velto-web] callback failed", error);
    } finally {
      if (entry.once) callbackStore.delete(key);
    }
  }
  function dispatchEvent(event, payload) {
    listenerStore.forEach(function (listener, id) {
      if (listener.event === event) emitCallback(listener.callbackId, { event: event, id: id, payload: payload });
    });
  }
  function registerEventListener(event, callbackId) {
    var id = listenerSeq++;
    listenerStore.set(id, { event: event, callbackId: callbackId });
    ensureSocket();
    return id;
  }
  function unregisterEventListener(id) {
    listenerStore.delete(Number(id));
  }

  function scheduleReconnect() {
    if (reconnectTimer) return;
    reconnectTimer = setTimeout(function () {
      reconnectTimer = null;
      ensureSocket();
    }, 1200);
  }
  // A socket that never opened was either refused (its token is no longer
  // the service's, after the daemon started again with another) or found no
  // service at all; the browser does not say which. The token is asked about
  // once: refused, the page goes to its login as a refused call does; a
  // service that is down or busy is tried again later.
  function socketFailed(token) {
    fetch("/api/ping", {
      method: "GET",
      headers: { "Authorization": "Bearer " + token },
      cache: "no-store"
    }).then(function (res) { return res.status === 401; }, function () { return false; }).then(function (refused) {
      if (!refused) { scheduleReconnect(); return; }
      if (readToken() === token) {
        try { window.localStorage.removeItem(storageKey); } catch (e) {}
      }
      goLogin();
    });
  }
  function ensureSocket() {
    if (ws && (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING)) return;
    var token = readToken();
    if (!token) return;
    var scheme = window.location.protocol === "https:" ? "wss" : "ws";
    var socket = new WebSocket(scheme + "://" + window.location.host + "/ws?token=" + encodeURIComponent(token));
    var opened = false;
    var failed = false;
    function openFailed() {
      if (failed) return;
      failed = true;
      socketFailed(token);
    }
    ws = socket;
    socket.onopen = function () {
      opened = true;
      if (socketOpenedBefore) window.dispatchEvent(new Event(names.reconnectedEvent));
      else socketOpenedBefore = true;
    };
    socket.onmessage = function (message) {
      if (typeof message.data !== "string") return;
      var value;
      try { value = JSON.parse(message.data); } catch (e) { return; }
      if (value && typeof value.method === "string") {
        dispatchEvent(value.method, value.params === undefined ? null : value.params);
      }
    };
    socket.onclose = function () {
      if (ws === socket) ws = null;
      if (!opened) openFailed();
      else if (listenerStore.size > 0) scheduleReconnect();
    };
    socket.onerror = function () {
      if (!opened) openFailed();
      else if (socket.readyState !== WebSocket.OPEN) scheduleReconnect();
    };
  }

  function invokeRpc(method, params) {
    var token = readToken();
    if (!token) {
      goLogin();
      return Promise.reject(new Error("missing web access token"));
    }
    var id = requestSeq++;
    return fetch("/api/rpc", {
      method: "POST",
      headers: { "Content-Type": "application/json", "Authorization": "Bearer " + token },
      cache: "no-store",
      body: JSON.stringify({ id: id, method: method, params: params == null ? {} : params })
    }).then(function (res) {
      if (res.status === 401) {
        try { window.localStorage.removeItem(storageKey); } catch (e) {}
        goLogin();
        throw new Error("unauthorized");
      }
      if (!res.ok) throw new Error("HTTP " + res.status);
      return res.text();
    }).then(function (text) {
      var reply = text ? JSON.parse(text) : null;
      if (reply && reply.error) {
        var error = reply.error;
        if (typeof error === "object" && typeof error.message === "string") throw new Error(error.message);
        throw new Error(typeof error === "string" ? error : JSON.stringify(error));
      }
      if (reply && reply.error !== undefined && reply.error !== null) throw new Error("rpc error");
      return reply && reply.result !== undefined ? reply.result : null;
    });
  }

  function startsWith(text, prefix) { return text.indexOf(prefix) === 0; }

  // Commands of the desktop shell answered here; `undefined` means "not local".
  function localCommand(command, args) {
    if (command === names.listen) {
      return registerEventListener(typeof args.event === "string" ? args.event : "",
                                   typeof args.handler === "number" ? args.handler : Number(args.handler) || 0);
    }
    if (command === names.unlisten) { unregisterEventListener(args.eventId); return null; }
    if (command === names.emit || command === names.emitTo) return null;
    if (command === names.appVersion) return "web-service";
    if (command === names.appName) return "velto Web";
    if (startsWith(command, names.pathPlugin)) return "";
    if (command === names.getAllWindows) return [{ label: "main" }];
    if (startsWith(command, names.windowPlugin)) return null;
    if (command === names.getAllWebviews) return [{ label: "main", windowLabel: "main" }];
    if (startsWith(command, names.webviewPlugin)) return null;
    if (startsWith(command, names.dialogPlugin)) return null;
    if (startsWith(command, names.notificationPlugin)) return false;
    if (startsWith(command, names.processPlugin) || startsWith(command, names.updaterPlugin)) return null;
    if (command === names.openUrl) {
      if (typeof args.url === "string" && args.url) window.open(args.url, "_blank", "noopener,noreferrer");
      return null;
    }
    if (startsWith(command, names.openerPlugin)) return null;
    return undefined;
  }

  function invoke(cmd, args) {
    var command = typeof cmd === "string" ? cmd : "";
    var params = args && typeof args === "object" ? args : {};
    var local;
    try { local = localCommand(command, params); } catch (error) { return Promise.reject(error); }
    if (local !== undefined) return Promise.resolve(local);
    return invokeRpc(command, params).catch(function (error) {
      throw new Error(normalizeErrorMessage(error, "rpc invoke failed"));
    });
  }

  window[names.serviceFlag] = true;
  window[names.ipc] = Object.assign({}, window[names.ipc] || {}, {
    metadata: { currentWindow: { label: "main" }, currentWebview: { label: "main", windowLabel: "main" } },
    invoke: invoke,
    transformCallback: function (callback, once) {
      var id = callbackSeq++;
      callbackStore.set(id, { callback: callback, once: !!once });
      return id;
    },
    unregisterCallback: function (id) { callbackStore.delete(Number(id)); },
    convertFileSrc: function (filePath) { return filePath == null ? "" : String(filePath); }
  });
  window[names.eventInternals] = Object.assign({}, window[names.eventInternals] || {}, {
    unregisterListener: function (event, id) { unregisterEventListener(id); }
  });
  ensureSocket();
})();
)JS";

// Shared by the three pages with a script and by the bridge, so that they agree on the storage
// key. If one of them used another key, a token stored at login would not be found by the bridge,
// which would send the user back to /login.
std::string web_fill_storage_key(std::string_view tmpl) {
  std::string out(tmpl);
  // The value comes as JSON, so it brings its own quotes: a literal "k" turns the line into var
  // key = "k"; with nothing to add in the template.
  web_replace_all(out, kStorageKeyPlaceholder, web_token_storage_key_json());
  return out;
}

}  // namespace

// The bridge script reads these by role, as in names.guard, so a role renamed or removed here must
// change in the script too; otherwise the script reads undefined. Roles must be unique, because
// they become the keys of one JSON object and a later duplicate would replace the earlier. The
// views point at string literals and the vector is static, so callers may keep the reference.
const std::vector<std::pair<std::string_view, std::string_view>>& bridge_script_names() {
  // Names ending in "|" are matched as prefixes, the other commands as a whole. Some overlap, and
  // then the order of tests in localCommand() decides, not the order here:
  // "plugin:window|get_all_windows" also begins with the windowPlugin prefix, but is tested first
  // and yields the window list, while "plugin:window|close" falls to the prefix and yields null.
  // The webview list and open_url rely on the same order.
  static const std::vector<std::pair<std::string_view, std::string_view>> names{
      {"guard", "__TOVIX_WEB_BRIDGE_INSTALLED__"},
      {"serviceFlag", "__TOVIX_WEB_SERVICE__"},
      {"reconnectedEvent", "velto:web-service-reconnected"},
      {"ipc", "__TAURI_INTERNALS__"},
      {"eventInternals", "__TAURI_EVENT_PLUGIN_INTERNALS__"},
      {"listen", "plugin:event|listen"},
      {"unlisten", "plugin:event|unlisten"},
      {"emit", "plugin:event|emit"},
      {"emitTo", "plugin:event|emit_to"},
      {"appVersion", "plugin:app|version"},
      {"appName", "plugin:app|name"},
      {"pathPlugin", "plugin:path|"},
      {"getAllWindows", "plugin:window|get_all_windows"},
      {"windowPlugin", "plugin:window|"},
      {"getAllWebviews", "plugin:webview|get_all_webviews"},
      {"webviewPlugin", "plugin:webview|"},
      {"dialogPlugin", "plugin:dialog|"},
      {"notificationPlugin", "plugin:notification|"},
      {"processPlugin", "plugin:process|"},
      {"updaterPlugin", "plugin:updater|"},
      {"openUrl", "plugin:opener|open_url"},
      {"openerPlugin", "plugin:opener|"},
  };
  return names;
}

// Filled on the first call and kept for the life of the process, so the storage key is read once
// for this page. The redirect and login pages are filled again on each call.
const std::string& root_page() {
  // Initialisation of a local static runs once even when threads arrive together, so no lock is
  // needed.
  static const std::string page = web_fill_storage_key(kRootPageTemplate);
  return page;
}

// Returns a new string that the caller can move into its response body, where the shared root page
// has to be copied.
std::string render_redirect_page() { return web_fill_storage_key(kRedirectPageTemplate); }

std::string render_login_page() { return web_fill_storage_key(kLoginPageTemplate); }

const std::string& assets_missing_page() {
  // Parentheses are needed: the conversion from string_view to std::string is explicit, so
  // initialising with "=" would not compile.
  static const std::string page(kAssetsMissingPage);
  return page;
}

// Both placeholders must be filled before the script is sent: one left over would be an unknown
// identifier in JavaScript, and the script would stop there with a ReferenceError before it
// installed the bridge.
std::string render_bridge_script() {
  // Starts as an object rather than the default null, so that even an empty table would dump as {}
  // and reading a role from it would give undefined instead of throwing.
  nlohmann::json names = nlohmann::json::object();
  // The order of the table is not kept: this JSON type sorts its keys, which does no harm because
  // the script looks names up by role.
  for (const auto& [role, name] : bridge_script_names()) names[std::string(role)] = std::string(name);
  std::string out = web_fill_storage_key(kBridgeScriptTemplate);
  // dump() gives JSON on one line, which is also a valid JavaScript object literal: var names =
  // {"appName":"plugin:app|name", and so on.
  web_replace_all(out, kNamesPlaceholder, names.dump());
  return out;
}

// Works on its own copy of the index, so the caller's text stays as it was unless it is moved in.
// Applying it twice would insert two scripts, of which the second returns at its guard.
std::string inject_bridge_script(std::string index) {
  // The HTML parser ends a script element at the first "</script" it meets, even inside a
  // JavaScript string or comment. Neither the template nor a filled-in value may therefore contain
  // that text, and dump() would not escape it.
  std::string wrapped = "<script>" + render_bridge_script() + "</script>";
  // At the end of the head, the inline script runs as soon as it is parsed, so the bridge is in
  // place before deferred scripts, which wait until the document has been parsed. A script that
  // stands earlier in the head and is not deferred runs before the bridge.
  auto head = index.find("</head>");
  // The search is literal and case-sensitive, so an index with "</HEAD>" takes this path too, and
  // an empty index becomes the script alone. Otherwise, in "<head></head><body>" the match is at 6
  // and the script lands between the two head tags.
  if (head == std::string::npos) index += wrapped;
  else index.insert(head, wrapped);
  return index;
}

}  // namespace velto::web
