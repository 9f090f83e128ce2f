// Minimal multipart/form-data reader for the test peer: fields and files from a whole body.
'use strict';

function boundaryOf(contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType || '');
  return m ? (m[1] || m[2]).trim() : null;
}

function dispositionParam(header, name) {
  const m = new RegExp(`;\\s*${name}="((?:[^"\\\\]|\\\\.)*)"`, 'i').exec(header);
  if (!m) return null;
  // curl writes '"', CR and LF as %22, %0D, %0A; older writers use backslash escapes.
  return m[1].replace(/\\(.)/g, '$1').replace(/%22/g, '"').replace(/%0D/gi, '\r').replace(/%0A/gi, '\n');
}

// Returns {fields: {name: value}, files: [{field, filename, mimetype, size, data: Buffer}]}.
function parseMultipart(body, contentType) {
  const boundary = boundaryOf(contentType);
  const result = { fields: {}, files: [] };
  if (!boundary || !Buffer.isBuffer(body)) return result;
  const delimiter = Buffer.from(`--${boundary}`);
  let pos = body.indexOf(delimiter);
  while (pos >= 0) {
    let start = pos + delimiter.length;
    if (body.slice(start, start + 2).toString() === '--') break;
    start += 2;  // CRLF after the delimiter
    const headerEnd = body.indexOf('\r\n\r\n', start);
    if (headerEnd < 0) break;
    const next = body.indexOf(Buffer.concat([Buffer.from('\r\n'), delimiter]), headerEnd + 4);
    if (next < 0) break;
    const headers = {};
    for (const line of body.slice(start, headerEnd).toString('utf8').split('\r\n')) {
      const colon = line.indexOf(':');
      if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    const data = body.slice(headerEnd + 4, next);
    const disposition = headers['content-disposition'] || '';
    const name = dispositionParam(disposition, 'name');
    const filename = dispositionParam(disposition, 'filename');
    if (filename !== null) {
      result.files.push({
        field: name, filename, mimetype: headers['content-type'] || null, size: data.length, data,
      });
    } else if (name !== null) {
      result.fields[name] = data.toString('utf8');
    }
    pos = next + 2;
  }
  return result;
}

module.exports = { parseMultipart };
