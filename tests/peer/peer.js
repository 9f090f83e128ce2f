// Stand-in for the local messaging server (REST + Socket.IO), for tests.
//
//   PORT=N SECRET_KEY=KEY node peer.js     prints "PEER_PORT=<port>" once it listens
//
// Started like the real server: the port and the secret come from the environment only (without
// SECRET_KEY the server's public built-in secret is used), and it listens on every interface
// (the program's start script binds it to loopback). PEER_NO_BROWSER=1 starts in "no browser" mode;
// PEER_REQUEST_LOG=file logs every request answered.
//
// Server side, answering like the real server:
//   POST /api/:session/:secret/generate-token   no auth; 201 {status, session, token, full} or 400
//   POST /api/:session/:secret/clear-session-data  no auth; removes userDataDir/<session> (the name as
//        express decodes it, so "..%2F" leaves the folder) but never tokens/<session>.data.json, and a
//        running session goes on; 200 {success: true}. A wrong secret answers 400 and the folder is
//        removed all the same. The peer removes only inside its working folder; the request log's
//        `removes` names the path the server would remove.
//   Sessions persist: each session started leaves userDataDir/<session> and tokens/<session>.data.json in the
//   working folder, and every session with a token file is started when the peer starts. A login is kept
//   in the browser folder: a later start of the session (after close-session, or in another run) is
//   logged in without a code, unless onStart says otherwise than QRCODE; logout-session removes the folder.
//   /api/:session/...                           token from "S:T" in the path, else "Authorization: Bearer T"
//   GET  status-session, check-connection-session; POST logout-session
//   POST start-session                          the state found first (waitQrCode false, or a session the
//        server holds a record of: {status: null, ...} once closed); a new session's start that waits
//        for its code is answered with the code, or never; a session neither closed nor new is left as it is
//   POST close-session                          200 for a connected or closed session; 500 for an unknown
//        one and for one started but not logged in (INITIALIZING, QRCODE, PHONECODE), which is reset
//        to closed, so that the next start-session starts it. A closed record has lost the session's
//        name: the qrCode and phoneCode events of its next start carry no `session`
//        check-connection-session says whether the server holds the library's client for the session
//        (made at the login; a start before it has only a half-made record), not whether it is
//        connected: the client's answer is not looked at
//   POST set-limit                              no token check; always 500, as the server answers
//   GET  host-device (needs the session's client; the device is the session's `wid`)
//   GET  all-chats, all-contacts, get-messages/:chat, contact/:id, contact/pn-lid/:id; POST list-chats
//        (seeded data; these need the session's client, else 404 Disconnected). get-messages, contact/:id and
//        contact/pn-lid/:id run behind the phone middleware (lib/phone_middleware.js); get-messages answers 401
//        'Error on open list' for a chat the library does not hold, and reads its `id` query only as a whole
//        serialized id (else 401 likewise); contact/:id asks its path
//        through contactToArray(id, false) (a short alias as "@c.us", a group as "@lid"), pn-lid takes
//        only "@c.us" and "@lid" (else 500)
//   GET  get-media-by-message/:id: token only; 500 "The session is not active" for every failure (no client,
//        an id that is not a whole serialized one, an unknown message, a download the server cannot make);
//        seeded {status, body} answers as given
//   GET /files/<name>: the working folder's WhatsAppImages, no token (the server writes stickers there).
//   A JSON body above 50 MB is refused before any route, as the server's body parser does: 413 and
//   the framework's HTML error page.
//   Uploads (the `file` of send-file, send-image, the status and picture routes): written into
//   uploads/ before the token check, whatever the token, and removed only after a success.
//   sends, reactions, edit, delete, read marks, mute, archive, block, groups: lib/sends.js, behind the phone
//   middleware. Each request's log entry has `acted`: what the route had the library do.
//   What the library holds: the chats seeded, those with seeded messages, the groups it made or was given,
//   and every chat a message was sent to; the messages seeded, sent (in a group under the user's alias
//   when a seeded pn-lid pair names the session's wid), and those of the received-message events
//   emitted. get-messages lists a chat's messages in that order; a route that looks a message up
//   (react, edit, delete, a reply's quote) fails for a whole id that names none of them.
//   Every JSON reply to a request whose Content-Type is exactly application/json carries `session`.
//   Socket.IO on the same port, default namespace; every event goes to every socket; the handshake
//   checks nothing. status-find and chats-update are never emitted, except through /__control/emit.
//   Each browser start prints the messaging library's lines ("[S:browser] Initializing browser...").
//   No browser: start-session answers the state before the start, the session stays INITIALIZING
//   for good, and only the output tells: the library's "[S:browser] Error no open browser" and
//   "Could not find Chrome" lines, then the server's own; no event is emitted. A phone
//   start-session that waits for the code is never answered.
//
// Control side (no auth, loopback only), JSON in and out:
//   POST   /__control/reset      back to the start (sessions, stored ones too, data, rules, request log; hanging
//                                calls dropped)
//   POST   /__control/browser    {available}: the "no browser" mode off (true) or on (false)
//   POST   /__control/session    {session, status?, qrcode?, urlcode?, phoneCode?, onStart?, startDelayMs?,
//                                 client?}; `client` (default: status is CONNECTED) whether the server
//                                 holds the library's client: true with another status is a login the
//                                 server did not record (its start step failed after it)
//   GET    /__control/sessions   {name: state}
//   POST   /__control/seed       {chats?, contacts?, messages?: {chat: [...]}, media?: {id: {base64, mimetype}
//                                 or {status, body}}, pnLid?: {id: {lid, phoneNumber}}}; given keys replace
//                                 the stored ones
//   POST   /__control/emit       {event, data}  -> {sockets: n}
//   GET    /__control/sockets    [{id, apikey, connected, refused?}]
//   POST   /__control/disconnect the server ends every socket itself (a Socket.IO disconnect, then
//                                the connection closed) -> {sockets: n}
//   POST   /__control/socket     {refuse: MESSAGE | null}: new sockets are refused with that error
//   POST   /__control/rule       {method?, path? | op?, query? ({name: value, or null for absent}),
//                                 times? (1; -1 = always), status?, body?, headers?, delayMs?, hang?, hold?,
//                                 afterRoute?}
//                                the next matching calls answer status/body after delayMs, or never (hang),
//                                or once the hold named `hold` is released; without status they go on
//                                normally after the delay or the release. With afterRoute the route runs
//                                and acts first, and status/body replace its answer (the server's controller
//                                failing after the library acted)
//   POST   /__control/release    {hold}: the calls that hold waits for go on -> {released: n}
//   GET    /__control/requests   [{method, path, query, headers, body, status?, acted?}] in arrival order (body
//                                as it came, status once answered); DELETE clears
//   POST   /__control/groups     {groupId: info} groups answered by group-info, info in its answer's shape
//                                (lib/sends.js)
//   GET    /__control/contract   {checking, breaches}: the requests that broke what the server reads
//                                (lib/contract.js); DELETE clears; POST {check: false} stops checking
//   GET    /__control/bytes/:n   n bytes (byte i is i % 251); ?chunked=1 leaves out content-length
'use strict';
const http = require('http');
const fs = require('fs');
const os = require('os');
const path = require('path');
const express = require('express');
const bcrypt = require('bcryptjs');
const { Server } = require('socket.io');
const { parseMultipart } = require('./lib/multipart');
const sends = require('./lib/sends');
const contract = require('./lib/contract');
const phoneMiddleware = require('./lib/phone_middleware');

