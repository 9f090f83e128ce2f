// The server's phone middleware, in front of the routes it guards, as the server runs it.
//
// 1. Client check: without a logged-in client (the session not CONNECTED) it answers 404
//    {response: null, status: 'Disconnected', message: 'A sessão do WhatsApp não está ativa.'}
//    and still hands the request on; the route then finds no client, acts on nothing, and its own
//    answer is dropped (the client keeps the first one), so the peer ends the request there.
// 2. `phone` (or []) is rewritten by contactToArray(phone, isGroup, isNewsletter, isLid): a text
//    is split at `,`/`;`; each entry is cut at its first `@`; without isGroup/isNewsletter all but
//    letters, digits, `_` and spaces is removed (spaces stay); the suffix is @g.us with isGroup,
//    @newsletter with isNewsletter, @lid with isLid or past 14 characters, else @c.us. The flags
//    are only tested for truthiness: a multipart field "false" counts as true.
// 3. Without isGroup/isNewsletter each entry goes through the number check: an entry the peer
//    does not know answers 400 {response: null, status: 'Connected', message: 'O número X não
//    existe.'} and the route still runs with the entry unchanged (a second unknown entry ends
//    the request with no route run, as the server's second answer throws there).
// 4. `phone` becomes the resulting array. Path parameters are left as they are.
// What the peer knows: the ids of its seeded chats and contacts, both sides of its seeded pn-lid
// pairs and the session's own wid (`knows(id, req)`, given by the peer).
'use strict';

const NOT_ACTIVE = { response: null, status: 'Disconnected', message: 'A sessão do WhatsApp não está ativa.' };

function suffixed(contact, isGroup, isNewsletter, isLid) {
  if (isGroup) return `${contact}@g.us`;
  if (isNewsletter) return `${contact}@newsletter`;
  if (isLid || contact.length > 14) return `${contact}@lid`;
  return `${contact}@c.us`;
}

// The server's util contactToArray, step for step (it throws where the server's throws).
function contactToArray(number, isGroup, isNewsletter, isLid) {
  const out = [];
  const list = Array.isArray(number) ? number : number.split(/\s*[,;]\s*/g);
  for (let contact of list) {
    contact = isGroup || isNewsletter ? contact.split('@')[0] : contact.split('@')[0]?.replace(/[^\w ]/g, '');
    if (contact !== '') out.push(suffixed(contact, isGroup, isNewsletter, isLid));
  }
  return out;
}

// The form fields of a multipart request (parsed by the peer into {fields, files}), else the JSON body.
function fieldsOf(req) {
  if (req.body && typeof req.body === 'object' && req.body.fields && Array.isArray(req.body.files)) return req.body.fields;
  if (!req.body || typeof req.body !== 'object') req.body = {};
  return req.body;
}

// After the middleware answered, the route's own answer goes nowhere (the server's second answer
// throws and is logged); the peer drops it likewise.
function keepFirstAnswer(res) {
  for (const name of ['status', 'set', 'type']) res[name] = function ignored() { return res; };
  for (const name of ['json', 'send', 'sendStatus', 'end']) res[name] = function dropped() { return res; };
}

// `connected(req)`: whether the server holds a logged-in client for the request's session.
function create({ connected, knows }) {
  return function phoneMiddleware(req, res, next) {
    // The server hands the request on after this 404 too, but its route finds no client, acts on
    // nothing and its answer is dropped: the peer stops here.
    if (!connected(req)) return res.status(404).json(NOT_ACTIVE);
    const body = fieldsOf(req);
    let entries;
    try {
      entries = contactToArray(body.phone || [], body.isGroup, body.isNewsletter, body.isLid);
    } catch (e) {
      return res.status(404).json(NOT_ACTIVE);
    }
    const numbers = [];
    let answered = false;
    for (const entry of entries) {
      if (body.isGroup || body.isNewsletter || numbers.includes(entry)) continue;
      if (!knows(entry, req)) {
        // The server answers for each unknown entry; the second answer throws, and nothing runs.
        if (answered) return undefined;
        answered = true;
        res.status(400).json({ response: null, status: 'Connected', message: `O número ${entry.split('@')[0]} não existe.` });
        keepFirstAnswer(res);
      } else if (!numbers.includes(entry)) {
        numbers.push(entry);
      }
    }
    body.phone = entries;
    return next();
  };
}

// Whether `id` is a whole serialized message id as WhatsApp Web's MsgKey.fromString reads it:
// true|false _ chat (@c.us, @lid, @g.us, @broadcast, @newsletter) _ id [_ participant (@c.us,
// @lid)]. Whether a message has that key is the library's look-up, not this rule's.
const FULL_ID = /^(true|false)_[^_@]+@(c\.us|lid|g\.us|broadcast|newsletter)_[^_]+(_[^_@]+@(c\.us|lid))?$/;

function isFullMessageId(id) {
  return typeof id === 'string' && FULL_ID.test(id);
}

module.exports = { create, contactToArray, isFullMessageId, NOT_ACTIVE };
