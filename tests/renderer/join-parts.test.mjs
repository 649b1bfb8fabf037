// The join page's parts, each loaded alone with only the inputs it declares and small fakes
// for them: what each one does through the face it returns.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, pageScripts } from './harness/scripts.mjs';
import { flush } from './dl-support.mjs';

const PARTS = pageScripts('components/join-server/').filter((f) => !f.endsWith('/page.js'));
const { ServerCardData } = loadScripts(['components/server-card-data.js']);
// Values built inside a part's context come from another realm; compare them as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));
function deferred() { let resolve; const promise = new Promise((r) => { resolve = r; }); return { promise, resolve }; }

// A small element: attributes, classes, children, text and listeners, as the parts use them.
class FakeEl {
  constructor(tag) {
    this.tagName = tag;
    this.className = '';
    this.attrs = new Map();
    this.children = [];
    this.parentElement = null;
    this.hidden = false;
    this.disabled = false;
    this.style = {};
    this.dataset = {};
    this.listeners = {};
    this.scrollTop = 0;
    this._text = '';
    const el = this;
    this.classList = {
      contains: (c) => el.className.split(/\s+/).includes(c),
      add: (c) => { if (!el.classList.contains(c)) el.className = (el.className + ' ' + c).trim(); },
      remove: (c) => { el.className = el.className.split(/\s+/).filter((x) => x && x !== c).join(' '); },
    };
  }
  setAttribute(k, v) { this.attrs.set(k, String(v)); }
  getAttribute(k) { return this.attrs.has(k) ? this.attrs.get(k) : null; }
  removeAttribute(k) { this.attrs.delete(k); }
  addEventListener(type, fn) { (this.listeners[type] = this.listeners[type] || []).push(fn); }
  click() { for (const fn of this.listeners.click || []) fn({ stopPropagation() {}, detail: 0 }); }
  appendChild(c) { return this.insertBefore(c, null); }
  insertBefore(c, ref) {
    if (c.parentElement) c.remove();
    const i = ref ? this.children.indexOf(ref) : -1;
    this.children.splice(i < 0 ? this.children.length : i, 0, c);
    c.parentElement = this;
    return c;
  }
  remove() {
    if (!this.parentElement) return;
    const list = this.parentElement.children;
    list.splice(list.indexOf(this), 1);
    this.parentElement = null;
  }
  get firstChild() { return this.children[0] || null; }
  get lastElementChild() { return this.children[this.children.length - 1] || null; }
  get textContent() { return this._text + this.children.map((c) => c.textContent).join(''); }
  set textContent(v) { this.children = []; this._text = String(v); }
  set innerHTML(v) { this.children = []; this._text = ''; }
  querySelector(sel) {
    const cls = sel.replace(/^\./, '');
    for (const c of this.children) {
      if (c.classList && c.classList.contains(cls)) return c;
      const inner = c.querySelector ? c.querySelector(sel) : null;
      if (inner) return inner;
    }
    return null;
  }
}
const fakeLib = {
  el(tag, cls, content) {
    const e = new FakeEl(tag);
    if (cls) e.className = cls;
    if (content != null && typeof content === 'object') for (const k of Object.keys(content)) e.setAttribute(k, content[k]);
    else if (content != null) e.textContent = content;
    return e;
  },
  displayPath: (p) => String(p),
};
const fakeDocument = { createTextNode: (t) => Object.assign(new FakeEl('#text'), { _text: String(t) }), visibilityState: 'visible' };
const els = (...names) => Object.fromEntries(names.map((n) => [n, new FakeEl('div')]));

function newState() {
  return loadScripts([PARTS.find((f) => f.endsWith('/state.js'))]).JoinServerParts.createState();
}

test('each part file puts only its factory on the namespace and reads nothing else while loading', () => {
  for (const file of PARTS) {
    const ctx = loadScripts([file]);
    const names = Object.keys(ctx.JoinServerParts);
    assert.equal(names.length, 1, file);
    assert.match(names[0], /^create[A-Z]/, file);
    assert.equal(typeof ctx.JoinServerParts[names[0]], 'function', file);
  }
});

