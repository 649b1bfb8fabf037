// The join page's small readings of its state and the site request every part uses.
(function (root) {
  'use strict';

  function createBasics(state) {
    function joinActive() {
      var flow = state.flow;
      return !!(flow.busy || flow.current || flow.downloadContinuation || flow.directoryProbe);
    }

    function pageActive() {
      return !!(state.els.section && state.els.section.classList.contains('active'));
    }

    function docVisible() {
      return root.document.visibilityState !== 'hidden';
    }

    function reducedMotion() {
      return !!(root.matchMedia && root.matchMedia('(prefers-reduced-motion: reduce)').matches);
    }

    function selectedServer() {
      return state.servers.find(function (s) { return s.id === state.selectedId; }) || null;
    }

    function setText(node, text) {
      if (node && node.textContent !== text) node.textContent = text;
    }

    var errorText = root.Lib.errorText;

    async function api(path) {
      try {
        var res = await root.bridge.apiRequest('GET', path, null);
        return res && typeof res === 'object' ? res : { ok: false, status: 0, data: null };
      } catch (e) {
        return { ok: false, status: 0, data: { error: errorText(e) } };
      }
    }

    return { joinActive: joinActive, pageActive: pageActive, docVisible: docVisible, reducedMotion: reducedMotion,
      selectedServer: selectedServer, setText: setText, errorText: errorText, api: api };
  }

  (root.JoinServerParts = root.JoinServerParts || {}).createBasics = createBasics;
})(window);
