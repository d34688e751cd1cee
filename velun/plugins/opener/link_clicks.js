// Links meant for another window go to the system's browser or mail program;
// the web view itself never leaves the app for them.
(function () {
  if (window.top !== window) return;
  var external = { "http:": true, "https:": true, "mailto:": true, "tel:": true };

  function linkOnPath(event) {
    var path = typeof event.composedPath === "function" ? event.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node instanceof HTMLAnchorElement && node.hasAttribute("href")) return node;
    }
    return null;
  }

  // Bubbling on the window, so the page's own handlers have had their turn.
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = linkOnPath(event);
    if (!link) return;
    var newWindow = String(link.target).toLowerCase() === "_blank";
    if (!newWindow && !event.ctrlKey && !event.shiftKey) return;
    var protocol;
    try {
      protocol = new URL(link.href).protocol;
    } catch (e) {
      return;
    }
    var bridge = window.__VELUN__;
    if (!external[protocol] || !bridge) return;
    event.preventDefault();
    bridge.invoke("plugin:opener|open_url", { url: link.href }).catch(function (err) {
      console.error("Failed to open link:", err);
    });
  });
})();
