// The support case: redaction, the join record's caps, evidence and its byte
// budget, action identity and the rule against repeating a repair in one chain.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './harness/index.mjs';

const { SupportCase: S } = await loadScripts(['components/support-case.js'], {
  TextEncoder, document: { addEventListener() {} }
});
const plain = (v) => JSON.parse(JSON.stringify(v));
const bytes = (v) => Buffer.byteLength(JSON.stringify(v), 'utf8');

test('text hides credentials and keeps what follows', () => {
  const cases = [
    ['password=hunter2, then more', '[凭据已隐藏], then more'],
    ['API_KEY : abc123;next', '[凭据已隐藏];next'],
    ['{auth_token = x} tail', '{[凭据已隐藏]} tail'],
    ['Authorization: Bearer eyJhbGciOi.J9-x_y rest', 'Authorization: [凭据已隐藏] rest'],
    ['key sk-ABCDEFGHIJKL_-12 end', 'key [凭据已隐藏] end'],
    ['sk-short stays', 'sk-short stays'],
    ['pk=1 and pkg=2', '[凭据已隐藏] and pkg=2']
  ];
  for (const [input, out] of cases) assert.equal(S.text(input), out, input);
  assert.equal(S.text('x'.repeat(2000)).length, 1200);
  assert.equal(S.text('abc', 2), 'ab');
  assert.equal(S.text('a😀', 2), 'a', 'no half emoji');
  for (const v of [null, 5, {}, undefined]) assert.equal(S.text(v), '');
});

test('join records keep accepted phases and bounded timings', () => {
  assert.equal(S.join(null), null);
  assert.equal(S.join('join'), null);
  const rec = plain(S.join({
    id: 'j'.repeat(100), serverName: 'C3 ' + 's'.repeat(300), message: 'password: x1 失败', phase: 'resources', failedPhase: 'nope',
    at: 'later', missing: Array.from({ length: 40 }, (_, i) => `mod${i}.zip`),
    preparation: { discoveryMs: 12.6, verificationMs: -1, helperMs: 90_000_000, launcherMs: 'x' },
    verification: { files: 3, workers: 4, reused: 'x' },
    timings: [{ phase: 'joining', elapsedMs: 1500.4 }, { phase: 'joining', elapsedMs: 90_000_000 }, { phase: 'bogus', elapsedMs: 1 }]
  }));
  assert.equal(rec.id.length, 80);
  assert.equal(rec.serverName.length, 160);
  assert.equal(rec.message, '[凭据已隐藏] 失败');
  assert.equal(rec.phase, 'resources');
  assert.equal(rec.failedPhase, null);
  assert.equal(rec.at, 0);
  assert.equal(rec.missing.length, 30);
  assert.deepEqual(rec.preparation, { discoveryMs: 13 });
  assert.deepEqual(rec.verification, { files: 3, workers: 1, reused: 0, elapsedMs: 0 });
  assert.deepEqual(rec.timings, [{ phase: 'joining', elapsedMs: 1500 }]);
  assert.deepEqual(rec.gameTimings, []);
  assert.equal(S.join({}).phase, 'unknown');
});

const step = (operation, outcome, evidence, extra = {}) => ({ operation, outcome, label: operation, status: '已检查', evidence, ...extra });

test('evidence: entities from the player, observations merged at their first place', () => {
  const session = {
    caseNotes: '已清过 DNS', joinCase: { id: 'j1', serverName: 'Q12' },
    messages: [
      { role: 'user', content: '进 Q12 报 Invalid authentication data，模组 my_mod(1).zip 版本 0.32.1，错误 0xC0000005，还有 B05 与 q12' },
      { role: 'assistant', content: '答', localSteps: [step('read_file', 'checked', 'first'), step('list_files', 'running', 'skip')] },
      { role: 'user', content: 'A7 仍然不行' },
      { role: 'assistant', content: '答', completedAt: 77, localSteps: [step('read_file', 'failed', 'first', { label: 'later' })] }
    ]
  };
  const ev = plain(S.evidence(session));
  assert.equal(ev.kind, 'historical-support-evidence');
  assert.deepEqual(ev.entities, ['Q12', 'Invalid authentication data', 'my_mod(1).zip', '0.32.1', '0xC0000005', 'A7']);
  assert.deepEqual(ev.observations, [
    { message: 2, at: 0, operation: 'read_file', outcome: 'checked', label: 'read_file', result: 'first' },
    { message: 4, at: 77, operation: 'read_file', outcome: 'failed', label: 'later', result: 'first' }
  ]);
  const merged = plain(S.evidence({ messages: [{}, { localSteps: [step('read_file', 'checked', 'same'), step('read_file', 'failed', 'same', { label: 'later' })] }] }));
  assert.deepEqual(merged.observations.map((o) => [o.outcome, o.label]), [['failed', 'later']], 'the later values win at the first place');
  assert.equal(S.evidence(null).notes, '');
});