test('state: only data, and each page gets its own', () => {
  const a = newState();
  const b = newState();
  const functions = [];
  const walk = (v, at) => {
    if (typeof v === 'function') functions.push(at);
    else if (v && typeof v === 'object' && !(v instanceof Map)) for (const k of Object.keys(v)) walk(v[k], at + '.' + k);
  };
  walk(a, 'state');
  assert.deepEqual(functions, []);
  a.flow.missing.push({ name: 'x.zip' });
  a.directory.set('a1', {});
  assert.equal(b.flow.missing.length, 0);
  assert.equal(b.directory.size, 0);
});

test('basics: a join is active for any of its steps; the site request never throws', async () => {
  const state = newState();
  let answer = null;
  const { JoinServerParts } = loadScripts(['lib.js', 'components/join-server/basics.js'], {
    document: fakeDocument, bridge: { apiRequest: (...args) => answer(...args) },
  });
  const b = JoinServerParts.createBasics(state);
  for (const [flag, value] of [['busy', true], ['current', 'req'], ['downloadContinuation', {}], ['directoryProbe', 'p1']]) {
    const saved = state.flow[flag];
    state.flow[flag] = value;
    assert.equal(b.joinActive(), true, flag);
    state.flow[flag] = saved;
  }
  assert.equal(b.joinActive(), false);

  const cases = [
    ['answer passes through', async () => ({ ok: true, status: 200, data: { x: 1 } }), { ok: true, status: 200, data: { x: 1 } }],
    ['no answer', async () => null, { ok: false, status: 0, data: null }],
    ['thrown error', async () => { throw new Error('连接已断开'); }, { ok: false, status: 0, data: { error: '连接已断开' } }],
    ['thrown text', async () => { throw '超时'; }, { ok: false, status: 0, data: { error: '超时' } }],
  ];
  for (const [label, apiRequest, want] of cases) {
    answer = apiRequest;
    assert.deepEqual(plain(await b.api('/x')), want, label);
  }
});

test('status line: phases keep the attempt\'s timings, errors show with the help buttons', () => {
  const state = newState();
  state.els = els('error', 'info', 'timings', 'missingBlock', 'exportBtn', 'aiBtn', 'runtime', 'phase');
  const { JoinServerParts } = loadScripts(['components/join-server/status-line.js']);
  const setText = (node, text) => { if (node) node.textContent = text; };
  const s = JoinServerParts.createStatusLine(state, { setText });

  state.flow.attempt = { timings: [], phaseAt: Date.now(), failedPhase: '', endedAt: 0, message: '', verification: null };
  s.setPhase('preparing');
  s.reportError('模组校验失败');
  const a = state.flow.attempt;
  assert.deepEqual(a.timings.map((t) => t.phase), ['idle', 'preparing']);
  assert.equal(a.failedPhase, 'preparing');
  assert.ok(a.endedAt > 0);
  assert.equal(a.message, '模组校验失败');
  assert.equal(state.els.phase.textContent, '需要处理');
  assert.equal(state.els.runtime.getAttribute('data-state'), 'error');
  assert.equal(state.els.error.hidden, false);
  assert.equal(state.els.error.textContent, '模组校验失败');
  assert.equal(state.els.info.getAttribute('data-error'), 'true');
  assert.deepEqual([state.els.exportBtn.hidden, state.els.aiBtn.hidden], [false, false]);

  s.setPhase('idle');
  s.message('准备完成', false);
  assert.equal(state.els.error.hidden, true);
  assert.equal(state.els.info.getAttribute('data-error'), 'false');
  assert.deepEqual([state.els.exportBtn.hidden, state.els.aiBtn.hidden], [true, true]);

  for (const [phase, label, final] of [['connected', '已进入服务器', true], ['waiting', '等待启动游戏', false], ['bogus', '', false]]) {
    assert.equal(s.phaseLabel(phase), label, phase);
    assert.equal(s.isFinal(phase), final, phase);
  }
});

const CATALOGUE = { servers: [
  { id: 'a1', name: 'A1 | 西海岸-1服', host: '8.8.8.8', port: 30814 },
  { id: 'b1', name: 'B1 | 意大利-1服', host: '8.8.4.4', port: 30815 },
] };
const PREVIEW = '/api/downloader/join-servers?view=directory';
const STRICT = '/api/downloader/join-servers';
const LIVE = '/api/web-map/servers';
const listed = (data) => ({ ok: true, status: 200, data: { success: true, data } });

