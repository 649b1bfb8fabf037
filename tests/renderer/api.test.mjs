import test from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './harness/index.mjs';

const SHA = 'ab'.repeat(32);

// A site client over a scripted bridge. `delays` records every wait, answered at once.
async function client({ api = {}, dl = [], hashes = [], appInfo } = {}) {
  const delays = [];
  const sent = [];
  const progress = new Set();
  const bridge = {
    async apiRequest(method, path, body) {
      sent.push({ method, path, body });
      const a = api[`${method} ${path}`];
      if (a instanceof Error) throw a;
      return typeof a === 'function' ? a() : a;
    },
    onDlProgress(cb) { progress.add(cb); return () => progress.delete(cb); },
    async dlFile(url, dir, name, sha) {
      sent.push({ dl: [url, dir, name, sha] });
      const step = dl.shift();
      if (typeof step === 'function') return step([...progress]);
      if (step instanceof Error) throw step;
      return step;
    },
    async hashFiles(paths) {
      sent.push({ hash: paths });
      const h = hashes.shift();
      if (h instanceof Error) throw h;
      return h;
    },
    dlCancel() {}
  };
  const ctx = await loadScripts(['api.js'], {
    bridge,
    APP_INFO: appInfo,
    CFG: { dlPath: '/dl' },
    setTimeout: (fn, ms) => { delays.push(ms); setImmediate(fn); return 0; }
  });
  return { Api: ctx.Api, sent, delays, progress };
}

function download(Api, mod, extra = {}) {
  const events = [];
  return new Promise((resolve) => {
    const done = (kind) => (v) => { events.push([kind, v === undefined ? v : JSON.parse(JSON.stringify(v))]); resolve(events); };
    Api.cloudDownload(mod, {
      onRetry: (r) => events.push(['retry', { ...r }]),
      onProgress: (...a) => events.push(['progress', a]),
      onComplete: done('complete'),
      onError: done('error'),
      ...extra
    }).then(() => setTimeout(() => resolve(events), 20));
  });
}

test('compareVersions compares pieces as numbers', async () => {
  const { Api } = await client();
  for (const [a, b, sign] of [
    ['v1.5.14', '1.5.14', 0], ['1.5.14.1', '1.5.14', 1], ['1.6', '1.5.20', 1], ['V2', '1.99.99', 1],
    ['1.5', '1.5.0.0', 0], ['1.x.3', '1.0.3', 0], ['1.5.9', '1.5.10', -1]
  ]) assert.equal(Math.sign(Api.compareVersions(a, b)), sign, `${a} vs ${b}`);
});

test('checkUpdate offers only a newer, stable, fitting release with a SHA-256', async () => {
  const base = { version: '1.6.0', sha256: SHA, channel: 'stable', url: 'https://qel-site.example/d/x', size: 7 };
  const cases = [
    ['newer stable linux', { ...base, platform: 'linux-x64' }, 'linux', false],
    ['no platform named', { ...base }, 'linux', false],
    ['windows package on linux', { ...base, platform: 'windows-x64' }, 'linux', true],
    ['windows package on windows', { ...base, platform: 'windows-x64' }, 'windows', false],
    ['beta channel', { ...base, channel: 'beta' }, 'linux', true],
    ['same version', { ...base, version: 'v1.5.14' }, 'linux', true],
    ['short digest', { ...base, sha256: 'abc' }, 'linux', true]
  ];
  for (const [name, manifest, platform, latest] of cases) {
    const { Api } = await client({ api: { 'GET /downloads/version.json': { ok: true, status: 200, data: manifest } }, appInfo: { platform } });
    const r = await Api.checkUpdate();
    assert.equal(r.latest, latest, name);
    assert.equal(r.manifest, true, name);
    assert.equal(r.current, 'v1.5.14');
    if (!latest) { assert.equal(r.version, 'v1.6.0'); assert.equal(r.sha256, SHA); assert.equal(r.size, 7); }
  }
});

test('checkUpdate without a manifest digest never offers the fallback version', async () => {
  const { Api, sent } = await client({
    api: {
      'GET /downloads/version.json': { ok: true, status: 200, data: { version: '9.0.0' } },
      'GET /api/downloader/agent-version?client=1.5.14': { ok: true, status: 200, data: { success: true, data: { agentVersion: '9.0.0' } } }
    }
  });
  const r = await Api.checkUpdate();
  assert.equal(r.latest, true);
  assert.equal(r.version, '');
  assert.equal(r.manifest, undefined);
  assert.ok(sent.some((s) => s.path === '/api/downloader/agent-version?client=1.5.14'));
});

