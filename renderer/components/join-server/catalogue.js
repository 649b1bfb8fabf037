// The server catalogue and the live player counts of the directory.
(function (J) {
  'use strict';

  var D = window.ServerCardData;

  // ----------------------------------------------------------- catalogue

  async function catalogue(query) {
    var res = await J.api(J.CATALOGUE_PATH + query);
    var data = res.data && typeof res.data === 'object' ? res.data : {};
    if (res.ok === true && data.success === true) return { ok: true, list: data.data };
    return { ok: false, error: typeof data.error === 'string' && data.error ? data.error : J.LIST_UNAVAILABLE };
  }

  function unverified(record) {
    var copy = Object.assign({}, record);
    copy.populationVerified = false;
    copy.statusVerified = false;
    return copy;
  }

  function markAllUnverified() {
    var out = new Map();
    J.directory.forEach(function (rec, id) { out.set(id, unverified(rec)); });
    return out;
  }

  // One directory request at a time per account; callers that come meanwhile share it.
  function readPopulation() {
    if (J.population.request && J.population.requestEpoch === J.accountEpoch) return J.population.request;
    J.population.lastAttempt = Date.now();
    J.population.requestEpoch = J.accountEpoch;
    var req = J.api('/api/web-map/servers').then(function (res) {
      var data = res.data;
      if (res.ok !== true || !data || !Array.isArray(data.servers)) throw new Error('实时目录暂不可用');
      var map = new Map();
      data.servers.forEach(function (s) {
        if (s && typeof s === 'object' && typeof s.id === 'string') map.set(s.id, s);
      });
      return map;
    });
    J.population.request = req;
    var clear = function () { if (J.population.request === req) J.population.request = null; };
    req.then(clear, clear);
    return req;
  }

  function clearPopulationTimer() {
    if (J.population.timer) clearTimeout(J.population.timer);
    J.population.timer = 0;
  }

  function schedulePopulation() {
    clearPopulationTimer();
    if (!J.built || !J.pageActive() || !J.docVisible() || !J.servers.length || J.loading || J.population.running) return;
    var wait = Math.max(0, J.POPULATION_REFRESH_MS - (Date.now() - J.population.lastAttempt));
    J.population.timer = setTimeout(refreshPopulation, wait);
  }

  async function refreshPopulation() {
    J.population.timer = 0;
    if (!J.pageActive() || !J.docVisible() || !J.servers.length || J.loading || J.population.running) return;
    var acct = J.accountEpoch;
    var myLoad = J.loadEpoch;
    J.population.running = true;
    var fresh;
    try { fresh = await readPopulation(); } catch (e) { fresh = new Map(); }
    J.population.running = false;
    if (acct !== J.accountEpoch || myLoad !== J.loadEpoch || !J.pageActive() || !J.docVisible() || J.loading) {
      schedulePopulation();
      return;
    }
    var next = new Map();
    J.servers.forEach(function (s) {
      if (fresh.has(s.id)) next.set(s.id, fresh.get(s.id));
      else if (J.directory.has(s.id)) next.set(s.id, unverified(J.directory.get(s.id)));
    });
    J.directory = next;
    var top = J.els.grid.scrollTop;
    J.renderServers(false);
    J.els.grid.scrollTop = top;
    schedulePopulation();
  }

  function accept(list, records, myLoad, acct, attemptAtStart) {
    if (myLoad !== J.loadEpoch || acct !== J.accountEpoch) return false;
    if (J.joinActive() || J.flow.attemptSeq !== attemptAtStart) return false;
    var accepted = D.acceptCatalogue(list);
    if (!accepted) {
      J.reportError(J.BAD_LIST);
      return false;
    }
    J.servers = accepted;
    J.servers.forEach(function (s) { J.lastKnown[s.id] = s.host + ':' + s.port; });
    J.everReceived = true;
    if (!J.servers.some(function (s) { return s.id === J.selectedId; })) J.selectedId = J.servers[0].id;
    J.directory = records;
    J.catalogReady = true;
    J.lastLoaded = Date.now();
    J.flow.missing = [];
    J.flow.versionConflict = '';
    J.renderMissing();
    J.setPhase('idle');
    J.message(J.READY_INFO, false);
    J.renderServers(false);
    J.details();
    return true;
  }

  async function load() {
    if (!J.built || J.joinActive() || J.loading) return;
    var myLoad = ++J.loadEpoch;
    var acct = J.accountEpoch;
    var attemptAtStart = J.flow.attemptSeq;
    J.loading = true;
    J.refreshControls();
    if (!J.servers.length) {
      J.message('正在读取服务器清单…', false);
      J.renderServers(false);
    }
    clearPopulationTimer();
    J.els.dirCard.setAttribute('aria-busy', 'true');
    var current = function () { return myLoad === J.loadEpoch && acct === J.accountEpoch; };
    var joinStarted = function () { return J.joinActive() || J.flow.attemptSeq !== attemptAtStart; };

    var preview = catalogue('?view=directory');
    var strict = catalogue('');
    var records = readPopulation().then(function (fresh) { return fresh; }, function () { return markAllUnverified(); });
    var displayed = false;

    var first = await Promise.all([preview, records]);
    if (current() && first[0].ok) displayed = accept(first[0].list, first[1], myLoad, acct, attemptAtStart) || displayed;

    var last = await strict;
    if (current() && !joinStarted()) {
      if (last.ok) {
        if (!displayed) accept(last.list, first[1], myLoad, acct, attemptAtStart);
      } else {
        if (!J.everReceived && !J.servers.length) J.catalogReady = false;
        J.reportError(last.error);
      }
    }
    if (!current()) return;
    J.loading = false;
    J.els.dirCard.removeAttribute('aria-busy');
    J.renderServers(false);
    J.refreshControls();
    schedulePopulation();
  }

  Object.assign(J, { clearPopulationTimer: clearPopulationTimer, schedulePopulation: schedulePopulation,
    load: load });
})(window.JoinServerParts);
