// The download page's small helpers over its state and elements: the native side, the
// configuration, toasts, the tasks' activity and text that is written only when it changes.
(function (root) {
  'use strict';

  const parts = root.DownloadParts = root.DownloadParts || {};

  // data: {state, els}; deps: {rules} (download-rules.js).
  parts.createBasics = function createBasics(data, deps) {
    const { state, els } = data;
    const rules = deps.rules;

    const bridge = () => root.bridge;
    const cfg = () => { if (!root.CFG || typeof root.CFG !== 'object') root.CFG = {}; return root.CFG; };
    const esc = (s) => rules.lib().escHtml(s);
    const toast = (m, k) => { if (root.UI && root.UI.toast) root.UI.toast(m, k); };
    function anyActive() { return state.tasks.some((t) => rules.isActiveStatus(t.status)); }
    function anyDownloading() { return state.tasks.some((t) => t.status === rules.ST.DOWNLOADING); }
    function taskOf(modId) { return state.tasks.find((t) => t.modId === modId) || null; }

    async function setConfigKey(key, value) {
      const answer = await bridge().setConfig(key, value);
      if (answer && typeof answer === 'object' && key in answer) cfg()[key] = answer[key];
      return answer;
    }

    function setText(el, text) {
      if (el && el.textContent !== text) el.textContent = text;
    }

    function syncScroll() {
      if (els.scroll && typeof els.scroll.sync === 'function') { try { els.scroll.sync(); } catch (_) { /* ignore */ } }
    }

    return { bridge, cfg, esc, toast, anyActive, anyDownloading, taskOf, setConfigKey, setText, syncScroll };
  };
})(typeof window !== 'undefined' ? window : globalThis);
