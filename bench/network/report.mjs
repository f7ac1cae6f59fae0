// Figures of one bench call, and the side-by-side table of a whole run.
//   node report.mjs row --condition C --stack S --work DIR --cap KBPS|- [--drop-at SECONDS]  (one JSON line)
//   node report.mjs table RESULTS.jsonl
// A row is the mean over both receiving ends (the link is impaired the same way both ways).
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { analyse } from './wire.mjs';

const { positionals, values } = parseArgs({
  allowPositionals: true,
  options: { condition: { type: 'string' }, stack: { type: 'string' }, work: { type: 'string' },
    cap: { type: 'string', default: '-' }, 'drop-at': { type: 'string' } },
});

const mean = (xs) => {
  const real = xs.filter((x) => typeof x === 'number' && Number.isFinite(x));
  return real.length ? real.reduce((a, b) => a + b, 0) / real.length : null;
};

// Frames the page showed: rate and gaps over 500 ms, from the first shown frame to the end.
function shown(json) {
  const times = json.frameTimes.map((t) => (t + json.timeOrigin) / 1000).filter((t) => t * 1000 <= json.endedAt);
  if (times.length < 2) return { fps: 0, freezesPerMinute: null };
  const span = times.at(-1) - times[0];
  let freezes = 0;
  for (let i = 1; i < times.length; i++) if (times[i] - times[i - 1] > 0.5) freezes++;
  return { fps: (times.length - 1) / span, freezesPerMinute: (freezes * 60) / span };
}

function row() {
  const work = values.work;
  const dropAt = values['drop-at'] ? Number(values['drop-at']) : null;
  const windows = dropAt ? [[dropAt + 10, Infinity]] : [];
  const ends = [['a', '10.77.0.1'], ['b', '10.77.0.2']].map(([end, address]) => {
    const pcap = path.join(work, `${values.stack}-${end}.pcap`);
    return existsSync(pcap) ? analyse(pcap, address, { windows }) : null;
  });
  const browsers = ['caller', 'callee'].map((role) => path.join(work, `browser-${role}.json`))
    .filter((file) => values.stack === 'chromium' && existsSync(file)).map((file) => JSON.parse(readFileSync(file, 'utf8')));
  const out = {
    condition: values.condition, stack: values.stack, cap: values.cap,
    connected: ends.every((e) => e?.video?.frames > 0),
    fps: mean(ends.map((e) => e?.video?.fps)),
    freezes: mean(ends.map((e) => e?.video?.freezesPerMinute)),
    kbps: mean(ends.map((e) => e?.video?.kbps)),
    kbpsAfterDrop: dropAt ? mean(ends.map((e) => e?.video?.windowKbps?.[0])) : null,
    audioLost: mean(ends.map((e) => e?.audio?.lostPercent)),
    perEnd: ends.map((e) => e && { seconds: e.seconds, video: e.video, audio: e.audio }),
  };
  if (browsers.length) {
    const s = browsers.map(shown);
    out.shownFps = mean(s.map((x) => x.fps));
    out.shownFreezes = mean(s.map((x) => x.freezesPerMinute));
    out.concealed = mean(browsers.map((b) => b.audioIn && (100 * b.audioIn.concealedSamples) / b.audioIn.totalSamplesReceived));
    out.rttMs = mean(browsers.map((b) => b.pair?.currentRoundTripTime * 1000));
    // Half the round trip plus the receiver's jitter buffer: the network's share of the mouth-to-ear
    // delay (capture, coding and the sound card are not in it).
    out.audioDelayMs = mean(browsers.map((b) => b.pair && b.audioIn?.jitterBufferEmittedCount
      && (b.pair.currentRoundTripTime * 1000) / 2 + (1000 * b.audioIn.jitterBufferDelay) / b.audioIn.jitterBufferEmittedCount));
  }
  console.log(JSON.stringify(out));
}

function table(file) {
  const rows = readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((line) => JSON.parse(line));
  const f = (x, digits = 1) => (x === null || x === undefined ? '–' : x.toFixed(digits));
  const lines = [
    '| condition | stack | frames/s (wire) | freezes/min (wire) | video kbit/s (cap) | audio lost % (wire) | frames/s shown | freezes/min shown | audio concealed % | RTT ms | audio delay ms (net + jitter buffer) |',
    '|---|---|---|---|---|---|---|---|---|---|---|',
  ];
  for (const r of rows) {
    const kbps = r.kbpsAfterDrop !== null ? `${f(r.kbps, 0)}, ${f(r.kbpsAfterDrop, 0)} after the drop` : f(r.kbps, 0);
    lines.push(`| ${r.condition} | ${r.stack}${r.connected ? '' : ' (no video)'} | ${f(r.fps)} | ${f(r.freezes, 2)} | ${kbps} (${r.cap}) `
      + `| ${f(r.audioLost, 2)} | ${f(r.shownFps)} | ${f(r.shownFreezes, 2)} | ${f(r.concealed, 2)} | ${f(r.rttMs, 0)} | ${f(r.audioDelayMs, 0)} |`);
  }
  console.log(lines.join('\n'));
}

if (positionals[0] === 'row') row();
else if (positionals[0] === 'table') table(positionals[1]);
else {
  console.error('usage: report.mjs row ... | table RESULTS.jsonl');
  process.exit(2);
}
