// Tarvelo's wire formats in JavaScript, written from the protocol description and not from our
// C++: identity from a seed, sealed envelopes, the numbered session packets of a call, the
// call handshake with its safety code, and the login text. Used by peer.js inside Chromium.
import { ed25519, x25519 } from '@noble/curves/ed25519.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';

const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder('utf-8', { fatal: true });

export class FormatError extends Error {}

export function randomBytes(n) {
  return crypto.getRandomValues(new Uint8Array(n));
}

export function concat(...parts) {
  const out = new Uint8Array(parts.reduce((sum, p) => sum + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// Unpadded base64url.
export function b64(bytes) {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function unb64(text) {
  if (!/^[A-Za-z0-9_-]*={0,2}$/.test(text)) throw new FormatError('Неверная запись base64url');
  const data = text.replace(/=+$/, '');
  if (data.length % 4 === 1) throw new FormatError('Неверная запись base64url');
  const padded = data.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (data.length % 4)) % 4);
  return Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
}

const hkdf32 = (ikm, salt, info) => hkdf(sha256, ikm, salt, utf8.encode(info), 32);
const digest = (sdp) => b64(sha256(utf8.encode(sdp)));

export class Identity {
  constructor(seed) {
    if (seed.length !== 32) throw new Error('seed личности должен быть ровно 32 байта');
    this.seed = seed;
    this.signPublic = ed25519.getPublicKey(seed);
    this.boxSecret = hkdf32(seed, new Uint8Array(0), 'tarvelo-box-v1');
    this.boxPublic = x25519.getPublicKey(this.boxSecret);
    this.address = b64(this.signPublic);
    this.boxAddress = b64(this.boxPublic);
  }

  sign(text) {
    return ed25519.sign(utf8.encode(text), this.seed);
  }

  // The "auth" frame that answers a "challenge".
  auth(challenge, now = Date.now()) {
    const field = (v) => (typeof v === 'string' ? v : v === undefined || v === null ? 'null' : JSON.stringify(v));
    const text = `tarvelo-auth-v1|${field(challenge.nonce)}|${now}|${field(challenge.origin)}`;
    return { t: 'auth', idSign: this.address, idBox: this.boxAddress, ts: now, sig: b64(this.sign(text)) };
  }
}

function verify(text, publicKey, signature) {
  try {
    return ed25519.verify(signature, utf8.encode(text), publicKey);
  } catch {
    return false;
  }
}

// XChaCha20-Poly1305 over compact JSON: header ‖ nonce ‖ ciphertext ‖ tag, as base64url.
export function seal(key, object, aad = new Uint8Array(0), header = new Uint8Array(0)) {
  const nonce = randomBytes(24);
  const sealed = xchacha20poly1305(key, nonce, aad).encrypt(utf8.encode(JSON.stringify(object)));
  return b64(concat(header, nonce, sealed));
}

export function open(key, text, aad = new Uint8Array(0), headerLength = 0) {
  const blob = unb64(text);
  if (blob.length < headerLength + 40) throw new FormatError('Конверт короче, чем служебные поля');
  const nonce = blob.subarray(headerLength, headerLength + 24);
  const plain = xchacha20poly1305(key, nonce, aad).decrypt(blob.subarray(headerLength + 24));
  const object = JSON.parse(fromUtf8.decode(plain));
  if (object === null || typeof object !== 'object' || Array.isArray(object))
    throw new FormatError('Внутри конверта не объект');
  return object;
}

const frameAad = (callId, n) => utf8.encode(`tarvelo-frame-v1|${callId}|${n}`);

export class SessionCipher {
  constructor(key, callId) {
    this.key = key;
    this.callId = callId;
    this.sent = 0;
    this.highestSeen = -1;
  }

  seal(type, payload = {}) {
    const n = this.sent++;
    const header = new Uint8Array([(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255]);
    return seal(this.key, { type, n, ...payload }, frameAad(this.callId, n), header);
  }

  open(text) {
    const blob = unb64(text);
    if (blob.length < 4) throw new FormatError('Пакет без номера');
    const n = ((blob[0] << 24) | (blob[1] << 16) | (blob[2] << 8) | blob[3]) >>> 0;
    if (n <= this.highestSeen) throw new FormatError('Повтор пакета: такой номер уже принимали');
    const packet = open(this.key, text, frameAad(this.callId, n), 4);
    if (packet.n !== n) throw new FormatError('Номер снаружи и внутри не совпал');
    this.highestSeen = n;
    return packet;
  }
}

export function safetyCode(safetyKey) {
  const number = ((safetyKey[0] << 24) | (safetyKey[1] << 16) | (safetyKey[2] << 8) | safetyKey[3]) >>> 0;
  const digits = String(number % 1000000).padStart(6, '0');
  return `${digits.slice(0, 3)} ${digits.slice(3)}`;
}

function session(callId, dh1, dh2, dh3, callerSign, calleeSign) {
  const sessionKey = hkdf32(concat(dh1, dh2, dh3), utf8.encode(callId), 'tarvelo-session-v1');
  const safetyKey = hkdf32(sessionKey, concat(callerSign, calleeSign), 'tarvelo-sas-v1');
  return { cipher: new SessionCipher(sessionKey, callId), safetyCode: safetyCode(safetyKey) };
}

function ephemeralKey(epk, message) {
  let bytes;
  try {
    bytes = unb64(epk);
  } catch {
    throw new FormatError(message);
  }
  if (bytes.length !== 32) throw new FormatError(message);
  return bytes;
}

const initKey = (shared, offerEphemeral) => hkdf32(shared, offerEphemeral, 'tarvelo-init-v1');

function str(object, name) {
  if (typeof object[name] !== 'string') throw new FormatError(`В сообщении нет поля ${name}`);
  return object[name];
}

// Caller: the sealed offer and what the answer will need. `callee` holds signPublic and boxPublic.
export function createOffer(callId, name, identity, callee, sdp, video) {
  const e = randomBytes(32);
  const E = x25519.getPublicKey(e);
  const key = initKey(x25519.getSharedSecret(e, callee.boxPublic), E);
  const context = `tarvelo-offer-v1|${callId}|${b64(E)}|${b64(callee.signPublic)}|${digest(sdp)}`;
  const offer = {
    v: 2, from: identity.address, fromBox: identity.boxAddress, name, callId, sdp, video,
    ts: Date.now(), sig: b64(identity.sign(context)),
  };
  return { callId, e, E, epk: b64(E), cipherText: seal(key, offer) };
}

// Callee: opens and verifies an offer.
export function openOffer(cipherText, epk, identity) {
  const E = ephemeralKey(epk, 'Эфемерный ключ не 32 байта');
  const offer = open(initKey(x25519.getSharedSecret(identity.boxSecret, E), E), cipherText);
  const from = { signPublic: unb64(str(offer, 'from')), boxPublic: unb64(str(offer, 'fromBox')) };
  const callId = str(offer, 'callId');
  const sdp = str(offer, 'sdp');
  const context = `tarvelo-offer-v1|${callId}|${b64(E)}|${identity.address}|${digest(sdp)}`;
  if (!verify(context, from.signPublic, unb64(str(offer, 'sig'))))
    throw new FormatError('Подпись звонящего не сошлась — звонок отклонён');
  if (offer.video !== undefined && typeof offer.video !== 'boolean') throw new FormatError('В сообщении нет поля video');
  if (offer.name !== undefined && typeof offer.name !== 'string') throw new FormatError('В сообщении нет поля name');
  if (from.boxPublic.length !== 32) throw new FormatError('Ключ собеседника не 32 байта');
  // "v" 2 and later: the caller reads a refusal before the answer.
  const version = Number.isInteger(offer.v) ? offer.v : 1;
  return { from, callId, sdp, video: offer.video === true, E, epk: b64(E), version };
}

// Callee: the sealed answer (packet 0 of the session), its epk and the call's secrets.
export function createAnswer(invite, identity, sdp) {
  const f = randomBytes(32);
  const F = x25519.getPublicKey(f);
  const secrets = session(
    invite.callId,
    x25519.getSharedSecret(f, invite.E),
    x25519.getSharedSecret(identity.boxSecret, invite.E),
    x25519.getSharedSecret(f, invite.from.boxPublic),
    invite.from.signPublic,
    identity.signPublic,
  );
  const context = `tarvelo-answer-v1|${invite.callId}|${b64(F)}|${b64(invite.E)}|${b64(invite.from.signPublic)}|${digest(sdp)}`;
  const cipherText = secrets.cipher.seal('answer', { sdp, sig: b64(identity.sign(context)), ts: Date.now() });
  return { cipherText, epk: b64(F), secrets };
}

// Caller: opens the reply to our offer; { busy: true } for a busy reply, { bye: reason } for a
// refusal before the answer.
export function acceptAnswer(cipherText, epk, identity, callee, outgoing) {
  const F = ephemeralKey(epk, 'Эфемерный ключ ответа не 32 байта');
  const secrets = session(
    outgoing.callId,
    x25519.getSharedSecret(outgoing.e, F),
    x25519.getSharedSecret(outgoing.e, callee.boxPublic),
    x25519.getSharedSecret(identity.boxSecret, F),
    identity.signPublic,
    callee.signPublic,
  );
  const packet = secrets.cipher.open(cipherText);
  if (packet.type === 'busy') return { busy: true };
  if (packet.type === 'bye') return { bye: typeof packet.reason === 'string' ? packet.reason : '' };
  if (packet.type !== 'answer') throw new FormatError('Ожидался answer');
  const sdp = str(packet, 'sdp');
  const context = `tarvelo-answer-v1|${outgoing.callId}|${b64(F)}|${outgoing.epk}|${identity.address}|${digest(sdp)}`;
  if (!verify(context, callee.signPublic, unb64(str(packet, 'sig'))))
    throw new FormatError('Подпись отвечающего не сошлась — звонок прерван');
  return { sdp, secrets };
}

// Callee: a reply that ends the call unanswered: "busy", or a "bye" with the reason ("declined",
// "noAnswer") under the session cipher of an answer that is never sent.
export function refuse(invite, identity, reason) {
  const built = createAnswer(invite, identity, '');
  const cipherText = reason === 'busy' ? built.secrets.cipher.seal('busy') : built.secrets.cipher.seal('bye', { reason });
  return { cipherText, epk: built.epk };
}

// A ringing call's end for the callee's devices, sent as kind "session" with the offer's epk:
// sealed under the offer's exchange DH(e, callee box key) with its own label, signed by whoever
// ends it (the caller, or a device of the callee's identity).
const ringEndLabel = 'tarvelo-ring-end-v1';
const ringEndKey = (shared, E) => hkdf32(shared, E, ringEndLabel);
const ringEndContext = (callId, E, signer, reason) => `${ringEndLabel}|${callId}|${b64(E)}|${b64(signer)}|${reason}`;

function sealRingEnd(key, callId, E, identity, reason) {
  const sig = b64(identity.sign(ringEndContext(callId, E, identity.signPublic, reason)));
  return seal(key, { type: 'ring-end', callId, reason, ts: Date.now(), sig }, utf8.encode(`${ringEndLabel}|${callId}`));
}

// Caller: "hangUp" or "noAnswer".
export function createRingEnd(outgoing, identity, callee, reason) {
  const key = ringEndKey(x25519.getSharedSecret(outgoing.e, callee.boxPublic), outgoing.E);
  return sealRingEnd(key, outgoing.callId, outgoing.E, identity, reason);
}

// One callee device to the identity's others: "answered" or "declined".
export function createDeviceRingEnd(invite, identity, reason) {
  const key = ringEndKey(x25519.getSharedSecret(identity.boxSecret, invite.E), invite.E);
  return sealRingEnd(key, invite.callId, invite.E, identity, reason);
}

// Callee: the reason of a ring end of the invite's call signed by `signer` (a signing key).
export function openRingEnd(cipherText, invite, identity, signer) {
  const key = ringEndKey(x25519.getSharedSecret(identity.boxSecret, invite.E), invite.E);
  const object = open(key, cipherText, utf8.encode(`${ringEndLabel}|${invite.callId}`));
  if (object.type !== 'ring-end' || object.callId !== invite.callId) throw new FormatError('Конец вызова не для этого звонка');
  const reason = str(object, 'reason');
  if (!verify(ringEndContext(invite.callId, invite.E, signer, reason), signer, unb64(str(object, 'sig'))))
    throw new FormatError('Подпись конца вызова не сошлась');
  return reason;
}