function catalogueSetup(answers) {
  const state = newState();
  state.built = true;
  state.els = els('dirCard');
  const log = [];
  const { JoinServerParts } = loadScripts(['components/join-server/catalogue.js'], { ServerCardData });
  const cat = JoinServerParts.createCatalogue(state, {
    api: (path) => Promise.resolve(answers[path]),
    joinActive: () => !!state.flow.busy,
    pageActive: () => false,
    docVisible: () => true,
    message: (text, isError) => log.push(['message', text, !!isError]),
    setPhase: (p) => log.push(['phase', p]),
    reportError: (text) => log.push(['error', text]),
    renderServers: () => {},
    refreshControls: () => {},
    details: () => log.push(['details']),
    renderMissing: () => {},
  });
  return { state, log, cat };
}

test('catalogue: a load takes the first good list, or says why there is none', async () => {
  const bad = { servers: [{ id: 'a0', name: 'x', host: 'h', port: 1 }] };
  const down = { ok: false, status: 503, data: { error: '站点维护中' } };
  const cases = [
    ['preview and full list', { [PREVIEW]: listed(CATALOGUE), [STRICT]: listed(CATALOGUE) }, ['a1', 'b1'], null],
    ['preview refused, full list kept', { [PREVIEW]: down, [STRICT]: listed(CATALOGUE) }, ['a1', 'b1'], null],
    ['both refused', { [PREVIEW]: down, [STRICT]: down }, [], '站点维护中'],
    ['no reason given', { [PREVIEW]: { ok: false }, [STRICT]: { ok: false } }, [], '无法读取服务器清单，请稍后重试'],
    ['a bad entry', { [PREVIEW]: listed(bad), [STRICT]: listed(bad) }, [], '服务器清单格式异常，请刷新重试'],
  ];
  for (const [label, answers, ids, error] of cases) {
    const { state, log, cat } = catalogueSetup({ [LIVE]: { ok: true, data: { servers: [{ id: 'a1', currentPlayers: 3 }] } }, ...answers });
    await cat.load();
    assert.deepEqual(plain(state.servers.map((s) => s.id)), ids, label);
    assert.equal(state.catalogReady, ids.length > 0, label);
    assert.equal(state.loading, false, label);
    assert.equal(state.els.dirCard.getAttribute('aria-busy'), null, label);
    const errors = log.filter((x) => x[0] === 'error').map((x) => x[1]);
    if (error) assert.ok(errors.includes(error), label + ': ' + errors);
    else {
      assert.deepEqual(errors, [], label);
      assert.equal(state.selectedId, 'a1', label);
      assert.equal(state.directory.get('a1').currentPlayers, 3, label);
      assert.deepEqual(log.filter((x) => x[0] === 'phase').pop(), ['phase', 'idle'], label);
      assert.ok(log.some((x) => x[0] === 'details'), label);
    }
  }
});

test('catalogue: a join started while the list loads keeps the list out', async () => {
  const preview = deferred();
  const { state, log, cat } = catalogueSetup({ [PREVIEW]: preview.promise, [STRICT]: listed(CATALOGUE), [LIVE]: { ok: false } });
  const loading = cat.load();
  state.flow.busy = true;
  preview.resolve(listed(CATALOGUE));
  await loading;
  assert.equal(state.servers.length, 0);
  assert.equal(state.catalogReady, false);
  assert.deepEqual(log.filter((x) => x[0] === 'details' || x[0] === 'error'), []);
});