test('requests map unreachable, refused and failing answers to sentences', async () => {
  const { Api } = await client({
    api: {
      'GET /api/downloader/quota': { ok: false, status: 0, data: { error: '主站连接异常，请检查网络后重试' } },
      'GET /api/downloader/files': { ok: false, status: 500, data: {} },
      'GET /api/downloader/stats': new Error('接口请求不受支持'),
      'GET /api/auth/me': { ok: true, status: 200, data: { success: true, user: { uid: '42', display_nickname: '甲', avatar_url: '/a.png' } } }
    }
  });
  assert.deepEqual({ ...(await Api.getTraffic()) }, { usedGB: 0, quotaGB: 0, todayDownloadedGB: 0, unavailable: true });
  await assert.rejects(Api.getMods(), /请求失败/);
  assert.deepEqual({ ...(await Api.getServerStats()) }, {});
  const acc = await Api.getAccount();
  assert.equal(acc.uid, 42);
  assert.equal(acc.name, '甲');
  assert.equal(acc.avatarUrl, 'https://qel-site.example/a.png');
});

test('avatar addresses: relative ones stay on the site, absolute ones are kept', async () => {
  const cases = [
    ['/a.png', 'https://qel-site.example/a.png'],
    ['u/7.png', 'https://qel-site.example/u/7.png'],
    ['//elsewhere.example/x.png', 'https://qel-site.example/elsewhere.example/x.png'],
    ['\\\\elsewhere.example/x.png', 'https://qel-site.example/elsewhere.example/x.png'],
    ['HTTPS://cdn.example/a.png', 'HTTPS://cdn.example/a.png'],
    ['', '']
  ];
  let avatar = '';
  const { Api } = await client({
    api: { 'GET /api/auth/me': () => ({ ok: true, status: 200, data: { success: true, user: { uid: 1, nickname: 'n', avatar_url: avatar } } }) }
  });
  for (const [given, want] of cases) {
    avatar = given;
    const url = (await Api.getAccount()).avatarUrl;
    assert.equal(url, want, given);
  }
});

test('getMods maps manifest rows and pins downloads to their digest', async () => {
  const files = [
    { relativePath: 'maps/a b#1.zip', size: 1048576 * 3, server: 'abcq', category: '地图', nature: '公开', sha256: SHA.toUpperCase(), uploadedAt: Date.UTC(2024, 0, 2, 12) },
    { relativePath: 'cars/c.zip', size: 'x', contentUpdatedAt: Date.UTC(2024, 5, 1, 12), uploadedAt: '2023-01-05' },
    { relativePath: 'old.zip', uploadedAt: '2023-01-05' }
  ];
  const { Api } = await client({ api: { 'GET /api/downloader/files': { ok: true, status: 200, data: { success: true, data: { files } } } } });
  const [a, c, old] = await Api.getMods();
  assert.equal(a.id, 'maps/a b#1.zip');
  assert.equal(a.name, 'a b#1.zip');
  assert.equal(a.url, '/api/downloader/download/maps/a%20b%231.zip');
  assert.equal(a.sizeMB, 3);
  assert.equal(a.sha256, SHA);
  assert.equal(a.timeLabel, '首次收录');
  assert.equal(a.status, 'download');
  assert.equal(Api.downloadUrl(a), `https://qel-site.example/api/downloader/download/maps/a%20b%231.zip?sha256=${SHA}`);
  assert.equal(c.sizeMB, 0);
  assert.equal(c.timeLabel, '更新时间');
  assert.equal(c.updatedDate, '2024-06-01');
  assert.equal(Api.downloadUrl(c), 'https://qel-site.example/api/downloader/download/cars/c.zip');
  assert.equal(old.firstRecordedAt, new Date(2023, 0, 5).getTime());
  assert.equal(old.timeLabel, '首次收录');
  assert.equal(Api.modTime({}).updatedDate, '未知');
});

test('cloudDownload retries network failures after 2 s and 4 s, then reports', async () => {
  const mod = { url: '/api/downloader/download/x.zip', name: 'x.zip', sha256: '' };
  const fail = { ok: false, error: '服务器繁忙（HTTP 503），请稍后重试' };
  {
    const { Api, delays } = await client({ dl: [fail, fail, fail] });
    const ev = await download(Api, mod);
    assert.deepEqual(ev.filter((e) => e[0] === 'retry').map((e) => [e[1].attempt, e[1].delayMs]), [[1, 2000], [2, 4000], [3, 0]]);
    assert.deepEqual(delays.filter((d) => d >= 2000), [2000, 4000]);
    assert.deepEqual(ev.at(-1), ['error', fail.error]);
  }
  {
    const { Api } = await client({ dl: [fail, { ok: true, path: '/dl/x.zip' }] });
    const ev = await download(Api, mod);
    assert.deepEqual(ev.at(-1), ['complete', { verified: false }]);
  }
  // Status codes match as whole tokens: digits inside other numbers do not count.
  for (const error of ['HTTP 404', 'HTTP 5031', '文件校验失败（HTTP 200，共 503 字节）']) {
    const { Api, sent } = await client({ dl: [{ ok: false, error }] });
    const ev = await download(Api, mod);
    assert.deepEqual(ev, [['error', error]], error);
    assert.equal(sent.filter((s) => s.dl).length, 1, error);
  }
  {
    const { Api, sent } = await client({ dl: [new Error('连接失败：网络连接中断或超时，已保留下载进度'), { ok: true, path: '/dl/x.zip' }] });
    const ev = await download(Api, mod);
    assert.equal(sent.filter((s) => s.dl).length, 2);
    assert.deepEqual(ev.at(-1), ['complete', { verified: false }]);
  }
});

