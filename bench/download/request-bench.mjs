// A mod download through the request path the page uses: `dl_file` sent to the page host (the
// client's native side without a window) with the page's arguments, its dispatcher, the
// download engine writing into the download folder, and the page's check of the answer
// (`hash_files` only when the answer names no digest), while an event stream takes the
// progress events as the page does. Beside it, the anchor: the same file from the same fake
// site by hand, curl into a part file, openssl's SHA-256 of it, sync of it, mv into place.
// Rounds alternate which goes first; the disk is settled before each. Median of the rounds;
// a measurement, not a test.
//
//   node bench/download/request-bench.mjs [--runs 5] [--mib 512]
import { spawnSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { listen, nativeSkip, startPageHost, startSite, tempDir } from '../../tests/renderer/harness/native.mjs';
import { median, option, verdict } from '../bench-support.mjs';

const RUNS = Number(option('--runs', '5'));
const MIB = Number(option('--mib', '512'));
const GOAL = 0.8;

const skip = nativeSkip({ site: true });
if (skip) { console.log('download through the page host: skipped, ' + skip); process.exit(0); }

// Every file system's dirty data goes to the disk now, not during the next timed run.
const settle = () => spawnSync('sync');
// Seconds of the steps in order; a failing step ends the benchmark, its figures would mean nothing.
function byHand(steps) {
  const t0 = performance.now();
  for (const [bin, ...args] of steps) {
    const r = spawnSync(bin, args, { stdio: ['ignore', 'ignore', 'inherit'] });
    if (r.status !== 0) throw new Error(`${bin} failed (${r.error || r.status})`);
  }
  return (performance.now() - t0) / 1000;
}

const work = tempDir('qel-bench-download-');
const site = await startSite({ args: ['--bench-mib', String(MIB)] });
const host = await startPageHost({ site });
const events = listen(host);
try {
  await events.ready;
  const mod = site.mods.find((m) => m.name === 'qel_bench.zip');
  if (!mod) throw new Error('the fake site has no benchmark file');
  const route = `${site.host}:443:127.0.0.1:${site.port}`;
  const handDir = join(work, 'hand');
  const pageDir = join(work, 'page');

  const anchor = () => {
    const part = join(handDir, mod.name + '.part');
    return byHand([
      ['curl', '-sS', '--fail', '-o', part, '--cacert', site.ca, '--connect-to', route, mod.url],
      ['openssl', 'dgst', '-sha256', part],
      ['sync', part],
      ['mv', '-f', part, join(handDir, mod.name)],
    ]);
  };
  const client = async () => {
    const t0 = performance.now();
    const r = await host.invoke('dl_file', { url: mod.url, dir: pageDir, name: mod.name, expectSha256: mod.sha256 });
    const answer = r && r.ok ? r.value : null;
    if (!answer || !answer.ok) throw new Error('dl_file: ' + JSON.stringify(r).slice(0, 300));
    // The page's check: the digest the answer names, else the file read again.
    if (String(answer.sha256 || '').toLowerCase() !== mod.sha256) {
      const h = await host.invoke('hash_files', { paths: [answer.path] });
      if (!h.ok || h.value[0].sha256 !== mod.sha256) throw new Error('the page check failed: ' + JSON.stringify(h).slice(0, 300));
    }
    return (performance.now() - t0) / 1000;
  };

  const t = { hand: [], page: [], ratio: [] };
  for (let r = 0; r < RUNS; r++) {
    for (const d of [handDir, pageDir]) { rmSync(d, { recursive: true, force: true }); mkdirSync(d, { recursive: true }); }
    let hand, page;
    for (const which of r % 2 ? ['page', 'hand'] : ['hand', 'page']) {
      settle();
      if (which === 'hand') hand = anchor();
      else page = await client();
    }
    t.hand.push(hand);
    t.page.push(page);
    t.ratio.push(page / hand);
  }
  const rate = (s) => (mod.size / 1e6 / s).toFixed(1).padStart(7);
  const ratio = median(t.ratio);
  console.log(`download through the page host's request path: ${MIB} MiB from the fake site over loopback TLS, ${RUNS} alternating rounds, median`);
  console.log(`  by hand: curl, openssl, sync, mv  ${median(t.hand).toFixed(3).padStart(7)} s (${rate(median(t.hand))} MB/s)  anchor`);
  console.log(`  dl_file + the page's check        ${median(t.page).toFixed(3).padStart(7)} s (${rate(median(t.page))} MB/s)  ` +
    `${ratio.toFixed(2)}x the anchor, median of the rounds' ratios (goal <= ${GOAL}x, ${verdict(ratio <= GOAL)})`);
} finally {
  await host.stop();
  await site.stop();
  rmSync(work, { recursive: true, force: true });
}
