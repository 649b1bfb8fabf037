// Maps a server's required mod versions onto download targets pinned to their exact SHA-256.
// Pure: no page state; the caller passes the required mods and the current manifest records.
(function (root) {
  'use strict';
  const PREFIX = '/api/downloader/download/';
  const MSG_INVALID = '服务器模组版本信息无效';
  const MSG_BAD_PATH = '模组下载地址不受支持';
  const MSG_NAME = '模组下载地址与文件名不一致';
  const MSG_HASH = '保留版本下载地址缺少正确的哈希';

  function siteOrigin() {
    const api = root.Api;
    if (api && typeof api.siteOrigin === 'function') {
      try { return new URL(api.siteOrigin()).origin; } catch (_) { /* fall through */ }
    }
    if (api && typeof api.downloadUrl === 'function') {
      try { return new URL(api.downloadUrl({ url: PREFIX + 'x' })).origin; } catch (_) { /* fall through */ }
    }
    return '';
  }

  function parse(address, origin) {
    try { return new URL(address, origin + '/'); } catch (_) { return null; }
  }

  function lastSegment(u) {
    const parts = u.pathname.split('/');
    try { return decodeURIComponent(parts[parts.length - 1]); } catch (_) { return null; }
  }

  // Resolved first, so "..", "%2e%2e" or "\" tricks are judged on the path the request would use.
  function pinned(address, name, digest, origin) {
    if (typeof address !== 'string' || address.indexOf('\\') >= 0) throw new Error(MSG_BAD_PATH);
    const u = parse(address, origin);
    if (!u || !address.startsWith(PREFIX) || !u.pathname.startsWith(PREFIX)) throw new Error(MSG_BAD_PATH);
    if (u.origin !== origin || u.hash !== '' || address.indexOf('#') >= 0 || lastSegment(u) !== name) {
      throw new Error(MSG_NAME);
    }
    u.searchParams.set('sha256', digest.toLowerCase());
    return u.pathname + u.search;
  }

  function valid(r) {
    return !!r && typeof r === 'object' &&
      typeof r.sha256 === 'string' && /^[0-9a-fA-F]{64}$/.test(r.sha256) &&
      Number.isSafeInteger(r.size) && r.size > 0 &&
      typeof r.name === 'string' && r.name !== '' && !/[\\/]/.test(r.name);
  }

  function plan(required, mods, originOverride) {
    const origin = originOverride || siteOrigin();
    const list = Array.isArray(mods) ? mods : [];
    const out = [];
    for (const r of Array.isArray(required) ? required : []) {
      if (!valid(r)) throw new Error(MSG_INVALID);
      const digest = r.sha256.toLowerCase();
      const same = list.filter((m) => m && m.name === r.name);
      const exact = same.find((m) => String(m.sha256 || '').toLowerCase() === digest &&
        Math.round(Number(m.sizeMB) * 1048576) === r.size);
      if (r.downloadAvailable === false) {
        throw new Error('服务器运行版本尚未同步：' + r.name + '。已停止重复下载，请等待管理员完成更新。');
      }
      if (exact) {
        out.push(Object.assign({}, exact, {
          sha256: digest,
          url: pinned(exact.url, r.name, digest, origin),
          joinVersion: true
        }));
        continue;
      }
      if (r.downloadAvailable !== true || !r.downloadUrl) {
        throw new Error('服务器运行版本与下载站版本尚未同步：' + r.name + '。已停止重复下载，请等待管理员完成模组更新。');
      }
      const u = typeof r.downloadUrl === 'string' ? parse(r.downloadUrl, origin) : null;
      const hashes = u ? u.searchParams.getAll('sha256') : [];
      if (hashes.length !== 1 || hashes[0].toLowerCase() !== digest) throw new Error(MSG_HASH);
      const base = same[0] ? Object.assign({}, same[0]) : { id: 'retained:' + r.name, name: r.name };
      out.push(Object.assign(base, {
        sha256: digest,
        sizeMB: r.size / 1048576,
        url: pinned(r.downloadUrl, r.name, digest, origin),
        joinVersion: true
      }));
    }
    return out;
  }

  root.ModVersionPlan = { plan };
})(typeof window !== 'undefined' ? window : globalThis);
