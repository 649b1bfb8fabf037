// The assistant's history rules: browser copies, choosing between the native and
// the browser copy, rebuilding conversations, titles and buckets, the save chain.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, AI_ASSISTANT_SCRIPTS } from './harness/index.mjs';

const { AiAssistant: A, AiHistory: H } = await loadScripts(['components/support-case.js', ...AI_ASSISTANT_SCRIPTS], {
  TextEncoder, crypto, document: { addEventListener() {} }
});
const P = A.parts;
const plain = (v) => JSON.parse(JSON.stringify(v));
const NOW = new Date(2026, 5, 10, 15, 0).getTime();

function storage(map) {
  return { getItem: (k) => (Object.prototype.hasOwnProperty.call(map, k) ? map[k] : null) };
}
const env = (sessions, over = {}) => ({ version: 1, activeId: '', sessions, trash: [], sessionView: 'time', savedAt: 100, ...over });
const conv = (id, over = {}) => ({ id, messages: [{ role: 'user', content: '问题 ' + id, createdAt: 10 }, { role: 'assistant', content: '答', completedAt: 20 }], ...over });
const rebuild = (envelope, over = {}) => plain(P.rebuildHistory({ envelope, recovery: false, ...over }, { trash: [], legacy: [] }, NOW));

test('browser copies: damaged, missing and legacy values', () => {
  const cases = [
    [{}, { envelope: null, damaged: false, trash: [], legacy: [] }],
    [{ 'qel.ai.sessions.7': '{bad' }, { envelope: null, damaged: true, trash: [], legacy: [] }],
    [{ 'qel.ai.sessions.7': '{"version":2,"sessions":[]}' }, { envelope: null, damaged: true, trash: [], legacy: [] }],
    [{ 'qel.ai.sessions.7': '[]', 'qel.ai.trash.7': '{"a":1}', 'qel.ai.chat.7': 'nope' }, { envelope: null, damaged: true, trash: [], legacy: [] }],
    [{ 'qel.ai.sessions.7': '{"version":1,"sessions":[]}', 'qel.ai.trash.7': '[{"id":"t"}]', 'qel.ai.chat.7': '[{"role":"user","content":"hi"}]' },
      { envelope: { version: 1, sessions: [] }, damaged: false, trash: [{ id: 't' }], legacy: [{ role: 'user', content: 'hi' }] }],
    [{ 'qel.ai.sessions.8': '{bad' }, { envelope: null, damaged: false, trash: [], legacy: [] }]
  ];
  for (const [map, want] of cases) assert.deepEqual(plain(A.localHistory(storage(map), '7')), want, JSON.stringify(map));
  assert.deepEqual(plain(A.localHistory({ getItem() { throw new Error('denied'); } }, '7')), { envelope: null, damaged: false, trash: [], legacy: [] });
});

test('browser copies: a save keeps a damaged copy aside, a full storage says so, a clear takes one account only', () => {
  const map = new Map([['qel.ai.sessions.7', '{bad'], ['qel.ai.damaged.7.1', 'older'], ['qel.ai.damaged.70.1', 'other'], ['qel.ai.sessions.70', 'other']]);
  const store = {
    getItem: (k) => (map.has(k) ? map.get(k) : null), setItem: (k, v) => { map.set(k, String(v)); },
    removeItem: (k) => { map.delete(k); }, key: (i) => [...map.keys()][i] ?? null, get length() { return map.size; }
  };
  const saved = env([conv('a')], { trash: [conv('t')] });
  assert.equal(H.saveLocalHistory(store, '7', saved, true), true);
  const aside = [...map.keys()].filter((k) => /^qel\.ai\.damaged\.7\.\d+$/.test(k) && k !== 'qel.ai.damaged.7.1');
  assert.equal(aside.length, 1);
  assert.equal(map.get(aside[0]), '{bad');
  assert.deepEqual(JSON.parse(map.get('qel.ai.sessions.7')), saved);
  assert.deepEqual(JSON.parse(map.get('qel.ai.trash.7')), saved.trash);

  const full = { getItem: () => null, setItem() { throw new Error('QuotaExceededError'); } };
  assert.equal(H.saveLocalHistory(full, '7', saved, false), false);

  map.set('qel.ai.chat.7', '[]');
  H.clearLocalHistory(store, '7');
  assert.deepEqual([...map.keys()].sort(), ['qel.ai.damaged.70.1', 'qel.ai.sessions.70']);
  H.clearLocalHistory({ removeItem() { throw new Error('denied'); } }, '7');
});

