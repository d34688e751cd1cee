// Put into the floor's page and into the app's. On the page's own clock: when each key
// reached the web view (the key event's time stamp, taken when the view got it from the
// toolkit, so the wait behind a busy page counts), and for every input event the field's
// length and the end of the next frame after it (a message posted from the next animation
// frame: layout and paint of the new character done, approximately).
(function () {
  if (window.__typing) return;
  var t = (window.__typing = { keys: [], frames: [], idle: 0 });
  var length = function (el) {
    if (!el) return 0;
    return String('value' in el ? el.value : el.textContent || '').length;
  };
  window.addEventListener('keydown', function (e) {
    var now = performance.now();
    t.keys.push(e.timeStamp > 0 && e.timeStamp <= now ? e.timeStamp : now);
  }, true);
  // One channel for the whole run: every port the page opens stays registered with the web
  // view's network process, and each message then costs more, so a channel per key would
  // slow down whichever page has been typed into the longest (the app's, never the floor's).
  var channel = new MessageChannel();
  var shown = [];
  channel.port1.onmessage = function () { t.frames.push([shown.shift(), performance.now()]); };
  document.addEventListener('input', function (e) {
    var n = length(e.target);
    requestAnimationFrame(function () {
      shown.push(n);
      channel.port2.postMessage(0);
    });
    if (window.__typingDone) {
      clearTimeout(t.idle);
      t.idle = setTimeout(function () { window.__typingDone(JSON.stringify({ keys: t.keys, frames: t.frames })); }, 1500);
    }
  }, true);
})();
