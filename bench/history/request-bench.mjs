// Chat history save and load through the request path the page uses: the command text sent to
// the page host (the client's native side without a window), its dispatcher, the history store
// on disk and the answer back, signed in at the fake site. Beside it, the anchor: Python's
// json parse, dump, fsync and rename of the same envelope (the save) and read, parse and dump
// (the load), timed inside Python. Each round's figure is taken beside its own anchor and the
// verdict goes by the median of the rounds' ratios, their range printed beside it: on a shared
// machine one round's disk or scheduler stall moves a single ratio, not the median.
// A measurement, not a test.
//
//   node bench/history/request-bench.mjs [--runs 11] [--conversations 1000]
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { nativeSkip, startSite, startPageHost } from '../../tests/renderer/harness/native.mjs';
import { median, option, verdict } from '../bench-support.mjs';

const RUNS = Number(option('--runs', '11'));
const COUNT = Number(option('--conversations', '1000'));
const GOAL = 2;

const skip = nativeSkip({ site: true });
if (skip) { console.log('history through the page host: skipped, ' + skip); process.exit(0); }

// The same envelope as the store's own bench: six messages a conversation, Chinese and English.
function envelope(savedAt) {
  const question = '我的模组 pack_v12.zip 进服时校验失败，日志里写着 hash mismatch，怎么办？';
  const answer = '先在下载页重新下载这个模组，然后再试一次进服。' + 'a'.repeat(3000) + '\n```\nmods/pack_v12.zip\n```\n';
  const sessions = [];
  for (let i = 0; i < COUNT; i++) {
    const messages = [];
    for (let m = 0; m < 6; m++) messages.push({ role: m % 2 ? 'assistant' : 'user', content: m % 2 ? answer : question, createdAt: savedAt + i * 10 + m });
    sessions.push({ id: 's' + i, customTitle: '对话 ' + i, messages });
  }
  return { version: 1, activeId: 's0', savedAt, sessions, trash: [] };
}

const PY_SAVE = `import json, os, sys, time
t = time.perf_counter()
with open(sys.argv[1], encoding='utf-8') as f: e = json.loads(f.read())
tmp = sys.argv[2] + '.tmp'
with open(tmp, 'w', encoding='utf-8') as f:
    f.write(json.dumps(e, ensure_ascii=False, separators=(',', ':')))
    f.flush(); os.fsync(f.fileno())
os.rename(tmp, sys.argv[2])
print((time.perf_counter() - t) * 1000)`;
const PY_LOAD = `import json, sys, time
t = time.perf_counter()
with open(sys.argv[1], encoding='utf-8') as f: e = json.loads(f.read())
s = json.dumps(e, ensure_ascii=False)
print((time.perf_counter() - t) * 1000)`;

const password = randomBytes(9).toString('base64url');
const work = mkdtempSync(join(tmpdir(), 'qel-bench-history-'));
const site = await startSite({ user: 'demo', password });
const host = await startPageHost({ site });
try {
  const ok = (r, what) => { if (!r || r.ok === false || r.error) throw new Error(what + ': ' + JSON.stringify(r).slice(0, 300)); return r; };
  ok(await host.invoke('api_request', { method: 'POST', apiPath: '/api/auth/login', body: { account: 'demo', password } }), 'sign-in');
  const me = ok(await host.invoke('api_request', { method: 'GET', apiPath: '/api/auth/me' }), 'who');
  const uid = String(JSON.stringify(me).match(/"uid":"?(\d+)/)[1]);

  // The stored copy each save replaces, then the timed saves (same ids, so each writes the backup).
  let savedAt = Date.now();
  ok(await host.invoke('ai_history_save', { ownerUid: uid, envelope: envelope(savedAt) }), 'first save');
  const file = join(work, 'envelope.json');
  const sample = envelope(savedAt + 1);
  writeFileSync(file, JSON.stringify(sample));
  const mib = Buffer.byteLength(JSON.stringify(sample)) / 1048576;

  const t = { save: [], load: [], pySave: [], pyLoad: [] };
  for (let r = 0; r < RUNS; r++) {
    t.pySave.push(Number(execFileSync('python3', ['-c', PY_SAVE, file, join(work, 'python.json')], { encoding: 'utf8' })));
    t.pyLoad.push(Number(execFileSync('python3', ['-c', PY_LOAD, join(work, 'python.json')], { encoding: 'utf8' })));
    const e = envelope(++savedAt + 1);
    let t0 = performance.now();
    ok(await host.invoke('ai_history_save', { ownerUid: uid, envelope: e }), 'save');
    t.save.push(performance.now() - t0);
    t0 = performance.now();
    const loaded = ok(await host.invoke('ai_history_load', { ownerUid: uid }), 'load');
    t.load.push(performance.now() - t0);
    if (JSON.stringify(loaded).length < JSON.stringify(sample).length) throw new Error('the load came back short');
  }
  // Each round's figure beside its own anchor: the ratio is the median of the rounds' ratios.
  const row = (name, ours, anchor) => {
    const ratios = ours.map((v, i) => v / anchor[i]);
    const r = median(ratios);
    console.log(`  ${name.padEnd(8)} ${median(ours).toFixed(0).padStart(6)} ms, Python ${median(anchor).toFixed(0).padStart(6)} ms: ` +
      `${r.toFixed(2)}x (rounds ${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)}x)  (goal <= ${GOAL}x, ${verdict(r <= GOAL)})`);
  };
  console.log(`history through the page host's request path: ${COUNT} conversations (${mib.toFixed(1)} MiB of JSON), ${RUNS} runs, median, beside Python (anchor)`);
  row('save', t.save, t.pySave);
  row('load', t.load, t.pyLoad);
} finally {
  await host.stop();
  await site.stop();
  rmSync(work, { recursive: true, force: true });
}