test('the newer copy wins; a damaged browser copy loses; a recovered copy does not restore local access', () => {
  const browser = env([], { savedAt: 200, permissionPreference: { mode: 'full', enabled: true } });
  const native = env([], { savedAt: 150, permissionPreference: { mode: 'workspace', enabled: true } });
  const cases = [
    ['browser newer', { envelope: browser, damaged: false }, { envelope: native, recovered: false }, 200, false],
    ['native newer', { envelope: browser, damaged: false }, { envelope: { ...native, savedAt: 300 }, recovered: false }, 300, false],
    ['no browser copy', { envelope: null, damaged: false }, { envelope: native, recovered: true }, 150, true],
    ['damaged browser copy', { envelope: null, damaged: true }, { envelope: native, recovered: false }, 150, false],
    ['no native copy', { envelope: browser, damaged: false }, { envelope: null }, 200, false],
    ['native load failed', { envelope: browser, damaged: false }, null, 200, false]
  ];
  for (const [why, local, loaded, savedAt, recovery] of cases) {
    const chosen = P.chooseEnvelope({ trash: [], legacy: [], ...local }, loaded);
    assert.equal(chosen.envelope.savedAt, savedAt, why);
    assert.equal(chosen.recovery, recovery, why);
  }
  const recovered = rebuild(native, { recovery: true });
  assert.deepEqual(recovered.permission, { mode: 'workspace', enabled: false, scopeId: '', fullConsentScope: '' });
  assert.equal(rebuild(native).permission.enabled, true);
  assert.equal(rebuild(env([], { permissionPreference: { mode: 'root', enabled: true } })).permission.mode, 'read');
});

test('rebuilding: duplicates, trash overlap, empty conversations and the active one', () => {
  const h = rebuild(env([conv('a'), conv('a', { pinned: true }), conv('bad id!'), conv('b', { pinned: true }), 5], {
    activeId: 'b', sessionView: 'custom',
    trash: [conv('a', { deletedAt: 5 }), conv('t1', { previousIndex: 3 }), conv('t1'), conv('t2', { deletedAt: 'x', previousIndex: -1 })]
  }));
  assert.deepEqual(h.sessions.map((s) => [s.id, s.pinned]), [['b', true], ['a', false]], 'first of a duplicate kept, pinned first');
  assert.deepEqual(h.trash.map((s) => [s.id, s.deletedAt, s.previousIndex]), [['t1', 0, 3], ['t2', 0, 0]]);
  assert.equal(h.sessionView, 'custom');
  assert.equal(h.activeId, 'b');

  const empties = [
    [[{ id: 'e1' }, { id: 'e2' }, { id: 'e3' }], 'e2', ['e2'], 'e2'],
    [[{ id: 'e1' }, conv('x'), { id: 'e2' }, { id: 'e3', draft: '草稿' }], 'x', ['e1', 'x', 'e3'], 'x'],
    [[], 'gone', null, null]
  ];
  for (const [sessions, active, ids, activeId] of empties) {
    const r = rebuild(env(sessions, { activeId: active }));
    if (ids) assert.deepEqual(r.sessions.map((s) => s.id), ids);
    else assert.equal(r.sessions.length, 1, 'an empty list gets a new conversation');
    assert.equal(r.activeId, activeId || r.sessions[0].id);
  }
});

