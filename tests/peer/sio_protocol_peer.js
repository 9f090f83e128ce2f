// A real socket.io server for the Socket.IO client's protocol tests.
// Options: --port N, --ping-interval MS, --ping-timeout MS, --refuse (the default namespace
// refuses every client), --silent (the default namespace never answers a connect).
// Each client is greeted with "welcome" {apikey, count}. Events sent by a client are echoed
// back as "echo" with the same arguments, except "control", whose first argument says what to do:
//   {action: "emit", event, args}     emit `event` with `args` to every client
//   {action: "sequence", event, count} emit `event` with 0..count-1 to the sender, in order
//   {action: "close-all"}             close every client's transport
//   {action: "kick"}                  make the server leave the namespace of every client
//   {action: "stop-pings"}            stop pinging (and timing out) every current client
//   {action: "stats"}                 answer "stats" with what the server saw
//   {action: "binary"}                emit "bin" with a binary attachment, then "good" "bin"
//   {action: "raw", packets}          send each text as a Socket.IO packet, unchecked
//   {action: "raw-ws", frames}        send each text as a WebSocket text frame, unchecked
'use strict';
const http = require('http');
const { Server } = require('socket.io');

function argValue(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const hasFlag = (name) => process.argv.includes(name);

const server = http.createServer((req, res) => {
  res.writeHead(404);
  res.end();
});
const io = new Server(server, {
  maxHttpBufferSize: 1e8,
  pingInterval: Number(argValue('--ping-interval', '25000')),
  pingTimeout: Number(argValue('--ping-timeout', '20000')),
  transports: ['websocket', 'polling'],
});

const stats = { connections: 0, disconnects: [], received: 0, apikeys: [] };

if (hasFlag('--refuse')) io.use((socket, next) => next(new Error('refused')));
if (hasFlag('--silent')) io.use(() => {});

function stopPings(conn) {
  clearTimeout(conn.pingIntervalTimer);
  clearTimeout(conn.pingTimeoutTimer);
  conn.pingIntervalTimer = null;
  conn.pingTimeoutTimer = null;
  conn.schedulePing = () => {};
  conn.resetPingTimeout = () => {};
}

io.on('connection', (socket) => {
  stats.connections += 1;
  const apikey = socket.handshake.headers.apikey || null;
  stats.apikeys.push(apikey);
  socket.emit('welcome', { apikey, count: stats.connections });
  socket.on('disconnect', (reason) => stats.disconnects.push(reason));
  socket.onAny((event, ...args) => {
    stats.received += 1;
    if (event !== 'control') {
      socket.emit('echo', ...args);
      return;
    }
    const c = args[0] || {};
    switch (c.action) {
      case 'emit':
        io.emit(c.event, ...(c.args || []));
        break;
      case 'sequence':
        for (let i = 0; i < c.count; i++) socket.emit(c.event, i);
        break;
      case 'close-all':
        for (const s of io.of('/').sockets.values()) s.conn.close();
        break;
      case 'kick':
        io.disconnectSockets(false);
        break;
      case 'stop-pings':
        for (const s of io.of('/').sockets.values()) stopPings(s.conn);
        break;
      case 'binary':
        socket.emit('bin', Buffer.from([1, 2, 3]));
        socket.emit('good', 'bin');
        break;
      case 'raw':
        for (const p of c.packets) socket.conn.write(p);
        break;
      case 'raw-ws':
        for (const f of c.frames) socket.conn.transport.socket.send(f);
        break;
      case 'stats':
        socket.emit('stats', stats);
        break;
      default:
        break;
    }
  });
});

server.listen(Number(argValue('--port', '0')), '127.0.0.1', () => {
  process.stdout.write(`PEER_PORT=${server.address().port}\n`);
});
