// The BeamMP account dialog end to end: the real pages in the page host with the real native
// side, signing in against the fake BeamMP authentication service over TLS on loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { basename, join } from 'node:path';
import { promisify } from 'node:util';
import { agreeAndSignIn, allFiles, buildConfig, hostPath, launchBrowser, nativeSkip, onWine, openPage as openHostPage, startPageHost, startSite, tempDir, REPO, SHOTS, WIN_BUILD, WINE_PREFIX } from './harness/native.mjs';

const USER = 'e2e-user';
const PASSWORD = 'e2e-' + randomBytes(6).toString('hex');
const BEAMMP_USER = 'road_runner';
const BEAMMP_PASSWORD = 'bm-' + randomBytes(6).toString('hex');
const AUTH_HOST = (/kBeammpAuthHost = "([^"]*)"/.exec(buildConfig) || [])[1];
const skip = nativeSkip();

const startHost = (site, data) => startPageHost({ site, data });
const openPage = (browser, host) => openHostPage(host, { browser });

const status = (page) => page.evaluate(() => window.bridge.joinAccountStatus());
const records = (dataDir) => {
  const dir = join(dataDir, 'beammp-accounts', '10001');
  return existsSync(dir) ? readdirSync(dir).sort() : [];
};

// Another Windows program of the same user reads a protected value (under Wine).
async function unprotectElsewhere(base64) {
  const program = join(WIN_BUILD, 'tests', 'fakes', 'qel_fake_user_program.exe');
  const { stdout } = await promisify(execFile)('sh', [join(REPO, 'scripts', 'wine-run.sh'), WINE_PREFIX, program, base64],
    { timeout: 120000 });
  return stdout;
}