test('cloudDownload re-verifies the finished file and reports progress of its own file only', async () => {
  const mod = { url: '/api/downloader/download/x.zip', name: 'x.zip', sha256: SHA.toUpperCase() };
  const addr = `https://qel-site.example/api/downloader/download/x.zip?sha256=${SHA}`;
  const withProgress = (cbs) => {
    for (const cb of cbs) {
      cb({ url: addr, filename: 'x.zip', phase: 'downloading', received: 50, total: 200, speedBps: 2097152, resumeFrom: 10 });
      cb({ url: addr, filename: 'other.zip', phase: 'downloading', received: 1, total: 2 });
    }
    return { ok: true, path: '/dl/x.zip' };
  };
  const verdicts = [
    [[{ path: '/dl/x.zip', sha256: SHA }], ['complete', { verified: true, path: '/dl/x.zip', sha256: SHA }]],
    [[{ path: '/dl/x.zip', sha256: 'cd'.repeat(32) }], ['error', 'SHA256校验无法确认，请检查文件权限或内容；现有文件未自动删除']],
    [[], ['error', 'SHA256校验无法确认，请检查文件权限或内容；现有文件未自动删除']],
    [new Error('permission denied (os error 13)'), ['error', 'SHA256校验无法确认，请检查文件权限或内容；现有文件未自动删除']]
  ];
  for (const [hash, want] of verdicts) {
    const { Api, sent, progress } = await client({ dl: [withProgress], hashes: [hash] });
    const ev = await download(Api, mod);
    assert.deepEqual(ev.at(-1), want);
    assert.deepEqual(ev.filter((e) => e[0] === 'progress'), [['progress', [25, 2, 10]]]);
    assert.deepEqual(sent.find((s) => s.dl).dl, [addr, '/dl', 'x.zip', SHA.toUpperCase()]);
    assert.equal(progress.size, 0, 'unsubscribed');
  }
});

test('cloudDownload takes the digest the native side verified, and reads the file itself otherwise', async () => {
  const mod = { url: '/api/downloader/download/x.zip', name: 'x.zip', sha256: SHA.toUpperCase() };
  const answered = (extra) => () => ({ ok: true, path: '/dl/x.zip', ...extra });
  const cases = [
    // The verified answer: no second read of the file.
    [{ sha256: SHA, size: 300, mtime: 7 }, false, ['complete', { verified: true, path: '/dl/x.zip', sha256: SHA, size: 300, mtime: 7 }]],
    // Without the size and time the digest cannot be remembered: the page checks the file itself.
    [{ sha256: SHA }, true, ['complete', { verified: true, path: '/dl/x.zip', sha256: SHA }]],
    // A digest that is not the expected one is never taken as the check.
    [{ sha256: 'cd'.repeat(32), size: 300, mtime: 7 }, true, ['complete', { verified: true, path: '/dl/x.zip', sha256: SHA }]],
  ];
  for (const [extra, reads, want] of cases) {
    const { Api, sent } = await client({ dl: [answered(extra)], hashes: [[{ path: '/dl/x.zip', sha256: SHA }]] });
    const ev = await download(Api, mod);
    assert.deepEqual(ev.at(-1), want);
    assert.equal(sent.some((s) => s.hash), reads, JSON.stringify(extra));
  }
});

test('cloudDownload that stopped being active reports nothing', async () => {
  let active = true;
  let finish;
  const { Api } = await client({ dl: [() => new Promise((r) => { finish = r; })] });
  const events = [];
  const run = Api.cloudDownload({ url: '/api/downloader/download/x.zip', name: 'x.zip' }, {
    isActive: () => active,
    onComplete: (v) => events.push(['complete', v]),
    onError: (v) => events.push(['error', v])
  });
  await new Promise((r) => setImmediate(r));
  active = false;
  finish({ ok: true, path: '/dl/x.zip' });
  await run;
  assert.deepEqual(events, []);
  const noUrl = [];
  await Api.cloudDownload({ name: 'x' }, { onError: (m) => noUrl.push(m) });
  assert.deepEqual(noUrl, ['无效的下载链接']);
});
