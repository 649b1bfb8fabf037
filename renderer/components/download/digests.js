// The digests of the local files: the cache of digests by path, size and time, the digests
// of verified downloads, and the mods' ready or update status from them.
(function (root) {
  'use strict';

  const parts = root.DownloadParts = root.DownloadParts || {};

  // data: {state}; deps: {rules, basics, table: {restartResort, updateStatusCell}}.
  parts.createDigests = function createDigests(data, deps) {
    const { state } = data;
    const { rules, basics, table } = deps;

    function hashCacheObj() {
      const c = basics.cfg();
      if (!c.hashCache || typeof c.hashCache !== 'object' || Array.isArray(c.hashCache)) c.hashCache = {};
      return c.hashCache;
    }

    // The cache only grows: a folder switched back to is not hashed again. An entry is
    // replaced in place when its file changes, so it grows only with new file paths.
    function saveHashCache() {
      return basics.setConfigKey('hashCache', Object.assign({}, hashCacheObj())).catch(() => {});
    }

    // A download verified by its digest leaves that digest with the file's size and time: the
    // next rescan finds it in the cache instead of reading the file again.
    function rememberVerified(meta) {
      const m = meta || {};
      const sha = String(m.sha256 || '').toLowerCase();
      if (!m.verified || !m.path || !rules.SHA_RE.test(sha) || !Number.isSafeInteger(m.size) || !Number.isSafeInteger(m.mtime)) return;
      const cache = hashCacheObj();
      cache[m.path] = { size: m.size, mtime: m.mtime, sha };
      basics.setConfigKey('hashCache', cache).catch(() => {});
    }

    async function refreshHashes() {
      const idx = rules.localIndex(state.localList);
      const todo = state.mods.filter((m) => m.sha256 && idx.has(rules.normName(m.name)));
      let stored = false;
      for (const m of todo) {
        const e = idx.get(rules.normName(m.name));
        const cache = hashCacheObj();
        let sha = rules.cachedDigest(cache, e);
        if (!sha) {
          try {
            const r = await basics.bridge().hashFiles([e.path]);
            sha = r && r[0] && r[0].sha256 ? String(r[0].sha256).toLowerCase() : '';
          } catch (_) { sha = ''; }
          if (sha) { hashCacheObj()[e.path] = { size: e.size, mtime: e.mtime, sha }; stored = true; }
        }
        if (sha) {
          const before = m.status;
          m.guideVerified = sha === String(m.sha256).toLowerCase();
          m.status = m.guideVerified ? 'ready' : 'update';
          if (before !== m.status) table.restartResort();
        }
        const t = basics.taskOf(m.id);
        if (!t || !rules.isActiveStatus(t.status)) table.updateStatusCell(m);
      }
      if (stored) await saveHashCache();
    }

    return { rememberVerified, refreshHashes };
  };
})(typeof window !== 'undefined' ? window : globalThis);
