// The live details of the selected server: its mode, player count and player names.
(function (J) {
  'use strict';

  var D = window.ServerCardData;
  var el = window.Lib.el;

  // ----------------------------------------------------------- live details

  function clearDetailTimers() {
    clearTimeout(J.detailTimers.pending);
    clearTimeout(J.detailTimers.next);
    J.detailTimers.pending = J.detailTimers.next = 0;
  }

  function selectedServer() {
    return J.servers.find(function (s) { return s.id === J.selectedId; }) || null;
  }

  function showPending(server) {
    J.setText(J.els.liveName, D.mapTitle(server.name));
    J.setText(J.els.mode, '正在读取…');
    J.setText(J.els.playerCount, '');
    renderPlayers(null, []);
    showNote('正在读取玩家名单…');
    J.shownDetailId = server.id;
  }

  function showNote(text) {
    J.setText(J.els.playerNote, text);
    J.els.playerNote.hidden = !text;
  }

  function renderPlayers(serverId, labels) {
    var list = J.els.players;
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
    J.setText(J.els.liveName, D.mapTitle(server.name));
    J.shownDetailId = server.id;
    if (!good) {
      J.setText(J.els.mode, '玩法暂不可用');
      J.setText(J.els.playerCount, '');
      renderPlayers(server.id, []);
      showNote('玩家名单暂不可用，稍后自动重试');
      return;
    }
    var caps = data.capabilities && typeof data.capabilities === 'object' ? data.capabilities : {};
    J.setText(J.els.mode, caps.mode && inner.modeSyncAvailable && inner.serverMode ? D.modeLabel(inner.serverMode) : '玩法暂未同步');
    var count = inner.playerCount;
    var countOk = typeof count === 'number' && Number.isInteger(count) && count >= 0;
    J.setText(J.els.playerCount, countOk ? count + ' 人' : '');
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
    if (!J.built) return;
    J.refreshControls();
    var epoch = ++J.detailEpoch;
    clearDetailTimers();
    var server = selectedServer();
    if (!server) {
      J.els.live.hidden = true;
      return;
    }
    if (!J.catalogReady) return;
    J.els.live.hidden = false;
    J.els.live.setAttribute('aria-busy', 'true');
    if (J.shownDetailId === null) showPending(server);
    else if (J.shownDetailId !== server.id) {
      J.detailTimers.pending = setTimeout(function () {
        if (epoch === J.detailEpoch && J.selectedId === server.id) showPending(server);
      }, J.PENDING_VIEW_DELAY_MS);
    }
    if (!J.pageActive() || !J.docVisible()) return;
    var res = await J.api('/api/web-map/server-state?server=' + encodeURIComponent(server.id));
    if (epoch !== J.detailEpoch || J.selectedId !== server.id) return;
    clearTimeout(J.detailTimers.pending);
    applyDetails(server, res);
    J.els.live.removeAttribute('aria-busy');
    J.detailTimers.next = setTimeout(function () {
      if (epoch !== J.detailEpoch) return;
      if (!J.pageActive() || !J.docVisible()) return;
      details();
    }, J.DETAILS_REFRESH_MS);
  }

  Object.assign(J, { clearDetailTimers: clearDetailTimers, selectedServer: selectedServer, showNote: showNote,
    renderPlayers: renderPlayers, details: details });
})(window.JoinServerParts);
