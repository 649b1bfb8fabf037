// The live details of the selected server: its mode, player count and player names.
(function (root) {
  'use strict';

  var DETAILS_REFRESH_MS = 5000;
  var PENDING_VIEW_DELAY_MS = 180;

  // deps: api(path), pageActive(), docVisible(), selectedServer(), setText(node, text),
  // refreshControls().
  function createLiveDetails(state, deps) {
    var D = root.ServerCardData;
    var el = root.Lib.el;
    var api = deps.api, pageActive = deps.pageActive, docVisible = deps.docVisible,
      selectedServer = deps.selectedServer, setText = deps.setText, refreshControls = deps.refreshControls;

    function clearDetailTimers() {
      clearTimeout(state.detailTimers.pending);
      clearTimeout(state.detailTimers.next);
      state.detailTimers.pending = state.detailTimers.next = 0;
    }

    function showPending(server) {
      setText(state.els.liveName, D.mapTitle(server.name));
      setText(state.els.mode, '正在读取…');
      setText(state.els.playerCount, '');
      renderPlayers(null, []);
      showNote('正在读取玩家名单…');
      state.shownDetailId = server.id;
    }

    function showNote(text) {
      setText(state.els.playerNote, text);
      state.els.playerNote.hidden = !text;
    }

    function renderPlayers(serverId, labels) {
      var list = state.els.players;
      var prev = list._qel || { id: undefined, labels: [] };
      var same = prev.id === serverId && prev.labels.length === labels.length &&
        prev.labels.every(function (l, i) { return l === labels[i]; });
      if (same) return;
      var top = list.scrollTop;
      list.textContent = '';
      labels.forEach(function (label) {
        var li = el('li', 'join-player');
        li.textContent = label;
        list.appendChild(li);
      });
      list._qel = { id: serverId, labels: labels.slice() };
      list.scrollTop = top;
    }

    function applyDetails(server, res) {
      var data = res && res.data && typeof res.data === 'object' ? res.data : null;
      var inner = data && data.data && typeof data.data === 'object' ? data.data : null;
      var good = !!(res && res.ok === true && data && inner && data.serverId === server.id && inner.serverId === server.id &&
        inner.connected === true && inner.stale !== true && data.status === 'live');
      setText(state.els.liveName, D.mapTitle(server.name));
      state.shownDetailId = server.id;
      if (!good) {
        setText(state.els.mode, '玩法暂不可用');
        setText(state.els.playerCount, '');
        renderPlayers(server.id, []);
        showNote('玩家名单暂不可用，稍后自动重试');
        return;
      }
      var caps = data.capabilities && typeof data.capabilities === 'object' ? data.capabilities : {};
      setText(state.els.mode, caps.mode && inner.modeSyncAvailable && inner.serverMode ? D.modeLabel(inner.serverMode) : '玩法暂未同步');
      var count = inner.playerCount;
      var countOk = typeof count === 'number' && Number.isInteger(count) && count >= 0;
      setText(state.els.playerCount, countOk ? count + ' 人' : '');
      var entries = Array.isArray(inner.players) ? inner.players.filter(function (p) { return p && typeof p.name === 'string'; }) : [];
      renderPlayers(server.id, entries.map(function (p) {
        return typeof p.displayName === 'string' && p.displayName.trim() ? p.displayName : p.name;
      }));
      var note = '';
      if (countOk && count === 0) note = '当前暂无在线玩家';
      else if (!entries.length) note = '玩家名单暂未同步';
      else if (countOk && entries.length < count) note = '部分玩家名单暂未同步';
      showNote(note);
    }

    async function details() {
      if (!state.built) return;
      refreshControls();
      var epoch = ++state.detailEpoch;
      clearDetailTimers();
      var server = selectedServer();
      if (!server) {
        state.els.live.hidden = true;
        return;
      }
      if (!state.catalogReady) return;
      state.els.live.hidden = false;
      state.els.live.setAttribute('aria-busy', 'true');
      if (state.shownDetailId === null) showPending(server);
      else if (state.shownDetailId !== server.id) {
        state.detailTimers.pending = setTimeout(function () {
          if (epoch === state.detailEpoch && state.selectedId === server.id) showPending(server);
        }, PENDING_VIEW_DELAY_MS);
      }
      if (!pageActive() || !docVisible()) return;
      var res = await api('/api/web-map/server-state?server=' + encodeURIComponent(server.id));
      if (epoch !== state.detailEpoch || state.selectedId !== server.id) return;
      clearTimeout(state.detailTimers.pending);
      applyDetails(server, res);
      state.els.live.removeAttribute('aria-busy');
      state.detailTimers.next = setTimeout(function () {
        if (epoch !== state.detailEpoch) return;
        if (!pageActive() || !docVisible()) return;
        details();
      }, DETAILS_REFRESH_MS);
    }

    return { clearDetailTimers: clearDetailTimers, showNote: showNote, renderPlayers: renderPlayers, details: details };
  }

  (root.JoinServerParts = root.JoinServerParts || {}).createLiveDetails = createLiveDetails;
})(window);