function cardsSetup() {
  const state = newState();
  state.built = true;
  state.els = { grid: new FakeEl('div'), search: { value: '' }, count: new FakeEl('span'), refresh: new FakeEl('button'),
    beammp: new FakeEl('button'), chips: [new FakeEl('button')] };
  state.motion = { capture: () => new Map(), forget() {}, retire() {}, reclaim() {}, finish() {}, isVisible: () => true };
  state.servers = [
    { id: 'a1', name: 'A1 | 西海岸-1服', host: 'h', port: 1 },
    { id: 'b1', name: 'B1 | 意大利-1服', host: 'h', port: 2 },
    { id: 'a2', name: 'A2 | 犹他州-2服', host: 'h', port: 3 },
    { id: 'q1', name: 'Q1 | 意大利-3服', host: 'h', port: 4 },
  ];
  const rec = (n) => ({ populationVerified: true, currentPlayers: n, maxPlayers: 20 });
  state.directory = new Map([['a1', rec(2)], ['b1', rec(9)], ['a2', rec(5)]]);
  state.selectedId = 'a1';
  state.catalogReady = true;
  const log = [];
  const { JoinServerParts } = loadScripts(['components/join-server/server-cards.js'], {
    ServerCardData, Lib: fakeLib, document: fakeDocument,
    getComputedStyle: () => ({ gridTemplateColumns: '1fr 1fr' }), requestAnimationFrame: () => 0,
  });
  const cards = JoinServerParts.createServerCards(state, {
    joinActive: () => !!state.flow.busy,
    reducedMotion: () => true,
    setText: (node, text) => { if (node) node.textContent = text; },
    message: (text) => log.push(['message', text]),
    setPhase: (p) => log.push(['phase', p]),
    dropAttempt: () => log.push(['dropAttempt']),
    controls: () => log.push(['controls']),
    details: () => log.push(['details']),
  });
  return { state, log, cards };
}

test('server cards: the chosen group and search, busiest first, and a note when none match', () => {
  const cases = [
    ['everything', 'all', '', ['b1', 'a2', 'a1', 'q1'], '4 / 4 个服务器'],
    ['group A', 'a', '', ['a2', 'a1'], '2 / 4 个服务器'],
    ['search', 'all', '意大利', ['b1', 'q1'], '2 / 4 个服务器'],
    ['search by id', 'all', 'Q1', ['q1'], '1 / 4 个服务器'],
    ['nothing matches', 'b', '犹他', [], '0 / 4 个服务器'],
  ];
  const { state, cards } = cardsSetup();
  for (const [label, group, search, ids, count] of cases) {
    state.group = group;
    state.els.search.value = search;
    cards.renderServers(true);
    const grid = state.els.grid;
    assert.deepEqual(grid.children.filter((c) => c.classList.contains('server-entry')).map((c) => c.dataset.id), ids, label);
    assert.equal(state.els.count.textContent, count, label);
    assert.equal(grid.querySelector('.join-empty') ? grid.querySelector('.join-empty').textContent : '',
      ids.length ? '' : '没有匹配的服务器', label);
  }
  state.group = 'all';
  state.els.search.value = '';
  cards.renderServers(false);
  const selected = state.els.grid.children.filter((c) => c.getAttribute('data-selected') === 'true').map((c) => c.dataset.id);
  assert.deepEqual(selected, ['a1']);
  assert.equal(state.serverCards.get('b1').querySelector('.server-population').textContent, '9 / 20');
});

test('server cards: choosing a card moves the selection unless a join is active', () => {
  const { state, log, cards } = cardsSetup();
  cards.renderServers(false);
  const row = (id) => state.serverCards.get(id).querySelector('.server-row');

  state.flow.busy = true;
  log.length = 0;
  cards.refreshControls();
  assert.deepEqual([state.els.refresh.disabled, state.els.beammp.disabled, state.els.chips[0].disabled, row('b1').disabled],
    [true, true, true, true]);
  assert.deepEqual(plain(log), [['controls']]);
  row('b1').click();
  assert.equal(state.selectedId, 'a1');

  state.flow.busy = false;
  log.length = 0;
  row('b1').click();
  assert.equal(state.selectedId, 'b1');
  assert.equal(state.serverCards.get('b1').getAttribute('data-selected'), 'true');
  assert.equal(state.serverCards.get('a1').getAttribute('data-selected'), 'false');
  assert.deepEqual(plain(log), [['dropAttempt'], ['phase', 'idle'],
    ['message', '选择服务器后点击“一键进服”，先检查所需模组。'], ['details']]);
});

