// Send, chat and group routes of the test peer, answering like the real server.
//   POST send-message, send-reply, send-mentioned, send-voice-base64, send-file (multipart), contact-vcard
//        -> 201 {status: 'success', response: [{id: 'true_<chat>_<ID>', ...}]}
//   POST react-message, edit-message, delete-message, send-seen, send-mute, archive-chat (201),
//   set-online-presence, subscribe-presence (500 without a CONNECTED session),
//        block-contact, unblock-contact, leave-group, add-participant-group -> 200/201 {status: 'success', response}
//   POST create-group -> 201 {status: 'success', response: {gid: {_serialized}}, ...}
//   GET  group-info/:groupId -> 200 {status: 'success', response: {...}} (groups made by create-group or
//        seeded through POST /__control/groups {groupId: info})
//   POST send-text-storie {text, options} -> 201 {status: 'success', response: [...], mapper: 'return'}; no text 401
//   POST send-image-storie, send-video-storie: the upload as the form's `file` (or a JSON `path`) -> 201 as above;
//        neither 401 {message}. The server reads no caption.
// Every route needs a CONNECTED session; a missing required field answers 400 like the server.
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

function missing(res, field) {
  return res.status(400).json({ status: 'error', message: `${field} is required` });
}

function sent(chat, extra) {
  const c = String(chat).replace(/@s\.whatsapp\.net$/, '@c.us');
  return { id: `true_${c}_${nextId()}`, ack: 0, from: 'me', to: c, ...extra };
}

function install(api, requireConnected, control, requireConnected500) {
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
  api.post('/leave-group', requireConnected, (req, res) => {
    const b = body(req);
    if (!b.groupId) return missing(res, 'groupId');
    if (!groups[b.groupId]) return res.status(500).json({ status: 'error', message: 'Erro ao sair do grupo' });
    delete groups[b.groupId];
    ok(res, { messages: 'Você saiu do grupo com sucesso', group: b.groupId }, 200);
  });
  api.post('/create-group', requireConnected, (req, res) => {
    const b = body(req);
    if (!b.name) return missing(res, 'name');
    const gid = `1203630${String(Date.now()).slice(-8)}${counter++}@g.us`;
    groups[gid] = { id: gid, subject: b.name, desc: '', creation: Math.floor(Date.now() / 1000),
      size: phones(b.participants).length + 1, participants: phones(b.participants).map((id) => ({ id, admin: null })) };
    ok(res, { gid: { server: 'g.us', user: gid.split('@')[0], _serialized: gid }, participants: [] }, 201);
  });
  api.post('/add-participant-group', requireConnected, (req, res) => {
    const b = body(req);
    if (!b.groupId) return missing(res, 'groupId');
    const g = groups[b.groupId];
    if (!g) return res.status(500).json({ status: 'error', message: 'Error adding participant(s)' });
    for (const id of phones(b.participantId)) g.participants.push({ id, admin: null });
    g.size = g.participants.length + 1;
    ok(res, { completed: true }, 201);
  });
  api.get('/group-info/:groupId', requireConnected, (req, res) => {
    const g = groups[req.params.groupId];
    if (!g) return res.status(500).json({ status: 'error', message: 'Error on get group info' });
    ok(res, g, 200);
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

  control.post('/groups', (req, res) => {
    Object.assign(groups, req.body || {});
    res.json({ groups: Object.keys(groups).length });
  });
}

function reset() {
  groups = {};
}

module.exports = { install, reset };
