#!/usr/bin/env node
// qel-fake-site: a stand-in for the community site, for tests and the local demo.
// HTTPS on 127.0.0.1 with a certificate from a CA made at start (openssl), claiming the site
// host (qel-site.example by default) plus localhost and 127.0.0.1.
//
// Usage: qel-fake-site [--listen 127.0.0.1:0] [--user NAME:PASSWORD] [--rate BYTES_PER_SECOND]
//                      [--host SITE_HOST] [--uid N] [--cache DIR]
//   --listen  address to listen on; port 0 picks a free one
//   --user    the demo account (without it, no sign-in succeeds: there is no built-in password)
//   --rate    slows every download body to this many bytes per second
//   --beammp-user NAME:PASSWORD  also plays the BeamMP authentication service for this account
//                 (a second TLS listener whose certificate names --beammp-host, same CA)
//   --beammp-host HOST           its host name (default auth.beammp.example)
//   --bench-mib N                adds "bench/qel_bench.zip" of N MiB to the catalogue (benchmarks)
//   --listed-mods N              lists N more mods (names, tags, sizes and times, no files behind
//                                them) after the demo catalogue: a large manifest for benchmarks
//   --ready-file PATH            also writes the ready line (or {"error"}) to PATH, whole at once
//   --while-file PATH            stops once PATH is gone (for starters that share no pipe or
//                                process tree with the site, such as a Windows test under Wine)
//   --page-proxy                 also a plain HTTP proxy on 127.0.0.1 that tunnels CONNECT to the
//                                site host's port 443 (and nothing else) into this site: the
//                                desktop window's own requests reach the site through it
// Ready line (one JSON line on stdout):
//   {"host","port","ca":PEM path,"cert":the site certificate's PEM path,
//    "mods":[{"name","url","sha256","size"}]}
//   plus "beammp":{"host","port"} with --beammp-user, "pageProxy":{"port"} with --page-proxy
// The demo catalogue (real zip files, one of 64 MiB or more) is generated deterministically
// into --cache (default $TMPDIR/qel-fake-site-cache-v1) and reused by later starts.
//
// Site API: /api/auth/me|login|logout (cookie auth_token), /api/downloader/files|quota|stats|
// heartbeat|agreement-status|agreement-accept|agent-version|speedtest-report|join-servers,
// /api/web-map/servers|server-state, /api/ai/quota|allowance-requests|chat (x-ndjson; a demo model that
// asks to list the game's mods folder when local tools are on and no tool result came back yet),
// /api/live_map, /avatars/*,
// /downloads/version.json, /downloads/岚途客下载站.exe (the demo pack's bytes: the network
// test's speed sample), and downloads under /api/downloader/download/<relativePath>
// (Range: bytes=N- and N-M; 416 with "bytes */SIZE"; optional ?sha256= pin, 409 on mismatch;
// x-qel-request-id on every answer).
//
// Fault knobs (test only):
//   Stateless paths:
//     GET /__test/redirect?n=N[&to=URL][&status=302][&delay=MS]
//         N redirects (n counts down), then `to` (another redirect) or 200 {"done":true};
//         each hop waits MS before answering
//     ANY /__test/status/CODE                         that status, JSON body {"status":CODE}
//     ANY /__test/echo                                200, JSON {method, path, headers, body,
//                                                     clientPort}
//     GET /__test/bytes?n=N[&declare=M][&cut=K][&rate=R][&delay=MS][&chunked=1][&status=S]
//         N body bytes ("x"), Content-Length M (default N; none with chunked=1), the
//         connection destroyed after K bytes, R bytes/s, MS before the head;
//         &encoding=gzip|br sends the N bytes compressed with that Content-Encoding
//     GET /__test/hang                                never answers
//     GET /__test/drop                                closes the connection without an answer
//   BeamMP authentication (with --beammp-user): POST /userlogin with {username, password}
//   or {pk} answers 200 {success:true, private_key, username} (a new key each time; pk must
//   be a key this run gave out), or 200 {success:false, message}. Scripts and the request log
//   are shared with the site.
//   Scripted answers for any path (queued, first match wins):
//     POST /__test/script  {path, method?, times? (default 1, 0 = forever), status?, headers?,
//                           json? | body? | bodyBase64? | bytes? (N filler bytes),
//                           declare? (Content-Length to announce; null = none), cut?, rate?,
//                           delayMs?, hang?, drop?, redirect? (Location), gate? (a name:
//                           the answer waits until POST /__test/open {gate} names it),
//                           chunks? [{text | base64, delayMs?}] (a streamed body: one write
//                           each, after its delay), end? "close" (default) | "hang" | "drop"
//                           (what follows the last chunk)}
//     POST /__test/open    {gate}: answers held by that gate go, and later ones no longer wait
//     POST /__test/reset   drop rules, request log, gates and sessions; close connections held by hang
//     GET  /__test/requests the request log [{method, path, headers, cookie, body}]
'use strict';

const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const zlib = require('node:zlib');

// ---- arguments --------------------------------------------------------------------------