function liveSetup(apiAnswer) {
  const state = newState();
  state.built = true;
  state.catalogReady = true;
  state.servers = [{ id: 'a1', name: 'A1 | 西海岸-1服' }, { id: 'b1', name: 'B1 | 意大利-1服' }];
  state.selectedId = 'a1';
  state.els = { ...els('live', 'liveName', 'mode', 'playerCount', 'playerNote'), players: new FakeEl('ul') };
  const timers = [];
  const { JoinServerParts } = loadScripts(['components/join-server/live-details.js'], {
    ServerCardData, Lib: fakeLib,
    setTimeout: (fn, ms) => { timers.push(ms); return timers.length; }, clearTimeout: () => {},
  });
  const live = JoinServerParts.createLiveDetails(state, {
    api: apiAnswer, pageActive: () => true, docVisible: () => true,
    selectedServer: () => state.servers.find((s) => s.id === state.selectedId) || null,
    setText: (node, text) => { if (node) node.textContent = text; },
    refreshControls: () => {},
  });
  return { state, live, timers };
}

test('live details: what a server state answer shows', async () => {
  const answer = (inner, over = {}) => ({ ok: true, data: { serverId: 'a1', status: 'live', capabilities: { mode: true },
    data: { serverId: 'a1', connected: true, stale: false, modeSyncAvailable: true, serverMode: 'police', ...inner }, ...over } });
  const two = [{ name: 'p1', displayName: '车手一' }, { name: 'p2', displayName: ' ' }];
  const cases = [
    ['full list', answer({ playerCount: 2, players: two }), ['警匪', '2 人', ['车手一', 'p2'], '']],
    ['part of the list', answer({ playerCount: 5, players: two }), ['警匪', '5 人', ['车手一', 'p2'], '部分玩家名单暂未同步']],
    ['nobody on', answer({ playerCount: 0, players: [] }), ['警匪', '0 人', [], '当前暂无在线玩家']],
    ['mode not synced', answer({ playerCount: 1, players: [], modeSyncAvailable: false }), ['玩法暂未同步', '1 人', [], '玩家名单暂未同步']],
    ['stale', answer({ playerCount: 2, players: two, stale: true }), ['玩法暂不可用', '', [], '玩家名单暂不可用，稍后自动重试']],
    ['another server\'s answer', answer({ playerCount: 2, players: two }, { serverId: 'b1' }), ['玩法暂不可用', '', [], '玩家名单暂不可用，稍后自动重试']],
    ['request failed', { ok: false, status: 0, data: null }, ['玩法暂不可用', '', [], '玩家名单暂不可用，稍后自动重试']],
  ];
  for (const [label, res, [mode, count, players, note]] of cases) {
    const { state, live, timers } = liveSetup(async () => res);
    await live.details();
    const e = state.els;
    assert.deepEqual([e.liveName.textContent, e.mode.textContent, e.playerCount.textContent], ['西海岸/1服', mode, count], label);
    assert.deepEqual(e.players.children.map((li) => li.textContent), players, label);
    assert.deepEqual([e.playerNote.textContent, e.playerNote.hidden], [note, !note], label);
    assert.equal(e.live.getAttribute('aria-busy'), null, label);
    assert.deepEqual(timers, [5000], label);
  }
});

test('live details: an answer for a server no longer selected is dropped', async () => {
  const answer = deferred();
  const { state, live } = liveSetup(() => answer.promise);
  const pending = live.details();
  assert.equal(state.els.mode.textContent, '正在读取…');
  state.selectedId = 'b1';
  answer.resolve({ ok: true, data: { serverId: 'a1', status: 'live', capabilities: {},
    data: { serverId: 'a1', connected: true, playerCount: 4, players: [] } } });
  await pending;
  assert.equal(state.els.mode.textContent, '正在读取…');
  assert.equal(state.els.live.getAttribute('aria-busy'), 'true');
});

