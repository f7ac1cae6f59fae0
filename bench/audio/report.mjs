// The table of bench/audio/run.sh: node report.mjs WORK CALLS CONDITION...
// Reads WORK/CONDITION-STACK-CALL.json (signal.mjs measure) for both stacks and every call, and
// for Tarvelo the callee's last audio statistics line (WORK/CONDITION-tarvelo-CALL.audio).
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

const [work, callsText, ...conditions] = process.argv.slice(2);
const calls = Number(callsText);
const names = { clean: 'clean', delay: '80±10 ms' };
const read = (file) => (existsSync(file) ? readFileSync(file, 'utf8').trim() : '');
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  if (sorted.length === 0) return null;
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const cell = (stack, condition) => {
  const medians = [];
  let heard = 0;
  let said = 0;
  let concealedMs = 0;
  for (let call = 1; call <= calls; ++call) {
    const m = JSON.parse(read(path.join(work, `${condition}-${stack}-${call}.json`)) || '{}');
    heard += m.heard ?? 0;
    said += m.said ?? 0;
    medians.push(m.medianMs == null ? '–' : Math.round(m.medianMs));
    const concealed = read(path.join(work, `${condition}-${stack}-${call}.audio`)).match(/скрыто (\d+) мс/);
    if (concealed) concealedMs += Number(concealed[1]);
  }
  const measured = medians.filter((v) => v !== '–');
  if (measured.length === 0) return `no figures (${heard}/${said} heard)`;
  const concealed = stack === 'tarvelo' ? `, concealed ${concealedMs} ms` : '';
  return `${Math.round(median(measured))} (calls ${medians.join(' ')}; ${heard}/${said} heard${concealed})`;
};
const rows = [['link', 'Tarvelo', 'Chromium'], ...conditions.map((c) => [names[c] ?? c, cell('tarvelo', c), cell('chromium', c)])];
const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
console.log("Mouth-to-ear delay, caller's microphone to callee's loudspeaker, ms: median of the calls' medians (each call's median; chirps heard/played; Tarvelo: voice the callee concealed, all calls)");
for (const r of rows) console.log(r.map((v, i) => v.padEnd(widths[i])).join('  '));