const args = { listen: '127.0.0.1:0', user: null, rate: 0, host: 'qel-site.example', uid: 10001,
  cache: path.join(os.tmpdir(), 'qel-fake-site-cache-v1'), beammpUser: null, beammpHost: 'auth.beammp.example' };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  const v = () => { if (i + 1 >= process.argv.length) die(`missing value for ${a}`); return process.argv[++i]; };
  if (a === '--listen') args.listen = v();
  else if (a === '--user') args.user = v();
  else if (a === '--rate') args.rate = Number(v());
  else if (a === '--host') args.host = v();
  else if (a === '--uid') args.uid = Number(v());
  else if (a === '--cache') args.cache = v();
  else if (a === '--beammp-user') args.beammpUser = v();
  else if (a === '--beammp-host') args.beammpHost = v();
  else if (a === '--bench-mib') args.benchMib = Number(v());
  else if (a === '--listed-mods') args.listedMods = Number(v());
  else if (a === '--ready-file') args.readyFile = v();
  else if (a === '--while-file') args.whileFile = v();
  else if (a === '--page-proxy') args.pageProxy = true;
  else die(`unknown argument ${a}`);
}
function die(msg) {
  process.stderr.write(`qel-fake-site: ${msg}\n`);
  if (args.readyFile) writeReadyFile({ error: msg });
  process.exit(2);
}
function writeReadyFile(value) {
  // Renamed into place: a reader polling for the file never sees half of it.
  try {
    fs.writeFileSync(`${args.readyFile}.tmp`, JSON.stringify(value) + '\n');
    fs.renameSync(`${args.readyFile}.tmp`, args.readyFile);
  } catch (_) {}
}
if (args.whileFile) {
  setInterval(() => { if (!fs.existsSync(args.whileFile)) process.exit(0); }, 250).unref();
}
let account = null;
if (args.user !== null) {
  const c = args.user.indexOf(':');
  if (c <= 0 || c === args.user.length - 1) die('--user wants NAME:PASSWORD');
  account = { name: args.user.slice(0, c), password: args.user.slice(c + 1) };
}
if (!Number.isFinite(args.rate) || args.rate < 0) die('--rate wants a number of bytes per second');
if (args.listedMods !== undefined && !(Number.isSafeInteger(args.listedMods) && args.listedMods >= 0 && args.listedMods <= 1000000)) {
  die('--listed-mods wants a whole number up to 1000000');
}
if (args.benchMib !== undefined && !(Number.isInteger(args.benchMib) && args.benchMib > 0 && args.benchMib < 4096)) {
  die('--bench-mib wants a whole number of MiB below 4096');
}
let beammpAccount = null;
if (args.beammpUser !== null) {
  const c = args.beammpUser.indexOf(':');
  if (c <= 0 || c === args.beammpUser.length - 1) die('--beammp-user wants NAME:PASSWORD');
  beammpAccount = { name: args.beammpUser.slice(0, c), password: args.beammpUser.slice(c + 1) };
}

// ---- certificates -----------------------------------------------------------------------

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qel-fake-site-'));
fs.chmodSync(work, 0o700);
function cleanup() { try { fs.rmSync(work, { recursive: true, force: true }); } catch (_) {} }
process.on('exit', cleanup);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => process.exit(0));

function openssl(...a) { execFileSync('openssl', a, { stdio: ['ignore', 'ignore', 'pipe'] }); }
const f = (n) => path.join(work, n);
openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes',
  '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '2', '-subj', '/CN=qel fake site test CA',
  '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
  '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', `/CN=${args.host}`);
fs.writeFileSync(f('ext.cnf'), `subjectAltName=DNS:${args.host},DNS:localhost,IP:127.0.0.1\n` +
  'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
openssl('x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'),
  '-CAcreateserial', '-out', f('server.pem'), '-days', '2', '-extfile', f('ext.cnf'));
if (beammpAccount) {
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', f('beammp.key'), '-out', f('beammp.csr'), '-subj', `/CN=${args.beammpHost}`);
  fs.writeFileSync(f('beammp.cnf'), `subjectAltName=DNS:${args.beammpHost},DNS:localhost,IP:127.0.0.1\n` +
    'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', f('beammp.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'),
    '-CAcreateserial', '-out', f('beammp.pem'), '-days', '2', '-extfile', f('beammp.cnf'));
}

// ---- demo catalogue ---------------------------------------------------------------------

// Deterministic bytes: a 1 MiB block from a SHA-256 counter stream, per file seed.
function block(seed) {
  const out = Buffer.alloc(1 << 20);
  for (let i = 0, n = 0; i < out.length; n++) {
    const h = crypto.createHash('sha256').update(`${seed}:${n}`).digest();
    h.copy(out, i);
    i += h.length;
  }
  return out;
}

