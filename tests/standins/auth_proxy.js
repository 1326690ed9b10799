// A loopback HTTP proxy that demands Basic credentials, in front of a small page server.
// Browsers never send loopback names through a proxy, so the pages live under the name
// "muse.test", which only this proxy resolves (to its own page server on 127.0.0.1).
//
// Environment: PROXY_USER, PROXY_PASS (the credentials it accepts).
// Prints "PORT <proxy port>" once listening. GET http://127.0.0.1:<port>/__log (a direct
// request, not through the proxy) returns what both servers saw:
//   {proxy: [{method, url, auth}], page: [{url, authorization}]}
// where auth is the decoded "user:password" of Proxy-Authorization (null when absent).
//
// Page server: "/" and anything else -> 200 "<title>muse-ok</title>";
//              "/protected" -> 401 with its own Basic challenge unless it gets site:site.
'use strict';
const http = require('http');

const USER = process.env.PROXY_USER || 'user';
const PASS = process.env.PROXY_PASS || 'pass';
const log = {proxy: [], page: []};

function decode(h) {
  if (!h || !h.startsWith('Basic ')) return h || null;
  return Buffer.from(h.slice(6), 'base64').toString('utf8');
}

const page = http.createServer((req, res) => {
  log.page.push({url: req.url, authorization: decode(req.headers.authorization)});
  if (req.url.startsWith('/protected') && decode(req.headers.authorization) !== 'site:site') {
    res.writeHead(401, {'WWW-Authenticate': 'Basic realm="site"', 'Content-Type': 'text/html'});
    res.end('<html><head><title>need-auth</title></head><body>401</body></html>');
    return;
  }
  res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
  res.end('<html><head><title>muse-ok</title></head><body>ok ' + req.url + '</body></html>');
});

const proxy = http.createServer((req, res) => {
  if (req.url === '/__log') {
    res.writeHead(200, {'Content-Type': 'application/json'});
    res.end(JSON.stringify(log));
    return;
  }
  const auth = decode(req.headers['proxy-authorization']);
  log.proxy.push({method: req.method, url: req.url, auth});
  if (auth !== USER + ':' + PASS) {
    res.writeHead(407, {'Proxy-Authenticate': 'Basic realm="proxy"', 'Content-Type': 'text/plain'});
    res.end('proxy credentials required');
    return;
  }
  let u;
  try { u = new URL(req.url); } catch (e) { res.writeHead(400); res.end(); return; }
  if (u.hostname !== 'muse.test') { res.writeHead(502); res.end(); return; }
  const headers = Object.assign({}, req.headers);
  delete headers['proxy-authorization'];
  delete headers['proxy-connection'];
  const fwd = http.request({host: '127.0.0.1', port: page.address().port, method: req.method,
                            path: u.pathname + u.search, headers}, (pr) => {
    res.writeHead(pr.statusCode, pr.headers);
    pr.pipe(res);
  });
  fwd.on('error', () => {
    if (!res.headersSent) res.writeHead(502);
    res.end();
  });
  req.pipe(fwd);
});

// Tunnels are not needed by the tests: refuse them the same way (credentials first).
proxy.on('connect', (req, sock) => {
  // The socket is handed over raw: a browser that resets it must not end the stand-in.
  sock.on('error', () => {});
  log.proxy.push({method: 'CONNECT', url: req.url, auth: decode(req.headers['proxy-authorization'])});
  sock.end('HTTP/1.1 502 Bad Gateway\r\n\r\n');
});

page.listen(0, '127.0.0.1', () => {
  proxy.listen(0, '127.0.0.1', () => {
    process.stdout.write('PORT ' + proxy.address().port + '\n');
  });
});
