// The join page's shared state: the directory's (catalogue, selection, live counts and
// details) and the join flow's, which the directory respects, and the page's small helpers.
// Every part of the page reads and changes it through window.JoinServerParts.
(function () {
  'use strict';

  var J = window.JoinServerParts = {};

  J.POPULATION_REFRESH_MS = 30000;
  J.DETAILS_REFRESH_MS = 5000;
  J.PENDING_VIEW_DELAY_MS = 180;
  J.CATALOGUE_MAX_AGE_MS = 60000;
  J.CATALOGUE_PATH = '/api/downloader/join-servers';
  J.GROUPS = [['all', '全部'], ['a', 'A 组'], ['b', 'B 组'], ['c', 'C 组'], ['q', 'Q 组'], ['g', 'G 组']];
  J.READY_INFO = '准备完成后，请在官方 BeamNG 启动器自行选择启动方式。';
  J.SELECT_INFO = '选择服务器后点击“一键进服”，先检查所需模组。';
  J.BAD_LIST = '服务器清单格式异常，请刷新重试';
  J.LIST_UNAVAILABLE = '无法读取服务器清单，请稍后重试';
  J.PHASE_LABELS = {
    idle: '等待准备', preparing: '正在核验', downloading: '正在下载所需模组', missing: '需要补齐模组',
    waiting: '等待启动游戏', waiting_game: '等待游戏响应', switching: '正在切换服务器',
    authenticating: '正在登录 BeamMP', needs_login: '需要 BeamMP 登录', joining: '正在连接',
    resources: '正在准备模组', loading_map: '正在载入地图', connected: '已进入服务器',
    cancelled: '已取消', expired: '等待已超时', error: '需要处理'
  };

  J.built = false;
  J.els = {};
  J.motion = null;

  // Directory state.
  J.servers = [];
  J.directory = new Map();
  J.selectedId = null;
  J.group = 'all';
  J.catalogReady = false;
  J.everReceived = false;
  J.loading = false;
  J.lastLoaded = 0;
  J.serverCards = new Map();
  J.accountEpoch = 0;
  J.loadEpoch = 0;
  J.detailEpoch = 0;
  J.population = { timer: 0, lastAttempt: 0, running: false, request: null, requestEpoch: -1 };
  J.detailTimers = { pending: 0, next: 0 };
  J.shownDetailId = null;
  J.beammp = null;
  J.lastKnown = Object.create(null);  // id -> "host:port", for the copy failure sentence

  // Join flow state; the directory stays still while a join is active.
  J.flow = {
    busy: false, current: null, missing: [], versionConflict: '', queued: false, downloadContinuation: null,
    directoryProbe: null, probeEpoch: -1, continueAfterLogin: false, account: null,
    waitProgress: { signature: '', at: 0 }, continuationEpoch: 0, attemptSeq: 0, phase: 'idle', attempt: null,
    pollTimer: 0, polling: false, probeTimer: 0, probePolling: false, contTimer: 0, contChecking: false,
    unlistenProgress: null, exporting: false, refreshed: false
  };
  J.STALL_LABELS = {
    waiting: '等待启动游戏', waiting_game: '等待游戏响应', switching: '切换服务器', authenticating: 'BeamMP 登录',
    joining: '连接服务器', resources: '准备模组', loading_map: '载入地图'
  };
  J.FINAL_PHASES = { error: 1, expired: 1, needs_login: 1, connected: 1, cancelled: 1 };
  J.FAILED_PHASES = { error: 1, expired: 1, needs_login: 1 };
  J.HELP_PHASES = { error: 1, expired: 1, needs_login: 1, missing: 1 };

  function joinActive() {
    return !!(J.flow.busy || J.flow.current || J.flow.downloadContinuation || J.flow.directoryProbe);
  }

  function pageActive() {
    return !!(J.els.section && J.els.section.classList.contains('active'));
  }

  function docVisible() {
    return document.visibilityState !== 'hidden';
  }

  function reducedMotion() {
    return !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  }

  function setText(node, text) {
    if (node && node.textContent !== text) node.textContent = text;
  }

  function errorText(e) {
    if (typeof e === 'string') return e;
    return e && e.message ? e.message : String(e);
  }

  async function api(path) {
    try {
      var res = await window.bridge.apiRequest('GET', path, null);
      return res && typeof res === 'object' ? res : { ok: false, status: 0, data: null };
    } catch (e) {
      return { ok: false, status: 0, data: { error: errorText(e) } };
    }
  }

  Object.assign(J, { joinActive: joinActive, pageActive: pageActive, docVisible: docVisible,
    reducedMotion: reducedMotion, setText: setText, errorText: errorText, api: api });
})();
