// Call set-up between two Chromium pages through our signaling server: from the caller's
// placeCall to "connected" on the caller and on the callee, median over N calls. The pages
// speak the same handshake and packets as Tarvelo (tests/e2e/browser/peer.js).
//
//   node bench/calls/browser_setup.mjs --port PORT --tls SERVER_DATA/dev-tls [--runs N] [--video]
// (setup_through_server.sh runs it beside the Tarvelo calls, on the same server.)
import path from 'node:path';
import { parseArgs } from 'node:util';
import { launchBrowser, openPeer, randomSeed, startPageServer } from '../../tests/e2e/browser/lib.mjs';

const { values } = parseArgs({
  options: { port: { type: 'string' }, tls: { type: 'string' }, runs: { type: 'string', default: '7' },
    video: { type: 'boolean', default: false } },
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];

const pages = await startPageServer();
const browser = await launchBrowser({ serverCert: path.join(values.tls, 'server.pem') });
try {
  const caller = await openPeer(browser.context, pages, { port: values.port, seed: randomSeed(), name: 'caller' });
  const callee = await openPeer(browser.context, pages, { port: values.port, seed: randomSeed(), name: 'callee' });
  await caller.page.evaluate(([a, b]) => window.peer.addContact(a, b), [callee.address, callee.boxAddress]);
  await callee.page.evaluate(([a, b]) => window.peer.addContact(a, b), [caller.address, caller.boxAddress]);
  const callerTimes = [];
  const calleeTimes = [];
  for (let i = 0; i < Number(values.runs); i++) {
    await caller.page.evaluate(([a, v]) => window.peer.placeCall(a, v), [callee.address, values.video]);
    const connected = (page) => page.waitForFunction(() => window.peer.call?.connectedAt || window.peer.call?.state === 'ended',
      undefined, { timeout: 30000, polling: 10 });
    await Promise.all([connected(caller.page), connected(callee.page)]);
    const a = await caller.page.evaluate(() => window.peer.summary());
    const b = await callee.page.evaluate(() => window.peer.summary());
    if (!a.connectedAt || !b.connectedAt) throw new Error(`call ${i + 1} did not connect: ${a.endReason} / ${b.endReason}`);
    callerTimes.push(Math.round(a.connectedAt - a.placedAt));
    calleeTimes.push(Math.round(b.connectedAt - a.placedAt));
    await caller.page.evaluate(() => window.peer.hangUp());
    await callee.page.waitForFunction(() => window.peer.call.state === 'ended', undefined, { timeout: 10000 });
  }
  const kind = values.video ? 'video' : 'audio';
  console.log(`Chromium↔Chromium (${kind}) placeCall to connected through the server: caller median ${median(callerTimes)} ms`
    + ` (${callerTimes.join(' ')}), callee median ${median(calleeTimes)} ms (${calleeTimes.join(' ')}) over ${callerTimes.length} calls`);
} finally {
  await browser.close();
  pages.close();
}