// A zip with one stored entry of `size` bytes, written in pieces.
function writeZip(file, entryName, size, seed) {
  const blk = block(seed);
  const name = Buffer.from(entryName);
  let crc = 0;
  for (let left = size; left > 0;) {
    const n = Math.min(left, blk.length);
    crc = zlib.crc32(blk.subarray(0, n), crc);
    left -= n;
  }
  const local = Buffer.alloc(30);
  local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(10, 4); local.writeUInt16LE(0, 6);
  local.writeUInt16LE(0, 8); local.writeUInt16LE(0, 10); local.writeUInt16LE(0x21, 12);
  local.writeUInt32LE(crc >>> 0, 14); local.writeUInt32LE(size, 18); local.writeUInt32LE(size, 22);
  local.writeUInt16LE(name.length, 26); local.writeUInt16LE(0, 28);
  const central = Buffer.alloc(46);
  central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(10, 6);
  central.writeUInt16LE(0, 8); central.writeUInt16LE(0, 10); central.writeUInt16LE(0, 12);
  central.writeUInt16LE(0x21, 14); central.writeUInt32LE(crc >>> 0, 16);
  central.writeUInt32LE(size, 20); central.writeUInt32LE(size, 24);
  central.writeUInt16LE(name.length, 28); central.writeUInt32LE(0, 38); central.writeUInt32LE(0, 42);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(1, 8); end.writeUInt16LE(1, 10);
  end.writeUInt32LE(46 + name.length, 12); end.writeUInt32LE(30 + name.length + size, 16);
  const tmp = `${file}.${process.pid}.tmp`;
  const fd = fs.openSync(tmp, 'w');
  const hash = crypto.createHash('sha256');
  const put = (b) => { fs.writeSync(fd, b); hash.update(b); };
  put(local); put(name);
  for (let left = size; left > 0;) {
    const n = Math.min(left, blk.length);
    put(blk.subarray(0, n));
    left -= n;
  }
  put(central); put(name); put(end);
  fs.closeSync(fd);
  fs.renameSync(tmp, file);
  return hash.digest('hex');
}

const catalogue = [
  { relativePath: 'vehicles/demo_coupe.zip', bytes: 300 * 1024 + 17, server: 'a,b', category: 'vehicle', nature: 'public', day: '2026-03-01' },
  { relativePath: 'maps/demo_harbour.zip', bytes: 3 * 1024 * 1024 + 5, server: 'a', category: 'map', nature: 'self-made', day: '2026-04-12' },
  { relativePath: 'packs/demo_big_pack.zip', bytes: 64 * 1024 * 1024 + 4096, server: 'c', category: 'pack', nature: 'non-public', day: '2026-05-20' },
  { relativePath: 'vehicles/demo_truck.zip', bytes: 900 * 1024 + 3, server: 'q', category: 'vehicle', nature: 'public', day: '2026-06-02' },
];
if (args.benchMib) {
  catalogue.push({ relativePath: 'bench/qel_bench.zip', bytes: args.benchMib * 1024 * 1024, server: 'q', category: 'pack',
    nature: 'non-public', day: '2026-06-03' });
}
fs.mkdirSync(args.cache, { recursive: true });
const zipSize = (m) => m.bytes + 30 + 46 + 22 + 2 * Buffer.byteLength(m.name.replace('.zip', '.bin'));
function cachedSum(m) {
  try {
    const sum = fs.readFileSync(`${m.file}.sha256`, 'utf8').trim();
    if (/^[0-9a-f]{64}$/.test(sum) && fs.statSync(m.file).size === zipSize(m)) return sum;
  } catch (_) {}
  return null;
}
for (const m of catalogue) m.name = m.relativePath.split('/').pop(), m.file = path.join(args.cache, m.name);
// Many test processes start at once: one generates, the others wait for its files.
const lockFile = path.join(args.cache, '.generating');
const napping = new Int32Array(new SharedArrayBuffer(4));
const waitUntil = Date.now() + 120000;
while (catalogue.some((m) => !cachedSum(m))) {
  let fd = null;
  try { fd = fs.openSync(lockFile, 'wx'); } catch (_) {}
  if (fd === null && Date.now() < waitUntil) { Atomics.wait(napping, 0, 0, 100); continue; }
  try {
    for (const m of catalogue) {
      if (cachedSum(m)) continue;
      const sum = writeZip(m.file, m.name.replace('.zip', '.bin'), m.bytes, m.relativePath);
      fs.writeFileSync(`${m.file}.sha256.${process.pid}`, sum);
      fs.renameSync(`${m.file}.sha256.${process.pid}`, `${m.file}.sha256`);
    }
  } finally {
    if (fd !== null) { fs.closeSync(fd); fs.rmSync(lockFile, { force: true }); }
  }
}
for (const m of catalogue) {
  m.sha256 = cachedSum(m);
  m.size = fs.statSync(m.file).size;
  m.path = '/api/downloader/download/' + m.relativePath.split('/').map(encodeURIComponent).join('/');
}