// Signs in to the fake BeamMP service with a saved key, as the launcher would.
function beammpLoginWithKey(site, key) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ pk: key });
    const req = https.request({ host: '127.0.0.1', port: site.beammp.port, servername: AUTH_HOST, path: '/userlogin',
      method: 'POST', ca: readFileSync(site.ca), headers: { 'content-type': 'application/json' } }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (d) => { text += d; }).on('end', () => {
        try {
          const { success, username } = JSON.parse(text);
          resolve({ success, username });
        } catch (e) { reject(e); }
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function signInToBeammp(page, { remember }) {
  await page.evaluate(() => window.BeammpAccount.open());
  await page.waitForSelector('dialog.beammp-login-shell[open]');
  await page.fill('.beammp-login-shell input[name=username]', BEAMMP_USER);
  await page.fill('.beammp-login-shell input[name=password]', BEAMMP_PASSWORD);
  await page.setChecked('.beammp-remember input', remember);
  await page.click('.beammp-foot .btn.primary');
  // A loaded machine may take a while for the sign-in; the wait ends as soon as the dialog closes.
  await page.waitForFunction(() => !document.querySelector('dialog.beammp-login-shell').open, null, { timeout: 90000 })
    .catch(async (e) => {
      const left = await page.evaluate(() => ({ error: document.querySelector('.beammp-error').textContent,
        username: document.querySelector('.beammp-login-shell input[name=username]').value }));
      throw new Error(`the BeamMP login dialog stayed open: ${JSON.stringify(left)} (${e.message})`);
    });
}

test('BeamMP sign-in through the page host: saved, kept over a restart, forgotten, and for one process only',
  { skip }, async () => {
    const site = await startSite({ user: USER, password: PASSWORD,
      args: ['--beammp-user', `${BEAMMP_USER}:${BEAMMP_PASSWORD}`, '--beammp-host', AUTH_HOST] });
    assert.equal(site.beammp.host, AUTH_HOST);
    const data = tempDir('qel-e2e-beammp-');
    const install = tempDir('qel-e2e-launcher-');
    writeFileSync(join(install, 'BeamMP-Launcher.exe'), 'launcher');
    const browser = await launchBrowser();

    let host = await startHost(site, data);
    let tab = await openPage(browser, host);
    const { page } = tab;
    await agreeAndSignIn(page, USER, PASSWORD);
    await page.evaluate((p) => window.bridge.setConfig('launcherPath', p), hostPath(join(install, 'BeamMP-Launcher.exe')));

    await signInToBeammp(page, { remember: true });
    assert.deepEqual(await status(page), { authorized: true, gameRunning: false, reason: '', saved: true, username: BEAMMP_USER });
    const [record] = records(host.dataDir);
    assert.match(record, /^[0-9a-f]{64}\.dpapi\.json$/);
    const recordPath = join(host.dataDir, 'beammp-accounts', '10001', record);
    // Wine keeps no access lists, so only Linux shows the owner-only file here.
    if (!onWine) assert.equal(statSync(recordPath).mode & 0o777, 0o600);
    const saved = JSON.parse(readFileSync(recordPath, 'utf8'));
    assert.deepEqual(Object.keys(saved), ['schema', 'scope', 'tokenDpapi', 'username', 'verifiedAtMs']);
    for (const f of allFiles(data)) assert.ok(!readFileSync(f).includes(BEAMMP_PASSWORD), `${f} holds the password`);
    if (onWine) {
      // A real DPAPI blob: another program of the same user unprotects it, and what it reads is
      // the key the BeamMP service gave; Linux's key file is nowhere.
      const key = await unprotectElsewhere(saved.tokenDpapi);
      assert.deepEqual(await beammpLoginWithKey(site, key), { success: true, username: BEAMMP_USER });
      assert.deepEqual(allFiles(data).filter((f) => basename(f) === 'user.key'), []);
    }
    assert.deepEqual(tab.errors, []);
    await tab.close();

    // A restart of the native side: the saved login is still there.
    await host.stop();
    host = await startHost(site, data);
    tab = await openPage(browser, host);
    await tab.page.waitForSelector('#app-root:not(.hidden)');
    await tab.page.waitForFunction(async () => (await window.bridge.joinAccountStatus()).authorized, null);
    assert.deepEqual(await status(tab.page), { authorized: true, gameRunning: false, reason: '', saved: true, username: BEAMMP_USER });

    // "清除授权" removes the record, writes the marker and shows the sign-in text.
    await tab.page.evaluate(() => window.BeammpAccount.open());
    await tab.page.waitForFunction(() => !document.querySelector('.beammp-links').hidden);
    if (SHOTS) await tab.page.screenshot({ path: join(SHOTS, 'beammp-account-e2e-signed-in.png') });
    await tab.page.click('.beammp-link');
    await tab.page.waitForFunction(() => document.querySelector('.beammp-links').hidden);
    assert.equal(await tab.page.textContent('.beammp-summary'), '使用你的 BeamMP 账号登录。仅加密保存可复用授权，不保存密码。');
    assert.deepEqual(records(host.dataDir), [record.replace('.json', '.legacy-disabled')]);
    assert.equal((await status(tab.page)).authorized, false);
    await tab.page.click('.beammp-close');

    // Saved again, then unticked: the older record goes and the login lasts for this process.
    await signInToBeammp(tab.page, { remember: true });
    assert.ok(records(host.dataDir).includes(record));
    await signInToBeammp(tab.page, { remember: false });
    assert.deepEqual(records(host.dataDir), [record.replace('.json', '.legacy-disabled')]);
    assert.deepEqual(await status(tab.page), { authorized: true, gameRunning: false, reason: '', saved: false, username: BEAMMP_USER });
    assert.deepEqual(tab.errors, []);
    await tab.close();
    await host.stop();
    host = await startHost(site, data);
    tab = await openPage(browser, host);
    await tab.page.waitForSelector('#app-root:not(.hidden)');
    // Once the site account is known again, nothing of the unticked login is left.
    await tab.page.waitForFunction(async () => (await window.bridge.joinAccountStatus()).reason === '', null);
    assert.equal((await status(tab.page)).authorized, false);
    for (const f of allFiles(data)) assert.ok(!readFileSync(f).includes(BEAMMP_PASSWORD), `${f} holds the password`);
    await tab.close();
  });