test('compactEvidence drops missing names, then unverified results, then halves the notes', () => {
  const big = 'r'.repeat(600);
  const steps = [];
  for (let i = 0; i < 10; i++) steps.push(step('op' + i, i % 3 === 0 ? 'verify' : 'checked', big + i));
  const session = {
    caseNotes: 'n'.repeat(2400),
    joinCase: { id: 'j', missing: Array.from({ length: 30 }, (_, i) => 'm'.repeat(200) + i) },
    messages: [{ role: 'user', content: 'x' }, { role: 'assistant', content: 'y', localSteps: steps }]
  };
  const full = S.evidence(session);
  assert.ok(bytes(full) > 15000);
  const ev = plain(S.compactEvidence(session, 9000));
  assert.ok(bytes(ev) <= 9000);
  assert.equal(ev.join.missing.length, 0, 'missing names go first');
  assert.ok(ev.observations.length < 10, 'some results were dropped');
  assert.equal(ev.observations.filter((o) => o.outcome === 'verify').length, 4, 'verified results stay longest');
  assert.equal(ev.notes.length, 2400);
  const tight = plain(S.compactEvidence(session, 1500));
  assert.ok(bytes(tight) <= 1500);
  assert.deepEqual(tight.observations, []);
  assert.ok(tight.notes.length < 2400);
  assert.ok(bytes(S.compactEvidence(session)) <= 15000);
});

test('actionKey: the same target however the path is written', () => {
  const base = { operation: 'quarantine_file', root: 'game', path: 'mods/Repo/a.zip' };
  for (const path of ['mods\\repo\\A.ZIP', './mods//repo/./a.zip', 'MODS\\.\\Repo\\a.zip\\']) {
    assert.equal(S.actionKey({ ...base, path }, 's1'), S.actionKey(base, 's1'), path);
  }
  assert.notEqual(S.actionKey(base, 's2'), S.actionKey(base, 's1'));
  assert.notEqual(S.actionKey({ ...base, root: 'downloads' }, 's1'), S.actionKey(base, 's1'));
  assert.doesNotThrow(() => S.actionKey(null, null));
});

test('mutations and their repetition within one chain', () => {
  for (const [req, m] of [
    [{ operation: 'create_directory' }, true], [{ operation: 'restore_backup' }, true],
    [{ operation: 'environment_action', action: 'flush_dns' }, true], [{ operation: 'environment_action', action: 'network_info' }, false],
    [{ operation: 'read_file' }, false], [null, false]
  ]) assert.equal(S.mutation(req), m, JSON.stringify(req));

  const req = { operation: 'quarantine_file', root: 'game', path: 'mods/a.zip' };
  const key = S.actionKey(req, 'scope');
  const session = {
    messages: [
      { role: 'user', content: 'q' },
      { role: 'assistant', chainId: 'c1', localSteps: [{ actionKey: key, outcome: 'verify', status: '已执行隔离', evidence: 'password=x moved' }] },
      { role: 'user', content: 'q2' },
      { role: 'assistant', chainId: 'c1', localSteps: [{ actionKey: key, outcome: 'failed', status: '失败' }] }
    ]
  };
  assert.deepEqual(plain(S.priorMutation(session, { ...req, path: 'MODS\\a.zip' }, 'scope', 'c1')), {
    alreadyExecuted: true, verificationRequired: true, evidence: '[凭据已隐藏] moved',
    message: '本次连续排障已执行过这项修改，未重复执行；请先只读复查或请玩家验证。'
  });
  assert.equal(S.priorMutation(session, req, 'scope', 'c2'), null, 'a new chain may repeat it');
  assert.equal(S.priorMutation(session, req, 'scope', ''), null);
  assert.equal(S.priorMutation(session, { operation: 'read_file' }, 'scope', 'c1'), null);
});
