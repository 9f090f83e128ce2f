// What the real server reads of each request the program makes, so that a test fails when the
// program sends a field the server ignores or leaves out one the server needs.
//
// Each route names the body (or query) fields its middleware and controller read. Routes behind the
// phone middleware also read `isGroup`, `isNewsletter` and `isLid` with `phone`. A request breaks
// the contract when it
//   - sends a field the route does not read (the server drops it: whatever it meant never happens);
//   - leaves out a field the route needs;
//   - names a group in `phone` without `isGroup` (the server turns it into an alias), an alias of
//     14 digits or fewer without `isLid` (the server turns it into a phone number; on the routes that
//     rewrite `phone` once more without `isLid`, with it too), or sends
//     `isGroup` in a multipart body for a chat that is not a group (any text counts as true);
//   - gives a short message id where the library needs the serialized one.
// Breaches are kept until read (GET /__control/contract) or cleared; routes not listed are not checked.
'use strict';

const { isFullMessageId } = require('./phone_middleware');

const MW = ['phone', 'isGroup', 'isNewsletter', 'isLid'];

// name: {reads: [...], needs?: [...], phone?: true (phone middleware; 'no-lid': the id is rewritten
//        again without isLid), fullIds?: [...], query?: [...], any?: true (the whole body is read)}
const ROUTES = {
  'generate-token': { reads: [] },
  'clear-session-data': { reads: [] },
  'start-session': { any: true },
  'close-session': { reads: [] },
  'logout-session': { reads: [] },
  'status-session': { reads: [] },
  'check-connection-session': { reads: [] },
  'host-device': { reads: [] },
  'set-limit': { reads: ['type', 'value'], needs: ['type', 'value'] },
  'set-online-presence': { reads: ['isOnline'] },
  'subscribe-presence': { reads: ['phone', 'isGroup', 'all'], needs: ['phone'], phone: 'no-lid' },
  'all-chats': { reads: [] },
  'all-contacts': { reads: [] },
  'list-chats': { reads: ['id', 'count', 'direction', 'onlyGroups', 'onlyUsers', 'onlyWithUnreadMessage', 'withLabels'] },
  'get-messages': { reads: [], query: ['count', 'direction', 'id'], fullIds: ['id'] },
  'contact': { reads: [], pathPhone: true },
  'group-info': { reads: [] },
  'get-media-by-message': { reads: [] },
  'send-seen': { reads: MW, needs: ['phone'], phone: true },
  // The controller rewrites the middleware's array once more without isLid.
  'send-mute': { reads: [...MW, 'time', 'type'], needs: ['phone'], phone: 'no-lid' },
  'archive-chat': { reads: [...MW, 'value'], needs: ['phone'], phone: true },
  'block-contact': { reads: MW, needs: ['phone'], phone: true },
  'unblock-contact': { reads: MW, needs: ['phone'], phone: true },
  'delete-message': { reads: [...MW, 'messageId', 'onlyLocal', 'deleteMediaInDevice'], needs: ['phone', 'messageId'],
    phone: true, fullIds: ['messageId'] },
  'react-message': { reads: ['msgId', 'reaction'], needs: ['msgId'], fullIds: ['msgId'] },
  'create-group': { reads: ['name', 'participants'], needs: ['name', 'participants'] },
  'add-participant-group': { reads: [...MW, 'groupId'], needs: ['groupId', 'phone'], phone: true },
  'leave-group': { reads: ['groupId'], needs: ['groupId'] },
  'send-message': { reads: [...MW, 'message', 'options'], needs: ['phone', 'message'], phone: true },
  'send-reply': { reads: [...MW, 'message', 'messageId'], needs: ['phone', 'message', 'messageId'], phone: true,
    fullIds: ['messageId'] },
  'send-mentioned': { reads: [...MW, 'message', 'mentioned'], needs: ['phone', 'message', 'mentioned'], phone: true },
  'send-voice-base64': { reads: [...MW, 'base64Ptt', 'quotedMessageId'], needs: ['phone', 'base64Ptt'], phone: true,
    fullIds: ['quotedMessageId'] },
  'send-file': { reads: [...MW, 'file', 'path', 'base64', 'filename', 'caption', 'message', 'quotedMessageId', 'options'],
    needs: ['phone'], phone: true, fullIds: ['quotedMessageId'] },
  'contact-vcard': { reads: [...MW, 'contactsId', 'name'], needs: ['phone', 'contactsId'], phone: 'no-lid' },
  'edit-message': { reads: ['id', 'newText', 'options'], needs: ['id', 'newText'], fullIds: ['id'] },
  'send-text-storie': { reads: ['text', 'options'], needs: ['text'] },
  'send-image-storie': { reads: ['file', 'path'] },
  'send-video-storie': { reads: ['file', 'path'] },
};