// Listed-only mods: deterministic names, tags, sizes and days; a download of one finds no file.
const SERIES = ['a', 'b', 'c', 'q', 'a,b', 'abcq'];
const CATEGORIES = ['vehicle', 'map', 'pack', 'skin', 'sound'];
const NATURES = ['public', 'self-made', 'non-public'];
const listed = [];
for (let i = 0; i < (args.listedMods || 0); i++) {
  const n = String(i + 1).padStart(6, '0');
  const day = Date.UTC(2025, 0, 1) + (i * 7919 % 500) * 86400000 + 8 * 3600000;
  listed.push({ relativePath: `${CATEGORIES[i % 5]}s/qel_listed_${n}.zip`, server: SERIES[i % 6],
    category: CATEGORIES[i % 5], nature: NATURES[i % 3], size: 1024 * (100 + (i * 104729) % 400000),
    contentUpdatedAt: day, firstRecordedAt: day, uploadedAt: new Date(day).toISOString().slice(0, 10),
    sha256: crypto.createHash('sha256').update(n).digest('hex'), status: 'download' });
}

// ---- state ------------------------------------------------------------------------------

let sessions = new Map();  // token -> uid
let rules = [];
let requestLog = [];
// Connections that hang rules keep open; a reset closes them.
const heldSockets = new Set();
// Gates of scripted answers: name -> {open, waiting resolvers}.
let gates = new Map();
function gate(name) {
  if (!gates.has(name)) gates.set(name, { open: false, waiting: [] });
  return gates.get(name);
}
let usedBytes = 0;
let agreementAccepted = false;
let totalDownloads = 0;
const limitBytes = 20 * 1024 * 1024 * 1024;
const user = () => ({ uid: args.uid, nickname: account ? account.name : '', display_nickname: account ? account.name : '',
  role: 'member', avatar_url: '/avatars/demo.png' });

function cookieToken(req) {
  for (const part of String(req.headers.cookie || '').split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0 && part.slice(0, eq).trim() === 'auth_token') return part.slice(eq + 1).trim();
  }
  return '';
}
const signedIn = (req) => sessions.has(cookieToken(req));

// ---- answers ----------------------------------------------------------------------------

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Writes `body` (Buffer) or a file range with the given pacing and faults.
async function sendBody(req, res, { status = 200, headers = {}, body = null, file = null, start = 0,
  length = null, declare, cut = null, rate = 0, delayMs = 0 }) {
  if (delayMs) await sleep(delayMs);
  const total = body ? body.length : length;
  const h = { 'x-qel-request-id': crypto.randomBytes(8).toString('hex'), ...headers };
  if (declare === undefined) declare = total;
  if (declare !== null && declare !== undefined) h['content-length'] = String(declare);
  res.writeHead(status, h);
  if (req.method === 'HEAD') { res.end(); return; }
  const chunk = rate ? Math.max(1, Math.min(65536, Math.floor(rate / 20))) : 65536;
  let fd = file ? fs.openSync(file, 'r') : null;
  try {
    let sent = 0;
    const began = Date.now();
    const hasCut = cut !== null && cut !== undefined;
    const limit = hasCut ? Math.min(cut, total) : total;
    while (sent < limit) {
      if (res.destroyed || req.socket.destroyed) return;
      const n = Math.min(chunk, limit - sent);
      let piece;
      if (body) piece = body.subarray(sent, sent + n);
      else {
        piece = Buffer.alloc(n);
        fs.readSync(fd, piece, 0, n, start + sent);
      }
      const ok = res.write(piece);
      sent += n;
      if (!ok) {
        // Wait for whichever comes first and drop the other listener, so long bodies don't pile them up.
        await new Promise((r) => {
          const done = () => { res.off('drain', done); res.off('close', done); r(); };
          res.once('drain', done);
          res.once('close', done);
        });
      }
      if (rate) {
        const wait = began + (sent / rate) * 1000 - Date.now();
        if (wait > 0) await sleep(wait);
      }
    }
    if (hasCut) {
      // Let the bytes so far leave, then break the connection mid-answer.
      await new Promise((r) => res.socket ? res.socket.write('', r) : r());
      req.socket.destroy();
      return;
    }
    res.end();
  } finally {
    if (fd !== null) fs.closeSync(fd);
  }
}

function sendJson(req, res, status, value, headers = {}) {
  return sendBody(req, res, { status, headers: { 'content-type': 'application/json; charset=utf-8', ...headers },
    body: Buffer.from(JSON.stringify(value)) });
}

// A streamed answer: each chunk is one write, flushed before the next one's delay.
async function sendChunks(req, res, rule, headers) {
  res.writeHead(rule.status || 200, { 'x-qel-request-id': crypto.randomBytes(8).toString('hex'), ...headers });
  for (const c of rule.chunks) {
    if (c.delayMs) await sleep(c.delayMs);
    if (res.destroyed || req.socket.destroyed) return;
    const piece = c.base64 !== undefined ? Buffer.from(c.base64, 'base64') : Buffer.from(String(c.text || ''));
    await new Promise((r) => res.write(piece, r));
  }
  if (rule.end === 'hang') return;
  if (rule.end === 'drop') { req.socket.destroy(); return; }
  res.end();
}

