// A tiny static server for renderer/ on loopback, with the content security
// policy the pages get in the client (no inline scripts, site origin only).
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { join, normalize, extname, sep } from 'node:path';
import { REPO } from './commands.mjs';

export const SITE_ORIGIN = 'https://qel-site.example';
export const CSP = "default-src 'self'; base-uri 'none'; object-src 'none'; frame-src 'none'; " +
  `form-action 'none'; img-src 'self' file: data: ${SITE_ORIGIN}; style-src 'self' 'unsafe-inline'; ` +
  `media-src 'self' file: data:; connect-src 'self' ${SITE_ORIGIN}; script-src 'self'`;

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.json': 'application/json', '.png': 'image/png', '.webp': 'image/webp',
  '.ico': 'image/x-icon', '.mp3': 'audio/mpeg', '.svg': 'image/svg+xml', '.txt': 'text/plain; charset=utf-8'
};

export async function startServer(root = join(REPO, 'renderer')) {
  const base = normalize(root + sep);
  const server = createServer(async (req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path === '/' || path === '') path = '/index.html';
    // Browsers ask for it by themselves; the client's page host has no such file either.
    if (path === '/favicon.ico') { res.writeHead(204); res.end(); return; }
    const file = normalize(join(base, path));
    if (!file.startsWith(base)) { res.writeHead(403); res.end(); return; }
    try {
      const body = await readFile(file);
      const type = TYPES[extname(file)] || 'application/octet-stream';
      const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
      if (type.startsWith('text/html')) headers['Content-Security-Policy'] = CSP;
      res.writeHead(200, headers);
      res.end(body);
    } catch {
      if (process.env.QEL_HARNESS_DEBUG) console.error('harness: 404 ' + path);
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}
