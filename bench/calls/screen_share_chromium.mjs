// Chromium's getDisplayMedia sharing one window of the X display in DISPLAY (chosen by its
// title, no prompt), sent over a loopback RTCPeerConnection pair in one page: what its
// encoder sends over the last SECONDS of the run (RTP headers included), as screen_share.sh
// prints Tarvelo's, at the same 15 frames per second ceiling.
//
// The window is chosen by Chromium's own picker, which --auto-select-desktop-capture-source
// answers by title. Not --use-fake-ui-for-media-stream: that answers getDisplayMedia with the
// screen "screen:0:0", which the X11 screen capturer cannot select where XRandR numbers its
// monitors (Xvfb's is 370 or so), and the capture fails "NotReadableError: Could not start
// video source". The picker lists only windows with WM_STATE (what a window manager sets), so
// on a display without one the window needs it set by hand (screen_share.sh does).
//
//   node bench/calls/screen_share_chromium.mjs --title "screen pattern" [--seconds 10]
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { chromium } from '../../tests/e2e/browser/node_modules/playwright-core/index.mjs';
import { findChromium } from '../../tests/e2e/browser/lib.mjs';

const { values } = parseArgs({ options: { title: { type: 'string' }, seconds: { type: 'string', default: '10' } } });
const server = createServer((_, response) => response.end('<!doctype html><title>bench</title>'));
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const userDataDir = mkdtempSync(path.join(os.tmpdir(), 'tarvelo-chromium-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: findChromium(), headless: false,
  args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    `--auto-select-desktop-capture-source=${values.title}`,
    '--ozone-platform=x11', '--disable-features=WebRtcPipeWireCapturer'],
  chromiumSandbox: process.getuid?.() !== 0,
});
try {
  const page = context.pages()[0] ?? await context.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  const result = await page.evaluate(async (seconds) => {
    const stream = await navigator.mediaDevices.getDisplayMedia({ video: { frameRate: { max: 15 } } });
    const [track] = stream.getVideoTracks();
    const sender = new RTCPeerConnection();
    const receiver = new RTCPeerConnection();
    sender.onicecandidate = (e) => e.candidate && receiver.addIceCandidate(e.candidate);
    receiver.onicecandidate = (e) => e.candidate && sender.addIceCandidate(e.candidate);
    const transceiver = sender.addTransceiver(track, { direction: 'sendonly' });
    // VP8, as Tarvelo sends
    const vp8 = RTCRtpSender.getCapabilities('video').codecs.filter((c) => /VP8/.test(c.mimeType));
    transceiver.setCodecPreferences(vp8);
    await sender.setLocalDescription();
    await receiver.setRemoteDescription(sender.localDescription);
    await receiver.setLocalDescription();
    await sender.setRemoteDescription(receiver.localDescription);
    const outbound = async () => [...(await sender.getStats()).values()].find((s) => s.type === 'outbound-rtp');
    await new Promise((r) => setTimeout(r, 5000));
    const start = await outbound();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const end = await outbound();
    const span = (end.timestamp - start.timestamp) / 1000;
    return { contentHint: track.contentHint, settings: track.getSettings(),
      kbps: Math.round(((end.bytesSent + end.headerBytesSent - start.bytesSent - start.headerBytesSent) * 8) / span / 1000),
      fps: Math.round(((end.framesEncoded - start.framesEncoded) / span) * 10) / 10,
      width: end.frameWidth, height: end.frameHeight, encoder: end.encoderImplementation,
      // What its bandwidth estimate allowed, and what held the picture back if anything.
      targetKbps: Math.round((end.targetBitrate ?? 0) / 1000), limitation: end.qualityLimitationReason };
  }, Number(values.seconds));
  console.log(JSON.stringify({ chromium: result }));
} finally {
  await context.close().catch(() => {});
  rmSync(userDataDir, { recursive: true, force: true });
  server.close();
}
