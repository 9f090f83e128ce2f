// Serves the files of a folder over loopback HTTP, as the code host serves source archives.
//   --dir <folder>   the files; a request path maps to a file below it
//   --no-length      answers without content-length (chunked)
//   --stall          sends the headers and a first part, then nothing more
// GET /__requests lists the paths asked for so far, GET /__agents their User-Agent headers.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

function argValue(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const root = path.resolve(argValue('--dir', '.'));
const noLength = process.argv.includes('--no-length');
const stall = process.argv.includes('--stall');
const requests = [];
const agents = [];

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://localhost');
  if (url.pathname === '/__requests') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify(requests));
  }
  if (url.pathname === '/__agents') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify(agents));
  }
  requests.push(url.pathname);
  agents.push(req.headers['user-agent'] || '');
  const file = path.resolve(root, '.' + decodeURIComponent(url.pathname));
  if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    return res.end('Not Found');
  }
  const data = fs.readFileSync(file);
  const headers = { 'Content-Type': 'application/zip' };
  if (!noLength) headers['Content-Length'] = data.length;
  res.writeHead(200, headers);
  if (stall) {
    res.write(data.subarray(0, Math.min(data.length, 1024)));
    return; // never ends
  }
  res.end(data);
});

server.listen(Number(argValue('--port', '0')), '127.0.0.1', () => {
  process.stdout.write(`PEER_PORT=${server.address().port}\n`);
});
