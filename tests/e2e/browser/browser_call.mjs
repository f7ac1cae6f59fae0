// Calls between a Chromium page and tarvelo-cli through a real development server.
//
//   node browser_call.mjs CASE --port PORT --cli TARVELO_CLI --tls DIR
//
// CASE is one of:
//   browser-calls-video, browser-calls-audio   the page calls `tarvelo-cli answer`, the page hangs up
//   tarvelo-calls-video, tarvelo-calls-audio   `tarvelo-cli call [--video] --seconds` calls the page,
//                                              Tarvelo hangs up
//   echo                                       the page calls `tarvelo-cli echo` (audio) and must hear
//                                              its own tone back
//   ring-ends                                  calls that end before the answer, each way: cancel,
//                                              decline and the ring time-out reach the far end
//   camera-off                                 Tarvelo's camera goes off and on in a video call: the
//                                              page stops decoding pictures and is told, then
//                                              decodes them again; the page's camera off reaches
//                                              Tarvelo
// Both sides are checked: connected, the same safety code, media decoded, the hang-up seen.
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  driverArguments, launchBrowser, openPeer, parseInvite, randomSeed, run, startPageServer, startProcess, stopAll,
  waitForOutput,
} from './lib.mjs';

// Who calls, whether with video, and which tarvelo-cli command answers a browser's call.
const cases = {
  'browser-calls-video': { browserCalls: true, video: true, bot: 'answer' },
  'browser-calls-audio': { browserCalls: true, video: false, bot: 'answer' },
  'tarvelo-calls-video': { browserCalls: false, video: true },
  'tarvelo-calls-audio': { browserCalls: false, video: false },
  echo: { browserCalls: true, video: false, bot: 'echo' },
  'ring-ends': { ringEnds: true },
  'camera-off': { cameraOff: true },
};
const { scenario, values } = driverArguments(cases);
const env = { TARVELO_MEDIA: 'test' };
const cli = (...args) => run(values.cli, args, env);

const talkSeconds = 6;
const setupMs = 30000;

// What the page received: audio decoded with a level above silence, video frames decoded.
function checkBrowserMedia(stats, { video }) {
  assert.ok(stats?.audioIn, 'the browser got no inbound audio');
  assert.ok(stats.audioIn.packetsReceived > 50, `browser audio packets: ${stats.audioIn.packetsReceived}`);
  assert.ok(stats.audioIn.totalAudioEnergy > 0, `browser audio energy: ${stats.audioIn.totalAudioEnergy}`);
  if (video) {
    assert.ok(stats.videoIn, 'the browser got no inbound video');
    assert.ok(stats.videoIn.framesDecoded > 10, `browser video frames decoded: ${stats.videoIn.framesDecoded}`);
  }
  // Tarvelo's receiver reports on the browser's streams: a count of lost packets that adds up
  // (on this clean path none are lost; a session that miscounts says -1).
  assert.ok(stats.remoteIn.length > 0, 'no receiver report from Tarvelo');
  for (const report of stats.remoteIn) {
    assert.ok(report.packetsLost >= 0 && report.packetsLost < 50,
      `Tarvelo reports ${report.packetsLost} ${report.kind} packets lost`);
  }
}

// What tarvelo-cli prints at the end of a call: "RTP: отправлено N пакетов, получено N пакетов, N байт".
const rtpLine = /получено ([0-9]+) пакетов, ([0-9]+) байт/;
function checkTarveloReceived(match) {
  const packets = Number(match?.[1] ?? 0);
  assert.ok(packets > 100, `Tarvelo received ${packets} RTP packets`);
}

// How soon the far end must have seen a call end before the answer.
const farEndMs = 2000;

