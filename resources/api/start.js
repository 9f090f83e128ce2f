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
//  - Only what the program calls is served: the routes under /api/ and Socket.IO (/socket.io/).
//    Anything else gets 404 {message}: the server serves its WhatsAppImages folder (received
//    stickers, decrypted) at /files with no token, and has its docs, health and metrics routes.
//  - Under /api/, a session name must be one the program makes (32 lowercase hexadecimal
//    characters, once express has decoded the path segment), else 401 {message}: the server
//    puts the name into file paths ("..%2F" leaves its folders). The routes that take the secret
//    in the path, clear-session-data among them, need it to be the key, else 400 {response:
//    'error', message: 'The token is incorrect'}, the server's own refusal: the server answers
//    so but still does the work (clear-session-data deletes the session's folder). A path that
//    express would not read as it is split here gets 400 {message}.
//  - An upload (a multipart body) to a route of a session reaches the server only with a valid
//    token of that session, checked as the server checks it and refused with its answer: the
//    server writes uploads to disk before its own token check. Once the server has answered, the
//    upload is removed (the server removes one only after a send that worked).
'use strict';
const crypto = require('crypto');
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

// The names of generate_random_token; and the routes that take the secret in the path: after
// a session name (:session/:secretkey/<op>) or alone (:secretkey/<op>).
const SESSION_NAME = /^[0-9a-f]{32}$/;
const SECRET_AFTER_SESSION = new Set(['generate-token', 'clear-session-data']);
const SECRET_ONLY = new Set(['show-all-sessions', 'start-all', 'backup-sessions', 'restore-sessions']);

function isKey(text) {
  const a = Buffer.from(String(text));
  const b = Buffer.from(key);
  return a.length === b.length && crypto.timingSafeEqual(a, b);
}

// Why a request may not reach the server: [status, body], or null when it may.
// The path is split as express's router splits it (the query cut off, segments between
// slashes, routes matched without regard to case) and its segments decoded as express decodes
// route parameters.
const NAME_REFUSED = [401, { message: 'The session name is not accepted' }];
const PATH_REFUSED = [400, { message: 'The path is not accepted' }];
const KEY_REFUSED = [400, { response: 'error', message: 'The token is incorrect' }];
const NOT_SERVED = [404, { message: 'Not found' }];
function apiRefusal(url) {
  // Express parses anything else with the URL parser, which reads these paths otherwise.
  if (typeof url !== 'string' || url[0] !== '/') return PATH_REFUSED;
  const query = url.indexOf('?');
  const pathname = query < 0 ? url : url.slice(0, query);
  if (/[\t\n\f\r #\u00a0\ufeff\\]/.test(pathname)) return PATH_REFUSED;
  // Socket.IO takes the requests whose target begins so, before express sees them.
  if (url.startsWith('/socket.io/')) return null;
  const parts = pathname.split('/');
  if (parts[1].toLowerCase() !== 'api' || parts.length < 3) return NOT_SERVED;
  while (parts.length > 3 && parts[parts.length - 1] === '') parts.pop();
  const decoded = [];
  for (const part of parts.slice(2)) {
    try {
      decoded.push(decodeURIComponent(part));
    } catch (e) {
      return PATH_REFUSED;
    }
  }
  const op = parts.slice(2).map((p) => p.toLowerCase());
  if (op.length === 2 && SECRET_ONLY.has(op[1])) return isKey(decoded[0]) ? null : KEY_REFUSED;
  if (op.length === 3 && SECRET_AFTER_SESSION.has(op[2])) {
    if (!SESSION_NAME.test(decoded[0])) return NAME_REFUSED;
    if (op[2] === 'clear-session-data' && !isKey(decoded[1])) return KEY_REFUSED;
    return null;
  }
  const colon = decoded[0].indexOf(':');
  return SESSION_NAME.test(colon < 0 ? decoded[0] : decoded[0].slice(0, colon)) ? null : NAME_REFUSED;
}

// The session segment of a route of a session (/api/<session>/<op>), decoded, or null (also for
// the routes that take the secret there, which apiRefusal checks).
function sessionSegment(url) {
  const query = url.indexOf('?');
  const parts = (query < 0 ? url : url.slice(0, query)).split('/');
  while (parts.length > 3 && parts[parts.length - 1] === '') parts.pop();
  if (parts.length !== 4 || parts[1].toLowerCase() !== 'api' || SECRET_ONLY.has(parts[3].toLowerCase())) return null;
  try {
    return decodeURIComponent(parts[2]);
  } catch (e) {
    return null;
  }
}

// What the server's upload handling would take (the body's type is multipart/*).
function isUpload(req) {
  return /^\s*multipart\//i.test(req.headers['content-type'] || '') && req.url.slice(0, 5).toLowerCase() === '/api/';
}

// The server's token check of a route of a session: "S:T" in the path, else the bearer header.
// Its refusal [status, body], or null when the token is the session's.
function tokenRefusal(req) {
  const segment = sessionSegment(req.url);
  if (segment === null) return Promise.resolve(null);
  let session = segment;
  let token;
  const colon = segment.indexOf(':');
  if (colon >= 0) {
    session = segment.slice(0, colon);
    token = segment.split(':')[1];
  } else {
    const header = req.headers.authorization;
    token = typeof header === 'string' && header !== '' ? header.split(' ')[1] : undefined;
    if (!token) return Promise.resolve([401, { message: 'Token is not present. Check your header and try again' }]);
  }
  return sessionTokenValid(session, token).then((ok) =>
    ok ? null : [401, { error: 'Check that the Session and Token are correct' }]);
}

// Once the server has answered, the request's upload is removed from its uploads folder.
const UPLOADS = path.resolve('uploads');
function removeUploadOnceAnswered(req, res) {
  const end = res.end;
  res.end = function (...args) {
    const result = end.apply(this, args);
    const files = [].concat(req.file || [], Array.isArray(req.files) ? req.files : []);
    for (const file of files) {
      if (file && typeof file.path === 'string' && path.dirname(path.resolve(file.path)) === UPLOADS) {
        fs.rm(file.path, { force: true }, () => {});
      }
    }
    return result;
  };
}

function refuse(res, [status, body]) {
  res.writeHead(status, { 'Content-Type': 'application/json', Connection: 'close' });
  res.end(JSON.stringify(body));
}

const listen = http.Server.prototype.listen;
http.Server.prototype.listen = function (...args) {
  const emit = this.emit;
  this.emit = function (event, req, ...rest) {
    if (refuseBrowser[event] && req.headers.origin !== undefined) {
      refuseBrowser[event](req, ...rest);
      return true;
    }
    if (event === 'request') {
      const refusal = apiRefusal(req.url);
      if (refusal) {
        refuse(rest[0], refusal);
        return true;
      }
      if (isUpload(req)) {
        removeUploadOnceAnswered(req, rest[0]);
        // The body waits unread until the token is known.
        tokenRefusal(req).then((refused) => {
          if (refused) refuse(rest[0], refused);
          else emit.call(this, event, req, ...rest);
        });
        return true;
      }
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
function sessionTokenValid(session, token) {
  const hash = String(token).replace(/_/g, '/').replace(/-/g, '+');
  return Promise.resolve(bcrypt.compare(session + key, hash)).catch(() => false);
}
function issuedToken(apikey) {
  const colon = typeof apikey === 'string' ? apikey.indexOf(':') : -1;
  if (colon <= 0) return Promise.resolve(false);
  return sessionTokenValid(apikey.slice(0, colon), apikey.slice(colon + 1));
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