async function applyRule(req, res, rule, reqBody) {
  if (typeof rule.gate === 'string' && !gate(rule.gate).open) {
    await new Promise((resolve) => gate(rule.gate).waiting.push(resolve));
    if (req.socket.destroyed) return;
  }
  if (rule.drop) { req.socket.destroy(); return; }
  if (rule.hang) {  // never answers, until a reset closes it
    heldSockets.add(req.socket);
    req.socket.once('close', () => heldSockets.delete(req.socket));
    return;
  }
  const headers = { ...(rule.headers || {}) };
  if (rule.redirect) headers.location = rule.redirect;
  if (Array.isArray(rule.chunks)) return sendChunks(req, res, rule, headers);
  let body;
  if (rule.bodyBase64 !== undefined) body = Buffer.from(rule.bodyBase64, 'base64');
  else if (rule.body !== undefined) body = Buffer.from(String(rule.body));
  else if (rule.bytes !== undefined) body = Buffer.alloc(rule.bytes, 0x20);
  else if (rule.json !== undefined) {
    body = Buffer.from(JSON.stringify(rule.json));
    if (!Object.keys(headers).some((k) => k.toLowerCase() === 'content-type')) headers['content-type'] = 'application/json';
  } else body = Buffer.alloc(0);
  await sendBody(req, res, { status: rule.status || (rule.redirect ? 302 : 200), headers, body,
    declare: rule.declare, cut: rule.cut, rate: rule.rate || 0, delayMs: rule.delayMs || 0 });
}

function takeRule(method, pathname) {
  const i = rules.findIndex((r) => r.path === pathname && (!r.method || r.method === method));
  if (i < 0) return null;
  const r = rules[i];
  if (r.times !== 0) {
    r.left = (r.left === undefined ? (r.times || 1) : r.left) - 1;
    if (r.left <= 0) rules.splice(i, 1);
  }
  return r;
}

function parseRange(value, size) {
  const m = /^bytes=(\d+)-(\d*)$/.exec(String(value).trim());
  if (!m) return null;
  const start = Number(m[1]);
  let end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  if (start >= size || end < start) return { unsatisfiable: true };
  return { start, end };
}

async function serveDownload(req, res, url, mod) {
  const pin = url.searchParams.get('sha256');
  if (pin !== null && pin.toLowerCase() !== mod.sha256) {
    return sendJson(req, res, 409, { success: false, error: 'version mismatch' });
  }
  totalDownloads++;
  return sendFile(req, res, mod, { 'content-type': 'application/zip' }, (n) => { if (signedIn(req)) usedBytes += n; });
}

// A whole file, or the byte range the request names; `count` gets the bytes that will be sent.
function sendFile(req, res, mod, headers, count) {
  headers = { ...headers, 'accept-ranges': 'bytes' };
  if (req.headers.range !== undefined) {
    const r = parseRange(req.headers.range, mod.size);
    if (r && r.unsatisfiable) {
      return sendBody(req, res, { status: 416, headers: { 'content-range': `bytes */${mod.size}` }, body: Buffer.alloc(0) });
    }
    if (r) {
      const length = r.end - r.start + 1;
      count(length);
      return sendBody(req, res, { status: 206, headers: { ...headers, 'content-range': `bytes ${r.start}-${r.end}/${mod.size}` },
        file: mod.file, start: r.start, length, rate: args.rate });
    }
  }
  count(mod.size);
  return sendBody(req, res, { status: 200, headers, file: mod.file, start: 0, length: mod.size, rate: args.rate });
}

// The client's own download, which the toolbox's network test reads the first 10 MiB of: the
// demo pack's bytes stand in for it. Test traffic is reported by the page, not counted here.
const CLIENT_PACKAGE = '/downloads/' + encodeURIComponent('岚途客下载站.exe');
const clientPackage = () => catalogue.reduce((a, b) => (b.size > a.size ? b : a));

const servers = [
  { id: 'a1', name: '岚途 A1 自由驾驶', host: '47.100.20.31', port: 30814, serverDownloads: false, mods: [0, 1], available: true },
  { id: 'c2', name: '岚途 C2 大型整合', host: '47.100.20.32', port: 30815, serverDownloads: false, mods: [2], available: true },
  { id: 'q12', name: '岚途 Q12 测试', host: '47.100.20.33', port: 30816, serverDownloads: true, mods: [], available: false },
];