// The real server's public built-in secret, used when SECRET_KEY is not set.
const SECRET = process.env.SECRET_KEY || 'THISISMYSECURETOKEN';
const PORT = process.env.PORT || 21465;
const NO_BROWSER_AT_START = process.env.PEER_NO_BROWSER === '1';
// PEER_REQUEST_LOG=file: every answered request is appended to it as a line of JSON (to replay a
// test's requests against the real server by hand).
const REQUEST_LOG = process.env.PEER_REQUEST_LOG || '';
const VERSION = '2.10.0';
// 1x1 PNG, the QR image the peer hands out.
const QR_IMAGE = 'data:image/png;base64,' +
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
const NOT_ACTIVE = { response: null, status: 'Disconnected', message: 'A sessão do WhatsApp não está ativa.' };

const app = express();
const server = http.createServer(app);
const io = new Server(server, { maxHttpBufferSize: 1e8 });

// ---- state ----------------------------------------------------------------------------------
let sessions = new Map();
let store = emptyStore();
let rules = [];
// Held calls: [{hold, go, res}], `go` answers the call as its rule says.
let held = [];
let requests = [];
let refuseSockets = null;
let noBrowser = NO_BROWSER_AT_START;
const sockets = new Map();
const hanging = new Set();
const tokenChecks = new Map();

// Like the server, every session started leaves its browser folder and its stored token in the
// working folder until it is cleared; the server starts every stored session when it starts.
const USER_DATA_DIR = path.resolve('userDataDir');
const TOKENS_DIR = path.resolve('tokens');

function storeSession(name) {
  fs.mkdirSync(path.join(USER_DATA_DIR, name, 'Default'), { recursive: true });
  fs.mkdirSync(TOKENS_DIR, { recursive: true });
  const file = path.join(TOKENS_DIR, `${name}.data.json`);
  if (!fs.existsSync(file)) fs.writeFileSync(file, JSON.stringify({ webhook: null, config: {} }));
}

// The login the browser keeps in the session's folder: the library's next start of the session,
// after a close or in another run of the server, is logged in without a code. A logout and a
// removal of the folder end it.
function loginFile(name) {
  return path.join(USER_DATA_DIR, name, 'Default', 'peer-login');
}
function keepLogin(name) {
  storeSession(name);
  fs.writeFileSync(loginFile(name), '');
}
function keptLogin(name) {
  return fs.existsSync(loginFile(name));
}

