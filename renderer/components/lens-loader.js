// Loads the glass adapter (an ES module) and installs it. `window.LensUIReady` resolves with
// the adapter once installed, or with nothing when it cannot be loaded: the pages then keep
// their native controls.
(function () {
  'use strict';
  var here = document.currentScript && document.currentScript.src ? document.currentScript.src : location.href;
  var url = new URL('lens-ui.js', here).href;
  window.LensUIReady = import(url).then(function (mod) {
    var ui = mod.LensUI.install();
    window.LensUI = ui;
    return ui;
  }).catch(function (e) {
    console.warn('玻璃效果未能加载，使用原生控件：' + (e && e.message ? e.message : String(e)));
    return undefined;
  });
})();