async function handleSite(req, res, url, body) {
  const p = url.pathname;
  const m = req.method;
  const json = (status, value, headers) => sendJson(req, res, status, value, headers);
  const needLogin = () => (signedIn(req) ? false : (json(401, { success: false, error: '请先登录' }), true));

  if (m === 'POST' && p === '/api/auth/login') {
    let input = {};
    try { input = JSON.parse(body.toString('utf8') || '{}'); } catch (_) {}
    if (account && input && input.account === account.name && input.password === account.password) {
      const token = crypto.randomBytes(24).toString('hex');
      sessions.set(token, args.uid);
      return json(200, { success: true, user: user() },
        { 'set-cookie': `auth_token=${token}; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=2592000` });
    }
    return json(401, { success: false, error: '账号或密码错误' });
  }
  if (m === 'POST' && p === '/api/auth/logout') {
    sessions.delete(cookieToken(req));
    return json(200, { success: true }, { 'set-cookie': 'auth_token=; Path=/; HttpOnly; Secure; Max-Age=0' });
  }
  if (m === 'GET' && p === '/api/auth/me') {
    if (!signedIn(req)) return json(401, { success: false, error: '未登录' });
    return json(200, { success: true, user: user() });
  }
  if (m === 'GET' && p === '/api/downloader/files') {
    if (needLogin()) return;
    return json(200, { success: true, data: { files: catalogue.map((c) => ({
      relativePath: c.relativePath, server: c.server, category: c.category, nature: c.nature, size: c.size,
      // Times travel as Unix milliseconds; the older uploadedAt field is a plain date.
      contentUpdatedAt: Date.parse(`${c.day}T08:00:00.000Z`), firstRecordedAt: Date.parse(`${c.day}T08:00:00.000Z`),
      uploadedAt: c.day, sha256: c.sha256, status: 'download' })).concat(listed) } });
  }
  if (m === 'GET' && p === '/api/downloader/quota') {
    if (needLogin()) return;
    return json(200, { success: true, data: { quota: { usedBytes, limitBytes } } });
  }
  if (m === 'GET' && (p === '/api/downloader/stats' || p === '/api/downloader/heartbeat')) {
    const active = sessions.size;
    return json(200, { success: true, data: { activeDownloaders: active, totalDownloads, todayDownloads: totalDownloads,
      totalMods: catalogue.length + listed.length } });
  }
  if (m === 'GET' && p === '/api/downloader/agreement-status') {
    if (needLogin()) return;
    return json(200, { success: true, data: { accepted: agreementAccepted, version: '2026-01' } });
  }
  if (m === 'POST' && p === '/api/downloader/agreement-accept') {
    if (needLogin()) return;
    agreementAccepted = true;
    return json(200, { success: true });
  }
  if (m === 'GET' && p === '/api/downloader/agent-version') {
    return json(200, { success: true, data: { agentVersion: '1.0.0', downloadUrl: `https://${args.host}/downloads/` } });
  }
  if (m === 'POST' && p === '/api/downloader/speedtest-report') {
    if (needLogin()) return;
    let input = {};
    try { input = JSON.parse(body.toString('utf8') || '{}'); } catch (_) {}
    if (Number.isFinite(input.bytes) && input.bytes > 0) usedBytes += input.bytes;
    return json(200, { success: true });
  }
  if (m === 'GET' && p === '/api/downloader/join-servers') {
    if (needLogin()) return;
    return json(200, { success: true, data: { servers: servers.map((s) => ({
      id: s.id, name: s.name, host: s.host, port: s.port, serverDownloads: s.serverDownloads, available: s.available,
      requiredMods: s.mods.map((i) => ({ name: catalogue[i].name, size: catalogue[i].size, sha256: catalogue[i].sha256,
        downloadUrl: catalogue[i].path, downloadAvailable: true })) })) } });
  }
  if (m === 'GET' && p === '/api/web-map/servers') {
    return json(200, { success: true, servers: servers.map((s, i) => ({ id: s.id, name: s.name, host: s.host, port: s.port,
      populationVerified: true, currentPlayers: i + 1, maxPlayers: 16, statusVerified: true,
      operationalStatus: s.available ? 'online' : 'maintenance', map: '/levels/west_coast_usa/info.json' })) });
  }
  if (m === 'GET' && p === '/api/web-map/server-state') {
    const id = url.searchParams.get('server') || '';
    const s = servers.find((x) => x.id === id);
    if (!s) return json(404, { success: false, error: '服务器不存在' });
    return json(200, { success: true, serverId: id, status: 'live', capabilities: { mode: 'free' },
      data: { serverId: id, connected: true, stale: false, modeSyncAvailable: true, serverMode: 'free', playerCount: 1,
        players: [{ name: 'demo_driver', displayName: '演示车手' }] } });
  }
  if (m === 'GET' && p === '/api/ai/quota') {
    if (needLogin()) return;
    return json(200, { success: true, data: { buckets: [{ kind: 'base', granted: 200000, spent: 1200, held: 0 }],
      firstUsedAt: null, baseTokens: 200000, remainingTokens: 198800, remainingPercent: 99.4,
      nextResetAt: new Date(Date.now() + 5 * 86400000).toISOString(), serverTime: Date.now(),
      applications: [], resetSupported: true } });
  }
  if (m === 'POST' && p === '/api/ai/allowance-requests') {
    if (needLogin()) return;
    return json(200, { success: true });
  }
  if (m === 'POST' && p === '/api/ai/chat') {
    if (needLogin()) return;
    // A small deterministic demo model, as newline-terminated JSON records a little apart:
    // with local tools and no tool result yet it lists the game's mods folder, else it answers in text.
    res.writeHead(200, { 'content-type': 'application/x-ndjson; charset=utf-8',
      'x-qel-request-id': crypto.randomBytes(8).toString('hex') });
    let ask = {};
    try { ask = JSON.parse(body.toString('utf8')) || {}; } catch (_) { ask = {}; }
    const messages = Array.isArray(ask.messages) ? ask.messages : [];
    const toolResult = messages.some((x) => x && x.role === 'tool');
    const records = ask.localTools === true && !toolResult ? [
      { type: 'delta', text: '我先看一下游戏的 mods 目录。' },
      { type: 'tool_calls', reasoningContent: '玩家描述了模组问题，先只读列出游戏用户目录下的 mods。',
        reasoningReceipt: { signature: 'demo-receipt-' + crypto.createHash('sha256').update(String(ask.reasoningSessionId || '')).digest('hex').slice(0, 16) },
        calls: [{ id: 'call_demo_list_mods', type: 'function',
          function: { name: 'local_diagnostics', arguments: JSON.stringify({ operation: 'list_files', root: 'game', path: 'mods' }) } }] },
      { type: 'done', usage: { promptTokens: 40, completionTokens: 24 } }
    ] : toolResult ? [
      { type: 'delta', text: '已查看 mods 目录。' }, { type: 'delta', text: '演示环境到此为止：请对照列表确认有问题的模组。' },
      { type: 'done', usage: { promptTokens: 60, completionTokens: 20 } }
    ] : [
      { type: 'delta', text: '你好，这里是演示站点的助手。' }, { type: 'delta', text: '演示环境不连接真实的模型服务。' },
      { type: 'done', usage: { promptTokens: 12, completionTokens: 16 } }
    ];
    for (const r of records) {
      if (res.destroyed) return;
      res.write(JSON.stringify(r) + '\n');
      await sleep(100);
    }
    res.end();
    return;
  }
  if (m === 'GET' && p.startsWith('/avatars/')) {
    // A 1x1 grey PNG.
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGOIAgAAYABf1Q2AkgAAAABJRU5ErkJggg==', 'base64');
    return sendBody(req, res, { headers: { 'content-type': 'image/png' }, body: png });
  }
  // The network test's latency probe is the page's own cross-origin request.
  if (p === '/api/live_map') return json(200, { success: true }, { 'access-control-allow-origin': '*' });
  if ((m === 'GET' || m === 'HEAD') && p === CLIENT_PACKAGE) {
    return sendFile(req, res, clientPackage(), { 'content-type': 'application/octet-stream' }, () => {});
  }
  if (m === 'GET' && p === '/downloads/version.json') {
    return json(200, { version: '1.0.0', sha256: '', channel: 'stable', platform: 'linux-x64', url: '', size: 0 });
  }
  if ((m === 'GET' || m === 'HEAD') && p.startsWith('/api/downloader/download/')) {
    const mod = catalogue.find((c) => c.path === p);
    if (!mod) return json(404, { success: false, error: '文件不存在' });
    return serveDownload(req, res, url, mod);
  }
  return json(404, { success: false, error: 'not found' });
}

