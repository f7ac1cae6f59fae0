// The test signal of the mouth-to-ear bench and its measurement (bench/audio/run.sh).
//
//   node signal.mjs make FILE SECONDS      chirps into a mono WAV file (48 kHz, 16 bit)
//   node signal.mjs measure FILE           the delays in a two-channel recording (mouth, ear)
//
// One chirp (400 → 2500 Hz in 40 ms, Hann window, -12 dBFS) every second, after a second of
// silence: short and wide enough to be found precisely after Opus, noise suppression and gain
// control, and far enough apart that each one heard belongs to the last one said (a delay
// under a second). `measure` finds each chirp in the mouth channel, then the lag at which the
// ear channel matches it best (normalised cross-correlation on an 8 kHz copy, refined at
// 48 kHz), and prints one JSON line: the delays in milliseconds and their median, 10th and
// 90th percentile, and how many chirps were heard.
import { readFileSync, writeFileSync } from 'node:fs';

const rate = 48000;
const chirpMs = 40;
const periodMs = 1000;
const leadMs = 1000;

function chirp() {
  const n = Math.round((rate * chirpMs) / 1000);
  const out = new Float32Array(n);
  const f0 = 400;
  const f1 = 2500;
  const seconds = n / rate;
  for (let i = 0; i < n; ++i) {
    const t = i / rate;
    const phase = 2 * Math.PI * (f0 * t + ((f1 - f0) / (2 * seconds)) * t * t);
    const window = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
    out[i] = 0.25 * window * Math.sin(phase);
  }
  return out;
}

function writeWav(file, channels, samples) {
  const frames = samples[0].length;
  const data = Buffer.alloc(frames * channels * 2);
  for (let i = 0; i < frames; ++i)
    for (let c = 0; c < channels; ++c) {
      const v = Math.max(-1, Math.min(1, samples[c][i]));
      data.writeInt16LE(Math.round(v * 32767), (i * channels + c) * 2);
    }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * channels * 2, 28);
  header.writeUInt16LE(channels * 2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  writeFileSync(file, Buffer.concat([header, data]));
}

// The channels of a 16-bit PCM WAV file, as floats, and its rate.
function readWav(file) {
  const bytes = readFileSync(file);
  let offset = 12;
  let channels = 0;
  let fileRate = 0;
  while (offset + 8 <= bytes.length) {
    const id = bytes.toString('ascii', offset, offset + 4);
    let size = bytes.readUInt32LE(offset + 4);
    const body = offset + 8;
    if (id === 'fmt ') {
      channels = bytes.readUInt16LE(body + 2);
      fileRate = bytes.readUInt32LE(body + 4);
      if (bytes.readUInt16LE(body + 14) !== 16) throw new Error(`${file}: not 16-bit PCM`);
    } else if (id === 'data') {
      // A recording stopped by a signal may leave the size unwritten.
      if (size === 0 || size === 0xffffffff || body + size > bytes.length) size = bytes.length - body;
      const frames = Math.floor(size / (2 * channels));
      const out = Array.from({ length: channels }, () => new Float32Array(frames));
      for (let i = 0; i < frames; ++i)
        for (let c = 0; c < channels; ++c) out[c][i] = bytes.readInt16LE(body + (i * channels + c) * 2) / 32768;
      return { rate: fileRate, channels: out };
    }
    offset = body + size + (size % 2);
  }
  throw new Error(`${file}: no audio data`);
}

// Box-filtered and decimated by `factor`.
function decimate(x, factor) {
  const out = new Float32Array(Math.floor(x.length / factor));
  for (let i = 0; i < out.length; ++i) {
    let sum = 0;
    for (let k = 0; k < factor; ++k) sum += x[i * factor + k];
    out[i] = sum / factor;
  }
  return out;
}

// The lag (in samples, within [from, to)) at which `y` best matches `x[start, start+length)`.
function bestLag(x, start, length, y, from, to) {
  let energyX = 0;
  for (let i = 0; i < length; ++i) energyX += x[start + i] ** 2;
  let best = { lag: -1, score: 0 };
  for (let lag = Math.max(from, -start); lag < to; ++lag) {
    const at = start + lag;
    if (at + length > y.length) break;
    let dot = 0;
    let energyY = 0;
    for (let i = 0; i < length; ++i) {
      dot += x[start + i] * y[at + i];
      energyY += y[at + i] ** 2;
    }
    const score = energyY > 0 ? dot / Math.sqrt(energyX * energyY) : 0;
    if (score > best.score) best = { lag, score };
  }
  return best;
}

// Where each chirp starts in the mouth channel: the first sample above a quarter of the
// recording's peak after at least half a period of quiet.
function onsets(x, sampleRate) {
  let peak = 0;
  for (const v of x) peak = Math.max(peak, Math.abs(v));
  const threshold = peak / 4;
  const quiet = Math.round((sampleRate * periodMs) / 2000);
  const found = [];
  let last = -quiet;
  for (let i = 0; i < x.length; ++i) {
    if (Math.abs(x[i]) < threshold) continue;
    if (i - last >= quiet) found.push(i);
    last = i;
  }
  return peak > 0.01 ? found : [];
}

function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  const at = Math.min(sorted.length - 1, Math.max(0, Math.round((p / 100) * (sorted.length - 1))));
  return sorted[at];
}

function measure(file) {
  const { rate: fileRate, channels } = readWav(file);
  if (channels.length < 2) throw new Error(`${file}: needs two channels (mouth, ear)`);
  const [mouth, ear] = channels;
  const factor = Math.round(fileRate / 8000);
  const mouth8 = decimate(mouth, factor);
  const ear8 = decimate(ear, factor);
  const rate8 = fileRate / factor;
  const window = Math.round((fileRate * (chirpMs + 20)) / 1000);
  const maxLag = Math.round((fileRate * (periodMs - chirpMs - 40)) / 1000);
  const delays = [];
  for (const onset of onsets(mouth, fileRate)) {
    const start = Math.max(0, onset - Math.round(fileRate / 100));
    if (start + window + maxLag > ear.length) break;
    const coarse = bestLag(mouth8, Math.floor(start / factor), Math.floor(window / factor), ear8, 0,
      Math.floor(maxLag / factor));
    // A chirp that did not come through (or came through as noise) is not a delay.
    if (coarse.lag < 0 || coarse.score < 0.5) continue;
    const fine = bestLag(mouth, start, window, ear, coarse.lag * factor - 2 * factor, coarse.lag * factor + 2 * factor);
    if (fine.lag < 0) continue;
    delays.push(Math.round(((fine.lag / fileRate) * 1000) * 10) / 10);
  }
  const sorted = [...delays].sort((a, b) => a - b);
  return {
    said: onsets(mouth, fileRate).length,
    heard: delays.length,
    medianMs: percentile(sorted, 50),
    p10Ms: percentile(sorted, 10),
    p90Ms: percentile(sorted, 90),
    delaysMs: delays,
    rate8,
  };
}

const [command, file, seconds] = process.argv.slice(2);
if (command === 'make') {
  const frames = Math.round(rate * Number(seconds));
  const out = new Float32Array(frames);
  const c = chirp();
  for (let at = (rate * leadMs) / 1000; at + c.length < frames; at += (rate * periodMs) / 1000) out.set(c, at);
  writeWav(file, 1, [out]);
} else if (command === 'measure') {
  console.log(JSON.stringify(measure(file)));
} else {
  console.error('usage: node signal.mjs make FILE SECONDS | measure FILE');
  process.exit(2);
}