// Each way, a call that ends before the answer, checked on the side that did not end it: the
// page is the callee of Ctrl+C, of Tarvelo's ring time-out and of its own decline, and the
// caller of Tarvelo's decline and of its own hang-up.
async function ringEnds({ call, waitInPage, tarvelo, own }) {
  const timings = {};
  const lastCall = () => call(() => window.peer.summary());
  const ringingHere = () => waitInPage(() => window.peer.call?.state === 'ringing' && !window.peer.call.outgoingCall,
    undefined, setupMs);
  const endedHere = async (reason, what, since) => {
    await waitInPage(() => window.peer.call.state === 'ended', undefined, 15000);
    const summary = await lastCall();
    assert.equal(summary.endReason, reason, what);
    timings[what] = Math.round(summary.endedAt - since);
    return summary;
  };
  await call(() => { window.peer.autoAccept = false; });

  // Tarvelo calls and gives up (Ctrl+C): the page stops ringing.
  let caller = startProcess(values.cli, ['--profile', tarvelo, 'call', 'browser'], { env });
  await ringingHere();
  await waitForOutput(caller, /Состояние: звонит/, 10000);
  let since = await call(() => performance.timeOrigin + performance.now());
  caller.kill('SIGINT');
  await endedHere('hangUp', 'cancel reached the page', since);
  await caller.exited;
  assert.match(caller.output, /Итог: отменён/);

  // Tarvelo lets its call ring out (3 s): the page is told "noAnswer".
  caller = startProcess(values.cli, ['--profile', tarvelo, 'call', 'browser', '--ring-timeout', '3'], { env });
  await ringingHere();
  since = await call(() => window.peer.call.placedAt);
  await endedHere('noAnswer', 'the ring time-out reached the page', since);
  await caller.exited;
  assert.match(caller.output, /Итог: не ответил/);

  // The page declines: Tarvelo's call ends as declined.
  caller = startProcess(values.cli, ['--profile', tarvelo, 'call', 'browser'], { env });
  await ringingHere();
  await waitForOutput(caller, /Состояние: звонит/, 10000);
  const declinedAt = Date.now();
  await call(() => window.peer.decline());
  await waitForOutput(caller, /Состояние: завершён \(declined\)/, farEndMs + 3000);
  timings['decline reached Tarvelo'] = Date.now() - declinedAt;
  await caller.exited;
  assert.match(caller.output, /Итог: отклонён/);

  // The page calls a Tarvelo that declines: the page's call ends as declined.
  let bot = startProcess(values.cli, ['--profile', tarvelo, 'answer', '--decline'], { env });
  await waitForOutput(bot, /Ждём звонков/, 20000);
  await call((a) => window.peer.placeCall(a, false), own.address);
  since = await call(() => window.peer.call.placedAt);
  await endedHere('declined', 'decline reached the page', since);
  bot.kill('SIGTERM');
  await bot.exited;

  // The page calls a Tarvelo that lets it ring, then hangs up: Tarvelo stops ringing.
  bot = startProcess(values.cli, ['--profile', tarvelo, 'answer', '--ring', '60'], { env });
  await waitForOutput(bot, /Ждём звонков/, 20000);
  await call((a) => window.peer.placeCall(a, false), own.address);
  await waitForOutput(bot, /Состояние: звонит/, setupMs);
  const hungUpAt = Date.now();
  await call(() => window.peer.hangUp());
  await waitForOutput(bot, /Состояние: завершён \(hangUp\)/, farEndMs + 3000);
  timings['cancel reached Tarvelo'] = Date.now() - hungUpAt;
  console.log(JSON.stringify({ farEndMs: timings }));
  for (const [what, ms] of Object.entries(timings)) {
    // The ring time-out is measured from the page's ring, which began after Tarvelo's.
    const limit = what.startsWith('the ring time-out') ? 3000 + farEndMs : farEndMs;
    assert.ok(ms < limit, `${what}: ${ms} ms`);
  }
}

