// A WebSocket client that is not ours (the `ws` package, as strict about the server's side of
// the protocol as any) against the server's port. It opens one connection per case, does what
// the case says, and prints one JSON line per case with what it saw; any protocol fault of the
// server shows as an error there.
// Usage: node ws_peer.mjs URL CA_FILE NODE_MODULES_DIR
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [url, caFile, modules] = process.argv.slice(2);
const WebSocket = createRequire(path.join(modules, 'noop.js'))('ws');
const ca = readFileSync(caFile);

function run(name, act) {
    return new Promise((resolve) => {
        const seen = { name, texts: [], pongs: [], errors: [] };
        // Offers compression too: a server that does not take it up must still be understood.
        // IPv4 as the server listens: where the hosts file names ::1 localhost too, Node tries
        // that first.
        const socket = new WebSocket(url, { ca, perMessageDeflate: true, family: 4 });
        const timer = setTimeout(() => {
            seen.errors.push('no close within 8 s');
            socket.terminate();
        }, 8000);
        socket.on('message', (data, binary) => {
            seen.texts.push(binary ? '<binary>' : data.toString());
            if (seen.texts.length === 1)
                act(socket, seen);
        });
        socket.on('pong', (data) => seen.pongs.push(data.toString()));
        socket.on('error', (error) => seen.errors.push(String(error.message)));
        socket.on('close', (code, reason) => {
            clearTimeout(timer);
            seen.code = code;
            seen.reason = reason.toString();
            seen.extensions = socket.extensions;
            resolve(seen);
        });
    });
}

const cases = {
    // A ping answered with its payload, then the client's own close with an application code,
    // which the server sends back.
    'ping then close': (socket) => {
        socket.ping('tarvelo');
        setTimeout(() => socket.close(4000, 'bye'), 300);
    },
    // A frame before login in three fragments, a ping between them: read as one message.
    'fragmented frame before login': (socket) => {
        socket.send('{"t":', { fin: false });
        socket.ping('between');
        socket.send('"ping",', { fin: false });
        socket.send('"id":"1"}', { fin: true });
    },
    'text that is not UTF-8': (socket) => socket.send(Buffer.from([0x7b, 0xff, 0x7d]), { binary: false }),
    'message over the limit before login': (socket) => socket.send('x'.repeat(5000)),
    'binary before login': (socket) => socket.send(Buffer.from([1, 2, 3])),
};

for (const [name, act] of Object.entries(cases))
    console.log(JSON.stringify(await run(name, act)));
