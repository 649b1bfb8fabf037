// The server catalogue and the live player counts of the directory.
(function (root) {
  'use strict';

  var POPULATION_REFRESH_MS = 30000;
  var CATALOGUE_PATH = '/api/downloader/join-servers';
  var READY_INFO = '准备完成后，请在官方 BeamNG 启动器自行选择启动方式。';
  var BAD_LIST = '服务器清单格式异常，请刷新重试';
  var LIST_UNAVAILABLE = '无法读取服务器清单，请稍后重试';

  // deps: api(path), joinActive(), pageActive(), docVisible(), message(text, isError),
  // setPhase(phase), reportError(text), renderServers(filtering), refreshControls(),
  // details(), renderMissing().
  function createCatalogue(state, deps) {
    var D = root.ServerCardData;
    var api = deps.api, joinActive = deps.joinActive, pageActive = deps.pageActive, docVisible = deps.docVisible,
      message = deps.message, setPhase = deps.setPhase, reportError = deps.reportError,
      renderServers = deps.renderServers, refreshControls = deps.refreshControls, details = deps.details,
      renderMissing = deps.renderMissing;

    async function catalogue(query) {
      var res = await api(CATALOGUE_PATH + query);
      var data = res.data && typeof res.data === 'object' ? res.data : {};
      if (res.ok === true && data.success === true) return { ok: true, list: data.data };
      return { ok: false, error: typeof data.error === 'string' && data.error ? data.error : LIST_UNAVAILABLE };
    }

    function unverified(record) {
      var copy = Object.assign({}, record);
      copy.populationVerified = false;
      copy.statusVerified = false;
      return copy;
    }

    function markAllUnverified() {
      var out = new Map();
      state.directory.forEach(function (rec, id) { out.set(id, unverified(rec)); });
      return out;
    }

    // One directory request at a time per account; callers that come meanwhile share it.
    function readPopulation() {
      if (state.population.request && state.population.requestEpoch === state.accountEpoch) return state.population.request;
      state.population.lastAttempt = Date.now();
      state.population.requestEpoch = state.accountEpoch;
      var req = api('/api/web-map/servers').then(function (res) {
        var data = res.data;
        if (res.ok !== true || !data || !Array.isArray(data.servers)) throw new Error('实时目录暂不可用');
        var map = new Map();
        data.servers.forEach(function (s) {
          if (s && typeof s === 'object' && typeof s.id === 'string') map.set(s.id, s);
        });
        return map;
      });
      state.population.request = req;
      var clear = function () { if (state.population.request === req) state.population.request = null; };
      req.then(clear, clear);
      return req;
    }

    function clearPopulationTimer() {
      if (state.population.timer) clearTimeout(state.population.timer);
      state.population.timer = 0;
    }

    function schedulePopulation() {
      clearPopulationTimer();
      if (!state.built || !pageActive() || !docVisible() || !state.servers.length || state.loading || state.population.running) return;
      var wait = Math.max(0, POPULATION_REFRESH_MS - (Date.now() - state.population.lastAttempt));
      state.population.timer = setTimeout(refreshPopulation, wait);
    }

    async function refreshPopulation() {
      state.population.timer = 0;
      if (!pageActive() || !docVisible() || !state.servers.length || state.loading || state.population.running) return;
      var acct = state.accountEpoch;
      var myLoad = state.loadEpoch;
      state.population.running = true;
      var fresh;
      try { fresh = await readPopulation(); } catch (e) { fresh = new Map(); }
      state.population.running = false;
      if (acct !== state.accountEpoch || myLoad !== state.loadEpoch || !pageActive() || !docVisible() || state.loading) {
        schedulePopulation();
        return;
      }
      var next = new Map();
      state.servers.forEach(function (s) {
        if (fresh.has(s.id)) next.set(s.id, fresh.get(s.id));
        else if (state.directory.has(s.id)) next.set(s.id, unverified(state.directory.get(s.id)));
      });
      state.directory = next;
      var top = state.els.grid.scrollTop;
      renderServers(false);
      state.els.grid.scrollTop = top;
      schedulePopulation();
    }

    function accept(list, records, myLoad, acct, attemptAtStart) {
      if (myLoad !== state.loadEpoch || acct !== state.accountEpoch) return false;
      if (joinActive() || state.flow.attemptSeq !== attemptAtStart) return false;
      var accepted = D.acceptCatalogue(list);
      if (!accepted) {
        reportError(BAD_LIST);
        return false;
      }
      state.servers = accepted;
      state.servers.forEach(function (s) { state.lastKnown[s.id] = s.host + ':' + s.port; });
      state.everReceived = true;
      if (!state.servers.some(function (s) { return s.id === state.selectedId; })) state.selectedId = state.servers[0].id;
      state.directory = records;
      state.catalogReady = true;
      state.lastLoaded = Date.now();
      state.flow.missing = [];
      state.flow.versionConflict = '';
      renderMissing();
      setPhase('idle');
      message(READY_INFO, false);
      renderServers(false);
      details();
      return true;
    }

    async function load() {
      if (!state.built || joinActive() || state.loading) return;
      var myLoad = ++state.loadEpoch;
      var acct = state.accountEpoch;
      var attemptAtStart = state.flow.attemptSeq;
      state.loading = true;
      refreshControls();
      if (!state.servers.length) {
        message('正在读取服务器清单…', false);
        renderServers(false);
      }
      clearPopulationTimer();
      state.els.dirCard.setAttribute('aria-busy', 'true');
      var current = function () { return myLoad === state.loadEpoch && acct === state.accountEpoch; };
      var joinStarted = function () { return joinActive() || state.flow.attemptSeq !== attemptAtStart; };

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
          if (!state.everReceived && !state.servers.length) state.catalogReady = false;
          reportError(last.error);
        }
      }
      if (!current()) return;
      state.loading = false;
      state.els.dirCard.removeAttribute('aria-busy');
      renderServers(false);
      refreshControls();
      schedulePopulation();
    }

    return { clearPopulationTimer: clearPopulationTimer, schedulePopulation: schedulePopulation, load: load };
  }

  (root.JoinServerParts = root.JoinServerParts || {}).createCatalogue = createCatalogue;
})(window);