// The route's name from the path after /api/<session>/ (a parameter segment dropped).
function routeOf(path) {
  if (!path.startsWith('/api/')) return null;
  const parts = path.split('?')[0].split('/').filter(Boolean).slice(2);
  if (parts.length >= 2 && (parts[1] === 'generate-token' || parts[1] === 'clear-session-data')) return parts[1];
  if (parts[0] === 'contact') return 'contact';
  return parts[0] || null;
}

function entries(phone) {
  if (Array.isArray(phone)) return phone.map(String);
  if (typeof phone === 'string') return phone.split(/[,;]/).map((p) => p.trim()).filter(Boolean);
  return [];
}

// `form`: {fields, files} of a multipart body, else null; `body`: the parsed JSON body.
function check(method, path, query, body, form) {
  const name = routeOf(path);
  const route = name && ROUTES[name];
  if (!route) return [];
  const problems = [];
  const multipart = form !== null;
  const fields = multipart ? { ...form.fields } : body && typeof body === 'object' && !Array.isArray(body) ? body : {};
  if (multipart) for (const f of form.files) fields[f.field] = true;
  if (!route.any) {
    for (const k of Object.keys(fields)) if (!route.reads.includes(k)) problems.push(`sends "${k}", which the server does not read`);
    for (const k of route.needs || []) {
      if (fields[k] === undefined || fields[k] === null || fields[k] === '') problems.push(`leaves out "${k}"`);
    }
    for (const k of Object.keys(query || {})) {
      if (!(route.query || []).includes(k)) problems.push(`sends the query "${k}", which the server does not read`);
    }
  }
  for (const k of route.fullIds || []) {
    const v = fields[k] !== undefined ? fields[k] : (query || {})[k];
    if (v !== undefined && v !== null && v !== '' && !isFullMessageId(String(v))) {
      problems.push(`gives "${k}" as ${JSON.stringify(v)}, not a serialized message id`);
    }
  }
  if (route.pathPhone) {
    const parts = path.split('?')[0].split('/').filter(Boolean);
    const id = decodeURIComponent(parts[parts.length - 1] || '');
    const lid = /^(\d+)@lid$/.exec(id);
    if (parts[parts.length - 2] === 'contact' && (/@g\.us$/.test(id) || (lid && lid[1].length <= 14))) {
      problems.push(`names ${id} in the path, which the server turns into another id`);
    }
  }
  if (route.phone) {
    const isGroup = multipart ? fields.isGroup !== undefined : fields.isGroup === true;
    for (const p of entries(fields.phone)) {
      const group = /@g\.us$/.test(p);
      if (group && !isGroup) problems.push(`names the group ${p} without isGroup`);
      if (!group && multipart && fields.isGroup !== undefined) {
        problems.push(`sends isGroup as text for ${p}, which the server reads as true`);
      }
      if (!group && fields.isGroup === true) problems.push(`sends isGroup for ${p}, which is no group`);
      const lid = /^(\d+)@lid$/.exec(p);
      if (lid && lid[1].length <= 14 && route.phone === 'no-lid') {
        problems.push(`names the alias ${p}, which the server turns into a phone number`);
      } else if (lid && lid[1].length <= 14 && !fields.isLid) {
        problems.push(`names the alias ${p} without isLid`);
      }
    }
  }
  return problems.map((p) => `${method} ${name}: ${p}`);
}

let breaches = [];
let checking = true;

function install(app, control) {
  // After the body parsers: every API request is checked as it arrives.
  app.use((req, res, next) => {
    if (checking && req.record) {
      const form = req.body && req.body.fields && Array.isArray(req.body.files) ? req.body : null;
      for (const problem of check(req.method, req.path, req.query, form ? null : req.body, form)) breaches.push(problem);
    }
    next();
  });
  control.get('/contract', (req, res) => res.json({ checking, breaches }));
  control.delete('/contract', (req, res) => {
    breaches = [];
    res.json({ ok: true });
  });
  // {check: false}: requests are not checked (tests of the peer's own answers to bad requests).
  control.post('/contract', (req, res) => {
    checking = !(req.body && req.body.check === false);
    res.json({ checking });
  });
}

function reset() {
  breaches = [];
  checking = true;
}

module.exports = { install, reset, check, routeOf };
