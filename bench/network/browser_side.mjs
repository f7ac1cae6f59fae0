// One Chromium end of a bench call, run inside its namespace (its own browser process):
//   node browser_side.mjs caller|callee --work DIR --port PORT --tls DIR --seconds N
// Publishes its invite in DIR, adds the other end's, then calls (video, N seconds) or answers
// once. Writes DIR/browser-ROLE.connected when connected and DIR/browser-ROLE.json at the end:
// the times at which the remote video showed a new frame (requestVideoFrameCallback) and the
// final receive statistics.
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { launchBrowser, openPeer, parseInvite, randomSeed, startPageServer } from '../../tests/e2e/browser/lib.mjs';

const { positionals, values } = parseArgs({
  allowPositionals: true,
  options: { work: { type: 'string' }, port: { type: 'string' }, tls: { type: 'string' }, seconds: { type: 'string' } },
});
const role = positionals[0];
const other = role === 'caller' ? 'callee' : 'caller';
const file = (name) => path.join(values.work, name);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function waitForFile(name, ms) {
  for (const deadline = Date.now() + ms; Date.now() < deadline; await sleep(100)) if (existsSync(file(name))) return;
  throw new Error(`no ${name}`);
}
function publish(name, text) {
  writeFileSync(file(`${name}.tmp`), text);
  renameSync(file(`${name}.tmp`), file(name));
}

const pages = await startPageServer();
const browser = await launchBrowser({ serverCert: path.join(values.tls, 'server.pem') });
try {
  const peer = await openPeer(browser.context, pages, { port: values.port, seed: randomSeed(), name: role });
  publish(`browser-${role}.invite`, peer.invite);
  await waitForFile(`browser-${other}.invite`, 30000);
  const them = parseInvite(readFileSync(file(`browser-${other}.invite`), 'utf8'));
  await peer.page.evaluate(([a, b]) => window.peer.addContact(a, b), [them.address, them.boxAddress]);
  // Every frame the remote video shows, by the page's clock.
  await peer.page.evaluate(() => {
    window.frameTimes = [];
    const video = document.getElementById('remoteVideo');
    const onFrame = (now) => {
      window.frameTimes.push(now);
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  });
  publish(`browser-${role}.ready`, '');
  if (role === 'caller') {
    await waitForFile('browser-callee.ready', 30000);
    await peer.page.evaluate(([a]) => window.peer.placeCall(a, true), [them.address]);
  }
  await peer.page.waitForFunction(() => window.peer.call?.connectedAt || window.peer.call?.state === 'ended', undefined,
    { timeout: 60000, polling: 50 });
  publish(`browser-${role}.connected`, '');
  if (role === 'caller') {
    await sleep(Number(values.seconds) * 1000);
    await peer.page.evaluate(() => window.peer.hangUp());
  } else {
    await peer.page.waitForFunction(() => window.peer.call.state === 'ended', undefined,
      { timeout: (Number(values.seconds) + 60) * 1000, polling: 200 });
  }
  const result = await peer.page.evaluate(() => {
    const call = window.peer.summary();
    const s = call.finalStats ?? {};
    return { state: call.state, endReason: call.endReason, connectedAt: call.connectedAt, endedAt: call.endedAt,
      frameTimes: window.frameTimes, timeOrigin: performance.timeOrigin, audioIn: s.audioIn, videoIn: s.videoIn,
      pair: s.pair };
  });
  writeFileSync(file(`browser-${role}.json`), JSON.stringify(result));
} finally {
  await browser.close();
  pages.close();
}
