// Each part of the assistant page loaded alone, with only the inputs it declares: a small
// stand-in document and fakes for the parts it calls, driven through its own face.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './harness/index.mjs';

const SHARED = ['lib.js', 'components/ai-common.js', 'components/ai-history.js'];
const DAY = 24 * 3600 * 1000;
const tick = () => new Promise((r) => setImmediate(r));
// Values made inside a part's context, compared as data.
const plain = (v) => JSON.parse(JSON.stringify(v));

// ---- a stand-in document: elements, classes, attributes, bubbling events and the simple
// selectors the parts use ('.a.b', 'tag', '[attr]', '[attr="v"]', descendants, lists).

function simpleMatches(n, sel) {
  const parts = sel.match(/[.#]?[\w-]+|\[[^\]]+\]/g) || [];
  return parts.every((p) => {
    if (p[0] === '.') return n.classList.contains(p.slice(1));
    if (p[0] === '[') {
      const m = /^\[([\w-]+)(?:="([^"]*)")?\]$/.exec(p);
      const v = n.getAttribute(m[1]);
      return m[2] === undefined ? v !== null : v === m[2];
    }
    return n.tagName === p.toUpperCase();
  });
}
function matches(n, selector) {
  return selector.split(',').some((one) => {
    const chain = one.trim().split(/\s+/);
    if (!simpleMatches(n, chain[chain.length - 1])) return false;
    let i = chain.length - 2;
    for (let a = n.parentNode; a && i >= 0; a = a.parentNode) if (a.matches && simpleMatches(a, chain[i])) i--;
    return i < 0;
  });
}

class Node {
  constructor(doc, tag) {
    Object.assign(this, { ownerDocument: doc, tagName: tag.toUpperCase(), children: [], parentNode: null, attrs: {},
      dataset: {}, listeners: {}, style: {}, hidden: false, className: '', value: '', disabled: false, open: false,
      scrollTop: 0, scrollWidth: 0, clientWidth: 0, offsetWidth: 40, offsetHeight: 10, text: '' });
  }
  get classList() {
    const names = () => this.className.split(/\s+/).filter(Boolean);
    return {
      contains: (c) => names().includes(c),
      add: (...cs) => { this.className = [...new Set([...names(), ...cs])].join(' '); },
      remove: (...cs) => { this.className = names().filter((x) => !cs.includes(x)).join(' '); },
      toggle: (c, on) => { if (on ?? !names().includes(c)) this.classList.add(c); else this.classList.remove(c); }
    };
  }
  get textContent() { return this.text + this.children.map((c) => c.textContent).join(''); }
  set textContent(t) { this.replaceChildren(); this.text = String(t); }
  get isConnected() { let n = this; while (n.parentNode) n = n.parentNode; return n === this.ownerDocument.body; }
  appendChild(c) { if (c.parentNode) c.parentNode.children.splice(c.parentNode.children.indexOf(c), 1); c.parentNode = this; this.children.push(c); return c; }
  append(...cs) { cs.forEach((c) => this.appendChild(c)); }
  replaceChildren(...cs) { this.children.forEach((c) => { c.parentNode = null; }); this.children = []; this.append(...cs); }
  setAttribute(k, v) { if (k.startsWith('data-')) this.dataset[k.slice(5)] = String(v); else this.attrs[k] = String(v); }
  getAttribute(k) {
    if (k.startsWith('data-')) return this.dataset[k.slice(5)] ?? null;
    if (k === 'title' && this.title !== undefined) return this.title;
    return this.attrs[k] ?? null;
  }
  removeAttribute(k) { delete this.attrs[k]; if (k === 'title') delete this.title; }
  addEventListener(type, f) { (this.listeners[type] ||= []).push(f); }
  removeEventListener(type, f) { this.listeners[type] = (this.listeners[type] || []).filter((x) => x !== f); }
  dispatch(type, props = {}) {
    const ev = { type, target: this, timeStamp: 1, defaultPrevented: false, preventDefault() { ev.defaultPrevented = true; }, ...props };
    for (let n = this; n; n = n.parentNode) (n.listeners[type] || []).forEach((f) => f(ev));
    return ev;
  }
  click() { return this.dispatch('click'); }
  focus() { this.ownerDocument.activeElement = this; }
  close() { this.open = false; }
  contains(n) { for (; n; n = n.parentNode) if (n === this) return true; return false; }
  matches(sel) { return matches(this, sel); }
  closest(sel) { for (let n = this; n && n.matches; n = n.parentNode) if (n.matches(sel)) return n; return null; }
  querySelectorAll(sel) {
    const out = [];
    const walk = (n) => n.children.forEach((c) => { if (c.matches(sel)) out.push(c); walk(c); });
    walk(this);
    return out;
  }
  querySelector(sel) { return this.querySelectorAll(sel)[0] || null; }
  getBoundingClientRect() { return { left: 0, top: 100, width: 40, height: 20, right: 40, bottom: 120 }; }
}

function fakeDocument() {
  const doc = { listeners: {}, activeElement: null };
  doc.createElement = (tag) => new Node(doc, tag);
  doc.body = new Node(doc, 'body');
  doc.addEventListener = (type, f) => { (doc.listeners[type] ||= []).push(f); };
  doc.dispatch = (type, props) => (doc.listeners[type] || []).forEach((f) => f({ type, ...props }));
  return doc;
}

// Runs `f` later when `run()` is called: timers the test drives itself.
function manualTimers() {
  let seq = 0;
  const due = new Map();
  return {
    setTimeout: (f) => { due.set(++seq, f); return seq; },
    clearTimeout: (id) => { due.delete(id); },
    setInterval: (f) => { due.set(++seq, f); return seq; },
    clearInterval: (id) => { due.delete(id); },
    pending: () => due.size,
    run() { [...due.values()].forEach((f) => f()); }
  };
}

// One part file and the shared helpers it reads, in a context of its own.
function loadPart(name, globals = {}) {
  const document = globals.document || fakeDocument();
  const ctx = loadScripts([...SHARED, 'components/ai-assistant/' + name + '.js'], {
    TextEncoder, crypto, document, performance, addEventListener() {}, getComputedStyle: () => ({}), innerWidth: 800, innerHeight: 600,
    UI: { openDialog: (d) => { d.open = true; }, toast() {} }, ...globals
  });
  assert.deepEqual(Object.keys(ctx.AiAssistantParts), ['create' + name[0].toUpperCase() + name.slice(1)],
    name + '.js puts only its factory on the namespace');
  return { ctx, document, parts: ctx.AiAssistantParts };
}

// Calls made to a fake, by name.
function recorder(names, impl = {}) {
  const calls = [];
  const fake = { calls };
  for (const n of names) fake[n] = (...args) => { calls.push([n, ...args]); return impl[n] ? impl[n](...args) : undefined; };
  fake.named = (n) => calls.filter((c) => c[0] === n).map((c) => c.slice(1));
  return fake;
}

const session = (id, over = {}) => ({ id, messages: [], draft: '', pinned: false, customTitle: '', createdAt: 1, updatedAt: Date.now(),
  status: '', error: false, scroll: 0, followLatest: true, caseNotes: '', joinCase: null, ...over });
const state = (over = {}) => ({ userId: '7', accountEpoch: 1, ready: true, loading: null, sessions: [], trash: [], activeId: '',
  sessionView: 'time', search: '', damaged: false, permission: { mode: 'read', enabled: false, scopeId: '', fullConsentScope: '' },
  answering: null, unsaved: new Map(), lastToast: 0, ...over });

test('state: a status line goes on its conversation; an error toasts once in ten seconds and never while an answer runs', () => {
  const toasts = [];
  const timers = manualTimers();
  const { parts } = loadPart('state', { UI: { toast: (t, k) => toasts.push([t, k]) }, ...timers });
  let displayed = true;
  const deps = recorder(['clearStatus', 'tick'], {});
  deps.displayed = () => displayed;
  const S = parts.createState(deps);
  const a = session('a');
  S.data.sessions.push(a, session('b'));
  S.data.activeId = 'b';
  const cases = [
    // text, error, the session given, want on that session, toasts after
    ['正在分析…', false, a, { status: '正在分析…', error: false }, 0],
    ['回答已完成', false, a, { status: '', error: false }, 0],
    ['连接失败', true, a, { status: '连接失败', error: true }, 1],
    ['又失败了', true, a, { status: '又失败了', error: true }, 1]
  ];
  for (const [text, error, s, want, toasted] of cases) {
    S.info(text, error, s);
    assert.deepEqual({ status: s.status, error: s.error }, want, text);
    assert.equal(toasts.length, toasted, text);
  }
  S.info('无会话时', false);
  assert.equal(S.data.sessions[1].status, '无会话时', 'without a session the open one takes it');
  assert.equal(deps.named('clearStatus').length, cases.length + 1);

  S.data.lastToast = 0;
  S.setAnswering(a);
  S.info('回答中出错', true, a);
  assert.equal(toasts.length, 1, 'no toast while an answer runs');
  // The duration line redraws only while an answer runs and the page shows.
  assert.equal(timers.pending(), 1);
  timers.run();
  displayed = false;
  timers.run();
  assert.equal(deps.named('tick').length, 1);
  S.setAnswering(null);
  assert.equal(timers.pending(), 0);
  assert.equal(S.active(), S.data.sessions[1]);
});

function listFixture() {
  const { parts, document } = loadPart('list', { ToolboxPage: { selectTab() {} } });
  const st = state();
  const now = Date.now();
  const pinned = session('p', { pinned: true, customTitle: '置顶的' });
  const today = session('t', { messages: [{ role: 'user', content: '今天的问题' }], draft: 't 的草稿' });
  const old = session('o', { customTitle: '很早的', updatedAt: now - 40 * DAY });
  st.sessions.push(pinned, today, old);
  st.activeId = 't';
  const host = document.createElement('div');
  const title = document.createElement('h2');
  let composerText = '正在写';
  const deps = recorder(['info', 'save', 'paintControls', 'hideTips', 'openRename', 'openTrash', 'retry', 'showDraft',
    'focusComposer', 'showChat']);
  Object.assign(deps, {
    title, active: () => st.sessions.find((s) => s.id === st.activeId) || null,
    pinnedCount: () => st.sessions.filter((s) => s.pinned).length,
    draft: () => composerText, chatScroll: () => 42
  });
  const list = parts.createList(host, st, deps);
  const rows = () => host.querySelectorAll('.ai-row-title, .ai-list-heading').map((n) => n.textContent);
  return { st, list, host, title, deps, rows, pinned, today, old };
}

test('list: rows grouped by time under their headings, narrowed by the search, and the header names the open one', () => {
  const f = listFixture();
  f.list.draw();
  assert.deepEqual(f.rows(), ['置顶', '置顶的', '今天', '今天的问题', '更早', '很早的']);
  assert.equal(f.title.textContent, '今天的问题');
  const search = f.host.querySelector('.ai-search');
  search.value = '很早';
  search.dispatch('input');
  assert.deepEqual(f.rows(), ['更早', '很早的']);
  f.list.clearSearch();
  assert.equal(search.value, '');
  assert.equal(f.st.search, '');
  f.host.querySelector('.ai-order').click();
  assert.equal(f.st.sessionView, 'custom');
  f.list.draw();
  assert.deepEqual(f.rows(), ['置顶的', '今天的问题', '很早的'], 'by hand: no headings');
  assert.equal(f.deps.named('save').length, 1);
});

test('list: choosing keeps the draft of the one left; deleting the open one puts it in the trash and opens its neighbour', () => {
  const f = listFixture();
  f.list.select('o');
  assert.equal(f.today.draft, '正在写', 'the composer text stays with the conversation left');
  assert.equal(f.today.scroll, 42);
  assert.equal(f.st.activeId, 'o');
  assert.deepEqual(f.deps.named('showDraft').at(-1), ['']);
  assert.deepEqual(f.deps.named('showChat').at(-1), [f.old]);

  const row = f.host.querySelector('.ai-row[data-id="o"]');
  row.querySelectorAll('button').find((b) => b.getAttribute('aria-label') === '删除会话').click();
  assert.deepEqual(f.st.sessions.map((s) => s.id), ['p', 't']);
  assert.deepEqual(f.st.trash.map((s) => [s.id, s.previousIndex]), [['o', 2]]);
  assert.equal(f.st.activeId, 't', 'the row before takes over when the last one goes');
  assert.equal(f.title.textContent, '今天的问题');

  // A conversation being answered cannot be deleted.
  f.st.answering = f.today;
  f.list.draw();
  const del = f.host.querySelector('.ai-row[data-id="t"]').querySelectorAll('button').find((b) => b.getAttribute('aria-label') === '删除会话');
  assert.equal(del.disabled, true);
  del.click();
  assert.deepEqual(f.st.sessions.map((s) => s.id), ['p', 't']);
});

test('rename: a saved name goes on the conversation, an empty one brings the automatic name back, an account change drops it', () => {
  const cases = [
    // typed, account changes while the dialog is open, want customTitle, redrawn
    ['新的名字', false, '新的名字', 1],
    ['   ', false, '', 1],
    ['另一个账号里', true, '旧名', 0]
  ];
  for (const [typed, changed, want, redrawn] of cases) {
    const { parts } = loadPart('rename');
    const st = state();
    const deps = recorder(['renamed']);
    const rename = parts.createRename(st, deps);
    const s = session('a', { customTitle: '旧名' });
    rename.open(s);
    assert.equal(rename.dialog.open, true);
    const input = rename.dialog.querySelector('.ai-rename-input');
    assert.equal(input.value, '旧名');
    input.value = typed;
    if (changed) st.accountEpoch++;
    rename.dialog.querySelectorAll('button').find((b) => b.textContent === '保存').click();
    assert.equal(s.customTitle, want, typed);
    assert.equal(deps.named('renamed').length, redrawn, typed);
    assert.equal(rename.dialog.open, false);
  }
});

test('trash: a restored conversation returns to its place below the pinned ones; emptying asks first and holds to its account', () => {
  const { parts } = loadPart('trash');
  const st = state();
  st.sessions.push(session('p', { pinned: true }), session('x'));
  st.trash.push(session('gone', { previousIndex: 0, deletedAt: Date.now() }), session('gone2', { deletedAt: 5 }));
  const deps = recorder(['changed']);
  deps.pinnedCount = () => st.sessions.filter((s) => s.pinned).length;
  deps.envelope = () => ({});
  const trash = parts.createTrash(st, deps);
  trash.open();
  assert.equal(trash.dialog.open, true);
  const button = (text) => trash.dialog.querySelectorAll('button').find((b) => b.textContent === text);
  assert.equal(trash.dialog.querySelectorAll('.ai-trash-row').length, 2);
  trash.dialog.querySelectorAll('.ai-trash-row')[0].querySelector('button').click();
  assert.deepEqual(st.sessions.map((s) => s.id), ['p', 'gone', 'x']);
  assert.equal(st.sessions[1].previousIndex, undefined);

  button('清空回收站').click();
  st.accountEpoch++;
  button('确认清空').click();
  assert.equal(st.trash.length, 1, 'a confirmation from the account before empties nothing');
  button('清空回收站').click();
  button('确认清空').click();
  assert.equal(st.trash.length, 0);
  assert.equal(deps.named('changed').length, 2);
  trash.close();
  assert.equal(trash.dialog.open, false);
});

test('composer: the controls follow the running answer, Enter sends, a typed draft stays with its conversation', () => {
  const { parts, document } = loadPart('composer');
  const st = state();
  const a = session('a');
  st.sessions.push(a);
  st.activeId = 'a';
  let running = null;
  const main = document.createElement('div');
  const deps = recorder(['send', 'stop', 'continueChain', 'draftChanged']);
  Object.assign(deps, {
    bridge: { getAppInfo: () => ({}) }, active: () => a, runningSession: () => running,
    access: { element: document.createElement('span'), paint() {} }
  });
  const composer = parts.createComposer(main, st, deps);
  const button = (cls) => main.querySelector('.' + cls);
  const cases = [
    // running session, send hidden, stop hidden, stop text
    [null, false, true, '停止回答'],
    [a, true, false, '停止回答'],
    [session('other'), true, false, '停止其他会话回答']
  ];
  for (const [r, sendHidden, stopHidden, stopText] of cases) {
    running = r;
    composer.paint();
    assert.deepEqual([button('ai-send').hidden, button('ai-stop').hidden, button('ai-stop').textContent], [sendHidden, stopHidden, stopText]);
  }
  a.messages.push({ role: 'assistant', content: '', continuable: true });
  composer.paint();
  assert.equal(button('ai-continue').hidden, false);

  const key = (k, more = {}) => composer.element.dispatch('keydown', { key: k, ...more });
  assert.equal(key('Enter', { shiftKey: true }).defaultPrevented, false);
  assert.equal(key('Enter').defaultPrevented, true);
  assert.equal(deps.named('send').length, 1);

  composer.setText('草稿');
  composer.element.dispatch('input');
  assert.equal(a.draft, '草稿');
  composer.flushDraft();
  assert.equal(deps.named('draftChanged').length, 1);
});

// The answer and requests parts talk to the native side through the bridge and ask the site
// who is signed in.
function fakeBridge(over = {}) {
  const b = recorder(['dshCancel', 'aiCancel', 'dshReply', 'aiLocalExecute', 'aiLocalConfirm'], {});
  b.listeners = {};
  b.apiRequest = () => ({ ok: true, data: { success: true, user: { uid: '7' } } });
  b.dshListen = (h) => { b.listeners.dsh = h; return () => { b.listeners.dsh = null; }; };
  b.aiListen = (h) => { b.listeners.ai = h; return () => { b.listeners.ai = null; }; };
  return Object.assign(b, over);
}

function answerFixture(dshRun) {
  const bridge = fakeBridge({ dshRun });
  const { parts } = loadPart('answer', { bridge, SupportCase: { compactEvidence: () => ({ notes: '', join: null, observations: [] }) } });
  const st = state();
  const s = session('a');
  st.sessions.push(s);
  st.activeId = 'a';
  let text = '为什么进不去服务器';
  const deps = recorder(['info', 'paintControls', 'drawList', 'redrawAll', 'save', 'showRetry', 'serve', 'drawChat', 'supportDraw']);
  const quota = recorder(['exhausted', 'refresh']);
  Object.assign(deps, {
    bridge, quota, active: () => s,
    setAnswering: (x) => { st.answering = x; },
    composer: { text: () => text, setText: (t) => { text = t; }, size() {}, input() {}, openExcerpt() {} },
    access: { enabled: () => false, off() {}, mode: () => 'read' }
  });
  return { answer: parts.createAnswer(st, deps), st, s, deps, quota, bridge, text: () => text };
}

test('answer: a question becomes an answer, the runtime is served meanwhile, and its end is classified', async () => {
  const cases = [
    // how the runtime ends, want content, want status [text, error], continuable, quota exhausted
    [() => ({ ok: true }), '', ['', false], undefined, 0],
    [() => { throw new Error('[QUOTA_EXHAUSTED] 额度已用完'); }, 'QUOTA', ['', false], undefined, 1],
    [() => { throw new Error('本轮诊断步骤达到上限'); }, '本轮诊断步骤达到上限', ['本轮已保存检查进度，可以继续排查', false], true, 0],
    [() => { throw new Error('服务暂时不可用'); }, '服务暂时不可用', ['服务暂时不可用', true], undefined, 0]
  ];
  for (const [run, content, status, continuable, exhausted] of cases) {
    const f = answerFixture((task) => { f.bridge.listeners.dsh({ requestId: task, event: { type: 'request', callId: 'c1', kind: 'model' } }); return run(); });
    const done = f.answer.send();
    assert.equal(f.answer.runningSession(), f.s);
    await done;
    assert.equal(f.answer.runningSession(), null);
    assert.equal(f.st.answering, null);
    const [question, answer] = f.s.messages;
    assert.equal(question.content, '为什么进不去服务器');
    assert.equal(f.text(), '', 'the question left the composer');
    if (content === 'QUOTA') assert.match(answer.content, /额度/);
    else assert.equal(answer.content, content);
    assert.deepEqual(f.deps.named('info').at(-1).slice(0, 2), status);
    assert.equal(answer.continuable, continuable);
    assert.equal(f.quota.named('exhausted').length, exhausted);
    assert.equal(f.deps.named('serve').length, 1, 'the runtime request went to the requests part');
    assert.equal(f.quota.named('refresh').length, 1);
  }
});

test('answer: a stop cancels the native run and ends the answer as stopped; an account change lets it go', async () => {
  let finish;
  const f = answerFixture(() => new Promise((r) => { finish = r; }));
  const done = f.answer.send();
  while (!finish) await tick();
  await f.answer.stop();
  assert.equal(f.bridge.named('dshCancel').length, 1);
  finish({});
  await done;
  assert.equal(f.s.messages[1].interrupted, true);
  assert.deepEqual(f.deps.named('info').at(-1).slice(0, 2), ['已停止回答', false]);

  finish = null;
  f.deps.composer.setText('再问一次');
  f.answer.send();
  while (!finish) await tick();
  f.answer.abandon();
  assert.equal(f.answer.runningSession(), null);
  assert.equal(f.s.messages[3].content, '已停止回答。');
  assert.deepEqual(f.deps.named('info').at(-1).slice(0, 2), ['账号已变化，回答已停止', false]);
});

test('requests: a model turn streams into the answer and is answered with its text; a tool request without access is refused', async () => {
  const bridge = fakeBridge();
  const { parts } = loadPart('requests', { bridge, AiProductContext: { capture: () => ({}) } });
  const st = state();
  let enabled = false;
  const deps = recorder(['info', 'redrawAll', 'save']);
  Object.assign(deps, { bridge, access: { enabled: () => enabled, mode: () => 'read' } });
  bridge.aiStream = (body) => {
    const id = JSON.parse(JSON.stringify(body)).requestId;
    bridge.listeners.ai({ requestId: id, event: { type: 'delta', text: '先检查' } });
    bridge.listeners.ai({ requestId: id, event: { type: 'delta', text: '模组。' } });
    bridge.listeners.ai({ requestId: id, event: { type: 'done', usage: { tokens: 3 } } });
  };
  const requests = parts.createRequests(st, deps);
  const question = { task: 'task-1', uid: '7', session: session('a'), answer: { content: '', chainId: 'c' }, stopped: false, serving: Promise.resolve() };
  const run = { current: () => true, live: () => true, redrawSoon() {} };
  requests.serve(question, { requestId: 'task-1', event: { type: 'request', callId: 'm1', kind: 'model', payload: { messages: [] } } }, run);
  requests.serve(question, { requestId: 'task-1', event: { type: 'request', callId: 't1', kind: 'tool', payload: { request: {} } } }, run);
  requests.serve(question, { requestId: 'other', event: { type: 'request', callId: 'x', kind: 'model' } }, run);
  await question.serving;
  const replies = bridge.named('dshReply').map(([task, call, result, error]) => [task, call, result ? result.text : null, error]);
  assert.deepEqual(replies, [['task-1', 'm1', '先检查模组。', null], ['task-1', 't1', null, '本机授权已关闭']]);
  assert.equal(question.answer.content, '先检查模组。');
  assert.equal(question.modelStarted, true);
});

test('access: an installation change switches local access off and tells the conversation when it mattered', () => {
  const cases = [
    // access enabled, an answer runs, want the sentence on a conversation
    [true, false, true],
    [false, true, true],
    [false, false, false]
  ];
  for (const [enabled, answering, told] of cases) {
    const listeners = [];
    let host = null;
    const local = recorder(['off']);
    local.enabled = () => enabled;
    const { parts } = loadPart('access', {
      addEventListener: (type, f) => { if (type === 'qel:installation-changed') listeners.push(f); },
      AiLocalAccess: { createLocalAccess: (h) => { host = h; return local; } }
    });
    const st = state();
    const s = session('a');
    st.sessions.push(s);
    st.activeId = 'a';
    if (answering) st.answering = s;
    const deps = recorder(['save', 'info', 'drawChat', 'stopForAccess', 'setStopStatus']);
    deps.active = () => s;
    assert.equal(parts.createAccess(st, deps), local);
    listeners.forEach((f) => f());
    assert.deepEqual(plain(local.named('off')), [[{ stop: true }]]);
    assert.equal(deps.named('setStopStatus').length, 1);
    assert.equal(deps.named('info').length, told ? 1 : 0, JSON.stringify([enabled, answering]));
    // What the picker may change in the page goes to the page's state.
    host.setPreference({ mode: 'repair' });
    assert.equal(st.permission.mode, 'repair');
    host.redraw();
    assert.deepEqual(deps.named('drawChat'), [[s]]);
  }
});

test('history: a load takes the native file for the signed-in account; an account change clears the page and loads the next', async () => {
  const saved = [];
  const envelopes = { 7: { version: 1, activeId: 'b', sessions: [session('a', { messages: [{ role: 'user', content: '问题', createdAt: 1 }] }), session('b', { customTitle: '第二个' })], trash: [], sessionView: 'custom', savedAt: 5 } };
  let uid = '7';
  const bridge = {
    nativeHistory: true,
    apiRequest: () => ({ ok: true, data: { success: true, user: { uid } } }),
    aiHistoryLoad: (u) => ({ envelope: envelopes[u] || null }),
    aiHistorySave: (u, env) => { saved.push([u, env.sessions.map((s) => s.id)]); }
  };
  const storage = { getItem: () => null, setItem() {}, removeItem() {}, key: () => null, length: 0 };
  const { parts } = loadPart('history', { bridge, localStorage: storage });
  const st = state({ userId: '', ready: false });
  const quota = recorder(['restoreBlock', 'reset', 'due'], {});
  quota.block = () => null;
  const access = recorder(['off', 'restore']);
  const deps = recorder(['info', 'showSession', 'drawList', 'paintControls', 'showRetry', 'abandon', 'setAnswering', 'forgetEditing', 'clearPage']);
  Object.assign(deps, { bridge, quota, access, active: () => st.sessions.find((s) => s.id === st.activeId) || null });
  const history = parts.createHistory(st, deps);

  await history.load();
  assert.equal(st.ready, true);
  assert.equal(st.userId, '7');
  assert.deepEqual(plain(st.sessions.map((s) => s.id)), ['a', 'b']);
  assert.equal(st.sessionView, 'custom');
  assert.equal(deps.named('showSession').at(-1)[0].id, 'b');
  await history.flush();
  assert.deepEqual(plain(saved), [['7', ['a', 'b']]]);

  uid = '8';
  history.accountChanged({ uid: '8' });
  assert.deepEqual([st.userId, st.ready, st.sessions.length, st.accountEpoch], ['', false, 0, 2]);
  for (const n of ['abandon', 'forgetEditing', 'clearPage']) assert.equal(deps.named(n).length, 1, n);
  while (!st.ready) await tick();
  assert.equal(st.userId, '8');
  assert.equal(st.sessions.length, 1, 'an account without history starts with one new conversation');
  await history.flush();
  assert.deepEqual(saved.map((x) => x[0]), ['7', '7', '8'], 'the account left is saved before it goes');
});

test('tips: a control with a tip shows it after a short rest, and Escape hides it', () => {
  const timers = manualTimers();
  const document = fakeDocument();
  const { parts } = loadPart('tips', { document, ...timers });
  const root = document.createElement('div');
  document.body.appendChild(root);
  const b = document.createElement('button');
  b.setAttribute('data-tip', '置顶会话');
  root.appendChild(b);
  const tips = parts.createTips([root]);
  b.dispatch('focusin');
  assert.equal(tips.element.hidden, true);
  timers.run();
  assert.deepEqual([tips.element.hidden, tips.element.textContent], [false, '置顶会话']);
  document.dispatch('keydown', { key: 'Escape' });
  assert.equal(tips.element.hidden, true);
});
