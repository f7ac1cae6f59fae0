// A Tarvelo call peer inside a browser: logs in to the signaling server over its WebSocket,
// places and answers calls with the handshake and session packets of protocol.js, and runs the
// media on the browser's own RTCPeerConnection. The test driver reaches it as window.peer.
// Another WebRTC stack takes the same class in Node (werift_peer.mjs), with its own peer
// connection, socket and media in place of the browser's (the methods marked "the browser's").
import * as P from './protocol.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Milliseconds on one clock for every page of the browser (performance.now() starts per page).
const now = () => performance.timeOrigin + performance.now();

export class Peer {
  constructor() {
    this.contacts = new Map(); // address -> { signPublic, boxPublic }
    this.log = [];
    this.autoAccept = true;
    this.ringTimeoutMs = 60000; // a call that rings this long unanswered ends, on either side
    this.pendingAcks = new Map();
    this.call = null;
    this.calls = []; // every call of this page, the current one last
  }

  _note(text) {
    this.log.push(`${(performance.now() / 1000).toFixed(3)} ${text}`);
  }

  // Logs in; resolves with the "ready" frame.
  login(url, seedB64, name) {
    this.identity = new P.Identity(P.unb64(seedB64));
    this.name = name;
    return new Promise((resolve, reject) => {
      const ws = this.openSocket(url);
      this.ws = ws;
      ws.onerror = () => reject(new Error(`WebSocket ${url} failed`));
      ws.onclose = (event) => this._note(`signaling closed ${event.code} ${event.reason}`);
      ws.onmessage = (event) => {
        const frame = JSON.parse(event.data);
        if (frame.t === 'challenge') {
          ws.send(JSON.stringify(this.identity.auth(frame)));
        } else if (frame.t === 'ready') {
          this.iceServers = (Array.isArray(frame.iceServers) ? frame.iceServers : []).filter((s) => s && s.urls);
          this.keepAlive = setInterval(() => ws.send('{"t":"ping"}'), 30000);
          resolve(frame);
        } else if (frame.t === 'ack') {
          this.pendingAcks.get(frame.id)?.(frame.delivery);
          this.pendingAcks.delete(frame.id);
        } else if (frame.t === 'envelope') {
          this._onEnvelope(frame).catch((error) => this._note(`envelope failed: ${error.message}`));
        }
      };
    });
  }

  // The browser's: its WebSocket, its RTCPeerConnection, its fake camera and microphone, and
  // the page's elements for what arrives.
  openSocket(url) {
    return new WebSocket(url);
  }

  newPeerConnection(config) {
    return new RTCPeerConnection(config);
  }

  async capture(call) {
    const audio = { echoCancellation: true, noiseSuppression: true, autoGainControl: true };
    const video = call.video ? { facingMode: 'user', width: { ideal: 1280 }, height: { ideal: 720 } } : false;
    return navigator.mediaDevices.getUserMedia({ audio, video });
  }

  onTrack(call, event) {
    const stream = event.streams[0];
    if (!stream) return;
    const element = document.getElementById(event.track.kind === 'video' ? 'remoteVideo' : 'remoteAudio');
    element.srcObject = stream;
    element.play().catch(() => {});
  }

  addContact(address, boxAddress) {
    this.contacts.set(address, { signPublic: P.unb64(address), boxPublic: P.unb64(boxAddress) });
  }

