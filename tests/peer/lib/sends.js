// Send, chat and group routes of the test peer, answering like the real server.
//
// The send, chat-action and status routes run behind the phone middleware (lib/phone_middleware.js):
// 404 without a CONNECTED session, `phone` rewritten to the server's array, 400 "O número X não
// existe." for a number the peer does not know, after which the route still runs with that entry.
// The group routes without `phone` need a CONNECTED session; subscribe-presence and
// set-online-presence answer 500 without one. A route that runs records what it had the library do
// in the request's log entry as `acted` ({op, to: [...], ...}, with `failed: true` where that call
// failed); its own answer is dropped when the middleware answered first.
//   POST send-message, send-reply -> 201 {status: 'success', response: [{id: 'true_<chat>_<ID>[_<me>]', ...}],
//        mapper: 'return'}; send-reply's messageId must be a whole serialized id (else 500)
//   POST send-mentioned -> 201 {status: 'success', response: {id, ack, from, to, sendMsgResult}} (the last
//        target's; one object); failure 500 'Error on send message mentioned'
//   POST send-voice-base64, send-file (multipart) -> 201 {status: 'success', response: [{ack, id}], mapper};
//        a quotedMessageId must be whole (else 500); send-file without a file 401 'Sending the file is
//        mandatory'. Send failures: 500 {status: 'Error', message: 'Erro ao enviar a mensagem.', error}
//   POST contact-vcard -> 200 {status: 'success', response: {id, ack, ...}}; quotedMessageId is not read; the
//        route applies contactToArray(phone, isGroup) once more (no isLid)
//   POST edit-message (id whole) -> 201 the edited message; react-message (msgId whole) -> 200
//        {message: 'Reaction sended'}; delete-message (messageId whole, the chat known) -> 200
//        {message: 'Message deleted'}, revoked (`acted.revoke`) only when onlyLocal is false and the
//        message is the user's own or the group's info lists the user as an admin, else deleted for the
//        user alone with the same answer; each 500 with its route's error otherwise. These and send-reply's
//        quote look the message up as the library keys it: a whole id naming no message it holds fails too
//   Every message sent is then held by the library (get-messages lists it, the lookups find it).
//   POST send-seen -> 201 {status: 'Success', response: {message, contact, session, data}}
//   POST send-mute -> 200; contactToArray(phone, isGroup) once more; a number `time` mutes until now+time
//        (`type`, default hours; 500 when already muted), any other `time` unmutes (500 when not muted); the
//        chat's `muteExpiration` (seconds, 0 unmuted) is the mute, in the chat list too
//   POST archive-chat (201; the chat known, else 500; the chat's `archive` in the chat list follows),
//        block-contact, unblock-contact -> {status: 'success', response}
//   POST set-online-presence, subscribe-presence (token only; 500 without a CONNECTED session)
//        subscribe-presence reads phone, isGroup, all: contactToArray(phone, isGroup), no isLid
//   POST create-group {name (a text is one group per "," or ";" piece; a list one per entry), participants}
//        -> 201 {status: 'success', response: {message, group: name, groupInfo: [{name, id: '<digits>', participants}]}}
//   POST add-participant-group {groupId, phone} (participantId is not read: nobody is added) -> 201 {status:
//        'success', response: {message: 'Addition to group attempted.', participants: phone, groups, result: [{<id>:
//        {wid, code (200 added, 409 already a member), message, invite_code, invite_code_exp}}]}}; unknown group 500
//   POST leave-group {groupId} -> 200 {status: 'success', response: {messages, group}}; unknown group 500
//   GET  group-info/:groupId -> 200 {status: 'success', response: {id, name, description, subject, subjectUpdatedAt,
//        subjectUpdatedBy, descriptionUpdatedAt, descriptionUpdatedBy, createdAt, lastActivityAt, participants:
//        [{id, isAdmin}]}} (times ISO text or null; a group not held gives that shape empty). Groups are made by
//        create-group or seeded through POST /__control/groups {groupId: info in that shape}
//   POST send-text-storie {text, options} -> 201 {status: 'success', response: [...], mapper: 'return'}; no text 401
//   POST send-image-storie, send-video-storie: the upload as the form's `file` (or a JSON `path`) -> 201 as above;
//        neither 401 {message}. The server reads no caption.
'use strict';

