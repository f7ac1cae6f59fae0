// Runs Debian's Chromium headless with pages of peer.html, for the end-to-end tests and the
// benches. The page and its crypto modules come from a small HTTP server on 127.0.0.1 (a
// loopback origin counts as secure, so the page may capture media). Chromium trusts the
// development signaling server's certificate by its public key alone
// (--ignore-certificate-errors-spki-list): no other certificate error is ignored.
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes, X509Certificate } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export function findChromium() {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    const candidate = path.join(dir, 'chromium');
    if (dir && existsSync(candidate)) return candidate;
  }
  throw new Error('chromium is not on PATH (scripts/install-deps installs it)');
}

// The base64 SHA-256 of the certificate's SubjectPublicKeyInfo: what Chromium's SPKI list takes.
export function spkiHash(pemFile) {
  const der = new X509Certificate(readFileSync(pemFile)).publicKey.export({ type: 'spki', format: 'der' });
  return createHash('sha256').update(der).digest('base64');
}

const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript' };

// Serves this directory: the page, its scripts and the installed crypto modules (an import
// without ".js", as some modules write them, is served the file with it).
export function startPageServer() {
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    let file = path.normalize(path.join(here, decodeURIComponent(url.pathname)));
    const allowed = file.startsWith(path.join(here, 'node_modules', '@noble') + path.sep)
      || ['peer.html', 'peer.js', 'protocol.js'].some((name) => file === path.join(here, name));
    if (allowed && !existsSync(file) && existsSync(`${file}.js`)) file = `${file}.js`;
    if (!allowed || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Chromium for call tests: fake camera and microphone, no prompts, nothing that reaches out.
export async function launchBrowser({ serverCert, extraArgs = [] }) {
  const userDataDir = mkdtempSync(path.join(os.tmpdir(), 'tarvelo-chromium-'));
  const args = [
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
    // The fake camera at 30 frames a second, as Tarvelo's test pattern.
    '--use-fake-device-for-media-stream=fps=30', '--use-fake-ui-for-media-stream',
    '--autoplay-policy=no-user-gesture-required',
    // No --disable-features here: it would replace Playwright's own list. Host candidates carry
    // real addresses anyway (a page allowed to capture media is not hidden behind mDNS names).
    `--ignore-certificate-errors-spki-list=${spkiHash(serverCert)}`,
    ...extraArgs,
  ];
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: findChromium(), headless: true, args,
    // playwright adds --no-sandbox itself only when asked; the sandbox cannot start as root.
    chromiumSandbox: process.getuid?.() !== 0,
  });
  const close = async () => {
    await context.close().catch(() => {});
    rmSync(userDataDir, { recursive: true, force: true });
  };
  return { context, close };
}

// A page with window.peer logged in to the server as the identity of `seed`.
export async function openPeer(context, pageServer, { port, seed, name }) {
  const page = await context.newPage();
  page.on('console', (message) => {
    if (message.type() === 'error') console.error(`[${name}] ${message.text()}`);
  });
  page.on('pageerror', (error) => console.error(`[${name}] ${error.message}`));
  await page.goto(`http://127.0.0.1:${pageServer.address().port}/peer.html`);
  await page.waitForFunction(() => window.peer !== undefined);
  await page.evaluate(([url, s, n]) => window.peer.login(url, s, n), [`wss://localhost:${port}/ws`, seed, name]);
  const identity = await page.evaluate(() => ({ address: window.peer.identity.address, boxAddress: window.peer.identity.boxAddress }));
  return { page, name, ...identity, invite: `tarvelo://add?s=${identity.address}&b=${identity.boxAddress}&n=${name}&v=1` };
}

// A call driver's case (the first argument, one of `cases`) and its options --port, --cli and
// --tls; an unknown case ends the driver with the list of the known ones.
export function driverArguments(cases) {
  const { positionals, values } = parseArgs({
    allowPositionals: true,
    options: { port: { type: 'string' }, cli: { type: 'string' }, tls: { type: 'string' } },
  });
  const scenario = positionals[0];
  if (!cases[scenario]) {
    console.error(`unknown case ${scenario}; one of ${Object.keys(cases).join(', ')}`);
    process.exit(2);
  }
  return { scenario, values };
}

export function randomSeed() {
  return randomBytes(32).toString('base64url');
}

// "tarvelo://add?s=..&b=..&n=..&v=1" -> { address, boxAddress }
export function parseInvite(uri) {
  const query = new URLSearchParams(uri.slice(uri.indexOf('?') + 1));
  return { address: query.get('s'), boxAddress: query.get('b') };
}

// Child processes that are ended, whatever happens, when the driver exits.
const children = new Set();
export function startProcess(command, args, { env } = {}) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  const collect = (chunk) => {
    child.output += chunk.toString();
  };
  child.stdout.on('data', collect);
  child.stderr.on('data', collect);
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  children.add(child);
  child.exited.then(() => children.delete(child));
  return child;
}

export function stopAll() {
  for (const child of children) child.kill('SIGTERM');
}
process.on('exit', stopAll);
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));

export async function waitForOutput(child, pattern, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (pattern.test(child.output)) return child.output.match(pattern);
    if (child.exitCode !== null) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`timed out waiting for ${pattern} in:\n${child.output}`);
}

export function run(command, args, env) {
  return execFileSync(command, args, { env: { ...process.env, ...env }, encoding: 'utf8' });
}
