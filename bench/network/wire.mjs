// What arrived at one end of the bench link, read from a capture of its tap (tcpdump -w):
// the same yardstick for Tarvelo and for Chromium. SRTP leaves the RTP header in the clear, so
// the streams, their sequence numbers, timestamps and marker bits can be counted without keys.
//   - video frames: distinct RTP timestamps whose last packet (marker bit) arrived on the main
//     video stream; frame rate and freezes (gaps above 500 ms between frames) follow from their
//     arrival times. A frame whose lost packet was never recovered still counts here.
//   - video bit rate: every RTP byte that is not audio (the main stream, retransmissions, FEC).
//   - audio loss: sequence numbers that never arrived on the audio stream, before any repair.
import { readFileSync } from 'node:fs';

function* packets(file) {
  const data = readFileSync(file);
  if (data.length < 24) return;
  const little = data.readUInt32LE(0) === 0xa1b2c3d4 || data.readUInt32LE(0) === 0xa1b23c4d;
  const nano = data.readUInt32LE(0) === 0xa1b23c4d || data.readUInt32BE(0) === 0xa1b23c4d;
  const u32 = (at) => (little ? data.readUInt32LE(at) : data.readUInt32BE(at));
  for (let at = 24; at + 16 <= data.length;) {
    const seconds = u32(at);
    const fraction = u32(at + 4);
    const captured = u32(at + 8);
    const length = u32(at + 12);
    const frame = data.subarray(at + 16, at + 16 + captured);
    at += 16 + captured;
    yield { time: seconds + fraction / (nano ? 1e9 : 1e6), frame, length };
  }
}

// Per RTP stream: { packets, bytes, sequence numbers, (time, timestamp, marker) of each packet }.
function rtpStreams(file, toAddress) {
  const want = toAddress.split('.').map(Number);
  const streams = new Map();
  for (const { time, frame, length } of packets(file)) {
    if (frame.length < 14 + 20 + 8 + 12 || frame.readUInt16BE(12) !== 0x0800) continue;
    const ip = frame.subarray(14);
    if (ip[9] !== 17 || want.some((byte, i) => ip[16 + i] !== byte)) continue;
    const udp = ip.subarray((ip[0] & 15) * 4);
    const rtp = udp.subarray(8);
    // RTP, not STUN, DTLS or RTCP (RTCP's packet types sit in 192..223 of the second byte).
    if (rtp.length < 12 || (rtp[0] & 0xc0) !== 0x80 || (rtp[1] >= 192 && rtp[1] <= 223)) continue;
    const ssrc = rtp.readUInt32BE(8);
    if (!streams.has(ssrc)) streams.set(ssrc, { ssrc, packets: [], bytes: 0 });
    const stream = streams.get(ssrc);
    const payloadBytes = length - 14 - (ip[0] & 15) * 4 - 8;
    stream.bytes += payloadBytes;
    stream.packets.push({ time, seq: rtp.readUInt16BE(2), ts: rtp.readUInt32BE(4), marker: (rtp[1] & 0x80) !== 0,
      size: payloadBytes });
  }
  return [...streams.values()];
}

function lossOf(stream) {
  let base = null;
  let last = null;
  let cycles = 0;
  const seen = new Set();
  for (const p of stream.packets) {
    if (last !== null && p.seq < last && last - p.seq > 0x8000) cycles += 0x10000;
    const extended = p.seq + cycles;
    last = p.seq;
    if (base === null) base = extended;
    seen.add(extended);
  }
  const expected = Math.max(...seen) - Math.min(...seen) + 1;
  return { expected, received: seen.size, lostPercent: (100 * (expected - seen.size)) / expected };
}

// Summary of what `toAddress` received; `windows` are [from, to] seconds after the first media packet.
export function analyse(file, toAddress, { windows = [] } = {}) {
  const streams = rtpStreams(file, toAddress).filter((s) => s.packets.length >= 20);
  const sameTs = (s) => s.packets.filter((p, i) => i > 0 && p.ts === s.packets[i - 1].ts).length / s.packets.length;
  const audio = streams
    .filter((s) => sameTs(s) < 0.05 && s.bytes / s.packets.length < 400)
    .sort((a, b) => b.packets.length - a.packets.length)[0];
  const others = streams.filter((s) => s !== audio);
  const video = others.filter((s) => s.packets.some((p) => p.marker)).sort((a, b) => b.bytes - a.bytes)[0];
  const all = streams.flatMap((s) => s.packets);
  if (!all.length) return null;
  const start = Math.min(...all.map((p) => p.time));
  const end = Math.max(...all.map((p) => p.time));
  const result = { seconds: end - start };
  if (video) {
    const frames = [];
    const done = new Set();
    for (const p of video.packets) {
      if (p.marker && !done.has(p.ts)) {
        done.add(p.ts);
        frames.push(p.time);
      }
    }
    const span = frames.length > 1 ? frames.at(-1) - frames[0] : 0;
    let freezes = 0;
    for (let i = 1; i < frames.length; i++) if (frames[i] - frames[i - 1] > 0.5) freezes++;
    result.video = { frames: frames.length, fps: span ? (frames.length - 1) / span : 0,
      freezesPerMinute: span ? (freezes * 60) / span : 0 };
    const videoBytes = (from, to) => others.flatMap((s) => s.packets)
      .filter((p) => p.time - start >= from && p.time - start < to).reduce((sum, p) => sum + p.size, 0);
    result.video.kbps = (videoBytes(0, Infinity) * 8) / 1000 / result.seconds;
    result.video.windowKbps = windows.map(([from, to]) => (videoBytes(from, to) * 8) / 1000 / (Math.min(to, result.seconds) - from));
  }
  if (audio) result.audio = lossOf(audio);
  return result;
}
