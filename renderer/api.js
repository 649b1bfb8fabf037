// Client of the community site's API. Nothing here touches the network: every
// request goes through the native api_request, which holds the login cookie.
(function (root) {
  'use strict';

  var LOCAL_VERSION = '1.5.14';
  var DEFAULT_ORIGIN = 'https://qel-site.example';

  // The site's origin belongs to the deployment; the page shell names it.
  function siteOrigin() {
    try {
      var doc = root.document;
      var meta = doc && doc.querySelector && doc.querySelector('meta[name="qel-site-origin"]');
      var v = meta && meta.getAttribute('content');
      if (v && /^https:\/\/[^/?#\s]+$/i.test(v)) return v;
    } catch (e) { /* no document: default */ }
    return DEFAULT_ORIGIN;
  }

  var loginHandler = null;

  // The site's answer out of api_request's {status, ok, data}; null when the call failed.
  function answerOf(res) {
    if (res === null) return { success: false, error: '本地服务异常' };
    if (!res || res.ok === false || !res.ok) {
      if (res && res.status === 0) return { success: false, error: '主站连接异常' };
      var err = res && res.data && res.data.error;
      return { success: false, error: err ? String(err) : '请求失败' };
    }
    return res.data || {};
  }

  async function req(method, path, body) {
    var res;
    try {
      res = await root.bridge.apiRequest(method, path, body === undefined ? null : body);
    } catch (e) {
      res = null;
    }
    return answerOf(res);
  }

  function prepareAccountChange() {
    var ai = root.AiAssistant;
    if (ai && typeof ai.prepareAccountChange === 'function') {
      return Promise.resolve().then(function () { return ai.prepareAccountChange(); })
        .catch(function () {});
    }
    return Promise.resolve();
  }

  function two(n) { return (n < 10 ? '0' : '') + n; }

  function fmtUploaded(value) {
    if (value == null) return '';
    var n = typeof value === 'number' ? value : (typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN);
    if (!Number.isFinite(n) || !(n > 0)) return '';
    var d = new Date(n);
    if (!Number.isFinite(d.getTime())) return '';
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate());
  }

  function stamp(v) {
    return fmtUploaded(v) ? Number(v) : null;
  }

  function modTime(entry) {
    var e = entry || {};
    var contentUpdatedAt = stamp(e.contentUpdatedAt);
    var firstRecordedAt = e.firstRecordedAt != null ? stamp(e.firstRecordedAt) : stamp(e.uploadedAt);
    if (firstRecordedAt == null && typeof e.uploadedAt === 'string') {
      var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(e.uploadedAt);
      if (m) {
        var t = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime();
        if (fmtUploaded(t) === e.uploadedAt) firstRecordedAt = t;
      }
    }
    var displayTime = contentUpdatedAt != null ? contentUpdatedAt : firstRecordedAt;
    return {
      contentUpdatedAt: contentUpdatedAt,
      firstRecordedAt: firstRecordedAt,
      displayTime: displayTime,
      updatedDate: displayTime != null ? fmtUploaded(displayTime) : '未知',
      timeLabel: displayTime == null ? '' : (contentUpdatedAt != null ? '更新时间' : '首次收录')
    };
  }

  function isSha256(s) { return typeof s === 'string' && /^[0-9a-f]{64}$/.test(s); }

  function downloadUrl(mod) {
    var u = new URL(String((mod && mod.url) || ''), siteOrigin());
    var sha = mod && mod.sha256 ? String(mod.sha256).toLowerCase() : '';
    if (u.pathname.indexOf('/api/downloader/download/') === 0 && isSha256(sha)) {
      u.searchParams.set('sha256', sha);
    }
    return u.href;
  }

  function toItem(f) {
    var rel = String((f && f.relativePath) || '');
    var segs = rel.split('/');
    var t = modTime(f);
    var size = Number(f && f.size);
    return {
      id: rel,
      name: segs[segs.length - 1],
      series: (f && f.server) || '',
      kind: (f && f.category) || '',
      visibility: (f && f.nature) || '',
      sizeMB: typeof (f && f.size) === 'number' && Number.isFinite(size) ? size / 1048576 : 0,
      uploadedAt: fmtUploaded(f && f.uploadedAt),
      contentUpdatedAt: t.contentUpdatedAt,
      firstRecordedAt: t.firstRecordedAt,
      displayTime: t.displayTime,
      updatedDate: t.updatedDate,
      timeLabel: t.timeLabel,
      useless: false,
      url: '/api/downloader/download/' + segs.map(encodeURIComponent).join('/'),
      status: (f && f.status) || 'download',
      sha256: f && f.sha256 ? String(f.sha256).toLowerCase() : ''
    };
  }

  function compareVersions(a, b) {
    function parts(v) {
      return String(v == null ? '' : v).replace(/^[vV]/, '').split('.').map(function (p) {
        var m = /^\d+/.exec(p);
        return m ? parseInt(m[0], 10) : 0;
      });
    }
    var x = parts(a);
    var y = parts(b);
    for (var i = 0; i < Math.max(x.length, y.length); i++) {
      var d = (x[i] || 0) - (y[i] || 0);
      if (d !== 0) return d;
    }
    return 0;
  }

  // The update manifest names the package's platform; this build's differs
  // between Linux and Windows.
  function ownPlatform() {
    var info = root.APP_INFO;
    return info && info.platform === 'linux' ? 'linux-x64' : 'windows-x64';
  }

  function defaultPackageUrl() {
    return siteOrigin() + '/downloads/' + encodeURIComponent('岚途客下载站.exe');
  }

  async function checkUpdate() {
    var current = 'v' + LOCAL_VERSION;
    if (/_test/.test(LOCAL_VERSION) || /-(alpha|beta|rc)/i.test(LOCAL_VERSION)) {
      return { latest: true, version: '', current: current, url: '', testBuild: true };
    }
    var m = await req('GET', '/downloads/version.json');
    var mv = m && m.version != null ? String(m.version) : '';
    var msha = m && m.sha256 != null ? String(m.sha256) : '';
    if (mv && msha) {
      var channel = m.channel || 'stable';
      var platform = m.platform || '';
      var fits = platform === '' || platform === ownPlatform();
      // Only a full 64-digit digest can be checked before installing.
      var offer = compareVersions(mv, LOCAL_VERSION) > 0 && fits && channel === 'stable' &&
        /^[0-9a-fA-F]{64}$/.test(msha);
      var size = Number(m.size);
      return {
        latest: !offer,
        version: offer ? 'v' + mv.replace(/^[vV]/, '') : '',
        current: current,
        url: m.url || defaultPackageUrl(),
        sha256: msha,
        size: Number.isFinite(size) ? size : 0,
        channel: channel,
        platform: platform,
        manifest: true
      };
    }
    var r = await req('GET', '/api/downloader/agent-version?client=' + encodeURIComponent(LOCAL_VERSION));
    var data = (r && r.data) || {};
    var v = data.agentVersion ? String(data.agentVersion) : '';
    // This answer carries no digest, so it can never offer an installable update.
    return {
      latest: true,
      version: '',
      current: current,
      url: data.downloadUrl || (v ? defaultPackageUrl() : '')
    };
  }

  async function ensureLogin() {
    var me = await req('GET', '/api/auth/me');
    if (me && me.success && me.user) return me.user;
    if (loginHandler) return loginHandler();
    return null;
  }

  async function getAccount() {
    var user = await ensureLogin();
    if (!user) return { name: '', level: '', uid: 0, avatarUrl: '' };
    var uid = Number(user.uid);
    var avatar = user.avatar_url ? String(user.avatar_url) : '';
    // A relative address stays on the site, also one that starts with "//".
    if (avatar && !/^https?:/i.test(avatar)) {
      var origin = siteOrigin();
      var onSite = '';
      try { onSite = new URL(avatar, origin + '/').href; } catch (e) { onSite = ''; }
      if (!onSite || onSite.indexOf(origin + '/') !== 0) onSite = origin + '/' + avatar.replace(/^[\/\\]+/, '');
      avatar = onSite;
    }
    return {
      name: user.nickname || user.display_nickname || '',
      level: user.role || '',
      uid: Number.isFinite(uid) ? uid : 0,
      avatarUrl: avatar
    };
  }

  function modsOf(r) {
    var files = r && r.data && r.data.files;
    if (!(r && r.success === true && Array.isArray(files))) {
      throw new Error((r && r.error) || '暂时无法取得模组清单');
    }
    return files.map(toItem);
  }

  async function getMods() {
    return modsOf(await req('GET', '/api/downloader/files'));
  }

  // The manifest unless it is still the one tagged `since` ('' when none is held):
  // {mods, tag} or {unchanged: true, tag}. A large catalogue that did not change is then
  // neither sent to the page again nor rebuilt; `tag` is '' when the native side gives none.
  async function getModsSince(since) {
    var res;
    try {
      res = await root.bridge.apiRequest('GET', '/api/downloader/files', null, String(since || ''));
    } catch (e) {
      res = null;
    }
    var tag = res && res.ok && typeof res.tag === 'string' ? res.tag : '';
    if (tag && res.unchanged === true) return { unchanged: true, tag: tag };
    return { mods: modsOf(answerOf(res)), tag: tag };
  }

  async function getTraffic() {
    var r = await req('GET', '/api/downloader/quota');
    var q = (r && r.data && r.data.quota) || {};
    var used = Number(q.usedBytes);
    var limit = Number(q.limitBytes);
    var usedGB = typeof q.usedBytes === 'number' && Number.isFinite(used) ? used / 1073741824 : 0;
    var quotaGB = typeof q.limitBytes === 'number' && Number.isFinite(limit) ? limit / 1073741824 : 0;
    // The zeros of a failed request are no figure: `unavailable` tells the page to say so.
    var out = { usedGB: usedGB, quotaGB: quotaGB, todayDownloadedGB: usedGB };
    if (!r || r.success === false) out.unavailable = true;
    return out;
  }

  async function dataOrEmpty(path) {
    var r = await req('GET', path);
    return (r && r.success !== false && r.data) || {};
  }

  var RETRYABLE = /timeout|timed out|超时|连接中断|下载中断|网络错误|连接失败|connection|connect|reset|refused|\bHTTP 5\d\d(?!\d)/i;
  var VERIFY_FAILED = 'SHA256校验无法确认，请检查文件权限或内容；现有文件未自动删除';

  function isCount(v) { return typeof v === 'number' && Number.isSafeInteger(v) && v >= 0; }

  async function cloudDownload(mod, opts) {
    var o = opts || {};
    var reported = false;
    function active() { return typeof o.isActive !== 'function' || !!o.isActive(); }
    function complete(info) {
      if (reported || !active()) return;
      reported = true;
      if (o.onComplete) o.onComplete(info);
    }
    function fail(msg) {
      if (reported || !active()) return;
      reported = true;
      if (o.onError) o.onError(msg || '下载失败');
    }
    if (!mod || !mod.url) {
      reported = true;
      if (o.onError) o.onError('无效的下载链接');
      return;
    }
    var bridge = root.bridge;
    var folder = (root.CFG && root.CFG.dlPath) || '';
    var name = mod.name || 'file';
    var expected = mod.sha256 ? String(mod.sha256).toLowerCase() : '';
    var address = downloadUrl(mod);
    // Between two attempts no native download runs: a cancel ends that wait at once, so a
    // stopped download does not keep its place in the queue while it only waits to try again.
    var wakeWait = null;
    function waitBeforeRetry(ms) {
      return new Promise(function (resolve) {
        var timer = setTimeout(wake, ms);
        function wake() { clearTimeout(timer); wakeWait = null; resolve(); }
        wakeWait = wake;
      });
    }
    if (o.onCancelReady) {
      o.onCancelReady(function () {
        if (wakeWait) wakeWait();
        return bridge.dlCancel(address, name);
      });
    }

    var maxAttempts = 3;
    for (var attempt = 1; attempt <= maxAttempts && !reported && active(); attempt++) {
      var stop = bridge.onDlProgress(function (p) {
        if (!p || p.url !== address || p.filename !== name || !active()) return;
        if (p.phase !== 'downloading') return;
        var total = Number(p.total) || 0;
        var pct = total > 0 ? Math.min(100, (Number(p.received) || 0) / total * 100) : 0;
        if (o.onProgress) o.onProgress(pct, (Number(p.speedBps) || 0) / 1048576, Number(p.resumeFrom) || 0);
      });
      var result;
      try {
        result = await bridge.dlFile(address, folder, name, mod.sha256 || '');
      } catch (e) {
        result = { ok: false, error: e && e.message ? e.message : String(e) };
      } finally {
        stop();
      }
      if (!active()) return;
      if (!result || !result.ok) {
        var err = (result && result.error) || '下载失败';
        if (!RETRYABLE.test(err)) { fail(err); return; }
        var last = attempt >= maxAttempts;
        var delayMs = last ? 0 : 2000 * Math.pow(2, attempt - 1);
        if (o.onRetry) o.onRetry({ attempt: attempt, maxAttempts: maxAttempts, delayMs: delayMs, error: err });
        if (!active()) return;
        if (last) { fail(err); return; }
        await waitBeforeRetry(delayMs);
        continue;
      }
      if (!expected) { complete({ verified: false }); return; }
      // The native side hashed the file as it arrived and names the digest it computed
      // with the file's size and time: that is the check, without reading the file again.
      var known = String(result.sha256 || '').toLowerCase();
      if (known && known === expected && isCount(result.size) && isCount(result.mtime)) {
        complete({ verified: true, path: result.path, sha256: known, size: result.size, mtime: result.mtime });
        return;
      }
      try {
        var hashes = await bridge.hashFiles([result.path]);
        var got = hashes && hashes[0] && hashes[0].sha256 ? String(hashes[0].sha256).toLowerCase() : '';
        if (got && got === expected) complete({ verified: true, path: result.path, sha256: got });
        else fail(VERIFY_FAILED);
      } catch (e) {
        fail(VERIFY_FAILED);
      }
      return;
    }
  }

  root.Api = {
    LOCAL_VERSION: LOCAL_VERSION,
    siteOrigin: siteOrigin,
    modTime: modTime,
    downloadUrl: downloadUrl,
    compareVersions: compareVersions,
    setLoginHandler: function (fn) { loginHandler = typeof fn === 'function' ? fn : null; },
    ensureLogin: ensureLogin,
    reauthenticate: async function () {
      await prepareAccountChange();
      return loginHandler ? loginHandler() : null;
    },
    login: async function (account, password) {
      await prepareAccountChange();
      return req('POST', '/api/auth/login', { account: account, password: password });
    },
    logout: async function () {
      await prepareAccountChange();
      return req('POST', '/api/auth/logout');
    },
    getAccount: getAccount,
    getMods: getMods,
    getModsSince: getModsSince,
    getTraffic: getTraffic,
    reportTraffic: function () {},
    cloudDownload: cloudDownload,
    getServerStats: function () { return dataOrEmpty('/api/downloader/stats'); },
    dlHeartbeat: function () { return dataOrEmpty('/api/downloader/heartbeat'); },
    checkUpdate: checkUpdate
  };
})(typeof window !== 'undefined' ? window : globalThis);
