/*
 * qzvWebSocketsFlash.js: the Flash fallback of the WebSocket client.
 *
 * No Flash movie ships with this server ("WebSocketMain.swf" is not served),
 * and current browsers play none, so the fallback is never available. This
 * script only says so: it leaves WebSocket as the browser has it and sets
 * qzvWebSocketFlash.available to false, with the reason, for pages that
 * look before they choose a transport.
 */
(function (root) {
  "use strict";

  root.qzvWebSocketFlash = {
    available: false,
    reason: "The Flash fallback is not available: no Flash movie is served."
  };
  if (typeof root.WebSocket === "undefined" && root.console && root.console.warn) {
    root.console.warn(root.qzvWebSocketFlash.reason);
  }
})(typeof window !== "undefined" ? window : this);
