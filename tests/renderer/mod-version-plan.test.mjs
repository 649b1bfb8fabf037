import test from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './dl-support.mjs';

const ORIGIN = 'https://qel-site.example';
const A = 'a'.repeat(64), B = 'B'.repeat(64), C = 'c'.repeat(64);
const MiB = 1048576;
const { ModVersionPlan } = loadScripts(['components/mod-version-plan.js']);

const mods = [
  { id: 'pack/qel_car.zip', name: 'qel_car.zip', sizeMB: 3, sha256: A, url: '/api/downloader/download/pack/qel_car.zip', series: 'A' },
  { id: 'other/qel_car.zip', name: 'qel_car.zip', sizeMB: 4, sha256: C, url: '/api/downloader/download/other/qel_car.zip' },
  { id: 'x/qel_map 1.zip', name: 'qel_map 1.zip', sizeMB: 1, sha256: C, url: '/api/downloader/download/x/qel_map%201.zip' },
];
const plan = (required, m = mods) => ModVersionPlan.plan(required, m, ORIGIN);
const dl = (path, sha) => path + '?sha256=' + sha;

test('plans: exact match, retained older version, unknown name', () => {
  const [exact] = plan([{ name: 'qel_car.zip', size: 3 * MiB, sha256: A.toUpperCase(), downloadAvailable: true }]);
  assert.equal(exact.id, 'pack/qel_car.zip');
  assert.equal(exact.series, 'A');
  assert.equal(exact.url, '/api/downloader/download/pack/qel_car.zip?sha256=' + A);
  assert.equal(exact.joinVersion, true);

  const [older] = plan([{ name: 'qel_car.zip', size: 2 * MiB, sha256: B, downloadAvailable: true,
    downloadUrl: dl('/api/downloader/download/retained/qel_car.zip', B) }]);
  assert.equal(older.id, 'pack/qel_car.zip', 'base is the first record of that name');
  assert.equal(older.sha256, B.toLowerCase());
  assert.equal(older.sizeMB, 2);
  assert.equal(older.url, '/api/downloader/download/retained/qel_car.zip?sha256=' + B.toLowerCase());

  const [gone] = plan([{ name: 'qel_old.zip', size: 10, sha256: A, downloadAvailable: true,
    downloadUrl: dl('/api/downloader/download/r/qel_old.zip', A) }]);
  assert.deepEqual({ ...gone }, { id: 'retained:qel_old.zip', name: 'qel_old.zip', sha256: A, sizeMB: 10 / MiB,
    url: '/api/downloader/download/r/qel_old.zip?sha256=' + A, joinVersion: true });

  const [spaced] = plan([{ name: 'qel_map 1.zip', size: MiB, sha256: C, downloadAvailable: true }]);
  assert.equal(spaced.url, '/api/downloader/download/x/qel_map%201.zip?sha256=' + C);
});

test('refusals: each sentence, and one refusal refuses the whole plan', () => {
  const ok = { name: 'qel_car.zip', size: 3 * MiB, sha256: A, downloadAvailable: true };
  const retained = (downloadUrl, extra = {}) => ({ name: 'qel_car.zip', size: 5, sha256: B, downloadAvailable: true, downloadUrl, ...extra });
  const cases = [
    [null, '服务器模组版本信息无效'],
    [{ ...ok, size: 0 }, '服务器模组版本信息无效'],
    [{ ...ok, size: 1.5 }, '服务器模组版本信息无效'],
    [{ ...ok, name: 'dir/qel_car.zip' }, '服务器模组版本信息无效'],
    [{ ...ok, name: 'dir\\qel_car.zip' }, '服务器模组版本信息无效'],
    [{ ...ok, sha256: A.slice(1) }, '服务器模组版本信息无效'],
    [{ ...ok, downloadAvailable: false }, '服务器运行版本尚未同步：qel_car.zip。已停止重复下载，请等待管理员完成更新。'],
    [{ ...ok, size: 7 }, '服务器运行版本与下载站版本尚未同步：qel_car.zip。已停止重复下载，请等待管理员完成模组更新。'],
    [retained(''), '服务器运行版本与下载站版本尚未同步：qel_car.zip。已停止重复下载，请等待管理员完成模组更新。'],
    [retained(dl('/api/downloader/download/r/qel_car.zip', B), { downloadAvailable: 'yes' }), '服务器运行版本与下载站版本尚未同步：qel_car.zip。已停止重复下载，请等待管理员完成模组更新。'],
    [retained('/api/downloader/download/r/qel_car.zip?sha256=' + B + '&sha256=' + B), '保留版本下载地址缺少正确的哈希'],
    [retained(dl('/api/downloader/download/r/qel_car.zip', C)), '保留版本下载地址缺少正确的哈希'],
    [retained('/api/downloader/download/r/qel_car.zip'), '保留版本下载地址缺少正确的哈希'],
    [retained(dl('/api/auth/qel_car.zip', B)), '模组下载地址不受支持'],
    [retained(dl('https://evil.example/api/downloader/download/qel_car.zip', B)), '模组下载地址不受支持'],
    [retained(dl('//evil.example/api/downloader/download/qel_car.zip', B)), '模组下载地址不受支持'],
    [retained(dl('/api/downloader/download\\..\\qel_car.zip', B)), '模组下载地址不受支持'],
    // Resolved before the prefix check: ".." cannot walk out of the download path.
    [retained(dl('/api/downloader/download/../../auth/qel_car.zip', B)), '模组下载地址不受支持'],
    [retained(dl('/api/downloader/download/%2e%2e/%2e%2e/auth/qel_car.zip', B)), '模组下载地址不受支持'],
    [retained(dl('/api/downloader/download/r/qel_other.zip', B)), '模组下载地址与文件名不一致'],
    [retained(dl('/api/downloader/download/r/qel_car.zip', B) + '#frag'), '模组下载地址与文件名不一致'],
  ];
  for (const [r, sentence] of cases) {
    assert.throws(() => plan([ok, r]), (e) => e.message === sentence, JSON.stringify(r));
  }
});

test('a manifest record whose own address names another file is refused', () => {
  const bad = [{ id: 'p/qel_car.zip', name: 'qel_car.zip', sizeMB: 3, sha256: A, url: '/api/downloader/download/p/qel_bus.zip' }];
  assert.throws(() => plan([{ name: 'qel_car.zip', size: 3 * MiB, sha256: A, downloadAvailable: true }], bad),
    { message: '模组下载地址与文件名不一致' });
});