// ---- BeamMP authentication ---------------------------------------------------------------

const beammpKeys = new Set();
async function handleBeammpAuth(req, res, url, body) {
  if (req.method !== 'POST' || url.pathname !== '/userlogin') return sendJson(req, res, 404, { success: false, message: 'Not found' });
  let input = null;
  try { input = JSON.parse(body.toString('utf8')); } catch (_) {}
  if (!input || typeof input !== 'object') return sendJson(req, res, 400, { success: false, message: 'Bad request' });
  const known = typeof input.pk === 'string' ? beammpKeys.has(input.pk)
    : input.username === beammpAccount.name && input.password === beammpAccount.password;
  if (!known) return sendJson(req, res, 200, { success: false, message: 'Invalid username or password' });
  const key = crypto.randomBytes(30).toString('base64url');
  beammpKeys.add(key);
  return sendJson(req, res, 200, { success: true, private_key: key, username: beammpAccount.name });
}

async function handleTest(req, res, url, body) {
  const p = url.pathname;
  const q = url.searchParams;
  const num = (k, d) => (q.has(k) ? Number(q.get(k)) : d);
  if (p === '/__test/script' && req.method === 'POST') {
    const rule = JSON.parse(body.toString('utf8'));
    if (!rule || typeof rule.path !== 'string') return sendJson(req, res, 400, { error: 'rule needs a path' });
    rules.push(rule);
    return sendJson(req, res, 200, { ok: true });
  }
  if (p === '/__test/open' && req.method === 'POST') {
    const name = JSON.parse(body.toString('utf8') || '{}').gate;
    if (typeof name !== 'string') return sendJson(req, res, 400, { error: 'open needs a gate' });
    const g = gate(name);
    g.open = true;
    for (const resolve of g.waiting.splice(0)) resolve();
    return sendJson(req, res, 200, { ok: true });
  }
  if (p === '/__test/reset' && req.method === 'POST') {
    for (const g of gates.values()) for (const resolve of g.waiting.splice(0)) resolve();
    gates = new Map();
    rules = []; requestLog = []; sessions = new Map(); usedBytes = 0; agreementAccepted = false;
    for (const socket of heldSockets) socket.destroy();
    heldSockets.clear();
    return sendJson(req, res, 200, { ok: true });
  }
  if (p === '/__test/requests') return sendJson(req, res, 200, requestLog);
  if (p === '/__test/redirect') {
    const n = num('n', 0);
    const to = q.get('to');
    const status = num('status', 302);
    if (q.has('delay')) await sleep(num('delay', 0));
    if (n > 0) {
      const next = new URLSearchParams(q);
      next.set('n', String(n - 1));
      return sendBody(req, res, { status, headers: { location: `/__test/redirect?${next}` }, body: Buffer.alloc(0) });
    }
    if (to) return sendBody(req, res, { status, headers: { location: to }, body: Buffer.alloc(0) });
    return sendJson(req, res, 200, { done: true });
  }
  const st = /^\/__test\/status\/(\d{3})$/.exec(p);
  if (st) return sendJson(req, res, Number(st[1]), { status: Number(st[1]) });
  if (p === '/__test/echo') {
    return sendJson(req, res, 200, { method: req.method, path: req.url, headers: req.headers, body: body.toString('utf8'),
      clientPort: req.socket.remotePort });
  }
  if (p === '/__test/bytes') {
    const n = num('n', 0);
    const encoding = q.get('encoding');
    if (encoding === 'gzip' || encoding === 'br') {
      const raw = Buffer.alloc(n, 0x78);
      const packed = encoding === 'gzip' ? zlib.gzipSync(raw) : zlib.brotliCompressSync(raw);
      return sendBody(req, res, { headers: { 'content-type': 'application/octet-stream', 'content-encoding': encoding },
        body: packed });
    }
    return sendBody(req, res, { status: num('status', 200), headers: { 'content-type': 'application/octet-stream' },
      body: Buffer.alloc(n, 0x78), declare: q.get('chunked') === '1' ? null : num('declare', n),
      cut: q.has('cut') ? num('cut', 0) : null, rate: num('rate', 0), delayMs: num('delay', 0) });
  }
  if (p === '/__test/hang') return;
  if (p === '/__test/drop') { req.socket.destroy(); return; }
  return sendJson(req, res, 404, { error: 'unknown test path' });
}

