// A scripted DevTools peer: a real WebSocket server on 127.0.0.1 (plain Node, no packages)
// that answers commands by their method name, so tests can drive every edge of a session.
// Prints "PORT <n>" once listening.
//
// Methods:
//   Echo {..}            -> result {echo: params}
//   Fetch.enable         -> result {}
//   Slow {ms}            -> the same reply after ms milliseconds
//   Hold {tag}           -> no reply until Flush
//   Flush                -> replies to every held command, newest first, then to itself
//   Error {message}      -> error {code, message}
//   ErrorNoMessage       -> error {code: -32000, data: "x"} (no message member)
//   ErrorNotObject       -> error "plain text"
//   NoResult             -> a reply with only the id
//   Both                 -> reply that also carries a method member
//   Emit {events, delay} -> sends each event object, then replies (after delay ms if given)
//   Raw {text}           -> sends text as it is, no reply
//   Big {size}           -> result {data: "x" * size}
//   Drop                 -> cuts the TCP connection without a close frame
//   Never                -> no reply at all
//   Log                  -> result {messages: every text received so far on this connection}
//   Headers              -> result {headers: the handshake's request headers}
//   Runtime.evaluate     -> by expression: "throw-multi", "throw-text", "throw-none",
//                           "undef", otherwise {result: {type: "number", value: 2}}
// Query "?nopong=1" on the URL makes the peer ignore pings; "?noclose=1" makes it ignore the
// closing handshake (no close frame back, the connection left open).
'use strict';
const http = require('http');
const crypto = require('crypto');

function frame(opcode, payload) {
  const len = payload.length;
  let head;
  if (len < 126) {
    head = Buffer.from([0x80 | opcode, len]);
  } else if (len < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode; head[1] = 126; head.writeUInt16BE(len, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode; head[1] = 127; head.writeBigUInt64BE(BigInt(len), 2);
  }
  return Buffer.concat([head, payload]);
}

// The HTTP side: a fixed target list (env FAKE_TARGETS may replace it; "{PORT}" in it becomes
// the peer's port), the version record,
// and /json/new answering only PUT, as the browser does.
const server = http.createServer((req, res) => {
  const port = server.address().port;
  const json = (code, body) => { res.writeHead(code, {'Content-Type': 'application/json'}); res.end(body); };
  if (req.url === '/json' || req.url === '/json/list') {
    json(200, process.env.FAKE_TARGETS ? process.env.FAKE_TARGETS.split('{PORT}').join(String(port)) : JSON.stringify([
      {id: 'T1', type: 'page', url: 'about:blank', webSocketDebuggerUrl: 'ws://127.0.0.1:' + port + '/devtools/page/T1'}]));
  } else if (req.url === '/json/version') {
    json(200, JSON.stringify({Browser: 'Fake/1.0', webSocketDebuggerUrl: 'ws://127.0.0.1:' + port + '/devtools/browser/B1'}));
  } else if (req.url === '/json/notjson') {
    json(200, 'this is not json');
  } else if (req.url.startsWith('/json/new')) {
    if (req.method !== 'PUT') json(405, 'Using unsafe HTTP verb GET to invoke /json/new.');
    else json(200, '{}');
  } else {
    json(404, 'not found');
  }
});

server.on('upgrade', (req, sock) => {
  const key = req.headers['sec-websocket-key'];
  const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  sock.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
             'Sec-WebSocket-Accept: ' + accept + '\r\n\r\n');
  const nopong = (req.url || '').includes('nopong=1');
  const noclose = (req.url || '').includes('noclose=1');
  const log = [];
  const held = [];
  let buf = Buffer.alloc(0);
  let parts = [];
  let closed = false;

  const sendText = (t) => { if (!closed) sock.write(frame(1, Buffer.from(t, 'utf8'))); };
  const send = (o) => sendText(JSON.stringify(o));

  function onMessage(text) {
    log.push(text);
    let m;
    try { m = JSON.parse(text); } catch (e) { return; }
    const id = m.id, p = m.params || {};
    switch (m.method) {
      case 'Echo': send({id, result: {echo: p}}); break;
      case 'Fetch.enable': send({id, result: {}}); break;
      case 'Slow': setTimeout(() => send({id, result: {slow: true}}), p.ms || 0); break;
      case 'Hold': held.push({id, tag: p.tag}); break;
      case 'Flush':
        while (held.length) { const h = held.pop(); send({id: h.id, result: {tag: h.tag}}); }
        send({id, result: {}});
        break;
      case 'Error': send({id, error: {code: -32000, message: p.message}}); break;
      case 'ErrorNoMessage': send({id, error: {code: -32000, data: 'x'}}); break;
      case 'ErrorNotObject': send({id, error: 'plain text'}); break;
      case 'NoResult': send({id}); break;
      case 'Both': send({id, method: 'Some.event', params: {}, result: {both: true}}); break;
      case 'Emit': {
        for (const ev of p.events || []) send(ev);
        if (p.delay) setTimeout(() => send({id, result: {}}), p.delay); else send({id, result: {}});
        break;
      }
      case 'Raw': sendText(p.text); break;
      case 'Big': send({id, result: {data: 'x'.repeat(p.size)}}); break;
      case 'Drop': closed = true; sock.destroy(); break;
      case 'Never': break;
      case 'Log': send({id, result: {messages: log.slice(0, -1)}}); break;
      case 'Headers': send({id, result: {headers: req.headers}}); break;
      case 'Runtime.evaluate': {
        const e = p.expression;
        if (e === 'throw-multi')
          send({id, result: {result: {type: 'object'}, exceptionDetails: {text: 'Uncaught', exception: {description: 'Error: boom\n    at <anonymous>:1:7\n    at x'}}}});
        else if (e === 'throw-text')
          send({id, result: {result: {type: 'object'}, exceptionDetails: {text: 'Uncaught SyntaxError', exception: {description: ''}}}});
        else if (e === 'throw-none')
          send({id, result: {result: {type: 'object'}, exceptionDetails: {lineNumber: 0}}});
        else if (e === 'undef')
          send({id, result: {result: {type: 'undefined'}}});
        else
          send({id, result: {result: {type: 'number', value: 2, description: '2'}}});
        break;
      }
      default: send({id, error: {code: -32601, message: "'" + m.method + "' wasn't found"}});
    }
  }

  sock.on('data', (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (buf.length < 2) return;
      const fin = (buf[0] & 0x80) !== 0, op = buf[0] & 0x0f;
      const masked = (buf[1] & 0x80) !== 0;
      let len = buf[1] & 0x7f, off = 2;
      if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); off = 4; }
      else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); off = 10; }
      const maskOff = off;
      if (masked) off += 4;
      if (buf.length < off + len) return;
      let payload = Buffer.from(buf.subarray(off, off + len));
      if (masked) for (let i = 0; i < len; i++) payload[i] ^= buf[maskOff + (i & 3)];
      buf = buf.subarray(off + len);
      if (op === 8) {  // close: answer and end
        if (noclose) return;
        if (!closed) { sock.write(frame(8, payload.subarray(0, 2))); closed = true; sock.end(); }
        return;
      }
      if (op === 9) { if (!nopong && !closed) sock.write(frame(10, payload)); continue; }
      if (op === 10) continue;
      parts.push(payload);
      if (fin) { const t = Buffer.concat(parts).toString('utf8'); parts = []; onMessage(t); }
    }
  });
  sock.on('error', () => {});
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write('PORT ' + server.address().port + '\n');
});
