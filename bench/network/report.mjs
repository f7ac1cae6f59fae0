// Figures of one bench call, and the side-by-side table of a whole run.
//   node report.mjs row --condition C --stack S --work DIR --cap KBPS|- [--drop-at SECONDS]  (one JSON line)
//   node report.mjs table RESULTS.jsonl
// A row is the mean over both receiving ends (the link is impaired the same way both ways).
// The picture is judged where it is decoded: frames out of the decoder, freezes by the W3C rule
// (a frame at least max(3 × the mean of the last 30 intervals, the mean + 150 ms) after the one
// before), and after a capacity drop how long the picture stood still in the 15 s that follow.
// Tarvelo's figures come from the client's statistics (printed once a second), Chromium's from
// its receive statistics and the frames its page showed.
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

const afterDropSeconds = 15;

// The W3C freezes of frames at `times` (seconds): [{ end, seconds }].
function freezesOf(times) {
  const out = [];
  const intervals = [];
  for (let i = 1; i < times.length; i++) {
    const interval = times[i] - times[i - 1];
    if (intervals.length) {
      const mean = intervals.reduce((a, b) => a + b, 0) / intervals.length;
      if (interval >= Math.max(3 * mean, mean + 0.15)) out.push({ end: times[i], seconds: interval });
    }
    intervals.push(interval);
    if (intervals.length > 30) intervals.shift();
  }
  return out;
}

// Seconds of freezes that ended in the 15 s after the drop (a freeze is known when it ends).
const frozenAfter = (freezes, drop) => freezes.filter((f) => f.end >= drop && f.end <= drop + afterDropSeconds)
  .reduce((sum, f) => sum + f.seconds, 0);

// One Chromium end: decoded frames, its own freeze count, and the frames its page showed.
function chromiumEnd(json, drop) {
  const times = json.frameTimes.map((t) => (t + json.timeOrigin) / 1000).filter((t) => t * 1000 <= json.endedAt);
  const span = (json.endedAt - json.connectedAt) / 1000;
  return {
    decodedFps: json.videoIn ? json.videoIn.framesDecoded / span : 0,
    freezesPerMinute: json.videoIn ? (json.videoIn.freezeCount * 60) / span : null,
    frozenAfterDrop: drop ? frozenAfter(freezesOf(times), drop) : null,
    concealed: json.audioIn && (100 * json.audioIn.concealedSamples) / json.audioIn.totalSamplesReceived,
  };
}

// One Tarvelo end, from the statistics lines of its output ("T видео: декодировано N кадров,
// замираний N (N мс)…", "T аудио: скрыто N мс потерь…").
function tarveloEnd(text, drop) {
  const video = [...text.matchAll(/^([0-9.]+) видео: декодировано ([0-9]+) кадров, замираний ([0-9]+) \(([0-9]+) мс\)/gm)]
    .map((m) => ({ t: Number(m[1]), frames: Number(m[2]), freezes: Number(m[3]), frozenMs: Number(m[4]) }));
  const audio = [...text.matchAll(/^([0-9.]+) аудио: скрыто ([0-9]+) мс/gm)].map((m) => ({ t: Number(m[1]), ms: Number(m[2]) }));
  if (video.length < 2) return null;
  const first = video[0];
  const last = video.at(-1);
  const span = last.t - first.t;
  // Freezes counted by the client between the last line before the drop and the first after the window.
  const before = video.filter((v) => v.t <= drop).at(-1) ?? first;
  const after = video.find((v) => v.t >= drop + afterDropSeconds) ?? last;
  return {
    decodedFps: (last.frames - first.frames) / span,
    freezesPerMinute: (last.freezes * 60) / span,
    frozenAfterDrop: drop ? (after.frozenMs - before.frozenMs) / 1000 : null,
    concealed: audio.length > 1 ? (100 * (audio.at(-1).ms - audio[0].ms)) / (1000 * (audio.at(-1).t - audio[0].t)) : null,
  };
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
  const dropFile = path.join(work, 'drop.time');
  const drop = dropAt && existsSync(dropFile) ? Number(readFileSync(dropFile, 'utf8')) : null;
  const decoded = values.stack === 'chromium'
    ? browsers.map((b) => chromiumEnd(b, drop))
    : ['caller', 'callee'].map((role) => path.join(work, `tarvelo-${role}.out`)).filter(existsSync)
      .map((file) => tarveloEnd(readFileSync(file, 'utf8'), drop));
  const out = {
    condition: values.condition, stack: values.stack, cap: values.cap,
    connected: ends.every((e) => e?.video?.frames > 0),
    decodedFps: mean(decoded.map((d) => d?.decodedFps)),
    freezes: mean(decoded.map((d) => d?.freezesPerMinute)),
    frozenAfterDrop: drop ? mean(decoded.map((d) => d?.frozenAfterDrop)) : null,
    concealed: mean(decoded.map((d) => d?.concealed)),
    kbps: mean(ends.map((e) => e?.video?.kbps)),
    kbpsAfterDrop: dropAt ? mean(ends.map((e) => e?.video?.windowKbps?.[0])) : null,
    audioLost: mean(ends.map((e) => e?.audio?.lostPercent)),
    perEnd: ends.map((e) => e && { seconds: e.seconds, video: e.video, audio: e.audio }),
  };
  if (browsers.length) {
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
    '| condition | stack | frames/s decoded | freezes/min | frozen s after the drop | video kbit/s (cap) | audio lost % (wire) | audio concealed % | RTT ms | audio delay ms (net + jitter buffer) |',
    '|---|---|---|---|---|---|---|---|---|---|',
  ];
  for (const r of rows) {
    const kbps = r.kbpsAfterDrop !== null ? `${f(r.kbps, 0)}, ${f(r.kbpsAfterDrop, 0)} after the drop` : f(r.kbps, 0);
    lines.push(`| ${r.condition} | ${r.stack}${r.connected ? '' : ' (no video)'} | ${f(r.decodedFps)} | ${f(r.freezes, 2)} `
      + `| ${f(r.frozenAfterDrop, 2)} | ${kbps} (${r.cap}) | ${f(r.audioLost, 2)} | ${f(r.concealed, 2)} | ${f(r.rttMs, 0)} `
      + `| ${f(r.audioDelayMs, 0)} |`);
  }
  console.log(lines.join('\n'));
}

if (positionals[0] === 'row') row();
else if (positionals[0] === 'table') table(positionals[1]);
else {
  console.error('usage: report.mjs row ... | table RESULTS.jsonl');
  process.exit(2);
}