// Everything the server keeps in the working folder (for /__control/reset).
function removeStoredSessions() {
  fs.rmSync(USER_DATA_DIR, { recursive: true, force: true });
  fs.rmSync(TOKENS_DIR, { recursive: true, force: true });
}

function storedSessions() {
  try {
    return fs.readdirSync(TOKENS_DIR).filter((f) => f.endsWith('.data.json')).map((f) => f.slice(0, -'.data.json'.length));
  } catch (e) {
    return [];
  }
}

function emptyStore() {
  return { chats: [], contacts: [], messages: {}, media: {}, pnLid: {} };
}

function sessionOf(name) {
  if (!sessions.has(name)) {
    sessions.set(name, {
      name, status: 'CLOSED', qrcode: null, urlcode: null,
      phoneCode: 'ABCD-EFGH', onStart: 'QRCODE', startDelayMs: 20, wid: '5511900000000@c.us',
      // The server holds a record of it (started in this run); `failed`: its browser did not start;
      // `starts`: its starts so far (a start that a close reset goes no further); `named`: the
      // record carries the session's name (a close replaces it by one without, until the login);
      // `client`: the record is the library's client, made at the login.
      known: false, failed: false, starts: 0, named: false, client: false,
    });
  }
  return sessions.get(name);
}

function stateReply(s) {
  if (s.status === 'CLOSED') return { status: 'CLOSED', qrcode: null };
  return { status: s.status, qrcode: s.qrcode, urlcode: s.urlcode, version: VERSION };
}

// The state of a session the server holds a record of, as a start that waits for the code finds it
// (a closed record has status null and no code).
function recordReply(s) {
  if (s.status === 'CLOSED') return { status: null, qrcode: null, version: VERSION };
  return stateReply(s);
}

function isLoopback(req) {
  const a = req.socket.remoteAddress || '';
  return a === '127.0.0.1' || a === '::1' || a === '::ffff:127.0.0.1';
}

function hasBody(req) {
  return req.headers['transfer-encoding'] !== undefined || Number(req.headers['content-length'] || 0) > 0;
}

// ---- body parsing and the request log --------------------------------------------------------
app.use((req, res, next) => {
  if (req.path.startsWith('/__control/')) {
    if (!isLoopback(req)) return res.status(403).json({ error: 'loopback only' });
    return next();
  }
  req.record = { method: req.method, path: req.originalUrl, query: req.query, headers: req.headers, body: null };
  requests.push(req.record);
  res.on('finish', () => {
    req.record.status = res.statusCode;
    if (REQUEST_LOG) fs.appendFileSync(REQUEST_LOG, JSON.stringify(req.record) + '\n');
  });
  next();
});
// Like the server: the folder where it writes received stickers, decrypted, served with no token.
app.use('/files', express.static('WhatsAppImages'));
// Like the server: a JSON object reply to a request sent as exactly application/json names the
// session of the server's client for it ("" when it has none).
app.use((req, res, next) => {
  if (req.headers['content-type'] !== 'application/json') return next();
  const json = res.json.bind(res);
  res.json = (body) => {
    if (body && typeof body === 'object' && !Array.isArray(body) && !body.session) {
      const s = req.sessionName !== undefined ? sessions.get(req.sessionName) : undefined;
      body = { ...body, session: s && s.known ? s.name : '' };
    }
    return json(body);
  };
  next();
});
app.use(express.json({ limit: '50mb' }));
app.use(express.raw({ type: 'multipart/form-data', limit: '100mb' }));
app.use(express.raw({ type: () => true, limit: '100mb' }));
app.use((req, res, next) => {
  if (req.record && hasBody(req)) {
    if (Buffer.isBuffer(req.body) && req.is('multipart/form-data')) {
      const form = parseMultipart(req.body, req.headers['content-type']);
      req.body = form;
      // Copies: the phone middleware rewrites the body the routes read, the log keeps what came.
      req.record.body = {
        fields: { ...form.fields },
        files: form.files.map((f) => ({
          field: f.field, filename: f.filename, mimetype: f.mimetype, size: f.size, base64: f.data.toString('base64'),
        })),
      };
    } else if (Buffer.isBuffer(req.body)) {
      req.record.body = req.body.toString('utf8');
    } else {
      req.record.body = req.body && typeof req.body === 'object' ? JSON.parse(JSON.stringify(req.body)) : req.body;
    }
  }
  next();
});

// ---- what the server reads of each request (lib/contract.js) --------------------------------
const control = express.Router();
contract.install(app, control);

// ---- injected failures and delays ------------------------------------------------------------
function opOf(path) {
  const m = /^\/api\/[^/]+\/(.*)$/.exec(path);
  if (!m) return null;
  try {
    return decodeURIComponent(m[1]);
  } catch (e) {
    return m[1];
  }
}

