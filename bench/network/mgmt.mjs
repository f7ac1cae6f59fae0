// Sends one command to a running wirefilter's management socket and prints its answer:
//   node mgmt.mjs SOCKET bandwidth 62500
import net from 'node:net';

const [socket, ...command] = process.argv.slice(2);
const connection = net.connect(socket);
let answer = '';
connection.on('data', (data) => {
  answer += data;
  // The banner ends in a prompt; the command's answer ends in a status line and the next prompt.
  if (answer.includes('VDEwf$') && !connection.sent) {
    connection.sent = true;
    connection.write(`${command.join(' ')}\n`);
  } else if (/\n(1000|[0-9]{4}) [^\n]*\n/.test(answer.slice(answer.indexOf(command[0])))) {
    connection.end();
  }
});
connection.on('close', () => {
  const ok = /1000 Success/.test(answer);
  if (!ok) console.error(`wirefilter: ${command.join(' ')}: ${answer.trim()}`);
  process.exitCode = ok ? 0 : 1;
});
connection.on('error', (error) => {
  console.error(`wirefilter management: ${error.message}`);
  process.exitCode = 1;
});
setTimeout(() => connection.destroy(), 5000).unref();