const { contactToArray } = require('./phone_middleware');

let counter = 0;
let groups = {};
// Chat id -> mute end (ms since the epoch), for a chat the chat list does not show.
let mutedUntil = new Map();

function nextId() {
  counter += 1;
  return `3EB0${String(counter).padStart(12, '0')}`;
}

function phones(v) {
  return Array.isArray(v) ? v : v === undefined || v === null ? [] : [v];
}

const ALREADY_MEMBER = "Can't join this group because the number is already a member of it.";

// A list as it is; a text cut at "," and ";" (blanks around them dropped); anything else throws,
// as the server's split of it does.
function pieces(v) {
  if (Array.isArray(v)) return v;
  if (typeof v !== 'string') throw new TypeError('not a text');
  return v.split(/\s*[,;]\s*/g);
}

function text(v) {
  if (typeof v !== 'string') throw new TypeError('not a text');
  return v;
}

// The server's contactToArray without flags, as the group controller calls it: each entry cut at
// its first "@" and kept to letters, digits, "_" and spaces; over 14 characters it is an alias.
function contactsOf(v) {
  const out = [];
  for (const entry of pieces(v)) {
    const c = text(entry).split('@')[0].replace(/[^\w ]/g, '');
    if (c !== '') out.push(`${c}${c.length > 14 ? '@lid' : '@c.us'}`);
  }
  return out;
}

// groupToArray: each entry's part before "@", with "@g.us".
function groupsOf(v) {
  return pieces(v).map((g) => text(g).split('@')[0]).filter((g) => g !== '').map((g) => `${g}@g.us`);
}

// groupNameToArray: a list's names as they are, a text cut at "," and ";".
function groupNamesOf(v) {
  return pieces(v).filter((n) => n !== '').map((n) => `${n}`);
}

// ISO text or null, as the server writes its times.
function isoOrNull(v) {
  return typeof v === 'string' && !Number.isNaN(Date.parse(v)) ? new Date(Date.parse(v)).toISOString() : null;
}

// group-info's answer for `gid` from `g` (that shape): the server's fields only.
function groupInfo(gid, g) {
  const name = typeof g.name === 'string' ? g.name : '';
  const idOf = (p) => (p && typeof p.id === 'string' ? p.id : (p && p.id && p.id._serialized) || '');
  return {
    id: typeof g.id === 'string' && g.id ? g.id : gid,
    name,
    description: typeof g.description === 'string' && g.description ? g.description : null,
    subject: (typeof g.subject === 'string' && g.subject) || name,
    subjectUpdatedAt: isoOrNull(g.subjectUpdatedAt),
    subjectUpdatedBy: g.subjectUpdatedBy || null,
    descriptionUpdatedAt: isoOrNull(g.descriptionUpdatedAt),
    descriptionUpdatedBy: g.descriptionUpdatedBy || null,
    createdAt: isoOrNull(g.createdAt),
    lastActivityAt: isoOrNull(g.lastActivityAt),
    participants: (Array.isArray(g.participants) ? g.participants : [])
      .map((p) => ({ id: idOf(p), isAdmin: Boolean(p && p.isAdmin) })),
  };
}

function missing(res, field) {
  return res.status(400).json({ status: 'error', message: `${field} is required` });
}

// The serialized id of a message sent to `chat`; in a group it names the sender.
function sentId(chat, me) {
  const c = String(chat).replace(/@s\.whatsapp\.net$/, '@c.us');
  return `true_${c}_${nextId()}${c.endsWith('@g.us') ? `_${me}` : ''}`;
}

