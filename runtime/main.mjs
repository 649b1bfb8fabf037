// Entry of the agent bundle: the engine on standard input and output.
import * as engine from './engine.mjs';
import { startAdapter } from './adapter.mjs';

startAdapter({ engine, input: process.stdin, output: process.stdout, exit: (code) => process.exit(code) });
