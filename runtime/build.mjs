// Bundles the engine and the adapter into one ES module for Node 24:
// the engine's modules first, the adapter last, the same bytes from the same
// inputs (paths in the output are relative to the repository).
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..');

// Packages that need spawns, addons, workers or writes never belong here.
const FORBIDDEN = /node_modules\/(?:@deepseek-ai\/dsh-(?:tool-|fs-|bash|pwsh|shell|subprocess|sandbox|mcp|terminal|workflow-worker|jobs|spill|credentials|attachment-local|session-persistence|session-query)|node-pty|@modelcontextprotocol)/;

export function packageVersion(name) {
  return JSON.parse(readFileSync(join(repo, 'node_modules', name, 'package.json'), 'utf8')).version;
}

export const ENGINE_VERSION = packageVersion('@deepseek-ai/dsh-agent');

// The language-model package reads its own package.json at load time, which
// the runner's read permission does not reach; the version goes in at build.
const inlinePackageRead = {
  name: 'inline-package-read',
  setup(build) {
    build.onLoad({ filter: /[\\/]@deepseek-ai[\\/]dsh-llm[\\/]lib[\\/]index\.js$/ }, (args) => {
      const source = readFileSync(args.path, 'utf8');
      const read = 'createRequire(import.meta.url)("../package.json")';
      if (!source.includes(read)) throw new Error('dsh-llm no longer reads its package.json as expected');
      const version = JSON.parse(readFileSync(join(dirname(args.path), '..', 'package.json'), 'utf8')).version;
      return { contents: source.replace(read, JSON.stringify({ version })), loader: 'js' };
    });
  }
};

export async function bundleRuntime() {
  const result = await esbuild.build({
    absWorkingDir: repo,
    entryPoints: ['runtime/main.mjs'],
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: 'node24',
    write: false,
    metafile: true,
    // Without comments and indentation the bundle is pure ASCII and a third smaller: Node
    // decodes a source with any other character the slow way, and parses every byte of it,
    // each time the runtime starts. Names and statements stay as written.
    minifyWhitespace: true,
    legalComments: 'inline',
    logLevel: 'silent',
    define: { DSH_ENGINE_VERSION: JSON.stringify(ENGINE_VERSION) },
    plugins: [inlinePackageRead]
  });
  const inputs = Object.keys(result.metafile.inputs);
  const forbidden = inputs.filter((p) => FORBIDDEN.test(p));
  if (forbidden.length > 0) throw new Error('bundle would contain ' + forbidden.join(', '));
  const packages = [...new Set(inputs.map((p) => /node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(p)?.[1]).filter(Boolean))].sort();
  const code = result.outputFiles[0].contents;
  const wide = code.findIndex((byte) => byte > 0x7f);
  if (wide >= 0) throw new Error('bundle holds a non-ASCII byte at offset ' + wide);
  return { code, packages };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: node runtime/build.mjs <output runtime.mjs>');
    process.exit(2);
  }
  const { code, packages } = await bundleRuntime();
  mkdirSync(dirname(out), { recursive: true });
  writeFileSync(out, code);
  // The packages the bundle holds, for the manifest.
  writeFileSync(out.replace(/\.mjs$/, '') + '.packages.json', JSON.stringify(packages) + '\n');
}