function flowSetup({ account = { authorized: true }, prepared, statusAnswer } = {}) {
  const state = newState();
  state.catalogReady = true;
  state.servers = [{ id: 'a1', name: 'A1 | 西海岸-1服' }];
  state.selectedId = 'a1';
  state.els = { ...els('start', 'cancel', 'download', 'exportBtn', 'check', 'missingBlock', 'error'), missingList: new FakeEl('ul') };
  const calls = [];
  const panel = [];
  const toasts = [];
  const login = { account };
  const bridge = {
    joinCancel: async () => { calls.push(['cancel']); return {}; },
    joinListen: async () => () => {},
    joinPrepare: async (...args) => { calls.push(['prepare', ...args]); return prepared; },
    joinStatus: async (id) => { calls.push(['status', id]); return statusAnswer; },
    joinFinish: async () => { calls.push(['finish']); return {}; },
  };
  const { JoinServerParts } = loadScripts(['components/join-server/join-flow.js'], {
    ServerCardData, Lib: fakeLib, bridge, crypto: { randomUUID: () => 'req-1' },
    UI: { toast: (m, k) => toasts.push([m, k]), confirm: async () => false },
    BeammpAccount: { status: async () => login.account, open: (o) => panel.push(o) },
  });
  const log = [];
  const FINAL = ['error', 'expired', 'needs_login', 'connected', 'cancelled'];
  let flow = null;
  flow = JoinServerParts.createJoinFlow(state, {
    joinActive: () => !!(state.flow.busy || state.flow.current || state.flow.downloadContinuation || state.flow.directoryProbe),
    selectedServer: () => state.servers[0],
    setText: (node, text) => { if (node) node.textContent = text; },
    errorText: (e) => String(e && e.message || e),
    message: (text, isError) => log.push(['message', text, !!isError]),
    announce: (text) => log.push(['message', text, false]),
    showHelpButtons: () => {},
    setPhase: (p) => { state.flow.phase = p; log.push(['phase', p]); },
    reportError: (text) => log.push(['error', text]),
    phaseLabel: (p) => (p === 'connected' ? '已进入服务器' : p),
    isFinal: (p) => FINAL.includes(p),
    refreshControls: () => flow.controls(),
    relabelAccount: (s) => log.push(['account', !!(s && s.authorized)]),
  });
  return { state, flow, calls, panel, toasts, log, login };
}

test('join flow: without a BeamMP login the panel opens, and the join goes on once it is done', async () => {
  const { state, flow, calls, panel, log, login } = flowSetup({
    account: { authorized: false, gameRunning: false }, prepared: { ready: false, missing: [] } });
  await flow.prepare(false, false, false);
  assert.equal(panel.length, 1);
  assert.deepEqual(calls, []);
  assert.equal(state.flow.continueAfterLogin, true);

  login.account = { authorized: true };
  // The fake native side answers at once: the whole join has run once pending callbacks have.
  panel[0].onReady(true);
  await flush();
  assert.deepEqual(plain(calls.find((c) => c[0] === 'prepare')), ['prepare', 'a1', 'req-1', false, true]);
  assert.deepEqual(plain(log.filter((x) => x[0] === 'account')), [['account', false], ['account', true]]);
});

test('join flow: missing mods are listed with the way to fetch them', async () => {
  const missing = [{ name: 'car_a.zip' }, { name: 'map_b.zip' }];
  const { state, flow, log } = flowSetup({ prepared: { ready: false, missing } });
  await flow.prepare(false, false, false);
  assert.equal(state.flow.phase, 'missing');
  assert.deepEqual(state.els.missingList.children.map((li) => li.textContent), ['car_a.zip', 'map_b.zip']);
  assert.equal(state.els.missingBlock.hidden, false);
  assert.deepEqual(log.filter((x) => x[0] === 'message').pop(),
    ['message', '还有 2 个模组需要补齐或更新。可下载完成后继续进服。', false]);
  assert.deepEqual([state.els.download.hidden, state.els.download.disabled, state.els.download.textContent],
    [false, false, '补齐并继续进服']);
  assert.deepEqual([state.els.start.disabled, state.els.start.textContent, state.els.cancel.disabled], [false, '一键进服', true]);
});

test('join flow: a ready join waits for the game and ends when it is connected', async () => {
  const { state, flow, calls, toasts } = flowSetup({ prepared: { ready: true, message: '请启动游戏' },
    statusAnswer: { state: 'connected', message: '已连接' } });
  await flow.prepare(false, false, false);
  await flush();
  assert.deepEqual(plain(calls.map((c) => c[0])), ['cancel', 'prepare', 'status', 'finish']);
  assert.equal(state.flow.current, null);
  assert.equal(state.flow.phase, 'connected');
  assert.deepEqual(plain(toasts), [['已进入服务器', 'ok']]);
});
