// Entry of the agent bundle: the engine on standard input and output. The
// engine's modules are evaluated only when a task needs them, after its first
// request is out.
import { ENGINE_VERSION } from './version.mjs';
import { startAdapter } from './adapter.mjs';

startAdapter({
  version: ENGINE_VERSION,
  loadEngine: () => import('./engine.mjs'),
  input: process.stdin,
  output: process.stdout,
  exit: (code) => process.exit(code)
});
