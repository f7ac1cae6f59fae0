// The call peer of peer.js on werift, a WebRTC stack in TypeScript that is not libwebrtc: its
// peer connection instead of the browser's, a `ws` socket that trusts the development server's CA
// alone, and media from GStreamer's test sources, encoded (Opus, VP8) and packetised by
// a gst-launch-1.0 process each and handed to werift as RTP over loopback UDP. What arrives is
// counted per kind: packets, bytes, and for video whole frames and key frames.
import dgram from 'node:dgram';
import { readFileSync } from 'node:fs';
import { MediaStreamTrack, RTCPeerConnection } from 'werift';
import WebSocket from 'ws';
import { startProcess } from './lib.mjs';
import { Peer } from './peer.js';

// Sources a little different from Tarvelo's (another tone, another pattern), so neither side
// can pass on its own media. A key frame every second: this side has no encoder to ask for one.
const pipelines = {
  audio: 'audiotestsrc is-live=true freq=660 volume=0.3 ! audioconvert ! audioresample ! '
    + 'audio/x-raw,rate=48000,channels=1 ! opusenc bitrate=32000 ! rtpopuspay pt=111 mtu=1200',
  video: 'videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=360,framerate=30/1 ! '
    + 'vp8enc deadline=1 target-bitrate=600000 keyframe-max-dist=30 cpu-used=8 ! rtpvp8pay pt=96 mtu=1200',
};

// A VP8 payload descriptor (RFC 7741) and, at the start of a frame, whether it is a key frame.
function vp8FrameStart(payload) {
  if (payload.length < 1) return null;
  let at = 1;
  const first = payload[0];
  const start = (first & 0x10) !== 0 && (first & 0x0f) === 0;
  if (first & 0x80) {
    const extension = payload[at++];
    if (extension & 0x80) at += (payload[at] & 0x80) ? 2 : 1; // picture id
    if (extension & 0x40) at += 1; // TL0PICIDX
    if (extension & 0x30) at += 1; // TID / KEYIDX
  }
  if (!start || at >= payload.length) return null;
  return { keyFrame: (payload[at] & 0x01) === 0 };
}

export class WeriftPeer extends Peer {
  constructor({ serverCa }) {
    super();
    this.serverCa = readFileSync(serverCa);
    this.received = { audio: { packets: 0, bytes: 0 }, video: { packets: 0, bytes: 0, frames: 0, keyFrames: 0 } };
    this.sources = [];
  }

  openSocket(url) {
    return new WebSocket(url, { ca: this.serverCa });
  }

  newPeerConnection(config) {
    return new RTCPeerConnection(config);
  }

  // One werift track per kind, fed by its gst-launch-1.0 process.
  async capture(call) {
    const tracks = [];
    for (const kind of call.video ? ['audio', 'video'] : ['audio']) {
      const track = new MediaStreamTrack({ kind });
      const socket = dgram.createSocket('udp4');
      socket.on('message', (packet) => track.writeRtp(packet));
      await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
      const encoder = startProcess('gst-launch-1.0', ['-q', ...`${pipelines[kind]} ! udpsink host=127.0.0.1 port=${socket.address().port}`.split(' ')]);
      this.sources.push({ socket, encoder });
      tracks.push(track);
    }
    return { getTracks: () => tracks };
  }

  _addTracks(call) {
    for (const track of call.stream.getTracks()) call.pc.addTrack(track);
  }

  onTrack(call, event) {
    const { kind } = event.track;
    const counts = this.received[kind];
    if (!counts) return;
    event.track.onReceiveRtp.subscribe((rtp) => {
      counts.packets += 1;
      counts.bytes += rtp.payload.length;
      if (kind !== 'video') return;
      const frame = vp8FrameStart(rtp.payload);
      if (frame) {
        counts.frames += 1;
        if (frame.keyFrame) counts.keyFrames += 1;
      }
    });
  }

  stopMedia() {
    for (const { socket, encoder } of this.sources.splice(0)) {
      encoder.kill('SIGTERM');
      socket.close();
    }
  }
}