// `author`: the user as the library keys the user's group messages.
function sent(chat, me, extra, author = me) {
  const c = String(chat).replace(/@s\.whatsapp\.net$/, '@c.us');
  return { id: sentId(c, author), ack: 0, from: me, to: c, ...extra };
}

const SEND_FAILED = (error) => ({ status: 'Error', message: 'Erro ao enviar a mensagem.', error: error || {} });

// The message the library holds for a send to `chat` under `id`, as get-messages lists it.
function heldMessage(id, chat, me, fields) {
  const c = String(chat).replace(/@s\.whatsapp\.net$/, '@c.us');
  const t = Math.floor(Date.now() / 1000);
  const group = c.endsWith('@g.us');
  return { id, fromMe: true, from: me, to: c, chatId: c, author: group ? String(id).split('_')[3] : undefined,
    isGroupMsg: group, ack: 1, t, timestamp: t, type: 'chat', body: '', ...fields };
}

// What a reply's message says of the message it quotes.
function quoteOf(quotedId, quoted) {
  const parts = String(quotedId).split('_');
  const out = { quotedStanzaID: parts[2], quotedMsgId: quotedId };
  if (parts[3]) out.quotedParticipant = parts[3];
  if (quoted) out.quotedMsg = { type: quoted.type || 'chat', body: quoted.body || '' };
  return out;
}

