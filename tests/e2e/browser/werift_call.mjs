// Video calls between werift (a WebRTC stack that is not libwebrtc, see werift_peer.mjs) and
// tarvelo-cli through a real development server.
//
//   node werift_call.mjs CASE --port PORT --cli TARVELO_CLI --tls DIR
//
// CASE is one of:
//   werift-calls-video           werift calls `tarvelo-cli answer` with video, werift hangs up
//   tarvelo-calls-werift-video   `tarvelo-cli call --video --seconds` calls werift, Tarvelo hangs up
// Both sides are checked: connected, the same safety code, audio and video received each way,
// the hang-up seen.
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import path from 'node:path';
import { driverArguments, parseInvite, randomSeed, run, startProcess, stopAll, waitForOutput } from './lib.mjs';
import { WeriftPeer } from './werift_peer.mjs';

// The call protocol draws its randomness from Web Crypto, a global from Node 19 on; Debian 12's
// Node 18 has it only in node:crypto.
globalThis.crypto ??= webcrypto;

const cases = { 'werift-calls-video': { weriftCalls: true }, 'tarvelo-calls-werift-video': { weriftCalls: false } };
const { scenario, values } = driverArguments(cases);
const env = { TARVELO_MEDIA: 'test' };
const cli = (...args) => run(values.cli, args, env);
const talkSeconds = 6;
const setupMs = 30000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, predicate, ms, peer) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; werift's log:\n${peer.log.join('\n')}`);
    await sleep(100);
  }
}

// What werift received over `talkSeconds`: Tarvelo's voice and its picture, whole frames with key frames among them.
function checkWeriftReceived({ audio, video }) {
  assert.ok(audio.packets > 20 * talkSeconds, `werift got ${audio.packets} audio packets`);
  assert.ok(video.frames > 5 * talkSeconds, `werift got ${video.frames} video frames`);
  assert.ok(video.keyFrames > 0, 'werift got no video key frame');
}

// The end of a call in tarvelo-cli: "RTP: отправлено N пакетов, получено N пакетов, N байт"; with
// "видео: декодировано N кадров" where the call had video.
const rtpLine = /получено ([0-9]+) пакетов, ([0-9]+) байт/;
const decodedLine = /видео: декодировано ([0-9]+) кадров/;
function checkTarveloReceived(output) {
  const packets = Number(output.match(rtpLine)?.[1] ?? 0);
  assert.ok(packets > 100, `Tarvelo received ${packets} RTP packets`);
  const frames = Number(output.match(decodedLine)?.[1] ?? 0);
  assert.ok(frames > 5 * talkSeconds, `Tarvelo decoded ${frames} video frames of werift's`);
}

const safetyCodeOf = (output) => output.match(/Код безопасности: ([0-9]{3} [0-9]{3})/)?.[1];

async function main() {
  const peer = new WeriftPeer({ serverCa: path.join(values.tls, 'ca.pem') });
  try {
    await peer.login(`wss://localhost:${values.port}/ws`, randomSeed(), 'werift');
    const invite = `tarvelo://add?s=${peer.identity.address}&b=${peer.identity.boxAddress}&n=werift&v=1`;
    const own = parseInvite(cli('--profile', 'tarvelo', 'invite').trim());
    cli('--profile', 'tarvelo', 'add', invite, '--name', 'werift');
    peer.addContact(own.address, own.boxAddress);

    let tarvelo;
    if (cases[scenario].weriftCalls) {
      tarvelo = startProcess(values.cli, ['--profile', 'tarvelo', 'answer'], { env });
      await waitForOutput(tarvelo, /Ждём звонков/, 20000);
      await peer.placeCall(own.address, true);
    } else {
      tarvelo = startProcess(values.cli, ['--profile', 'tarvelo', 'call', 'werift', '--video', '--seconds',
        String(talkSeconds)], { env });
    }
    await waitFor('the call to connect', () => ['connected', 'ended'].includes(peer.call?.state), setupMs, peer);
    await waitForOutput(tarvelo, /Состояние: (разговор|завершён)/, setupMs);
    assert.equal(peer.call.state, 'connected', `werift's call ended: ${peer.call.endReason}`);
    assert.match(tarvelo.output, /Состояние: разговор/);
    assert.equal(peer.call.safetyCode, safetyCodeOf(tarvelo.output), 'safety codes differ');
    assert.equal(peer.call.video, true, 'the offer carries the call kind');

    if (cases[scenario].weriftCalls) {
      await sleep(talkSeconds * 1000);
      await peer.hangUp();
      await waitForOutput(tarvelo, /Состояние: завершён \(hangUp\)/, 10000);
      await waitForOutput(tarvelo, decodedLine, 5000);
    } else {
      await waitFor('Tarvelo to hang up', () => peer.call.state === 'ended', (talkSeconds + 15) * 1000, peer);
      assert.equal(peer.call.endReason, 'hangUp');
      assert.equal(await tarvelo.exited, 0, tarvelo.output);
    }
    console.log(JSON.stringify({ weriftReceived: peer.received }));
    console.log(tarvelo.output.split('\n').filter((line) => /^(RTP|видео|аудио):/.test(line)).join('\n'));
    checkWeriftReceived(peer.received);
    checkTarveloReceived(tarvelo.output);
    console.log(`${scenario}: passed`);
  } catch (error) {
    console.error(`werift's log:\n${peer.log.join('\n')}`);
    if (peer.call) console.error(`werift's SDP:\n${peer.call.localSdp}\nTarvelo's SDP:\n${peer.call.remoteSdp}`);
    throw error;
  } finally {
    peer.stopMedia();
    peer.ws?.close();
    clearInterval(peer.keepAlive);
    stopAll();
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(error.stack ?? error);
  stopAll();
  process.exit(1);
});
