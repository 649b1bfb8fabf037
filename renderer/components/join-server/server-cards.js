// The server cards with their map artwork, the filtered list, the selection and the address copy.
(function (root) {
  'use strict';

  var SELECT_INFO = '选择服务器后点击“一键进服”，先检查所需模组。';

  // deps: joinActive(), reducedMotion(), setText(node, text), message(text, isError),
  // setPhase(phase), dropAttempt(), controls() (the join's own buttons), details().
  function createServerCards(state, deps) {
    var D = root.ServerCardData;
    var el = root.Lib.el;
    var joinActive = deps.joinActive, reducedMotion = deps.reducedMotion, setText = deps.setText,
      message = deps.message, setPhase = deps.setPhase, dropAttempt = deps.dropAttempt, controls = deps.controls,
      details = deps.details;

    function cardFor(server) {
      var card = el('div', 'join-server-option server-entry', { 'data-selected': 'false', 'data-artwork': 'false' });
      card.dataset.id = server.id;
      var surface = el('div', 'server-card-surface');
      var row = el('button', 'server-row', { type: 'button', 'data-server': server.id, 'aria-pressed': 'false' });
      var nameLine = el('span', 'server-name');
      var dot = el('span', 'server-status', { 'data-status': 'unknown', role: 'img' });
      var groupLabel = el('span', 'server-group');
      var title = el('span', 'server-title');
      nameLine.appendChild(dot);
      nameLine.appendChild(groupLabel);
      nameLine.appendChild(title);
      var pill = el('span', 'server-population');
      var map = el('span', 'join-server-name server-map');
      row.appendChild(nameLine);
      row.appendChild(pill);
      row.appendChild(map);
      var copy = el('button', 'server-copy', { type: 'button', 'aria-label': '复制服务器地址', title: '复制服务器地址' });
      copy.innerHTML = '<svg viewBox="0 0 24 24" aria-hidden="true"><rect x="8" y="8" width="12" height="12" rx="2"/>' +
        '<path d="M16 8V6a2 2 0 00-2-2H6a2 2 0 00-2 2v8a2 2 0 002 2h2"/></svg>';
      copy.appendChild(document.createTextNode('复制'));
      surface.appendChild(row);
      surface.appendChild(copy);
      card.appendChild(surface);
      row.addEventListener('click', function () { select(card.dataset.id); });
      copy.addEventListener('click', function (ev) { ev.stopPropagation(); copyAddress(card.dataset.id, copy, ev); });
      card._qel = { surface: surface, row: row, dot: dot, groupLabel: groupLabel, title: title, pill: pill, map: map, copy: copy, wanted: null, img: null, last: {} };
      setArtwork(card, D.serverMapImage(state.directory.get(server.id) || {}), true);
      return card;
    }

    function setArtwork(card, path, lazy) {
      var c = card._qel;
      if (c.wanted === path && (c.img || !path)) return;
      c.wanted = path;
      if (!path) {
        if (c.img) c.img.remove();
        c.img = null;
        card.setAttribute('data-artwork', 'false');
        return;
      }
      var img = new Image();
      img.className = 'server-artwork';
      img.alt = '';
      img.decoding = 'async';
      if (!c.img) {
        if (lazy) img.loading = 'lazy';
        img.onload = function () { if (c.img === img) card.setAttribute('data-artwork', 'true'); };
        img.onerror = function () { if (c.img === img) { img.hidden = true; card.setAttribute('data-artwork', 'false'); } };
        c.img = img;
        c.surface.insertBefore(img, c.surface.firstChild);
        img.src = path;
        return;
      }
      // Swap only once the new picture has loaded; a failed replacement keeps the old one.
      img.onload = function () {
        if (!card.isConnected || c.wanted !== path) return;
        if (c.img) c.img.replaceWith(img); else c.surface.insertBefore(img, c.surface.firstChild);
        c.img = img;
        card.setAttribute('data-artwork', 'true');
      };
      img.src = path;
    }

    function updateCard(card, server) {
      var c = card._qel;
      var rec = state.directory.get(server.id) || null;
      var title = D.serverTitle(server.name);
      var status = D.statusOf(rec);
      setText(c.title, title);
      setText(c.groupLabel, server.id.charAt(0).toUpperCase() + '组');
      setText(c.map, D.mapTitle(server.name));
      setText(c.pill, D.populationText(rec));
      if (c.dot.getAttribute('data-status') !== status) c.dot.setAttribute('data-status', status);
      if (c.dot.getAttribute('aria-label') !== D.STATUS_LABELS[status]) c.dot.setAttribute('aria-label', D.STATUS_LABELS[status]);
      if (c.row.getAttribute('aria-label') !== title) c.row.setAttribute('aria-label', title);
      var selected = server.id === state.selectedId ? 'true' : 'false';
      if (card.getAttribute('data-selected') !== selected) card.setAttribute('data-selected', selected);
      if (c.row.getAttribute('aria-pressed') !== selected) c.row.setAttribute('aria-pressed', selected);
      setArtwork(card, D.serverMapImage(rec || {}), false);
    }

    function shownServers() {
      var q = state.els.search ? state.els.search.value.trim().toLowerCase() : '';
      var list = state.servers.filter(function (s) {
        if (state.group !== 'all' && s.id.charAt(0) !== state.group) return false;
        return !q || (s.name.toLowerCase() + ' ' + s.id).indexOf(q) >= 0;
      });
      var items = list.map(function (s) {
        var rec = state.directory.get(s.id);
        return { server: s, current: rec && rec.populationVerified === true ? rec.currentPlayers : null };
      });
      return D.sortServersByPopulation(items).map(function (x) { return x.server; });
    }

    function columnsOf(grid) {
      return Math.max(1, getComputedStyle(grid).gridTemplateColumns.split(' ').filter(Boolean).length);
    }

    function renderServers(filtering) {
      if (!state.built) return;
      var grid = state.els.grid;
      var shown = shownServers();
      var cards = Array.prototype.filter.call(grid.children, function (n) { return n.classList.contains('server-entry'); });
      var orderChanged = cards.length !== grid.children.length || cards.length !== shown.length ||
        shown.some(function (s, i) { return cards[i] !== state.serverCards.get(s.id); });
      var animateFilter = filtering && orderChanged && !reducedMotion();
      var poses = state.motion.capture(animateFilter, orderChanged);
      var columns = columnsOf(grid);
      var listed = new Set(state.servers.map(function (s) { return s.id; }));
      var shownIds = new Set(shown.map(function (s) { return s.id; }));

      state.serverCards.forEach(function (card, id) {
        if (!listed.has(id)) { state.motion.forget(card); state.serverCards.delete(id); }
      });
      var exitRank = 0;
      state.serverCards.forEach(function (card, id) {
        if (shownIds.has(id) || card.parentElement !== grid) return;
        var pose = poses.get(card);
        if (animateFilter && pose) {
          var visible = state.motion.isVisible(pose);
          state.motion.retire(card, pose, visible ? exitRank++ : 0, columns, visible);
        } else {
          state.motion.forget(card);
        }
      });

      var created = new Set();
      var ordered = [];
      var empty = grid.querySelector('.join-empty');
      if (empty && shown.length) empty.remove();
      shown.forEach(function (s, i) {
        var card = state.serverCards.get(s.id);
        if (card) state.motion.reclaim(card, animateFilter);
        else {
          card = cardFor(s);
          state.serverCards.set(s.id, card);
          created.add(card);
        }
        updateCard(card, s);
        if (grid.children[i] !== card) grid.insertBefore(card, grid.children[i] || null);
        ordered.push(card);
      });
      while (grid.children.length > shown.length) grid.lastElementChild.remove();
      if (!shown.length) {
        var note = el('div', 'join-empty');
        note.textContent = state.loading ? '正在读取服务器…' : (state.catalogReady ? '没有匹配的服务器' : '服务器清单暂不可用，请刷新重试');
        grid.appendChild(note);
      }
      state.motion.finish(ordered, poses, animateFilter, created);
      requestAnimationFrame(fitTitles);
      setText(state.els.count, state.catalogReady ? shown.length + ' / ' + state.servers.length + ' 个服务器' : '等待清单');
      refreshControls();
    }

    function fitTitles() {
      state.serverCards.forEach(function (card) {
        var t = card._qel.map;
        if (!t.isConnected) return;
        t.style.fontSize = '13px';
        var cs = getComputedStyle(t);
        var available = t.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
        var width = t.scrollWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
        if (width > available && width > 0) t.style.fontSize = (13 * (available - 0.5) / width) + 'px';
      });
    }

    // Beside the sidebar, the grid's title row ends where the search field begins; stacked under
    // it (a narrow or low view) the row keeps its own height.
    function alignBounds() {
      if (!state.els.head || !state.els.search) return;
      var beside = Math.abs(state.els.side.getBoundingClientRect().top - state.els.dirCard.getBoundingClientRect().top) < 1;
      if (!beside) {
        if (state.els.head.style.height) state.els.head.style.height = '';
        return;
      }
      var want = state.els.search.getBoundingClientRect().top - state.els.head.getBoundingClientRect().top;
      var have = state.els.head.getBoundingClientRect().height;
      if (want > 0 && Math.abs(want - have) > 0.25) state.els.head.style.height = want + 'px';
    }

    function refreshControls() {
      if (!state.built) return;
      var active = joinActive();
      state.els.refresh.disabled = active || state.loading;
      state.els.beammp.disabled = active;
      state.els.chips.forEach(function (chip) { chip.disabled = active; });
      state.serverCards.forEach(function (card) {
        card._qel.row.disabled = active;
        card._qel.copy.disabled = active;
      });
      controls();
    }

    // ----------------------------------------------------------- selection and copy

    function select(id) {
      if (joinActive() || id === state.selectedId) return;
      state.selectedId = id;
      dropAttempt();
      setPhase('idle');
      message(SELECT_INFO, false);
      state.serverCards.forEach(function (card, cid) {
        var on = cid === id ? 'true' : 'false';
        card.setAttribute('data-selected', on);
        card._qel.row.setAttribute('aria-pressed', on);
      });
      details();
    }

    function writeClipboard(text) {
      if (navigator.clipboard && navigator.clipboard.writeText) {
        return navigator.clipboard.writeText(text).catch(function () { return copyFallback(text); });
      }
      return copyFallback(text);
    }

    function copyFallback(text) {
      var field = el('textarea', 'join-copy-field', { 'aria-hidden': 'true', readonly: '' });
      field.value = text;
      document.body.appendChild(field);
      field.select();
      var ok = false;
      try { ok = document.execCommand('copy'); } catch (e) { ok = false; }
      field.remove();
      return ok ? Promise.resolve() : Promise.reject(new Error('无法复制地址'));
    }

    async function copyAddress(id, button, ev) {
      var server = state.servers.find(function (s) { return s.id === id; });
      try {
        if (!server) throw new Error('服务器已移除');
        await writeClipboard(server.host + ':' + server.port);
        ripple(button, ev);
      } catch (e) {
        message('复制失败，服务器地址：' + (state.lastKnown[id] || ''), true);
      }
    }

    function ripple(button, ev) {
      var r = button.getBoundingClientRect();
      var x = ev && ev.detail > 0 ? ev.clientX - r.left : r.width / 2;
      var y = ev && ev.detail > 0 ? ev.clientY - r.top : r.height / 2;
      var radius = Math.max(Math.hypot(x, y), Math.hypot(r.width - x, y), Math.hypot(x, r.height - y), Math.hypot(r.width - x, r.height - y));
      var old = button.querySelector('.server-copy-ripple');
      if (old) { old.getAnimations().forEach(function (a) { a.cancel(); }); old.remove(); }
      var dot = el('span', 'server-copy-ripple', { 'aria-hidden': 'true' });
      dot.style.left = (x - radius) + 'px';
      dot.style.top = (y - radius) + 'px';
      dot.style.width = dot.style.height = (radius * 2) + 'px';
      button.appendChild(dot);
      var a = dot.animate([{ opacity: 0.9, transform: 'scale(0.04)' }, { opacity: 0, transform: 'scale(1)' }],
        { duration: reducedMotion() ? 180 : 620, easing: 'cubic-bezier(.2,.65,.25,1)', fill: 'forwards' });
      a.onfinish = function () { dot.remove(); };
    }

    return { renderServers: renderServers, fitTitles: fitTitles, alignBounds: alignBounds,
      refreshControls: refreshControls };
  }

  (root.JoinServerParts = root.JoinServerParts || {}).createServerCards = createServerCards;
})(window);
