// What the page-host benchmarks share: their command-line options, the median, the verdict.
const argv = process.argv.slice(2);

// The value after `--name` on the command line, else `dflt`.
export function option(name, dflt) {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : dflt;
}

export function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

// How a figure stands against its goal, said on the figure's line.
export const verdict = (met) => (met ? 'met' : 'MISSED');