// Tarvelo calls the page with video and turns its camera off for 3 s: within a second the page
// decodes no more pictures and knows the camera is off; on again, pictures within a second.
async function cameraOff({ call, waitInPage, tarvelo }) {
  const caller = startProcess(values.cli, ['--profile', tarvelo, 'call', 'browser', '--video', '--seconds', '14',
    '--camera-off', '3'], { env });
  await waitInPage(() => window.peer.call?.state === 'connected', undefined, setupMs);
  // The page's own view, every 20 ms: pictures decoded so far and whether the peer said its camera is on.
  const samples = await call(async () => {
    const out = [];
    for (const end = performance.now() + 9000; performance.now() < end && window.peer.call.state !== 'ended';) {
      const stats = await window.peer.stats();
      out.push({ t: performance.now(), frames: stats.videoIn?.framesDecoded ?? 0, on: window.peer.call.peerCameraOn });
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return out;
  });
  await waitForOutput(caller, /Камера: включена/, 5000);
  const offAt = samples.findIndex((s) => !s.on);
  assert.ok(offAt > 0, `the page never heard the camera go off:\n${caller.output}`);
  const onAt = samples.findIndex((s, i) => i > offAt && s.on);
  assert.ok(onAt > offAt, 'the page never heard the camera come back');
  assert.ok(samples[offAt].frames > 10, `pictures before the camera went off: ${samples[offAt].frames}`);
  // The last picture of the off period, and the first after it.
  let lastOff = offAt;
  for (let i = offAt; i < onAt; ++i) if (samples[i].frames > samples[i - 1].frames) lastOff = i;
  const firstOn = samples.findIndex((s, i) => i > onAt && s.frames > samples[onAt].frames);
  const stoppedMs = Math.round(samples[lastOff].t - samples[offAt].t);
  const resumedMs = firstOn > 0 ? Math.round(samples[firstOn].t - samples[onAt].t) : null;
  console.log(JSON.stringify({ cameraOff: { stoppedMs, resumedMs, offForMs: Math.round(samples[onAt].t - samples[offAt].t) } }));
  assert.ok(stoppedMs < 1000, `pictures went on ${stoppedMs} ms after the camera went off`);
  assert.ok(resumedMs !== null && resumedMs < 1000, `pictures came back after ${resumedMs} ms`);
  // The other way: the page's camera off and on again reach Tarvelo.
  for (const on of [false, true]) {
    const line = new RegExp(`Камера собеседника: ${on ? 'включена' : 'выключена'}`);
    assert.doesNotMatch(caller.output, line, 'Tarvelo printed the camera state before it changed');
    const since = Date.now();
    await call((value) => window.peer.setCamera(value), on);
    await waitForOutput(caller, line, 3000);
    console.log(JSON.stringify({ pageCamera: on ? 'on' : 'off', reachedTarveloMs: Date.now() - since }));
  }
  await caller.exited;
}

function safetyCodeOf(output) {
  return output.match(/Код безопасности: ([0-9]{3} [0-9]{3})/)?.[1];
}

async function main() {
  const pages = await startPageServer();
  let peerPage;
  const browser = await launchBrowser({ serverCert: path.join(values.tls, 'server.pem') });
  try {
    const peer = await openPeer(browser.context, pages, { port: values.port, seed: randomSeed(), name: 'browser' });
    peerPage = peer.page;
    const tarvelo = scenario === 'echo' ? 'echo' : 'tarvelo';
    const own = parseInvite(cli('--profile', tarvelo, 'invite').trim());
    cli('--profile', tarvelo, 'add', peer.invite, '--name', 'browser');
    await peer.page.evaluate(([a, b]) => window.peer.addContact(a, b), [own.address, own.boxAddress]);
    const call = (fn, ...args) => peer.page.evaluate(fn, ...args);
    const waitInPage = (predicate, arg, ms) =>
      peer.page.waitForFunction(predicate, arg, { timeout: ms, polling: 100 }).catch(async () => {
        const log = await call(() => window.peer.log.join('\n'));
        throw new Error(`timed out in the page; its log:\n${log}`);
      });

    const { browserCalls, video, bot: botCommand, ringEnds: endsBeforeTheAnswer, cameraOff: cameraGoesOff } = cases[scenario];
    if (endsBeforeTheAnswer) {
      await ringEnds({ call, waitInPage, tarvelo, own });
    } else if (cameraGoesOff) {
      await cameraOff({ call, waitInPage, tarvelo });
    } else if (browserCalls) {
      const bot = startProcess(values.cli, ['--profile', tarvelo, botCommand,
        ...(botCommand === 'echo' ? ['--delay', '300'] : [])], { env });
      await waitForOutput(bot, /Ждём звонков/, 20000);
      await call(([a, v]) => window.peer.placeCall(a, v), [own.address, video]);
      await waitInPage(() => ['connected', 'ended'].includes(window.peer.call.state), undefined, setupMs);
      await waitForOutput(bot, /Состояние: разговор/, setupMs);
      let summary = await call(() => window.peer.summary());
      assert.equal(summary.state, 'connected', `the browser's call ended: ${summary.endReason}`);
      assert.equal(summary.safetyCode, safetyCodeOf(bot.output), 'safety codes differ');
      // The level of what arrives, every 50 ms: Chromium's fake microphone beeps, so its echo
      // comes and goes, where a test tone of the bot's own would stay level.
      const levels = await call(async (ms) => {
        const out = [];
        for (const end = performance.now() + ms; performance.now() < end; await new Promise((r) => setTimeout(r, 50))) {
          out.push((await window.peer.stats()).audioIn?.audioLevel ?? 0);
        }
        return out;
      }, talkSeconds * 1000);
      console.log(JSON.stringify({ levels: levels.map((l) => Math.round(l * 1000) / 1000) }));
      const stats = await call(() => window.peer.stats());
      await call(() => window.peer.hangUp());
      await waitForOutput(bot, /Состояние: завершён \(hangUp\)/, 10000);
      console.log(JSON.stringify({ browserStats: { audioIn: stats.audioIn, videoIn: stats.videoIn, remoteIn: stats.remoteIn } }));
      checkBrowserMedia(stats, { video });
      if (botCommand === 'echo') {
        // Heard back, the page's own beeps: loud peaks with near silence between them, not silence
        // and not a steady tone of the bot's own.
        const heard = levels.slice(levels.findIndex((l) => l > 0));
        const quiet = heard.filter((l) => l < 0.05).length / heard.length;
        assert.ok(Math.max(...heard) > 0.5 && quiet > 0.2, `the echo is not the page's beeps: ${levels.join(' ')}`);
      }
      checkTarveloReceived(await waitForOutput(bot, rtpLine, 5000));
      summary = await call(() => window.peer.summary());
      assert.equal(summary.endReason, 'hangUp');
    } else {
      const caller = startProcess(values.cli, ['--profile', tarvelo, 'call', 'browser', ...(video ? ['--video'] : []),
        '--seconds', String(talkSeconds)], { env });
      await waitInPage(() => window.peer.call && ['connected', 'ended'].includes(window.peer.call.state), undefined,
        setupMs);
      await waitForOutput(caller, /Состояние: (разговор|завершён)/, setupMs);
      let summary = await call(() => window.peer.summary());
      assert.equal(summary.state, 'connected', `the browser's call ended: ${summary.endReason}`);
      assert.match(caller.output, /Состояние: разговор/);
      assert.equal(summary.safetyCode, safetyCodeOf(caller.output), 'safety codes differ');
      assert.equal(summary.video, video, 'the offer carries the call kind');
      // Tarvelo hangs up after talking; the browser sees its "bye".
      await waitInPage(() => window.peer.call.state === 'ended', undefined, (talkSeconds + 15) * 1000);
      summary = await call(() => window.peer.summary());
      assert.equal(summary.endReason, 'hangUp');
      assert.equal(await caller.exited, 0, caller.output);
      checkTarveloReceived(caller.output.match(rtpLine));
      console.log(JSON.stringify({ browserStats: summary.finalStats && {
        audioIn: summary.finalStats.audioIn, videoIn: summary.finalStats.videoIn, remoteIn: summary.finalStats.remoteIn } }));
      checkBrowserMedia(summary.finalStats, { video });
    }
    console.log(`${scenario}: passed`);
  } catch (error) {
    // The two descriptions tell most of why media did not flow.
    const summary = await peerPage?.evaluate(() => window.peer.calls.at(-1) && window.peer.summary(window.peer.calls.at(-1)))
      .catch(() => null);
    const log = await peerPage?.evaluate(() => window.peer.log.join('\n')).catch(() => '');
    console.error(`the page's log:\n${log}`);
    if (summary) console.error(`browser's SDP:\n${summary.localSdp}\nTarvelo's SDP:\n${summary.remoteSdp}`);
    throw error;
  } finally {
    stopAll();
    await browser.close();
    pages.close();
  }
}

main().catch((error) => {
  console.error(error.stack ?? error);
  stopAll();
  process.exit(1);
});
