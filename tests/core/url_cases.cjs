// Prints the expected parse of every URL case as Node's WHATWG URL sees it.
// Regenerate the committed table with:  node tests/core/url_cases.cjs > tests/core/url_cases.json
// (the native test also runs this script and compares its output with the committed table).
'use strict';
const S = 'qel-site.example';
const cases = [
  // [input, base]
  [`https://${S}/api/auth/me`],
  [`HTTPS://${S.toUpperCase()}/Path?Q=1#F`],
  [`https://${S}:443/a`],
  [`https://${S}:8443/a`],
  [`http://${S}:80/a`],
  [`http://${S}:443/a`],
  [`https://user@${S}/`],
  [`https://:pw@${S}/`],
  [`https://user:pw@${S}/x`],
  [`https://u%20s:p@ss@${S}/`],
  [`https://sub.${S}/`],
  [`https://${S}.evil.example/`],
  [`https://${S}./`],
  [`https://127.0.0.1/`],
  [`https://0x7f.1/`],
  [`https://2130706433/`],
  [`https://127.0.0.1.:8080/`],
  [`https://[::1]:443/`],
  [`https://[0:0:0:0:0:0:0:1]/`],
  [`https://[2001:db8::ff00:42:8329]/`],
  [`https://[::ffff:192.168.1.1]/`],
  [`https://bücher.example/`],
  [`https://BÜCHER.example/`],
  [`https://xn--bcher-kva.example/`],
  [`https://例え.テスト/パス?クエリ#フラグ`],
  [`https://%61bc.example/`],
  [`https://a b.example/`],
  [`https://a<b.example/`],
  [`https://256.256.256.256/`],
  [`https://1.2.3.4.5/`],
  [`https:///${S}/x`],
  [`https:\\\\${S}\\a\\b`],
  [`  https://${S}/\t\na  `],
  [`https://${S}/a/./b/../c`],
  [`https://${S}/a/%2e/b/%2E%2e/c`],
  [`https://${S}/a/b/..`],
  [`https://${S}/a b/"q"/<x>/{y}/\`z\`/^`],
  [`https://${S}/?a=b c&d='e'"f"`],
  [`https://${S}/#frag ment<>\``],
  [`https://${S}/%zz%41`],
  [`https://${S}:/x`],
  [`https://${S}:65536/`],
  [`https://${S}:0/`],
  [`https://${S}:00443/`],
  [`https://${S}:12a/`],
  [`https://`],
  [`https://@${S}/`],
  [`//${S}/x`],
  [`/api/auth/me`],
  [`api/auth/me`],
  [''],
  ['not a url'],
  [`ftp://${S}:21/f`],
  [`ws://${S}:80/w`],
  [`wss://${S}:443/w`],
  ['mailto:Someone@Example.COM'],
  ['javascript:alert(1)'],
  ['foo://Host.Example:99/p/../q'],
  ['foo:/a/./b'],
  ['data:text/plain,hello world'],
  ['file:///tmp/a%20b/c'],
  // Relative references as redirects use them.
  ['/next?x=1', `https://${S}/a/b?q#f`],
  ['next', `https://${S}/a/b?q#f`],
  ['../up', `https://${S}/a/b/c`],
  ['?only=query', `https://${S}/a/b?q#f`],
  ['#only-fragment', `https://${S}/a/b?q`],
  ['', `https://${S}/a/b?q#f`],
  ['//other.example/x', `https://${S}/a`],
  [`https:rel`, `https://${S}/a/b`],
  [`http:rel`, `https://${S}/a/b`],
  ['https://other.example:444/z', `https://${S}/a`],
  ['\\\\other.example\\y', `https://${S}/a`],
  ['./c/./d/..', `https://${S}/a/b`],
  ['x', 'mailto:a@b'],
  ['#y', 'mailto:a@b'],
];
const out = cases.map(([input, base]) => {
  const row = { input };
  if (base !== undefined) row.base = base;
  let u = null;
  try { u = base === undefined ? new URL(input) : new URL(input, base); } catch (e) { u = null; }
  if (!u) { row.ok = false; return row; }
  Object.assign(row, {
    ok: true, href: u.href, protocol: u.protocol, username: u.username, password: u.password,
    hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
    origin: u.origin,
  });
  return row;
});
process.stdout.write(JSON.stringify(out, null, 1) + '\n');
