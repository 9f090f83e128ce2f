// Loopback stand-in for the local messaging server.
'use strict';
const http = require('http');
const express = require('express');
const { Server } = require('socket.io');

function argValue(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const app = express();
app.use(express.json({ limit: '50mb' }));
const server = http.createServer(app);
const io = new Server(server, { maxHttpBufferSize: 1e8 });

server.listen(Number(argValue('--port', '0')), '127.0.0.1', () => {
  process.stdout.write(`PEER_PORT=${server.address().port}\n`);
});