test('messages and steps are cleaned; unfinished steps must be checked again', () => {
  const steps = [
    { label: 'a', status: '正在执行', outcome: 'checked' }, { label: 'b', status: 'x', outcome: 'running' },
    { label: 'c', status: 'y', outcome: 'pending' }, { label: 'd', status: '等待你确认' }, { label: 'e', status: '已检查', outcome: 'checked', textOffset: -1, evidence: 'v'.repeat(3000) },
    { label: 5, status: 'no label' }
  ];
  const h = rebuild(env([{
    id: 's', status: '上次错误', error: true, harness: { x: 1 },
    messages: [
      { role: 'user', content: 'q', createdAt: -1, quotaExhausted: true }, { role: 'system', content: 'x' }, { role: 'user', content: 5 },
      { role: 'assistant', content: 'a', interrupted: 'yes', continuable: true, chainId: 'c'.repeat(100), durationMs: 5, harness: {}, localSteps: steps,
        scope: { id: '123e4567-e89b-12d3-a456-426614174000', decision: 'deny' } },
      { role: 'assistant', content: 'b', scope: { id: 'short', decision: 'deny' } }
    ]
  }]));
  const [q, a, b] = h.sessions[0].messages;
  assert.deepEqual(q, { role: 'user', content: 'q' });
  assert.equal(a.interrupted, undefined);
  assert.equal(a.continuable, true);
  assert.equal(a.chainId.length, 80);
  assert.equal(a.harness, undefined);
  assert.deepEqual(a.scope, { id: '123e4567-e89b-12d3-a456-426614174000', decision: 'deny' });
  assert.equal(b.scope, undefined);
  assert.deepEqual(a.localSteps.map((s) => [s.label, s.outcome, s.status]), [
    ['a', 'unknown', '上次操作未完成，需重新检查'], ['b', 'unknown', '上次操作未完成，需重新检查'],
    ['c', 'unknown', '上次操作未完成，需重新检查'], ['d', 'unknown', '上次操作未完成，需重新检查'], ['e', 'checked', '已检查']
  ]);
  assert.equal(a.localSteps[4].textOffset, 0);
  assert.equal(a.localSteps[4].evidence.length, 2400);
  assert.ok(a.localSteps.every((s) => s.outcome !== 'running'));
  assert.deepEqual([h.sessions[0].status, h.sessions[0].error], ['上次错误', true]);
  const many = rebuild(env([{ id: 's', messages: [{ role: 'assistant', content: 'x', localSteps: Array.from({ length: 130 }, (_, i) => ({ label: 'L' + i, status: 's' })) }] }]));
  assert.equal(many.sessions[0].messages[0].localSteps.length, 100);
  assert.equal(many.sessions[0].messages[0].localSteps[0].label, 'L30', 'the last 100 are kept');
});

test('a quota failure comes back as the quota sentence and sets the block', () => {
  const h = rebuild(env([{ id: 's', status: '[QUOTA_EXHAUSTED] 本周可用额度不足', error: true, messages: [{ role: 'user', content: 'q' }, { role: 'assistant', content: '[回答未完成]' }] }]));
  assert.equal(h.sessions[0].messages[1].content, A.quotaMessage);
  assert.equal(h.quotaBlock.remaining, Number.MAX_SAFE_INTEGER);
  assert.equal(h.quotaBlock.until, NOW + 7 * 86400000);
  const kept = rebuild(env([{ id: 's', status: '网络错误', messages: [{ role: 'user', content: 'q' }, { role: 'assistant', content: '[回答未完成]' }] }],
    { quotaBlock: { remaining: 3, until: NOW - 1 } }));
  assert.equal(kept.sessions[0].messages[1].content, '[回答未完成]');
  assert.equal(kept.quotaBlock, null, 'a past block is not restored');
});