app.use((req, res, next) => {
  if (!req.record) return next();
  const op = opOf(req.path);
  const rule = rules.find((r) =>
    (!r.method || r.method.toUpperCase() === req.method) &&
    (r.path === undefined || r.path === req.path) &&
    (r.op === undefined || r.op === op) &&
    (!r.query || Object.entries(r.query).every(([k, v]) =>
      v === null ? req.query[k] === undefined : String(req.query[k]) === String(v))));
  if (!rule) return next();
  if (rule.times > 0 && --rule.times === 0) rules.splice(rules.indexOf(rule), 1);
  if (rule.hang) return hang(res);
  const go = () => {
    if (res.writableEnded || res.destroyed) return;
    if (rule.status === undefined) return next();
    if (rule.afterRoute) {
      answerInstead(res, rule);
      return next();
    }
    if (rule.headers) res.set(rule.headers);
    if (rule.body === undefined || rule.body === null) return res.status(rule.status).end();
    if (typeof rule.body === 'string') return res.status(rule.status).send(rule.body);
    return res.status(rule.status).json(rule.body);
  };
  if (typeof rule.hold === 'string') {
    held.push({ hold: rule.hold, go, res });
    return;
  }
  setTimeout(go, rule.delayMs || 0);
});

// ---- uploads ---------------------------------------------------------------------------------
// Like the server's upload handling, which runs before its token check: on the routes that take
// an upload, the form's `file` is written into uploads/ (wppConnect-<ms>-<its base name>) whatever
// the token, and removed only after an answer that tells of a success.
const UPLOADS_DIR = path.resolve('uploads');
const UPLOAD_ROUTES = ['send-image', 'send-sticker', 'send-sticker-gif', 'send-file', 'group-pic',
  'send-image-storie', 'send-video-storie', 'set-profile-pic'];
function takeUpload(req, res, next) {
  const f = req.body && Array.isArray(req.body.files) ? req.body.files.find((x) => x.field === 'file') : null;
  if (!f) return next();
  fs.mkdirSync(UPLOADS_DIR, { recursive: true });
  const file = path.join(UPLOADS_DIR, `wppConnect-${Date.now()}-${path.basename(f.filename || '')}`);
  fs.writeFileSync(file, f.data);
  req.file = { fieldname: 'file', originalname: f.filename, mimetype: f.mimetype, size: f.size, path: file };
  res.on('finish', () => {
    if (res.statusCode < 300) fs.rmSync(file, { force: true });
  });
  next();
}
for (const op of UPLOAD_ROUTES) app.post(`/api/:session/${op}`, takeUpload);

// The route's own answer is replaced by the rule's, once the route answers.
function answerInstead(res, rule) {
  const names = ['status', 'json', 'send', 'sendStatus', 'end'];
  const own = {};
  for (const n of names) own[n] = Object.prototype.hasOwnProperty.call(res, n) ? res[n] : undefined;
  const answer = () => {
    for (const n of names) {
      if (own[n] === undefined) delete res[n];
      else res[n] = own[n];
    }
    if (rule.headers) res.set(rule.headers);
    if (rule.body === undefined || rule.body === null) return res.status(rule.status).end();
    if (typeof rule.body === 'string') return res.status(rule.status).send(rule.body);
    return res.status(rule.status).json(rule.body);
  };
  res.status = () => res;
  for (const n of ['json', 'send', 'sendStatus', 'end']) res[n] = () => answer();
}

// ---- authorisation ---------------------------------------------------------------------------
// No token check, the secret in the path. Like the server, the browser folder goes even with a
// wrong secret (the server answers first, then removes it; here it is gone before the answer), the name (decoded) is appended to the folder's path as it is, the token file
// stays (the server looks for it in the wrong place) and a running session goes on.
app.post('/api/:session/:secretkey/clear-session-data', (req, res) => {
  const { session, secretkey } = req.params;
  const folder = path.resolve(`./userDataDir/${session}`);
  req.record.removes = folder;
  const inside = path.relative(process.cwd(), folder);
  if (inside && !inside.startsWith('..') && !path.isAbsolute(inside)) fs.rmSync(folder, { recursive: true, force: true });
  if (secretkey !== SECRET) return res.status(400).json({ response: 'error', message: 'The token is incorrect' });
  res.status(200).json({ success: true });
});

