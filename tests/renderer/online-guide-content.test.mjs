// The guide's content as plain data: targets, gates, the start question, the links and the
// REZI file, and which nodes a walk from the start can reach.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './harness/index.mjs';

const ctx = await loadScripts(['lib.js', 'data/online-guide.js']);
const data = ctx.OnlineGuideData;
const nodes = data.nodes;

function targets(node) {
  if (node.kind === 'ask') return node.options.map((o) => o.to);
  if (node.kind === 'gate') {
    const fixed = { after_plugin: ['done', 'gate_dir'], after_mods: ['step_oopz', 'done'], after_oopz: ['step_connect', 'done'] };
    return node.yes ? [node.yes, node.no] : fixed[node.gate];
  }
  return node.done ? [] : [node.next].concat(node.actions.flatMap((a) => ({ 'skip-launcher': ['gate_plugin'], 'skip-dir': ['gate_mods'] }[a.id] || [])));
}

test('header, links and the REZI file', () => {
  assert.equal(data.contentVersion, '2026-11-13-ab-safety');
  assert.equal(data.start, 'root');
  assert.equal(Object.keys(nodes).length, 29);
  assert.deepEqual(JSON.parse(JSON.stringify(data.rezi)), { url: 'https://qel-site.example/.rezi', file: 'REZI_Mod.zip' });
  assert.equal(data.links.website, 'https://qel-site.example');
  assert.match(data.links.beammpGuide, /^https:\/\/[^/]+\/game\/getting-started\/$/);
  for (const key of ['beammp', 'oopz']) assert.match(data.links[key], /^https:\/\/[^/]+\/$/);
});

test('every target names a node; the launcher and folder gates have both ways; cards end or go on', () => {
  for (const [id, node] of Object.entries(nodes)) {
    for (const t of targets(node)) assert.ok(Object.hasOwn(nodes, t), `${id} → ${t}`);
    if (node.kind === 'gate' && (node.gate === 'launcher' || node.gate === 'dir')) assert.ok(node.yes && node.no, id);
    if (node.kind === 'card') {
      assert.ok(node.title && node.nextLabel && node.steps.length, id);
      assert.ok(node.done === true || typeof node.next === 'string', id);
    }
    if (node.kind === 'ask') assert.ok(node.q && node.options.length, id);
  }
  assert.deepEqual(Object.entries(nodes).filter(([, n]) => n.done).map(([id]) => id).sort(), ['account_login', 'done']);
});

test('the start question lists the seven choices in order with their answers', () => {
  assert.deepEqual(JSON.parse(JSON.stringify(nodes.root.options)), [
    { t: '第一次联机，从头开始', to: 'gate_launcher', set: { goal: 'first', server: 'B' } },
    { t: '装好联机插件', to: 'gate_launcher', set: { goal: 'install' } },
    { t: '准备 / 更新线上模组', to: 'gate_dir', set: { goal: 'mods' } },
    { t: '加入OOPZ语音频道', to: 'step_oopz', set: { goal: 'oopz' } },
    { t: 'A/B 组资格与安全分', to: 'ab_safety' },
    { t: '连接服务器', to: 'connect_which' },
    { t: '参加 REZI 考核', to: 'rezi_intro' }
  ]);
});

test('from the start every node but the account cards is reachable; the account cards only from their own start', () => {
  const reach = (from) => {
    const seen = new Set([from]);
    const queue = [from];
    while (queue.length) for (const t of targets(nodes[queue.shift()])) if (!seen.has(t)) { seen.add(t); queue.push(t); }
    return seen;
  };
  const inline = reach('root');
  assert.deepEqual(Object.keys(nodes).filter((id) => !inline.has(id)).sort(), ['account_login', 'account_register']);
  assert.deepEqual([...reach('account_register')].sort(), ['account_login', 'account_register']);
});
