// Starts the local messaging server (dist/server.js) for Lumorel, locked down from outside:
// the server's own files are left as they are (a setup replaces them); this script only
// wraps what they use.
//  - The server's secret is the per-install key the program passes as AUTHENTICATION_API_KEY;
//    without it the server would use its public built-in secret, so the script refuses to start.
//  - The server listens on 127.0.0.1 only (as it comes, it listens on every interface).
//  - Requests and Socket.IO handshakes sent by web pages (they carry an Origin header) are
//    refused: the server's CORS is open to every origin and some routes check no token.
//  - A Socket.IO connection needs, as its apikey header, a session token the server issued
//    (as it comes, any socket connects and receives every event of the account).
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

const key = process.env.AUTHENTICATION_API_KEY || '';
if (!key) {
  console.error('[start.js] AUTHENTICATION_API_KEY is empty: not starting the server with its built-in secret.');
  process.exit(1);
}
process.env.SECRET_KEY = key;

// The built configuration may also take a secret from a config.json: the key wins.
const configFile = path.join(__dirname, 'dist', 'config.js');
if (fs.existsSync(configFile)) {
  const config = require(configFile);
  (config.default || config).secretKey = key;
}

// Loopback only, and nothing from web pages.
const refuseBrowser = {
  request(req, res) {
    res.writeHead(403, { 'Content-Type': 'application/json', Connection: 'close' });
    res.end(JSON.stringify({ error: 'Requests from web pages are refused' }));
  },
  upgrade(req, socket) {
    socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
  },
};
const listen = http.Server.prototype.listen;
http.Server.prototype.listen = function (...args) {
  const emit = this.emit;
  this.emit = function (event, req, ...rest) {
    if (refuseBrowser[event] && req.headers.origin !== undefined) {
      refuseBrowser[event](req, ...rest);
      return true;
    }
    return emit.call(this, event, req, ...rest);
  };
  if (args[0] !== null && typeof args[0] === 'object') {
    args[0] = { ...args[0], host: '127.0.0.1' };
  } else if (args.length === 0 || typeof args[0] === 'function' || !Number.isNaN(Number(args[0]))) {
    if (args.length === 0 || typeof args[0] === 'function') args.unshift(0);
    if (typeof args[1] === 'string') args[1] = '127.0.0.1';
    else args.splice(1, 0, '127.0.0.1');
  }
  return listen.apply(this, args);
};

// A Socket.IO connection must show a token of the server's: "session:hash", where the hash is
// bcrypt of session + secret (the check of the REST routes).
let bcrypt;
try {
  bcrypt = require('bcrypt');
} catch (e) {
  bcrypt = require('bcryptjs');
}
function issuedToken(apikey) {
  const colon = typeof apikey === 'string' ? apikey.indexOf(':') : -1;
  if (colon <= 0) return Promise.resolve(false);
  const session = apikey.slice(0, colon);
  const hash = apikey.slice(colon + 1).replace(/_/g, '/').replace(/-/g, '+');
  return Promise.resolve(bcrypt.compare(session + key, hash)).catch(() => false);
}
const socketio = require('socket.io');
const BaseServer = socketio.Server;
socketio.Server = class extends BaseServer {
  constructor(...args) {
    super(...args);
    this.use((socket, next) => {
      issuedToken(socket.handshake.headers.apikey).then((ok) =>
        next(ok ? undefined : new Error('Check that the Session and Token are correct')));
    });
  }
};

require(path.join(__dirname, 'dist', 'server.js'));