app.post('/api/:session/:secretkey/generate-token', (req, res) => {
  const { session, secretkey } = req.params;
  if (secretkey !== SECRET) {
    return res.status(400).json({ response: false, message: 'The SECRET_KEY is incorrect' });
  }
  bcrypt.hash(session + SECRET, 10, (err, hash) => {
    if (err) return res.status(500).json({ status: 'error', message: String(err) });
    const token = hash.replace(/\//g, '_').replace(/\+/g, '-');
    return res.status(201).json({ status: 'success', session, token, full: `${session}:${token}` });
  });
});

function tokenValid(session, token) {
  const key = `${session}\u0000${token}`;
  if (!tokenChecks.has(key)) tokenChecks.set(key, bcrypt.compare(session + SECRET, token).catch(() => false));
  return tokenChecks.get(key);
}

function authenticate(req, res, next) {
  const param = req.params.session;
  const colon = param.indexOf(':');
  let session = param;
  let token;
  if (colon >= 0) {
    session = param.slice(0, colon);
    token = param.slice(colon + 1);
  } else {
    const header = req.headers.authorization;
    token = header ? header.split(' ')[1] : undefined;
    if (!token) {
      return res.status(401).json({ message: 'Token is not present. Check your header and try again' });
    }
  }
  tokenValid(session, token.replace(/_/g, '/').replace(/-/g, '+')).then((valid) => {
    if (!valid) return res.status(401).json({ error: 'Check that the Session and Token are correct' });
    req.sessionName = session;
    next();
  });
}

// Registered without the token check by the server; it fails whatever the session.
app.post('/api/:session/set-limit', (req, res) =>
  res.status(500).json({ status: false, message: 'Error on set limit', error: {} }));

const api = express.Router({ mergeParams: true });
app.use('/api/:session', authenticate, api);

// ---- session life cycle ----------------------------------------------------------------------
api.get('/status-session', (req, res) => res.status(200).json(stateReply(sessionOf(req.sessionName))));

// The client is asked whether it is connected, and its answer is not looked at: any client says true.
api.get('/check-connection-session', (req, res) => {
  const client = sessionOf(req.sessionName).client;
  res.status(200).json(client ? { status: true, message: 'Connected' } : { status: false, message: 'Disconnected' });
});

// The start `start` of `s` reaches its outcome; `res` is a new session's start that waits for
// its code: it is answered with the code, or never.
function openSession(s, start, phone, res) {
  if (s.starts !== start || s.status !== 'INITIALIZING') {
    if (res) hang(res);
    return;
  }
  const loggedIn = s.onStart === 'QRCODE' && keptLogin(s.name);
  if (phone && !loggedIn) {
    s.status = 'PHONECODE';
    io.emit('phoneCode', { data: s.phoneCode, phone, session: recordName(s) });
    if (res) res.status(200).json({ status: 'phoneCode', phone, phoneCode: s.phoneCode, session: s.name });
  } else if (s.onStart === 'QRCODE' && !loggedIn) {
    s.status = 'QRCODE';
    s.qrcode = s.qrcode || QR_IMAGE;
    s.urlcode = s.urlcode || `2@peer-qr-code,${s.name}`;
    io.emit('qrCode', { data: s.qrcode, session: recordName(s) });
    if (res) res.status(200).json({ status: 'qrcode', qrcode: s.qrcode, urlcode: s.urlcode, session: s.name });
  } else {
    if (s.onStart === 'CONNECTED' || loggedIn) {
      s.status = 'CONNECTED';
      s.named = true;
      s.client = true;
      keepLogin(s.name);
      io.emit('session-logged', { status: true, session: s.name });
    }
    if (res) hang(res);
  }
}

// The session of the events before the login: the record's (none once a close replaced it).
function recordName(s) {
  return s.named ? s.name : undefined;
}

function hang(res) {
  hanging.add(res);
  res.on('close', () => hanging.delete(res));
}

// The server's output, as its loggers print it (colours and padded levels): the messaging
// library's lines name the session.
const LEVEL = { info: '\x1b[32minfo\x1b[39m:     ', error: '\x1b[31merror\x1b[39m:    ' };
function libraryLog(level, session, text) {
  process.stdout.write(`${LEVEL[level]}[${session}:browser] ${text}\n`);
}

function printBrowserFailure(session) {
  const cache = process.env.PUPPETEER_CACHE_DIR || path.join(os.homedir(), '.cache', 'puppeteer');
  const chrome = 'Could not find Chrome (ver. 148.0.7778.97). This can occur if either\n' +
    ' 1. you did not perform an installation before running the script (e.g. `npx puppeteer browsers install chrome`) or\n' +
    ` 2. your cache path is incorrectly configured (which is: ${cache}).\n` +
    'For (2), check out our guide on configuring puppeteer at https://pptr.dev/guides/configuration.';
  libraryLog('error', session, 'Error no open browser');
  libraryLog('error', session, chrome);
  process.stdout.write(`\x1b[31merror\x1b[39m: ${new Date().toISOString()} ${chrome} - Error: ${chrome}\n` +
    '    at ChromeLauncher.resolveExecutablePath (node_modules/puppeteer-core/lib/cjs/puppeteer/node/BrowserLauncher.js:343:27)\n' +
    '    at async create (node_modules/@wppconnect-team/wppconnect/dist/controllers/initializer.js:142:19)\n');
}

// Starts `s` like the server: `res` (none for the start of a stored session) answers the state
// found first, unless it waits for the code of a session the server holds no record of.
function startSession(s, body, res) {
  const waitQrCode = body.waitQrCode === true;
  const hadRecord = s.known;
  if (res) {
    if (!waitQrCode) res.status(200).json(stateReply(s));
    else if (hadRecord) res.status(200).json(recordReply(s));
  }
  const waiting = res && waitQrCode && !hadRecord ? res : null;
  if (s.status !== 'CLOSED') {
    if (waiting) hang(waiting);
    return;
  }
  s.status = 'INITIALIZING';
  s.qrcode = null;
  s.urlcode = null;
  if (!hadRecord) s.named = true;
  s.known = true;
  const start = ++s.starts;
  storeSession(s.name);
  libraryLog('info', s.name, `Using browser folder './userDataDir/${s.name}'`);
  libraryLog('info', s.name, 'Initializing browser...');
  if (noBrowser) {
    // The browser never starts: a start that waits for its code is never answered, and the
    // server's create() fails before any event could be sent.
    if (waiting) hang(waiting);
    setTimeout(() => {
      if (s.starts === start) s.failed = true;
      printBrowserFailure(s.name);
    }, s.startDelayMs);
    return;
  }
  setTimeout(() => openSession(s, start, body.phone, waiting), s.startDelayMs);
}

api.post('/start-session', (req, res) => {
  const body = req.body && typeof req.body === 'object' ? req.body : {};
  startSession(sessionOf(req.sessionName), body, res);
});

function closeSession(s) {
  const wasOpen = s.status !== 'CLOSED';
  s.status = 'CLOSED';
  s.client = false;
  s.qrcode = null;
  s.urlcode = null;
  if (wasOpen) io.emit('whatsapp-status', false);
}

// Like the server: no record is a failure; a closed one is left as it is; any other is replaced
// by a closed record without the session's name. One started but not logged in (the library's
// client exists only after the login) then fails.
api.post('/close-session', (req, res) => {
  const s = sessionOf(req.sessionName);
  const fail = () => res.status(500).json({ status: false, message: 'Error closing session', error: {} });
  if (!s.known) return fail();
  if (s.status === 'CLOSED') return res.status(200).json({ status: true, message: 'Session successfully closed' });
  s.named = false;
  if (s.status === 'INITIALIZING' || s.status === 'QRCODE' || s.status === 'PHONECODE') {
    s.failed = false;
    s.status = 'CLOSED';
    s.qrcode = null;
    s.urlcode = null;
    return fail();
  }
  closeSession(s);
  res.status(200).json({ status: true, message: 'Session successfully closed' });
});

api.post('/logout-session', (req, res) => {
  const s = sessionOf(req.sessionName);
  if (s.status === 'CLOSED') return res.status(500).json({ status: false, message: 'Error closing session' });
  closeSession(s);
  // The server then removes the browser folder (not the token file: it looks in the wrong place).
  fs.rmSync(path.join(USER_DATA_DIR, s.name), { recursive: true, force: true });
  res.status(200).json({ status: true, message: 'Session successfully closed' });
});

// ---- device ---------------------------------------------------------------------------------
api.get('/host-device', requireConnected, (req, res) => {
  const s = sessionOf(req.sessionName);
  const wid = { server: 'c.us', user: String(s.wid).split('@')[0], _serialized: s.wid };
  res.status(200).json({ status: 'success', response: { id: wid, wid, phoneNumber: wid, pushname: 'Eu', platform: 'android' } });
});

// ---- seeded data -----------------------------------------------------------------------------
// The server's phone middleware: the session's record must be the library's client.
function requireConnected(req, res, next) {
  if (!sessionOf(req.sessionName).client) return res.status(404).json(NOT_ACTIVE);
  next();
}

// Routes that fail with 500 without the session's client.
function requireConnected500(req, res, next) {
  if (!sessionOf(req.sessionName).client) {
    return res.status(500).json({ status: 'error', message: 'The session is not active' });
  }
  next();
}

function serializedId(m) {
  if (!m || m.id === undefined || m.id === null) return null;
  return typeof m.id === 'string' ? m.id : m.id._serialized;
}

api.get('/all-chats', requireConnected, (req, res) => res.status(200).json({ status: 'success', response: store.chats }));
api.post('/list-chats', requireConnected, (req, res) => res.status(200).json(store.chats));
api.get('/all-contacts', requireConnected, (req, res) =>
  res.status(200).json({ status: 'success', response: store.contacts }));

// The ids the peer knows: its seeded chats and contacts, both sides of its pn-lid pairs and the
// session's own wid (the number check of the phone middleware, the chats the library finds).
function knows(id, req) {
  if (typeof id !== 'string' || !id) return false;
  const s = req && req.sessionName !== undefined ? sessions.get(req.sessionName) : undefined;
  if (s && s.wid === id) return true;
  const idOf = (v) => (v && typeof v === 'object' ? v._serialized : v);
  if (store.chats.some((c) => c && idOf(c.id) === id)) return true;
  if (store.contacts.some((c) => c && idOf(c.id) === id)) return true;
  return Object.entries(store.pnLid || {}).some(([key, pair]) =>
    key === id || (pair && (idOf(pair.lid) === id || idOf(pair.phoneNumber) === id)));
}

// The server's phone middleware in front of its "SC" routes (lib/phone_middleware.js).
const sc = phoneMiddleware.create({ connected: (req) => sessionOf(req.sessionName).client, knows });

// ---- what the library holds ------------------------------------------------------------------
function messageLists() {
  return Object.values(store.messages || {}).filter(Array.isArray);
}

// A chat in the library's chat list: seeded, with seeded messages, a group it made or holds, or
// one a message was sent to.
function holdsChat(id) {
  if (typeof id !== 'string' || !id) return false;
  if (store.chats.some((c) => c && serializedOf(c.id) === id)) return true;
  if (Array.isArray((store.messages || {})[id])) return true;
  return sends.holdsGroup(id);
}

// The message the library finds by its whole serialized id, exactly as it keys it; else null.
function messageOf(id) {
  if (!phoneMiddleware.isFullMessageId(id)) return null;
  for (const list of messageLists()) {
    const found = list.find((m) => serializedId(m) === id);
    if (found) return found;
  }
  return null;
}

function holdsMessage(id) {
  return messageOf(id) !== null;
}

// The library now holds `m` (sent, or received), last in its chat's messages.
function addMessage(m) {
  const id = serializedId(m);
  if (!phoneMiddleware.isFullMessageId(id) || holdsMessage(id)) return;
  const chat = id.split('_')[1];
  if (!store.messages || typeof store.messages !== 'object') store.messages = {};
  if (!Array.isArray(store.messages[chat])) store.messages[chat] = [];
  store.messages[chat].push(m);
}

// The seeded chat the library lists for `id`, or null.
function chatOf(id) {
  return store.chats.find((c) => c && serializedOf(c.id) === id) || null;
}

// The path is read as given: the library must hold the chat; `id` must be a whole serialized id.
// Every failure answers 401.
api.get('/get-messages/:phone', sc, (req, res) => {
  if (!holdsChat(req.params.phone)) {
    return res.status(401).json({ status: 'error', response: 'Error on open list', error: {} });
  }
  const all = store.messages[req.params.phone] || [];
  const count = Number.parseInt(req.query.count || '20', 10) || 20;
  const direction = String(req.query.direction || 'before');
  let list = all;
  if (req.query.id) {
    if (!phoneMiddleware.isFullMessageId(String(req.query.id))) {
      return res.status(401).json({ status: 'error', response: 'Error on open list', error: {} });
    }
    const at = all.findIndex((m) => serializedId(m) === req.query.id);
    list = at < 0 ? [] : direction === 'after' ? all.slice(at + 1) : all.slice(0, at);
  }
  list = direction === 'after' ? list.slice(0, count) : list.slice(Math.max(0, list.length - count));
  res.status(200).json({ status: 'success', response: list });
});

function serializedOf(v) {
  return v && typeof v === 'object' ? v._serialized : v;
}

// The library's answer as it is, at the top level: {lid, phoneNumber, contact}, each may be missing.
// The path as given; only "@c.us" and "@lid" ids are accepted.
api.get('/contact/pn-lid/:id', sc, (req, res) => {
  if (!/@(c\.us|lid)$/.test(req.params.id)) {
    return res.status(500).json({ status: 'error', message: 'Error on get contact by PN-LID', error: {} });
  }
  res.status(200).json(store.pnLid[req.params.id] || {});
});

// The path goes through contactToArray(phone, false): an alias of 14 characters or fewer is asked
// as "@c.us", a group as "@lid".
api.get('/contact/:id', sc, (req, res) => {
  const asked = phoneMiddleware.contactToArray(req.params.id, false);
  const id = asked[asked.length - 1];
  if (req.record) req.record.acted = { op: 'contact', id };
  const contact = store.contacts.find((c) => serializedOf(c.id) === id) || null;
  res.status(200).json({ status: 'success', response: contact });
});

// Token only. Every exception of the route is one answer: no client, an id that is not a whole
// serialized one, a message the library does not find, a download it cannot make (an expired link
// too). 400 is only for what tests seed.
const MEDIA_FAILED = { status: 'error', message: 'The session is not active', error: {} };
api.get('/get-media-by-message/:messageId', (req, res) => {
  if (!sessionOf(req.sessionName).client) return res.status(500).json(MEDIA_FAILED);
  if (!phoneMiddleware.isFullMessageId(req.params.messageId)) return res.status(500).json(MEDIA_FAILED);
  const media = store.media[req.params.messageId];
  if (!media) return res.status(500).json(MEDIA_FAILED);
  if (media.status) return res.status(media.status).json(media.body || MEDIA_FAILED);
  res.status(200).json({ base64: media.base64, mimetype: media.mimetype });
});

// ---- control ---------------------------------------------------------------------------------
app.use('/__control', control);

// ---- sends, chat and group actions (lib/sends.js) --------------------------------------------
sends.install(api, {
  sc, requireConnected, requireConnected500, control, knows, holdsMessage, messageOf, addMessage, chatOf,
  connected: (req) => sessionOf(req.sessionName).client,
  wid: (req) => sessionOf(req.sessionName).wid,
  ownAlias: (req) => {
    const pair = (store.pnLid || {})[sessionOf(req.sessionName).wid];
    const lid = pair && serializedOf(pair.lid);
    return typeof lid === 'string' && lid.endsWith('@lid') ? lid : null;
  },
});

control.post('/reset', (req, res) => {
  removeStoredSessions();
  fs.rmSync(UPLOADS_DIR, { recursive: true, force: true });
  sessions = new Map();
  store = emptyStore();
  rules = [];
  for (const h of held) h.res.socket && h.res.socket.destroy();
  held = [];
  requests = [];
  sends.reset();
  contract.reset();
  for (const r of hanging) r.socket && r.socket.destroy();
  hanging.clear();
  for (const [id, s] of sockets) if (!s.connected) sockets.delete(id);
  refuseSockets = null;
  noBrowser = NO_BROWSER_AT_START;
  res.json({ ok: true });
});

control.post('/browser', (req, res) => {
  noBrowser = !(req.body && req.body.available);
  res.json({ available: !noBrowser });
});

control.post('/session', (req, res) => {
  const b = req.body || {};
  if (typeof b.session !== 'string') return res.status(400).json({ error: 'session missing' });
  const s = sessionOf(b.session);
  for (const k of ['status', 'qrcode', 'urlcode', 'phoneCode', 'onStart', 'startDelayMs', 'wid']) {
    if (b[k] !== undefined) s[k] = b[k];
  }
  if (s.status !== 'CLOSED' && !s.known) s.named = true;
  if (s.status === 'CONNECTED') s.named = true;
  s.client = b.client !== undefined ? b.client === true : s.status === 'CONNECTED';
  if (s.status !== 'CLOSED') s.known = true;
  if (s.status === 'CONNECTED' && s.client) keepLogin(s.name);
  res.json(s);
});

control.get('/sessions', (req, res) => res.json(Object.fromEntries(sessions)));

control.post('/seed', (req, res) => {
  const b = req.body || {};
  for (const k of Object.keys(store)) if (b[k] !== undefined) store[k] = b[k];
  res.json({ chats: store.chats.length, contacts: store.contacts.length });
});

control.post('/emit', (req, res) => {
  const b = req.body || {};
  if (typeof b.event !== 'string') return res.status(400).json({ error: 'event missing' });
  // The library holds what it tells of.
  if (b.event === 'received-message' && b.data && typeof b.data === 'object') addMessage(b.data.response);
  io.emit(b.event, b.data);
  res.json({ sockets: io.of('/').sockets.size });
});

control.get('/sockets', (req, res) => res.json([...sockets.values()]));

control.post('/disconnect', (req, res) => {
  const n = io.of('/').sockets.size;
  io.disconnectSockets(true);
  res.json({ sockets: n });
});

control.post('/socket', (req, res) => {
  const b = req.body || {};
  refuseSockets = typeof b.refuse === 'string' ? b.refuse : null;
  res.json({ refuse: refuseSockets });
});

control.post('/rule', (req, res) => {
  const b = req.body || {};
  rules.push({ ...b, times: b.times === undefined ? 1 : b.times });
  res.json({ rules: rules.length });
});

control.post('/release', (req, res) => {
  const name = (req.body || {}).hold;
  const going = held.filter((h) => h.hold === name);
  held = held.filter((h) => h.hold !== name);
  for (const h of going) h.go();
  res.json({ released: going.length });
});

control.get('/requests', (req, res) => res.json(requests));
control.delete('/requests', (req, res) => {
  requests = [];
  res.json({ ok: true });
});

control.get('/bytes/:n', (req, res) => {
  const total = Number.parseInt(req.params.n, 10) || 0;
  res.status(200).type('application/octet-stream');
  if (req.query.chunked !== '1') res.setHeader('Content-Length', String(total));
  let sent = 0;
  const send = () => {
    while (sent < total) {
      const piece = Buffer.alloc(Math.min(65536, total - sent));
      for (let i = 0; i < piece.length; ++i) piece[i] = (sent + i) % 251;
      sent += piece.length;
      if (!res.write(piece)) return res.once('drain', send);
    }
    res.end();
  };
  res.on('close', () => { sent = total; });
  send();
});

// ---- Socket.IO -------------------------------------------------------------------------------
let refusedCount = 0;
io.use((socket, next) => {
  if (refuseSockets === null) return next();
  const id = `refused-${++refusedCount}`;
  sockets.set(id, { id, apikey: socket.handshake.headers.apikey ?? null, connected: false, refused: true });
  next(new Error(refuseSockets));
});
io.on('connection', (socket) => {
  const record = { id: socket.id, apikey: socket.handshake.headers.apikey ?? null, connected: true };
  sockets.set(socket.id, record);
  socket.on('disconnect', () => { record.connected = false; });
});

process.on('SIGTERM', () => process.exit(0));
server.listen(PORT, () => {
  process.stdout.write(`PEER_PORT=${server.address().port}\n`);
  for (const name of storedSessions()) startSession(sessionOf(name), {}, null);
});
// The control routes are the tests' own, no route of the server's: they reach the peer also when
// a start script wrapped around it refuses every path the program does not call.
const served = server.emit;
server.emit = function (event, req, ...rest) {
  if (event === 'request' && typeof req.url === 'string' && req.url.startsWith('/__control/')) {
    return http.Server.prototype.emit.call(this, event, req, ...rest);
  }
  return served.call(this, event, req, ...rest);
};