test('a legacy list is migrated into one conversation', () => {
  const legacy = [{ role: 'user', content: '旧问题' }, { role: 'assistant', content: '旧回答' }, { role: 'tool', content: 'x' }];
  const h = plain(P.rebuildHistory({ envelope: null, recovery: false }, { trash: [], legacy }, NOW));
  assert.equal(h.sessions.length, 1);
  assert.deepEqual(h.sessions[0].messages, [{ role: 'user', content: '旧问题' }, { role: 'assistant', content: '旧回答' }]);
  assert.equal(h.activeId, h.sessions[0].id);
  assert.match(h.sessions[0].id, /^[0-9a-f-]{36}$/);
});

test('titles, meta and buckets', () => {
  assert.deepEqual(plain(A.sessionMeta({ customTitle: '  a \n b  ', messages: [{ createdAt: 0, completedAt: 50 }, { createdAt: 40, startedAt: 70 }], updatedAt: 60 }, NOW)),
    { customTitle: 'a b', createdAt: 50, updatedAt: 70 });
  assert.equal(A.sessionMeta({}, NOW).createdAt, NOW, 'a blank new conversation is created now');
  assert.equal(A.sessionMeta({ draft: 'x' }, NOW).createdAt, 0);
  assert.equal(A.sessionMeta({ createdAt: 5, messages: [] }, NOW).createdAt, 5);
  assert.equal(A.sessionMeta(null, NOW).createdAt, NOW);

  const at = (d, h) => new Date(2026, 5, d, h).getTime();
  for (const [s, b] of [
    [{ pinned: true, updatedAt: 0 }, 'pinned'], [{ updatedAt: at(10, 0) }, 'today'], [{ updatedAt: at(9, 23) }, 'yesterday'],
    [{ updatedAt: at(9, 0) }, 'yesterday'], [{ updatedAt: at(8, 23) }, 'earlier'], [{ updatedAt: at(11, 0) }, 'earlier'], [{}, 'earlier']
  ]) assert.equal(A.sessionBucket(s, NOW), b, JSON.stringify(s));

  for (const [s, t] of [
    [{ customTitle: 'x'.repeat(100) }, 'x'.repeat(80)], [{ messages: [{ role: 'user', content: 'q '.repeat(40) }] }, ('q '.repeat(20)).slice(0, 40)],
    [{ messages: [], draft: ' 草稿\n标题 ' }, '草稿 标题'], [{ messages: [] }, '新会话']
  ]) assert.equal(P.sessionTitle(s), t);
});

test('save chain: one write per pause, strictly in sequence, a failure does not break it', async () => {
  const timers = new Map();
  let next = 1;
  const fake = { setTimeout: (fn) => { const id = next++; timers.set(id, fn); return id; }, clearTimeout: (id) => timers.delete(id) };
  const fireAll = () => { const fns = Array.from(timers.values()); timers.clear(); fns.forEach((f) => f()); };
  const log = [];
  let running = 0;
  const releases = [];
  const write = (uid, envelope) => new Promise((resolve, reject) => {
    running++;
    assert.equal(running, 1, 'writes never overlap');
    log.push([uid, envelope.n]);
    releases.push(() => { running--; envelope.fail ? reject(new Error('磁盘已满')) : resolve(); });
  });
  const saver = P.createSaver(write, fake);
  saver.request('1', { n: 1 });
  saver.request('1', { n: 2 });
  saver.request('2', { n: 3, fail: true });
  assert.equal(timers.size, 2, 'one pending write per account');
  fireAll();
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(log, [['1', 2]]);
  releases.shift()();
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(log, [['1', 2], ['2', 3]]);
  releases.shift()();
  saver.request('1', { n: 4 });
  const flushed = saver.flush();
  assert.equal(timers.size, 0, 'flush fires the waiting timers');
  await new Promise((r) => setImmediate(r));
  releases.shift()();
  await flushed;
  assert.deepEqual(log, [['1', 2], ['2', 3], ['1', 4]]);
});