let beammpPort = -1;
const onRequest = (req, res) => {
    const chunks = [];
    req.on('data', (c) => { if (chunks.length < 4096) chunks.push(c); });
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, `https://${args.host}`);
      if (!url.pathname.startsWith('/__test/')) {
        requestLog.push({ method: req.method, path: req.url, headers: req.headers, cookie: req.headers.cookie || '',
          body: body.toString('utf8') });
        if (requestLog.length > 2000) requestLog.shift();
      }
      const rule = url.pathname.startsWith('/__test/') ? null : takeRule(req.method, url.pathname);
      const run = rule ? applyRule(req, res, rule, body)
        : url.pathname.startsWith('/__test/') ? handleTest(req, res, url, body)
        : req.socket.localPort === beammpPort ? handleBeammpAuth(req, res, url, body) : handleSite(req, res, url, body);
      Promise.resolve(run).catch((e) => {
        process.stderr.write(`qel-fake-site: ${e.stack || e}\n`);
        try { if (!res.headersSent) { res.writeHead(500); } res.end(); } catch (_) {}
      });
    });
  };
const server = https.createServer({ key: fs.readFileSync(f('server.key')), cert: fs.readFileSync(f('server.pem')) }, onRequest);
server.keepAliveTimeout = 30000;
server.on('clientError', (_e, socket) => socket.destroy());

const colon = args.listen.lastIndexOf(':');
if (colon < 0) die('--listen wants HOST:PORT');
const beammpServer = beammpAccount
  ? https.createServer({ key: fs.readFileSync(f('beammp.key')), cert: fs.readFileSync(f('beammp.pem')) }, onRequest) : null;
if (beammpServer) beammpServer.on('clientError', (_e, socket) => socket.destroy());
const beammpListening = new Promise((r) => (beammpServer
  ? beammpServer.listen(0, args.listen.slice(0, colon), () => { beammpPort = beammpServer.address().port; r(); }) : r()));
// The page tunnel: CONNECT <site host>:443 only, spliced into the site's own listener.
const pageProxy = args.pageProxy ? http.createServer((_req, res) => { res.writeHead(405); res.end(); }) : null;
if (pageProxy) {
  pageProxy.on('connect', (req, client, head) => {
    if (req.url !== `${args.host}:443`) {
      client.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const upstream = net.connect(server.address().port, '127.0.0.1', () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head && head.length) upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    const drop = () => { upstream.destroy(); client.destroy(); };
    upstream.on('error', drop);
    client.on('error', drop);
  });
  pageProxy.on('clientError', (_e, socket) => socket.destroy());
}
const pageProxyListening = new Promise((r) => (pageProxy ? pageProxy.listen(0, '127.0.0.1', r) : r()));
server.listen(Number(args.listen.slice(colon + 1)), args.listen.slice(0, colon), async () => {
  await beammpListening;
  await pageProxyListening;
  const port = server.address().port;
  const ready = { host: args.host, port, ca: f('ca.pem'), cert: f('server.pem'),
    mods: catalogue.map((c) => ({ name: c.name, url: `https://${args.host}${c.path}`, sha256: c.sha256, size: c.size })) };
  if (beammpServer) ready.beammp = { host: args.beammpHost, port: beammpPort };
  if (pageProxy) ready.pageProxy = { port: pageProxy.address().port };
  process.stdout.write(JSON.stringify(ready) + '\n');
  if (args.readyFile) writeReadyFile(ready);
});
