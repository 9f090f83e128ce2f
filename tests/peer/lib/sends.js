// Send, chat and group routes of the test peer, answering like the real server.
//   POST send-message, send-reply, send-mentioned, send-voice-base64, send-file (multipart), contact-vcard
//        -> 201 {status: 'success', response: [{id: 'true_<chat>_<ID>', ...}]}
//   POST react-message, edit-message, delete-message, send-seen, send-mute, archive-chat (201),
//   set-online-presence, subscribe-presence (500 without a CONNECTED session),
//        block-contact, unblock-contact -> 200/201 {status: 'success', response}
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
// Every route needs a CONNECTED session; a missing required field answers 400 like the server (the group
// routes 500, as their controllers fail on it).
'use strict';

let counter = 0;
let groups = {};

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

function sent(chat, extra) {
  const c = String(chat).replace(/@s\.whatsapp\.net$/, '@c.us');
  return { id: `true_${c}_${nextId()}`, ack: 0, from: 'me', to: c, ...extra };
}

function install(api, requireConnected, control, requireConnected500, ownJid) {
  const ok = (res, response, status = 201) => res.status(status).json({ status: 'success', response });
  const body = (req) => (req.body && typeof req.body === 'object' ? req.body : {});

  for (const op of ['send-message', 'send-reply', 'send-mentioned']) {
    api.post(`/${op}`, requireConnected, (req, res) => {
      const b = body(req);
      const list = phones(b.phone);
      if (!list.length) return missing(res, 'phone');
      if (op === 'send-reply' && !b.messageId) return missing(res, 'messageId');
      ok(res, list.map((p) => sent(p, { body: b.message })));
    });
  }
  api.post('/send-voice-base64', requireConnected, (req, res) => {
    const b = body(req);
    const list = phones(b.phone);
    if (!list.length) return missing(res, 'phone');
    if (typeof b.base64Ptt !== 'string') return missing(res, 'base64Ptt');
    ok(res, list.map((p) => sent(p, { type: 'ptt' })));
  });
  api.post('/send-file', requireConnected, (req, res) => {
    const form = req.body && req.body.fields ? req.body : { fields: body(req), files: [] };
    const list = phones(form.fields.phone);
    if (!list.length) return missing(res, 'phone');
    if (!form.files.length) return res.status(400).json({ status: 'error', message: 'File parameter is required!' });
    ok(res, list.map((p) => sent(p, { type: 'document', filename: form.fields.filename })));
  });
  api.post('/contact-vcard', requireConnected, (req, res) => {
    const b = body(req);
    const list = phones(b.phone);
    if (!list.length) return missing(res, 'phone');
    ok(res, list.map((p) => sent(p, { type: 'vcard' })));
  });
  api.post('/react-message', requireConnected, (req, res) => {
    if (!body(req).msgId) return missing(res, 'msgId');
    ok(res, { sendMsgResult: 'OK' }, 201);
  });
  api.post('/edit-message', requireConnected, (req, res) => {
    const b = body(req);
    if (!b.id) return missing(res, 'id');
    ok(res, { id: b.id, body: b.newText }, 201);
  });
  api.post('/delete-message', requireConnected, (req, res) => {
    const b = body(req);
    if (!b.phone || !b.messageId) return missing(res, 'messageId');
    ok(res, { id: b.messageId }, 200);
  });
  for (const op of ['send-seen', 'send-mute', 'archive-chat', 'block-contact', 'unblock-contact']) {
    api.post(`/${op}`, requireConnected, (req, res) => {
      const b = body(req);
      if (phones(b.phone).length === 0) return missing(res, 'phone');
      ok(res, { status: true }, op === 'send-seen' || op === 'archive-chat' ? 201 : 200);
    });
  }
  api.post('/set-online-presence', requireConnected500, (req, res) => {
    const b = body(req);
    ok(res, { isOnline: b.isOnline !== false }, 200);
  });
  api.post('/subscribe-presence', requireConnected500, (req, res) => {
    const b = body(req);
    if (!b.phone) return missing(res, 'phone');
    ok(res, { status: true }, 200);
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
        const me = ownJid ? ownJid(req) : null;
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
  api.post('/add-participant-group', requireConnected, (req, res) => {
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
      res.status(201).json({ status: 'success',
        response: { message: 'Addition to group attempted.', participants: phone, groups: targets, result } });
    } catch (e) {
      res.status(500).json({ status: 'error', message: 'Error adding participant(s)', error: {} });
    }
  });
  api.get('/group-info/:groupId', requireConnected, (req, res) => {
    // A group the session does not hold is no chat: the answer is built from nothing.
    let response = {};
    for (const gid of groupsOf(req.params.groupId)) response = groups[gid] || groupInfo(gid, {});
    res.status(200).json({ status: 'success', response });
  });

  const story = (res) => res.status(201).json({ status: 'success', response: [{ id: `true_status@broadcast_${nextId()}` }],
    mapper: 'return' });
  api.post('/send-text-storie', requireConnected, (req, res) => {
    if (!body(req).text) return res.status(401).send({ message: 'Text was not informed' });
    story(res);
  });
  for (const [op, what] of [['send-image-storie', 'image'], ['send-video-storie', 'Video']]) {
    api.post(`/${op}`, requireConnected, (req, res) => {
      const form = req.body && req.body.files ? req.body : { fields: body(req), files: [] };
      const file = form.files.find((f) => f.field === 'file');
      if (!file && !form.fields.path) return res.status(401).send({ message: `Sending the ${what} is mandatory` });
      story(res);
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
}

module.exports = { install, reset };
