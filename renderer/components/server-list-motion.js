// Enter, leave and reorder animations of the join page's server grid. Each card's
// outer element stays in its grid slot as the hit box; only its drawn surface moves,
// and cards that leave are lifted into a layer beside the grid so that they never
// scroll with it or enlarge it.
(function () {
  'use strict';

  var EASE_ENTER = 'cubic-bezier(.22,.75,.22,1)';
  var EASE_FILTER = 'cubic-bezier(.2,.65,.3,1)';
  var ENTER_MS = 496 / 1.1;
  var MOVE_MS = 400;
  var EXIT_MS = 180;
  var FADE_IN_MS = 230;

  function reducedMotion() {
    return !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }

  function surfaceOf(card) {
    return card.querySelector('.server-card-surface') || card;
  }

  function overlaps(a, b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
  }

  function exitDelay(rank, columns) {
    return Math.min((Math.floor(rank / columns) + rank % columns) * 42, 126);
  }

  function create(grid) {
    var layer = null;
    var exits = [];           // queued by retire, started by finish
    var leaving = new Map();  // card -> {pose, animation}
    var visibleHeight = 0;

    function cancelAll(el) {
      el.getAnimations({ subtree: true }).forEach(function (a) { a.cancel(); });
    }

    function removeLayerIfEmpty() {
      if (layer && !layer.firstElementChild) {
        layer.remove();
        layer = null;
      }
    }

    function ensureLayer() {
      if (layer && layer.isConnected) return layer;
      layer = document.createElement('div');
      layer.className = 'join-servers server-filter-exits';
      layer.setAttribute('aria-hidden', 'true');
      layer.inert = true;
      grid.insertAdjacentElement('afterend', layer);
      layer.style.left = grid.offsetLeft + 'px';
      layer.style.top = grid.offsetTop + 'px';
      layer.style.width = grid.offsetWidth + 'px';
      layer.style.height = grid.offsetHeight + 'px';
      return layer;
    }

    function clearExitStyle(card) {
      ['position', 'left', 'top', 'width', 'height', 'margin'].forEach(function (p) { card.style.removeProperty(p); });
      card.classList.remove('is-leaving');
    }

    function dropLeaving(card) {
      var entry = leaving.get(card);
      if (entry && entry.animation) entry.animation.cancel();
      leaving.delete(card);
    }

    function dropAllLeaving() {
      leaving.forEach(function (entry, card) {
        if (entry.animation) entry.animation.cancel();
        card.remove();
      });
      leaving.clear();
      exits = [];
      removeLayerIfEmpty();
    }

    // Grid-relative pose: includes running translations, excludes scrolling.
    function gridPose(el) {
      var g = grid.getBoundingClientRect();
      var r = el.getBoundingClientRect();
      var opacity = Number(getComputedStyle(surfaceOf(el)).opacity);
      return { x: r.left - g.left, y: r.top - g.top, w: r.width, h: r.height, opacity: Number.isFinite(opacity) ? opacity : 1 };
    }

    function screenPose(el) {
      var r = el.getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height, opacity: 1 };
    }

    function capture(filtering, orderChanged) {
      visibleHeight = grid.clientHeight;
      var poses = new Map();
      if (!orderChanged || reducedMotion()) return poses;
      Array.prototype.forEach.call(grid.children, function (card) {
        if (!card.classList.contains('server-entry')) return;
        poses.set(card, filtering ? gridPose(card) : screenPose(card));
      });
      if (filtering) {
        leaving.forEach(function (entry, card) { poses.set(card, entry.pose); });
      }
      return poses;
    }

    function isVisible(pose) {
      return !!pose && pose.y < visibleHeight && pose.y + pose.h > 0;
    }

    function reclaim(card, filtering) {
      if (leaving.has(card) || card.parentElement === layer) {
        dropLeaving(card);
        exits = exits.filter(function (e) { return e.card !== card; });
        clearExitStyle(card);
        cancelAll(card);
        removeLayerIfEmpty();
      } else if (filtering) {
        cancelAll(card);
      }
    }

    // The card leaves the grid at once; `finish` lifts it into the leaving layer.
    function retire(card, pose, rank, columns, visible) {
      // A detached element no longer lists its animations, so they are dropped first.
      cancelAll(card);
      card.remove();
      exits.push({ card: card, pose: pose, delay: visible ? exitDelay(rank, Math.max(1, columns)) : 0 });
    }

    function forget(card) {
      dropLeaving(card);
      exits = exits.filter(function (e) { return e.card !== card; });
      cancelAll(card);
      card.remove();
      removeLayerIfEmpty();
    }

    function startExits() {
      var queued = exits;
      exits = [];
      queued.forEach(function (e) {
        var host = ensureLayer();
        var card = e.card;
        cancelAll(card);
        card.classList.add('is-leaving');
        card.style.position = 'absolute';
        card.style.margin = '0';
        card.style.left = e.pose.x + 'px';
        card.style.top = e.pose.y + 'px';
        card.style.width = e.pose.w + 'px';
        card.style.height = e.pose.h + 'px';
        host.appendChild(card);
        var anim = surfaceOf(card).animate(
          [{ opacity: e.pose.opacity }, { opacity: 0 }],
          { duration: EXIT_MS, delay: e.delay, easing: EASE_FILTER, fill: 'both' });
        leaving.set(card, { pose: e.pose, animation: anim, clearsAt: e.delay + EXIT_MS });
        anim.onfinish = function () {
          if (!leaving.has(card) || leaving.get(card).animation !== anim) return;
          leaving.delete(card);
          // Its fill would keep the card invisible when a later filter brings it back, and a
          // detached card no longer lists its animations: cancelled while still attached.
          anim.cancel();
          card.remove();
          removeLayerIfEmpty();
        };
      });
    }

    function columnsOf() {
      var cols = getComputedStyle(grid).gridTemplateColumns.split(' ').filter(Boolean).length;
      return Math.max(1, cols);
    }

    function playFilter(cards, poses, created) {
      var columns = columnsOf();
      var occupants = [];
      // Cards that stay: ranked among the visible cards that were shown before.
      var rank = 0;
      var stayDelay = new Map();
      poses.forEach(function (pose, card) {
        if (leaving.has(card)) return;
        if (card.parentElement !== grid || created.has(card)) return;
        stayDelay.set(card, isVisible(pose) ? exitDelay(rank++, columns) : 0);
      });
      exits.forEach(function (e) { occupants.push({ pose: e.pose, clearsAt: e.delay + EXIT_MS }); });
      stayDelay.forEach(function (delay, card) { occupants.push({ pose: poses.get(card), clearsAt: delay + EXIT_MS }); });
      startExits();

      function clearTime(cell) {
        var t = 0;
        occupants.forEach(function (o) { if (overlaps(o.pose, cell)) t = Math.max(t, o.clearsAt); });
        return t;
      }

      var cardHeight = cards.length ? cards[0].offsetHeight : 0;
      cards.forEach(function (card, i) {
        var cell = gridPose(card);
        var surface = surfaceOf(card);
        if (created.has(card) || !poses.has(card)) {
          var visible = cell.y < visibleHeight && cell.y + cell.h > 0;
          var row = Math.round(cell.y / (cardHeight + 16));
          var wave = visible ? Math.min((row + i % columns) * 42, 126) : 0;
          var a = surface.animate([{ opacity: 0 }, { opacity: 1 }],
            { duration: FADE_IN_MS, delay: Math.max(wave, clearTime(cell)), easing: EASE_FILTER, fill: 'backwards' });
          a.onfinish = function () { a.cancel(); };
          return;
        }
        var old = poses.get(card);
        var delay = stayDelay.has(card) ? stayDelay.get(card) : 0;
        var fadeOutEnd = delay + EXIT_MS;
        var fadeIn = Math.max(fadeOutEnd, clearTime(cell));
        var total = fadeIn + FADE_IN_MS;
        var from = 'translate(' + (old.x - cell.x) + 'px,' + (old.y - cell.y) + 'px)';
        var anim = surface.animate([
          { offset: 0, transform: from, opacity: old.opacity },
          { offset: delay / total, transform: from, opacity: old.opacity, easing: EASE_FILTER },
          { offset: fadeOutEnd / total, transform: from, opacity: 0 },
          { offset: fadeIn / total, transform: 'none', opacity: 0, easing: EASE_FILTER },
          { offset: 1, transform: 'none', opacity: 1 }
        ], { duration: total, easing: 'linear' });
        anim.onfinish = function () { anim.cancel(); };
      });
    }

    function playMoves(cards, poses, created) {
      var columns = columnsOf();
      cards.forEach(function (card, i) {
        var surface = surfaceOf(card);
        if (created.has(card)) {
          var row = Math.floor(i / columns);
          var a = surface.animate(
            [{ transform: 'translateY(24px)', opacity: 0 }, { transform: 'none', opacity: 1 }],
            { duration: ENTER_MS, delay: 45 + Math.min((row + i % columns) * 60, 780), easing: EASE_ENTER, fill: 'backwards' });
          a.onfinish = function () { a.cancel(); };
          return;
        }
        var old = poses.get(card);
        if (!old || surface.getAnimations().length) return;
        var now = card.getBoundingClientRect();
        var dx = old.x - now.left;
        var dy = old.y - now.top;
        if (Math.abs(dx) + Math.abs(dy) < 1) return;
        var m = surface.animate(
          [{ transform: 'translate(' + dx + 'px,' + dy + 'px)' }, { transform: 'none' }],
          { duration: MOVE_MS, easing: EASE_ENTER });
        m.onfinish = function () { m.cancel(); };
      });
    }

    function finish(cards, poses, filtering, created) {
      created = created || new Set();
      poses = poses || new Map();
      removeLayerIfEmpty();
      if (reducedMotion()) {
        exits.forEach(function (e) { e.card.remove(); });
        exits = [];
        return;
      }
      if (filtering) playFilter(cards, poses, created);
      else {
        exits.forEach(function (e) { e.card.remove(); });
        exits = [];
        playMoves(cards, poses, created);
      }
    }

    if (window.matchMedia) {
      var mq = window.matchMedia('(prefers-reduced-motion: reduce)');
      var onChange = function () {
        if (!mq.matches) return;
        cancelAll(grid);
        dropAllLeaving();
      };
      if (mq.addEventListener) mq.addEventListener('change', onChange);
    }

    return { capture: capture, reclaim: reclaim, retire: retire, forget: forget, finish: finish, isVisible: isVisible };
  }

  window.ServerListMotion = { create: create };
})();
