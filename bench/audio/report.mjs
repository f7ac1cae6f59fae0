// The table of bench/audio/run.sh: node report.mjs WORK CONDITION...
// Reads WORK/CONDITION-STACK.json (signal.mjs measure) for both stacks.
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

const [work, ...conditions] = process.argv.slice(2);
const names = { clean: 'clean', delay: '80±10 ms' };
const cell = (stack, condition) => {
  const file = path.join(work, `${condition}-${stack}.json`);
  const m = existsSync(file) ? JSON.parse(readFileSync(file, 'utf8') || '{}') : {};
  if (m.medianMs == null) return `no figures (${m.heard ?? 0}/${m.said ?? 0} heard)`;
  return `${Math.round(m.medianMs)} [${Math.round(m.p10Ms)}–${Math.round(m.p90Ms)}] (${m.heard}/${m.said})`;
};
const rows = [['link', 'Tarvelo', 'Chromium'], ...conditions.map((c) => [names[c] ?? c, cell('tarvelo', c), cell('chromium', c)])];
const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
console.log("Mouth-to-ear delay, caller's microphone to callee's loudspeaker, ms: median [10th–90th percentile] (chirps heard/played)");
for (const r of rows) console.log(r.map((v, i) => v.padEnd(widths[i])).join('  '));
