// One Chromium end of an audio bench call (bench/audio/run.sh), run inside its namespace, with
// its own browser process on the sound devices PULSE_SOURCE and PULSE_SINK name (not Chromium's
// fake devices: the delay of its real capture and playout is what is measured):
//   node browser_side.mjs caller|callee --work DIR --port PORT --tls DIR
// Publishes its invite in DIR, adds the other end's; the caller calls (audio) and hangs up once
// DIR/stop appears, the callee answers once. Writes DIR/browser-ROLE.connected when connected
// and DIR/browser-ROLE.json at the end (the call's outcome and the page's receive statistics).
import { existsSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
// Playwright as the browser tests install it (tests/e2e/browser/setup).
import { chromium } from '../../tests/e2e/browser/node_modules/playwright-core/index.mjs';
import { findChromium, openPeer, parseInvite, randomSeed, spkiHash, startPageServer } from '../../tests/e2e/browser/lib.mjs';

const { positionals, values } = parseArgs({
  allowPositionals: true,
  options: { work: { type: 'string' }, port: { type: 'string' }, tls: { type: 'string' } },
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
const profile = mkdtempSync(path.join(os.tmpdir(), 'tarvelo-bench-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: findChromium(), headless: true, chromiumSandbox: process.getuid?.() !== 0,
  // Playwright mutes a headless browser's sound; the loudspeaker is what is measured here.
  ignoreDefaultArgs: ['--mute-audio'],
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--use-fake-ui-for-media-stream',
    '--autoplay-policy=no-user-gesture-required',
    `--ignore-certificate-errors-spki-list=${spkiHash(path.join(values.tls, 'server.pem'))}`],
});
try {
  const peer = await openPeer(context, pages, { port: values.port, seed: randomSeed(), name: role });
  publish(`browser-${role}.invite`, peer.invite);
  await waitForFile(`browser-${other}.invite`, 30000);
  const them = parseInvite(readFileSync(file(`browser-${other}.invite`), 'utf8'));
  await peer.page.evaluate(([a, b]) => window.peer.addContact(a, b), [them.address, them.boxAddress]);
  publish(`browser-${role}.ready`, '');
  if (role === 'caller') {
    await waitForFile('browser-callee.ready', 30000);
    await peer.page.evaluate(([a]) => window.peer.placeCall(a, false), [them.address]);
  }
  await peer.page.waitForFunction(() => window.peer.call?.connectedAt || window.peer.call?.state === 'ended', undefined,
    { timeout: 60000, polling: 50 });
  publish(`browser-${role}.connected`, '');
  if (role === 'caller') {
    await waitForFile('stop', 600000);
    await peer.page.evaluate(() => window.peer.hangUp());
  } else {
    await peer.page.waitForFunction(() => window.peer.call.state === 'ended', undefined, { timeout: 600000, polling: 200 });
  }
  const result = await peer.page.evaluate(() => {
    const call = window.peer.summary();
    const s = call.finalStats ?? {};
    return { state: call.state, endReason: call.endReason, audioIn: s.audioIn, audioOut: s.audioOut };
  });
  writeFileSync(file(`browser-${role}.json`), JSON.stringify(result));
} finally {
  await context.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
  pages.close();
}