// `deps`: {sc: the phone middleware, requireConnected, requireConnected500, control, knows(id), wid(req),
// holdsMessage(id), messageOf(id), addMessage(m), chatOf(id): the chat list's entry or null,
// ownAlias(req): the user's alias the library knows, or null}.
function install(api, deps) {
  const { sc, requireConnected, requireConnected500, control, knows, wid } = deps;
  const { holdsMessage, messageOf, addMessage, chatOf } = deps;
  // The user's group messages are keyed under the user's alias where the library knows one.
  const author = (req) => (deps.ownAlias && deps.ownAlias(req)) || wid(req);
  // Whether group `chat` (as group-info knows it) lists the user, by phone or alias, as an admin.
  const administers = (chat, req) => {
    const g = groups[chat];
    const me = [wid(req), deps.ownAlias && deps.ownAlias(req)].filter(Boolean);
    return Boolean(g && g.participants.some((p) => p.isAdmin && me.includes(p.id)));
  };
  const body = (req) => (req.body && typeof req.body === 'object' ? req.body : {});
  // The first answer stands: once the middleware answered, the route's own answer goes nowhere.
  const answer = (res, status, payload) => {
    if (res.headersSent) return;
    res.status(status).json(payload);
  };
  const ok = (res, response, status = 201) => answer(res, status, { status: 'success', response });
  const acted = (req, what) => {
    if (req.record) req.record.acted = what;
  };

  api.post('/send-message', sc, (req, res) => {
    const b = body(req);
    const to = phones(b.phone);
    acted(req, { op: 'send-message', to, message: b.message, options: b.options || {} });
    if (!to.length) return answer(res, 400, 'Error sending message');
    const list = to.map((p) => sent(p, wid(req), { body: b.message }, author(req)));
    for (const m of list) addMessage(heldMessage(m.id, m.to, wid(req), { body: b.message }));
    answer(res, 201, { status: 'success', response: list, mapper: 'return' });
  });
  api.post('/send-reply', sc, (req, res) => {
    const b = body(req);
    const to = phones(b.phone);
    // The library finds the quoted message by its whole id first, as it keys it; else it throws.
    if (to.length && !holdsMessage(b.messageId)) {
      acted(req, { op: 'send-reply', to, message: b.message, quoted: b.messageId, failed: true });
      return answer(res, 500, SEND_FAILED());
    }
    acted(req, { op: 'send-reply', to, message: b.message, quoted: b.messageId });
    if (!to.length) return answer(res, 400, 'Error sending message');
    const list = to.map((p) => sent(p, wid(req), { body: b.message }, author(req)));
    const quoted = messageOf(b.messageId);
    for (const m of list) {
      addMessage(heldMessage(m.id, m.to, wid(req), { body: b.message, ...quoteOf(b.messageId, quoted) }));
    }
    answer(res, 201, { status: 'success', response: list, mapper: 'return' });
  });
  api.post('/send-mentioned', sc, (req, res) => {
    const b = body(req);
    const to = phones(b.phone);
    const mentioned = phones(b.mentioned);
    if (mentioned.some((m) => typeof m !== 'string' || !/@(c\.us|lid)$/.test(m))) {
      return answer(res, 500, { status: 'error', message: 'Error on send message mentioned', error: {} });
    }
    acted(req, { op: 'send-mentioned', to, message: b.message, mentioned });
    let last;
    for (const p of to) {
      last = { ...sent(p, wid(req), {}, author(req)), sendMsgResult: {} };
      addMessage(heldMessage(last.id, last.to, wid(req), { body: b.message, mentionedJidList: mentioned }));
    }
    answer(res, 201, last === undefined ? { status: 'success' } : { status: 'success', response: last });
  });
  api.post('/send-voice-base64', sc, (req, res) => {
    const b = body(req);
    const to = phones(b.phone);
    if (to.length && typeof b.base64Ptt !== 'string') return answer(res, 500, SEND_FAILED());
    // The quote is looked up (getMessageById): one the library does not hold fails the send.
    if (to.length && b.quotedMessageId && !holdsMessage(b.quotedMessageId)) {
      acted(req, { op: 'send-voice-base64', to, quoted: b.quotedMessageId, failed: true });
      return answer(res, 500, SEND_FAILED());
    }
    acted(req, { op: 'send-voice-base64', to, quoted: b.quotedMessageId || null });
    if (!to.length) return answer(res, 400, 'Error sending message');
    const list = to.map((p) => ({ ack: 0, id: sentId(p, author(req)) }));
    const voice = { type: 'ptt', mimetype: 'audio/ogg; codecs=opus' };
    list.forEach((m, i) => addMessage(heldMessage(m.id, to[i], wid(req), voice)));
    answer(res, 201, { status: 'success', response: list, mapper: 'return' });
  });
  api.post('/send-file', sc, (req, res) => {
    const form = req.body && req.body.fields ? req.body : { fields: body(req), files: [] };
    const f = form.fields;
    const to = phones(f.phone);
    const file = form.files.find((x) => x.field === 'file');
    if (!file && !f.path && !f.base64) answer(res, 401, { message: 'Sending the file is mandatory' });
    if (!file && !f.path && !f.base64) return answer(res, 500, SEND_FAILED());
    if (to.length && f.quotedMessageId && !holdsMessage(f.quotedMessageId)) {
      acted(req, { op: 'send-file', to, quoted: f.quotedMessageId, failed: true });
      return answer(res, 500, SEND_FAILED());
    }
    acted(req, { op: 'send-file', to, filename: f.filename || 'file', caption: f.message || f.caption || null,
      quoted: f.quotedMessageId || null });
    if (!to.length) return answer(res, 400, 'Error sending message');
    const list = to.map((p) => ({ ack: 0, id: sentId(p, author(req)) }));
    const mimetype = (file && file.mimetype) || 'application/octet-stream';
    const type = ['image', 'video', 'audio'].find((k) => mimetype.startsWith(`${k}/`)) || 'document';
    const media = { type, mimetype, filename: f.filename || 'file', caption: f.message || f.caption || undefined };
    list.forEach((m, i) => addMessage(heldMessage(m.id, to[i], wid(req), media)));
    answer(res, 201, { status: 'success', response: list, mapper: 'return' });
  });
  api.post('/contact-vcard', sc, (req, res) => {
    const b = body(req);
    // The route rewrites the middleware's array once more, without isLid; quotedMessageId is not read.
    const to = contactToArray(phones(b.phone), b.isGroup || false);
    acted(req, { op: 'contact-vcard', to, contactsId: b.contactsId, name: b.name === undefined ? null : b.name });
    let last;
    for (const p of to) {
      last = { id: sentId(p, author(req)), ack: 0, from: wid(req), to: p, type: 'vcard' };
      addMessage(heldMessage(last.id, p, wid(req), { type: 'vcard' }));
    }
    answer(res, 200, last === undefined ? { status: 'success' } : { status: 'success', response: last });
  });
  api.post('/react-message', sc, (req, res) => {
    const b = body(req);
    if (!holdsMessage(b.msgId)) {
      acted(req, { op: 'react-message', msgId: b.msgId, reaction: b.reaction, failed: true });
      return answer(res, 500, { status: 'error', message: 'Error on send reaction to message', error: {} });
    }
    acted(req, { op: 'react-message', msgId: b.msgId, reaction: b.reaction });
    answer(res, 200, { status: 'success', response: { message: 'Reaction sended' } });
  });
  api.post('/edit-message', sc, (req, res) => {
    const b = body(req);
    // wa-js edits only the user's own texts and trims the new text; wppconnect throws when the body it
    // reads back differs from what it was given.
    const held = holdsMessage(b.id) ? messageOf(b.id) : null;
    const text = typeof b.newText === 'string' ? b.newText : null;
    if (!held || !String(b.id).startsWith('true_') || (held.type || 'chat') !== 'chat' || text === null ||
        text.trim() !== text) {
      acted(req, { op: 'edit-message', id: b.id, newText: b.newText, failed: true });
      return answer(res, 500, SEND_FAILED());
    }
    held.body = text;
    acted(req, { op: 'edit-message', id: b.id, newText: b.newText });
    answer(res, 201, { status: 'success', response: { id: b.id, body: b.newText }, mapper: 'return' });
  });
  api.post('/delete-message', sc, (req, res) => {
    const b = body(req);
    const chat = `${phones(b.phone)}`;
    // Like the library: for everyone only the user's own message, or in a group the user
    // administers any; else it is deleted for the user alone, and the answer is the same.
    const own = String(b.messageId).startsWith('true_');
    const what = { op: 'delete-message', chat, messageId: b.messageId, revoke: !b.onlyLocal && (own || administers(chat, req)) };
    if (!knows(chat, req) || !holdsMessage(b.messageId)) {
      acted(req, { ...what, failed: true });
      return answer(res, 500, { status: 'error', message: 'Error on delete message', error: {} });
    }
    acted(req, what);
    answer(res, 200, { status: 'success', response: { message: 'Message deleted' } });
  });
  api.post('/send-seen', sc, (req, res) => {
    const to = phones(body(req).phone);
    acted(req, { op: 'send-seen', to });
    answer(res, 201, { status: 'Success', response: { message: 'Information retrieved successfully.', contact: to,
      session: req.sessionName, data: to.map(() => true) } });
  });
  api.post('/send-mute', sc, (req, res) => {
    const b = body(req);
    let to = [];
    const failed = () => {
      acted(req, { op: 'send-mute', to, failed: true });
      return answer(res, 500, { status: 'error', message: 'Error on send mute', error: {} });
    };
    try {
      to = contactToArray(phones(b.phone), b.isGroup || false);
    } catch (e) {
      return failed();
    }
    const type = b.type === undefined ? 'hours' : b.type;
    const unit = { minutes: 60e3, hours: 3600e3, days: 86400e3 }[type];
    const mute = typeof b.time === 'number' && typeof type === 'string';
    const now = Date.now();
    // The chat list's muteExpiration (seconds; -1 for ever) is the library's mute of the chat.
    const mutedTill = (chat) => {
      const listed = chatOf(chat);
      if (!listed) return mutedUntil.get(chat) || 0;
      const exp = Number(listed.muteExpiration) || 0;
      return exp < 0 ? Infinity : exp * 1000;
    };
    for (const chat of to) {
      const muted = mutedTill(chat) > now;
      if (!knows(chat, req) || (mute && (muted || !unit)) || (!mute && !muted)) return failed();
    }
    for (const chat of to) {
      const listed = chatOf(chat);
      if (mute && listed) listed.muteExpiration = Math.floor((now + b.time * unit) / 1000);
      else if (listed) listed.muteExpiration = 0;
      else if (mute) mutedUntil.set(chat, now + b.time * unit);
      else mutedUntil.delete(chat);
    }
    acted(req, mute ? { op: 'send-mute', to, mute: true, until: now + b.time * unit } : { op: 'send-mute', to, mute: false });
    ok(res, { wid: to[to.length - 1], isMuted: mute }, 200);
  });
  api.post('/archive-chat', sc, (req, res) => {
    const b = body(req);
    const chat = `${phones(b.phone)}`;
    const value = b.value === undefined ? true : b.value;
    if (!knows(chat, req)) {
      acted(req, { op: 'archive-chat', chat, value, failed: true });
      return answer(res, 500, { status: 'error', message: 'Error on archive chat', error: {} });
    }
    acted(req, { op: 'archive-chat', chat, value });
    const listed = chatOf(chat);
    if (listed) {
      listed.archive = Boolean(value);
      if ('archived' in listed) listed.archived = Boolean(value);
    }
    ok(res, { wid: chat, archive: value }, 201);
  });
  for (const [op, done, error] of [['block-contact', 'Contact blocked', 'Error on block contact'],
    ['unblock-contact', 'Contact UnBlocked', 'Error on unlock contact']]) {
    api.post(`/${op}`, sc, (req, res) => {
      const chat = `${phones(body(req).phone)}`;
      if (!/@(c\.us|lid)$/.test(chat)) {
        acted(req, { op, chat, failed: true });
        return answer(res, 500, { status: 'error', message: error, error: {} });
      }
      acted(req, { op, chat });
      ok(res, { message: done }, 200);
    });
  }
  api.post('/set-online-presence', requireConnected500, (req, res) => {
    const b = body(req);
    ok(res, { isOnline: b.isOnline !== false }, 200);
  });
  api.post('/subscribe-presence', (req, res) => {
    const b = body(req);
    const failed = () => answer(res, 500, { status: 'error', message: 'Error on subscribe presence', error: {} });
    if (!deps.connected(req)) return failed();
    let to;
    try {
      to = b.all ? [] : contactToArray(b.phone, b.isGroup || false);
    } catch (e) {
      return failed();
    }
    acted(req, { op: 'subscribe-presence', to, all: Boolean(b.all) });
    ok(res, { message: 'Subscribe presence executed' }, 200);
  });
  // ---- groups: answered as the server's group controller answers ----
  api.post('/leave-group', requireConnected, (req, res) => {
    const b = body(req);
    try {
      for (const gid of groupsOf(b.groupId)) {
        if (!groups[gid]) throw new Error(`no group ${gid}`);
        delete groups[gid];
      }
      res.status(200).json({ status: 'success', response: { messages: 'Você saiu do grupo com sucesso', group: b.groupId } });
    } catch (e) {
      res.status(500).json({ status: 'error', message: 'Erro ao sair do(s) grupo(s)', error: {} });
    }
  });
  api.post('/create-group', requireConnected, (req, res) => {
    const b = body(req);
    try {
      const ids = contactsOf(b.participants);
      const infoGroup = [];
      for (const name of groupNamesOf(b.name)) {
        counter += 1;
        const user = `1203630${String(Date.now()).slice(-8)}${counter}`;
        const participants = {};
        for (const id of ids) participants[id] = { wid: id, code: 200, invite_code: null, invite_code_exp: null };
        const now = new Date().toISOString();
        const me = wid ? wid(req) : null;
        groups[`${user}@g.us`] = groupInfo(`${user}@g.us`, {
          name, subject: name, subjectUpdatedAt: now, subjectUpdatedBy: me, createdAt: now, lastActivityAt: now,
          participants: [...(me ? [{ id: me, isAdmin: true }] : []), ...ids.map((id) => ({ id, isAdmin: false }))],
        });
        infoGroup.push({ name, id: user, participants });
      }
      res.status(201).json({ status: 'success',
        response: { message: 'Group(s) created successfully', group: b.name, groupInfo: infoGroup } });
    } catch (e) {
      res.status(500).json({ status: 'error', message: 'Error creating group(s)', error: {} });
    }
  });
  api.post('/add-participant-group', sc, (req, res) => {
    const b = body(req);
    // The phone middleware leaves `phone` a list, empty when the body had none; `participantId` is not read.
    const phone = b.phone === undefined || b.phone === null ? [] : b.phone;
    try {
      const targets = groupsOf(b.groupId);
      const ids = contactsOf(phone);
      const result = [];
      for (const gid of targets) {
        const g = groups[gid];
        if (!g) throw new Error(`no group ${gid}`);
        const outcome = {};
        for (const id of ids) {
          const member = g.participants.some((p) => p.id === id);
          if (!member) g.participants.push({ id, isAdmin: false });
          outcome[id] = { wid: id, code: member ? 409 : 200, message: member ? ALREADY_MEMBER : 'OK', invite_code: null,
            invite_code_exp: null };
        }
        result.push(outcome);
      }
      answer(res, 201, { status: 'success',
        response: { message: 'Addition to group attempted.', participants: phone, groups: targets, result } });
    } catch (e) {
      answer(res, 500, { status: 'error', message: 'Error adding participant(s)', error: {} });
    }
  });
  api.get('/group-info/:groupId', requireConnected, (req, res) => {
    // A group the session does not hold is no chat: the answer is built from nothing.
    let response = {};
    for (const gid of groupsOf(req.params.groupId)) response = groups[gid] || groupInfo(gid, {});
    res.status(200).json({ status: 'success', response });
  });

  const story = (req, res, what) => {
    acted(req, what);
    answer(res, 201, { status: 'success', response: [null], mapper: 'return' });
  };
  api.post('/send-text-storie', sc, (req, res) => {
    const b = body(req);
    if (!b.text) answer(res, 401, { message: 'Text was not informed' });
    story(req, res, { op: 'send-text-storie', text: b.text, options: b.options });
  });
  for (const [op, what] of [['send-image-storie', 'image'], ['send-video-storie', 'Video']]) {
    api.post(`/${op}`, sc, (req, res) => {
      const form = req.body && req.body.files ? req.body : { fields: body(req), files: [] };
      const file = form.files.find((f) => f.field === 'file');
      if (!file && !form.fields.path) return answer(res, 401, { message: `Sending the ${what} is mandatory` });
      // The route passes the file alone: a caption is not read.
      story(req, res, { op, file: file ? file.filename : form.fields.path });
    });
  }

  // Seeds in the shape group-info answers; what the server never sends is dropped.
  control.post('/groups', (req, res) => {
    for (const [key, info] of Object.entries(req.body || {})) {
      const gid = groupsOf(key)[0];
      if (gid) groups[gid] = groupInfo(gid, info || {});
    }
    res.json({ groups: Object.keys(groups).length });
  });
}

function reset() {
  groups = {};
  mutedUntil = new Map();
}

// Whether the library holds the group `gid` (made by create-group or given through /__control/groups).
function holdsGroup(gid) {
  return Object.prototype.hasOwnProperty.call(groups, gid);
}

module.exports = { install, reset, holdsGroup };
