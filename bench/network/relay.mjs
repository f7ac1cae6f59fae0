// Carries the signaling connection between namespaces outside the impaired link, through a
// Unix socket (a path on the shared file system, so it crosses network namespaces):
//   node relay.mjs tcp-to-unix PORT SOCKET   inside a client namespace: 127.0.0.1:PORT -> SOCKET
//   node relay.mjs unix-to-tcp SOCKET PORT   beside the server: SOCKET -> 127.0.0.1:PORT
import net from 'node:net';
import { rmSync } from 'node:fs';

const [mode, a, b] = process.argv.slice(2);
const pipe = (connectTo) => (client) => {
  const upstream = net.connect(connectTo);
  client.pipe(upstream).pipe(client);
  const close = () => { client.destroy(); upstream.destroy(); };
  client.on('error', close);
  upstream.on('error', close);
  client.on('close', close);
  upstream.on('close', close);
};
if (mode === 'tcp-to-unix') {
  net.createServer(pipe({ path: b })).listen(Number(a), '127.0.0.1', () => console.log('relay ready'));
} else if (mode === 'unix-to-tcp') {
  rmSync(a, { force: true });
  net.createServer(pipe({ host: '127.0.0.1', port: Number(b) })).listen(a, () => console.log('relay ready'));
} else {
  console.error('usage: relay.mjs tcp-to-unix PORT SOCKET | unix-to-tcp SOCKET PORT');
  process.exit(2);
}