  // Sends one envelope; resolves with the delivery ("online", "pushed", ... or "timeout").
  send(to, kind, ct, epk, timeoutMs = 10000) {
    const id = P.b64(P.randomBytes(9));
    const frame = { t: 'envelope', id, to, kind, ct };
    if (epk) frame.epk = epk;
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.pendingAcks.delete(id);
        resolve('timeout');
      }, timeoutMs);
      this.pendingAcks.set(id, (delivery) => {
        clearTimeout(timer);
        resolve(delivery);
      });
      this.ws.send(JSON.stringify(frame));
    });
  }

  _newCall(fields) {
    const call = {
      state: 'new', states: [], safetyCode: null, endReason: null, placedAt: now(),
      connectedAt: null, endedAt: null, cipher: null, pc: null, early: [], outgoing: [], flushing: false,
      ...fields,
    };
    call.peerCameraOn = call.video === true;
    this.call = call;
    this.calls.push(call);
    return call;
  }

  _setState(call, state) {
    if (call.state === 'ended') return;
    call.state = state;
    call.states.push(state);
    this._note(`call ${state}`);
  }

  async _startMedia(call) {
    // The browser's defaults otherwise (bundle policy "balanced"), as a web app would leave them.
    const pc = this.newPeerConnection({ iceServers: this.iceServers });
    call.pc = pc;
    pc.onicecandidate = (event) => {
      if (!event.candidate || !event.candidate.candidate) return;
      call.outgoing.push({
        candidate: event.candidate.candidate, sdpMid: event.candidate.sdpMid, sdpMLineIndex: event.candidate.sdpMLineIndex,
      });
      this._flush(call);
    };
    pc.onconnectionstatechange = () => {
      this._note(`pc ${pc.connectionState}`);
      if (pc.connectionState === 'connected') {
        if (call.connectedAt === null) call.connectedAt = now();
        this._setState(call, 'connected');
      } else if (pc.connectionState === 'failed' && call.connectedAt === null) {
        this._end(call, 'failed', false);
      }
    };
    pc.ontrack = (event) => this.onTrack(call, event);
    call.stream = await this.capture(call);
    return pc;
  }

  _addTracks(call) {
    for (const track of call.stream.getTracks()) call.pc.addTrack(track, call.stream);
  }

  async _sendPacket(call, type, payload = {}, timeoutMs = 10000) {
    return this.send(call.peerAddress, 'session', call.cipher.seal(type, payload), undefined, timeoutMs);
  }

  async _flush(call) {
    if (!call.cipher || call.flushing || call !== this.call || call.state === 'ended') return;
    call.flushing = true;
    try {
      while (call.outgoing.length && call.state !== 'ended') {
        const batch = call.outgoing.splice(0);
        for (const candidate of batch) await this._sendPacket(call, 'ice', candidate);
      }
    } finally {
      call.flushing = false;
    }
  }

  async _drain(call) {
    for (const candidate of call.early.splice(0)) await this._addCandidate(call, candidate);
    await this._flush(call);
  }

  async _addCandidate(call, c) {
    try {
      await call.pc.addIceCandidate({ candidate: c.candidate ?? '', sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex });
    } catch (error) {
      this._note(`candidate refused: ${error.message}: ${JSON.stringify(c)}`);
    }
  }

  // Places a call to a contact; resolves once the offer was delivered (or the call ended).
  async placeCall(address, video) {
    const callee = this.contacts.get(address);
    if (!callee) throw new Error('not a contact');
    const call = this._newCall({ outgoingCall: true, peerAddress: address, video, callId: P.b64(P.randomBytes(16)) });
    this._setState(call, 'dialing');
    try {
      const pc = await this._startMedia(call);
      this._addTracks(call);
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      call.localSdp = offer.sdp;
      call.pending = P.createOffer(call.callId, this.name, this.identity, callee, offer.sdp, video);
      const delivery = await this.send(address, 'offer', call.pending.cipherText, call.pending.epk);
      if (delivery !== 'online' && delivery !== 'pushed') return this._end(call, 'unreachable', false);
      if (call.state === 'dialing') {
        this._setState(call, 'ringing');
        this._ringOut(call);
      }
    } catch (error) {
      this._note(`placeCall failed: ${error.message}`);
      await this._end(call, 'failed', false);
    }
  }

  // Ends a call that still rings after the ring time-out, telling the other side.
  _ringOut(call) {
    setTimeout(() => {
      if (call.state === 'ringing') this._end(call, 'noAnswer', true);
    }, this.ringTimeoutMs);
  }

  // The end of an incoming call that has not connected, from its caller or another device of
  // this identity: it carries the offer's epk.
  _isRingEnd(call, frame) {
    return !call.outgoingCall && call.connectedAt === null && call.invite && frame.epk === call.invite.epk
      && (frame.from === call.peerAddress || frame.from === this.identity.address);
  }

  async _onRingEnd(call, frame) {
    const fromCaller = frame.from === call.peerAddress;
    const signer = fromCaller ? call.invite.from.signPublic : this.identity.signPublic;
    const reason = P.openRingEnd(frame.ct, call.invite, this.identity, signer);
    const fromOtherDevice = frame.from === this.identity.address && (reason === 'answered' || reason === 'declined');
    this._note(`ring end: ${reason}${fromOtherDevice ? ' (another device)' : ''}`);
    if (fromOtherDevice) {
      if (call.state === 'ringing') await this._end(call, reason === 'answered' ? 'answeredElsewhere' : 'declinedElsewhere', false);
    } else if (fromCaller) {
      await this._end(call, reason === 'noAnswer' ? 'noAnswer' : 'hangUp', false);
    }
  }

  async _onEnvelope(frame) {
    if (frame.kind === 'offer') return this._onOffer(frame);
    const call = this.call;
    if (!call || call.state === 'ended') return;
    if (this._isRingEnd(call, frame)) {
      try {
        return await this._onRingEnd(call, frame);
      } catch (error) {
        this._note(`ring end refused: ${error.message}`);
        if (error instanceof P.FormatError && frame.from === call.peerAddress) await this._end(call, 'badSignature', false);
        return;
      }
    }
    if (frame.from !== call.peerAddress) return;
    try {
      if (call.outgoingCall && !call.cipher && frame.epk) return await this._onAnswer(call, frame);
      if (!call.cipher) return;
      await this._onPacket(call, call.cipher.open(frame.ct));
    } catch (error) {
      this._note(`packet failed: ${error.message}`);
      if (error instanceof P.FormatError) await this._end(call, 'badSignature', false);
      else throw error;
    }
  }

  async _onOffer(frame) {
    if (!frame.epk) return;
    const invite = P.openOffer(frame.ct, frame.epk, this.identity);
    if (P.b64(invite.from.signPublic) !== frame.from) return;
    if (this.call && this.call.state !== 'ended') {
      const busy = P.createAnswer(invite, this.identity, '');
      await this.send(frame.from, 'session', busy.secrets.cipher.seal('busy'), busy.epk);
      return;
    }
    const call = this._newCall({
      outgoingCall: false, peerAddress: frame.from, video: invite.video, callId: invite.callId, invite,
      remoteSdp: invite.sdp,
    });
    this._setState(call, 'ringing');
    if (this.autoAccept) await this.accept();
    else this._ringOut(call);
  }

  async accept() {
    const call = this.call;
    if (!call || call.state !== 'ringing' || !call.invite) return;
    this._setState(call, 'connecting');
    try {
      const pc = await this._startMedia(call);
      await pc.setRemoteDescription({ type: 'offer', sdp: call.invite.sdp });
      this._addTracks(call);
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      call.localSdp = answer.sdp;
      const built = P.createAnswer(call.invite, this.identity, answer.sdp);
      call.cipher = built.secrets.cipher;
      call.safetyCode = built.secrets.safetyCode;
      await this.send(call.peerAddress, 'session', built.cipherText, built.epk);
      // Other devices of this identity that ring for the same offer stop.
      const others = this._tellOtherDevices(call, 'answered');
      await this._drain(call);
      await others;
    } catch (error) {
      this._note(`accept failed: ${error.message}`);
      await this._end(call, 'failed', false);
    }
  }

  async _onAnswer(call, frame) {
    if (!call.pending) return;
    this._setState(call, 'connecting');
    const reply = P.acceptAnswer(frame.ct, frame.epk, this.identity, this.contacts.get(call.peerAddress), call.pending);
    if (reply.busy) return this._end(call, 'busy', false);
    if (reply.bye !== undefined) return this._end(call, reply.bye === 'noAnswer' ? 'noAnswer' : 'declined', false);
    call.cipher = reply.secrets.cipher;
    call.safetyCode = reply.secrets.safetyCode;
    call.remoteSdp = reply.sdp;
    try {
      await call.pc.setRemoteDescription({ type: 'answer', sdp: reply.sdp });
    } catch (error) {
      this._note(`answer refused: ${error.message}`);
      return this._end(call, 'failed', true);
    }
    await this._drain(call);
  }

  async _onPacket(call, packet) {
    switch (packet.type) {
      case 'ice': {
        const candidate = { candidate: packet.candidate, sdpMid: packet.sdpMid, sdpMLineIndex: packet.sdpMLineIndex };
        if (!call.pc || !call.pc.remoteDescription) call.early.push(candidate);
        else await this._addCandidate(call, candidate);
        break;
      }
      case 'reoffer':
        if (typeof packet.sdp !== 'string') break;
        this._setState(call, 'reconnecting');
        await call.pc.setRemoteDescription({ type: 'offer', sdp: packet.sdp });
        await call.pc.setLocalDescription(await call.pc.createAnswer());
        await this._sendPacket(call, 'reanswer', { sdp: call.pc.localDescription.sdp });
        break;
      case 'reanswer':
        if (typeof packet.sdp === 'string') await call.pc.setRemoteDescription({ type: 'answer', sdp: packet.sdp });
        break;
      case 'bye': {
        const reason = packet.reason === 'declined' || packet.reason === 'noAnswer' ? packet.reason : 'hangUp';
        await this._end(call, reason, false);
        break;
      }
      case 'busy':
        await this._end(call, 'busy', false);
        break;
      case 'camera':
        // The peer's camera went off or on: no picture comes meanwhile.
        if (typeof packet.on === 'boolean') {
          call.peerCameraOn = packet.on;
          this._note(`peer camera ${packet.on ? 'on' : 'off'}`);
        }
        break;
      default:
        break;
    }
  }

  async hangUp() {
    if (this.call) await this._end(this.call, 'hangUp', true);
  }

  // Turns the page's camera off or on, and tells the peer (a disabled track sends black frames).
  async setCamera(on) {
    const call = this.call;
    if (!call || !call.video || !call.stream) return;
    for (const track of call.stream.getVideoTracks()) track.enabled = on;
    if (call.cipher) await this._sendPacket(call, 'camera', { on });
  }

  async decline() {
    if (this.call) await this._end(this.call, 'declined', true);
  }

  _tellOtherDevices(call, reason) {
    const ringEnd = P.createDeviceRingEnd(call.invite, this.identity, reason);
    return this.send(this.identity.address, 'session', ringEnd, call.invite.epk, 3000);
  }

  // Before the session: the caller tells the callee's devices; the callee tells a caller whose
  // offer says it reads refusals, and its own other devices of a decline.
  async _tellUnanswered(call, reason) {
    if (call.outgoingCall) {
      if (!call.pending) return;
      const ringEnd = P.createRingEnd(call.pending, this.identity, this.contacts.get(call.peerAddress),
        reason === 'noAnswer' ? 'noAnswer' : 'hangUp');
      await this.send(call.peerAddress, 'session', ringEnd, call.pending.epk, 3000);
      return;
    }
    if (!call.invite) return;
    const refused = reason !== 'noAnswer';
    const others = refused ? this._tellOtherDevices(call, 'declined') : null;
    if (call.invite.version >= 2) {
      const refusal = P.refuse(call.invite, this.identity, refused ? 'declined' : 'noAnswer');
      await this.send(call.peerAddress, 'session', refusal.cipherText, refusal.epk, 3000);
    }
    await others;
  }

  async _end(call, reason, notifyPeer) {
    if (call.state === 'ended') return;
    if (notifyPeer && call.cipher) {
      await this._sendPacket(call, 'bye', { reason }, 3000).catch(() => {});
    } else if (notifyPeer) {
      await this._tellUnanswered(call, reason).catch((error) => this._note(`could not tell the end: ${error.message}`));
    }
    call.finalStats = await this.stats(call).catch(() => null);
    call.endReason = reason;
    call.endedAt = now();
    this._setState(call, 'ended');
    call.stream?.getTracks().forEach((track) => track.stop());
    call.pc?.close();
  }

  // What the test checks, for the current (or given) call.
  async stats(call = this.call) {
    if (!call) return null;
    const out = { audioIn: null, videoIn: null, audioOut: null, videoOut: null, pair: null, remoteIn: [] };
    if (call.pc && call.pc.connectionState !== 'closed') {
      const report = await call.pc.getStats();
      report.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'audio') out.audioIn = s;
        if (s.type === 'inbound-rtp' && s.kind === 'video') out.videoIn = s;
        if (s.type === 'outbound-rtp' && s.kind === 'audio') out.audioOut = s;
        if (s.type === 'outbound-rtp' && s.kind === 'video') out.videoOut = s;
        if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') out.pair = s;
        // What the far end's receiver reports say of our streams.
        if (s.type === 'remote-inbound-rtp') out.remoteIn.push(s);
      });
    }
    return out;
  }

  summary(call = this.call) {
    if (!call) return null;
    const { state, states, safetyCode, endReason, placedAt, connectedAt, endedAt, callId, video, localSdp, remoteSdp,
      peerCameraOn } = call;
    return { state, states, safetyCode, endReason, placedAt, connectedAt, endedAt, callId, video, localSdp, remoteSdp,
      peerCameraOn,
      finalStats: call.finalStats ?? null };
  }

  async waitFor(predicate, timeoutMs) {
    const deadline = performance.now() + timeoutMs;
    while (!predicate(this) && performance.now() < deadline) await sleep(50);
    return predicate(this);
  }
}

if (typeof window !== 'undefined') window.peer = new Peer();
